/*
 * Exercises the strategies that pick related files for a change, alone and joined in the ensemble.
 * A DiscoveryContext carries the input and also what is worked out from it, the diff terms and the
 * corpus, which the members share; for other input after a search, the tests make a new context.
 * The ensemble merges the finds in member order and tags each path with its first finder. A
 * governor, set on the context or through a scope, can stop the work early, and the tests then
 * expect little or no result and a recorded reason.
 */
#include "edges/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "support/edge_fixtures.hpp"
#include "support/governor_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::EnvVar;

// Returns a set list, after a delay if one is given. It leaves corpus_terms as the base class has
// it, which the ensemble test on undeclared terms relies on.
class Fixed final : public DiscoveryStrategy {
 public:
  Fixed(std::string_view name, std::vector<std::string> paths, int delay_ms = 0)
      : name_(name), paths_(std::move(paths)), delay_ms_(delay_ms) {}
  std::vector<std::string> discover(const DiscoveryContext&) const override {
    if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    return paths_;
  }
  std::string_view name() const override { return name_; }

 private:
  // A view, not a copy: the characters must outlive the object, as the string literals passed in
  // these tests do.
  std::string_view name_;
  std::vector<std::string> paths_;
  int delay_ms_;
};

// A context over files written into a temporary directory (the working tree).
class Ctx : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TempDir cache;
  // Must be declared after cache: members are initialised in declaration order, and this one takes
  // its path. A cache directory for each test keeps entries from other runs out of the results.
  EnvVar cache_env{"VORNASK_TOKEN_CACHE_DIR", cache.path().c_str()};
  DiscoveryContext ctx;
  void SetUp() override { ctx.root = dir.path(); }
  // Writes a file and also makes it a candidate. Tests that want a file on disk but not among the
  // candidates call dir.write directly.
  std::string file(const std::string& rel, const std::string& content) {
    dir.write(rel, content);
    std::string p = dir.path() + "/" + rel;
    ctx.candidate_files.push_back(p);
    return p;
  }
  std::string p(const std::string& rel) const { return dir.path() + "/" + rel; }
};

// --- ensemble ------------------------------------------------------------------

TEST_F(Ctx, EnsembleMergesInMemberOrderAndTagsTheFirstFinder) {
  std::vector<std::unique_ptr<DiscoveryStrategy>> members;
  // The delay makes the first member the slower one, so the expected order cannot come from who
  // finishes first. Its repeated /r/a must appear once.
  members.push_back(std::make_unique<Fixed>("structural", std::vector<std::string>{"/r/a", "/r/b", "/r/a"}, 30));
  // /r//b names the same path as /r/b, so it is not listed again and the tag stays with
  // structural.
  members.push_back(std::make_unique<Fixed>("test_pairing", std::vector<std::string>{"/r//b", "/r/c"}));
  EnsembleStrategy ensemble(std::move(members));
  DiscoveryResult r = ensemble.discover_tagged(ctx);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"/r/a", "/r/b", "/r/c"}));
  EXPECT_EQ(r.tagged, (std::vector<TaggedPath>{{"/r/a", "structural"}, {"/r/b", "structural"}, {"/r/c", "test_pairing"}}));
  EXPECT_EQ(ensemble.discover(ctx), r.paths);
  EXPECT_EQ(ensemble.name(), "ensemble");
  EnsembleStrategy empty;
  EXPECT_TRUE(empty.discover_tagged(ctx).paths.empty());
}

TEST(Ensemble, PipelineMembers) {
  auto names = [](const EnsembleStrategy& e) {
    std::vector<std::string_view> out;
    for (const auto& m : e.members()) out.push_back(m->name());
    return out;
  };
  // reverse_reference joins only when the second argument is true, and it comes last, so it tags
  // only files that no earlier member found.
  EXPECT_EQ(names(discovery_strategies(1, false)),
            (std::vector<std::string_view>{"structural", "test_pairing", "lexical_bm25"}));
  EXPECT_EQ(names(discovery_strategies(3, true)),
            (std::vector<std::string_view>{"structural", "test_pairing", "lexical_bm25", "reverse_reference"}));
}

