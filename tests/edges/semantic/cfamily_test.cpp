/*
 * Checks how C, C++ and Objective-C files get linked by includes, calls, type names, base classes
 * and header/source pairs. The builder gathers these from fragments into one edge map, where a
 * pair matched by several rules keeps the larger weight and the way back gets 0.4 of the forward
 * weight. Names shared by too many files are dropped as ambiguous. Build also obeys the governor
 * installed by the enclosing scope, which can stop it or be charged for its edges. Discovery
 * follows includes in both directions over files on disk, for at most two hops.
 */
#include "edges/semantic/cfamily.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::edge_table;
using testing::make_fragment;
using Table = std::map<std::string, double>;

TEST(CFamilyText, IncludeTargetsAndFiles) {
  // A target with a directory is returned twice, whole and as its last component, so that it can
  // also be matched by bare file name. That is why "dir/" brings an empty string along. Macro
  // includes and commented-out lines give nothing.
  EXPECT_EQ(c_family::include_targets("#include \"util.h\"\n  #  include <sys/types.h>\n#import <Foundation/Foundation.h>\n"
                                      "#include \"dir/\"\n#include MACRO_HEADER\n// #include \"no.h\"\n"),
            (StringSet{"util.h", "sys/types.h", "types.h", "Foundation/Foundation.h", "Foundation.h", "dir/", ""}));
  for (const char* p : {"a.c", "src/Foo.H", "x.hpp", "x.cc", "x.hh", "x.cxx", "x.hxx", "x.C++", "x.h++", "x.ipp",
                        "x.tpp", "x.m", "x.mm", "x.cpp"})
    EXPECT_TRUE(c_family::is_c_family_path(p)) << p;
  // A name that is nothing but an extension, like ".h", does not count, and the last extension
  // decides, which rules out "util.h.in".
  for (const char* p : {"util.h.in", ".h", "x.cs", "x.hpp~", "h"}) EXPECT_FALSE(c_family::is_c_family_path(p)) << p;
}

// One fragment of a rule case. The start line matters when a case has several fragments of one
// file, since it tells them apart in the table keys, as in "src/x.c:10 -> src/x.c:1".
struct CFrag {
  const char* path;
  const char* content;
  std::uint32_t start = 1;
};

// The end line is a flat start + 5, whatever the length of the content, so cases must not rely on
// it.
std::vector<Fragment> fragments_of(const std::vector<CFrag>& spec, const std::string& prefix) {
  std::vector<Fragment> out;
  for (const CFrag& f : spec) out.push_back(make_fragment(prefix + f.path, f.start, f.start + 5, f.content));
  return out;
}

