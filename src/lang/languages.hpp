// Language names of files: from the file name alone, or from the first bytes
// of the content where the name cannot settle it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornask {

// Special file names, the .env family, the extension, a "dockerfile" prefix.
// Only the last path component is looked at.
std::optional<std::string> language_of_file_name(std::string_view path);

// The language of a lower-cased special file name (makefile, gemfile, ...).
std::optional<std::string> special_file_language(std::string_view lower_name);

// Answers only for the ambiguous extensions h, m and ts and for extension-less
// files with a "#!" line; no answer means "ask language_of_file_name".
std::optional<std::string> language_for_path(std::string_view path, std::string_view text);

// The language of a file whose text is at hand: the content's opinion first,
// then the name.
std::optional<std::string> language_of_file(std::string_view path, std::string_view text);

// The file name (last normal component, "." components ignored) as lossy
// UTF-8 text; none for "..", a root, or an empty path.
std::optional<std::string> path_file_name(std::string_view path);


}  // namespace vornask
