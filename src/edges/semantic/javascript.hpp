// JavaScript, TypeScript, Vue and Svelte links: calls and capitalised names to
// the fragments that declare them, weighted by the referring file's language,
// and whole-file links along relative imports; the related-file search along
// imports and exported names, two hops in both directions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace javascript {

// A JavaScript or TypeScript extension, ".vue" or ".svelte", in any letter case.
bool is_js_like_file(std::string_view path);
// ".ts", ".tsx", ".mts" or ".cts" in any letter case.
bool is_typescript_file(std::string_view path);

// The name of every call in the text, `name(` with white space allowed
// before the "(", in text order, repeats included.
void for_each_call_name(std::string_view text, const std::function<void(std::string_view)>& visit);
// The call names as above and every word starting with a capital, each kind
// in text order, repeats included, from one reading of the text.
void for_each_call_and_type_name(std::string_view text, const std::function<void(std::string_view)>& call,
                                 const std::function<void(std::string_view)>& type);

// The names declared at the start of a line: `function`, `class`, `const`,
// `let`, `var`, `interface`, `type` and `enum` declarations, `export`,
// `default` and `async` in front of them allowed.
StringSet declaration_names(std::string_view text);

// The specifiers of one-line `import ... from`, `require(...)` and `import(...)`
// forms, as written.
StringSet import_specifiers(std::string_view text);

// Known paths by their component key (path_key) to the path as given.
using KnownPaths = StringMap<std::string>;
KnownPaths known_paths(const std::vector<std::string>& paths);

// The known file a relative specifier names from the importing file: the
// path itself, then with each script extension in place of its own, then as a
// directory with an index file. Bare and absolute specifiers name nothing.
std::optional<std::string> resolve_relative_specifier(std::string_view importing_path, std::string_view specifier,
                                                      const KnownPaths& known);

}  // namespace javascript

}  // namespace vornask
