/*
 * Cuts a Markdown text into sections, each running from one heading line to the line before the
 * next, whatever the heading levels. A text without headings yields nothing and so falls through
 * to the line windows.
 */
#include "intake/parsers/mod.hpp"
#include "base/regex.hpp"

namespace vornask {


namespace {
const Regex& markdown_heading_re() {
  // One to six "#", then the line's end or whitespace and text: "##" and "# Title" match, "#tag"
  // and seven "#" do not.
  static const Regex re(R"(^(#{1,6})(?:\s(.+))?$)");
  return re;
}
}  // namespace

bool MarkdownParser::supports(std::string_view path, std::string_view) const {
  auto ext = lowercase_extension_of(path);
  return ext == ".md" || ext == ".mdx" || ext == ".markdown";
}

std::vector<Fragment> MarkdownParser::parse(const std::shared_ptr<const std::string>& path,
                                            std::string_view content) const {
  auto lines = split_lines_keep_last(content);
  std::vector<std::size_t> headings;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Cheap pre-check: only lines starting with "#" can be headings.
    if (!lines[i].starts_with('#')) continue;
    if (markdown_heading_re().is_match(lines[i])) headings.push_back(i);
  }
  std::vector<Fragment> out;
  for (std::size_t h = 0; h < headings.size(); ++h) {
    if (!cut_goes_on(h)) return {};
    std::size_t first = headings[h];
    std::size_t last = h + 1 < headings.size() ? headings[h + 1] - 1 : lines.size() - 1;
    out.push_back(make_fragment(path, static_cast<std::uint32_t>(first + 1), static_cast<std::uint32_t>(last + 1),
                                simple_fragment_text(lines, first, last), FragmentKind::Section));
  }
  return out;
}

}  // namespace vornask
