/*
 * Tests the git layer against real throwaway repositories: running git children, deadlines and
 * cancellation, revisions and ranges, diffs, the batch blob reader, grep and tree listings, and
 * ignore queries. A test typically fills a TempRepo, calls the function under test and compares
 * its result or its exact error text. Where the child itself matters, FakeGit puts a shell script
 * first on PATH that hangs, fails, or logs what it was given before handing over to the real git.
 * The helpers at the top read /proc and the temporary directory, so that tests can also check that
 * no child, process group or temporary file outlives a call. PATH, TMPDIR and the GIT_ variables
 * belong to the whole process, so a test that changes them puts them back or unsets them.
 */
#include "git/git.hpp"
#include "config/effective_config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "run/resource.hpp"
#include "git/ignore_ahead.hpp"
#include "git/source.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempRepo;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Process and temporary-file accounting

std::set<pid_t> own_children() {
  // Each thread has its own list of children in /proc, so the lists of the whole process are
  // joined; a child started by a helper thread would otherwise be missed. A dead child stays
  // listed until someone waits for it, so a pid missing from this set has been reaped and not
  // merely killed.
  std::set<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t p;
    while (in >> p) out.insert(p);
  }
  return out;
}

// True while a process of the group is still running (zombies do not count:
// an orphaned grandchild is reaped by whoever adopted it).
bool group_alive(pid_t pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Process directories have numeric names; the rest of /proc is skipped.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read. It then counts as not running, which is
    // the answer wanted.
    if (!std::getline(in, line)) continue;
    // The second field is the command name in parentheses, and the name may itself hold spaces or
    // a closing parenthesis, so the last one on the line marks its end. From "42 (a) b) S 1 40
    // ..." the rest is "S 1 40 ...": state, parent and process group.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// A killed process may take a moment to stop running.
bool stops_soon(const std::function<bool()>& running) {
  // Asks up to 50 times with 10 ms between, so a caller waits about half a second at most before
  // it gets false. The condition passed in says "still running"; true from here means it has
  // stopped.
  for (int i = 0; i < 50; ++i) {
    if (!running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The check of group_alive for a single pid. A pid that is gone from /proc and a zombie both count
// as not running, which makes it fit for grandchildren, which this process cannot wait for itself.
bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  char state = line.size() > close + 2 ? line[close + 2] : 'X';
  return state != 'Z' && state != 'X';
}

// Tests take this set before and after a call and compare the two, so files left by earlier work
// in this process do not count against them. The pid must stand between two dashes: with pid 12, a
// name holding "-123-" is not taken. The directory follows TMPDIR, so both sets must be taken
// under the same TMPDIR.
std::set<std::string> our_temp_files() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    std::string n = e.path().filename().string();
    // Only this process's files: other test binaries run at the same time.
    if (n.starts_with("vornask-") && !n.starts_with("vornask-test-") &&
        n.find("-" + std::to_string(getpid()) + "-") != std::string::npos)
      out.insert(n);
  }
  return out;
}

// Puts a directory holding a fake `git` first on PATH for its lifetime.
class FakeGit {
 public:
  // The old PATH is kept and the real git looked up before PATH changes, since afterwards the
  // search would find the script itself. The script starts with two shell variables, REAL_GIT to
  // pass a call on and STATE for files it wants to leave behind. They are not exported, so a git
  // started from the script does not get them from here.
  explicit FakeGit(const std::string& script) {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    real_git_ = find_real_git();
    std::string body = "#!/bin/sh\nREAL_GIT=" + real_git_ + "\nSTATE=" + dir_.path() + "\n" + script;
    dir_.write("git", body);
    // PATH lookup passes over a file that cannot be executed, and the real git would then run in
    // place of the script.
    fs::permissions(fs::path(dir_.path()) / "git", fs::perms::owner_all);
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  // Puts back the PATH saved at construction, so nested instances must end in the reverse order of
  // their making, as locals do. The body runs before dir_ is destroyed, so PATH stops naming the
  // directory before the directory goes.
  ~FakeGit() { setenv("PATH", old_path_.c_str(), 1); }
  const std::string& state_dir() const { return dir_.path(); }
  // The script writes its pid files in its own time, so the read is repeated for up to 200 times
  // 10 ms, about two seconds. A shell redirection creates the file before anything is written to
  // it; the check on p skips that empty moment. The answer is -1 when no pid turns up, which
  // callers have to rule out.
  pid_t read_pid(const std::string& name) const {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(fs::path(dir_.path()) / name);
      pid_t p = 0;
      if (in >> p && p > 0) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  static std::string find_real_git() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::size_t i = 0;
    // The bound is inclusive so that an empty last entry is looked at too. For "/a:/b", of size 5,
    // i takes the values 0 and 3 and then 6, which ends the loop. An empty entry gives the
    // relative path "git", the current directory, as PATH rules have it.
    while (i <= path.size()) {
      auto j = path.find(':', i);
      if (j == std::string::npos) j = path.size();
      fs::path cand = fs::path(path.substr(i, j - i)) / "git";
      if (::access(cand.c_str(), X_OK) == 0) return cand.string();
      i = j + 1;
    }
    return "/usr/bin/git";
  }
  TempDir dir_;
  std::string old_path_;
  std::string real_git_;
};

// Restores the thread's run timeout.
struct TimeoutScope {
  // A member initializer runs before the constructor's body, so the old value is read before the
  // new one is set. Since the timeout belongs to the thread, a scope has to end on the thread that
  // made it.
  std::uint64_t saved = run_timeout_secs();
  explicit TimeoutScope(std::uint64_t secs) { set_run_timeout_secs(secs); }
  ~TimeoutScope() { set_run_timeout_secs(saved); }
};

// Cuts the line ends that git prints after an answer. Spaces and tabs stay, so a comparison still
// notices them.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ---------------------------------------------------------------------------
// Runners and failure messages

// Releases of one lane run one at a time, each on a thread of its own, and a
// wait ends only once the last has freed what it held.
struct SlowRelease {
  // The counters belong to the test and are reached by pointer, because they have to be read after
  // the object is gone. This one counts the destructors now running.
  std::atomic<int>* alive;
  // The highest value alive has reached; 1 means that no two releases overlapped.
  std::atomic<int>* most;
  // Counts the destructors that have run to their last step.
  std::atomic<int>* freed;
  ~SlowRelease() {
    const int now = alive->fetch_add(1) + 1;
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, so
    // the loop ends either when this value is stored or when another thread has stored one at
    // least as high.
    for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
    }
    // Keeps the release going long enough for a second one to overlap it, if the lane let it;
    // alive would then reach 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    alive->fetch_sub(1);
    // Counted last, so a wait that returned while a destructor was still at work would leave the
    // test reading fewer than 4.
    freed->fetch_add(1);
  }
};
// Serves only as the template argument that names a lane, and holds nothing.
struct TestLane {};

TEST(ReleaseAside, OneReleaseOfALaneAtATimeAndTheWaitSeesItsEnd) {
  std::atomic<int> alive{0}, most{0}, freed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      release_aside<TestLane>(std::unique_ptr<SlowRelease>(new SlowRelease{&alive, &most, &freed}));
    });
  // The callers are joined first so that the four releases have been handed over before the wait
  // begins. A wait started earlier could find nothing pending and return too soon.
  for (auto& t : callers) t.join();
  wait_for_release<TestLane>();
  EXPECT_EQ(freed.load(), 4);
  EXPECT_EQ(most.load(), 1);
}

// Threads are kept from one piece of work for the next. Work that waits on
// other work started beside it must still get a thread of its own, what one
// piece set for its run must not reach the next, and a forked child, which
// has none of the kept threads, must still start its own.
TEST(DetachedThreads, KeptThreadsRunWorkSideBySideAndForgetTheLastRunsTimeout) {
  constexpr int kSideBySide = 6;
  // The later rounds are the ones that can meet threads kept from the round before, so they are
  // where a timeout left behind would show.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> arrived{0}, done{0};
    for (int i = 0; i < kSideBySide; ++i) {
      ASSERT_TRUE(detail::spawn_detached_thread([&] {
        // Each one waits until all have begun: run one after another they never would.
        arrived.fetch_add(1);
        // The limit turns a failure into a count that is wrong instead of a hang: if the work were
        // run one after another, the first piece would wait for the others for ever.
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (arrived.load() < kSideBySide && Clock::now() < until) std::this_thread::yield();
        // A piece of work must start with 60 seconds, the value of a thread on which nothing was
        // set. The next line then sets 5 on purpose, which a kept thread has to forget before its
        // next piece of work.
        EXPECT_EQ(run_timeout_secs(), 60u) << "round " << round;
        set_run_timeout_secs(5);
        done.fetch_add(1);
        done.notify_all();
      }));
    }
    // The atomic's wait sleeps while the value is still the one last seen, so it is loaded again
    // after each wake. The work holds references to this round's counters, which is why the round
    // may not end before it.
    for (int seen = done.load(); seen < kSideBySide; seen = done.load()) done.wait(seen);
    EXPECT_EQ(arrived.load(), kSideBySide);
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // After a fork only the calling thread exists in the child. The child reports by exit code, 0
  // for work that ran, 1 for work that did not run within 500 times 10 ms, and 2 for a thread that
  // could not be started. It leaves through _exit so that it does not run the rest of the test
  // program or its exit handlers.
  if (child == 0) {
    std::atomic<bool> ran{false};
    if (!detail::spawn_detached_thread([&] { ran = true; })) ::_exit(2);
    for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A call finds the thread the last call ran on, not one a pipe reader left.
TEST(DetachedThreads, ACallRunsOnTheThreadTheLastCallLeft) {
  // A default id equals that of no running thread, so the first pass can only fill this in and at
  // least two passes are needed. Up to 50 are allowed, because the thread of the last call may
  // need a moment before it can be taken again.
  std::thread::id last;
  bool same = false;
  for (int i = 0; i < 50 && !same; ++i) {
    std::thread::id now;
    // The wait comes before now is read, since the work writes it from another thread by
    // reference.
    AsideTask([&] { now = std::this_thread::get_id(); }, ThreadKind::Call).wait();
    // Pipe readers and other work in between do not take it.
    ASSERT_TRUE(run_git_output(fs::temp_directory_path(), {"--version"}));
    same = now == last;
    last = now;
    if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(same);
}

TEST(GitRunners, ReadOutputSplitRecordsAndAcceptGrepsEmptyAnswer) {
  TempRepo repo;
  repo.write("a.txt", "hello\n");
  repo.write("b.txt", "world\n");
  repo.commit("first");
  auto lines = run_git_lines(repo.root(), {"ls-files", "-z"});
  ASSERT_TRUE(lines) << lines.error().display();
  EXPECT_EQ(*lines, (std::vector<std::string>{"a.txt", "b.txt"}));
  // The length is given because the text holds NUL bytes, at which a plain literal would end: 3 +
  // 1 + 1 + 3 + 1 = 9. The empty record between the two NULs is dropped, and the closing NUL does
  // not add one.
  EXPECT_EQ(detail::split_nul_records(std::string("one\0\0two\0", 9)), (std::vector<std::string>{"one", "two"}));

  // git grep exits with 1 when nothing matches. run_git_output takes that, with nothing on
  // standard error, as an empty answer, while run_git takes it as a failure and, having no text to
  // quote, reports "unknown error".
  auto none = run_git_output(repo.root(), {"grep", "-n", "no-such-text"});
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, "");
  auto strict = run_git(repo.root(), {"grep", "-n", "no-such-text"});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), "git grep failed: unknown error");
  // Exit code 1 with something on standard error is a failure for both.
  auto bad = run_git_output(repo.root(), {"grep", "-e", "[", "--", "a.txt"});
  EXPECT_FALSE(bad);
}

