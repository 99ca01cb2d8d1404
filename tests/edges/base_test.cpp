/*
 * Exercises the edge map, the path and module-name helpers, the rules that turn a written
 * reference into edges, and the regex capture scans. In the linking tests, fragments are indexed
 * by their root-relative paths, a reference is looked up in that index, and the hits land as
 * weighted edges in an EdgeMap that the test then reads back. The map tests pin two promises the
 * others lean on: the largest weight offered for a pair wins, and pairs list in the order they
 * first appeared. Most tests build their input in memory; the two that read file text create a
 * temporary directory or repository. Many weights are compared with exact equality, so a change in
 * how a product is computed can fail a test even when the rounded value agrees.
 */
#include "edges/base.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "git/source.hpp"
#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/language_edges.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::fid;
using testing::make_fragment;

// Both maps get the same two offers in opposite order, so a map that kept the first or the last
// weight would fail on one of them. The repeated offer raises no count, and the direction nobody
// offered reads as 0.0 instead of failing.
TEST(EdgeMap, KeepsTheLargestWeightWhateverTheOrder) {
  auto a = fid("a.py", 1, 2), b = fid("b.py", 1, 2);
  EdgeMap m1, m2;
  add_directed_edge(m1, a, b, 0.5);
  add_directed_edge(m1, a, b, 0.3);
  add_directed_edge(m2, a, b, 0.3);
  add_directed_edge(m2, a, b, 0.5);
  EXPECT_EQ(m1.weight(a, b), 0.5);
  EXPECT_EQ(m2.weight(a, b), 0.5);
  EXPECT_EQ(m1.size(), 1u);
  EXPECT_EQ(m1.weight(b, a), 0.0);
}

TEST(EdgeMap, WeightedEdgeStoresBothDirectionsAndRaisesOnlyWhatIsLower) {
  auto a = fid("a.md", 1, 5), b = fid("b.md", 1, 5);
  EdgeMap m;
  add_weighted_edge(m, a, b, 0.55, 0.64);
  EXPECT_EQ(m.weight(a, b), 0.55);
  // The reverse weight is the forward weight times the factor, 0.55 * 0.64. The long literal is
  // that product as doubles give it, not a rounded 0.352, because the comparison is exact.
  EXPECT_EQ(m.weight(b, a), 0.35200000000000004);
  // Here b to a is the forward direction, so 0.4 replaces the lower 0.352. The factor 1.0 also
  // offers 0.4 from a to b, which loses to the 0.55 already there: the two directions are raised
  // independently.
  add_weighted_edge(m, b, a, 0.4, 1.0);
  EXPECT_EQ(m.weight(b, a), 0.4);
  EXPECT_EQ(m.weight(a, b), 0.55);
}

TEST(EdgeMap, NonPositiveAndNanWeightsStoreNothing) {
  auto a = fid("a", 1, 1), b = fid("b", 1, 1);
  EdgeMap m;
  add_weighted_edge(m, a, b, 0.0, 1.0);
  add_weighted_edge(m, a, b, -1.0, 1.0);
  add_weighted_edge(m, a, b, std::numeric_limits<double>::quiet_NaN(), 1.0);
  EXPECT_TRUE(m.empty());
  // The two directions are filtered separately. Forward 0.2 is stored, while the reverse is 0.2 *
  // 0.0 = 0 and is dropped, leaving one pair.
  add_weighted_edge(m, a, b, 0.2, 0.0);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_FALSE(m.contains(b, a));
  // NaN must also leave a stored weight alone. A maximum written with the comparison the wrong way
  // round could let it overwrite 0.2.
  add_directed_edge(m, a, b, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(m.weight(a, b), 0.2);
}

TEST(EdgeMap, SelfPairTakesTheLargestOfAllOffers) {
  auto a = fid("a", 1, 1);
  EdgeMap m;
  add_directed_edge(m, a, a, 0.1);
  // With both ends equal, forward and reverse fall on one pair, so it receives three offers: 0.1,
  // then 0.2, then 0.2 * 1.5 = 0.3. A factor above 1 makes the reverse offer the winner, which
  // shows that it isn't skipped for a self pair.
  add_weighted_edge(m, a, a, 0.2, 1.5);
  EXPECT_DOUBLE_EQ(m.weight(a, a), 0.2 * 1.5);
}

TEST(EdgeMap, GrowsAndIteratesInFirstInsertionOrder) {
  EdgeMap m;
  std::vector<FragmentId> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(fid("f" + std::to_string(i), 1, 1));
  // A chain f0 to f1 to f2 and so on gives 999 distinct pairs with slowly rising weights, so an
  // entry lost or swapped while the table grows shows up as a wrong neighbour or weight.
  for (int i = 0; i < 999; ++i) add_directed_edge(m, ids[i], ids[i + 1], 0.1 + i * 1e-4);
  ASSERT_EQ(m.size(), 999u);
  int i = 0;
  for (const auto& e : m) {
    // Entries carry node numbers, not ids, so id() is needed to get back to the fragment.
    EXPECT_EQ(m.id(e.source), ids[i]);
    EXPECT_EQ(m.id(e.target), ids[i + 1]);
    ++i;
  }
  EXPECT_EQ(m.weight(ids[500], ids[501]), 0.1 + 500 * 1e-4);
}

TEST(EdgeMap, EqualIdsShareANumberAndForeignIdsGetTheirOwn) {
  std::vector<Fragment> fs = {make_fragment("a.py", 1, 2), make_fragment("b.py", 1, 2), make_fragment("a.py", 1, 2)};
  // Giving the map the span numbers its fragments by position up front. fs[0] and fs[2] have equal
  // ids, so edges offered through either must meet on number 0.
  EdgeMap m(fs);
  // Stores a.py to b.py at 0.4 and the reverse at 0.4 * 0.5 = 0.2. The next line raises the first
  // to 0.6, and the later 0.1 changes nothing, so with the c.py edge three pairs remain.
  add_weighted_edge(m, fs[2], fs[1], 0.4, 0.5);  // the copy of a.py:1-2 is the same node
  add_directed_edge(m, fs[0].id, fs[1].id, 0.6);
  const Fragment elsewhere = make_fragment("b.py", 1, 2);  // not in the span: found by its id
  m.offer(fs[0], elsewhere, 0.1);
  add_directed_edge(m, fs[0].id, fid("c.py", 1, 2), 0.3);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.entries()[0].source, 0u);
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.6);
  EXPECT_EQ(m.weight(fs[1].id, fs[2].id), 0.2);
  EXPECT_EQ(m.id(m.entries()[2].target), fid("c.py", 1, 2));
  EXPECT_EQ(m.entries()[2].target, 3u);  // past the span's numbers
}

