/*
 * Picks from one shell line the git or gh command the hook acts on. split_shell_command breaks the
 * line into records, and the readers for options and words decide what a record means. Before the
 * run, landing_invocations collects commits and pull-request creations in line order; after it,
 * parse_git_invocation looks for a diff or status that showed the pending change.
 * command_repo_root joins a record's dir to the input's cwd to find the repository.
 */
#include "hook/invocation.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

#include "git/git.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

// Subcommands that may change the index. After one of them a later commit on the line no longer
// counts as exact_index.
constexpr std::array<std::string_view, 20> INDEX_CHANGING = {
    "rm",    "mv",     "am",     "add",     "pull",    "stage",    "reset",     "stash",       "apply",        "merge",
    "clean", "switch", "revert", "rebase",  "restore", "checkout", "read-tree", "cherry-pick", "update-index", "checkout-index"};

// Long options whose value is the next word. One absent from this list would have its value taken
// for a path.
constexpr std::array<std::string_view, 12> COMMIT_LONG_WITH_VALUE = {
    "--file",    "--date",    "--fixup",   "--author",        "--squash",        "--message",
    "--trailer", "--cleanup", "--template", "--reuse-message", "--reedit-message", "--pathspec-from-file"};

constexpr std::array<std::string_view, 11> DIFF_SUMMARY_FLAGS = {
    "--stat",    "--numstat", "--shortstat",       "--name-only", "--name-status", "--dirstat",
    "--summary", "--compact-summary", "--quiet", "-s", "--no-patch"};

constexpr std::array<std::string_view, 4> DIFF_PATCH_FLAGS = {"--patch-with-stat", "--patch", "-p", "-u"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// With allow_value "--stat=80" matches "--stat", while "--state" does not, since the next
// character must be '='.
bool any_flag(const std::vector<std::string>& args, std::span<const std::string_view> flags, bool allow_value) {
  for (const auto& a : args)
    for (std::string_view f : flags)
      if (a == f || (allow_value && a.size() > f.size() && a.starts_with(f) && a[f.size()] == '=')) return true;
  return false;
}

std::optional<GitInvocation> inspection_of_diff(const ShellCommand& rec) {
  // "git diff --stat" alone shows no content and is passed over; "--stat -p" prints the patch as
  // well and counts.
  if (any_flag(rec.args, DIFF_SUMMARY_FLAGS, true) && !any_flag(rec.args, DIFF_PATCH_FLAGS, false))
    return std::nullopt;
  // Words after "--" are not in pos, so "git diff -- a b" still counts. A lone "main" may be a
  // revision and is refused; "HEAD", "src/a" and "./a" are taken as the pending change.
  std::vector<std::string> pos = positional_args(rec.args);
  if (pos.size() >= 2) return std::nullopt;
  if (pos.size() == 1) {
    const std::string& w = pos.front();
    if (w.find("..") != std::string::npos) return std::nullopt;
    if (w != "HEAD" && w.find('/') == std::string::npos && !w.starts_with('.')) return std::nullopt;
  }
  InspectInvocation inspect;
  inspect.staged = find_exact_arg(rec.args, "--cached") || find_exact_arg(rec.args, "--staged");
  return GitInvocation{rec.dir, inspect};
}

}  // namespace

std::string_view invocation_trigger_label(const InvocationKind& kind) {
  // std::visit needs an overload for each alternative, so a new kind will not compile until it has
  // a label here.
  struct Label {
    std::string_view operator()(const CommitInvocation&) const { return "commit"; }
    std::string_view operator()(const InspectInvocation&) const { return "inspect"; }
    std::string_view operator()(const PullRequestInvocation&) const { return "pr"; }
    std::string_view operator()(const LandedInvocation& l) const { return landing_verb_text(l.verb); }
  };
  return std::visit(Label{}, kind);
}

bool commit_option_takes_value(std::string_view w) {
  if (w == "-m" || w == "-F" || w == "-C" || w == "-c" || w == "-t") return true;
  if (is_listed(COMMIT_LONG_WITH_VALUE, w)) return true;
  // A bundle such as -am ends in a letter that takes the next word. "-S"
  // takes its key id attached, so a bundle holding it consumes nothing.
  if (w.size() < 3 || w[0] != '-') return false;
  // "-am" passes and ends in m; "-m1" holds a digit, so its value is attached; a long option stops
  // at its second dash.
  for (std::size_t i = 1; i < w.size(); ++i)
    if (!is_ascii_letter(w[i]) || (w[i] == 'S' && i + 1 < w.size())) return false;
  char last = w.back();
  return last == 'm' || last == 'F' || last == 'C' || last == 'c' || last == 't';
}

// {"-m", "msg", "src/a", "--", "b"} gives {"src/a"}: -m takes "msg" with it, and "--" ends the
// reading. Callers that need the paths after "--" must look for them.
std::vector<std::string> positional_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (commit_option_takes_value(a)) {
      ++i;
      continue;
    }
    if (a.starts_with('-')) continue;
    out.push_back(a);
  }
  return out;
}

