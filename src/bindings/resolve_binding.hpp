// Whether the mentions of a changed definition's name in a JavaScript,
// TypeScript or Python caller really bind to it: each occurrence is judged
// by its receiver, the caller's parameters and locals, and the file's
// imports followed to the defining file; the best judgement is kept.
// Textual: lines and a few patterns over the caller's code-only text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/types.hpp"
#include "bindings/binding_state.hpp"
#include "bindings/js_py_bindings.hpp"

namespace vornask {

// The caller definition in which the name was found.
struct CallerSite {
  std::string path;  // repository-relative file of the caller
  SharedStr text;    // the caller fragment's content
  std::uint32_t first_line = 1;
  std::optional<std::string> class_name;  // symbol of the enclosing fragment
  std::string class_header;               // first line of that fragment; read only with class_name
};

// The changed definition.
struct BindingTarget {
  std::string path;
  std::string name;
  // The declaring class or type; "<object>" for a member of an object literal.
  std::optional<std::string> owner;
};

// `code` is the site's text masked as arc_source_text masks it, when the
// caller has it at hand: the masked-text cache hashes the whole text to find it.
BestBinding resolve_js_py_binding(JsPyBindings& ctx, const CallerSite& site, const BindingTarget& target,
                                  SharedStr code = nullptr);

// import ..., from ..., or export ... with " from " in it, after indentation.
bool is_import_statement_line(std::string_view line);

// The receiver written before the name at byte `column` of `line`: none for a
// bare name, "" for one that cannot be named (items[0].save), "f()" for a call result.
std::optional<std::string> receiver_before(std::string_view line, std::size_t column);

}  // namespace vornask
