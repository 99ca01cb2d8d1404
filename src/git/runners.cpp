// The runners: one git command to its decoded output or a typed error.
#include "git/git.hpp"

#include <sys/wait.h>

#include <cerrno>

#include "base/text.hpp"
#include "git/internal.hpp"

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Runners

GitError git_failure_error(const fs::path& root, const std::vector<std::string>& args, std::string_view stderr_text) {
  std::string sub = "command";
  // The first argument that is no option names the command in the message: {"rev-parse",
  // "--git-dir"} gives "git rev-parse failed: ...".
  for (const auto& a : args)
    if (a.empty() || a[0] != '-') {
      sub = a;
      break;
    }
  std::vector<std::string_view> lines = split_lines_keep_last(stderr_text);
  // Trimmed before the search, so an indented "fatal:" is still found at the start of its line.
  for (auto& line : lines) line = trim_unicode_white_space(line);
  std::string detail;
  // A warning may come before the real cause, so a fatal or error line wins wherever it stands.
  // Only without one does the first line with text serve, and silence becomes "unknown error".
  for (auto l : lines)
    if (l.starts_with("fatal:") || l.starts_with("error:")) {
      detail = l;
      break;
    }
  if (detail.empty())
    for (auto l : lines)
      if (!l.empty()) {
        detail = l;
        break;
      }
  if (detail.empty()) detail = "unknown error";
  std::string text = "git " + sub + " failed: " + detail;
  // The hint costs another git child, so it is asked for only when the message speaks of an
  // unknown revision.
  if (detail.find("unknown revision") != std::string::npos) text += shallow_clone_hint(root);
  return GitError::command_failed(std::move(text));
}

std::string detail::shallow_clone_hint(const fs::path& root) {
  // A failure here gives an empty hint and leaves the caller's error as it was.
  auto shallow = run_git(root, {"rev-parse", "--is-shallow-repository"});
  if (!shallow || trim_unicode_white_space(*shallow) != "true") return {};
  return " (this is a shallow clone, so the revision may simply be missing: run 'git fetch --deepen=1' or check "
         "out with fetch-depth: 0)";
}

namespace {

// The kinds differ in three points of run_with: Plain and Records explain a missing git in words,
// Output accepts a silent exit 1 as an empty answer, and Records returns bytes without UTF-8
// repair.
enum class Runner { Plain, Output, IndexFile, Records };

// The one path by which the runners here start a git command. The kind and the index file are
// independent: a Plain or Records run also gets an index when it comes through run_on_work_tree.
GitResult<std::string> run_with(Runner kind, const fs::path& root, const std::vector<std::string>& args,
                                const fs::path* index_file) {
  GitCommand cmd = git_command(root);
  // An index of ours that git writes as a split index would leave a new
  // shared index in the git directory, and could expire the shared index
  // the repository's own index still names.
  if (index_file) cmd.append({"-c", "core.splitIndex=false"});
  // Git takes -c settings only before the subcommand, so the arguments must follow the one above.
  cmd.append(args);
  cmd.out = ChildStdio::Pipe;
  cmd.err = ChildStdio::Pipe;
  if (index_file) cmd.set_env("GIT_INDEX_FILE", index_file->string());
  auto child = start_command(cmd);
  if (!child) {
    // ENOENT becomes a CommandFailed error for these two kinds; the others report it as an I/O
    // error with the system's text.
    if ((kind == Runner::Plain || kind == Runner::Records) && child.error().value() == ENOENT)
      return std::unexpected(GitError::command_failed("git is not installed or not in PATH"));
    return std::unexpected(GitError::io(io_text(child.error())));
  }
  auto out = wait_child_with_deadline(*child);
  // Errors of the wait itself are passed on unchanged, so callers can still tell their kinds
  // apart.
  if (!out) return std::unexpected(out.error());
  // A raw wait status, not an exit code: zero means a normal exit with code 0, and WEXITSTATUS
  // holds a meaning only once WIFEXITED is true.
  int st = out->status;
  // NUL-separated records are names, kept as the bytes they are: a file name
  // need not be UTF-8, and repaired it would name no file.
  if (st == 0) return kind == Runner::Records ? std::move(out->out) : utf8_lossy(out->out);
  // Some git commands exit with 1 to say "no match" and print no error. The result is then empty,
  // whatever stdout held; any text on stderr makes it a failure.
  if (kind == Runner::Output && WIFEXITED(st) && WEXITSTATUS(st) == 1 && out->err.empty()) return std::string();
  return std::unexpected(git_failure_error(root, args, utf8_lossy(out->err)));
}

// The question a command asks of a working tree, for the scope's answers:
// how it is run, where, and its arguments.
std::string work_tree_question(char how, const fs::path& root, const std::vector<std::string>& args) {
  // A NUL cannot occur inside a process argument, so it separates the parts without doubt: {"ab",
  // "c"} and {"a", "bc"} give different keys.
  std::string key(1, how);
  key += '\0';
  key += root.native();
  for (const auto& a : args) {
    key += '\0';
    key += a;
  }
  return key;
}

GitResult<std::string> run_on_work_tree(Runner kind, const fs::path& root, const std::vector<std::string>& args) {
  // The kind is part of the key because Plain repairs bytes that Records keeps, so equal arguments
  // can have two answers. Kinds other than Records share 'p'; passing Output here would mix its
  // answers with Plain's.
  return work_tree_answer(work_tree_question(kind == Runner::Records ? 'r' : 'p', root, args), [&] {
    // The index is held until the command has ended, since run_with receives only a pointer to its
    // file path.
    auto index = work_tree_index(root);
    if (!index) return GitResult<std::string>(std::unexpected(index.error()));
    return run_with(kind, root, args, &(*index)->file);
  });
}

}  // namespace

