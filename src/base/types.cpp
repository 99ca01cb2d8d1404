/*
 * Builds fragment ids with a stored hash, compares and resolves paths, collects lower-cased
 * identifiers from text and packs string sets into one read-only block. An id is hashed when it is
 * constructed, over the path and line numbers it finally holds. Identifier collection scans bytes
 * when the text is ASCII and runs the regular expression otherwise, and both ways have to find the
 * same words. The collected words can then be frozen, where building and look-up must use the same
 * string hash or present words would be missed.
 */
#include "base/types.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace vornask {

namespace {

// Indexed by the numeric value of FragmentKind, so the order must follow the enumerators. A name
// left out at the end would compile and read as an empty string.
constexpr std::array<std::string_view, FRAGMENT_KIND_COUNT> KIND_NAMES = {
    "function",           "class",           "struct",           "impl",
    "interface",          "enum",            "module",           "type",
    "variable",           "record",          "property",         "declaration",
    "definition",         "section",         "chunk",            "excerpt",
    "function_signature", "class_signature", "method_signature", "struct_signature",
    "interface_signature", "enum_signature",
};

// b must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Running hash state: block takes each full 8-byte word in order, then finish is called once with
// the last word. finish changes the state, so a second call would give another value.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    // The word goes into v3 before the round and into v0 after it. The single round between them
    // is the "1" of SipHash-1-3, and the three in finish are the "3".
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t finish(std::uint64_t last) {
    block(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Needs 8 readable bytes at p but no alignment. Building the word byte by byte gives the same
// value on every machine: 02 01 followed by zeros is 0x0102.
inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
  return m;
}

// SipHash-1-3 (zero keys) over the concatenation of up to a few byte runs,
// so an id's hash needs no temporary buffer.
std::uint64_t siphash13_parts(std::initializer_list<std::string_view> parts) {
  SipState s;
  unsigned char buf[8];
  std::size_t fill = 0;
  std::uint64_t total = 0;
  for (std::string_view part : parts) {
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    std::size_t n = part.size();
    total += n;
    // Bytes left from earlier parts are topped up to a full word first, so the split does not
    // affect the hash. With parts of 5 and 9 bytes, 5 wait in buf, 3 more complete a word and the
    // last 6 wait again, as in a single run of 14.
    if (fill) {
      while (n && fill < 8) { buf[fill++] = *p++; --n; }
      if (fill < 8) continue;
      s.block(load_le64(buf));
      fill = 0;
    }
    while (n >= 8) {
      s.block(load_le64(p));
      p += 8;
      n -= 8;
    }
    while (n) { buf[fill++] = *p++; --n; }
  }
  // The top byte holds the total length modulo 256. At most 7 bytes are still waiting, so they
  // fill only the lower bytes and cannot touch it.
  std::uint64_t last = (total & 0xff) << 56;
  for (std::size_t i = 0; i < fill; ++i) last |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  return s.finish(last);
}

std::uint64_t id_hash(std::string_view path, std::uint32_t start, std::uint32_t end) {
  unsigned char tail[9];
  // 0xff cannot occur in valid UTF-8, so it marks where such a path ends and the two line numbers
  // begin.
  tail[0] = 0xff;
  for (int i = 0; i < 4; ++i) tail[1 + i] = static_cast<unsigned char>(start >> (8 * i));
  for (int i = 0; i < 4; ++i) tail[5 + i] = static_cast<unsigned char>(end >> (8 * i));
  return siphash13_parts({path, std::string_view(reinterpret_cast<const char*>(tail), sizeof tail)});
}

// Gives ids without a path one shared string to point at, so that code reading *path_ needs no
// null check.
const SharedStr& empty_shared_str() {
  static const SharedStr empty = std::make_shared<const std::string>();
  return empty;
}

}  // namespace

PathParts split_path(std::string_view p) {
  PathParts out;
  out.absolute = !p.empty() && p.front() == '/';
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    // Doubled and trailing slashes leave no part, and "." survives only as the very first
    // component: "/a//./b/" gives a and b, while "./a" gives "." and a. ".." is kept and not
    // resolved.
    if (!c.empty() && (c != "." || i == 0)) out.parts.push_back(c);
    i = j + 1;
  }
  return out;
}

