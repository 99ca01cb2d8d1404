// The repository handle and its long-lived `cat-file --batch` reader.
#include "git/git.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "base/text.hpp"
#include "git/internal.hpp"

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// The repository handle and the cat-file batch reader

// The worker class below holds these, so they are not private to this file.
struct BlobReply {
  enum class Kind { Blob, Missing, Oversized, Broken } kind = Kind::Broken;
  std::string bytes;  // Blob: content; Broken: what failed
  std::uint64_t size = 0;
};

// The two channels between a handle and its worker thread.
struct BatchChannels {
  // Guards all fields below. Both sides wait on the one condition variable, so each rechecks its
  // own condition on waking and changes are announced with notify_all.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> requests;
  std::deque<BlobReply> replies;
  bool requests_closed = false;  // the handle dropped its sending end
  bool replies_closed = false;   // the handle dropped its receiving end
  // Set as the worker ends, after it has closed both pipe ends. Replies queued before that stay
  // readable.
  bool worker_ended = false;
};

namespace {

// Buffered reads of the batch child's standard output.
class BatchReader {
 public:
  explicit BatchReader(int fd) : fd_(fd) {}
  // Fills the buffer; false on a read error (errno kept), 0 bytes on end.
  bool fill(std::size_t* got) {
    // Overwrites the buffer, so it may be called only once pos_ has reached len_.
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
      // The search stays within the cap: with cap 4096 and 4000 bytes taken, only the next 96 are
      // looked at. Bytes behind the newline stay buffered, and exact() starts with them.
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
          // The string is grown by all of n, then cut back to what arrived, since a pipe read may
          // return less. If 3000 of 20000 bytes are buffered, those go first, the other 17000 are
          // read here, and a tail below 8192 goes through the buffer again.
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

// Sends one request line and reads one whole record: the header, then for a found object the body
// and a newline. Each result but Broken leaves the stream at the start of the next record; after
// Broken the position is unknown and the reader must not be used again.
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
  if (header.ends_with(" missing") || header.ends_with(" ambiguous")) return BlobReply{BlobReply::Kind::Missing, {}, 0};
  auto sp2 = header.rfind(' ');
  if (sp2 == std::string::npos) {
    broken.bytes = "malformed header";
    return broken;
  }
  // The header is split from its end: in "1f2e blob 12" the last space precedes the size, the one
  // before it the type. The test for sp2 == 0 keeps sp2 - 1 from wrapping to npos, which would
  // search the whole header.
  auto sp1 = sp2 == 0 ? std::string::npos : header.rfind(' ', sp2 - 1);
  if (sp1 == std::string::npos) {
    broken.bytes = "malformed header";
    return broken;
  }
  std::string_view size_text(header.data() + sp2 + 1, header.size() - sp2 - 1);
  std::string_view type(header.data() + sp1 + 1, sp2 - sp1 - 1);
  std::uint64_t size = 0;
  auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  // The whole field must be digits that fit 64 bits; "12x" stops at the 'x'. Without a size the
  // end of the body cannot be found.
  if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size()) {
    broken.bytes = "invalid size";
    return broken;
  }
  BlobReply reply;
  bool keep = type == "blob" && size <= CATFILE_MAX_BLOB_BYTES;
  if (keep) reply.bytes.reserve(static_cast<std::size_t>(size));
  // The body is consumed even when it is not kept, or its bytes would be read as the next header.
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
  // A write to a child that has gone then fails with an error for answer_one to report, instead of
  // ending the process.
  block_pipe_signal_on_this_thread();
  // Runs on every way out. It locks the mutex itself, so the locks below sit in inner scopes that
  // are left before it runs.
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
      if (ch->requests.empty()) return;
      request = std::move(ch->requests.front());
      ch->requests.pop_front();
    }
    // Done without the lock: this can block on the pipes, and the handle must still be able to
    // notice its deadline.
    BlobReply reply = answer_one(in_fd, reader, request);
    bool broken = reply.kind == BlobReply::Kind::Broken;
    if (broken) drop_pending_pipe_signal();
    {
      std::lock_guard lk(ch->m);
      if (ch->replies_closed) return;
      ch->replies.push_back(std::move(reply));
      ch->cv.notify_all();
    }
    // The stream can no longer be split into records, so the worker and its child are finished.
    if (broken) return;
  }
}

}  // namespace

// Pairs the child process with the channels of its thread. The thread is detached and never
// joined; it holds its own reference to the channels and may outlive this object.
class CatFileWorker {
 public:
  std::shared_ptr<BatchChannels> ch;
  ChildProcess child;