TEST(EdgeMap, MergeKeepsFirstInsertionOrderAndTheLargestWeight) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 6; ++i) fs.push_back(make_fragment("f" + std::to_string(i), 1, 1));
  // The serial map sees the offers in one run and is the yardstick. Since `second` has its own
  // numbering, the same number can mean different fragments in the two maps, so merge has to match
  // nodes by id.
  EdgeMap serial(fs), first(fs), second;  // `second` numbers ids itself
  auto offer = [&](EdgeMap& m, int s, int t, double w) { add_directed_edge(m, fs[s].id, fs[t].id, w); };
  const std::tuple<int, int, double, int> offers[] = {{0, 1, 0.2, 0}, {2, 3, 0.5, 0}, {0, 1, 0.1, 1},
                                                      {4, 5, 0.3, 1}, {2, 3, 0.9, 1}, {5, 0, 0.4, 1}};
  for (auto [s, t, w, part] : offers) {
    offer(serial, s, t, w);
    offer(part == 0 ? first : second, s, t, w);
  }
  // Expected after the merge: f0-f1 at 0.2, f2-f3 raised in place from 0.5 to 0.9, then f4-f5 at
  // 0.3 and f5-f0 at 0.4 appended. The weaker 0.1 for f0-f1 is ignored.
  first.merge(second);
  // Lists ids instead of numbers, so that maps with different numberings can be compared.
  auto listed = [](const EdgeMap& m) {
    std::vector<std::tuple<FragmentId, FragmentId, double>> out;
    for (const auto& e : m) out.emplace_back(m.id(e.source), m.id(e.target), e.weight);
    return out;
  };
  EXPECT_EQ(listed(first), listed(serial));
  EXPECT_EQ(first.weight(fs[2].id, fs[3].id), 0.9);
}

TEST(EdgeMap, AssignedPairsAreFoundAndRaisedLikeOfferedOnes) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 40; ++i) fs.push_back(make_fragment("f" + std::to_string(i), 1, 1));
  EdgeMap m(fs);
  // Enough pairs that the slot table is sized for them, not left at its first size.
  EdgeMap::Entries entries;
  // Each source s is paired with s+1, s+4, s+7 and so on below 40, which makes 273 pairs with no
  // repeats, as assign_distinct needs. Sources are always lower than targets, so no reverse pair
  // exists yet.
  for (std::uint32_t s = 0; s < 40; ++s)
    for (std::uint32_t t = s + 1; t < 40; t += 3) entries.push_back({s, t, 0.01 * (s + 1)});
  const std::size_t assigned = entries.size();
  m.assign_distinct(entries);
  ASSERT_EQ(m.size(), assigned);
  for (const EdgeMap::Entry& e : entries) EXPECT_EQ(m.weight(fs[e.source].id, fs[e.target].id), e.weight);
  EXPECT_FALSE(m.contains(fs[1].id, fs[0].id));
  // Later offers raise an assigned pair, keep a heavier one and add after the rest.
  add_directed_edge(m, fs[0].id, fs[1].id, 0.5);
  // The assigned weight of f0 to f4 is 0.01 * (0 + 1) = 0.01, so an offer of 0.001 must lose.
  add_directed_edge(m, fs[0].id, fs[4].id, 0.001);
  // The reverse of an assigned pair is a new pair. It is the only addition among the three offers,
  // hence the count of assigned + 1 and its place at the back.
  add_directed_edge(m, fs[1].id, fs[0].id, 0.2);
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.5);
  EXPECT_EQ(m.weight(fs[0].id, fs[4].id), 0.01);
  ASSERT_EQ(m.size(), assigned + 1);
  EXPECT_EQ(m.id(m.entries().back().source), fs[1].id);
  // Handing pairs over whole is only for a map that holds none. Even an empty list is refused
  // here, as the map is already filled.
  EXPECT_THROW(m.assign_distinct({}), std::logic_error);
}

