#include "rank/scorers/bm25.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "edges/token_corpus.hpp"
#include "rank/modes.hpp"

namespace vornask {

namespace {

class Bm25Scorer final : public Scorer {
 public:
  ScoredRun score(const ScoringInputs& in) const override { return bm25_score(in.fragments, in.seeds); }
};

}  // namespace

ScoredRun bm25_score(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds) {
  const Bm25Params& bm25 = BM25_PARAMS;
  const std::size_t min_len = TOKEN_LENGTH_LIMITS.token_min_len;
  ScoredRun run;

  // Tokenising is independent per fragment; everything after it runs in
  // fragment order on this thread.
  std::vector<std::vector<std::string>> tokens(fragments.size());
  // The pool's threads do not carry the run's governor. Past the deadline the
  // rest stay untokenised and no fragment is a candidate.
  const GovernorHandle governor = current_governor();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, fragments.size(), [&](std::size_t i) {
      if (governor && (governor->stopped() || (i % 64 == 0 && !poll_governor(*governor)))) return;
      const auto& content = fragments[i].content;
      if (content) tokens[i] = regex_tokens(*content, min_len);
    });
  });
  if (governor && governor->stopped()) return run;

  // Terms become dense numbers: the query's first, so a document term is a
  // query term exactly when its number is below the query size.
  StringMap<std::uint32_t> term_ids;
  std::vector<std::size_t> documents;  // fragment positions
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (!seeds.contains(fragments[i].id)) {
      documents.push_back(i);
      continue;
    }
    for (auto& t : tokens[i]) term_ids.try_emplace(std::move(t), static_cast<std::uint32_t>(term_ids.size()));
  }
  const auto query_size = static_cast<std::uint32_t>(term_ids.size());

  const double n_docs = static_cast<double>(std::max<std::size_t>(documents.size(), 1));
  double total_len = 0.0;
  for (std::size_t d : documents) total_len += static_cast<double>(tokens[d].size());
  const double avgdl = total_len / n_docs;

  // Per document: its query terms with their counts, and the document length.
  struct DocTerms {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tf;
    double dl = 0.0;
  };
  std::vector<DocTerms> doc_terms(documents.size());
  std::vector<std::uint32_t> df(query_size, 0);
  std::vector<std::uint32_t> ids;
  for (std::size_t k = 0; k < documents.size(); ++k) {
    const auto& list = tokens[documents[k]];
    doc_terms[k].dl = static_cast<double>(list.size());
    if (query_size == 0) continue;
    ids.clear();
    for (const auto& t : list) {
      auto it = term_ids.find(t);
      if (it != term_ids.end()) ids.push_back(it->second);
    }
    std::sort(ids.begin(), ids.end());
    for (std::size_t a = 0; a < ids.size();) {
      std::size_t b = a;
      while (b < ids.size() && ids[b] == ids[a]) ++b;
      doc_terms[k].tf.emplace_back(ids[a], static_cast<std::uint32_t>(b - a));
      ++df[ids[a]];
      a = b;
    }
  }
  std::vector<double> idf(query_size);
  for (std::uint32_t t = 0; t < query_size; ++t) {
    const double dft = static_cast<double>(df[t]);
    idf[t] = std::log1p((n_docs - dft + bm25.idf_smoothing) / (dft + bm25.idf_smoothing));
  }

  if (!fragments.empty() && !seeds.empty()) {
    for (const auto& f : fragments) {
      if (seeds.contains(f.id)) run.scores[f.id] = 1.0;
    }
  }
  for (std::size_t k = 0; k < documents.size(); ++k) {
    const double dl = doc_terms[k].dl;
    double s = 0.0;
    for (const auto& [term, count] : doc_terms[k].tf) {
      const double f = static_cast<double>(count);
      s += idf[term] * (bm25.k1 * f) / (f + bm25.k1 * (bm25.b * dl / avgdl + (1.0 - bm25.b)));
    }
    if (s > 0.0) run.scores[fragments[documents[k]].id] = s;
  }

  scale_scores_to_max(run.scores);

  std::vector<const Fragment*> kept;
  for (const auto& f : fragments) {
    if (is_seeded_or_scored(f, seeds, run.scores)) kept.push_back(&f);
  }
  run.candidates = copy_fragments(cap_fragment_pointers_per_file(std::move(kept), seeds, run.scores));
  return run;
}

std::unique_ptr<Scorer> make_bm25_scorer(const ScoringParams&) { return std::make_unique<Bm25Scorer>(); }

}  // namespace vornask
