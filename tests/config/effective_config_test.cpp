/*
 * Pins how VORNASK_ environment variables become parameter records, and how these become the
 * effective config, its hash and the provenance header. A test sets variables, calls a reader and
 * compares; the *_from_env functions read the environment at each call, whereas ppr_params() and
 * operating_limits() keep what their first call in the process saw. effective_config_from_env
 * gathers the values into one record, whose serialised text and hash are compared with fixed
 * strings. Changes to key order, number format or a default therefore show up here.
 */
#include "config/effective_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>

#include "support/scoped_env.hpp"

namespace vornask {
namespace {

// Every test starts without any VORNASK_ variable; the process-wide records
// are therefore built from defaults whichever test uses them first.
class Env : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_prefix("VORNASK_"); }
  // A null value removes the variable, which the loops below use to get back to the default
  // between rows.
  void set(const char* name, const char* value) { env_.set(name, value); }
  testing::ScopedEnv env_;
};

TEST_F(Env, FloatReaders) {
  struct Case {
    const char* var;
    const char* value;
    // The reader is stored as a function and called after the variable is set; a value stored in
    // the row would have been read too early.
    std::function<double()> read;
    double expected;
  };
  auto alpha = [] { return ppr_params_from_env().alpha; };
  auto eps = [] { return ego_params_from_env().identifier_overlap_epsilon; };
  auto eta = [] { return utility_params_from_env().eta; };
  // Text that is not wholly a finite decimal number gives the default: spaces around it, a
  // hexadecimal form, "1e", and "1e400", which overflows a double. A number beyond a bound is
  // moved to it, so alpha 1 becomes 0.9999 and alpha 0 becomes 0.0001. A negative alpha is not
  // moved to the lower bound but gives the default 0.6.
  const Case cases[] = {
      {"VORNASK_OP_PPR_ALPHA", "1", alpha, 0.9999},
      {"VORNASK_OP_PPR_ALPHA", "0", alpha, 0.0001},
      {"VORNASK_OP_PPR_ALPHA", "-0.5", alpha, 0.6},
      {"VORNASK_OP_PPR_ALPHA", ".5", alpha, 0.5},
      {"VORNASK_OP_PPR_ALPHA", "5.", alpha, 0.9999},
      {"VORNASK_OP_PPR_ALPHA", "0x1p-1", alpha, 0.6},
      {"VORNASK_EGO_LEXICAL_EPS", "7", eps, 1.0},
      {"VORNASK_EGO_LEXICAL_EPS", "abc", eps, 0.1},
      {"VORNASK_OP_UTILITY_ETA", " 0.5", eta, 0.2},
      {"VORNASK_OP_UTILITY_ETA", "0.5 ", eta, 0.2},
      {"VORNASK_OP_UTILITY_ETA", "inf", eta, 0.2},
      {"VORNASK_OP_UTILITY_ETA", "NaN", eta, 0.2},
      {"VORNASK_OP_UTILITY_ETA", "1e400", eta, 0.2},
      {"VORNASK_OP_UTILITY_ETA", "1e3", eta, 1000.0},
      {"VORNASK_OP_UTILITY_ETA", "+2.5E-1", eta, 0.25},
      {"VORNASK_OP_UTILITY_ETA", "", eta, 0.2},
      {"VORNASK_OP_UTILITY_ETA", "1e", eta, 0.2},
      {"VORNASK_RRF_K", "0.5", rrf_k_from_env, 1.0},
      {"VORNASK_RRF_K", "75", rrf_k_from_env, 75.0},
      {"VORNASK_TOKEN_SAFETY_FACTOR", "0.8", token_safety_factor_from_env, 1.0},
      {"VORNASK_TOKEN_SAFETY_FACTOR", "1.25", token_safety_factor_from_env, 1.25},
      {"VORNASK_TOKEN_SAFETY_FACTOR", "inf", token_safety_factor_from_env, 1.0},
      {"VORNASK_PIT_BLEND", "3", [] { return pit_params_from_env().blend; }, 1.0},
      {"VORNASK_MIN_REL_FOR_BONUS", "2", [] { return relatedness_params_from_env().min_rel_for_bonus; }, 1.0},
      {"VORNASK_OP_FILTERING_PROXIMITY_HALF_DECAY", "120",
       [] { return filtering_params_from_env().proximity_half_decay; }, 120.0},
      {"VORNASK_OP_SELECTION_CORE_BUDGET_FRACTION", "1.5",
       [] { return selection_fractions_from_env().core_budget_fraction; }, 1.0},
      {"VORNASK_OP_BOLTZMANN_CALIBRATION_TOLERANCE", "0.2",
       [] { return boltzmann_params().calibration_tolerance; }, 0.2},
  };
  for (const auto& c : cases) {
    set(c.var, c.value);
    EXPECT_DOUBLE_EQ(c.read(), c.expected) << c.var << "='" << c.value << "'";
    set(c.var, nullptr);
  }
  set("VORNASK_OP_UTILITY_ETA", "-0");
  double z = env_f64_checked("VORNASK_OP_UTILITY_ETA", 0.2);
  EXPECT_EQ(z, 0.0);
  // Negative zero passes as non-negative and compares equal to 0.0, so only the sign bit shows
  // that it was kept as written.
  EXPECT_TRUE(std::signbit(z));
  set("VORNASK_OP_UTILITY_ETA", "\xff");
  EXPECT_EQ(env_f64_checked("VORNASK_OP_UTILITY_ETA", 0.2), 0.2);
}