TEST(EdgeMap, AssignedPairsJoinEveryLaterWayOfAddingPairs) {
  // A map handed its pairs whole indexes them only when something is added;
  // each way of adding must see them, as it sees offered pairs.
  std::vector<Fragment> fs;
  for (int i = 0; i < 6; ++i) fs.push_back(make_fragment("g" + std::to_string(i), 1, 1));
  FragmentNumbering numbering(fs);
  // While this scope lives, maps built without a span work with the shared numbering, which is why
  // plain numbers can be offered below and still be looked up by fragment id at the end. The
  // numbering is declared first, so it outlives the scope that points to it.
  FragmentNumberingScope scope(&numbering);
  const EdgeMap::Entries assigned = {{0, 1, 0.2}, {2, 3, 0.5}, {4, 5, 0.3}};
  auto listed = [](const EdgeMap& m) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> out;
    for (const auto& e : m) out.emplace_back(e.source, e.target, e.weight);
    return out;
  };
  EdgeMap later;
  later.offer_numbers(2, 3, 0.9);
  later.offer_numbers(5, 0, 0.4);
  EdgeMap offered;
  for (const auto& e : assigned) offered.offer_numbers(e.source, e.target, e.weight);
  offered.merge(later);
  // The reference result is 0-1 at 0.2, 2-3 raised to 0.9, 4-5 at 0.3 and 5-0 at 0.4. Each route
  // below starts from assigned pairs and must reach the same list in the same order.
  const auto expected = listed(offered);

  EdgeMap by_merge;
  by_merge.assign_distinct(assigned);
  by_merge.merge(later);
  EXPECT_EQ(listed(by_merge), expected);

  EdgeMap by_reserve;
  by_reserve.assign_distinct(assigned);
  // Reserving room touches the table before any offer is made, so the assigned pairs must be
  // indexed by then or the offer for 2-3 would be added a second time.
  by_reserve.reserve(1);
  by_reserve.offer_numbers(2, 3, 0.9);
  by_reserve.offer_numbers(5, 0, 0.4);
  EXPECT_EQ(listed(by_reserve), expected);

  EdgeMap by_steps;
  by_steps.assign_distinct(assigned);
  std::vector<EdgeMap> maps(1);
  maps[0].merge(later);
  // Taking at each step makes the ordered merge of a single map equal to a plain merge, so the
  // same expected list applies.
  by_steps.merge_in_order(maps, [](std::size_t, std::size_t) { return EdgeMap::MergeStep::kTake; });
  EXPECT_EQ(listed(by_steps), expected);
  EXPECT_EQ(by_steps.weight(fs[2].id, fs[3].id), 0.9);
}

// The fragments arrive one at a time so that each tie-break decides once. At 120 tokens each,
// start 10 beats start 40, then end 20 beats end 30; finally 121 tokens win although that fragment
// starts at 90.
TEST(Representative, MostTokensThenStartThenEnd) {
  std::vector<Fragment> fs = {make_fragment("a.py", 40, 50, "", FragmentKind::Function, 120),
                              make_fragment("a.py", 10, 30, "", FragmentKind::Function, 120)};
  EXPECT_EQ(representative_fragment_by_path(fs).at("a.py"), fid("a.py", 10, 30));
  fs.push_back(make_fragment("a.py", 10, 20, "", FragmentKind::Function, 120));
  EXPECT_EQ(representative_fragment_by_path(fs).at("a.py"), fid("a.py", 10, 20));
  fs.push_back(make_fragment("a.py", 90, 99, "", FragmentKind::Function, 121));
  fs.push_back(make_fragment("b.py", 1, 2));
  auto reps = representative_fragment_by_path(fs);
  EXPECT_EQ(reps.at("a.py"), fid("a.py", 90, 99));
  EXPECT_EQ(reps.size(), 2u);
  // The variant over pointers sees only the two fragments listed, so the heavier one at 90-99
  // plays no part. The pointers are taken after the last push_back, since growth of the vector
  // would leave them dangling.
  std::vector<const Fragment*> refs = {&fs[0], &fs[1]};
  EXPECT_EQ(representative_fragment_by_path_refs(refs).at("a.py"), fid("a.py", 10, 30));
}

// Only the last extension goes, a leading dot belongs to the name, and a trailing slash is ignored
// so that the directory's own name is used. A path ending in \"..\" has no stem.
TEST(PathNames, FileStemOf) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/archive.tar.gz", "archive.tar"}, {"conf/.bashrc", ".bashrc"}, {"src/pkg/", "pkg"},
      {"a/..", ""},                          {"", ""},                     {"/", ""},
      {"Makefile", "Makefile"},              {"x/y.", "y"}};
  for (auto [path, stem] : cases) EXPECT_EQ(file_stem_of(path), stem) << path;
}

