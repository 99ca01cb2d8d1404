// Process-wide sets of lower-case extensions, written with their dot (".py").
// Compare a path's extension as lowercase_extension gives it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vornask {

struct StrSetHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

// An unordered set of texts with lookup by string_view and a fixed hash.
using StrSet = std::unordered_set<std::string, StrSetHash, std::equal_to<>>;

StrSet str_set_from_table(std::span<const std::string_view> table);
StrSet str_set_from_table(std::initializer_list<std::string_view> table);

const StrSet& SHELL_EXTENSIONS();
const StrSet& C_EXTENSIONS();
const StrSet& CPP_EXTENSIONS();
const StrSet& OBJC_EXTENSIONS();  // C and C++ members, then ".m", ".mm"
// Every file the C-family edge builder reads: the 14 members of OBJC_EXTENSIONS.
const StrSet& C_FAMILY_EXTENSIONS();
const StrSet& CSHARP_EXTENSIONS();
const StrSet& FSHARP_EXTENSIONS();
const StrSet& SWIFT_EXTENSIONS();
const StrSet& PYTHON_EXTENSIONS();
const StrSet& RUST_EXTENSIONS();
const StrSet& GO_EXTENSIONS();
const StrSet& RUBY_EXTENSIONS();
const StrSet& PHP_EXTENSIONS();
const StrSet& OTHER_LANGUAGE_EXTENSIONS();
const StrSet& DOC_EXTENSIONS();
const StrSet& CONFIG_FILE_EXTENSIONS();
const StrSet& BINARY_EXTENSIONS();  // never loaded as a candidate's source

}  // namespace vornask
