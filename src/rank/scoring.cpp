#include "rank/scoring.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <limits>

#include "edges/token_corpus.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

// Fragments per path, for the per-file tests of the candidate filter.
struct PathNameParts {
  std::optional<std::string> extension;  // lower-cased, without the dot
  std::string stem;                      // lower-cased
  bool ordinary = false;
};

PathNameParts name_parts(std::string_view path) {
  PathNameParts parts;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return parts;
  parts.ordinary = true;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    parts.extension = unicode_lowercase(name.substr(dot + 1));
    parts.stem = unicode_lowercase(name.substr(0, dot));
  } else {
    parts.stem = unicode_lowercase(name);
  }
  return parts;
}

bool is_seeded_or_scored(const Fragment& f, const FragmentIdSet& seeds, const ScoreMap& scores) {
  if (seeds.contains(f.id)) return true;
  auto it = scores.find(f.id);
  return it != scores.end() && it->second > 0.0;
}

// Copies of the given fragments, in order. A copy duplicates the identifier
// set, so large lists are copied on the pool.
std::vector<Fragment> copy_fragments(const std::vector<const Fragment*>& picked) {
  std::vector<Fragment> out(picked.size());
  if (picked.size() < 2048) {
    for (std::size_t i = 0; i < picked.size(); ++i) out[i] = *picked[i];
    return out;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, picked.size(), [&](std::size_t i) { out[i] = *picked[i]; });
  });
  return out;
}

double score_or_zero(const ScoreMap& scores, const FragmentId& id) {
  auto it = scores.find(id);
  return it == scores.end() ? 0.0 : it->second;
}

// Highest score first (total order of doubles), then id ascending.
struct RankedPair {
  FragmentId id;
  double score;
};
void sort_ranking(std::vector<RankedPair>& list) {
  std::sort(list.begin(), list.end(), [](const RankedPair& a, const RankedPair& b) {
    auto c = std::strong_order(a.score, b.score);
    if (c != 0) return c > 0;
    return a.id < b.id;
  });
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d <= std::chrono::steady_clock::duration::zero()) return 0.0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

struct RunGraph {
  ProjectGraph graph;
  AdmissionReport admission;
  double graph_build_ms = 0.0;
};

// Edges, file admission and the project graph, as the graph scorers share them.
RunGraph build_run_graph(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds, const std::string& root,
                         const GovernorHandle& governor) {
  const bool large_run = fragments.size() > operating_limits().heavy_builder_fragment_limit;
  const auto start = std::chrono::steady_clock::now();
  BuiltEdges built = build_edges(fragments, root, large_run, governor);
  const SeedMap seed_map = ego_seed_map(fragments, seeds);
  RunGraph out;
  out.admission = file_admission(built, seed_map);
  out.graph = project_graph_from_edges(fragments, std::move(built));
  out.graph_build_ms = elapsed_ms(start);
  return out;
}

// Reusable per-thread walk arrays; only the touched entries are reset, so a
// walk costs what it visits rather than the node count.
struct WalkScratch {
  std::vector<std::uint32_t> hops;
  std::vector<double> best;
  std::vector<std::uint32_t> visited;
  std::vector<std::uint32_t> frontier;
  std::vector<std::uint32_t> next;

  void prepare(std::uint32_t n) {
    if (hops.size() != n) {
      hops.assign(n, std::numeric_limits<std::uint32_t>::max());
      best.assign(n, 0.0);
    }
  }
};

// Relaxations between two polls inside one walk: a walk over a large graph
// must not run on past the deadline.
constexpr std::uint64_t EGO_WALK_POLL_INTERVAL = 1 << 16;

