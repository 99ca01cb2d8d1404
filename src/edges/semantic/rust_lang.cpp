#include "edges/semantic/rust_lang.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <set>

#include "base/int_table.hpp"
#include "base/text.hpp"
#include "edges/kinds.hpp"
#include "edges/sharded.hpp"
#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

// More definers (or files of one module name or stem) than this: too common to link.
constexpr std::size_t kRustMaxFiles = 8;
constexpr std::size_t kRustCheckpointInterval = 256;
constexpr std::uint32_t kRustNone = UINT32_MAX;

const Regex& mod_re() {
  static const Regex re(R"((?m)^\s*(?:pub\s+)?mod\s+(\w+)\s*[;{])");
  return re;
}
const Regex& rust_use_re() {
  static const Regex re(R"((?m)^\s*use\s+([\w:]+(?:::\{[^}]+\})?))");
  return re;
}
const Regex& pub_use_re() {
  static const Regex re(R"((?m)^\s*pub\s+use\s+([\w:]+))");
  return re;
}
const Regex& rust_type_def_re() {
  static const Regex re(R"((?m)^\s*(?:pub(?:\([^)]*\))?\s+)?(?:struct|enum|trait|type|union)\s+([A-Z]\w*))");
  return re;
}
const Regex& fn_def_re() {
  static const Regex re(R"((?m)^\s*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?fn\s+([a-z_]\w*))");
  return re;
}
const Regex& impl_re() {
  static const Regex re(R"((?m)^\s*impl(?:<[^>]*>)?\s+(\w+)\s+for\s+(\w+))");
  return re;
}
const Regex& rust_call_re() {
  static const Regex re(R"(\b([a-z_]\w+)\s*[(<])");
  return re;
}
const Regex& rust_path_re() {
  static const Regex re(R"(\b\w+(?:::\w+)+)");
  return re;
}

// The line patterns above all begin with ^\s* and then a keyword, so a match
// begins at a line whose first word is one of its keywords. Lines are listed
// with the patterns they may open; a line that opens with a character
// outside ASCII may follow Unicode white space, so it may open any.
enum LinePattern : std::uint8_t {
  kTypeLine = 1,
  kFnLine = 2,
  kModLine = 4,
  kImplLine = 8,
  kPubUseLine = 16,
  kUseLine = 32,
  kAnyLine = 63,
};
struct DeclarationLine {
  std::size_t at;  // the line's first byte
  std::uint8_t patterns;
};

// The patterns a line opening with "pub" may open: the keyword after "pub",
// its optional "(...)" and white space picks one. Unicode white space, which
// the patterns' \s also takes, or anything unusual leaves them all.
std::uint8_t pub_line_patterns(std::string_view rest) {
  constexpr std::uint8_t kAll = kTypeLine | kFnLine | kModLine | kPubUseLine;
  std::size_t at = 3;
  if (at < rest.size() && rest[at] == '(') {
    at = rest.find(')', at);
    if (at == std::string_view::npos) return kAll;
    ++at;
  }
  const std::size_t spaces = at;
  while (at < rest.size() && is_ascii_space(rest[at])) ++at;
  if (at == spaces || at == rest.size() || static_cast<unsigned char>(rest[at]) >= 0x80) return kAll;
  const std::string_view word = rest.substr(at);
  if (word.starts_with("fn") || word.starts_with("async")) return kFnLine;
  if (word.starts_with("struct") || word.starts_with("enum") || word.starts_with("trait") ||
      word.starts_with("type") || word.starts_with("union"))
    return kTypeLine;
  if (word.starts_with("mod")) return kModLine;
  if (word.starts_with("use")) return kPubUseLine;
  // None of the patterns goes on with another word.
  return 0;
}

std::uint8_t line_patterns(std::string_view rest) {
  // Every line of every file comes here: the first byte picks the one or two
  // keywords worth comparing.
  switch (rest.front()) {
    case 'p': return rest.starts_with("pub") ? pub_line_patterns(rest) : 0;
    case 's': return rest.starts_with("struct") ? kTypeLine : 0;
    case 'e': return rest.starts_with("enum") ? kTypeLine : 0;
    case 't': return rest.starts_with("trait") || rest.starts_with("type") ? kTypeLine : 0;
    case 'u': return rest.starts_with("union") ? kTypeLine : rest.starts_with("use") ? kUseLine : 0;
    case 'f': return rest.starts_with("fn") ? kFnLine : 0;
    case 'a': return rest.starts_with("async") ? kFnLine : 0;
    case 'm': return rest.starts_with("mod") ? kModLine : 0;
    case 'i': return rest.starts_with("impl") ? kImplLine : 0;
    default: return static_cast<unsigned char>(rest.front()) >= 0x80 ? kAnyLine : 0;
  }
}

