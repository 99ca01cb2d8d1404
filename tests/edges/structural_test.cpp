/*
 * Checks edges that come mostly from where code sits and what it is called: tests to the files
 * they test, fragments to the fragment enclosing them, files of one directory to each other, and
 * fragments sharing rare identifiers. The path and name rules for tests are fixed first, then the
 * builders. A builder takes fragments and a root and returns an EdgeMap, which is read back by
 * weight, presence and size; the size checks catch edges that no weight check asks about.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "edges/builders.hpp"
#include "edges/semantic/tags.hpp"
#include "edges/structural/sibling.hpp"
#include "edges/structural/testing.hpp"
#include "support/edge_fixtures.hpp"

namespace vornask {
namespace {

using testing::fid;
using testing::make_fragment;

// --- test-path rule ----------------------------------------------------------

TEST(TestPath, Table) {
  // Directory names match in any case, while a camel-case marker in a file name needs a word
  // boundary: Testable.java fails because a lower-case letter follows Test, and TestÉcole.java
  // passes because É counts as upper case.
  const std::pair<const char*, bool> cases[] = {
      {"src/parser.py", false},
      {"tests/parser.py", true},
      {"src/TESTS/parser.py", true},
      {"src/__tests__/parser.js", true},
      {"docs/Specs/x.md", true},
      {"TEST", true},
      {"src/test_parser.py", true},
      {"pkg/parser_test.go", true},
      {"web/app.test.ts", true},
      {"web/app.spec.js", true},
      {"web/app-spec.ts", true},
      {"lib/selftest.c", true},
      {"src/TEST_Util.py", true},
      {"src/run_selftests.sh", true},
      {"src/testing.py", false},
      {"src/contest.py", false},
      {"src/latest.py", false},
      {"src/unittest_helpers.py", false},
      {"src/main/java/ParserTest.java", true},
      {"app/ParserTests.swift", true},
      {"lib/UserSpecs.scala", true},
      {"src/TestParser.java", true},
      {"src/TestsUtil.java", true},
      {"src/SpecHelper.rb", true},
      {"src/Testable.java", false},
      {"src/Special.java", false},
      {"src/Spectrum.java", false},
      {"src/Inspect.kt", false},
      {"src/TestÉcole.java", true},
      {"a/..", false},
      {"/", false},
      {"tests/..", true},
      {"/home/u/test/repo/src/app.py", true},
  };
  for (auto [path, want] : cases) EXPECT_EQ(is_test_path(path), want) << path;
}

TEST(TestPath, RepositoryUnderATestDirectoryIsNotAllTests) {
  // Only the part below the root is judged, here src/app.py, so the tests directory above the root
  // has no say.
  EXPECT_FALSE(is_test_file("/home/u/tests/repo/src/app.py", "/home/u/tests/repo"));
  EXPECT_TRUE(is_test_file("/home/u/tests/repo/tests/app.py", "/home/u/tests/repo"));
  // Counts as a test although the word test appears nowhere below the root.
  EXPECT_TRUE(is_test_file("/home/u/tests/repo/t/basic.t", "/home/u/tests/repo"));
  // Outside the root the path is judged as given.
  EXPECT_TRUE(is_test_file("/elsewhere/tests/x.py", "/home/u/repo"));
}

TEST(TestedBaseName, Table) {
  // An empty string and nullopt differ: test_ has a marker with nothing after it, while Test alone
  // yields no base name. One marker is removed per call, a leading Test before a trailing one, so
  // TestFooTest gives footest. IT needs a lower-case letter before it, which ParserIT has and
  // FOOIT lacks. Results are lower-cased.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"test_parser", "parser"},   {"Test_Parser", "parser"},    {"parser_test", "parser"},
      {"parser.test", "parser"},   {"parser.spec", "parser"},    {"parser.spec.test", "parser.spec"},
      {"a.test.b", "a"},           {"TestParser", "parser"},     {"ParserTest", "parser"},
      {"ParserTests", "parser"},   {"ParserSpec", "parser"},     {"ParserIT", "parser"},
      {"OrderServiceIT", "orderservice"}, {"TestFooTest", "footest"}, {"FooSpecTest", "foospec"},
      {"test_", ""},               {"Testparser", std::nullopt}, {"Parser", std::nullopt},
      {"FOOIT", std::nullopt},     {"Test", std::nullopt},       {"Tests", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& [stem, want] : cases) EXPECT_EQ(tested_base_name(stem), want) << stem;
}

// --- test edges ----------------------------------------------------------------

TEST(TestEdges, NamingDirectAndReverseWeights) {
  TestEdgeBuilder b;
  // The stem test_parser points at parser.py with no import present, which earns 0.5 forward and
  // 0.3 back.
  std::vector<Fragment> fs = {make_fragment("/r/tests/test_parser.py", 1, 9, "def test_x():\n  pass\n"),
                              make_fragment("/r/src/parser.py", 1, 20, "def parse(): pass\n")};
  EdgeMap m = b.build(fs, "/r");
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.5);
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.3);
  EXPECT_EQ(m.size(), 2u);

  // Importing the tested module raises the forward weight from 0.5 to 0.6, whether it is named
  // bare or as the last part of a dotted path.
  for (const char* import_line : {"from parser import Parser\n", "from mypkg.parser import Parser\n", "import parser\n"}) {
    fs[0] = make_fragment("/r/tests/test_parser.py", 1, 9, std::string(import_line) + "def test_x(): pass\n");
    EXPECT_EQ(b.build(fs, "/r").weight(fs[0].id, fs[1].id), 0.6) << import_line;
  }
  // myparser ends in parser, but the module name has to match whole, so the pair falls back to the
  // naming weight.
  fs[0] = make_fragment("/r/tests/test_parser.py", 1, 9, "import myparser\n");
  EXPECT_EQ(b.build(fs, "/r").weight(fs[0].id, fs[1].id), 0.5);
}

TEST(TestEdges, SameDirectoryWinsAndAmbiguityLimit) {
  TestEdgeBuilder b;
  // Both parser.py files fit the name; the one beside the test is taken and the other gets no
  // edge.
  std::vector<Fragment> fs = {make_fragment("/r/src/a/test_parser.py", 1, 5), make_fragment("/r/src/a/parser.py", 1, 5),
                              make_fragment("/r/src/b/parser.py", 1, 5)};
  EdgeMap m = b.build(fs, "/r");
  EXPECT_TRUE(m.contains(fs[0].id, fs[1].id));
  EXPECT_FALSE(m.contains(fs[0].id, fs[2].id));

  // No util.py shares the test's directory, so the name stays ambiguous. Nine candidates are too
  // many and give no edge at all; after pop_back eight remain, each linked both ways: 8 * 2 = 16.
  std::vector<Fragment> many = {make_fragment("/r/tests/test_util.py", 1, 5)};
  for (int i = 0; i < 9; ++i) many.push_back(make_fragment("/r/d" + std::to_string(i) + "/util.py", 1, 5));
  EXPECT_TRUE(b.build(many, "/r").empty());
  many.pop_back();
  EXPECT_EQ(b.build(many, "/r").size(), 16u);
}

TEST(TestEdges, OncePerFilePairBetweenRepresentatives) {
  TestEdgeBuilder b;
  // The last argument is the token count, which picks the representative of a file: 50 beats 10 in
  // the test file and 90 beats 5 in the source file, so the one pair runs between fs[0] and fs[3].
  std::vector<Fragment> fs = {make_fragment("/r/tests/test_parser.py", 1, 9, "", FragmentKind::Function, 50),
                              make_fragment("/r/tests/test_parser.py", 10, 19, "from parser import X\n",
                                            FragmentKind::Function, 10),
                              make_fragment("/r/src/parser.py", 1, 20, "", FragmentKind::Function, 5),
                              make_fragment("/r/src/parser.py", 21, 40, "", FragmentKind::Function, 90)};
  EdgeMap m = b.build(fs, "/r");
  EXPECT_EQ(m.size(), 2u);
  // The import sits in a later fragment of the test file and still makes the pair direct.
  EXPECT_EQ(m.weight(fs[0].id, fs[3].id), 0.6);
  // The reverse weight does not follow the forward one: it is 0.3 for a direct pair just as for a
  // pair matched by name.
  EXPECT_EQ(m.weight(fs[3].id, fs[0].id), 0.3);
}

TEST(TestEdges, TestsWithoutBaseNameAndTestToTest) {
  TestEdgeBuilder b;
  // The helpers and basic files under tests and t are tests by directory, but their stems carry no
  // marker and so name nothing to link to. test_parser.py and parser_test.py share the base
  // parser, yet both are tests, so neither can serve as the other's source.
  std::vector<Fragment> fs = {make_fragment("/r/tests/helpers.py", 1, 5), make_fragment("/r/helpers.py", 1, 5),
                              make_fragment("/r/t/basic.t", 1, 5), make_fragment("/r/basic.pl", 1, 5),
                              make_fragment("/r/tests/test_parser.py", 1, 5),
                              make_fragment("/r/tests/parser_test.py", 1, 5)};
  EXPECT_TRUE(b.build(fs, "/r").empty());
}

TEST(TestEdges, RepositoryClonedUnderTestsDirectory) {
  TestEdgeBuilder b;
  // Judged by its full path, src/parser.py would lie under a tests directory and count as a test,
  // leaving nothing to link. Judging it relative to the root keeps it a source.
  std::vector<Fragment> fs = {make_fragment("/w/tests/repo/tests/test_parser.py", 1, 5),
                              make_fragment("/w/tests/repo/src/parser.py", 1, 5)};
  EdgeMap m = b.build(fs, "/w/tests/repo");
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.5);
}

TEST(TestDiscovery, ProposalsByConvention) {
  TestEdgeBuilder b;
  auto d = [&](std::vector<std::string> changed, std::vector<std::string> cands) {
    return b.discover_related_files(changed, cands, "/r", nullptr);
  };
  // The extension must agree, which drops test_parser.js, and the base name must match whole,
  // which drops test_parser_utils.py.
  EXPECT_EQ(d({"/r/src/parser.py"}, {"/r/tests/test_parser.py", "/r/tests/parser_test.py", "/r/tests/test_parser.js",
                                    "/r/src/test_parser_utils.py"}),
            (std::vector<std::string>{"/r/tests/test_parser.py", "/r/tests/parser_test.py"}));
  EXPECT_EQ(d({"/r/src/Parser.kt"}, {"/r/test/ParserTest.kt", "/r/test/ParserTests.kt", "/r/test/ParserSpec.kt",
                                    "/r/test/ParserIT.kt"}),
            (std::vector<std::string>{"/r/test/ParserTest.kt", "/r/test/ParserTests.kt", "/r/test/ParserSpec.kt",
                                      "/r/test/ParserIT.kt"}));
  // Unlike tested_base_name, which lower-cases, discovery respects case here: parser.py does not
  // lead to ParserTest.py.
  EXPECT_TRUE(d({"/r/src/parser.py"}, {"/r/tests/ParserTest.py"}).empty());
  EXPECT_EQ(d({"/r/web/app.ts"}, {"/r/web/app.test.ts", "/r/web/app.spec.ts", "/r/web/app.test.js"}),
            (std::vector<std::string>{"/r/web/app.test.ts", "/r/web/app.spec.ts"}));
  // Discovery also runs from a changed test back to its source. parser.pyi is dropped for its
  // extension, and the changed test does not propose itself.
  EXPECT_EQ(d({"/r/tests/test_parser.py"}, {"/r/src/parser.py", "/r/src/parser.pyi", "/r/tests/test_parser.py"}),
            (std::vector<std::string>{"/r/src/parser.py"}));
  // A candidate proposed for two changed files is listed twice.
  EXPECT_EQ(d({"/r/a/parser.py", "/r/b/parser.py"}, {"/r/tests/test_parser.py"}).size(), 2u);
}

TEST(TestDiscovery, RootAboveTestsDirectoryDoesNotMakeSourcesTests) {
  TestEdgeBuilder b;
  // Under the repository root /w/tests/repo, src/parser.py is source code: its
  // tests are proposed, and the source file is not proposed as a "test".
  auto got = b.discover_related_files({"/w/tests/repo/src/parser.py"},
                                      {"/w/tests/repo/tests/test_parser.py", "/w/tests/repo/src/test_parser.py"},
                                      "/w/tests/repo", nullptr);
  EXPECT_EQ(got.size(), 2u);
  // A test outside both the tests directory and the source's own directory is proposed as well.
  got = b.discover_related_files({"/w/tests/repo/src/parser.py"}, {"/w/tests/repo/lib/test_parser.py"},
                                 "/w/tests/repo", nullptr);
  EXPECT_EQ(got.size(), 1u);
}

// --- containment ----------------------------------------------------------------

TEST(Containment, InnermostEncloserOnly) {
  ContainmentEdgeBuilder b;
  std::vector<Fragment> fs = {make_fragment("a.py", 10, 20), make_fragment("a.py", 1, 100),
                              make_fragment("a.py", 30, 40), make_fragment("a.py", 12, 15),
                              make_fragment("b.py", 12, 15)};
  EdgeMap m = b.build(fs, "");
  EXPECT_EQ(m.weight(fid("a.py", 10, 20), fid("a.py", 1, 100)), 0.5);
  EXPECT_EQ(m.weight(fid("a.py", 1, 100), fid("a.py", 10, 20)), 0.35);
  EXPECT_EQ(m.weight(fid("a.py", 30, 40), fid("a.py", 1, 100)), 0.5);
  EXPECT_EQ(m.weight(fid("a.py", 12, 15), fid("a.py", 10, 20)), 0.5);
  EXPECT_FALSE(m.contains(fid("a.py", 12, 15), fid("a.py", 1, 100)));
  EXPECT_FALSE(m.contains(fid("a.py", 10, 20), fid("a.py", 30, 40)));
  // Three enclosed fragments, each linked to its encloser and back: 3 * 2 = 6.
  EXPECT_EQ(m.size(), 6u);
}

TEST(Containment, OverlapsSharedLinesAndEqualStarts) {
  ContainmentEdgeBuilder b;
  // 1-10 and 5-15 overlap without either holding the other, so they get no edge. 6-8 lies in both
  // and goes to 5-15, the later start, although that range is the longer one (11 lines against
  // 10).
  EdgeMap m = b.build(std::vector<Fragment>{make_fragment("a", 1, 10), make_fragment("a", 5, 15),
                                            make_fragment("a", 6, 8)},
                      "");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.weight(fid("a", 6, 8), fid("a", 5, 15)), 0.5);
  EXPECT_TRUE(b.build(std::vector<Fragment>{make_fragment("a", 1, 10), make_fragment("a", 10, 20)}, "").empty());
  EXPECT_TRUE(b.build(std::vector<Fragment>{make_fragment("a", 1, 10), make_fragment("a", 11, 20)}, "").empty());
  // With equal starts the longer range is the encloser, even when it is listed second.
  m = b.build(std::vector<Fragment>{make_fragment("a", 5, 10), make_fragment("a", 5, 30)}, "");
  EXPECT_EQ(m.weight(fid("a", 5, 10), fid("a", 5, 30)), 0.5);
  EXPECT_TRUE(b.build(std::vector<Fragment>{make_fragment("a", 1, 10)}, "").empty());
}

// --- siblings ----------------------------------------------------------------

TEST(Sibling, RepresentativesOfOneDirectory) {
  SiblingEdgeBuilder b;
  // src/a.py is represented by its second fragment, 30 tokens against 10. src/sub/c.py is in a
  // directory of its own and finds no sibling, while README.md and setup.py meet in the root
  // directory.
  std::vector<Fragment> fs = {make_fragment("src/a.py", 1, 5, "", FragmentKind::Function, 10),
                              make_fragment("src/a.py", 6, 9, "", FragmentKind::Function, 30),
                              make_fragment("src/b.py", 1, 5), make_fragment("src/sub/c.py", 1, 5),
                              make_fragment("README.md", 1, 5), make_fragment("setup.py", 1, 5)};
  EdgeMap m = b.build(fs, "");
  EXPECT_EQ(m.weight(fid("src/a.py", 6, 9), fid("src/b.py", 1, 5)), 0.05);
  EXPECT_EQ(m.weight(fid("src/b.py", 1, 5), fid("src/a.py", 6, 9)), 0.05);
  EXPECT_EQ(m.weight(fid("README.md", 1, 5), fid("setup.py", 1, 5)), 0.05);
  EXPECT_EQ(m.size(), 4u);
}

TEST(Sibling, OnlyTheFirstTwentyInByteOrder) {
  SiblingEdgeBuilder b;
  std::vector<Fragment> fs;
  // Z sorts before a in byte order, so of the 21 files the first twenty are Z and a to s, and t is
  // left out.
  fs.push_back(make_fragment("src/Z.py", 1, 2));
  for (char c = 'a'; c < 'a' + 20; ++c) fs.push_back(make_fragment(std::string("src/") + c + ".py", 1, 2));
  EdgeMap m = b.build(fs, "");
  // Twenty files make 20 * 19 / 2 = 190 pairs, each held in both directions.
  EXPECT_EQ(m.size(), 190u * 2);
  EXPECT_TRUE(m.contains(fid("src/Z.py", 1, 2), fid("src/a.py", 1, 2)));
  EXPECT_FALSE(m.contains(fid("src/a.py", 1, 2), fid("src/t.py", 1, 2)));
}

// --- tags ----------------------------------------------------------------------

TEST(Tags, RareIdentifiersAcrossFiles) {
  TagsEdgeBuilder b;
  EXPECT_TRUE(b.is_fallback());
  EXPECT_EQ(b.name(), "tags");
  // Only parse_config links the Python files, since self is a generic word in code. The Markdown
  // pair also shows that self and Self are one identifier.
  std::vector<Fragment> fs = {make_fragment("src/a.py", 1, 5, "parse_config self"),
                              make_fragment("src/b.py", 1, 5, "parse_config self"),
                              make_fragment("a.md", 1, 5, "self"), make_fragment("b.md", 1, 5, "Self")};
  EdgeMap m = b.build(fs, "");
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.3);
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.21);
  EXPECT_EQ(m.weight(fs[2].id, fs[3].id), 0.3);  // markdown is not code: self counts
  EXPECT_EQ(m.size(), 4u);
}

TEST(Tags, OccurrenceLimitsAndSameFile) {
  TagsEdgeBuilder b;
  std::vector<Fragment> six;
  // Six fragments holding zebra_token are over the limit of five, so it links nothing. With five
  // left, each links to the other four: 5 * 4 = 20 edges. ab is too short to count.
  for (int i = 0; i < 6; ++i) six.push_back(make_fragment("f" + std::to_string(i) + ".txt", 1, 2, "zebra_token ab"));
  EXPECT_TRUE(b.build(six, "").empty());
  six.pop_back();
  EXPECT_EQ(b.build(six, "").size(), 20u);
  // Three fragments share widget, but the two in a.py are not linked to each other. That leaves
  // two pairs across files, both ways: 4 edges.
  std::vector<Fragment> fs = {make_fragment("a.py", 1, 2, "widget"), make_fragment("a.py", 3, 4, "Widget"),
                              make_fragment("b.py", 1, 2, "widget")};
  EdgeMap m = b.build(fs, "");
  EXPECT_EQ(m.size(), 4u);
  EXPECT_FALSE(m.contains(fs[0].id, fs[1].id));
  EXPECT_TRUE(b.build(std::vector<Fragment>{make_fragment("a.py", 1, 2, "widget"), make_fragment("a.py", 3, 4, "widget")}, "").empty());
}

// Enough fragments for many blocks and buckets: the edges, in their order,
// are those of one pass over the identifiers ordered by hash and then by
// text, each with its fragments in order.
TEST(Tags, LargeRunsMatchOneOrderedPassOverEveryIdentifier) {
  std::vector<Fragment> fs;
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < 1500; ++i) {
    // Words shared by 1 to 7 fragments, some fragments of one file, and the
    // generic words of code (eight and nine bytes among them) in code and in text.
    std::string text = "word" + std::to_string(i / 3) + " word" + std::to_string(i / 7) + " w" +
                       std::to_string(i % 11) + "x" + std::to_string(i / 500) + " ab";
    // Fragments 0, 500 and 1000 are .txt files and 1, 501 and 1001 are .py files. Counted together
    // they would be six, over the limit of five; with these words ignored in code three remain,
    // and the text files link.
    if (i % 500 <= 1) text += " function interface";
    const std::string path = "d/f" + std::to_string(i / 2) + (i % 5 == 0 ? ".txt" : ".py");
    fs.push_back(make_fragment(path, 1 + i % 2 * 10, 5 + i % 2 * 10, text));
    texts.push_back(text);
  }
  const StringSet& generic = generic_identifier_stopwords();
  // The key puts the hash before the text, so walking the map gives the expected order of
  // identifiers, and the text keeps two identifiers with equal hashes apart. Indices are appended
  // in rising order, which fixes the order of fragments within one identifier.
  std::map<std::pair<std::uint64_t, std::string>, std::vector<std::uint32_t>> by_ident;
  for (std::uint32_t i = 0; i < fs.size(); ++i) {
    const bool code = fs[i].id.path().ends_with(".py");
    for (std::string_view ident : fs[i].identifiers)
      if (ident.size() >= 3 && !(code && generic.contains(ident)))
        by_ident[{fixed_string_hash(ident), std::string(ident)}].push_back(i);
  }
  // A pair keeps the place of its first offer.
  std::vector<std::pair<FragmentId, FragmentId>> want;
  // Pairs are directed: (a, b) and (b, a) are remembered apart, since both become edges.
  std::set<std::pair<std::uint32_t, std::uint32_t>> offered;
  auto offer = [&](std::uint32_t a, std::uint32_t b) {
    if (offered.emplace(a, b).second) want.emplace_back(fs[a].id, fs[b].id);
  };
  for (const auto& [key, at] : by_ident) {
    // An identifier in one fragment has nothing to link, and one in more than five is too common.
    // word302 sits in fragments 906, 907 and 908; the first two share a file, so it offers 906
    // with 908 and 907 with 908, each in both directions.
    if (at.size() < 2 || at.size() > 5) continue;
    for (std::size_t a = 0; a < at.size(); ++a)
      for (std::size_t b = a + 1; b < at.size(); ++b)
        if (fs[at[a]].id.path() != fs[at[b]].id.path()) {
          offer(at[a], at[b]);
          offer(at[b], at[a]);
        }
  }
  EdgeMap m = TagsEdgeBuilder().build(fs, "");
  std::vector<std::pair<FragmentId, FragmentId>> got;
  for (const EdgeMap::Entry& e : m) got.emplace_back(m.id(e.source), m.id(e.target));
  // Keeps the comparison below from passing on two empty or nearly empty lists.
  ASSERT_GT(want.size(), 1000u);
  // Vectors are compared, not sets, so the order of the edges counts as much as which edges exist.
  EXPECT_EQ(got, want);
  // "function" and "interface" link the text files, not the code files.
  EXPECT_TRUE(m.contains(fs[0].id, fs[500].id));
  EXPECT_FALSE(m.contains(fs[1].id, fs[501].id));
}

}  // namespace
}  // namespace vornask
