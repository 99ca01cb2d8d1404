// Run configuration: the typed environment readers, the operating-parameter
// records (process-wide ones read once, per-run ones read at each use), the
// declared variable names with the strict check, and the effective
// configuration document with the provenance header built from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "config/env.hpp"
#include "config/limits.hpp"
#include "base/types.hpp"

namespace vornask {

// The version of the edge-weight table (the rows of edges/builders.def),
// reported under "profiles" as "edge_weights".
inline constexpr std::string_view EDGE_WEIGHTS_PROFILE = "v2-2026-09-16";

// ---------------------------------------------------------------------------
// Process-wide records, read once on first use
// ---------------------------------------------------------------------------

struct PprParams {
  double alpha;                 // VORNASK_OP_PPR_ALPHA, kDefaultAlpha, [0.0001, 0.9999]
  double default_seed_weight;   // 0.1
  std::uint64_t push_per_node;  // 100
  std::uint64_t push_cap;       // 2,000,000
  double epsilon;               // 0.0001
  double forward_blend;         // VORNASK_OP_PPR_FORWARD_BLEND, 0.4, [0, 1]
};

struct UtilityParams {
  double eta;                      // 0.2
  double structural_bonus_weight;  // 0.1
  double r_cap_sigma;              // 2.0
  double proximity_decay;          // 0.3
};

struct FilteringParams {
  double proximity_weight;                  // 0.04
  double proximity_half_decay;              // 50.0
  double definition_proximity_half_decay;   // 5.0
  std::uint64_t reserved_count;             // 2
  std::uint64_t per_file_fragment_cap;      // 30
};

struct NeedsParams {
  std::uint64_t min_name_len;          // 3
  std::uint64_t min_config_token_len;  // 5
  // The eighteen fixed weights, in order.
  double local_definition_weight;      // 0.9
  double call_definition_weight;       // 1.0
  double signature_weight;             // 0.7
  double impact_weight;                // 0.8
  double invariant_weight;             // 0.85
  double test_weight;                  // 0.6
  double config_background_weight;     // 0.2
  double line_background_weight;       // 0.3
  double fallback_definition_weight;   // 0.5
  double candidate_definition_weight;  // 0.5
  double symbol_exact_relatedness;     // 1.0
  double symbol_partial_relatedness;   // 0.5
  double symbol_weak_relatedness;      // 0.3
  double impact_same_file_relatedness; // 0.15
  double impact_identifier_relatedness;// 0.8
  double signature_symbol_relatedness; // 0.7
  double test_match_relatedness;       // 0.6
  double identifier_match_relatedness; // 0.3
  double min_rel_for_bonus;            // VORNASK_MIN_REL_FOR_BONUS, 0.03, [0, 1]
  double relatedness_bonus;            // VORNASK_RELATEDNESS_BONUS, 0.25, [0, 1]
};

struct PitParams {
  double blend;                    // 0.65, [0, 1]
  double agreement_bonus;          // 0.1, [0, 1]
  std::uint64_t agreement_top_k;   // 20, at least 1
};

struct EgoParams {
  double identifier_overlap_epsilon;      // VORNASK_EGO_LEXICAL_EPS, 0.1, [0, 1]
  std::uint64_t identifier_overlap_cap;   // 10
  double per_hop_decay;                   // VORNASK_EGO_PER_HOP_DECAY, 0.5, [0.0001, 0.9999]
};

struct OperatingLimits {
  std::uint64_t max_file_bytes;               // 100,000
  std::uint64_t max_changed_file_bytes;       // 5,000,000
  std::uint64_t max_fragments_per_file;       // VORNASK_MAX_FRAGMENTS, 200
  std::uint64_t generated_file_fragment_cap;  // 5
  std::uint64_t excerpt_max_lines;            // 30
  std::uint64_t heavy_builder_fragment_limit; // 2,000
  std::uint64_t structural_discovery_count;   // 3
  std::uint32_t fragment_token_overhead;      // 40
};

// Fresh reads of the environment (the builders of the records below).
PprParams ppr_params_from_env();
UtilityParams utility_params_from_env();
FilteringParams filtering_params_from_env();
NeedsParams relatedness_params_from_env();
PitParams pit_params_from_env();
double rrf_k_from_env();
EgoParams ego_params_from_env();
OperatingLimits max_fragments_from_env();
double token_safety_factor_from_env();

// The process-wide records: built by the first caller, never rebuilt.
const PprParams& ppr_params();
const UtilityParams& utility_params();
const FilteringParams& filtering_params();
const NeedsParams& needs_params();
const PitParams& pit_params();
double rrf_k();
const EgoParams& ego_params();
const OperatingLimits& operating_limits();
double token_safety_factor();

// ---------------------------------------------------------------------------
// Per-use parameters, read again at every call
// ---------------------------------------------------------------------------

struct BoltzmannParams {
  double bracket_low;            // 1e-6
  double bracket_high;           // 1.0
  double calibration_tolerance;  // 0.05, [0, 1]
  std::uint32_t bisect_iters;    // 24; 0 gives 1
};
BoltzmannParams boltzmann_params();

// A scoring mode, by its row in the mode table of the rank layer, which
// names the modes and builds their scorers; below it a mode is only carried.
struct ScoringMode {
  std::uint8_t code = 0;
  friend bool operator==(ScoringMode, ScoringMode) = default;
};

// PageRank's alpha when the call gives none, and VORNASK_OP_PPR_ALPHA's default.
inline constexpr double kDefaultAlpha = env_default(EnvVar::OpPprAlpha);

struct ScoringParams {
  std::uint64_t bm25_discovery_top_k;
  std::uint64_t graph_depth;
  double alpha;
  ScoringMode mode;
  bool boltzmann_objective;
};
// What a mode sets of its scoring parameters whatever the environment says;
// an unset field comes from its variable.
struct ModeFixedParams {
  std::optional<std::uint64_t> graph_depth = std::nullopt;           // VORNASK_OP_GRAPH_DEPTH, 2
  std::optional<std::uint64_t> bm25_discovery_top_k = std::nullopt;  // VORNASK_BM25_DISCOVERY_TOP_K, 1
};
// The run's scoring parameters for a mode with those fixed ones; the pipeline
// then puts the call's alpha in.
ScoringParams scoring_params_from_env(ScoringMode mode, const ModeFixedParams& fixed);

// VORNASK_MAX_EDGES_PER_NODE; unset, invalid or 0 gives 64.
std::uint64_t max_edges_per_node();

// The selection's shares of its budget; a run reads them once, with its
// effective configuration, and the selection takes them from there.
struct SelectionFractions {
  double core_budget_fraction = env_default(EnvVar::OpSelectionCoreBudgetFraction);
  double r_cap_min = env_default(EnvVar::OpSelectionRCapMin);
  double per_file_budget_fraction = env_default(EnvVar::OpSelectionPerFileBudgetFraction);
};
SelectionFractions selection_fractions_from_env();

struct RescueParams {
  double budget_fraction = env_default(EnvVar::OpRescueBudgetFraction);
  double min_score_percentile = env_default(EnvVar::OpRescueMinScorePercentile);
};
RescueParams rescue_params_from_env();

// On unless VORNASK_FILE_ADMISSION is exactly "0".
bool file_admission_enabled();
// On unless VORNASK_NO_COMMIT_SIGNAL is exactly "1".
bool commit_signal_enabled();
// VORNASK_PIT_SHAPE ("quantile") and VORNASK_PIT_TRANSFORM ("percentile").
std::string pit_shape_from_env();
std::string pit_transform_from_env();
// True when VORNASK_PROVENANCE is exactly "full".
bool provenance_full();

// ---------------------------------------------------------------------------
// Declared names and the strict check
// ---------------------------------------------------------------------------

// Sorted byte-wise, searched by exact comparison.
using DeclaredEnvSet = std::set<std::string_view>;
// Every name of the variable table (config/env_vars.hpp).
const DeclaredEnvSet& declared_env_vars();
// The table's Recorded rows: the parameters the effective configuration
// lists as overrides.
const DeclaredEnvSet& recorded_env_vars();
bool is_recorded_env_var(std::string_view name);

// A snapshot of the process environment, walked one (name, value) at a time.
class EnvIter {
 public:
  EnvIter();
  // Name and value, both raw bytes; nothing at the end.
  std::optional<std::pair<std::string, std::string>> next();

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::size_t pos_ = 0;
};

// The next variable named "VORNASK_..." that is not declared; nothing at the end.
std::optional<std::string> next_undeclared_env_override(EnvIter& env, const DeclaredEnvSet& declared);

// With VORNASK_EVAL_STRICT exactly "1": fails while any undeclared VORNASK_
// variable is set, naming them all.
Result<void> strict_env_check();

// ---------------------------------------------------------------------------
// Effective configuration and provenance header
// ---------------------------------------------------------------------------

inline constexpr std::string_view EFFECTIVE_CONFIG_SCHEMA = "vornask.effective_config.v1";
inline constexpr std::string_view PROVENANCE_SCHEMA = "vornask.provenance.v1";
inline constexpr std::string_view ENGINE_NAME = "vornask";
// The engine's version and its 40-digit build identifier.
std::string_view engine_version();
std::string_view engine_build();

struct EffectiveConfig {
  std::string schema{EFFECTIVE_CONFIG_SCHEMA};
  std::string scoring;
  std::string objective;
  double alpha = 0;
  std::uint64_t graph_depth = 0;
  std::uint64_t bm25_discovery_top_k = 0;
  bool file_admission = true;
  bool commit_signal = true;
  ResourceLimits resources;
  SelectionFractions selection{};
  RescueParams rescue{};
  struct Boltzmann {
    double calibration_tolerance = 0;
    std::uint32_t bisect_iters = 0;
  } boltzmann;
  struct Ego {
    double identifier_overlap_epsilon = 0;
    double per_hop_decay = 0;
  } ego;
  double rrf_k = 0;
  struct Pit {
    double blend = 0;
    double agreement_bonus = 0;
    std::uint64_t agreement_top_k = 0;
    std::string shape;
    std::string transform;
  } pit;
  struct Ppr {
    double alpha = 0;
    double forward_blend = 0;
  } ppr;
  UtilityParams utility{};
  struct Filtering {
    double proximity_half_decay = 0;
    double definition_proximity_half_decay = 0;
  } filtering;
  struct Needs {
    double min_rel_for_bonus = 0;
    double relatedness_bonus = 0;
  } needs;
  struct Tokenizer {
    std::string id = "o200k_base";
    double safety_factor = 1.0;
  } tokenizer;
  struct Profiles {
    std::string scoring = "v5-2026-08-19";
    std::string edge_weights{EDGE_WEIGHTS_PROFILE};
    std::string parser = "v1-2026-09-02";
  } profiles;
  // Set variables of the recorded list, by name.
  std::map<std::string, std::string> overrides;

