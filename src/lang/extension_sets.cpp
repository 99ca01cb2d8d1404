/*
 * Builds sets of file extensions, grouped by language or by use, and hands them out by const
 * reference. Each set is a function-local static, so it is filled on the first call and kept for
 * the rest of the run, with no dependence on the order in which other globals are initialised.
 * Most come from one macro that feeds a literal list through str_set_from_table; the rest are
 * written out or joined from earlier sets. Entries are lower case with their leading dot, so a
 * lookup key needs the same form.
 */
#include "lang/extension_sets.hpp"

namespace vornask {

// Reserves room for the whole table first, so filling causes no rehash; a repeated entry is simply
// dropped by the set.
StringSet str_set_from_table(std::span<const std::string_view> table) {
  StringSet set;
  set.reserve(table.size());
  for (std::string_view member : table) set.emplace(member);
  return set;
}

StringSet str_set_from_table(std::initializer_list<std::string_view> table) {
  // Naming the span type picks the overload above. The span only borrows the list's array, which
  // lives until the caller's full expression ends.
  return str_set_from_table(std::span<const std::string_view>(table.begin(), table.size()));
}

// The extensions are variadic because their commas would otherwise split them into separate macro
// arguments; the braces turn them into the initializer_list overload's argument.
#define VORNASK_EXTENSION_SET(NAME, ...)              \
  const StringSet& NAME() {                              \
    static const StringSet set = str_set_from_table({__VA_ARGS__}); \
    return set;                                       \
  }

VORNASK_EXTENSION_SET(SHELL_EXTENSIONS, ".sh", ".bash", ".zsh", ".ksh", ".fish", ".ps1", ".psm1", ".psd1")
VORNASK_EXTENSION_SET(C_EXTENSIONS, ".c", ".h")
VORNASK_EXTENSION_SET(CPP_EXTENSIONS, ".cpp", ".hpp", ".cc", ".hh", ".cxx", ".hxx", ".c++", ".h++", ".ipp", ".tpp")
VORNASK_EXTENSION_SET(CSHARP_EXTENSIONS, ".cs")
VORNASK_EXTENSION_SET(FSHARP_EXTENSIONS, ".fs", ".fsi", ".fsx")
VORNASK_EXTENSION_SET(SWIFT_EXTENSIONS, ".swift")
VORNASK_EXTENSION_SET(PYTHON_EXTENSIONS, ".py", ".pyi", ".pyw")
VORNASK_EXTENSION_SET(RUST_EXTENSIONS, ".rs")
VORNASK_EXTENSION_SET(GO_EXTENSIONS, ".go")
VORNASK_EXTENSION_SET(RUBY_EXTENSIONS, ".rb", ".rake", ".gemspec")
VORNASK_EXTENSION_SET(PHP_EXTENSIONS, ".php", ".phtml", ".php3", ".php4", ".php5", ".php7", ".phps")
VORNASK_EXTENSION_SET(OTHER_LANGUAGE_EXTENSIONS, ".lua", ".r", ".jl", ".pl", ".pm", ".ex", ".exs", ".erl", ".hs",
                      ".clj", ".lisp", ".ml", ".mli", ".nim", ".v", ".zig", ".d", ".ada", ".pas", ".f90", ".f95",
                      ".cob", ".asm", ".s", ".vhd", ".sv", ".vue", ".svelte", ".dart")
VORNASK_EXTENSION_SET(DOC_EXTENSIONS, ".md", ".rst", ".txt", ".adoc")
VORNASK_EXTENSION_SET(CONFIG_FILE_EXTENSIONS, ".yaml", ".yml", ".json", ".toml", ".ini", ".cfg", ".conf", ".xml",
                      ".properties")
VORNASK_EXTENSION_SET(BINARY_EXTENSIONS, ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".svg", ".webp", ".mp3",
                      ".mp4", ".wav", ".ogg", ".flac", ".avi", ".mkv", ".mov", ".zip", ".gz", ".tar", ".bz2", ".xz",
                      ".7z", ".rar", ".jar", ".war", ".ear", ".class", ".pyc", ".pyo", ".o", ".a", ".so", ".dylib",
                      ".dll", ".exe", ".bin", ".dat", ".db", ".sqlite", ".pdf", ".doc", ".docx", ".xls", ".xlsx",
                      ".ppt", ".pptx", ".woff", ".woff2", ".ttf", ".otf", ".eot")

#undef VORNASK_EXTENSION_SET

const StringSet& OBJC_EXTENSIONS() {
  // Joins the C and C++ sets with two more entries: 2 + 10 + 2 gives room for 14. Extensions added
  // to either set arrive here too.
  static const StringSet set = [] {
    StringSet s;
    const StringSet& c = C_EXTENSIONS();
    const StringSet& cpp = CPP_EXTENSIONS();
    s.reserve(c.size() + cpp.size() + 2);
    s.insert(c.begin(), c.end());
    s.insert(cpp.begin(), cpp.end());
    s.emplace(".m");
    s.emplace(".mm");
    return s;
  }();
  return set;
}

const StringSet& C_FAMILY_EXTENSIONS() { return OBJC_EXTENSIONS(); }

const StringSet& code_extensions() {
  // Written out by hand, not joined from the sets above, so a language extension added there must
  // be added here as well. The doc, config and binary lists have no entries here.
  static const StringSet set = {
      ".py",   ".pyi",  ".pyw",  ".js",   ".jsx",     ".mjs",   ".cjs",   ".ts",   ".tsx",   ".mts",  ".cts",
      ".go",   ".rs",   ".java", ".kt",   ".kts",     ".scala", ".sc",    ".c",    ".h",     ".cpp",  ".hpp",
      ".cc",   ".hh",   ".cxx",  ".hxx",  ".c++",     ".h++",   ".ipp",   ".tpp",  ".m",     ".mm",   ".cs",
      ".fs",   ".fsi",  ".fsx",  ".rb",   ".rake",    ".gemspec", ".php", ".phtml", ".php3", ".php4", ".php5",
      ".php7", ".phps", ".sh",   ".bash", ".zsh",     ".ksh",   ".fish",  ".ps1",  ".psm1",  ".psd1", ".swift",
      ".lua",  ".r",    ".jl",   ".pl",   ".pm",      ".ex",    ".exs",   ".erl",  ".hs",    ".clj",  ".lisp",
      ".ml",   ".mli",  ".nim",  ".v",    ".zig",     ".d",     ".ada",   ".pas",  ".f90",   ".f95",  ".cob",
      ".asm",  ".s",    ".vhd",  ".sv",   ".vue",     ".svelte", ".dart"};
  return set;
}

const StringSet& dotnet_source_extensions() {
  // Repeats the C# and F# lists, so a change to either needs the same change here.
  static const StringSet set = {".cs", ".fs", ".fsi", ".fsx"};
  return set;
}

bool is_kotlin_path(std::string_view path) {
  // Both comparisons are exact and include the dot, so they rely on the helper's lower-casing.
  const std::string ext = lowercase_extension(path);
  return ext == ".kt" || ext == ".kts";
}

}  // namespace vornask
