#include "run/resource.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "config/effective_config.hpp"
#include "support/scoped_env.hpp"

namespace vornask {
namespace {

using testing::ScopedEnv;

ResourceLimits with_edges(std::uint64_t max_edges) {
  ResourceLimits l = ResourceLimits::unlimited();
  l.max_edge_contributions = max_edges;
  return l;
}

TEST(Limits, EnvReadersFallBackToDefaults) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 4000}, {"", 4000}, {" 10", 4000}, {"-10", 4000}, {"+10", 10},
      {"10", 10},  {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", 4000},
      {"1e3", 4000}, {"12abc", 4000},
  };
  for (auto [text, expected] : cases) {
    ScopedEnv env{{"VORNASK_MAX_NEEDS", text}};
    EXPECT_EQ(limits_from_env(300).max_needs, expected) << "'" << text << "'";
  }
  ScopedEnv env{{"VORNASK_MAX_NEEDS", "\xff"}};
  EXPECT_EQ(limits_from_env(300).max_needs, 4000u);
}

TEST(Limits, DefaultsAndSerialisedForms) {
  ScopedEnv env{{"VORNASK_MAX_SOURCE_BYTES", nullptr}, {"VORNASK_MAX_CANDIDATE_FILES", nullptr},
                {"VORNASK_MAX_EDGE_CONTRIBUTIONS", nullptr}, {"VORNASK_MAX_EDGES_PER_NODE", nullptr},
                {"VORNASK_MAX_NEEDS", nullptr}, {"VORNASK_TEST_DEADLINE_EXPIRED", nullptr}};
  ResourceLimits l = limits_from_env(300);
  EXPECT_EQ(l.max_wall_secs, 300u);
  EXPECT_EQ(l.max_source_bytes, 268435456u);
  EXPECT_EQ(l.max_file_bytes, 100000u);
  EXPECT_EQ(l.max_changed_file_bytes, 5000000u);
  EXPECT_EQ(l.max_candidate_files, 200000u);
  EXPECT_EQ(l.max_edge_contributions, 20000000u);
  EXPECT_EQ(l.max_out_edges_per_node, 64u);
  EXPECT_EQ(l.max_needs, 4000u);

  std::string json;
  limits_to_json(l, json);
  EXPECT_EQ(json,
            "{\"max_wall_secs\":300,\"max_source_bytes\":268435456,\"max_file_bytes\":100000,"
            "\"max_changed_file_bytes\":5000000,\"max_candidate_files\":200000,\"max_fragments_per_file\":" +
                std::to_string(l.max_fragments_per_file) +
                ",\"max_edge_contributions\":20000000,\"max_out_edges_per_node\":64,\"max_needs\":4000}");
  EXPECT_EQ(limits_to_pydict(l).dump(), json);

  std::string unlimited;
  limits_to_json(ResourceLimits::unlimited(), unlimited);
  std::string every;
  for (std::string_view key : RUN_LIMIT_NAMES)
    every += std::string(every.empty() ? "{" : ",") + "\"" + std::string(key) + "\":18446744073709551615";
  EXPECT_EQ(unlimited, every + "}");

  std::string name;
  degradation_reason_name(LimitReason::EdgeContributionLimit, name);
  EXPECT_EQ(name, "\"edge_contribution_limit\"");
  EXPECT_EQ(limit_reason_str(LimitReason::SanitizationRedaction), "sanitization_redaction");
  EXPECT_EQ(limit_reason_name(LimitReason::FileTooLarge), "file_too_large");
  // A code no row names is a fault, not a real reason in disguise.
  EXPECT_THROW(limit_reason_name(static_cast<LimitReason>(LIMIT_REASON_COUNT)), std::logic_error);
}

TEST(Governor, ExpiredDeadlineHookStopsPollsButNotGitWaits) {
  for (const char* value : {"true", "01", " 1"}) {
    ScopedEnv env{{"VORNASK_TEST_DEADLINE_EXPIRED", value}, {"VORNASK_TEST_DEADLINE_AFTER_POLLS", nullptr}};
    auto g = governor_from_env(300);
    EXPECT_TRUE(poll_governor(*g)) << value;
  }
  ScopedEnv env{{"VORNASK_TEST_DEADLINE_EXPIRED", "1"}, {"VORNASK_TEST_DEADLINE_AFTER_POLLS", nullptr}};
  auto before = ResourceGovernor::Clock::now();
  auto g = governor_from_env(300);
  EXPECT_EQ(g->limits().max_wall_secs, 0u);
  EXPECT_FALSE(poll_governor(*g));
  EXPECT_TRUE(g->stopped());
  EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
  ASSERT_TRUE(g->child_deadline());
  EXPECT_GE(*g->child_deadline(), before + std::chrono::seconds(300));
}

