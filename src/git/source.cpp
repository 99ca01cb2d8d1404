#include "git/source.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"
#include "config/effective_config.hpp"
#include "lang/extension_sets.hpp"
#include "base/tree_file.hpp"
#include "base/types.hpp"
#include "git/internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace vornask {
namespace fs = std::filesystem;

namespace {

// The rest of `path` after `root`, component by component.
std::optional<std::string> strip_root(const fs::path& path, const fs::path& root) {
  auto pi = path.begin(), pe = path.end();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    while (pi != pe && pi->empty()) ++pi;
    if (pi == pe || *pi != *ri) return std::nullopt;
    ++pi;
  }
  std::string rest;
  for (; pi != pe; ++pi) {
    if (pi->empty() || *pi == ".") continue;
    if (!rest.empty()) rest += '/';
    rest += pi->string();
  }
  return rest;
}

// A working-tree file as git sees it; a failed read records its reason.
std::optional<std::string> read_worktree_file(const fs::path& root, const fs::path& path) {
  TreeFileText read = read_tree_file(root.native(), path.native());
  switch (read.status) {
    case TreeFileStatus::Ok: return std::move(read.bytes);
    case TreeFileStatus::Failed:
      if (auto gov = current_governor()) record_degradation(*gov, LimitReason::ReadFailed);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The current-source slot: nullopt is "not installed", a null handle is
// "installed with nothing" (the working tree).
thread_local std::optional<SnapshotHandle> t_current_source;

}  // namespace

// ---------------------------------------------------------------------------
// Snapshots

SourceSnapshot::SourceSnapshot(fs::path root, std::string revision)
    : root_(root), revision_(std::move(revision)), repo_(GitRepo::open(std::move(root))) {}

std::shared_ptr<SourceSnapshot> SourceSnapshot::make(fs::path root, std::string revision) {
  return std::shared_ptr<SourceSnapshot>(new SourceSnapshot(std::move(root), std::move(revision)));
}

GitResult<std::string> SourceSnapshot::read_blob(std::string_view rel) {
  if (auto same = worktree_copy(rel)) return std::move(*same);
  std::lock_guard lk(repo_mutex_);
  if (poisoned_) return std::unexpected(GitError::protocol("a reader panicked"));
  try {
    return repo_.read_blob(revision_, rel);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

namespace {

// Full-tree names are the ones `revision:path` resolves.
GitResult<SnapshotTree> list_snapshot_tree_once(const fs::path& root, const std::string& revision, bool with_sizes) {
  if (auto v = validate_rev_arg(revision); !v) return std::unexpected(v.error());
  std::vector<std::string> args = {"ls-tree", "-r", "-z", "--full-tree"};
  if (with_sizes) args.push_back("-l");
  args.push_back(revision);
  auto recs = run_git_lines(root, args);
  if (!recs) return std::unexpected(recs.error());
  SnapshotTree tree;
  tree.reserve(recs->size());
  for (const std::string& r : *recs)
    if (auto rec = parse_ls_tree_record(r))
      tree.push_back({std::string(rec->path), std::string(rec->object_id), rec->size, rec->link()});
  return tree;
}

// Past this many loose objects, sizing the tree's blobs in one child costs
// more than several children side by side.
constexpr std::size_t kManyLooseObjects = 1024;
constexpr std::size_t kBlobsPerSizer = 512;

// About how many objects the repository holds loose: those of a sixteenth of
// the store's fan-out folders, times sixteen. Only a plain `.git` folder is
// looked into; a store elsewhere counts as none.
std::size_t estimated_loose_objects(const fs::path& root) {
  if (std::getenv("GIT_OBJECT_DIRECTORY")) return 0;
  const fs::path objects = root / ".git" / "objects";
  std::size_t found = 0;
  for (int fan = 0; fan < 16; ++fan) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", fan);
    DIR* dir = ::opendir((objects / name).c_str());
    if (!dir) continue;
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++found;
    ::closedir(dir);
  }
  return found * 16;
}

// The sizes of `tree`'s blobs from one batch check over [from, to), in order;
// nothing when the child fails or lacks one of them.
std::optional<std::vector<std::uint64_t>> sized_blobs(const fs::path& root, const SnapshotTree& tree,
                                                      std::size_t from, std::size_t to) {
  std::string ids;
  for (std::size_t i = from; i < to; ++i) ids.append(tree[i].object_id).push_back('\n');
  GitCommand cmd = git_command(root);
  cmd.append({"cat-file", "--batch-check=%(objectsize)"});
  cmd.in = ChildStdio::Pipe;
  cmd.out = ChildStdio::Pipe;
  cmd.err = ChildStdio::Pipe;
  auto child = start_command(cmd);
  if (!child) return std::nullopt;
  auto out = wait_child_writing_input(*child, std::move(ids));
  if (!out || out->status != 0) return std::nullopt;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(to - from);
  std::string_view text = out->out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + nl, size);
    // A missing object's line names it instead.
    if (ec != std::errc() || end != text.data() + nl) return std::nullopt;
    sizes.push_back(size);
    text.remove_prefix(nl + 1);
  }
  if (sizes.size() != to - from) return std::nullopt;
  return sizes;
}

}  // namespace

