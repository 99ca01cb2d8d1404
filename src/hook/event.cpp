/*
 * Maps a caller's event name to a HookEvent and back to text through the one HOOK_EVENTS table;
 * tool_has_run alone keeps its own list, a switch.
 */
#include "hook/event.hpp"

#include <iterator>

namespace vornask {

std::optional<HookEvent> hook_event_from_arg(std::string_view arg) {
  for (const HookEventRow& row : HOOK_EVENTS)
    if (row.arg == arg) return row.event;
  return std::nullopt;
}

// Indexing works because the enumerators and the rows expand from one macro list, in one order.
std::string_view hook_event_name(HookEvent event) { return HOOK_EVENTS[static_cast<std::size_t>(event)].name; }

std::string hook_event_choices() {
  constexpr std::size_t n = std::size(HOOK_EVENTS);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " or " : ", ";
    out += HOOK_EVENTS[i].arg;
  }
  return out;
}

bool tool_has_run(HookEvent event) {
  switch (event) {
    case HookEvent::PreToolUse: return false;
    case HookEvent::PostToolUse: return true;
  }
  return false;  // not reached: the switch names every event
}

}  // namespace vornask
