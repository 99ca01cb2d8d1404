#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bindings/kotlin/kotlin_bindings.hpp"
#include "impact/run.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fragment_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempRepo;

std::string function(const std::string& head, int value) {
  return "    " + head + " {\n        return " + std::to_string(value) + "\n    }\n\n";
}

std::string api_text(bool after) {
  std::string text = "package p\n\nclass Api {\n";
  text += function(after ? "fun visible(x: Int, y: Int): Int" : "fun visible(x: Int): Int", 1);
  text += function("fun bodyOnly(x: Int): Int", after ? 22 : 2);
  text += function(after ? "private fun hidden(x: Int, y: Int): Int" : "private fun hidden(x: Int): Int", 3);
  text += function(after ? "internal fun inside(x: Int, y: Int): Int" : "internal fun inside(x: Int): Int", 4);
  if (!after) text += function("fun gone(x: Int): Int", 5) + function("private fun goneHidden(x: Int): Int", 6);
  text += "}\n\nprivate class Secret {\n";
  text += function(after ? "fun member(x: Int, y: Int): Int" : "fun member(x: Int): Int", 7);
  return text + "}\n";
}

std::set<std::string> contracts_of(const ImpactReport& r) {
  std::set<std::string> out;
  for (const auto& c : r.contracts) out.insert(c.kind + " " + c.symbol.value_or("-"));
  return out;
}

TEST(KotlinImpactSteps, PublicApiContractsOnlyForEffectivelyPublicDeclarations) {
  TempRepo repo;
  repo.write("src/Api.kt", api_text(false));
  repo.write("src/Use.kt", "package p\n\nfun use(a: Api): Int {\n    return a.gone(1)\n}\n");
  const std::string base = repo.commit("base");
  repo.write("src/Api.kt", api_text(true));
  // Starts on the file's first line: a definition below the first line of a
  // new file counts as only adjacent to its hunk.
  repo.write("src/New.kt", "fun fresh(): Int {\n    return 1\n}\n");
  repo.commit("change");

  auto report = run_impact_with_deadline(repo.root(), base + "..HEAD", {}, 0.6, scoring_mode_named("ego"), 300);
  ASSERT_TRUE(report) << report.error().display();
  // visible: new parameter; fresh: a new file; gone: removed. bodyOnly keeps
  // its signature; hidden, inside and Secret.member are no one else's API.
  EXPECT_EQ(contracts_of(*report),
            (std::set<std::string>{"public_api visible", "public_api fresh", "removed_api gone"}));
  EXPECT_TRUE(report->limits.empty());

  const ChangedSymbol* gone = nullptr;
  std::set<std::string> removed;
  for (const auto& c : report->changed)
    if (c.kind == "removed") {
      removed.insert(*c.symbol);
      if (*c.symbol == "gone") gone = &c;
    }
  EXPECT_TRUE(removed.contains("gone"));
  EXPECT_TRUE(removed.contains("goneHidden"));
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->path, "src/Api.kt");
  ASSERT_EQ(gone->callers.size(), 1u);
  EXPECT_EQ(gone->callers[0].path, "src/Use.kt");
  EXPECT_EQ(gone->callers[0].symbol, "use");
  EXPECT_EQ(gone->callers[0].sites, std::vector<std::uint32_t>{4});
  EXPECT_EQ(gone->callers[0].evidence, CallerEvidence::Resolved);
}

