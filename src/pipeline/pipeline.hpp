// One analysis run from a repository and a diff range to a context document:
// prepare (changes, parses, discovery, scores), then assemble (selection and
// the documents), or the direct road that renders every changed fragment.
// The stages have their own headers, included here for the callers that
// drive them (impact analysis, the Python module).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/types.hpp"
#include "config/effective_config.hpp"
#include "edges/mod.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "intake/change_class.hpp"
#include "pipeline/assemble.hpp"
#include "pipeline/changes.hpp"
#include "pipeline/prepare.hpp"
#include "pipeline/symbol_query.hpp"
#include "rank/graph.hpp"
#include "rank/needs.hpp"
#include "rank/ppr.hpp"
#include "rank/scoring.hpp"
#include "render/render.hpp"
#include "run/resource.hpp"
#include "select/select.hpp"

namespace vornask {

// The shortest decimal that reads back to the same double, never in exponent
// form: 1.0 -> "1", -1.0 -> "-1", NaN -> "NaN", infinities "inf" and "-inf".
std::string display_f64(double x);

// "tau must be a finite value >= 0, got <tau>" unless tau is finite and >= 0.
Result<void> check_tau(std::optional<double> tau);

struct ContextRequest {
  std::string root_dir;
  std::string diff_range;  // empty: no range
  std::optional<std::uint32_t> budget_tokens;
  double alpha = kDefaultAlpha;
  std::optional<double> tau;
  bool no_content = false;
  bool full = false;
  ScoringMode scoring_mode = kDefaultScoringMode;
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;
  std::vector<std::string> paths;
};

// The whole context road (prepare then assemble, or the direct road with `full`).
Result<RunResult> run_context(const ContextRequest& request);

// Prepare only; the prepared run is immutable and may be selected again.
Result<std::shared_ptr<const PreparedRun>> compute_scored_state(const std::string& root_dir,
                                                                const std::string& diff_range, double alpha,
                                                                ScoringMode scoring_mode, std::uint64_t timeout_secs);

// Assemble again on a kept prepared run.
Result<RunResult> reselect(const PreparedRun& run, std::optional<std::uint32_t> budget_tokens,
                           std::optional<double> tau, bool no_content);

// The language name detected from a file name, if any.
std::optional<std::string> language_for_file_name(const std::string& path);

}  // namespace vornask
