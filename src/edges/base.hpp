// Shared pieces of every edge builder: the builder interface, the edge map
// with its two insertion rules, representative fragments, path names, the
// per-build path index with reference linking, and the name-to-candidate
// resolution that related-file discovery uses before anything is parsed.
//
// Roots are passed as text; an empty root means "no root given".
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/big_block.hpp"
#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/types.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// Capture scans shared by the pattern-based builders.

// (group 1, group 2) of every successive non-overlapping match, in text
// order, repeats kept, nothing trimmed. Both groups must be mandatory in the
// pattern: a match without one is a programming fault (std::logic_error).
std::vector<std::pair<std::string, std::string>> capture_group_strings(const Regex& pattern,
                                                                       std::string_view text);
// Group 1 of every successive non-overlapping match, in text order, repeats
// kept; group 1 must be mandatory.
std::vector<std::string> collect_group_strings(const Regex& pattern, std::string_view text);
// Adds group 1 of every successive non-overlapping match to `out`; group 1
// must be mandatory.
void add_group_strings(const Regex& pattern, std::string_view text, StringSet& out);
// The set of group 1 of every match; group 1 must be mandatory.
StringSet group_set(const Regex& pattern, std::string_view text);

// Capitalised words: an ASCII capital letter and the word characters after it,
// a whole word (group 1), as most languages write their type names. One
// pattern serves every builder; a builder that wants words of two characters
// at least skips a lone capital (a type parameter such as T) instead of
// compiling a pattern of its own.
const Regex& capitalised_word_re();
enum class LoneCapital : std::uint8_t { Kept, Skipped };
// Calls `add` with every capitalised word of `text`, in text order, as often
// as it occurs.
template <class Add>
void for_each_capitalised_word(std::string_view text, LoneCapital lone, Add&& add) {
  auto keep = [&](std::string_view word) {
    if (word.size() > 1 || lone == LoneCapital::Kept) add(word);
  };
  if (!is_ascii_text(text)) {
    capitalised_word_re().for_each(text, [&](const RegexCaptures& c) {
      keep(c.str(1));
      return true;
    });
    return;
  }
  // Every whole word that starts with a capital, as the pattern matches it.
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (!is_ascii_word_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t end = ascii_word_run_end(text, i);
    if (text[i] >= 'A' && text[i] <= 'Z') keep(text.substr(i, end - i));
    i = end;
  }
}
// Adds every capitalised word of `text` to `out`, in text order.
void add_capitalised_words(std::string_view text, StringSet& out, LoneCapital lone);
StringSet capitalised_words(std::string_view text, LoneCapital lone);

// ---------------------------------------------------------------------------
// Fragment numbers.

// Numbers for the fragments of one edge run, so that edges are stored and
// merged as integer pairs: a fragment's number is the position of the first
// fragment of the span with an equal id, so equal ids share a number.
class FragmentNumbering {
 public:
  explicit FragmentNumbering(std::span<const Fragment> fragments);
  FragmentNumbering(const FragmentNumbering&) = delete;
  FragmentNumbering& operator=(const FragmentNumbering&) = delete;

  std::span<const Fragment> fragments() const noexcept { return fragments_; }
  std::size_t size() const noexcept { return numbers_.size(); }
  std::uint32_t number_at(std::size_t position) const noexcept { return numbers_[position]; }
  // The number of a fragment of the span, found by its address; nothing for
  // a fragment that lies elsewhere.
  std::optional<std::uint32_t> number_of(const Fragment& fragment) const noexcept;
  std::optional<std::uint32_t> find(const FragmentId& id) const;
  const FragmentId& id(std::uint32_t number) const noexcept { return fragments_[number].id; }

 private:
  std::span<const Fragment> fragments_;
  std::vector<std::uint32_t> numbers_;
  FragmentIdMap<std::uint32_t> by_id_;
};

// The numbering the thread's edge run installed, or null.
const FragmentNumbering* current_fragment_numbering() noexcept;

// Installs `numbering` as the thread's current one for the scope's lifetime.
class FragmentNumberingScope {
 public:
  explicit FragmentNumberingScope(const FragmentNumbering* numbering);
  ~FragmentNumberingScope();
  FragmentNumberingScope(const FragmentNumberingScope&) = delete;
  FragmentNumberingScope& operator=(const FragmentNumberingScope&) = delete;

 private:
  const FragmentNumbering* saved_;
};

// ---------------------------------------------------------------------------
// Edge map.

