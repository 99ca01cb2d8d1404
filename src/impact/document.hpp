// The impact document: the report as one compact JSON object in a fixed key
// order, with every empty or zero member left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "impact/report.hpp"

namespace vornask {

// Never fails on the report's content: text that is not UTF-8 is repaired,
// a weight that is not a finite number becomes null.
std::string serialize_impact_report(const ImpactReport& report);

// Writes `key` with one object per file (path, language, reason, lines).
void write_unanalysed_files(nlohmann::ordered_json& object, std::string_view key,
                            const std::vector<UnanalysedFile>& files);

}  // namespace vornask