// The corpus of a pipeline run keeps only the terms its members declare: the
// members find what they find over the whole corpus, the lengths still count
// every term, and the term cache gets whole entries.
TEST(Ensemble, ACorpusOfTheDeclaredTermsFindsWhatTheWholeOneFinds) {
  EnvVar builders("VORNASK_DISABLE_BUILDERS", nullptr);
  testing::TempRepo repo;
  testing::TempDir cache;
  EnvVar cache_env("VORNASK_TOKEN_CACHE_DIR", cache.path().c_str());
  const std::map<std::string, std::string> files = {
      {"src/billing.py", "def compute_total(items):\n  pass\nclass ParseResult:\n  pass\n"},
      {"tests/test_billing.py", "from billing import compute_total\n"},
      {"a/rare.txt", "zorbulate filler words\n"},
      {"b/uses.py", "x = compute_total(1) + compute_total(2)\nparse_header()\n"},
      {"c/other.py", "parse_header = 3\nnothing else here\n"},
      {"d/billing_notes.md", "billing ParseResult remarks\n"},
  };
  for (const auto& [rel, text] : files) repo.write(rel, text);
  repo.commit();
  auto context = [&](DiscoveryContext& ctx) {
    ctx.root = repo.root();
    ctx.changed_files = {repo.root() + "/src/billing.py"};
    for (const auto& [rel, text] : files)
      if (rel != "src/billing.py") ctx.candidate_files.push_back(repo.root() + "/" + rel);
    ctx.diff_text = "+def compute_total(items):\n+    parse_header(items)\n";
    ctx.signal_terms = {"zorbulate"};
  };
  const EnsembleStrategy ensemble = discovery_strategies(5, true);
  DiscoveryContext narrow, whole;
  context(narrow);
  context(whole);
  narrow.corpus_terms = ensemble.corpus_terms(narrow);
  ASSERT_TRUE(narrow.corpus_terms);
  const DiscoveryResult from_narrow = ensemble.discover_tagged(narrow);  // first: writes the cache
  const DiscoveryResult from_whole = ensemble.discover_tagged(whole);    // reads those entries
  EXPECT_EQ(from_narrow.tagged, from_whole.tagged);
  std::set<std::string_view> finders;
  for (const TaggedPath& t : from_whole.tagged) finders.insert(t.strategy);
  // test_pairing is absent because a tag names the first finder, and structural comes before it
  // with tests/test_billing.py.
  EXPECT_EQ(finders, (std::set<std::string_view>{"structural", "lexical_bm25", "reverse_reference"}));

  ASSERT_EQ(narrow.corpus().size(), whole.corpus().size());
  bool whole_kept_more = false;
  for (std::size_t d = 0; d < whole.corpus().size(); ++d) {
    // BM25 weighs a match by document length, so a length that counted only the kept terms would
    // change the ranking.
    EXPECT_EQ(narrow.corpus()[d].len, whole.corpus()[d].len);
    for (const auto& [term, count] : narrow.corpus()[d].terms) {
      EXPECT_TRUE(narrow.corpus_terms->contains(term)) << term;
      EXPECT_EQ(whole.corpus()[d].terms.at(term), count);
    }
    // The word filler stands only in a/rare.txt. The whole corpus reads entries that the narrow
    // run wrote, so finding the word shows that the cache was given complete entries, not ones cut
    // to the declared terms.
    whole_kept_more |= whole.corpus()[d].terms.contains("filler");
  }
  EXPECT_TRUE(whole_kept_more);

  // A member that does not say what it asks makes the ensemble keep every term.
  std::vector<std::unique_ptr<DiscoveryStrategy>> members;
  members.push_back(std::make_unique<TestPairingStrategy>());
  members.push_back(std::make_unique<Fixed>("structural", std::vector<std::string>{}));
  // An absent list, unlike an empty one, means that every term is kept. Otherwise the silent
  // member would search a corpus from which its terms might have been dropped.
  EXPECT_FALSE(EnsembleStrategy(std::move(members)).corpus_terms(whole));
}

