#include "pipeline/locate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pipeline/pipeline.hpp"
#include "lang/tokens.hpp"
#include "support/fragment_fixtures.hpp"
#include "support/graph_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::frag;
using testing::TempDir;
using testing::TempRepo;
using testing::TestEdge;

constexpr std::uint8_t kSemantic = 0, kStructural = 1, kDocument = 5, kGeneric = 9;

// A prepared run and a selection assembled by hand, so that every input of the
// item labelling is chosen by the test.
struct Scene {
  TempDir dir;
  PreparedRun run;
  ScoredSelection sel;

  Scene() {
    run.root = dir.path();
    run.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  }
  std::size_t add(Fragment f, std::optional<double> score = std::nullopt) {
    if (score) run.scoring.scores[f.id] = *score;
    run.fragments.push_back(std::move(f));
    return run.fragments.size() - 1;
  }
  const FragmentId& id(std::size_t i) const { return run.fragments[i].id; }
  void changed(std::size_t i) { run.changed_ids.insert(id(i)); }
  void select(std::initializer_list<std::size_t> order) {
    for (auto i : order) sel.fragments.push_back(run.fragments[i]);
  }
  // Every fragment is a candidate; the graph is numbered in fragment order.
  LocateDocument locate(const std::vector<TestEdge>& edges = {}) {
    run.scoring.candidates = run.fragments;
    run.scoring.graph = testing::test_graph(run.fragments, edges);
    return select_locate_items(run, sel);
  }
};

std::string items_text(const LocateDocument& d) {
  nlohmann::ordered_json o;
  serialize_items_entry(o, d.items);
  return o["items"].dump();
}

std::string overflow_text(const LocateDocument& d) {
  nlohmann::ordered_json o;
  serialize_overflow_entry(o, d.overflow);
  return o["overflow"].dump();
}

// A fragment reached by several sources: each category's mass is the sum of
// its edges' score times weight, its source the one that sent the most, and
// the category with the most mass gives the reason.
TEST(LocateItems, EdgeReasonSumsEachCategoryOverItsSources) {
  Scene s;
  auto a = s.add(frag("a.py", 1, 5), 1.0);
  s.add(frag("b.py", 1, 5), 0.5);
  s.add(frag("c.py", 1, 5), 0.25);
  auto t = s.add(frag("t.py", 1, 5), 0.1);
  auto u = s.add(frag("u.py", 1, 5), 0.1);
  s.changed(a);
  s.select({t, u});
  auto doc = s.locate({
      {0, 3, kSemantic, 0.1},    // a -> t: 0.1 ...
      {1, 3, kSemantic, 0.4},    // b -> t: ... + 0.2, the best source ...
      {2, 3, kSemantic, 0.4},    // c -> t: ... + 0.1 = 0.4
      {1, 4, kStructural, 0.5},  // b -> u: 0.25 structural ...
      {0, 4, kSemantic, 0.3},    // a -> u: 0.3 semantic, the larger category ...
      {2, 4, kStructural, 0.4},  // c -> u: ... + 0.1 = 0.35 structural, now the larger
  });
  EXPECT_EQ(items_text(doc),
            "[{\"path\":\"t.py\",\"lines\":\"1-5\",\"kind\":\"function\",\"score\":0.1,\"tokens\":10,\"reasons\":"
            "[{\"type\":\"edge\",\"category\":\"semantic\",\"from\":\"b.py\",\"mass\":0.4},"
            "{\"type\":\"proximity\",\"seed_hops\":1}]},"
            "{\"path\":\"u.py\",\"lines\":\"1-5\",\"kind\":\"function\",\"score\":0.1,\"tokens\":10,\"reasons\":"
            "[{\"type\":\"edge\",\"category\":\"structural\",\"from\":\"b.py\",\"mass\":0.35},"
            "{\"type\":\"proximity\",\"seed_hops\":1}]}]");
}

