/*
 * Builds the lookup tables of an impact run in two passes over its fragments, edges and diff
 * hunks. The first pass fills the fragment, test and changed-line tables on the calling thread.
 * The second groups fragments by relative path, gathers tokens and definition keys in parallel,
 * and merges the git file listing with the fragment paths to derive the project roots, known paths
 * and config files. The tables hold pointers into the run's fragment list, so that list must
 * outlive them and must not be reallocated.
 */
#include "impact/indexes.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "lang/languages.hpp"
#include "lang/test_paths.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

// The NUL keeps the two parts apart: without it ("ab", "c") and ("a", "bc") would share one key.
// Writers and readers of the definition tables both go through here, with the parts in the same
// order.
std::string pair_key(std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + 1 + b.size());
  key.append(a);
  key.push_back('\0');
  key.append(b);
  return key;
}

std::string_view directory_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

constexpr std::array<std::string_view, 12> kProjectManifests = {
    "go.mod",       "pom.xml",       "Gemfile",        "mix.exs",       "setup.py",       "deno.json",
    "Cargo.toml",   "package.json",  "build.gradle",   "composer.json", "pyproject.toml", "build.gradle.kts"};

// Fragments of one file share their path text; its relative form, and
// whether that is a test path, are worked out once per file.
class RelativePaths {
 public:
  explicit RelativePaths(const PreparedRun& run) : run_(run) {}
  const std::string& of(const std::string& path) { return entry(path).relative; }
  bool is_test(const std::string& path) {
    Entry& e = entry(path);
    if (!e.test) e.test = is_test_path(e.relative);
    return *e.test;
  }

 private:
  struct Entry {
    std::string relative;
    std::optional<bool> test;
  };
  // Computes the relative path on the first request and leaves the test flag unset, so the path
  // test runs only for callers that ask for it.
  Entry& entry(const std::string& path) {
    auto it = memo_.find(path);
    if (it == memo_.end()) it = memo_.emplace(path, Entry{run_relative_path(run_, path), std::nullopt}).first;
    return it->second;
  }

  const PreparedRun& run_;
  StringMap<Entry> memo_;
};

}  // namespace

// The name is not folded here: the caller passes it already lower-cased, as the counting did, or
// the lookup finds nothing and gives 0.
std::uint64_t RunIndexes::definition_count(std::string_view language, std::string_view lower_name) const {
  auto it = definition_counts.find(pair_key(language, lower_name));
  return it == definition_counts.end() ? 0 : it->second;
}

// Unlike the counts, this match is case-sensitive and tied to one relative path.
bool RunIndexes::defines(std::string_view name, std::string_view path) const {
  return definition_sites.contains(pair_key(name, path));
}

std::string run_relative_path(const PreparedRun& run, std::string_view path) {
  const std::string& root = run.root.native();
  // Strips the root as plain text where that is enough. With root "/w/repo", "/w/repo/src/a.cpp"
  // has "/" at index 7 and gives "src/a.cpp", while "/w/repo2/a.cpp" has "2" there and falls
  // through to the general form, as do relative paths and a root ending in "/".
  if (!root.empty() && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/' &&
      root.back() != '/') {
    std::string_view rel = path.substr(root.size() + 1);
    return std::string(rel);
  }
  return relative_path_string(run.root, std::filesystem::path(std::string(path)));
}

bool is_counted_definition_kind(FragmentKind kind) noexcept {
  switch (kind) {
    case FragmentKind::Function:
    case FragmentKind::Class:
    case FragmentKind::Struct:
    case FragmentKind::Interface:
    case FragmentKind::Enum:
    case FragmentKind::Module:
    case FragmentKind::Type:
    case FragmentKind::Record:
    case FragmentKind::Property:
    case FragmentKind::Declaration:
    case FragmentKind::Definition:
      return true;
    default:
      return false;
  }
}

