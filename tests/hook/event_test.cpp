#include "hook/event.hpp"

#include <gtest/gtest.h>

namespace vornask {
namespace {

TEST(HookEvents, NamesRoundTripThroughTheTable) {
  for (const HookEventRow& row : HOOK_EVENTS) {
    EXPECT_EQ(hook_event_from_arg(row.arg), row.event) << row.arg;
    EXPECT_EQ(hook_event_name(row.event), row.name) << row.arg;
  }
  // The caller's name is taken exactly: no other case, no white space.
  for (std::string_view other : {"PreToolUse", "posttooluse ", "", "pre", "pretooluse\n"})
    EXPECT_EQ(hook_event_from_arg(other), std::nullopt) << other;
  EXPECT_EQ(hook_event_name(HookEvent::PreToolUse), "PreToolUse");
  EXPECT_EQ(hook_event_name(HookEvent::PostToolUse), "PostToolUse");
}

TEST(HookEvents, ChoicesAndWhenTheToolHasRun) {
  // Every caller's name in table order, the last after " or ".
  const std::string choices = hook_event_choices();
  EXPECT_TRUE(choices.starts_with("pretooluse, posttooluse") || choices == "pretooluse or posttooluse") << choices;
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(HOOK_EVENTS); ++i) {
    const std::string_view sep = i == 0 ? "" : i + 1 == std::size(HOOK_EVENTS) ? " or " : ", ";
    EXPECT_EQ(choices.substr(at, sep.size() + HOOK_EVENTS[i].arg.size()), std::string(sep) + std::string(HOOK_EVENTS[i].arg));
    at += sep.size() + HOOK_EVENTS[i].arg.size();
  }
  EXPECT_EQ(at, choices.size());
  EXPECT_FALSE(tool_has_run(HookEvent::PreToolUse));
  EXPECT_TRUE(tool_has_run(HookEvent::PostToolUse));
}

}  // namespace
}  // namespace vornask
