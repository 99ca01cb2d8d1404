/*
 * Decides from text alone, without a full parse, whether a declaration and its file are open to
 * other projects. The two answers are separate: one looks at a name or the start of a declaration,
 * the other at the file's place in the project. For a Rust file the second finds the crate's src
 * directory, turns the path below it into module names, and follows them down from lib.rs, where
 * each file read must expose the next module.
 */
#include "impact/public_api.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "git/source.hpp"
#include "impact/indexes.hpp"
#include "impact/path_mentions.hpp"
#include "lang/test_paths.hpp"
#include "pipeline/pipeline.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

// Files of the crate as the analysed snapshot holds them, valid UTF-8 only.
class CrateReader {
 public:
  // The snapshot handle is taken once, so all reads of one walk go through the same one.
  explicit CrateReader(const PreparedRun& run)
      : root_(run.root), snapshot_(run.governor ? current_source_snapshot(*run.governor) : nullptr) {}
  std::optional<std::string> text(const fs::path& path) const {
    auto bytes = read_snapshot_file(snapshot_, root_, path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
  }

 private:
  fs::path root_;
  SnapshotHandle snapshot_;
};

// The line without its leading attributes ("#[...]", nested brackets counted).
std::string_view without_attributes(std::string_view line) {
  line = trim_unicode_white_space_front(line);
  while (line.starts_with("#[")) {
    int depth = 0;
    std::size_t end = std::string_view::npos;
    // Starts at the opening bracket, so depth is 1 after the first step. An attribute not closed
    // on this line leaves the line as it is, and it then declares nothing.
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '[') ++depth;
      if (line[i] == ']' && --depth == 0) {
        end = i;
        break;
      }
    }
    if (end == std::string_view::npos) break;
    line = trim_unicode_white_space_front(line.substr(end + 1));
  }
  return line;
}

bool line_declares_module(std::string_view line, std::string_view m) {
  line = without_attributes(line);
  if (line.starts_with("pub mod ")) {
    // A raw identifier such as r#try has its file under the plain name, which is what `m` holds.
    std::string_view rest = trim_unicode_white_space_front(line.substr(8));
    while (rest.starts_with("r#")) rest.remove_prefix(2);
    if (!rest.starts_with(m)) return false;
    rest = trim_unicode_white_space_front(rest.substr(m.size()));
    // Without this check "pub mod network;" would pass for net.
    return rest.starts_with(';') || rest.starts_with('{');
  }
  if (line.starts_with("pub use ")) return line.find(std::string(m) + "::") != std::string_view::npos;
  return false;
}

bool file_declares_module(std::string_view text, std::string_view m) {
  for (std::string_view line : split_at_char(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line_declares_module(line, m)) return true;
  }
  return false;
}

// The crate's "src" directory: the nearest ancestor named "src" below the
// repository root whose parent holds a readable Cargo.toml.
std::optional<fs::path> crate_source_dir(const CrateReader& reader, const fs::path& root, const fs::path& file) {
  const std::string root_text = root.native();
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    auto inside = path_relative_to(dir.native(), root_text);
    if (!inside || inside->empty()) return std::nullopt;  // the root itself or outside it
    // A src directory without a readable Cargo.toml beside it is passed over and the climb goes
    // on, so a module directory named src does not end the search.
    if (dir.filename() == "src" && reader.text(dir.parent_path() / "Cargo.toml")) return dir;
    // A filesystem root is its own parent and would keep the loop running.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

bool is_public_declaration(std::string_view path, std::string_view name, std::string_view source_text) {
  if (path.ends_with(".go")) {
    if (name.empty()) return false;
    const unsigned char first = static_cast<unsigned char>(name[0]);
    if (first < 0x80) return first >= 'A' && first <= 'Z';
    std::size_t i = 0;
    return is_unicode_uppercase(code_point_at(name, i));
  }
  if (is_python_source_path(path)) {
    // Python has no keyword for it: a leading underscore is the one mark of
    // a private name, on a method as on a module-level function.
    const std::string_view own = after_last(name.substr(0, name.find('[')), ".");
    return !own.empty() && own.front() != '_';
  }
  // The space in "pub " matters: "pub(crate) fn" does not match, as it is visible only inside its
  // crate.
  std::string_view text = trim_unicode_white_space_front(source_text);
  for (std::string_view prefix : {"pub ", "export ", "public ", "module.exports", "exports."})
    if (text.starts_with(prefix)) return true;
  return false;
}

bool is_python_source_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".py" || ext == ".pyi";
}

bool file_is_public_api(const PreparedRun& run, const fs::path& path) {
  // A test is run, never called: what it declares binds no one outside it.
  if (is_test_path(run_relative_path(run, path.native()))) return false;
  if (!path.native().ends_with(".rs")) return true;
  const CrateReader reader(run);
  const auto src = crate_source_dir(reader, run.root, path);
  if (!src) return true;

  auto rel = path_relative_to(path.native(), src->native());
  if (!rel || !is_valid_utf8(*rel)) return true;
  std::vector<std::string> modules;
  const std::string module_path = strip_file_extension(*rel);
  for (std::string_view c : path_components(module_path)) modules.emplace_back(c);
  // net/mod.rs is the module net itself, while net/http.rs gives net and http.
  if (!modules.empty() && modules.back() == "mod") modules.pop_back();
  if (modules.empty()) return true;
  if (modules.front() == "bin" || modules.front() == "main") return false;
  if (modules.size() == 1 && modules.front() == "lib") return true;

  fs::path current = *src / "lib.rs";
  bool read_any = false;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const std::string& m = modules[i];
    auto text = reader.text(current);
    // With no readable lib.rs the file is not public. A gap further down counts as public, since
    // each link read so far was: an inline "pub mod net { ... }" has no file of its own to read.
    if (!text) return read_any;
    read_any = true;
    if (!file_declares_module(*text, m)) return false;
    if (i + 1 == modules.size()) break;
    const std::string name = current.filename().native();
    // Children of lib.rs and mod.rs lie beside them; those of src/net.rs lie in src/net, so http
    // is sought as src/net/http.rs, then src/net/http/mod.rs.
    const fs::path dir = name == "lib.rs" || name == "mod.rs" ? current.parent_path()
                                                             : current.parent_path() / current.stem();
    const fs::path flat = dir / (m + ".rs");
    current = reader.text(flat) ? flat : dir / m / "mod.rs";
  }
  return true;
}

}  // namespace vornask