TEST(PathNames, ModuleNameForPath) {
  struct Case {
    const char* path;
    const char* root;
    const char* want;
  };
  // A leading source folder, the extension and file names such as __init__ or index drop out, and
  // the remaining components are joined with dots. With mod.rs nothing is left, so the name is
  // empty. Extensions match by case, which leaves Foo.PY whole. A path outside the root keeps
  // \"/\" as its first component, giving \"/.other.x\".
  const Case cases[] = {
      {"src/pkg/__init__.py", "", "pkg"},
      {"src/main/kotlin/a/B.kt", "", "a.B"},
      {"src/main/java/com/acme/Foo.java", "", "com.acme.Foo"},
      {"src/java/X.java", "", "java.X"},
      {"lib/foo/bar.rb", "", "foo.bar"},
      {"packages/ui/src/index.ts", "", "ui.src"},
      {"a/b/c.py", "", "a.b.c"},
      {"mod.rs", "", ""},
      {"Foo.PY", "", "Foo.PY"},
      {"/other/x.py", "/repo", "/.other.x"},
      {"/repo/src/app/util.py", "/repo", "app.util"},
      {"/repo/src/app/util.py", "", "app.util"},
  };
  for (const Case& c : cases) EXPECT_EQ(module_name_for_path(c.path, c.root), c.want) << c.path;
}

TEST(PathNames, CodeExtensionsHold84Members) {
  // The exact count makes this test fail whenever an extension is added or removed, so the number
  // has to be changed along with the set. Members keep their leading dot.
  EXPECT_EQ(code_extensions().size(), 84u);
  for (const char* e : {".py", ".c++", ".svelte", ".gemspec", ".psd1"}) EXPECT_TRUE(code_extensions().contains(e));
  EXPECT_FALSE(code_extensions().contains(".md"));
  EXPECT_EQ(dotnet_source_extensions().size(), 4u);
}

TEST(PathHelpers, ComponentsParentAndRelative) {
  // The root slash counts as a component of its own, while doubled slashes, an inner \".\" and a
  // trailing slash vanish. As the next case shows, a leading \".\" and any \"..\" stay: nothing is
  // resolved.
  EXPECT_EQ(path_components("/a//b/./c/"), (std::vector<std::string_view>{"/", "a", "b", "c"}));
  EXPECT_EQ(path_components("./a/../b"), (std::vector<std::string_view>{".", "a", "..", "b"}));
  EXPECT_EQ(path_parent("src/a.py"), std::optional<std::string>("src"));
  // An empty parent and no parent are different answers: a bare relative name sits in \"\",
  // whereas \"/\" and \"\" have nothing above them and give nullopt.
  EXPECT_EQ(path_parent("a.py"), std::optional<std::string>(""));
  EXPECT_EQ(path_parent("/a"), std::optional<std::string>("/"));
  EXPECT_EQ(path_parent("/"), std::nullopt);
  EXPECT_EQ(path_parent(""), std::nullopt);
  EXPECT_TRUE(same_path("a//b/", "a/./b"));
  EXPECT_TRUE(path_less("a/b", "a/b/c"));
  EXPECT_TRUE(path_less("a/b", "a-b"));  // "a" < "a-b" component-wise, unlike bytes
  EXPECT_EQ(path_relative_to("/repo/src/x.py", "/repo/"), std::optional<std::string>("src/x.py"));
  // The root must match by whole components; \"/repository\" merely begins with the same letters
  // as \"/repo\".
  EXPECT_EQ(path_relative_to("/repository/x.py", "/repo"), std::nullopt);
  EXPECT_EQ(path_relative_to("/repo/x.py", ""), std::nullopt);
}

// Paths sort by their components; ties (one path spelt two ways) land where
// a sort comparing the paths themselves puts them, since discovery lists
// show them in that order.
TEST(PathHelpers, SortPathsOrdersAsASortByPathLessDoes) {
  std::vector<std::string> paths = {"a-b", "a/b/c", "/abs/x", "a/b", "b", "a.b/c", "a"};
  sort_paths(paths);
  // By bytes, \"a-b\" would come before \"a/b\", because '-' sorts below '/'. By components, \"a\"
  // is a prefix of \"a-b\" and sorts first, taking everything under a/ with it.
  EXPECT_EQ(paths, (std::vector<std::string>{"/abs/x", "a", "a/b", "a/b/c", "a-b", "a.b/c", "b"}));

  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) {
    // Ties come from k and k + 91: 91 is 7 * 13, so directory and file number agree, but k % 3
    // moves on by one and the spelling changes. For example, k = 0 gives \"d0//f0.rs\" and k = 91
    // gives \"d0/./f0.rs\". The 400 rounds also repeat each k several times.
    const int k = (i * 37) % 101;
    std::string dir = "d" + std::to_string(k % 7);
    // Every third path spelt with a doubled slash or a "./": equal to its plain twin.
    const char* sep = k % 3 == 0 ? "//" : k % 3 == 1 ? "/./" : "/";
    many.push_back(dir + sep + "f" + std::to_string(k % 13) + ".rs");
  }
  std::vector<std::string> want = many;
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
  sort_paths(many);
  EXPECT_EQ(many, want);
}

