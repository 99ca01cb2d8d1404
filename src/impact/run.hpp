// The state of one impact run while its report is built: the prepared run,
// the shared indexes, what the definition phases found, and the report the
// phases fill. Private to the impact library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "impact/contracts.hpp"
#include "impact/impact.hpp"
#include "impact/indexes.hpp"
#include "run/resource.hpp"

namespace vornask {

class ResourceGovernor;
class KotlinBindings;
class KotlinFactsPool;
class KotlinRevisionPool;
class JsPyBindings;
class GoBindings;
struct LocatedKotlinDeclaration;
struct RemovedSearch;
struct RemovedKotlinSearch;
struct EarlyKotlinRemoved;
struct KotlinDeclarationSearch;
struct StaleSearch;
class TestTextFilter;
struct KotlinSiteIndex;
struct TestFileDependencies;

// A static test link: the test file that reaches a fragment, and the
// intermediate caller it was found through.
struct TestLink {
  std::string tested_by;  // the test fragment's path as its id holds it
  std::optional<std::string> tested_via;
};

struct Revisions {
  // The side of the change that callers of removed code are looked up in.
  std::optional<std::string> old_revision;
  // Base and head for commit counts; only for ranges of two or more commits.
  std::optional<std::pair<std::string, std::string>> commit_pair;
};

struct ImpactRun {
  ImpactRun(const PreparedRun& prepared_run, ResourceGovernor& run_governor, std::optional<std::string> run_range,
            std::optional<std::string> run_symbol, ImpactClock::time_point run_deadline)
      : prepared(prepared_run),
        governor(run_governor),
        range(std::move(run_range)),
        symbol(std::move(run_symbol)),
        deadline(run_deadline) {}

  const PreparedRun& prepared;
  ResourceGovernor& governor;
  // The same governor as a handle, for tasks that install the run's thread
  // state on a worker.
  GovernorHandle governor_handle;
  // The range the phases work with: the one prepare resolved, else the
  // caller's.
  std::optional<std::string> range;
  std::optional<std::string> symbol;
  ImpactClock::time_point deadline;