TEST_F(Env, IntegerReaders) {
  struct Case {
    const char* var;
    const char* value;
    std::function<std::uint64_t()> read;
    std::uint64_t expected;
  };
  auto frags = [] { return max_fragments_from_env().max_fragments_per_file; };
  auto iters = [] { return std::uint64_t(boltzmann_params().bisect_iters); };
  auto top_k = [] { return pit_params_from_env().agreement_top_k; };
  // Zero is treated per variable: the fragment limit falls back to 200, the bisect count is raised
  // to 1, and the graph depth keeps it. 4294967296 is one more than 32 bits hold and gives the
  // default 24, and 18446744073709551616 is likewise one past 64 bits. The top-k value is read as
  // a real number, so 7.9 is cut to 7, 0.3 is raised to 1 and 1e30 stops at the largest 64-bit
  // value.
  const Case cases[] = {
      {"VORNASK_MAX_FRAGMENTS", "0", frags, 200},
      {"VORNASK_MAX_FRAGMENTS", "+15", frags, 15},
      {"VORNASK_MAX_FRAGMENTS", "-15", frags, 200},
      {"VORNASK_MAX_EDGES_PER_NODE", "0", max_edges_per_node, 64},
      {"VORNASK_MAX_EDGES_PER_NODE", "12", max_edges_per_node, 12},
      {"VORNASK_OP_BOLTZMANN_BISECT_ITERS", "0", iters, 1},
      {"VORNASK_OP_BOLTZMANN_BISECT_ITERS", "4294967296", iters, 24},
      {"VORNASK_OP_BOLTZMANN_BISECT_ITERS", "4294967295", iters, 4294967295u},
      {"VORNASK_OP_BOLTZMANN_BISECT_ITERS", "x", iters, 24},
      {"VORNASK_PIT_AGREEMENT_TOP_K", "0.3", top_k, 1},
      {"VORNASK_PIT_AGREEMENT_TOP_K", "7.9", top_k, 7},
      {"VORNASK_PIT_AGREEMENT_TOP_K", "1e30", top_k, UINT64_MAX},
      {"VORNASK_OP_GRAPH_DEPTH", "0", [] { return scoring_params_from_env(ScoringMode{}, {}).graph_depth; }, 0},
      {"VORNASK_OP_GRAPH_DEPTH", "18446744073709551616",
       [] { return scoring_params_from_env(ScoringMode{}, {}).graph_depth; }, 2},
  };
  for (const auto& c : cases) {
    set(c.var, c.value);
    EXPECT_EQ(c.read(), c.expected) << c.var << "='" << c.value << "'";
    set(c.var, nullptr);
  }
  OperatingLimits op = max_fragments_from_env();
  EXPECT_EQ(op.max_file_bytes, 100000u);
  EXPECT_EQ(op.excerpt_max_lines, 30u);
  EXPECT_EQ(op.fragment_token_overhead, 40u);
}