// One walk into `out`, in visiting order unless `sorted`. False when the
// governor stopped the run during the walk; `out` is then incomplete.
bool walk_into(WalkScratch& s, const AdjacencyRows& forward, const AdjacencyRows& reverse, std::uint64_t depth,
               std::uint32_t source, double weight, bool sorted, ResourceGovernor* governor,
               std::vector<ReachEntry>& out) {
  constexpr auto UNSEEN = std::numeric_limits<std::uint32_t>::max();
  s.prepare(forward.node_count);
  s.visited.clear();
  s.frontier.clear();
  s.hops[source] = 0;
  s.best[source] = weight;
  s.visited.push_back(source);
  s.frontier.push_back(source);
  std::uint64_t relaxed = 0;
  bool going = true;
  for (std::uint64_t level64 = 1; going && level64 <= depth && !s.frontier.empty(); ++level64) {
    const auto level = static_cast<std::uint32_t>(std::min<std::uint64_t>(level64, UNSEEN - 1));
    s.next.clear();
    for (std::uint32_t u : s.frontier) {
      const double bu = s.best[u];
      auto relax = [&](const AdjacencyRows& rows) {
        for (std::uint32_t k = rows.offsets[u]; k < rows.offsets[u + 1]; ++k) {
          const std::uint32_t v = rows.targets[k];
          const double product = rows.weights[k] * bu;
          if (s.hops[v] == UNSEEN) {
            s.hops[v] = level;
            s.best[v] = product;
            s.visited.push_back(v);
            s.next.push_back(v);
          } else if (s.hops[v] == level && product > s.best[v]) {
            s.best[v] = product;
          }
        }
        relaxed += rows.offsets[u + 1] - rows.offsets[u];
      };
      relax(forward);
      relax(reverse);
      if (governor != nullptr && relaxed >= EGO_WALK_POLL_INTERVAL) {
        relaxed = 0;
        if (!poll_governor(*governor)) {
          going = false;
          break;
        }
      }
    }
    std::swap(s.frontier, s.next);
  }
  if (sorted) std::sort(s.visited.begin(), s.visited.end());
  out.clear();
  out.reserve(s.visited.size());
  for (std::uint32_t v : s.visited) {
    out.push_back(ReachEntry{v, s.hops[v], s.best[v]});
    s.hops[v] = UNSEEN;
    s.best[v] = 0.0;
  }
  return going;
}

// Reach entries held at once (16 bytes each). The walks run in blocks that
// are folded into the node scores before the next block starts, so memory
// does not grow with sources times reach, which for a changed file of many
// small fragments around one large one is the square of its size.
constexpr std::size_t EGO_BLOCK_ENTRIES = std::size_t{1} << 22;

