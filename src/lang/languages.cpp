/*
 * Names a file's language from two sources: tables keyed by lower-case file name and extension,
 * and a look at the start of the text. language_of_file asks the content side first; that side
 * answers in just a few ambiguous cases, and an empty answer hands the question on to the name
 * side, which goes from exact names to extensions to a prefix. Both sides work on the last path
 * component as path_file_name gives it. The tables and regexes are function-local statics, built
 * on first use and constant afterwards.
 */
#include "lang/languages.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/types.hpp"

namespace vornask {
namespace {

using Table = std::unordered_map<std::string, std::string>;

// Keys are whole file names in lower case. language_of_file_name folds the name before its lookup,
// so an entry written with capitals would never match there.
const Table& special_file_languages() {
  static const Table table = [] {
    Table t;
    auto add = [&t](std::initializer_list<const char*> names, const char* lang) {
      // emplace keeps the value already stored, so a name listed twice stays with its earlier
      // language.
      for (const char* n : names) t.emplace(n, lang);
    };
    add({"makefile", "gnumakefile"}, "makefile");
    add({"dockerfile", "containerfile"}, "dockerfile");
    add({"vagrantfile", "gemfile", "rakefile", "guardfile", "brewfile", "podfile"}, "ruby");
    add({"cmakelists.txt"}, "cmake");
    add({"justfile"}, "just");
    add({".bashrc", ".bash_profile", ".bash_aliases", ".profile"}, "bash");
    add({".zshrc", ".zshenv", ".zprofile"}, "zsh");
    add({".gitconfig"}, "gitconfig");
    add({".gitattributes"}, "gitattributes");
    add({".gitignore", ".dockerignore", ".vornaskignore"}, "gitignore");
    add({".env"}, "dotenv");
    add({".editorconfig"}, "editorconfig");
    add({".npmrc"}, "ini");
    add({".yarnrc"}, "yaml");
    add({".prettierrc", ".eslintrc", "package.json", "tsconfig.json", "composer.json", "flake.lock"}, "json");
    add({"cargo.toml", "pyproject.toml", "pipfile"}, "toml");
    add({"go.mod"}, "gomod");
    add({"go.sum"}, "gosum");
    add({"requirements.txt", "procfile"}, "text");
    add({"jenkinsfile"}, "groovy");
    add({"build.bazel", "workspace.bazel"}, "bazel");
    return t;
  }();
  return table;
}

// Keys keep their dot and are lower case, like the key language_of_file_name builds. The entries
// for ".h", ".m" and ".ts" act as defaults: language_of_file reaches them only when
// language_for_path gave no answer from the text.
const Table& extension_languages() {
  static const Table table = [] {
    Table t;
    auto add = [&t](std::initializer_list<const char*> exts, const char* lang) {
      for (const char* e : exts) t.emplace(e, lang);
    };
    add({".py", ".pyw", ".pyi"}, "python");
    add({".js", ".mjs", ".cjs"}, "javascript");
    add({".jsx"}, "jsx");
    add({".ts", ".mts", ".cts"}, "typescript");
    add({".tsx"}, "tsx");
    add({".json"}, "json");
    add({".yaml", ".yml"}, "yaml");
    add({".toml"}, "toml");
    add({".md", ".markdown", ".mdx"}, "markdown");
    add({".html", ".htm"}, "html");
    add({".css"}, "css");
    add({".scss"}, "scss");
    add({".less"}, "less");
    add({".xml", ".svg"}, "xml");
    add({".sh", ".bash", ".ksh"}, "bash");
    add({".zsh"}, "zsh");
    add({".fish"}, "fish");
    add({".ps1", ".psm1", ".psd1"}, "powershell");
    add({".bat", ".cmd"}, "batch");
    add({".c", ".h"}, "c");
    add({".cpp", ".cc", ".cxx", ".hpp", ".hh", ".hxx", ".c++", ".h++", ".ipp", ".tpp"}, "cpp");
    add({".cs"}, "csharp");
    add({".fs", ".fsi", ".fsx"}, "fsharp");
    add({".java"}, "java");
    add({".kt", ".kts"}, "kotlin");
    add({".scala", ".sc"}, "scala");
    add({".go"}, "go");
    add({".rs"}, "rust");
    add({".rb", ".rake", ".gemspec"}, "ruby");
    add({".php", ".phtml", ".php3", ".php4", ".php5", ".php7", ".phps"}, "php");
    add({".swift"}, "swift");
    add({".m", ".mm"}, "objectivec");
    add({".r"}, "r");
    add({".lua"}, "lua");
    add({".pl", ".pm", ".t"}, "perl");
    add({".ex", ".exs"}, "elixir");
    add({".erl", ".hrl"}, "erlang");
    add({".hs", ".lhs"}, "haskell");
    add({".ml", ".mli"}, "ocaml");
    add({".clj", ".cljs", ".cljc"}, "clojure");
    add({".sql"}, "sql");
    add({".graphql", ".gql"}, "graphql");
    add({".proto"}, "protobuf");
    add({".dockerfile"}, "dockerfile");
    add({".tf"}, "terraform");
    add({".hcl"}, "hcl");
    add({".vim"}, "vim");
    add({".el"}, "elisp");
    add({".lisp"}, "lisp");
    add({".scm"}, "scheme");
    add({".rkt"}, "racket");
    add({".zig"}, "zig");
    add({".nim"}, "nim");
    add({".v"}, "v");
    add({".sv"}, "systemverilog");
    add({".vhd", ".vhdl"}, "vhdl");
    add({".d"}, "d");
    add({".dart"}, "dart");
    add({".groovy", ".gradle"}, "groovy");
    add({".jl"}, "julia");
    add({".ini", ".cfg", ".conf"}, "ini");
    add({".properties"}, "properties");
    add({".ada"}, "ada");
    add({".pas"}, "pascal");
    add({".f90", ".f95"}, "fortran");
    add({".cob"}, "cobol");
    add({".asm", ".s"}, "asm");
    add({".adoc"}, "asciidoc");
    add({".tex", ".latex", ".sty", ".cls", ".bst", ".dtx"}, "latex");
    add({".rst"}, "rst");
    add({".txt", ".log"}, "text");
    add({".diff", ".patch"}, "diff");
    add({".vue"}, "vue");
    add({".svelte"}, "svelte");
    add({".bib"}, "bibtex");
    add({".nix"}, "nix");
    add({".prisma"}, "prisma");
    add({".bzl"}, "bazel");
    add({".j2", ".jinja", ".jinja2"}, "jinja");
    add({".cmake"}, "cmake");
    add({".mk"}, "make");
    return t;
  }();
  return table;
}

// A class counts only when ":" or "{" follows its name, so a forward declaration such as "class
// Foo;" is no evidence of C++, while "namespace a" or "public:" at the start of a line is.
const Regex& cpp_markers_re() {
  static const Regex re(
      R"((?m)^\s*(?:class\s+\w+\s*[:{]|namespace\s+\w+|template\s*<|using\s+namespace\b|(?:public|private|protected)\s*:))");
  return re;
}
// A plain "#include" is enough, because the question is only whether a ".m" file should keep its
// table entry, "objectivec", or be tested for MATLAB.
const Regex& objc_markers_re() {
  static const Regex re(R"((?m)^\s*(?:#import\b|#include\b|@interface\b|@implementation\b|@protocol\b))");
  return re;
}
// "%" opens a MATLAB comment, so a script that defines no function or class can still be
// recognised.
const Regex& matlab_markers_re() {
  static const Regex re(R"((?m)^\s*(?:function\b|%|classdef\b))");
  return re;
}

// The extension of a file name: after its last ".", unless that "." is the
// first character. An empty optional means "no extension".
std::optional<std::string_view> name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // "archive.tar.gz" gives "gz" and ".bashrc" gives none. "notes." gives an empty extension, which
  // differs from none: language_for_path then skips the "#!" test.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}


// Reduces the first line to a bare interpreter name. "#!/usr/bin/env -S python3.11 -u" splits into
// four words; the first ends in "env", "-S" is passed over as an option, and "python3.11" loses
// its version to become "python".
std::optional<std::string> shebang_language(std::string_view text) {
  std::string_view head = utf8_head(text, 128);
  auto nl = head.find('\n');
  std::string_view line = nl == std::string_view::npos ? head : head.substr(0, nl);
  // A "\r" belongs to the line ending only if a "\n" followed it, hence the test on nl.
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 2 || line.substr(0, 2) != "#!") return std::nullopt;
  auto words = split_unicode_white_space(line.substr(2));
  if (words.empty()) return std::nullopt;
  std::string_view first = words[0];
  auto slash = first.rfind('/');
  std::string_view interp = slash == std::string_view::npos ? first : first.substr(slash + 1);
  if (interp == "env") {
    std::optional<std::string_view> found;
    for (std::size_t k = 1; k < words.size(); ++k) {
      if (!words[k].starts_with('-')) {
        found = words[k];
        break;
      }
    }
    if (!found) return std::nullopt;
    interp = *found;
  }
  // Strips digits and dots from the end only, so "python3" and "python3.11" both compare equal to
  // "python" below.
  while (!interp.empty() && ((interp.back() >= '0' && interp.back() <= '9') || interp.back() == '.'))
    interp.remove_suffix(1);
  if (interp == "sh" || interp == "ksh" || interp == "zsh" || interp == "bash" || interp == "dash") return "bash";
  if (interp == "ruby") return "ruby";
  if (interp == "perl") return "perl";
  if (interp == "node") return "javascript";
  if (interp == "python") return "python";
  return std::nullopt;
}

// Qt translation files share ".ts" with TypeScript. An XML declaration alone is accepted as proof,
// since TypeScript source cannot begin with one.
bool looks_like_qt_translation(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    // next_code_point moves i forward even when the character is no byte order mark, so the saved
    // position is restored before leaving the loop.
    if (next_code_point(text, i) == 0xFEFF) continue;
    i = at;
    break;
  }
  i += leading_unicode_white_space(text.substr(i));
  std::string_view rest = i <= text.size() ? text.substr(std::min(i, text.size())) : std::string_view{};
  return rest.starts_with("<?xml") || rest.starts_with("<!DOCTYPE TS") || rest.starts_with("<TS");
}

}  // namespace

