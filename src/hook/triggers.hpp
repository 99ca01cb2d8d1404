// Turns an agent's shell command into what the hook should analyse (the
// repository, the diff range and the invocation that asked) or a one-word
// reason why nothing is analysed. An inspection after the command ran is
// scoped to the changed files the agent's own session edited, as its
// transcript records them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/git.hpp"
#include "hook/records.hpp"

namespace vornask {

// At most this many bytes of transcript lines are read per call.
inline constexpr std::uint64_t TRANSCRIPT_BUDGET_BYTES = 268435456;

// Reads "tool_input"."command", "cwd" and "transcript_path" of the hook
// input; fills the log record's trigger, detail (the root) and subject.
TriggerAnalysis hook_trigger_analysis(const nlohmann::json& input, bool after_run, HookLogRecord& log);
// Before the command runs: the analysis of every commit and pull-request
// creation of the line, one per repository (its first such command there),
// in line order; one skip label when the line has none.
std::vector<TriggerAnalysis> hook_landing_trigger_analyses(const nlohmann::json& input, HookLogRecord& log);

// base (or HEAD, or the empty tree) ".." the tree of a copy of the index.
std::optional<std::string> staged_tree_id(const std::filesystem::path& root, const std::optional<std::string>& base);
// The first candidate git accepts as a revision, as given.
std::optional<std::string> first_verified_ref(const std::filesystem::path& root,
                                              const std::vector<std::string>& candidates);
// One step on a temporary index: the fixed arguments, then ":(magic)path"
// for every path.
IndexStep scoped_index_steps(const std::filesystem::path& root, const std::vector<std::string>& paths,
                             const std::vector<std::string>& fixed, std::string_view magic);
// The canonical path; for a missing file the canonical parent joined with its
// name; else the path unchanged.
std::filesystem::path lenient_canonical_path(const std::filesystem::path& path);
// The "file_path" (else "notebook_path") of every Edit, Write, MultiEdit and
// NotebookEdit tool use among a message's content items.
std::vector<std::string> transcript_edit_paths(const nlohmann::json& content);

// The transcript whose progress a "tx-" state file keeps; none when the text
// is not in the form the hook writes.
std::optional<std::string> transcript_of_progress(std::string_view state_text);

// What session scoping found for an inspection.
struct SessionScope {
  std::optional<std::vector<std::string>> scope;  // none: not scoped
  std::size_t excluded = 0;
};
// The changed paths of the inspection split into the session's own and the
// others; "clean" without changed paths, "not-this-session" when the session
// edited none of them. A transcript that cannot be read leaves it unscoped.
// What each transcript file taught is kept under the session's name, so a
// later call reads only what was appended.
std::variant<SessionScope, SkipLabel> scope_to_session(const std::filesystem::path& root, bool staged,
                                                      const std::optional<std::string>& transcript_path,
                                                      const std::optional<std::string>& session);

}  // namespace vornask