// The tail is compared component by component from the end. \"a/rodb\" ends in the letters \"db\"
// but not in a component of that name, and a tail with more components than the path cannot match.
TEST(PathHelpers, EndsWithWholeComponents) {
  struct Case {
    const char* path;
    const char* tail;
    bool ends;
  } cases[] = {
      {"db/models.py", "models.py", true}, {"models.py", "models.py", true}, {"a/db", "db", true},
      {"a/rodb", "db", false},             {"db", "a/db", false},           {"a/b/c", "b/c", true},
      {"ab/c", "b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_ends_with_components(c.path, c.tail), c.ends) << c.path << " / " << c.tail;
}

// An empty segment breaks adjacency, so "a//b" gives no "a/b" pair; a false
// answer stops the walk and is reported.
TEST(PathHelpers, SegmentWalkPairsOnlyAdjacentSegments) {
  std::vector<std::pair<std::string, std::string>> seen;
  bool whole = for_each_path_segment("/a//b/c/", [&](std::string_view s, std::string_view pair) {
    seen.emplace_back(s, pair);
    return true;
  });
  EXPECT_TRUE(whole);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"b", ""}, {"c", "b/c"}}));
  std::size_t visits = 0;
  // Returning false at \"y\" ends the walk after two visits, so \"z\" is never seen.
  EXPECT_FALSE(for_each_path_segment("x/y/z", [&](std::string_view s, std::string_view) {
    ++visits;
    return s != "y";
  }));
  EXPECT_EQ(visits, 2u);
}

// --- path index and reference linking --------------------------------------

class Linking : public ::testing::Test {
 protected:
  // Puts main.c at index 0 as the referring fragment, so the paths passed in start at index 1 of
  // the result.
  std::vector<Fragment> files(std::initializer_list<const char*> paths) {
    std::vector<Fragment> out;
    out.push_back(make_fragment("/repo/main.c", 1, 10));
    for (const char* p : paths) out.push_back(make_fragment(std::string("/repo/") + p, 1, 5));
    return out;
  }
  // Links one reference from fs[0] and returns how many files it reached. Each linked file adds a
  // forward and a backward edge, hence the division by two; that relies on both weights being
  // positive.
  std::size_t link(const std::vector<Fragment>& fs, std::string_view ref) {
    auto index = index_fragments_by_path(fs, "/repo");
    EdgeMap m;
    link_reference_to_file(fs[0].id, ref, index, m, 0.6, 0.4);
    return m.size() / 2;  // both directions
  }
};

TEST_F(Linking, NameRuleIgnoresCaseAndMatchesPathEndings) {
  auto fs = files({"src/utils.py", "lib/utils.py", "lib/myutils.py"});
  EXPECT_EQ(link(fs, "Utils.PY"), 2u);
}

// One file name shared by too many files says nothing about which is meant, so nine matches link
// none of them, not the first eight. Removing one file brings the count to eight, and all of them
// are linked.
TEST_F(Linking, MoreThanEightFilesIsAmbiguous) {
  std::vector<const char*> nine = {"a/config.h", "b/config.h", "c/config.h", "d/config.h", "e/config.h",
                                   "f/config.h", "g/config.h", "h/config.h", "i/config.h"};
  std::vector<Fragment> fs;
  fs.push_back(make_fragment("/repo/main.c", 1, 10));
  for (const char* p : nine) fs.push_back(make_fragment(std::string("/repo/") + p, 1, 5));
  EXPECT_EQ(link(fs, "config.h"), 0u);
  fs.pop_back();
  EXPECT_EQ(link(fs, "config.h"), 8u);
}

// No file is called \"utils\", so the name rule finds nothing and the reference is tried as a path
// segment, which reaches both files in that directory.
TEST_F(Linking, NameFallsBackToThePathRule) {
  auto fs = files({"src/utils/a.py", "src/utils/b.py"});
  EXPECT_EQ(link(fs, "utils"), 2u);
}

TEST_F(Linking, PathRuleNeedsWholeSegments) {
  auto fs = files({"lib/io", "pkg/lib/io", "lib/io/read.c", "pkg/lib/io/x.h", "mylib/io"});
  auto index = index_fragments_by_path(fs, "/repo");
  EdgeMap m;
  link_relative_path_reference(fs[0].id, "/lib/io/", index, m, 0.6, 0.4);
  // The outer slashes of the reference are ignored. It matches lib/io at the start, middle or end
  // of a path, giving four files and so eight edges; mylib/io fails because \"mylib\" is a
  // different segment.
  EXPECT_EQ(m.size(), 8u);
  EXPECT_FALSE(m.contains(fs[0].id, fs[5].id));
  EXPECT_EQ(link(fs, "./lib/io"), 0u);  // the "." segment is kept and matches nothing
}

TEST_F(Linking, OwnFileIsNotLinkedToItself) {
  std::vector<Fragment> fs = {make_fragment("/repo/a.sh", 1, 10, "", FragmentKind::Function, 50),
                              make_fragment("/repo/a.sh", 20, 22, "", FragmentKind::Function, 5)};
  auto index = index_fragments_by_path(fs, "/repo");
  EdgeMap m;
  link_reference_to_file(fs[0].id, "a.sh", index, m, 0.6, 0.4);
  EXPECT_TRUE(m.empty());
  // The larger fragment at index 0 stands for a.sh. Linking from it would join it to itself and
  // adds nothing, but from the smaller fragment of the same file the edge is made: this rule
  // compares fragments, not files.
  link_reference_to_file(fs[1].id, "a.sh", index, m, 0.6, 0.4);
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.6);
  EdgeMap r;
  const std::string_view suffixes[] = {""};
  // The resolving variant is stricter: it reports the file as found, yet adds no edge within that
  // file even from the smaller fragment. The empty suffix tries the reference exactly as written.
  EXPECT_TRUE(link_resolved_reference(fs[1].id, "a.sh", suffixes, index, r, 0.6, 0.4));
  EXPECT_TRUE(r.empty());
}