// Directed pairs of fragments with a weight, stored as pairs of fragment
// numbers. A pair keeps the largest weight ever offered; iteration follows
// first insertion, which depends only on the builder's input, so it repeats
// from run to run.
//
// Ids are numbered through the thread's current numbering when one is
// installed (the edge driver installs the run's), else through the map's
// own; an id the numbering does not hold gets a number of the map's own,
// past the numbering's.
class EdgeMap {
 public:
  struct Entry {
    std::uint32_t source;
    std::uint32_t target;
    double weight;
  };
  using Entries = BigVector<Entry>;

  EdgeMap();
  // Numbers the span's fragments by address: through the current numbering
  // when it is the span's, else through one made here.
  explicit EdgeMap(std::span<const Fragment> fragments);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t pairs);
  // 0.0 when the pair is absent.
  double weight(const FragmentId& source, const FragmentId& target) const;
  bool contains(const FragmentId& source, const FragmentId& target) const;
  // Stores `weight` when it is strictly greater than the stored one (absent
  // reads as 0.0), so zero, negative and NaN weights never enter.
  void offer(const FragmentId& source, const FragmentId& target, double weight);
  void offer(const Fragment& source, const Fragment& target, double weight) {
    offer_numbers(number(source), number(target), weight);
  }
  void offer_numbers(std::uint32_t source, std::uint32_t target, double weight);
  // Offers every pair of `other` in its order, as if offered here after
  // everything this map holds.
  void merge(const EdgeMap& other);
  // Merges maps[0], maps[1], ... in order, as merge() one after the other
  // would, and empties them all. Before map k, step(k, size) is told the
  // size this map has then and answers whether to take it: kStop takes it
  // not and ends, kTake takes it, kTakeLast takes it and ends. Maps numbered
  // as this one, with no ids of their own, are merged by sorting their pairs
  // on the pool instead of offering them one by one.
  enum class MergeStep : std::uint8_t { kStop, kTake, kTakeLast };
  void merge_in_order(std::span<EdgeMap> maps,
                      const std::function<MergeStep(std::size_t k, std::size_t size)>& step);
  // Takes `entries`, pairs numbered as this map and each listed once, as the
  // whole content of this map, which must be empty, in their order: a
  // builder that gathers its pairs itself hands them over without offering
  // them one by one. The pairs are indexed on the first offer or merge, not
  // here: the edge driver only reads them in order. Until then a lookup
  // walks them.
  void assign_distinct(Entries entries);
  // Empties the map of its pairs, numbers kept, and hands them over in
  // their order.
  Entries release_entries();

  // The number of a fragment (interned when the numbering lacks it).
  std::uint32_t number(const Fragment& fragment) {
    if (numbering_)
      if (auto n = numbering_->number_of(fragment)) return *n;
    return number(fragment.id);
  }
  std::uint32_t number(const FragmentId& id);
  const FragmentId& id(std::uint32_t number) const {
    return number < base_size_ ? numbering_->id(number) : own_ids_[number - base_size_];
  }
  // The numbering the numbers below numbering_size() come from, or null.
  const FragmentNumbering* numbering() const noexcept { return numbering_; }
  std::size_t numbering_size() const noexcept { return base_size_; }
  // Ids numbered by the map itself, from numbering_size() on.
  const std::vector<FragmentId>& own_ids() const noexcept { return own_ids_; }

  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }
  const Entries& entries() const { return entries_; }

 private:
  std::optional<std::uint32_t> find_number(const FragmentId& id) const;
  std::size_t find_slot(std::uint64_t key) const;
  void grow(std::size_t slots);
  // Slots for every entry when the map holds entries and no slots (after
  // assign_distinct).
  void ensure_index();
  const Entry* find_unindexed(std::uint32_t source, std::uint32_t target) const;
  // Slots for entries [from, size()), none of which has one: on the pool,
  // since no lookup depends on which free slot a pair takes.
  void index_entries(std::size_t from);
  const FragmentNumbering* numbering_ = nullptr;
  std::shared_ptr<const FragmentNumbering> owned_numbering_;
  std::uint32_t base_size_ = 0;
  std::vector<FragmentId> own_ids_;
  FragmentIdMap<std::uint32_t> own_numbers_;
  Entries entries_;
  BigVector<std::uint32_t> slots_;  // entry index + 1, 0 = empty; none until indexed
};

// Pairs a builder links group by group instead of one by one: each fragment
// of one group to each fragment of another at one weight, as a file that
// imports another links all their fragments. They reach the edge driver
// beside the builder's map and the per-node cap as whole groups, so the
// pairs the cap drops are never stored.
struct GroupLinks {
  // Each group's fragment numbers in the map they go with; a number may
  // repeat within its group.
  std::vector<std::vector<std::uint32_t>> groups;
  struct Link {
    std::uint32_t from;  // groups
    std::uint32_t to;
    double weight;
  };
  std::vector<Link> links;
  bool empty() const noexcept { return links.empty(); }
  // Whether no number lies in two groups, no group links to itself and
  // every weight is positive: then every linked pair joins fragments of two
  // groups, and the driver can count and cap them group by group.
  bool well_formed() const;
};