TEST_F(Env, ScoringParamsPerMode) {
  set("VORNASK_OP_GRAPH_DEPTH", "4");
  set("VORNASK_BM25_DISCOVERY_TOP_K", "9");
  const ScoringMode mode{3};
  // With no overrides passed, both values come from the environment.
  ScoringParams open = scoring_params_from_env(mode, {});
  EXPECT_EQ(open.graph_depth, 4u);
  EXPECT_EQ(open.bm25_discovery_top_k, 9u);
  EXPECT_EQ(open.mode, mode);
  EXPECT_DOUBLE_EQ(open.alpha, ppr_params().alpha);
  // An override replaces its own field alone: the depth becomes 1 while the other value is still
  // the 9 from the environment.
  ScoringParams depth = scoring_params_from_env(mode, {.graph_depth = 1});
  EXPECT_EQ(depth.graph_depth, 1u);
  EXPECT_EQ(depth.bm25_discovery_top_k, 9u);
  // The 0 is a value that was given, not a sign for "not set", so it wins over the 9 in the
  // environment.
  ScoringParams both = scoring_params_from_env(mode, {.graph_depth = 1, .bm25_discovery_top_k = 0});
  EXPECT_EQ(both.graph_depth, 1u);
  EXPECT_EQ(both.bm25_discovery_top_k, 0u);

  // Case is ignored but the text is not trimmed, so a trailing space makes it another word and the
  // objective stays off.
  const std::pair<const char*, bool> objectives[] = {
      {"Boltzmann", true},       {"BOLTZMANN_MODULAR", true}, {"modular_boltzmann", true},
      {"boltzmann ", false},     {"submodular", false},       {"", false},
  };
  for (auto [value, expected] : objectives) {
    set("VORNASK_OBJECTIVE", value);
    EXPECT_EQ(scoring_params_from_env(ScoringMode{}, {}).boltzmann_objective, expected) << value;
  }
}

TEST_F(Env, Switches) {
  EXPECT_TRUE(file_admission_enabled());
  EXPECT_TRUE(commit_signal_enabled());
  EXPECT_FALSE(provenance_full());
  set("VORNASK_FILE_ADMISSION", "false");
  set("VORNASK_NO_COMMIT_SIGNAL", "true");
  // The words "false" and "true" change neither switch; the digits set below do.
  EXPECT_TRUE(file_admission_enabled());
  EXPECT_TRUE(commit_signal_enabled());
  set("VORNASK_FILE_ADMISSION", "0");
  set("VORNASK_NO_COMMIT_SIGNAL", "1");
  EXPECT_FALSE(file_admission_enabled());
  EXPECT_FALSE(commit_signal_enabled());
  EXPECT_EQ(pit_shape_from_env(), "quantile");
  set("VORNASK_PIT_TRANSFORM", " raw ");
  // The text comes back with its spaces: this reader neither trims nor checks it.
  EXPECT_EQ(pit_transform_from_env(), " raw ");
}

