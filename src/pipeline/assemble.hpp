// Assemble: score and select under the budget, then write the context
// document, provenance, effective configuration and run status of a
// prepared run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "git/source.hpp"
#include "pipeline/prepare.hpp"
#include "render/render.hpp"
#include "run/resource.hpp"
#include "select/budget.hpp"
#include "select/select.hpp"

namespace vornask {

// The selection, with the budget the caller gave and the time it took.
struct ScoredSelection : BudgetedSelection {
  std::optional<std::uint32_t> requested_budget;
  double elapsed_ms = 0.0;
};

ScoredSelection score_and_select(const PreparedRun& run, std::optional<std::uint32_t> budget,
                                 std::optional<double> tau);
RunResult assemble_context(const PreparedRun& run, std::optional<std::uint32_t> budget, std::optional<double> tau,
                           bool no_content);
RunResult assemble_empty_context(const PreparedRun& run);

// Root-relative paths of changed files that are the path of no fragment.
StringSet changed_files_without_fragments(const std::filesystem::path& root, const std::vector<std::string>& changed,
                                          const std::vector<Fragment>& fragments);

struct RelevanceContext {
  std::string root;
  std::vector<std::string> names;
  StringSet paths;
  std::shared_ptr<SourceSnapshot> source;
};
RelevanceContext document_file_lists(const PreparedRun& run, const std::vector<Fragment>& selected);
bool file_imports_name(const RelevanceContext& context, std::string_view path);

// What the provenance header says of a selection.
SelectionSummary selection_summary(const ScoredSelection& selection);
// The change listing of the documents, with `messages` as the commit messages.
ChangeListing listing_of(const PreparedRun& run, std::vector<std::string> messages);
// The run status; a run that recorded nothing is "complete" with its counters.
RunStatus run_status(const ResourceGovernor& governor, std::span<const LimitReason> extra, const PathFilter& keep);
// Keeps the paths the run's documents may report.
PathFilter relevance_filter(RelevanceContext context);
// The same, with the files `governor` has limited so far judged side by side
// up front: each judgement reads its file, and a run may limit hundreds. A
// file whose read could record anything (a failure, the deadline) is judged
// only when asked, as the plain filter judges it.
PathFilter relevance_filter(RelevanceContext context, const GovernorHandle& governor);

}  // namespace vornask
