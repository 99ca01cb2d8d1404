#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "impact/file_texts.hpp"
#include "impact/run.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fragment_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::frag;
using testing::TempRepo;

TEST(ChangedDefinitions, KeepInnermostFragments) {
  Fragment cls = frag("a.py", 1, 20, 1, FragmentKind::Class, "C");
  Fragment m1 = frag("a.py", 2, 5, 1, FragmentKind::Function, "m1");
  Fragment m2 = frag("a.py", 7, 9, 1, FragmentKind::Function, "m2");
  Fragment same_start = frag("a.py", 7, 12, 1, FragmentKind::Function, "outer");
  Fragment other = frag("b.py", 3, 4, 1, FragmentKind::Function, "f");
  Fragment wide = frag("b.py", 1, 30, 1, FragmentKind::Module, "b");
  Fragment lone = frag("c.py", 1, 30, 1, FragmentKind::Function, "g");
  auto kept = keep_innermost_fragments({&wide, &cls, &m2, &lone, &m1, &same_start, &other, &m1});
  std::vector<std::string> names;
  for (const Fragment* f : kept) names.push_back(*f->symbol);
  EXPECT_EQ(names, (std::vector<std::string>{"m1", "m2", "f", "g"}));
}

// 70 functions in one file; the first commit of the range changes all of
// them and 59 more change the first one.
class CommitCounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new TempRepo;
    repo_->write("m.py", functions(1));
    base_ = repo_->commit("base");
    repo_->write("m.py", functions(2));
    repo_->commit("all");
    for (int i = 3; i <= 61; ++i) {
      std::string text = functions(2);
      text.replace(text.find("return 2"), 8, "return " + std::to_string(i * 10));
      repo_->write("m.py", text);
      repo_->commit("first again");
    }
  }
  static void TearDownTestSuite() { delete repo_; }
  static std::string functions(int value) {
    std::string out;
    for (int i = 0; i < 70; ++i) out += "def f" + std::to_string(100 + i) + "():\n    return " + std::to_string(value) + "\n\n\n";
    return out;
  }
  static TempRepo* repo_;
  static std::string base_;
};
TempRepo* CommitCounts::repo_ = nullptr;
std::string CommitCounts::base_;

TEST_F(CommitCounts, OnlyTheFirstFiftyTargetsAreCounted) {
  auto report = run_impact_with_deadline(repo_->root(), base_ + "..HEAD", {}, 0.6, scoring_mode_named("ego"), 300);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->commit_count, 60u);
  ASSERT_EQ(report->changed.size(), 70u);
  std::map<std::string, std::uint64_t> commits;
  for (const auto& c : report->changed) commits[*c.symbol] = c.commits;
  EXPECT_EQ(commits["f100"], 60u);
  for (int i = 101; i < 150; ++i) EXPECT_EQ(commits["f" + std::to_string(i)], 1u) << i;
  for (int i = 150; i < 170; ++i) EXPECT_EQ(commits["f" + std::to_string(i)], 0u) << i;
  // Most commits first; the counted ones before the rest.
  EXPECT_EQ(*report->changed.front().symbol, "f100");
}

TEST_F(CommitCounts, NoneForHeadOrPastTheDeadline) {
  auto head = run_impact_with_deadline(repo_->root(), "HEAD", {}, 0.6, scoring_mode_named("ego"), 300);
  ASSERT_TRUE(head);
  for (const auto& c : head->changed) EXPECT_EQ(c.commits, 0u);

  auto prepared = prepare_run(repo_->root(), PrepareTarget{PrepareTargetKind::Range, base_ + "..HEAD"}, {}, 0.6, scoring_mode_named("ego"),
                              300, true);
  ASSERT_TRUE(prepared);
  ImpactReport late = build_impact_report(*prepared, base_ + "..HEAD", std::nullopt, ImpactClock::now());
  ASSERT_EQ(late.changed.size(), 70u);
  for (const auto& c : late.changed) EXPECT_EQ(c.commits, 0u);
}

TEST_F(CommitCounts, AnOptionShapedRevisionNeverReachesGit) {
  PreparedRun run;
  run.root = repo_->root();
  run.commit_count = 5;
  run.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  ImpactRun impact(run, *run.governor, std::string("--output=/tmp/x..HEAD"), std::nullopt, ImpactClock::now());
  resolve_revisions(impact);
  EXPECT_FALSE(impact.revisions.commit_pair);
  EXPECT_FALSE(impact.revisions.old_revision);
  EXPECT_EQ(count_line_commits(impact, "m.py", 1, 2), 0u);

  ImpactRun single(run, *run.governor, std::string(" v1 "), std::nullopt, ImpactClock::now());
  resolve_revisions(single);
  EXPECT_EQ(single.revisions.old_revision, "v1");
  EXPECT_EQ(single.revisions.commit_pair, (std::pair<std::string, std::string>{"v1", "HEAD"}));
}