// The ego walk from every source and the lexical bonus. Each node receives
// one term per source that reaches it, added in source order, so neither the
// blocks nor the order within one walk change a score. When the governor
// stops the run, a source not yet walked adds only its own weight.
ScoreMap ego_scores_impl(const ProjectGraph& graph, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                         std::uint64_t depth, ResourceGovernor* governor) {
  ScoreMap scores;
  if (!graph.forward || !graph.reverse || graph.forward->node_count == 0) return scores;
  const auto& forward = *graph.forward;
  const auto& reverse = *graph.reverse;
  const EgoParams& params = ego_params();

  std::vector<std::pair<std::uint32_t, double>> sources;
  for (const auto& [id, w] : ego_seed_map(fragments, seeds)) {
    if (auto v = forward.node_of(id)) sources.emplace_back(*v, w);
  }
  std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // decay_power[h]: per_hop_decay multiplied in h times, as repeated products are.
  std::vector<double> decay_power{1.0};
  auto decay_at = [&](std::uint32_t hops) {
    while (decay_power.size() <= hops) decay_power.push_back(decay_power.back() * params.per_hop_decay);
    return decay_power[hops];
  };

  const std::size_t block =
      std::max<std::size_t>({std::size_t{1}, EGO_BLOCK_ENTRIES / forward.node_count,
                             static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())});
  std::vector<double> node_scores(forward.node_count, 0.0);
  std::vector<std::uint8_t> reached_node(forward.node_count, 0);
  std::vector<std::vector<ReachEntry>> reached(std::min(block, sources.size()));
  std::vector<std::uint8_t> walked(reached.size(), 0);
  tbb::enumerable_thread_specific<WalkScratch> scratch;
  for (std::size_t first = 0; first < sources.size(); first += block) {
    const std::size_t count = std::min(block, sources.size() - first);
    std::fill(walked.begin(), walked.end(), 0);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
        if (governor != nullptr && !poll_governor(*governor)) return;
        const auto& [node, weight] = sources[first + i];
        walked[i] = walk_into(scratch.local(), forward, reverse, depth, node, weight, false, governor, reached[i]);
      });
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (!walked[i]) {
        // Not walked before the run stopped: the source keeps its own weight.
        const auto& [node, weight] = sources[first + i];
        node_scores[node] += weight;
        reached_node[node] = 1;
        continue;
      }
      for (const auto& e : reached[i]) {
        node_scores[e.node] += decay_at(e.hops) * e.weight;
        reached_node[e.node] = 1;
      }
    }
  }
  reached.clear();
  reached.shrink_to_fit();
  for (std::uint32_t v = 0; v < forward.node_count; ++v) {
    if (reached_node[v]) scores[(*forward.nodes)[v]] = node_scores[v];
  }

  StringSet changed_identifiers;
  for (const auto& f : fragments) {
    if (seeds.contains(f.id)) changed_identifiers.insert(f.identifiers.begin(), f.identifiers.end());
  }
  if (changed_identifiers.empty()) return scores;
  const double cap = static_cast<double>(params.identifier_overlap_cap);
  for (const auto& f : fragments) {
    if (seeds.contains(f.id)) continue;
    auto it = scores.find(f.id);
    if (it == scores.end()) continue;
    const StringSet& small = f.identifiers.size() <= changed_identifiers.size() ? f.identifiers : changed_identifiers;
    const StringSet& large = &small == &f.identifiers ? changed_identifiers : f.identifiers;
    std::uint64_t overlap = 0;
    for (const auto& word : small) overlap += large.contains(word) ? 1 : 0;
    if (overlap > 0) {
      it->second += params.identifier_overlap_epsilon *
                    static_cast<double>(std::min<std::uint64_t>(overlap, params.identifier_overlap_cap)) / cap;
    }
  }
  return scores;
}

// ---------------------------------------------------------------------------
// Scorer boxes
// ---------------------------------------------------------------------------

class PprScorer final : public Scorer {
 public:
  explicit PprScorer(double alpha) : alpha_(alpha) {}
  ScoredRun score(const ScoringInputs& in) const override { return ppr_score(alpha_, in); }

 private:
  double alpha_;
};

class EgoScorer final : public Scorer {
 public:
  explicit EgoScorer(std::uint64_t depth) : depth_(depth) {}
  ScoredRun score(const ScoringInputs& in) const override {
    return ego_score(depth_, in.fragments, in.seeds, in.root, in.governor);
  }

 private:
  std::uint64_t depth_;
};

class Bm25Scorer final : public Scorer {
 public:
  ScoredRun score(const ScoringInputs& in) const override { return bm25_score(in.fragments, in.seeds); }
};

class RrfScorer final : public Scorer {
 public:
  RrfScorer(std::uint64_t depth, double k) : depth_(depth), k_(k) {}
  ScoredRun score(const ScoringInputs& in) const override {
    return rrf_score(depth_, k_, in.fragments, in.seeds, in.root, in.governor);
  }

 private:
  std::uint64_t depth_;
  double k_;
};

class PitScorer final : public Scorer {
 public:
  explicit PitScorer(PitState state) : state_(state) {}
  ScoredRun score(const ScoringInputs& in) const override {
    return pit_score(state_, in.fragments, in.seeds, in.root, in.governor);
  }

