/*
 * Cuts a TOML text at the lines that begin with "[", one fragment per such header, and keeps the
 * text whole when fewer than two are found.
 */
#include "intake/parsers/mod.hpp"

namespace vornask {


bool ConfigParser::supports(std::string_view path, std::string_view) const {
  return lowercase_extension_of(path) == ".toml";
}

std::vector<Fragment> ConfigParser::parse(const std::shared_ptr<const std::string>& path,
                                          std::string_view content) const {
  auto lines = split_lines_keep_last(content);
  std::vector<std::size_t> headers;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with('[')) headers.push_back(i);
  if (headers.size() < 2) return whole_file_fragment(path, lines);
  std::vector<Fragment> out;
  for (std::size_t h = 0; h < headers.size(); ++h) {
    // The empty result drops the pieces cut so far and sends the file on to GenericParser.
    if (!cut_goes_on(h)) return {};
    std::size_t first = headers[h];
    std::size_t last = h + 1 < headers.size() ? headers[h + 1] - 1 : lines.size() - 1;
    while (last > first && is_blank_text(lines[last])) --last;
    out.push_back(make_fragment(path, static_cast<std::uint32_t>(first + 1), static_cast<std::uint32_t>(last + 1),
                                simple_fragment_text(lines, first, last), FragmentKind::Chunk));
  }
  return out;
}

}  // namespace vornask
