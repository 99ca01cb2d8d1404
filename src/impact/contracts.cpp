/*
 * Judges from diff text whether an edited definition still fits the calls already written for it,
 * and picks out schema files by path. signature_compatible sends hunks that remove lines to a
 * comparison of the old and new signature, and pure insertions to line patterns; one failing hunk
 * settles the answer. Separately, order_contracts merges schema and definition contracts into one
 * capped list.
 */
#include "impact/contracts.hpp"

#include <algorithm>
#include <array>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "intake/change_class.hpp"
#include "lang/languages.hpp"

namespace vornask {

namespace {

// A line that declares a member, field or parameter.
const Regex& member_re() {
  static const Regex re(R"(^\s*(readonly\s+)?\*{0,2}[A-Za-z_$][\w$]*\s*(\??\s*:|=|,\s*$))");
  return re;
}

// A line that declares an optional or defaulted member.
const Regex& defaulted_line_re() {
  // Accepts "name?: T", "name: T = 5" and "name = 5", but not "name: T", which has no default. The
  // last alternative refuses a second equals sign, which keeps "x == 1" out.
  static const Regex re(R"(^\s*(readonly\s+)?[A-Za-z_$][\w$]*\s*(\?\s*:[^=]*|:[^=]*=\s*\S.*|=\s*[^=\s].*)$)");
  return re;
}

int depth_step(char c) {
  switch (c) {
    case '(': case '<': case '[': case '{': return 1;
    case ')': case '>': case ']': case '}': return -1;
    default: return 0;
  }
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_optional_parameter(std::string_view p) {
  if (p.empty()) return false;
  // An arrow contains an equals sign, so text with => doesn't count as defaulted here; "cb?: () =>
  // void" still passes below through its ?: mark.
  if (contains(p, "=") && !contains(p, "=>") && !is_required_default(p)) return true;
  return contains(p, "?:") || p.starts_with('*') || p.starts_with("...");
}

bool is_defaulted_member_line(std::string_view line) {
  if (is_blank_text(line)) return true;
  if (trim_unicode_white_space_front(line).starts_with("__")) return false;
  return defaulted_line_re().is_match(line) && !contains(line, "=>") && !is_required_default(line);
}

std::vector<std::string_view> content_lines(std::string_view content) {
  std::vector<std::string_view> lines = split_lines_keep_last(content);
  if (!content.empty() && content.back() == '\n') lines.pop_back();
  return lines;
}

bool removal_hunk_passes(const DiffFileHunks& h, std::uint64_t a, std::uint64_t b, std::uint64_t S, std::uint64_t E) {
  // The added lines must lie wholly inside the header, from S up to but not including E. An empty
  // header makes E equal S, so nothing passes.
  if (a < S || b >= E) return false;
  auto before = split_signature(joined_lines(h.removed_lines));
  auto after = split_signature(joined_lines(h.added_lines));
  // A pure deletion has no added text to split, so it fails here, as does a hunk without a
  // complete parameter list on both sides.
  if (!before || !after) return false;
  if (before->head != after->head || before->tail != after->tail) return false;
  // Old parameters must stay first and unchanged, with at least one more behind them: (a, b) to
  // (a, b, c=1) passes, but (a, c=1, b) fails because positional arguments would shift.
  if (after->params.size() <= before->params.size()) return false;
  if (!std::equal(before->params.begin(), before->params.end(), after->params.begin())) return false;
  return std::all_of(after->params.begin() + static_cast<std::ptrdiff_t>(before->params.size()), after->params.end(),
                     [](const std::string& p) { return is_optional_parameter(p); });
}

bool insertion_hunk_passes(const Fragment& def, const DiffFileHunks& h, std::uint64_t b, std::uint64_t S,
                           std::uint64_t E) {
  if (!std::all_of(h.added_lines.begin(), h.added_lines.end(),
                   [](const std::string& l) { return is_defaulted_member_line(l); }))
    return false;
  const std::vector<std::string_view> lines = content_lines(*def.content);
  std::size_t first = b < S ? 0 : static_cast<std::size_t>(b - S + 1);
  bool next_is_member = false;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (is_blank_text(lines[i])) continue;
    // The first non-blank line after the insertion decides: if it is a member, the new one went in
    // ahead of it and could shift positional arguments.
    next_is_member = member_re().is_match(lines[i]);
    break;
  }
  const bool body_kind = def.kind == FragmentKind::Class || def.kind == FragmentKind::Struct ||
                         def.kind == FragmentKind::Interface;
  // Members of these kinds may be added below the header, so the header bound applies to the other
  // kinds alone.
  if (body_kind) return !next_is_member;
  return b < E && !next_is_member;
}

}  // namespace

std::string normalize_white_space(std::string_view text) {
  std::string out;
  for (std::string_view w : split_unicode_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// Splits at the first opening bracket and its match. "f(a, m: Map<K, V>,) -> R" gives head "f",
// parameters "a" and "m: Map<K, V>", and tail ") -> R"; the comma inside <> is nested, and the
// empty piece after the last comma is dropped.
std::optional<SignatureParts> split_signature(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == ')' && depth == 1) {
      close = i;
      break;
    }
    depth += depth_step(text[i]);
  }
  if (close == std::string_view::npos) return std::nullopt;
  SignatureParts parts;
  parts.head = normalize_white_space(text.substr(0, open));
  parts.tail = normalize_white_space(text.substr(close));
  std::string_view inner = text.substr(open + 1, close - open - 1);
  depth = 0;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    std::string p = normalize_white_space(inner.substr(start, end - start));
    if (!p.empty()) parts.params.push_back(std::move(p));
  };
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == ',' && depth == 0) {
      take(i);
      start = i + 1;
      continue;
    }
    depth += depth_step(inner[i]);
  }
  take(inner.size());
  return parts;
}

