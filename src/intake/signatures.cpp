#include "intake/signatures.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

// Whether a fragment is of a kind and length that may get a signature.
bool may_have_signature(const Fragment& f) {
  return signature_kind(f.kind) && f.id.end_line() - f.id.start_line() + 1 >= kMinSignatureSpan;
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

// The lines of a text (a trailing line end makes no empty line, a '\r'
// before it is dropped), cut only as far as they are asked for: a header is a
// few lines at the start of its definition, and a class of thousands of
// lines, each of its methods again, need not be cut whole for it.
class LinesOnDemand {
 public:
  explicit LinesOnDemand(std::string_view text) : text_(text) {}
  // The i-th line; null past the last.
  const std::string_view* at(std::size_t i) {
    while (lines_.size() <= i && start_ < text_.size()) cut_next();
    return i < lines_.size() ? &lines_[i] : nullptr;
  }
  // The lines cut so far: all of them once `at` has returned null.
  std::size_t cut() const { return lines_.size(); }

 private:
  void cut_next() {
    const auto nl = text_.find('\n', start_);
    std::string_view line = text_.substr(start_, nl == std::string_view::npos ? std::string_view::npos : nl - start_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines_.push_back(line);
    start_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  }

  std::string_view text_;
  std::size_t start_ = 0;
  std::vector<std::string_view> lines_;
};

// Decorators, then the header up to where its brackets close; without a
// closing header, at most two lines after the decorators.
std::size_t signature_line_count(LinesOnDemand& lines, bool single_quotes) {
  std::size_t k = 0;
  int balance = 0;
  bool all_decorators = true;
  for (std::size_t i = 0;; ++i) {
    const std::string_view* line = lines.at(i);
    if (!line) break;
    std::string_view t = trim_unicode_white_space_front(*line);
    bool decorator = t.starts_with('@') || t.starts_with("#[");
    if (!decorator && balance <= 0) {
      all_decorators = false;
      break;
    }
    auto c = count_brackets(*line, single_quotes);
    balance += c.open_paren - c.close_paren;
    ++k;
  }
  if (all_decorators) k = 0;
  balance = 0;
  bool seen_paren = false;
  std::size_t header = 0;
  for (std::size_t i = k;; ++i) {
    const std::string_view* line = lines.at(i);
    if (!line) break;
    auto c = count_brackets(*line, single_quotes);
    balance += c.open_paren - c.close_paren;
    ++header;
    if (c.open_paren > 0) {
      seen_paren = true;
      if (balance <= 0) return std::max<std::size_t>(1, k + header);
    } else if (balance <= 0 && (c.open_brace > c.close_brace || seen_paren)) {
      return std::max<std::size_t>(1, k + header);
    }
  }
  // Every line was cut on the way here.
  const std::size_t total = lines.cut();
  header = std::min<std::size_t>(2, total - k);
  return std::min(std::max<std::size_t>(1, k + header), total);
}

}  // namespace

std::size_t signature_fragments_at_most(std::span<const Fragment> fragments) {
  std::size_t n = 0;
  for (const Fragment& f : fragments)
    n += may_have_signature(f) ? 1 : 0;
  return n;
}

std::vector<Fragment> split_large_fragments(const std::vector<Fragment>& fragments) {
  // Which fragments get a signature, and its length in lines; 0: none.
  std::vector<std::uint32_t> header_lines(fragments.size(), 0);
  auto header_of = [&](std::size_t i) {
    const Fragment& f = fragments[i];
    if (!may_have_signature(f)) return;
    LinesOnDemand lines(*f.content);
    if (!lines.at(0)) return;
    header_lines[i] = static_cast<std::uint32_t>(signature_line_count(lines, !f.id.path().ends_with(".rs")));
  };
  // The signatures are made side by side, each in its source's place; the
  // first of equal ids is then kept, as a walk in order would keep it.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fragments.size(), 64),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) header_of(i);
                    });
  std::vector<std::uint32_t> sources;
  for (std::size_t i = 0; i < fragments.size(); ++i)
    if (header_lines[i] != 0) sources.push_back(static_cast<std::uint32_t>(i));
  std::vector<Fragment> out(sources.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sources.size(), 64),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        const Fragment& f = fragments[sources[k]];
                        const std::uint32_t n = header_lines[sources[k]];
                        LinesOnDemand lines(*f.content);
                        std::string text;
                        for (std::uint32_t i = 0; i < n; ++i) {
                          if (i) text += '\n';
                          text.append(*lines.at(i));
                        }
                        Fragment& sig = out[k];
                        sig.symbol = f.symbol;
                        sig.id = fragment_id(f.id.shared_path(), f.id.start_line(), f.id.start_line() + n - 1);
                        sig.content = std::make_shared<const std::string>(std::move(text));
                        sig.identifiers = f.identifiers;
                        sig.token_count = 0;
                        sig.kind = *signature_kind(f.kind);
                      }
                    });
  FragmentIdSet made;
  made.reserve(out.size());
  std::erase_if(out, [&](const Fragment& sig) { return !made.insert(sig.id).second; });
  return out;
}

}  // namespace vornask
