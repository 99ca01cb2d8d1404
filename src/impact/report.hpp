// The impact report: what one impact run found about a pending change, as the
// document, the markdown report and budget fitting read it. Built once by the
// run, then changed only by budget fitting. Fields are named after the keys
// the document writes them under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/resource.hpp"

namespace vornask {

inline constexpr std::string_view IMPACT_SCHEMA = "vornask.impact.v1";
// The budget a report carries until fitting stores the one it was given.
inline constexpr std::uint32_t DEFAULT_IMPACT_BUDGET = 2000;

// How far a caller's link to the definition was confirmed.
enum class CallerEvidence : std::uint8_t { Resolved, Candidate, Name };
std::string_view caller_evidence_name(CallerEvidence evidence) noexcept;

enum class CallerRelation : std::uint8_t { Call, Reference, Implementation };
std::string_view caller_relation_name(CallerRelation relation) noexcept;

// Why a changed file could not be analysed, or only in part.
enum class UnanalysedReason : std::uint8_t { NoGrammar, ParseFailed, ParsePartial, ParseTimeout, TooLarge, Unreadable };
std::string_view unanalysed_reason_name(UnanalysedReason reason) noexcept;

struct UnanalysedFile {
  std::string path;  // repository-relative
  std::vector<std::uint32_t> lines;  // error lines of a partial parse
  UnanalysedReason reason = UnanalysedReason::ParseFailed;
  std::optional<std::string> language;
};

struct ImpactCaller {
  std::string path;
  std::string lines;  // "start-end"
  std::vector<std::uint32_t> sites;
  std::optional<std::string> symbol;
  std::optional<std::string> tested_by;
  std::optional<std::string> tested_via;
  std::optional<std::string> registered_by;
  CallerEvidence evidence = CallerEvidence::Resolved;
  CallerRelation relation = CallerRelation::Call;
  double weight = 0.0;  // rounded to three decimals
  std::optional<std::string> reason;  // the binding or classification label
  bool file_tested = false;
};

inline bool is_candidate(const ImpactCaller& c) { return c.evidence == CallerEvidence::Candidate; }
// Neither a static test link nor a registration reaches the caller.
inline bool is_untested(const ImpactCaller& c) { return !c.tested_by && !c.registered_by; }

// The kind of a definition the change deleted.
inline constexpr std::string_view kRemovedDefinitionKind = "removed";

struct ChangedSymbol {
  std::string path;
  std::optional<std::string> symbol;
  std::string lines;  // "start-end"
  std::string kind;   // lower-case fragment kind, or "removed"
  std::uint64_t commits = 0;
  std::vector<ImpactCaller> callers;
  std::optional<std::string> unresolved;
  bool untested = false;
  std::uint64_t compatible_callers = 0;
  std::vector<UnanalysedFile> missed_in;
};

struct StaleReference {
  std::string path;    // the file that still names the old path
  std::string target;  // the deleted or renamed path
  std::string kind;    // "deleted" or "renamed to <new path>"
  std::uint32_t line = 0;
};

struct Contract {
  std::string path;
  std::optional<std::string> symbol;
  std::string kind;  // "public_api", "removed_api" or "schema"
};

// Where one run's time went, in milliseconds; measured for the benchmarks,
// never written. `prepare` is the shared preparation whole; the rest are the
// report's own phases: the indexes, the changed definitions and targets
// (revisions included), the callers and evidence of every target, the removed
// definitions (the wait for their search included), and the contracts, stale
// references, unanalysed files and assembly at the end.
struct ImpactStages {
  double prepare = 0, indexes = 0, definitions = 0, targets = 0, removed = 0, closing = 0;
};

struct ImpactReport {
  std::string schema{IMPACT_SCHEMA};
  std::string name;
  std::optional<std::string> range;
  std::optional<std::string> index_tree;
  std::optional<std::string> symbol;
  std::vector<std::string> changed_files;
  std::vector<std::string> untracked_files;
  std::vector<std::string> deleted_files;
  std::vector<StaleReference> stale_references;
  std::uint64_t stale_references_omitted = 0;
  std::uint64_t commit_count = 0;
  std::vector<ChangedSymbol> changed;
  std::vector<Contract> contracts;
  std::uint64_t contracts_omitted = 0;
  bool empty = true;
  std::uint64_t truncated = 0;  // callers removed by budget fitting
  std::uint64_t changed_files_omitted = 0;
  std::uint64_t untracked_files_omitted = 0;
  std::uint64_t layout_only_omitted = 0;
  std::uint64_t unanalysed_files_omitted = 0;
  // Only a report that its budget could not hold otherwise cuts these lists.
  std::uint64_t deleted_files_omitted = 0;
  std::uint64_t untested_unlisted_omitted = 0;
  std::uint64_t untested_called_in_diff_omitted = 0;
  std::uint64_t lockfile_changes_omitted = 0;
  std::uint64_t definitions_omitted = 0;  // definitions removed by budget fitting
  // Kept for the markdown report only; the document does not carry them.
  std::uint64_t candidates_omitted = 0;
  std::uint64_t untested_omitted = 0;
  std::vector<LimitReason> limits;
  bool tests_known = false;
  std::uint64_t untested_definitions = 0;
  std::uint64_t definitions_analysed = 0;  // not written to the document
  std::vector<std::string> untested_unlisted;
  std::vector<std::string> untested_called_in_diff;
  std::vector<std::string> layout_only;
  std::vector<std::string> lockfile_changes;
  std::uint64_t withheld_files = 0;
  std::vector<UnanalysedFile> unanalysed_files;
  std::uint32_t budget = DEFAULT_IMPACT_BUDGET;  // not written to the document
  GovernorHandle governor;  // the run's, polled while the report is fitted; not written
  ImpactStages stages;       // not written
};

}  // namespace vornask