// --- shared strings and hashing -------------------------------------------

SharedStr make_shared_str(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::uint64_t fixed_string_hash(std::string_view bytes) noexcept { return XXH3_64bits_withSeed(bytes.data(), bytes.size(), 0); }

std::uint64_t siphash13(std::string_view bytes) noexcept { return siphash13_parts({bytes}); }

std::string Fnv1a64::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  std::uint64_t v = value_;
  // Filled from the right, one digit per 4 bits, so leading zeros stay and the length is fixed:
  // 0x2a gives 000000000000002a.
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 0xf];
  return out;
}

// --- fragment ids -------------------------------------------------------------

FragmentId::FragmentId() : path_(empty_shared_str()), start_line_(0), end_line_(0) {
  // Default ids are made for every fragment before its real id is assigned.
  static const std::uint64_t empty_hash = id_hash("", 0, 0);
  hash_ = empty_hash;
}

FragmentId::FragmentId(SharedStr path, std::uint32_t start_line, std::uint32_t end_line)
    : path_(path ? std::move(path) : empty_shared_str()),
      start_line_(start_line),
      end_line_(std::max(start_line, end_line)) {
  hash_ = id_hash(*path_, start_line_, end_line_);
}

std::string LineRange::text() const {
  std::string out = std::to_string(start);
  out += '-';
  out += std::to_string(end);
  return out;
}

std::string FragmentId::display() const {
  std::string out;
  // Beyond the path come a colon, a dash and two numbers of at most 10 digits, 22 characters in
  // all, so the string does not grow again.
  out.reserve(path_->size() + 24);
  out += *path_;
  out += ':';
  out += lines().text();
  return out;
}

std::strong_ordering operator<=>(const FragmentId& a, const FragmentId& b) noexcept {
  // This compares pointers: ids that share one path string skip the byte comparison. Separate
  // strings with equal text fall through to the line numbers, which compare as numbers, so 9-9
  // comes before 10-12.
  if (a.path_ != b.path_) {
    int c = a.path_->compare(*b.path_);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (auto c = a.start_line_ <=> b.start_line_; c != 0) return c;
  return a.end_line_ <=> b.end_line_;
}

std::ostream& operator<<(std::ostream& os, const FragmentId& id) { return os << id.display(); }

FragmentId fragment_id(SharedStr path, std::uint32_t start_line, std::uint32_t end_line) {
  return FragmentId(std::move(path), start_line, end_line);
}

// Allocates a new path string on each call. For many ids of one file the SharedStr form keeps a
// single string and the quick pointer comparison.
FragmentId fragment_id(std::string_view path, std::uint32_t start_line, std::uint32_t end_line) {
  return FragmentId(make_shared_str(std::string(path)), start_line, end_line);
}

std::string_view fragment_kind_name(FragmentKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // A value outside the table is named "chunk" instead of reading past its end.
  return i < KIND_NAMES.size() ? KIND_NAMES[i] : std::string_view("chunk");
}

bool fragment_in_sets(const Fragment& fragment, const FragmentIdSet& first, const FragmentIdSet& second) {
  if (!first.empty() && first.contains(fragment.id)) return true;
  // An excerpt counts as present whatever the sets hold. The emptiness tests around this only save
  // a hash look-up.
  if (fragment.kind == FragmentKind::Excerpt) return true;
  return !second.empty() && second.contains(fragment.id);
}

// --- paths ---------------------------------------------------------------------

std::filesystem::path join_path(const std::filesystem::path& root, const std::filesystem::path& relative) {
  // An absolute second path replaces the root altogether: "/r" joined with "/x" is "/x".
  return root / relative;
}

std::string relative_path_string(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::string& ps = path.native();
  PathParts r = split_path(root.native());
  PathParts p = split_path(ps);
  bool under = r.absolute == p.absolute && r.parts.size() <= p.parts.size();
  // Whole components are compared, so /a/bc is not under /a/b. The check is on the text alone:
  // links and ".." are not resolved. Root /r and path /r//x/./y give x/y, and the root itself
  // gives an empty string.
  for (std::size_t i = 0; under && i < r.parts.size(); ++i) under = r.parts[i] == p.parts[i];
  // A name keeps its bytes, UTF-8 or not: the path must name the file again.
  if (!under) return ps;
  std::string out;
  for (std::size_t i = r.parts.size(); i < p.parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p.parts[i];
  }
  return out;
}

std::optional<std::filesystem::path> canonical_relative_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& path) {
  std::error_code ec;
  // Both paths must exist for canonical to succeed. Comparing the resolved forms refuses a link
  // that sits below the root but leads out of it.
  auto croot = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  auto cpath = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  PathParts r = split_path(croot.native());
  PathParts p = split_path(cpath.native());
  if (r.absolute != p.absolute || r.parts.size() > p.parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.parts.size(); ++i)
    if (r.parts[i] != p.parts[i]) return std::nullopt;
  // The caller gets back its own spelling; the resolved form serves only the check.
  return path;
}

