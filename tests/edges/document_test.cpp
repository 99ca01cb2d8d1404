/*
 * Checks the edges drawn from section order, heading anchors, shared citations and commit history.
 * Each test passes hand-made fragments to one builder, then reads weights by directed pair, so
 * forward and backward are asserted apart, and the map's size shows that no further edge was made.
 * The co-change tests first commit files to a temporary repository, since that builder takes its
 * pairs from history rather than from fragment text.
 */
#include <gtest/gtest.h>

#include "edges/document/document.hpp"
#include "edges/history/cochange.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::fid;
using testing::make_fragment;

Fragment section(const std::string& path, std::uint32_t start, std::uint32_t end, std::string content = {}) {
  return make_fragment(path, start, end, std::move(content), FragmentKind::Section);
}

TEST(DocumentStructure, ChainsNeighboursOnly) {
  DocumentStructureEdgeBuilder b;
  std::vector<Fragment> fs = {section("a.md", 30, 40), section("a.md", 1, 11), section("a.md", 12, 29),
                              make_fragment("a.md", 50, 60, "", FragmentKind::Function),
                              make_fragment("b.py", 1, 200, "", FragmentKind::Chunk),
                              make_fragment("b.py", 201, 400, "", FragmentKind::Chunk), section("c.md", 1, 3)};
  EdgeMap m = b.build(fs, "");
  EXPECT_EQ(m.weight(fid("a.md", 1, 11), fid("a.md", 12, 29)), 0.3);
  // The way back weighs 0.3 x 0.83. EXPECT_EQ compares doubles exactly, and the literal 0.249 is a
  // different double, hence the long form.
  EXPECT_EQ(m.weight(fid("a.md", 12, 29), fid("a.md", 1, 11)), 0.24899999999999997);
  EXPECT_EQ(m.weight(fid("a.md", 12, 29), fid("a.md", 30, 40)), 0.3);
  EXPECT_EQ(m.weight(fid("a.md", 30, 40), fid("a.md", 12, 29)), 0.24899999999999997);
  EXPECT_FALSE(m.contains(fid("a.md", 1, 11), fid("a.md", 30, 40)));
  EXPECT_EQ(m.weight(fid("b.py", 1, 200), fid("b.py", 201, 400)), 0.3);
  EXPECT_EQ(m.size(), 6u);
}

TEST(HeadingSlug, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Getting Started (beta)", "getting-started-beta"},
      {"Hello,  World!", "hello--world"},
      {"_Intro_", "intro"},
      {"Émile Zola", "émile-zola"},
      {"---", ""},
      {"a-b_c d", "a-b-c-d"},
  };
  // Each space gives its own hyphen, so two spaces give two. Underscores also turn into hyphens,
  // and those at either end are trimmed, which leaves "---" with an empty slug.
  for (auto [text, slug] : cases) EXPECT_EQ(heading_slug(text), slug) << text;
}

TEST(AnchorLinks, FirstSectionWithTheSlugAcrossFiles) {
  AnchorLinkEdgeBuilder b;
  std::vector<Fragment> fs = {section("a.md", 1, 5, "## Install\nsteps, see [x](#install)\n"),
                              section("b.md", 1, 5, "# Install\n"),
                              section("b.md", 6, 9, "## Getting Started (beta)\r\nsee [the install](#install)"),
                              make_fragment("c.py", 1, 3, "# see [docs](#getting-started-beta) and [n](#nowhere)"),
                              section("d.md", 1, 2, "Plain heading line\n")};
  EdgeMap m = b.build(fs, "");
  EXPECT_EQ(m.weight(fs[2].id, fs[0].id), 0.55);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.35200000000000004);
  EXPECT_EQ(m.weight(fs[3].id, fs[2].id), 0.55);
  EXPECT_FALSE(m.contains(fs[0].id, fs[0].id));  // a link into its own section
  EXPECT_FALSE(m.contains(fs[2].id, fs[1].id));  // the first section with the slug wins
  // Two linked pairs, each with an edge back at 0.55 x 0.64. The link to #nowhere matches no
  // heading and adds nothing.
  EXPECT_EQ(m.size(), 4u);

  // A section whose first line has no # marks still gets a slug from that line, and a chunk may be
  // the linking side.
  std::vector<Fragment> plain = {section("d.md", 1, 2, "Plain heading line\n"),
                                 make_fragment("e.md", 1, 2, "[p](#plain-heading-line)", FragmentKind::Chunk)};
  EXPECT_EQ(b.build(plain, "").weight(plain[1].id, plain[0].id), 0.55);
}

TEST(Citations, LinkToTheFirstCiterOnly) {
  CitationEdgeBuilder b;
  std::vector<Fragment> fs = {make_fragment("a.md", 1, 2, "as shown [@smith2020]"),
                              make_fragment("b.md", 1, 2, "[@smith2020]"), make_fragment("c.md", 1, 2, "[@smith2020]"),
                              make_fragment("d.md", 1, 2, "[@a; @b] and [@k] and [@k]")};
  EdgeMap m = b.build(fs, "");
  for (int i : {1, 2}) {
    EXPECT_EQ(m.weight(fs[0].id, fs[i].id), 0.25);
    EXPECT_EQ(m.weight(fs[i].id, fs[0].id), 0.25);
  }
  EXPECT_FALSE(m.contains(fs[1].id, fs[2].id));
  EXPECT_EQ(m.weight(fs[3].id, fs[3].id), 0.25);  // cited twice: paired with itself
  // Two citers joined to the first one both ways make four edges, and the self-pair is the fifth.
  // The keys a and b are cited once each and pair with nothing.
  EXPECT_EQ(m.size(), 5u);
}