// For "src/./" the slash is dropped, the last component is ".", and the path shrinks to "src",
// which is returned. Each pass shortens the path, so the loop ends.
std::optional<std::string> path_file_name(std::string_view path) {
  // Trailing separators and "." components are ignored, as in the usual
  // normalisation of a path; ".." and a root have no file name.
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      if (slash == std::string_view::npos) return std::nullopt;
      path = path.substr(0, slash);
      continue;
    }
    if (last == "..") return std::nullopt;
    return utf8_lossy(last);
  }
}

std::optional<std::string> special_file_language(std::string_view lower_name) {
  const auto& special = special_file_languages();
  if (auto it = special.find(std::string(lower_name)); it != special.end()) return it->second;
  return std::nullopt;
}

// The order decides conflicts: "CMakeLists.txt" is "cmake" by its full name before ".txt" could
// make it "text".
std::optional<std::string> language_of_file_name(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  // Tested before folding because case matters here: a file named "build" must not be taken for a
  // Bazel file.
  if (*name == "BUILD" || *name == "WORKSPACE") return "bazel";
  std::string lower = unicode_lowercase(*name);
  const auto& special = special_file_languages();
  if (auto it = special.find(lower); it != special.end()) return it->second;
  // Covers both ".env.local" and "prod.env", which the exact ".env" entry misses.
  if (lower.starts_with(".env.") || lower.ends_with(".env")) return "dotenv";
  if (auto ext = name_extension(*name)) {
    std::string key = "." + unicode_lowercase(*ext);
    const auto& exts = extension_languages();
    if (auto it = exts.find(key); it != exts.end()) return it->second;
  }
  // Comes after the extension lookup, so "Dockerfile.dev" is caught here because ".dev" is not in
  // the table, while "Dockerfile.py" has already become "python".
  if (lower.starts_with("dockerfile")) return "dockerfile";
  return std::nullopt;
}