// What a builder builds: its map, and the pairs it links group by group.
// Together they are one set of pairs, each with the largest weight either
// gives it.
struct BuilderPairs {
  EdgeMap map;
  GroupLinks linked;
  // The pairs of the set, each once; the links must be well_formed().
  std::size_t size() const;
  // Moves every linked pair into the map, as offer() would take it: by
  // source number, the map's own pairs of a source first, then its links'
  // targets in link and group order. When the run stops on the way, the map
  // keeps only its own pairs.
  void expand();
};

// Offers `weight` for (source, target) and weight × reverse_factor for
// (target, source).
void add_weighted_edge(EdgeMap& map, const FragmentId& source, const FragmentId& target, double weight,
                       double reverse_factor);
void add_directed_edge(EdgeMap& map, const FragmentId& source, const FragmentId& target, double weight);
inline void add_weighted_edge(EdgeMap& map, const Fragment& source, const Fragment& target, double weight,
                              double reverse_factor) {
  std::uint32_t s = map.number(source), t = map.number(target);
  map.offer_numbers(s, t, weight);
  map.offer_numbers(t, s, weight * reverse_factor);
}

// The governor checkpoint of a builder's main loop: every `interval` items it
// charges the run with the entries the map gained since the previous poll and
// counts them on the thread, so the driver charges only what came after.
class EdgeChargeCheckpoint {
 public:
  explicit EdgeChargeCheckpoint(std::size_t interval) : interval_(interval) {}
  // False: the governor says stop.
  bool go_on(std::size_t index, const EdgeMap& edges);
  // The same for a map of `size` pairs.
  bool go_on(std::size_t index, std::size_t size);
  std::size_t interval() const noexcept { return interval_; }

 private:
  std::size_t interval_;
  std::size_t charged_size_ = 0;
};

// The edge driver's admission of contributions, in builder order whatever
// the schedule: a builder is taken whole while the builders before it hold
// no more than the limit together, and nothing of it otherwise. While one
// runs, its checkpoints publish its charge in progress[index] and stop it
// where the answer no longer depends on going on: once its own charge passes
// the limit (where it stops whatever the others do), or once the builders
// before it have passed the limit together (nothing of it will be taken).
struct ContributionAdmission {
  std::span<std::atomic<std::uint64_t>> progress;  // by builder
  std::uint64_t limit = 0;
  // False: builder `index`, with `own` contributions charged, stops.
  bool go_on(std::size_t index, std::uint64_t own) const;
  // Whether the builders before `index` have passed the limit together.
  bool closed_before(std::size_t index) const;
};

// Installs the admission the builder `index` running on this thread is
// checked against; without one, checkpoints charge the governor directly.
class ContributionAdmissionScope {
 public:
  ContributionAdmissionScope(const ContributionAdmission* admission, std::size_t index);
  ~ContributionAdmissionScope();
  ContributionAdmissionScope(const ContributionAdmissionScope&) = delete;
  ContributionAdmissionScope& operator=(const ContributionAdmissionScope&) = delete;

 private:
  const ContributionAdmission* saved_;
  std::size_t saved_index_;
};

// body(fragment, test(path)) for each fragment in order, `test` asked once
// for each run of fragments of one path: a builder that picks its files by
// path does not take a whole fragment list's paths apart one fragment at a
// time.
template <class Test, class Body>
void for_each_by_path(std::span<const Fragment> fragments, const Test& test, const Body& body) {
  const std::string* last = nullptr;
  decltype(test(std::declval<const std::string&>())) answer{};
  for (const Fragment& f : fragments) {
    const std::string& path = f.id.path();
    if (!last || (last != &path && *last != path)) {
      answer = test(path);
      last = &path;
    }
    body(f, answer);
  }
}

// The fragments whose path passes `test`, in order, `test` asked once for
// each run of fragments of one path.
template <class Test>
std::vector<const Fragment*> fragments_on_paths(std::span<const Fragment> fragments, const Test& test) {
  std::vector<const Fragment*> out;
  for_each_by_path(fragments, test, [&](const Fragment& f, bool owned) {
    if (owned) out.push_back(&f);
  });
  return out;
}

// ---------------------------------------------------------------------------
// Representative fragments and names.

