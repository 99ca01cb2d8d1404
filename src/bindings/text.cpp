/*
 * Decodes UTF-8 one code point at a time with ICU and builds white-space trimming and splitting on
 * that step. The returned views point into the caller's buffer, so they are valid only while it
 * lives.
 */
#include "bindings/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vornask::bindings_text {

// Needs i below s.size(). An ill-formed sequence still moves i forward, so scans over broken text
// end; offsets pass through 32 bits, which bounds the text to under 2 GiB.
std::int32_t decode_at(std::string_view s, std::size_t& i) {
  UChar32 c;
  std::int32_t at = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), at, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

bool is_space_cp(std::int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_alnum_cp(std::int32_t c) {
  return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0);
}

std::string_view trim_start(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t i = b;
    if (!is_space_cp(decode_at(s, i))) break;
    b = i;
  }
  return s.substr(b);
}

std::string_view trim_end(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0) {
    std::size_t k = e - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t i = k;
    UChar32 c = decode_at(s, i);
    // Decoding from k must end exactly at e, otherwise the tail is ill-formed and stays. For bytes
    // 61 C2 A0, e is 3, k steps back from 2 to 1, the no-break space decodes up to 3, and e
    // becomes 1.
    if (i != e || !is_space_cp(c)) break;
    e = k;
  }
  return s.substr(0, e);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    bool space = is_space_cp(decode_at(s, i));
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> split_char(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest is added even when empty, so "a," gives "a" and "", and an empty input gives one
      // empty piece.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_upper_cp(std::int32_t c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }

}  // namespace vornask::bindings_text
