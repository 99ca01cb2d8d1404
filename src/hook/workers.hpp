// The impact analysis of a hook call runs on a thread of its own, so the
// call can give up waiting when its budget is spent while the analysis ends
// on its own under its own, shorter deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>
#include <string>
#include <string_view>
#include <variant>

#include "hook/event.hpp"
#include "hook/answers.hpp"
#include "hook/invocation.hpp"

namespace vornask {

using HookClock = std::chrono::steady_clock;

// The whole call's budget, from the instant the entry released the
// interpreter.
inline constexpr std::chrono::seconds HOOK_BUDGET{30};
// The analysis itself, and the size every report is fitted to.
inline constexpr std::uint64_t HOOK_ANALYSIS_TIMEOUT_SECS = 20;
inline constexpr std::uint32_t HOOK_REPORT_BUDGET = 600;
inline constexpr std::size_t HOOK_WORKER_STACK_BYTES = 2097152;

struct GateRequest {
  std::filesystem::path root;
  std::string range;
  InvocationKind invocation;
  HookEvent event = HookEvent::PreToolUse;
};

// A fixed label ("error:pipeline", "empty", and from the run itself
// "timeout" and "error:panic") instead of a result.
using WorkerLabel = std::string_view;
using GateMessage = std::variant<GateReview, WorkerLabel>;
using SearchMessage = std::variant<SearchReview, WorkerLabel>;

// Thread bodies: each computes its one message.
GateMessage hook_gate_worker(const GateRequest& request);
// The review of the pending change for the searched `symbols` only: the
// report's other definitions are never rendered.
SearchMessage hook_search_worker(const std::filesystem::path& root, const std::vector<std::string>& symbols);

// Runs `body` on a detached thread with the worker stack and waits for its
// message until `budget` after `start`: "timeout" when the wait ends first,
// "error:panic" when the body ends by an exception. Throws when the thread
// cannot be started.
GateMessage run_gate_worker(std::function<GateMessage()> body, HookClock::time_point start,
                            HookClock::duration budget = HOOK_BUDGET);
SearchMessage run_search_worker(std::function<SearchMessage()> body, HookClock::time_point start,
                                HookClock::duration budget = HOOK_BUDGET);

// The scope sentence that opens a review.
std::string review_scope_sentence(const InvocationKind& invocation, HookEvent event);
// The names of layout-only entries ("path::name (a-b)").
std::set<std::string> layout_only_symbol_names(const std::vector<std::string>& entries);

}  // namespace vornask