 private:
  PitState state_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Modes
// ---------------------------------------------------------------------------

std::expected<ScoringMode, std::string> parse_scoring_mode(std::string_view text) {
  std::string lowered = unicode_lowercase(text);
  for (std::size_t i = 0; i < SCORING_MODE_NAMES.size(); ++i) {
    if (lowered == SCORING_MODE_NAMES[i]) return static_cast<ScoringMode>(i);
  }
  return std::unexpected("unknown scoring_mode '" + lowered + "': expected one of ppr|ego|bm25|rrf|pit");
}

std::unique_ptr<Scorer> make_scorer(ScoringMode mode, const ScoringParams& params) {
  switch (mode) {
    case ScoringMode::Ppr:
      return std::make_unique<PprScorer>(params.alpha);
    case ScoringMode::Ego:
      return std::make_unique<EgoScorer>(params.graph_depth);
    case ScoringMode::Bm25:
      return std::make_unique<Bm25Scorer>();
    case ScoringMode::Rrf:
      return std::make_unique<RrfScorer>(params.graph_depth, rrf_k());
    case ScoringMode::Pit: {
      const PitParams& pit = pit_params();
      return std::make_unique<PitScorer>(
          PitState{params.graph_depth, pit.blend, pit.agreement_bonus, pit.agreement_top_k});
    }
  }
  throw std::logic_error("unknown scoring mode code");
}

// ---------------------------------------------------------------------------
// ppr
// ---------------------------------------------------------------------------

PprGraphScores ppr_graph_scores(const ProjectGraph& graph, const PprSettings& settings, const ScoringInputs& in) {
  const FilteringParams& filtering = filtering_params();
  PprGraphScores out;
  if (!in.seeds.empty() && !graph.fragment_ids.empty() && graph.forward && graph.reverse) {
    PprResult fwd;
    PprResult rev;
    const auto& forward = *graph.forward;
    const auto& reverse = *graph.reverse;
    // Isolated: a thread waiting here must not pick up another run's work
    // while its own run's governor is installed.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke(
          [&] { fwd = personalized_pagerank(forward, in.seeds, &in.seed_weights, settings.alpha, settings.epsilon); },
          [&] { rev = personalized_pagerank(reverse, in.seeds, &in.seed_weights, settings.alpha, settings.epsilon); });
    });
    const std::uint32_t n = forward.node_count;
    std::vector<double> blended(n, 0.0);
    double sum = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const double f = i < fwd.scores.size() ? fwd.scores[i] : 0.0;
      const double r = i < rev.scores.size() ? rev.scores[i] : 0.0;
      blended[i] = r * (1.0 - settings.forward_blend) + f * settings.forward_blend;
      sum += blended[i];
    }
    if (sum > 0.0) {
      for (auto& b : blended) b /= sum;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      if (blended[i] > 0.0) out.scores[(*forward.nodes)[i]] = blended[i];
    }
    out.forward_pushes = fwd.pushes;
    out.reverse_pushes = rev.pushes;
    out.truncated = fwd.truncated || rev.truncated;
    if (out.truncated && in.governor) record_degradation(*in.governor, LimitReason::DiffusionTruncated);
  }

  // Fragments near the changed lines of their own file get a small floor.
  std::unordered_map<std::string_view, std::vector<ChangedSpan>> spans;
  for (const auto& h : in.hunks) {
    if (h.path) spans[std::string_view(*h.path)].push_back(changed_span(h));
  }
  std::vector<double> proximity(in.fragments.size(), -1.0);
  if (!spans.empty()) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, in.fragments.size(), [&](std::size_t i) {
        const Fragment& f = in.fragments[i];
        if (!in.seeds.empty() && in.seeds.contains(f.id)) return;
        auto it = spans.find(std::string_view(f.id.path()));
        if (it == spans.end()) return;
        std::uint32_t d = std::numeric_limits<std::uint32_t>::max();
        for (const auto& span : it->second) {
          std::uint32_t one;
          if (f.id.end_line() < span.first) {
            one = span.first - f.id.end_line();
          } else if (f.id.start_line() <= span.last) {
            one = 0;
          } else {
            one = f.id.start_line() - span.last;
          }
          d = std::min(d, one);
        }
        const double h = f.kind == FragmentKind::Definition ? filtering.definition_proximity_half_decay
                                                            : filtering.proximity_half_decay;
        // Touching the span is the full weight, also with a half-decay of 0.
        proximity[i] = d == 0 ? filtering.proximity_weight
                              : filtering.proximity_weight / (1.0 + static_cast<double>(d) / h);
      });
    });
  }
  for (std::size_t i = 0; i < in.fragments.size(); ++i) {
    if (!(proximity[i] >= 0.0)) continue;
    const FragmentId& id = in.fragments[i].id;
    if (proximity[i] > score_or_zero(out.scores, id)) out.scores[id] = proximity[i];
  }
  return out;
}