std::filesystem::path relative_to_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  // An absolute path is resolved on its own and root plays no part. When resolving fails, as for a
  // file that does not exist, the unresolved path is returned, so the result may still contain
  // links or "..".
  if (!path.native().empty() && path.native().front() == '/') {
    auto c = std::filesystem::canonical(path, ec);
    return ec ? path : c;
  }
  std::filesystem::path joined = root / path;
  auto c = std::filesystem::canonical(joined, ec);
  return ec ? joined : c;
}

std::string lowercase_extension(std::string_view path) {
  // Asked per fragment on hot paths: the name is found from the end, and an
  // ASCII extension is lowered in place.
  std::string_view name = last_path_component(path);
  if (name.empty() || name == "..") return {};
  std::size_t dot = name.rfind('.');
  // A dot at the start marks a hidden file, not an extension: ".bashrc" gives nothing, "a.tar.GZ"
  // gives ".gz" and "name." gives a lone ".".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (is_ascii_text(ext)) {
    std::string out;
    out.reserve(ext.size() + 1);
    out += '.';
    out.append(ext);
    ascii_lowercase_in_place(out);
    return out;
  }
  std::string out = ".";
  // Repaired before lower-casing, so bytes that are not UTF-8 become U+FFFD.
  out += unicode_lowercase(utf8_lossy(ext));
  return out;
}

std::string lowercase_extension(const std::filesystem::path& path) { return lowercase_extension(std::string_view(path.native())); }