// No lines for text that is not UTF-8, where the patterns match nothing.
// `ascii` tells whether the text is known to be ASCII.
std::vector<DeclarationLine> declaration_lines(std::string_view text, bool ascii = false) {
  std::vector<DeclarationLine> out;
  if (!ascii && !is_ascii_text(text) && !is_valid_utf8(text)) return out;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t at = line;
    while (at < text.size() && text[at] != '\n' && is_ascii_space(text[at])) ++at;
    if (at < text.size() && text[at] != '\n')
      if (const std::uint8_t patterns = line_patterns(text.substr(at))) out.push_back({line, patterns});
    const std::size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) break;
    line = newline + 1;
  }
  return out;
}

// f(captures) for each match of `re`, one of the line patterns, as for_each
// finds them: tried only at the lines that may open it, one after another.
template <class F>
void for_each_line_match(const Regex& re, LinePattern pattern, std::string_view text,
                         std::span<const DeclarationLine> lines, F&& f) {
  std::size_t resume = 0;
  for (const DeclarationLine& line : lines) {
    if ((line.patterns & pattern) == 0 || line.at < resume) continue;
    if (auto c = re.captures_anchored(text, line.at)) {
      f(*c);
      resume = c->whole().end;
    }
  }
}

void add_line_groups(const Regex& re, LinePattern pattern, std::string_view text,
                     std::span<const DeclarationLine> lines, StringSet& out) {
  for_each_line_match(re, pattern, text, lines, [&](const RegexCaptures& c) { out.emplace(c.str(1)); });
}

const WordSet& rust_keywords() {
  static const WordSet set = word_set_from_text(
      "if else for while loop match return break continue let mut ref fn pub mod use struct enum trait impl type "
      "where as in self super crate extern async await move unsafe const static dyn box true false Some None Ok Err "
      "vec println eprintln format write writeln panic assert assert_eq assert_ne debug_assert todo unimplemented "
      "unreachable cfg derive allow deny warn ");
  return set;
}

// The pieces between "::" separators; "a::" gives "a" and "".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    std::size_t sep = path.find("::", at);
    if (sep == std::string_view::npos) {
      out.push_back(path.substr(at));
      return out;
    }
    out.push_back(path.substr(at, sep - at));
    at = sep + 2;
  }
}


// The run's lower-cased names, numbered in order of first appearance, in
// one open-addressed table of their numbers. The numbering pass meets a
// name per declaration on one thread: their hashes come with them from the
// scans on the pool, and only a name not met yet is copied. Once every
// name is in, the reference scans only look names up, from any thread.
class RustNameTable {
 public:
  explicit RustNameTable(std::size_t expected) {
    std::size_t slots = 16;
    while (slots < 2 * expected) slots <<= 1;
    mask_ = slots - 1;
    slots_.assign(slots, 0);
    names_.reserve(expected);
    hashes_.reserve(expected);
  }
  // The number of `name`, whose fixed_string_hash is `hash`, numbered next
  // when it is new.
  std::uint32_t intern(std::string_view name, std::uint64_t hash) {
    if (2 * (names_.size() + 1) > slots_.size()) grow();
    std::size_t at = hash & mask_;
    for (;; at = (at + 1) & mask_) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) break;
      if (hashes_[slot - 1] == hash && names_[slot - 1] == name) return slot - 1;
    }
    names_.emplace_back(name);
    hashes_.push_back(hash);
    slots_[at] = static_cast<std::uint32_t>(names_.size());
    return static_cast<std::uint32_t>(names_.size() - 1);
  }
  // Marks the names some keyword lower-cases to; no name is added after.
  void freeze(const WordSet& keywords) {
    keyword_names_.assign(names_.size(), 0);
    for (const std::string& word : keywords)
      if (const std::uint32_t k = find(unicode_lowercase(word)); k != kRustNone) keyword_names_[k] = 1;
  }
  // Whether some keyword lower-cases to name k.
  bool may_be_keyword(std::uint32_t k) const noexcept { return keyword_names_[k] != 0; }
  std::uint32_t find(std::string_view key) const noexcept {
    for (std::size_t at = fixed_string_hash(key) & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) return kRustNone;
      if (names_[slot - 1] == key) return slot - 1;
    }
  }

 private:
  void grow() {
    std::vector<std::uint32_t> previous(slots_.size() * 2, 0);
    previous.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const std::uint32_t slot : previous) {
      if (slot == 0) continue;
      std::size_t at = hashes_[slot - 1] & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }
  std::vector<std::string> names_;
  std::vector<std::uint64_t> hashes_;
  std::vector<char> keyword_names_;
  std::vector<std::uint32_t> slots_;  // number + 1, 0 when empty
  std::size_t mask_ = 0;
};

// A set of (name, file) pairs: the numbering pass meets a pair per declared
// name. No pair is all ones, since no name or file number is.
using PairSet = IntTable<std::uint64_t>;