// Each case compares the complete edge table, so an unexpected edge fails it just as a missing one
// does. Doubles are compared exactly: 0.7 * 0.4 has to be written 0.27999999999999997, not 0.28.
TEST(CFamilyEdges, RuleTable) {
  struct Case {
    const char* name;
    std::vector<CFrag> fragments;
    Table want;
  };
  // Weights by rule: 0.7 for a base class or a header/source pair, 0.65 for an include, 0.55 for a
  // call, 0.5 for a type name. Pairing needs the same directory, whereas an include does not: in
  // the first case lib/util.cpp gets 0.65 from main.c but no edge with src/util.h. In the last
  // case Matrix is both called and used as a type, and the result is 0.55, not 1.05.
  const Case cases[] = {
      {"an include reaches the header and the sources of its stem; the header pairs with its source",
       {{"src/main.c", "#include \"util.h\"\n"}, {"src/util.h", "extern int x;\n"}, {"src/util.c", "int x;\n"},
        {"lib/util.cpp", "int y;\n"}},
       {{"src/main.c:1 -> src/util.h:1", 0.65},
        {"src/util.h:1 -> src/main.c:1", 0.26},
        {"src/main.c:1 -> src/util.c:1", 0.65},
        {"src/util.c:1 -> src/main.c:1", 0.26},
        {"src/main.c:1 -> lib/util.cpp:1", 0.65},
        {"lib/util.cpp:1 -> src/main.c:1", 0.26},
        {"src/util.h:1 -> src/util.c:1", 0.7},
        {"src/util.c:1 -> src/util.h:1", 0.27999999999999997}}},
      {"#import in Objective-C",
       {{"ui/app.m", "#import \"Widget.h\"\n"}, {"ui/views/Widget.h", "@interface Widget\n@end\n"}},
       {{"ui/app.m:1 -> ui/views/Widget.h:1", 0.65}, {"ui/views/Widget.h:1 -> ui/app.m:1", 0.26}}},
      {"sizeof, while, _init and two-letter names call nothing",
       {{"src/run.c", "void run_all(void) {\n  sizeof(x); while (y) {}\n  _init(); go();\n  helper();\n}\n"},
        {"src/init.c", "void _init(void) {\n}\nvoid go(void) {\n}\n"},
        {"src/helper.c", "int helper(void) {\n  return 0;\n}\n"}},
       {{"src/run.c:1 -> src/helper.c:1", 0.55}, {"src/helper.c:1 -> src/run.c:1", 0.22000000000000003}}},
      {"a call to an own function links nothing, to another fragment of the file it does",
       {{"src/x.c", "static int twice(int v) {\n  return v + v;\n}\n", 1},
        {"src/x.c", "int quad(int v) {\n  int r = twice(v);\n  quad(r);\n  return r;\n}\n", 10}},
       {{"src/x.c:10 -> src/x.c:1", 0.55}, {"src/x.c:1 -> src/x.c:10", 0.22000000000000003}}},
      {"HANDLE, DWORD and two-letter capitals are no type references",
       {{"src/types.h", "struct HANDLE {};\nstruct DWORD {};\nstruct Ab {};\nstruct Point {};\n"},
        {"src/use.c", "HANDLE h; DWORD d; Ab a; Point p;\n"}},
       {{"src/use.c:1 -> src/types.h:1", 0.5}, {"src/types.h:1 -> src/use.c:1", 0.2}}},
      {"class D : public B reaches any base name; so does an unqualified base",
       {{"src/base.hpp", "class B {};\n"},
        {"src/handle.h", "struct HANDLE {};\n"},
        {"src/derived.cpp", "class Derived : public B {\n};\nclass Other : HANDLE {\n};\n"}},
       {{"src/derived.cpp:1 -> src/base.hpp:1", 0.7},
        {"src/base.hpp:1 -> src/derived.cpp:1", 0.27999999999999997},
        {"src/derived.cpp:1 -> src/handle.h:1", 0.7},
        {"src/handle.h:1 -> src/derived.cpp:1", 0.27999999999999997}}},
      {"an access keyword is a whole word: the base privateBuffer is not Buffer",
       {{"src/buffer.h", "struct Buffer {};\n"}, {"src/reader.cpp", "class Reader : privateBuffer {\n};\n"}},
       {}},
      {"pairs: Foo.H with foo.cpp; not across directories; never .ipp",
       {{"src/Foo.H", "int a;\n"}, {"src/foo.cpp", "int b;\n"}, {"src/foo.ipp", "int c;\n"},
        {"include/bar.h", "int d;\n"}, {"src/bar.c", "int e;\n"}},
       {{"src/Foo.H:1 -> src/foo.cpp:1", 0.7}, {"src/foo.cpp:1 -> src/Foo.H:1", 0.27999999999999997}}},
      {"two headers by two sources: four pairs",
       {{"src/a.h", "int a;\n"}, {"src/a.hpp", "int b;\n"}, {"src/a.c", "int c;\n"}, {"src/a.cc", "int d;\n"}},
       {{"src/a.h:1 -> src/a.c:1", 0.7},
        {"src/a.c:1 -> src/a.h:1", 0.27999999999999997},
        {"src/a.h:1 -> src/a.cc:1", 0.7},
        {"src/a.cc:1 -> src/a.h:1", 0.27999999999999997},
        {"src/a.hpp:1 -> src/a.c:1", 0.7},
        {"src/a.c:1 -> src/a.hpp:1", 0.27999999999999997},
        {"src/a.hpp:1 -> src/a.cc:1", 0.7},
        {"src/a.cc:1 -> src/a.hpp:1", 0.27999999999999997}}},
      {"a name both called and named as a type keeps the larger weight",
       {{"src/def.c", "struct Matrix {\n};\nint Matrix(int n) {\n  return n;\n}\n"},
        {"src/user.c", "Matrix m = Matrix(3);\n"}},
       {{"src/user.c:1 -> src/def.c:1", 0.55}, {"src/def.c:1 -> src/user.c:1", 0.22000000000000003}}},
  };
  for (std::string prefix : {"", "/repo/"})
    for (const Case& c : cases) {
      // The root is "/repo" even for the fragments with relative paths. edge_table takes the root
      // off again, so one expected table serves both forms.
      auto fs = fragments_of(c.fragments, prefix);
      EXPECT_EQ(edge_table(CFamilyEdgeBuilder().build(fs, "/repo"), "/repo"), c.want) << c.name << " [" << prefix << "]";
    }
}

