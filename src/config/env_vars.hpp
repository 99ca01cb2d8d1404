// The environment variables the engine knows, once: each row's name, how it
// is read, its default and whether the effective configuration records it.
// The declared set the strict check accepts, the recorded list and the typed
// reads by row all come from this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornask {

// How a row's value is read (the readers of config/env.hpp).
enum class EnvRead : std::uint8_t {
  // The default comes from the row's `text` member, not `number`. Only env_string accepts this
  // kind; env_count and env_real treat such a row as a programming fault and throw
  // std::logic_error.
  Text,           // the value as it stands (env_string_or)
  // Zero is a real setting here: VORNASK_OP_GRAPH_DEPTH set to "0" gives depth 0, not its default
  // of 2. Text that is not plain unsigned decimal, such as "-1" or "2.5", gives the default.
  Count,          // unsigned decimal, 0 taken (env_usize)
  // Zero cannot be used to switch a limit off or to set it to nothing: VORNASK_MAX_EDGES_PER_NODE
  // set to "0" gives 64, just as if it were unset.
  PositiveCount,  // unsigned decimal, 0 gives the default (env_u64_or)
  // There is no upper bound. A negative, infinite or NaN value is not taken, so the row's default
  // applies instead of some nearest allowed number.
  NonNegative,    // +0, -0 or a positive finite decimal (env_f64_checked)
  // The two ends behave differently, because the sign check comes before the clamp. With
  // VORNASK_OP_PPR_FORWARD_BLEND, "1.5" is taken and clamped to 1, while "-0.5" is refused and
  // gives the default 0.4.
  Fraction,       // as NonNegative, clamped to [0, 1] (env_f64)
  // Keeps the result strictly between 0 and 1. For VORNASK_OP_PPR_ALPHA, "0" passes the check and
  // becomes 0.0001, "1" becomes 0.9999, and "-1" is refused and gives 0.6.
  OpenUnit,       // as NonNegative, clamped to [0.0001, 0.9999] (env_f64_unit)
  // env_count, env_real and env_string all throw std::logic_error for such a row, so its code
  // fetches the value by env_name instead. The row may still carry a numeric default, as
  // VORNASK_RRF_K does with 60, which env_default returns.
  Own,            // a syntax of its own, read by the code that uses it
};

// Whether a set variable is listed under the effective configuration's
// "overrides" (Recorded) or only tolerated by a strict run (Declared).
enum class EnvRecord : std::uint8_t { Recorded, Declared };

// A row's default: a number for the numeric readers, a text for Text.
struct EnvDefault {
  // Count defaults are held as double too, which is exact for integers up to 2^53; the largest in
  // the table is 268435456. It stays 0 when the default is a text, so env_default on a Text row,
  // or on an Own row given "", returns 0 without any error.
  double number = 0;
  // Empty when the default is a number. It is a view, so what it points to must outlive the table;
  // the string literals used in the rows do.
  std::string_view text;
  constexpr EnvDefault() = default;
  constexpr EnvDefault(double v) : number(v) {}
  // An exact match for integer literals. Without it a default of 0 would be ambiguous, since a
  // literal 0 converts equally well to double and to a null `const char*`. A literal too large for
  // int is ambiguous between int and double, so write it with a decimal point.
  constexpr EnvDefault(int v) : number(v) {}
  // The pointer must not be null, because string_view measures its length from it. Passing "" is
  // fine and leaves both members at their empty values.
  constexpr EnvDefault(const char* t) : text(t) {}
};