TEST(LocateItems, ReasonsRolesAndOverflowWhy) {
  Scene s;
  auto a = s.add(frag("a.py", 1, 5), 1.0);
  auto b = s.add(frag("b.py", 1, 5), 0.4);
  auto c = s.add(frag("c.py", 1, 5), 0.123456);
  auto d = s.add(frag("d.py", 1, 5), 0.05);
  auto e = s.add(frag("e.py", 1, 5), 0.0);
  auto seed0 = s.add(frag("z.py", 1, 5), 0.0);  // changed, without score mass
  auto f = s.add(frag("f.py", 1, 5), 0.3);
  auto g = s.add(frag("g.py", 1, 5), 0.2);
  auto h = s.add(frag("h.py", 1, 5), 0.1);
  auto i = s.add(frag("i.py", 1, 5));
  auto k = s.add(frag("k.py", 1, 5));
  s.changed(a);
  s.changed(seed0);
  s.sel.core_ids.insert(s.id(k));
  s.select({f, a, d, c, b, e, k});
  auto doc = s.locate({
      {0, 1, kSemantic, 0.5},      // a -> b
      {1, 0, kStructural, 1.0},    // b -> a: the changed item keeps [changed] only
      {1, 2, kStructural, 0.75},   // b -> c, two hops from a
      {0, 6, kSemantic, 0.2},      // a -> f: 0.2 ...
      {1, 6, kDocument, 0.5},      // b -> f: ... ties with 0.4 * 0.5; "document" sorts first
      {0, 7, kSemantic, 0.2},      // the same tie on an unselected fragment
      {1, 7, kDocument, 0.5},
      {5, 4, kGeneric, 1.0},       // from a source without score: proximity alone
      {5, 8, kGeneric, 1.0},
  });
  (void)i;
  (void)h;
  (void)g;
  EXPECT_EQ(items_text(doc),
            "[{\"path\":\"f.py\",\"lines\":\"1-5\",\"kind\":\"function\",\"score\":0.3,\"tokens\":10,\"reasons\":"
            "[{\"type\":\"edge\",\"category\":\"document\",\"from\":\"b.py\",\"mass\":0.2},"
            "{\"type\":\"proximity\",\"seed_hops\":1}]},"
            "{\"path\":\"a.py\",\"lines\":\"1-5\",\"kind\":\"function\",\"role\":\"changed\",\"score\":1.0,"
            "\"tokens\":10,\"reasons\":[{\"type\":\"changed\"}]},"
            "{\"path\":\"d.py\",\"lines\":\"1-5\",\"kind\":\"function\",\"score\":0.05,\"tokens\":10,\"reasons\":"
            "[{\"type\":\"post_pass\"}]},"
            "{\"path\":\"c.py\",\"lines\":\"1-5\",\"kind\":\"function\",\"score\":0.1235,\"tokens\":10,\"reasons\":"
            "[{\"type\":\"edge\",\"category\":\"structural\",\"from\":\"b.py\",\"mass\":0.3},"
            "{\"type\":\"proximity\",\"seed_hops\":2}]},"
            "{\"path\":\"b.py\",\"lines\":\"1-5\",\"kind\":\"function\",\"score\":0.4,\"tokens\":10,\"reasons\":"
            "[{\"type\":\"edge\",\"category\":\"semantic\",\"from\":\"a.py\",\"mass\":0.5},"
            "{\"type\":\"proximity\",\"seed_hops\":1}]},"
            "{\"path\":\"e.py\",\"lines\":\"1-5\",\"kind\":\"function\",\"score\":0.0,\"tokens\":10,\"reasons\":"
            "[{\"type\":\"proximity\",\"seed_hops\":1}]},"
            "{\"path\":\"k.py\",\"lines\":\"1-5\",\"kind\":\"function\",\"role\":\"changed\",\"score\":0.0,"
            "\"tokens\":10,\"reasons\":[{\"type\":\"changed\"}]}]");
  // Unselected and unchanged only (z.py is changed), best score first.
  EXPECT_EQ(overflow_text(doc),
            "[{\"path\":\"g.py\",\"lines\":\"1-5\",\"score\":0.2,\"tokens\":10,\"why\":\"document from b.py\"},"
            "{\"path\":\"h.py\",\"lines\":\"1-5\",\"score\":0.1,\"tokens\":10,\"why\":\"1 hop(s) from a change\"},"
            "{\"path\":\"i.py\",\"lines\":\"1-5\",\"score\":0.0,\"tokens\":10,\"why\":\"post-pass candidate\"}]");
  EXPECT_EQ(doc.overflow_count, 3u);
  EXPECT_EQ(doc.item_count, 7u);
  EXPECT_EQ(doc.summary.files, 7u);
  EXPECT_EQ(doc.summary.changed, 2u);
  EXPECT_EQ(doc.summary.context, 5u);
}

