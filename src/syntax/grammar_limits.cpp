#include "syntax/grammar_limits.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vornask {
namespace {

// The YAML grammar's external scanner keeps a stack of open block
// indentations and saves it, four bytes an entry after a ten-byte head, into
// the runtime's fixed 1024-byte state buffer; from the 254th entry on it
// writes past the buffer and the parse crashes the process. This bounds the
// stack from the text alone, as the scanner sees it: lines end at "\n", "\r"
// or "\r\n"; a line that is neither blank nor a comment closes the columns at
// and right of its indentation (a comment or blank line closes nothing, as in
// the scanner), then opens its indentation column, the column of each "-" and
// "?" indicator and the column after each "-", "?" and ":" indicator (one
// followed by white space or the line end); columns are 16-bit as the scanner
// stores them. Every place the scanner can open a block is counted, a column
// holding a mapping and a sequence counts twice, so the count is at least the
// scanner's depth. Stops once it passes `limit`.
std::size_t yaml_block_depth_bound(std::string_view text, std::size_t limit) {
  auto column = [](std::size_t x) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(x)); };
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::int16_t> open;
  std::size_t deepest = 0;
  std::size_t pos = 0;
  while (pos < text.size() && deepest <= limit) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
    std::size_t indent = 0;
    while (indent < line.size() && blank(line[indent])) ++indent;
    if (indent == line.size() || line[indent] == '#') continue;
    while (!open.empty() && open.back() >= column(indent)) open.pop_back();
    open.push_back(column(indent));
    for (std::size_t i = indent; i < line.size() && open.size() <= limit; ++i) {
      const char c = line[i];
      if ((c != '-' && c != '?' && c != ':') || (i + 1 < line.size() && !blank(line[i + 1]))) continue;
      if (c != ':') open.push_back(column(i));
      std::size_t next = i + 1;
      while (next < line.size() && blank(line[next])) ++next;
      if (next < line.size()) open.push_back(column(next));
    }
    deepest = std::max(deepest, open.size());
  }
  return deepest;
}

// The deepest bound taken for a parse, a quarter below the 253 entries the
// buffer holds, for the block scalar the scanner may open on top and for
// what the bound does not model.
constexpr std::size_t kYamlBlockDepthLimit = 200;

// The Kotlin grammar's scanner keeps a stack of open string literals and
// aborts the process when it reaches 1024. A string opens inside another
// only in code interpolated by "${", so one more than the number of "${" in
// the text bounds the stack.
std::size_t kotlin_string_depth_bound(std::string_view text) {
  std::size_t n = 1;
  for (std::size_t pos = text.find("${"); pos != std::string_view::npos; pos = text.find("${", pos + 2)) ++n;
  return n;
}

constexpr std::size_t kKotlinStringDepthLimit = 1000;

}  // namespace

bool grammar_can_hold(std::string_view name, std::string_view text) {
  if (name == "yaml") return yaml_block_depth_bound(text, kYamlBlockDepthLimit) <= kYamlBlockDepthLimit;
  if (name == "kotlin") return kotlin_string_depth_bound(text) <= kKotlinStringDepthLimit;
  return true;
}

}  // namespace vornask