TEST_F(Ctx, EmptyCandidatesFindNothing) {
  ctx.changed_files = {p("src/a.py")};
  ctx.diff_text = "+def compute_total(): pass";
  ctx.signal_terms = {"compute_total"};
  auto result = discovery_strategies(5, true).discover_tagged(ctx);
  EXPECT_TRUE(result.paths.empty());
  EXPECT_TRUE(ctx.corpus().empty());
}

TEST_F(Ctx, CancelledRunStopsTheCorpusBuild) {
  for (int i = 0; i < 200; ++i) file("f" + std::to_string(i) + ".py", "shared_word = 1\n");
  ctx.diff_text = "+shared_word";
  CancelToken token;
  {
    CancelTokenScope scope(token.flag());
    // Created inside the token's scope, the governor takes up the token and keeps it after the
    // scope ends, so the cancel below still reaches it.
    ctx.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  }
  token.cancel();
  auto result = discovery_strategies(5, true).discover_tagged(ctx);
  EXPECT_TRUE(result.paths.empty());
  EXPECT_TRUE(ctx.corpus().empty());
  EXPECT_TRUE(ctx.governor->has_reason(LimitReason::Cancelled));
}

TEST_F(Ctx, TheCallersGovernorReachesTheMembers) {
  file("a.py", "shared_word = 1\n");
  ctx.diff_text = "+shared_word";
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;  // already past its deadline
  auto governor = new_resource_governor(limits, UNLIMITED);
  // ctx.governor stays unset here: the limit reaches the members only through this scope.
  GovernorScope scope(governor);
  EXPECT_TRUE(discovery_strategies(5, false).discover_tagged(ctx).paths.empty());
  EXPECT_TRUE(governor->has_reason(LimitReason::Deadline));
}

// Past the deadline the term lists stop where they are: the corpus then
// reads no file, so gathering every term of a large change only delays the
// run's end.
TEST_F(Ctx, PastTheDeadlineTheTermListsStopWithWhatTheyHave) {
  file("a.py", "uses = 1\n");
  std::string defs, diff;
  for (int i = 0; i < 20000; ++i) {
    defs += "def handler_" + std::to_string(i) + "(x): pass\n";
    diff += "+term_" + std::to_string(i) + "\n";
  }
  dir.write("src/handlers.py", defs);
  ctx.changed_files = {p("src/handlers.py")};
  ctx.diff_text = diff;
  // Runs first without a governor to show the size of the full work, which the bounds below are
  // measured against.
  EXPECT_GT(ReverseReferenceStrategy{}.corpus_terms(ctx)->size(), 20000u);
  ctx.governor = testing::expired_governor();
  // An empty set, not an absent one, so the corpus is told to keep nothing rather than every term.
  EXPECT_EQ(discovery_strategies(5, true).corpus_terms(ctx), StringSet{});
  // Some terms may be gathered before the stop is noticed, so the bound is loose: under 2000 of
  // more than 20000.
  EXPECT_LT(ReverseReferenceStrategy{}.corpus_terms(ctx)->size(), 2000u);
  // One collection of the diff's terms serves the term list and the search.
  EXPECT_LT(ctx.diff_terms().size(), 5000u);
  EXPECT_EQ(&ctx.diff_terms(), &ctx.diff_terms());
  GovernorScope scope(ctx.governor);
  EXPECT_TRUE(LexicalBm25Strategy(5).discover(ctx).empty());
  EXPECT_TRUE(ctx.governor->has_reason(LimitReason::Deadline));
}

// --- test pairing ----------------------------------------------------------------

