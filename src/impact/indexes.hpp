// The indexes one impact run builds once and every phase shares: fragments
// by id and by path, the test index, the changed line ranges, definition
// counts, the file universe and what is derived from it. Paths here are
// repository-relative with "/" separators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/types.hpp"

namespace vornask {

struct PreparedRun;
class ResourceGovernor;

struct RunIndexes {
  // Built first.
  FragmentIdMap<const Fragment*> fragment_by_id;
  // Non-test file to the test file a test edge links it with.
  StringMap<std::string> test_file_links;
  std::vector<const Fragment*> test_fragments;
  // The relative paths of their files, each once, in the order of their first fragment.
  std::vector<std::string> test_files;
  // New-side lines of each hunk; an insertion point of zero lines is the empty range.
  StringMap<std::vector<LineRange>> changed_ranges;

  // Built after the changed definitions and revisions are known.
  StringMap<std::vector<const Fragment*>> fragments_by_path;
  // The union of each file's fragments' identifiers, asked only whether it
  // holds a name.
  StringMap<FrozenStringSet> tokens_by_path;
  // Named definitions per (language, lower-cased name), and (name, path) pairs.
  StringMap<std::uint64_t> definition_counts;
  StringSet definition_sites;
  // Every file of the analysed snapshot plus every fragment's path, sorted.
  std::vector<std::string> universe;
  // Directories holding a project manifest ("" for the root).
  StringSet project_roots;
  // The universe plus the deleted files and the old sides of renames.
  StringSet known_paths;
  // tsconfig/jsconfig files among the known paths, in the order their
  // settings are merged: files named exactly tsconfig.json first.
  std::vector<std::string> path_config_files;

  bool tests_known() const { return !test_fragments.empty() || !test_file_links.empty(); }
  std::uint64_t definition_count(std::string_view language, std::string_view lower_name) const;
  bool defines(std::string_view name, std::string_view path) const;
};

// The repository-relative form of a fragment or listing path of the run.
std::string run_relative_path(const PreparedRun& run, std::string_view path);

// Fragment index, test index and changed line ranges. Polls the governor once
// per test edge; a stop leaves the test links found so far.
void build_first_indexes(RunIndexes& indexes, const PreparedRun& run, ResourceGovernor& governor);

// Fragments and tokens by path, definition counts, file universe, project
// roots, known paths and the path configuration files. A failed file listing
// is recorded as "read_failed" and leaves the fragment paths alone.
void build_second_indexes(RunIndexes& indexes, const PreparedRun& run, ResourceGovernor& governor);

// Fragment kinds that count as a named definition of the project.
bool is_counted_definition_kind(FragmentKind kind) noexcept;

// The ordering of tsconfig/jsconfig files (exact "tsconfig.json" names
// first, each group by path bytes), over the paths given.
std::vector<std::string> path_config_files_in_merge_order(const StringSet& known_paths);

}  // namespace vornask