// Returning none is a deferral, not a failure: language_of_file then takes the name's answer. A
// header without C++ markers thus ends up as "c".
std::optional<std::string> language_for_path(std::string_view path, std::string_view text) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  if (auto ext = name_extension(*name)) {
    std::string e = unicode_lowercase(*ext);
    if (e == "h") {
      if (cpp_markers_re().is_match(utf8_head(text, 4096))) return "cpp";
      return std::nullopt;
    }
    if (e == "m") {
      std::string_view head = utf8_head(text, 4096);
      // Must precede the MATLAB test: an Objective-C file may hold a line starting with "%", for
      // instance inside a block comment, and would otherwise be called "matlab".
      if (objc_markers_re().is_match(head)) return std::nullopt;
      if (matlab_markers_re().is_match(head)) return "matlab";
      return std::nullopt;
    }
    if (e == "ts") {
      if (looks_like_qt_translation(text)) return "xml";
      return std::nullopt;
    }
    return std::nullopt;
  }
  // A name that already settles the language outranks a "#!" line, so a "Makefile" starting with
  // one stays "makefile". An extension-less "deploy" goes on to the interpreter test.
  if (language_of_file_name(path)) return std::nullopt;
  return shebang_language(text);
}

std::optional<std::string> language_of_file(std::string_view path, std::string_view text) {
  if (auto lang = language_for_path(path, text)) return lang;
  return language_of_file_name(path);
}

}  // namespace vornask