TEST(CandidatePaths, DirectoryFirstThenRoot) {
  const std::string_view nim[] = {".nim"};
  // From src/a, \"../c\" becomes src/c. Taken from the root it would climb out of the repository,
  // so that second candidate is left out.
  EXPECT_EQ(candidate_paths_for_reference("src/a/b.nim", "../c", nim), (std::vector<std::string>{"src/c.nim"}));
  const std::string_view rb[] = {".rb", ""};
  // For a file at the top, its directory and the root are the same place, and each candidate is
  // listed once. Suffixes are tried in the order given.
  EXPECT_EQ(candidate_paths_for_reference("main.rb", "lib/x", rb), (std::vector<std::string>{"lib/x.rb", "lib/x"}));
  // Surrounding blanks are trimmed, and a leading slash means the root, so the directory a/ is not
  // tried.
  EXPECT_EQ(candidate_paths_for_reference("a/b.rb", " /lib/x ", rb), (std::vector<std::string>{"lib/x.rb", "lib/x"}));
  EXPECT_EQ(candidate_paths_for_reference("a/b.rb", "./x", rb),
            (std::vector<std::string>{"a/x.rb", "a/x", "x.rb", "x"}));
}

TEST(CandidatePaths, ResolvedReferenceLinksTheFirstExistingFile) {
  std::vector<Fragment> fs = {make_fragment("/repo/src/a/b.nim", 1, 3), make_fragment("/repo/src/c.nim", 1, 3),
                              make_fragment("/repo/src/a/c.nim", 1, 3)};
  auto index = index_fragments_by_path(fs, "/repo");
  const std::string_view nim[] = {".nim"};
  EdgeMap m;
  // The candidates are src/a/c.nim and then c.nim at the root. The first exists and gets the edge;
  // src/c.nim is neither, so it stays unlinked although its name fits.
  EXPECT_TRUE(link_resolved_reference(fs[0].id, "c", nim, index, m, 0.65, 0.4));
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.65);
  EXPECT_FALSE(m.contains(fs[0].id, fs[1].id));
  EXPECT_FALSE(link_resolved_reference(fs[0].id, "zzz", nim, index, m, 0.65, 0.4));
}

TEST(NameIndex, AddsLowerCasedNamesInOrder) {
  NameIndex idx;
  // \"Foo\" here and \"foo\" below fall under one lower-case key, where the ids are kept in the
  // order of the calls.
  index_names_for_fragment(idx, StringSet{"Foo", "bar"}, fid("a", 1, 1));
  index_names_for_fragment(idx, StringSet{"foo"}, fid("b", 1, 1));
  ASSERT_EQ(idx.at("foo").size(), 2u);
  EXPECT_EQ(idx.at("foo")[1], fid("b", 1, 1));
}

// --- name-to-candidate resolution -------------------------------------------

TEST(ResolveNames, Rules) {
  struct Case {
    std::vector<std::string> names;
    std::string candidate;
    bool accepted;
  };
  const Case cases[] = {
      {{"utils"}, "/repo/src/utils.py", true},
      {{"foo/bar.h"}, "/repo/include/foo/bar.h", true},
      {{"foo/bar.h"}, "/repo/other/bar.h", true},
      {{"io"}, "/repo/src/io", true},
      {{"io"}, "/repo/src/io.rs", false},
      {{"app"}, "/repo/src/application.py", false},
      {{"api"}, "/repo/rapid/api.py", false},
      {{"src\\utils"}, "/repo/src\\utils.py", true},
      {{"util"}, "/elsewhere/util.py", true},
      {{"lib/util"}, "/elsewhere/util.py", false},
      {{}, "/repo/src/utils.py", false},
      // A root-relative candidate is matched like its root-joined form.
      {{"conf"}, "svc/conf/app.ini", true},
      {{"conf"}, "/repo/svc/conf/app.ini", true},
  };
  for (const Case& c : cases) {
    StringSet names(c.names.begin(), c.names.end());
    // Each case offers a single candidate, so the size of the result alone tells whether it was
    // accepted.
    auto got = resolve_names_to_candidate_paths(names, {"/repo/changed.py"}, {c.candidate}, "/repo");
    EXPECT_EQ(got.size(), c.accepted ? 1u : 0u) << c.candidate;
  }
}