// The cases fix two choices. The subcommand is the first argument that does not start with a dash,
// even an empty one, and "command" stands in when there is none. The detail is the first line that
// starts with "fatal:" or "error:", wherever it stands; failing that the first line that is not
// blank; failing that "unknown error". White space around the chosen line is cut.
TEST(GitRunners, FailureMessageNamesSubcommandAndGitsOwnLine) {
  fs::path root = "/nonexistent";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string want;
  } cases[] = {
      {{"rev-parse", "x"}, "", "git rev-parse failed: unknown error"},
      {{"diff"}, "warning: something\nfatal: bad object  \n", "git diff failed: fatal: bad object"},
      {{"log"}, "\n  second line  \nthird\n", "git log failed: second line"},
      {{"log"}, "hint: a\nerror: broken\nfatal: later\n", "git log failed: error: broken"},
      {{"-c", "--x", "check-ignore"}, "boom", "git check-ignore failed: boom"},
      {{"--a", "--b"}, "boom", "git command failed: boom"},
      {{"-C", "", "x"}, "boom", "git  failed: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(git_failure_error(root, c.args, c.err).display(), c.want);
}

TEST(GitRunners, ShallowCloneHintOnlyInShallowClones) {
  TempRepo upstream;
  upstream.write("a.txt", "1\n");
  upstream.commit("one");
  upstream.write("a.txt", "2\n");
  upstream.commit("two");
  TempDir parent;
  std::string clone = parent.path() + "/clone";
  int st = 0;
  testing::run_command({"git", "clone", "-q", "--depth=1", "file://" + upstream.root(), clone}, &st);
  ASSERT_EQ(st, 0);
  // Both repositories are given the same error text, so the difference in the message can come
  // only from the state of the repository.
  auto shallow = git_failure_error(clone, {"log"}, "fatal: ambiguous argument 'x': unknown revision or path");
  EXPECT_TRUE(shallow.display().ends_with("check out with fetch-depth: 0)")) << shallow.display();
  auto full = git_failure_error(upstream.root(), {"log"}, "fatal: ambiguous argument 'x': unknown revision or path");
  EXPECT_EQ(full.display(), "git log failed: fatal: ambiguous argument 'x': unknown revision or path");
}

TEST(GitRunners, FloodedStandardErrorIsCappedAndDoesNotBlock) {
  // One MiB is far more than a pipe holds, so the child could not reach its exit unless its
  // standard error is read to the end. The message keeps the first 65536 bytes, and what follows
  // them is read and dropped.
  FakeGit fake("head -c 1048576 /dev/zero | tr '\\0' x >&2\nexit 3\n");
  auto r = run_git("/", {"status"});
  ASSERT_FALSE(r);
  // The detail is the one (capped) line of x's.
  EXPECT_EQ(r.error().display(), "git status failed: " + std::string(65536, 'x'));
}

TEST(GitRunners, MissingGitIsReportedPerRunner) {
  TempDir empty;
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", empty.path().c_str(), 1);
  auto a = run_git("/", {"status"});
  auto b = run_git_output("/", {"status"});
  // PATH is restored before the first assertion, because a failed ASSERT returns from the test at
  // once and would leave later tests without git.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "git is not installed or not in PATH");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), GitError::Kind::Io);
}

TEST(GitRunners, ChildrenRunNoRepositoryCommandAndReadUntranslatedUntracedOutput) {
  TempRepo repo;
  // The script stores its arguments one to a line and then its whole environment, so the test can
  // see what really reached the child instead of what was meant for it.
  FakeGit fake("printf '%s\\n' \"$@\" > \"$STATE/args\"; env > \"$STATE/env\"\n");
  // Each of these would change what git prints, how it reads path arguments or how it locks, and
  // the parent's values must not pass through. Two of them, LC_ALL and GIT_OPTIONAL_LOCKS, have to
  // arrive with another value; the others have to be gone.
  const std::pair<const char*, const char*> inherited[] = {
      {"GIT_TRACE", "/dev/stdout"},    {"GIT_TRACE2_EVENT", "1"},       {"GIT_TRACE_PACKET", "1"},
      {"GIT_FLUSH", "1"},              {"GIT_REDIRECT_STDOUT", "/x"},   {"GIT_LITERAL_PATHSPECS", "1"},
      {"GIT_GLOB_PATHSPECS", "1"},     {"LANGUAGE", "de"},              {"LC_ALL", "de_DE.UTF-8"},
      {"GIT_OPTIONAL_LOCKS", "1"},
  };
  for (const auto& [k, val] : inherited) setenv(k, val, 1);
  auto r = run_git(repo.root(), {"status"});
  // Unset before the assertions, so that a failing one does not leave tracing switched on for the
  // tests that follow.
  for (const auto& [k, val] : inherited) unsetenv(k);
  ASSERT_TRUE(r) << r.error().display();
  auto read = [&](const char* name) {
    std::ifstream in(fs::path(fake.state_dir()) / name);
    std::set<std::string> lines;
    // Lines go into a set, since the order of the environment does not matter. A lookup then needs
    // the full text, so "LC_ALL=C" is not met by "LC_ALL=C.UTF-8".
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  std::set<std::string> env = read("env");
  for (const char* want : {"LC_ALL=C", "GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0"}) EXPECT_TRUE(env.contains(want)) << want;
  for (const auto& line : env) {
    EXPECT_FALSE(line.starts_with("GIT_TRACE")) << line;
    for (const char* gone : {"GIT_FLUSH=", "GIT_REDIRECT_", "GIT_LITERAL_PATHSPECS=", "GIT_GLOB_PATHSPECS=", "LANGUAGE="})
      EXPECT_FALSE(line.starts_with(gone)) << line;
  }
  std::set<std::string> args = read("args");
  // A repository's own configuration can name programs for git to run, through core.fsmonitor and
  // through the directory of its hooks. Both settings are overridden on the command line, which
  // git ranks above the repository's configuration.
  EXPECT_TRUE(args.contains("core.fsmonitor=false"));
  EXPECT_TRUE(args.contains("core.hooksPath=/dev/null"));
}

TEST(GitRunners, ChildEnvironmentIsCleaned) {
  TempRepo repo;
  TempRepo other;
  // With GIT_DIR passed on, git would answer for the other repository, whatever directory it was
  // started in. The top level printed must therefore be that of repo.
  setenv("GIT_DIR", (other.root() + "/.git").c_str(), 1);
  setenv("GIT_INDEX_FILE", "/nonexistent/index", 1);
  auto top = run_git(repo.root(), {"rev-parse", "--show-toplevel"});
  auto prompt = run_git(repo.root(), {"var", "GIT_TERMINAL_PROMPT"});
  unsetenv("GIT_DIR");
  unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(top) << top.error().display();
  EXPECT_EQ(trimmed(*top), repo.root());
  // The prepared command can be looked at without being run. Its own process group is what lets a
  // timeout or a cancel end git together with whatever git has started, as the GitWaits tests
  // check.
  GitCommand cmd = git_command(repo.root());
  bool prompt_off = false;
  for (const auto& [k, v] : cmd.env)
    if (k == "GIT_TERMINAL_PROMPT") prompt_off = v == "0";
  EXPECT_TRUE(prompt_off);
  EXPECT_TRUE(cmd.new_process_group);
}

// ---------------------------------------------------------------------------
// Deadlines and cancellation

constexpr const char* kSlowGit =
    "sleep 30 &\necho $! > \"$STATE/grandchild\"\necho $$ > \"$STATE/child\"\nwait\n";

// The fake git starts a sleep of 30 seconds in the background, records both pids and waits. Ending
// the child alone would leave the sleep running, so the test follows the child, its group and the
// grandchild separately.
TEST(GitWaits, RunTimeoutKillsTheWholeGroup) {
  FakeGit fake(kSlowGit);
  auto before_files = our_temp_files();
  TimeoutScope timeout(1);
  auto t0 = Clock::now();
  auto r = run_git("/", {"status"});
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "timeout after 1s");
  // The two bounds belong together: less than 2.5 seconds shows that the call did not sit out the
  // 30 second sleep, and at least 0.9 seconds that it ended by the timeout of 1 second and not
  // through an early failure.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  pid_t child = fake.read_pid("child");
  pid_t grandchild = fake.read_pid("grandchild");
  ASSERT_GT(child, 0);
  // The child leads a process group of its own, so its pid is also the id of the group.
  EXPECT_TRUE(stops_soon([&] { return group_alive(child); }));
  EXPECT_TRUE(stops_soon([&] { return process_running(grandchild); }));
  // Stopping and reaping are separate steps; a killed child that nobody waited for would still be
  // listed here.
  EXPECT_FALSE(own_children().contains(child));
  EXPECT_EQ(our_temp_files(), before_files);
}

TEST(GitWaits, GovernorChildDeadlineIsEarlierButReportsTheRunTimeout) {
  FakeGit fake(kSlowGit);
  TimeoutScope timeout(300);
  // The governor's one second ends the wait long before the run timeout of 300 does. The message
  // still names 300, so its number comes from the run timeout and not from the deadline that
  // fired.
  auto gov = new_resource_governor(ResourceLimits::unlimited(), 1);
  GovernorScope scope(gov);
  auto t0 = Clock::now();
  auto r = run_git("/", {"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "timeout after 300s");
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  // The run learns that it reached its deadline, whoever goes on without the answer.
  EXPECT_TRUE(gov->has_reason(LimitReason::Deadline));
  pid_t child = fake.read_pid("child");
  EXPECT_TRUE(stops_soon([&] { return group_alive(child); }));
  EXPECT_FALSE(own_children().contains(child));
}

TEST(GitWaits, ACallsOwnTimeoutInARunWithoutDeadlineIsNoDeadlineOfTheRun) {
  FakeGit fake(kSlowGit);
  TimeoutScope timeout(1);
  auto gov = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  GovernorScope scope(gov);
  auto r = run_git("/", {"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GitError::Kind::Timeout);
  // Here the run has no deadline, so only this call failed. A Deadline reason would claim that the
  // whole run had reached its limit.
  EXPECT_FALSE(gov->has_reason(LimitReason::Deadline));
}

TEST(GitWaits, CancelFromAnotherThreadEndsTheCallPromptly) {
  FakeGit fake(kSlowGit);
  TimeoutScope timeout(300);
  CancelToken token;
  // Declared outside the block so that it outlives the token's scope. The scope ends before the
  // call starts, and the later cancel still has to be seen, so the governor must keep the flag it
  // was made with.
  GovernorHandle gov;
  {
    CancelTokenScope token_scope(token.flag());
    gov = new_resource_governor(ResourceLimits::unlimited(), 300);
  }
  GovernorScope scope(gov);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  auto t0 = Clock::now();
  auto r = run_git("/", {"status"});
  auto took = Clock::now() - t0;
  // Joined before the assertions: a failed ASSERT would otherwise return with a thread that can
  // still be joined, and its destructor would end the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cancelled");
  EXPECT_TRUE(gov->has_reason(LimitReason::Cancelled));
  // The cancel comes after about 300 ms, which leaves some 700 ms to notice it, kill the group and
  // reap the child.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  pid_t child = fake.read_pid("child");
  pid_t grandchild = fake.read_pid("grandchild");
  EXPECT_TRUE(stops_soon([&] { return group_alive(child); }));
  EXPECT_TRUE(stops_soon([&] { return process_running(grandchild); }));
  EXPECT_FALSE(own_children().contains(child));
}

TEST(GitWaits, CancelledBeforeTheWaitKillsOnTheFirstPass) {
  FakeGit fake(kSlowGit);
  CancelToken token;
  token.cancel();
  GovernorHandle gov;
  {
    CancelTokenScope token_scope(token.flag());
    gov = new_resource_governor(ResourceLimits::unlimited(), 300);
  }
  GovernorScope scope(gov);
  auto t0 = Clock::now();
  auto r = run_git("/", {"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GitError::Kind::Cancelled);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  // The script may be killed before it has written a pid file, so this test does not ask for a pid
  // and instead requires that no child is left at all.
  EXPECT_TRUE(own_children().empty());
}

TEST(GitWaits, ExpiredPollDeadlineLeavesGitWaitsTheirTimeout) {
  TempRepo repo;
  repo.commit("first");
  // Set just while the governor is made, so that no later governor starts out expired.
  setenv("VORNASK_TEST_DEADLINE_EXPIRED", "1", 1);
  auto gov = governor_from_env(60);
  unsetenv("VORNASK_TEST_DEADLINE_EXPIRED");
  GovernorScope scope(gov);
  // A false poll says that the run is out of time for its own work. The git call below must still
  // succeed, because a git wait goes by its own timeout and not by the deadline that a poll looks
  // at.
  EXPECT_FALSE(poll_governor(*gov));
  auto r = run_git(repo.root(), {"rev-parse", "HEAD"});
  EXPECT_TRUE(r) << r.error().display();
}

TEST(GitWaits, TimeoutWhileAGrandchildHoldsThePipe) {
  // The child exits at once but leaves a grandchild holding standard output.
  FakeGit fake("(sleep 30; echo late) &\necho $! > \"$STATE/grandchild\"\nexit 0\n");
  TimeoutScope timeout(1);
  auto t0 = Clock::now();
  auto r = run_git("/", {"status"});
  ASSERT_FALSE(r);
  // The reader sees the end of the output only once the last holder of the pipe has closed it, so
  // a child that left with 0 does not finish the call. The timeout has to apply to this wait too,
  // and to kill the group although its leader is already gone.
  EXPECT_EQ(r.error().kind(), GitError::Kind::Timeout);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_TRUE(stops_soon([&] { return process_running(fake.read_pid("grandchild")); }));
}

// ---------------------------------------------------------------------------
// Repository root and revisions

TEST(RepoRoot, SubdirectoryAndFilters) {
  TempRepo repo;
  repo.write("src/a.py", "x = 1\n");
  repo.commit("first");
  // Starting in a subdirectory resolves to the root of the repository, and the subdirectory itself
  // becomes the filter, so the run still covers just that part.
  auto sub = resolve_repo_root(repo.root() + "/src", {});
  ASSERT_TRUE(sub) << sub.error().display();
  EXPECT_EQ(sub->root, fs::path(repo.root()));
  EXPECT_EQ(sub->filters, (std::vector<std::string>{"src"}));

  // "./" stands for the whole repository, so it takes away the narrowing of "src/" and no filter
  // remains.
  auto whole = resolve_repo_root(repo.root(), {"src/", "./"});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->filters.empty());

  auto abs = resolve_repo_root(repo.root(), {repo.root() + "/src/"});
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->filters, (std::vector<std::string>{"src"}));

  // The path goes down one level and back up one, so it does not leave the repository, and it is
  // kept as written. "a/../../b" below goes one level higher than it came down and is refused.
  auto ok = resolve_repo_root(repo.root(), {"a/../b"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->filters, (std::vector<std::string>{"a/../b"}));

  for (std::string bad : {std::string("/etc"), std::string(":(glob)*"), std::string("-x"), std::string("a/../../b"),
                          std::string("a\tb")}) {
    // A good filter stands first to show that a single bad one refuses the whole list and is the
    // one named in the message.
    auto r = resolve_repo_root(repo.root(), {"src", bad});
    ASSERT_FALSE(r) << bad;
    ASSERT_NE(r.error().git(), nullptr);
    EXPECT_EQ(r.error().git()->kind(), GitError::Kind::InvalidPath) << bad;
    EXPECT_EQ(r.error().display(),
              "invalid path '" + bad + "': paths must stay inside the repository and carry no pathspec magic");
  }
}

TEST(RepoRoot, OutsideAnyRepositoryAndMissingDirectory) {
  TempDir dir;
  auto r = resolve_repo_root(dir.path(), {});
  ASSERT_FALSE(r);
  // The message shows the path with its links resolved, and the temporary directory may itself lie
  // behind a link, so the expected text is made canonical too.
  EXPECT_EQ(r.error().display(), "not a git repository: " + fs::canonical(dir.path()).string());
  auto missing = resolve_repo_root(dir.path() + "/nope", {});
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().git(), nullptr);
  // A directory that does not exist is told apart from one that is no repository: it comes back as
  // a failed command.
  EXPECT_EQ(missing.error().git()->kind(), GitError::Kind::CommandFailed);
}

TEST(Revisions, ValidationAndSplitting) {
  for (std::string ok : {"HEAD~1", "main^{commit}", "a..b", "v1.0"}) EXPECT_TRUE(validate_rev_arg(ok)) << ok;
  // White space beyond ASCII is refused as well, here the no-break space and the ideographic
  // space, and so are control characters. The empty text and a leading dash, which git would read
  // as an option, are refused too.
  for (std::string bad : {"", "-x", "a b", "a\tb", "a\u00a0b", "a\u3000b", "a\x01"}) {
    auto r = validate_rev_arg(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "invalid diff range: " + bad);
  }
  // A missing right side stands for HEAD, white space around the range is cut, and text without
  // two dots in a row has no sides. Three dots alone give a base of one dot; the case holds that
  // result in place.
  struct Case {
    std::string in;
    std::optional<RangeSides> want;
  } cases[] = {
      {"main..feature", RangeSides{"main", "feature"}},
      {"main...", RangeSides{"main", "HEAD"}},
      {"main..", RangeSides{"main", "HEAD"}},
      {"...", RangeSides{".", "HEAD"}},
      {"  a...b  ", RangeSides{"a", "b"}},
      {"main", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_range(c.in), c.want) << c.in;
}

TEST(Revisions, CommitsTreesAndProvenance) {
  TempRepo repo;
  repo.write("a.txt", "1\n");
  std::string first = repo.commit("one");
  repo.write("a.txt", "2\n");
  std::string second = repo.commit("two");
  EXPECT_EQ(verify_commit(repo.root(), "HEAD"), second);
  EXPECT_EQ(verify_commit(repo.root(), "nope"), std::nullopt);
  EXPECT_EQ(verify_commit(repo.root(), "-HEAD"), std::nullopt);
  EXPECT_EQ(empty_tree_id(repo.root()), EMPTY_TREE_SHA1);

  std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
  // The right end is the id of a tree and not of a commit. It is reported as it is, while the left
  // end is resolved to its commit. With both ends given, the working tree takes no part.
  auto prov = resolve_range_commits(repo.root(), "HEAD~1.." + tree);
  EXPECT_EQ(prov.head, tree);
  EXPECT_EQ(prov.base, first);
  EXPECT_FALSE(prov.working_tree);
  // A single revision is compared with the working tree, so there is a base but no head. Without
  // any range the base is HEAD's commit and no range text is reported.
  auto single = resolve_range_commits(repo.root(), std::string("HEAD~1"));
  EXPECT_EQ(single.base, first);
  EXPECT_EQ(single.head, std::nullopt);
  EXPECT_TRUE(single.working_tree);
  auto none = resolve_range_commits(repo.root(), std::nullopt);
  EXPECT_EQ(none.base, second);
  EXPECT_EQ(none.diff_range, std::nullopt);
}

TEST(Revisions, EmptyTreeDefaultWithoutGit) {
  TempDir empty;
  std::string saved = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  // With no git to ask, the function falls back to the SHA-1 id of the empty tree instead of
  // failing.
  std::string id = empty_tree_id("/");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(id, EMPTY_TREE_SHA1);
}

// ---------------------------------------------------------------------------
// Ranges

TEST(Ranges, DurationWindows) {
  // The two functions answer different questions. "1.5h" and "1234567890s" look like durations but
  // have no usable value, so a caller can report a bad duration; "5ms" does not even look like one
  // and may still be a revision. For a text of several parts the parts are added up: "1h30m" is
  // 3600 + 1800 = 5400.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> secs;
    bool shaped;
  } cases[] = {
      {"1h30m", 5400, true},   {"1h 30m", 5400, true},        {"90min", 5400, true},
      {"2W", 1209600, true},   {"24h", 86400, true},          {"8d", 691200, true},
      {"1.5h", std::nullopt, true}, {"1234567890s", std::nullopt, true}, {"5ms", std::nullopt, false},
      {"3 Weeks 2 days", 3 * 604800 + 2 * 86400, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_duration_window(c.text), c.secs) << c.text;
    EXPECT_EQ(looks_like_duration(c.text), c.shaped) << c.text;
  }
}

// One commit, then a feature branch and main each one commit past it.
struct ForkedHistory {
  std::string first, feat;
};
// Ends with main checked out, so HEAD is main's second commit and HEAD~1 is first. That is also
// the merge base of main and feature, and the range tests rely on it.
ForkedHistory make_forked_history(TempRepo& repo) {
  repo.write("a.txt", "1\n");
  ForkedHistory h;
  h.first = repo.commit("one");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("b.txt", "2\n");
  h.feat = repo.commit("feature work");
  repo.git({"checkout", "-q", "main"});
  repo.write("c.txt", "3\n");
  repo.commit("main work");
  return h;
}

TEST(Ranges, ResolvesEveryKind) {
  TempRepo repo;
  const auto [first, feat] = make_forked_history(repo);

  auto none = resolve_range_spec(repo.root(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->range);

  // Both spellings are measured from the merge base, so the range starts at first and not at the
  // tip of main. Main's own later commit therefore does not show up as a change that feature
  // undoes.
  for (std::string r : {"main...feature", "main..feature"}) {
    auto spec = resolve_range_spec(repo.root(), r);
    ASSERT_TRUE(spec) << spec.error().display();
    EXPECT_EQ(spec->range, first + ".." + feat) << r;
    EXPECT_FALSE(spec->index_tree);
  }
  auto single = resolve_range_spec(repo.root(), std::string("HEAD~1"));
  ASSERT_TRUE(single);
  // A single revision is kept as it was typed; the commit id is not put in its place.
  EXPECT_EQ(single->range, "HEAD~1");
  auto empty = resolve_range_spec(repo.root(), std::string(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->range, "");

  // A window older than every commit falls back to the empty tree.
  auto window = resolve_range_spec(repo.root(), std::string(" 1h30m "));
  ASSERT_TRUE(window) << window.error().display();
  EXPECT_TRUE(window->from_window);
  EXPECT_EQ(window->range, EMPTY_TREE_SHA1);
  // A long window reaches back past the commits: the newest one before it.
  repo.git({"commit", "-q", "--allow-empty", "-m", "old", "--date=2000-01-01T00:00:00"});
  // Shaped like a window, so it is reported as a bad duration with a hint, and not as an unknown
  // revision as "5ms" is below.
  auto bad = resolve_range_spec(repo.root(), std::string("1.5h"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "invalid duration '1.5h': a window is whole <number><unit> components such as 24h, 8d, 90min or 1h30m");
  // A window reaching before the epoch is refused instead of wrapping in git's
  // date arithmetic; one that reaches back to 1974 still finds the old commit.
  for (std::string huge : {"999999999w", "1000000d"}) {
    auto r = resolve_range_spec(repo.root(), huge);
    ASSERT_FALSE(r) << huge;
    ASSERT_TRUE(r.error().git()) << huge;
    EXPECT_EQ(r.error().git()->kind(), GitError::Kind::InvalidRange) << huge;
    EXPECT_EQ(r.error().display(), "invalid diff range: " + huge);
  }
  // 2700 weeks are 1,632,960,000 seconds. The window is accepted as long as the clock stands
  // further than that from the epoch, whereas 1000000 days, or 86,400,000,000 seconds, reach far
  // before it. No commit here has a committer date that old, so the range starts at the empty
  // tree.
  auto back_to_1974 = resolve_range_spec(repo.root(), std::string("2700w"));
  ASSERT_TRUE(back_to_1974) << back_to_1974.error().display();
  EXPECT_TRUE(back_to_1974->from_window);
  EXPECT_EQ(back_to_1974->range, EMPTY_TREE_SHA1);
  // Not window-shaped, so it is read as a revision, which it is not.
  auto ms = resolve_range_spec(repo.root(), std::string("5ms"));
  ASSERT_FALSE(ms);
  ASSERT_TRUE(ms.error().git());
  EXPECT_EQ(ms.error().git()->kind(), GitError::Kind::CommandFailed);
  EXPECT_EQ(ms.error().display(), "diff range '5ms' is not a revision");

  // A branch named like a window wins over the window.
  repo.git({"branch", "24h"});
  auto branch = resolve_range_spec(repo.root(), std::string("24h"));
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->range, "24h");
  EXPECT_FALSE(branch->from_window);

  // A tree has no history, so no merge base can be looked for. The range stays as typed and
  // index_tree carries its parts: the base as text, the tree, and the commit to which the base
  // resolves.
  std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
  auto tree_end = resolve_range_spec(repo.root(), "HEAD.." + tree);
  ASSERT_TRUE(tree_end);
  EXPECT_EQ(tree_end->range, "HEAD.." + tree);
  ASSERT_TRUE(tree_end->index_tree);
  EXPECT_EQ(tree_end->index_tree->base, "HEAD");
  EXPECT_EQ(tree_end->index_tree->tree, tree);
  EXPECT_EQ(tree_end->index_tree->base_commit, repo.head());
}

TEST(Ranges, AMergeBaseRangeKnowsItsCommits) {
  TempRepo repo;
  const auto [first, feat] = make_forked_history(repo);
  std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
  struct Case {
    std::string range;
    std::optional<RangeSides> commits;
  };
  // Ids are held only where both ends are known as commits. A single revision has no second end,
  // and a range that ends in a tree has no commit there.
  for (const Case& c : std::vector<Case>{{"main..feature", RangeSides{first, feat}},
                                         {"main~1..main", RangeSides{first, trimmed(repo.git({"rev-parse", "main"}))}},
                                         {"HEAD~1", std::nullopt},
                                         {"HEAD~1.." + tree, std::nullopt}}) {
    auto spec = resolve_range_spec(repo.root(), c.range);
    ASSERT_TRUE(spec) << c.range << ": " << spec.error().display();
    EXPECT_EQ(spec->commits, c.commits) << c.range;
    // The header the held ids give is the one git's answers give.
    ProvenanceInput asked = resolve_range_commits(repo.root(), spec->range);
    // The third argument passes in the ids already known. It may save questions to git but may not
    // change the answer, so each field is compared with the call that has to ask.
    ProvenanceInput held = resolve_range_commits(repo.root(), spec->range, spec->commits);
    EXPECT_EQ(held.diff_range, asked.diff_range) << c.range;
    EXPECT_EQ(held.base, asked.base) << c.range;
    EXPECT_EQ(held.head, asked.head) << c.range;
    EXPECT_EQ(held.working_tree, asked.working_tree) << c.range;
  }
  // A bad side is named, the base side first, whatever the other side holds.
  for (const auto& [range, named] : std::vector<std::pair<std::string, std::string>>{
           {"nope..also-nope", "'nope'"}, {"nope..HEAD", "'nope'"}, {"HEAD..nope", "'nope'"}}) {
    auto spec = resolve_range_spec(repo.root(), range);
    ASSERT_FALSE(spec) << range;
    EXPECT_NE(spec.error().display().find(": " + named + " is not a revision"), std::string::npos)
        << range << ": " << spec.error().display();
  }
}

// The merge base stands for the base side's own check only where the two
// agree: a tag peels to its commit, a history without a common commit
// still checks the base, and a ":/" search, which finds a commit where the
// checked form finds none, is refused as before.
TEST(Ranges, AFoundMergeBaseAnswersForTheBaseSide) {
  TempRepo repo;
  const auto [first, feat] = make_forked_history(repo);
  // An annotated tag is an object with an id of its own, so "v1" and the commit it marks differ as
  // ids. The resolved range has to start with the commit.
  repo.git({"tag", "-a", "-m", "tag", "v1", first});
  // An orphan branch starts without a parent, so it shares no commit with main or feature and
  // there is no merge base to find. Such a range is left as typed and holds no commit ids.
  repo.git({"checkout", "-q", "--orphan", "other"});
  repo.write("d.txt", "4\n");
  const std::string other = repo.commit("other work");
  repo.git({"checkout", "-q", "main"});
  struct Case {
    std::string range;
    std::optional<std::string> resolved;  // none: refused
    std::optional<RangeSides> commits;
  };
  for (const Case& c : std::vector<Case>{{"v1..feature", first + ".." + feat, RangeSides{first, feat}},
                                         {"other..feature", "other..feature", std::nullopt},
                                         {feat + "..other", feat + "..other", std::nullopt},
                                         {":/one..feature", std::nullopt, std::nullopt}}) {
    auto spec = resolve_range_spec(repo.root(), c.range);
    // A case without a resolved text expects a refusal, so the two must agree on whether there is
    // a result before it is read.
    ASSERT_EQ(spec.has_value(), c.resolved.has_value()) << c.range;
    if (!spec) continue;
    EXPECT_EQ(spec->range, c.resolved) << c.range;
    EXPECT_EQ(spec->commits, c.commits) << c.range;
  }
}

TEST(Ranges, WindowFindsTheLastOlderCommit) {
  TempRepo repo;
  repo.write("a.txt", "1\n");
  repo.git({"add", "-A"});
  // The --date option sets just the author's date, while a window goes by the committer's. Without
  // this variable the commit would count as made now and would lie inside the window.
  setenv("GIT_COMMITTER_DATE", "2001-01-01T00:00:00", 1);
  repo.git({"commit", "-q", "-m", "old", "--date=2001-01-01T00:00:00"});
  unsetenv("GIT_COMMITTER_DATE");
  std::string old = repo.head();
  repo.write("a.txt", "2\n");
  repo.commit("new");
  auto spec = resolve_range_spec(repo.root(), std::string("2W"));
  ASSERT_TRUE(spec);
  // The later commit is within the last two weeks, so the newest one older than the window is the
  // commit of 2001, and the range starts there.
  EXPECT_EQ(spec->range, old);
  EXPECT_TRUE(spec->from_window);
}

// Lists the private index copies, which lie in the repository's .git directory under this prefix.
// Tests expect an empty list after a call, whether it worked or failed.
std::vector<std::string> plan_files(const TempRepo& repo) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(repo.root()) / ".git")) {
    std::string n = e.path().filename().string();
    if (n.starts_with("vornask-plan-")) out.push_back(n);
  }
  return out;
}

TEST(Ranges, StagedChangesUseATemporaryIndexCopy) {
  TempRepo repo;
  repo.write("a.txt", "1\n");
  std::string head = repo.commit("one");
  repo.write("a.txt", "staged\n");
  repo.git({"add", "a.txt"});
  repo.write("a.txt", "unstaged\n");
  // The file has three versions at this point: "1" in HEAD, "staged" in the index and "unstaged"
  // on disk. The tree must show the middle one, and the bytes of the index, kept here, must come
  // out unchanged.
  std::string index_before = repo.read(".git/index");
  for (std::string r : {"staged", "  --cached  "}) {
    auto spec = resolve_range_spec(repo.root(), r);
    ASSERT_TRUE(spec) << spec.error().display();
    ASSERT_TRUE(spec->index_tree);
    EXPECT_EQ(spec->index_tree->base, head);
    EXPECT_EQ(spec->index_tree->base_commit, head);
    EXPECT_EQ(spec->range, head + ".." + spec->index_tree->tree);
    EXPECT_EQ(trimmed(repo.git({"show", spec->index_tree->tree + ":a.txt"})), "staged");
  }
  EXPECT_EQ(repo.read(".git/index"), index_before);
  EXPECT_TRUE(plan_files(repo).empty());
  repo.git({"branch", "Staged"});
  // The keyword is matched with its case, so "Staged" is looked up as a revision and finds the
  // branch.
  auto capital = resolve_range_spec(repo.root(), std::string("Staged"));
  ASSERT_TRUE(capital);
  EXPECT_FALSE(capital->index_tree);
  EXPECT_EQ(capital->range, "Staged");
}

TEST(Ranges, StagedInAFreshRepositoryAndWithUnmergedEntries) {
  TempRepo fresh;
  // With no commit there is no HEAD to compare with, and an empty index writes the empty tree.
  // Base and tree are then the same id, and base_commit stays unset because there is no commit
  // behind it.
  auto spec = resolve_range_spec(fresh.root(), std::string("staged"));
  ASSERT_TRUE(spec) << spec.error().display();
  EXPECT_EQ(spec->index_tree->base, EMPTY_TREE_SHA1);
  EXPECT_EQ(spec->index_tree->tree, EMPTY_TREE_SHA1);
  EXPECT_FALSE(spec->index_tree->base_commit);

  TempRepo repo;
  repo.write("a.txt", "base\n");
  repo.commit("base");
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("a.txt", "other\n");
  repo.commit("other");
  repo.git({"checkout", "-q", "main"});
  repo.write("a.txt", "main\n");
  repo.commit("main");
  // The merge is meant to fail: both branches changed the same line. It leaves unmerged entries in
  // the index, which git write-tree refuses. git_status is used here because its caller expects a
  // failing command.
  repo.git_status({"merge", "-q", "other"});
  auto conflicted = resolve_range_spec(repo.root(), std::string("staged"));
  ASSERT_FALSE(conflicted);
  EXPECT_TRUE(conflicted.error().display().starts_with(
      "cannot analyse the staged changes: the index cannot be written as a tree (unmerged entries? resolve them and "
      "stage the result) \u2014 git write-tree failed: "))
      << conflicted.error().display();
  // The copy has to be removed on the way out of a failure as well.
  EXPECT_TRUE(plan_files(repo).empty());
}

TEST(Ranges, WriteIndexTreeAppliesStepsToTheCopyOnly) {
  TempRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit("one");
  repo.write("new.txt", "new\n");
  // A step is a directory and the arguments of a git command that is run against the copy of the
  // index. The tree written afterwards holds new.txt, while the repository's own index still does
  // not know it, so git status goes on listing it as untracked.
  auto tree = write_index_tree(repo.root(), {IndexStep{repo.root(), {"add", "new.txt"}}});
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_EQ(trimmed(repo.git({"show", tree->tree + ":new.txt"})), "new");
  EXPECT_EQ(trimmed(repo.git({"status", "--porcelain"})), "?? new.txt");
  EXPECT_TRUE(plan_files(repo).empty());
}

TEST(Ranges, ASplitIndexCopyLeavesNoSharedIndexBehind) {
  TempRepo repo;
  for (int i = 0; i < 10; ++i) repo.write("f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  repo.commit("ten");
  repo.git({"config", "core.splitIndex", "true"});
  repo.git({"update-index", "--split-index"});
  auto shared_indexes = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(repo.root()) / ".git"))
      if (e.path().filename().string().starts_with("sharedindex.")) out.insert(e.path().filename().string());
    return out;
  };
  // In a split index most entries sit in a separate sharedindex file, and the index refers to it
  // by name. Work on the copy may neither leave a new such file nor remove the old one, without
  // which the real index could not be read.
  const std::set<std::string> before = shared_indexes();
  ASSERT_EQ(before.size(), 1u);
  // Enough new entries that git would write a new shared index for them.
  for (int i = 0; i < 10; ++i) repo.write("n" + std::to_string(i) + ".txt", "new\n");
  auto tree = write_index_tree(repo.root(), {IndexStep{repo.root(), {"add", "-A", "--"}}});
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_EQ(trimmed(repo.git({"show", tree->tree + ":n3.txt"})), "new");
  EXPECT_EQ(shared_indexes(), before);
  EXPECT_TRUE(plan_files(repo).empty());
}

// ---------------------------------------------------------------------------
// Diffs of the working tree and the index

// What each git child saw: its GIT_INDEX_FILE, and that file's time then.
constexpr const char* kIndexRecordingGit =
    "if [ -n \"$GIT_INDEX_FILE\" ]; then\n"
    "  printf '%s %s\\n' \"$GIT_INDEX_FILE\" \"$(stat -c %y \"$GIT_INDEX_FILE\" 2>/dev/null)\" >> \"$STATE/index\"\n"
    "else echo none >> \"$STATE/index\"; fi\n"
    "exec \"$REAL_GIT\" \"$@\"\n";

// One line for each git child since the last call: the path of its index file and that file's
// time, or "none". The record is removed after reading, so each part of a test sees just its own
// children.
std::vector<std::string> wt_index_seen(const FakeGit& fake) {
  std::ifstream in(fs::path(fake.state_dir()) / "index");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(fs::path(fake.state_dir()) / "index");
  return lines;
}

// Uses the same stat format as the fake git, so the two times can be compared as text down to the
// fraction of a second.
std::string wt_index_time(const fs::path& file) {
  return trimmed(testing::run_command({"stat", "-c", "%y", file.string()}));
}

TEST(WorkTreeDiffs, ReadOnePrivateCopyOfTheIndexAndLeaveTheIndexAsItWas) {
  TempRepo repo;
  repo.write("a.txt", "1\n");
  repo.write("b.txt", "b\n");
  repo.commit("one");
  // A second commit makes HEAD~1..HEAD a valid range for the diff between two revisions below.
  repo.commit("two");
  repo.write("a.txt", "2\n");
  // b.txt's stat data goes stale: git diff would refresh it and write the index.
  const fs::path b = fs::path(repo.root()) / "b.txt";
  fs::last_write_time(b, fs::last_write_time(b) + std::chrono::seconds(10));
  const fs::path index = fs::path(repo.root()) / ".git" / "index";
  const std::string index_bytes = repo.read(".git/index");
  const std::string index_time = wt_index_time(index);
  FakeGit fake(kIndexRecordingGit);
  TempDir tmp;
  // The code under test makes its copies below TMPDIR. Pointing it at a directory of the test's
  // own lets an empty directory prove that nothing was left; tmp itself was made before the change
  // and so does not lie inside itself.
  testing::ScopedEnv env{{"TMPDIR", tmp.path().c_str()}};
  const fs::path root(repo.root());
  auto in_tmp = [&](const std::string& seen) { return seen.starts_with(tmp.path() + "/vornask-index-"); };

  {
    WorkTreeIndexScope scope;
    auto listing = git_diff_name_status(root, std::string("HEAD"), {});
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->names, std::vector<std::string>{repo.root() + "/a.txt"});
    auto patch = git_diff_unified3(root, std::nullopt, {});
    ASSERT_TRUE(patch) << patch.error().display();
    EXPECT_NE(patch->find("+2"), std::string::npos);
    // Two revisions: the working tree is not read, no copy is asked for.
    ASSERT_TRUE(git_diff_unified0(root, std::string("HEAD~1..HEAD"), {}));
    const std::vector<std::string> seen = wt_index_seen(fake);
    // Three calls and three lines: making the copy of the index did not start a git child of its
    // own.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(in_tmp(seen[0])) << seen[0];
    // The copy keeps the index's time, so git judges racily clean entries alike.
    EXPECT_EQ(seen[0].substr(seen[0].find(' ') + 1), index_time);
    // The part before the first space is the path. The same path twice means that both reads of
    // the working tree within the scope shared one copy.
    EXPECT_EQ(seen[1].substr(0, seen[1].find(' ')), seen[0].substr(0, seen[0].find(' ')));
    EXPECT_EQ(seen[2], "none");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // Without a scope each command has a copy of its own, gone when it ends.
  ASSERT_TRUE(git_diff_name_only(root, std::string("HEAD"), {}));
  ASSERT_TRUE(git_diff_deleted(root, std::string("HEAD"), {}));
  const std::vector<std::string> alone = wt_index_seen(fake);
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_TRUE(in_tmp(alone[0]) && in_tmp(alone[1])) << alone[0] << " " << alone[1];
  EXPECT_NE(alone[0].substr(0, alone[0].find(' ')), alone[1].substr(0, alone[1].find(' ')));
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // The bytes alone would not show a rewrite with the same content, so the file's time is compared
  // as well.
  EXPECT_EQ(repo.read(".git/index"), index_bytes);
  EXPECT_EQ(wt_index_time(index), index_time);
}

// Logs the arguments of each child on one line. While a file named fail exists it then refuses
// with exit code 128; otherwise it hands the call to the real git. The refused calls are therefore
// counted too.
constexpr const char* kQuestionCountingGit =
    "echo \"$*\" >> \"$STATE/calls\"\n"
    "if [ -e \"$STATE/fail\" ]; then echo 'fatal: refused' >&2; exit 128; fi\n"
    "exec \"$REAL_GIT\" \"$@\"\n";

// Counts the logged calls that hold the given text. The log is not cleared, so the numbers add up
// over the whole test.
std::size_t wt_calls_with(const FakeGit& fake, std::string_view part) {
  std::ifstream in(fs::path(fake.state_dir()) / "calls");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

TEST(WorkTreeDiffs, AskEachQuestionOnceAScopeUnlessItFailed) {
  TempRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit("one");
  repo.write("a.txt", "2\n");
  repo.write("new.txt", "n\n");
  FakeGit fake(kQuestionCountingGit);
  const fs::path root(repo.root());
  const fs::path fail = fs::path(fake.state_dir()) / "fail";
  const std::vector<std::string> first_untracked{"new.txt"};
  {
    WorkTreeIndexScope scope;
    // Writing one character creates the file that makes the fake git refuse, and the temporary
    // stream is closed at the end of the statement, before the next child looks for it.
    std::ofstream(fail).put('x');
    EXPECT_FALSE(git_untracked_files(root));
    EXPECT_FALSE(git_diff_unified0(root, std::string("HEAD"), {}));
    fs::remove(fail);
    // A failed question is asked again.
    auto untracked = git_untracked_files(root);
    ASSERT_TRUE(untracked) << untracked.error().display();
    EXPECT_EQ(*untracked, first_untracked);
    auto hunks = git_diff_unified0(root, std::string("HEAD"), {});
    ASSERT_TRUE(hunks) << hunks.error().display();
    ASSERT_EQ(hunks->size(), 1u);
    // An answer is kept for the scope: the working tree is read once.
    repo.write("more.txt", "m\n");
    // The edit would change the hunk's line count if the diff were taken again, so an equal count
    // below shows that the kept answer was used.
    repo.write("a.txt", "1\n2\n3\n");
    EXPECT_EQ(git_untracked_files(root).value_or(std::vector<std::string>{}), first_untracked);
    auto again = git_diff_unified0(root, std::string("HEAD"), {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().new_count, hunks->front().new_count);
    // Another question is its own: other arguments, another range.
    ASSERT_TRUE(git_untracked_files(root, {"more.txt"}));
    // The failed question, its repeat and the one with other arguments make three; the repeated
    // question in between was answered from memory. The diff was asked twice, once refused and
    // once answered.
    EXPECT_EQ(wt_calls_with(fake, "ls-files --others"), 3u);
    EXPECT_EQ(wt_calls_with(fake, "--unified=0"), 2u);
  }
  // The next scope reads the working tree as it is now.
  WorkTreeIndexScope scope;
  auto now = git_untracked_files(root);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, (std::vector<std::string>{"more.txt", "new.txt"}));
  EXPECT_EQ(wt_calls_with(fake, "ls-files --others"), 4u);
}

// ---------------------------------------------------------------------------
// Batch reader

TEST(BatchReader, ServesBlobsAndSurvivesMissingObjectsAndTrees) {
  TempRepo repo;
  repo.write("src/lib.rs", "fn main() {}\n");
  repo.write("dir/x.txt", "x\n");
  repo.commit("first");
  auto handle = GitRepo::open(repo.root());
  auto a = handle.read_blob("HEAD", "src/lib.rs");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, "fn main() {}\n");
  // The reader has been started by the first read. Its pid is kept to show further down that a
  // missing path and a tree did not cost a restart.
  pid_t pid = handle.batch_reader_pid();
  EXPECT_GT(pid, 0);
  auto missing = handle.read_blob("HEAD", "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Path not found: HEAD:nope.txt");
  auto tree = handle.read_blob("HEAD", "dir");
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().kind(), GitError::Kind::MissingObject);
  // A reply that was read only in part would be taken for the start of the next one. That this
  // file's exact bytes come back shows that the stream is still in step after the two refused
  // reads.
  auto again = handle.read_blob("HEAD", "dir/x.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "x\n");
  EXPECT_EQ(handle.batch_reader_pid(), pid);
  // A revision with a leading dash is refused as an invalid range and not reported as a missing
  // object.
  auto dash = handle.read_blob("-HEAD", "dir/x.txt");
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().kind(), GitError::Kind::InvalidRange);
}

TEST(BatchReader, BlobSizeLimitIsInclusive) {
  TempRepo repo;
  repo.write("exact.bin", std::string(CATFILE_MAX_BLOB_BYTES, 'a'));
  repo.write("over.bin", std::string(CATFILE_MAX_BLOB_BYTES + 1, 'b'));
  repo.write("small.txt", "small\n");
  repo.commit("big");
  auto handle = GitRepo::open(repo.root());
  auto exact = handle.read_blob("HEAD", "exact.bin");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), CATFILE_MAX_BLOB_BYTES);
  auto over = handle.read_blob("HEAD", "over.bin");
  ASSERT_FALSE(over);
  // The error names the object and its real size, one byte over the limit. The small file read
  // afterwards must still come through, so refusing the large one may not leave the reader out of
  // step.
  EXPECT_EQ(over.error(), GitError::blob_too_large("HEAD:over.bin", CATFILE_MAX_BLOB_BYTES + 1));
  auto small = handle.read_blob("HEAD", "small.txt");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "small\n");
}

