// What a shell command landed, worked out after it ran by comparing each
// repository with the snapshot taken before: the moved remote-tracking refs
// of a push, or HEAD and its reflog for a commit, merge, cherry-pick or
// revert. The landed range becomes a trigger whose prior review the hook can
// remind the agent of.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hook/records.hpp"

namespace vornask {

// One repository before the command.
struct Before {
  std::filesystem::path root;
  std::string head;  // empty when HEAD does not resolve
  // Remote-tracking heads (ref name, object id) in the order git lists them.
  std::vector<std::pair<std::string, std::string>> remotes;
  bool operator==(const Before&) const = default;
};

// True once the call's governor is cancelled or past its deadline. Every git
// child costs a spawn even after that, so loops over what a command line
// names stop asking git here instead of running on past the hook's budget.
bool hook_out_of_time();

// None when git could not be asked (a time-out, a cancellation); a directory
// that is not a repository gives an empty head.
std::optional<Before> take_before_snapshot(const std::filesystem::path& root);

// The compact stored form, a JSON array of {"root", "head", "remotes"}; none
// when a root is not valid UTF-8.
std::optional<std::string> before_records_json(const std::vector<Before>& records);
// None unless the text has exactly the stored shape.
std::optional<std::vector<Before>> parse_before_records(std::string_view text);

// The triggers of what a command landed, one per repository, in the order
// of the snapshot; or why there is none.
using LandedAnalysis = std::variant<std::vector<HookTrigger>, SkipLabel>;

// Reads (and on success removes) the snapshot stored for the command and the
// log record's session, and gives the trigger of what landed in each of its
// repositories, or "no-record", "nothing-landed", "clean" or
// "ignored-record". Only the records of `roots`, the repositories the
// command reaches from the event's directory, are taken, each once; one of
// another root, or whose head is not a commit of its repository, was not
// taken there for this command and is ignored.
LandedAnalysis read_before_snapshot(std::string_view command, const std::vector<std::filesystem::path>& roots,
                                    HookLogRecord& log);

}  // namespace vornask
