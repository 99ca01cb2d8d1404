#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vornask {

// Length of the valid UTF-8 sequence at p (n bytes available), 0 when invalid.
// Follows the Unicode well-formed table, so overlongs and surrogates fail.
std::size_t utf8_seq_len(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Bytes of the maximal invalid subpart starting at p (at least 1).
std::size_t utf8_invalid_len(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c == 0xE0) { need = 3; lo = 0xA0; }
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 3;
  else if (c == 0xED) { need = 3; hi = 0x9F; }
  else if (c == 0xF0) { need = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 4;
  else if (c == 0xF4) { need = 4; hi = 0x8F; }
  else return 1;
  std::size_t i = 1;
  if (i < n && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i < need && i < n && p[i] >= 0x80 && p[i] <= 0xBF) ++i;
  }
  return i;
}

// Decodes one code point of valid UTF-8 at p; returns its length.
std::size_t decode_utf8_at(const unsigned char* p, std::size_t n, UChar32& out) {
  std::size_t len = utf8_seq_len(p, n);
  if (len == 0) {
    out = 0xFFFD;
    return 1;
  }
  if (len == 1) out = p[0];
  else if (len == 2) out = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  else if (len == 3) out = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  else out = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  return len;
}

char32_t code_point_at(std::string_view s, std::size_t& i) noexcept {
  UChar32 c;
  i += decode_utf8_at(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, c);
  return static_cast<char32_t>(c);
}

UChar32 next_code_point(std::string_view s, std::size_t& i) noexcept {
  UChar32 c;
  auto idx = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  return c;
}

UChar32 next_code_point_or_replacement(std::string_view s, std::size_t& i) noexcept {
  UChar32 c = next_code_point(s, i);
  return c < 0 ? 0xFFFD : c;
}

UChar32 prev_code_point(std::string_view s, std::size_t& i) noexcept {
  UChar32 c;
  auto idx = static_cast<int32_t>(i);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, idx, c);
  i = static_cast<std::size_t>(idx);
  return c;
}

