// The provenance dump: one JSON line per scored candidate telling why it was
// or was not selected (relevance, hop distance from the changed fragments,
// score mass arriving through each edge category). Written only on request
// (VORNASK_PROVENANCE_DUMP); nothing reads it back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/types.hpp"

namespace vornask {

struct ProjectGraph;  // graph.hpp

struct ProvenanceDumpInput {
  std::filesystem::path root;                          // paths are written relative to it
  const std::vector<Fragment>* candidates = nullptr;   // the scoring outcome's candidates
  const std::unordered_map<FragmentId, double, FragmentIdHash>* relevance = nullptr;
  const FragmentIdSet* changed_ids = nullptr;          // fragments covering the diff hunks
  const ProjectGraph* graph = nullptr;                 // absent when scoring built none
  const StringMap<std::string>* discovered_by = nullptr;  // root-relative path to strategy name
};

// Writes the dump to `path` (creating missing directories); returns the
// first input/output error. A failed dump can leave a truncated file.
Result<void> write_provenance_dump(const ProvenanceDumpInput& in, const std::vector<Fragment>& selected,
                                   const std::filesystem::path& path);

// The dump path: VORNASK_PROVENANCE_DUMP when set to non-empty UTF-8 text.
std::optional<std::string> provenance_dump_path();

}  // namespace vornask