// Many removed declarations, two of them of one name in different classes:
// each entry keeps its own callers, bound to its own owner, in the order
// the old file declared them.
TEST(KotlinImpactSteps, RemovedDeclarationsEachKeepTheirOwnCallers) {
  TempRepo repo;
  auto api = [](bool after) {
    std::string text = "package p\n\nclass A {\n";
    text += function("fun kept(): Int", 1);
    if (!after) text += function("fun shared(): Int", 2);
    text += "}\n\nclass B {\n";
    if (!after) text += function("fun shared(): Int", 3) + function("fun onlyB(): Int", 4);
    text += "}\n\n";
    if (!after)
      for (int i = 0; i < 12; ++i) text += function("fun gone" + std::to_string(i) + "(): Int", i).substr(4);
    return text;
  };
  repo.write("src/Api.kt", api(false));
  std::string use = "package p\n\nfun useA(a: A): Int {\n    return a.shared()\n}\n\n"
                    "fun useB(b: B): Int {\n    return b.shared() + b.onlyB()\n}\n\n";
  // Every third removed function is still called, each from a function of its own.
  for (int i = 0; i < 12; i += 3)
    use += "fun call" + std::to_string(i) + "(): Int {\n    return gone" + std::to_string(i) + "()\n}\n\n";
  repo.write("src/Use.kt", use);
  const std::string base = repo.commit("base");
  repo.write("src/Api.kt", api(true));
  repo.commit("change");

  auto report = run_impact_with_deadline(repo.root(), base + "..HEAD", {}, 0.6, scoring_mode_named("ego"), 300);
  ASSERT_TRUE(report) << report.error().display();
  std::vector<std::string> removed;
  for (const auto& c : report->changed) {
    if (c.kind != "removed") continue;
    std::string line = *c.symbol + " " + c.lines + ":";
    for (const auto& caller : c.callers) line += " " + caller.symbol.value_or("-");
    removed.push_back(line);
  }
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {"onlyB 19-21: useB", "shared 15-17: useB", "shared 8-10: useA"};
  for (int i = 0; i < 12; ++i) {
    const int start = 25 + 4 * i;
    std::string line = "gone" + std::to_string(i) + " " + std::to_string(start) + "-" + std::to_string(start + 2) + ":";
    if (i % 3 == 0) line += " call" + std::to_string(i);
    expected.push_back(line);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
}

// A change of several Kotlin files, one of them new, whose removed member is
// named on more lines than one binding task takes: every old side is read
// (the new file's absence told from a failure), and every line still calling
// the member is found once.
TEST(KotlinImpactSteps, AWideChangeReadsEveryOldSideAndBindsEveryLineOfAName) {
  TempRepo repo;
  auto api = [](bool after) {
    std::string text = "package p\n\nclass A {\n";
    text += function("fun kept(): Int", 1);
    if (!after) text += function("fun common(): Int", 2);
    return text + "}\n";
  };
  auto other = [](const std::string& name, bool after) {
    return "package p\n\nclass " + name + " {\n" +
           function(after ? "fun work(x: Int, y: Int): Int" : "fun work(x: Int): Int", 3) + "}\n";
  };
  repo.write("src/Api.kt", api(false));
  for (const std::string name : {"B", "C", "D"}) repo.write("src/" + name + ".kt", other(name, false));
  // Two files of callers, small enough that each caller is a fragment of its own.
  constexpr int kCallersPerFile = 150;
  for (const std::string file : {"UseA", "UseB"}) {
    std::string use = "package p\n\n";
    for (int i = 0; i < kCallersPerFile; ++i)
      use += "fun " + file + std::to_string(i) + "(a: A): Int {\n    return a.common()\n}\n\n";
    repo.write("src/" + file + ".kt", use);
  }
  const std::string base = repo.commit("base");
  repo.write("src/Api.kt", api(true));
  for (const std::string name : {"B", "C", "D"}) repo.write("src/" + name + ".kt", other(name, true));
  repo.write("src/New.kt", "fun fresh(): Int {\n    return 1\n}\n");
  repo.commit("change");

  auto report = run_impact_with_deadline(repo.root(), base + "..HEAD", {}, 0.6, scoring_mode_named("ego"), 300);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->limits.empty());
  EXPECT_EQ(contracts_of(*report), (std::set<std::string>{"public_api work", "public_api fresh", "removed_api common"}));
  const ChangedSymbol* common = nullptr;
  for (const auto& c : report->changed)
    if (c.kind == "removed" && c.symbol == "common") common = &c;
  ASSERT_NE(common, nullptr);
  std::multiset<std::string> callers;
  for (const auto& c : common->callers) {
    EXPECT_EQ(c.evidence, CallerEvidence::Resolved) << c.symbol.value_or("-");
    callers.insert(c.path + " " + c.symbol.value_or("-") + " " + c.lines);
  }
  std::multiset<std::string> expected;
  for (const std::string file : {"UseA", "UseB"})
    for (int i = 0; i < kCallersPerFile; ++i)
      expected.insert("src/" + file + ".kt " + file + std::to_string(i) + " " + std::to_string(3 + 4 * i) + "-" +
                      std::to_string(5 + 4 * i));
  EXPECT_EQ(callers, expected);
}

TEST(KotlinImpactSteps, AnOldSideThatCannotBeReadGivesNoContract) {
  TempRepo repo;
  repo.write("Api.kt", api_text(false));
  const std::string base = repo.commit("base");
  repo.write("Api.kt", api_text(true));
  repo.write("New.kt", "fun fresh(): Int {\n    return 1\n}\n");
  repo.commit("change");
  // The old blob of Api.kt is lost: its declarations cannot be compared.
  std::string blob = repo.git({"rev-parse", base + ":Api.kt"});
  blob.erase(blob.find_last_not_of("\n") + 1);
  std::filesystem::remove(repo.root() + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2));

  PreparedRun prepared;
  prepared.root = repo.root();
  auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  ImpactRun run(prepared, *governor, base + "..HEAD", std::nullopt, ImpactClock::now() + std::chrono::minutes(5));
  run.revisions.old_revision = base;
  const Fragment visible = testing::frag(repo.root() + "/Api.kt", 4, 6, 10, FragmentKind::Function, "visible");
  const Fragment fresh = testing::frag(repo.root() + "/New.kt", 1, 3, 10, FragmentKind::Function, "fresh");
  EXPECT_FALSE(kotlin_public_api_changed(run, visible));
  EXPECT_EQ(limited_files_report(*governor, {}, {}).limit_reasons, std::vector<LimitReason>{LimitReason::ReadFailed});
  EXPECT_TRUE(kotlin_public_api_changed(run, fresh));  // absent at the old revision: new API
}

}  // namespace
}  // namespace vornask
