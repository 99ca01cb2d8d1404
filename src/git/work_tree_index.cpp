// The private index of the commands that compare the working tree with the
// index, and the scope that lets a run's commands share one.
#include "git/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "git/internal.hpp"

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

struct WorkTreeIndexScope::State {
  // One question's answer, or the wait for it while its first asker has git
  // at work on it.
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> text;  // none: the question failed
  };

  std::mutex m;
  // By the root text the commands run in; a run asks for one root.
  std::map<std::string, std::shared_ptr<const PrivateIndex>, std::less<>> copies;
  // By the command and its root. The hook's own listings and the analysis
  // it then runs ask several of the same questions of one working tree, and
  // each git start costs more than most answers.
  std::map<std::string, std::shared_ptr<Answer>, std::less<>> answers;
};

namespace {

thread_local std::shared_ptr<WorkTreeIndexScope::State> t_work_tree_index;

// The git directory a `.git` file names ("gitdir: <dir>", as a linked
// worktree or a submodule has it), relative to the folder holding it.
std::optional<fs::path> git_file_target(const fs::path& root, const fs::path& dot_git) {
  int fd = ::open(dot_git.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  ssize_t n;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view dir = std::string_view(text).substr(kPrefix.size());
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.remove_suffix(1);
  if (dir.empty() || dir.find('\n') != std::string_view::npos) return std::nullopt;
  fs::path target{std::string(dir)};
  return target.is_absolute() ? target : root / target;
}

// Where git keeps the index of the working tree at `root`: read from `.git`
// where it is the git directory or a file naming it, else asked of git.
GitResult<fs::path> index_path_of(const fs::path& root) {
  const fs::path dot_git = root / ".git";
  std::error_code ec;
  const fs::file_status st = fs::status(dot_git, ec);
  if (!ec && fs::is_directory(st)) return dot_git / "index";
  if (!ec && fs::is_regular_file(st))
    if (auto dir = git_file_target(root, dot_git)) return *dir / "index";
  auto gp = run_git(root, {"rev-parse", "--git-path", "index"});
  if (!gp) return std::unexpected(gp.error());
  std::string ip(trim_unicode_white_space(*gp));
  return (!ip.empty() && ip[0] == '/') ? fs::path(ip) : root / ip;
}

GitError index_copy_error(int err) {
  return GitError::io("cannot copy the index to a private folder: " + io_text(errno_code(err)));
}

GitResult<std::shared_ptr<const PrivateIndex>> make_private_index(const fs::path& root) {
  auto index = index_path_of(root);
  if (!index) return std::unexpected(index.error());
  std::string folder_template = (temp_dir() / "vornask-index-XXXXXX").string();
  if (!::mkdtemp(folder_template.data())) return std::unexpected(index_copy_error(errno));
  auto made = std::make_shared<PrivateIndex>();
  made->folder = folder_template;
  made->file = made->folder / "index";
  // A repository without an index yet has an empty one, as a name that does
  // not exist stands for.
  if (int err = copy_index_keeping_times(*index, made->file); err && err != ENOENT)
    return std::unexpected(index_copy_error(err));
  return made;
}

}  // namespace

int detail::copy_index_keeping_times(const fs::path& index, const fs::path& to) {
  int from = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return errno;
  struct stat st {};
  if (::fstat(from, &st) != 0) {
    int err = errno;
    ::close(from);
    return err;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int err = errno;
    ::close(from);
    return err;
  }
  int err = 0;
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(from, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    errno = 0;
    if (!write_all(out, std::string_view(buf.get(), static_cast<std::size_t>(n)))) {
      err = errno ? errno : EIO;
      break;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (!err && ::futimens(out, times) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(from);
  return err;
}

detail::PrivateIndex::~PrivateIndex() {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

GitResult<std::shared_ptr<const PrivateIndex>> detail::work_tree_index(const fs::path& root) {
  const std::shared_ptr<WorkTreeIndexScope::State> scope = t_work_tree_index;
  if (!scope) return make_private_index(root);
  std::lock_guard lk(scope->m);
  if (auto it = scope->copies.find(root.native()); it != scope->copies.end()) return it->second;
  auto made = make_private_index(root);
  if (made) scope->copies.emplace(root.native(), *made);
  return made;
}

GitResult<std::string> detail::work_tree_answer(std::string key, const std::function<GitResult<std::string>()>& ask) {
  const std::shared_ptr<WorkTreeIndexScope::State> scope = t_work_tree_index;
  if (!scope) return ask();
  std::shared_ptr<WorkTreeIndexScope::State::Answer> entry;
  bool first = false;
  {
    std::lock_guard lk(scope->m);
    auto [it, inserted] = scope->answers.try_emplace(key);
    if (inserted) it->second = std::make_shared<WorkTreeIndexScope::State::Answer>();
    entry = it->second;
    first = inserted;
  }
  if (!first) {
    std::unique_lock lk(entry->m);
    entry->cv.wait(lk, [&] { return entry->done; });
    if (entry->text) return *entry->text;
    lk.unlock();
    return ask();
  }
  // A failure is not kept: whoever asks next asks git again.
  auto settle = [&](const GitResult<std::string>* answer) {
    if (!answer || !*answer) {
      std::lock_guard lk(scope->m);
      if (auto it = scope->answers.find(key); it != scope->answers.end() && it->second == entry)
        scope->answers.erase(it);
    }
    {
      std::lock_guard lk(entry->m);
      if (answer && *answer) entry->text = **answer;
      entry->done = true;
    }
    entry->cv.notify_all();
  };
  GitResult<std::string> answer = [&] {
    try {
      return ask();
    } catch (...) {
      settle(nullptr);
      throw;
    }
  }();
  settle(&answer);
  return answer;
}

WorkTreeIndexScope::WorkTreeIndexScope()
    : state_(t_work_tree_index ? t_work_tree_index : std::make_shared<State>()),
      previous_(std::exchange(t_work_tree_index, state_)) {}

WorkTreeIndexScope::WorkTreeIndexScope(std::shared_ptr<State> shared)
    : state_(std::move(shared)), previous_(std::exchange(t_work_tree_index, state_)) {}

std::shared_ptr<WorkTreeIndexScope::State> WorkTreeIndexScope::current() { return t_work_tree_index; }

WorkTreeIndexScope::~WorkTreeIndexScope() { t_work_tree_index = std::move(previous_); }

}  // namespace vornask
