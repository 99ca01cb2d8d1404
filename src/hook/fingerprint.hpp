// The identity of a pending change across the states the hook sees it in:
// edits in the working tree, the index a commit is about to record, and the
// commit just made give one key, computed from content wherever git can hash
// it. The key names the change's review, reminder and attempt markers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/records.hpp"
#include "impact/report.hpp"

namespace vornask {

// Runs git in `dir` and gives its trimmed standard output; none when git
// fails or prints nothing.
std::optional<std::string> hook_git_output(const std::filesystem::path& dir, const std::vector<std::string>& args);

// 16 lower-case hex digits for the change between `rev` and the working tree,
// or between the two sides of a range ("a..b", "a...b"); none when nothing is
// pending or git cannot tell. `top` is the repository's top level when the
// caller already has it from show_toplevel; otherwise git is asked.
std::optional<std::string> pending_change_fingerprint(const std::filesystem::path& root, std::string_view rev,
                                                      const std::optional<std::filesystem::path>& top = std::nullopt);

// The trigger of the change in `range`, with its marker names and the review
// recorded for it before; "clean" when the range holds no pending change.
// Makes the range the log record's subject. `root_is_top`: `root` is the top
// level as show_toplevel gave it, so the fingerprint need not ask again.
TriggerAnalysis hook_is_clean(std::filesystem::path root, std::string range, InvocationKind invocation,
                              HookLogRecord& log, bool root_is_top = false);
// The same for a fingerprint `key` of the range the caller already has.
TriggerAnalysis hook_change_trigger(std::filesystem::path root, std::string range, InvocationKind invocation,
                                    HookLogRecord& log, const std::optional<std::string>& key);

// After a manual impact run without symbol and path filters the change is
// marked as reviewed for the hook (the session-less "id-" marker with the
// report's headline, empty when the change reaches nothing), unless
// VORNASK_NO_MARKER is set; `range` empty means "HEAD". In two steps: the
// marker's name for the change as the working tree stands (none when no
// marker is written), which needs no report and may be taken while the run
// goes on, and the marker itself once the report is made.
std::optional<std::string> manual_review_marker_name(const std::filesystem::path& root, std::string_view range);
void write_manual_review_marker(const std::optional<std::string>& name, const ImpactReport& report);

}  // namespace vornask