TEST(LocateItems, GroupsAndKindNames) {
  struct Case {
    std::string path;
    FragmentKind kind;
    std::optional<std::string> group;
    std::string kind_text;
  };
  const std::vector<Case> cases = {
      {"src/a.py", FragmentKind::Struct, "type", "struct"},
      {"src/b.py", FragmentKind::Interface, "type", "interface"},
      {"src/c.py", FragmentKind::Enum, "type", "enum"},
      {"src/d.py", FragmentKind::Type, "type", "type"},
      {"src/e.py", FragmentKind::Record, "type", "record"},
      {"src/f.py", FragmentKind::ClassSignature, "type", "classsignature"},
      {"src/g.py", FragmentKind::StructSignature, "type", "structsignature"},
      {"src/h.py", FragmentKind::Class, std::nullopt, "class"},
      {"src/i.py", FragmentKind::InterfaceSignature, std::nullopt, "interfacesignature"},
      {"src/j.py", FragmentKind::EnumSignature, std::nullopt, "enumsignature"},
      {"src/k.py", FragmentKind::FunctionSignature, std::nullopt, "functionsignature"},
      {"src/l.py", FragmentKind::MethodSignature, std::nullopt, "methodsignature"},
      {"config/app.YAML", FragmentKind::Definition, "config", "definition"},
      {"tests/app.yaml", FragmentKind::Definition, "test", "definition"},
      {"tests/model.py", FragmentKind::Struct, "test", "struct"},
      {"conf/app.Properties", FragmentKind::Section, "config", "section"},
      {"conf/x.env", FragmentKind::Chunk, "config", "chunk"},
      {"conf/x.json5", FragmentKind::Chunk, std::nullopt, "chunk"},
      {"conf.d/Makefile", FragmentKind::Chunk, std::nullopt, "chunk"},
      {"src/m.py", FragmentKind::Excerpt, std::nullopt, "excerpt"},
  };
  Scene s;
  for (const auto& c : cases) s.sel.fragments.push_back(s.run.fragments[s.add(frag(c.path, 1, 2, 10, c.kind))]);
  auto doc = s.locate();
  ASSERT_EQ(doc.items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(doc.items[i].group, cases[i].group) << cases[i].path;
    EXPECT_EQ(doc.items[i].kind, cases[i].kind_text) << cases[i].path;
  }
  EXPECT_EQ(doc.summary.tests, 2u);
}

TEST(LocateItems, OverflowIsCappedAndOrdered) {
  Scene s;
  // 73 unselected candidates; equal scores fall to path, then start, then end.
  for (int i = 0; i < 70; ++i) s.add(frag("m" + std::to_string(100 + i) + ".py", 1, 2), 0.5);
  s.add(frag("a.py", 9, 12), 0.5);
  s.add(frag("a.py", 3, 8), 0.5);
  s.add(frag("a.py", 3, 4), 0.5);
  s.run.scoring.scores[s.id(0)] = std::numeric_limits<double>::quiet_NaN();
  auto doc = s.locate();
  EXPECT_EQ(doc.overflow.size(), 50u);
  EXPECT_EQ(doc.overflow_count, 73u);
  // A NaN ranks above every number in the total order and is written as null.
  EXPECT_EQ(doc.overflow[0].path, "m100.py");
  EXPECT_EQ(doc.overflow[1].lines, "3-4");
  EXPECT_EQ(doc.overflow[2].lines, "3-8");
  EXPECT_EQ(doc.overflow[3].lines, "9-12");
  EXPECT_EQ(doc.overflow[4].path, "m101.py");
  EXPECT_TRUE(overflow_text(doc).starts_with("[{\"path\":\"m100.py\",\"lines\":\"1-2\",\"score\":null,\"tokens\":10,"))
      << overflow_text(doc);
}

TEST(LocateItems, NextUpCountsWhatAQuarterMoreBudgetWouldTake) {
  struct Case {
    std::uint32_t fragment_budget;
    std::uint32_t selected_tokens;
    std::vector<std::uint32_t> candidates;  // best score first
    std::uint64_t next_up;
  };
  const std::vector<Case> cases = {
      {4000, 4000, {600, 500, 2000}, 1},  // allowance 0 + 1000
      {4000, 3700, {500, 200}, 0},        // 300 left: the 200 would have fit
      {4000, 3950, {200, 900, 100}, 1},   // allowance 50 + 1000: 200, then 900 does not fit
      {4000, 5000, {999, 1}, 2},          // remaining floors at 0
      {4000, 4000, {}, 0},
      {0, 0, {5}, 0},
  };
  for (const auto& c : cases) {
    Scene s;
    s.sel.fragment_budget = c.fragment_budget;
    s.sel.fragments.push_back(s.run.fragments[s.add(frag("sel.py", 1, 2, c.selected_tokens), 1.0)]);
    double score = 0.9;
    for (std::size_t i = 0; i < c.candidates.size(); ++i, score -= 0.1) {
      s.add(frag("c" + std::to_string(i) + ".py", 1, 2, c.candidates[i]), score);
    }
    auto doc = s.locate();
    EXPECT_EQ(doc.coverage.next_up, c.next_up) << c.selected_tokens;
  }
}

