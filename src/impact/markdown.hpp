// The impact report as the plain-text markdown a reviewer or a coding agent
// reads: one header line of counts, notes on what the run could not see, one
// block per changed definition, then the file-level lists. It only reads the
// report: no git, no file system, no failure.
#pragma once

#include <cstddef>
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

// The report in pieces, for budget fitting, which measures a trimmed report
// without rendering it whole again. A report that is not `empty` renders as
// impact_markdown_head, each definition's block, impact_markdown_lockfiles
// and impact_markdown_closing. A block is its head, the lines of the first
// MARKDOWN_CALLERS_PER_FILE resolved callers of each file, one "more" line
// per file with further callers (by path), the first listed_candidates
// candidate lines and one line counting the other candidates. Every piece is
// whole lines.

// What the header and the closing notes count over all definitions.
struct ImpactMarkdownCounts {
  std::uint64_t definitions = 0;
  std::uint64_t unresolved_definitions = 0;
  std::uint64_t resolved = 0;
  std::uint64_t candidates = 0;
  std::uint64_t untested = 0;       // resolved, with neither a test nor a registration
  std::uint64_t name_evidence = 0;  // callers matched by name
  std::uint64_t tested = 0;         // callers with a test link
};
ImpactMarkdownCounts impact_markdown_counts(const ImpactReport& report);
// Adds the caller to the counts, or takes it off.
void count_markdown_caller(ImpactMarkdownCounts& counts, const ImpactCaller& caller, bool add);

inline constexpr std::size_t MARKDOWN_CALLERS_PER_FILE = 3;
constexpr std::size_t listed_candidates(bool count_candidates_only) { return count_candidates_only ? 0 : 3; }

std::string impact_markdown_head(const ImpactReport& report, const ImpactMarkdownCounts& counts);
std::string impact_markdown_lockfiles(const ImpactReport& report);
std::string impact_markdown_closing(const ImpactReport& report, const ImpactMarkdownCounts& counts);
std::string impact_markdown_definition_head(const ImpactReport& report, const ChangedSymbol& definition);
std::string impact_markdown_caller_line(const ImpactReport& report, const ImpactCaller& caller);
std::string impact_markdown_more_callers_line(const ImpactReport& report, std::string_view path,
                                              std::uint64_t count, std::uint64_t untested);
std::string impact_markdown_candidate_line(const ImpactCaller& caller);
std::string impact_markdown_more_candidates_line(std::uint64_t count, bool count_candidates_only);

}  // namespace vornask