TEST_F(Env, ProcessWideRecordsAreReadOnce) {
  // These calls make sure that the records exist before the variables change. Without them the
  // first read could come after the change and pick up the new values.
  double alpha = ppr_params().alpha;
  std::uint64_t frags = operating_limits().max_fragments_per_file;
  set("VORNASK_OP_PPR_ALPHA", "0.123");
  set("VORNASK_MAX_FRAGMENTS", "7");
  EXPECT_EQ(ppr_params().alpha, alpha);
  EXPECT_EQ(operating_limits().max_fragments_per_file, frags);
  EXPECT_EQ(ppr_params_from_env().alpha, 0.123);  // a fresh read does see it
}

TEST_F(Env, DeclaredNamesComeFromTheTable) {
  // Each row once, in its enumerator's place, named VORNASK_..., and in the
  // recorded set exactly when its row says so.
  EXPECT_EQ(declared_env_vars().size(), ENV_VAR_COUNT);
  std::size_t recorded = 0;
  for (std::size_t i = 0; i < ENV_VAR_COUNT; ++i) {
    const EnvVarRow& row = ENV_VARS[i];
    // Row i has to hold the enumerator with value i, so a row added in another place than its
    // enumerator fails here.
    EXPECT_EQ(static_cast<std::size_t>(row.var), i) << row.name;
    EXPECT_TRUE(row.name.starts_with("VORNASK_")) << row.name;
    EXPECT_TRUE(declared_env_vars().contains(row.name)) << row.name;
    EXPECT_EQ(is_recorded_env_var(row.name), row.record == EnvRecord::Recorded) << row.name;
    recorded += row.record == EnvRecord::Recorded;
  }
  // The loop has shown that each recorded row is in the set; equal sizes then leave no room for a
  // recorded name without a row.
  EXPECT_EQ(recorded_env_vars().size(), recorded);
  EXPECT_TRUE(is_recorded_env_var("VORNASK_TOKEN_SAFETY_FACTOR"));
  EXPECT_FALSE(is_recorded_env_var("VORNASK_PROVENANCE_DUMP"));
  EXPECT_TRUE(declared_env_vars().contains("VORNASK_PROVENANCE_DUMP"));
  // One letter longer than a declared name: the lookup must compare whole names, not prefixes.
  EXPECT_FALSE(declared_env_vars().contains("VORNASK_PROVENANCE_DUMPS"));
}

TEST_F(Env, RowsAreReadByTheirReaderAndDefault) {
  // Unset, each numeric row gives its default; a value its reader refuses
  // gives the default too, and one it takes comes back (clamped for the
  // bounded readers).
  for (const EnvVarRow& row : ENV_VARS) {
    const std::string name(row.name);
    set(name.c_str(), nullptr);
    switch (row.read) {
      case EnvRead::Count:
      case EnvRead::PositiveCount:
        EXPECT_EQ(env_count(row.var), static_cast<std::uint64_t>(row.fallback.number)) << name;
        set(name.c_str(), "x7");
        EXPECT_EQ(env_count(row.var), static_cast<std::uint64_t>(row.fallback.number)) << name;
        set(name.c_str(), "0");
        // Zero is where the two count readers part: Count returns it, PositiveCount treats it as
        // refused and gives the default.
        EXPECT_EQ(env_count(row.var), row.read == EnvRead::Count ? 0u : static_cast<std::uint64_t>(row.fallback.number))
            << name;
        set(name.c_str(), "7");
        EXPECT_EQ(env_count(row.var), 7u) << name;
        // Asking for a row through a reader of another kind throws instead of converting, so a
        // wrong call shows at once and not as an odd value.
        EXPECT_THROW(env_real(row.var), std::logic_error) << name;
        break;
      case EnvRead::NonNegative:
      case EnvRead::Fraction:
      case EnvRead::OpenUnit: {
        EXPECT_EQ(env_real(row.var), row.fallback.number) << name;
        set(name.c_str(), "-1");
        // A negative number is refused by all three real readers, so the default comes back and
        // not the lower bound.
        EXPECT_EQ(env_real(row.var), row.fallback.number) << name;
        set(name.c_str(), "7");
        // Seven is too large for the bounded readers: a fraction stops at 1.0 and the open unit
        // interval at 0.9999, just short of its end.
        const double seven = row.read == EnvRead::NonNegative ? 7.0 : row.read == EnvRead::Fraction ? 1.0 : 0.9999;
        EXPECT_EQ(env_real(row.var), seven) << name;
        EXPECT_THROW(env_count(row.var), std::logic_error) << name;
        break;
      }
      case EnvRead::Text:
        EXPECT_EQ(env_string(row.var), row.fallback.text) << name;
        set(name.c_str(), "other");
        EXPECT_EQ(env_string(row.var), "other") << name;
        EXPECT_THROW(env_count(row.var), std::logic_error) << name;
        break;
      // These rows refuse all three general readers, so the loop has no value to compare.
      case EnvRead::Own:
        EXPECT_THROW(env_count(row.var), std::logic_error) << name;
        EXPECT_THROW(env_real(row.var), std::logic_error) << name;
        EXPECT_THROW(env_string(row.var), std::logic_error) << name;
        break;
    }
    set(name.c_str(), nullptr);
  }
}

