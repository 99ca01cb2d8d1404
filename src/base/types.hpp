// The core model: fragments and their stable ids, fixed-seed hashing for
// tables whose order can reach an output, path helpers and the text helpers
// (identifiers, word sets, capture text) that many stages share.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace vornask {

// ---------------------------------------------------------------------------
// Shared strings and fixed-seed hashing
// ---------------------------------------------------------------------------

// Text shared by many records (paths, file contents, fragment bodies).
using SharedStr = std::shared_ptr<const std::string>;

SharedStr make_shared_str(std::string text);

// xxHash (XXH3, 64-bit) with seed 0: the same value in every process and run.
std::uint64_t fixed_string_hash(std::string_view bytes) noexcept;

// Hasher for std::unordered_set/map over strings. Transparent: lookups with a
// std::string_view or const char* do not build a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return fixed_string_hash(s); }
  std::size_t operator()(const std::string& s) const noexcept { return fixed_string_hash(s); }
  std::size_t operator()(const char* s) const noexcept { return fixed_string_hash(s); }
};

using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
// Views of strings that outlive the set; filled in the same order, it keeps
// the order a StringSet of the same strings keeps.
using StringViewSet = std::unordered_set<std::string_view, StringHash, std::equal_to<>>;
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
// The value stored under `key`, or null.
template <class Map, class Key>
const typename Map::mapped_type* find_value(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}
// A set of words built from a literal or of identifiers of a text.
using WordSet = StringSet;

// An immutable StringSet in one shared buffer: it iterates in the order the
// set it was made from iterates, and copies share the buffer. Every fragment
// holds its identifiers, and a class and its pieces hold many of the same,
// so a node per string would cost far more than the strings.
class FrozenStringSet {
  // The `i`-th of the 1-, 2- or 4-byte numbers at `at`. The buffer's words
  // are only its storage, so numbers are read and written byte-wise.
  static std::size_t load(const unsigned char* at, std::size_t i, std::size_t width) noexcept {
    if (width == 1) return at[i];
    if (width == 2) {
      std::uint16_t v;
      std::memcpy(&v, at + 2 * i, 2);
      return v;
    }
    std::uint32_t v;
    std::memcpy(&v, at + 4 * i, 4);
    return v;
  }
  static void store(unsigned char* at, std::size_t i, std::size_t width, std::size_t value) noexcept;

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const noexcept {
      const std::size_t b = offset(i_);
      return {chars_ + b, offset(i_ + 1) - b};
    }
    iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const iterator& o) const noexcept { return i_ == o.i_; }

   private:
    friend class FrozenStringSet;
    iterator(const void* offsets, bool narrow, const char* chars, std::size_t i)
        : offsets_(offsets), chars_(chars), i_(i), narrow_(narrow) {}
    std::size_t offset(std::size_t i) const noexcept {
      return load(static_cast<const unsigned char*>(offsets_), i, narrow_ ? 2 : 4);
    }
    const void* offsets_ = nullptr;
    const char* chars_ = nullptr;
    std::size_t i_ = 0;
    bool narrow_ = false;
  };
  using const_iterator = iterator;
  using value_type = std::string_view;

  FrozenStringSet() = default;
  explicit FrozenStringSet(const StringSet& set);
  explicit FrozenStringSet(const StringViewSet& set);
  FrozenStringSet& operator=(const StringSet& set) { return *this = FrozenStringSet(set); }

  std::size_t size() const noexcept { return data_ ? data_[0] : 0; }
  bool empty() const noexcept { return size() == 0; }
  bool contains(std::string_view s) const noexcept;
  // The string `i`-th in iteration order.
  std::string_view at(std::size_t i) const noexcept { return *iter(i); }
  iterator begin() const noexcept { return data_ ? iter(0) : iterator(); }
  iterator end() const noexcept { return data_ ? iter(size()) : iterator(); }

  // Same strings, whatever the order.
  friend bool operator==(const FrozenStringSet& a, const StringSet& b);

 private:
  // words: [0] count n, [1] index mask, with kNarrow set when the set is
  // small; then the byte offsets of the strings (n+1 of them), then the index
  // (mask+1 slots holding position+1, 0 when empty), then the bytes. A small
  // set, the common case, has 16-bit offsets and 8-bit slots.
  static constexpr std::uint32_t kNarrow = 0x80000000u;
  bool narrow() const noexcept { return (data_[1] & kNarrow) != 0; }
  std::uint32_t mask() const noexcept { return data_[1] & ~kNarrow; }
  const void* offsets() const noexcept { return data_.get() + 2; }
  const unsigned char* index() const noexcept {
    return static_cast<const unsigned char*>(offsets()) + (size() + 1) * (narrow() ? 2 : 4);
  }
  const char* chars() const noexcept {
    return reinterpret_cast<const char*>(index() + (std::size_t{mask()} + 1) * (narrow() ? 1 : 4));
  }
  iterator iter(std::size_t i) const noexcept { return iterator(offsets(), narrow(), chars(), i); }
  // `hash_of` gives each string's fixed_string_hash, so a set that already
  // holds them need not hash its strings again.
  template <class Set, class HashOf>
  void freeze(const Set& set, const HashOf& hash_of);
  friend FrozenStringSet frozen_regex_matches(std::string_view text, std::size_t min_len);
  std::shared_ptr<const std::uint32_t[]> data_;
};

