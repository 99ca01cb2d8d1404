// Import tables read from source text: which local names a JavaScript,
// TypeScript or Python file binds to which module specifiers. Text and line
// handling only, no parse, so it runs on any file and any thread: the readers
// here are pure and keep no state beyond the process-wide patterns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.hpp"

namespace vornask {

// Which import reader and which module resolution apply to a file.
enum class BindingLanguage : std::uint8_t { Python = 0, JsTs = 1, NoBinding = 2 };

// What one local name stands for. `module` is the specifier as written (JS/TS
// without its quotes, Python dotted with its leading dots); `imported` is the
// exported name ("default" for a default import) and is empty for a namespace.
struct ImportBinding {
  enum class Kind : std::uint8_t { Named = 0, Namespace = 1 };
  Kind kind = Kind::Named;
  std::string module;
  std::string imported;

  static ImportBinding named(std::string module, std::string imported) {
    return {Kind::Named, std::move(module), std::move(imported)};
  }
  static ImportBinding name_space(std::string module) { return {Kind::Namespace, std::move(module), {}}; }
  bool is_named() const { return kind == Kind::Named; }
  bool operator==(const ImportBinding&) const = default;
};

// The import table of one file. A name bound twice keeps the binding read
// last; the map's order means nothing. The empty table stands for files
// without imports, unreadable files and files without a binding model.
struct FileImports {
  std::vector<std::string> star_modules;  // in text order, repeats kept
  StringMap<ImportBinding> bindings;

  bool empty() const { return star_modules.empty() && bindings.empty(); }
  const ImportBinding* find(std::string_view local) const {
    auto it = bindings.find(local);
    return it == bindings.end() ? nullptr : &it->second;
  }
  bool operator==(const FileImports&) const = default;
};

// By the extension of the last path component, compared in ASCII lower case.
BindingLanguage binding_language_of_path(std::string_view path);

// The Python import statements of a whole source text. Safe from any thread.
FileImports parse_python_imports(std::string_view text);

// The JS/TS imports, re-exports, requires and dynamic imports of a text.
FileImports parse_js_imports(std::string_view text);

// Non-empty, only Unicode letters and numbers, "$" and "_", no leading ASCII digit.
bool is_js_identifier(std::string_view text);

}  // namespace vornask
