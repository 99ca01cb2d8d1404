// Fitting an impact report to a token budget: the least informative content
// goes first, in coarse tails and then one item at a time, and every removal
// is counted so the rendered report can say what it left out.
#pragma once

#include <cstdint>
#include <functional>

#include "impact/report.hpp"

namespace vornask {

using ImpactEstimator = std::function<std::uint32_t(const ImpactReport&)>;

// Trims until the estimate is within `budget` or nothing more may go; stores
// the budget and recomputes `empty` in every case. Never fails. Between
// steps it polls the report's governor: when the run's deadline passes (or
// it is cancelled) during fitting, fitting ends there and the reason joins
// the report's limits.
void fit_impact_to_budget(ImpactReport& report, std::uint32_t budget, const ImpactEstimator& estimate);

// How the fitted report is then written.
enum class ImpactRendering : std::uint8_t {
  MarkdownFull,     // render_impact_markdown counting candidates only
  MarkdownCompact,  // render_impact_markdown listing candidates
  Json,             // serialize_impact_report
};

// The same trimming, measured as `rendering` writes the report
// (impact_tokens_full, impact_tokens_compact or impact_tokens_json), with
// the same result; each step costs the count of what it changed, not of the
// whole report.
void fit_impact_to_budget(ImpactReport& report, std::uint32_t budget, ImpactRendering rendering);

// Tokens of the markdown as the agent hook injects it (candidates counted only).
std::uint32_t impact_tokens_full(const ImpactReport& report);
// Tokens of the markdown as build_impact returns it (candidates listed).
std::uint32_t impact_tokens_compact(const ImpactReport& report);
// Tokens of the serialized document.
std::uint32_t impact_tokens_json(const ImpactReport& report);

}  // namespace vornask