TEST(BatchReader, ControlCharactersInPathsBypassTheBatchChild) {
  TempRepo repo;
  repo.write("line\nfeed.txt", "odd\n");
  repo.commit("odd");
  auto handle = GitRepo::open(repo.root());
  auto r = handle.read_blob("HEAD", "line\nfeed.txt");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "odd\n");
  // The batch child is started on demand, and this read did not need it.
  EXPECT_FALSE(handle.batch_reader_started());
}

TEST(BatchReader, RecoversWhenItsChildDies) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.write("c.txt", "c\n");
  repo.commit("files");
  // The write to the dead child must not end this process, even where
  // SIGPIPE keeps its default action.
  struct DefaultSigpipe {
    // The member initializer switches the signal to its default action and keeps the old handler,
    // which the destructor puts back even if an assertion leaves the test early.
    void (*saved)(int) = std::signal(SIGPIPE, SIG_DFL);
    ~DefaultSigpipe() { std::signal(SIGPIPE, saved); }
  } sigpipe;
  auto handle = GitRepo::open(repo.root());
  ASSERT_TRUE(handle.read_blob("HEAD", "a.txt"));
  pid_t first = handle.batch_reader_pid();
  ::kill(first, SIGKILL);
  // Gives the kill time to take effect, so that the next request meets a dead child and not one
  // that could still answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto b = handle.read_blob("HEAD", "b.txt");  // answered by a one-off git show
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*b, "b\n");
  // The failed reader was dropped and not replaced during that call. The next read starts a new
  // one, which is why its pid differs further down, and the old child has been waited for.
  EXPECT_FALSE(handle.batch_reader_started());
  auto c = handle.read_blob("HEAD", "c.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "c\n");
  EXPECT_NE(handle.batch_reader_pid(), first);
  EXPECT_FALSE(own_children().contains(first));
}