TEST(ResolveNames, NeverReturnsAChangedFileAndKeepsCandidateOrder) {
  StringSet names{"utils", "main"};
  // The changed file is spelt with a doubled slash and must still exclude its plain twin, so paths
  // are compared by form and not by text. The result follows the candidate list, whatever order
  // the names are in.
  auto got = resolve_names_to_candidate_paths(names, {"/repo/src//utils.py"},
                                              {"/repo/main.py", "/repo/src/utils.py", "/repo/lib/utils.py"}, "/repo");
  EXPECT_EQ(got, (std::vector<std::string>{"/repo/main.py", "/repo/lib/utils.py"}));
  // The key is the lower-cased path relative to the root. Outside the root, or for a relative path
  // with no root given, only the file name remains, and a path ending in \"..\" has no name and
  // yields an empty key.
  EXPECT_EQ(path_match_key("/repo/Src/A.py", "/repo"), "src/a.py");
  EXPECT_EQ(path_match_key("/x/A.py", "/repo"), "a.py");
  EXPECT_EQ(path_match_key("/x/..", "/repo"), "");
  EXPECT_EQ(path_match_key("Src//A.py", "/repo"), "src/a.py");
  EXPECT_EQ(path_match_key("Src/A.py", ""), "a.py");
}

TEST(PathForms, RelativeAndJoinedFormsOfOnePath) {
  // A path under the root must convert cleanly in both directions, whichever form it starts in. A
  // path outside the root is left alone by both functions, as is a relative path when the root is
  // empty.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      // path, root, root-relative, root-joined
      {"/repo/src/a.py", "/repo", "src/a.py", "/repo/src/a.py"},
      {"src/a.py", "/repo", "src/a.py", "/repo/src/a.py"},
      {"src/a.py", "/repo/", "src/a.py", "/repo/src/a.py"},
      {"/elsewhere/a.py", "/repo", "/elsewhere/a.py", "/elsewhere/a.py"},
      {"src/a.py", "", "src/a.py", "src/a.py"},
  };
  for (auto [path, root, rel, joined] : cases) {
    EXPECT_EQ(root_relative_text(path, root), rel) << path << " " << root;
    EXPECT_EQ(root_joined_text(path, root), joined) << path << " " << root;
  }
}

TEST(PathForms, RelatedFileTextFromTheCacheUnderEitherFormElseTheDisk) {
  testing::TempDir dir;
  dir.write("src/a.py", "on disk");
  // These two bytes are not valid UTF-8, so the file exists but counts as having no text, the same
  // answer as for a missing file.
  dir.write("src/bad.py", std::string("\xff\xfe"));
  const std::string root = dir.path();
  ContentCache cache;
  const auto joined = std::make_shared<const std::string>("joined");
  cache.emplace(root + "/src/cached.py", joined);
  cache.emplace("src/rel.py", std::make_shared<const std::string>("relative"));
  // Copies the shared text into an optional so that it can be compared by content. A null cache is
  // allowed and means reading without one.
  auto text = [&](const std::string& path, const ContentCache* c) -> std::optional<std::string> {
    auto t = discovery_text(path, root, c);
    if (!t) return std::nullopt;
    return *t;
  };
  EXPECT_EQ(text("src/cached.py", &cache), "joined");
  EXPECT_EQ(text(root + "/src/rel.py", &cache), "relative");
  EXPECT_EQ(text("src/a.py", &cache), "on disk");
  EXPECT_EQ(text(root + "/src/a.py", nullptr), "on disk");
  EXPECT_EQ(text("src/bad.py", nullptr), std::nullopt);
  EXPECT_EQ(text("src/missing.py", nullptr), std::nullopt);
  // A cached text is the cache's own, not a copy.
  EXPECT_EQ(discovery_text("src/cached.py", root, &cache), joined);
}

// The texts are read on the pool's workers, which must read what the calling
// thread would: the snapshot installed there, not the working tree.
TEST(PathForms, RelatedFileTextsOnThePoolReadTheCallersSnapshot) {
  testing::TempRepo repo;
  constexpr std::size_t kFiles = 96;
  for (std::size_t i = 0; i < kFiles; ++i) repo.write("m" + std::to_string(i) + ".py", "committed " + std::to_string(i));
  repo.write("bad.py", std::string("\xff\xfe"));
  repo.commit("one");
  // Overwrites the files after the commit without committing again, so the snapshot and the
  // working tree disagree and the source of each text can be told from its first word.
  for (std::size_t i = 0; i < kFiles; ++i) repo.write("m" + std::to_string(i) + ".py", "working " + std::to_string(i));
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kFiles; ++i) paths.push_back(repo.root() + "/m" + std::to_string(i) + ".py");
  paths.push_back("bad.py");
  paths.push_back("missing.py");
  paths.push_back("cached.py");
  ContentCache cache;
  cache.emplace("cached.py", std::make_shared<const std::string>("from the cache"));
  // The pointers refer to strings inside `paths`, so they are collected only once that vector has
  // stopped growing.
  std::vector<const std::string*> order;
  for (const std::string& p : paths) order.push_back(&p);
  // One slot per path, filled through the index passed to the callback. A path without readable
  // text gets no call, and its slot stays empty.
  std::vector<std::optional<std::string>> got(paths.size());
  {
    CurrentSourceScope scope(SourceSnapshot::make(repo.root(), "HEAD"));
    for_each_discovery_text(order, repo.root(), &cache, [&](std::size_t i, const std::string& text) { got[i] = text; });
  }
  for (std::size_t i = 0; i < kFiles; ++i) EXPECT_EQ(got[i], "committed " + std::to_string(i)) << i;
  EXPECT_EQ(got[kFiles], std::nullopt);
  EXPECT_EQ(got[kFiles + 1], std::nullopt);
  EXPECT_EQ(got[kFiles + 2], "from the cache");
}

}  // namespace
}  // namespace vornask

