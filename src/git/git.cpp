/*
 * Runs git as a child process and turns what it prints into typed answers: blobs, hunks, renames,
 * grep matches, commit messages and ignored paths. Most calls pass through git_command,
 * start_command and wait_child_with_deadline, which bound the wait by a deadline and a cancel
 * flag; the parsers then work on the captured text. GitRepo keeps one cat-file child and a worker
 * thread between reads and trades requests and replies with them through a mutex-guarded channel.
 * The run timeout and the current ignore rules are thread-local, so work moved to another thread
 * starts without them unless they are carried over, as AsideTask does for the timeout and the
 * governor.
 */
#include "git/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/paths.hpp"
#include "base/regex.hpp"
#include "config/effective_config.hpp"
#include "base/tree_file.hpp"
#include "base/text.hpp"
#include "run/resource.hpp"
#include "lang/sanitize.hpp"

extern char** environ;

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// Limit in seconds for git waits begun on this thread. A new thread starts at 60 whatever its
// creator had set, so the value has to be copied when work moves.
thread_local std::uint64_t t_run_timeout_secs = 60;

// Bytes of a child's stderr that are kept. The reader goes on reading past this and drops the
// rest, so a chatty child cannot stall on a full pipe.
constexpr std::size_t kStderrCap = 65536;
constexpr std::size_t kReadChunk = 65536;
// Longest single sleep inside the wait loops. The cancel flag wakes nobody, so this bounds how
// late a cancellation is noticed.
constexpr auto kPollSlice = std::chrono::milliseconds(100);
// How long kill_child_tree waits to reap a killed child. The bound keeps a child that is stuck in
// the kernel from holding up its caller.
constexpr auto kReapGrace = std::chrono::seconds(2);

// now + seconds, saturating far in the future instead of overflowing.
GitClock::time_point add_seconds(GitClock::time_point now, std::uint64_t secs) {
  using namespace std::chrono;
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;  // a century is "never" for a git wait
  // The cap keeps the sum in range: a century is 3,153,600,000 seconds, about 3.15e18 when counted
  // in nanoseconds, below the 9.2e18 that a signed 64-bit count can hold.
  return now + seconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)));
}

// Keeps the raw errno number as the value, which run_with later compares with ENOENT.
std::error_code errno_code(int e) { return {e, std::generic_category()}; }

std::string io_text(const std::error_code& ec) {
  // The operating system's own text with its code, as errors usually print.
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}



}  // namespace

std::uint64_t run_timeout_secs() { return t_run_timeout_secs; }
// Affects only the calling thread, and only waits that begin afterwards: a wait computes its
// deadline once, at its start.
void set_run_timeout_secs(std::uint64_t seconds) { t_run_timeout_secs = seconds; }

// ---------------------------------------------------------------------------
// Child processes

ChildProcess::~ChildProcess() {
  // A handle dropped while its child still runs ends that child. The kill comes before the pidfd
  // is closed because kill_child_tree waits through it. A moved-from handle holds -1 everywhere
  // and does nothing here.
  if (pid_ >= 0 && !reaped_) kill_child_tree(*this);
  close_pipes();
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Leaves -1 in the source for the pid and each descriptor, so one object alone kills, reaps and
// closes. A plain copy would let the source's destructor kill the child just handed over.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      own_group_(std::exchange(o.own_group_, false)),
      status_(std::exchange(o.status_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Ends the child held so far, then builds the new value in the same storage. This relies on
    // the move constructor being noexcept: a throw between the two steps would leave a destroyed
    // object behind. The self-check above keeps an object from destroying its own source.
    this->~ChildProcess();
    new (this) ChildProcess(std::move(o));
  }
  return *this;
}

void ChildProcess::close_stdin() {
  // The member becomes -1 as the descriptor is closed, so a second call does nothing. Closing the
  // same number twice could hit a descriptor that another thread has opened in the meantime.
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

void ChildProcess::close_pipes() {
  close_stdin();
  if (out_ >= 0) ::close(std::exchange(out_, -1));
  if (err_ >= 0) ::close(std::exchange(err_, -1));
}

// Collects the exit status without blocking. Once reaped_ is set, waitpid is not called again,
// since the kernel may give the number to another process. False means not collected, whether the
// child still runs or waitpid failed.
bool ChildProcess::try_reap() {
  if (reaped_) return true;
  if (pid_ < 0) return false;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECHILD) {
      // Someone else reaped it; there is nothing left to wait for.
      reaped_ = true;
      status_ = 0;
      return true;
    }
    return false;
  }
}

// Waits until the child is reaped or the timeout passes. With a pidfd it sleeps in poll, which
// wakes as the child exits; without one it asks waitpid every 2 ms. False with the error left
// unset means still running, so callers pass in a cleared error code to tell the two apart.
bool ChildProcess::wait_for(std::chrono::nanoseconds timeout, std::error_code* error) {
  if (try_reap()) return true;
  if (pid_ < 0) return false;
  auto end = GitClock::now() + timeout;
  for (;;) {
    auto left = end - GitClock::now();
    if (left <= std::chrono::nanoseconds::zero()) return try_reap();
    if (pidfd_ >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      struct pollfd p{pidfd_, POLLIN, 0};
      // The cast to milliseconds rounds down, so 0.4 ms left would give 0 and make the loop spin;
      // adding 1 rounds up instead. The cap of 100000 keeps the value within int, and a longer
      // wait simply goes round the loop again.
      int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(ms + 1, 100000))));
      if (r < 0 && errno != EINTR) {
        if (error) *error = errno_code(errno);
        return false;
      }
      if (try_reap()) return true;
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(2)));
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return true;
      }
      if (r < 0 && errno != EINTR) {
        if (errno == ECHILD) {
          reaped_ = true;
          return true;
        }
        if (error) *error = errno_code(errno);
        return false;
      }
    }
  }
}

namespace {

// The environment of a child: ours, less the removed and overridden names,
// plus the set values.
std::vector<std::string> child_environment(const GitCommand& cmd) {
  // Works in two passes: inherited entries are copied unless cmd.env names them, then the named
  // ones that have a value are added. Dropping the old entry first keeps the child from seeing one
  // name twice, and a name set to nullopt vanishes altogether.
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& [k, v] : cmd.env)
      if (k == name) return true;
    return false;
  };
  // Reads the process environment without a lock, so no other thread may change it, for example
  // with setenv, while a command is being started.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!overridden(entry)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

// Gives a descriptor that becomes readable when the child exits, or -1 where the kernel or its
// headers lack the call. A -1 is no failure: wait_for then falls back to timed waitpid calls. The
// call must come before the child is reaped, while the pid still names it.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Owns both ends until start_command takes the parent's end out; what remains is closed at scope
// exit. That matters for output pipes: a write end left open in this process would keep the reader
// from ever seeing the end of the data.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool make() {
    int fds[2];
    // The flag is set as the pipe is created, so a child started by another thread at that moment
    // cannot inherit the ends. The dup2 in the intended child makes a copy without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

// Counts successful starts across all threads. Relaxed order suffices, as no other data is
// published through it.
std::atomic<std::uint64_t> g_children_started{0};

}  // namespace

std::uint64_t child_processes_started() { return g_children_started.load(std::memory_order_relaxed); }

// Starts the program and returns a handle that owns the parent's ends of the requested pipes. On
// failure the error carries the errno number, such as ENOENT for a program that is not found, and
// the guards release the pipes and spawn objects made so far.
std::expected<ChildProcess, std::error_code> start_command(const GitCommand& cmd) {
  Pipe pin, pout, perr;
  if (cmd.in == ChildStdio::Pipe && !pin.make()) return std::unexpected(errno_code(errno));
  if (cmd.out == ChildStdio::Pipe && !pout.make()) return std::unexpected(errno_code(errno));
  if (cmd.err == ChildStdio::Pipe && !perr.make()) return std::unexpected(errno_code(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct FaGuard {
    posix_spawn_file_actions_t* f;
    ~FaGuard() { posix_spawn_file_actions_destroy(f); }
  } fa_guard{&fa};

  // Records how the child gets one of its descriptors 0 to 2. A negative given_fd falls back to
  // /dev/null, so that the child does not quietly share our own stream. The actions run in the
  // order they were added, so the dup2 calls must come before the closefrom, which would otherwise
  // close the pipe ends first.
  auto wire = [&](ChildStdio mode, int target, int pipe_end, int given_fd, int null_flags) {
    switch (mode) {
      case ChildStdio::Null: posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0); break;
      case ChildStdio::Pipe: posix_spawn_file_actions_adddup2(&fa, pipe_end, target); break;
      case ChildStdio::Fd:
        if (given_fd >= 0) posix_spawn_file_actions_adddup2(&fa, given_fd, target);
        else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
        break;
      case ChildStdio::Inherit: break;
    }
  };
  wire(cmd.in, 0, pin.r, cmd.in_fd, O_RDONLY);
  wire(cmd.out, 1, pout.w, -1, O_WRONLY);
  wire(cmd.err, 2, perr.w, -1, O_WRONLY);
  // Nothing else of ours reaches the child, whatever another thread opened
  // without close-on-exec: a leaked pipe end would hold another child's
  // output open past its exit.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  // The child starts with default signal handling and nothing blocked. Group 0 makes it the leader
  // of a new group whose id is its own pid, which is what kill_child_tree relies on when it
  // signals -pid.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The engine ignores SIGPIPE; git must not inherit that.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);

  // envp and argv hold pointers into these strings, so both string vectors are completed before
  // the first pointer is taken and are left alone until the spawn returns. Growing one later could
  // move the strings and leave the pointers dangling. Each pointer array ends with a null, as exec
  // requires.
  std::vector<std::string> env = child_environment(cmd);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so rc is what gets reported.
  int rc = posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_code(rc));
  g_children_started.fetch_add(1, std::memory_order_relaxed);

  // From here the handle owns the process. Each exchange takes the parent's end out of its Pipe
  // guard, so on return the guards close only the child's ends.
  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  child.own_group_ = cmd.new_process_group;
  if (cmd.in == ChildStdio::Pipe) child.in_ = std::exchange(pin.w, -1);
  if (cmd.out == ChildStdio::Pipe) child.out_ = std::exchange(pout.r, -1);
  if (cmd.err == ChildStdio::Pipe) child.err_ = std::exchange(perr.r, -1);
  return child;
}

// The prompt setting makes git fail instead of waiting for credentials at a terminal. The four
// names with no value are removed from the child's environment: inherited, they could point git at
// another repository or index, or change the shape of a diff.
GitCommand detail::git_base_command() {
  GitCommand cmd;
  cmd.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_DIFF_OPTS"})
    cmd.env.emplace_back(name, std::nullopt);
  return cmd;
}

// Puts -C first, so whatever is appended later is the subcommand and git resolves relative paths
// against root. The assignment replaces the argument list, so callers append only afterwards.
GitCommand git_command(const fs::path& root) {
  GitCommand cmd = git_base_command();
  cmd.args = {"-C", root.string()};
  return cmd;
}

// Kills the child and, if it leads its own group, everything still in that group, then waits
// briefly to reap it. The direct kill is skipped once the child is reaped, because its number may
// belong to another process by then. The result of the wait is ignored, so a very slow exit can
// leave the child unreaped on return.
void kill_child_tree(ChildProcess& child) {
  pid_t pid = child.pid();
  if (pid < 0) return;
  // Only a group we made carries the child's id; the leader may be gone
  // while the rest of its group lives on.
  if (child.own_group()) ::kill(-pid, SIGKILL);
  if (!child.reaped()) ::kill(pid, SIGKILL);
  child.wait_for(kReapGrace);
}

// ---------------------------------------------------------------------------
// Detached threads and the pipe readers

bool detail::spawn_detached_thread(std::function<void()> body) {
  // The stack is fixed at 2 MiB for each of these threads, and a failed start is reported as false
  // instead of thrown. On false the body has not run and is gone, so the caller must release
  // whatever the body would have owned, as start_reader does with its descriptor.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The closure travels as a heap pointer. The new thread takes it into a unique_ptr and frees it
  // after the run; if no thread starts, it is deleted below. So exactly one side frees it.
  auto* heap = new std::function<void()>(std::move(body));
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        try {
          (*f)();
        } catch (...) {
          // The body's own guard reports an abnormal end to whoever waits.
        }
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return false;
  }
  return true;
}

// Shared by the task object and its thread, so it outlives whichever ends first. The constructor
// fills in work, governor and timeout before the thread starts; from then on m guards done and
// error, which are what the waiter reads.
struct AsideTask::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::function<void()> work;
  std::exception_ptr error;
  GovernorHandle governor;
  std::uint64_t timeout = 0;

  void run() {
    // The timeout is thread-local and would be 60 on this new thread, so the creator's value is
    // put in place before any git call.
    set_run_timeout_secs(timeout);
    std::exception_ptr caught;
    try {
      if (governor) {
        GovernorScope scope(governor);
        work();
      } else {
        work();
      }
    } catch (...) {
      caught = std::current_exception();
    }
    // Destroys the closure and its captures before done is published. A caller that wakes from
    // wait may then tear down things the closure referred to.
    work = nullptr;
    std::lock_guard lk(m);
    error = caught;
    done = true;
    cv.notify_all();
  }
};

