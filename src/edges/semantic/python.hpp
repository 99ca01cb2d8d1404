// Python links: calls, identifier and capitalised-name uses to the fragments
// that define them (strong when the using file imports the defining module),
// imports to module files and to the names imported from them, and the
// related-file search along imports, two hops in both directions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace python {

// What the import lines of one text name, resolved to dotted module names.
struct PythonImports {
  // One entry per `from` line that resolves, in text order: the module and the
  // names imported from it as written (possibly none).
  std::vector<std::pair<std::string, std::vector<std::string>>> from_imports;
  // Every imported module with all its dotted prefixes.
  StringSet modules;
};

// ".py", ".pyi" or ".pyw" in any letter case.
bool is_python_path(std::string_view path);

// `a.b.c` adds `a`, `a.b` and `a.b.c`.
void insert_module_prefixes(StringSet& modules, std::string_view module);
// A leading-dot module resolved against the importing file's directory;
// anything else unchanged. Nothing when the dots climb above the tree.
std::optional<std::string> absolute_module_name(std::string_view module, std::string_view importing_path,
                                                std::string_view root);
// The `import` and `from` lines of a text, one line each (continuations are
// not joined).
PythonImports imported_modules(std::string_view text, std::string_view importing_path, std::string_view root);

// The names that `def`, `async def` and `class` lines define, in text
// order, repeats kept.
std::vector<std::string_view> definition_names(std::string_view text);
// Names followed by "(", keywords and common built-ins left out.
StringSet call_names(std::string_view text);
// Words beginning with a capital letter.
StringSet type_refs(std::string_view text);

}  // namespace python

}  // namespace vornask