namespace vornask {
namespace {

TEST(CaptureScans, PairsInTextOrderWithRepeatsAndEmptyCaptures) {
  // The (?m) flag lets ^ and $ match at each line, so every line gives one pair. \\w* can match
  // nothing, and such a group yields an empty string, which is different from a group that took no
  // part in the match.
  static const Regex re(R"((?m)^(\w*)=(\w*)$)");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(capture_group_strings(re, "a=1\nb=\na=1\n=x"),
            (std::vector<P>{{"a", "1"}, {"b", ""}, {"a", "1"}, {"", "x"}}));
  EXPECT_TRUE(capture_group_strings(re, "no pair here").empty());
}

TEST(CaptureScans, GroupOneListKeepsRepeatsAndMatchesDoNotOverlap) {
  static const Regex re(R"((\w)\w)");
  // "abcde": successive matches "ab", "cd"; "e" alone does not match.
  EXPECT_EQ(collect_group_strings(re, "abcde ab"), (std::vector<std::string>{"a", "c", "a"}));
  static const Regex maybe_empty(R"(<(\w*)>)");
  EXPECT_EQ(collect_group_strings(maybe_empty, "<><x><>"), (std::vector<std::string>{"", "x", ""}));
  EXPECT_TRUE(collect_group_strings(maybe_empty, "").empty());
}

TEST(CaptureScans, AnOptionalGroupThatStaysOutIsAProgrammingFault) {
  static const Regex pair_re(R"((a)(b)?)");
  // In \"ac\" the first group matches but (b)? takes no part. That is reported as a logic_error
  // instead of being passed off as an empty capture, so callers need patterns whose groups always
  // take part.
  EXPECT_THROW(capture_group_strings(pair_re, "ac"), std::logic_error);
  static const Regex one_re(R"((a)?b)");
  EXPECT_THROW(collect_group_strings(one_re, "b"), std::logic_error);
  EXPECT_THROW(group_set(one_re, "b"), std::logic_error);
  StringSet into;
  // The first match, \"ab\", is fine and the second, \"b\", lacks the group, so the check must run
  // for each match and not just once.
  EXPECT_THROW(add_group_strings(one_re, "ab b", into), std::logic_error);
}

TEST(CaptureScans, CapitalisedWordsWithAndWithoutALoneCapital) {
  // Skipping a lone capital gives what a pattern for words of two characters
  // at least would find, on words at either end, next to Unicode letters,
  // digits and underscores.
  static const Regex two_at_least(R"(\b([A-Z]\w+)\b)");
  // In the accented samples, a capital after a letter such as \\xC3\\x89 starts no word, while A
  // followed by \\xC3\\xA9 is a word of two characters in three bytes. The last literal there is
  // split because a joined \"\\xA9A\" would read the A as another hex digit.
  const std::string_view texts[] = {
      "Map<K, Value> T", "A", "fooBar xA _B B_ B2 2B", "\xC3\x89TAT A\xC3\xA9 \xC3\xA9" "A", "I/O X.Y Z::Zed", "",
  };
  for (std::string_view text : texts)
    EXPECT_EQ(capitalised_words(text, LoneCapital::Skipped), group_set(two_at_least, text)) << text;
  EXPECT_EQ(capitalised_words("Map<K, Value> T", LoneCapital::Kept), (StringSet{"Map", "K", "Value", "T"}));
  // \"fooBar\" adds nothing, since its capital stands inside a word.
  EXPECT_EQ(capitalised_words("B_ B2 A\xC3\xA9 fooBar", LoneCapital::Kept), (StringSet{"B_", "B2", "A\xC3\xA9"}));
}

TEST(CaptureScans, CapitalisedWordsOfAsciiTextAreThePatternsMatches) {
  // ASCII text is scanned by hand: it must find what the pattern finds, at
  // the ends of the text, after digits and underscores and beside
  // punctuation and every kind of space.
  static const Regex any_length(R"(\b([A-Z]\w*)\b)");
  const std::string_view texts[] = {
      "A", "Ab", "aB", "_A", "9A", "A9b_", "A_b.C-D", "x=Foo(Bar)+Baz.q", "\tTab\vVt\fFf\rCr\nNl",
      "(Open[Close]{K}<V>)", "end Z", "I/O X.Y Z::Zed", "fooBar xA _B B_ B2 2B", "",
  };
  for (std::string_view text : texts) {
    EXPECT_EQ(capitalised_words(text, LoneCapital::Kept), group_set(any_length, text)) << text;
    StringSet longer = group_set(any_length, text);
    // In ASCII a byte is a character, so dropping strings shorter than two bytes drops exactly the
    // lone capitals: \"I/O X.Y Z::Zed\" keeps only \"Zed\".
    std::erase_if(longer, [](const std::string& w) { return w.size() < 2; });
    EXPECT_EQ(capitalised_words(text, LoneCapital::Skipped), longer) << text;
  }
}

}  // namespace
}  // namespace vornask