// Records the caller's governor and timeout and runs the work on a new thread. If no thread can be
// started the work runs right here, so the constructor may block for its whole length. Either way
// an exception is stored and surfaces in wait, not here.
AsideTask::AsideTask(std::function<void()> work) : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  state_->governor = current_governor();
  state_->timeout = run_timeout_secs();
  auto st = state_;
  if (!spawn_detached_thread([st] { st->run(); })) {
    // The calling thread already has the right run state.
    std::exception_ptr caught;
    try {
      st->work();
    } catch (...) {
      caught = std::current_exception();
    }
    st->work = nullptr;
    st->error = caught;
    st->done = true;
  }
}

// Blocks until the work has ended and rethrows its exception. The exchange clears the stored
// error, so a second call returns normally.
void AsideTask::wait() {
  std::unique_lock lk(state_->m);
  state_->cv.wait(lk, [&] { return state_->done; });
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
}

// Waits for the work even if nobody called wait, so the work may refer to locals of the caller
// that outlive this object. A stored exception is dropped, since a destructor must not throw.
AsideTask::~AsideTask() {
  std::unique_lock lk(state_->m);
  state_->cv.wait(lk, [&] { return state_->done; });
}

namespace {

// One message from one pipe reader.
struct ReaderChannel {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;  // the reader ended (with or without a message)
  // Set under the lock together with bytes and error. A reader that is finished without having
  // sent was ended by an exception, which receive reports as an error.
  bool sent = false;
  std::string bytes;
  std::error_code error;
};

// Owns fd and reads it until end of data or an error, keeping the first cap bytes. With a cap of
// 65536 and 100000 bytes written, 65536 are kept and 34464 are read and dropped, so the writer
// still gets to finish. After a read error the message carries that error.
void pipe_reader(int fd, std::size_t cap, std::shared_ptr<ReaderChannel> ch) {
  // Declared first so that it is destroyed last, after the lock_guard at the end of the function
  // has released the mutex. Its destructor locks the same mutex again and would deadlock in any
  // other order. It also runs when an allocation throws, so a waiter is not left hanging.
  struct Finish {
    std::shared_ptr<ReaderChannel>& ch;
    int fd;
    ~Finish() {
      ::close(fd);
      std::lock_guard lk(ch->m);
      ch->finished = true;
      ch->cv.notify_all();
    }
  } finish{ch, fd};
  std::string kept;
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  std::error_code error;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_code(errno);
      break;
    }
    if (n == 0) break;
    std::size_t take = static_cast<std::size_t>(n);
    if (kept.size() < cap) kept.append(buf.get(), std::min(take, cap - kept.size()));
  }
  std::lock_guard lk(ch->m);
  ch->sent = true;
  ch->error = error;
  ch->bytes = std::move(kept);
}

// Hands fd over to the reader thread. If the thread cannot start, its body never ran, so the
// descriptor is closed here; the caller must look at ok before waiting on the channel.
std::shared_ptr<ReaderChannel> start_reader(int fd, std::size_t cap, bool* ok) {
  auto ch = std::make_shared<ReaderChannel>();
  *ok = spawn_detached_thread([fd, cap, ch] { pipe_reader(fd, cap, ch); });
  if (!*ok) ::close(fd);
  return ch;
}

// Receives one reader's message under the limits.
GitResult<std::string> receive(ReaderChannel& ch, const WaitLimits& limits) {
  // Cancellation and the deadline are tested before the finished flag, so a message that is
  // complete but late still counts as a timeout. The bytes are moved out, so each channel can be
  // received from once.
  std::unique_lock lk(ch.m);
  for (;;) {
    if (limits.cancelled()) return std::unexpected(GitError::cancelled());
    auto now = GitClock::now();
    if (now >= limits.deadline) return std::unexpected(GitError::timeout(run_timeout_secs()));
    if (ch.finished) break;
    ch.cv.wait_until(lk, std::min(limits.deadline, now + kPollSlice));
  }
  if (!ch.sent) return std::unexpected(GitError::io("git pipe reader thread panicked"));
  if (ch.error) return std::unexpected(GitError::io(io_text(ch.error)));
  return std::move(ch.bytes);
}

}  // namespace

// Starts a fresh deadline from the run timeout and tightens it to the governor's if that comes
// sooner: with a timeout of 60 s and a governor deadline 5 s away, the wait gets 5 s. Each call
// restarts the count, so a caller with several waits under one limit must reuse the result.
WaitLimits current_wait_limits() {
  WaitLimits limits;
  limits.deadline = add_seconds(GitClock::now(), run_timeout_secs());
  if (auto gov = detail::current_governor_limits()) {
    limits.cancel = gov->cancel;
    if (gov->child_deadline && *gov->child_deadline < limits.deadline) limits.deadline = *gov->child_deadline;
  }
  return limits;
}

GitResult<GitOutput> wait_child_with_deadline(ChildProcess& child) {
  return wait_child_with_deadline(child, current_wait_limits());
}

// Collects a child's output and exit status under one deadline that covers both. The readers start
// before the wait because a child that fills a pipe blocks until someone reads it; waiting for its
// exit first could last until the deadline. A non-zero exit is a normal result here, and judging
// the status is left to the caller.
GitResult<GitOutput> wait_child_with_deadline(ChildProcess& child, const WaitLimits& limits) {
  struct CloseOnReturn {
    ChildProcess& c;
    ~CloseOnReturn() { c.close_pipes(); }
  } close_guard{child};

  std::shared_ptr<ReaderChannel> out_ch, err_ch;
  bool ok = true;
  // Standard output is kept whole, stderr only up to its cap. The second reader is tried only if
  // the first one started, so a single ok flag covers both, and on failure the kill below closes
  // the child's pipe ends, which lets a running reader finish.
  if (child.stdout_fd() >= 0) out_ch = start_reader(child.take_stdout(), std::numeric_limits<std::size_t>::max(), &ok);
  if (ok && child.stderr_fd() >= 0) err_ch = start_reader(child.take_stderr(), kStderrCap, &ok);
  if (!ok) {
    kill_child_tree(child);
    return std::unexpected(GitError::io("cannot start a git pipe reader thread"));
  }

  for (;;) {
    if (limits.cancelled()) {
      kill_child_tree(child);
      return std::unexpected(GitError::cancelled());
    }
    auto now = GitClock::now();
    if (now >= limits.deadline) {
      kill_child_tree(child);
      return std::unexpected(GitError::timeout(run_timeout_secs()));
    }
    std::error_code ec;
    // Waits in short slices, so the cancel flag is looked at between them even when the child runs
    // for a long time.
    auto slice = std::min<GitClock::duration>(limits.deadline - now, kPollSlice);
    if (child.wait_for(slice, &ec)) break;
    if (ec) return std::unexpected(GitError::io(io_text(ec)));
  }

  GitOutput output;
  output.status = child.status();
  for (auto* ch : {out_ch.get(), err_ch.get()}) {
    if (!ch) continue;
    auto got = receive(*ch, limits);
    if (!got) {
      // A grandchild may still hold the pipe open.
      kill_child_tree(child);
      return std::unexpected(got.error());
    }
    (ch == out_ch.get() ? output.out : output.err) = std::move(*got);
  }
  return output;
}

// ---------------------------------------------------------------------------
// Runners

GitError git_failure_error(const fs::path& root, const std::vector<std::string>& args, std::string_view stderr_text) {
  // Builds one line from git's stderr. The subcommand is the first argument that does not begin
  // with a dash, so args must come without the leading -C and root. For {"rev-parse", "--git-dir"}
  // and the lines "warning: x" and "fatal: y" the text is "git rev-parse failed: fatal: y".
  std::string sub = "command";
  for (const auto& a : args)
    if (a.empty() || a[0] != '-') {
      sub = a;
      break;
    }
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= stderr_text.size()) {
    auto nl = stderr_text.find('\n', start);
    if (nl == std::string_view::npos) nl = stderr_text.size();
    lines.push_back(trim_unicode_white_space(stderr_text.substr(start, nl - start)));
    start = nl + 1;
  }
  std::string detail;
  // The first line marked fatal or error wins, because warnings are often printed before it.
  // Failing that, the first line that is not blank is used.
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
  if (detail.find("unknown revision") != std::string::npos) {
    // Asks git once more to see whether the clone is shallow; if that call fails, no hint is
    // added. A failing call comes back through this function, but goes deeper only if its own
    // message mentions an unknown revision too.
    auto shallow = run_git(root, {"rev-parse", "--is-shallow-repository"});
    if (shallow && trim_unicode_white_space(*shallow) == "true")
      text +=
          " (this is a shallow clone, so the revision may simply be missing: run 'git fetch --deepen=1' or check "
          "out with fetch-depth: 0)";
  }
  return GitError::command_failed(std::move(text));
}

namespace {

// Selects how run_with reads a result. Plain turns a missing program into its own message, Output
// takes a quiet exit code 1 as an empty result, and IndexFile has neither special case.
enum class Runner { Plain, Output, IndexFile };

// The common road for one-shot git calls: spawn, wait, then judge the status. Output passes
// through utf8_lossy, so callers get text, not raw bytes; git_show is the way to get bytes. The
// Index_file value replaces the removal of GIT_INDEX_FILE made in git_base_command.
GitResult<std::string> run_with(Runner kind, const fs::path& root, const std::vector<std::string>& args,
                                const fs::path* index_file) {
  GitCommand cmd = git_command(root);
  cmd.append(args);
  cmd.out = ChildStdio::Pipe;
  cmd.err = ChildStdio::Pipe;
  if (index_file) cmd.set_env("GIT_INDEX_FILE", index_file->string());
  auto child = start_command(cmd);
  if (!child) {
    if (kind == Runner::Plain && child.error().value() == ENOENT)
      return std::unexpected(GitError::command_failed("git is not installed or not in PATH"));
    return std::unexpected(GitError::io(io_text(child.error())));
  }
  auto out = wait_child_with_deadline(*child);
  if (!out) return std::unexpected(out.error());
  int st = out->status;
  if (st == 0) return utf8_lossy(out->out);
  // git grep exits with 1 when nothing matched, and git config --get does so for an unset key.
  // Empty stderr tells that apart from a real failure.
  if (kind == Runner::Output && WIFEXITED(st) && WEXITSTATUS(st) == 1 && out->err.empty()) return std::string();
  return std::unexpected(git_failure_error(root, args, utf8_lossy(out->err)));
}

}  // namespace

GitResult<std::string> run_git(const fs::path& root, const std::vector<std::string>& args) {
  return run_with(Runner::Plain, root, args, nullptr);
}

GitResult<std::string> run_git_output(const fs::path& root, const std::vector<std::string>& args) {
  return run_with(Runner::Output, root, args, nullptr);
}

GitResult<std::string> run_git_with_index_file(const fs::path& root, const fs::path& index_file,
                                               const std::vector<std::string>& args) {
  return run_with(Runner::IndexFile, root, args, &index_file);
}

// Splits at NUL and drops empty records, so "a", "", "b" gives two entries. It suits plain name
// lists only: where a field's position carries meaning, as in a status listing, dropping one would
// shift the rest.
std::vector<std::string> detail::split_nul_records(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto z = text.find('\0', start);
    if (z == std::string_view::npos) z = text.size();
    if (z > start) out.emplace_back(text.substr(start, z - start));
    start = z + 1;
  }
  return out;
}

GitResult<std::vector<std::string>> run_git_lines(const fs::path& root, const std::vector<std::string>& args) {
  auto text = run_git(root, args);
  if (!text) return std::unexpected(text.error());
  return split_nul_records(*text);
}

// ---------------------------------------------------------------------------
// Text helpers

namespace {

// Covers 0x00 to 0x1F, DEL and 0x80 to 0x9F, so tab and line feed count as control characters too.
bool is_control_cp(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }


}  // namespace

// Decodes whole code points instead of testing bytes: the letter À is C3 80 in UTF-8, and its
// second byte alone would look like a control character.
bool detail::has_control_char(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_control_cp(next_code_point_or_replacement(text, i))) return true;
  }
  return false;
}