void build_first_indexes(RunIndexes& ix, const PreparedRun& run, ResourceGovernor& governor) {
  RelativePaths rel(run);
  ix.fragment_by_id.reserve(run.fragments.size());
  StringSet test_files;
  for (const Fragment& f : run.fragments) {
    auto [it, inserted] = ix.fragment_by_id.try_emplace(f.id, &f);
    // A signature fragment only stands in for its definition; the
    // definition itself is what callers and tests are about.
    if (!inserted && is_signature_kind(it->second->kind) && !is_signature_kind(f.kind)) it->second = &f;
    if (!rel.is_test(f.id.path())) continue;
    ix.test_fragments.push_back(&f);
    // The insert succeeds only for a file's first test fragment, which keeps the list free of
    // repeats and in fragment order.
    if (test_files.insert(rel.of(f.id.path())).second) ix.test_files.push_back(rel.of(f.id.path()));
  }

  const ProjectGraph& graph = run.scoring.graph;
  for (const TypedEdge& e : graph.edges) {
    // Filtering comes before the poll so that other edges cost no poll.
    if (e.category != EdgeCategory::TestEdge) continue;
    if (!poll_governor(governor)) break;
    if (e.source >= graph.node_count() || e.target >= graph.node_count()) continue;
    const std::string& source = graph.node(e.source).path();
    const std::string& target = graph.node(e.target).path();
    const bool a_test = rel.is_test(source), b_test = rel.is_test(target);
    // A link needs exactly one test side; test-to-test and source-to-source edges say nothing
    // about which test covers a file.
    if (a_test == b_test) continue;
    // The is_test calls above already made both entries, so neither lookup inserts and both
    // references stay valid together.
    const std::string& a = rel.of(source);
    const std::string& b = rel.of(target);
    // The key is the non-test side whichever way the edge points, and the first edge seen for a
    // file decides its test.
    ix.test_file_links.try_emplace(a_test ? b : a, a_test ? a : b);
  }

  for (const auto& h : run.diff_files) {
    // Ranges include both ends: start 10 with 3 added lines gives 10 to 12, and start 10 with none
    // gives 11 to 10, which holds no line.
    LineRange r = h.added_count == 0 ? LineRange{h.new_start + 1, h.new_start}
                                     : LineRange{h.new_start, h.new_start + h.added_count - 1};
    ix.changed_ranges[h.path].push_back(r);
  }
}