TEST(Governor, PollBudgetHook) {
  {
    ScopedEnv env{{"VORNASK_TEST_DEADLINE_AFTER_POLLS", "2"}};
    auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    GovernorScope scope(g);
    EXPECT_TRUE(poll_governor(*g));
    EXPECT_TRUE(governor_checkpoint(0, 1, 0));  // polls and checkpoints share the budget
    EXPECT_FALSE(poll_governor(*g));
    EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
    EXPECT_FALSE(governor_checkpoint(0, 1, 0));
  }
  {
    ScopedEnv env{{"VORNASK_TEST_DEADLINE_AFTER_POLLS", "+0"}};
    auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    EXPECT_FALSE(poll_governor(*g));
  }
  {
    ScopedEnv env{{"VORNASK_TEST_DEADLINE_AFTER_POLLS", "x"}};
    auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(poll_governor(*g));
  }
}

TEST(Governor, PollBudgetIsExactUnderContention) {
  ScopedEnv env{{"VORNASK_TEST_DEADLINE_AFTER_POLLS", "1000"}};
  auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (poll_governor(*g)) passed.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1000);
  EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
}

TEST(Governor, CancelledTokenWinsOverDeadline) {
  ScopedEnv env{{"VORNASK_TEST_DEADLINE_AFTER_POLLS", nullptr}};
  CancelToken token;
  token.cancel();
  GovernorHandle g;
  {
    CancelTokenScope scope(token.flag());
    ResourceLimits l = ResourceLimits::unlimited();
    l.max_wall_secs = 0;  // already past its deadline too
    g = new_resource_governor(l, UNLIMITED);
  }
  EXPECT_EQ(g->cancel_flag(), token.flag());
  EXPECT_FALSE(poll_governor(*g));
  EXPECT_FALSE(poll_governor(*g));
  EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Cancelled});
}

TEST(Governor, CancelAfterStartStopsNextPoll) {
  CancelToken token;
  GovernorHandle inside, outside;
  {
    CancelTokenScope scope(token.flag());
    inside = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  }
  outside = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  EXPECT_NE(outside->cancel_flag(), token.flag());
  EXPECT_TRUE(poll_governor(*inside));
  std::thread([&] { token.cancel(); }).join();
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(poll_governor(*inside));
  EXPECT_TRUE(poll_governor(*outside));
}

TEST(Governor, WallDeadline) {
  ResourceLimits l = ResourceLimits::unlimited();
  l.max_wall_secs = 0;
  auto g = new_resource_governor(l, 5);
  EXPECT_TRUE(g->deadline());
  EXPECT_FALSE(poll_governor(*g));
  EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});

  auto unlimited = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  EXPECT_FALSE(unlimited->deadline());
  EXPECT_FALSE(unlimited->child_deadline());
  // A timeout too large for the clock gives no deadline rather than wrapping.
  ResourceLimits huge = ResourceLimits::unlimited();
  huge.max_wall_secs = UNLIMITED - 1;
  auto h = new_resource_governor(huge, UNLIMITED - 1);
  EXPECT_FALSE(h->deadline());
  EXPECT_FALSE(h->child_deadline());
  EXPECT_TRUE(poll_governor(*h));
}

TEST(Checkpoint, IntervalAndMissingGovernor) {
  EXPECT_TRUE(governor_checkpoint(0, 256, 5));  // no governor on this thread
  ScopedEnv env{{"VORNASK_TEST_DEADLINE_AFTER_POLLS", "0"}};
  auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  GovernorScope scope(g);
  EXPECT_TRUE(governor_checkpoint(255, 256, 0));  // not due: the governor is not looked at
  EXPECT_TRUE(g->reasons().empty());
  EXPECT_FALSE(governor_checkpoint(0, 256, 0));
  EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
}

TEST(Checkpoint, EdgeContributionCharge) {
  ScopedEnv env{{"VORNASK_TEST_DEADLINE_AFTER_POLLS", nullptr}};
  auto g = new_resource_governor(with_edges(10), UNLIMITED);
  GovernorScope scope(g);
  EXPECT_TRUE(governor_checkpoint(0, 64, 6));
  EXPECT_FALSE(governor_checkpoint(64, 64, 5));
  EXPECT_EQ(g->edge_contributions(), 11u);
  EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::EdgeContributionLimit});
  EXPECT_FALSE(g->stopped());
  EXPECT_TRUE(governor_checkpoint(128, 64, 0));
  EXPECT_TRUE(poll_governor(*g));
  EXPECT_FALSE(governor_checkpoint(192, 64, 1));  // the total only grows
  EXPECT_EQ(governor_counters(*g).edge_contributions, 12u);
}

