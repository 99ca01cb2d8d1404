// Process-wide sets of lower-case extensions, written with their dot (".py").
// Compare a path's extension as lowercase_extension gives it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/types.hpp"

namespace vornask {

StringSet str_set_from_table(std::span<const std::string_view> table);
StringSet str_set_from_table(std::initializer_list<std::string_view> table);

const StringSet& SHELL_EXTENSIONS();
const StringSet& C_EXTENSIONS();
const StringSet& CPP_EXTENSIONS();
const StringSet& OBJC_EXTENSIONS();  // C and C++ members, then ".m", ".mm"
// Every file the C-family edge builder reads: the 14 members of OBJC_EXTENSIONS.
const StringSet& C_FAMILY_EXTENSIONS();
const StringSet& CSHARP_EXTENSIONS();
const StringSet& FSHARP_EXTENSIONS();
const StringSet& SWIFT_EXTENSIONS();
const StringSet& PYTHON_EXTENSIONS();
const StringSet& RUST_EXTENSIONS();
const StringSet& GO_EXTENSIONS();
const StringSet& RUBY_EXTENSIONS();
const StringSet& PHP_EXTENSIONS();
const StringSet& OTHER_LANGUAGE_EXTENSIONS();
const StringSet& DOC_EXTENSIONS();
const StringSet& CONFIG_FILE_EXTENSIONS();
const StringSet& BINARY_EXTENSIONS();  // never loaded as a candidate's source

// The 84 dotted lower-case extensions of source code.
const StringSet& code_extensions();
// ".cs", ".fs", ".fsi", ".fsx".
const StringSet& dotnet_source_extensions();
// A ".kt" or ".kts" file, in any case.
bool is_kotlin_path(std::string_view path);

}  // namespace vornask