// Whether `candidate` represents its file rather than `current`, a fragment
// of the same file: most tokens, then the smaller start line, then the
// smaller end line. On a full tie the first seen stays.
bool better_representative(const Fragment& candidate, const Fragment& current) noexcept;

// Path text -> id of the file's representative fragment.
using RepresentativeMap = StringMap<FragmentId>;
RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments);
RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments);

// Dotted module name (src/pkg/mod.py -> pkg.mod); may be empty.
std::string module_name_for_path(std::string_view path, std::string_view root);

// "__init__", "index", "mod".
const StringSet& index_module_names();

// ---------------------------------------------------------------------------
// The builder interface.

// Path -> text a caller already holds (discovery's text cache).
using ContentCache = std::unordered_map<std::string, std::shared_ptr<const std::string>>;

// The text of a file for related-file discovery: the cache's entry under
// either form of the path, else the snapshot's bytes read through the
// root-joined path when they are valid UTF-8; null otherwise. A cached text
// is handed out as it is, shared, never copied.
std::shared_ptr<const std::string> discovery_text(std::string_view path, std::string_view root,
                                                  const ContentCache* content_cache);

// discovery_text of every path, read on the pool and handed to `use(i, text)`
// for each path i that has one; `use` may run on any thread at once with
// others, so it should write only what belongs to path i. The readers see the
// calling thread's governor and source, as a loop on that thread would.
void for_each_discovery_text(std::span<const std::string* const> paths, std::string_view root,
                             const ContentCache* content_cache,
                             const std::function<void(std::size_t i, const std::string& text)>& use);

// The category of an edge; the code order is stored and indexes the
// category scales.
enum class EdgeCategory : std::uint8_t {
  Semantic = 0,
  Structural = 1,
  Sibling = 2,
  Config = 3,
  ConfigGeneric = 4,
  Document = 5,
  Similarity = 6,
  History = 7,
  TestEdge = 8,
  Generic = 9,
};
inline constexpr std::size_t EDGE_CATEGORY_COUNT = 10;
// What a graph lookup that finds no edge answers: no category.
inline constexpr std::uint8_t NO_EDGE_CATEGORY = 10;

// How a builder finds the weight of one of its kinds.
enum class KindWeighing : std::uint8_t {
  Table,  // a row of the edge-weight table
  Fixed,  // a pair of the builder table (edge_weight::), outside the weight table
  Coded,  // the builder's code, from a language profile or a score
};

struct BuilderKind {
  std::string_view name;
  KindWeighing weighing;
};

class EdgeBuilder;

// A builder's row of the builder table (edges/builders.def).
struct BuilderRow {
  // The registry group, as trace lines show it.
  std::string_view group;
  // The name VORNASK_DISABLE_BUILDERS matches.
  std::string_view name;
  EdgeCategory category;
  // Its edges are kept only where no dedicated builder covers the files.
  bool fallback;
  // The kinds of edge it adds.
  std::span<const BuilderKind> kinds;
  std::unique_ptr<EdgeBuilder> (*make)();
};

// An edge builder is a stateless value: it reads the run's fragments and
// returns its edges; it may read files through the thread's current source and
// poll the thread's current governor. Its name, category and kinds are its
// row of the builder table.
class EdgeBuilder {
 public:
  virtual ~EdgeBuilder() = default;

  virtual EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const = 0;
  // The same pairs, those of whole groups possibly left as group links: what
  // the edge driver asks for. By default, build()'s map.
  virtual BuilderPairs build_pairs(std::span<const Fragment> fragments, std::string_view root) const {
    return BuilderPairs{build(fragments, root), {}};
  }
  // Candidate paths its own kind of reference makes relevant to the changed
  // paths; none by default.
  virtual std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                          const std::vector<std::string>& candidates,
                                                          std::string_view root,
                                                          const ContentCache* content_cache) const {
    return {};
  }
  virtual const BuilderRow& row() const = 0;

  std::string_view name() const { return row().name; }
  EdgeCategory category() const { return row().category; }
  bool is_fallback() const { return row().fallback; }
};

// How many files are listed under `name` (0 when none).
std::size_t file_count(const StringMap<StringSet>& files, std::string_view name);
// The file name of `path`, lossily repaired and fully lower-cased; "" when it has none.
std::string lower_file_name(std::string_view path);

// Whether `path` is `tail` or ends in "/" + `tail`: the tail names whole
// components, so "db/models.py" ends with "models.py" and "rodb" does not end with "db".
inline bool path_ends_with_components(std::string_view path, std::string_view tail) {
  if (path.size() == tail.size()) return path == tail;
  return path.size() > tail.size() && path.ends_with(tail) && path[path.size() - tail.size() - 1] == '/';
}