TEST_F(Env, StrictCheck) {
  set("VORNASK_ZED", "1");
  set("VORNASK_ALPHA_X", "2");
  set("VORNASK_", "3");
  set("vornask_lower", "4");
  set("VORNASK_PROVENANCE", "full");  // declared
  EXPECT_TRUE(strict_env_check());    // off
  set("VORNASK_EVAL_STRICT", "true");
  EXPECT_TRUE(strict_env_check());
  set("VORNASK_EVAL_STRICT", "1");
  // The three undeclared names are reported in sorted order, not in the order they were set. The
  // bare prefix counts as a name of its own, while the lower-case name does not carry the prefix
  // and is passed over.
  auto r = strict_env_check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "VORNASK_EVAL_STRICT=1: undeclared VORNASK_* overrides in the environment: VORNASK_, VORNASK_ALPHA_X, "
            "VORNASK_ZED. A strict run records every parameter it consumes; unset these or declare them in "
            "effective_config");

  set("VORNASK_ZED", nullptr);
  set("VORNASK_ALPHA_X", nullptr);
  set("VORNASK_", nullptr);
  // Strict mode is still on here, and the lower-case and declared variables are still set. The
  // check passes because no undeclared name is left.
  EXPECT_TRUE(strict_env_check());

  EnvIter it;
  EXPECT_EQ(next_undeclared_env_override(it, declared_env_vars()), std::nullopt);
}

// Compared byte for byte, so key order and number format matter: reals keep a decimal point, as in
// 60.0, and counts have none. A new field or another default changes this text and the fixed
// hashes below with it.
constexpr const char* DEFAULT_CONFIG =
    "{\"schema\":\"vornask.effective_config.v1\",\"scoring\":\"ego\",\"objective\":\"submodular\",\"alpha\":0.6,"
    "\"graph_depth\":2,\"bm25_discovery_top_k\":1,\"file_admission\":true,\"commit_signal\":true,"
    "\"resources\":{\"max_wall_secs\":300,\"max_source_bytes\":268435456,\"max_file_bytes\":100000,"
    "\"max_changed_file_bytes\":5000000,\"max_candidate_files\":200000,\"max_fragments_per_file\":200,"
    "\"max_edge_contributions\":20000000,\"max_out_edges_per_node\":64,\"max_needs\":4000},"
    "\"selection\":{\"core_budget_fraction\":0.4,\"r_cap_min\":0.01,\"per_file_budget_fraction\":0.25},"
    "\"rescue\":{\"budget_fraction\":0.05,\"min_score_percentile\":0.8},"
    "\"boltzmann\":{\"calibration_tolerance\":0.05,\"bisect_iters\":24},"
    "\"ego\":{\"identifier_overlap_epsilon\":0.1,\"per_hop_decay\":0.5},\"rrf_k\":60.0,"
    "\"pit\":{\"blend\":0.65,\"agreement_bonus\":0.1,\"agreement_top_k\":20,\"shape\":\"quantile\","
    "\"transform\":\"percentile\"},\"ppr\":{\"alpha\":0.6,\"forward_blend\":0.4},"
    "\"utility\":{\"eta\":0.2,\"structural_bonus_weight\":0.1,\"r_cap_sigma\":2.0,\"proximity_decay\":0.3},"
    "\"filtering\":{\"proximity_half_decay\":50.0,\"definition_proximity_half_decay\":5.0},"
    "\"needs\":{\"min_rel_for_bonus\":0.03,\"relatedness_bonus\":0.25},"
    "\"tokenizer\":{\"id\":\"o200k_base\",\"safety_factor\":1.0},"
    "\"profiles\":{\"scoring\":\"v5-2026-08-19\",\"edge_weights\":\"v2-2026-09-16\",\"parser\":\"v1-2026-09-02\"},"
    "\"overrides\":{}}";