GitResult<std::string> run_git(const fs::path& root, const std::vector<std::string>& args) {
  return run_with(Runner::Plain, root, args, nullptr);
}

// For commands where exit 1 without an error message is an answer and not a failure.
GitResult<std::string> run_git_output(const fs::path& root, const std::vector<std::string>& args) {
  return run_with(Runner::Output, root, args, nullptr);
}

GitResult<std::string> run_git_with_index_file(const fs::path& root, const fs::path& index_file,
                                               const std::vector<std::string>& args) {
  return run_with(Runner::IndexFile, root, args, &index_file);
}

std::vector<std::string> detail::split_nul_records(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto z = text.find('\0', start);
    if (z == std::string_view::npos) z = text.size();
    // Empty records are dropped and a last one without its NUL is kept: "a\0\0b" gives "a" and
    // "b".
    if (z > start) out.emplace_back(text.substr(start, z - start));
    start = z + 1;
  }
  return out;
}

GitResult<std::string> detail::run_git_bytes(const fs::path& root, const std::vector<std::string>& args) {
  return run_with(Runner::Records, root, args, nullptr);
}

// The arguments must ask for NUL-separated output, usually with -z; otherwise the whole text comes
// back as a single record.
GitResult<std::vector<std::string>> run_git_lines(const fs::path& root, const std::vector<std::string>& args) {
  auto text = run_git_bytes(root, args);
  if (!text) return std::unexpected(text.error());
  return split_nul_records(*text);
}

GitResult<std::string> run_git_on_work_tree(const fs::path& root, const std::vector<std::string>& args) {
  return run_on_work_tree(Runner::Plain, root, args);
}

GitResult<std::string> detail::run_git_bytes_on_work_tree(const fs::path& root, const std::vector<std::string>& args) {
  return run_on_work_tree(Runner::Records, root, args);
}

GitResult<std::vector<std::string>> detail::run_git_lines_listing_work_tree(const fs::path& root,
                                                                           const std::vector<std::string>& args) {
  // This listing runs without the index that run_on_work_tree supplies, so it has a letter of its
  // own: under 'r' it could be given the answer of a command that used that index.
  auto text = work_tree_answer(work_tree_question('l', root, args), [&] { return run_git_bytes(root, args); });
  if (!text) return std::unexpected(text.error());
  return split_nul_records(*text);
}

GitResult<std::vector<std::string>> run_git_lines_on_work_tree(const fs::path& root,
                                                               const std::vector<std::string>& args) {
  // Same splitting as run_git_lines, but the bytes come from a run with the work-tree index.
  auto text = run_git_bytes_on_work_tree(root, args);
  if (!text) return std::unexpected(text.error());
  return split_nul_records(*text);
}

}  // namespace vornask
