// Whether a definition belongs to its project's public API: its own
// declaration text, and whether its file is reachable as public API at all
// (a Rust file only through public modules from the crate root).
#pragma once

#include <filesystem>
#include <string_view>

namespace vornask {

struct PreparedRun;

// Go: the name starts with an upper-case letter. Python: the name (its last
// dotted part) does not start with "_"; whether it sits at module or class
// level is the caller's to tell. Otherwise the text (leading white space
// ignored) starts with "pub ", "export ", "public ", "module.exports" or
// "exports.".
bool is_public_declaration(std::string_view path, std::string_view name, std::string_view source_text);

// A ".py" or ".pyi" file.
bool is_python_source_path(std::string_view path);

// A test file is never public API. Every other file that is not Rust is. A Rust file is when each module
// on the way from its crate's lib.rs is declared with "pub mod" or re-exported
// with "pub use". Files are read as the run's snapshot holds them; nothing
// outside the repository root is read.
bool file_is_public_api(const PreparedRun& run, const std::filesystem::path& path);

}  // namespace vornask