// SipHash-1-3 with both keys 0 over the bytes (CPython's hash of bytes under
// PYTHONHASHSEED=0 is the same function).
std::uint64_t siphash13(std::string_view bytes) noexcept;

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3), fed
// piece by piece; `hex` gives the 16 lower-case, zero-padded digits the
// persisted keys use.
class Fnv1a64 {
 public:
  Fnv1a64& update(std::string_view bytes) noexcept {
    for (unsigned char c : bytes) {
      value_ ^= c;
      value_ *= 0x100000001b3ULL;
    }
    return *this;
  }
  Fnv1a64& update_byte(unsigned char c) noexcept {
    value_ ^= c;
    value_ *= 0x100000001b3ULL;
    return *this;
  }
  std::uint64_t value() const noexcept { return value_; }
  std::string hex() const;

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};


// ---------------------------------------------------------------------------
// Fragment ids and fragments
// ---------------------------------------------------------------------------

// Lines start to end, 1-based and inclusive, as documents and keys write them:
// "start-end". An insertion point may be the empty range (start + 1 .. start).
struct LineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  std::string text() const;
  bool operator==(const LineRange&) const = default;
};

class FragmentId {
 public:
  // An empty path with lines 0-0; exists so ids can live in containers.
  FragmentId();
  // `end` becomes max(start, end); the hash is computed here, once.
  FragmentId(SharedStr path, std::uint32_t start_line, std::uint32_t end_line);

  const std::string& path() const noexcept { return *path_; }
  const SharedStr& shared_path() const noexcept { return path_; }
  std::uint64_t hash() const noexcept { return hash_; }
  std::uint32_t start_line() const noexcept { return start_line_; }
  std::uint32_t end_line() const noexcept { return end_line_; }
  LineRange lines() const noexcept { return {start_line_, end_line_}; }

  // "path:start-end", e.g. src/app.py:10-42.
  std::string display() const;

  friend bool operator==(const FragmentId& a, const FragmentId& b) noexcept {
    return a.hash_ == b.hash_ && a.start_line_ == b.start_line_ && a.end_line_ == b.end_line_ &&
           (a.path_ == b.path_ || *a.path_ == *b.path_);
  }
  // By path bytes (a proper prefix first), then start line, then end line.
  friend std::strong_ordering operator<=>(const FragmentId& a, const FragmentId& b) noexcept;

 private:
  SharedStr path_;
  std::uint64_t hash_;
  std::uint32_t start_line_;
  std::uint32_t end_line_;
};

std::ostream& operator<<(std::ostream& os, const FragmentId& id);
inline std::string to_string(const FragmentId& id) { return id.display(); }

// Shares `path`; end = max(start, end).
FragmentId fragment_id(SharedStr path, std::uint32_t start_line, std::uint32_t end_line);
// Convenience: makes the shared path string.
FragmentId fragment_id(std::string_view path, std::uint32_t start_line, std::uint32_t end_line);

// Hashes only the id's stored SipHash value, through a fixed multiplicative
// mix, so iteration orders of id-keyed tables repeat from run to run.
struct FragmentIdHash {
  std::size_t operator()(const FragmentId& id) const noexcept {
    return static_cast<std::size_t>(id.hash() * 0x517cc1b727220a95ULL);
  }
};

using FragmentIdSet = std::unordered_set<FragmentId, FragmentIdHash>;
template <class V>
using FragmentIdMap = std::unordered_map<FragmentId, V, FragmentIdHash>;

enum class FragmentKind : std::uint8_t {
  Function = 0,
  Class = 1,
  Struct = 2,
  Impl = 3,
  Interface = 4,
  Enum = 5,
  Module = 6,
  Type = 7,
  Variable = 8,
  Record = 9,
  Property = 10,
  Declaration = 11,
  Definition = 12,
  Section = 13,
  Chunk = 14,
  Excerpt = 15,
  FunctionSignature = 16,
  ClassSignature = 17,
  MethodSignature = 18,
  StructSignature = 19,
  InterfaceSignature = 20,
  EnumSignature = 21,
};

inline constexpr std::size_t FRAGMENT_KIND_COUNT = 22;