// Returns the width in bytes of the white space before the first line that is neither blank nor
// starts with "@", not that line's number: "@Test\n    void f()" gives 4. When no such line exists
// the result is 0.
std::size_t first_non_annotation_line(std::string_view content) {
  std::size_t pos = 0;
  while (pos <= content.size()) {
    std::size_t nl = content.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = content.substr(pos, last ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    std::size_t i = 0;
    while (i < line.size()) {
      UChar32 c;
      // An ill-formed byte decodes to U+FFFD, which is not white space, so it ends the indentation
      // like an ordinary character.
      std::size_t len = decode_utf8_at(p + i, line.size() - i, c);
      if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
      i += len;
    }
    if (i < line.size() && line[i] != '@') return i;
    if (last) break;
    pos = nl + 1;
  }
  return 0;
}

// --- text helpers ------------------------------------------------------------------

const Regex& identifier_re() {
  // Built on the first call and then shared. A match must begin with an ASCII letter or "_", but
  // it may begin inside a longer word, since there is no \b in front.
  static const Regex re("[A-Za-z_]\\w*");
  return re;
}

WordSet word_set_from_text(std::string_view text) {
  WordSet out;
  std::size_t i = 0;
  // Only these five characters separate words; a vertical tab does not. Punctuation stays attached
  // and case is kept, so "a,b C" gives "a,b" and "C".
  auto is_sep = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (i < text.size()) {
    while (i < text.size() && is_sep(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_sep(text[j])) ++j;
    if (j > i) out.emplace(text.substr(i, j - i));
    i = j;
  }
  return out;
}

const WordSet& empty_score_map() {
  static const WordSet empty;
  return empty;
}

// Packs the set into one block: the count, the slot mask with the width flag, n + 1 offsets, the
// slot table and then the characters end to end. The strings keep the set's iteration order.
// hash_of must agree with fixed_string_hash, which contains probes with. An empty set allocates
// nothing and leaves data_ as it was.
template <class Set, class HashOf>
void FrozenStringSet::freeze(const Set& set, const HashOf& hash_of) {
  if (set.empty()) return;
  const std::size_t n = set.size();
  std::size_t bytes = 0;
  for (const auto& e : set) bytes += std::string_view(e).size();
  // Keeps offsets within 32 bits and the table at no more than 2^31 slots, so the mask stays below
  // the top bit of its word.
  if (n >= (std::size_t{1} << 30) || bytes > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("string set too large to freeze");
  // A power of two lets a mask stand in for the modulo: 10 strings ask for 15 slots and get 16. At
  // least one slot stays empty, which the probe loops here and in contains need in order to end.
  std::size_t slots = 4;
  while (slots < n + n / 2) slots <<= 1;  // load at most 2/3, so a miss ends within a few probes
  // A slot holds a string number counted from 1, so n must fit in one byte for the narrow form,
  // and the last offset, equal to bytes, must fit in two.
  const bool small = n < 255 && bytes <= std::numeric_limits<std::uint16_t>::max();
  const std::size_t offset_size = small ? 2 : 4, slot_size = small ? 1 : 4;
  // For "ab", "c" and "def" in the narrow form: 8 + 4 * 2 + 4 * 1 + 6 = 26 bytes, rounded up to 7
  // words.
  const std::size_t total = 8 + (n + 1) * offset_size + slots * slot_size + bytes;
  const std::size_t words = (total + 3) / 4;
  auto data = std::make_shared<std::uint32_t[]>(words);  // zeroed: an empty slot is 0
  std::uint32_t* w = data.get();
  w[0] = static_cast<std::uint32_t>(n);
  w[1] = static_cast<std::uint32_t>(slots - 1) | (small ? kNarrow : 0u);
  auto* offs = reinterpret_cast<unsigned char*>(w + 2);
  unsigned char* idx = offs + (n + 1) * offset_size;
  char* chars = reinterpret_cast<char*>(idx + slots * slot_size);
  std::size_t at = 0;
  std::size_t i = 0;
  for (const auto& e : set) {
    const std::string_view s(e);
    // Stores where the string begins; it ends where the next one begins. The three strings above
    // give offsets 0, 2, 3 and, from the store after the loop, 6.
    store(offs, i, offset_size, at);
    std::memcpy(chars + at, s.data(), s.size());
    at += s.size();
    std::size_t slot = hash_of(e) & (slots - 1);
    while (load(idx, slot, slot_size) != 0) slot = (slot + 1) & (slots - 1);
    // Numbered from 1, because 0 marks an empty slot.
    store(idx, slot, slot_size, i + 1);
    ++i;
  }
  store(offs, n, offset_size, at);
  // Assigned last, so an exception from the checks or the allocation leaves the set unchanged.
  data_ = std::move(data);
}

// The casts cut a value that is too large without notice; freeze picks widths that hold every
// value it stores. i counts elements, not bytes.
void FrozenStringSet::store(unsigned char* at, std::size_t i, std::size_t width, std::size_t value) noexcept {
  if (width == 1) {
    at[i] = static_cast<unsigned char>(value);
  } else if (width == 2) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(at + 2 * i, &v, 2);
  } else {
    const auto v = static_cast<std::uint32_t>(value);
    std::memcpy(at + 4 * i, &v, 4);
  }
}

namespace {
struct HashEach {
  std::size_t operator()(std::string_view s) const noexcept { return fixed_string_hash(s); }
};
}  // namespace

FrozenStringSet::FrozenStringSet(const StringSet& set) { freeze(set, HashEach{}); }
FrozenStringSet::FrozenStringSet(const StringViewSet& set) { freeze(set, HashEach{}); }

bool FrozenStringSet::contains(std::string_view s) const noexcept {
  if (!data_) return false;
  const std::uint32_t m = mask();
  const iterator strings = iter(0);
  const unsigned char* idx = index();
  const std::size_t slot_size = narrow() ? 1 : 4;
  // Starts at the string's home slot and steps forward, wrapping at the end, in the same order
  // freeze used. The first empty slot therefore proves the string absent.
  for (std::size_t slot = fixed_string_hash(s) & m;; slot = (slot + 1) & m) {
    const std::size_t at = load(idx, slot, slot_size);
    if (at == 0) return false;
    // at counts from 1, so the string's own offset is entry at - 1 and its end is entry at.
    const std::size_t b = strings.offset(at - 1), e = strings.offset(at);
    if (e - b == s.size() && std::memcmp(strings.chars_ + b, s.data(), s.size()) == 0) return true;
  }
}

bool operator==(const FrozenStringSet& a, const StringSet& b) {
  if (a.size() != b.size()) return false;
  // With equal sizes one direction is enough, as neither set holds duplicates.
  for (std::string_view s : a) {
    if (!b.contains(s)) return false;
  }
  return true;
}

namespace {

// `going` is asked once every 4096 words; the plain form's constant answer
// compiles away.
template <class Going>
StringSet collect_matches(std::string_view text, std::size_t min_len, const Going& going) {
  StringSet out;
  std::string lower;
  std::size_t words = 0;
  if (is_ascii_text(text)) {
    // Every fragment's identifiers are collected: over ASCII text the
    // pattern's matches are the word runs from their first letter or "_" on,
    // found here by a scan, in the pattern's order.
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      // Skips single bytes, digits included, until a word can start, so "9lives" gives "lives", as
      // the pattern does.
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) {
        ++i;
        continue;
      }
      const std::size_t end = ascii_word_run_end(text, i + 1);
      // Short words count too. going is first asked at the 4096th word, and a false answer returns
      // the words gathered so far, without the current one.
      if ((++words & 4095) == 0 && !going()) break;
      if (end - i >= min_len) {
        lower.assign(text.substr(i, end - i));
        ascii_lowercase_in_place(lower);
        if (!out.contains(std::string_view(lower))) out.emplace(lower);
      }
      i = end;
    }
    return out;
  }
  identifier_re().for_each(text, [&](const RegexCaptures& c) {
    if ((++words & 4095) == 0 && !going()) return false;
    RegexMatch m = c.whole();
    if (m.end - m.begin < min_len) return true;
    // Identifiers repeat a lot within one text: lower-case into a reused
    // buffer and copy only the ones not seen yet.
    std::string_view word = m.view(text);
    // The text as a whole is not ASCII here, but a single word often is, and then it needs no
    // Unicode lower-casing.
    if (is_ascii_text(word)) {
      lower.assign(word);
      ascii_lowercase_in_place(lower);
    } else {
      lower = unicode_lowercase(word);
    }
    if (!out.contains(std::string_view(lower))) out.emplace(lower);
    return true;
  });
  return out;
}

}  // namespace

