// Kotlin binding model of one run: the project's declarations found through
// one git grep, type resolution by own declarations, imports, package and
// wildcard imports, subtypes and inherited members, receiver typing, the
// Gradle/Maven module graph, call resolution and the facts of a file at an
// older revision. Built on the facts the intake layer extracts per file.
//
// One KotlinBindings per run and thread; its memos take no lock. Results are
// copies or shared facts, so nothing handed out points into a memo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/types.hpp"
#include "bindings/binding_state.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "intake/facts/kotlin.hpp"
#include "run/resource.hpp"

namespace vornask {

// A type as the resolution sees it; `path` is empty for a type known by its
// name only (declared nowhere the index found).
struct KotlinTypeRef {
  std::string path;
  std::string name;
  std::vector<std::string> enclosing_types;  // outermost first
  bool operator==(const KotlinTypeRef&) const = default;
};

struct LocatedKotlinDeclaration {
  KotlinDeclaration declaration;
  std::string path;
  std::optional<std::string> package;
};

// A member found on a type or one of its supertypes, with its file.
struct KotlinMember {
  std::string path;
  KotlinDeclaration declaration;
};

// How reading a file at a revision went: read (facts may still be none when
// the text does not parse), absent at that revision, or failed.
struct KotlinRevisionFacts {
  enum class Read : std::uint8_t { Read = 0, Absent = 1, Failed = 2 };
  std::shared_ptr<const KotlinFileFacts> facts;
  Read read = Read::Failed;
  // Failed only: "read_failed", "deadline" or "cancelled".
  LimitReason failure = LimitReason::ReadFailed;
};

// Type name → repository paths of the files declaring it (at most this many).
inline constexpr std::size_t KOTLIN_INDEX_PATHS_PER_NAME = 24;
// Supertype levels followed by subtype and member searches.
inline constexpr unsigned KOTLIN_SUPERTYPE_DEPTH = 7;
// Receiver-qualified initializers followed inside one another.
inline constexpr unsigned KOTLIN_RECEIVER_DEPTH = 4;
// Project dependency steps searched between two modules.
inline constexpr unsigned KOTLIN_MODULE_STEPS = 6;

// What one run reads of its repository, by key, shared by bindings that work
// side by side on its files, so each is read once. Thread-safe.
template <class Facts>
class KotlinReadPool {
 public:
  // The facts kept for the key, else those `read` gives, kept from now on.
  // Read outside the lock; of two threads reading one key at once, both get
  // what the first to finish kept.
  Facts get(std::string_view key, const std::function<Facts()>& read) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = kept_.find(key); it != kept_.end()) return it->second;
    }
    Facts made = read();
    std::lock_guard lock(mutex_);
    return kept_.try_emplace(std::string(key), std::move(made)).first->second;
  }

 private:
  std::mutex mutex_;
  StringMap<Facts> kept_;
};

// The file facts of the run's tree, by path.
class KotlinFactsPool : public KotlinReadPool<std::shared_ptr<const KotlinFileFacts>> {};

// The same for files at older revisions, by revision and path, with how
// each read went.
class KotlinRevisionPool : public KotlinReadPool<KotlinRevisionFacts> {};

struct KotlinCallSitesMemo;

