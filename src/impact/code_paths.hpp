// What kind of code a repository path holds, by its name alone: source code
// or not, and the runtime family its language runs in.
#pragma once

#include <string>
#include <string_view>

namespace vornask {

// The lower-cased extension is one of the source-code extensions.
bool is_code_path(std::string_view path);

// "native", "js", "jvm", "python" or "dotnet" for the languages that share a
// runtime; any other language is its own family; "" without a language.
std::string runtime_family(std::string_view path);
// Equal families, or either file without a language.
bool same_runtime_family(std::string_view a, std::string_view b);

}  // namespace vornask