std::optional<SnapshotTree> detail::list_tree_sized_in_parts(const fs::path& root, const std::string& revision,
                                                             std::size_t max_parts, std::size_t blobs_per_part) {
  auto listed = list_snapshot_tree_once(root, revision, false);
  if (!listed) return std::nullopt;
  SnapshotTree tree = std::move(*listed);
  const std::size_t wanted = (tree.size() + blobs_per_part - 1) / std::max<std::size_t>(1, blobs_per_part);
  const std::size_t parts = std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(1, max_parts));
  using Part = Aside<std::optional<std::vector<std::uint64_t>>>;
  std::vector<std::unique_ptr<Part>> sizers;
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < parts; ++k) {
    const std::size_t from = tree.size() * k / parts, to = tree.size() * (k + 1) / parts;
    starts.push_back(from);
    sizers.push_back(std::make_unique<Part>([&root, &tree, from, to] { return sized_blobs(root, tree, from, to); }));
  }
  bool complete = true;
  for (std::size_t k = 0; k < parts; ++k) {
    const auto& sizes = sizers[k]->get();
    if (!sizes) {
      complete = false;
      continue;
    }
    for (std::size_t i = 0; i < sizes->size(); ++i) tree[starts[k] + i].size = (*sizes)[i];
  }
  if (!complete) return std::nullopt;
  return tree;
}

namespace {

// A listing with sizes makes git look into every blob, and a loose one is
// found and opened by itself: with many of them, the blobs are sized by
// several children side by side. Whatever that cannot answer is asked the
// one way, so its answer and its failures are that listing's.
GitResult<SnapshotTree> list_snapshot_tree(const fs::path& root, const std::string& revision, bool with_sizes) {
  if (with_sizes && validate_rev_arg(revision) && estimated_loose_objects(root) >= kManyLooseObjects) {
    const auto cores = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    if (auto tree = detail::list_tree_sized_in_parts(root, revision, cores, kBlobsPerSizer)) return std::move(*tree);
  }
  return list_snapshot_tree_once(root, revision, with_sizes);
}

}  // namespace

GitResult<const SnapshotTree*> SourceSnapshot::tree(bool with_sizes) {
  std::lock_guard lk(tree_mutex_);
  if (tree_sized_ && *tree_sized_) return &**tree_sized_;
  if (!with_sizes && tree_plain_ && *tree_plain_) return &**tree_plain_;
  auto& slot = with_sizes ? tree_sized_ : tree_plain_;
  if (!slot) slot = list_snapshot_tree(root_, revision_, with_sizes);
  if (!*slot) return std::unexpected(slot->error());
  return &**slot;
}

const std::unordered_map<std::string_view, const SnapshotTreeEntry*>* SourceSnapshot::tree_blob_ids() {
  std::call_once(ids_once_, [this] {
    auto listed = tree(false);
    if (!listed) return;
    std::unordered_map<std::string_view, const SnapshotTreeEntry*> ids;
    ids.reserve((*listed)->size());
    for (const SnapshotTreeEntry& e : **listed)
      if (e.object_id.size() == 40) ids.emplace(e.rel, &e);  // a SHA-1 id: the one git_blob_id computes
    ids_whole_ = ids.size() == (*listed)->size();
    tree_ids_ = std::move(ids);
  });
  return tree_ids_ ? &*tree_ids_ : nullptr;
}

