// Rename pairing as git's own diff does it, for the changes git cannot see
// as renames: a tracked file deleted in the working tree beside an untracked
// file that holds its text. The score is git's estimate of how much of the
// old side's bytes the new side keeps, on its scale of 0 to 60000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornask {

inline constexpr std::uint32_t RENAME_MAX_SCORE = 60000;
// The default of git's -M: half the bytes kept.
inline constexpr std::uint32_t RENAME_MIN_SCORE = 30000;
// Beyond this many sources times destinations git skips the inexact pairing.
inline constexpr std::size_t RENAME_LIMIT = 1000;

std::uint32_t rename_similarity(std::string_view old_bytes, std::string_view new_bytes);

struct RenameSide {
  std::string_view path;  // compared by its last component only, to break ties
  std::string_view bytes;
};

// (index among `removed`, index among `added`) of each pair: identical
// contents first, then the best scores at or above RENAME_MIN_SCORE, each
// file in one pair at most; ordered by the added side's index. Empty files
// are never paired.
std::vector<std::pair<std::size_t, std::size_t>> pair_renames(const std::vector<RenameSide>& removed,
                                                              const std::vector<RenameSide>& added);

// One changed run of lines, as git's zero-context hunk gives it: a side with
// no lines starts at the line before the run.
struct LineHunk {
  std::uint32_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  bool operator==(const LineHunk&) const = default;
};

struct LineDiff {
  std::vector<LineHunk> hunks;
  // The hunks with three lines of context, headers included, as a patch
  // holds them below a file's header.
  std::string patch_body;
};

// The line edit from one text to the other (lines end at '\n'; a last line
// without one differs from the same line with one). Past DIFF_MAX_EDITS
// edits between the common head and tail the middle is one replaced run.
inline constexpr std::uint32_t DIFF_MAX_EDITS = 1000;
LineDiff diff_lines(std::string_view old_text, std::string_view new_text);

}  // namespace vornask