void build_second_indexes(RunIndexes& ix, const PreparedRun& run, ResourceGovernor& governor) {
  // The file listing is a git child; it runs while the fragments are indexed.
  Aside<GitResult<std::vector<std::string>>> listing(
      [&run, snapshot = current_source_snapshot(governor)] { return git_ls_files(snapshot, run.root); });
  RelativePaths rel(run);
  std::vector<std::string> order;  // paths in order of their first fragment
  for (const Fragment& f : run.fragments) {
    const std::string& path = rel.of(f.id.path());
    // A path enters the order only once, so its position there can serve as the file's slot in the
    // vectors below.
    auto [it, inserted] = ix.fragments_by_path.try_emplace(path);
    if (inserted) order.push_back(path);
    it->second.push_back(&f);
  }

  // The token union is the one costly part: one task per file. The keys of
  // each file's definitions are made in the same task; they are counted in
  // file order below.
  std::vector<FrozenStringSet> tokens(order.size());
  struct DefinitionKeys {
    std::vector<std::string> counted, sites;  // (language, lower-cased name) and (name, path)
  };
  std::vector<DefinitionKeys> definitions(order.size());
  // Tasks need no lock: each writes only its own slot, and the shared map is only read, through
  // find, which cannot insert.
  tbb::parallel_for(std::size_t{0}, order.size(), [&](std::size_t i) {
    const std::vector<const Fragment*>& file = ix.fragments_by_path.find(order[i])->second;
    StringViewSet file_tokens;
    for (const Fragment* f : file) file_tokens.insert(f->identifiers.begin(), f->identifiers.end());
    tokens[i] = FrozenStringSet(file_tokens);
    // Files whose language is not recognised are counted together under the empty language.
    const std::string language = language_of_file_name(order[i]).value_or("");
    DefinitionKeys& keys = definitions[i];
    for (const Fragment* f : file) {
      if (!f->symbol || !is_counted_definition_kind(f->kind)) continue;
      // Counting ignores case and file, so "Parser" and "parser" in two files of one language make
      // a count of 2, while their site keys stay separate.
      keys.counted.push_back(pair_key(language, unicode_lowercase(*f->symbol)));
      keys.sites.push_back(pair_key(*f->symbol, order[i]));
    }
  });
  ix.tokens_by_path.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) ix.tokens_by_path.emplace(order[i], std::move(tokens[i]));

  // The counts fill while the listing is taken and indexed: the two touch
  // nothing of each other's.
  tbb::task_group counting;
  counting.run([&] {
    for (DefinitionKeys& keys : definitions) {
      for (std::string& key : keys.counted) ++ix.definition_counts[std::move(key)];
      for (std::string& key : keys.sites) ix.definition_sites.insert(std::move(key));
    }
  });
  // The task refers to locals of this function, so it must end before they are destroyed. Declared
  // after them, this guard is destroyed first.
  struct CountingJoin {
    tbb::task_group& group;
    // Only an unwinding leaves the function without the wait below.
    ~CountingJoin() {
      // An exception escaping during unwinding would end the program, so the one already on its
      // way is kept and the task's is dropped.
      try {
        group.wait();
      } catch (...) {
      }
    }
  } join{counting};

  auto& listed = listing.get();
  if (listed) {
    ix.universe = std::move(*listed);
  } else {
    record_degradation(governor, git_failure_reason(listed.error()));
  }
  // Fragment paths join even after a successful listing, which may lack some of them; sorting then
  // brings duplicates side by side, as unique needs.
  ix.universe.insert(ix.universe.end(), order.begin(), order.end());
  std::sort(ix.universe.begin(), ix.universe.end());
  ix.universe.erase(std::unique(ix.universe.begin(), ix.universe.end()), ix.universe.end());

  for (const auto& path : ix.universe) {
    const std::string_view name = after_last(path, "/");
    // Only the whole file name matches: "web/package.json" makes "web" a root, and a top-level
    // "go.mod" adds the empty path.
    if (std::find(kProjectManifests.begin(), kProjectManifests.end(), name) != kProjectManifests.end())
      ix.project_roots.emplace(directory_of(path));
  }

  ix.known_paths.reserve(ix.universe.size() + run.deleted_files.size() + run.renamed_files.size());
  ix.known_paths.insert(ix.universe.begin(), ix.universe.end());
  for (const auto& d : run.deleted_files) ix.known_paths.insert(run_relative_path(run, d));
  for (const auto& r : run.renamed_files) ix.known_paths.insert(run_relative_path(run, r.old_path));
  // Runs after the deleted and renamed paths are in, so a config file that the change removed or
  // moved is listed too.
  ix.path_config_files = path_config_files_in_merge_order(ix.known_paths);
  // Makes the counts complete before returning, and passes on an exception from the counting task,
  // which the guard would swallow.
  counting.wait();
}

std::vector<std::string> path_config_files_in_merge_order(const StringSet& known_paths) {
  std::vector<std::string> exact, other;
  for (const auto& p : known_paths) {
    const std::string_view name = after_last(p, "/");
    // "tsconfig.base.json" passes and "tsconfig.txt" does not. Only the exact "tsconfig.json" goes
    // in the first group; "jsconfig.json" goes with the others.
    if (!(name.starts_with("tsconfig") || name.starts_with("jsconfig")) || !name.ends_with(".json")) continue;
    (name == "tsconfig.json" ? exact : other).push_back(p);
  }
  // The set has no dependable order, so sorting makes the merge order the same on every run. For
  // example, "a/jsconfig.json" and "b/tsconfig.json" come out with "b/tsconfig.json" first.
  std::sort(exact.begin(), exact.end());
  std::sort(other.begin(), other.end());
  exact.insert(exact.end(), other.begin(), other.end());
  return exact;
}

}  // namespace vornask
