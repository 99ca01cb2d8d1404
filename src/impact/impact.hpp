// Impact analysis as its callers use it: run it for a diff range or for one
// named symbol, fit the report to a token budget, and write it as the
// document or the markdown report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/effective_config.hpp"
#include "impact/budget.hpp"
#include "impact/document.hpp"
#include "impact/markdown.hpp"
#include "impact/report.hpp"

namespace vornask {

struct PreparedRun;

using ImpactClock = std::chrono::steady_clock;

// Now plus `timeout_secs`, saturating at the clock's last instant.
ImpactClock::time_point impact_deadline(std::uint64_t timeout_secs);

// The names a report takes from files are shown, so they are redacted like
// any shown text; a caller that looks a definition up by its name keeps
// them as they are and redacts what it shows itself.
enum class ReportNames : std::uint8_t { Redacted, AsInFiles };

// Passes the names of definitions, callers, tests and contracts through the
// credential sanitizer.
void redact_shown_names(ImpactReport& report);

// Prepares the range (absent: the working tree against HEAD) with the impact
// discovery and builds its report. Only prepare can fail.
Result<ImpactReport> run_impact_with_deadline(const std::string& root_dir, const std::optional<std::string>& range,
                                              const std::vector<std::string>& paths, double alpha,
                                              ScoringMode scoring_mode, std::uint64_t timeout_secs,
                                              ReportNames names = ReportNames::Redacted);

// The same for the definitions a symbol query names.
Result<ImpactReport> run_symbol_impact(const std::string& root_dir, const std::string& symbol,
                                       const std::vector<std::string>& paths, double alpha,
                                       ScoringMode scoring_mode, std::uint64_t timeout_secs);

// The report of a prepared run. `range` is the range as the caller gave it;
// `deadline` bounds the per-definition commit counting. Never fails.
ImpactReport build_impact_report(const PreparedRun& run, const std::optional<std::string>& range,
                                 const std::optional<std::string>& symbol, ImpactClock::time_point deadline);

// What build_impact returns: the report fitted to `budget` by the estimator
// of the chosen form, then written in that form.
std::string fitted_impact_text(ImpactReport& report, bool markdown, std::uint32_t budget);

}  // namespace vornask
