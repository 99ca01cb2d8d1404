// Related-file discovery: the strategies that pick, among the candidate
// files, the unchanged files a run should read, and the ensemble that runs
// them in parallel and merges their proposals.
#pragma once

#include <cstddef>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "run/resource.hpp"
#include "edges/token_corpus.hpp"
#include "base/types.hpp"

namespace vornask {

class SourceSnapshot;

// The term corpus of a context, built by the first strategy that asks for it;
// concurrent askers wait and then read the same value.
class CorpusCell {
 public:
  CorpusCell() = default;
  CorpusCell(const CorpusCell&) = delete;
  CorpusCell& operator=(const CorpusCell&) = delete;
  const TokenCorpus& get_or_init(const std::function<TokenCorpus()>& build) const;
  bool initialized() const;

 private:
  mutable std::once_flag once_;
  mutable TokenCorpus value_;
  mutable std::atomic<bool> done_{false};
};

// Built by the pipeline for one run; strategies only read it (the corpus
// fills on first use). Paths are full paths (the root joined with the
// repository-relative path), the same form in both lists.
struct DiscoveryContext {
  std::string root;
  std::vector<std::string> changed_files;
  std::vector<std::string> candidate_files;
  std::string diff_text;
  StringSet signal_terms;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> text_cache;
  std::shared_ptr<SourceSnapshot> source;
  // The run's governor; when null, the ensemble uses the calling thread's
  // current one. A deadline or a cancel stops the corpus build early.
  GovernorHandle governor;
  // The corpus's blob map when the pipeline listed it ahead (see
  // corpus_blob_map); empty: the corpus build lists it.
  std::function<const std::optional<CorpusBlobMap>&()> corpus_blob_map;
  // The terms the strategies will ask of the corpus (see
  // DiscoveryStrategy::corpus_terms); unset: any term, so the corpus keeps
  // every count.
  std::optional<StringSet> corpus_terms;
  CorpusCell corpus_cell;

  // The corpus of the candidates that are not changed files.
  const TokenCorpus& corpus() const;
  // The diff's terms of BM25's least length, collected once, when first
  // asked, for the corpus's term list and the lexical search both; past the
  // deadline, what was found by then.
  const StringSet& diff_terms() const;

 private:
  mutable std::once_flag diff_terms_once_;
  mutable StringSet diff_terms_;
};

struct TaggedPath {
  std::string path;
  std::string_view strategy;
  bool operator==(const TaggedPath&) const = default;
};

struct DiscoveryResult {
  std::vector<std::string> paths;
  std::vector<TaggedPath> tagged;  // same length and order as `paths`
};

class DiscoveryStrategy {
 public:
  virtual ~DiscoveryStrategy() = default;
  virtual std::vector<std::string> discover(const DiscoveryContext& ctx) const = 0;
  virtual std::string_view name() const = 0;
  // Every term discover may look up in the context's corpus, so the corpus
  // can drop the rest; nothing: it may ask about any term.
  virtual std::optional<StringSet> corpus_terms(const DiscoveryContext& ctx) const;
  // discover, each path tagged with name().
  virtual DiscoveryResult discover_tagged(const DiscoveryContext& ctx) const;
};

// Candidate files that use what the changed files declare (impact runs).
class ReverseReferenceStrategy final : public DiscoveryStrategy {
 public:
  std::vector<std::string> discover(const DiscoveryContext& ctx) const override;
  std::optional<StringSet> corpus_terms(const DiscoveryContext& ctx) const override;
  std::string_view name() const override { return "reverse_reference"; }
};

// Every edge builder's own related-file proposals, plus files that share a
// rare signal term with the change.
class StructuralStrategy final : public DiscoveryStrategy {
 public:
  std::vector<std::string> discover(const DiscoveryContext& ctx) const override;
  std::optional<StringSet> corpus_terms(const DiscoveryContext& ctx) const override;
  std::string_view name() const override { return "structural"; }
};

// Tests of changed source files by name, and same-stem companions.
class TestPairingStrategy final : public DiscoveryStrategy {
 public:
  std::vector<std::string> discover(const DiscoveryContext& ctx) const override;
  std::optional<StringSet> corpus_terms(const DiscoveryContext& ctx) const override;
  std::string_view name() const override { return "test_pairing"; }
};

// The best BM25 matches of the diff's identifiers among the corpus documents.
class LexicalBm25Strategy final : public DiscoveryStrategy {
 public:
  explicit LexicalBm25Strategy(std::size_t top_k) : top_k_(top_k) {}
  std::vector<std::string> discover(const DiscoveryContext& ctx) const override;
  std::optional<StringSet> corpus_terms(const DiscoveryContext& ctx) const override;
  std::string_view name() const override { return "lexical_bm25"; }
  std::size_t top_k() const { return top_k_; }

 private:
  std::size_t top_k_;
};

class EnsembleStrategy final : public DiscoveryStrategy {
 public:
  EnsembleStrategy() = default;
  explicit EnsembleStrategy(std::vector<std::unique_ptr<DiscoveryStrategy>> members) : members_(std::move(members)) {}
  std::vector<std::string> discover(const DiscoveryContext& ctx) const override;
  std::string_view name() const override { return "ensemble"; }
  // The members' terms together; nothing when any member may ask about any.
  std::optional<StringSet> corpus_terms(const DiscoveryContext& ctx) const override;
  // Runs the members in parallel (each with the context's source installed)
  // and merges in member order; the first member to propose a file tags it.
  DiscoveryResult discover_tagged(const DiscoveryContext& ctx) const override;
  const std::vector<std::unique_ptr<DiscoveryStrategy>>& members() const { return members_; }

 private:
  std::vector<std::unique_ptr<DiscoveryStrategy>> members_;
};

// Structural, test pairing, lexical BM25 with `top_k`, and reverse references
// for impact runs.
EnsembleStrategy discovery_strategies(std::size_t top_k, bool impact);

// The declared names of a text (definition keywords, declarations).
const Regex& definition_regex();

}  // namespace vornask