TEST(BatchReader, CancelWhileWaitingKillsTheChild) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("files");
  FakeGit fake(
      "case \" $* \" in *\" cat-file \"*) echo $$ > \"$STATE/child\"; exec sleep 30;; esac\nexec \"$REAL_GIT\" \"$@\"\n");
  CancelToken token;
  GovernorHandle gov;
  {
    CancelTokenScope token_scope(token.flag());
    gov = new_resource_governor(ResourceLimits::unlimited(), 300);
  }
  pid_t child = -1;
  {
    // The handle lives inside this block, so the check after the block also covers what its
    // destructor does.
    GovernorScope scope(gov);
    auto handle = GitRepo::open(repo.root());
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      token.cancel();
    });
    auto t0 = Clock::now();
    // The fake cat-file records its pid and then becomes a sleep through exec, so the recorded pid
    // stays that of the batch child. It sends no reply, so just the cancel can end this read.
    auto r = handle.read_blob("HEAD", "a.txt");
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GitError::Kind::Cancelled);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(800));
    EXPECT_FALSE(handle.batch_reader_started());
    child = fake.read_pid("child");
    EXPECT_TRUE(stops_soon([&] { return group_alive(child); }));
  }
  EXPECT_FALSE(own_children().contains(child));
}

TEST(BatchReader, DroppingAHandleReapsOrKillsItsChild) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("files");
  pid_t pid;
  auto t0 = Clock::now();
  {
    auto handle = GitRepo::open(repo.root());
    ASSERT_TRUE(handle.read_blob("HEAD", "a.txt"));
    pid = handle.batch_reader_pid();
  }
  // The real cat-file leaves by itself once its input is closed, so dropping the handle takes well
  // under a second and needs no grace period.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_FALSE(own_children().contains(pid));

  // A child that ignores the end of its input is killed after the grace.
  FakeGit fake(
      "case \" $* \" in *\" cat-file \"*) trap '' TERM; echo $$ > \"$STATE/child\"; "
      "printf 'x blob 2\\nab\\n'; exec sleep 30;; esac\nexec \"$REAL_GIT\" \"$@\"\n");
  // The script ignores TERM, and an ignored signal stays ignored across exec, so the sleep does
  // not react to it either. Nor does it read its input, so closing that has no effect, and only a
  // kill that cannot be ignored ends it.
  t0 = Clock::now();
  {
    auto handle = GitRepo::open(repo.root());
    auto r = handle.read_blob("HEAD", "a.txt");
    ASSERT_TRUE(r) << r.error().display();
    // The script prints its reply before any request: a header with the size 2, two bytes and a
    // line feed. The read returns just those two bytes.
    EXPECT_EQ(*r, "ab");
    pid = handle.batch_reader_pid();
  }
  auto took = Clock::now() - t0;
  // At least 1.9 seconds shows that the child was given its time to leave, and less than 4 that
  // its 30 seconds were not waited out.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_FALSE(own_children().contains(pid));
  EXPECT_TRUE(stops_soon([&] { return group_alive(pid); }));
}