EffectiveConfig default_config(double alpha = 0.6) {
  ScoringParams p = scoring_params_from_env(ScoringMode{}, {});
  // Replaces the run's alpha after the environment has been read, so the top-level "alpha" can
  // differ from the one under "ppr". The other two arguments come out as "scoring" and
  // "max_wall_secs".
  p.alpha = alpha;
  return effective_config_from_env(p, "ego", 300);
}

TEST_F(Env, EffectiveConfigDocumentAndHashAreFixed) {
  EffectiveConfig c = default_config();
  EXPECT_EQ(c.serialize(), DEFAULT_CONFIG);
  // FNV-1a of the text above, computed independently.
  EXPECT_EQ(effective_config_hash(c), "e31bedd03bf95f64");
  // The run's alpha follows the call's argument, independent of the ppr one.
  EffectiveConfig other = default_config(0.35);
  EXPECT_EQ(other.ppr.alpha, c.ppr.alpha);
  EXPECT_EQ(effective_config_hash(other), "2423a5cf0c8056d4");
}

TEST_F(Env, OverridesChangeOnlyWhenRecorded) {
  // Taken before a variable is set, as the reference for the hashes below.
  std::string base = effective_config_hash(default_config());
  set("VORNASK_OP_PPR_ALPHA", "0.6");
  set("VORNASK_OP_SELECTION_R_CAP_MIN", "1e-2");  // per-use, same value
  set("VORNASK_PROVENANCE_DUMP", "/tmp/x");
  set("VORNASK_UNKNOWN", "1");
  EffectiveConfig c = default_config();
  // Overrides keep the text as it was set, so 1e-2 is not rewritten as 0.01. The dump path is
  // declared but not recorded, and the last name is not declared, so both are left out.
  EXPECT_EQ(c.overrides, (std::map<std::string, std::string>{{"VORNASK_OP_PPR_ALPHA", "0.6"},
                                                             {"VORNASK_OP_SELECTION_R_CAP_MIN", "1e-2"}}));
  // Both overrides repeat the default values, so the hash stays the same although the serialised
  // text now lists them. The hash follows the parameters and not the way they were set.
  EXPECT_EQ(effective_config_hash(c), base);
  EXPECT_NE(c.serialize(), DEFAULT_CONFIG);

  set("VORNASK_OP_SELECTION_R_CAP_MIN", "0.02");
  set("VORNASK_MAX_NEEDS", "10");
  EffectiveConfig changed = default_config();
  // These two values are read anew for each config, so the change is seen within the same process
  // and moves the hash.
  EXPECT_EQ(changed.selection.r_cap_min, 0.02);
  EXPECT_EQ(changed.resources.max_needs, 10u);
  EXPECT_NE(effective_config_hash(changed), base);
}