TEST(FileTexts, AbsentIsEmptyButUnreadableAndLatin1AreSkipped) {
  TempRepo repo;
  repo.write("ok.py", "x = 1\n");
  {
    std::ofstream(repo.root() + "/latin.py", std::ios::binary) << "s = 'h\xe9'\n";
  }
  repo.write("dir.py/inner", "");  // a directory where a file is expected
  ASSERT_EQ(::mkfifo((repo.root() + "/pipe.py").c_str(), 0600), 0);  // exists, never opened
  PreparedRun run;
  run.root = repo.root();
  auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  EXPECT_EQ(read_run_file_text(run, *governor, "ok.py").text, "x = 1\n");
  EXPECT_EQ(read_run_file_text(run, *governor, "gone.py").state, FileText::State::Absent);
  EXPECT_EQ(read_run_file_text(run, *governor, "latin.py").state, FileText::State::NotUtf8);
  EXPECT_TRUE(governor->has_reason(LimitReason::NonUtf8Content));
  EXPECT_FALSE(governor->has_reason(LimitReason::ReadFailed));
  EXPECT_EQ(read_run_file_text(run, *governor, "dir.py").state, FileText::State::Absent);
  EXPECT_FALSE(governor->has_reason(LimitReason::ReadFailed));
  EXPECT_EQ(read_run_file_text(run, *governor, "pipe.py").state, FileText::State::Unreadable);
  EXPECT_TRUE(governor->has_reason(LimitReason::ReadFailed));
}

}  // namespace
}  // namespace vornask

namespace vornask {
namespace {

// A prepared run made by hand: fragments, the changed ids fragment picking
// gave, and the change runs of the diff.
struct HandRun {
  TempRepo repo;
  PreparedRun run;
  HandRun() {
    run.root = repo.root();
    run.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    run.changed_files = {repo.root() + "/m.py"};
  }
  void def(const std::string& name, std::uint32_t start, std::uint32_t end, bool changed) {
    Fragment f = testing::make_fragment(
        {repo.root() + "/m.py", start, end, 1, FragmentKind::Function, name, "def " + name + "():\n    pass\n", {}});
    if (changed) run.changed_ids.insert(f.id);
    run.fragments.push_back(std::move(f));
  }
  void added(std::uint32_t start, std::vector<std::string> lines) {
    DiffFileHunks h;
    h.path = "m.py";
    h.new_start = start;
    h.added_count = static_cast<std::uint32_t>(lines.size());
    h.added_lines = std::move(lines);
    run.diff_files.push_back(std::move(h));
  }
};

TEST(ChangedDefinitions, NeighboursOfAnInsertionAreLeftOut) {
  HandRun h;
  h.def("above", 1, 2, true);    // no hunk on its lines
  h.def("fresh", 5, 6, true);    // its own text added
  h.def("spaced", 9, 11, true);  // only a blank line added on its lines
  h.def("below", 14, 15, true);  // a removal inside
  h.added(3, {"", "", "def fresh():", "    return 0"});
  h.added(10, {""});
  DiffFileHunks removal;
  removal.path = "m.py";
  removal.new_start = 14;
  removal.removed_lines = {"    return 1"};
  removal.added_lines = {"    return 2"};
  removal.added_count = 1;
  h.run.diff_files.push_back(removal);
  ImpactReport r = build_impact_report(h.run, std::string("HEAD"), std::nullopt, ImpactClock::now());
  std::vector<std::string> names;
  for (const auto& c : r.changed) names.push_back(*c.symbol);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"below", "fresh"}));
}

}  // namespace
}  // namespace vornask

namespace vornask {
namespace {

// Owners of changed lines that are no definition themselves: the named
// definition that spans them with the fewest lines, the earliest on a tie;
// a named variable with no owner stands alone.
TEST(ChangedDefinitions, InnermostNamedOwnerOfEachChangedPiece) {
  HandRun h;
  auto add = [&](std::uint32_t start, std::uint32_t end, FragmentKind kind, std::optional<std::string> name,
                 bool changed) {
    Fragment f = testing::make_fragment(
        {h.repo.root() + "/m.py", start, end, 1, kind, std::move(name), "x = 1\n", {}});
    if (changed) h.run.changed_ids.insert(f.id);
    h.run.fragments.push_back(std::move(f));
  };
  add(1, 100, FragmentKind::Class, "Outer", false);
  add(10, 40, FragmentKind::Function, "wide", false);
  add(10, 30, FragmentKind::Function, "tie_first", false);
  add(5, 25, FragmentKind::Function, "tie_second", false);  // also 20 lines, later in fragment order
  add(12, 14, FragmentKind::Chunk, std::nullopt, true);     // -> tie_first
  add(10, 31, FragmentKind::Chunk, std::nullopt, true);     // starts with wide, ends inside it -> wide
  add(50, 60, FragmentKind::Function, "same_end", false);
  add(55, 60, FragmentKind::Chunk, std::nullopt, true);     // ends with same_end -> same_end
  add(60, 70, FragmentKind::Function, std::nullopt, false);  // unnamed: no owner
  add(61, 62, FragmentKind::Chunk, std::nullopt, true);     // -> Outer
  add(90, 120, FragmentKind::Function, "overlaps", false);  // starts inside Outer, ends past it
  add(95, 110, FragmentKind::Chunk, std::nullopt, true);    // -> overlaps
  add(200, 210, FragmentKind::Variable, "lonely", true);    // no owner: itself
  add(300, 301, FragmentKind::Chunk, std::nullopt, true);   // no owner: nothing
  add(80, 85, FragmentKind::Function, "direct", true);      // an owner itself
  ImpactRun run(h.run, *h.run.governor, std::string("HEAD"), std::nullopt, ImpactClock::now());
  build_first_indexes(run.indexes, h.run, run.governor);
  find_changed_definitions(run);
  std::vector<std::string> names;
  for (const Fragment* f : run.changed_definitions) names.push_back(f->symbol.value_or("?"));
  EXPECT_EQ(names, (std::vector<std::string>{"Outer", "tie_first", "wide", "same_end", "direct", "overlaps", "lonely"}));
}

}  // namespace
}  // namespace vornask