// Definers keyed by (name, place), the place being a file or a module: the
// definers of one name in one place, in the order the name lists them.
class DefinerTable {
 public:
  void add(std::uint32_t name, std::uint32_t place, std::uint32_t definer) {
    keyed_.push_back({name_file_pair(name, place), definer});
  }
  void freeze() {
    std::stable_sort(keyed_.begin(), keyed_.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    keys_.reserve(keyed_.size());
    definers_.reserve(keyed_.size());
    for (const Keyed& e : keyed_) {
      keys_.push_back(e.key);
      definers_.push_back(e.definer);
    }
    std::vector<Keyed>().swap(keyed_);
  }
  std::span<const std::uint32_t> find(std::uint32_t name, std::uint32_t place) const {
    const auto [lo, hi] = std::equal_range(keys_.begin(), keys_.end(), name_file_pair(name, place));
    return {definers_.data() + (lo - keys_.begin()), static_cast<std::size_t>(hi - lo)};
  }

 private:
  struct Keyed {
    std::uint64_t key;
    std::uint32_t definer;
  };
  std::vector<Keyed> keyed_;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> definers_;
};

// What the ASCII reference scan asks of a byte: a word character (letters,
// digits, "_"), an upper-case letter, a byte a call's name may begin with
// (a lower-case letter or "_"), and the C locale's white space.
enum : std::uint8_t { kWordByte = 1, kUpperByte = 2, kCallStartByte = 4, kSpaceByte = 8 };
constexpr std::array<std::uint8_t, 256> kRustByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (is_ascii_word_char(ch)) t[c] |= kWordByte;
    if (ch >= 'A' && ch <= 'Z') t[c] |= kUpperByte;
    if ((ch >= 'a' && ch <= 'z') || ch == '_') t[c] |= kCallStartByte;
    if (is_ascii_space(ch)) t[c] |= kSpaceByte;
  }
  return t;
}();

// The names one fragment's text refers to, as numbers of the run's names,
// each once: capitalised words (type names), calls `f(` and `f<` that are
// neither a path's tail nor what a `fn` declares, method calls `.f(`, and
// the (qualifier, name) pairs of its qualified paths. Type names and calls
// whose name more than kRustMaxFiles files define are left out.
class ReferenceScan {
 public:
  ReferenceScan(const RustNameTable& table, const WordSet& keywords, std::span<const std::uint32_t> definition_files)
      : table_(table), keywords_(keywords), definition_files_(definition_files) {}

  std::vector<std::uint32_t> types, calls, methods;
  // Qualifier << 32 | name. The qualifier is kRustNone only for a "self" or
  // "super" the run has no name for, the name when the run has none.
  std::vector<std::uint64_t> paths;

  void scan(std::string_view text, bool ascii) {
    types.clear();
    calls.clear();
    methods.clear();
    paths.clear();
    // Byte runs of ASCII word characters are the pattern's words in ASCII
    // text; other text keeps the patterns and their Unicode classes.
    if (ascii)
      scan_ascii(text);
    else
      scan_unicode(text);
    for (auto* ids : {&types, &calls, &methods}) unique_sorted(*ids);
    unique_sorted(paths);
  }