TEST_F(Env, NonFiniteDoublesSerialiseAsNull) {
  EffectiveConfig c = default_config();
  c.alpha = std::nan("");
  // JSON has no form for NaN. Null keeps the key in place and the document parseable.
  EXPECT_NE(c.serialize().find("\"alpha\":null"), std::string::npos);
}

TEST_F(Env, ProvenanceHeader) {
  EffectiveConfig c = default_config();
  ProvenanceInput input;
  // Only the exact text "full" asks for the long header; another case, a trailing space or "true"
  // gives the short one, without config and limits.
  for (const char* value : {"FULL", "true", "full "}) {
    set("VORNASK_PROVENANCE", value);
    ProvenanceHeader h = provenance_header(c, input, std::nullopt);
    EXPECT_FALSE(h.full) << value;
    auto j = h.to_json();
    EXPECT_FALSE(j.contains("effective_config"));
    EXPECT_FALSE(j.contains("resource_limits"));
  }
  set("VORNASK_PROVENANCE", nullptr);
  auto plain = provenance_header(c, input, std::nullopt).to_json();
  // The input is still empty here, and its unset fields are left out instead of being written as
  // null.
  EXPECT_EQ(plain["input"].dump(), "{\"working_tree\":false}");
  EXPECT_EQ(plain["effective_config_hash"], "e31bedd03bf95f64");
  EXPECT_EQ(plain["engine"]["name"], "vornask");
  EXPECT_EQ(plain["engine"]["build"].get<std::string>().size(), 40u);

  set("VORNASK_PROVENANCE", "full");
  input = {"main..HEAD", "abc", "def", false};
  SelectionSummary sel{8000, 9000, std::nan(""), "admission"};
  auto full = provenance_header(c, input, sel).to_json();
  // Collected in document order and compared as a vector, so this checks the order of the keys as
  // well as their presence.
  std::vector<std::string> keys;
  for (auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "engine", "input", "effective_config_hash", "effective_config",
                                            "selection", "resource_limits"}));
  EXPECT_EQ(full["schema"], "vornask.provenance.v1");
  EXPECT_EQ(full["input"].dump(), "{\"diff_range\":\"main..HEAD\",\"base\":\"abc\",\"head\":\"def\",\"working_tree\":false}");
  // The NaN given for tau comes out as null, as it does in the config.
  EXPECT_EQ(full["selection"].dump(), "{\"budget_tokens\":8000,\"budget_requested\":9000,\"tau\":null,\"gate\":\"admission\"}");
  // The config was built before VORNASK_PROVENANCE was set, so its overrides are empty and the
  // embedded text equals the default one exactly.
  EXPECT_EQ(full["effective_config"].dump(), DEFAULT_CONFIG);
  EXPECT_EQ(full["resource_limits"], limits_to_pydict(c.resources));
}

TEST_F(Env, HashKeepsLeadingZeros) {
  // Search a few alphas for a hash that begins with "0" and check its width.
  bool found = false;
  // About one hash in sixteen starts with "0", so 400 values of alpha from 0 to 0.399 leave ample
  // room for a hit. Printed without padding, such a hash would have 15 digits or fewer and fail
  // the width check.
  for (int i = 0; i < 400 && !found; ++i) {
    std::string h = effective_config_hash(default_config(i / 1000.0));
    EXPECT_EQ(h.size(), 16u);
    found = h[0] == '0';
  }
  EXPECT_TRUE(found);
}

TEST(JsonEntry, KeepsPosition) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json_entry_u64(o, "a", 1);
  json_entry_usize(o, "b", 2);
  // Writing "a" again replaces its value where it stands, ahead of "b", and adds no second entry.
  // The largest 64-bit value must also come out as an unsigned integer, neither negative nor
  // rounded as a real.
  json_entry_u64(o, "a", UINT64_MAX);
  EXPECT_EQ(o.dump(), "{\"a\":18446744073709551615,\"b\":2}");
}

}  // namespace
}  // namespace vornask