  RunIndexes indexes;
  // Repository-relative paths of the changed files.
  StringSet changed_paths;
  // The change's hunks by their file, in listing order.
  StringMap<std::vector<const DiffFileHunks*>> hunks_by_path;
  // Files the run cut for size; worked out on first need.
  std::optional<StringSet> size_limited;
  // Old-revision texts of changed files, white space collapsed; absent when
  // the file could not be read there. One git child per file.
  StringMap<std::optional<std::string>> old_texts;
  std::vector<const Fragment*> changed_definitions;
  Revisions revisions;
  std::vector<const Fragment*> targets;
  // The commit counts of the first targets, asked side by side ahead of
  // them, by the target's position.
  std::unordered_map<std::size_t, std::uint64_t> commit_counts;
  // Changed definitions whose own lines the change leaves alone.
  FragmentIdSet adjacent_only;
  std::size_t targets_seen = 0;
  // Contracts of definitions (public and removed API) and of schema files,
  // ordered and capped into the report's list at the end.
  std::vector<DefinitionContract> definition_contracts;
  std::vector<Contract> schema_contracts;
  // Files that could not be analysed among the run's limited files, with
  // the words of their texts, for the missed-in lists; worked out on first
  // need. These are often the run's largest files, so their texts are not
  // kept.
  struct MissedCandidate {
    UnanalysedFile file;
    FrozenStringSet words;
  };
  std::optional<std::vector<MissedCandidate>> missed_candidates;
  // The Kotlin binding model of the run, made on first need, and the file
  // facts it has read, which bindings working beside it share.
  std::shared_ptr<KotlinBindings> kotlin;
  std::shared_ptr<KotlinFactsPool> kotlin_facts;
  std::shared_ptr<KotlinRevisionPool> kotlin_old_facts;
  // The grep behind the Kotlin declaration index, begun with the report
  // when the change touches Kotlin; the model takes its index from it.
  std::shared_ptr<KotlinDeclarationSearch> kotlin_declaration_search;
  // Where each name is used across the run's Kotlin files, made on the
  // first caller search of a Kotlin target.
  std::shared_ptr<const KotlinSiteIndex> kotlin_sites;
  // The declaration each Kotlin fragment stands for (null: none), asked
  // again for every caller and test a target's search tries.
  std::unordered_map<const Fragment*, std::shared_ptr<const LocatedKotlinDeclaration>> kotlin_declarations;
  // The JavaScript/TypeScript/Python and Go binding models, made on first need.
  std::shared_ptr<JsPyBindings> js_py;
  std::shared_ptr<GoBindings> go;
  // The fragment each node of the run's graph stands for, by node number
  // (null: one the run does not know), made on the first walk along the
  // graph's rows: the test-link and caller searches step by number.
  std::optional<std::vector<const Fragment*>> node_fragments;
  // Static test links asked so far, none included; file_tested by caller path.
  FragmentIdMap<std::optional<TestLink>> test_links;
  // The fragments whose identifier tokens hold a lower-cased name, each
  // beside its file's path as the fragment index keys it, in the index's
  // order: a target's caller search and the read-ahead before it walk the
  // same ones, and targets share names.
  struct NamingFragment {
    const std::string* path;
    const Fragment* fragment;
  };
  StringMap<std::vector<NamingFragment>> fragments_naming;
  // The test path that names and calls a fragment, asked again by the hops
  // of other fragments' searches.
  FragmentIdMap<std::optional<std::string>> direct_test_links;
  // Which test files can hold a name, made on the first search for one.
  std::shared_ptr<const TestTextFilter> test_text_filter;
  // The positions among the test fragments of those whose text holds a name,
  // ascending, by the name: fragments of different targets share names, and
  // each name's texts are searched once.
  StringMap<std::vector<std::uint32_t>> tests_holding;
  StringMap<bool> file_tested;
  // What file_tested asks again of each test file, by its position among the
  // test files, for every caller path it is asked of.
  std::shared_ptr<TestFileDependencies> test_file_dependencies;
  // Per-hunk and per-file answers that do not depend on the target asking:
  // a large changed file has one hunk and one file for thousands of targets.
  std::unordered_map<const DiffFileHunks*, bool> layout_only_hunks;
  // Module aliases by caller path and target stem ("path\0stem").
  StringMap<std::vector<std::string>> module_aliases;
  // What the JavaScript/TypeScript and Python binding judgement of a
  // (caller, target) pair works out of one side alone, asked again for every
  // pair a test-link search tries: the class a caller sits in (name and
  // opening line), a target's enclosing function and owner, and whether a
  // caller's class extends the owner in the target's file.
  struct JsPyTargetSide {
    std::string name;
    const Fragment* enclosing_function = nullptr;
    std::optional<std::string> owner;
  };
  std::unordered_map<const Fragment*, std::optional<std::pair<std::string, std::string>>> caller_classes;
  std::unordered_map<const Fragment*, JsPyTargetSide> js_py_targets;
  // A caller's text as the binding model masks it: a test is judged against
  // every target whose name it holds, and the masked-text cache would hash
  // the whole text each time to find it.
  std::unordered_map<const Fragment*, std::shared_ptr<const std::string>> masked_texts;
  StringMap<std::vector<std::string>> owner_bases;  // target path, NUL, owner -> the bases its headers name
  // The words of each import line by file, pointing into the fragments' texts.
  StringMap<std::vector<std::vector<std::string_view>>> import_line_words;
  // The removed definitions and their name search, started early.
  std::shared_ptr<RemovedSearch> removed_search;
  // The search for the lines naming the removed Kotlin declarations, started
  // before the targets are analysed.
  std::shared_ptr<RemovedKotlinSearch> removed_kotlin_search;
  // The same reads and search begun while the run was prepared, taken by the
  // Kotlin model and the removed-declaration step when they were begun for
  // the same snapshot, range and old revision.
  std::shared_ptr<EarlyKotlinRemoved> early_kotlin_removed;
  // The search for lines naming the deleted and renamed paths, started with
  // the report.
  std::shared_ptr<StaleSearch> stale_search;
  ImpactReport report;