 private:
  template <class T>
  static void unique_sorted(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
  // The number of the word lower-cased, which `lowered_` then holds. Short
  // ASCII words are lower-cased into a buffer of the scan's own.
  std::uint32_t lookup(std::string_view word, bool ascii) {
    if (ascii && word.size() <= sizeof buffer_) {
      for (std::size_t k = 0; k < word.size(); ++k) buffer_[k] = ascii_lower(word[k]);
      lowered_ = std::string_view(buffer_, word.size());
    } else {
      if (ascii) {
        lower_.assign(word);
        ascii_lowercase_in_place(lower_);
      } else {
        lower_ = unicode_lowercase(word);
      }
      lowered_ = lower_;
    }
    return table_.find(lowered_);
  }
  // Only a name some keyword lower-cases to can be looked up as a keyword.
  bool is_keyword(std::uint32_t k, std::string_view word) const {
    return table_.may_be_keyword(k) && keywords_.contains(word);
  }
  void type_word(std::string_view word, bool ascii) {
    const std::uint32_t k = lookup(word, ascii);
    if (k != kRustNone && definition_files_[k] <= kRustMaxFiles && !is_keyword(k, word)) types.push_back(k);
  }
  // The word of `size` bytes at byte `at` of `text`, followed by `(` or `<`.
  void call_word(std::string_view text, std::size_t at, std::size_t size, bool ascii) {
    const std::string_view word = text.substr(at, size);
    const std::uint32_t k = lookup(word, ascii);
    if (k == kRustNone || is_keyword(k, word)) return;
    if (at >= 2 && text[at - 2] == ':' && text[at - 1] == ':') return;
    if (trim_unicode_white_space_back(text.substr(0, at)).ends_with("fn")) return;
    if (at > 0 && text[at - 1] == '.')
      methods.push_back(k);
    else if (definition_files_[k] <= kRustMaxFiles)
      calls.push_back(k);
  }
  // The path made of segments_.
  void path(bool ascii) {
    segment_names_.clear();
    for (std::string_view segment : segments_) {
      const std::uint32_t k = lookup(segment, ascii);
      segment_names_.push_back({k, lowered_ == "self" || lowered_ == "super"});
    }
    for (std::size_t j = 0; j + 1 < segment_names_.size(); ++j) {
      const auto [q, local] = segment_names_[j];
      const std::uint32_t k = segment_names_[j + 1].first;
      // A qualifier the run has no name for reaches nothing, unless it is
      // "self" or "super", which reach their own file's definers.
      if (q != kRustNone || (local && k != kRustNone)) paths.push_back(name_file_pair(q, k));
    }
  }
  static bool word_byte(char c) { return kRustByteClass[static_cast<unsigned char>(c)] & kWordByte; }
  static std::size_t word_end(std::string_view text, std::size_t at) {
    while (at < text.size() && word_byte(text[at])) ++at;
    return at;
  }
  static bool segment_follows(std::string_view text, std::size_t at) {
    return at + 2 < text.size() && text[at] == ':' && text[at + 1] == ':' && word_byte(text[at + 2]);
  }
  // Every byte of every fragment passes here: one table look-up classes it.
  void scan_ascii(std::string_view text) {
    const std::size_t size = text.size();
    std::size_t path_end = 0;  // where the path search resumes: paths do not overlap
    for (std::size_t i = 0; i < size;) {
      const std::uint8_t cls = kRustByteClass[static_cast<unsigned char>(text[i])];
      if (!(cls & kWordByte)) {
        ++i;
        continue;
      }
      const std::size_t end = word_end(text, i + 1);
      if (cls & kUpperByte) {
        type_word(text.substr(i, end - i), true);
      } else if ((cls & kCallStartByte) && end - i >= 2) {
        std::size_t j = end;
        while (j < size && (kRustByteClass[static_cast<unsigned char>(text[j])] & kSpaceByte)) ++j;
        if (j < size && (text[j] == '(' || text[j] == '<')) call_word(text, i, end - i, true);
      }
      if (i >= path_end && segment_follows(text, end)) {
        segments_.assign(1, text.substr(i, end - i));
        std::size_t at = end;
        while (segment_follows(text, at)) {
          const std::size_t stop = word_end(text, at + 2);
          segments_.push_back(text.substr(at + 2, stop - at - 2));
          at = stop;
        }
        path_end = at;
        path(true);
      }
      i = end;
    }
  }
  void scan_unicode(std::string_view text) {
    capitalised_word_re().for_each(text, [&](const RegexCaptures& c) {
      type_word(c.str(1), false);
      return true;
    });
    rust_call_re().for_each(text, [&](const RegexCaptures& c) {
      call_word(text, c.group(1)->begin, c.str(1).size(), false);
      return true;
    });
    rust_path_re().for_each(text, [&](const RegexCaptures& c) {
      segments_ = segments(c.whole().view(text));
      path(false);
      return true;
    });
  }

  const RustNameTable& table_;
  const WordSet& keywords_;
  std::span<const std::uint32_t> definition_files_;
  std::string lower_;
  char buffer_[64];
  std::string_view lowered_;
  std::vector<std::string_view> segments_;
  std::vector<std::pair<std::uint32_t, bool>> segment_names_;
};

// Every definer of every name, fn definers first, keyed by name and by the
// place `place_of` gives a definer; type definers only when `with_types`.
template <class Names, class PlaceOf>
DefinerTable definer_table(const Names& names, const PlaceOf& place_of, bool with_types) {
  DefinerTable table;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto name = static_cast<std::uint32_t>(k);
    for (std::uint32_t d : names[k].fn_definers) table.add(name, place_of(d), d);
    if (with_types)
      for (std::uint32_t d : names[k].type_definers) table.add(name, place_of(d), d);
  }
  table.freeze();
  return table;
}

}  // namespace

namespace rust_lang {

bool is_rust_file(std::string_view path) { return RUST_EXTENSIONS().contains(lowercase_extension(path)); }

ModsAndUses mods_and_uses(std::string_view text) {
  ModsAndUses out;
  const std::vector<DeclarationLine> lines = declaration_lines(text);
  add_line_groups(mod_re(), kModLine, text, lines, out.mods);
  add_line_groups(rust_use_re(), kUseLine, text, lines, out.uses);
  return out;
}

StringSet mod_declarations(std::string_view text) { return mods_and_uses(text).mods; }

StringSet use_paths(std::string_view text) { return mods_and_uses(text).uses; }

std::string module_name(std::string_view path) {
  std::string stem = unicode_lowercase(file_stem_of(path));
  if (stem == "mod" || stem == "lib")
    if (auto parent = path_parent(path))
      if (auto dir = file_name_component(*parent)) return unicode_lowercase(*dir);
  return stem;
}

}  // namespace rust_lang