TEST(LocateItems, CoverageAndConfidence) {
  Scene s;
  s.dir.write("a.py", "def a():\n    return 1\n");
  s.dir.write("bad.py", "def broken(:\n    return\n");
  s.dir.write("c.py", "def c():\n    return 3\n");
  s.run.changed_files = {"a.py", "bad.py", "c.py", "gone.txt"};
  auto a = s.add(frag("a.py", 1, 2, 500), 1.0);
  auto bad = s.add(frag("bad.py", 1, 2, 500), 1.0);
  auto c = s.add(frag("c.py", 1, 2, 500), 1.0);
  for (auto i : {a, bad, c}) s.changed(i);
  std::vector<std::size_t> context;
  for (int i = 0; i < 6; ++i) context.push_back(s.add(frag("x" + std::to_string(i) + ".py", 1, 2, 500), 0.5));
  s.add(frag("y0.py", 1, 2, 400), 0.3);
  s.add(frag("y1.py", 1, 2, 400), 0.2);
  s.add(frag("y2.py", 1, 2, 900), 0.1);
  s.select({a, bad});
  for (auto i : context) s.sel.fragments.push_back(s.run.fragments[i]);
  s.sel.fragment_budget = 4000;
  s.run.scoring.truncated = true;
  auto doc = s.locate({{0, 3, kSemantic, 1.0}, {1, 4, kSemantic, 1.0}, {2, 5, kSemantic, 1.0}});
  EXPECT_EQ(doc.coverage.unparsed_files, (std::vector<std::string>{"bad.py"}));
  EXPECT_TRUE(doc.coverage.zero_edge_files.empty());
  EXPECT_EQ(doc.coverage.next_up, 2u);
  EXPECT_EQ(doc.coverage.unrepresented_changed_files, (std::vector<std::string>{"c.py"}));
  EXPECT_EQ(doc.coverage.no_fragment_changed_files, (std::vector<std::string>{"gone.txt"}));
  EXPECT_TRUE(doc.coverage.ppr_truncated);
  // unparsed 0.75 x zero-edge 1 x unrepresented 0.75 x base 6/8 - 0.1 = 0.321875
  EXPECT_EQ(doc.coverage.confidence, 0.32);
  nlohmann::ordered_json o;
  serialize_locate_coverage_entry(o, doc.coverage);
  EXPECT_EQ(o.dump(),
            "{\"coverage\":{\"unparsed_files\":[\"bad.py\"],\"ppr_truncated\":true,\"next_up\":2,"
            "\"unrepresented_changed_files\":[\"c.py\"],\"no_fragment_changed_files\":[\"gone.txt\"],"
            "\"confidence\":0.32}}");
}

TEST(LocateItems, ZeroEdgeFilesAndConfidenceWithoutChanges) {
  Scene s;
  s.run.changed_files = {"in.md", "none.md", "out.md"};
  auto in = s.add(frag("in.md", 1, 2), 0.5);       // receives score mass
  auto none = s.add(frag("none.md", 1, 2), 0.5);   // only an edge from a source without score
  auto out = s.add(frag("out.md", 1, 2), 0.0);     // only an out-edge
  auto src = s.add(frag("src.md", 1, 2), 1.0);
  auto cold = s.add(frag("cold.md", 1, 2), 0.0);
  (void)src, (void)cold;
  s.select({in, none, out});
  auto doc = s.locate({{3, 0, kDocument, 1.0}, {4, 1, kDocument, 1.0}, {2, 4, kDocument, 1.0}});
  EXPECT_EQ(doc.coverage.zero_edge_files, (std::vector<std::string>{"none.md"}));
  EXPECT_EQ(doc.coverage.confidence, 0.67);  // (1 - 1/3) x base 1.0
  s.sel.fragments.pop_back();  // out.md now has no item either
  EXPECT_EQ(s.locate({{3, 0, kDocument, 1.0}, {4, 1, kDocument, 1.0}, {2, 4, kDocument, 1.0}}).coverage.confidence,
            0.44);  // (1 - 1/3) x (1 - 1/3) x base 1.0

  Scene quiet;
  quiet.run.scoring.truncated = true;
  auto q = quiet.locate();
  EXPECT_EQ(q.coverage.confidence, 0.9);
  EXPECT_FALSE(locate_coverage_is_empty(q.coverage));
}