  bool symbol_run() const { return symbol.has_value(); }
};

// The phases, in the order build_impact_report runs them. Each loop over
// work items polls the governor before every item and ends once it stops.
void find_changed_definitions(ImpactRun& run);
void resolve_revisions(ImpactRun& run);
void select_targets(ImpactRun& run);
// The old texts the targets' public-declaration checks will compare with,
// read side by side ahead of them.
void read_old_texts_ahead(ImpactRun& run);
// The commit counts the first targets will report, one git child each, asked
// side by side ahead of them.
void count_commits_ahead(ImpactRun& run);
void analyse_target(ImpactRun& run, const Fragment& target);
// The target passes the layout and adjacency checks analyse_target opens
// with: the reads ahead of the targets are made only for those.
bool target_reaches_analysis(ImpactRun& run, const Fragment& target);
// Frees what only the targets' analyses ask for.
void release_target_memos(ImpactRun& run);
// Reads and compares the two sides of the changed files and starts the
// search for the removed names; append_removed_definitions takes the result.
void start_removed_definitions(ImpactRun& run);
void append_removed_definitions(ImpactRun& run);
void add_schema_contracts(ImpactRun& run);
void order_and_cap_contracts(ImpactRun& run);
// Starts the search for lines naming the deleted and renamed paths, which
// find_stale_references takes.
void start_stale_references(ImpactRun& run);
void find_stale_references(ImpactRun& run);
void list_unanalysed_files(ImpactRun& run);

// Most callers first, then most commits, then path and line text bytes.
void sort_changed_definitions(std::vector<ChangedSymbol>& changed);

// Kinds a changed fragment is owned by: the counted definitions and impl blocks.
bool is_owning_definition_kind(FragmentKind kind) noexcept;
// Drops every definition that encloses another of the list in the same
// file; the rest sorted by (path, start, end), duplicates removed.
std::vector<const Fragment*> keep_innermost_fragments(std::vector<const Fragment*> fragments);
// The repository-relative path of a fragment of the run.
std::string relative_path_of(const ImpactRun& run, const Fragment& fragment);
// "path::name (start-end)", or "path:start-end" for an unnamed definition.
std::string definition_entry_text(const ImpactRun& run, const Fragment& fragment);
// The hunks of the fragment's file whose new lines overlap it.
std::vector<const DiffFileHunks*> hunks_touching_fragment(const ImpactRun& run, const Fragment& fragment);
// A name with a binding model behind it: Python, JavaScript/TypeScript,
// Kotlin or Go.
bool target_is_resolvable(const Fragment& target);
// Not resolvable, and defined three or more times in its language.
bool target_is_ambiguous(const ImpactRun& run, const Fragment& target);

// What the caller search found for one target.
struct TargetCallers {
  std::vector<ImpactCaller> callers;
  // Some caller was dropped because it lies inside the diff.
  bool called_in_diff = false;
  // One of those is a test that calls it or may.
  bool tested_in_diff = false;
};
TargetCallers find_target_callers(ImpactRun& run, const Fragment& target);
// Reads ahead, side by side, what the caller searches of the run's targets
// will ask the binding model for; the searches find the same either way.
void read_caller_sites_ahead(ImpactRun& run);
// The tests holding each target's name, searched side by side ahead of the
// targets' searches for a test that names and calls them.
void find_tests_holding_ahead(ImpactRun& run);
// The tests holding the names the test links of `fragments` will search for,
// theirs and those of the callers one hop on, searched side by side.
void find_tests_holding_for_links(ImpactRun& run, const std::vector<const Fragment*>& fragments);
// A static test link or a framework registration reaches the target.
bool target_has_test_evidence(ImpactRun& run, const Fragment& target);
// A test reaches the target by a road its report shows: a static link, a
// registration, a listed caller reachable from tests, or a test inside the
// diff that calls it.
bool target_is_tested(ImpactRun& run, const Fragment& target, const TargetCallers& found);

// The Kotlin steps: the public-API test of a changed Kotlin declaration
// against the old revision's facts, and the removed Kotlin declarations.
bool kotlin_public_api_changed(ImpactRun& run, const Fragment& target);
// Lists the removed Kotlin declarations and starts the search for the lines
// naming them; append_removed_kotlin_declarations takes it when it lists the same.
void start_removed_kotlin_declarations(ImpactRun& run);
// The same begun on a thread aside as soon as the change is known, from
// `known` (its files, renames and deletions); build_report hands it to the
// run as early_kotlin_removed. None when no changed file is Kotlin.
std::shared_ptr<EarlyKotlinRemoved> start_early_removed_kotlin(std::shared_ptr<const PreparedRun> known,
                                                               std::optional<std::string> range,
                                                               ImpactClock::time_point deadline);
// Begins the grep for the Kotlin declaration index on a thread aside when a
// changed file is Kotlin, before the model is made, or takes `early`, one
// begun for the same snapshot while the run was prepared. The index itself,
// and the failure of the grep, wait for the first question that needs them.
void start_kotlin_declaration_search(ImpactRun& run, std::shared_ptr<KotlinDeclarationSearch> early = nullptr);
void append_removed_kotlin_declarations(ImpactRun& run);
KotlinBindings& kotlin_bindings(ImpactRun& run);
// The Kotlin declaration a fragment stands for: its name before "[" at its
// start line; none when its file declares no such name there. Worked out
// once per fragment and kept for the run.
const LocatedKotlinDeclaration* kotlin_declaration_of(ImpactRun& run, const Fragment& target);

// Files that could not be analysed, as the end of the run lists them.
std::optional<UnanalysedFile> unanalysed_record(ImpactRun& run, std::string_view rel_path);
// The limited files of the run that could not be analysed and name `name`
// as a word, other than `own_path` and of its runtime family, by path.
std::vector<UnanalysedFile> missed_in_files(ImpactRun& run, std::string_view name, std::string_view own_path);

// The commits of the run's commit pair that touched the lines; 0 on failure.
std::uint64_t count_line_commits(const ImpactRun& run, std::string_view rel_path, std::uint32_t start,
                                 std::uint32_t end);
// Why callers of the target cannot be complete: a Rust trait method, or an
// ambiguous name without a binding model.
std::optional<std::string> unresolved_note(ImpactRun& run, const Fragment& target);

}  // namespace vornask
