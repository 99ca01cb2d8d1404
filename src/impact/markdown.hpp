// The impact report as the plain-text markdown a reviewer or a coding agent
// reads: one header line of counts, notes on what the run could not see, one
// block per changed definition, then the file-level lists. It only reads the
// report: no git, no file system, no failure.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impact/report.hpp"

namespace vornask {

// With `count_candidates_only`, candidate callers are counted, never listed.
std::string render_impact_markdown(const ImpactReport& report, bool count_candidates_only);

inline constexpr std::uint64_t LIST_ALL = std::numeric_limits<std::uint64_t>::max();

// A titled list of at most `limit` items, closed by "and N more" for the
// items beyond the limit plus `omitted`; nothing when both are empty.
void write_report_list(std::string& out, std::string_view title, const std::vector<std::string>& items,
                       std::uint64_t limit, std::uint64_t omitted);

// "(<title>: <groups by reason and language>[ and N more])", or nothing
// when `files` is empty.
std::optional<std::string> unanalysed_note(const std::vector<UnanalysedFile>& files, std::string_view title,
                                           std::uint64_t omitted);

// The header's withheld and unanalysed counts, each led by ", ".
std::string withheld_and_unanalysed_counts(const ImpactReport& report, std::string_view noun);
// The header's caller clause.
std::string caller_count_text(const ImpactReport& report, std::uint64_t caller_count, std::string_view suffix);

}  // namespace vornask