  // Drops both channel ends and ends the child: at once without limits,
  // after a short grace with them.
  void shutdown(const std::optional<WaitLimits>& limits) {
    {
      std::lock_guard lk(ch->m);
      ch->requests_closed = true;
      ch->cv.notify_all();
    }
    // Closing the requests makes an idle worker close the child's input, on which cat-file ends by
    // itself. The grace for that is the smaller of the time left and CATFILE_SHUTDOWN_PARAM
    // seconds. Killing the child also ends a read in which the worker is blocked.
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
// Defined below CatFileWorker, because destroying the unique_ptr needs the complete type.
GitRepo::GitRepo(GitRepo&&) noexcept = default;
GitRepo& GitRepo::operator=(GitRepo&& other) noexcept {
  if (this != &other) {
    // Comes before the moves, while captured_ still holds this handle's own limits, which
    // effective_git_deadline may read.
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

GitRepo GitRepo::open(fs::path root) {
  GitRepo repo(std::move(root));
  repo.captured_ = current_governor_limits();
  return repo;
}

pid_t GitRepo::batch_reader_pid() const { return worker_ ? worker_->child.pid() : -1; }

// Computed anew for each call. Limits current now win over those captured at open, and the earlier
// deadline counts: with a run timeout of 60 s, a child deadline in 20 s gives 20 s, one in 90 s
// gives 60 s.
WaitLimits effective_git_deadline(const GitRepo& repo) {
  WaitLimits limits;
  limits.deadline = add_seconds(GitClock::now(), run_timeout_secs());
  std::optional<CapturedLimits> source = current_governor_limits();
  if (!source) source = repo.captured();
  if (source) {
    limits.cancel = source->cancel;
    if (source->child_deadline && *source->child_deadline < limits.deadline) limits.deadline = *source->child_deadline;
  }
  return limits;
}

// Asks the batch child, which is started when there is none and kept after a Blob, Missing or
// Oversized reply. A Broken reply, or a worker that ended without one, leads to a single git show
// instead; cancellation and timeout are returned as errors.
GitResult<std::string> GitRepo::read_blob(std::string_view revision, std::string_view path) {
  if (auto v = validate_rev_arg(revision); !v) return std::unexpected(v.error());
  // The name's own bytes: a name that is not UTF-8, repaired, names no blob.
  if (has_control_char(path)) return git_show(root_, revision, path);
  // The batch protocol takes one name per line, so a newline in the path would make two requests.
  // Such paths have gone to git_show above.
  std::string name = std::string(revision) + ":" + std::string(path);
  WaitLimits limits = effective_git_deadline(*this);
  if (limits.cancelled()) return std::unexpected(GitError::cancelled());
  if (limits.expired()) return std::unexpected(GitError::timeout(run_timeout_secs()));

  // Held outside the handle until a usable reply is in. The failure paths below leave worker_
  // empty, so a later call starts a new child and cannot receive this call's late reply.
  std::unique_ptr<CatFileWorker> worker = std::move(worker_);
  if (!worker) {
    GitCommand cmd = git_command(root_);
    cmd.arg("cat-file").arg("--batch");
    cmd.in = ChildStdio::Pipe;
    cmd.out = ChildStdio::Pipe;
    cmd.err = ChildStdio::Null;
    auto child = start_command(cmd);
    if (!child) return std::unexpected(GitError::io(io_text(child.error())));
    if (child->stdin_fd() < 0 || child->stdout_fd() < 0) {
      kill_child_tree(*child);
      return std::unexpected(GitError::protocol("failed to capture the batch pipes"));
    }
    worker = std::make_unique<CatFileWorker>();
    worker->ch = std::make_shared<BatchChannels>();
    // The descriptors pass to the thread, whose End closes them. Only if the thread does not start
    // are they closed here.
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
      // Looked at before worker_ended, since a failing worker queues its Broken reply and then
      // ends.
      if (!ch.replies.empty()) {
        reply = std::move(ch.replies.front());
        ch.replies.pop_front();
        got = true;
        break;
      }
      if (ch.worker_ended) break;
      if (limits.cancelled()) {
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
      // Cancellation does not notify this variable, so the wait is cut into slices of kPollSlice
      // and the limits are checked again after each.
      ch.cv.wait_until(lk, std::min(limits.deadline, now + kPollSlice));
    }
  }
  if (!got || reply.kind == BlobReply::Kind::Broken) {
    worker->shutdown(std::nullopt);
    return git_show(root_, revision, path);
  }
  worker_ = std::move(worker);
  switch (reply.kind) {
    case BlobReply::Kind::Blob: return std::move(reply.bytes);
    case BlobReply::Kind::Missing: return std::unexpected(GitError::missing_object(name));
    default: return std::unexpected(GitError::blob_too_large(name, reply.size));
  }
}

GitResult<std::string> git_show(const fs::path& root, std::string_view revision, std::string_view path) {
  // Checked here as well as in read_blob, because git_show_text passes its revision on unchecked.
  if (auto v = validate_rev_arg(revision); !v) return std::unexpected(v.error());
  GitCommand cmd = git_command(root);
  // The object name joins a revision and a path from repository content:
  // after --end-of-options git never reads it as an option.
  cmd.arg("show").arg("--end-of-options").arg(std::string(revision) + ":" + std::string(path));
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

namespace {

// libcrypto uses the processor's SHA instructions where they exist.
class BlobIdSha1 {
 public:
  BlobIdSha1() : ctx_(EVP_MD_CTX_new()) {
    // A constructor that throws gets no destructor call, so the context is freed here;
    // EVP_MD_CTX_free accepts null.
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      throw std::runtime_error("SHA-1 unavailable");
    }
  }
  ~BlobIdSha1() { EVP_MD_CTX_free(ctx_); }
  BlobIdSha1(const BlobIdSha1&) = delete;
  BlobIdSha1& operator=(const BlobIdSha1&) = delete;
  void update(const void* data, std::size_t n) {
    if (EVP_DigestUpdate(ctx_, data, n) != 1) throw std::runtime_error("SHA-1 update failed");
  }
  // Ends the digest: no update or second finish may follow on the same object.
  std::array<unsigned char, 20> finish() {
    std::array<unsigned char, 20> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
      throw std::runtime_error("SHA-1 finish failed");
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// Computes the id git gives a blob in a SHA-1 repository, a digest over a short header and then
// the content. For the 6 bytes of "hello\n" the header is "blob 6" and a NUL, 7 bytes; std::string
// keeps that NUL behind its characters.
std::string git_blob_id(std::string_view bytes) {
  BlobIdSha1 sha;
  const std::string header = "blob " + std::to_string(bytes.size());
  sha.update(header.data(), header.size() + 1);  // with its NUL
  sha.update(bytes.data(), bytes.size());
  const auto digest = sha.finish();
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace vornask
