/*
 * Pairs test files with the source files whose stem they are named after, in two ways. Building
 * edges groups fragments by path and stem, prefers sources in the test's own directory, and reads
 * the test's imports to choose between the direct and the naming weight; the edges join
 * representative fragments. Discovery works on paths alone: for a changed source it proposes
 * tests, for a changed test the files it is named after, matching stem and extension.
 */
#include "edges/structural/testing.hpp"

#include <array>

#include "base/regex.hpp"
#include "edges/weights.hpp"
#include "lang/test_paths.hpp"

namespace vornask {

namespace {

// Takes the dotted name from either import form, one group each: "from app.util import x" and
// "import app.util" both give app.util. Of "import a, b" only a is taken.
const Regex& test_import_re() {
  static const Regex re(R"((?m)^\s*(?:from\s+([\w.]+)\s+import|import\s+([\w.]+)))");
  return re;
}

bool same_directory(std::string_view a, std::string_view b) {
  auto pa = path_parent(a);
  auto pb = path_parent(b);
  // Two paths without a parent count as one directory; one with and one without do not.
  if (!pa || !pb) return !pa && !pb;
  return same_path(*pa, *pb);
}

}  // namespace

EdgeMap TestEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  const double direct = edge_kind_weights(edge_kind::TEST_DIRECT).forward;
  const double naming = edge_kind_weights(edge_kind::TEST_NAMING).forward;
  const double reverse = edge_kind_weights(edge_kind::TEST_REVERSE).forward;

  std::vector<const Fragment*> test_fragments;
  StringMap<std::vector<const Fragment*>> test_fragments_by_path;
  StringMap<std::vector<const Fragment*>> sources_by_stem;
  std::vector<const std::string*> source_paths;
  StringSet seen_sources;
  // A file's list, a test file's own or its stem's, is found once for the
  // run of its fragments.
  struct PathRun {
    bool test;
    std::vector<const Fragment*>* list;
  };
  for_each_by_path(
      fragments,
      [&](const std::string& p) {
        if (is_test_file(p, root)) return PathRun{true, &test_fragments_by_path[p]};
        if (seen_sources.insert(p).second) source_paths.push_back(&p);
        return PathRun{false, &sources_by_stem[unicode_lowercase(file_stem_of(p))]};
      },
      [&](const Fragment& f, const PathRun& run) {
        if (run.test) test_fragments.push_back(&f);
        run.list->push_back(&f);
      });
  StringMap<std::string> module_by_source_path;
  for (const std::string* p : source_paths) module_by_source_path.emplace(*p, module_name_for_path(*p, root));
  RepresentativeMap reps = representative_fragment_by_path(fragments);

  EdgeMap edges;
  StringSet handled_tests;
  StringSet linked_pairs;
  EdgeChargeCheckpoint checkpoint(64);
  for (std::size_t i = 0; i < test_fragments.size(); ++i) {
    if (!checkpoint.go_on(i, edges)) return edges;
    const Fragment* t = test_fragments[i];
    const std::string& tpath = t->id.path();
    // Later fragments of the same test file add nothing, as its edges start from the
    // representative.
    if (!handled_tests.insert(tpath).second) continue;
    auto base = tested_base_name(file_stem_of(tpath));
    if (!base) continue;
    auto it = sources_by_stem.find(*base);
    if (it == sources_by_stem.end()) continue;
    const std::vector<const Fragment*>& candidates = it->second;
    std::vector<const Fragment*> chosen;
    for (const Fragment* c : candidates)
      if (same_directory(c->id.path(), tpath)) chosen.push_back(c);
    if (chosen.empty()) {
      // With no source beside the test, up to 8 files of that stem are all linked. The count is of
      // paths, not fragments, so one large file cannot exceed it.
      StringSet distinct;
      for (const Fragment* c : candidates) distinct.insert(c->id.path());
      if (distinct.size() > 8) continue;
      chosen = candidates;
    }
    const FragmentId& test_rep = reps.at(tpath);
    StringSet imports;
    // The import may stand in a different fragment than the representative, so the whole file's
    // fragments are searched.
    for (const Fragment* tf : test_fragments_by_path[tpath]) {
      test_import_re().for_each(*tf->content, [&](const RegexCaptures& m) {
        imports.emplace(m.matched(1) ? m.str(1) : m.str(2));
        return true;
      });
    }
    for (const Fragment* c : chosen) {
      const std::string& cpath = c->id.path();
      std::string pair_key = tpath;
      // The separator keeps "ab" + "c" and "a" + "bc" apart.
      pair_key.push_back('\0');
      pair_key += cpath;
      // The chosen list can hold many fragments of one source file; the first of them makes the
      // link.
      if (!linked_pairs.insert(std::move(pair_key)).second) continue;
      const FragmentId& src_rep = reps.at(cpath);
      const std::string& m = module_by_source_path.at(cpath);
      bool is_direct = false;
      // An empty module name would match an import that ends in a dot: "from . import x" gives
      // ".".
      if (!m.empty()) {
        for (const std::string& x : imports) {
          // The module may sit under a longer package path, but only after a dot: for app.util,
          // src.app.util has a dot at 12 - 8 - 1 = 3 and matches, while myapp.util has a "y" at 1
          // and does not.
          if (x == m || (x.size() > m.size() && x.ends_with(m) && x[x.size() - m.size() - 1] == '.')) {
            is_direct = true;
            break;
          }
        }
      }
      add_directed_edge(edges, test_rep, src_rep, is_direct ? direct : naming);
      add_directed_edge(edges, src_rep, test_rep, reverse);
    }
  }
  return edges;
}

// Changed files are left out of the proposals, and directories play no part in the match. A
// candidate that fits two changed files is listed twice.
std::vector<std::string> TestEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root,
                                                                 const ContentCache* /*content_cache*/) const {
  StringSet changed_keys;
  for (const std::string& c : changed) changed_keys.insert(path_key(c));
  StringMap<std::vector<const std::string*>> candidates_by_stem;
  for (const std::string& c : candidates) {
    if (changed_keys.contains(path_key(c))) continue;
    candidates_by_stem[unicode_lowercase(file_stem_of(c))].push_back(&c);
  }
  std::vector<std::string> out;
  auto propose = [&](const std::string& stem, const std::string& ext, bool tests_only) {
    auto it = candidates_by_stem.find(stem);
    if (it == candidates_by_stem.end()) return;
    for (const std::string* c : it->second)
      if (lowercase_extension(std::string_view(*c)) == ext && (!tests_only || is_test_file(*c, root))) out.push_back(*c);
  };
  for (const std::string& p : changed) {
    std::string e = lowercase_extension(std::string_view(p));
    if (is_test_file(p, root)) {
      if (auto base = tested_base_name(file_stem_of(p))) propose(*base, e, false);
      continue;
    }
    std::string s = unicode_lowercase(file_stem_of(p));
    std::vector<std::string> wanted = {"test_" + s, s + "_test"};
    // Stems are lower-cased on both sides, so a changed Foo.java looks for FooTest.java under
    // "footest".
    if (e == ".kt" || e == ".kts" || e == ".java" || e == ".scala" || e == ".groovy")
      for (const char* suffix : {"test", "tests", "spec", "it"}) wanted.push_back(s + suffix);
    if (e == ".js" || e == ".ts" || e == ".jsx" || e == ".tsx" || e == ".mjs" || e == ".cjs")
      for (const char* suffix : {".test", ".spec"}) wanted.push_back(s + suffix);
    for (const std::string& w : wanted) propose(w, e, true);
  }
  return out;
}

}  // namespace vornask
