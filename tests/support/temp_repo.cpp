/*
 * Runs child programs with their standard output captured, and builds throwaway directories and
 * git repositories on disk for tests. Git calls go through git_status to run_command, which spawns
 * the program, drains a pipe and reaps the child. TempDir is constructed before TempRepo's own
 * constructor body, so the path exists when the first git command runs.
 */
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vornask::testing {
namespace fs = std::filesystem;

std::string run_command(const std::vector<std::string>& argv, int* status, const std::string& cwd) {
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    if (status) *status = -1;
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A program that reads its input gets end of file at once instead of waiting on the terminal.
  // Standard error is not redirected.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addclose(&fa, pipefd[1]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before reading, or the loop below would never see end of
  // file.
  close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  close(pipefd[0]);
  int st = -1;
  if (rc == 0) {
    // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
    // block on writing and never exit.
    waitpid(pid, &st, 0);
    // An exit code of 3 stays 3; death by signal 9 becomes 128 + 9 = 137.
    st = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  if (status) *status = st;
  return out;
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornask-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(buf.data()).string();
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string TempDir::read(const std::string& rel) const {
  std::ifstream f(fs::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void TempDir::remove(const std::string& rel) const {
  std::error_code ec;
  fs::remove_all(fs::path(path_) / rel, ec);
}

TempRepo::TempRepo() {
  git({"init", "-q", "-b", "main"});
  git({"config", "user.name", "Test"});
  git({"config", "user.email", "test@example.com"});
  // A user's global signing setting would otherwise apply to test commits.
  git({"config", "commit.gpgsign", "false"});
}

int TempRepo::git_status(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv{"git", "-C", root()};
  argv.insert(argv.end(), args.begin(), args.end());
  int st = 0;
  std::string o = run_command(argv, &st);
  if (out) *out = o;
  return st;
}

std::string TempRepo::git(const std::vector<std::string>& args) const {
  std::string out;
  int st = git_status(args, &out);
  // EXPECT_EQ records the failure and carries on, so the caller still gets the output.
  EXPECT_EQ(st, 0) << "git command failed";
  return out;
}

std::string TempRepo::commit(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "--allow-empty", "-m", message});
  return head();
}

std::string TempRepo::head() const {
  std::string h = git({"rev-parse", "HEAD"});
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

}  // namespace vornask::testing