namespace detail {

// write may take only part of the data, so the loop sends the remainder. On false some bytes may
// already have gone out, and errno still tells why, which answer_one puts into its message.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An absolute rel replaces the root altogether, since "/a" / "/b" is "/b" for filesystem paths.
// Callers that need the result to stay below root must test rel first, as repo_path_checked does.
std::string join_root(const fs::path& root, std::string_view rel) { return (root / fs::path(std::string(rel))).string(); }

// Resolves links and needs the path to exist. Callers take nullopt as a sign to go on with the
// text they were given.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Repository root and revisions

GitResult<bool> is_git_repo(const fs::path& dir) {
  // Gives three answers: true, false when git says in so many words that this is no repository,
  // and an error for everything else. A timeout or a missing git must not pass for "not a
  // repository".
  auto r = run_git(dir, {"rev-parse", "--git-dir"});
  if (r) return true;
  if (r.error().kind() == GitError::Kind::CommandFailed &&
      r.error().text().find("not a git repository") != std::string::npos)
    return false;
  return std::unexpected(r.error());
}

namespace {
std::optional<fs::path> toplevel_from_output(std::string_view printed);
}

// Returns nullopt for every failure, including a bare repository, which has no top level.
// resolve_repo_root then uses the directory it was asked about.
std::optional<fs::path> show_toplevel(const fs::path& dir) {
  auto r = run_git(dir, {"rev-parse", "--show-toplevel"});
  if (!r) return std::nullopt;
  return toplevel_from_output(*r);
}

namespace {

// Prefers the path with links resolved, because resolve_repo_root compares it with a directory
// resolved the same way. If that fails, only "." and ".." are tidied in the text.
std::optional<fs::path> toplevel_from_output(std::string_view printed) {
  auto t = trim_unicode_white_space(printed);
  if (t.empty()) return std::nullopt;
  if (auto c = canonical_or_none(fs::path(std::string(t)))) return *c;
  return fs::path(std::string(t)).lexically_normal();
}

// The repository test and the top level in one child where git answers both
// plainly; otherwise the two questions one by one, as they always were.
GitResult<std::optional<fs::path>> probe_repository(const fs::path& probe) {
  auto both = run_git(probe, {"rev-parse", "--git-dir", "--show-toplevel"});
  if (both) {
    // Two lines exactly: a path holding a line feed cannot be told apart.
    const std::string& text = *both;
    // Accepts output such as ".git" and "/r", each ended by a line feed: first finds the one after
    // ".git", and the next must be the very last character. A third line feed belongs to a path,
    // and the questions are then asked one by one.
    auto first = text.find('\n');
    if (first != std::string::npos && first + 1 < text.size() && text.back() == '\n' &&
        text.find('\n', first + 1) == text.size() - 1)
      return toplevel_from_output(std::string_view(text).substr(first + 1));
  } else if (both.error().kind() != GitError::Kind::CommandFailed) {
    return std::unexpected(both.error());
  } else if (both.error().text().find("not a git repository") != std::string::npos) {
    return std::unexpected(GitError::not_a_repo(probe.string()));
  }
  // Also reached for a bare repository, where --show-toplevel fails although --git-dir has an
  // answer. The separate calls keep those two results apart.
  auto repo = is_git_repo(probe);
  if (!repo) return std::unexpected(repo.error());
  if (!*repo) return std::unexpected(GitError::not_a_repo(probe.string()));
  return show_toplevel(probe);
}

}  // namespace

// An absolute filter is resolved and made relative to root, and refused if it lies outside; a
// relative one is taken as relative to root already. Trailing slashes go, so "src/" becomes "src".
// An empty result means the root itself.
GitResult<std::string> root_relative_filter(const fs::path& root, const std::string& filter) {
  std::string item;
  if (!filter.empty() && filter[0] == '/') {
    fs::path abs = canonical_or_none(fs::path(filter)).value_or(fs::path(filter));
    auto rel = path_relative_to(abs.string(), root.string());
    if (!rel) return std::unexpected(GitError::invalid_path(filter));
    item = *rel;
  } else {
    item = filter;
  }
  while (!item.empty() && item.back() == '/') item.pop_back();
  return item;
}

// Finds the repository around dir and the filters to apply in it. Without filters, a directory
// below the root becomes the only one: "/r/src" in the repository "/r" gives the root "/r" and the
// filter "src". Given relative filters count from the root, not from dir.
Result<RepoRoot> resolve_repo_root(std::string_view dir, const std::vector<std::string>& filters) {
  fs::path probe = canonical_or_none(fs::path(std::string(dir))).value_or(fs::path(std::string(dir)));
  auto top = probe_repository(probe);
  if (!top) return std::unexpected(Error(top.error()));
  RepoRoot out;
  out.root = top->value_or(probe);
  if (filters.empty()) {
    if (auto rel = path_relative_to(probe.string(), out.root.string()); rel && !rel->empty())
      out.filters.push_back(utf8_lossy(*rel));
    return out;
  }
  for (const auto& f : filters) {
    auto normal = root_relative_filter(out.root, f);
    if (!normal) return std::unexpected(Error(normal.error()));
    std::string item = std::move(*normal);
    // One filter that names the whole repository makes the others pointless. An empty list stands
    // for no restriction, while an empty string inside the list would be refused by
    // validate_pathspecs.
    if (item.empty() || item == ".") {
      out.filters.clear();
      return out;
    }
    out.filters.push_back(std::move(item));
  }
  if (auto v = validate_pathspecs(out.filters); !v) return std::unexpected(Error(v.error()));
  return out;
}

// Refuses paths that git could read as something else: a leading dash as an option, a leading
// colon as pathspec magic, a leading slash as an absolute path. Empty and control-character paths
// are refused as well, while an empty list passes.
GitResult<void> validate_pathspecs(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    bool bad = p.empty() || p[0] == '-' || p[0] == ':' || p[0] == '/' || has_control_char(p);
    if (!bad) {
      // Counts the depth below the root component by component. "a/../b" goes 1, 0, 1 and passes;
      // "a/../../b" goes 1, 0, -1 and is refused. Empty and "." components leave the depth
      // unchanged.
      long level = 0;
      std::size_t i = 0;
      while (i <= p.size() && !bad) {
        auto j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string_view c(p.data() + i, j - i);
        if (c == "..") {
          if (--level < 0) bad = true;
        } else if (!c.empty() && c != ".") {
          ++level;
        }
        i = j + 1;
      }
    }
    if (bad) return std::unexpected(GitError::invalid_path(p));
  }
  return {};
}

// Checks the form only: not empty, no leading dash that git could take for an option, no white
// space or control characters. Whether the revision exists is settled by verify_commit, and a text
// such as "a..b" passes here.
GitResult<void> validate_rev_arg(std::string_view rev) {
  bool bad = rev.empty() || rev[0] == '-';
  std::size_t i = 0;
  while (!bad && i < rev.size()) {
    char32_t c = next_code_point_or_replacement(rev, i);
    if (is_unicode_white_space(c) || is_control_cp(c)) bad = true;
  }
  if (bad) return std::unexpected(GitError::invalid_range(std::string(rev)));
  return {};
}

