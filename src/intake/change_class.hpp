// Change classes of changed files (content, layout, mechanical, generated,
// unknown), the change runs of a unified diff, and the cosmetic comparison
// that tells a layout-only run from a real edit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git.hpp"
#include "base/types.hpp"

namespace vornask {

// One change run: a maximal block of removed and added lines in a hunk.
struct DiffFileHunks {
  std::string path;
  std::vector<std::string> removed_lines;
  std::vector<std::string> added_lines;
  std::optional<std::string> leading_context;
  std::optional<std::string> trailing_context;
  std::uint32_t old_start = 0;
  std::uint32_t removed_count = 0;
  std::uint32_t new_start = 0;
  std::uint32_t added_count = 0;
  bool operator==(const DiffFileHunks&) const = default;
};

// Cuts a patch text (three lines of context) into change runs, in text order.
std::vector<DiffFileHunks> parse_diff_hunks(std::string_view patch);
std::optional<std::string> diff_header_path(std::string_view text, std::string_view prefix);
std::optional<std::uint32_t> is_hunk_count_field(std::string_view field);

// ---- cosmetic comparison ---------------------------------------------------------

struct SyntaxFlags {
  bool hash_comments = false;
  bool hash_anywhere = false;
  bool slash_comments = false;
  bool python = false;
  bool javascript = false;
  bool significant_indent = false;
};
SyntaxFlags syntax_flags_for_path(std::string_view path);

struct NormalForm {
  std::vector<std::vector<std::string>> import_keys;
  std::vector<std::string> code_tokens;
  std::vector<std::uint64_t> indent_ranks;
  bool operator==(const NormalForm&) const = default;
};

NormalForm classify_hunk_lines(const std::vector<std::string>& lines, const SyntaxFlags& flags,
                               const std::optional<std::string>& leading_context,
                               const std::optional<std::string>& trailing_context);
std::vector<std::string> normalize_code_line(const std::vector<std::string>& tokens, const SyntaxFlags& flags);
std::vector<std::string> import_line_key(const std::vector<std::string>& tokens, const SyntaxFlags& flags);

// True when the run's two sides say the same once layout is set aside.
bool classify_file_change(const DiffFileHunks& run);

// ---- change classes --------------------------------------------------------------

enum class ChangeClass : std::uint8_t { Content = 0, Unknown = 1, Mechanical = 2, Generated = 3, Layout = 4 };
std::string_view change_class_name(ChangeClass c);

struct FileChangeClass {
  std::string path;        // root-relative
  ChangeClass change_class = ChangeClass::Unknown;
  std::string_view reason;  // one of the fixed reason texts
};

// One record per changed file, in the given order. `changed_files` are full
// paths; runs come from parse_diff_hunks, fragments from the changed files.
std::vector<FileChangeClass> classify_change(std::string_view root, const std::vector<std::string>& changed_files,
                                             const std::vector<ChangedHunk>& hunks,
                                             const std::vector<DiffFileHunks>& runs,
                                             const std::vector<Fragment>& fragments);

}  // namespace vornask
