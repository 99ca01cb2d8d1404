// Child processes: starting, waiting under the run's limits, the pipe
// readers and the threads that run beside a caller.
#include "git/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "git/internal.hpp"
#include "run/resource.hpp"

extern char** environ;

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

namespace {

thread_local std::uint64_t t_run_timeout_secs = 60;

constexpr std::size_t kStderrCap = 65536;
constexpr std::size_t kReadChunk = 65536;
constexpr auto kReapGrace = std::chrono::seconds(2);

}  // namespace

std::uint64_t run_timeout_secs() { return t_run_timeout_secs; }
void set_run_timeout_secs(std::uint64_t seconds) { t_run_timeout_secs = seconds; }

// ---------------------------------------------------------------------------
// Child processes

ChildProcess::~ChildProcess() {
  if (pid_ >= 0 && !reaped_) kill_child_tree(*this);
  close_pipes();
  if (pidfd_ >= 0) ::close(pidfd_);
}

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
    this->~ChildProcess();
    new (this) ChildProcess(std::move(o));
  }
  return *this;
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

void ChildProcess::close_pipes() {
  close_stdin();
  if (out_ >= 0) ::close(std::exchange(out_, -1));
  if (err_ >= 0) ::close(std::exchange(err_, -1));
}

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

// The environment of a child: ours, less the removed and overridden names
// and every variable of a removed family, plus the set values.
std::vector<std::string> child_environment(const GitCommand& cmd) {
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& [k, v] : cmd.env)
      if (k == name) return true;
    for (const auto& prefix : cmd.env_families_removed)
      if (name.starts_with(prefix)) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!overridden(entry)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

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

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

std::atomic<std::uint64_t> g_children_started{0};

}  // namespace

std::uint64_t child_processes_started() { return g_children_started.load(std::memory_order_relaxed); }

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
  int rc = posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_code(rc));
  g_children_started.fetch_add(1, std::memory_order_relaxed);

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  child.own_group_ = cmd.new_process_group;
  if (cmd.in == ChildStdio::Pipe) child.in_ = std::exchange(pin.w, -1);
  if (cmd.out == ChildStdio::Pipe) child.out_ = std::exchange(pout.r, -1);
  if (cmd.err == ChildStdio::Pipe) child.err_ = std::exchange(perr.r, -1);
  return child;
}

GitCommand detail::git_base_command() {
  GitCommand cmd;
  // Reading a repository runs none of its commands: no file-system monitor,
  // no hook (a temporary index of ours would fire post-index-change), and no
  // optional lock or refreshed index written behind the caller's back.
  // Clean filters stay: the working tree diffs through them.
  cmd.args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  cmd.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  cmd.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  // Git's messages are read as text (a missing repository, an unknown
  // revision), so they come untranslated.
  cmd.env.emplace_back("LC_ALL", "C");
  // The names that change which repository git opens, what a pathspec of
  // ours means, or what git prints: a trace on standard output would be read
  // as the answer.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_DIFF_OPTS", "GIT_LITERAL_PATHSPECS",
                           "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS", "GIT_FLUSH",
                           "LANGUAGE"})
    cmd.env.emplace_back(name, std::nullopt);
  cmd.env_families_removed = {"GIT_TRACE", "GIT_REDIRECT_"};
  return cmd;
}

GitCommand git_command(const fs::path& root) {
  GitCommand cmd = git_base_command();
  cmd.append({"-C", root.string()});
  return cmd;
}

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

namespace {

// A thread whose work has ended waits a while for more before it exits. A run
// starts threads for every git child's pipes, for its work beside the caller
// and, from the module, for the call itself: a thread kept for the next one
// saves its start and keeps what it built for itself (its parsers, parse
// blocks, match scratch and stack pages), which a new thread built again on
// every call. The calls have threads of their own, so that a call finds the
// thread the last one warmed rather than one that only read a pipe.
class ParkedThreads {
 public:
  static ParkedThreads& of(ThreadKind kind) {
    // Never destroyed: parked threads may still wait on them at exit.
    static ParkedThreads* const lanes = [] {
      auto* made = new ParkedThreads[2];
      pthread_atfork([] { for_each_lane([](ParkedThreads& p) { p.m_.lock(); }); },
                     [] { for_each_lane([](ParkedThreads& p) { p.m_.unlock(); }); },
                     [] {
                       // The child has none of the parent's threads.
                       for_each_lane([](ParkedThreads& p) {
                         p.parked_ = 0;
                         p.handed_.clear();
                         p.m_.unlock();
                       });
                     });
      return made;
    }();
    return lanes[kind == ThreadKind::Call ? 1 : 0];
  }

