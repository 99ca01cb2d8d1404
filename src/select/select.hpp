// Budgeted selection of the scored fragments of one run: a core step (the
// submodular lazy greedy over utility per token, or the calibrated Boltzmann
// fill), then coherence (definitions reached through semantic edges) and
// rescue (strong fragments of files not yet represented).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/interval.hpp"
#include "base/types.hpp"
#include "config/effective_config.hpp"

namespace vornask {

// The greedy stops once the best density left falls below tau times the best
// seen; a run with scope paths goes on to lower densities than one without.
inline constexpr double kDefaultTau = 0.05;
inline constexpr double kUnscopedDefaultTau = 0.12;

struct ProjectGraph;  // graph.hpp
struct Need;          // utility/needs.hpp

// Fragment id to a score: relevance, or the seed weights of the changed lines (as in graph.hpp).
using ScoreMap = std::unordered_map<FragmentId, double, FragmentIdHash>;
using PathSet = StringSet;
// Changed file's path to its tier (0 code, 1 test, 2 config/docs, 3 mechanical or layout, 4 generated).
using TierMap = StringMap<std::uint8_t>;
using PriorFactorMap = StringMap<double>;
// Changed fragment's id to its excerpt.
using ExcerptMap = std::unordered_map<FragmentId, Fragment, FragmentIdHash>;

// What a selection core returns.
struct CoreSelection {
  std::vector<Fragment> fragments;  // in acceptance order
  FragmentIdSet core_ids;           // stand-ins placed for changed fragments (empty under Boltzmann)
  std::uint64_t greedy_iters = 0;
  double stopping_certificate = 0.0;
  std::uint32_t tokens_used = 0;
};

// Inputs of one selection; null pointers read as empty (or absent, for the
// optional graph and scope sets). Nothing is modified.
struct SelectionInputs {
  // The repository root the fragment paths are under (may be empty): the
  // path rules (prior factors, test files) look at the root-relative path, so
  // that directories above the repository do not count.
  std::string root;
  const std::vector<Fragment>* fragments = nullptr;   // every fragment of the run (rescue draws from it)
  const std::vector<Fragment>* candidates = nullptr;  // the scored candidates
  const ProjectGraph* graph = nullptr;
  const ScoreMap* relevance = nullptr;
  const PathSet* scope_paths = nullptr;        // admission scope of the scoring
  const PathSet* extra_scope_paths = nullptr;  // second scope set, restricts the greedy's alternatives
  const FragmentIdSet* changed_ids = nullptr;
  const std::vector<Need>* needs = nullptr;
  const ExcerptMap* excerpts = nullptr;
  const TierMap* tiers = nullptr;
  const ScoreMap* line_weights = nullptr;
  std::optional<double> tau;
  std::uint32_t budget = 0;
  bool boltzmann = false;  // objective "boltzmann_modular" instead of "submodular"
  // The run's shares of the budget, as its effective configuration read them.
  SelectionFractions shares;
  RescueParams rescue;
};

struct SelectionOutcome {
  std::vector<Fragment> fragments;  // core, then coherence additions, then rescue additions
  FragmentIdSet core_ids;
  std::uint64_t greedy_iters = 0;
  double stopping_certificate = 0.0;
  double tau = 0.0;     // the effective tau
  bool scoped = false;  // scope_paths was present
};

SelectionOutcome run_selection(const SelectionInputs& in);

// Prior factor of a path under the submodular objective: 0.1 for generated
// trees, 0.15 for examples, docs, vendored code and the like, else 1.0.
double path_prior_factor(std::string_view path);

// ---- calibrated Boltzmann objective ----------------------------------------

struct BoltzmannInputs {
  const std::vector<Fragment>* candidates = nullptr;
  const FragmentIdSet* changed_ids = nullptr;
  const ScoreMap* relevance = nullptr;
  std::uint32_t budget = 0;
};

// One greedy fill at a given beta.
CoreSelection boltzmann_evaluate(const BoltzmannInputs& in, double beta);
// Calibrates beta by geometric bisection and returns the fill at that beta;
// `beta_out` (when given) receives the chosen beta and `evaluations` the number of fills made.
CoreSelection boltzmann_select(const BoltzmannInputs& in, double* beta_out = nullptr,
                               std::uint32_t* evaluations = nullptr);

// ---- submodular core --------------------------------------------------------

struct NeedKey {
  std::string kind;
  std::string name;
  bool operator==(const NeedKey&) const = default;
};
struct NeedKeyView {
  std::string_view kind;
  std::string_view name;
  // The key's hash when already known (`hashed`), so a lookup need not work it out.
  std::size_t hash = 0;
  bool hashed = false;
};
// Transparent, so that lookups by view allocate nothing.
struct NeedKeyHash {
  using is_transparent = void;
  std::size_t operator()(const NeedKey& k) const noexcept { return (*this)(NeedKeyView{k.kind, k.name}); }
  std::size_t operator()(const NeedKeyView& k) const noexcept;
};
struct NeedKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a.kind) == std::string_view(b.kind) && std::string_view(a.name) == std::string_view(b.name);
  }
};
using NeedMap = std::unordered_map<NeedKey, double, NeedKeyHash, NeedKeyEq>;

