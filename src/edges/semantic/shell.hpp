// Shell scripts linked to the files they source, the scripts they run and the
// functions they call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace shell {

// Language detection's answer for the path and text is "bash".
bool is_bash_language(std::string_view path, std::string_view text);
// A shell suffix, else a bash file by name or first line (text read from the
// cache or the snapshot; unreadable: not a shell file).
bool is_shell_file(std::string_view path, std::string_view root, const ContentCache* content_cache);
// The words the text's lines run as commands.
StringSet command_words(std::string_view text);
// Sourced paths, interpreter arguments and "./" paths, as written.
StringSet referenced_names(std::string_view text);

}  // namespace shell

}  // namespace vornask