TEST(LocateItems, LimitedFilesAreThoseTheChangeReaches) {
  Scene s;
  s.dir.write("alpha.py", "def a():\n    return 1\n");
  s.dir.write("imp.py", "    from alpha import a\n");
  s.dir.write("other.py", "import beta\n");
  s.dir.write("notes.md", "import alpha\n");
  s.run.changed_files = {"alpha.py"};
  s.select({s.add(frag("alpha.py", 1, 2), 1.0)});
  for (const char* p : {"alpha.py", "imp.py", "other.py", "notes.md"}) {
    record_file_degradation(*s.run.governor, LimitReason::FileTooLarge, p);
  }
  auto doc = s.locate();
  EXPECT_EQ(doc.coverage.limited_files, (std::vector<LimitedFile>{{"alpha.py", LimitReason::FileTooLarge},
                                                                  {"imp.py", LimitReason::FileTooLarge}}));
  EXPECT_EQ(doc.coverage.limit_reasons, (std::vector<LimitReason>{LimitReason::FileTooLarge}));
}

TEST(LocateItems, CommitMessagesRedactionsAndCount) {
  struct Case {
    std::optional<std::uint64_t> commit_count;
    std::vector<std::string> messages;
    std::uint64_t written;
  };
  const std::vector<Case> cases = {
      {3, {"one", "two", "three"}, 0},
      {3, {"one", "two"}, 3},
      {std::nullopt, {"one"}, 0},
  };
  for (const auto& c : cases) {
    Scene s;
    s.run.commit_count = c.commit_count;
    s.sel.commit_messages = c.messages;
    auto doc = s.locate();
    EXPECT_EQ(doc.commit_count, c.written);
    EXPECT_FALSE(doc.redactions);
    EXPECT_TRUE(doc.coverage.limit_reasons.empty());
  }

  Scene s;
  const std::string github = "ghp_" + std::string(36, 'a');
  s.run.commit_message = "rotate " + github;
  s.sel.commit_messages = {"keys AKIAIOSFODNN7EXAMPLE and " + github, "plain"};
  record_degradation(*s.run.governor, LimitReason::Deadline);
  auto doc = s.locate();
  EXPECT_EQ(doc.commit_message, "rotate [REDACTED:github_token]");
  EXPECT_EQ(doc.commit_messages, (std::vector<std::string>{
                                     "keys [REDACTED:aws_access_key] and [REDACTED:github_token]", "plain"}));
  ASSERT_TRUE(doc.redactions);
  EXPECT_EQ(doc.redactions->count, 3u);
  EXPECT_EQ(doc.redactions->categories, (std::vector<std::string>{"github_token", "aws_access_key"}));
  EXPECT_EQ(doc.coverage.limit_reasons,
            (std::vector<LimitReason>{LimitReason::Deadline, LimitReason::SanitizationRedaction}));
}

// ---- the document text

LocateReason reason(LocateReason::Type type, std::string category = {}, std::string from = {}, double mass = 0,
                    std::uint32_t hops = 0) {
  LocateReason r;
  r.type = type;
  r.category = std::move(category);
  r.from = std::move(from);
  r.mass = mass;
  r.seed_hops = hops;
  return r;
}

LocateItem item(std::string path, std::string lines, std::optional<std::string> role) {
  LocateItem it;
  it.path = std::move(path);
  it.lines = std::move(lines);
  it.kind = "function";
  it.role = role;
  it.score = 0.5;
  it.tokens = 10;
  it.reasons.push_back(reason(role ? LocateReason::Type::Changed : LocateReason::Type::PostPass));
  return it;
}