ScoredRun ppr_score(double alpha, const ScoringInputs& in) {
  const PprParams& params = ppr_params();
  RunGraph rg = build_run_graph(in.fragments, in.seeds, in.root, in.governor);
  ScoredRun run;
  run.graph = std::move(rg.graph);
  run.admission = std::move(rg.admission);
  run.graph_build_ms = rg.graph_build_ms;
  PprGraphScores scored = ppr_graph_scores(run.graph, PprSettings{alpha, params.epsilon, params.forward_blend}, in);
  run.scores = std::move(scored.scores);
  run.forward_pushes = scored.forward_pushes;
  run.reverse_pushes = scored.reverse_pushes;
  run.truncated = scored.truncated;
  run.candidates = candidate_fragments(in.fragments, in.seeds, run.scores, run.graph);
  return run;
}

// ---------------------------------------------------------------------------
// ego
// ---------------------------------------------------------------------------

SeedMap ego_seed_map(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds) {
  SeedMap map;
  for (const auto& s : seeds) map[s] = 1.0;
  if (seeds.empty()) return map;
  const auto representatives = representative_fragment_by_path(fragments);
  const double containment = edge_kind_weights(edge_kind::CONTAINMENT).forward;
  for (const auto& s : seeds) {
    auto it = representatives.find(s.path());
    if (it == representatives.end()) continue;
    const FragmentId& rep = it->second;
    if (!seeds.contains(rep)) map.try_emplace(rep, containment);
  }
  return map;
}

ScoreMap ego_graph_scores(const ProjectGraph& graph, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                          std::uint64_t graph_depth, ResourceGovernor* governor) {
  return ego_scores_impl(graph, fragments, seeds, graph_depth, governor);
}

std::vector<ReachEntry> ego_walk(const AdjacencyRows& forward, const AdjacencyRows& reverse, std::uint64_t depth,
                                 std::uint32_t source, double weight) {
  WalkScratch scratch;
  std::vector<ReachEntry> out;
  walk_into(scratch, forward, reverse, depth, source, weight, true, nullptr, out);
  return out;
}

ScoredRun ego_score(std::uint64_t graph_depth, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                    const std::string& root, const GovernorHandle& governor) {
  RunGraph rg = build_run_graph(fragments, seeds, root, governor);
  ScoredRun run;
  run.graph = std::move(rg.graph);
  run.admission = std::move(rg.admission);
  run.graph_build_ms = rg.graph_build_ms;
  run.scores = ego_graph_scores(run.graph, fragments, seeds, graph_depth, governor.get());
  run.candidates = candidate_fragments(fragments, seeds, run.scores, run.graph);
  return run;
}

// ---------------------------------------------------------------------------
// bm25
// ---------------------------------------------------------------------------

ScoredRun bm25_score(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds) {
  const Bm25Params& bm25 = BM25_PARAMS;
  const std::size_t min_len = TOKEN_LENGTH_LIMITS.token_min_len;
  ScoredRun run;

  // Tokenising is independent per fragment; everything after it runs in
  // fragment order on this thread.
  std::vector<std::vector<std::string>> tokens(fragments.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, fragments.size(), [&](std::size_t i) {
      const auto& content = fragments[i].content;
      if (content) tokens[i] = regex_tokens(*content, min_len);
    });
  });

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

  double m = 0.0;
  for (const auto& [id, s] : run.scores) {
    if (!std::isnan(s) && s > m) m = s;
  }
  if (m > 0.0) {
    for (auto& [id, s] : run.scores) s /= m;
  }

  std::vector<const Fragment*> kept;
  for (const auto& f : fragments) {
    if (is_seeded_or_scored(f, seeds, run.scores)) kept.push_back(&f);
  }
  run.candidates = cap_fragments_per_file(copy_fragments(kept), seeds, run.scores);
  return run;
}