TEST(BatchReader, TimeoutWhileWaiting) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("files");
  FakeGit fake("case \" $* \" in *\" cat-file \"*) exec sleep 30;; esac\nexec \"$REAL_GIT\" \"$@\"\n");
  TimeoutScope timeout(1);
  auto handle = GitRepo::open(repo.root());
  auto r = handle.read_blob("HEAD", "a.txt");
  ASSERT_FALSE(r);
  // The run timeout covers a batch read as it does a single command, also with no governor in
  // force.
  EXPECT_EQ(r.error().display(), "timeout after 1s");
}

TEST(BatchReader, GitShowReportsTheSubcommand) {
  TempRepo repo;
  repo.write("a.txt", "caf\xE9\n");
  repo.commit("files");
  auto text = git_show_text(repo.root(), "HEAD", "a.txt");
  ASSERT_TRUE(text);
  // The byte E9 is no valid UTF-8 where it stands, so the text form shows the replacement
  // character in its place, encoded as EF BF BD.
  EXPECT_EQ(*text, "caf\xEF\xBF\xBD\n");
  auto missing = git_show(repo.root(), "HEAD", "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("git show failed: fatal:")) << missing.error().display();
}

TEST(BatchReader, NamesWithControlCharactersAreShownAsObjectNamesOnly) {
  // A line feed in a name cannot cross the batch protocol, so the read
  // falls back to one show of the object name; a leading dash stays a name.
  TempRepo repo;
  repo.write("-p\nname.py", "import os\n");
  repo.commit("files");
  auto handle = GitRepo::open(repo.root());
  auto r = handle.read_blob("HEAD", "-p\nname.py");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "import os\n");
}

// ---------------------------------------------------------------------------
// Diff listings

TEST(DiffCommand, ValidatesRangesAndFilters) {
  auto with = git_diff_command({"--name-only"}, std::string("main..feature"), {"src", "docs"});
  ASSERT_TRUE(with);
  // The fixed options outrank the user's configuration, which could otherwise add colour, run an
  // external diff or a text conversion, change the a/ and b/ prefixes or join nearby hunks. The
  // parsers of the diff output depend on this one form.
  EXPECT_EQ(*with, (std::vector<std::string>{"diff", "--no-textconv", "--no-ext-diff", "--no-color", "--src-prefix=a/",
                                             "--dst-prefix=b/", "--inter-hunk-context=0", "--name-only",
                                             "--end-of-options", "main..feature", "--", "src", "docs"}));
  auto without = git_diff_command({}, std::nullopt, {});
  ASSERT_TRUE(without);
  // With neither a range nor filters, neither end marker is added.
  EXPECT_EQ(without->back(), "--inter-hunk-context=0");
  // A range without filters still ends the revisions: git never reads it as a path.
  auto range_only = git_diff_command({}, std::string("a...b"), {});
  ASSERT_TRUE(range_only);
  EXPECT_EQ(std::vector<std::string>(range_only->end() - 3, range_only->end()),
            (std::vector<std::string>{"--end-of-options", "a...b", "--"}));
  // Each side of a range is checked, so "a..-b" is refused for its right side although the text as
  // a whole starts well. An empty range is refused as well; no range at all is passed as nullopt.
  for (std::string bad : {"-x", ".x", "/x", "a b", "", "a..-b"}) {
    auto r = git_diff_command({}, bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), GitError::invalid_range(bad));
  }
  auto path = git_diff_command({}, std::nullopt, {"../x"});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind(), GitError::Kind::InvalidPath);
}

TEST(DiffParsing, UnquotesGitPaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"dir/caf\\303\\251.txt\"", "dir/caf\u00e9.txt"},
      {"\"a\\qb\"", "a\\qb"},
      // A byte that is no UTF-8 stays that byte: the name must name the file.
      {"\"\\377\\376x.py\"", "\xFF\xFEx.py"},
      {"\"", "\""},
      {"plain", "plain"},
      {"\"tab\\there\\\"q\\\\\"", "tab\there\"q\\"},
      {"\"end\\\"", "end\\"},
  };
  // The octal escapes stand for bytes: \303\251 is C3 A9, the UTF-8 form of one accented letter.
  // An unknown escape keeps its backslash, and text without both quotes comes back unchanged. In
  // the last case the final quote closes the name although a backslash stands before it, and that
  // backslash is kept.
  for (const auto& c : cases) EXPECT_EQ(unquote_git_path(c.in), c.want) << c.in;
}

TEST(DiffParsing, FileHeadersStayInsideTheRoot) {
  TempDir outside;
  TempRepo repo;
  fs::create_symlink(outside.path(), fs::path(repo.root()) / "link");
  fs::path root = repo.root();
  auto h = parse_diff_file_header("+++ b/src/a.py", root);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->side, DiffSide::New);
  EXPECT_EQ(h->path, repo.root() + "/src/a.py");
  auto dev = parse_diff_file_header("--- /dev/null", root);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->side, DiffSide::Old);
  // /dev/null marks the side on which the file does not exist. The header is still recognised,
  // with a side but no path.
  EXPECT_FALSE(dev->path);
  auto quoted = parse_diff_file_header("+++ \"b/dir/caf\\303\\251.txt\"", root);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->path, repo.root() + "/dir/caf\u00e9.txt");
  // Only git's own tab after a name holding a space is cut; the name's white
  // space and leading dots are its own.
  struct Named {
    std::string line, rel;
  } named[] = {
      {"+++ b/ lead.py\t", " lead.py"},
      {"--- a/trail.py \t", "trail.py "},
      {"+++ b/ d/x.py\t", " d/x.py"},
      {"+++ b/..hidden.py", "..hidden.py"},
      {"+++ b/.../y.py", ".../y.py"},
      {"+++ \"b/ t\\tab \"\t", " t\tab "},
      {"+++ \"b/\\377\\376invalid.py\"", "\xFF\xFEinvalid.py"},
  };
  for (const auto& n : named) {
    auto got = parse_diff_file_header(n.line, root);
    ASSERT_TRUE(got) << n.line;
    EXPECT_EQ(got->path, repo.root() + "/" + n.rel) << n.line;
  }
  // The repository's link leads to this directory, so "link/secret" names a real file outside the
  // root. A check of the text alone would let it pass; it takes resolving the link to refuse it.
  outside.write("secret", "s\n");
  for (std::string bad : {"+++ b/../x", "+++ b//etc/passwd", "+++ b/link/secret", "@@ -1 +1 @@", "index 123"})
    EXPECT_FALSE(parse_diff_file_header(bad, root)) << bad;
  EXPECT_EQ(repo_path_checked(root, "/etc/passwd"), std::nullopt);
  // The file need not exist, since a diff also names files that have been deleted.
  EXPECT_EQ(repo_path_checked(root, "missing/file"), repo.root() + "/missing/file");
}