TEST(LocateDocumentText, EveryMemberInItsPlace) {
  LocateDocument d;
  d.name = "proj";
  d.commit_message = "subject";
  d.commit_messages = {"m1"};
  d.commit_count = 4;
  d.changed_files = {"a \"q\".py"};
  d.deleted_files = {"old\n.py"};
  d.renamed_files = {{"from.py", "to.py"}};
  d.lockfile_changes = {"Cargo.lock"};
  d.ignored_changes = {"build/x"};
  d.policy_excluded_count = 2;
  d.budget_tokens = 9000;
  LocateItem it = item("gr\xc3\xb6\xc3\x9f" "e\x01.py", "1-2", std::nullopt);
  it.symbol = "f";
  it.group = "test";
  it.score = 2.0;
  it.reasons = {reason(LocateReason::Type::Edge, "semantic", "b\\c.py", 0.125),
                reason(LocateReason::Type::Proximity, "", "", 0, 3)};
  d.items = {it};
  d.item_count = 1;
  d.summary = locate_summary(d.items);
  d.coverage.zero_edge_files = {"z.py"};
  d.coverage.capped = {LimitReason::EdgeLimit};
  d.coverage.limited_files = {{"big.py", LimitReason::FileTooLarge}};
  d.coverage.limit_reasons = {LimitReason::FileTooLarge};
  d.coverage.confidence = std::nan("");
  d.overflow = {OverflowItem{"o.py", "3-4", 0.0001, 7, "post-pass candidate"}};
  d.overflow_count = 51;
  d.redactions = Redactions{1, {"jwt"}};
  const std::string tail =
      "\"budget_tokens\":9000,\"summary\":{\"files\":1,\"changed\":0,\"context\":1,\"tests\":1},\"item_count\":1,"
      "\"items\":[{\"path\":\"gr\xc3\xb6\xc3\x9f" "e\\u0001.py\",\"lines\":\"1-2\",\"kind\":\"function\",\"symbol\":\"f\","
      "\"group\":\"test\",\"score\":2.0,\"tokens\":10,\"reasons\":[{\"type\":\"edge\",\"category\":\"semantic\","
      "\"from\":\"b\\\\c.py\",\"mass\":0.125},{\"type\":\"proximity\",\"seed_hops\":3}]}],"
      "\"coverage\":{\"zero_edge_files\":[\"z.py\"],\"limit_reasons\":[\"file_too_large\"],\"capped\":[\"edge_limit\"],"
      "\"limited_files\":[{\"path\":\"big.py\",\"reason\":\"file_too_large\"}],\"confidence\":null},";
  const std::string head =
      "{\"schema\":\"vornask.locate.v1\",\"name\":\"proj\",\"commit_message\":\"subject\",\"commit_messages\":[\"m1\"],"
      "\"commit_count\":4,\"changed_files\":[\"a \\\"q\\\".py\"],\"deleted_files\":[\"old\\n.py\"],"
      "\"renamed_files\":[{\"from\":\"from.py\",\"to\":\"to.py\"}],\"lockfile_changes\":[\"Cargo.lock\"],"
      "\"ignored_changes\":[\"build/x\"],\"policy_excluded_count\":2,";
  EXPECT_EQ(locate_document_text(d),
            head + tail +
                "\"overflow\":[{\"path\":\"o.py\",\"lines\":\"3-4\",\"score\":0.0001,\"tokens\":7,"
                "\"why\":\"post-pass candidate\"}],\"overflow_count\":51,"
                "\"redactions\":{\"count\":1,\"categories\":[\"jwt\"]}}");
  // The budget is measured without the overflow list.
  EXPECT_EQ(locate_document_tokens(d),
            estimate_tokens(head + tail + "\"overflow_count\":51,\"redactions\":{\"count\":1,\"categories\":[\"jwt\"]}}"));
}

TEST(LocateDocumentText, MinimalDocumentLeavesOutEveryOptionalMember) {
  LocateDocument d;
  d.name = "r";
  d.coverage.confidence = 1.0;
  EXPECT_EQ(locate_document_text(d),
            "{\"schema\":\"vornask.locate.v1\",\"name\":\"r\",\"budget_tokens\":0,"
            "\"summary\":{\"files\":0,\"changed\":0,\"context\":0,\"tests\":0},\"item_count\":0,\"items\":[]}");
}

// The trimmed document: the given items, with the trim's own bookkeeping.
LocateDocument trimmed_state(LocateDocument d, const std::vector<std::string>& keep_lines, std::uint64_t dropped) {
  std::erase_if(d.items, [&](const LocateItem& it) {
    return std::find(keep_lines.begin(), keep_lines.end(), it.lines) == keep_lines.end();
  });
  d.item_count = d.items.size();
  d.summary = locate_summary(d.items);
  d.overflow_count += dropped;
  return d;
}

TEST(LocateTrim, DropsRolelessItemsFromTheEndThenRepeatedPaths) {
  LocateDocument base;
  base.name = "proj";
  base.items = {item("A", "1-9", "changed"), item("B", "3-5", std::nullopt), item("C", "1-2", std::nullopt),
                item("A", "20-30", "changed")};
  base.item_count = 4;
  base.summary = locate_summary(base.items);
  base.overflow_count = 5;
  // Already present, so the coverage object does not grow while trimming.
  base.coverage.limit_reasons = {LimitReason::SelectionBudgetExceeded};
  base.coverage.confidence = 0.5;

  struct Case {
    std::vector<std::string> budget_state;  // the budget is this state's size
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{"1-9", "3-5", "1-2", "20-30"}, {"1-9", "3-5", "20-30"}},  // one token over
      {{"1-9", "3-5", "20-30"}, {"1-9", "20-30"}},
      {{"1-9", "20-30"}, {"1-9"}},
      {{"1-9"}, {"1-9"}},  // a changed item alone on its path is never dropped
  };
  for (const auto& c : cases) {
    LocateDocument d = base;
    const std::size_t dropped_for_budget = 4 - c.budget_state.size();
    d.budget_tokens = locate_document_tokens(trimmed_state(base, c.budget_state, dropped_for_budget)) - 1;
    trim_locate_to_budget(d);
    std::vector<std::string> kept;
    for (const auto& it : d.items) kept.push_back(it.lines);
    EXPECT_EQ(kept, c.kept) << d.budget_tokens;
    EXPECT_EQ(d.overflow_count, 5 + (4 - c.kept.size()));
    EXPECT_EQ(d.item_count, c.kept.size());
    EXPECT_EQ(d.summary.files, c.kept.size() == 1 ? 1u : c.kept.size() - 1);
    EXPECT_EQ(d.coverage.limit_reasons, (std::vector<LimitReason>{LimitReason::SelectionBudgetExceeded}));
  }
}