// ---------------------------------------------------------------------------
// Fusion
// ---------------------------------------------------------------------------

FusionComponents fusion_component_scores(std::uint64_t graph_depth, const std::vector<Fragment>& fragments,
                                         const FragmentIdSet& seeds, const std::string& root,
                                         const GovernorHandle& governor) {
  FusionComponents c;
  c.ego = ego_score(graph_depth, fragments, seeds, root, governor);
  c.bm25 = bm25_score(fragments, seeds);
  for (const auto& f : c.ego.candidates) c.ego_candidates.insert(f.id);
  for (const auto& f : c.bm25.candidates) c.bm25_candidates.insert(f.id);
  return c;
}

ScoreMap rrf_fuse(const FusionComponents& c, const FragmentIdSet& seeds, double rrf_k) {
  ScoreMap fused;
  auto add_ranks = [&](const ScoreMap& scores, const FragmentIdSet& candidates) {
    std::vector<RankedPair> list;
    for (const auto& [id, s] : scores) {
      if (s > 0.0 && !seeds.contains(id) && candidates.contains(id)) list.push_back({id, s});
    }
    sort_ranking(list);
    for (std::size_t pos = 0; pos < list.size(); ++pos) {
      fused[list[pos].id] += 1.0 / (static_cast<double>(pos + 1) + rrf_k);
    }
  };
  add_ranks(c.ego.scores, c.ego_candidates);
  add_ranks(c.bm25.scores, c.bm25_candidates);
  double m = 0.0;
  for (const auto& [id, s] : fused) {
    if (!std::isnan(s) && s > m) m = s;
  }
  if (m > 0.0) {
    for (auto& [id, s] : fused) s /= m;
  }
  for (const auto& s : seeds) fused[s] = 1.0;
  return fused;
}

ScoredRun rrf_score(std::uint64_t graph_depth, double rrf_k, const std::vector<Fragment>& fragments,
                    const FragmentIdSet& seeds, const std::string& root, const GovernorHandle& governor) {
  FusionComponents c = fusion_component_scores(graph_depth, fragments, seeds, root, governor);
  ScoreMap fused = rrf_fuse(c, seeds, rrf_k);
  return finish_fused_run(std::move(c), std::move(fused), fragments, seeds);
}

PitTransformed pit_transform(const ScoreMap& scores, const FragmentIdSet& seeds, const FragmentIdSet& candidates,
                             std::uint64_t agreement_top_k, bool maxnorm) {
  PitTransformed out;
  std::vector<RankedPair> list;
  for (const auto& [id, s] : scores) {
    if (s > 0.0 && !seeds.contains(id)) list.push_back({id, s});
  }
  if (list.empty()) return out;
  sort_ranking(list);
  const std::size_t n = list.size();
  if (maxnorm) {
    const double d = std::max(list.front().score, std::numeric_limits<double>::min());
    for (const auto& p : list) {
      if (candidates.contains(p.id)) out.values[p.id] = p.score / d;
    }
  } else {
    for (std::size_t first = 0; first < n;) {
      std::size_t last = first;
      while (last + 1 < n && list[last + 1].score == list[first].score) ++last;
      const double value = 1.0 - (static_cast<double>(first + last) / 2.0) / static_cast<double>(n);
      for (std::size_t k = first; k <= last; ++k) {
        if (candidates.contains(list[k].id)) out.values[list[k].id] = value;
      }
      first = last + 1;
    }
  }
  for (const auto& p : list) {
    if (out.top.size() >= agreement_top_k) break;
    if (candidates.contains(p.id)) out.top.insert(p.id);
  }
  return out;
}

ScoredRun pit_score(const PitState& state, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                    const std::string& root, const GovernorHandle& governor) {
  FusionComponents c = fusion_component_scores(state.graph_depth, fragments, seeds, root, governor);
  ScoreMap fused = pit_fuse(c, seeds, state, pit_transform_from_env() == "maxnorm", pit_shape_from_env() == "flat");
  return finish_fused_run(std::move(c), std::move(fused), fragments, seeds);
}

