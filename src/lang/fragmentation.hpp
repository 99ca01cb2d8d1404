// Generated-file detection: by file name, by directory names below the
// repository root, and by the phrases in the first lines of the text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vornask {

// `path` is the file's path as the caller holds it (in a run the full path).
// Directory components are tested only below `root` when the path lies under
// it, so a clone that lives in a directory named "generated" is not marked
// generated as a whole. With an empty root every component is tested.
bool is_generated_file(std::string_view path, std::string_view text, std::string_view root = {});

// The first n lines of a text (without "\n" and one "\r" before it); a final
// "\n" opens no further line.
std::vector<std::string_view> next_head_line(std::string_view text, std::size_t n);

}  // namespace vornask