TEST(LocateTrim, RecordsTheLimitOnceInCodeOrderAndLeavesAFittingDocument) {
  LocateDocument d;
  d.name = "proj";
  d.items = {item("A", "1-9", "changed"), item("B", "1-2", std::nullopt)};
  d.item_count = 2;
  d.summary = locate_summary(d.items);
  d.coverage.limit_reasons = {LimitReason::FileTooLarge, LimitReason::SanitizationRedaction};
  d.coverage.confidence = 1.0;
  LocateDocument fitting = d;
  fitting.budget_tokens = locate_document_tokens(d);
  trim_locate_to_budget(fitting);
  EXPECT_EQ(fitting.items.size(), 2u);
  EXPECT_EQ(fitting.overflow_count, 0u);

  d.budget_tokens = 1;
  trim_locate_to_budget(d);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.overflow_count, 1u);
  EXPECT_EQ(d.coverage.limit_reasons,
            (std::vector<LimitReason>{LimitReason::FileTooLarge, LimitReason::SelectionBudgetExceeded,
                                      LimitReason::SanitizationRedaction}));
}

// ---- end to end

// The document with its provenance block cut out (it carries commit ids and
// the build id), and that block on its own.
std::pair<std::string, nlohmann::ordered_json> split_provenance(const std::string& text) {
  auto doc = nlohmann::ordered_json::parse(text);
  auto prov = doc["provenance"];
  const std::string block = ",\"provenance\":" + prov.dump();
  auto at = text.find(block);
  if (at == std::string::npos) return {text, prov};
  return {text.substr(0, at) + text.substr(at + block.size()), prov};
}

TEST(LocateRun, DocumentBytesOfASmallRepository) {
  TempRepo repo;
  repo.write("src/util.py", "def helper(x):\n    return x + 1\n\n\ndef other(y):\n    return helper(y) * 2\n");
  repo.write("tests/test_util.py", "from src.util import helper\n\n\ndef test_helper():\n    assert helper(1) == 2\n");
  repo.write("config/app.yaml", "name: app\nport: 80\n");
  const std::string base = repo.commit("init");
  repo.write("src/util.py", "def helper(x):\n    return x + 2\n\n\ndef other(y):\n    return helper(y) * 2\n");
  repo.write("config/app.yaml", "name: app\nport: 81\n");

  LocateRequest r;
  r.root_dir = repo.root();
  r.diff_range = "HEAD";
  auto text = run_locate(r);
  ASSERT_TRUE(text) << text.error().display();
  auto [body, prov] = split_provenance(*text);
  const std::string name = std::filesystem::path(repo.root()).filename().string();
  EXPECT_EQ(body,
            "{\"schema\":\"vornask.locate.v1\",\"name\":\"" + name + "\",\"changed_files\":[\"config/app.yaml\",\"src/util.py\"],\"budget_tokens\":8000,\"summary\":{\"files\":3,\"changed\":2,\"context\":2,\"tests\":1},\"item_count\":4,\"items\":[{\"path\":\"src/util.py\",\"lines\":\"1-2\",\"kind\":\"function\",\"symbol\":\"helper\",\"role\":\"changed\",\"score\":1.035,\"tokens\":51,\"reasons\":[{\"type\":\"changed\"}]},"
                "{\"path\":\"config/app.yaml\",\"lines\":\"2-2\",\"kind\":\"definition\",\"role\":\"changed\",\"group\":\"config\",\"score\":1.0,\"tokens\":45,\"reasons\":[{\"type\":\"changed\"}]},"
                "{\"path\":\"tests/test_util.py\",\"lines\":\"4-5\",\"kind\":\"function\",\"symbol\":\"test_helper\",\"group\":\"test\",\"score\":0.24,\"tokens\":54,\"reasons\":[{\"type\":\"edge\",\"category\":\"test_edge\",\"from\":\"src/util.py\",\"mass\":0.18},{\"type\":\"proximity\",\"seed_hops\":1}]},"
                "{\"path\":\"src/util.py\",\"lines\":\"5-6\",\"kind\":\"function\",\"symbol\":\"other\",\"score\":0.6,\"tokens\":53,\"reasons\":[{\"type\":\"edge\",\"category\":\"test_edge\",\"from\":\"tests/test_util.py\",\"mass\":0.144},{\"type\":\"proximity\",\"seed_hops\":1}]}],\"coverage\":{\"zero_edge_files\":[\"config/app.yaml\"],\"confidence\":0.5},\"overflow\":[{\"path\":\"tests/test_util.py\",\"lines\":\"1-1\",\"score\":0.0824,\"tokens\":46,\"why\":\"semantic from src/util.py\"}],\"overflow_count\":1}");
  std::vector<std::string> keys;
  for (const auto& [k, _] : prov.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "engine", "input", "effective_config_hash", "selection"}));
  EXPECT_EQ(prov["input"].dump(), "{\"diff_range\":\"HEAD\",\"base\":\"" + base + "\",\"working_tree\":true}");
  EXPECT_EQ(prov["selection"].dump(), "{\"budget_tokens\":8000,\"tau\":0.05,\"gate\":\"admission\"}");

  // A budget below what the changed items need: the roleless items go to the
  // overflow count and the trim records the budget limit.
  r.budget_tokens = 250;
  auto small = run_locate(r);
  ASSERT_TRUE(small);
  auto doc = nlohmann::ordered_json::parse(*small);
  EXPECT_EQ(doc["budget_tokens"], 250);
  ASSERT_FALSE(doc["items"].empty());
  for (const auto& it : doc["items"]) EXPECT_EQ(it["role"], "changed");
  EXPECT_EQ(doc["item_count"], doc["items"].size());
  EXPECT_EQ(doc["overflow_count"], 5 - doc["items"].size());
  EXPECT_EQ(doc["coverage"]["limit_reasons"].dump(), "[\"selection_budget_exceeded\"]");
}

