// Text helpers every layer shares: UTF-8 validation, repair and decoding,
// Unicode white space, lower-casing, lines and JSON string quoting. Before
// writing another text helper anywhere, look here.
#pragma once

#include <unicode/umachine.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vornask {

// Length of the well-formed UTF-8 sequence at p (n bytes available), 0 when
// invalid: overlongs and surrogates fail.
std::size_t utf8_seq_len(const unsigned char* p, std::size_t n);
// Bytes of the maximal invalid subpart starting at p (at least 1).
std::size_t utf8_invalid_len(const unsigned char* p, std::size_t n);
// Decodes one code point at p; invalid input gives U+FFFD and length 1.
std::size_t decode_utf8_at(const unsigned char* p, std::size_t n, UChar32& out);
// The code point at byte i of s, moving i past it (U+FFFD and one byte when ill-formed).
char32_t code_point_at(std::string_view s, std::size_t& i) noexcept;
// The code point starting at byte i of s, moving i past it. An ill-formed
// sequence gives a negative value and moves i past its maximal subpart.
UChar32 next_code_point(std::string_view s, std::size_t& i) noexcept;
// next_code_point with U+FFFD for an ill-formed sequence.
UChar32 next_code_point_or_replacement(std::string_view s, std::size_t& i) noexcept;
// The code point ending just before byte i of s, moving i back to its first
// byte; negative (i moved back over the ill-formed bytes) when ill-formed.
UChar32 prev_code_point(std::string_view s, std::size_t& i) noexcept;

bool is_ascii_text(std::string_view s) noexcept;
bool is_valid_utf8(std::string_view bytes) noexcept;
// Whether `text` holds `needle` anywhere (an empty needle: yes). The C
// library's search skips ahead by pairs of bytes; the string's own find stops
// at every byte equal to the needle's first one, and keywords and names start
// with common letters.
bool holds_bytes(std::string_view text, std::string_view needle) noexcept;
// Every maximal invalid subsequence becomes U+FFFD; valid text is unchanged.
std::string utf8_lossy(std::string_view bytes);
// Appends `text` as a JSON string, quotes included: '"', '\\' and control
// characters escaped (lower-case \u00xx where no short form exists), and each
// byte that is not UTF-8 written as the surrogate escape \udcXX.
void append_json_string(std::string& out, std::string_view text);
// Full Unicode lower-casing (root locale); ASCII text takes a fast path.
std::string unicode_lowercase(std::string_view text);
// ASCII letters lower-cased and every other byte kept, in every locale:
// extensions, keywords, option names and hex digits compare this way.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
void ascii_lowercase_in_place(std::string& text) noexcept;
std::string ascii_lowercase(std::string_view text);
// The word characters of ASCII text as the patterns read them (letters,
// digits, "_"): over ASCII text a scan of word runs finds what a pattern
// made of \b, \w and \s finds, without the pattern's Unicode tables.
// Word scanners run over every fragment: a byte is classed by one table
// look-up.
inline constexpr std::array<bool, 256> kAsciiWordByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return t;
}();
constexpr bool is_ascii_word_char(char c) noexcept { return kAsciiWordByte[static_cast<unsigned char>(c)]; }
// The end of the run of ASCII word characters that begins at `at`.
constexpr std::size_t ascii_word_run_end(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_ascii_word_char(text[at])) ++at;
  return at;
}

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;
// Without leading and trailing Unicode white space; an ill-formed byte is
// never white space.
std::string_view trim_unicode_white_space(std::string_view s) noexcept;
std::string_view trim_unicode_white_space_front(std::string_view s) noexcept;
std::string_view trim_unicode_white_space_back(std::string_view s) noexcept;
std::size_t leading_unicode_white_space(std::string_view s) noexcept;
// Byte length of the Unicode white-space code point at byte i of s, or 0
// (also for an ill-formed sequence and at the end).
std::size_t unicode_white_space_at(std::string_view s, std::size_t i) noexcept;
// The first `limit` bytes of text, moved back to a character boundary.
std::string_view utf8_head(std::string_view text, std::size_t limit) noexcept;
// A text over a size limit as a message names it: its start and its size
// against the limit ("HEAD~~~~… (50004 bytes, over 4096)"), not the whole.
std::string oversized_text_note(std::string_view text, std::size_t limit);
// The pieces between runs of Unicode white space, none empty.
std::vector<std::string_view> split_unicode_white_space(std::string_view s);

// Unicode letters (the Alphabetic property) and numbers (general category N).
bool is_unicode_alphanumeric(char32_t c) noexcept;
// The Unicode Uppercase property.
bool is_unicode_uppercase(char32_t c) noexcept;

// The text split at every `sep` (k separators give k + 1 pieces, empty ones kept).
std::vector<std::string_view> split_at_char(std::string_view text, char sep);
// The text split at every "\n" (k line feeds give k + 1 lines).
std::vector<std::string_view> split_lines_keep_last(std::string_view text);
// Empty or made only of Unicode white space.
bool is_blank_text(std::string_view text);

// The C locale's white space: space, tab, line feed, carriage return, form feed, vertical tab.
constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Without leading and trailing ASCII space.
constexpr std::string_view trim_ascii_space(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}
// What follows the last `sep` in s; all of s when it holds none.
constexpr std::string_view after_last(std::string_view s, std::string_view sep) noexcept {
  std::size_t at = s.rfind(sep);
  return at == std::string_view::npos ? s : s.substr(at + sep.size());
}

}  // namespace vornask