std::size_t unicode_white_space_at(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return 0;
  std::size_t next = i;
  UChar32 c = next_code_point(s, next);
  return c >= 0 && u_isUWhiteSpace(c) ? next - i : 0;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    std::size_t at = i;
    UChar32 c = next_code_point(s, i);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

std::string_view utf8_head(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Move back over continuation bytes so no sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string oversized_text_note(std::string_view text, std::size_t limit) {
  return std::string(utf8_head(text, 40)) + "\u2026 (" + std::to_string(text.size()) + " bytes, over " +
         std::to_string(limit) + ")";
}

namespace {

// Whether the 16 bytes at p are all ASCII. Whole files go through these
// checks, most of them ASCII throughout: a word at a time is several times
// faster than a byte at a time.
bool ascii_block16(const unsigned char* p) noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return ((a | b) & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_ascii_text(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64)
    if (!(ascii_block16(p + i) && ascii_block16(p + i + 16) && ascii_block16(p + i + 32) && ascii_block16(p + i + 48)))
      return false;
  for (; i + 16 <= n; i += 16)
    if (!ascii_block16(p + i)) return false;
  for (; i < n; ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

bool holds_bytes(std::string_view text, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    if (i + 16 <= n && ascii_block16(p + i)) {
      i += 16;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_seq_len(p + i, n - i);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  std::string out;
  out.reserve(n + 8);
  while (i < n) {
    std::size_t len = utf8_seq_len(p + i, n - i);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += utf8_invalid_len(p + i, n - i);
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view t) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(t.data());
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of characters written as themselves
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c >= 0x80) {
      if (std::size_t len = utf8_seq_len(bytes + i, t.size() - i)) {
        i += len - 1;
        continue;
      }
      // A byte that is no UTF-8 (of a file name) is kept as Python's
      // surrogate escape of it.
      out.append(t.substr(run, i - run));
      std::size_t bad = utf8_invalid_len(bytes + i, t.size() - i);
      for (std::size_t k = i; k < i + bad; ++k) {
        const auto b = static_cast<unsigned char>(t[k]);
        out += "\\udc";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i += bad - 1;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(t.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(t.substr(run));
  out.push_back('"');
}

void ascii_lowercase_in_place(std::string& text) noexcept {
  // Every fragment's text is lower-cased whole, so eight bytes go at a time:
  // a byte gets 0x20 added when its low seven bits lie in 'A'..'Z' and its
  // top bit is clear. The sums stay within each byte, so no byte's answer
  // reaches the next.
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kTop = 0x8080808080808080ULL;
  constexpr std::uint64_t kEach = 0x0101010101010101ULL;
  char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    const std::uint64_t low = x & kLow7;
    const std::uint64_t from_a = low + (0x80 - 'A') * kEach;  // top bit: at least 'A'
    const std::uint64_t past_z = low + (0x7f - 'Z') * kEach;  // top bit: past 'Z'
    const std::uint64_t upper = from_a & ~past_z & ~x & kTop;
    x |= upper >> 2;
    std::memcpy(p + i, &x, 8);
  }
  for (; i < n; ++i) p[i] = ascii_lower(p[i]);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  ascii_lowercase_in_place(out);
  return out;
}

std::string unicode_lowercase(std::string_view text) {
  if (is_ascii_text(text)) return ascii_lowercase(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Below 0x80 the Unicode property's white space is the C locale's (tab to
// carriage return, and space), answered without a call into the character
// database: the trims run over every line of every text the impact reads.
bool is_unicode_white_space(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_space(static_cast<char>(c));
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  return trim_unicode_white_space_back(trim_unicode_white_space_front(s));
}

std::string_view trim_unicode_white_space_back(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t e = s.size();
  while (e > 0) {
    // Step back to the start of the last code point.
    if (p[e - 1] < 0x80) {
      if (!is_ascii_space(static_cast<char>(p[e - 1]))) break;
      --e;
      continue;
    }
    std::size_t k = e - 1;
    while (k > 0 && (p[k] & 0xC0) == 0x80) --k;
    UChar32 c;
    if (utf8_seq_len(p + k, e - k) != e - k) break;
    decode_utf8_at(p + k, e - k, c);
    if (!u_isUWhiteSpace(c)) break;
    e = k;
  }
  return s.substr(0, e);
}

bool is_unicode_alphanumeric(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_unicode_uppercase(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

std::vector<std::string_view> split_at_char(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::size_t leading_unicode_white_space(std::string_view s) noexcept {
  return static_cast<std::size_t>(trim_unicode_white_space_front(s).data() - s.data());
}

std::string_view trim_unicode_white_space_front(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t b = 0;
  while (b < s.size()) {
    if (p[b] < 0x80) {
      if (!is_ascii_space(static_cast<char>(p[b]))) break;
      ++b;
      continue;
    }
    UChar32 c;
    std::size_t len = decode_utf8_at(p + b, s.size() - b, c);
    if (utf8_seq_len(p + b, s.size() - b) == 0 || !u_isUWhiteSpace(c)) break;
    b += len;
  }
  return s.substr(b);
}

std::vector<std::string_view> split_lines_keep_last(std::string_view text) {
  std::vector<std::string_view> lines;
  // Whole files come through here: one count of the newlines spares the
  // vector's doublings and copies.
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool is_blank_text(std::string_view text) {
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < text.size()) {
    unsigned char b = bytes[i];
    if (b < 0x80) {
      if (!(b == ' ' || (b >= '\t' && b <= '\r'))) return false;
      ++i;
      continue;
    }
    UChar32 c;
    auto idx = static_cast<int32_t>(i);
    U8_NEXT(bytes, idx, n, c);
    i = static_cast<std::size_t>(idx);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace vornask