bool is_required_default(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view v = trim_unicode_white_space(text.substr(eq + 1));
  while (v.ends_with(',')) v.remove_suffix(1);
  v = trim_unicode_white_space(v);
  // An ellipsis, alone or first in Field, marks a value the caller must still give, as in
  // Pydantic, so it can't count as a default.
  return v == "..." || v.starts_with("Field(...") || v.starts_with("Field( ...");
}

bool signature_compatible(const Fragment& def, const std::vector<const DiffFileHunks*>& touching,
                          std::string_view header) {
  if (touching.empty()) return false;
  const std::uint64_t S = def.id.start_line();
  const std::uint64_t E = S + (header.empty() ? 0 : static_cast<std::uint64_t>(std::count(header.begin(), header.end(), '\n')) + 1);
  for (const DiffFileHunks* h : touching) {
    std::uint64_t a = h->new_start, b = 0;
    if (h->added_count > 0) {
      b = std::uint64_t{h->new_start} + h->added_count - 1;
    } else {
      // Without added lines the diff's position can be 0, at the top of a file; the clamp keeps it
      // a valid line number.
      a = b = std::max<std::uint64_t>(h->new_start, 1);
    }
    const bool passes = h->removed_lines.empty() ? insertion_hunk_passes(def, *h, b, S, E)
                                                 : removal_hunk_passes(*h, a, b, S, E);
    if (!passes) return false;
  }
  return true;
}

std::uint64_t compatible_caller_count(const std::vector<ImpactCaller>& callers) {
  return static_cast<std::uint64_t>(std::count_if(callers.begin(), callers.end(), [](const ImpactCaller& c) {
    return c.evidence != CallerEvidence::Candidate;
  }));
}

bool is_schema_path(std::string_view original) {
  const std::string path = unicode_lowercase(original);
  const std::vector<std::string_view> parts = split_at_char(path, '/');
  const std::string_view name = parts.back();
  std::string_view ext, stem = name;
  // A leading dot starts no extension, so ".sql" is all stem and doesn't pass as SQL.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    ext = name.substr(dot + 1);
    stem = name.substr(0, dot);
  }
  auto ext_in = [&](std::initializer_list<std::string_view> set) {
    return !ext.empty() && std::find(set.begin(), set.end(), ext) != set.end();
  };
  auto in = [](std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  const auto dirs = std::span(parts).first(parts.size() - 1);
  const bool schema_dir = std::any_of(dirs.begin(), dirs.end(), [&](std::string_view d) {
    return in(d, {"schema", "schemas", "openapi", "swagger", "migration", "migrations"});
  });

  if (ext_in({"sql", "proto", "graphql", "graphqls", "avsc", "prisma"})) return true;
  if (schema_dir && !ext_in({"md", "rst", "txt", "tsv", "csv", "adoc", "markdown"}) &&
      std::any_of(parts.begin(), parts.end(), [&](std::string_view c) { return in(c, {"migration", "migrations"}); }))
    return true;
  if (contains(path, "/alembic/versions/") || contains(path, "db/migrate/")) return true;
  if (!dirs.empty() && dirs.back() == "db" && in(stem, {"schema", "structure"})) return true;
  if (ext_in({"yml", "yaml", "json", "sql", "graphql", "graphqls"})) {
    if (schema_dir) return true;
    // Each dotted piece is tested, so "openapi.v1.yaml" passes by its first piece and
    // "user.schema.json" by its second.
    for (std::string_view piece : split_at_char(stem, '.'))
      if (in(piece, {"openapi", "swagger", "schema"})) return true;
  }
  return false;
}

std::vector<Contract> order_contracts(std::vector<Contract> schema, std::vector<DefinitionContract> definitions,
                                      std::uint64_t& omitted) {
  // Stable, so definitions that agree on callers and path keep their incoming order.
  std::stable_sort(definitions.begin(), definitions.end(), [](const DefinitionContract& a, const DefinitionContract& b) {
    if (a.has_callers != b.has_callers) return a.has_callers;
    return a.contract.path < b.contract.path;
  });
  std::vector<Contract> out = std::move(schema);
  for (auto& d : definitions) out.push_back(std::move(d.contract));
  omitted = 0;
  if (out.size() > MAX_CONTRACTS) {
    // The cut falls on the tail, so definitions without callers are lost first and schema
    // contracts last.
    omitted = out.size() - MAX_CONTRACTS;
    out.resize(MAX_CONTRACTS);
  }
  return out;
}

}  // namespace vornask
