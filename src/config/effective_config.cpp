/*
 * Reads tuning parameters from environment variables, falls back to defaults for unusable values,
 * and reports the resulting configuration as JSON with a hash. Text passes through env_text, then
 * a number parser, then a range rule chosen by the variable's table row. Some parameter records
 * are read once and kept for the process, while others are read again at each call, so the
 * environment should be settled before the first accessor runs. The effective configuration
 * gathers both kinds, and its serialised form without the overrides is what the provenance
 * header's hash covers.
 */
#include "config/effective_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vornask {

namespace {

// optional sign, digits with an optional fraction (a bare leading or
// trailing point allowed), optional exponent; nothing else.
bool is_decimal_float(std::string_view v) {
  std::size_t i = 0, n = v.size();
  if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && v[i] >= '0' && v[i] <= '9') ++i, ++int_digits;
  if (i < n && v[i] == '.') {
    ++i;
    while (i < n && v[i] >= '0' && v[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while "." and
  // "+" alone do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && v[i] >= '0' && v[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters reject the whole value, so "0.5 " with a trailing space is not a number
  // here.
  return i == n;
}

std::optional<double> parse_decimal_float(std::string_view v) {
  // The grammar check comes first because from_chars would also accept words such as "inf" and
  // "nan".
  if (!is_decimal_float(v)) return std::nullopt;
  bool negative = false;
  std::string_view body = v;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    // from_chars takes no leading plus, so the sign is removed here and put back on the result;
    // this also keeps "-0" negative.
    body.remove_prefix(1);
  }
  double out = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite; too small rounds to zero.
    auto e = body.find_first_of("eE");
    // The sign of the exponent tells the two range errors apart: 1e-400 gives 0, while 1e400 gives
    // infinity, which the environment readers then turn into the fallback.
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    out = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Shortest round-trip text of a double, with ".0" for integral values and
// null for non-finite ones (the JSON library's own number form).
void put(nlohmann::ordered_json& o, const char* key, double v) {
  if (std::isfinite(v)) o[key] = v;
  else o[key] = nullptr;
}

}  // namespace

// --- readers -----------------------------------------------------------------------------

std::optional<std::string> env_text(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  std::string_view value(v);
  // A value that is not valid UTF-8 counts as unset, so every reader built on this one uses its
  // fallback for it.
  if (!is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Unset, empty, malformed, non-finite and negative values all give the fallback, which is returned
// as it stands without being checked.
double env_f64_checked(std::string_view name, double fallback) {
  auto v = env_text(name);
  if (!v) return fallback;
  auto d = parse_decimal_float(*v);
  if (!d || !std::isfinite(*d)) return fallback;
  if (*d < 0.0) return fallback;  // -0.0 compares equal to 0 and is kept
  return *d;
}

// Too large and too small are treated differently: "1.7" is clamped to 1, but "-0.2" is already
// replaced by the fallback. The fallback is clamped as well.
double env_f64(std::string_view name, double fallback) { return clamp(env_f64_checked(name, fallback), 0.0, 1.0); }

// Keeps the result strictly inside the unit interval, so neither end can be reached: "0" becomes
// 0.0001 and "1" becomes 0.9999.
double env_f64_unit(std::string_view name, double fallback) {
  return clamp(env_f64_checked(name, fallback), 0.0001, 0.9999);
}

// Accepts one leading plus and then digits only; a minus, a space or a point makes the value
// unusable rather than being skipped.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 passes and gives UINT64_MAX, while 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::uint64_t env_usize(std::string_view name, std::uint64_t fallback) {
  auto v = env_text(name);
  if (!v) return fallback;
  return parse_unsigned_decimal(*v).value_or(fallback);
}

// An explicit "0" is treated like a missing value, so the result is zero only when the fallback
// itself is zero.
std::uint64_t env_u64_or(std::string_view name, std::uint64_t fallback) {
  std::uint64_t n = env_usize(name, fallback);
  return n == 0 ? fallback : n;
}

// A variable that is set but empty gives the empty text, not the fallback.
std::string env_string_or(std::string_view name, std::string_view fallback) {
  auto v = env_text(name);
  return v ? std::move(*v) : std::string(fallback);
}

namespace {

// Reached when code asks for a variable through an accessor that does not match its table row.
// That is a programming mistake, not bad user input, hence logic_error rather than a fallback.
[[noreturn]] void env_reader_fault(const EnvVarRow& row, std::string_view wanted) {
  throw std::logic_error(std::string(row.name) + " is not read as " + std::string(wanted));
}

}  // namespace

// The row's read kind, not the call site, decides whether zero is accepted. Kinds that are not
// counts are listed without a default label, so a compiler that warns about unhandled enumerators
// points here when one is added.
std::uint64_t env_count(EnvVar var) {
  const EnvVarRow& row = env_var_row(var);
  const auto fallback = static_cast<std::uint64_t>(row.fallback.number);
  switch (row.read) {
    case EnvRead::Count: return env_usize(row.name, fallback);
    case EnvRead::PositiveCount: return env_u64_or(row.name, fallback);
    case EnvRead::Text:
    case EnvRead::NonNegative:
    case EnvRead::Fraction:
    case EnvRead::OpenUnit:
    case EnvRead::Own: break;
  }
  env_reader_fault(row, "a count");
}

// The row also picks the range rule: NonNegative has no upper bound, Fraction clamps to 0 through
// 1, and OpenUnit stays off both ends. Changing a row's kind therefore changes which values its
// variable can yield.
double env_real(EnvVar var) {
  const EnvVarRow& row = env_var_row(var);
  switch (row.read) {
    case EnvRead::NonNegative: return env_f64_checked(row.name, row.fallback.number);
    case EnvRead::Fraction: return env_f64(row.name, row.fallback.number);
    case EnvRead::OpenUnit: return env_f64_unit(row.name, row.fallback.number);
    case EnvRead::Text:
    case EnvRead::Count:
    case EnvRead::PositiveCount:
    case EnvRead::Own: break;
  }
  env_reader_fault(row, "a real number");
}

std::string env_string(EnvVar var) {
  const EnvVarRow& row = env_var_row(var);
  if (row.read != EnvRead::Text) env_reader_fault(row, "a text");
  return env_string_or(row.name, row.fallback.text);
}

// --- process-wide records ----------------------------------------------------------

PprParams ppr_params_from_env() {
  return PprParams{
      .alpha = env_real(EnvVar::OpPprAlpha),
      .default_seed_weight = 0.1,
      .push_per_node = 100,
      .push_cap = 2000000,
      .epsilon = 0.0001,
      .forward_blend = env_real(EnvVar::OpPprForwardBlend),
  };
}

UtilityParams utility_params_from_env() {
  return UtilityParams{
      .eta = env_real(EnvVar::OpUtilityEta),
      .structural_bonus_weight = env_real(EnvVar::OpUtilityStructuralBonusWeight),
      .r_cap_sigma = env_real(EnvVar::OpUtilityRCapSigma),
      .proximity_decay = env_real(EnvVar::OpUtilityProximityDecay),
  };
}

FilteringParams filtering_params_from_env() {
  return FilteringParams{
      .proximity_weight = 0.04,
      .proximity_half_decay = env_real(EnvVar::OpFilteringProximityHalfDecay),
      .definition_proximity_half_decay = env_real(EnvVar::OpFilteringDefinitionProximityHalfDecay),
      .reserved_count = 2,
      .per_file_fragment_cap = 30,
  };
}

NeedsParams relatedness_params_from_env() {
  return NeedsParams{
      .min_name_len = 3,
      .min_config_token_len = 5,
      .local_definition_weight = 0.9,
      .call_definition_weight = 1.0,
      .signature_weight = 0.7,
      .impact_weight = 0.8,
      .invariant_weight = 0.85,
      .test_weight = 0.6,
      .config_background_weight = 0.2,
      .line_background_weight = 0.3,
      .fallback_definition_weight = 0.5,
      .candidate_definition_weight = 0.5,
      .symbol_exact_relatedness = 1.0,
      .symbol_partial_relatedness = 0.5,
      .symbol_weak_relatedness = 0.3,
      .impact_same_file_relatedness = 0.15,
      .impact_identifier_relatedness = 0.8,
      .signature_symbol_relatedness = 0.7,
      .test_match_relatedness = 0.6,
      .identifier_match_relatedness = 0.3,
      .min_rel_for_bonus = env_real(EnvVar::MinRelForBonus),
      .relatedness_bonus = env_real(EnvVar::RelatednessBonus),
  };
}

PitParams pit_params_from_env() {
  // Read as a real number although the result is a count, so "2.9" is accepted and truncated to 2,
  // and "0" is raised to 1.
  double k = std::max(env_f64_checked(env_name(EnvVar::PitAgreementTopK), env_default(EnvVar::PitAgreementTopK)), 1.0);
  // As a double the literal rounds to 2^64, and converting a double that large to 64 bits is
  // undefined, so such values saturate instead.
  std::uint64_t top_k = k >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(k);
  return PitParams{
      .blend = env_real(EnvVar::PitBlend),
      .agreement_bonus = env_real(EnvVar::PitAgreementBonus),
      .agreement_top_k = top_k,
  };
}

// The floor of 1 applies after the fallback is chosen, so "0.5" gives 1 and not the default.
double rrf_k_from_env() { return std::max(env_f64_checked(env_name(EnvVar::RrfK), env_default(EnvVar::RrfK)), 1.0); }

EgoParams ego_params_from_env() {
  return EgoParams{
      .identifier_overlap_epsilon = env_real(EnvVar::EgoLexicalEps),
      .identifier_overlap_cap = 10,
      .per_hop_decay = env_real(EnvVar::EgoPerHopDecay),
  };
}

OperatingLimits max_fragments_from_env() {
  return OperatingLimits{
      .max_file_bytes = 100000,
      .max_changed_file_bytes = 5000000,
      .max_fragments_per_file = env_count(EnvVar::MaxFragments),
      .generated_file_fragment_cap = 5,
      .excerpt_max_lines = 30,
      .heavy_builder_fragment_limit = 2000,
      .structural_discovery_count = 3,
      .fragment_token_overhead = 40,
  };
}

// Values of 1 or less are replaced by the fallback, not clamped: "0.9" and "1" give the default,
// while "1.05" is kept.
double token_safety_factor_from_env() {
  constexpr double fallback = env_default(EnvVar::TokenSafetyFactor);
  auto v = env_text(env_name(EnvVar::TokenSafetyFactor));
  if (!v) return fallback;
  auto d = parse_decimal_float(*v);
  return d && std::isfinite(*d) && *d > 1.0 ? *d : fallback;
}

const PprParams& ppr_params() {
  // The static is initialised on the first call, under the language's thread-safe guarantee, and
  // later changes to the environment are not seen. The accessors below follow the same pattern, so
  // a test that sets a variable must do so before anything touches the record.
  static const PprParams p = ppr_params_from_env();
  return p;
}
const UtilityParams& utility_params() {
  static const UtilityParams p = utility_params_from_env();
  return p;
}
const FilteringParams& filtering_params() {
  static const FilteringParams p = filtering_params_from_env();
  return p;
}
const NeedsParams& needs_params() {
  static const NeedsParams p = relatedness_params_from_env();
  return p;
}
const PitParams& pit_params() {
  static const PitParams p = pit_params_from_env();
  return p;
}
double rrf_k() {
  static const double k = rrf_k_from_env();
  return k;
}
const EgoParams& ego_params() {
  static const EgoParams p = ego_params_from_env();
  return p;
}
const OperatingLimits& operating_limits() {
  static const OperatingLimits p = max_fragments_from_env();
  return p;
}
double token_safety_factor() {
  static const double f = token_safety_factor_from_env();
  return f;
}

// --- per-use parameters --------------------------------------------------------------

BoltzmannParams boltzmann_params() {
  // Handled by hand because zero has its own rule: "0" gives 1 iteration rather than the default,
  // and a number above UINT32_MAX leaves the default in place instead of being cut to 32 bits.
  auto iters = static_cast<std::uint32_t>(env_default(EnvVar::OpBoltzmannBisectIters));
  if (auto v = env_text(env_name(EnvVar::OpBoltzmannBisectIters))) {
    if (auto n = parse_unsigned_decimal(*v); n && *n <= UINT32_MAX) iters = *n == 0 ? 1 : static_cast<std::uint32_t>(*n);
  }
  return BoltzmannParams{
      .bracket_low = 1e-6,
      .bracket_high = 1.0,
      .calibration_tolerance = env_real(EnvVar::OpBoltzmannCalibrationTolerance),
      .bisect_iters = iters,
  };
}

ScoringParams scoring_params_from_env(ScoringMode mode, const ModeFixedParams& fixed) {
  ScoringParams p{};
  // A value fixed by the mode wins outright, and the variable is then not read at all.
  p.graph_depth = fixed.graph_depth ? *fixed.graph_depth : env_count(EnvVar::OpGraphDepth);
  p.bm25_discovery_top_k =
      fixed.bm25_discovery_top_k ? *fixed.bm25_discovery_top_k : env_count(EnvVar::Bm25DiscoveryTopK);
  p.boltzmann_objective = false;
  if (auto v = env_text(env_name(EnvVar::Objective))) {
    // Case is ignored, and three spellings select the Boltzmann objective. Any other text, like an
    // unset variable, leaves the flag false without an error.
    std::string lower = unicode_lowercase(*v);
    p.boltzmann_objective = lower == "boltzmann_modular" || lower == "modular_boltzmann" || lower == "boltzmann";
  }
  // Taken from the process-wide record rather than read again, so scoring and the ppr record
  // cannot disagree on alpha.
  p.alpha = ppr_params().alpha;
  p.mode = mode;
  return p;
}

std::uint64_t max_edges_per_node() { return env_count(EnvVar::MaxEdgesPerNode); }

SelectionFractions selection_fractions_from_env() {
  return SelectionFractions{
      .core_budget_fraction = env_real(EnvVar::OpSelectionCoreBudgetFraction),
      .r_cap_min = env_real(EnvVar::OpSelectionRCapMin),
      .per_file_budget_fraction = env_real(EnvVar::OpSelectionPerFileBudgetFraction),
  };
}

RescueParams rescue_params_from_env() {
  return RescueParams{
      .budget_fraction = env_real(EnvVar::OpRescueBudgetFraction),
      .min_score_percentile = env_real(EnvVar::OpRescueMinScorePercentile),
  };
}

// Compares with the exact text, so only "0" turns admission off; unset, empty or "false" leaves it
// on. The commit signal below works the same way with "1" as its only off value.
bool file_admission_enabled() { return env_text(env_name(EnvVar::FileAdmission)) != std::optional<std::string>("0"); }
bool commit_signal_enabled() { return env_text(env_name(EnvVar::NoCommitSignal)) != std::optional<std::string>("1"); }
std::string pit_shape_from_env() { return env_string(EnvVar::PitShape); }
std::string pit_transform_from_env() { return env_string(EnvVar::PitTransform); }
bool provenance_full() { return env_text(env_name(EnvVar::Provenance)) == std::optional<std::string>("full"); }

// --- declared names and the strict check ---------------------------------------------

const DeclaredEnvSet& declared_env_vars() {
  static const DeclaredEnvSet set = [] {
    DeclaredEnvSet names;
    for (const EnvVarRow& row : ENV_VARS) names.insert(row.name);
    return names;
  }();
  return set;
}

// A subset of the declared names: a variable can be accepted by the strict check and still be left
// out of the recorded overrides.
const DeclaredEnvSet& recorded_env_vars() {
  static const DeclaredEnvSet set = [] {
    DeclaredEnvSet names;
    for (const EnvVarRow& row : ENV_VARS)
      if (row.record == EnvRecord::Recorded) names.insert(row.name);
    return names;
  }();
  return set;
}

bool is_recorded_env_var(std::string_view name) { return recorded_env_vars().contains(name); }

// Copies the whole environment up front, so a later setenv does not disturb a walk in progress.
EnvIter::EnvIter() {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The first equals sign ends the name, so "A=b=c" gives "A" and "b=c"; entries without one are
    // passed over.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    entries_.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
}

std::optional<std::pair<std::string, std::string>> EnvIter::next() {
  if (pos_ >= entries_.size()) return std::nullopt;
  return entries_[pos_++];
}

// Continues from where env stands and leaves it after the match, so repeated calls yield the
// following names until nothing is left. Names without the prefix are never reported.
std::optional<std::string> next_undeclared_env_override(EnvIter& env, const DeclaredEnvSet& declared) {
  while (auto entry = env.next()) {
    const std::string& name = entry->first;
    if (name.size() >= 8 && name.compare(0, 8, "VORNASK_") == 0 && !declared.contains(name)) return name;
  }
  return std::nullopt;
}

Result<void> strict_env_check() {
  // The check is opt-in: unless the variable is exactly "1", undeclared names are tolerated and
  // the result is success.
  if (env_text(env_name(EnvVar::EvalStrict)) != std::optional<std::string>("1")) return {};
  const DeclaredEnvSet& declared = declared_env_vars();
  EnvIter env;
  std::vector<std::string> names;
  while (auto n = next_undeclared_env_override(env, declared)) names.push_back(utf8_lossy(*n));
  if (names.empty()) return {};
  // unique removes only neighbouring duplicates, so the sort must come first. It also makes the
  // message independent of the order of the environment.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ", ";
    joined += names[i];
  }
  return fail("VORNASK_EVAL_STRICT=1: undeclared VORNASK_* overrides in the environment: " + joined +
              ". A strict run records every parameter it consumes; unset these or declare them in effective_config");
}

// --- effective configuration ---------------------------------------------------------

#ifndef VORNASK_ENGINE_VERSION
#define VORNASK_ENGINE_VERSION "0.1.0"
#endif
#ifndef VORNASK_ENGINE_BUILD
#define VORNASK_ENGINE_BUILD "0000000000000000000000000000000000000000"
#endif

std::string_view engine_version() { return VORNASK_ENGINE_VERSION; }
std::string_view engine_build() { return VORNASK_ENGINE_BUILD; }

// Objective, alpha, graph depth and discovery count come from params, not from the environment, so
// the record shows what scoring was given even where a mode fixed the value.
EffectiveConfig effective_config_from_env(const ScoringParams& params, std::string_view scoring,
                                          std::uint64_t timeout_secs) {
  EffectiveConfig c;
  c.selection = selection_fractions_from_env();
  c.rescue = rescue_params_from_env();
  BoltzmannParams b = boltzmann_params();
  c.boltzmann = {b.calibration_tolerance, b.bisect_iters};

  // Overrides hold the text as it was set, including values a reader rejected: a recorded variable
  // set to "abc" is listed here while its parameter shows the fallback.
  EnvIter env;
  while (auto entry = env.next())
    if (is_recorded_env_var(entry->first)) c.overrides[entry->first] = utf8_lossy(entry->second);

  c.scoring = std::string(scoring);
  c.objective = params.boltzmann_objective ? "boltzmann_modular" : "submodular";
  c.alpha = params.alpha;
  c.graph_depth = params.graph_depth;
  c.bm25_discovery_top_k = params.bm25_discovery_top_k;
  c.file_admission = file_admission_enabled();
  c.commit_signal = commit_signal_enabled();
  c.resources = limits_from_env(timeout_secs);

  // These records are the cached ones, so they report what the process has been using since their
  // first read, whereas the selection, rescue and pit shape values are read during this call.
  const PprParams& ppr = ppr_params();
  const EgoParams& ego = ego_params();
  const PitParams& pit = pit_params();
  c.ppr = {ppr.alpha, ppr.forward_blend};
  c.ego = {ego.identifier_overlap_epsilon, ego.per_hop_decay};
  c.pit.blend = pit.blend;
  c.pit.agreement_bonus = pit.agreement_bonus;
  c.pit.agreement_top_k = pit.agreement_top_k;
  c.rrf_k = rrf_k();
  c.utility = utility_params();
  const FilteringParams& f = filtering_params();
  c.filtering = {f.proximity_half_decay, f.definition_proximity_half_decay};
  const NeedsParams& n = needs_params();
  c.needs = {n.min_rel_for_bonus, n.relatedness_bonus};
  c.tokenizer.safety_factor = token_safety_factor();

  c.pit.shape = pit_shape_from_env();
  c.pit.transform = pit_transform_from_env();
  return c;
}

// Keys keep their insertion order, and the serialised text feeds the configuration hash.
// Reordering, renaming or adding a key therefore changes the hash even when no parameter differs.
nlohmann::ordered_json EffectiveConfig::to_json() const {
  using J = nlohmann::ordered_json;
  J o = J::object();
  o["schema"] = schema;
  o["scoring"] = scoring;
  o["objective"] = objective;
  // Real numbers go through put so that a non-finite value is written explicitly as null; integers
  // and texts are assigned directly.
  put(o, "alpha", alpha);
  o["graph_depth"] = graph_depth;
  o["bm25_discovery_top_k"] = bm25_discovery_top_k;
  o["file_admission"] = file_admission;
  o["commit_signal"] = commit_signal;
  o["resources"] = limits_to_pydict(resources);
  J sel = J::object();
  put(sel, "core_budget_fraction", selection.core_budget_fraction);
  put(sel, "r_cap_min", selection.r_cap_min);
  put(sel, "per_file_budget_fraction", selection.per_file_budget_fraction);
  o["selection"] = std::move(sel);
  J res = J::object();
  put(res, "budget_fraction", rescue.budget_fraction);
  put(res, "min_score_percentile", rescue.min_score_percentile);
  o["rescue"] = std::move(res);
  J bz = J::object();
  put(bz, "calibration_tolerance", boltzmann.calibration_tolerance);
  bz["bisect_iters"] = boltzmann.bisect_iters;
  o["boltzmann"] = std::move(bz);
  J eg = J::object();
  put(eg, "identifier_overlap_epsilon", ego.identifier_overlap_epsilon);
  put(eg, "per_hop_decay", ego.per_hop_decay);
  o["ego"] = std::move(eg);
  put(o, "rrf_k", rrf_k);
  J pt = J::object();
  put(pt, "blend", pit.blend);
  put(pt, "agreement_bonus", pit.agreement_bonus);
  pt["agreement_top_k"] = pit.agreement_top_k;
  pt["shape"] = pit.shape;
  pt["transform"] = pit.transform;
  o["pit"] = std::move(pt);
  J pp = J::object();
  put(pp, "alpha", ppr.alpha);
  put(pp, "forward_blend", ppr.forward_blend);
  o["ppr"] = std::move(pp);
  J ut = J::object();
  put(ut, "eta", utility.eta);
  put(ut, "structural_bonus_weight", utility.structural_bonus_weight);
  put(ut, "r_cap_sigma", utility.r_cap_sigma);
  put(ut, "proximity_decay", utility.proximity_decay);
  o["utility"] = std::move(ut);
  J fl = J::object();
  put(fl, "proximity_half_decay", filtering.proximity_half_decay);
  put(fl, "definition_proximity_half_decay", filtering.definition_proximity_half_decay);
  o["filtering"] = std::move(fl);
  J nd = J::object();
  put(nd, "min_rel_for_bonus", needs.min_rel_for_bonus);
  put(nd, "relatedness_bonus", needs.relatedness_bonus);
  o["needs"] = std::move(nd);
  J tk = J::object();
  tk["id"] = tokenizer.id;
  put(tk, "safety_factor", tokenizer.safety_factor);
  o["tokenizer"] = std::move(tk);
  J pr = J::object();
  pr["scoring"] = profiles.scoring;
  pr["edge_weights"] = profiles.edge_weights;
  pr["parser"] = profiles.parser;
  o["profiles"] = std::move(pr);
  J ov = J::object();
  // This group echoes the raw settings and is emptied before hashing, so nothing that affects
  // results should be recorded here alone.
  for (const auto& [k, v] : overrides) ov[k] = v;
  o["overrides"] = std::move(ov);
  return o;
}

// Writes one compact line and leaves non-ASCII characters unescaped; both choices shape the bytes
// that are hashed.
std::string EffectiveConfig::serialize() const {
  // Invalid UTF-8 cannot reach here (values are converted lossily), but a
  // replacement keeps serialisation total.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string effective_config_hash(const EffectiveConfig& config) {
  EffectiveConfig copy = config;
  // Works on a copy so the caller keeps its overrides. Without them, setting a variable to its own
  // default hashes the same as leaving it unset, because only the resulting values count.
  copy.overrides.clear();
  std::string text = copy.serialize();
  return Fnv1a64().update(text).hex();
}

ProvenanceHeader provenance_header(const EffectiveConfig& config, const ProvenanceInput& input,
                                   std::optional<SelectionSummary> selection) {
  ProvenanceHeader h;
  h.full = provenance_full();
  h.input = input;
  h.effective_config_hash = effective_config_hash(config);
  // The hash is present in either form, so a short header can still be matched with a full one;
  // the configuration and limits are attached only on request.
  if (h.full) {
    h.effective_config = config;
    h.resource_limits = config.resources;
  }
  h.engine_version = std::string(engine_version());
  h.engine_build = std::string(engine_build());
  h.selection = std::move(selection);
  return h;
}

nlohmann::ordered_json ProvenanceHeader::to_json() const {
  using J = nlohmann::ordered_json;
  J o = J::object();
  o["schema"] = schema;
  J eng = J::object();
  eng["name"] = engine_name;
  eng["version"] = engine_version;
  eng["build"] = engine_build;
  o["engine"] = std::move(eng);
  J in = J::object();
  // Absent optional values leave their key out instead of writing null, so readers must test for
  // the key. The working_tree flag is written in both cases.
  if (input.diff_range) in["diff_range"] = *input.diff_range;
  if (input.base) in["base"] = *input.base;
  if (input.head) in["head"] = *input.head;
  in["working_tree"] = input.working_tree;
  o["input"] = std::move(in);
  o["effective_config_hash"] = effective_config_hash;
  if (effective_config) o["effective_config"] = effective_config->to_json();
  if (selection) {
    J s = J::object();
    s["budget_tokens"] = selection->budget_tokens;
    if (selection->budget_requested) s["budget_requested"] = *selection->budget_requested;
    put(s, "tau", selection->tau);
    s["gate"] = selection->gate;
    o["selection"] = std::move(s);
  }
  // In a full header from provenance_header the same limits also appear inside effective_config,
  // since both are copied from one configuration.
  if (resource_limits) o["resource_limits"] = limits_to_pydict(*resource_limits);
  return o;
}

void json_entry_u64(nlohmann::ordered_json& object, std::string_view key, std::uint64_t value) {
  object[std::string(key)] = value;
}

void json_entry_usize(nlohmann::ordered_json& object, std::string_view key, std::size_t value) {
  // The cast fixes the stored type at 64 bits whatever the width of size_t on the platform.
  object[std::string(key)] = static_cast<std::uint64_t>(value);
}

}  // namespace vornask
