// Rust links read from text: `mod` declarations and `use` paths to the files
// and modules they name, re-exports, trait implementations, type names, calls
// and qualified paths to their definers, and crate roots to their sibling
// files; the related-file search by module name, two hops.
#pragma once

#include <string>
#include <string_view>

#include "edges/builders.hpp"

namespace vornask {

namespace rust_lang {

bool is_rust_file(std::string_view path);
// The names of `mod x;` and `mod x {` lines, as written.
StringSet mod_declarations(std::string_view text);
// The paths of `use` lines (not `pub use`), as written; a brace group leaves
// its prefix ending in "::".
StringSet use_paths(std::string_view text);
// Both of the above, from one pass over the text's lines.
struct ModsAndUses {
  StringSet mods;
  StringSet uses;
};
ModsAndUses mods_and_uses(std::string_view text);
// The lower-cased file stem, or the directory's name for `mod.rs` and
// `lib.rs`.
std::string module_name(std::string_view path);

}  // namespace rust_lang

}  // namespace vornask
