// The governed parallel parse: files are loaded in batches as large as the
// pool, each batch is cut in parallel with the parser strategies, the
// fragments a file may contribute are capped and the governor is respected
// between batches. Never fails; what it could not do is recorded on the
// governor.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/types.hpp"
#include "git/git.hpp"
#include "run/resource.hpp"

namespace vornask {

// `changed` selects the larger size limit and fragment cap and exempts the
// files from the generated-file test and the checks between batches. Ids in
// `seen` are not emitted again; every emitted id is added.
//
// `meanwhile`, when given, runs on the calling thread once every file is
// loaded and charged, while the pool parses them: work that needs none of
// the fragments overlaps the parse, and what the governor counted is the
// same as without it.
//
// `read_before`, when given, holds texts of some of the paths as the current
// snapshot has them, by full path: they are not read again, and each is let
// go once its file is admitted.
using SnapshotTexts = std::unordered_map<std::string, std::shared_ptr<const std::string>>;
std::vector<Fragment> parse_files_governed(const std::vector<std::filesystem::path>& paths,
                                           const std::filesystem::path& root,
                                           const std::vector<std::string>& revisions, FragmentIdSet& seen,
                                           GitRepo* repo, bool changed, ResourceGovernor& governor,
                                           const std::vector<ChangedHunk>& hunks,
                                           const std::function<void()>& meanwhile = {},
                                           SnapshotTexts* read_before = nullptr);

// The per-file step: one loaded source to its capped list of fragments.
std::vector<Fragment> parse_files_governed_par(const std::filesystem::path& path, std::string_view text,
                                               const std::filesystem::path& root, bool changed,
                                               ResourceGovernor& governor, const std::vector<ChangedHunk>& hunks);

}  // namespace vornask
