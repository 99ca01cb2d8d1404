#include "lang/sanitize.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>

#include "base/regex.hpp"
#include "base/types.hpp"

namespace vornask {
namespace {

// --- path texts ----------------------------------------------------------------

// The last normal component; none for a bare root or a path ending in "." or "..".
std::optional<std::string_view> file_name(std::string_view path) {
  PathParts p = split_path(path);
  if (p.parts.empty() || p.parts.back() == ".." || p.parts.back() == ".") return std::nullopt;
  return p.parts.back();
}

// The text after the last "."; none without a dot or when the only dot leads.
std::optional<std::string_view> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

constexpr std::array<std::string_view, 11> kSecretNames{
    "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk",
    ".netrc", "_netrc", ".npmrc", ".pypirc", "credentials",
};
constexpr std::array<std::string_view, 9> kSecretExtensions{"pem", "key", "pfx", "p12", "jks",
                                                            "ppk", "asc", "p8",  "keystore"};

bool in_git_dir(std::string_view rel) {
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (rel.substr(i, j - i) == ".git") return true;
    i = j + 1;
  }
  return false;
}

// The rest of `path` after `root`, compared component by component; none
// when the path does not lie under the root.
std::optional<std::string> strip_root(std::string_view root, std::string_view path) {
  PathParts r = split_path(root);
  PathParts p = split_path(path);
  if (r.absolute != p.absolute || p.parts.size() < r.parts.size()) return std::nullopt;
  if (!std::equal(r.parts.begin(), r.parts.end(), p.parts.begin())) return std::nullopt;
  std::string rest;
  for (std::size_t i = r.parts.size(); i < p.parts.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(p.parts[i]);
  }
  return rest;
}

// --- credential patterns -----------------------------------------------------

struct CredentialPattern {
  std::string_view kind;
  Regex regex;
  // For block shapes: the match runs on to the end of the first terminator
  // after the start, or to the end of the text. Two plain searches, so a long
  // text without a terminator cannot exhaust the match limit.
  std::unique_ptr<Regex> terminator;
};

constexpr std::array<std::string_view, 8> kKinds{"private_key",   "aws_access_key",  "github_token", "slack_token",
                                                 "stripe_key",    "google_api_key",  "jwt",          "openai_key"};

// Invalid UTF-8 must not hide a credential: such bytes simply never match.
constexpr std::uint32_t kFlags = PCRE2_MATCH_INVALID_UTF;

const std::vector<CredentialPattern>& patterns() {
  static const std::vector<CredentialPattern> table = [] {
    std::vector<CredentialPattern> t;
    t.reserve(kKinds.size());
    auto add = [&](std::string_view kind, std::string_view re, std::string_view end = {}) {
      t.push_back({kind, Regex(re, kFlags), end.empty() ? nullptr : std::make_unique<Regex>(end, kFlags)});
    };
    // A credential is bounded by what cannot belong to it, not by a word
    // boundary: in code it sits after an escape (a "\n" in a string, "%3D"),
    // before an underscore or directly against other text, all of them word
    // characters. On the left a letter or digit still means a longer word,
    // unless it closes such an escape. A body of open length ends where its
    // alphabet does; one of fixed length must not be followed by more of it.
    const std::string escaped = R"((?<=%[0-9A-Fa-f]{2})|(?<=\\[nrt]))";
    const std::string upper_left = "(?:(?<![A-Z0-9])|" + escaped + ")";
    const std::string left = "(?:(?<![A-Za-z0-9])|" + escaped + ")";
    add(kKinds[0], R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)", R"(-----END [A-Z ]*PRIVATE KEY-----)");
    add(kKinds[1], upper_left + R"(AKIA[A-Z0-9]{16}(?![A-Z0-9]))");
    add(kKinds[2], left + R"((?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,}))");
    add(kKinds[3], left + R"(xox[baprs]-[A-Za-z0-9-]{10,})");
    add(kKinds[4], left + R"([sr]k_(?:live|test)_[A-Za-z0-9]{16,})");
    add(kKinds[5], left + R"(AIza[A-Za-z0-9_-]{35}(?![A-Za-z0-9_-]))");
    add(kKinds[6], left + R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})");
    add(kKinds[7], left + R"(sk-(?:proj-)?[A-Za-z0-9_-]{32,})");
    return t;
  }();
  return table;
}

std::vector<RegexMatch> matches_of(const CredentialPattern& p, std::string_view text) {
  if (!p.terminator) return p.regex.find_all(text);
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto start = p.regex.find(text, pos);
    if (!start) break;
    auto end = p.terminator->find(text, start->end);
    RegexMatch m{start->begin, end ? end->end : text.size()};
    out.push_back(m);
    if (m.end == text.size()) break;
    pos = m.end;
  }
  return out;
}

}  // namespace