// Names and include targets are linked for up to 8 files; 9 make them too
// ambiguous, unless the written path narrows the include to a few.
TEST(CFamilyEdges, EightFilesLinkNineDoNot) {
  for (int n : {8, 9}) {
    std::vector<Fragment> fs = {make_fragment("app/main.c", 1, 3, "#include \"common.h\"\nvoid f(void) { setup(); }\n")};
    for (int i = 0; i < n; ++i) {
      // Each copy sits in a directory of its own, and the header and source stems differ, so the
      // pairing rule cannot add edges to the count below.
      fs.push_back(make_fragment("m" + std::to_string(i) + "/common.h", 1, 1, "int z;\n"));
      fs.push_back(make_fragment("d" + std::to_string(i) + "/setup.c", 1, 3, "void setup(void) {\n}\n"));
    }
    EdgeMap m = CFamilyEdgeBuilder().build(fs, "");
    // With 8 copies, main.c links to 8 headers by include and 8 sources by call: 16 links, 32
    // entries with the way back. A ninth copy drops each group completely instead of cutting it to
    // 8.
    EXPECT_EQ(m.size(), n == 8 ? 32u : 0u) << n;
    if (n == 8) {
      EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.65);
      EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.55);
    }
  }
  for (bool one_matches : {true, false}) {
    std::vector<Fragment> fs = {make_fragment("app/main.c", 1, 1, "#include <sys/types.h>\n")};
    // Ten files are named types.h, more than the limit of 8. When one of them ends in
    // "sys/types.h", the written path singles it out; otherwise all ten remain and none is linked.
    // Index 4 keeps the match away from both ends of the list.
    for (int i = 0; i < 10; ++i)
      fs.push_back(make_fragment((i == 4 && one_matches ? std::string("include/sys") : "v" + std::to_string(i)) +
                                     "/types.h",
                                 1, 1, "int t;\n"));
    EdgeMap m = CFamilyEdgeBuilder().build(fs, "");
    if (one_matches) {
      EXPECT_EQ(edge_table(m), (Table{{"app/main.c:1 -> include/sys/types.h:1", 0.65},
                                      {"include/sys/types.h:1 -> app/main.c:1", 0.26}}));
    } else {
      EXPECT_TRUE(m.empty());
    }
  }
}

TEST(CFamilyEdges, NoCFamilyFragmentsNoEdges) {
  // The text would match: a.py includes "b.rs", which exists, and the Java class names a base in
  // C++ style. The file extensions alone keep the builder out.
  std::vector<Fragment> fs = {make_fragment("a.py", 1, 2, "#include \"b.rs\"\n"), make_fragment("b.rs", 1, 2, "fn x() {}"),
                              make_fragment("C.java", 1, 2, "class C : public B {}")};
  EXPECT_TRUE(CFamilyEdgeBuilder().build(fs, "").empty());
}

TEST(CFamilyEdges, PastDeadlineGivesNoEdges) {
  std::vector<Fragment> fs = {make_fragment("src/main.c", 1, 1, "#include \"util.h\"\nint main(void) { util(); }\n"),
                              make_fragment("src/util.h", 1, 1, "int util(void);\n"),
                              make_fragment("src/util.c", 1, 1, "int util(void) {\n  return 0;\n}\n")};
  // Without a governor the same fragments do give edges, which proves that the empty result
  // further down comes from the deadline and not from the input.
  ASSERT_FALSE(CFamilyEdgeBuilder().build(fs, "").empty());
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;  // already past its deadline
  auto governor = new_resource_governor(limits, UNLIMITED);
  // build takes no governor argument; it finds the one this scope installs, so the scope must be
  // alive during the call.
  GovernorScope scope(governor);
  EXPECT_TRUE(CFamilyEdgeBuilder().build(fs, "").empty());
  EXPECT_TRUE(governor->has_reason(LimitReason::Deadline));
}