struct UtilityState {
  NeedMap coverage;
  NeedMap need_weights;
  PathSet changed_dirs;
  PriorFactorMap prior_factors;
  double total = 0.0;
  double eta = 0.2;
  double structural_bonus_weight = 0.1;
  double r_cap = 1.0;
  double proximity_decay = 0.3;
  // Sum over the needs of min(coverage, 1): it depends on the state alone, so
  // it is kept until the next commit instead of being summed per candidate.
  mutable double covered_cache = 0.0;
  mutable bool covered_valid = false;
};

struct SelectionState {
  std::vector<Fragment> selected;
  IntervalIndex intervals;
  UtilityState utility;
  FragmentIdSet stand_in_ids;
  std::uint32_t remaining = 0;
};

struct CoverageUpdate {
  NeedKey key;
  double value = 0.0;
  double weight = 0.0;
};

struct UtilityGain {
  std::vector<CoverageUpdate> updates;
  double need_gain = 0.0;
  double relatedness_term = 0.0;
  double structural_term = 0.0;
  double value() const { return need_gain + relatedness_term + structural_term; }
};

struct CoreInputs {
  const std::vector<Fragment>* candidates = nullptr;
  std::string root;                  // as in SelectionInputs
  const FragmentIdSet* changed_ids = nullptr;
  const ScoreMap* relevance = nullptr;
  const std::vector<Need>* needs = nullptr;
  double tau = kUnscopedDefaultTau;
  std::uint32_t budget = 0;
  const PriorFactorMap* prior_factors = nullptr;
  const ExcerptMap* excerpts = nullptr;
  const PathSet* scope_paths = nullptr;
  const PathSet* extra_scope_paths = nullptr;
  const TierMap* tiers = nullptr;
  const ScoreMap* line_weights = nullptr;
  SelectionFractions shares;
};

CoreSelection select_core(const CoreInputs& in);

// `r_cap_min` floors the cap when a single fragment is scored.
SelectionState relevance_cap(const FragmentIdSet& changed_ids, const ScoreMap& relevance, std::uint32_t budget,
                             const PriorFactorMap& prior_factors, double r_cap_min = SelectionFractions{}.r_cap_min);
// Strength with which need `n` is met by fragment `f` (0 when not at all).
double match_strength(const Need& n, const Fragment& f);
UtilityGain candidate_utility(const Fragment& f, const std::vector<Need>& needs, const UtilityState& u, bool commit,
                              double score);
double candidate_density(const Fragment& f, const std::vector<Need>& needs, const UtilityState& u, double score);
void commit_candidate(const Fragment& f, const std::vector<Need>& needs, UtilityState& u, double score);
double state_utility(const UtilityState& u);

// ---- placement of the changed fragments -------------------------------------

struct PlacementInputs {
  const std::vector<Fragment>* core = nullptr;  // changed candidates, in the core's order
  const ScoreMap* relevance = nullptr;
  const std::vector<Need>* needs = nullptr;
  std::uint32_t budget = 0;
  const ExcerptMap* substitutes = nullptr;
  const ExcerptMap* excerpts = nullptr;
  const TierMap* tiers = nullptr;
  const ScoreMap* line_weights = nullptr;
  SelectionFractions shares;  // the core and per-file shares of `budget`
};

// Places the changed fragments (or smaller stand-ins) into `state`; returns
// the ids of the changed fragments it handled.
FragmentIdSet place_core_fragments(const PlacementInputs& in, SelectionState& state);

// The changed fragment cut to the lines that fit `limit` tokens (each line
// costs its tokens plus one), with a marker naming the left-out lines.
Fragment truncated_excerpt(const Fragment& k, std::uint32_t limit);

}  // namespace vornask
