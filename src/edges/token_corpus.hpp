// The term corpus: per candidate file, the count of each lower-cased
// identifier term and the file's total, with an on-disk cache of those counts
// keyed by the git blob id of the bytes that were tokenised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "git/git.hpp"
#include "run/resource.hpp"
#include "base/types.hpp"

namespace vornask {

class SourceSnapshot;

// BM25 constants shared by the corpus, lexical discovery and the bm25 mode.
struct Bm25Params {
  double k1;
  double b;
  double idf_smoothing;
  std::size_t min_token_len;
};
inline constexpr Bm25Params BM25_PARAMS{2.5, 0.75, 0.5, 3};

// Term -> count of one document, kept sorted by term bytes: compact (short
// terms live inside their strings) and cheap to build, read and drop.
class TermCounts {
 public:
  using value_type = std::pair<std::string, std::uint32_t>;
  using const_iterator = std::vector<value_type>::const_iterator;

  TermCounts() = default;
  // Pairs in any order; a later count of a repeated term wins.
  static TermCounts from_pairs(std::vector<value_type> pairs);

  // Null when absent.
  const std::uint32_t* find(std::string_view term) const;
  bool contains(std::string_view term) const { return find(term) != nullptr; }
  // std::out_of_range when absent.
  std::uint32_t at(std::string_view term) const;
  // Adds or replaces one term.
  void insert_or_assign(std::string term, std::uint32_t count);
  // Drops every term not in `kept`.
  void keep_only(const StringSet& kept);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool operator==(const TermCounts&) const = default;

 private:
  std::vector<value_type> items_;
};

struct CorpusDoc {
  // The candidate path as the discovery context holds it (root joined).
  std::string path;
  TermCounts terms;
  std::uint32_t len = 0;
};

// One document per indexed candidate, in candidate order.
using TokenCorpus = std::vector<CorpusDoc>;

// The cache's view of the analysed files: path key -> the blob id that keys
// its entry, empty when the id is that of the bytes read. Only listed files
// use the cache.
using CorpusBlobMap = StringMap<std::string>;

// The blob map of a run's files (the corpus's two git listings, or the tree
// listing of a snapshot), or nothing when there is no cache directory, in
// which case no git command runs. Lets a caller list ahead of the build.
std::optional<CorpusBlobMap> corpus_blob_map(const std::string& root, const std::shared_ptr<SourceSnapshot>& source);

// What a corpus build reads of the discovery context.
struct CorpusInput {
  const std::string& root;
  const std::vector<std::string>& changed_files;
  const std::vector<std::string>& candidate_files;
  // Path -> text the pipeline already read (any file may be missing).
  const std::unordered_map<std::string, std::shared_ptr<const std::string>>& text_cache;
  // The run's snapshot; null for the working tree.
  const std::shared_ptr<SourceSnapshot>& source;
  // Polled while files are read: a deadline or a cancel ends the build with
  // the documents made so far. May be null.
  GovernorHandle governor = nullptr;
  // A blob map listed ahead by corpus_blob_map for the same root and source;
  // null: the build lists it itself.
  std::function<const std::optional<CorpusBlobMap>&()> blob_map = nullptr;
  // The only terms the corpus's readers ask about; null: any term. Each
  // document then holds just these counts, its length still counting every
  // term, and the cache entries written stay whole.
  const StringSet* kept_terms = nullptr;
};

// Builds the corpus in parallel, reading and writing the cache where it can;
// trims the cache afterwards. Never fails.
TokenCorpus init_token_corpus(const CorpusInput& input);

// The minimum term length: the smaller of the tokenizer's and BM25's, 3.
std::size_t corpus_min_term_len();

// The terms of a text: identifier matches of at least `min_len` bytes,
// lower-cased, every occurrence counted.
CorpusDoc tokenize_corpus_doc(std::string path, std::string_view text, std::size_t min_len);

// Cache location: VORNASK_TOKEN_CACHE_DIR when set and not empty; else
// $XDG_CACHE_HOME/vornask/token-cache, else ~/.cache/vornask/token-cache on
// Linux (~/Library/Caches/vornask/token-cache on macOS); nothing when no base
// can be found.
std::optional<std::filesystem::path> token_cache_base();
// The base joined with "v1-l3" (format version and minimum term length).
std::optional<std::filesystem::path> token_cache_dir();
// dir / id[0..2] (lower-cased) / rest, for an id of at least 3 hex digits.
std::optional<std::filesystem::path> cache_entry_path(const std::filesystem::path& cache_dir, std::string_view id);

// One cache entry: {"len":N,"terms":[["term",count],...]}, terms sorted.
std::string serialize_stored_doc(const CorpusDoc& doc);
// The largest entry read or written: a file whose entry is larger is
// tokenised afresh each time rather than cached.
inline constexpr std::size_t TOKEN_CACHE_MAX_ENTRY_BYTES = std::size_t{16} << 20;
// Reads an entry; nothing when it is not a valid entry, when it is larger
// than TOKEN_CACHE_MAX_ENTRY_BYTES or nested deeper than an entry can be
// usefully, or when it contradicts itself: every listed term is counted at
// least once and the counts add up to "len".
struct StoredDoc {
  std::uint32_t len = 0;
  TermCounts terms;
};
std::optional<StoredDoc> parse_stored_doc(std::string_view bytes);
// parse_stored_doc holding only the terms in `kept` (every term when null);
// whether the entry is valid is judged on all of its terms.
std::optional<StoredDoc> parse_stored_doc_keeping(std::string_view bytes, const StringSet* kept);

// VORNASK_TOKEN_CACHE_MAX_BYTES (default 512 MiB; 0 switches trimming off).
std::uint64_t token_cache_max_bytes();
// Trims 16 of the 256 shards, starting at one picked from the clock, down to
// 80 % of the per-shard cap where they exceed it.
void evict_cache_shards(const std::filesystem::path& cache_dir);
// The same for one shard, for tests: `cap` bytes, `target` bytes.
void evict_cache_shard(const std::filesystem::path& shard_dir, std::uint64_t cap, std::uint64_t target);

}  // namespace vornask