TEST(DiffParsing, ZeroContextHunks) {
  fs::path root = "/repo";
  std::string diff =
      "@@ -1 +1 @@\n"  // before any header: nothing
      "diff --git a/f b/f\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ b/f\n"
      "@@ -0,0 +1,3 @@\n"
      "+a\n+b\n+c\n"
      "diff --git a/g b/g\n"
      "--- a/g\n"
      "+++ /dev/null\n"
      "@@ -12,2 +11,0 @@\n"
      "diff --git a/h b/h\n"
      "--- a/h\r\n"
      "+++ b/h\r\n"
      "@@ -7 +7 @@ context\r\n"
      "@@ -1,99999999999 +1 @@\n"
      "diff --git a/../x b/../x\n"
      "--- a/../x\n"
      "+++ b/../x\n"
      "@@ -1 +1 @@\n";
  auto hunks = parse_unified0(diff, root);
  // Three of the six hunks remain. The one before any header has no path, the one with the count
  // 99999999999 is dropped because its number is too large, and the last one's path climbs out of
  // the root. A dropped hunk does not stop the ones after it.
  ASSERT_EQ(hunks.size(), 3u);
  EXPECT_EQ(*hunks[0].path, "/repo/f");
  EXPECT_EQ(std::tuple(hunks[0].old_start, hunks[0].old_count, hunks[0].new_start, hunks[0].new_count),
            std::tuple(0u, 0u, 1u, 3u));
  // The new side of g is /dev/null, so the path comes from the old side.
  EXPECT_EQ(*hunks[1].path, "/repo/g");
  EXPECT_EQ(std::tuple(hunks[1].old_start, hunks[1].old_count, hunks[1].new_start, hunks[1].new_count),
            std::tuple(12u, 2u, 11u, 0u));
  EXPECT_EQ(*hunks[2].path, "/repo/h");
  // A count that is left out means 1, so "-7 +7" reads as one line on each side. The carriage
  // returns at the ends of the header lines do not become part of the path.
  EXPECT_EQ(std::tuple(hunks[2].old_start, hunks[2].old_count, hunks[2].new_start, hunks[2].new_count),
            std::tuple(7u, 1u, 7u, 1u));
}

// The rows of a hunk list, for comparing two.
std::vector<std::string> zero_context_rows(const std::vector<ChangedHunk>& hunks) {
  std::vector<std::string> rows;
  for (const ChangedHunk& h : hunks)
    rows.push_back(*h.path + " -" + std::to_string(h.old_start) + "," + std::to_string(h.old_count) + " +" +
                   std::to_string(h.new_start) + "," + std::to_string(h.new_count));
  return rows;
}

// Read off the patch, the hunks are the zero-context listing's, whatever
// the change: runs at a file's top and end, a new, emptied or deleted file,
// no newline at the end, CRLF lines, binary and mode-only changes, names git
// quotes, changed lines that read as file headers (which the zero-context
// reader takes for headers, so later hunks move to their path), empty
// context lines printed bare, either way round and in the working tree.
// A patch that renames or copies gives none.
TEST(DiffParsing, ZeroContextHunksReadOffThePatch) {
  TempRepo repo;
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  repo.write("a.txt", ten);
  repo.write("c.txt", "gone\n");
  // Once the second line is removed, the patch shows it as "--- a/zz.txt", just like a file
  // header. The line added in its place further down shows as "+++ b/elsewhere.txt".
  repo.write("d.txt", "keep\n-- a/zz.txt\nmid\n\nmore\n\nend\n");
  // The length keeps the NUL inside the content, and the NUL is what makes git treat the file as
  // binary.
  repo.write("e.bin", std::string("bin\0ary", 7));
  repo.write("f.sh", "echo\n");
  repo.write("g.txt", "one\r\ntwo\r\nthree\r\n");
  repo.write("h.txt", "");
  repo.write("i.txt", "full\n");
  repo.write("sp ace \"q\".txt", "x\ny\n");
  const std::string base = repo.commit("base");
  repo.write("a.txt", "LINE 1\nline 2\nline 3\nnew 3a\nline 4\nline 5\nline 7\nline 8\nline 9\nline 10\nadded");
  repo.remove("c.txt");
  repo.write("b.txt", "new\nfile\n");
  repo.write("d.txt", "keep\n++ b/elsewhere.txt\nmid\n\nmore\n\nEND\n");
  repo.write("e.bin", std::string("bin\0ARY", 7));
  fs::permissions(fs::path(repo.root()) / "f.sh", fs::perms::owner_exec, fs::perm_options::add);
  repo.write("g.txt", "one\r\nTWO\r\nthree\r\n");
  repo.write("h.txt", "now\n");
  repo.write("i.txt", "");
  repo.write("sp ace \"q\".txt", "x\nY\n");
  const std::string head = repo.commit("edits");
  // Left uncommitted, so that the two ranges that read the working tree have something to show
  // beyond the commits.
  repo.write("a.txt", "line 0\n" + ten);
  const fs::path root = repo.root();
  for (const char* bare : {"false", "true"}) {
    repo.git({"config", "diff.suppressBlankEmpty", bare});
    // The change forwards, the same change backwards, the base against the working tree, and HEAD
    // against the working tree.
    for (const std::optional<std::string>& range :
         {std::optional<std::string>(base + ".." + head), std::optional<std::string>(head + ".." + base),
          std::optional<std::string>(base), std::optional<std::string>()}) {
      SCOPED_TRACE(range.value_or("the working tree") + (std::string(bare) == "true" ? ", bare blank lines" : ""));
      auto patch = git_diff_unified3(root, range, {});
      auto zero = git_diff_unified0(root, range, {});
      ASSERT_TRUE(patch && zero);
      auto read = unified0_hunks_of_patch(*patch, root);
      ASSERT_TRUE(read);
      // Compared as text rows, so a mismatch prints as readable paths and numbers.
      EXPECT_EQ(zero_context_rows(*read), zero_context_rows(*zero));
    }
  }
  // The header-like changed line of d.txt moved its later hunk to its path.
  const auto rows = zero_context_rows(*git_diff_unified0(root, base + ".." + head, {}));
  // Makes sure that the awkward case was really among those compared above; without it the
  // equality would prove less than it seems to.
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const std::string& r) { return r.find("/elsewhere.txt -") != std::string::npos; }));

  repo.write("a.txt", ten);
  repo.commit("back");
  repo.git({"mv", "a.txt", "moved.txt"});
  repo.write("copy.txt", ten + "copied\n");
  const std::string moved = repo.commit("move and copy");
  for (const char* renames : {"true", "copies"}) {
    repo.git({"config", "diff.renames", renames});
    auto patch = git_diff_unified3(root, moved + "~1.." + moved, {});
    ASSERT_TRUE(patch);
    EXPECT_FALSE(unified0_hunks_of_patch(*patch, root)) << renames;
  }
}

TEST(DiffParsing, RenameRecords) {
  // The length is given because of the NULs. Fields come in threes: score, old name, new name. The
  // middle record has an empty old name and is left out, but its three fields are still used up,
  // so the third record is read correctly.
  auto pairs = parse_rename_records(std::string("R100\0old\0new\0R087\0\0new2\0R050\0a\0b\0", 33));
  EXPECT_EQ(pairs, (std::vector<RenamePair>{{"old", "new"}, {"a", "b"}}));
  EXPECT_TRUE(parse_rename_records("").empty());
  EXPECT_TRUE(next_plain_relative_path("a/../b"));
  EXPECT_FALSE(next_plain_relative_path("../b"));
  EXPECT_FALSE(next_plain_relative_path("a/../../b"));
  EXPECT_FALSE(next_plain_relative_path("/b"));
}

TEST(DiffListings, AgainstARealRepository) {
  TempRepo repo;
  // Makes git print names beyond ASCII in quotes with octal escapes, so the listings have to undo
  // the quoting to give the real paths.
  repo.git({"config", "core.quotePath", "true"});
  repo.write("keep.txt", "1\n2\n3\n");
  repo.write("gone.txt", "bye\n");
  repo.write("old_name.py", "def f():\n    return 1\n\n# a long enough body to be a rename\n");
  repo.commit("base");
  repo.write("keep.txt", "1\nTWO\n3\nfour\n");
  repo.remove("gone.txt");
  repo.remove("old_name.py");
  repo.write("new_name.py", "def f():\n    return 1\n\n# a long enough body to be a rename\n");
  repo.write("caf\u00e9 dir/\u00fcber.txt", "new\n");
  repo.commit("change");
  fs::path root = repo.root();
  std::string r = "HEAD~1..HEAD";

  auto hunks = git_diff_unified0(root, r, {});
  ASSERT_TRUE(hunks) << hunks.error().display();
  std::vector<std::string> got;
  for (const auto& h : *hunks)
    got.push_back(relative_path_string(root, *h.path) + ":" + std::to_string(h.old_start) + "," +
                  std::to_string(h.old_count) + "+" + std::to_string(h.new_start) + "," + std::to_string(h.new_count));
  EXPECT_EQ(got, (std::vector<std::string>{"caf\u00e9 dir/\u00fcber.txt:0,0+1,1", "gone.txt:1,1+0,0",
                                           "keep.txt:2,1+2,1", "keep.txt:3,0+4,1"}));

  auto renames = git_diff_renames(root, r, {});
  ASSERT_TRUE(renames);
  EXPECT_EQ(*renames, (std::vector<RenamePair>{{"old_name.py", "new_name.py"}}));
  // Gives the old names as absolute paths, for paths that are gone under that name although their
  // content lives on.
  auto old_side = renamed_paths_under_root(root, r, {});
  ASSERT_TRUE(old_side);
  EXPECT_EQ(*old_side, (std::unordered_set<std::string>{repo.root() + "/old_name.py"}));

  auto names = git_diff_name_only(root, r, {});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{repo.root() + "/caf\u00e9 dir/\u00fcber.txt", repo.root() + "/gone.txt",
                                              repo.root() + "/keep.txt", repo.root() + "/new_name.py"}));
  auto deleted = git_diff_deleted(root, r, {});
  ASSERT_TRUE(deleted);
  // The old name of the renamed file is missing here on purpose: a rename does not count as a
  // deletion.
  EXPECT_EQ(*deleted, (std::unordered_set<std::string>{repo.root() + "/gone.txt"}));

  auto filtered = git_diff_name_only(root, r, {"keep.txt"});
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, (std::vector<std::string>{repo.root() + "/keep.txt"}));

  auto patch = git_diff_unified3(root, r, {"keep.txt"});
  ASSERT_TRUE(patch);
  EXPECT_NE(patch->find("+TWO"), std::string::npos);

  // Working tree against HEAD: nothing changed yet, then one edit.
  auto clean = git_diff_unified0(root, std::nullopt, {});
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->empty());
  repo.write("keep.txt", "1\nTWO\n3\nfour\nfive\n");
  auto dirty = git_diff_unified0(root, std::nullopt, {});
  ASSERT_TRUE(dirty);
  ASSERT_EQ(dirty->size(), 1u);
  EXPECT_EQ((*dirty)[0].new_start, 5u);

  auto unknown = git_diff_unified0(root, std::string("nope..HEAD"), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), GitError::Kind::CommandFailed);
}

// ---------------------------------------------------------------------------
// Commit history

