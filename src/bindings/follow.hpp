// Following a name of a JavaScript/TypeScript or Python file through its
// imports, named re-exports and star re-exports to the file that defines it.
// At most three re-exporting modules are passed; that bound also ends
// modules that re-export each other.
#pragma once

#include <string_view>

#include "bindings/binding_state.hpp"
#include "bindings/imports.hpp"
#include "bindings/js_py_bindings.hpp"

namespace vornask {

// What `name`, as written in `file`, binds to, against the target file and
// the name that file must export.
BindingState follow_reexports(JsPyBindings& ctx, std::string_view file, std::string_view name,
                              std::string_view target_path, std::string_view wanted);

// Where one import binding of `file` leads; callers outside start at depth 0.
BindingState follow_import_binding(JsPyBindings& ctx, std::string_view file, const ImportBinding& binding,
                                   std::string_view target_path, std::string_view wanted, int depth);

// Whether a dotted receiver whose head is an imported module (utils, pkg.db)
// names the target file.
BindingState resolve_relative_import(JsPyBindings& ctx, std::string_view file, std::string_view receiver,
                                     std::string_view target_path);

// Whether the file's default export is `name` (export default [async] function[*] name, class name, name).
bool module_defines_name(JsPyBindings& ctx, std::string_view path, std::string_view name);

// True only when the specifier resolves to exactly the target file.
bool specifier_resolves_to_target(JsPyBindings& ctx, std::string_view importing, std::string_view target_path,
                                  std::string_view specifier);

}  // namespace vornask
