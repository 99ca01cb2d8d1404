// Candidate files: the files of the analysed snapshot that may be drawn into
// an analysis besides the changed ones, as full paths in listing order.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "git/source.hpp"
#include "run/resource.hpp"

namespace vornask {

// Full paths compared as paths (repeated separators and "." components do
// not matter).
class CandidateExclusionSet {
 public:
  CandidateExclusionSet() = default;
  explicit CandidateExclusionSet(const std::vector<std::string>& paths);
  void insert(std::string_view path);
  bool contains(std::string_view path) const;
  bool empty() const { return set_.empty(); }

 private:
  std::unordered_set<std::string> set_;
};

// The revision's files when the thread's current source is a snapshot, else
// git's tracked files, else (when that git command fails) a directory walk
// capped at 10,000 admitted files. Never fails: a failed tree listing records
// one limit reason and gives an empty list. `unreadable`, when given, gets
// the tracked files the walk dropped because it could not look at them (a
// folder it may not search), in listing order.
std::vector<std::string> walk_candidate_files(const std::filesystem::path& root, const CandidateExclusionSet& excluded,
                                              const std::vector<std::string>& path_filters,
                                              ResourceGovernor& governor,
                                              std::vector<std::string>* unreadable = nullptr);

// Admission of one working-tree file: inside the root after resolving links,
// a regular file, a known language (by name, else by a 128-byte sniff for
// extension-less names), not excluded, and at most max_file_bytes (a larger
// file is recorded as "file_too_large").
bool admit_candidate_path(const std::filesystem::path& path, const std::filesystem::path& root,
                          const CandidateExclusionSet& excluded, ResourceGovernor& governor);

// The listed paths without the secret-named and the withheld ones.
std::vector<std::string> filter_listed_candidates(const std::filesystem::path& root,
                                                  const std::vector<std::string>& listed);

// Asks, on the calling thread and for its ignore scope, the ignore check a
// walk of `snapshot`'s whole tree will make, over every file of the tree
// that walk may list: started beside the change's collection, the walk then
// finds its answers ready instead of waiting for a child of its own.
// `wanted` is asked once the listing is in: a run that will walk nothing
// (its change shows no hunks) starts no check.
void answer_walk_ignore_check_ahead(const std::filesystem::path& root, const SnapshotHandle& snapshot,
                                    const std::function<bool()>& wanted);

// The root-relative texts of the paths that lie under the root.
std::vector<std::string> paths_under_root(const std::vector<std::string>& paths, const std::filesystem::path& root);

}  // namespace vornask