// --- co-change ----------------------------------------------------------------

class Cochange : public ::testing::Test {
 protected:
  testing::TempRepo repo;
  void change(std::initializer_list<const char*> files, const std::string& stamp) {
    // The stamp goes into the content, so a stamp not yet used for a file guarantees that the
    // commit really changes it. Repeating one would leave git nothing to record for that file.
    for (const char* f : files) repo.write(f, "x " + stamp + "\n");
    repo.commit("c" + stamp);
  }
  std::vector<Fragment> fragments_of(std::initializer_list<const char*> files) {
    std::vector<Fragment> out;
    // Paths are absolute, under the repository root, and keep the order of the names, so fs[i]
    // stands for the i-th file listed.
    for (const char* f : files) out.push_back(make_fragment(repo.root() + "/" + f, 1, 1));
    return out;
  }
};

TEST_F(Cochange, PairsChangedTogetherTwiceOrMore) {
  change({"a.py", "b.py", "c.py"}, "1");
  change({"a.py", "b.py"}, "2");
  change({"a.py", "c.py"}, "3");
  change({"d.py"}, "4");
  auto fs = fragments_of({"a.py", "b.py", "c.py", "d.py"});
  EdgeMap m = CochangeEdgeBuilder{}.build(fs, repo.root());
  // Two shared commits give 0.1 x ln(1 + 2), the same in both directions.
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.10986122886681099);
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.10986122886681099);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.10986122886681099);
  EXPECT_FALSE(m.contains(fs[1].id, fs[2].id));  // together once only
  EXPECT_EQ(m.size(), 4u);
}

TEST_F(Cochange, LargeCommitsAndMissingFragments) {
  std::vector<std::string> names;
  for (int i = 0; i < 31; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  // Two rounds reach the minimum of two shared commits, so only the size of the commits can keep
  // the map empty.
  for (int round = 0; round < 2; ++round) {
    for (const auto& n : names) repo.write(n, "r" + std::to_string(round) + "\n");
    repo.commit("big");
  }
  std::vector<Fragment> fs;
  for (const auto& n : names) fs.push_back(make_fragment(repo.root() + "/" + n, 1, 1));
  EXPECT_TRUE(CochangeEdgeBuilder{}.build(fs, repo.root()).empty());  // 31 files: too many

  // With the last file gone, the next two commits touch 30 files each, the largest size this test
  // shows being counted. The rounds go on from 2 so that the contents differ from those already
  // committed.
  repo.remove(names.back());
  repo.commit("remove one");
  for (int round = 2; round < 4; ++round) {
    for (std::size_t i = 0; i + 1 < names.size(); ++i) repo.write(names[i], "r" + std::to_string(round) + "\n");
    repo.commit("thirty");
  }
  fs.pop_back();
  EdgeMap m = CochangeEdgeBuilder{}.build(fs, repo.root());
  // 30 files make 30 x 29 / 2 = 435 pairs, each with two edges.
  EXPECT_EQ(m.size(), 435u * 2);
  // Only one side has fragments: no edge.
  std::vector<Fragment> one = {fs[0]};
  EXPECT_TRUE(CochangeEdgeBuilder{}.build(one, repo.root()).empty());
}

TEST_F(Cochange, RevisionFromTheGovernorAndBadInput) {
  change({"a.py", "b.py"}, "1");
  change({"a.py", "b.py"}, "2");
  // Taken between the two groups of commits: history up to here pairs a.py only with b.py, while
  // HEAD also pairs it with c.py.
  std::string two = repo.head();
  change({"a.py", "c.py"}, "3");
  change({"a.py", "c.py"}, "4");
  auto fs = fragments_of({"a.py", "b.py", "c.py"});
  EXPECT_EQ(CochangeEdgeBuilder{}.build(fs, repo.root()).size(), 4u);  // HEAD without a governor

  auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  governor->set_base_label(two);
  {
    // The builder has no governor parameter, so the revision reaches it only while this scope
    // makes the governor current.
    GovernorScope scope(governor);
    EdgeMap m = CochangeEdgeBuilder{}.build(fs, repo.root());
    EXPECT_EQ(m.size(), 2u);
    EXPECT_TRUE(m.contains(fs[0].id, fs[1].id));
  }
  // A revision that would read as an option never reaches git.
  governor->set_base_label("--output=/tmp/vornask-cochange-probe");
  {
    GovernorScope scope(governor);
    EXPECT_TRUE(CochangeEdgeBuilder{}.build(fs, repo.root()).empty());
  }
  EXPECT_TRUE(CochangeEdgeBuilder{}.build(fs, "").empty());

  // A directory in which no repository was set up gives an empty map, not an exception.
  testing::TempDir plain;
  EXPECT_TRUE(CochangeEdgeBuilder{}.build(fs, plain.path()).empty());
}

}  // namespace
}  // namespace vornask
