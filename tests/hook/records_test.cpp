/*
 * Pins the exact texts that skip labels and invocation kinds turn into. One table pairs labels
 * with their text and the other pairs kinds with their trigger name, so a changed wording fails
 * here.
 */
#include "hook/records.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vornask {
namespace {

TEST(HookRecords, SkipLabelsAreTheLoggedTexts) {
  const std::vector<std::pair<SkipLabel, std::string>> table = {
      {SkipLabel::NoTrigger, "no-trigger"},         {SkipLabel::UnsupportedSyntax, "unsupported-syntax"},
      {SkipLabel::UnresolvedDir, "unresolved-dir"}, {SkipLabel::NotGit, "not-git"},
      {SkipLabel::NoRange, "no-range"},             {SkipLabel::UnresolvedRef, "unresolved-ref"},
      {SkipLabel::Clean, "clean"},                  {SkipLabel::NotThisSession, "not-this-session"},
      {SkipLabel::NoRecord, "no-record"},           {SkipLabel::NothingLanded, "nothing-landed"},
      {SkipLabel::UnresolvedRepo, "unresolved-repo"}, {SkipLabel::IgnoredRecord, "ignored-record"},
      {SkipLabel::Timeout, "timeout"},
  };
  // Collects the returned texts; if two labels shared one, the set would end up smaller than the
  // table.
  std::set<std::string> seen;
  for (const auto& [label, text] : table) {
    EXPECT_EQ(skip_label_text(label), text);
    seen.insert(std::string(skip_label_text(label)));
  }
  EXPECT_EQ(seen.size(), table.size());
}

// For a landed command the name comes from the verb alone: the push with a count of 2 is still
// "push". A landed commit and a commit seen before its run share the name "commit", so the name
// does not tell them apart.
TEST(HookRecords, TriggerLabelOfEachKind) {
  const std::vector<std::pair<InvocationKind, std::string>> table = {
      {CommitInvocation{}, "commit"},
      {InspectInvocation{}, "inspect"},
      {PullRequestInvocation{}, "pr"},
      {LandedInvocation{LandingVerb::Push, 2}, "push"},
      {LandedInvocation{LandingVerb::CherryPick, 0}, "cherry-pick"},
      {LandedInvocation{LandingVerb::Merge, 0}, "merge"},
      {LandedInvocation{LandingVerb::Revert, 0}, "revert"},
      {LandedInvocation{LandingVerb::Commit, 0}, "commit"},
  };
  for (const auto& [kind, text] : table) EXPECT_EQ(invocation_trigger_label(kind), text);
}

}  // namespace
}  // namespace vornask
