// Recognises the searches, git and gh commands that one shell command line
// starts, walking its tokens like a very small shell: "cd", "pushd", "popd",
// subshell parentheses and NAME=value assignments are followed, nothing is
// taken from the environment but HOME. Also tells whether a landing git
// command hides where the token reader cannot see (command substitution,
// backquotes, eval, a "-c" script).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornask {

// One recognised command, in line order.
struct ShellCommand {
  // "grep" for every search tool; for git the subcommand ("git grep" for its
  // grep); for gh "gh " and the subcommand.
  std::string name;
  // The tokens after the command word (after the subcommand for git and gh)
  // up to the next separator, file-output markers removed.
  std::vector<std::string> args;
  // Where it runs as far as the line says; none: the call's starting directory.
  std::optional<std::string> dir;
  // Standard output does not reach the agent (redirected to a file, piped on).
  bool output_elsewhere = false;
  // The directory could not be resolved statically (git and gh only).
  bool dir_unknown = false;
  // git is pointed at a repository, work tree or index of its own choosing
  // (--git-dir, --work-tree, GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE,
  // GIT_COMMON_DIR), which the directory does not tell.
  bool repo_unknown = false;
  // A search tool whose patterns take "|" for the alternation (rg, ag, ack,
  // egrep); grep's own syntax is read from its options.
  bool extended_pattern = false;

  bool operator==(const ShellCommand&) const = default;
};

// The verbs after which something may have landed.
enum class LandingVerb : std::uint8_t { Push, Merge, Commit, Revert, CherryPick };
std::string_view landing_verb_text(LandingVerb verb);

using ShellVars = std::map<std::string, std::string, std::less<>>;

std::vector<ShellCommand> split_shell_command(std::string_view command);
// True when a landing git command sits in a command substitution, backquotes,
// an eval or a "-c" script.
bool find_command_substitutions(std::string_view command);
// The first landing verb of a text that also holds the word "git".
std::optional<LandingVerb> mentions_landing_git(std::string_view text);

// $NAME and ${NAME} replaced from the map; unknown names stay as written.
std::string expand_shell_vars(std::string_view word, const ShellVars& vars);
// "~" and "~/rest" from HOME (its trailing "/" removed); other words unchanged.
std::string expand_home(std::string_view word);
// `name` below `dir` as text ("a//" and "b" give "a/b"); an absolute name or
// no directory gives the name.
std::string join_dir(const std::optional<std::string>& dir, std::string_view name);
// `target` below `base` as a path; an absolute target replaces the base.
std::filesystem::path join_cd_path(const std::filesystem::path& base, const std::optional<std::string>& target);

}  // namespace vornask
