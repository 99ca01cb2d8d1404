// Diff ranges as the caller names them (a range, a window, the staged
// changes) and the staged snapshot written as a tree.
#include "git/git.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "git/internal.hpp"

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Diff ranges and the staged snapshot

namespace {

const Regex& duration_component_re() {
  static const Regex re(R"((?i)^(\d{1,9})\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))");
  return re;
}
const Regex& duration_re() {
  static const Regex re(
      R"((?i)^\d+(\.\d+)?\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s)(\s*\d+(\.\d+)?\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))*$)");
  return re;
}

std::uint64_t unit_seconds(std::string_view unit) {
  const std::string u = ascii_lowercase(unit);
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


// Far above any revision a person writes; see resolve_range_spec.
constexpr std::size_t kMaxRangeBytes = 4096;

// The failure to name when a side that did not resolve starts from a name
// whose object the repository lacks (a lost pack, a removed loose object):
// the range is fine, the repository is broken. Asked only after the side
// failed, so a sound run starts no child for it.
std::optional<Error> broken_repository_error(const fs::path& root, const std::string& side) {
  std::string name = side.substr(0, side.find_first_of("~^:"));
  if (auto at = name.find("@{"); at != std::string::npos) name.erase(at);
  if (name.empty() || name == "@") name = "HEAD";
  auto id = run_git_output(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", name});
  if (!id) return is_interrupt(id.error()) ? std::optional<Error>(Error(id.error())) : std::nullopt;
  std::string oid(trim_unicode_white_space(*id));
  if (!all_hex(oid)) return std::nullopt;
  auto present = run_git(root, {"cat-file", "-e", oid});
  if (present) return std::nullopt;
  if (is_interrupt(present.error())) return Error(present.error());
  return Error(GitError::command_failed("the repository is broken: '" + name + "' names the object " + oid +
                                        ", which it does not hold"));
}

// Passes when `side` names a commit or a tree; otherwise the caller's range
// is refused by the side git would not read as a revision (a path, or a name
// the repository does not have), instead of diffing whatever git makes of it.
Result<void> require_revision(const fs::path& root, const std::string& range, const std::string& side) {
  if (validate_rev_arg(side)) {
    auto r = run_git_output(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", side + "^{tree}"});
    if (!r) return std::unexpected(Error(r.error()));
    if (!trim_unicode_white_space(*r).empty()) return {};
    if (auto broken = broken_repository_error(root, side)) return std::unexpected(std::move(*broken));
  }
  std::string shown(trim_unicode_white_space(range));
  std::string message = "diff range '" + shown + "'";
  if (side != shown) message += ": '" + side + "'";
  message += " is not a revision" + shallow_clone_hint(root);
  // A range git refuses is git's failure, whichever side it stumbles on.
  return std::unexpected(Error(GitError::command_failed(std::move(message))));
}

}  // namespace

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

Result<DiffSpec> resolve_range_spec(const fs::path& root, const std::optional<std::string>& range) {
  DiffSpec result;
  if (!range) return result;
  std::string t(trim_unicode_white_space(*range));
  if (t.empty()) {
    result.range = std::move(t);
    return result;
  }
  // Before any git child: git's own parser recurses on each ~ and ^, and a
  // text of tens of thousands of them brings it down.
  if (t.size() > kMaxRangeBytes) return std::unexpected(Error(GitError::invalid_range(oversized_text_note(t, kMaxRangeBytes))));
  if (t == "staged" || t == "--cached") {
    auto tree = write_index_tree(root, {});
    if (!tree) {
      if (tree.error().kind() == GitError::Kind::CommandFailed)
        return std::unexpected(Error(GitError::command_failed(
            "cannot analyse the staged changes: the index cannot be written as a tree (unmerged entries? resolve "
            "them and stage the result) \u2014 " +
            tree.error().text())));
      return std::unexpected(Error(tree.error()));
    }
    result.range = tree->base + ".." + tree->tree;
    result.index_tree = std::move(*tree);
    return result;
  }
  std::optional<std::uint64_t> window = parse_duration_window(t);
  if (!t.empty() && (window || looks_like_duration(t))) {
    if (validate_rev_arg(t)) {
      auto r = run_git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", t + "^{commit}"});
      if (r) {
        result.range = t;
        return result;
      }
      if (is_interrupt(r.error())) return std::unexpected(Error(r.error()));
    }
    if (!window) return std::unexpected(Error(GitError::invalid_duration(t)));
    // git's date arithmetic wraps for a window reaching before the epoch, and
    // no commit is that old anyway.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (*window > static_cast<std::uint64_t>(std::max<std::int64_t>(since_epoch.count(), 0)))
      return std::unexpected(Error(GitError::invalid_range(t)));
    auto r = run_git(root, {"rev-list", "-1", "--before=" + std::to_string(*window) + " seconds ago", "HEAD", "--"});
    if (!r && is_interrupt(r.error())) return std::unexpected(Error(r.error()));
    std::string base = r ? std::string(trim_unicode_white_space(*r)) : std::string();
    if (base.empty()) base = empty_tree_id(root);
    result.range = base;
    result.from_window = true;
    return result;
  }
  // An empty side is HEAD, as git reads it, on the left as on the right.
  if (t.starts_with("..") && t.size() > 2 && t != "...") t = "HEAD" + t;
  if (!is_range_arg(t)) return std::unexpected(Error(GitError::invalid_range(*range)));
  auto sides = split_range(t);
  if (sides && sides->head.size() >= 7 && all_hex(sides->head) && validate_rev_arg(sides->head)) {
    auto r = run_git(root, {"cat-file", "-t", sides->head});
    if (r && trim_unicode_white_space(*r) == "tree") {
      result.range = t;
      result.index_tree = verify_snapshot_commit(root, sides->base, sides->head);
      if (!result.index_tree->base_commit)
        if (auto named = require_revision(root, *range, sides->base); !named) return std::unexpected(named.error());
      return result;
    }
    if (!r && is_interrupt(r.error())) return std::unexpected(Error(r.error()));
  }
  if (sides) {
    // Each git start costs more than most answers, so the head side and the
    // merge base are asked beside the base side. The merge base of the texts
    // as given is the merge base of the commits they name whenever both name
    // one, and its answer is taken only then; the answers are read in the
    // order they were asked in one after the other, so the failure reported
    // is the same.
    const bool both_plain = validate_rev_arg(sides->base) && validate_rev_arg(sides->head);
    Aside<std::optional<std::string>> head_side([&] { return verify_commit(root, sides->head); });
    std::optional<Aside<GitResult<std::string>>> merge_base;
    if (both_plain) merge_base.emplace([&] { return run_git(root, {"merge-base", sides->base, sides->head}); });
    // A merge base found is one of two commits, so the base side names a
    // commit, and only its truth is read: its own check needs no child.
    // Only for a name that reads the same with "^{commit}" after it (no
    // ":/" search, whose pattern that would lengthen, and no "{" form).
    const bool base_reads_alike = sides->base.find_first_of(":{") == std::string::npos;
    const bool base_found = base_reads_alike && merge_base && merge_base->get().has_value();
    std::optional<std::string> base = base_found ? std::optional<std::string>(sides->base)
                                                 : verify_commit(root, sides->base);
    if (!base)
      if (auto named = require_revision(root, *range, sides->base); !named) return std::unexpected(named.error());
    const std::optional<std::string>& head = head_side.get();
    if (!head)
      if (auto named = require_revision(root, *range, sides->head); !named) return std::unexpected(named.error());
    result.range = t;
    if (base && head) {
      auto& mb = merge_base->get();
      if (mb) {
        std::string merge_base_id(trim_unicode_white_space(*mb));
        result.range = merge_base_id + ".." + *head;
        if (all_hex(merge_base_id)) result.commits = RangeSides{std::move(merge_base_id), *head};
      } else if (is_interrupt(mb.error())) return std::unexpected(Error(mb.error()));
    }
    return result;
  }
  if (!verify_commit(root, t))
    if (auto named = require_revision(root, *range, t); !named) return std::unexpected(named.error());
  result.range = t;
  return result;
}

GitResult<IndexTree> write_index_tree(const fs::path& root, const std::vector<IndexStep>& steps) {
  auto gp = run_git(root, {"rev-parse", "--git-path", "index"});
  if (!gp) return std::unexpected(gp.error());
  std::string ip(trim_unicode_white_space(*gp));
  fs::path index = (!ip.empty() && ip[0] == '/') ? fs::path(ip) : root / ip;
  std::string name = "vornask-plan-" + std::to_string(::getpid()) + "-" +
                     std::to_string(g_index_counter.fetch_add(1, std::memory_order_relaxed)) + ".index";
  TempIndexGuard guard(index.parent_path() / name);
  auto base_commit = verify_commit(root, "HEAD");
  if (int err = copy_index_keeping_times(index, guard.path()); err && err != ENOENT)
    return std::unexpected(GitError::io(io_text(errno_code(err))));
  for (const auto& step : steps) {
    auto r = run_git_with_index_file(step.dir, guard.path(), step.args);
    if (!r) return std::unexpected(r.error());
  }
  auto tree = run_git_with_index_file(root, guard.path(), {"write-tree"});
  if (!tree) return std::unexpected(tree.error());
  IndexTree out;
  out.base = base_commit ? *base_commit : empty_tree_id(root);
  out.tree = std::string(trim_unicode_white_space(*tree));
  out.base_commit = base_commit;
  return out;
}

IndexTree verify_snapshot_commit(const fs::path& root, std::string base, std::string tree) {
  IndexTree out;
  out.base_commit = verify_commit(root, base);
  out.base = std::move(base);
  out.tree = std::move(tree);
  return out;
}

}  // namespace vornask