  // Gives `body` to a parked thread; false, `body` untouched, when none is free.
  bool hand_over(std::function<void()>& body) {
    std::lock_guard lock(m_);
    // Each body handed over has a parked thread of its own: bodies that wait
    // on each other (a child's two pipe readers) still run side by side.
    if (parked_ <= handed_.size()) return false;
    handed_.push_back(std::move(body));
    cv_.notify_one();
    return true;
  }

  // On a thread whose body has ended: the next body, or false once none came
  // within the wait (or enough threads wait already) and the thread should end.
  bool next(std::function<void()>& body) {
    std::unique_lock lock(m_);
    if (parked_ >= kMostParked) return false;
    ++parked_;
    const bool got = cv_.wait_for(lock, kParkTime, [&] { return !handed_.empty(); });
    --parked_;
    if (!got) return false;
    body = std::move(handed_.front());
    handed_.pop_front();
    return true;
  }

 private:
  template <class F>
  static void for_each_lane(F f) {
    f(of(ThreadKind::Any));
    f(of(ThreadKind::Call));
  }
  static constexpr std::size_t kMostParked = 64;
  static constexpr auto kParkTime = std::chrono::seconds(10);
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> handed_;
  std::size_t parked_ = 0;
};

struct ThreadStart {
  std::function<void()> body;
  ThreadKind kind;
};

void* run_thread_bodies(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  std::function<void()> body = std::move(start->body);
  ParkedThreads& lane = ParkedThreads::of(start->kind);
  start.reset();
  const std::uint64_t timeout = t_run_timeout_secs;
  do {
    try {
      body();
    } catch (...) {
      // The body's own guard reports an abnormal end to whoever waits.
    }
    body = nullptr;
    // What a body set for its own run does not reach the next one.
    t_run_timeout_secs = timeout;
  } while (lane.next(body));
  return nullptr;
}

}  // namespace

bool detail::spawn_detached_thread(std::function<void()> body, ThreadKind kind) {
  if (ParkedThreads::of(kind).hand_over(body)) return true;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{std::move(body), kind};
  pthread_t th;
  int rc = pthread_create(&th, &attr, run_thread_bodies, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

struct AsideTask::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::function<void()> work;
  std::exception_ptr error;
  GovernorHandle governor;
  CancelFlag token;
  std::uint64_t timeout = 0;
  std::shared_ptr<IgnoreRulesScope::State> ignore_rules;
  std::shared_ptr<WorkTreeIndexScope::State> work_tree_index;

  void run() {
    set_run_timeout_secs(timeout);
    std::exception_ptr caught;
    try {
      CancelTokenScope token_scope(token);
      // The run's one reading of its ignore rules serves its work here too.
      std::optional<IgnoreRulesScope> rules;
      if (ignore_rules) rules.emplace(std::move(ignore_rules));
      std::optional<WorkTreeIndexScope> index;
      if (work_tree_index) index.emplace(std::move(work_tree_index));
      if (governor) {
        GovernorScope scope(governor);
        work();
      } else {
        work();
      }
    } catch (...) {
      caught = std::current_exception();
    }
    work = nullptr;
    std::lock_guard lk(m);
    error = caught;
    done = true;
    cv.notify_all();
  }
};

AsideTask::AsideTask(std::function<void()> work, ThreadKind kind) : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  state_->governor = current_governor();
  state_->token = current_cancel_token();
  state_->timeout = run_timeout_secs();
  state_->ignore_rules = IgnoreRulesScope::current();
  state_->work_tree_index = WorkTreeIndexScope::current();
  auto st = state_;
  if (!spawn_detached_thread([st] { st->run(); }, kind)) {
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

void AsideTask::wait() {
  std::unique_lock lk(state_->m);
  state_->cv.wait(lk, [&] { return state_->done; });
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
}

bool AsideTask::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->m);
  return state_->cv.wait_for(lk, limit, [&] { return state_->done; });
}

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
  bool sent = false;
  std::string bytes;
  std::error_code error;
};