const std::string* SourceSnapshot::readable_blob_id(std::string_view rel) {
  if (poisoned_.load(std::memory_order_acquire)) return nullptr;
  // Paths the batch reader names differently (lossy, or through git show)
  // keep its answer.
  if (rel.empty() || !is_valid_utf8(rel) || detail::has_control_char(rel)) return nullptr;
  // At the deadline the batch reader's refusal is the answer.
  const WaitLimits limits = effective_git_deadline(repo_);
  if (limits.cancelled() || limits.expired()) return nullptr;
  const auto* ids = tree_blob_ids();
  if (!ids) return nullptr;
  const auto it = ids->find(rel);
  return it == ids->end() ? nullptr : &it->second->object_id;
}

std::optional<std::string> SourceSnapshot::worktree_copy(std::string_view rel) {
  const std::string* id = readable_blob_id(rel);
  if (!id) return std::nullopt;
  TreeFileText read = read_tree_file(root_.native(), rel, CATFILE_MAX_BLOB_BYTES);
  if (!read.ok() || git_blob_id(read.bytes) != *id) return std::nullopt;
  return std::move(read.bytes);
}

std::optional<std::string> SourceSnapshot::listed_blob_id(std::string_view rel) {
  const std::string* id = readable_blob_id(rel);
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::optional<bool> SourceSnapshot::lists(std::string_view rel) {
  const auto* ids = tree_blob_ids();
  if (!ids) return std::nullopt;
  if (ids->contains(rel)) return true;
  // Only SHA-1 entries are in the map: with others in the tree, a path
  // missing from the map may still be listed.
  if (!ids_whole_) return std::nullopt;
  return false;
}

void SourceSnapshot::poison_for_test() {
  std::lock_guard lk(repo_mutex_);
  poisoned_ = true;
}

pid_t SourceSnapshot::batch_reader_pid() {
  std::lock_guard lk(repo_mutex_);
  return repo_.batch_reader_pid();
}

SnapshotHandle current_source_snapshot(const ResourceGovernor& governor) {
  return std::dynamic_pointer_cast<SourceSnapshot>(governor.source());
}

SnapshotHandle source_text() {
  if (t_current_source) return *t_current_source;
  if (auto gov = current_governor()) return current_source_snapshot(*gov);
  return nullptr;
}

CurrentSourceScope::CurrentSourceScope(SnapshotHandle source) : previous_(std::move(t_current_source)) {
  t_current_source = std::move(source);
}

CurrentSourceScope::~CurrentSourceScope() { t_current_source = std::move(previous_); }

namespace {

CancelFlag cancel_flag_of(const GovernorHandle& governor) { return governor ? governor->cancel_flag() : nullptr; }

std::uint64_t exchange_run_timeout(std::uint64_t seconds) {
  const std::uint64_t saved = run_timeout_secs();
  set_run_timeout_secs(seconds);
  return saved;
}

}  // namespace

RunScope::RunScope(GovernorHandle governor, std::uint64_t timeout_secs)
    : saved_timeout_(exchange_run_timeout(timeout_secs)),
      token_(cancel_flag_of(governor)),
      governor_(std::move(governor)) {}

RunScope::RunScope(GovernorHandle governor, std::uint64_t timeout_secs, SnapshotHandle source)
    : RunScope(std::move(governor), timeout_secs) {
  source_.emplace(std::move(source));
}

RunScope::~RunScope() {
  source_.reset();
  set_run_timeout_secs(saved_timeout_);
}

LimitReason git_failure_reason(const GitError& error) {
  switch (error.kind()) {
    case GitError::Kind::Timeout: return LimitReason::Deadline;
    // A cancelled run reports "cancelled", not a deadline it never hit.
    case GitError::Kind::Cancelled: return LimitReason::Cancelled;
    default: return LimitReason::ReadFailed;
  }
}

void record_git_failure(const SnapshotHandle& snapshot, const GitError& error) {
  GovernorHandle gov = current_governor();
  if (!gov && snapshot) gov = snapshot->governor.lock();
  if (gov) record_degradation(*gov, git_failure_reason(error));
}

std::optional<std::string> read_snapshot_file(const SnapshotHandle& current, const fs::path& path) {
  if (current) {
    auto rel = strip_root(path, current->root());
    if (!rel || path.is_relative()) return std::nullopt;
    auto blob = current->read_blob(*rel);
    if (blob) return std::move(*blob);
    if (blob.error().kind() == GitError::Kind::MissingObject) return std::nullopt;
    if (auto gov = current->governor.lock()) {
      record_degradation(*gov, blob.error().kind() == GitError::Kind::BlobTooLarge ? LimitReason::FileTooLarge
                                                                                    : git_failure_reason(blob.error()));
    }
    return std::nullopt;
  }
  return read_worktree_file(fs::path(path.is_absolute() ? "/" : ""), path);
}

namespace {

// The path as the current snapshot names it; none without a snapshot or for a
// path outside its root.
std::optional<std::string> snapshot_relative(const SnapshotHandle& current, const fs::path& path) {
  if (!current || path.is_relative()) return std::nullopt;
  return strip_root(path, current->root());
}

}  // namespace

std::optional<std::string> read_unchanged_snapshot_file(const SnapshotHandle& current, const fs::path& path) {
  auto rel = snapshot_relative(current, path);
  if (!rel) return std::nullopt;
  return current->worktree_copy(*rel);
}

std::optional<std::string> snapshot_blob_id(const SnapshotHandle& current, const fs::path& path) {
  auto rel = snapshot_relative(current, path);
  if (!rel) return std::nullopt;
  return current->listed_blob_id(*rel);
}

bool snapshot_may_hold(const SnapshotHandle& current, const fs::path& path) {
  auto rel = snapshot_relative(current, path);
  if (!rel) return true;
  return current->lists(*rel).value_or(true);
}

std::optional<std::string> read_snapshot_file(const SnapshotHandle& current, const fs::path& root, const fs::path& path) {
  if (current) return read_snapshot_file(current, path);
  return read_worktree_file(root, path);
}

std::optional<std::string> read_text_cached(const fs::path& root, const fs::path& path) {
  auto bytes = read_snapshot_file(source_text(), root, path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// ---------------------------------------------------------------------------
// Loading a candidate's source

const HeadScanLimits& head_scan_limits() {
  static const HeadScanLimits limits{};
  return limits;
}

bool has_nul_in_head(std::string_view bytes) {
  std::size_t n = std::min(bytes.size(), head_scan_limits().nul_scan_bytes);
  return std::memchr(bytes.data(), '\0', n) != nullptr;
}

std::pair<std::string, bool> decode_source_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  bool lossy = !is_valid_utf8(bytes);
  std::string text = lossy ? utf8_lossy(bytes) : std::string(bytes);
  if (text.find("\r\n") != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += text[i];
    }
    text = std::move(out);
  }
  return {std::move(text), lossy};
}

SourceText load_candidate_source(const fs::path& path, const fs::path& root, const std::vector<std::string>& revisions,
                                 GitRepo* repo, bool changed, std::mutex* repo_lock,
                                 const std::string* snapshot_bytes) {
  if (BINARY_EXTENSIONS().contains(lowercase_extension(path))) return {SourceText::Skipped{}};
  fs::path full = path.is_absolute() ? path : root / path;
  // The path as listed, never resolved: a link's own name reads the link's
  // blob (its target text), not the file it points to.
  auto rel = strip_root(full, root);
  std::error_code ec;
  if (!rel) {
    fs::path croot = fs::canonical(root, ec);
    if (!ec) rel = strip_root(full, croot);
  }
  // Only a ".." component climbs out; a name such as "..hidden.py" is a file like any other.
  if (!rel || rel->empty() || *fs::path(*rel).lexically_normal().begin() == "..") return {SourceText::Skipped{}};
  const OperatingLimits& limits = operating_limits();
  std::uint64_t limit = changed ? limits.max_changed_file_bytes : limits.max_file_bytes;

  // A later revision stands in for a file the earlier ones lack or hold over
  // the size limit, never for bytes that are no text: what those held before
  // is not what the change holds.
  bool too_large = false;
  const SnapshotHandle snapshot = source_text();
  for (const auto& rev : revisions) {
    std::optional<std::string> same;
    if (snapshot && rev == snapshot->revision() && snapshot->root() == root) {
      // Bytes read before stand for the read only while a read would still
      // be made: past the deadline the refusal is the answer.
      const bool reads_open = snapshot_bytes && repo && [&] {
        const WaitLimits limits = effective_git_deadline(*repo);
        return !limits.cancelled() && !limits.expired();
      }();
      same = reads_open ? std::optional<std::string>(*snapshot_bytes) : snapshot->worktree_copy(*rel);
    }
    auto read_revision = [&]() -> GitResult<std::string> {
      if (!repo) return git_show(root, rev, *rel);
      std::unique_lock<std::mutex> held;
      if (repo_lock) held = std::unique_lock(*repo_lock);
      return repo->read_blob(rev, *rel);
    };
    auto bytes = same ? GitResult<std::string>(std::move(*same)) : read_revision();
    if (bytes) {
      if (bytes->size() > limit) {
        too_large = true;
        continue;
      }
      if (has_nul_in_head(*bytes)) return {SourceText::NotText{}};
      auto [text, lossy] = decode_source_text(*bytes);
      return {SourceText::Text{std::move(text), lossy}};
    }
    // Over the batch reader's own size limit: too large, like one over the class limit.
    if (bytes.error().kind() == GitError::Kind::BlobTooLarge) {
      too_large = true;
      continue;
    }
    if (bytes.error().kind() == GitError::Kind::Timeout) return {SourceText::Interrupted{LimitReason::Deadline}};
    if (bytes.error().kind() == GitError::Kind::Cancelled) return {SourceText::Interrupted{LimitReason::Cancelled}};
  }
  SourceText fallback = too_large ? SourceText{SourceText::TooLarge{}} : SourceText{SourceText::Skipped{}};
  if (source_text()) return fallback;

  // The read itself is bounded: the size can change, or be unknown.
  TreeFileText read = read_tree_file(root.native(), full.native(), limit);
  if (read.status == TreeFileStatus::TooLarge) return {SourceText::TooLarge{}};
  if (!read.ok()) return fallback;
  const std::string& bytes = read.bytes;
  if (has_nul_in_head(bytes)) return {SourceText::NotText{}};
  auto [text, lossy] = decode_source_text(bytes);
  return {SourceText::Text{std::move(text), lossy}};
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Only regular files: a FIFO put in the place of a cache entry must not block.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

GitResult<std::optional<std::vector<LsTreeEntry>>> git_ls_tree(const std::shared_ptr<SourceSnapshot>& source,
                                                               const std::vector<std::string>& filters) {
  if (!source) return std::optional<std::vector<LsTreeEntry>>();
  std::vector<LsTreeEntry> entries;
  if (filters.empty()) {
    auto tree = source->tree(true);
    if (!tree) return std::unexpected(tree.error());
    for (const SnapshotTreeEntry& e : **tree)
      if (!e.link && e.size) entries.push_back({detail::join_root(source->root(), e.rel), e.object_id, *e.size});
    return std::optional<std::vector<LsTreeEntry>>(std::move(entries));
  }
  std::vector<std::string> args = {"ls-tree", "-r", "-z", "-l", source->revision(), "--"};
  args.insert(args.end(), filters.begin(), filters.end());
  auto recs = run_git_lines(source->root(), args);
  if (!recs) return std::unexpected(recs.error());
  for (const auto& r : *recs)
    if (auto e = next_ls_tree_entry(r, source->root())) entries.push_back(std::move(*e));
  return std::optional<std::vector<LsTreeEntry>>(std::move(entries));
}

GitResult<std::optional<std::vector<LsTreeEntry>>> git_ls_tree_ids(const std::shared_ptr<SourceSnapshot>& source) {
  if (!source) return std::optional<std::vector<LsTreeEntry>>();
  auto tree = source->tree(false);
  if (!tree) return std::unexpected(tree.error());
  std::vector<LsTreeEntry> entries;
  entries.reserve((*tree)->size());
  for (const SnapshotTreeEntry& e : **tree)
    if (!e.link) entries.push_back({detail::join_root(source->root(), e.rel), e.object_id, 0});
  return std::optional<std::vector<LsTreeEntry>>(std::move(entries));
}

GitResult<std::vector<std::string>> git_ls_files(const std::shared_ptr<SourceSnapshot>& source, const std::filesystem::path& root) {
  auto tree = git_ls_tree(source, {});
  if (!tree) return std::unexpected(tree.error());
  if (*tree) {
    std::vector<std::string> out;
    for (const auto& e : **tree)
      if (auto rel = path_relative_to(e.path, root.string())) out.push_back(std::move(*rel));
    return out;
  }
  return run_git_lines(root, {"ls-files", "-co", "--exclude-standard", "-z"});
}

}  // namespace vornask