// The ^{commit} suffix follows a tag to its commit and rejects trees and blobs. Nullopt covers a
// missing revision and also a failed or timed-out call, so it does not prove that the revision is
// absent.
std::optional<std::string> verify_commit(const fs::path& root, std::string_view rev) {
  if (!validate_rev_arg(rev)) return std::nullopt;
  auto r = run_git(root, {"rev-parse", "--verify", "--quiet", std::string(rev) + "^{commit}"});
  if (!r) return std::nullopt;
  auto t = trim_unicode_white_space(*r);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The id of the empty tree depends on the repository's hash. Any answer other than sha256,
// including a failed call, selects the SHA-1 id.
std::string empty_tree_id(const fs::path& root) {
  auto r = run_git(root, {"rev-parse", "--show-object-format"});
  if (r && trim_unicode_white_space(*r) == "sha256") return std::string(EMPTY_TREE_SHA256);
  return std::string(EMPTY_TREE_SHA1);
}

namespace {
// The first group is lazy and stops at the first pair of dots, while the third dot is taken
// greedily. "v1.0..v1.1" therefore splits into "v1.0" and "v1.1", and "a...b" into "a" and "b"
// with no stray dot.
const Regex& range_split_re() {
  static const Regex re(R"(^\s*(\S+?)(\.\.\.?)(\S*?)\s*$)");
  return re;
}
// An allow-list for a revision or a range. A dash may not start either side, so no part can pass
// for an option.
const Regex& range_arg_re() {
  static const Regex re(
      R"(^[a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*(\.\.\.?([a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*)?)?$)");
  return re;
}
bool all_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
}  // namespace

// Returns nullopt for text without a range, so "main" and "..b" both count as none. "main.." has
// an empty right side, which becomes HEAD. The result does not tell two dots from three.
std::optional<RangeSides> split_range(std::string_view range) {
  auto c = range_split_re().captures(range);
  if (!c) return std::nullopt;
  RangeSides sides{std::string(trim_unicode_white_space(c->str(1))), std::string(trim_unicode_white_space(c->str(3)))};
  if (sides.head.empty()) sides.head = "HEAD";
  return sides;
}

// Without a range, HEAD is compared with the working tree; a single revision is compared with the
// working tree as well; only a two-sided range clears working_tree. A side that cannot be verified
// stays empty instead of failing the call.
ProvenanceInput resolve_range_commits(const fs::path& root, const std::optional<std::string>& range) {
  ProvenanceInput in;
  in.diff_range = range;
  if (!range) {
    in.base = verify_commit(root, "HEAD");
    in.working_tree = true;
    return in;
  }
  auto sides = split_range(*range);
  if (!sides) {
    in.base = verify_commit(root, *range);
    in.working_tree = true;
    return in;
  }
  in.head = verify_commit(root, sides->head);
  // The right side may be a tree id, as in the ranges resolve_range_spec builds for staged
  // changes. verify_commit refuses trees, so a purely hexadecimal text is kept as it stands.
  if (!in.head && all_hex(sides->head)) in.head = sides->head;
  in.base = verify_commit(root, sides->base);
  in.working_tree = false;
  return in;
}

// ---------------------------------------------------------------------------
// Diff ranges and the staged snapshot

namespace {

// Matches one number and unit at the start of the text. Longer unit names stand before shorter
// ones, so "5 weeks" is not cut off after the w. Nine digits at most keep the number far inside 64
// bits.
const Regex& duration_component_re() {
  static const Regex re(R"((?i)^(\d{1,9})\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))");
  return re;
}
// Wider than the component pattern, as it also lets fractions through. "1.5h" matches here but has
// no parsed window, so resolve_range_spec can report a bad duration instead of taking the text for
// a revision.
const Regex& duration_re() {
  static const Regex re(
      R"((?i)^\d+(\.\d+)?\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s)(\s*\d+(\.\d+)?\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))*$)");
  return re;
}

// The first letter is enough, because the pattern has already limited the unit to known words.
// Whatever remains is a spelling of seconds.
std::uint64_t unit_seconds(std::string_view unit) {
  std::string u(unit);
  for (auto& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.starts_with('w')) return 604800;
  if (u.starts_with('d')) return 86400;
  if (u.starts_with('h')) return 3600;
  if (u.starts_with('m')) return 60;
  return 1;
}

std::atomic<std::uint64_t> g_index_counter{0};

// Removes the temporary index copy and git's lock file beside it.
class TempIndexGuard {
 public:
  explicit TempIndexGuard(fs::path p) : path_(std::move(p)) {}
  ~TempIndexGuard() {
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(fs::path(path_.string() + ".lock"), ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A timeout or a cancellation says nothing about the repository. Callers that read other git
// failures as "no" must pass these two on.
bool is_interrupt(const GitError& e) {
  return e.kind() == GitError::Kind::Timeout || e.kind() == GitError::Kind::Cancelled;
}

}  // namespace

// Adds up components until the text is used up: "1h30m" gives 3600 + 1800 = 5400. White space may
// stand between components but not before the first. Anything left over makes the whole text
// invalid: in "3 months" the m matches and "onths" then fails.
std::optional<std::uint64_t> parse_duration_window(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t total = 0;
  std::string_view rest = t;
  while (!rest.empty()) {
    auto c = duration_component_re().captures(rest);
    if (!c) return std::nullopt;
    std::uint64_t n = 0;
    auto num = c->str(1);
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
    std::uint64_t secs = unit_seconds(c->str(2));
    // Both range checks come before the arithmetic, since unsigned overflow would wrap silently
    // and turn a huge window into a small one.
    if (n != 0 && secs > std::numeric_limits<std::uint64_t>::max() / n) return std::nullopt;
    std::uint64_t add = n * secs;
    if (total > std::numeric_limits<std::uint64_t>::max() - add) return std::nullopt;
    total += add;
    rest.remove_prefix(c->whole().end);
    std::size_t i = 0;
    while (i < rest.size()) {
      std::size_t k = i;
      if (!is_unicode_white_space(next_code_point_or_replacement(rest, k))) break;
      i = k;
    }
    rest.remove_prefix(i);
  }
  return total;
}

bool looks_like_duration(std::string_view text) { return !text.empty() && duration_re().is_match(text); }

// Tries the meanings of the text in a fixed order: staged changes, a duration, a range ending in a
// tree, a range of commits, and last a single revision. The order decides ambiguous texts. A
// missing range gives the default result.
GitResult<DiffSpec> resolve_range_spec(const fs::path& root, const std::optional<std::string>& range) {
  DiffSpec result;
  if (!range) return result;
  std::string t(trim_unicode_white_space(*range));
  if (t == "staged" || t == "--cached") {
    auto tree = write_index_tree(root, {});
    if (!tree) {
      if (tree.error().kind() == GitError::Kind::CommandFailed)
        return std::unexpected(GitError::command_failed(
            "cannot analyse the staged changes: the index cannot be written as a tree (unmerged entries? resolve "
            "them and stage the result) \u2014 " +
            tree.error().text()));
      return std::unexpected(tree.error());
    }
    // The right side is a tree id, not a commit. index_tree is stored beside it so that later code
    // can tell this snapshot from an ordinary range.
    result.range = tree->base + ".." + tree->tree;
    result.index_tree = std::move(*tree);
    return result;
  }
  std::optional<std::uint64_t> window = parse_duration_window(t);
  if (!t.empty() && (window || looks_like_duration(t))) {
    // A branch or tag may be named like a duration, such as "2d", and then the revision wins. "2
    // d" contains a space, fails the check and goes straight to the window.
    if (validate_rev_arg(t)) {
      auto r = run_git(root, {"rev-parse", "--verify", "--quiet", t + "^{commit}"});
      if (r) {
        result.range = t;
        return result;
      }
      if (is_interrupt(r.error())) return std::unexpected(r.error());
    }
    if (!window) return std::unexpected(GitError::invalid_duration(t));
    // git's date arithmetic wraps for a window reaching before the epoch, and
    // no commit is that old anyway.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (*window > static_cast<std::uint64_t>(std::max<std::int64_t>(since_epoch.count(), 0)))
      return std::unexpected(GitError::invalid_range(t));
    // Finds the newest commit in HEAD's history that is older than the window. If there is none,
    // because the whole history is younger or HEAD has no commit yet, the empty tree becomes the
    // base and everything counts as changed. The closing "--" keeps HEAD from being read as a
    // path.
    auto r = run_git(root, {"rev-list", "-1", "--before=" + std::to_string(*window) + " seconds ago", "HEAD", "--"});
    if (!r && is_interrupt(r.error())) return std::unexpected(r.error());
    std::string base = r ? std::string(trim_unicode_white_space(*r)) : std::string();
    if (base.empty()) base = empty_tree_id(root);
    result.range = base;
    result.from_window = true;
    return result;
  }
  auto sides = split_range(t);
  // Recognises a snapshot range made earlier from the index by asking for the type of its right
  // side. Such a range is kept as it is, because a tree has no merge base.
  if (sides && sides->head.size() >= 7 && all_hex(sides->head) && validate_rev_arg(sides->head)) {
    auto r = run_git(root, {"cat-file", "-t", sides->head});
    if (r && trim_unicode_white_space(*r) == "tree") {
      result.range = t;
      result.index_tree = verify_snapshot_commit(root, sides->base, sides->head);
      return result;
    }
    if (!r && is_interrupt(r.error())) return std::unexpected(r.error());
  }
  if (sides) {
    // For two commits the left side is replaced by their merge base, so the diff shows only what
    // the right side changed since they parted; "main..topic" and "main...topic" give the same
    // result. If a side is no commit, or they share no history, the text stays as given.
    auto base = verify_commit(root, sides->base);
    auto head = verify_commit(root, sides->head);
    result.range = t;
    if (base && head) {
      auto mb = run_git(root, {"merge-base", *base, *head});
      if (mb) result.range = std::string(trim_unicode_white_space(*mb)) + ".." + *head;
      else if (is_interrupt(mb.error())) return std::unexpected(mb.error());
    }
    return result;
  }
  result.range = t;
  return result;
}

// Writes the index as a tree while working on a copy, so neither the steps nor write-tree touch
// the user's own index. The steps run in order on that copy and the first failure stops the call;
// the guard removes the copy on every way out.
GitResult<IndexTree> write_index_tree(const fs::path& root, const std::vector<IndexStep>& steps) {
  auto gp = run_git(root, {"rev-parse", "--git-path", "index"});
  if (!gp) return std::unexpected(gp.error());
  std::string ip(trim_unicode_white_space(*gp));
  // git knows where the index lives, which in a linked worktree is not .git/index. It prints that
  // path relative to the directory it ran in, here root, unless it is absolute.
  fs::path index = (!ip.empty() && ip[0] == '/') ? fs::path(ip) : root / ip;
  std::string name = "vornask-plan-" + std::to_string(::getpid()) + "-" +
                     std::to_string(g_index_counter.fetch_add(1, std::memory_order_relaxed)) + ".index";
  // The process id and the counter keep the names of parallel calls apart. The guard exists before
  // the copy is made, so a copy that breaks off halfway is removed too.
  TempIndexGuard guard(index.parent_path() / name);
  auto base_commit = verify_commit(root, "HEAD");
  std::error_code ec;
  // A new repository may have no index file yet. The temporary path is then left absent, which git
  // treats as an empty index.
  if (fs::exists(index, ec)) {
    fs::copy_file(index, guard.path(), fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(GitError::io(io_text(ec)));
  }
  for (const auto& step : steps) {
    auto r = run_git_with_index_file(step.dir, guard.path(), step.args);
    if (!r) return std::unexpected(r.error());
  }
  auto tree = run_git_with_index_file(root, guard.path(), {"write-tree"});
  if (!tree) return std::unexpected(tree.error());
  IndexTree out;
  // Before the first commit there is no HEAD to compare with, so the empty tree serves as base and
  // every staged file shows as added.
  out.base = base_commit ? *base_commit : empty_tree_id(root);
  out.tree = std::string(trim_unicode_white_space(*tree));
  out.base_commit = base_commit;
  return out;
}

// The base is looked up before it is moved into the result; the other order would look up an
// emptied string. base_commit stays unset when the base is a tree, such as the empty tree.
IndexTree verify_snapshot_commit(const fs::path& root, std::string base, std::string tree) {
  IndexTree out;
  out.base_commit = verify_commit(root, base);
  out.base = std::move(base);
  out.tree = std::move(tree);
  return out;
}

// ---------------------------------------------------------------------------
// The repository handle and the cat-file batch reader

// The worker class below holds these, so they are not private to this file.
struct BlobReply {
  // Broken is the default, so a reply nobody filled in counts as a failure. Missing also covers
  // ambiguous names and objects that are not blobs. After Broken the position in the stream is
  // unknown, and the worker ends.
  enum class Kind { Blob, Missing, Oversized, Broken } kind = Kind::Broken;
  std::string bytes;  // Blob: content; Broken: what failed
  std::uint64_t size = 0;
};

// The two channels between a handle and its worker thread.
struct BatchChannels {
  // One mutex and one condition variable serve both directions. Each side therefore rechecks its
  // own condition after waking, and notify_all is used because either side may be the one waiting.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> requests;
  std::deque<BlobReply> replies;
  bool requests_closed = false;  // the handle dropped its sending end
  bool replies_closed = false;   // the handle dropped its receiving end
  // Set once the worker has closed its pipes. read_blob looks at it before sending and while
  // waiting, so it does not wait for a thread that is gone.
  bool worker_ended = false;
};

namespace {

// Buffered reads of the batch child's standard output.
class BatchReader {
 public:
  // Does not own the descriptor. A single fill can hold a header and part of the body behind it,
  // so all reading of one stream has to go through the same object.
  explicit BatchReader(int fd) : fd_(fd) {}
  // Fills the buffer; false on a read error (errno kept), 0 bytes on end.
  bool fill(std::size_t* got) {
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      *got = len_;
      return true;
    }
  }
  // Reads up to and including '\n', at most `cap` bytes. Returns nullopt on
  // error or when the line does not end with '\n' within the cap.
  std::optional<std::string> line(std::size_t cap, std::string* why) {
    // On failure part of the line may already be consumed, so the stream cannot be used further;
    // answer_one turns this into a Broken reply.
    std::string out;
    while (out.size() < cap) {
      if (pos_ == len_) {
        std::size_t got = 0;
        if (!fill(&got)) {
          *why = std::string("read failed: ") + std::strerror(errno);
          return std::nullopt;
        }
        if (got == 0) {
          *why = out.empty() ? "no response" : "truncated response line";
          return std::nullopt;
        }
      }
      const char* start = buf_ + pos_;
      std::size_t avail = std::min(len_ - pos_, cap - out.size());
      const void* nl = std::memchr(start, '\n', avail);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      out.append(start, take);
      pos_ += take;
      if (nl) return out;
    }
    *why = "response line too long";
    return std::nullopt;
  }
  // Reads exactly n bytes into `into` (or discards them when null).
  bool exact(std::size_t n, std::string* into) {
    while (n > 0) {
      if (pos_ == len_) {
        // Large bodies go straight into the destination.
        if (into && n >= sizeof buf_) {
          std::size_t at = into->size();
          into->resize(at + n);
          ssize_t r;
          do r = ::read(fd_, into->data() + at, n);
          while (r < 0 && errno == EINTR);
          if (r <= 0) {
            into->resize(at);
            return false;
          }
          into->resize(at + static_cast<std::size_t>(r));
          n -= static_cast<std::size_t>(r);
          continue;
        }
        std::size_t got = 0;
        if (!fill(&got) || got == 0) return false;
      }
      std::size_t take = std::min(n, len_ - pos_);
      if (into) into->append(buf_ + pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

// Sends one request line and reads one whole record: a header of id, type and size, then that many
// bytes, then a line feed. Any deviation gives Broken, because the start of the next record could
// no longer be found.
BlobReply answer_one(int in_fd, BatchReader& reader, const std::string& request) {
  BlobReply broken;
  if (!write_all(in_fd, request)) {
    broken.bytes = std::string("write failed: ") + std::strerror(errno);
    return broken;
  }
  std::string why;
  auto raw = reader.line(4096, &why);
  if (!raw) {
    broken.bytes = why;
    return broken;
  }
  std::string header = utf8_lossy(*raw);
  while (!header.empty() && is_ascii_space(header.back())) header.pop_back();
  // For these answers git echoes the request, which may contain spaces, as in "HEAD:a b.c
  // missing". The test therefore looks at the end of the line and comes before the fields are
  // split.
  if (header.ends_with(" missing") || header.ends_with(" ambiguous")) return BlobReply{BlobReply::Kind::Missing, {}, 0};
  auto sp2 = header.rfind(' ');
  if (sp2 == std::string::npos) {
    broken.bytes = "malformed header";
    return broken;
  }
  auto sp1 = sp2 == 0 ? std::string::npos : header.rfind(' ', sp2 - 1);
  if (sp1 == std::string::npos) {
    broken.bytes = "malformed header";
    return broken;
  }
  std::string_view size_text(header.data() + sp2 + 1, header.size() - sp2 - 1);
  std::string_view type(header.data() + sp1 + 1, sp2 - sp1 - 1);
  std::uint64_t size = 0;
  auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size()) {
    broken.bytes = "invalid size";
    return broken;
  }
  BlobReply reply;
  // A body that is not wanted, either too large or not a blob, is still read through and thrown
  // away. Otherwise the next request would take its bytes for a header.
  bool keep = type == "blob" && size <= CATFILE_MAX_BLOB_BYTES;
  if (keep) reply.bytes.reserve(static_cast<std::size_t>(size));
  if (!reader.exact(static_cast<std::size_t>(size), keep ? &reply.bytes : nullptr)) {
    broken.bytes = "short body";
    return broken;
  }
  std::string term;
  if (!reader.exact(1, &term) || term != "\n") {
    broken.bytes = "record terminator missing";
    return broken;
  }
  if (keep) {
    reply.kind = BlobReply::Kind::Blob;
  } else if (type == "blob") {
    reply.kind = BlobReply::Kind::Oversized;
    reply.size = size;
  } else {
    reply.kind = BlobReply::Kind::Missing;
  }
  return reply;
}

// The worker thread: one request at a time until its channel closes.
void cat_file_batch_read(int in_fd, int out_fd, std::shared_ptr<BatchChannels> ch) {
  // A write to a child that died must come back as EPIPE on this thread, not
  // as a signal that ends the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  // Runs on every way out of the thread. Closing in_fd gives cat-file the end of its input, so it
  // exits by itself. The flag is set last, so whoever sees it knows the descriptors are no longer
  // in use.
  struct End {
    int in_fd, out_fd;
    std::shared_ptr<BatchChannels>& ch;
    ~End() {
      ::close(in_fd);
      ::close(out_fd);
      std::lock_guard lk(ch->m);
      ch->worker_ended = true;
      ch->cv.notify_all();
    }
  } end{in_fd, out_fd, ch};
  BatchReader reader(out_fd);
  for (;;) {
    std::string request;
    {
      std::unique_lock lk(ch->m);
      ch->cv.wait(lk, [&] { return ch->requests_closed || !ch->requests.empty(); });
      // Tests the queue and not the closed flag, so a request queued before the close is still
      // answered.
      if (ch->requests.empty()) return;
      request = std::move(ch->requests.front());
      ch->requests.pop_front();
    }
    BlobReply reply = answer_one(in_fd, reader, request);
    if (reply.kind == BlobReply::Kind::Broken) {
      // Drop a SIGPIPE left pending on this thread by a failed write.
      struct timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    bool broken = reply.kind == BlobReply::Kind::Broken;
    {
      std::lock_guard lk(ch->m);
      if (ch->replies_closed) return;
      ch->replies.push_back(std::move(reply));
      ch->cv.notify_all();
    }
    if (broken) return;
  }
}

}  // namespace

// Ties the child to the channel its thread reads from. The thread owns the pipe descriptors, so
// this child handle only stands for the process.
class CatFileWorker {
 public:
  std::shared_ptr<BatchChannels> ch;
  ChildProcess child;

  // Drops both channel ends and ends the child: at once without limits,
  // after a short grace with them.
  void shutdown(const std::optional<WaitLimits>& limits) {
    {
      // Comes first because it is the gentle way to stop: an idle worker returns, closes the
      // child's input, and cat-file exits within the grace period. A kill also ends a worker stuck
      // in a read, as its pipe then reaches the end.
      std::lock_guard lk(ch->m);
      ch->requests_closed = true;
      ch->cv.notify_all();
    }
    // No limits means that a request was abandoned or the stream broke, so there is nothing to
    // wait for.
    bool kill_now = !limits || limits->cancelled() || limits->expired();
    if (!kill_now) {
      auto left = limits->deadline - GitClock::now();
      auto grace = std::min<GitClock::duration>(left, std::chrono::seconds(CATFILE_SHUTDOWN_PARAM));
      std::error_code ec;
      if (!child.wait_for(grace, &ec)) kill_now = true;
    }
    if (kill_now) kill_child_tree(child);
    child.close_pipes();
    std::lock_guard lk(ch->m);
    ch->replies_closed = true;
  }
};

GitRepo::GitRepo(fs::path root) : root_(std::move(root)) {}
GitRepo::GitRepo(GitRepo&&) noexcept = default;
GitRepo& GitRepo::operator=(GitRepo&& other) noexcept {
  if (this != &other) {
    // Ends the worker held so far before the members are replaced, because effective_git_deadline
    // still needs the old captured limits.
    if (worker_) worker_->shutdown(effective_git_deadline(*this));
    root_ = std::move(other.root_);
    captured_ = std::move(other.captured_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

GitRepo::~GitRepo() {
  if (worker_) worker_->shutdown(effective_git_deadline(*this));
}

// Remembers the limits in force on the opening thread. They serve later reads on a thread that has
// no governor of its own.
GitRepo GitRepo::open(fs::path root) {
  GitRepo repo(std::move(root));
  repo.captured_ = current_governor_limits();
  return repo;
}

pid_t GitRepo::batch_reader_pid() const { return worker_ ? worker_->child.pid() : -1; }

WaitLimits effective_git_deadline(const GitRepo& repo) {
  WaitLimits limits;
  limits.deadline = add_seconds(GitClock::now(), run_timeout_secs());
  std::optional<CapturedLimits> source = current_governor_limits();
  // The reading thread's own governor takes precedence; the limits captured at opening are used
  // only without one. Either can shorten the run timeout but not extend it.
  if (!source) source = repo.captured();
  if (source) {
    limits.cancel = source->cancel;
    if (source->child_deadline && *source->child_deadline < limits.deadline) limits.deadline = *source->child_deadline;
  }
  return limits;
}

// Reads one file of a revision through the long-lived cat-file child, starting it on first use.
// worker_ is moved in and out without a lock, so one GitRepo serves one reading thread at a time.
// A path with no blob behind it gives missing_object, and a blob over the limit gives
// blob_too_large.
GitResult<std::string> GitRepo::read_blob(std::string_view revision, std::string_view path) {
  if (auto v = validate_rev_arg(revision); !v) return std::unexpected(v.error());
  std::string path_text = utf8_lossy(path);
  // A request is a single line, so a line feed in the path would cut it in two. git_show passes
  // the name as an argument instead, where that does no harm.
  if (has_control_char(path_text)) return git_show(root_, revision, path);
  std::string name = std::string(revision) + ":" + path_text;
  WaitLimits limits = effective_git_deadline(*this);
  if (limits.cancelled()) return std::unexpected(GitError::cancelled());
  if (limits.expired()) return std::unexpected(GitError::timeout(run_timeout_secs()));

  // Takes the worker out of the object and puts it back only after a complete reply. Each early
  // return therefore drops it; a worker kept after a timeout could deliver its late reply as the
  // answer to the next request.
  std::unique_ptr<CatFileWorker> worker = std::move(worker_);
  if (!worker) {
    GitCommand cmd = git_command(root_);
    cmd.arg("cat-file").arg("--batch");
    cmd.in = ChildStdio::Pipe;
    cmd.out = ChildStdio::Pipe;
    // Nothing reads the stderr of this long-lived child, and a pipe would fill up in time and
    // block it.
    cmd.err = ChildStdio::Null;
    auto child = start_command(cmd);
    if (!child) return std::unexpected(GitError::io(io_text(child.error())));
    if (child->stdin_fd() < 0 || child->stdout_fd() < 0) {
      kill_child_tree(*child);
      return std::unexpected(GitError::protocol("failed to capture the batch pipes"));
    }
    worker = std::make_unique<CatFileWorker>();
    worker->ch = std::make_shared<BatchChannels>();
    // The descriptors leave the handle before it is moved and belong to the thread from then on.
    // If the thread cannot start they are closed below.
    int in_fd = child->take_stdin(), out_fd = child->take_stdout();
    worker->child = std::move(*child);
    auto ch = worker->ch;
    if (!spawn_detached_thread([in_fd, out_fd, ch] { cat_file_batch_read(in_fd, out_fd, ch); })) {
      ::close(in_fd);
      ::close(out_fd);
      kill_child_tree(worker->child);
      return std::unexpected(GitError::io("cannot start the cat-file worker thread"));
    }
  }

  auto& ch = *worker->ch;
  bool sent = false;
  {
    std::lock_guard lk(ch.m);
    // The test and the push share one lock, so the worker cannot mark itself ended between them
    // and leave the request unread.
    if (!ch.worker_ended) {
      ch.requests.push_back(name + "\n");
      ch.cv.notify_all();
      sent = true;
    }
  }
  if (!sent) {
    worker->shutdown(std::nullopt);
    return std::unexpected(GitError::protocol("connection closed before " + name));
  }
  BlobReply reply;
  bool got = false;
  {
    std::unique_lock lk(ch.m);
    for (;;) {
      // Replies are looked at before worker_ended, because a worker queues its Broken reply and
      // then ends; the other order could lose the reason.
      if (!ch.replies.empty()) {
        reply = std::move(ch.replies.front());
        ch.replies.pop_front();
        got = true;
        break;
      }
      if (ch.worker_ended) break;
      if (limits.cancelled()) {
        // shutdown locks the same mutex, which is not recursive, so the lock has to be released
        // first.
        lk.unlock();
        worker->shutdown(std::nullopt);
        return std::unexpected(GitError::cancelled());
      }
      auto now = GitClock::now();
      if (now >= limits.deadline) {
        lk.unlock();
        worker->shutdown(std::nullopt);
        return std::unexpected(GitError::timeout(run_timeout_secs()));
      }
      ch.cv.wait_until(lk, std::min(limits.deadline, now + kPollSlice));
    }
  }
  if (!got || reply.kind == BlobReply::Kind::Broken) {
    // When the batch stream fails, the question goes to a one-shot git show, which gives either
    // the content or an error of its own. The next read starts a new worker.
    worker->shutdown(std::nullopt);
    return git_show(root_, revision, path);
  }
  // Missing and Oversized replies keep the worker too, since their records were read to the end
  // and the stream stands at the next one.
  worker_ = std::move(worker);
  switch (reply.kind) {
    case BlobReply::Kind::Blob: return std::move(reply.bytes);
    case BlobReply::Kind::Missing: return std::unexpected(GitError::missing_object(name));
    default: return std::unexpected(GitError::blob_too_large(name, reply.size));
  }
}

// Returns the raw bytes with no size limit. Unlike read_blob, it gives a listing when the path
// names a directory, because that is what git show prints for a tree.
GitResult<std::string> git_show(const fs::path& root, std::string_view revision, std::string_view path) {
  if (auto v = validate_rev_arg(revision); !v) return std::unexpected(v.error());
  GitCommand cmd = git_command(root);
  // The object name joins a revision and a path from repository content:
  // after --end-of-options git never reads it as an option.
  cmd.arg("show").arg("--end-of-options").arg(std::string(revision) + ":" + utf8_lossy(path));
  cmd.out = ChildStdio::Pipe;
  cmd.err = ChildStdio::Pipe;
  auto child = start_command(cmd);
  if (!child) return std::unexpected(GitError::io(io_text(child.error())));
  auto out = wait_child_with_deadline(*child);
  if (!out) return std::unexpected(out.error());
  if (out->status == 0) return std::move(out->out);
  return std::unexpected(git_failure_error(root, {"show"}, utf8_lossy(out->err)));
}

GitResult<std::string> git_show_text(const fs::path& root, std::string_view revision, std::string_view path) {
  auto r = git_show(root, revision, path);
  if (!r) return std::unexpected(r.error());
  return utf8_lossy(*r);
}

// ---------------------------------------------------------------------------
// Diff listings

namespace {

// Fixes the shape of the output whatever the user has configured. parse_diff_file_header depends
// on the a/ and b/ prefixes, colour codes would break the parsers, and no outside diff or text
// conversion program is run. Zero inter-hunk context keeps neighbouring hunks separate.
const std::vector<std::string>& base_diff_flags() {
  static const std::vector<std::string> flags = {"--no-textconv",    "--no-ext-diff",    "--no-color",
                                                 "--src-prefix=a/",  "--dst-prefix=b/",  "--inter-hunk-context=0"};
  return flags;
}

// Either count may be left out, as in "@@ -5 +5,2 @@"; parse_unified0 then takes it as 1.
const Regex& hunk_header_re() {
  static const Regex re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  return re;
}

// Lines split at LF with a CR before the LF removed; no empty line after a final LF.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The whole text must be a number that fits: the empty text, "12a", "+3" and "4294967296" all give
// nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

GitResult<std::string> run_diff_text(const fs::path& root, const std::vector<std::string>& extra,
                                     const std::optional<std::string>& range, const std::vector<std::string>& filters) {
  auto args = git_diff_command(extra, range, filters);
  if (!args) return std::unexpected(args.error());
  return run_git(root, *args);
}

GitResult<std::vector<std::string>> run_diff_lines(const fs::path& root, const std::vector<std::string>& extra,
                                                   const std::optional<std::string>& range,
                                                   const std::vector<std::string>& filters) {
  auto args = git_diff_command(extra, range, filters);
  if (!args) return std::unexpected(args.error());
  return run_git_lines(root, *args);
}

}  // namespace

// Builds the arguments in the order git needs: fixed flags, extra flags, range, then "--" and the
// filters. Range and filters are checked here, so a refused one fails before any child is started.
// Without a range, git compares the working tree with the index.
GitResult<std::vector<std::string>> git_diff_command(const std::vector<std::string>& extra,
                                                     const std::optional<std::string>& range,
                                                     const std::vector<std::string>& filters) {
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), base_diff_flags().begin(), base_diff_flags().end());
  args.insert(args.end(), extra.begin(), extra.end());
  if (range) {
    std::string_view t = trim_unicode_white_space(*range);
    auto bad = [&] { return std::unexpected(GitError::invalid_range(*range)); };
    // The pattern below would allow a leading dot or slash, but such a text could be taken for a
    // path such as "../x".
    if (!t.empty() && (t[0] == '.' || t[0] == '/')) return bad();
    if (!range_arg_re().is_match(t)) return bad();
    // Three dots are looked for first: split at two, "a...b" would leave ".b" as its right side.
    // Each side that is not empty must pass on its own, so "a..-b" is refused, while the open end
    // in "a.." is fine.
    std::string_view sep = t.find("...") != std::string_view::npos ? "..." : "..";
    std::size_t i = 0;
    while (i <= t.size()) {
      auto j = t.find(sep, i);
      if (j == std::string_view::npos) j = t.size();
      auto piece = t.substr(i, j - i);
      if (!piece.empty() && !validate_rev_arg(piece)) return bad();
      i = j + sep.size();
    }
    args.push_back(*range);
  }
  if (!filters.empty()) {
    if (auto v = validate_pathspecs(filters); !v) return std::unexpected(v.error());
    args.push_back("--");
    args.insert(args.end(), filters.begin(), filters.end());
  }
  return args;
}

// Refuses an absolute path and a ".." component anywhere. This is stricter than
// next_plain_relative_path, which lets "a/../b" through because it stays below the root.
std::optional<std::string> repo_path_checked(const fs::path& root, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return std::nullopt;
  std::size_t i = 0;
  while (i <= rel.size()) {
    auto j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (rel.substr(i, j - i) == "..") return std::nullopt;
    i = j + 1;
  }
  // Taken as listed, never resolved: a link is reported under its own name,
  // and what it points to is never a reason to read or drop it. Nothing
  // lies beyond a link to a directory.
  std::string joined = join_root(root, rel);
  if (tree_path_crosses_link(root.native(), joined)) return std::nullopt;
  return joined;
}

// Undoes the quoting git uses for unusual names in diffs; text without surrounding quotes comes
// back unchanged. An escape it does not know keeps its backslash.
std::string unquote_git_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string_view in = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(in.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      ++i;
      continue;
    }
    char n = in[i + 1];
    const char* simple = "\"\\abfnrtv";
    // The position of the letter in simple picks the byte in values, so the two must stay in the
    // same order: n is the sixth in both and gives 0x0A. The extra test for NUL is needed because
    // strchr also finds the terminator of simple.
    const char values[] = {0x22, 0x5C, 0x07, 0x08, 0x0C, 0x0A, 0x0D, 0x09, 0x0B};
    if (const char* p = std::strchr(simple, n); p && n != '\0') {
      out += values[p - simple];
      i += 2;
    } else if (i + 3 < in.size() && octal(in[i + 1]) && octal(in[i + 2]) && octal(in[i + 3])) {
      // Three octal digits make one byte: \303 is 3*64 + 0*8 + 3 = 195, or C3. An é arrives as
      // \303\251, so the UTF-8 conversion waits until all bytes are together.
      int v = (in[i + 1] - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0');
      out += static_cast<char>(v & 0xFF);
      i += 4;
    } else {
      out += '\\';
      ++i;
    }
  }
  return utf8_lossy(out);
}

// The outer nullopt means that the line is no file header or that its path was refused. A header
// with an empty path stands for /dev/null, the absent side of an added or deleted file.
std::optional<DiffFileHeader> parse_diff_file_header(std::string_view line, const fs::path& root) {
  if (line.starts_with("--- /dev/null")) return DiffFileHeader{DiffSide::Old, std::nullopt};
  if (line.starts_with("+++ /dev/null")) return DiffFileHeader{DiffSide::New, std::nullopt};
  std::string candidate;
  DiffSide side;
  if (line.starts_with("--- a/") || line.starts_with("+++ b/")) {
    side = line[0] == '-' ? DiffSide::Old : DiffSide::New;
    // Skips the six characters of "--- a/" or "+++ b/". Trimming also removes the tab that git
    // puts after a name containing spaces.
    candidate = std::string(trim_unicode_white_space(line.substr(6)));
  } else if (line.starts_with("--- \"a/") || line.starts_with("+++ \"b/")) {
    side = line[0] == '-' ? DiffSide::Old : DiffSide::New;
    candidate = unquote_git_path(trim_unicode_white_space(line.substr(4)));
    std::string_view prefix = side == DiffSide::Old ? "a/" : "b/";
    if (candidate.starts_with(prefix)) candidate.erase(0, 2);
  } else {
    return std::nullopt;
  }
  auto checked = repo_path_checked(root, candidate);
  if (!checked) return std::nullopt;
  return DiffFileHeader{side, utf8_lossy(*checked)};
}

// Keeps the two paths of the current file while it walks the lines: "diff --git" clears them, the
// header lines set them, and each hunk line makes a record. "@@ -3,0 +4,2 @@" gives new start 4
// and count 2, old start 3 and count 0. Lines that do not parse are skipped.
std::vector<ChangedHunk> parse_unified0(std::string_view diff, const fs::path& root) {
  std::vector<ChangedHunk> hunks;
  std::optional<std::string> old_path, new_path;
  std::shared_ptr<const std::string> shared;  // the current record path, shared by its hunks
  for_each_line(diff, [&](std::string_view line) {
    if (line.starts_with("diff --git ")) {
      old_path.reset();
      new_path.reset();
      shared.reset();
      return;
    }
    if (auto h = parse_diff_file_header(line, root)) {
      (h->side == DiffSide::Old ? old_path : new_path) = h->path;
      shared.reset();
      return;
    }
    if (!line.starts_with("@@ ")) return;
    auto c = hunk_header_re().captures(line);
    if (!c) return;
    // Without a path, for example when both names were refused, the hunk belongs to no known file
    // and is left out.
    if (!old_path && !new_path) return;
    auto os = parse_u32(c->str(1));
    auto oc = c->matched(2) ? parse_u32(c->str(2)) : std::optional<std::uint32_t>(1);
    auto ns = parse_u32(c->str(3));
    auto nc = c->matched(4) ? parse_u32(c->str(4)) : std::optional<std::uint32_t>(1);
    if (!os || !oc || !ns || !nc) return;
    // Files a hunk under the new name, or under the old one when the file was deleted. The string
    // is made once and shared by all hunks of the file.
    if (!shared) shared = std::make_shared<const std::string>(new_path ? *new_path : *old_path);
    hunks.push_back(ChangedHunk{shared, *ns, *nc, *os, *oc});
  });
  return hunks;
}

// A rename takes three fields: R with a score, the old name and the new name. The loop steps over
// all three, so a file whose name begins with R is not mistaken for another record. A record cut
// short at the end is dropped.
std::vector<RenamePair> parse_rename_records(std::string_view out) {
  const std::vector<std::string_view> parts = split_at_char(out, '\0');
  std::vector<RenamePair> pairs;
  for (std::size_t i = 0; i < parts.size();) {
    if (!parts[i].empty() && parts[i][0] == 'R') {
      if (i + 2 < parts.size() && !parts[i + 1].empty() && !parts[i + 2].empty())
        pairs.push_back(RenamePair{std::string(parts[i + 1]), std::string(parts[i + 2])});
      i += 3;
    } else {
      ++i;
    }
  }
  return pairs;
}

// Tests that a path stays below its root at every point: "x/../.." goes 1, 0, -1 and fails. The
// empty path passes, so parse_name_status tests for that separately.
bool next_plain_relative_path(std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return false;
  long depth = 0;
  std::size_t i = 0;
  while (i <= rel.size()) {
    auto j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    auto c = rel.substr(i, j - i);
    if (c == "..") {
      if (--depth < 0) return false;
    } else if (!c.empty() && c != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

GitResult<std::vector<ChangedHunk>> git_diff_unified0(const fs::path& root, const std::optional<std::string>& range,
                                                      const std::vector<std::string>& filters) {
  auto text = run_diff_text(root, {"--unified=0", "-M"}, range, filters);
  if (!text) return std::unexpected(text.error());
  return parse_unified0(*text, root);
}

GitResult<std::string> git_diff_unified3(const fs::path& root, const std::optional<std::string>& range,
                                         const std::vector<std::string>& filters) {
  return run_diff_text(root, {"--unified=3"}, range, filters);
}

GitResult<std::vector<RenamePair>> git_diff_renames(const fs::path& root, const std::optional<std::string>& range,
                                                    const std::vector<std::string>& filters) {
  // With -z git ends each name with NUL and does not quote it, so names with spaces or line feeds
  // arrive as they are.
  auto text = run_diff_text(root, {"--diff-filter=R", "--name-status", "-M", "-z"}, range, filters);
  if (!text) return std::unexpected(text.error());
  return parse_rename_records(*text);
}

GitResult<std::vector<RenamePair>> renamed_path_pairs(const fs::path& root, const std::optional<std::string>& range,
                                                      const std::vector<std::string>& filters) {
  return git_diff_renames(root, range, filters);
}

GitResult<std::unordered_set<std::string>> renamed_paths_under_root(const fs::path& root,
                                                                    const std::optional<std::string>& range,
                                                                    const std::vector<std::string>& filters) {
  auto pairs = git_diff_renames(root, range, filters);
  if (!pairs) return std::unexpected(pairs.error());
  std::unordered_set<std::string> out;
  for (const auto& p : *pairs) {
    // The old name of a rename is usually gone from disk, so resolving it fails and the joined
    // text is kept. Only where something exists under that name again are links resolved.
    std::string joined = join_root(root, p.old_path);
    auto canon = canonical_or_none(joined);
    out.insert(canon ? canon->string() : joined);
  }
  return out;
}

GitResult<std::vector<std::string>> git_diff_name_only(const fs::path& root, const std::optional<std::string>& range,
                                                       const std::vector<std::string>& filters) {
  auto recs = run_diff_lines(root, {"--name-only", "-M", "-z"}, range, filters);
  if (!recs) return std::unexpected(recs.error());
  std::vector<std::string> out;
  for (const auto& r : *recs)
    if (next_plain_relative_path(r)) out.push_back(join_root(root, r));
  return out;
}

// Sorts one listing into names, renames and deletions. The fields M, a.c, R090, b.c, c.c give the
// names a.c and c.c and a rename from b.c to c.c. A deleted path appears among the names as well
// as in deleted.
NameStatusListing parse_name_status(std::string_view out, const fs::path& root) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Keeps empty fields, because the code below finds names by their distance from the status
  // field.
  while (start <= out.size()) {
    auto z = out.find('\0', start);
    if (z == std::string_view::npos) z = out.size();
    parts.push_back(out.substr(start, z - start));
    start = z + 1;
  }
  NameStatusListing listing;
  auto add_name = [&](std::string_view rel) {
    if (!rel.empty() && next_plain_relative_path(rel)) listing.names.push_back(join_root(root, rel));
  };
  for (std::size_t i = 0; i < parts.size();) {
    std::string_view status = parts[i];
    if (status.empty()) {
      ++i;
      continue;
    }
    if (status[0] == 'R' || status[0] == 'C') {
      std::string_view from = i + 1 < parts.size() ? parts[i + 1] : std::string_view();
      std::string_view to = i + 2 < parts.size() ? parts[i + 2] : std::string_view();
      // A rename or copy is listed under its new side.
      add_name(to);
      if (status[0] == 'R' && i + 2 < parts.size() && !from.empty() && !to.empty())
        listing.renames.push_back(RenamePair{std::string(from), std::string(to)});
      i += 3;
      continue;
    }
    std::string_view path = i + 1 < parts.size() ? parts[i + 1] : std::string_view();
    add_name(path);
    if (status[0] == 'D' && !path.empty() && next_plain_relative_path(path)) listing.deleted.insert(join_root(root, path));
    i += 2;
  }
  return listing;
}

GitResult<NameStatusListing> git_diff_name_status(const fs::path& root, const std::optional<std::string>& range,
                                                  const std::vector<std::string>& filters) {
  auto text = run_diff_text(root, {"--name-status", "-M", "-z"}, range, filters);
  if (!text) return std::unexpected(text.error());
  return parse_name_status(*text, root);
}

GitResult<std::unordered_set<std::string>> git_diff_deleted(const fs::path& root,
                                                            const std::optional<std::string>& range,
                                                            const std::vector<std::string>& filters) {
  // With -M a moved file counts as a rename, so its old name is not reported as deleted.
  auto recs = run_diff_lines(root, {"--diff-filter=D", "--name-only", "-M", "-z"}, range, filters);
  if (!recs) return std::unexpected(recs.error());
  std::unordered_set<std::string> out;
  for (const auto& r : *recs)
    if (next_plain_relative_path(r)) out.insert(join_root(root, r));
  return out;
}

// ---------------------------------------------------------------------------
// Commit history

std::string last_commit_message(const fs::path& root, std::string_view revision) {
  // Returns an empty string for a refused revision or a failed call, so callers cannot tell those
  // from an empty message.
  if (!validate_rev_arg(revision)) return {};
  auto r = run_git(root, {"log", "-1", "--format=%s%n%b", std::string(revision)});
  if (!r) return {};
  return std::string(trim_unicode_white_space(*r));
}

// Cuts the log at the 0x1E byte that git_commit_messages puts after each message; line feeds could
// not serve, as messages contain them. Blank pieces are dropped and long messages shortened.
std::vector<std::string> split_commit_messages(std::string_view log_output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= log_output.size()) {
    auto sep = log_output.find('\x1e', start);
    if (sep == std::string_view::npos) sep = log_output.size();
    std::string_view piece = trim_unicode_white_space(log_output.substr(start, sep - start));
    start = sep + 1;
    if (piece.empty()) continue;
    std::size_t i = 0, chars = 0;
    // Counts code points and not bytes, so a cut cannot fall inside a character. A message of
    // exactly the maximum length reaches the end of the piece and stays whole; a longer one gets
    // an ellipsis on top of the limit.
    while (i < piece.size() && chars < COMMIT_MESSAGE_MAX_CHARS) {
      next_code_point_or_replacement(piece, i);
      ++chars;
    }
    if (i >= piece.size()) {
      out.emplace_back(piece);
    } else {
      std::string_view cut(piece.data(), i);
      // Only the end of the cut text can carry white space: the piece was trimmed.
      cut = trim_unicode_white_space(cut);
      out.push_back(std::string(cut) + "\u2026");
    }
    if (sep == log_output.size()) break;
  }
  return out;
}

std::vector<std::string> git_commit_messages(const fs::path& root, std::string_view base, std::string_view head) {
  if (!validate_rev_arg(base) || !validate_rev_arg(head)) return {};
  auto r = run_git(root, {"log", "--format=%B%x1e", "--max-count=" + std::to_string(COMMIT_MESSAGE_MAX_COUNT),
                          std::string(base) + ".." + std::string(head), "--"});
  if (!r) return {};
  return split_commit_messages(*r);
}

// Zero stands for an empty range and also for a refused or failed one, so it should not be read as
// proof that there are no commits.
std::size_t git_rev_list_count(const std::optional<RangeSides>& range, const fs::path& root) {
  if (!range || !validate_rev_arg(range->base) || !validate_rev_arg(range->head)) return 0;
  auto r = run_git(root, {"rev-list", "--count", range->base + ".." + range->head, "--"});
  if (!r) return 0;
  std::string_view t = trim_unicode_white_space(*r);
  if (t.starts_with('+')) t.remove_prefix(1);
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
  return n;
}

// ---------------------------------------------------------------------------
// Ignore files, temporary files and withheld paths

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<std::uint64_t> g_scratch_counter{0};

// Only the part below one second, from 0 to 999,999,999. It makes names differ between processes
// that happen to get the same id; it is no guarantee that they are unique.
std::uint64_t wall_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() % 1'000'000'000);
}

// The system's temporary directory as the environment names it; a broken
// TMPDIR makes the callers fail (closed) rather than write elsewhere.
fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

// Removes a file or directory tree on scope exit.
struct RemoveOnExit {
  std::optional<fs::path> path;
  bool tree = false;
  ~RemoveOnExit() {
    if (!path) return;
    std::error_code ec;
    if (tree) fs::remove_all(*path, ec);
    else fs::remove(*path, ec);
  }
};

// The user's own excludes file, which an explicit core.excludesFile would
// otherwise replace.
std::optional<std::string> user_excludes_text(const fs::path& root, const std::vector<std::string>& scratch) {
  std::vector<std::string> args = scratch;
  // --path makes git expand a leading "~/" in the value. The scratch options stand before the
  // subcommand, where git expects them. With nothing configured, git's default places under
  // XDG_CONFIG_HOME and HOME are tried.
  args.insert(args.end(), {"config", "--path", "--get", "core.excludesFile"});
  fs::path file;
  auto r = run_git_output(root, args);
  std::string configured = r ? std::string(trim_unicode_white_space(*r)) : std::string();
  if (!configured.empty()) {
    file = configured;
    if (file.is_relative()) file = root / file;
  } else {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg) file = fs::path(xdg) / "git" / "ignore";
    else if (home && *home) file = fs::path(home) / ".config" / "git" / "ignore";
    else return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// A last line without a line feed still counts: "a\nb" and "a\nb\n" both have two lines.
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

}  // namespace

// Writes the content to a new file that only this user can read, and returns its path; the caller
// has to remove it. O_EXCL refuses a name that already exists, even as a link, and the next try
// uses a new counter value. A file that was not written completely is removed.
std::optional<fs::path> create_temp_file(std::string_view content) {
  fs::path dir = temp_dir();
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = "vornask-ignore-" + std::to_string(::getpid()) + "-" +
                       std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed)) + "-" +
                       std::to_string(wall_nanos()) + ".tmp";
    fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    bool ok = write_all(fd, content);
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      std::error_code ec;
      fs::remove(p, ec);
      return std::nullopt;
    }
    return p;
  }
  return std::nullopt;
}

// Points git at the scratch repository's data but at root's files. Without a scratch repository
// the list is empty, so callers can put it before any subcommand unconditionally.
std::vector<std::string> scratch_repo_args(const std::optional<fs::path>& scratch, const fs::path& root) {
  if (!scratch) return {};
  return {"--git-dir=" + (*scratch / ".git").string(), "--work-tree=" + root.string()};
}

std::vector<std::string> rebase_ignore_patterns(std::string_view text, std::string_view base) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    // Trailing white space goes; leading white space is part of the pattern.
    std::string_view trimmed = trim_unicode_white_space(line);
    line = line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
    if (trimmed.empty()) return;
    if (line.empty() || line[0] == '#') return;
    bool negated = line[0] == '!';
    std::string_view p = negated ? line.substr(1) : line;
    std::string_view q = p;
    while (!q.empty() && q.back() == '/') q.remove_suffix(1);
    bool anchored = q.find('/') != std::string_view::npos;
    std::string rebased;
    if (anchored) {
      std::string_view r = p;
      while (!r.empty() && r.front() == '/') r.remove_prefix(1);
      rebased = base.empty() ? "/" + std::string(r) : std::string(base) + "/" + std::string(r);
    } else {
      rebased = base.empty() ? std::string(p) : std::string(base) + "/**/" + std::string(p);
    }
    out.push_back(negated ? "!" + rebased : rebased);
  });
  return out;
}

// The rules of one root, read once and shared by nested scopes. m guards everything but root. The
// user's excludes have a flag of their own because they are needed only when there are program
// patterns.
struct IgnoreRulesScope::State {
  fs::path root;
  std::mutex m;
  bool loaded = false;  // the repository test passed and the ignore files were read
  std::vector<std::string> patterns;
  bool user_loaded = false;
  std::optional<std::string> user_excludes;
};

namespace {

// The innermost scope on this thread. Other threads do not see it and read the rules for
// themselves.
thread_local std::shared_ptr<IgnoreRulesScope::State> t_ignore_rules;

// The program's ignore files of a repository as rebased patterns; false
// when they cannot be listed or read, which withholds every path.
bool read_program_patterns(const fs::path& root, const std::vector<std::string>& sargs,
                           std::vector<std::string>& patterns) {
  std::vector<std::string> list_args = sargs;
  // Lists tracked files and untracked ones that are not ignored, at any depth including the root.
  list_args.insert(list_args.end(), {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--",
                                     ":(glob)**/.vornask/ignore"});
  auto listed = run_git_lines(root, list_args);
  if (!listed) {
    std::vector<std::string> bare_args = sargs;
    bare_args.insert(bare_args.end(), {"rev-parse", "--is-bare-repository"});
    auto bare = run_git(root, bare_args);
    // ls-files needs a working tree, so it fails in a bare repository; having no rules is then the
    // right answer. Any other failure counts as rules that cannot be read.
    return bare && trim_unicode_white_space(*bare) == "true";
  }
  constexpr std::string_view kSuffix = ".vornask/ignore";
  for (const auto& rec : *listed) {
    if (!std::string_view(rec).ends_with(kSuffix)) continue;
    // "lib/.vornask/ignore" leaves "lib", and the file at the root leaves an empty base.
    std::string base = rec.substr(0, rec.size() - kSuffix.size());
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Read as a file of the tree; one that is a link (or not a file) cannot
    // be taken as rules, and failing closed withholds every path.
    TreeFileText read = read_tree_file(root.native(), rec);
    if (!read.ok() || read.symlink) return false;
    const std::string& text = read.bytes;
    if (!is_valid_utf8(text)) return false;
    auto rebased = rebase_ignore_patterns(text, base);
    patterns.insert(patterns.end(), rebased.begin(), rebased.end());
  }
  return true;
}

// Loads the rules into a scope's state once; false when they cannot be had
// (the caller then goes the long way and meets the failure itself).
bool load_rules(IgnoreRulesScope::State& st) {
  // Called with the state's mutex held, so a second thread waits for the first reading instead of
  // repeating it. The patterns are built aside and stored only on success, so a failure leaves the
  // state unloaded and the next caller tries again.
  if (st.loaded) return true;
  auto in_repo = is_git_repo(st.root);
  if (!in_repo || !*in_repo) return false;
  std::vector<std::string> patterns;
  if (!read_program_patterns(st.root, {}, patterns)) return false;
  st.patterns = std::move(patterns);
  st.loaded = true;
  return true;
}

}  // namespace

IgnoreRulesScope::IgnoreRulesScope(fs::path root) {
  // A scope inside one for the same root shares its reading.
  if (t_ignore_rules && t_ignore_rules->root == root) {
    state_ = t_ignore_rules;
  } else {
    state_ = std::make_shared<State>();
    state_->root = std::move(root);
  }
  previous_ = std::exchange(t_ignore_rules, state_);
}

// Restores the scope that was active before. Scopes must therefore end in reverse order and on the
// thread that made them.
IgnoreRulesScope::~IgnoreRulesScope() { t_ignore_rules = std::move(previous_); }

// Reads the rules ahead of the first query. A failure is ignored here, because the query itself
// tries again and reports it.
void IgnoreRulesScope::prime() const {
  std::lock_guard lk(state_->m);
  load_rules(*state_);
}

// Asks git about each path and each of its parent directories under one merged rule file, then
// sorts the answers. plain holds every ignored path; listed leaves out those that merely share a
// rule of git's own with a parent directory. On failure the flag is set, and both sets hold all
// paths unless it is known that the program has no patterns.
IgnoreAnswers check_ignored_paths_both(const fs::path& root, const std::vector<std::string>& paths) {
  // Every road that cannot evaluate the rules says so, so that a caller can
  // tell "nothing is withheld" from "the question could not be answered".
  auto failing = [&](const std::unordered_set<std::string>& answer) {
    IgnoreAnswers a;
    a.listed = answer;
    a.plain = answer;
    a.failed = true;
    return a;
  };
  std::unordered_set<std::string> all(paths.begin(), paths.end());
  if (paths.empty()) return {};
  RemoveOnExit scratch_guard;
  scratch_guard.tree = true;
  std::optional<fs::path> scratch;
  std::vector<std::string> patterns;
  std::optional<std::string> user_text;
  bool user_known = false;
  IgnoreRulesScope::State* memo = t_ignore_rules && t_ignore_rules->root == root ? t_ignore_rules.get() : nullptr;
  bool from_memo = false;
  if (memo) {
    std::lock_guard lk(memo->m);
    if (load_rules(*memo)) {
      patterns = memo->patterns;
      // The user's excludes matter only when our own file replaces them. Without program patterns
      // git reads them by itself.
      if (!patterns.empty()) {
        if (!memo->user_loaded) {
          memo->user_excludes = user_excludes_text(root, {});
          memo->user_loaded = true;
        }
        user_text = memo->user_excludes;
        user_known = true;
      }
      from_memo = true;
    }
  }
  if (!from_memo) {
    auto in_repo = is_git_repo(root);
    if (!in_repo) return failing(all);
    if (!*in_repo) {
      // check-ignore needs a repository, so outside of one an empty scratch repository is made and
      // root serves as its working tree.
      std::uint64_t nanos = wall_nanos();
      for (int attempt = 0; attempt < 16 && !scratch; ++attempt) {
        fs::path dir = temp_dir() / ("vornask-scratch-git-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) +
                                     "-" + std::to_string(g_scratch_counter.fetch_add(1, std::memory_order_relaxed)));
        // mkdir fails if the name exists, so an existing directory is never taken over; the next
        // round has a new counter value. The guard gets the path before git init runs, so a
        // half-made repository is removed as well.
        if (::mkdir(dir.c_str(), 0700) != 0) continue;
        scratch_guard.path = dir;
        // Same cleaned environment and the same bounded wait as every git
        // child: an inherited GIT_DIR would make init act on another repository.
        GitCommand cmd = git_base_command();
        cmd.args = {"init", "-q", dir.string()};
        auto child = start_command(cmd);
        if (!child) break;
        auto out = wait_child_with_deadline(*child);
        if (!out || out->status != 0) break;
        scratch = dir;
      }
      // Without a scratch repository nothing can be evaluated: withhold all.
      if (!scratch) return failing(all);
    }
    if (!read_program_patterns(root, scratch_repo_args(scratch, root), patterns)) return failing(all);
  }
  std::vector<std::string> sargs = scratch_repo_args(scratch, root);

  // Declared before the child that reads these files, hence destroyed after it: git has ended
  // before they disappear.
  RemoveOnExit excludes_guard, query_guard;
  std::size_t user_lines = 0;  // lines of the user's own excludes file at the top of ours
  if (!patterns.empty()) {
    std::string content;
    if (!user_known) user_text = user_excludes_text(root, sargs);
    if (user_text) {
      content = *user_text;
      if (!content.empty() && content.back() != '\n') content += '\n';
      // The user's lines come first and end with a line feed, so this count is also the number of
      // the last line that is not ours.
      user_lines = count_lines(content);
    }
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (i) content += '\n';
      content += patterns[i];
    }
    excludes_guard.path = create_temp_file(content);
    if (!excludes_guard.path) return failing(all);
  }
  // From here on it is known whether the program has patterns. If it has none, a failure withholds
  // nothing, though the failed flag is still set.
  auto fail_answer = [&] { return patterns.empty() ? std::unordered_set<std::string>{} : all; };

  std::vector<std::string> query;
  std::unordered_set<std::string> seen;
  for (const auto& p : paths)
    if (seen.insert(p).second) query.push_back(p);
  // Adds every parent directory: "a/b/c" brings in "a/b" and "a". Their matches are needed below
  // to see whether a path is ignored by itself or through its directory. seen keeps each name to
  // one query.
  for (const auto& p : paths) {
    std::string_view v = p;
    for (auto pos = v.rfind('/'); pos != std::string_view::npos && pos > 0; pos = v.rfind('/', pos - 1)) {
      std::string prefix(v.substr(0, pos));
      if (seen.insert(prefix).second) query.push_back(prefix);
    }
  }
  // The query goes to git through a file. A pipe would need someone to write to it while this
  // thread waits for the output.
  std::string qtext;
  for (const auto& q : query) {
    qtext += q;
    qtext += '\0';
  }
  query_guard.path = create_temp_file(qtext);
  if (!query_guard.path) return failing(fail_answer());
  int qfd = ::open(query_guard.path->c_str(), O_RDONLY | O_CLOEXEC);
  if (qfd < 0) return failing(fail_answer());
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } qclose{qfd};

  GitCommand cmd = git_command(root);
  std::string excludes_text = excludes_guard.path ? excludes_guard.path->string() : std::string();
  if (excludes_guard.path) cmd.arg("-c").arg("core.excludesFile=" + excludes_text);
  cmd.append(sargs);
  // --no-index judges tracked files by the rules too. With -v and -z each match comes as four
  // fields: source file, line number, pattern and path.
  cmd.append({"check-ignore", "--no-index", "-v", "-z", "--stdin"});
  cmd.in = ChildStdio::Fd;
  cmd.in_fd = qfd;
  cmd.out = ChildStdio::Pipe;
  cmd.err = ChildStdio::Pipe;
  auto child = start_command(cmd);
  if (!child) return failing(fail_answer());
  auto out = wait_child_with_deadline(*child);
  if (!out) return failing(fail_answer());
  // Exit code 1 means that no path is ignored and is a valid answer; only other codes are
  // failures.
  if (!(WIFEXITED(out->status) && (WEXITSTATUS(out->status) == 0 || WEXITSTATUS(out->status) == 1)))
    return failing(fail_answer());

  std::string text = utf8_lossy(out->out);
  std::vector<std::string_view> fields;
  {
    std::size_t start = 0;
    // Empty fields are kept here, because the records are read in groups of four and a dropped
    // field would shift all later ones.
    while (start < text.size()) {
      auto z = text.find('\0', start);
      if (z == std::string::npos) z = text.size();
      fields.push_back(std::string_view(text).substr(start, z - start));
      start = z + 1;
    }
  }
  struct Match {
    std::string text;
    bool ours = false;
  };
  std::unordered_map<std::string, Match> matches;
  for (std::size_t i = 0; i + 4 <= fields.size(); i += 4) {
    auto source = fields[i], line = fields[i + 1], pattern = fields[i + 2], path = fields[i + 3];
    // git also reports the negated rule that brings a path back in; such a path is not ignored.
    if (path.empty() || pattern.starts_with('!')) continue;
    Match m;
    // Source, line and pattern together identify one rule, so equal texts below mean the same rule
    // matched.
    m.text = std::string(source) + ":" + std::string(line) + ":" + std::string(pattern);
    if (excludes_guard.path && source == excludes_text) {
      auto n = parse_u32(line);
      m.ours = !n || *n > user_lines;
    }
    matches[std::string(path)] = std::move(m);
  }
  IgnoreAnswers answers;
  for (const auto& p : paths) {
    auto it = matches.find(p);
    if (it == matches.end()) continue;
    answers.plain.insert(p);
    if (it->second.ours) {
      answers.listed.insert(p);
      continue;
    }
    // A rule such as "build/" from git's own files matches both "build" and "build/x.o", so x.o is
    // ignored only through its directory and stays out of listed. A file hit by "*.log" in a
    // directory with no match of its own is listed.
    bool shared_with_parent = false;
    std::string_view v = p;
    for (auto pos = v.rfind('/'); pos != std::string_view::npos && pos > 0; pos = v.rfind('/', pos - 1)) {
      auto pm = matches.find(std::string(v.substr(0, pos)));
      if (pm != matches.end() && pm->second.text == it->second.text) {
        shared_with_parent = true;
        break;
      }
    }
    if (!shared_with_parent) answers.listed.insert(p);
  }
  return answers;
}

