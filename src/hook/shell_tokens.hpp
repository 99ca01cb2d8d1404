// The static reader of an agent's shell command line: cuts the text into
// words and operators the way a POSIX-like shell would, without expanding
// anything. Quotes and escapes are removed, here-document bodies and input
// redirections vanish, and an output redirection to a file leaves a marker
// token, because the hook must know whether a command's output reaches the
// agent. Pure and total: any text gives a token list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornask {

// Stands where a redirection sends standard output to a file.
inline constexpr std::string_view FILE_OUTPUT_MARKER = "\x01>file";

// Words (never empty), the operators ";" (also every unquoted newline), "&",
// "|", ";;", "&&", "||", "|&", the parentheses "(" and ")", and the marker.
std::vector<std::string> parse_shell_words(std::string_view command);

}  // namespace vornask