  // The document "vornask.effective_config.v1" as an ordered JSON value.
  nlohmann::ordered_json to_json() const;
  // Compact JSON text of to_json(): doubles shortest round-trip ("60.0"),
  // non-finite as null.
  std::string serialize() const;
};

// `scoring` is the name of the parameters' mode.
EffectiveConfig effective_config_from_env(const ScoringParams& params, std::string_view scoring,
                                          std::uint64_t timeout_secs);

// What a run analysed: the range text, the two sides and whether the working
// tree is the new side.
struct ProvenanceInput {
  std::optional<std::string> diff_range;
  std::optional<std::string> base;
  std::optional<std::string> head;
  bool working_tree = false;
};

struct SelectionSummary {
  std::uint32_t budget_tokens = 0;
  std::optional<std::uint32_t> budget_requested;
  double tau = 0;
  std::string gate;
};

struct ProvenanceHeader {
  bool full = false;
  std::string schema{PROVENANCE_SCHEMA};
  std::string engine_name{ENGINE_NAME};
  std::string engine_version;
  std::string engine_build;
  ProvenanceInput input;
  std::string effective_config_hash;
  std::optional<EffectiveConfig> effective_config;
  std::optional<SelectionSummary> selection;
  std::optional<ResourceLimits> resource_limits;

  // The "vornask.provenance.v1" object, keys in document order.
  nlohmann::ordered_json to_json() const;
};

// 16 lower-case hex digits of 64-bit FNV-1a over the configuration's
// serialized text with its overrides emptied.
std::string effective_config_hash(const EffectiveConfig& config);

ProvenanceHeader provenance_header(const EffectiveConfig& config, const ProvenanceInput& input,
                                   std::optional<SelectionSummary> selection);

// Sets `key` to the number; an existing key keeps its position.
void json_entry_u64(nlohmann::ordered_json& object, std::string_view key, std::uint64_t value);
void json_entry_usize(nlohmann::ordered_json& object, std::string_view key, std::size_t value);

}  // namespace vornask