EdgeMap RustEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  auto start = start_heavy_build<5>(
      fragments, [](const std::string& path) { return rust_lang::is_rust_file(path); },
      {edge_kind::RUST_MOD, edge_kind::RUST_USE, edge_kind::RUST_TYPE, edge_kind::RUST_FN, edge_kind::RUST_SAME_CRATE});
  if (start.kept.empty()) return EdgeMap();
  auto& [kept, edges, number, files, is_rep, forward, reverse] = start;
  const auto [w_mod, w_use, w_type, w_fn, w_crate] = forward;
  const std::size_t n = kept.size();
  const std::size_t n_files = files.size();

  // What each fragment declares: text scans of one fragment each, so they
  // run in parallel. Module names are those of the root-relative paths, so
  // that a crate root at the top of the tree is named alike in both forms.
  struct Scan {
    // The declared names, each once and lower-cased, in the order the scan's
    // sets list them, the lower-cased pieces of the use paths, the traits of
    // the impl lines and the last pieces of the re-exports, in line order:
    // lower-cased here, on the pool, for the serial passes below.
    std::vector<std::string> lower_types, lower_fns, lower_mods, use_segments, impl_traits, pub_use_names;
    // The hashes of the declared names, types, fns and mods in turn.
    std::vector<std::uint64_t> declared_hashes;
    // The numbers of the use pieces, impl traits and re-exports the run has
    // names for, looked up on the pool too.
    std::vector<std::uint32_t> use_names, impl_names, pub_use_numbers;
  };
  BigVector<Scan> scans(n);
  std::vector<char> ascii(n);  // whether the fragment's text is ASCII
  struct FileNames {
    std::string stem, module, dir;
  };
  std::vector<FileNames> file_names(n_files);
  if (!sharded_for_each(n_files, 64, [&](std::size_t f) {
    const std::string& path = *files.paths[f];
    file_names[f] = {unicode_lowercase(file_stem_of(path)), rust_lang::module_name(root_relative_text(path, root)),
                     path_key(path_parent(path).value_or(std::string{}))};
  })) return std::move(edges);
  if (!sharded_for_each(n, 16, [&](std::size_t i) {
    const std::string& text = *kept[i]->content;
    Scan& s = scans[i];
    ascii[i] = is_ascii_text(text);
    const std::vector<DeclarationLine> lines = declaration_lines(text, ascii[i]);
    StringSet types, fns, mods, uses;
    add_line_groups(rust_type_def_re(), kTypeLine, text, lines, types);
    add_line_groups(fn_def_re(), kFnLine, text, lines, fns);
    add_line_groups(mod_re(), kModLine, text, lines, mods);
    add_line_groups(rust_use_re(), kUseLine, text, lines, uses);
    for_each_line_match(impl_re(), kImplLine, text, lines,
                        [&](const RegexCaptures& c) { s.impl_traits.push_back(unicode_lowercase(c.str(1))); });
    for_each_line_match(pub_use_re(), kPubUseLine, text, lines, [&](const RegexCaptures& c) {
      s.pub_use_names.push_back(unicode_lowercase(after_last(c.str(1), "::")));
    });
    s.declared_hashes.reserve(types.size() + fns.size() + mods.size());
    for (auto [from, to] : {std::pair{&types, &s.lower_types}, {&fns, &s.lower_fns}, {&mods, &s.lower_mods}}) {
      to->reserve(from->size());
      for (const std::string& name : *from) {
        to->push_back(unicode_lowercase(name));
        s.declared_hashes.push_back(fixed_string_hash(to->back()));
      }
    }
    for (const std::string& use : uses)
      for (std::string_view segment : segments(use)) s.use_segments.push_back(unicode_lowercase(segment));
  })) return std::move(edges);

  // Stems, modules and declared names share one numbering of lower-cased
  // names, in order of first appearance.
  struct Name {
    std::uint32_t stem_files = 0, module_files = 0, definition_files = 0;
    // The file last counted in each way: a file's fragments mostly come
    // together, so its repeats skip the pair sets.
    std::uint32_t last_stem_file = kRustNone, last_module_file = kRustNone, last_definition_file = kRustNone;
    std::vector<std::uint32_t> stem_targets, module_targets, type_definers, fn_definers;
  };
  std::vector<Name> names;
  // Sized once for every name and pair the loop below may meet: growing
  // them rehashes every entry again, on the one thread.
  std::size_t defined = 0, declared_mods = 0;
  for (std::size_t i = 0; i < n; ++i) {
    defined += scans[i].lower_types.size() + scans[i].lower_fns.size();
    declared_mods += scans[i].lower_mods.size();
  }
  RustNameTable table(2 * n_files + defined + declared_mods);
  auto intern = [&](std::string_view key, std::uint64_t hash) {
    const std::uint32_t k = table.intern(key, hash);
    if (k == names.size()) names.emplace_back();
    return k;
  };
  std::vector<std::uint32_t> file_stem(n_files), file_module(n_files);
  for (std::size_t f = 0; f < n_files; ++f) {
    file_stem[f] = intern(file_names[f].stem, fixed_string_hash(file_names[f].stem));
    file_module[f] = intern(file_names[f].module, fixed_string_hash(file_names[f].module));
  }
  // The names of each fragment's mod lines, kept for its reference pass.
  std::vector<std::uint32_t> mod_begin(n + 1, 0), mod_names;
  // (name, file) pairs met so far, one set for each way a file counts.
  PairSet stem_pairs(n_files), module_pairs(n_files + declared_mods), definition_pairs(defined);
  // Whether (k, file) is met for the first time in `pairs`, `last` being the
  // file k last met there.
  auto first_pair = [](PairSet& pairs, std::uint32_t& last, std::uint32_t k, std::uint32_t file) {
    if (last == file) return false;
    last = file;
    return pairs.insert(name_file_pair(k, file));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t file = files.file_of[i];
    const auto at = static_cast<std::uint32_t>(i);
    const bool rep = is_rep[i];
    Name& stem = names[file_stem[file]];
    if (first_pair(stem_pairs, stem.last_stem_file, file_stem[file], file)) ++stem.stem_files;
    if (rep) stem.stem_targets.push_back(at);
    Name& module = names[file_module[file]];
    if (first_pair(module_pairs, module.last_module_file, file_module[file], file)) ++module.module_files;
    if (rep) module.module_targets.push_back(at);
    Scan& s = scans[i];
    const std::uint64_t* hash = s.declared_hashes.data();
    for (const std::string& name : s.lower_types) {
      const std::uint32_t k = intern(name, *hash++);
      if (first_pair(definition_pairs, names[k].last_definition_file, k, file)) ++names[k].definition_files;
      names[k].type_definers.push_back(at);
    }
    for (const std::string& name : s.lower_fns) {
      const std::uint32_t k = intern(name, *hash++);
      if (first_pair(definition_pairs, names[k].last_definition_file, k, file)) ++names[k].definition_files;
      names[k].fn_definers.push_back(at);
    }
    // A declared module counts its file once, the first fragment that names
    // it being the target.
    for (const std::string& name : s.lower_mods) {
      const std::uint32_t k = intern(name, *hash++);
      mod_names.push_back(k);
      if (first_pair(module_pairs, names[k].last_module_file, k, file)) {
        ++names[k].module_files;
        names[k].module_targets.push_back(at);
      }
    }
    mod_begin[i + 1] = static_cast<std::uint32_t>(mod_names.size());
  }
  const WordSet& keywords = rust_keywords();
  table.freeze(keywords);
  auto find_name = [&](std::string_view key) { return table.find(key); };

  auto link = [&](EdgeMap& out, std::uint32_t from, std::uint32_t d, double w) {
    if (number[d] != number[from]) add_weighted_edge_numbers(out, number[from], number[d], w, reverse);
  };
  auto link_all = [&](EdgeMap& out, std::uint32_t from, const std::vector<std::uint32_t>& targets, double w) {
    for (std::uint32_t d : targets) link(out, from, d, w);
  };
  auto too_many = [](std::uint32_t files_count) { return files_count > kRustMaxFiles; };

  // The names of each fragment's use paths, impl traits and re-exports:
  // looked up on the pool, each fragment's into its own lists. Not polled:
  // the loops this stands for poll nothing. Isolated for the reason
  // sharded_for_each is.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        Scan& s = scans[i];
        for (auto [from, to] : {std::pair{&s.use_segments, &s.use_names}, {&s.impl_traits, &s.impl_names},
                                {&s.pub_use_names, &s.pub_use_numbers}})
          for (const std::string& name : *from)
            if (const std::uint32_t k = find_name(name); k != kRustNone) to->push_back(k);
      }
    });
  });

  // Re-exports make their fragment a target of the re-exported name, as if it
  // were a file of that stem, unless such a file exists.
  auto other_definer = [&](std::uint32_t k, std::uint32_t self) {
    for (const auto* definers : {&names[k].type_definers, &names[k].fn_definers})
      for (std::uint32_t d : *definers)
        if (number[d] != number[self]) return true;
    return false;
  };
  for (std::size_t i = 0; i < n; ++i)
    for (const std::uint32_t k : scans[i].pub_use_numbers) {
      if (names[k].stem_files > 0) continue;
      if (other_definer(k, static_cast<std::uint32_t>(i))) names[k].stem_targets.push_back(static_cast<std::uint32_t>(i));
    }

  // Trait implementations and re-exports, before the reference pass.
  for (std::size_t i = 0; i < n; ++i) {
    const auto from = static_cast<std::uint32_t>(i);
    for (const std::uint32_t k : scans[i].impl_names) link_all(edges, from, names[k].type_definers, w_type);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto from = static_cast<std::uint32_t>(i);
    for (const std::uint32_t k : scans[i].pub_use_numbers) {
      link_all(edges, from, names[k].type_definers, w_use);
      link_all(edges, from, names[k].fn_definers, w_use);
    }
  }
  // The use names laid end to end, for the reference pass.
  std::vector<std::uint32_t> use_begin(n + 1, 0), use_names;
  for (std::size_t i = 0; i < n; ++i) use_begin[i + 1] = use_begin[i] + scans[i].use_names.size();
  use_names.reserve(use_begin[n]);
  for (std::size_t i = 0; i < n; ++i) use_names.insert(use_names.end(), scans[i].use_names.begin(), scans[i].use_names.end());
  scans.clear();

  // Crate roots link their directory's other files: representatives by directory.
  StringMap<std::uint32_t> dir_number;
  std::vector<std::uint32_t> file_dir(n_files);
  for (std::size_t f = 0; f < n_files; ++f)
    file_dir[f] = dir_number.try_emplace(file_names[f].dir, static_cast<std::uint32_t>(dir_number.size())).first->second;
  std::vector<std::vector<std::uint32_t>> reps_by_dir(dir_number.size());
  for (std::size_t i = 0; i < n; ++i)
    if (is_rep[i]) reps_by_dir[file_dir[files.file_of[i]]].push_back(static_cast<std::uint32_t>(i));

  // A name's definers by the file, or the module, they lie in: a method call
  // and a qualified path look up the few definers of their place instead of
  // walking every definer of the name.
  // The three tables are sorted side by side.
  DefinerTable fns_by_file, by_file, by_module;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke(
        [&] { fns_by_file = definer_table(names, [&](std::uint32_t d) { return files.file_of[d]; }, false); },
        [&] { by_file = definer_table(names, [&](std::uint32_t d) { return files.file_of[d]; }, true); },
        [&] { by_module = definer_table(names, [&](std::uint32_t d) { return file_module[files.file_of[d]]; }, true); });
  });
  std::vector<std::uint32_t> definition_files(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) definition_files[k] = names[k].definition_files;
  const std::uint32_t self_name = find_name("self"), super_name = find_name("super");

  EdgeChargeCheckpoint checkpoint(kRustCheckpointInterval);
  // Every link goes both ways: the pairs are gathered per source. A link
  // carries its weight's code.
  enum : std::uint32_t { kMod, kUse, kType, kFn, kCrate };
  const double weight_of[] = {w_mod, w_use, w_type, w_fn, w_crate};
  auto link_code = [&](TwoWayLinks& links, const std::vector<std::uint32_t>& targets, std::uint32_t code) {
    for (std::uint32_t d : targets) links.add(d, code);
  };
  gather_two_way_links(edges, checkpoint, number, weight_of, reverse,
                       [&](std::size_t begin, std::size_t end, TwoWayLinks& links) {
    ReferenceScan refs(table, keywords, definition_files);
    for (std::size_t at = begin; at < end; ++at) {
      const auto i = static_cast<std::uint32_t>(at);
      links.from(i);
      const std::uint32_t file = files.file_of[i];
      const std::string& text = *kept[i]->content;
      refs.scan(text, ascii[i]);

      for (std::uint32_t u = use_begin[i]; u < use_begin[i + 1]; ++u) {
        const Name& name = names[use_names[u]];
        if (!too_many(name.module_files)) link_code(links, name.module_targets, kUse);
        if (!too_many(name.stem_files)) link_code(links, name.stem_targets, kUse);
      }
      for (std::uint32_t m = mod_begin[i]; m < mod_begin[i + 1]; ++m)
        link_code(links, names[mod_names[m]].stem_targets, kMod);
      for (std::uint32_t k : refs.types) link_code(links, names[k].type_definers, kType);
      for (std::uint32_t k : refs.calls) link_code(links, names[k].fn_definers, kFn);
      for (std::uint32_t k : refs.methods)
        for (std::uint32_t d : fns_by_file.find(k, file)) links.add(d, kFn);

      for (std::uint64_t pair : refs.paths) {
        const auto qk = static_cast<std::uint32_t>(pair >> 32);
        const auto k = static_cast<std::uint32_t>(pair);
        // "self" and "super" reach their own file's definers only.
        const bool local_only = qk == kRustNone || qk == self_name || qk == super_name;
        bool linked = false;
        if (k != kRustNone)
          for (std::uint32_t d : local_only ? by_file.find(k, file) : by_module.find(k, qk))
            if (number[d] != number[i]) {
              links.add(d, kUse);
              linked = true;
            }
        if (!linked && qk != kRustNone) link_code(links, names[qk].module_targets, kUse);
      }

      const std::string& stem = file_names[file].stem;
      if ((stem == "lib" || stem == "mod") && is_rep[i])
        for (std::uint32_t d : reps_by_dir[file_dir[file]])
          if (files.file_of[d] != file) links.add(d, kCrate);
    }
  });
  return std::move(edges);
}