StringSet collect_regex_matches(std::string_view text, std::size_t min_len) {
  return collect_matches(text, min_len, [] { return true; });
}

// When going ends the search the result is a partial set, and nothing in it tells so; the caller
// has to know from its own condition.
StringSet collect_regex_matches(std::string_view text, std::size_t min_len, const std::function<bool()>& going) {
  return collect_matches(text, min_len, going);
}

namespace {

// A word with its fixed_string_hash, computed once per occurrence: the set
// below never hashes a word again (not on growth, not when frozen), and
// words of equal hash are the only ones compared.
struct HashedWord {
  std::string_view text;
  // Must be fixed_string_hash of text, since freeze places the word by this value.
  std::size_t hash;
  explicit operator std::string_view() const noexcept { return text; }
  bool operator==(const HashedWord& o) const noexcept { return hash == o.hash && text == o.text; }
};
struct HashedWordHash {
  std::size_t operator()(const HashedWord& w) const noexcept { return w.hash; }
};

}  // namespace

FrozenStringSet frozen_regex_matches(std::string_view text, std::size_t min_len) {
  if (!is_ascii_text(text)) return FrozenStringSet(collect_matches(text, min_len, [] { return true; }));
  // Every fragment's words are frozen as soon as they are found: over ASCII
  // text they are lower-cased in one copy of the whole text and the set holds
  // views of that copy, so no word is copied out on its own. The set is the
  // same hash table as a StringSet, fed the same hashes in the same order, so
  // it iterates as a StringSet of those words does and the frozen order is
  // the same; only its nodes come from a scratch arena instead of one heap
  // block each.
  std::string lower(text);
  // Must come before any view is taken, and lower must not change afterwards: every word in the
  // set points into it.
  ascii_lowercase_in_place(lower);
  const std::string_view low = lower;
  // Declared before the arena, and the arena before the set, so that they are destroyed in the
  // reverse order. Once these 4096 bytes are used up, the arena takes further blocks from the
  // default memory resource.
  alignas(std::max_align_t) std::array<std::byte, 4096> scratch;
  std::pmr::monotonic_buffer_resource arena(scratch.data(), scratch.size());
  std::pmr::unordered_set<HashedWord, HashedWordHash> words(&arena);
  std::size_t i = 0;
  while (i < low.size()) {
    const char c = low[i];
    // Capital letters need no test, as the copy is already lower-cased.
    if (!((c >= 'a' && c <= 'z') || c == '_')) {
      ++i;
      continue;
    }
    const std::size_t end = ascii_word_run_end(low, i + 1);
    if (end - i >= min_len) {
      const std::string_view word = low.substr(i, end - i);
      words.insert(HashedWord{word, fixed_string_hash(word)});
    }
    i = end;
  }
  FrozenStringSet out;
  // Hands over the stored hashes and copies the characters into the frozen block, so the result
  // does not depend on lower or the arena.
  out.freeze(words, [](const HashedWord& w) { return w.hash; });
  return out;
}