std::unordered_set<std::string> check_ignored_paths(const fs::path& root, const std::vector<std::string>& paths,
                                                    bool git_listed, bool* failed) {
  IgnoreAnswers a = check_ignored_paths_both(root, paths);
  // The flag is only ever set here, not cleared, so a caller can pass the same one to several
  // calls and must initialise it first.
  if (failed && a.failed) *failed = true;
  return git_listed ? std::move(a.listed) : std::move(a.plain);
}


// Drops the failure flag; a failed check shows only in the set itself, which then holds every path
// unless the program is known to have no patterns.
std::unordered_set<std::string> ignored_path_set(const fs::path& root, const std::vector<std::string>& paths) {
  return check_ignored_paths(root, paths, false);
}

std::vector<std::string> withheld_paths_among(const fs::path& root, const std::vector<std::string>& paths) {
  return withheld_paths_in(root, paths, ignored_path_set(root, paths));
}

std::vector<std::string> withheld_paths_in(const fs::path& root, const std::vector<std::string>& paths,
                                           const std::unordered_set<std::string>& ignored) {
  std::vector<std::string> out;
  std::size_t cursor = 0;
  const std::string root_text = root.string();
  while (auto next = next_withheld_path(root_text, paths, ignored, cursor)) out.push_back(std::move(*next));
  return out;
}

