// The agent events the hook answers, once: the name a caller passes, the
// name answers and the log carry, and when in the tool call the event comes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornask {

// enumerator, the caller's name (lower case), the name in answers and the log.
#define VORNASK_HOOK_EVENTS(X)                   \
  X(PreToolUse, "pretooluse", "PreToolUse")      \
  X(PostToolUse, "posttooluse", "PostToolUse")

enum class HookEvent : std::uint8_t {
#define VORNASK_HOOK_EVENT_ENUMERATOR(enumerator, arg, name) enumerator,
  VORNASK_HOOK_EVENTS(VORNASK_HOOK_EVENT_ENUMERATOR)
#undef VORNASK_HOOK_EVENT_ENUMERATOR
};

struct HookEventRow {
  HookEvent event;
  std::string_view arg;
  std::string_view name;
};

inline constexpr HookEventRow HOOK_EVENTS[] = {
#define VORNASK_HOOK_EVENT_ROW(enumerator, arg, name) {HookEvent::enumerator, arg, name},
    VORNASK_HOOK_EVENTS(VORNASK_HOOK_EVENT_ROW)
#undef VORNASK_HOOK_EVENT_ROW
};

// The event a caller's name (exactly as in the table) names, or none.
std::optional<HookEvent> hook_event_from_arg(std::string_view arg);
// "PreToolUse", "PostToolUse": the hookEventName of answers and the log's field.
std::string_view hook_event_name(HookEvent event);
// The callers' names for an error text: "pretooluse or posttooluse".
std::string hook_event_choices();

// Whether the tool call has run when the event comes: after it, the hook
// looks at what the call did (what landed, what a search found), may no
// longer deny it, and keeps no marker for the call to come.
bool tool_has_run(HookEvent event);

}  // namespace vornask