// Keeps the order of the text and every repeat, unlike the sets: "Foo bar foo" gives foo, bar,
// foo. The length is tested before lower-casing.
std::vector<std::string> regex_tokens(std::string_view text, std::size_t min_len) {
  std::vector<std::string> out;
  identifier_re().for_each(text, [&](const RegexCaptures& c) {
    RegexMatch m = c.whole();
    if (m.end - m.begin >= min_len) out.push_back(unicode_lowercase(m.view(text)));
    return true;
  });
  return out;
}

// Finds all tokens up front, so the text is needed only during construction.
RegexTokenIter::RegexTokenIter(std::string_view text, std::size_t min_len) : tokens_(regex_tokens(text, min_len)) {}

std::optional<std::string> RegexTokenIter::next_capture_text() {
  if (pos_ >= tokens_.size()) return std::nullopt;
  // Moves the token out of the list, so each one is handed over once and there is no going back.
  return std::move(tokens_[pos_++]);
}

std::string capture_to_string(const RegexCaptures& captures) {
  // Tells a group that took no part from one that matched nothing: with (a)|b on "b" this throws,
  // while a group that matched an empty string gives an empty string.
  if (!captures.matched(1)) throw std::logic_error("capture_to_string: group 1 did not take part in the match");
  return std::string(captures.str(1));
}

}  // namespace vornask