// A budget too small for any changed file: the answer is empty, and says
// that it is not to be trusted and why, as the context document does.
TEST(LocateRun, AnEmptyAnswerIsNotFullyConfident) {
  TempRepo repo;
  for (int i = 0; i < 14; ++i)
    repo.write("pkg/m" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "(x):\n    return x\n");
  repo.commit("init");
  for (int i = 0; i < 14; ++i)
    repo.write("pkg/m" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "(x):\n    return x + 1\n");
  LocateRequest r;
  r.root_dir = repo.root();
  r.diff_range = "HEAD";
  r.budget_tokens = 200;
  auto text = run_locate(r);
  ASSERT_TRUE(text) << text.error().display();
  auto doc = nlohmann::ordered_json::parse(*text);
  ASSERT_TRUE(doc["items"].empty()) << *text;
  EXPECT_EQ(doc["coverage"]["unrepresented_changed_files"].size(), 14u);
  EXPECT_EQ(doc["coverage"]["limit_reasons"].dump(), "[\"evidence_budget_exceeded\"]");
  EXPECT_EQ(doc["coverage"]["confidence"], 0.0);
}

TEST(LocateRun, WithoutChangesAndTauChecks) {
  TempRepo repo;
  repo.write("a.py", "def f():\n    return 1\n");
  repo.commit("init");
  LocateRequest r;
  r.root_dir = repo.root();
  r.budget_tokens = 700;
  r.tau = -0.0;  // counts as 0
  auto text = run_locate(r);
  ASSERT_TRUE(text) << text.error().display();
  auto [body, prov] = split_provenance(*text);
  const std::string name = std::filesystem::path(repo.root()).filename().string();
  EXPECT_EQ(body, "{\"schema\":\"vornask.locate.v1\",\"name\":\"" + name +
                      "\",\"budget_tokens\":700,\"summary\":{\"files\":0,\"changed\":0,\"context\":0,\"tests\":0},"
                      "\"item_count\":0,\"items\":[]}");
  EXPECT_EQ(prov["selection"].dump(), "{\"budget_tokens\":700,\"budget_requested\":700,\"tau\":0.0,\"gate\":\"none\"}");

  for (auto [tau, shown] : std::vector<std::pair<double, std::string>>{
           {-1.0, "-1"}, {-0.25, "-0.25"}, {std::nan(""), "NaN"}, {-INFINITY, "-inf"}, {INFINITY, "inf"}}) {
    r.tau = tau;
    auto bad = run_locate(r);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "tau must be a finite value >= 0, got " + shown);
  }
}

}  // namespace
}  // namespace vornask