// enumerator, name, reader, default, record. Own rows with no default give
// "" (their code holds what unset means).
#define VORNASK_ENV_VARS(X)                                                                            \
  X(Bm25DiscoveryTopK, "VORNASK_BM25_DISCOVERY_TOP_K", Count, 1, Recorded)                             \
  X(DisableBuilders, "VORNASK_DISABLE_BUILDERS", Own, "", Recorded)                                    \
  X(EgoLexicalEps, "VORNASK_EGO_LEXICAL_EPS", Fraction, 0.1, Recorded)                                 \
  X(EgoPerHopDecay, "VORNASK_EGO_PER_HOP_DECAY", OpenUnit, 0.5, Recorded)                              \
  X(FileAdmission, "VORNASK_FILE_ADMISSION", Own, "", Recorded)                                        \
  X(MaxCandidateFiles, "VORNASK_MAX_CANDIDATE_FILES", PositiveCount, 200000, Recorded)                 \
  X(MaxEdgeContributions, "VORNASK_MAX_EDGE_CONTRIBUTIONS", PositiveCount, 20000000, Recorded)         \
  X(MaxEdgesPerNode, "VORNASK_MAX_EDGES_PER_NODE", PositiveCount, 64, Recorded)                        \
  X(MaxFragments, "VORNASK_MAX_FRAGMENTS", PositiveCount, 200, Recorded)                               \
  X(MaxNeeds, "VORNASK_MAX_NEEDS", PositiveCount, 4000, Recorded)                                      \
  X(MaxSourceBytes, "VORNASK_MAX_SOURCE_BYTES", PositiveCount, 268435456, Recorded)                    \
  X(MinRelForBonus, "VORNASK_MIN_REL_FOR_BONUS", Fraction, 0.03, Recorded)                             \
  X(NoCommitSignal, "VORNASK_NO_COMMIT_SIGNAL", Own, "", Recorded)                                     \
  X(Objective, "VORNASK_OBJECTIVE", Own, "", Recorded)                                                 \
  X(OpBoltzmannBisectIters, "VORNASK_OP_BOLTZMANN_BISECT_ITERS", Own, 24, Recorded)                    \
  X(OpBoltzmannCalibrationTolerance, "VORNASK_OP_BOLTZMANN_CALIBRATION_TOLERANCE", Fraction, 0.05,     \
    Recorded)                                                                                          \
  X(OpFilteringDefinitionProximityHalfDecay, "VORNASK_OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY",   \
    NonNegative, 5.0, Recorded)                                                                        \
  X(OpFilteringProximityHalfDecay, "VORNASK_OP_FILTERING_PROXIMITY_HALF_DECAY", NonNegative, 50.0,     \
    Recorded)                                                                                          \
  X(OpGraphDepth, "VORNASK_OP_GRAPH_DEPTH", Count, 2, Recorded)                                        \
  X(OpPprAlpha, "VORNASK_OP_PPR_ALPHA", OpenUnit, 0.6, Recorded)                                       \
  X(OpPprForwardBlend, "VORNASK_OP_PPR_FORWARD_BLEND", Fraction, 0.4, Recorded)                        \
  X(OpRescueBudgetFraction, "VORNASK_OP_RESCUE_BUDGET_FRACTION", Fraction, 0.05, Recorded)             \
  X(OpRescueMinScorePercentile, "VORNASK_OP_RESCUE_MIN_SCORE_PERCENTILE", Fraction, 0.8, Recorded)     \
  X(OpSelectionCoreBudgetFraction, "VORNASK_OP_SELECTION_CORE_BUDGET_FRACTION", Fraction, 0.4,         \
    Recorded)                                                                                          \
  X(OpSelectionPerFileBudgetFraction, "VORNASK_OP_SELECTION_PER_FILE_BUDGET_FRACTION", Fraction, 0.25, \
    Recorded)                                                                                          \
  X(OpSelectionRCapMin, "VORNASK_OP_SELECTION_R_CAP_MIN", Fraction, 0.01, Recorded)                    \
  X(OpUtilityEta, "VORNASK_OP_UTILITY_ETA", NonNegative, 0.2, Recorded)                                \
  X(OpUtilityProximityDecay, "VORNASK_OP_UTILITY_PROXIMITY_DECAY", NonNegative, 0.3, Recorded)         \
  X(OpUtilityRCapSigma, "VORNASK_OP_UTILITY_R_CAP_SIGMA", NonNegative, 2.0, Recorded)                  \
  X(OpUtilityStructuralBonusWeight, "VORNASK_OP_UTILITY_STRUCTURAL_BONUS_WEIGHT", NonNegative, 0.1,    \
    Recorded)                                                                                          \
  X(PitAgreementBonus, "VORNASK_PIT_AGREEMENT_BONUS", Fraction, 0.1, Recorded)                         \
  X(PitAgreementTopK, "VORNASK_PIT_AGREEMENT_TOP_K", Own, 20, Recorded)                                \
  X(PitBlend, "VORNASK_PIT_BLEND", Fraction, 0.65, Recorded)                                           \
  X(PitShape, "VORNASK_PIT_SHAPE", Text, "quantile", Recorded)                                         \
  X(PitTransform, "VORNASK_PIT_TRANSFORM", Text, "percentile", Recorded)                               \
  X(RelatednessBonus, "VORNASK_RELATEDNESS_BONUS", Fraction, 0.25, Recorded)                           \
  X(RrfK, "VORNASK_RRF_K", Own, 60.0, Recorded)                                                        \
  X(TestDeadlineAfterPolls, "VORNASK_TEST_DEADLINE_AFTER_POLLS", Own, "", Recorded)                    \
  X(TestDeadlineExpired, "VORNASK_TEST_DEADLINE_EXPIRED", Own, "", Recorded)                           \
  X(TokenSafetyFactor, "VORNASK_TOKEN_SAFETY_FACTOR", Own, 1.0, Recorded)                              \
  X(AllowedPaths, "VORNASK_ALLOWED_PATHS", Own, "", Declared)                                          \
  X(BenchTimeoutSec, "VORNASK_BENCH_TIMEOUT_SEC", Own, "", Declared)                                   \
  X(BuildSha, "VORNASK_BUILD_SHA", Own, "", Declared)                                                  \
  X(CacheDir, "VORNASK_CACHE_DIR", Own, "", Declared)                                                  \
  X(ConfigDir, "VORNASK_CONFIG_DIR", Own, "", Declared)                                                \
  X(DirIgnore, "VORNASK_DIR_IGNORE", Own, "", Declared)                                                \
  X(DirWhitelist, "VORNASK_DIR_WHITELIST", Own, "", Declared)                                          \
  X(DumpDir, "VORNASK_DUMP_DIR", Own, "", Declared)                                                    \
  X(DumpScores, "VORNASK_DUMP_SCORES", Own, "", Declared)                                              \
  X(EvalStrict, "VORNASK_EVAL_STRICT", Own, "", Declared)                                              \
  X(IgnoreRelpath, "VORNASK_IGNORE_RELPATH", Own, "", Declared)                                        \
  X(McpLegacyTools, "VORNASK_MCP_LEGACY_TOOLS", Own, "", Declared)                                     \
  X(NoMarker, "VORNASK_NO_MARKER", Own, "", Declared)                                                  \
  X(ProbeMode, "VORNASK_PROBE_MODE", Own, "", Declared)                                                \
  X(ProbeTau, "VORNASK_PROBE_TAU", Own, "", Declared)                                                  \
  X(Provenance, "VORNASK_PROVENANCE", Own, "", Declared)                                               \
  X(ProvenanceDump, "VORNASK_PROVENANCE_DUMP", Own, "", Declared)                                      \
  X(RandomBaselineSeed, "VORNASK_RANDOM_BASELINE_SEED", Own, "", Declared)                             \
  X(Scoring, "VORNASK_SCORING", Own, "", Declared)                                                     \
  X(TestWatchdogGraceSecs, "VORNASK_TEST_WATCHDOG_GRACE_SECS", Own, "", Declared)                      \
  X(TokenCacheDir, "VORNASK_TOKEN_CACHE_DIR", Own, "", Declared)                                       \
  X(TokenCacheMaxBytes, "VORNASK_TOKEN_CACHE_MAX_BYTES", Own, "", Declared)                            \
  X(TraceBuilders, "VORNASK_TRACE_BUILDERS", Own, "", Declared)                                        \
  X(YamlCasesLimit, "VORNASK_YAML_CASES_LIMIT", Own, "", Declared)                                     \
  X(YamlIgnoreBaseline, "VORNASK_YAML_IGNORE_BASELINE", Own, "", Declared)                             \
  X(YamlMinScore, "VORNASK_YAML_MIN_SCORE", Own, "", Declared)