TEST(History, MessagesAreCappedInCountAndLength) {
  TempRepo repo;
  repo.write("a.txt", "0\n");
  std::string base = repo.commit("base");
  for (int i = 1; i <= 25; ++i) repo.git({"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)});
  auto msgs = git_commit_messages(repo.root(), base, "HEAD");
  // 25 commits were made after the base and the list stops at 20, newest first, so it runs from 25
  // down to 6. The plain count below has no such cap and gives 25.
  ASSERT_EQ(msgs.size(), 20u);
  EXPECT_EQ(msgs.front(), "commit 25");
  EXPECT_EQ(msgs.back(), "commit 6");
  EXPECT_EQ(git_rev_list_count(RangeSides{base, "HEAD"}, repo.root()), 25u);
  EXPECT_EQ(git_rev_list_count(RangeSides{"HEAD", "HEAD"}, repo.root()), 0u);
  EXPECT_EQ(git_rev_list_count(std::nullopt, repo.root()), 0u);
  // A side that looks like an option gives zero or an empty answer and no error, so a caller
  // cannot tell it from an empty range.
  EXPECT_EQ(git_rev_list_count(RangeSides{"-x", "HEAD"}, repo.root()), 0u);
  EXPECT_TRUE(git_commit_messages(repo.root(), "-x", "HEAD").empty());
  EXPECT_EQ(last_commit_message(repo.root(), "HEAD"), "commit 25");
  EXPECT_EQ(last_commit_message(repo.root(), "-HEAD"), "");
  EXPECT_EQ(last_commit_message(repo.root(), "nope"), "");

  repo.git({"commit", "-q", "--allow-empty", "-m", "subject", "-m", "body line"});
  // The two readers join the parts differently: here the subject and the body are separated by one
  // line feed, while the list below keeps the blank line. The commit with an empty message adds no
  // entry to that list.
  EXPECT_EQ(last_commit_message(repo.root(), "HEAD"), "subject\nbody line");
  repo.git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  auto with_empty = git_commit_messages(repo.root(), "HEAD~2", "HEAD");
  EXPECT_EQ(with_empty, (std::vector<std::string>{"subject\n\nbody line"}));
}

// The one log behind a change's header answers each question as the command
// of its own does: under and over the count cap, a subject over two lines, an
// empty message, bytes that are not UTF-8, a head that does not lead the log
// or is no commit id, an empty range and arguments git must not see.
TEST(History, RangeHistoryAnswersAsItsThreeCommands) {
  TempRepo repo;
  repo.write("a.txt", "0\n");
  const std::string base = repo.commit("base");
  repo.git({"commit", "-q", "--allow-empty", "-m", "first line  \nstill the subject", "-m", "body\n\n"});
  const std::string two_lines = repo.head();
  repo.git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  const std::string empty = repo.head();
  // The second part of this message holds the byte 1E, which separates the records of the log, so
  // the message is cut there. The combined log has to cut it in the same way as the separate
  // command does.
  repo.git({"commit", "-q", "--allow-empty", "-m", "caf\xe9 \xff\xfe", "-m", "\x1e split"});
  const std::string few = repo.head();
  for (int i = 1; i <= 25; ++i) repo.git({"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)});
  const std::string head = repo.head();
  // HEAD~19, HEAD~20 and HEAD~21 give one commit below the cap of 20, exactly 20, and one above
  // it.
  const std::vector<RangeSides> ranges = {
      {base, two_lines}, {base, empty},  {base, few},       {base, head},      {few, head},
      {head, base},      {head, head},   {"HEAD~19", head}, {"HEAD~20", head}, {"HEAD~21", head},
      {base, "HEAD"},    {"-x", head},   {base, "nope"},    {"nope", head}};
  for (const RangeSides& range : ranges) {
    for (bool head_message : {false, true}) {
      SCOPED_TRACE(range.base + ".." + range.head + (head_message ? " with the head message" : ""));
      const RangeHistory h = git_range_history(repo.root(), range, head_message);
      // The separate functions serve as the reference. The head's message is filled in only when
      // it was asked for and is otherwise empty.
      EXPECT_EQ(h.count, git_rev_list_count(range, repo.root()));
      EXPECT_EQ(h.messages, git_commit_messages(repo.root(), range.base, range.head));
      EXPECT_EQ(h.head_message, head_message ? last_commit_message(repo.root(), range.head) : "");
    }
  }
}

TEST(History, LongMessagesAreCutOnCharacters) {
  std::string space_at_2000 = std::string(1999, 'a') + " " + std::string(500, 'b');
  std::string exact = std::string(1998, 'c') + "\u00e9\u00e9";  // 2000 characters, 2002 bytes
  std::string longer = std::string(2000, 'd') + "\u00e9";
  // The byte 1E ends a record and the line feed after it belongs to the format. The empty record
  // in the middle is dropped, which is why three messages come out.
  auto msgs = split_commit_messages(space_at_2000 + "\x1e\n" + exact + "\x1e\n\n\x1e" + longer + "\x1e\n");
  ASSERT_EQ(msgs.size(), 3u);
  // Cutting at 2000 characters leaves the space at the end; it is removed before the ellipsis is
  // added, so 1999 letters remain.
  EXPECT_EQ(msgs[0], std::string(1999, 'a') + "\u2026");
  EXPECT_EQ(msgs[1], exact);
  // This message has 2001 characters, one too many. The limit counts characters and not bytes, so
  // the message before it, with 2000 characters in 2002 bytes, stays whole.
  EXPECT_EQ(msgs[2], std::string(2000, 'd') + "\u2026");
}

// ---------------------------------------------------------------------------
// Grep and tree listings

TEST(Grep, ParsesAndStripsTreePrefixes) {
  // The NULs are written with three octal digits because a digit follows: \00012 is a NUL and then
  // "12", while \012 would be a line feed.
  std::string out = std::string("src/a.kt\00012\0fun main()\n", 24) + std::string("src/a.kt\0x\0text\n", 17) +
                    "no nul here\n" + std::string("HEAD:src/b.kt\0003\0val b\r\n", 24);
  auto matches = parse_grep_output(out, std::string("HEAD"));
  // The tree's name and its colon are cut from the path, the carriage return from the text, and
  // the line without a NUL gives no match.
  EXPECT_EQ(matches, (std::vector<GrepMatch>{{"src/a.kt", 12, "fun main()"}, {"src/b.kt", 3, "val b"}}));
}

TEST(Grep, RealRepositoryWithWithheldFiles) {
  TempRepo repo;
  repo.write("src/a.py", "def target():\n    pass\n");
  repo.write("src/b.py", "target()\n");
  repo.write("secret.pem", "target\n");
  repo.write("hidden/c.py", "target()\n");
  repo.write(".vornask/ignore", "hidden/\n");
  repo.commit("files");
  auto before = our_temp_files();

  // The empty pattern beside "target" is dropped, and just the lines that hold the word are found.
  auto fixed = git_grep_fixed(repo.root(), {"", "target"}, std::nullopt);
  ASSERT_TRUE(fixed) << fixed.error().display();
  std::vector<std::string> paths;
  for (const auto& m : fixed->matches) paths.push_back(m.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"src/a.py", "src/b.py"}));
  // Files that matched but may not be shown are listed by name, without their text. secret.pem is
  // among them although no rule in this repository mentions it.
  EXPECT_EQ(fixed->withheld, (std::vector<std::string>{"hidden/c.py", "secret.pem"}));

  auto tree = git_grep_fixed(repo.root(), {"target"}, std::string("HEAD"));
  ASSERT_TRUE(tree);
  ASSERT_FALSE(tree->matches.empty());
  EXPECT_EQ(tree->matches[0].path, "src/a.py");
  // A tree text shaped like an option is refused before any git child.
  EXPECT_FALSE(git_grep_fixed(repo.root(), {"target"}, std::string("--open-files-in-pager=touch x")));

  auto none = git_grep_fixed(repo.root(), {"no-such-words"}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches.empty());
  EXPECT_TRUE(git_grep_fixed(repo.root(), {}, std::nullopt)->matches.empty());

  // Written after the searches above and left out of git. The word search finds it all the same,
  // so it reads untracked files too.
  repo.write("untracked.py", "target = 1\n");
  auto words = git_grep_fixed_word(repo.root(), "target", {});
  ASSERT_TRUE(words) << words.error().display();
  EXPECT_EQ(words->paths, (std::vector<std::string>{repo.root() + "/src/a.py", repo.root() + "/src/b.py",
                                                    repo.root() + "/untracked.py"}));
  // Within one result the two lists differ in form: the found paths are absolute and the withheld
  // ones relative to the root.
  EXPECT_EQ(words->withheld, (std::vector<std::string>{"hidden/c.py", "secret.pem"}));
  auto filtered = git_grep_fixed_word(repo.root(), "target", {"src/b.py"});
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->paths, (std::vector<std::string>{repo.root() + "/src/b.py"}));
  auto bad_filter = git_grep_fixed_word(repo.root(), "target", {"../x"});
  ASSERT_FALSE(bad_filter);
  EXPECT_EQ(bad_filter.error().kind(), GitError::Kind::InvalidPath);
  EXPECT_EQ(our_temp_files(), before);
}

TEST(Grep, PatternFilesAreRemovedWithTheirArguments) {
  // Kept outside the block so that the path can still be checked once the arguments, which own the
  // file, are gone.
  std::optional<fs::path> file;
  {
    auto args = grep_pattern_args({"", "a", "b"});
    ASSERT_TRUE(args.file());
    file = args.file();
    EXPECT_EQ(args.args(), (std::vector<std::string>{"-f", file->string()}));
    std::ifstream in(*file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The empty pattern is left out, and no line feed follows the last one.
    EXPECT_EQ(content, "a\nb");
  }
  EXPECT_FALSE(fs::exists(*file));
}

TEST(TreeListing, RecordsAndSnapshots) {
  fs::path root = "/repo";
  auto blob = next_ls_tree_entry("100644 blob 0123abcd     345\tsrc/a.py", root);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->path, "/repo/src/a.py");
  EXPECT_EQ(blob->object_id, "0123abcd");
  EXPECT_EQ(blob->size, 345u);
  // The mode decides: 120000 is a symbolic link and 160000 a submodule, and neither is a file to
  // be read. The two records after these are malformed, one without the tab before the path and
  // one without a size.
  EXPECT_FALSE(next_ls_tree_entry("120000 blob 0123abcd 7\tlink", root));
  EXPECT_FALSE(next_ls_tree_entry("160000 commit 0123abcd -\tsub", root));
  EXPECT_FALSE(next_ls_tree_entry("100644 blob 0123abcd 7 no tab", root));
  EXPECT_FALSE(next_ls_tree_entry("100644 blob\tshort", root));
  // Without -l a record has no size; a link is still a blob of the tree.
  auto link = parse_ls_tree_record("120000 blob 0123abcd\tlink");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->link());
  EXPECT_EQ(link->path, "link");
  EXPECT_FALSE(link->size);

  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("dir/b.txt", "bb\n");
  fs::create_symlink("a.txt", fs::path(repo.root()) / "link");
  repo.commit("one");
  repo.write("c.txt", "new\n");
  repo.write(".gitignore", "*.log\n");
  repo.write("x.log", "ignored\n");

  auto no_snapshot = git_ls_tree(nullptr, {});
  ASSERT_TRUE(no_snapshot);
  // The result has two layers. The outer one says whether the call worked, the inner one whether
  // there was a snapshot to list. Without a snapshot the call succeeds and holds nothing, and
  // callers have to check both.
  EXPECT_FALSE(*no_snapshot);
  auto snap = SourceSnapshot::make(repo.root(), "HEAD");
  auto entries = git_ls_tree(snap, {});
  ASSERT_TRUE(entries);
  ASSERT_TRUE(*entries);
  // The commit holds three entries, and the link is left out, which leaves the two files.
  ASSERT_EQ((*entries)->size(), 2u);
  EXPECT_EQ((**entries)[1].path, repo.root() + "/dir/b.txt");
  EXPECT_EQ((**entries)[1].size, 3u);
  auto filtered = git_ls_tree(snap, {"dir"});
  ASSERT_TRUE(filtered);
  EXPECT_EQ((*filtered)->size(), 1u);
  // The listing without sizes names the same blobs, the link left out.
  auto ids = git_ls_tree_ids(snap);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(*ids);
  ASSERT_EQ((*ids)->size(), (*entries)->size());
  for (std::size_t i = 0; i < (*ids)->size(); ++i) {
    EXPECT_EQ((**ids)[i].path, (**entries)[i].path);
    EXPECT_EQ((**ids)[i].object_id, (**entries)[i].object_id);
  }
  EXPECT_FALSE(*git_ls_tree_ids(nullptr));
  // A snapshot listed first without sizes still gives them to the walk.
  auto fresh = SourceSnapshot::make(repo.root(), "HEAD");
  ASSERT_TRUE(git_ls_tree_ids(fresh));
  auto sized = git_ls_tree(fresh, {});
  ASSERT_TRUE(sized && *sized);
  ASSERT_EQ((*sized)->size(), 2u);
  EXPECT_EQ((**sized)[1].size, 3u);
  EXPECT_FALSE(git_ls_tree_ids(SourceSnapshot::make(repo.root(), "nope")));

  auto snap_files = git_ls_files(snap, repo.root());
  ASSERT_TRUE(snap_files);
  EXPECT_EQ(*snap_files, (std::vector<std::string>{"a.txt", "dir/b.txt"}));
  auto work_files = git_ls_files(nullptr, repo.root());
  ASSERT_TRUE(work_files);
  std::set<std::string> got(work_files->begin(), work_files->end());
  // The working tree's listing includes c.txt, which is untracked, and the link, which the
  // snapshot's listing leaves out. x.log is missing because .gitignore covers it.
  EXPECT_EQ(got, (std::set<std::string>{".gitignore", "a.txt", "c.txt", "dir/b.txt", "link"}));
  auto bad = git_ls_tree(SourceSnapshot::make(repo.root(), "nope"), {});
  EXPECT_FALSE(bad);
}

// ---------------------------------------------------------------------------
// Ignore query

TEST(IgnoreQuery, RebasesPatternsToTheRoot) {
  EXPECT_EQ(rebase_ignore_patterns("*.pem\n", ""), (std::vector<std::string>{"*.pem"}));
  EXPECT_EQ(rebase_ignore_patterns("*.pem\n/secrets\nconf/keys\nbuild/\n!keep.pem\n", "sub"),
            (std::vector<std::string>{"sub/**/*.pem", "sub/secrets", "sub/conf/keys", "sub/**/build/",
                                      "!sub/**/keep.pem"}));
  // At the root a slash in the middle already ties the pattern there, and the leading slash says
  // so openly.
  EXPECT_EQ(rebase_ignore_patterns("a/b", ""), (std::vector<std::string>{"/a/b"}));
  // A line is a comment only if the # is its very first character, so the second line stays a
  // pattern with its leading spaces. Trailing white space and blank lines go.
  EXPECT_EQ(rebase_ignore_patterns("# comment\n  # pattern\ndist   \r\n\n   \n", ""),
            (std::vector<std::string>{"  # pattern", "dist"}));
}

TEST(IgnoreQuery, NestedIgnoreFilesWithNegations) {
  TempRepo repo;
  repo.write(".vornask/ignore", "*.pem\n");
  repo.write("sub/.vornask/ignore", "*.pem\n/secrets\nconf/keys\nbuild/\n!keep.pem\n");
  repo.write(".gitignore", "logs/*.log\nbuild/\n");
  repo.commit("ignores");
  repo.write("build/gen.c", "int x;\n");
  auto before = our_temp_files();
  std::vector<std::string> q = {"certs/server.pem", "sub/a/keep.pem", "sub/a/x.pem", "sub/secrets",
                                "sub/conf/keys",    "sub/x/build/out", "src/main.py", "logs/app.log",
                                "build/gen.c"};
  auto withheld = check_ignored_paths(repo.root(), q, false);
  // sub/a/keep.pem is missing here: the root's rule matches it, but the nested file's negation
  // comes later and wins, for paths below sub alone.
  EXPECT_EQ(withheld, (std::unordered_set<std::string>{"certs/server.pem", "sub/a/x.pem", "sub/secrets",
                                                       "sub/conf/keys", "sub/x/build/out", "logs/app.log",
                                                       "build/gen.c"}));
  // From a git listing, a path ignored only through its ignored directory is
  // not counted again; the program's own patterns count whatever the flag.
  auto listed = check_ignored_paths(repo.root(), q, true);
  // This path is matched by a pattern for the file itself and not through an ignored directory, so
  // the flag does not change its answer.
  EXPECT_TRUE(listed.contains("logs/app.log"));
  EXPECT_FALSE(listed.contains("build/gen.c"));
  EXPECT_TRUE(listed.contains("sub/x/build/out"));
  EXPECT_TRUE(listed.contains("certs/server.pem"));
  EXPECT_TRUE(check_ignored_paths(repo.root(), {}, false).empty());
  EXPECT_EQ(our_temp_files(), before);
}

