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
// the budget and recomputes `empty` in every case. Never fails.
void fit_impact_to_budget(ImpactReport& report, std::uint32_t budget, const ImpactEstimator& estimate);

// Tokens of the markdown as the agent hook injects it (candidates counted only).
std::uint32_t impact_tokens_full(const ImpactReport& report);
// Tokens of the markdown as build_impact returns it (candidates listed).
std::uint32_t impact_tokens_compact(const ImpactReport& report);
// Tokens of the serialized document.
std::uint32_t impact_tokens_json(const ImpactReport& report);

}  // namespace vornask