std::vector<std::string> RustEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root,
                                                                 const ContentCache* content_cache) const {
  std::vector<const std::string*> changed_rust;
  for (const std::string& c : changed)
    if (rust_lang::is_rust_file(c)) changed_rust.push_back(&c);
  if (changed_rust.empty()) return {};

  auto module_of = [&](std::string_view p) { return rust_lang::module_name(root_relative_text(p, root)); };
  struct Candidate {
    const std::string* path = nullptr;
    std::string key, module;
    StringSet uses;          // lower-cased segments of its use paths
    StringSet declarations;  // as written
    // Its declarations and uses with their hashes, which the hops compare
    // with the frontier's few module names before any text.
    std::vector<std::pair<std::uint64_t, const std::string*>> ties;
  };
  std::vector<Candidate> rust;
  StringMap<std::vector<std::size_t>> by_module;
  StringMap<std::size_t> by_key;
  std::vector<const std::string*> own;
  for (const std::string& c : candidates)
    if (rust_lang::is_rust_file(c)) own.push_back(&c);
  rust.resize(own.size());
  // The keys and module names of the paths, on the pool as well.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, own.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        rust[i].path = own[i];
        rust[i].key = discovery_path_key(*own[i], root);
        rust[i].module = module_of(*own[i]);
      }
    });
  });
  // Reading and scanning the files is most of the work: done on the pool,
  // each file into its own record.
  // What a file's use and mod lines name, read in one pass over its lines.
  auto read_names = [](std::string_view text, StringSet& uses, StringSet& declarations) {
    rust_lang::ModsAndUses names = rust_lang::mods_and_uses(text);
    for (const std::string& use : names.uses)
      for (std::string_view segment : segments(use)) uses.insert(unicode_lowercase(segment));
    declarations = std::move(names.mods);
  };
  for_each_discovery_text(own, root, content_cache, [&](std::size_t i, const std::string& text) {
    Candidate& x = rust[i];
    read_names(text, x.uses, x.declarations);
    x.ties.reserve(x.declarations.size() + x.uses.size());
    for (const StringSet* names : {&x.declarations, &x.uses})
      for (const std::string& name : *names) x.ties.emplace_back(fixed_string_hash(name), &name);
  });
  for (std::size_t i = 0; i < rust.size(); ++i) {
    by_module[rust[i].module].push_back(i);
    by_key.insert_or_assign(rust[i].key, i);
  }
  // A changed file is not a candidate, yet its own use and mod lines name
  // what it needs: they are read as well, for the forward rule only.
  struct Names {
    StringSet uses;
    StringSet declarations;
  };
  StringMap<Names> changed_names;
  for (const std::string* c : changed_rust) {
    std::string key = discovery_path_key(*c, root);
    if (by_key.contains(key) || changed_names.contains(key)) continue;
    Names n;
    if (auto text = discovery_text(*c, root, content_cache)) read_names(*text, n.uses, n.declarations);
    changed_names.emplace(std::move(key), std::move(n));
  }

  StringSet excluded;
  for (const std::string& c : changed) excluded.insert(discovery_path_key(c, root));
  std::vector<std::string> found;
  std::vector<const std::string*> frontier = changed_rust;
  for (int hop = 0; hop < 2; ++hop) {
    StringSet frontier_modules, wanted;
    for (const std::string* f : frontier) {
      frontier_modules.insert(module_of(*f));
      const std::string key = discovery_path_key(*f, root);
      const StringSet* uses = nullptr;
      const StringSet* declarations = nullptr;
      if (auto it = by_key.find(key); it != by_key.end()) {
        uses = &rust[it->second].uses;
        declarations = &rust[it->second].declarations;
      } else if (auto c = changed_names.find(key); c != changed_names.end()) {
        uses = &c->second.uses;
        declarations = &c->second.declarations;
      }
      if (uses) {
        wanted.insert(uses->begin(), uses->end());
        for (const std::string& d : *declarations) wanted.insert(unicode_lowercase(d));
      }
    }
    std::vector<const std::string*> fresh;
    auto add = [&](const Candidate& x) {
      if (excluded.insert(x.key).second) fresh.push_back(x.path);
    };
    for (const std::string& name : wanted)
      if (const auto* xs = find_value(by_module, name))
        for (std::size_t i : *xs) add(rust[i]);
    std::vector<std::uint64_t> frontier_hashes;
    for (const std::string& m : frontier_modules) frontier_hashes.push_back(fixed_string_hash(m));
    std::sort(frontier_hashes.begin(), frontier_hashes.end());
    for (const Candidate& x : rust) {
      bool tied = false;
      for (const auto& [hash, name] : x.ties)
        if (std::binary_search(frontier_hashes.begin(), frontier_hashes.end(), hash) &&
            frontier_modules.contains(*name)) {
          tied = true;
          break;
        }
      if (tied) add(x);
    }
    if (fresh.empty()) break;
    for (const std::string* p : fresh) found.push_back(*p);
    frontier = std::move(fresh);
  }
  sort_paths(found);
  return found;
}

}  // namespace vornask
