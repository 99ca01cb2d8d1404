// Of all the commands one shell line starts, the one git or gh invocation the
// hook acts on: before the command runs a commit or a pull-request creation,
// after it ran an inspection of the pending change (git diff, git status).
// For a commit it also tells whether it records exactly the index as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hook/command_walk.hpp"

namespace vornask {

struct CommitInvocation {
  bool amend = false;
  // Stages nothing for itself and no earlier git command on the line
  // changes the index.
  bool exact_index = false;
  bool operator==(const CommitInvocation&) const = default;
};

struct InspectInvocation {
  bool staged = false;
  // The changed paths the agent's session edited itself (repository-relative);
  // none: the whole pending change. Filled by the trigger analysis.
  std::optional<std::vector<std::string>> scope;
  std::size_t excluded = 0;
  bool operator==(const InspectInvocation&) const = default;
};

struct PullRequestInvocation {
  std::optional<std::string> base;
  std::optional<std::string> head;
  bool operator==(const PullRequestInvocation&) const = default;
};

// What a command landed, found after it ran (never parsed from a command).
struct LandedInvocation {
  LandingVerb verb = LandingVerb::Commit;
  std::uint32_t other_refs = 0;  // further pushed refs not analysed
  bool operator==(const LandedInvocation&) const = default;
};

using InvocationKind = std::variant<CommitInvocation, InspectInvocation, PullRequestInvocation, LandedInvocation>;

struct GitInvocation {
  std::optional<std::string> dir;  // the dir of the record it came from
  InvocationKind kind;
  bool operator==(const GitInvocation&) const = default;
};

// The log's trigger label of a kind: "commit", "inspect", "pr", or the verb.
std::string_view invocation_trigger_label(const InvocationKind& kind);

std::optional<GitInvocation> parse_git_invocation(std::string_view command, bool after_run);
// Before the command runs: every commit and pull-request creation of the
// line, in line order (parse_git_invocation gives the first).
std::vector<GitInvocation> parse_landing_invocations(std::string_view command);

// The "cwd" member of the hook input when it is a string, else the process's
// current directory.
std::optional<std::filesystem::path> input_cwd(const nlohmann::json& input);
// The top level of the repository the invocation runs in.
std::optional<std::filesystem::path> command_repo_root(const nlohmann::json& input,
                                                       const std::optional<std::string>& dir);

// Argument readers over the words after a git subcommand.
bool commit_option_takes_value(std::string_view word);
std::vector<std::string> positional_args(const std::vector<std::string>& args);
bool short_flag_given(const std::vector<std::string>& args, char letter);
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view long_option,
                                        std::string_view short_option);
bool find_exact_arg(const std::vector<std::string>& args, std::string_view word);
bool find_pathspec_from_file_arg(const std::vector<std::string>& args);
// True when the commit stages something for itself (paths, -a, -i, -o,
// --pathspec-from-file).
bool commit_stages_for_itself(const std::vector<std::string>& args);

// Whether `word` is one of the words of `list` (option tables and word lists).
bool is_listed(std::span<const std::string_view> list, std::string_view word);

}  // namespace vornask
