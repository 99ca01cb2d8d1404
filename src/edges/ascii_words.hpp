// Word runs of ASCII text, for the scans that stand in for a pattern when
// the text is ASCII.
#pragma once

#include <cstddef>
#include <string_view>

namespace vornask {

// The word characters of ASCII text as the patterns read them (letters,
// digits, "_"): over ASCII text a scan of word runs finds what a pattern
// made of \b, \w and \s finds, without the pattern's Unicode tables.
constexpr bool is_ascii_word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// The end of the run of ASCII word characters that begins at `at`.
inline std::size_t ascii_word_run_end(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_ascii_word_char(text[at])) ++at;
  return at;
}

}  // namespace vornask
