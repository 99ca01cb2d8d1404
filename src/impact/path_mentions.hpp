// Whether a path-like token on a line names a deleted or renamed file, and
// how strongly: in full, relative to the referencing file, as a module name
// made of the file's last directories, or by its bare file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.hpp"

namespace vornask {

// A path that disappeared, with the kind text its references carry.
struct StaleTarget {
  std::string path;  // repository-relative
  std::string kind;  // "deleted" or "renamed to <new path>"
};

// One token of a referencing line.
struct PathMention {
  std::string_view line;
  std::size_t start = 0;  // byte range of the token in the line
  std::size_t end = 0;
  std::string_view referencing_path;
  // File names that still exist somewhere: never matched as a bare name.
  const StringSet* existing_file_names = nullptr;
};

// Lower is stronger.
enum class MentionCategory : std::uint8_t { FullPath = 0, Relative = 1, ModuleName = 2, FileName = 3, None = 4 };

struct PathMatch {
  const StaleTarget* target = nullptr;
  MentionCategory category = MentionCategory::None;
};

MentionCategory path_mention_category(const PathMention& mention, const StaleTarget& target);

// The best of `start` and every target other than the referencing file:
// the lower category, then the longer path, then the smaller path, then the
// smaller kind; earlier matches win the remaining ties.
std::optional<PathMatch> best_path_mention(const PathMention& mention, std::string_view referencing_path,
                                           const std::vector<StaleTarget>& targets, std::optional<PathMatch> start);

// Without the extension of the file name (a leading-dot name keeps its dot).
std::string strip_file_extension(std::string_view path);

}  // namespace vornask