// Calls `visit(segment, pair)` for each non-empty "/"-separated segment of
// `path` in order; `pair` is "previous/segment" when the segment just before
// it was non-empty and adjacent, else empty. A false answer stops the walk;
// the answer tells whether it ran to the end.
template <class Visit>
bool for_each_path_segment(std::string_view path, Visit&& visit) {
  std::size_t previous = std::string_view::npos;  // start of the segment just before, when adjacent
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      std::string_view pair = previous == std::string_view::npos ? std::string_view() : path.substr(previous, j - previous);
      if (!visit(path.substr(i, j - i), pair)) return false;
      previous = i;
    } else {
      previous = std::string_view::npos;
    }
    i = j + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Fragment path index and reference linking (for pattern-based builders).

struct FragmentPathIndex {
  // Lower-cased (root-relative when under the root) path and the id of the
  // file's representative, in order of each path's first fragment.
  std::vector<std::pair<std::string, FragmentId>> entries;
  std::optional<std::string> root;
  StringMap<std::vector<FragmentId>> by_file_name;
  StringMap<std::vector<std::uint32_t>> by_segment;
  // "a/b" for every two adjacent segments: narrows path references whose
  // segments are each common (tools/BUILD, src/main.rs).
  StringMap<std::vector<std::uint32_t>> by_segment_pair;
};

FragmentPathIndex index_fragments_by_path(std::span<const Fragment> fragments, std::string_view root);

// Lower-cased name -> ids, in insertion order with duplicates.
using NameIndex = StringMap<std::vector<FragmentId>>;
void index_names_for_fragment(NameIndex& index, StringSet names, const FragmentId& id);
// Links `from` to every fragment listed under `key` (looked up as given),
// `from` itself excepted.
void link_to_listed(const FragmentId& from, const NameIndex& index, std::string_view key, EdgeMap& edges,
                    double weight, double reverse_factor);

// A reference containing "/" is read as a path; otherwise by file name, then
// as a path. More than 8 matching files: ambiguous, nothing is linked.
void link_reference_to_file(const FragmentId& from, std::string_view reference, const FragmentPathIndex& index,
                            EdgeMap& edges, double weight, double reverse_factor);
// Whether the reference, read as link_reference_to_file reads it, reaches at
// least one file of the index (ambiguous references included).
bool reference_names_a_file(std::string_view reference, const FragmentPathIndex& index);
void link_relative_path_reference(const FragmentId& from, std::string_view reference,
                                  const FragmentPathIndex& index, EdgeMap& edges, double weight,
                                  double reverse_factor);
// Resolves the reference against the referring file's directory and then the
// root, trying each suffix; links the first candidate that is a file of the
// index. True when one resolved.
bool link_resolved_reference(const FragmentId& from, std::string_view reference,
                             std::span<const std::string_view> suffixes, const FragmentPathIndex& index,
                             EdgeMap& edges, double weight, double reverse_factor);
std::vector<std::string> candidate_paths_for_reference(std::string_view referring_path, std::string_view reference,
                                                       std::span<const std::string_view> suffixes);

// ---------------------------------------------------------------------------
// Name-to-candidate resolution (related-file discovery, before parsing).

// Discovery by name: the names `add_names` draws from the text of each changed
// path `is_own` accepts (read through discovery_text), resolved with
// resolve_names_to_candidate_paths. No changed path of its own: nothing is
// read and nothing is returned.
std::vector<std::string> discover_by_names(
    const std::vector<std::string>& changed, const std::vector<std::string>& candidates, std::string_view root,
    const ContentCache* content_cache, const std::function<bool(std::string_view path)>& is_own,
    const std::function<void(std::string_view path, const std::string& text, StringSet& names)>& add_names);

// The candidates (in candidate order, changed paths excluded) that one of the
// names plausibly denotes, by file name or by a well-bounded occurrence in the
// candidate's match key.
std::vector<std::string> resolve_names_to_candidate_paths(const StringSet& names,
                                                          const std::vector<std::string>& changed,
                                                          const std::vector<std::string>& candidates,
                                                          std::string_view root);
// The key under which discovery compares a path given in either form: the
// components of its root-relative text.
std::string discovery_path_key(std::string_view path, std::string_view root);
// Paths in ascending component order.
void sort_paths(std::vector<std::string>& paths);
// Lower-cased root-relative path (a relative path counts as one when a root
// is given), else the lower-cased file name, else "".
std::string path_match_key(std::string_view path, std::string_view root);

}  // namespace vornask
