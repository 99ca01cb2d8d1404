/*
 * Exercises the impact analysis from both ends. Most tests build a small repository in two
 * commits, run the whole analysis over the range between them, and look up a changed symbol to
 * compare its callers, evidence, relations and test links with exact expectations. Others fill a
 * PreparedRun and the run's indexes by hand, so that a single stage such as static_test_links or
 * append_removed_definitions can be driven without the pipeline, and a few call text helpers
 * directly. The lookup helpers return pointers into the report, so the report has to stay alive
 * while they are used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "impact/caller_evidence.hpp"
#include "impact/run.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fragment_fixtures.hpp"
#include "support/graph_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempRepo;

// Writes the base files, commits, applies the change and commits again;
// returns the report of the range between the two.
ImpactReport impact_of(TempRepo& repo, const std::map<std::string, std::string>& base,
                       const std::map<std::string, std::string>& change) {
  for (const auto& [path, text] : base) repo.write(path, text);
  // The first commit's name becomes the left end of the range, so the report covers only what the
  // second commit changed and the base files serve as surroundings.
  const std::string first = repo.commit("base");
  for (const auto& [path, text] : change) repo.write(path, text);
  repo.commit("change");
  auto report = run_impact_with_deadline(repo.root(), first + "..HEAD", {}, 0.6, scoring_mode_named("ego"), 300);
  // The error text is read only when the run failed. The check is not fatal, so the function goes
  // on to return an empty report, and the caller's own ASSERT on its symbol then ends that test.
  EXPECT_TRUE(report) << report.error().display();
  return report ? std::move(*report) : ImpactReport{};
}

// Gives the first changed entry with this name, or null. When several definitions share a name,
// this cannot tell them apart, and such tests compare other report fields instead.
const ChangedSymbol* changed_named(const ImpactReport& r, const std::string& name) {
  for (const auto& c : r.changed)
    if (c.symbol == name) return &c;
  return nullptr;
}

// "path symbol evidence relation" of every caller.
std::set<std::string> caller_keys(const ChangedSymbol* c) {
  // Being a set, the result ignores the order of callers and folds equal keys together. A null
  // symbol gives the same empty set as a symbol without callers, which is why tests check the
  // pointer first. A caller without a symbol is written as "-".
  std::set<std::string> out;
  if (!c) return out;
  for (const auto& caller : c->callers)
    out.insert(caller.path + " " + caller.symbol.value_or("-") + " " +
               std::string(caller_evidence_name(caller.evidence)) + " " +
               std::string(caller_relation_name(caller.relation)));
  return out;
}

// Accepts null so that the result of changed_named can be passed straight in; a missing symbol and
// a missing caller both come back as null. With several callers of one name, the first is
// returned.
const ImpactCaller* caller_named(const ChangedSymbol* c, const std::string& name) {
  if (!c) return nullptr;
  for (const auto& caller : c->callers)
    if (caller.symbol == name) return &caller;
  return nullptr;
}

// Both modules define `save` and both have a user, so a match by name alone would list two
// callers. Only app.py imports from the changed repo.py; user.py binds the name to other.py and
// must stay out.
TEST(ImpactCallers, PythonCallerThroughFromImportIsResolvedAndAnotherModulesNameIsNot) {
  TempRepo repo;
  auto report = impact_of(repo,
                          {{"repo.py", "def save(x):\n    return x\n"},
                           {"other.py", "def save(x):\n    return x * 2\n"},
                           {"app.py", "from repo import save\n\n\ndef run():\n    return save(1)\n"},
                           {"user.py", "from other import save\n\n\ndef go():\n    return save(2)\n"}},
                          {{"repo.py", "def save(x):\n    return x + 1\n"}});
  const ChangedSymbol* save = changed_named(report, "save");
  ASSERT_TRUE(save);
  EXPECT_EQ(caller_keys(save), (std::set<std::string>{"app.py run resolved call"}));
  const ImpactCaller* run = caller_named(save, "run");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->sites, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(run->lines, "4-5");
}

// main.js never calls `save` by that name: it calls `store`, which its import binds to `save`. In
// arrow.js the function has no name of its own, so the caller is expected under the constant
// `handler` that holds it.
TEST(ImpactCallers, AJavaScriptCallerThroughAnAliasAndAnArrowFunctionUnderItsConstant) {
  TempRepo repo;
  auto report = impact_of(
      repo,
      {{"lib.js", "export function save(x) {\n  return x;\n}\n"},
       {"main.js", "import { save as store } from './lib';\n\nexport function run() {\n  return store(1);\n}\n"},
       {"arrow.js", "import { save } from './lib';\n\nexport const handler = () => {\n  return save(2);\n};\n"}},
      {{"lib.js", "export function save(x) {\n  return x + 1;\n}\n"}});
  const ChangedSymbol* save = changed_named(report, "save");
  ASSERT_TRUE(save);
  const auto keys = caller_keys(save);
  EXPECT_TRUE(keys.contains("main.js run resolved call")) << ::testing::PrintToString(keys);
  EXPECT_TRUE(keys.contains("arrow.js handler resolved call")) << ::testing::PrintToString(keys);
}

// The caller writes `p.Do()`, so the package qualifier has to be followed through the import path.
// That path is the module name from go.mod plus the directory: `example.com/m` and `p` lead to
// p/p.go.
TEST(ImpactCallers, AGoCallerFromAnotherPackage) {
  TempRepo repo;
  auto report = impact_of(repo,
                          {{"go.mod", "module example.com/m\n\ngo 1.21\n"},
                           {"p/p.go", "package p\n\nfunc Do() int {\n\treturn 1\n}\n"},
                           {"cmd/main.go",
                            "package main\n\nimport \"example.com/m/p\"\n\nfunc main() {\n\tp.Do()\n}\n"}},
                          {{"p/p.go", "package p\n\nfunc Do() int {\n\treturn 2\n}\n"}});
  const ChangedSymbol* d = changed_named(report, "Do");
  ASSERT_TRUE(d);
  EXPECT_EQ(caller_keys(d), (std::set<std::string>{"cmd/main.go main resolved call"}));
  EXPECT_EQ(caller_named(d, "main")->sites, (std::vector<std::uint32_t>{6}));
}

TEST(ImpactCallers, ANameDefinedThreeTimesWithoutAModelHasNoCallers) {
  // Rust has no binding model: two definitions still leave the caller found
  // by name, a third makes the name ambiguous.
  for (int defined : {2, 3}) {
    TempRepo repo;
    std::map<std::string, std::string> base{
        {"src/a.rs", "pub fn parse(x: i32) -> i32 {\n    x\n}\n"},
        {"src/main.rs", "mod a;\nuse crate::a::parse;\n\nfn use_it() -> i32 {\n    parse(1)\n}\n"}};
    // src/a.rs is the first definition, so the loop starts at 1: two definitions add only
    // src/b1.rs, three add src/b1.rs and src/b2.rs.
    for (int i = 1; i < defined; ++i) base["src/b" + std::to_string(i) + ".rs"] = "pub fn parse(y: i32) -> i32 {\n    y\n}\n";
    auto report = impact_of(repo, base, {{"src/a.rs", "pub fn parse(x: i32) -> i32 {\n    x + 1\n}\n"}});
    const ChangedSymbol* parse = changed_named(report, "parse");
    ASSERT_TRUE(parse) << defined;
    if (defined == 2) {
      // The evidence is `name`, not `resolved`, although main.rs has a `use` line for the right
      // module: the caller was matched by its text alone.
      EXPECT_EQ(caller_keys(parse), (std::set<std::string>{"src/main.rs use_it name call"}));
    } else {
      EXPECT_TRUE(parse->callers.empty()) << ::testing::PrintToString(caller_keys(parse));
      // An empty caller list alone could be read as "nobody calls this". The unresolved field is
      // what tells the reader that the callers could not be determined.
      EXPECT_TRUE(parse->unresolved);
    }
  }
}

// The body of `run` goes from `save(1)` to `save(2)` in the same commit, so the caller is part of
// the change itself and must not be repeated as something affected by it.
TEST(ImpactCallers, ACallerInsideTheChangeIsNotListed) {
  TempRepo repo;
  auto report = impact_of(repo,
                          {{"repo.py", "def save(x):\n    return x\n"},
                           {"app.py", "from repo import save\n\n\ndef run():\n    return save(1)\n"}},
                          {{"repo.py", "def save(x):\n    return x + 1\n"},
                           {"app.py", "from repo import save\n\n\ndef run():\n    return save(2)\n"}});
  const ChangedSymbol* save = changed_named(report, "save");
  if (save) {
    EXPECT_TRUE(save->callers.empty()) << ::testing::PrintToString(caller_keys(save));
  }
}

// The three files share package `p`, so neither the package nor the method name is enough to tell
// the overrides apart. Child extends the changed Base and counts; Apart overrides the `work` of
// Other, which did not change.
TEST(ImpactCallers, AKotlinOverrideIsAnImplementationAndAnUnrelatedOneIsNot) {
  TempRepo repo;
  auto report = impact_of(
      repo,
      {{"src/Base.kt", "package p\n\nopen class Base {\n    open fun work(): Int {\n        return 1\n    }\n}\n"},
       {"src/Child.kt",
        "package p\n\nclass Child : Base() {\n    override fun work(): Int {\n        return 2\n    }\n}\n"},
       {"src/Other.kt",
        "package p\n\nopen class Other {\n    open fun work(): Int {\n        return 3\n    }\n}\n\n"
        "class Apart : Other() {\n    override fun work(): Int {\n        return 4\n    }\n}\n"}},
      {{"src/Base.kt", "package p\n\nopen class Base {\n    open fun work(): Int {\n        return 10\n    }\n}\n"}});
  const ChangedSymbol* work = changed_named(report, "work");
  ASSERT_TRUE(work);
  // The entry is the overriding method itself, so its symbol is `work` as well, and its relation
  // is `implementation` because nothing in Child.kt calls the changed method.
  EXPECT_EQ(caller_keys(work), (std::set<std::string>{"src/Child.kt work resolved implementation"}));
}

// A chain of callers over a hand-made graph, in a language without a binding
// model: each caller names the next definition and its file.
struct Chain {
  // Serves as the root that fragment paths are built under, so that relative_path_of can cut them
  // back to names such as "alpha.rb" or "tests/test_alpha_test.rb".
  testing::TempDir dir;
  PreparedRun prepared;
  std::vector<std::string> names;

  // Turns a list of names into one Ruby file per name, each calling the name before it. The first
  // is the definition asked about and the last is the test. For {"alpha", "beta", "test_beta"}
  // that gives alpha.rb, beta.rb calling alpha, and tests/test_beta_test.rb calling beta.
  explicit Chain(std::vector<std::string> chain) : names(std::move(chain)) {
    prepared.root = dir.path();
    prepared.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool test = i + 1 == names.size();
      const std::string rel = test ? "tests/" + names[i] + "_test.rb" : names[i] + ".rb";
      std::string content = "def " + names[i] + "(x)\n";
      // The identifiers repeat by hand what the content mentions. They feed the per-path token
      // index later, so a name added to the content has to be added here too.
      std::vector<std::string> identifiers{names[i]};
      if (i > 0) {
        content += "  " + names[i - 1] + "(x)\n";
        identifiers.push_back(names[i - 1]);
      }
      content += "end\n";
      prepared.fragments.push_back(testing::make_fragment(
          {dir.path() + "/" + rel, 1, 3, 10, FragmentKind::Function, names[i], content, identifiers}));
    }
    std::vector<testing::TestEdge> edges;
    // Writing the bound as `i + 1 < size` keeps an empty list from wrapping around, as `size - 1`
    // would with an unsigned type.
    for (std::uint32_t i = 0; i + 1 < names.size(); ++i) {
      // Fragment i + 1 calls fragment i. The edge from caller to callee carries 1.0 and the one
      // back carries 0.3, so the two directions can be told apart.
      edges.push_back({i + 1, i, static_cast<std::uint8_t>(EdgeCategory::Semantic), 1.0});
      edges.push_back({i, i + 1, static_cast<std::uint8_t>(EdgeCategory::Semantic), 0.3});
    }
    prepared.scoring.graph = testing::test_graph(prepared.fragments, edges);
  }

  // Builds just the indexes this stage needs, then asks for the test link of the first fragment.
  // The indexes hold pointers to the elements of prepared.fragments, so that vector must not grow
  // or move while the run is in use.
  std::optional<TestLink> link_of_first() {
    ImpactRun run(prepared, *prepared.governor, std::nullopt, std::nullopt, ImpactClock::now());
    StringMap<StringViewSet> tokens;
    for (const Fragment& f : prepared.fragments) {
      const std::string rel = relative_path_of(run, f);
      run.indexes.fragment_by_id.emplace(f.id, &f);
      run.indexes.fragments_by_path[rel].push_back(&f);
      // Identifiers are gathered per path before freezing, so several fragments of one file would
      // share a single token set. The set holds views of the strings in the fragments.
      tokens[rel].insert(f.identifiers.begin(), f.identifiers.end());
      if (rel.starts_with("tests/")) run.indexes.test_fragments.push_back(&f);
    }
    for (const auto& [rel, set] : tokens) run.indexes.tokens_by_path.emplace(rel, FrozenStringSet(set));
    auto first = static_test_links(run, prepared.fragments.front());
    // Asking again for the same fragment must agree with the first answer and leave exactly one
    // entry in run.test_links, so an answer is remembered per definition and not added twice.
    EXPECT_EQ(static_test_links(run, prepared.fragments.front()).has_value(), first.has_value());
    EXPECT_EQ(run.test_links.size(), 1u);
    return first;
  }
};

// Aliased.kt never calls `compute` by name, only `calc`, and Other.kt calls a `calc` too. The
// alias must therefore be applied only inside the file whose import declares it.
TEST(ImpactCallers, KotlinCallersByNameAndUnderAnImportAlias) {
  TempRepo repo;
  auto report = impact_of(
      repo,
      {{"settings.gradle.kts", "rootProject.name = \"app\"\n"},
       {"src/main/kotlin/lib/Lib.kt", "package lib\n\nfun compute(x: Int): Int {\n  return x\n}\n"},
       {"src/main/kotlin/app/Plain.kt",
        "package app\n\nimport lib.compute\n\nfun plain(): Int {\n  return compute(1)\n}\n"},
       {"src/main/kotlin/app/Aliased.kt",
        "package app\n\nimport lib.compute as calc\n\nfun aliased(): Int {\n  return calc(2)\n}\n"},
       // The alias is another file's: here `calc` is a function of its own.
       {"src/main/kotlin/app/Other.kt",
        "package app\n\nfun calc(x: Int): Int = x\n\nfun other(): Int {\n  return calc(3)\n}\n"}},
      {{"src/main/kotlin/lib/Lib.kt", "package lib\n\nfun compute(x: Int): Int {\n  return x + 1\n}\n"}});
  const ChangedSymbol* compute = changed_named(report, "compute");
  ASSERT_TRUE(compute);
  EXPECT_EQ(caller_keys(compute), (std::set<std::string>{"src/main/kotlin/app/Aliased.kt aliased resolved call",
                                                         "src/main/kotlin/app/Plain.kt plain resolved call"}));
}

TEST(ImpactTestLinks, OnlyTheTestThatMentionsAndCallsLinks) {
  TempRepo repo;
  std::map<std::string, std::string> base = {
      {"calc.py", "def compute_total(x):\n    return x\n\n\ndef helper_fn(x):\n    return x\n"}};
  // Many tests mention neither name, one mentions the first only in a
  // comment in a file that cannot import it, and the last calls it.
  for (int i = 0; i < 12; ++i)
    base["tests/test_other" + std::to_string(i) + ".py"] =
        "def test_other" + std::to_string(i) + "():\n    assert 1 + " + std::to_string(i) + "\n";
  base["tests/test_unrelated.py"] = "# compute_total is elsewhere\ndef test_unrelated():\n    assert True\n";
  base["tests/test_calc.py"] = "from calc import compute_total\n\n\ndef test_total():\n    assert compute_total(1) == 1\n";
  auto report = impact_of(
      repo, base,
      {{"calc.py", "def compute_total(x):\n    return x + 0\n\n\ndef helper_fn(x):\n    return x + 0\n"}});
  // Both functions of calc.py change, but only `compute_total` is called by a test, so the one
  // untested definition is `helper_fn`.
  EXPECT_EQ(report.untested_definitions, 1u);
  const ChangedSymbol* total = changed_named(report, "compute_total");
  ASSERT_TRUE(total);
  EXPECT_FALSE(total->untested);
  // Unlisted definitions are written as path, symbol and line span. `helper_fn` follows two lines
  // of code and two blank ones, hence 5-6.
  EXPECT_TRUE(std::find(report.untested_unlisted.begin(), report.untested_unlisted.end(),
                        "calc.py::helper_fn (5-6)") != report.untested_unlisted.end());
}

// Two changed definitions share a name, and the tests holding it are the
// same for both: each is linked only by a test that calls it, the first such
// test in order, whichever of the two is asked first.
TEST(ImpactTestLinks, DefinitionsSharingANameAreLinkedByTheirOwnCallersOnly) {
  TempRepo repo;
  const std::string body = "def compute_total(x):\n    return x\n";
  std::map<std::string, std::string> base = {
      {"shop/cart.py", body}, {"shop/ledger.py", body}, {"shop/basket.py", body},
      {"tests/test_cart.py", "from shop.cart import compute_total\n\n\ndef test_cart():\n    assert compute_total(1)\n"},
      {"tests/test_mention.py", "def test_mention():\n    assert 'compute_total'\n"},
      {"tests/test_ledger.py",
       "from shop.ledger import compute_total\n\n\ndef test_ledger():\n    assert compute_total(2)\n"}};
  const std::string changed = "def compute_total(x):\n    return x + 0\n";
  auto report = impact_of(repo, base, {{"shop/cart.py", changed}, {"shop/ledger.py", changed}, {"shop/basket.py", changed}});
  // All three files change the same function name. The cart and ledger tests each import their own
  // module, and the mention test holds the name only inside a string, so nothing links
  // shop/basket.py.
  EXPECT_EQ(report.untested_definitions, 1u);
  EXPECT_EQ(report.untested_unlisted, (std::vector<std::string>{"shop/basket.py::compute_total (1-2)"}));
}

// Many tests hold a caller's name and import it from another module, more
// than are judged one at a time; of the two that call it, the earlier links,
// whichever judgements run beside it.
TEST(ImpactTestLinks, TheFirstOfManyTestsThatCallLinks) {
  TempRepo repo;
  std::map<std::string, std::string> base = {
      {"shop/cart.py", "def compute_total(x):\n    return x\n"},
      {"shop/use.py", "from shop.cart import compute_total\n\n\ndef use_total():\n    return compute_total(1)\n"},
      {"other/use.py", "def use_total():\n    return 2\n"}};
  for (int i = 0; i < 60; ++i) {
    // The number is padded to two digits so that the names sort as they count, from test_a00.py to
    // test_a59.py, all of them ahead of test_b.py and test_c.py.
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    // These files do call a `use_total`, but the one from other/use.py, so each has to be rejected
    // by its import and not by a missing name.
    base["tests/test_a" + n + ".py"] =
        "from other.use import use_total\n\n\ndef test_a" + n + "():\n    assert use_total()\n";
  }
  for (const std::string name : {"b", "c"})
    base["tests/test_" + name + ".py"] =
        "from shop.use import use_total\n\n\ndef test_" + name + "():\n    assert use_total()\n";
  auto report = impact_of(repo, base, {{"shop/cart.py", "def compute_total(x):\n    return x + 0\n"}});
  const ImpactCaller* use = caller_named(changed_named(report, "compute_total"), "use_total");
  ASSERT_TRUE(use);
  // test_b.py and test_c.py both call the right function. The earlier path has to win every time,
  // even if the judgement for test_c.py were to finish first.
  EXPECT_EQ(use->tested_by, "tests/test_b.py");
}

// A caller no test links is still marked when a test file imports its
// module. One test file imports two of the callers' modules and no test
// imports the third: each path asked finds its own answer whichever of the
// test file's imports an earlier path's question resolved first.
TEST(ImpactTestLinks, ACallersFileIsTestedWhenATestFileImportsItsModule) {
  TempRepo repo;
  std::map<std::string, std::string> base = {
      {"core.py", "def store_item(x):\n    return x\n"},
      {"tests/test_misc.py", "import util\nimport beta\nimport alpha\n\n\ndef test_nothing():\n    assert True\n"},
      {"util.py", "def unrelated():\n    return 0\n"}};
  for (const std::string name : {"alpha", "beta", "gamma"})
    base[name + ".py"] = "from core import store_item\n\n\ndef use_" + name + "():\n    return store_item(1)\n";
  auto report = impact_of(repo, base, {{"core.py", "def store_item(x):\n    return x + 1\n"}});
  const ChangedSymbol* store = changed_named(report, "store_item");
  ASSERT_TRUE(store);
  std::map<std::string, bool> marked;
  for (const ImpactCaller& c : store->callers) {
    // The test function calls none of the callers, so no direct link may appear; file_tested is
    // then the weaker statement that some test file imports the caller's module.
    EXPECT_FALSE(c.tested_by) << c.path;
    marked[c.path] = c.file_tested;
  }
  EXPECT_EQ(marked, (std::map<std::string, bool>{{"alpha.py", true}, {"beta.py", true}, {"gamma.py", false}}));
}

// Enough callers reach the target through the graph for their bindings to be
// judged side by side: the ones importing the name from another module stay
// out, and the test link found is its own caller's only.
TEST(ImpactTestLinks, ManyCallersJudgedTogetherKeepTheirOwnBindingsAndLinks) {
  TempRepo repo;
  std::map<std::string, std::string> base = {{"core.py", "def store_item(x):\n    return x\n"},
                                             {"other.py", "def store_item(x):\n    return -x\n"}};
  std::set<std::string> expected;
  for (int i = 0; i < 32; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    // Every eighth caller, 07, 15, 23 and 31, imports from other.py. That leaves 28 of the 32 as
    // expected callers of the changed function in core.py.
    const std::string from = i % 8 == 7 ? "other" : "core";
    base["pkg/m" + n + ".py"] =
        "from " + from + " import store_item\n\n\ndef use_" + n + "():\n    return store_item(" + n + ")\n";
    if (from == "core") expected.insert("pkg/m" + n + ".py use_" + n + " resolved call");
  }
  base["tests/test_m03.py"] = "from pkg.m03 import use_03\n\n\ndef test_use():\n    assert use_03()\n";
  auto report = impact_of(repo, base, {{"core.py", "def store_item(x):\n    return x + 1\n"}});
  const ChangedSymbol* store = changed_named(report, "store_item");
  ASSERT_TRUE(store);
  EXPECT_EQ(caller_keys(store), expected);
  const ImpactCaller* three = caller_named(store, "use_03");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->tested_by, "tests/test_m03.py");
  // The test calls `use_03` itself, so there is no function in between to name. Its neighbour
  // `use_04` has the same shape but no test, which shows that a link is not carried over between
  // callers judged together.
  EXPECT_FALSE(three->tested_via);
  const ImpactCaller* four = caller_named(store, "use_04");
  ASSERT_TRUE(four);
  EXPECT_FALSE(four->tested_by);
}

TEST(ImpactTestLinks, TwoCallerHopsLinkAndThreeDoNot) {
  // With no function between the test and the definition, tested_via stays empty.
  auto direct = Chain({"alpha", "test_alpha"}).link_of_first();
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->tested_via);

  // Hops count the callers between the definition and the test: here `beta` and `gamma`, which is
  // still within reach. The chain further down adds `delta` as a third and must give no link.
  auto two = Chain({"alpha", "beta", "gamma", "test_gamma"}).link_of_first();
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->tested_by.ends_with("tests/test_gamma_test.rb"));
  // The name reported is the function the test calls itself, the last one before the test, not the
  // first caller of the definition.
  EXPECT_EQ(two->tested_via, "gamma");

  EXPECT_FALSE(Chain({"alpha", "beta", "gamma", "delta", "test_delta"}).link_of_first());
}

// A test file that names the definition but can reach neither its module
// nor its directory is passed over for a later one that can; the answer
// does not depend on which test file is asked first. Between them stand
// files that reach the module and hold the name only inside a longer one:
// more text than one search takes at a time.
TEST(ImpactTestLinks, ATestFileThatCannotReachTheModuleIsPassedOver) {
  testing::TempDir dir;
  PreparedRun prepared;
  prepared.root = dir.path();
  prepared.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  struct Row {
    std::string rel, name, content;
    std::vector<std::string> identifiers;
  };
  // The order of the rows is the order of the fragments, and the checks at the end rely on it: 0
  // is the definition, 1 is a_test.rb, 2 is the first of the filler files, and the last is
  // b_test.rb.
  std::vector<Row> rows = {
      {"store/writer.rb", "flush_all", "def flush_all(x)\n  x\nend\n", {"flush_all", "x"}},
      {"tests/a_test.rb", "test_a", "def test_a\n  flush_all(1)\nend\n", {"test_a", "flush_all"}},
  };
  for (int i = 0; i < 40; ++i)
    rows.push_back({"tests/c" + std::to_string(i) + "_test.rb", "test_c",
                    "def test_c\n" + std::string(2000, '#') + "\n  Writer.flush_all_later(2)\nend\n",
                    {"test_c", "writer", "flush_all_later"}});
  rows.push_back(
      {"tests/b_test.rb", "test_b", "def test_b\n  Writer.flush_all(2)\nend\n", {"test_b", "writer", "flush_all"}});
  for (const Row& r : rows)
    prepared.fragments.push_back(testing::make_fragment(
        {dir.path() + "/" + r.rel, 1, 3, 10, FragmentKind::Function, r.name, r.content, r.identifiers}));
  ImpactRun run(prepared, *prepared.governor, std::nullopt, std::nullopt, ImpactClock::now());
  for (const Fragment& f : prepared.fragments) {
    const std::string rel = relative_path_of(run, f);
    run.indexes.fragment_by_id.emplace(f.id, &f);
    run.indexes.fragments_by_path[rel].push_back(&f);
    // Each path has a single fragment here, so its identifiers can be frozen at once, without
    // merging them by path first.
    run.indexes.tokens_by_path.emplace(rel, FrozenStringSet(StringViewSet(f.identifiers.begin(), f.identifiers.end())));
    if (rel.starts_with("tests/")) run.indexes.test_fragments.push_back(&f);
  }
  auto link = static_test_links(run, prepared.fragments.front());
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->tested_by.ends_with("tests/b_test.rb")) << link->tested_by;
  // The same three cases are put to the judgement directly: a_test.rb calls the bare name without
  // mentioning `Writer`, the filler calls a longer name, and only b_test.rb has both the module
  // and the exact call.
  EXPECT_FALSE(fragment_calls_target(run, prepared.fragments[1], prepared.fragments[0]));
  EXPECT_FALSE(fragment_calls_target(run, prepared.fragments[2], prepared.fragments[0]));
  EXPECT_TRUE(fragment_calls_target(run, prepared.fragments.back(), prepared.fragments[0]));
}

TEST(ImpactCallers, ModuleAliasesComeFromLinesNamingTheStemInAnyAsciiCase) {
  struct Case {
    std::string text;
    std::vector<std::string> aliases;
  };
  // The stem must be a whole word, so `storehouse` gives nothing, but it may be part of a dotted
  // path, as in `store.x as y`. A `*` after `as` is no alias, and `use other as o;` is skipped
  // because its line never names the stem.
  const std::vector<Case> cases = {
      {"import Store as s\n", {"s"}},
      {"import store as s\nfrom STORE import * as t\n", {"s", "t"}},
      {"import storehouse as s\n", {}},
      {"import store as *\n", {}},
      {"use other as o;\nimport store.x as y\n", {"y"}},
  };
  for (const Case& c : cases) {
    const Fragment f = testing::make_fragment({"/r/a.py", 1, 3, 10, FragmentKind::Module, "a", c.text, {}});
    EXPECT_EQ(module_aliases("store", {&f}), c.aliases) << c.text;
  }
}

// The only caller is itself a test, so it is expected in the caller list and also as its own
// tested_by, with no function in between.
TEST(ImpactTestLinks, ATestCallerLinksItselfAndTheDefinition) {
  TempRepo repo;
  auto report = impact_of(repo,
                          {{"repo.py", "def save(x):\n    return x\n"},
                           {"tests/test_repo.py", "from repo import save\n\n\ndef test_save():\n    assert save(1)\n"}},
                          {{"repo.py", "def save(x):\n    return x + 1\n"}});
  const ChangedSymbol* save = changed_named(report, "save");
  ASSERT_TRUE(save);
  EXPECT_FALSE(save->untested);
  const ImpactCaller* test = caller_named(save, "test_save");
  ASSERT_TRUE(test) << ::testing::PrintToString(caller_keys(save));
  EXPECT_EQ(test->tested_by, "tests/test_repo.py");
  EXPECT_FALSE(test->tested_via);
}

// A fixture is used by naming it as a parameter, with no call and no import, so its users have to
// be found by parameter name and directory. The test under other/ names `store` too, but lies
// outside the directory of the conftest file.
TEST(ImpactTestLinks, FixtureUsersUnderTheConftestDirectoryAreCallers) {
  TempRepo repo;
  const std::string fixture = "import pytest\n\n\n@pytest.fixture\ndef store():\n    return {}\n";
  auto report = impact_of(
      repo,
      {{"tests/conftest.py", fixture},
       {"tests/sub/test_x.py", "def test_uses(\n    store: dict,\n):\n    assert store == {}\n"},
       {"tests/test_late.py", "def test_late(a,\n    b,\n    c,\n    d,\n    e,\n    f,\n    store):\n    assert store\n"},
       {"other/test_y.py", "def test_other(store):\n    assert store == {}\n"}},
      {{"tests/conftest.py", "import pytest\n\n\n@pytest.fixture\ndef store():\n    return {1: 2}\n"}});
  const ChangedSymbol* store = changed_named(report, "store");
  ASSERT_TRUE(store);
  EXPECT_EQ(caller_keys(store), (std::set<std::string>{"tests/sub/test_x.py test_uses resolved reference"}));
  EXPECT_EQ(caller_named(store, "test_uses")->sites, (std::vector<std::uint32_t>{1}));
}

TEST(ImpactRegistrations, DecoratorsThatRegister) {
  // The answer is the decorator's name without its arguments, or nothing. `@staticmethod` is
  // passed over and the search goes on to `app.route`, whereas `functools.wraps` and
  // `pytest.fixture` do not count as registering. A decorator below the `def` line belongs to the
  // body and is ignored.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"@staticmethod\n@app.route(\"/x\", methods=[\"GET\"])\ndef f():\n    pass\n", "app.route"},
      {"@functools.wraps(g)\ndef f():\n    pass\n", std::nullopt},
      {"@pytest.fixture\ndef f():\n    pass\n", std::nullopt},
      {"  @Get(':id')\n  find(id: string) {}\n", "Get"},
      {"\n@celery.task\ndef f(): pass\n", "celery.task"},
      {"def f():\n    @app.route\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(registering_decorator(text), want) << text;
}

// The package decides, not the annotation's name alone, so the same name under another package is
// refused. A wildcard import counts, stray semicolons and an `as` alias do not disturb the match,
// and the last segment must be equal as a whole: `NotGetMapping` is not `GetMapping`.
TEST(ImpactRegistrations, FrameworkImports) {
  EXPECT_TRUE(imports_framework_annotation("import org.springframework.web.bind.annotation.GetMapping;", "GetMapping"));
  EXPECT_TRUE(imports_framework_annotation("import org.springframework.web.bind.annotation.*;", "GetMapping"));
  EXPECT_TRUE(imports_framework_annotation("  import javax.ws.rs.GET;;", "GET"));
  EXPECT_TRUE(imports_framework_annotation("import io.micronaut.http.annotation.Get as G", "Get"));
  EXPECT_FALSE(imports_framework_annotation("import com.acme.GetMapping;", "GetMapping"));
  EXPECT_FALSE(imports_framework_annotation("import org.springframework.web.NotGetMapping;", "GetMapping"));
}

TEST(ImpactRegistrations, ASpringMappingCountsOnlyWithItsImport) {
  for (bool imported : {true, false}) {
    TempRepo repo;
    // Only the returned number differs between the two commits, so `get` is the one changed
    // definition, and the import line is the only thing that varies between the two passes.
    auto controller = [&](int value) {
      return std::string("package p;\n\n") +
             (imported ? "import org.springframework.web.bind.annotation.GetMapping;\n\n" : "\n") +
             "public class Api {\n    @GetMapping(\"/x\")\n    public int get() {\n        return " +
             std::to_string(value) + ";\n    }\n}\n";
    };
    auto report = impact_of(repo,
                            {{"src/Api.java", controller(1)},
                             {"src/test/ApiTest.java", "package p;\n\nclass ApiTest {\n    void unrelated() {}\n}\n"}},
                            {{"src/Api.java", controller(2)}});
    // The Java test file touches nothing in Api, but its presence means there are tests to judge
    // by; the count below is only looked at once tests_known holds.
    ASSERT_TRUE(report.tests_known);
    // With the import, `@GetMapping` marks `get` as registered with the framework and it is not
    // counted as untested. Without it, the same annotation text is just a name and the method
    // counts.
    EXPECT_EQ(report.untested_definitions, imported ? 0u : 1u) << imported;
  }
}

}  // namespace
}  // namespace vornask

namespace vornask {
namespace {

// Checks the kind as well as the name, so an entry for a definition that still exists is not
// mistaken for a removed one.
const ChangedSymbol* removed_named(const ImpactReport& r, const std::string& name) {
  for (const auto& c : r.changed)
    if (c.symbol == name && c.kind == "removed") return &c;
  return nullptr;
}

TEST(ImpactRemovedDefinitions, ARemovedFunctionListsTheLinesThatStillCallIt) {
  TempRepo repo;
  auto report = impact_of(repo,
                          {{"lib.py", "def ab():\n    return 1\n\n\ndef gone(x):\n    return x\n\n\ndef keep():\n    return 2\n"},
                           {"app.py", "from lib import gone\n\n\ndef run():\n    return gone(1)\n\n\ndef ref():\n    return gone\n"}},
                          {{"lib.py", "def keep():\n    return 2\n"}});
  EXPECT_FALSE(removed_named(report, "ab"));  // too short a name to trace
  EXPECT_FALSE(removed_named(report, "keep"));
  const ChangedSymbol* gone = removed_named(report, "gone");
  ASSERT_TRUE(gone);
  // The lines are those of the old file, since the new one no longer has the function: `ab` takes
  // 1-2 and `gone` 5-6.
  EXPECT_EQ(gone->lines, "5-6");
  // The import line is no caller; a bare use is a reference.
  EXPECT_EQ(caller_keys(gone), (std::set<std::string>{"app.py run name call", "app.py ref name reference"}));
  EXPECT_EQ(caller_named(gone, "run")->sites, (std::vector<std::uint32_t>{5}));
}

TEST(ImpactRemovedDefinitions, FiveHundredLinesAreTracedAndMoreAreTooCommon) {
  for (int extra : {0, 1}) {
    TempRepo repo;
    std::map<std::string, std::string> base{{"lib.rs", "pub fn gone_fn() {}\n\npub fn keep_fn() {}\n"}};
    std::string twenty;
    // Twenty calls in each of 25 files make exactly 500 lines, the most that is still traced. The
    // optional last.rs adds one line and goes over the limit.
    for (int i = 0; i < 20; ++i) twenty += "    gone_fn();\n";
    for (int f = 0; f < 25; ++f) base["u" + std::to_string(f) + ".rs"] = "fn f() {\n" + twenty + "}\n";
    if (extra) base["last.rs"] = "fn g() {\n    gone_fn();\n}\n";
    auto report = impact_of(repo, base, {{"lib.rs", "pub fn keep_fn() {}\n"}});
    const ChangedSymbol* gone = removed_named(report, "gone_fn");
    ASSERT_TRUE(gone) << extra;
    if (extra) {
      EXPECT_EQ(gone->unresolved,
                "`gone_fn` is a whole word on 501 or more lines of code; too common to trace by name");
      EXPECT_TRUE(gone->callers.empty());
    } else {
      EXPECT_FALSE(gone->unresolved);
      // Callers are counted by function and not by line: the 500 calls sit in 25 functions, one
      // for each file.
      EXPECT_EQ(gone->callers.size(), 25u);
    }
  }
}

// A private Rust item can be reached from its own module and the modules below it.
// src/parser/ast.rs is below `parser`, so its hit is kept; src/main.rs is the parent, so the same
// word there cannot mean this function.
TEST(ImpactRemovedDefinitions, APrivateRustFunctionKeepsHitsUnderItsModuleOnly) {
  TempRepo repo;
  auto report = impact_of(repo,
                          {{"src/parser.rs", "mod ast;\n\nfn hidden_fn() -> i32 {\n    1\n}\n\npub fn other() {}\n"},
                           {"src/parser/ast.rs", "fn inner() -> i32 {\n    super::hidden_fn()\n}\n"},
                           {"src/main.rs", "mod parser;\n\nfn main() {\n    hidden_fn();\n}\n"}},
                          {{"src/parser.rs", "mod ast;\n\npub fn other() {}\n"}});
  const ChangedSymbol* hidden = removed_named(report, "hidden_fn");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(caller_keys(hidden), (std::set<std::string>{"src/parser/ast.rs inner name call"}));
}

TEST(ImpactRemovedDefinitions, AnOptionShapedTreeIsRefusedAndTheDefinitionsStillReported) {
  TempRepo repo;
  repo.write("lib.py", "def gone(x):\n    return x\n\n\ndef keep():\n    return 2\n");
  const std::string base = repo.commit("base");
  repo.write("lib.py", "def keep():\n    return 2\n");
  repo.commit("change");
  PreparedRun prepared;
  prepared.root = repo.root();
  prepared.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  DiffFileHunks h;
  h.path = "lib.py";
  // The hunk mirrors the real change, the first four lines of the old file being gone: `def`,
  // `return` and two blank lines. With nothing added at the top of the file, the new side starts
  // at 0.
  h.removed_lines = {"def gone(x):", "    return x", "", ""};
  h.old_start = 1;
  h.removed_count = 4;
  h.new_start = 0;
  prepared.diff_files.push_back(h);
  // The governor has to be installed before the run starts its work and stay installed until the
  // checks are done, so the scope object is a named local and not a temporary.
  GovernorScope installed(prepared.governor);
  // The right end of the range begins with dashes, so it has the shape of a command option and not
  // of a revision. The old side is set separately below, which is why the removed definition can
  // still be read.
  ImpactRun run(prepared, *prepared.governor, base + "..--output=/tmp/x", std::nullopt, ImpactClock::now());
  run.revisions.old_revision = base;
  append_removed_definitions(run);
  ASSERT_EQ(run.report.changed.size(), 1u);
  EXPECT_EQ(run.report.changed[0].symbol, "gone");
  EXPECT_TRUE(run.report.changed[0].callers.empty());
  // The empty caller list is not silent: the governor records that a read failed, so the result
  // can be told apart from a function nobody calls.
  EXPECT_TRUE(prepared.governor->has_reason(LimitReason::ReadFailed));
}

// A hand-made run over a real repository whose lib.py lost three functions.
struct RemovedScene {
  TempRepo repo;
  std::string base;
  PreparedRun prepared;

  explicit RemovedScene(std::optional<std::string> polls = std::nullopt) {
    repo.write("lib.py", "def one_fn():\n    return 1\n\n\ndef two_fn():\n    return 2\n\n\ndef three_fn():\n    return 3\n");
    base = repo.commit("base");
    repo.write("lib.py", "\n");
    repo.commit("change");
    prepared.root = repo.root();
    testing::ScopedEnv env;
    // The variable has to be set before the governor is made on the next line, and the ScopedEnv
    // object lives only until the constructor ends, so the poll limit does not reach scenes built
    // later.
    if (polls) env.set("VORNASK_TEST_DEADLINE_AFTER_POLLS", polls->c_str());
    prepared.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    DiffFileHunks h;
    h.path = "lib.py";
    // The removed lines are only filler; their count has to match the ten lines of the old lib.py.
    // The names the tests expect therefore come from the file in the base commit, not from this
    // text.
    h.removed_lines = std::vector<std::string>(10, "x");
    h.old_start = 1;
    h.removed_count = 10;
    h.new_start = 1;
    h.added_count = 1;
    prepared.diff_files.push_back(h);
  }

  // Each call makes a new run over the same prepared data and governor, so the reasons recorded
  // during the run can still be read from the scene afterwards. The names are copied out because
  // the report ends with the run.
  std::vector<std::string> removed(const std::string& range) {
    GovernorScope installed(prepared.governor);
    ImpactRun run(prepared, *prepared.governor, range, std::nullopt, ImpactClock::now());
    run.revisions.old_revision = base;
    append_removed_definitions(run);
    std::vector<std::string> out;
    for (const auto& c : run.report.changed) out.push_back(*c.symbol);
    return out;
  }
};

TEST(ImpactRemovedDefinitions, AGovernorStopBeforeTheThirdReportsTheFirstTwo) {
  EXPECT_EQ(RemovedScene().removed(""), (std::vector<std::string>{"one_fn", "two_fn", "three_fn"}));
  // Two polls for the file (before its sides are read, and before it is
  // compared), then one before each definition.
  RemovedScene stopped("4");
  EXPECT_EQ(stopped.removed(""), (std::vector<std::string>{"one_fn", "two_fn"}));
  EXPECT_TRUE(stopped.prepared.governor->has_reason(LimitReason::Deadline));
}

}  // namespace
}  // namespace vornask