// Enumerators take the values 0, 1, 2 and so on in table order, so each one equals its row's index
// in ENV_VARS: MaxEdgesPerNode is 7 and its row is ENV_VARS[7]. Giving an enumerator an explicit
// value would break that lookup. Inserting a row shifts the values after it, so code should use
// the names. The one-byte type allows at most 256 rows.
enum class EnvVar : std::uint8_t {
#define VORNASK_ENV_VAR_ENUMERATOR(enumerator, name, read, fallback, record) enumerator,
  VORNASK_ENV_VARS(VORNASK_ENV_VAR_ENUMERATOR)
#undef VORNASK_ENV_VAR_ENUMERATOR
};

// An aggregate filled by position: the member order here must match the order of the braces in
// VORNASK_ENV_VAR_ROW.
struct EnvVarRow {
  EnvVar var;
  // Views a string literal, so sets of string_view can hold it for the whole run without copying.
  std::string_view name;
  EnvRead read;
  // Which member counts depends on `read`: `text` for a Text row, `number` for the numeric kinds.
  EnvDefault fallback;
  EnvRecord record;
};

// Expanded from the same list as EnvVar, which keeps index and enumerator in step when rows are
// added, moved or removed. A misspelt reader or record kind fails to compile, because each is
// looked up in its enum; two rows with the same variable name would still compile.
inline constexpr EnvVarRow ENV_VARS[] = {
#define VORNASK_ENV_VAR_ROW(enumerator, name, read, fallback, record) \
  {EnvVar::enumerator, name, EnvRead::read, EnvDefault(fallback), EnvRecord::record},
    VORNASK_ENV_VARS(VORNASK_ENV_VAR_ROW)
#undef VORNASK_ENV_VAR_ROW
};

inline constexpr std::size_t ENV_VAR_COUNT = std::size(ENV_VARS);

// The index is not range-checked, so `var` must be a declared enumerator, not a number cast to
// EnvVar. The reference points into the static table and stays valid.
constexpr const EnvVarRow& env_var_row(EnvVar var) { return ENV_VARS[static_cast<std::size_t>(var)]; }
// Gives the name for readers that take one, which is how limits.hpp passes the Own row
// TestDeadlineExpired to env_text.
constexpr std::string_view env_name(EnvVar var) { return env_var_row(var).name; }
// The row's numeric default.
constexpr double env_default(EnvVar var) { return env_var_row(var).fallback.number; }

}  // namespace vornask