// --- secret paths -------------------------------------------------------------

bool is_secret_file_name(std::string_view path) {
  auto name = file_name(path);
  if (!name || !is_valid_utf8(*name)) return false;
  std::string folded = unicode_lowercase(*name);
  if (std::find(kSecretNames.begin(), kSecretNames.end(), folded) != kSecretNames.end()) return true;
  auto ext = extension_of(folded);
  return ext && std::find(kSecretExtensions.begin(), kSecretExtensions.end(), *ext) != kSecretExtensions.end();
}

std::optional<std::string> next_withheld_path(std::string_view root, std::span<const std::string> rel_paths,
                                              const PathTextSet& withheld, std::size_t& cursor) {
  while (cursor < rel_paths.size()) {
    const std::string& rel = rel_paths[cursor++];
    if (is_secret_file_name(join_path(std::filesystem::path(root), std::filesystem::path(rel)).native()) || in_git_dir(rel) || withheld.contains(rel)) return rel;
  }
  return std::nullopt;
}

bool is_withheld_path(std::string_view root, std::string_view path, const PathTextSet& withheld) {
  if (withheld.empty()) return false;
  auto rest = strip_root(root, path);
  return rest && withheld.contains(utf8_lossy(*rest));
}

bool is_policy_excluded(const PathTextSet& excluded, std::string_view path) {
  if (excluded.empty()) return false;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return excluded.contains(std::string(path));
  return excluded.contains(resolved.string());
}

void retain_admissible_paths(std::vector<std::string>& paths, const AdmissionContext& context) {
  std::erase_if(paths, [&](const std::string& path) {
    if (context.policy_excluded && is_policy_excluded(*context.policy_excluded, path)) return true;
    if (is_secret_file_name(path)) return true;
    return context.withheld && is_withheld_path(context.root, path, *context.withheld);
  });
}

bool filter_secret_path(SecretFilterContext& context, std::string_view path) {
  if (!is_secret_file_name(path)) return true;
  if (auto rest = strip_root(context.root, path)) context.withheld_as_secret.insert(utf8_lossy(*rest));
  return false;
}

// --- credential sanitizer -------------------------------------------------------

RedactedText redact_secrets(std::string_view text) {
  RedactedText out{std::string(text), 0, {}};
  for (const CredentialPattern& p : patterns()) {
    std::vector<RegexMatch> found = matches_of(p, out.text);
    if (found.empty()) continue;
    out.count += found.size();
    out.kinds.emplace_back(p.kind);
    std::string marker = "[REDACTED:" + std::string(p.kind) + "]";
    std::string next;
    next.reserve(out.text.size());
    std::size_t pos = 0;
    for (const RegexMatch& m : found) {
      next.append(out.text, pos, m.begin - pos);
      next.append(marker);
      pos = m.end;
    }
    next.append(out.text, pos, std::string::npos);
    out.text = std::move(next);
  }
  return out;
}

Redactions sanitize_in_place(std::string& text) {
  const auto& table = patterns();
  bool any = std::any_of(table.begin(), table.end(), [&](const CredentialPattern& p) { return p.regex.is_match(text); });
  if (!any) return {};
  RedactedText r = redact_secrets(text);
  text = std::move(r.text);
  return {r.count, std::move(r.kinds)};
}

std::string shown_path(std::string_view path) {
  std::string out(path);
  sanitize_in_place(out);
  return out;
}

std::vector<RegexMatch> credential_spans(std::string_view text) {
  std::vector<RegexMatch> spans;
  for (const CredentialPattern& p : patterns()) {
    std::vector<RegexMatch> found = matches_of(p, text);
    spans.insert(spans.end(), found.begin(), found.end());
  }
  if (spans.empty()) return spans;
  std::sort(spans.begin(), spans.end(), [](const RegexMatch& a, const RegexMatch& b) { return a.begin < b.begin; });
  std::vector<RegexMatch> merged{spans.front()};
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, spans[i].end);
    else
      merged.push_back(spans[i]);
  }
  return merged;
}

void merge_redactions(Redactions& into, Redactions&& other) {
  into.count += other.count;
  for (std::string& kind : other.categories) {
    if (std::find(into.categories.begin(), into.categories.end(), kind) == into.categories.end())
      into.categories.push_back(std::move(kind));
  }
}

std::span<const std::string_view> credential_kinds() { return kKinds; }

}  // namespace vornask
