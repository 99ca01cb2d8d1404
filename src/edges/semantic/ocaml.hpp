// OCaml implementations and interfaces linked to the files and declarations of
// the modules they open, include or qualify names with, and to the
// declarations of the names they use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace ocaml {

bool is_ocaml_path(std::string_view path);
// Names declared by val, let, module and type.
StringSet declarations(std::string_view text);
// Modules named by open and include.
StringSet opened_modules(std::string_view text);
// Modules that qualify a name (List in List.map).
StringSet module_refs(std::string_view text);

}  // namespace ocaml

}  // namespace vornask
