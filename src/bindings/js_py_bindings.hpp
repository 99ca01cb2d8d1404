// The JavaScript/TypeScript and Python resolution context of one impact run:
// the files the run knows, the tsconfig/jsconfig settings per directory, and
// the memos of import tables, module resolutions and repository packages.
// Existence is decided by the run's known paths, never by the file system.
// One context belongs to one thread; its memos take no lock. Other threads
// may judge beside it inside a JsPyWorkerScope, while the owner waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "bindings/imports.hpp"
#include "git/source.hpp"

namespace vornask {

struct ModuleResolution {
  enum class Kind : std::uint8_t { Found = 0, Candidates = 1, External = 2, NotFound = 3 };
  Kind kind = Kind::NotFound;
  // Found: the one path; Candidates: every matching path in byte order.
  std::vector<std::string> paths;

  static ModuleResolution found(std::string path) { return {Kind::Found, {std::move(path)}}; }
  static ModuleResolution candidates(std::vector<std::string> paths) { return {Kind::Candidates, std::move(paths)}; }
  static ModuleResolution external() { return {Kind::External, {}}; }
  static ModuleResolution not_found() { return {Kind::NotFound, {}}; }
  const std::string* found_path() const { return kind == Kind::Found ? &paths.front() : nullptr; }
  bool operator==(const ModuleResolution&) const = default;
};

// One entry of compilerOptions.paths; only the first "*" of a pattern is a wildcard.
struct PathAlias {
  std::string pattern;
  std::vector<std::string> targets;
  bool operator==(const PathAlias&) const = default;
};

// The module settings in effect for one directory. `complete` is false when a
// file of the chain could not be read or an "extends" was not followed: bare
// specifiers found nowhere are then NotFound instead of External.
struct TsconfigPaths {
  std::vector<PathAlias> paths;
  std::optional<std::string> base_url;
  std::optional<std::string> paths_base;
  bool complete = true;
  bool operator==(const TsconfigPaths&) const = default;
};

struct AliasMatch {
  std::string captured;
  std::size_t prefix_len = 0;
  const std::vector<std::string>* targets = nullptr;
};

struct PackageEntry {
  std::string dir;                   // of the package.json, "" at the root
  std::vector<std::string> entries;  // entry files in priority order, "./" removed
};
using PackageIndex = StringMap<PackageEntry>;

class JsPyBindings {
 public:
  JsPyBindings(std::filesystem::path root, SnapshotHandle snapshot, StringSet known_paths,
               StringMap<TsconfigPaths> tsconfig_map);

  std::filesystem::path root;
  SnapshotHandle snapshot;
  StringSet known_paths;
  StringMap<TsconfigPaths> tsconfig_map;

  // Memos for the life of the run; entries are never replaced or evicted.
  StringMap<std::shared_ptr<const FileImports>> import_memo;
  StringMap<ModuleResolution> resolution_memo;  // key: importing path, NUL, specifier
  std::optional<PackageIndex> package_index;
  // Known paths by their last component (and "<dir>/__init__.py" by its last
  // two), so a Python absolute module is matched without a scan of every path.
  std::optional<StringMap<std::vector<std::string_view>>> python_module_index;
};

// What one worker thread works out beside the others while the context's
// memos are only read: its own import tables and module resolutions, which
// the owner takes in once the workers are done.
struct JsPyWorkerMemo {
  StringMap<std::shared_ptr<const FileImports>> import_memo;
  StringMap<ModuleResolution> resolution_memo;
};

// Thrown inside a JsPyWorkerScope where an answer needs what only the owner
// may do: read a file with a word to the run, or build a memo every later
// question reads. The owner then works that question out itself.
struct JsPyNeedsOwner {};

// While one is alive on a thread, the functions below read the context's
// memos without writing them, keep new finds in `memo`, and read files only
// quietly. The owner writes nothing to the context meanwhile.
class JsPyWorkerScope {
 public:
  explicit JsPyWorkerScope(JsPyWorkerMemo& memo);
  ~JsPyWorkerScope();
  JsPyWorkerScope(const JsPyWorkerScope&) = delete;
  JsPyWorkerScope& operator=(const JsPyWorkerScope&) = delete;

 private:
  JsPyWorkerMemo* saved_;
};

// The memo of the worker scope the thread is in, or null.
JsPyWorkerMemo* js_py_worker_memo() noexcept;

// Builds what workers judging callers of `language` read but may not build,
// from the known paths alone.
void prepare_js_py_workers(JsPyBindings& ctx, BindingLanguage language);

// Takes a worker's finds into the context's memos; the memo is left empty.
void absorb_js_py_worker_memo(JsPyBindings& ctx, JsPyWorkerMemo& memo);

// The import table of a repository file, read once per run through the
// snapshot. Unreadable, non-UTF-8 and non-JS/TS/Python files give the empty table.
std::shared_ptr<const FileImports> parse_import_bindings(JsPyBindings& ctx, std::string_view path);

// The same table for a file that can be read without a word to the run (see
// read_repo_bytes_quietly), or null. It touches no memo, so tasks may share
// the context; a table read ahead is put in `import_memo` by its owner.
std::shared_ptr<const FileImports> import_table_if_quietly_readable(const JsPyBindings& ctx, std::string_view path);

// What a specifier written in `importing` names. Memoised per pair.
ModuleResolution resolve_module_specifier(JsPyBindings& ctx, std::string_view importing, std::string_view specifier);

// Components split at "/", "." dropped, ".." removing the one before it (or
// dropped at the top), no leading "/".
std::string normalize_repo_path(std::string_view path);

std::optional<AliasMatch> match_path_alias(std::string_view specifier, const PathAlias& alias);

// The first known path among the candidate, its module suffixes and its
// TypeScript twins.
std::optional<std::string> probe_js_module(const JsPyBindings& ctx, std::string_view candidate);

// One configuration file and its "extends" chain (followed below depth 8).
TsconfigPaths resolve_tsconfig_paths(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                     const StringSet& known_paths, std::string_view config_path, std::uint8_t depth);

// Every tsconfig*/jsconfig*.json of the known paths merged per directory:
// tsconfig.json first, a later file only filling what is still missing.
StringMap<TsconfigPaths> build_tsconfig_map(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                            const StringSet& known_paths);

// The repository's package.json packages by name; built once per context.
const PackageIndex& build_package_index(JsPyBindings& ctx);

}  // namespace vornask
