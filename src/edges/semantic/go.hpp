// Go links read from text: imports to the files of the named package (by
// package name and by directory), exported types and functions to their
// declarers, package-qualified references, and same-package links between
// files; the related-file search along package imports, two hops.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "edges/builders.hpp"

namespace vornask {

namespace go {

struct GoReferences {
  StringSet selector_calls;  // `x.Name(`
  StringSet bare_calls;      // `Name(`, declarations left out
  StringSet type_refs;       // capitalised words after neither "." nor `type`
  std::set<std::pair<std::string, std::string>> qualified_pairs;  // (`pkg`, `Name`) as written
};

bool is_go_file(std::string_view path);
// The quoted paths of single and parenthesised import declarations.
StringSet import_paths(std::string_view text);
// The first package clause's name, as written.
std::optional<std::string> package_clause(std::string_view text);
GoReferences qualified_refs(std::string_view text);
// The lower-cased text after the last "/" of an import path.
std::string import_last_name(std::string_view import_path);

}  // namespace go

}  // namespace vornask