bool short_flag_given(const std::vector<std::string>& args, char letter) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    bool takes = commit_option_takes_value(a);
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      for (std::size_t k = 1; k < a.size() && is_ascii_letter(a[k]); ++k)
        if (a[k] == letter) return true;
    }
    // The value of an option is not a flag: in {"-m", "-a"} the second word is the message.
    if (takes) ++i;
  }
  return false;
}

// Reads "--base main", "--base=main" and "-Bmain" alike, each giving "main". An option that is the
// last word has no value and ends the search with none.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view long_option,
                                        std::string_view short_option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2) continue;
    if (a == short_option || a == long_option) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.size() > long_option.size() && a.starts_with(long_option) && a[long_option.size()] == '=')
      return a.substr(long_option.size() + 1);
    if (a.size() >= 3 && a.starts_with(short_option)) return a.substr(short_option.size());
  }
  return std::nullopt;
}

bool find_exact_arg(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

bool find_pathspec_from_file_arg(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--pathspec-from-file"); });
}

bool commit_stages_for_itself(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  for (const auto& a : args)
    if (a != "-S") rest.push_back(a);
  if (!positional_args(rest).empty()) return true;
  // positional_args stops at "--", so paths behind it are looked for here; a "--" with nothing
  // after it names none.
  if (auto dd = std::find(rest.begin(), rest.end(), "--"); dd != rest.end() && dd + 1 != rest.end()) return true;
  if (find_exact_arg(args, "--all") || short_flag_given(args, 'a')) return true;
  if (find_exact_arg(args, "--include") || short_flag_given(args, 'i')) return true;
  if (find_exact_arg(args, "--only") || short_flag_given(args, 'o')) return true;
  return find_pathspec_from_file_arg(args);
}

namespace {

// The commits and pull-request creations of the line, the first only when
// `first_only`.
std::vector<GitInvocation> landing_invocations(std::string_view command, bool first_only) {
  std::vector<GitInvocation> out;
  bool index_changed = false;
  for (const ShellCommand& rec : split_shell_command(command)) {
    if (rec.dir_unknown || rec.repo_unknown) continue;
    // "git add x && git commit" sets index_changed at the add, so the commit sees changed_before
    // true and gets exact_index false.
    bool changed_before = index_changed;
    index_changed = index_changed || is_listed(INDEX_CHANGING, rec.name);
    if (rec.name == "gh pr" && !rec.args.empty() && rec.args.front() == "create") {
      PullRequestInvocation pr;
      pr.base = option_value(rec.args, "--base", "-B");
      pr.head = option_value(rec.args, "--head", "-H");
      if (pr.head) {
        // gh takes "owner:branch" as a head; "me:topic" becomes "topic", the branch name alone.
        if (auto colon = pr.head->find(':'); colon != std::string::npos) pr.head->erase(0, colon + 1);
      }
      out.push_back(GitInvocation{rec.dir, std::move(pr)});
    } else if (rec.name == "commit" && !find_exact_arg(rec.args, "--dry-run")) {
      CommitInvocation commit;
      commit.amend = find_exact_arg(rec.args, "--amend");
      commit.exact_index = !commit_stages_for_itself(rec.args) && !changed_before;
      out.push_back(GitInvocation{rec.dir, commit});
    } else {
      // Skips the first_only break, so a command that lands nothing does not end the search.
      continue;
    }
    if (first_only) break;
  }
  return out;
}

}  // namespace

std::vector<GitInvocation> parse_landing_invocations(std::string_view command) {
  return landing_invocations(command, false);
}

std::optional<GitInvocation> parse_git_invocation(std::string_view command, bool after_run) {
  if (!after_run) {
    std::vector<GitInvocation> first = landing_invocations(command, true);
    if (first.empty()) return std::nullopt;
    return std::move(first.front());
  }
  // A diff that counts wins over a status wherever it stands: in "git status && git diff" the
  // status is kept just in case no diff qualifies.
  std::optional<GitInvocation> status_fallback;
  for (const ShellCommand& rec : split_shell_command(command)) {
    if (rec.dir_unknown || rec.repo_unknown) continue;
    if (rec.output_elsewhere) continue;
    if (rec.name == "diff") {
      if (auto inspect = inspection_of_diff(rec)) return inspect;
    } else if (rec.name == "status" && !status_fallback) {
      status_fallback = GitInvocation{rec.dir, InspectInvocation{}};
    }
  }
  return status_fallback;
}

std::optional<fs::path> input_cwd(const nlohmann::json& input) {
  if (input.is_object()) {
    auto it = input.find("cwd");
    if (it != input.end() && it->is_string()) return fs::path(it->get<std::string>());
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::optional<fs::path> command_repo_root(const nlohmann::json& input, const std::optional<std::string>& dir) {
  std::optional<fs::path> cwd = input_cwd(input);
  if (!cwd) return std::nullopt;
  fs::path where = join_cd_path(*cwd, dir);
  std::error_code ec;
  // A regular file cannot be a working directory for git, so its parent is used; a path with no
  // parent of its own gives none. An error from the test counts as not a file.
  if (fs::is_regular_file(where, ec)) {
    if (!where.has_parent_path() || where.parent_path() == where) return std::nullopt;
    where = where.parent_path();
  }
  return show_toplevel(where);
}

bool is_listed(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace vornask