// ---------------------------------------------------------------------------
// Grep and tree listings

PatternArgs::~PatternArgs() {
  // Removes the pattern file, so this object has to outlive the git child that reads it.
  if (file_) {
    std::error_code ec;
    fs::remove(*file_, ec);
  }
}

PatternArgs& PatternArgs::operator=(PatternArgs&& other) noexcept {
  if (this != &other) {
    if (file_) {
      std::error_code ec;
      fs::remove(*file_, ec);
    }
    args_ = std::move(other.args_);
    file_ = std::move(other.file_);
    // Needed because a moved-from optional still holds a value, and the other object's destructor
    // would then delete the file this one has just taken over.
    other.file_.reset();
  }
  return *this;
}

// Puts the patterns into a file, one per line, which avoids the limit on the length of a command
// line; only if that fails are they passed as -e arguments. Empty patterns are left out because
// they would match every line.
PatternArgs grep_pattern_args(const std::vector<std::string>& patterns) {
  std::string joined;
  std::vector<std::string> kept;
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    if (!kept.empty()) joined += '\n';
    joined += p;
    kept.push_back(p);
  }
  if (auto file = create_temp_file(joined)) return PatternArgs({"-f", utf8_lossy(file->string())}, *file);
  std::vector<std::string> args;
  for (const auto& p : kept) {
    args.push_back("-e");
    args.push_back(p);
  }
  return PatternArgs(std::move(args), std::nullopt);
}