TEST(RunContext, GovernorScopesNestAndResetEdgeCharge) {
  EXPECT_EQ(current_governor(), nullptr);
  auto a = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  auto b = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  set_builder_edge_charge(7);
  {
    GovernorScope sa(a);
    EXPECT_EQ(builder_edge_charge(), 0u);
    EXPECT_EQ(current_governor(), a);
    add_builder_edge_charge(3);
    {
      GovernorScope sb(b);
      EXPECT_EQ(current_governor(), b);
      EXPECT_EQ(builder_edge_charge(), 0u);
      add_builder_edge_charge(4);
    }
    EXPECT_EQ(current_governor(), a);
    EXPECT_EQ(builder_edge_charge(), 4u);  // not restored at exit
  }
  EXPECT_EQ(current_governor(), nullptr);
  // Restored on unwinding too.
  try {
    GovernorScope sa(a);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(current_governor(), nullptr);
  // The slot is per thread.
  GovernorScope sa(a);
  GovernorHandle seen = a;
  std::thread([&] { seen = current_governor(); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST(RunContext, TokenScopesNest) {
  CancelToken outer, inner;
  EXPECT_EQ(current_cancel_token(), nullptr);
  {
    CancelTokenScope so(outer.flag());
    {
      CancelTokenScope si(inner.flag());
      EXPECT_EQ(current_cancel_token(), inner.flag());
    }
    EXPECT_EQ(current_cancel_token(), outer.flag());
  }
  EXPECT_EQ(current_cancel_token(), nullptr);
}

TEST(RunContext, SourceSlotAndGovernorLink) {
  auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  EXPECT_EQ(g->source(), nullptr);

  GovernorLink link;
  EXPECT_EQ(link.lock(), nullptr);
  auto first = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  auto second = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  EXPECT_TRUE(link.link_once(first));
  EXPECT_FALSE(link.link_once(second));
  EXPECT_EQ(link.lock(), first);
  first.reset();
  EXPECT_EQ(link.lock(), nullptr);  // the link does not keep its governor alive
}

TEST(Reports, NothingRecordedGivesNoStatus) {
  auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  EXPECT_FALSE(degradation_status(*g, {}, nullptr));
  LimitReport r = limited_files_report(*g, {}, nullptr);
  EXPECT_TRUE(r.limit_reasons.empty() && r.capped.empty() && r.limited_files.empty());
}

TEST(Reports, CapsLeaveStatusComplete) {
  auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  record_degradation(*g, LimitReason::EdgeLimit);
  auto s = degradation_status(*g, {}, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "complete");
  EXPECT_EQ(s->capped, std::vector<LimitReason>{LimitReason::EdgeLimit});
  EXPECT_TRUE(s->limit_reasons.empty());
}

TEST(Reports, PerFileReasonsFollowTheFilter) {
  auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  record_file_degradation(*g, LimitReason::FragmentLimit, "vendor/big.js");
  record_file_degradation(*g, LimitReason::NonUtf8Content, "vendor/latin1.txt");
  PathFilter no_vendor = [](std::string_view p) { return !p.starts_with("vendor/"); };

  auto dropped = degradation_status(*g, {}, no_vendor);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, "complete");
  EXPECT_EQ(dropped->capped, (std::vector<LimitReason>{LimitReason::FragmentLimit, LimitReason::NonUtf8Content}));
  EXPECT_TRUE(dropped->limited_files.empty());
  EXPECT_EQ(dropped->lossy_files, std::vector<std::string>{"vendor/latin1.txt"});  // unfiltered

  auto kept = degradation_status(*g, {}, nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "partial");
  EXPECT_EQ(kept->limit_reasons, (std::vector<LimitReason>{LimitReason::FragmentLimit, LimitReason::NonUtf8Content}));
  EXPECT_EQ(kept->limited_files.size(), 2u);
}

TEST(Reports, DegradedAndExtraReasons) {
  auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  record_degradation(*g, LimitReason::Deadline);
  const LimitReason extra[] = {LimitReason::EvidenceBudgetExceeded, LimitReason::Deadline};
  auto s = degradation_status(*g, extra, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "degraded");
  EXPECT_EQ(s->limit_reasons, (std::vector<LimitReason>{LimitReason::Deadline, LimitReason::EvidenceBudgetExceeded}));
  // Extra reasons alone are enough for a status.
  auto clean = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  const LimitReason sel[] = {LimitReason::SelectionBudgetExceeded};
  auto t = degradation_status(*clean, sel, nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "partial");
}

TEST(Reports, EachReasonIsReportedAsItsRowSays) {
  for (std::size_t i = 0; i < LIMIT_REASON_COUNT; ++i) {
    const auto reason = static_cast<LimitReason>(i);
    const std::string name(limit_reason_name(reason));
    const std::vector<LimitReason> alone{reason};
    for (bool with_file : {false, true}) {
      auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
      if (with_file) record_file_degradation(*g, reason, "src/a.py");
      else record_degradation(*g, reason);
      auto s = degradation_status(*g, {}, nullptr);
      ASSERT_TRUE(s) << name;
      // A file-level reason counts against the run only when a reported file carries it.
      bool counts = false;
      std::string status = "partial";
      switch (limit_reason_class(reason)) {
        case LimitClass::Partial: counts = true; break;
        case LimitClass::PerFile: counts = with_file; break;
        case LimitClass::Cap: break;
        case LimitClass::Degrades: counts = true, status = "degraded"; break;
      }
      EXPECT_EQ(s->limit_reasons, counts ? alone : std::vector<LimitReason>{}) << name << " " << with_file;
      EXPECT_EQ(s->capped, counts ? std::vector<LimitReason>{} : alone) << name << " " << with_file;
      EXPECT_EQ(s->status, counts ? status : "complete") << name << " " << with_file;
      EXPECT_EQ(s->limited_files.size(), counts && with_file ? 1u : 0u) << name << " " << with_file;
    }
  }
  const std::pair<LimitReason, LimitClass> known[] = {
      {LimitReason::FileTooLarge, LimitClass::PerFile}, {LimitReason::EdgeLimit, LimitClass::Cap},
      {LimitReason::DiffusionTruncated, LimitClass::Cap}, {LimitReason::Deadline, LimitClass::Partial},
      {LimitReason::EvidenceBudgetExceeded, LimitClass::Degrades}};
  for (auto [reason, cls] : known) EXPECT_EQ(limit_reason_class(reason), cls) << limit_reason_name(reason);
  EXPECT_THROW(limit_reason_class(static_cast<LimitReason>(LIMIT_REASON_COUNT)), std::logic_error);
}

TEST(Reports, FileListIsSortedDedupedAndCut) {
  auto g = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  for (int i = 29; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.py", i);
    record_file_degradation(*g, LimitReason::FileTooLarge, name);
  }
  record_file_degradation(*g, LimitReason::FileTooLarge, "f00.py");
  record_file_degradation(*g, LimitReason::FragmentLimit, "f00.py");
  auto snapshot = limit_snapshot(*g);
  EXPECT_EQ(snapshot.size(), 31u);
  EXPECT_EQ(snapshot[0], (LimitedFile{"f00.py", LimitReason::FileTooLarge}));
  EXPECT_EQ(snapshot[1], (LimitedFile{"f00.py", LimitReason::FragmentLimit}));

  LimitReport r = limited_files_report(*g, {}, nullptr);
  ASSERT_EQ(r.limited_files.size(), 20u);
  EXPECT_EQ(r.limited_files[0].path, "f00.py");
  EXPECT_EQ(r.limited_files[1], (LimitedFile{"f00.py", LimitReason::FragmentLimit}));
  EXPECT_EQ(r.limited_files[19].path, "f18.py");
}

TEST(Reports, CountersAndNames) {
  auto g = new_resource_governor(with_edges(100), UNLIMITED);
  g->add_parsed_source(120, 2);
  g->add_parsed_source(30, 1);
  set_candidate_count(*g, 42);
  g->set_final_edges(9);
  g->add_edge_contributions(5);
  EXPECT_EQ(governor_counters(*g), (GovernorCounters{150, 3, 42, 5, 9}));
  add_counter(*g, {"b", "a", "b"});
  add_counter(*g, {"a", "c"});
  EXPECT_EQ(governor_names(*g), (std::vector<std::string>{"a", "b", "c"}));
  record_degradation(*g, LimitReason::ReadFailed);
  auto s = degradation_status(*g, {}, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counters, (GovernorCounters{150, 3, 42, 5, 9}));
}

}  // namespace
}  // namespace vornask