class KotlinBindings {
 public:
  KotlinBindings(std::filesystem::path root, SnapshotHandle source);
  ~KotlinBindings();
  KotlinBindings(const KotlinBindings&) = delete;
  KotlinBindings& operator=(const KotlinBindings&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const SnapshotHandle& source() const { return source_; }

  // ---- project index and declaration search ----

  // The facts of a repository-relative file; none when it cannot be read, is
  // not UTF-8 or does not parse (remembered for the run).
  std::shared_ptr<const KotlinFileFacts> file_facts(std::string_view path);
  // The innermost declaration of `name` whose lines hold `line`.
  std::optional<LocatedKotlinDeclaration> declaration_at(std::string_view path, std::string_view name,
                                                         std::uint32_t line);
  // What the simple type name written in the file denotes.
  std::optional<KotlinTypeRef> resolve_type_in_file(std::string_view path, const KotlinFileFacts& facts,
                                                    std::string_view name);
  std::optional<KotlinTypeRef> find_type_in_candidates(const std::vector<std::string>& candidates,
                                                       std::string_view package, std::string_view name,
                                                       const std::vector<std::string>& enclosing_types);
  // Whether `type` extends or implements `target`, directly or further up.
  bool is_subtype_of(const KotlinTypeRef& type, const KotlinTypeRef& target, unsigned depth = 0);
  // A non-type member of the type or of one of its supertypes.
  std::optional<KotlinMember> find_member(const KotlinTypeRef& type, std::string_view member, unsigned depth = 0);
  // The declaration index, built on first use (for tests and measurements).
  const StringMap<std::vector<std::string>>& declaration_index();
  // Takes its index from `shared` on first use instead of its own grep:
  // bindings that work side by side on one run's files grep once.
  void share_declaration_index(std::function<const StringMap<std::vector<std::string>>&()> shared) {
    shared_index_ = std::move(shared);
  }

  // Takes the facts of the files it has not read yet from the pool.
  void share_file_facts(std::shared_ptr<KotlinFactsPool> pool) { facts_pool_ = std::move(pool); }

  // ---- facts at a revision ----

  std::shared_ptr<const KotlinFileFacts> facts_at_revision(std::string_view revision, std::string_view path);
  // The same read with its outcome, so a caller can tell a file that did
  // not exist from one that could not be read.
  KotlinRevisionFacts revision_facts(std::string_view revision, std::string_view path);
  // Takes the reads at older revisions it has not made yet from the pool.
  void share_revision_facts(std::shared_ptr<KotlinRevisionPool> pool) { revision_pool_ = std::move(pool); }
  // The bytes of each path's blob at the revision, read one after the other
  // through this model's batch reader (the one revision_facts reads with);
  // none for a blob that read did not give.
  std::vector<std::optional<std::string>> revision_blobs(const std::string& revision,
                                                         const std::vector<std::string>& paths);

  // ---- receiver typing (offsets are byte offsets of the file's text) ----

  KotlinTypeRef resolve_type_or_bare(std::string_view path, const KotlinFileFacts& facts, std::string_view text);
  // The types `this` can denote at an offset, innermost first: inside an
  // extension function or property (with no type declared between), its
  // receiver type; then the types of `enclosing_type_refs`.
  std::vector<KotlinTypeRef> implicit_receivers(std::string_view path, const KotlinFileFacts& facts,
                                                std::uint64_t offset);
  std::optional<KotlinTypeRef> name_type(std::string_view path, const KotlinFileFacts& facts, std::string_view name,
                                         std::uint64_t offset);
  std::optional<KotlinTypeRef> property_type(const KotlinTypeRef& type, std::string_view property);
  std::optional<KotlinTypeRef> call_result_type(std::string_view path, const KotlinFileFacts& facts,
                                                std::string_view callee, std::uint64_t offset);
  std::optional<KotlinTypeRef> value_type(std::string_view path, const KotlinFileFacts& facts,
                                          const std::optional<std::string>& declared_type,
                                          const std::optional<KotlinInitializerCall>& initializer,
                                          std::uint64_t offset);
  std::optional<KotlinTypeRef> receiver_type(std::string_view path, const KotlinFileFacts& facts,
                                             std::uint64_t offset, const KotlinReceiver& receiver);
  // Whether a reference of the file, or the last segment of one of its
  // imports, is one of the names.
  bool file_names_any_of(std::string_view path, const KotlinFileFacts& facts, const std::vector<std::string_view>& names);
  // Whether an import of the file that is no wildcard brings a declaration
  // in under the name: its alias, else its last segment.
  bool imports_name(std::string_view path, const KotlinFileFacts& facts, std::string_view name);

  // ---- build model ----

  // The module root directory of a file ("" is the repository root); none
  // when no build file lies at or above its directory.
  std::optional<std::string> module_root(std::string_view file_path);
  // The same answer as this model keeps it, valid for the model's life:
  // binding checks compare the two ends' roots without copying them.
  const std::optional<std::string>& kept_module_root(std::string_view file_path);
  // The module directories a module's Gradle build files name as project
  // dependencies, in the order found; paths leaving the repository are left out.
  std::vector<std::string> module_dependencies(std::string_view module_dir);

  // ---- call resolution ----

  // The best binding of any use of the target's names in the file's lines.
  BestBinding resolve_call_at(std::string_view path, std::uint32_t start_line, std::uint32_t end_line,
                              const LocatedKotlinDeclaration& target);

 private:
  bool file_exists(std::string_view rel);
  std::optional<KotlinTypeRef> find_type_in_file(std::string_view path, const KotlinFileFacts& facts,
                                                 std::string_view name);
  std::optional<std::string> settings_dir(std::string_view module_dir);
  std::optional<std::string> module_root_of_dir(std::string_view written);
  // Whether the facts are the ones file_facts keeps for the path: answers
  // about them may be kept by their address.
  bool own_facts(std::string_view path, const KotlinFileFacts& facts) const;
  std::vector<KotlinTypeRef> find_implicit_receivers(std::string_view path, const KotlinFileFacts& facts,
                                                     std::uint64_t offset);
  std::optional<KotlinTypeRef> find_receiver_type(std::string_view path, const KotlinFileFacts& facts,
                                                  std::uint64_t offset, const KotlinReceiver& receiver);
  void build_declaration_index();
  KotlinRevisionFacts read_revision(const std::string& revision, const std::string& path);

  std::filesystem::path root_;
  SnapshotHandle source_;
  StringMap<std::shared_ptr<const KotlinFileFacts>> file_facts_memo_;
  // The path own_facts found in the memo last, and its facts.
  mutable std::string own_path_;
  mutable const KotlinFileFacts* own_path_facts_ = nullptr;
  // resolve_type_in_file over a file's own facts, by path, NUL, name.
  StringMap<std::optional<KotlinTypeRef>> type_in_file_memo_;
  std::string type_in_file_key_;  // the key looked up last, its buffer reused
  StringMap<KotlinRevisionFacts> revision_facts_memo_;  // key: revision, NUL, path
  // Over a file's own facts, by their address: the names it mentions, the
  // implicit receivers at an offset, and the type of a reference's receiver
  // (by the reference's receiver).
  std::unordered_map<const KotlinFileFacts*, StringSet> mentioned_names_memo_;
  std::unordered_map<const KotlinFileFacts*, StringSet> imported_names_memo_;  // imports_name's
  std::unordered_map<const KotlinFileFacts*, std::unordered_map<std::uint64_t, std::vector<KotlinTypeRef>>>
      implicit_receivers_memo_;
  std::unordered_map<const KotlinReceiver*, std::optional<KotlinTypeRef>> receiver_type_memo_;
  std::optional<GitRepo> repo_;
  StringMap<std::vector<std::string>> declaration_index_;
  const StringMap<std::vector<std::string>>* index_ = nullptr;  // this one's own, or the shared one
  std::function<const StringMap<std::vector<std::string>>&()> shared_index_;
  std::shared_ptr<KotlinFactsPool> facts_pool_;
  std::shared_ptr<KotlinRevisionPool> revision_pool_;
  StringMap<std::optional<std::string>> module_roots_;
  StringMap<std::optional<std::string>> written_dir_roots_;  // by a file's directory as written
  StringMap<std::vector<std::string>> module_dependencies_;
  unsigned receiver_depth_ = 0;
  // resolve_call_at's uses of each target's names by file, with how each use
  // bound once it was asked: callers and tests of one target ask the same
  // file's lines again and again, nested fragments the same uses.
  std::unique_ptr<KotlinCallSitesMemo> call_sites_;
};

// Keeps in the pool what revision_facts would read for the path at the
// revision, from the bytes revision_blobs gave for it; the pool's answer
// stays when it has one. Thread-safe.
void keep_kotlin_revision_blob(KotlinRevisionPool& pool, std::string_view revision, std::string_view path,
                               std::string_view bytes);

// Builds the index: simple type name → paths, from one git grep over the
// Kotlin sources of the run's snapshot. A failing grep records its reason on
// the run's governor and leaves an index that finds nothing.
StringMap<std::vector<std::string>> grep_kotlin_declarations(KotlinBindings& bindings);
// The two halves of that: the grep alone, which records nothing and may run
// ahead of the need on a thread aside, and the index of its answer, which
// records the failure.
GitResult<GrepResult> grep_kotlin_declaration_lines(const std::filesystem::path& root, const SnapshotHandle& source);
StringMap<std::vector<std::string>> kotlin_declaration_index(const SnapshotHandle& source,
                                                             const GitResult<GrepResult>& found);

// The declared type names of one grep line ("class", "object", "interface"
// or "typealias" followed by a word; backticks removed).
std::vector<std::string> kotlin_declared_names_in_line(std::string_view line);

// The type a member is declared in; none for a top-level declaration.
std::optional<KotlinTypeRef> declaring_type_ref(const LocatedKotlinDeclaration& declaration);

// The implicit receivers at an offset, innermost first: the innermost type,
// then the outer ones its chain of inner classes reaches.
std::vector<KotlinTypeRef> enclosing_type_refs(std::string_view path,
                                               const std::vector<KotlinDeclaration>& declarations,
                                               std::uint64_t offset);

// Package, enclosing types and name joined with ".".
std::string kotlin_qualified_name(const LocatedKotlinDeclaration& target);

// Whether the caller file's module can see the target file's module:
// Resolved, or Unresolved "project_dependency_unknown".
BindingState gradle_project_dependencies(KotlinBindings& bindings, std::string_view caller_path,
                                         std::string_view target_path);

// Whether an unqualified name in the caller file can bind to the target
// through its imports, its package and the module graph.
BindingState kotlin_name_binding_state(KotlinBindings& bindings, std::string_view caller_path,
                                       const KotlinFileFacts& caller, std::string_view name,
                                       const LocatedKotlinDeclaration& target);

// The names under which the target can appear in a file with these imports.
std::vector<std::string> kotlin_call_names(const std::vector<KotlinImport>& imports,
                                           const LocatedKotlinDeclaration& target);

// Whether one use of the name binds to the target.
BindingState resolve_kotlin_call(KotlinBindings& bindings, std::string_view path, const KotlinFileFacts& facts,
                                 const KotlinReference& site, const LocatedKotlinDeclaration& target);

// How one use of one of the target's names counts for `resolve_call_at`:
// its state and whether it is a reference rather than a call; none when the
// use cannot name the target (recursion, a kind of use the target's kind
// never has, not the target).
struct KotlinSiteBinding {
  BindingState state;
  bool reference = false;
};
std::optional<KotlinSiteBinding> kotlin_site_binding(KotlinBindings& bindings, std::string_view path,
                                                    const KotlinFileFacts& facts, const KotlinReference& site,
                                                    const LocatedKotlinDeclaration& target);

// What resolve_call_at keeps, by the target's address; the copy of the
// target tells a target met again from another one at a reused address.
struct KotlinCallSitesMemo {
  struct File {
    // The uses of the target's names among the file's references, in
    // their order (so by line): their lines and positions, and each one's
    // binding once asked (outer optional: not asked yet).
    std::vector<std::uint32_t> lines, positions;
    std::vector<std::optional<std::optional<KotlinSiteBinding>>> bound;
  };
  struct Target {
    LocatedKotlinDeclaration target;
    std::unordered_map<const KotlinFileFacts*, File> files;
  };
  std::unordered_map<const LocatedKotlinDeclaration*, Target> targets;
};

// The overrides of a member target among the given files: declarations
// marked `override` with the target's name and kind, in a type other than
// the target's own that is a subtype of it. In file order, then source order.
std::vector<KotlinMember> kotlin_overrides_of(KotlinBindings& bindings, const LocatedKotlinDeclaration& target,
                                              const std::vector<std::string>& paths);

// Whether a name starts with an uppercase letter (ASCII or Unicode Uppercase).
bool kotlin_starts_uppercase(std::string_view name);

// A project path of a Gradle build file ("lib:core", ":util") as a
// repository directory under the settings directory, normalised; none when
// it would leave the repository.
std::optional<std::string> gradle_project_dir(std::string_view settings_dir, std::string_view project_path);

}  // namespace vornask
