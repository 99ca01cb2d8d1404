#include "impact/name_grep.hpp"

#include <algorithm>
#include <string_view>

namespace vornask {

namespace {

// Alternatives in one pattern line; each line is a pattern git tries on
// every line, so lines are few, and a line bounds what git compiles at once.
constexpr std::size_t kNamesPerLine = 4096;
// Above this many names git's pattern takes much memory for each of its
// threads, and a search over a tree gains little from more than one.
constexpr std::size_t kNamesForOneThread = 512;

// A byte git counts as part of a word for "-w".
bool name_grep_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Git takes the longest alternative at the leftmost place where one
// matches, and "-w" then judges only that one; as fixed patterns, each name
// is judged on its own. They differ only where a name is another's start and
// the longer goes on with a byte that ends a word: the shorter can stand
// there as a word while the longer does not.
bool alternatives_judged_alike(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size() && names[j].starts_with(names[i]); ++j)
      if (names[j].size() > names[i].size() &&
          !name_grep_word_byte(static_cast<unsigned char>(names[j][names[i].size()])))
        return false;
  return true;
}

// The name as an extended pattern that matches exactly its bytes (git runs
// in the C locale, where every byte is a character).
void append_grep_literal(std::string& out, std::string_view name) {
  for (char c : name) {
    if (std::string_view(".[\\()*+?{|^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

}  // namespace

NameGrepArgs name_grep_args(const std::vector<std::string>& names, bool whole_words) {
  std::vector<std::string> kept;
  for (const auto& n : names)
    if (!n.empty()) kept.push_back(n);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  const bool one_pattern =
      std::none_of(kept.begin(), kept.end(),
                   [](const std::string& n) { return n.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos; }) &&
      (!whole_words || alternatives_judged_alike(kept));
  NameGrepArgs out;
  if (!one_pattern) {
    out.options = {"-F"};
    out.patterns = grep_pattern_args(names);
    return out;
  }
  out.options = {"-E"};
  if (kept.size() > kNamesForOneThread) out.options.insert(out.options.end(), {"--threads", "1"});
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i % kNamesPerLine == 0) lines.emplace_back();
    else lines.back() += '|';
    append_grep_literal(lines.back(), kept[i]);
  }
  out.patterns = grep_pattern_args(lines);
  return out;
}

}  // namespace vornask