TEST_F(Ctx, TestPairingByAffixesAndCompanions) {
  TestPairingStrategy s;
  ctx.changed_files = {p("src/Parser.java")};
  ctx.candidate_files = {p("test/ParserTest.java"), p("src/parser.kt"), p("test/parser_test.go"),
                         p("test/TestParser.java"), p("src/Parser.java")};
  // Letter case and language do not matter, so ParserTest.java and parser_test.go both pair with
  // Parser.java, and parser.kt counts as a companion in the same folder. TestParser.java does not
  // pair: Test in front without an underscore is not an accepted affix. The changed file itself is
  // left out.
  EXPECT_EQ(s.discover(ctx), (std::vector<std::string>{p("test/ParserTest.java"), p("src/parser.kt"),
                                                      p("test/parser_test.go")}));
  ctx.changed_files = {p("src/app/user.ts")};
  ctx.candidate_files = {p("x/user.test.ts"), p("y/user.spec.ts"), p("z/user.test.tsx"), p("z/user.ts")};
  // The fourth candidate, z/user.ts, has the same stem but lies in another folder, so it is
  // neither a test nor a companion.
  EXPECT_EQ(s.discover(ctx).size(), 3u);
  ctx.changed_files = {p("test_utils.py")};
  ctx.candidate_files = {p("utils.py")};
  // Pairing runs from source to test only; a changed test does not bring in its source.
  EXPECT_TRUE(s.discover(ctx).empty());
  ctx.changed_files = {p("test.py")};
  ctx.candidate_files = {p("a/test_test.py"), p("b/test-spec.js")};
  // A stem that is itself the word test still takes affixes: test_ + test and test + -spec.
  EXPECT_EQ(s.discover(ctx).size(), 2u);
  ctx.changed_files = {p("d/a.c"), p("d/b.c")};
  ctx.candidate_files = {p("d/b.h"), p("e/b.h")};
  // A companion must share the folder of its source: d/b.h goes with d/b.c, while e/b.h has no
  // partner.
  EXPECT_EQ(s.discover(ctx), (std::vector<std::string>{p("d/b.h")}));
}

// --- structural --------------------------------------------------------------------

TEST_F(Ctx, StructuralAsksTheBuildersAndAddsRareTermFiles) {
  EnvVar off("VORNASK_DISABLE_BUILDERS", nullptr);
  ctx.changed_files = {p("src/parser.py")};
  file("tests/test_parser.py", "def test_parse(): pass\n");
  file("src/parser.py", "def parse(): pass\n");
  file("a.txt", "zorbulate three\n");
  file("b.txt", "zorbulate three\n");
  file("c.txt", "zorbulate three four\n");
  file("d.txt", "three four\n");
  file("e.txt", "four\n");
  ctx.signal_terms = {"zorbulate", "four"};
  StructuralStrategy s;
  auto got = s.discover(ctx);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], p("tests/test_parser.py"));  // from the test builder
  std::vector<std::string> rare(got.begin() + 1, got.end());
  std::sort(rare.begin(), rare.end());
  // "zorbulate" is in three documents and pulls them in; "four" is in three too.
  EXPECT_EQ(rare, (std::vector<std::string>{p("a.txt"), p("b.txt"), p("c.txt"), p("d.txt"), p("e.txt")}));
  ctx.signal_terms = {"three"};  // four documents: too common
  DiscoveryContext again;
  again.root = ctx.root;
  again.changed_files = ctx.changed_files;
  again.candidate_files = ctx.candidate_files;
  again.signal_terms = {"three"};
  // The word three is in a, b, c and d, one document more than the terms above, so only the test
  // builder's find remains.
  EXPECT_EQ(s.discover(again), (std::vector<std::string>{p("tests/test_parser.py")}));
  EnvVar disable("VORNASK_DISABLE_BUILDERS", "test");
  DiscoveryContext none;
  none.root = ctx.root;
  none.changed_files = ctx.changed_files;
  none.candidate_files = ctx.candidate_files;
  EXPECT_TRUE(s.discover(none).empty());
}

// --- lexical BM25 -------------------------------------------------------------------

