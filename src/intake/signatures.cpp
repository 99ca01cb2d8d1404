#include "intake/signatures.hpp"

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/text.hpp"

namespace vornask {
namespace {

constexpr std::uint32_t kMinSignatureSpan = 5;

std::optional<FragmentKind> signature_kind(FragmentKind k) {
  switch (k) {
    case FragmentKind::Function: return FragmentKind::FunctionSignature;
    case FragmentKind::Class: return FragmentKind::ClassSignature;
    case FragmentKind::Struct: return FragmentKind::StructSignature;
    case FragmentKind::Interface: return FragmentKind::InterfaceSignature;
    case FragmentKind::Enum: return FragmentKind::EnumSignature;
    case FragmentKind::Variable: return FragmentKind::FunctionSignature;
    default: return std::nullopt;
  }
}

struct BracketCounts {
  int open_paren = 0, close_paren = 0, open_brace = 0, close_brace = 0;
};

BracketCounts count_brackets(std::string_view line, bool single_quotes) {
  BracketCounts c;
  char in_string = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == in_string) {
        in_string = 0;
      }
      continue;
    }
    if (ch == '"' || ch == '`' || (single_quotes && ch == '\'')) {
      in_string = ch;
      continue;
    }
    if (ch == '(') ++c.open_paren;
    else if (ch == ')') ++c.close_paren;
    else if (ch == '{') ++c.open_brace;
    else if (ch == '}') ++c.close_brace;
  }
  return c;
}

std::size_t signature_line_count(const std::vector<std::string_view>& lines, bool single_quotes) {
  std::size_t k = 0;
  int balance = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim_unicode_white_space_front(lines[i]);
    bool decorator = t.starts_with('@') || t.starts_with("#[");
    if (!decorator && balance <= 0) break;
    auto c = count_brackets(lines[i], single_quotes);
    balance += c.open_paren - c.close_paren;
    ++k;
  }
  if (k == lines.size()) k = 0;
  balance = 0;
  bool seen_paren = false;
  std::size_t header = 0;
  bool ended = false;
  for (std::size_t i = k; i < lines.size(); ++i) {
    auto c = count_brackets(lines[i], single_quotes);
    balance += c.open_paren - c.close_paren;
    ++header;
    if (c.open_paren > 0) {
      seen_paren = true;
      if (balance <= 0) {
        ended = true;
        break;
      }
    } else if (balance <= 0 && (c.open_brace > c.close_brace || seen_paren)) {
      ended = true;
      break;
    }
  }
  if (!ended) header = std::min<std::size_t>(2, lines.size() - k);
  std::size_t n = std::max<std::size_t>(1, k + header);
  return std::min(n, lines.size());
}

}  // namespace

std::vector<Fragment> split_large_fragments(const std::vector<Fragment>& fragments) {
  std::vector<Fragment> out;
  FragmentIdSet made;
  for (const Fragment& f : fragments) {
    auto kind = signature_kind(f.kind);
    if (!kind || f.id.end_line() - f.id.start_line() + 1 < kMinSignatureSpan) continue;
    std::vector<std::string_view> lines;
    std::string_view content = *f.content;
    std::size_t start = 0;
    while (start < content.size()) {
      auto nl = content.find('\n', start);
      std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    if (lines.empty()) continue;
    const bool single_quotes = !f.id.path().ends_with(".rs");
    std::size_t n = signature_line_count(lines, single_quotes);
    FragmentId id = fragment_id(f.id.shared_path(), f.id.start_line(), f.id.start_line() + static_cast<std::uint32_t>(n) - 1);
    if (made.contains(id)) continue;
    made.insert(id);
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text += '\n';
      text.append(lines[i]);
    }
    Fragment sig;
    sig.symbol = f.symbol;
    sig.id = std::move(id);
    sig.content = std::make_shared<const std::string>(std::move(text));
    sig.identifiers = f.identifiers;
    sig.token_count = 0;
    sig.kind = *kind;
    out.push_back(std::move(sig));
  }
  return out;
}

}  // namespace vornask