TEST(IgnoreQuery, UntrackedIgnoreFileThatGitIgnoresDoesNotApply) {
  TempRepo repo;
  repo.write(".gitignore", "private/\n");
  repo.write("private/.vornask/ignore", "*\n");
  repo.write("other/.vornask/ignore", "*.txt\n");  // untracked, not ignored: applies
  repo.commit("base");
  // Takes the file out of git's index but leaves it on disk, so it becomes untracked without being
  // ignored.
  repo.git({"rm", "-q", "--cached", "other/.vornask/ignore"});
  auto withheld = ignored_path_set(repo.root(), {"private/../a.py", "other/x.txt", "a.py"});
  EXPECT_EQ(withheld, (std::unordered_set<std::string>{"other/x.txt"}));
}

TEST(IgnoreQuery, InvalidIgnoreFileWithholdsEverything) {
  TempRepo repo;
  repo.write(".vornask/ignore", "bad \xff\xfe\n");
  repo.commit("bad");
  auto withheld = ignored_path_set(repo.root(), {"a.py", "b.py"});
  // The file is not valid UTF-8, so its rules cannot be known. Withholding each path asked about
  // is the answer that reveals nothing by mistake.
  EXPECT_EQ(withheld, (std::unordered_set<std::string>{"a.py", "b.py"}));
}

TEST(IgnoreQuery, UsersOwnExcludesFileStaysInEffect) {
  TempRepo repo;
  TempDir config;
  config.write("excludes", "*.swp\n");
  repo.git({"config", "core.excludesFile", config.path() + "/excludes"});
  repo.write(".vornask/ignore", "*.pem\n");
  repo.commit("ignores");
  auto withheld = check_ignored_paths(repo.root(), {"a.swp", "b.pem", "c.py"}, true);
  // Both sources must count at once: *.swp comes from the user's own excludes file and *.pem from
  // the repository's rules.
  EXPECT_EQ(withheld, (std::unordered_set<std::string>{"a.swp", "b.pem"}));
}

TEST(IgnoreQuery, OutsideARepositoryThroughAScratchRepository) {
  TempDir dir;
  dir.write(".gitignore", "*.log\n");
  dir.write(".vornask/ignore", "secret/\n");
  TempRepo users;
  // An inherited GIT_DIR must not redirect the scratch repository's init.
  setenv("GIT_DIR", (users.root() + "/.git").c_str(), 1);
  auto before = our_temp_files();
  auto withheld = ignored_path_set(dir.path(), {"app.log", "secret/x.py", "main.py"});
  unsetenv("GIT_DIR");
  // One path is matched by the directory's .gitignore and the other by its own ignore file, so
  // both kinds of rule work without a repository.
  EXPECT_EQ(withheld, (std::unordered_set<std::string>{"app.log", "secret/x.py"}));
  EXPECT_EQ(our_temp_files(), before);
}

TEST(IgnoreQuery, FailsClosedWhenNothingCanBeEvaluated) {
  TempDir dir;
  dir.write(".gitignore", "*.log\n");
  std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", (dir.path() + "/no/such/dir").c_str(), 1);
  // With TMPDIR naming a directory that does not exist, no scratch repository can be made, so the
  // rules cannot be evaluated. Even main.py, which no rule matches, is then withheld.
  auto withheld = ignored_path_set(dir.path(), {"app.log", "main.py"});
  // An unset variable and an empty one are different, so the variable is removed again if it had
  // no value before.
  if (saved.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(withheld, (std::unordered_set<std::string>{"app.log", "main.py"}));

  // git missing: the repository test fails and everything is withheld.
  TempDir empty;
  std::string path = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  auto no_git = ignored_path_set(dir.path(), {"main.py"});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(no_git, (std::unordered_set<std::string>{"main.py"}));
}

TEST(IgnoreQuery, ConcurrentQueriesShareNothing) {
  TempRepo repo;
  repo.write(".vornask/ignore", "*.pem\n");
  repo.commit("ignores");
  auto before = our_temp_files();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto w = ignored_path_set(repo.root(), {"a.pem", "b.py"});
        if (w == std::unordered_set<std::string>{"a.pem"}) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // Eight threads with three queries each make 24 right answers. The temporary files are compared
  // after the joins, when no query can still hold one.
  EXPECT_EQ(good.load(), 24);
  EXPECT_EQ(our_temp_files(), before);
}

TEST(IgnoreQuery, WorkBesideARunKeepsTheRunsReadingOfTheRules) {
  TempRepo repo;
  repo.write(".vornask/ignore", "*.pem\n");
  repo.commit("ignores");
  IgnoreRulesScope scope(repo.root());
  scope.root_is_repository();
  // The checks on children count how far this number moves, so nothing else in the process may
  // start one between the two readings.
  const std::uint64_t before_prime = child_processes_started();
  scope.prime();
  // The root is known to be a repository: only the ignore files are listed.
  EXPECT_EQ(child_processes_started() - before_prime, 1u);
  // Rules changed after the run read them do not reach its checks, on this
  // thread or on one beside it.
  repo.write(".vornask/ignore", "*.txt\n");
  const std::vector<std::string> asked = {"a.pem", "b.txt"};
  const std::unordered_set<std::string> expected = {"a.pem"};
  EXPECT_EQ(ignored_path_set(repo.root(), asked), expected);
  Aside<std::unordered_set<std::string>> beside([&] { return ignored_path_set(repo.root(), asked); });
  EXPECT_EQ(beside.get(), expected);
  // Outside the scope the rules are read afresh.
  std::unordered_set<std::string> fresh;
  // A plain thread does not take over the scope of the thread that starts it, unlike the Aside
  // above, so it reads the changed file.
  std::thread([&] { fresh = ignored_path_set(repo.root(), asked); }).join();
  EXPECT_EQ(fresh, (std::unordered_set<std::string>{"b.txt"}));
}

// A check whose paths were all asked ahead answers from those answers, the
// same as a check of its own, without a child; one that reaches beyond
// them asks git as before.
TEST(IgnoreQuery, ChecksAskedAheadAnswerWhatTheyCover) {
  TempRepo repo;
  repo.write(".gitignore", "build/\n*.log\n");
  repo.write("sub/.vornask/ignore", "*.pem\nsecret/\n");
  repo.commit("ignores");
  const std::vector<std::string> ahead = {"a.py", "build/out.py", "x.log", "sub/a.pem", "sub/b.py",
                                          "sub/secret/c.py", "sub/deep/d.pem", "top.pem"};
  const std::vector<std::string> asked = {"sub/a.pem", "build/out.py", "a.py", "sub/secret/c.py", "top.pem"};
  const IgnoreAnswers own = check_ignored_paths_both(repo.root(), asked);
  ASSERT_FALSE(own.failed);
  EXPECT_EQ(own.listed, (std::unordered_set<std::string>{"sub/a.pem", "build/out.py", "sub/secret/c.py"}));

  IgnoreRulesScope scope(repo.root());
  // With nothing asked ahead there is nothing to wait for, and the call returns false at once.
  // After the next line it returns true.
  EXPECT_FALSE(wait_for_ignore_checks_ahead());
  answer_ignore_checks_ahead(ahead);
  EXPECT_TRUE(wait_for_ignore_checks_ahead());
  const std::uint64_t before = child_processes_started();
  const IgnoreAnswers covered = check_ignored_paths_both(repo.root(), asked);
  // An unchanged count shows that the answers came from the earlier check; equal answers alone
  // would not.
  EXPECT_EQ(child_processes_started(), before);
  EXPECT_FALSE(covered.failed);
  EXPECT_EQ(covered.listed, own.listed);
  EXPECT_EQ(covered.plain, own.plain);

  // "new.log" was not among the paths asked ahead, so the whole question goes to git, including
  // "a.py", which had been answered.
  const IgnoreAnswers beyond = check_ignored_paths_both(repo.root(), {"a.py", "new.log"});
  EXPECT_GT(child_processes_started(), before);
  EXPECT_EQ(beyond.listed, (std::unordered_set<std::string>{"new.log"}));
}

// A check whose paths the one asked ahead covers, asked while that one runs
// or before it is asked, waits for its answers rather than starting a child
// of its own.
TEST(IgnoreQuery, ACheckWaitsForTheCheckAheadThatMayCoverIt) {
  TempRepo repo;
  repo.write(".gitignore", "build/\n*.log\n");
  repo.write("sub/.vornask/ignore", "*.pem\n");
  repo.commit("ignores");
  std::vector<std::string> ahead = {"a.py", "build/out.py", "x.log", "sub/a.pem"};
  // The many extra paths make the check ahead take longer, so the one asked beside it is more
  // likely to meet it still running.
  for (int i = 0; i < 2000; ++i) ahead.push_back("many/f" + std::to_string(i) + ".py");
  const std::vector<std::string> asked = {"sub/a.pem", "a.py", "build/out.py"};
  const IgnoreAnswers own = check_ignored_paths_both(repo.root(), asked);
  ASSERT_FALSE(own.failed);

  // The children of a check asked ahead, alone.
  std::uint64_t ahead_children = 0;
  {
    IgnoreRulesScope alone(repo.root());
    alone.prime();
    const std::uint64_t before = child_processes_started();
    answer_ignore_checks_ahead(ahead);
    // Measured instead of written down as a number, so the checks below stay right if one query
    // comes to need more or fewer children.
    ahead_children = child_processes_started() - before;
  }
  {
    IgnoreRulesScope scope(repo.root());
    scope.prime();
    const std::uint64_t before = child_processes_started();
    Aside<bool> asking([&] {
      answer_ignore_checks_ahead(ahead);
      return true;
    });
    // Its first child has started: the check is asked, and runs or has run.
    while (child_processes_started() == before) std::this_thread::yield();
    const IgnoreAnswers covered = check_ignored_paths_both(repo.root(), asked);
    // The total is that of the check ahead alone, so the covered check waited for its answers and
    // started nothing.
    EXPECT_EQ(child_processes_started(), before + ahead_children);
    EXPECT_FALSE(covered.failed);
    EXPECT_EQ(covered.listed, own.listed);
    EXPECT_EQ(covered.plain, own.plain);
    EXPECT_TRUE(asking.get());
  }

  // Planned, a check to come holds the scope's checks until it is asked, or
  // settled without asking, when they ask git themselves.
  for (const bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "asked" : "settled unasked");
    IgnoreRulesScope planned(repo.root());
    planned.prime();
    plan_ignore_checks_ahead();
    const std::uint64_t at_plan = child_processes_started();
    std::atomic<bool> answered{false};
    Aside<IgnoreAnswers> held([&] {
      IgnoreAnswers a = check_ignored_paths_both(repo.root(), asked);
      answered = true;
      return a;
    });
    // Gives the held check time to go wrong: without the plan it would by now have started a child
    // or even answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(child_processes_started(), at_plan);
    if (asks) answer_ignore_checks_ahead(ahead);
    // Called in both rounds. In the second it is what releases the held check, which then asks git
    // itself; without it that check would go on waiting.
    settle_ignore_checks_ahead();
    const IgnoreAnswers a = held.get();
    // One check either way, the one asked ahead or the held one's own.
    EXPECT_EQ(child_processes_started(), at_plan + ahead_children);
    EXPECT_FALSE(a.failed);
    EXPECT_EQ(a.listed, own.listed);
    EXPECT_EQ(a.plain, own.plain);
  }
}

TEST(IgnoreQuery, WithheldPathsAmong) {
  TempRepo repo;
  repo.write(".vornask/ignore", "private/\n");
  repo.commit("ignores");
  auto w = withheld_paths_among(repo.root(), {"keys/id_rsa", ".git/config", "sub/.git/HEAD", ".github/ci.yml",
                                              "x.git", "private/a.py", "cert.pem", "src/a.py"});
  // The answer keeps the order of the question. ".github" and "x.git" just resemble the name and
  // stay out; a path is withheld when one of its directories is exactly ".git". Only private/
  // comes from a rule of this repository.
  EXPECT_EQ(w, (std::vector<std::string>{"keys/id_rsa", ".git/config", "sub/.git/HEAD", "private/a.py", "cert.pem"}));
}

TEST(TempFiles, CreatedPrivatelyWithExactContent) {
  auto p = create_temp_file("abc");
  ASSERT_TRUE(p);
  // The pid between two dashes is what our_temp_files looks for, so a file of this kind that is
  // left behind is noticed by the tests that compare the lists.
  EXPECT_TRUE(p->filename().string().starts_with("vornask-ignore-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(p->extension(), ".tmp");
  struct stat st{};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  // The owner alone may read and write the file. The mask cuts the file type bits from the mode
  // before the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 3);
  fs::remove(*p);
  // Without a scratch repository no arguments are added, and git finds the repository by itself.
  EXPECT_EQ(scratch_repo_args(std::nullopt, "/r"), std::vector<std::string>{});
  EXPECT_EQ(scratch_repo_args(fs::path("/tmp/s"), "/r"),
            (std::vector<std::string>{"--git-dir=/tmp/s/.git", "--work-tree=/r"}));
}

}  // namespace
}  // namespace vornask
