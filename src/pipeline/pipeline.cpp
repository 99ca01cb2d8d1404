/*
 * Turns a request into a context document, either in one call or in two stages. run_context
 * prepares, assembles and then releases the run, unless a full request goes straight to
 * direct_context. compute_scored_state keeps the prepared run instead, so reselect can assemble it
 * again with another budget or tau. Both roads assemble inside a RunScope made from the run's own
 * governor and timeout.
 */
#include "pipeline/pipeline.hpp"

#include "base/numbers.hpp"

#include <charconv>
#include <cmath>

#include "lang/languages.hpp"
#include "pipeline/direct.hpp"

namespace vornask {

std::string display_f64(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the smallest double, 5e-324, takes 326 characters, so 400 leaves
  // room for any finite value and its sign.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<void> check_tau(std::optional<double> tau) {
  // An unset tau passes, and so does -0.0, which compares equal to zero.
  if (tau && !(std::isfinite(*tau) && *tau >= 0.0)) {
    return fail("tau must be a finite value >= 0, got " + shortest_number_text(*tau));
  }
  return {};
}

std::optional<std::string> language_for_file_name(const std::string& path) { return language_of_file_name(path); }

Result<RunResult> run_context(const ContextRequest& r) {
  if (r.full) return direct_context(r);
  // Checked before prepare_run, so a bad tau costs no git work, parsing or scoring.
  if (auto t = check_tau(r.tau); !t) return std::unexpected(t.error());
  auto run = prepare_run(r.root_dir, PrepareTarget{PrepareTargetKind::Range, r.diff_range}, r.paths, r.alpha,
                         r.scoring_mode, r.timeout_secs, false);
  if (!run) return std::unexpected(run.error());
  // The lambda ends the RunScope before the run is moved away below.
  Result<RunResult> result = [&] {
    RunScope installed(run->governor, run->timeout_secs);
    if (run->fragments.empty()) return assemble_empty_context(*run);
    return assemble_context(*run, r.budget_tokens, r.tau, r.no_content);
  }();
  // The next prepare_run waits for this release to finish before it starts.
  release_prepared_run(std::move(*run));
  return result;
}

Result<std::shared_ptr<const PreparedRun>> compute_scored_state(const std::string& root_dir,
                                                                const std::string& diff_range, double alpha,
                                                                ScoringMode scoring_mode,
                                                                std::uint64_t timeout_secs) {
  auto run = prepare_run(root_dir, PrepareTarget{PrepareTargetKind::Range, diff_range}, {}, alpha, scoring_mode,
                         timeout_secs, false);
  if (!run) return std::unexpected(run.error());
  return std::shared_ptr<const PreparedRun>(std::make_shared<PreparedRun>(std::move(*run)));
}

Result<RunResult> reselect(const PreparedRun& run, std::optional<std::uint32_t> budget_tokens,
                           std::optional<double> tau, bool no_content) {
  if (auto t = check_tau(tau); !t) return std::unexpected(t.error());
  // Installs the governor preparation used, not a fresh one, so repeated selections share its
  // state.
  RunScope installed(run.governor, run.timeout_secs);
  if (run.fragments.empty()) return assemble_empty_context(run);
  return assemble_context(run, budget_tokens, tau, no_content);
}

}  // namespace vornask
