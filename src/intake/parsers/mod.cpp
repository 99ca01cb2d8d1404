/*
 * Holds the strategy list, the loop that tries it on a file, and the helpers that turn line ranges
 * into fragments. An empty result is the one signal that moves a file to the next strategy,
 * whether nothing was found or the run stopped the cut. Strategies pick the lines, a text helper
 * joins them, and make_fragment builds the fragment with its id and identifiers.
 */
#include "intake/parsers/mod.hpp"


#include "intake/parsers/tree_sitter_strategy.hpp"
#include "run/resource.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {

const FragmentLineLimits& fragment_line_limits() {
  static const FragmentLineLimits limits{};
  return limits;
}

const std::vector<std::unique_ptr<ParserStrategy>>& parser_strategies() {
  static const std::vector<std::unique_ptr<ParserStrategy>> list = [] {
    std::vector<std::unique_ptr<ParserStrategy>> v;
    // GenericParser accepts every path, so it must stay last: a strategy placed after it would see
    // only files for which it returned nothing.
    v.push_back(std::make_unique<TreeSitterStrategy>());
    v.push_back(std::make_unique<MarkdownParser>());
    v.push_back(std::make_unique<ConfigParser>());
    v.push_back(std::make_unique<GenericParser>());
    return v;
  }();
  return list;
}

std::vector<Fragment> parse_with_strategies(const std::shared_ptr<const std::string>& path,
                                            std::string_view content) {
  for (const auto& strategy : parser_strategies()) {
    if (!strategy->supports(*path, content)) continue;
    auto fragments = strategy->parse(path, content);
    if (!fragments.empty()) return fragments;
  }
  return {};
}

bool cut_goes_on(std::size_t index) {
  // Polls at 4096, 8192 and so on, so small files never pay for it. GenericParser does not call
  // this, which lets the fallback finish after a stop.
  if (index == 0 || index % 4096 != 0) return true;
  const GovernorHandle governor = current_governor();
  if (!governor || poll_governor(*governor)) return true;
  note_parse_stopped_by_run();
  return false;
}

std::string lowercase_extension_of(std::string_view path) {
  // The search ignores directory separators: "docs/Guide.MD" gives ".md", but "src.d/Makefile"
  // gives ".d/makefile".
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lowercase(path.substr(dot));
}

Fragment make_fragment(const std::shared_ptr<const std::string>& path, std::uint32_t start, std::uint32_t end,
                       std::string content, FragmentKind kind, std::optional<std::string> symbol) {
  Fragment f;
  f.symbol = std::move(symbol);
  f.id = fragment_id(path, start, end);
  // Must run before the next statement moves content away.
  f.identifiers = frozen_regex_matches(content, 2);
  f.content = std::make_shared<const std::string>(std::move(content));
  f.token_count = 0;
  f.kind = kind;
  return f;
}

namespace {
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last) {
  std::size_t size = 0;
  // Counts one newline per line, one more than the joins need, which leaves room for the final one
  // callers may append.
  for (std::size_t i = first; i <= last; ++i) size += lines[i].size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}
}  // namespace

std::optional<std::string> lines_text(const std::vector<std::string_view>& lines, std::uint32_t start,
                                      std::uint32_t end) {
  // Checked before the subtraction below, where a start of 0 would wrap around.
  if (start < 1 || start > end || end > lines.size()) return std::nullopt;
  std::string text = join_lines(lines, start - 1, end - 1);
  if (is_blank_text(text)) return std::nullopt;
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

// The simple strategies keep whatever their lines hold, blank windows too.
std::string simple_fragment_text(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last) {
  std::string text = join_lines(lines, first, last);
  // A single empty line becomes "\n", while "a" followed by an empty line already joins to "a\n"
  // and gains nothing.
  if (text.empty() || !text.ends_with('\n')) text += '\n';
  return text;
}

std::vector<Fragment> whole_file_fragment(const std::shared_ptr<const std::string>& path,
                                          const std::vector<std::string_view>& lines) {
  // Without this, size() - 1 would wrap on an empty list.
  if (lines.empty()) return {};
  std::string text = join_lines(lines, 0, lines.size() - 1);
  if (is_blank_text(text)) return {};
  if (!text.ends_with('\n')) text += '\n';
  std::vector<Fragment> out;
  out.push_back(make_fragment(path, 1, static_cast<std::uint32_t>(lines.size()), std::move(text), FragmentKind::Chunk));
  return out;
}

}  // namespace vornask