// Each line holds a path, a line number and the text, separated by NUL. When a tree was searched
// git puts it before the path, so with the tree HEAD "HEAD:src/a.c" becomes "src/a.c". Lines of
// another form are skipped.
std::vector<GrepMatch> parse_grep_output(std::string_view out, const std::optional<std::string>& tree) {
  std::string prefix = tree ? *tree + ":" : std::string();
  std::vector<GrepMatch> matches;
  for_each_line(out, [&](std::string_view line) {
    auto z1 = line.find('\0');
    if (z1 == std::string_view::npos) return;
    auto z2 = line.find('\0', z1 + 1);
    if (z2 == std::string_view::npos) return;
    std::string_view path = line.substr(0, z1);
    if (!prefix.empty() && path.starts_with(prefix)) path.remove_prefix(prefix.size());
    auto n = parse_u32(line.substr(z1 + 1, z2 - z1 - 1));
    if (!n) return;
    matches.push_back(GrepMatch{std::string(path), *n, std::string(line.substr(z2 + 1))});
  });
  return matches;
}

namespace {

// Sorted, unique paths of a listing and the withheld ones among them.
std::vector<std::string> withheld_of(const fs::path& root, std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return withheld_paths_among(root, paths);
}

}  // namespace

// Runs a grep whose args must ask for -n and -z, as the parser relies on both. Matches in withheld
// files are removed from the result, and those files are named in withheld so that a caller can
// say that something is left out.
GitResult<GrepResult> git_grep(const fs::path& root, const std::vector<std::string>& args,
                               const std::optional<std::string>& tree) {
  auto out = run_git_output(root, args);
  if (!out) return std::unexpected(out.error());
  GrepResult result;
  result.matches = parse_grep_output(*out, tree);
  std::vector<std::string> paths;
  for (const auto& m : result.matches) paths.push_back(m.path);
  result.withheld = withheld_of(root, std::move(paths));
  if (!result.withheld.empty()) {
    std::unordered_set<std::string> drop(result.withheld.begin(), result.withheld.end());
    std::erase_if(result.matches, [&](const GrepMatch& m) { return drop.contains(m.path); });
  }
  return result;
}