TEST_F(Ctx, Bm25RanksTheBestMatches) {
  file("a.py", "def parse_header(): parse_header()\n");
  file("b.py", "def parse_header(): pass\nother words here\n");
  file("c.py", "nothing relevant\n");
  ctx.diff_text = "+    ParseHeader()\n+    parse_header(x, id)\n";
  // The constructor's number caps the list. a.py ranks first because parse_header occurs twice in
  // a short file, against once in the longer b.py; c.py has no term of the diff and is not
  // returned even with room for five.
  EXPECT_EQ(LexicalBm25Strategy(1).discover(ctx), (std::vector<std::string>{p("a.py")}));
  EXPECT_EQ(LexicalBm25Strategy(5).discover(ctx), (std::vector<std::string>{p("a.py"), p("b.py")}));
  EXPECT_TRUE(LexicalBm25Strategy(0).discover(ctx).empty());
  // A context's diff terms are collected once: another diff is another context.
  DiscoveryContext short_words;
  short_words.root = ctx.root;
  short_words.candidate_files = ctx.candidate_files;
  short_words.diff_text = "+ a = id(x1)";
  EXPECT_TRUE(LexicalBm25Strategy(5).discover(short_words).empty());
}

TEST_F(Ctx, Bm25TermInEveryDocumentStillScores) {
  file("a.py", "common\n");
  file("b.py", "common common\n");
  ctx.diff_text = "common";
  auto got = LexicalBm25Strategy(2).discover(ctx);
  // In the textbook formula a term held by both of 2 documents weighs ln(0.5 / 2.5), which is
  // below zero and could drop or reverse the matches. Here both must be found, with the two
  // occurrences in b.py ahead.
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], p("b.py"));
}

// --- reverse references --------------------------------------------------------------

TEST_F(Ctx, ReverseReferencesPreferStemAndName) {
  dir.write("src/billing.py", "def compute_total(items):\n  pass\nclass ParseResult:\n  pass\ndef run(): pass\n");
  ctx.changed_files = {p("src/billing.py")};
  std::string both = file("a/uses_both.py", "from billing import compute_total\n");
  std::string name_only = file("b/name_only.py", "x = compute_total(1)\n");
  std::string stem_only = file("c/stem_only.py", "import billing\nrun()\n");
  std::string camel = file("d/camel.py", "r = ParseResult()\n");
  ReverseReferenceStrategy s;
  // stem_only.py is missing: the stem alone is not enough, and run() does not count as a name,
  // though the changed file defines it.
  EXPECT_EQ(s.discover(ctx), (std::vector<std::string>{both, name_only, camel}));
}

TEST_F(Ctx, ReverseReferencesCommonNamesNeedTheStem) {
  dir.write("src/billing.py", "def compute_total(): pass\n");
  ctx.changed_files = {p("src/billing.py")};
  // Together with z/both.py, 71 documents hold compute_total, too many for the name to count
  // alone; only the file that also has the stem billing is left.
  for (int i = 0; i < 70; ++i) file("n/f" + std::to_string(100 + i) + ".py", "compute_total\n");
  std::string both = file("z/both.py", "billing compute_total\n");
  auto got = ReverseReferenceStrategy{}.discover(ctx);
  EXPECT_EQ(got, (std::vector<std::string>{both}));
}

TEST_F(Ctx, ReverseReferencesAtMost256) {
  dir.write("src/billing.py", "def compute_total(): pass\n");
  ctx.changed_files = {p("src/billing.py")};
  // Each file has both stem and name, so the cap alone cuts the list from 300 to 256. Numbering
  // from 1000 keeps the names equally long, so text order and number order agree.
  for (int i = 0; i < 300; ++i) file("n/f" + std::to_string(1000 + i) + ".py", "billing compute_total\n");
  auto got = ReverseReferenceStrategy{}.discover(ctx);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), p("n/f1000.py"));
}

}  // namespace
}  // namespace vornask