void pipe_reader(int fd, std::size_t cap, std::shared_ptr<ReaderChannel> ch) {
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

std::shared_ptr<ReaderChannel> start_reader(int fd, std::size_t cap, bool* ok) {
  auto ch = std::make_shared<ReaderChannel>();
  *ok = spawn_detached_thread([fd, cap, ch] { pipe_reader(fd, cap, ch); });
  if (!*ok) ::close(fd);
  return ch;
}

// A child stopped at the run's deadline or by its cancel: the run's governor
// learns it here, so that a caller that goes on without the answer still
// reports that the run stopped. A per-call limit of a run without a deadline
// is no deadline of the run.
GitError process_interrupted(GitError e) {
  if (GovernorHandle governor = current_governor()) {
    if (e.kind() == GitError::Kind::Cancelled) {
      record_degradation(*governor, LimitReason::Cancelled);
    } else if (auto deadline = governor->child_deadline(); deadline && GitClock::now() >= *deadline) {
      record_degradation(*governor, LimitReason::Deadline);
    }
  }
  return e;
}

// Receives one reader's message under the limits.
GitResult<std::string> receive(ReaderChannel& ch, const WaitLimits& limits) {
  std::unique_lock lk(ch.m);
  for (;;) {
    if (limits.cancelled()) return std::unexpected(process_interrupted(GitError::cancelled()));
    auto now = GitClock::now();
    if (now >= limits.deadline) return std::unexpected(process_interrupted(GitError::timeout(run_timeout_secs())));
    if (ch.finished) break;
    ch.cv.wait_until(lk, std::min(limits.deadline, now + kPollSlice));
  }
  if (!ch.sent) return std::unexpected(GitError::io("git pipe reader thread panicked"));
  if (ch.error) return std::unexpected(GitError::io(io_text(ch.error)));
  return std::move(ch.bytes);
}

}  // namespace

WaitLimits current_wait_limits() {
  WaitLimits limits;
  limits.deadline = add_seconds(GitClock::now(), run_timeout_secs());
  if (auto gov = detail::current_governor_limits()) {
    limits.cancel = gov->cancel;
    if (gov->child_deadline && *gov->child_deadline < limits.deadline) limits.deadline = *gov->child_deadline;
  } else {
    // A call that runs git outside a run (a raw diff, a range lookup) still
    // stops when its caller's token is cancelled.
    limits.cancel = current_cancel_token();
  }
  return limits;
}

GitResult<GitOutput> wait_child_with_deadline(ChildProcess& child) {
  return wait_child_with_deadline(child, current_wait_limits());
}

GitResult<GitOutput> wait_child_with_deadline(ChildProcess& child, const WaitLimits& limits) {
  struct CloseOnReturn {
    ChildProcess& c;
    ~CloseOnReturn() { c.close_pipes(); }
  } close_guard{child};

  std::shared_ptr<ReaderChannel> out_ch, err_ch;
  bool ok = true;
  if (child.stdout_fd() >= 0) out_ch = start_reader(child.take_stdout(), std::numeric_limits<std::size_t>::max(), &ok);
  if (ok && child.stderr_fd() >= 0) err_ch = start_reader(child.take_stderr(), kStderrCap, &ok);
  if (!ok) {
    kill_child_tree(child);
    return std::unexpected(GitError::io("cannot start a git pipe reader thread"));
  }

  for (;;) {
    if (limits.cancelled()) {
      kill_child_tree(child);
      return std::unexpected(process_interrupted(GitError::cancelled()));
    }
    auto now = GitClock::now();
    if (now >= limits.deadline) {
      kill_child_tree(child);
      return std::unexpected(process_interrupted(GitError::timeout(run_timeout_secs())));
    }
    std::error_code ec;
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

void detail::block_pipe_signal_on_this_thread() noexcept {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
}

void detail::drop_pending_pipe_signal() noexcept {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  struct timespec zero {0, 0};
  sigtimedwait(&pipe_set, nullptr, &zero);
}

GitResult<GitOutput> wait_child_writing_input(ChildProcess& child, std::string input) {
  int in_fd = child.take_stdin();
  if (in_fd < 0) {
    kill_child_tree(child);
    return std::unexpected(GitError::io("no pipe to the child's standard input"));
  }
  auto text = std::make_shared<const std::string>(std::move(input));
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> written = finished->get_future();
  // Allocates nothing, so the body cannot throw on its detached thread.
  bool started = spawn_detached_thread([in_fd, text, finished] {
    block_pipe_signal_on_this_thread();
    bool ok = write_all(in_fd, *text);
    ::close(in_fd);
    if (!ok) drop_pending_pipe_signal();
    finished->set_value();
  });
  if (!started) ::close(in_fd);
  GitResult<GitOutput> out = wait_child_with_deadline(child);
  if (!started) return std::unexpected(GitError::io("cannot start the input writer thread"));
  written.wait();
  return out;
}

bool detail::write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The current governor

std::optional<CapturedLimits> detail::current_governor_limits() {
  GovernorHandle gov = current_governor();
  if (!gov) return std::nullopt;
  return CapturedLimits{gov->child_deadline(), gov->cancel_flag()};
}

}  // namespace vornask