// The name every document writes ("function", ..., "enum_signature").
std::string_view fragment_kind_name(FragmentKind kind) noexcept;
// Values 16 to 21.
constexpr bool is_signature_kind(FragmentKind k) noexcept { return static_cast<std::uint8_t>(k) >= 16; }
// Values 0 to 13; the coarse kinds are 14 and above.
constexpr bool is_fine_grained_kind(FragmentKind k) noexcept { return static_cast<std::uint8_t>(k) <= 13; }
constexpr bool is_coarse_kind(FragmentKind k) noexcept { return !is_fine_grained_kind(k); }
// The kinds that define something: Function up to Definition, Variable excepted.
constexpr bool is_definition_kind(FragmentKind k) noexcept {
  return static_cast<std::uint8_t>(k) <= static_cast<std::uint8_t>(FragmentKind::Definition) &&
         k != FragmentKind::Variable;
}

struct Fragment {
  std::optional<std::string> symbol;
  FragmentId id;
  SharedStr content;
  // Lower-cased identifier matches of at least TOKEN_LENGTH_LIMITS.identifier_min_len bytes.
  FrozenStringSet identifiers;
  // 0 until token counting fills it once.
  std::uint32_t token_count = 0;
  FragmentKind kind = FragmentKind::Chunk;
  // An excerpt whose text stops before its fragment's end (it ends with the
  // note of the lines left out), which a later pass may show whole.
  bool cut = false;
};

// True when the id is in `first`, else when the kind is "excerpt", else when
// the id is in `second`. Empty sets are not probed.
bool fragment_in_sets(const Fragment& fragment, const FragmentIdSet& first, const FragmentIdSet& second);

// ---------------------------------------------------------------------------
// Path helpers (pure; texts are converted lossily)
// ---------------------------------------------------------------------------

// Path components as the platform's path type normalises them: empty and
// inner "." components dropped (a leading "." kept), the root remembered.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> parts;
};
PathParts split_path(std::string_view path);

// The root joined with `relative`; an absolute `relative` replaces the root.
std::filesystem::path join_path(const std::filesystem::path& root, const std::filesystem::path& relative);
// `path` with `root` stripped from its front component-wise; the whole path
// as text when it does not lie under the root.
std::string relative_path_string(const std::filesystem::path& root, const std::filesystem::path& path);
// `path` as given when both resolve through symbolic links and the resolved
// path lies under the resolved root; absent otherwise.
std::optional<std::filesystem::path> canonical_relative_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& path);
// Always a full path: absolute paths are canonicalised (or kept), others are
// joined to the root and then canonicalised (or kept joined).
std::filesystem::path relative_to_root(const std::filesystem::path& path, const std::filesystem::path& root);
// "." + lower-cased extension of the file name, or "" when it has none.
std::string lowercase_extension(const std::filesystem::path& path);
std::string lowercase_extension(std::string_view path);
// Indentation in bytes of the first line that is neither blank nor an
// annotation (a line starting with "@"); 0 when there is none.
std::size_t first_non_annotation_line(std::string_view content);

// ---------------------------------------------------------------------------
// Text and pattern helpers
// ---------------------------------------------------------------------------

struct TokenLengthLimits {
  std::uint64_t identifier_min_len;
  std::uint64_t token_min_len;
};
inline constexpr TokenLengthLimits TOKEN_LENGTH_LIMITS{2, 3};

// `[A-Za-z_]\w*` with Unicode \w; compiled once.
const Regex& identifier_re();

// Words split at ASCII tab, LF, FF, CR and space; no case folding.
WordSet word_set_from_text(std::string_view text);
// The empty stop-word set of categories that have none.
const WordSet& empty_score_map();

// Lower-cased identifier matches of at least `min_len` bytes (measured before
// lower-casing).
StringSet collect_regex_matches(std::string_view text, std::size_t min_len);
// The same, asking `going` every few thousand words whether to go on; when
// it says no, the words found so far.
StringSet collect_regex_matches(std::string_view text, std::size_t min_len, const std::function<bool()>& going);
// The same matches, frozen: what a fragment keeps of its text.
FrozenStringSet frozen_regex_matches(std::string_view text, std::size_t min_len);
// The same matches as a list, in text order, repeats kept.
std::vector<std::string> regex_tokens(std::string_view text, std::size_t min_len);

// Step-wise form of regex_tokens.
class RegexTokenIter {
 public:
  RegexTokenIter(std::string_view text, std::size_t min_len);
  // The next kept token, lower-cased, or nothing at the end.
  std::optional<std::string> next_capture_text();

 private:
  // Matched up front: one pass validates the text once instead of per step.
  std::vector<std::string> tokens_;
  std::size_t pos_ = 0;
};

// Owned copy of capture group 1. A match without group 1 is a programming
// fault (std::logic_error).
std::string capture_to_string(const RegexCaptures& captures);

}  // namespace vornask