ScoreMap pit_fuse(const FusionComponents& c, const FragmentIdSet& seeds, const PitState& state, bool maxnorm,
                  bool flat) {
  const PitTransformed ego = pit_transform(c.ego.scores, seeds, c.ego_candidates, state.agreement_top_k, maxnorm);
  const PitTransformed lex = pit_transform(c.bm25.scores, seeds, c.bm25_candidates, state.agreement_top_k, maxnorm);

  ScoreMap fused;
  auto fuse = [&](const FragmentId& id) {
    if (fused.contains(id)) return;
    double value = state.blend * score_or_zero(ego.values, id) + (1.0 - state.blend) * score_or_zero(lex.values, id);
    if (ego.top.contains(id) && lex.top.contains(id)) value += state.agreement_bonus;
    fused[id] = value;
  };
  for (const auto& [id, v] : ego.values) fuse(id);
  for (const auto& [id, v] : lex.values) fuse(id);

  if (flat) {
    double m = 0.0;
    for (const auto& [id, v] : fused) {
      if (v > m) m = v;
    }
    if (m > 0.0) {
      for (auto& [id, v] : fused) v /= m;
    }
    for (const auto& s : seeds) fused[s] = 1.0;
  } else {
    std::vector<double> ref;
    for (const auto& [id, s] : c.ego.scores) {
      if (s > 0.0 && !seeds.contains(id) && c.ego_candidates.contains(id)) ref.push_back(s);
    }
    std::sort(ref.begin(), ref.end());
    std::vector<RankedPair> order;
    for (const auto& [id, v] : fused) {
      if (v > 0.0) order.push_back({id, v});
    }
    sort_ranking(order);
    ScoreMap shaped;
    const std::size_t n = order.size();
    const std::size_t m = ref.size();
    if (m == 0) {
      for (const auto& p : order) shaped[p.id] = p.score;
    } else if (n == 1) {
      shaped[order.front().id] = ref[m - 1];
    } else {
      for (std::size_t first = 0; first < n;) {
        std::size_t last = first;
        while (last + 1 < n && order[last + 1].score == order[first].score) ++last;
        const double q =
            (static_cast<double>(n - 1) - static_cast<double>(first + last) / 2.0) / static_cast<double>(n - 1);
        auto index = static_cast<std::size_t>(std::floor(q * static_cast<double>(m - 1) + 0.5));
        index = std::min(index, m - 1);
        for (std::size_t k = first; k <= last; ++k) shaped[order[k].id] = ref[index];
        first = last + 1;
      }
    }
    for (const auto& s : seeds) {
      auto it = c.ego.scores.find(s);
      if (it != c.ego.scores.end()) shaped[s] = it->second;
    }
    fused = std::move(shaped);
  }
  return fused;
}

ScoredRun finish_fused_run(FusionComponents components, ScoreMap fused, const std::vector<Fragment>& fragments,
                           const FragmentIdSet& seeds) {
  FragmentIdSet united = components.ego_candidates;
  united.insert(components.bm25_candidates.begin(), components.bm25_candidates.end());
  const std::vector<Fragment> pool = fragments_in_set(fragments, united);
  ScoredRun run;
  run.candidates = candidate_fragments(pool, seeds, fused, components.ego.graph);
  run.graph = std::move(components.ego.graph);
  run.scores = std::move(fused);
  run.admission = components.ego.admission;
  run.graph_build_ms = components.ego.graph_build_ms;
  return run;
}

// ---------------------------------------------------------------------------
// Candidates and subsets
// ---------------------------------------------------------------------------

