// One host event in, one reply out: which of the hook's jobs applies to the
// tool call (a search, a landing command before it runs, an inspection or
// what a command landed), and the review, reminder, denial or silence that
// follows. Never fails: every trouble is a silent reply with its label.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hook/event.hpp"
#include "hook/records.hpp"

namespace vornask {

HookReply hook_core(HookEvent event, std::string_view stdin_json, bool gate,
                    std::chrono::steady_clock::time_point start, HookLogRecord& log);

// The log line of a finished call, line break included.
std::string hook_log_line(std::uint64_t epoch_secs, HookEvent event, const HookLogRecord& log,
                          std::string_view outcome, std::uint64_t elapsed_ms);
// Appends the line to "hook.log" in the cache directory, rotating a log
// above 4 MiB to "hook.log.1" first. Every failure loses the line only.
void append_hook_log(std::string_view line);

// The whole call behind the Python function, for an accepted event name:
// none for silence and for any internal fault, which the log line of the
// call names as the outcome "internal-fault".
// `core` is hook_core; a test hands in one that fails.
using HookCore = HookReply (*)(HookEvent event, std::string_view stdin_json, bool gate,
                               std::chrono::steady_clock::time_point start, HookLogRecord& log);
std::optional<std::string> hook_respond_engine(HookEvent event, std::string_view stdin_json, bool gate,
                                               HookCore core = hook_core);

}  // namespace vornask