TEST(CFamilyEdges, ChargesItsGrowthAtEachPoll) {
  // 300 fragments of one file, each including the same header: the poll at
  // fragment 256 charges the edges of the 256 before it, the pairing pass's
  // first poll what followed.
  std::vector<Fragment> fs = {make_fragment("src/x.h", 1, 1, "int x;\n"), make_fragment("src/x.c", 1, 1, "int y;\n")};
  for (std::uint32_t i = 0; i < 300; ++i)
    fs.push_back(make_fragment("src/use.c", i + 1, i + 1, "#include \"x.h\"\n"));
  auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  GovernorScope scope(governor);
  // The charge counter lives outside both builder and governor and outlasts a build. It is cleared
  // here so that earlier builds do not count, and again at the end for the tests that follow.
  set_builder_edge_charge(0);
  EdgeMap m = CFamilyEdgeBuilder().build(fs, "");
  // Each fragment links to x.h and to x.c (registered under x.h): 1200
  // entries before the pairing pass, whose one pair adds two more.
  EXPECT_EQ(m.size(), 1202u);
  // 300 fragments * 2 targets * 2 directions = 1200. The two entries of the x.h/x.c pair arise
  // after the last poll, so both counters stay 2 short of the map's size.
  EXPECT_EQ(builder_edge_charge(), 1200u);
  EXPECT_EQ(governor->edge_contributions(), 1200u);
  set_builder_edge_charge(0);
}

TEST(CFamilyDiscovery, HopsBackwardMatchesAndLimits) {
  testing::TempDir dir;
  dir.write("src/main.c", "#include \"util.h\"\n#include <sys/types.h>\n");
  dir.write("lib/util.h", "#include \"types.h\"\n");
  dir.write("src/foo.c", "int foo;\n");
  dir.write("src/bar.c", "#include \"foo.h\"\n");  // no foo.h exists anywhere
  dir.write("net/x.cc", "#include \"net/foo.hpp\"\n");
  dir.write("a/x.h", "#include \"bar.c\"\n");
  dir.write("a-b/x.h", "#include \"bar.c\"\n");
  dir.write("hop/main.c", "#include \"util2.h\"\n");
  dir.write("hop/lib/util2.h", "#include \"types2.h\"\n");
  dir.write("hop/lib/types2.h", "#include \"base2.h\"\n");
  dir.write("hop/lib/base2.h", "\n");
  CFamilyEdgeBuilder b;
  // Forward by file name wherever the file lies; util.h.in is no C-family file.
  EXPECT_EQ(b.discover_related_files({"src/main.c"}, {"util.h.in", "other/util.h", "lib/util.h", "include/sys/types.h"},
                                     dir.path(), nullptr),
            (std::vector<std::string>{"include/sys/types.h", "lib/util.h", "other/util.h"}));
  // Two hops: what the first found is followed once; a third hop is never taken.
  EXPECT_EQ(b.discover_related_files({"hop/main.c"}, {"hop/lib/base2.h", "hop/lib/types2.h", "hop/lib/util2.h"},
                                     dir.path(), nullptr),
            (std::vector<std::string>{"hop/lib/types2.h", "hop/lib/util2.h"}));
  // Backward through a header that does not exist, then on from bar.c to the
  // files that include it, sorted by components: a/x.h before a-b/x.h.
  const std::vector<std::string> backward = {"src/bar.c", "net/x.cc", "a-b/x.h", "a/x.h", "src/main.c", "lib/util.h"};
  // A plain string sort would put "a-b/x.h" first, because '-' comes before '/' in ASCII.
  // Comparing component by component puts "a" before "a-b".
  const std::vector<std::string> want = {"a/x.h", "a-b/x.h", "net/x.cc", "src/bar.c"};
  // Both bar.c and x.cc are found because the stem of the header they include, "foo", equals that
  // of the changed file, though one writes .h and the other .hpp.
  EXPECT_EQ(b.discover_related_files({"src/foo.c"}, backward, dir.path(), nullptr), want);
  // Root-joined lists give the same files, root-joined.
  std::vector<std::string> joined, joined_want;
  for (const auto& p : backward) joined.push_back(dir.path() + "/" + p);
  for (const auto& p : want) joined_want.push_back(dir.path() + "/" + p);
  EXPECT_EQ(b.discover_related_files({dir.path() + "/src/foo.c"}, joined, dir.path(), nullptr), joined_want);
  // A changed candidate is never returned, even when another changed file includes it.
  EXPECT_EQ(b.discover_related_files({"src/main.c", "lib/util.h"}, {"lib/util.h", "lib/types.h"}, dir.path(), nullptr),
            (std::vector<std::string>{"lib/types.h"}));
  // A first hop that finds nothing ends the search; without a C-family change nothing is read.
  EXPECT_TRUE(b.discover_related_files({"solo/lonely.c"}, backward, dir.path(), nullptr).empty());
  EXPECT_TRUE(b.discover_related_files({"README.md", "main.py"}, backward, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