std::vector<Fragment> candidate_fragments(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                                          const ScoreMap& scores, const ProjectGraph& graph) {
  StringSet changed_files;
  StringSet changed_stems;
  for (const auto& s : seeds) {
    if (changed_files.insert(s.path()).second) changed_stems.insert(name_parts(s.path()).stem);
  }

  StringSet strong;
  StringMap<std::uint64_t> generic_count;
  const auto& nodes = *graph.nodes;
  for (const auto& e : graph.edges) {
    const bool generic = e.category == EdgeCategory::ConfigGeneric;
    if (!generic && e.category != EdgeCategory::Semantic && e.category != EdgeCategory::Config) continue;
    const std::string& a = nodes[e.source].path();
    const std::string& b = nodes[e.target].path();
    const bool ca = changed_files.contains(a);
    const bool cb = changed_files.contains(b);
    if (ca == cb) continue;
    const std::string& partner = ca ? b : a;
    if (generic) {
      ++generic_count[partner];
    } else {
      strong.insert(partner);
    }
  }
  StringSet excluded;
  const auto& code_ext = code_extensions();
  for (const auto& [path, count] : generic_count) {
    if (strong.contains(path) || changed_files.contains(path) || count > 1) continue;
    const PathNameParts parts = name_parts(path);
    if (!parts.extension) continue;
    if (!code_ext.contains("." + *parts.extension)) continue;
    if (changed_stems.contains(parts.stem)) continue;
    excluded.insert(path);
  }

  // Filter by reference and copy only the survivors.
  std::vector<const Fragment*> kept;
  for (const auto& f : fragments) {
    if (!excluded.empty() && excluded.contains(f.id.path())) continue;
    if (is_seeded_or_scored(f, seeds, scores)) kept.push_back(&f);
  }

  StringMap<std::vector<std::pair<std::uint32_t, std::uint32_t>>> spans;
  for (const Fragment* f : kept) {
    if (seeds.contains(f->id)) spans[f->id.path()].emplace_back(f->id.start_line(), f->id.end_line());
  }
  if (!spans.empty()) {
    std::erase_if(kept, [&](const Fragment* f) {
      if (seeds.contains(f->id) || is_signature_kind(f->kind)) return false;
      auto it = spans.find(f->id.path());
      if (it == spans.end()) return false;
      const auto s = f->id.start_line();
      const auto e = f->id.end_line();
      for (const auto& [a, b] : it->second) {
        if (a <= s && e <= b && (a < s || e < b)) return true;
      }
      return false;
    });
  }
  return cap_fragments_per_file(copy_fragments(kept), seeds, scores);
}

bool score_order(const Fragment& x, const Fragment& y, const ScoreMap& scores) {
  auto c = std::strong_order(score_or_zero(scores, x.id), score_or_zero(scores, y.id));
  if (c != 0) return c > 0;
  return x.id < y.id;
}

std::vector<Fragment> cap_fragments_per_file(std::vector<Fragment> fragments, const FragmentIdSet& keep_whole,
                                             const ScoreMap& scores) {
  const std::size_t cap = filtering_params().per_file_fragment_cap;
  StringSet kept_files;
  for (const auto& id : keep_whole) kept_files.insert(id.path());
  std::vector<Fragment> out;
  StringMap<std::vector<Fragment>> groups;
  for (auto& f : fragments) {
    if (kept_files.contains(f.id.path())) {
      out.push_back(std::move(f));
    } else {
      groups[f.id.path()].push_back(std::move(f));
    }
  }
  for (auto& [path, group] : groups) {
    if (group.size() > cap) {
      std::stable_sort(group.begin(), group.end(),
                       [&](const Fragment& a, const Fragment& b) { return score_order(a, b, scores); });
      group.resize(cap);
    }
    for (auto& f : group) out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
  return out;
}

std::vector<Fragment> retain_seeded_or_scored(std::vector<Fragment> fragments, const FragmentIdSet& seeds,
                                              const ScoreMap& scores) {
  std::erase_if(fragments, [&](const Fragment& f) { return !is_seeded_or_scored(f, seeds, scores); });
  return fragments;
}

std::vector<Fragment> fragments_in_set(const std::vector<Fragment>& fragments, const FragmentIdSet& ids) {
  std::vector<Fragment> out;
  if (ids.empty()) return out;
  for (const auto& f : fragments) {
    if (ids.contains(f.id)) out.push_back(f);
  }
  return out;
}

}  // namespace vornask