GitResult<GrepResult> git_grep_fixed(const fs::path& root, const std::vector<std::string>& patterns,
                                     const std::optional<std::string>& tree) {
  if (patterns.empty()) return GrepResult{};
  // git grep takes no --end-of-options before a tree here: a tree text that
  // could read as an option never reaches it.
  if (tree)
    if (auto v = validate_rev_arg(*tree); !v) return std::unexpected(v.error());
  // Kept in a local until the function returns, so the pattern file exists for as long as git
  // runs.
  PatternArgs pargs = grep_pattern_args(patterns);
  std::vector<std::string> args = {"grep", "-n", "-z", "-I", "-F"};
  args.insert(args.end(), pargs.args().begin(), pargs.args().end());
  if (tree) args.push_back(*tree);
  return git_grep(root, args, tree);
}

GitResult<WordGrepResult> git_grep_words(const fs::path& root, const std::vector<std::string>& extra,
                                         const std::vector<std::string>& filters) {
  std::vector<std::string> args = {"grep", "--untracked", "-l", "-z", "-I"};
  // extra has to stand before the "--", since git would take anything after that as a path.
  args.insert(args.end(), extra.begin(), extra.end());
  if (!filters.empty()) {
    if (auto v = validate_pathspecs(filters); !v) return std::unexpected(v.error());
    args.push_back("--");
    args.insert(args.end(), filters.begin(), filters.end());
  }
  auto out = run_git_output(root, args);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> kept;
  for (auto& part : split_nul_records(*out))
    if (next_plain_relative_path(part)) kept.push_back(std::move(part));
  WordGrepResult result;
  result.withheld = withheld_of(root, kept);
  std::unordered_set<std::string> drop(result.withheld.begin(), result.withheld.end());
  for (const auto& k : kept)
    if (!drop.contains(k)) result.paths.push_back(join_root(root, k));
  return result;
}

GitResult<WordGrepResult> git_grep_fixed_word(const fs::path& root, std::string_view word,
                                              const std::vector<std::string>& filters) {
  // The word follows -e, so one that begins with a dash is still read as a pattern.
  return git_grep_words(root, {"-w", "-F", "-e", std::string(word)}, filters);
}

// Reads a record of mode, type, id and size, then a tab and the path. The path is taken whole
// after the tab, as it may contain spaces, while the fields before it may be padded. A malformed
// record gives nullopt.
std::optional<LsTreeEntry> next_ls_tree_entry(std::string_view record, const fs::path& root) {
  auto tab = record.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view meta = record.substr(0, tab);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < meta.size() && fields.size() < 4) {
    while (i < meta.size() && is_ascii_space(meta[i])) ++i;
    std::size_t j = i;
    while (j < meta.size() && !is_ascii_space(meta[j])) ++j;
    if (j > i) fields.push_back(meta.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 4) return std::nullopt;
  // Keeps regular files only: a link is stored as a blob too, and its mode 120000 is the only
  // thing that tells it apart.
  if (fields[1] != "blob" || fields[0] == "120000") return std::nullopt;
  std::uint64_t size = 0;
  auto [p, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), size);
  if (ec != std::errc() || p != fields[3].data() + fields[3].size()) return std::nullopt;
  return LsTreeEntry{join_root(root, record.substr(tab + 1)), std::string(fields[2]), size};
}

// ---------------------------------------------------------------------------
// The current governor

std::optional<CapturedLimits> detail::current_governor_limits() {
  // Takes a copy of the limits, so the result can be used after the governor has gone from this
  // thread. Nullopt lets effective_git_deadline fall back to the limits captured at opening.
  GovernorHandle gov = current_governor();
  if (!gov) return std::nullopt;
  return CapturedLimits{gov->child_deadline(), gov->cancel_flag()};
}

}  // namespace vornask
