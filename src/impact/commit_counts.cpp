// How many commits of the range touched a definition's lines, from git's
// line history. Only the first targets of a run are counted, and only
// before the run's deadline: each count is one git child.
#include <algorithm>

#include "git/git.hpp"
#include "impact/run.hpp"
#include "pipeline/pipeline.hpp"

namespace vornask {

namespace {

bool is_commit_id(std::string_view line) {
  if (line.size() != 40 && line.size() != 64) return false;
  return std::all_of(line.begin(), line.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::uint64_t count_line_commits(const ImpactRun& run, std::string_view rel_path, std::uint32_t start,
                                 std::uint32_t end) {
  if (!run.revisions.commit_pair) return 0;
  const auto& [base, head] = *run.revisions.commit_pair;
  // Both ends were checked when the pair was made; the range comes after
  // --end-of-options so git never reads it as an option.
  auto out = run_git(run.prepared.root, {"log", "--format=%H", "--no-patch", "-L",
                                         std::to_string(start) + "," + std::to_string(end) + ":" + std::string(rel_path),
                                         "--end-of-options", base + ".." + head});
  if (!out) return 0;
  StringSet ids;
  for (std::string_view line : split_at_char(*out, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_commit_id(line)) ids.emplace(line);
  }
  return ids.size();
}

}  // namespace vornask
