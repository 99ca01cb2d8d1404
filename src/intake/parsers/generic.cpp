/*
 * Cuts text of any path into consecutive windows of equal line count, the last possibly shorter,
 * as the fallback when earlier strategies yield nothing.
 */
#include "intake/parsers/mod.hpp"

namespace vornask {


bool GenericParser::supports(std::string_view, std::string_view) const { return true; }

std::vector<Fragment> GenericParser::parse(const std::shared_ptr<const std::string>& path,
                                           std::string_view content) const {
  if (is_blank_text(content)) return {};
  auto lines = split_lines_keep_last(content);
  const std::size_t n = lines.size();
  // At least 1: a window of 0 would divide by zero below and never advance the loop.
  const std::size_t window = std::max<std::uint64_t>(1, fragment_line_limits().generic_window_lines);
  std::vector<Fragment> out;
  out.reserve(n / window + 1);
  // With a window of 200, 450 lines give 1-200, 201-400 and 401-450.
  for (std::size_t s = 1; s <= n; s += window) {
    std::size_t e = std::min(n, s + window - 1);
    out.push_back(make_fragment(path, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e),
                                simple_fragment_text(lines, s - 1, e - 1), FragmentKind::Chunk));
  }
  return out;
}

}  // namespace vornask
