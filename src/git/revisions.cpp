// The repository root, path filters, revision checks and range sides.
#include "git/git.hpp"

#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "config/effective_config.hpp"
#include "git/internal.hpp"

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

// The decoder moves i forward itself, so the loop has no step of its own. Empty text holds no
// control character.
bool detail::has_control_char(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_control_cp(next_code_point_or_replacement(text, i))) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Repository root and revisions

GitResult<bool> is_git_repo(const fs::path& dir) {
  // Only git's "not a git repository" message becomes a plain false. Other failures, a missing git
  // binary among them, stay errors, so a caller does not mistake a broken run for a folder without
  // a repository.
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

// Each failure gives nullopt, so the result alone does not tell a bare repository from an
// interrupted command; probe_repository asks a further question to find out.
std::optional<fs::path> show_toplevel(const fs::path& dir) {
  auto r = run_git(dir, {"rev-parse", "--show-toplevel"});
  if (!r) return std::nullopt;
  return toplevel_from_output(*r);
}

namespace {

// Trimming takes off the line feed git prints. A path that cannot be made canonical is still
// returned, cleaned up by its text alone.
std::optional<fs::path> toplevel_from_output(std::string_view printed) {
  auto t = trim_unicode_white_space(printed);
  if (t.empty()) return std::nullopt;
  if (auto c = canonical_or_none(fs::path(std::string(t)))) return *c;
  return fs::path(std::string(t)).lexically_normal();
}

// The repository test and the top level in one child where git answers both
// plainly; otherwise the two questions one by one, as they always were.
GitResult<std::optional<fs::path>> probe_repository(const fs::path& probe) {
  // In a bare repository --show-toplevel fails with a message of its own, so neither branch below
  // returns and the single questions decide.
  auto both = run_git(probe, {"rev-parse", "--git-dir", "--show-toplevel"});
  if (both) {
    // Two lines exactly: a path holding a line feed cannot be told apart.
    const std::string& text = *both;
    // For ".git\n/work/app\n" the first line feed is at 4 and the next at 14, the last byte, so
    // the second line is the root. For "/work/a\nb" the next one comes before the end, and the
    // answer is not used.
    auto first = text.find('\n');
    if (first != std::string::npos && first + 1 < text.size() && text.back() == '\n' &&
        text.find('\n', first + 1) == text.size() - 1)
      return toplevel_from_output(std::string_view(text).substr(first + 1));
  } else if (both.error().kind() != GitError::Kind::CommandFailed) {
    return std::unexpected(both.error());
  } else if (both.error().text().find("not a git repository") != std::string::npos) {
    return std::unexpected(GitError::not_a_repo(probe.string()));
  }
  auto repo = is_git_repo(probe);
  if (!repo) return std::unexpected(repo.error());
  if (!*repo) return std::unexpected(GitError::not_a_repo(probe.string()));
  // Not an error yet: show_toplevel drops the reason for its failure, so the work-tree question
  // below has to supply one.
  auto top = show_toplevel(probe);
  if (top) return top;
  // A bare repository, or the inside of a git directory: no working tree to
  // read, list untracked files in or judge ignore rules against, so the
  // analysis would be part of one under another name.
  auto inside = run_git(probe, {"rev-parse", "--is-inside-work-tree"});
  // Tested before the answer is read, or a run stopped by its limits would be reported as a bare
  // repository.
  if (!inside && is_interrupt(inside.error())) return std::unexpected(inside.error());
  if (!inside || trim_unicode_white_space(*inside) != "true")
    return std::unexpected(GitError::command_failed("no working tree: " + utf8_lossy(probe.string()) +
                                                    " is a bare repository or a git directory"));
  // Still empty here: git confirms a working tree but gave no top level, and resolve_repo_root
  // then takes the probed folder as the root.
  return top;
}

}  // namespace

// An absolute filter is made canonical first, since the root normally is and a path through a link
// would not match it. A relative one is taken as relative to the root, not to the folder the run
// started in. "src//" becomes "src".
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

Result<RepoRoot> resolve_repo_root(std::string_view dir, const std::vector<std::string>& filters) {
  fs::path probe = canonical_or_none(fs::path(std::string(dir))).value_or(fs::path(std::string(dir)));
  auto top = probe_repository(probe);
  if (!top) return std::unexpected(Error(top.error()));
  RepoRoot out;
  out.root = top->value_or(probe);
  if (filters.empty()) {
    // Without filters, a start below the root narrows the run to that folder: /work/app/src under
    // /work/app gives the one filter "src". A start at the root leaves the list empty, which
    // stands for the whole tree.
    if (auto rel = path_relative_to(probe.string(), out.root.string()); rel && !rel->empty())
      out.filters.push_back(utf8_lossy(*rel));
    return out;
  }
  for (const auto& f : filters) {
    auto normal = root_relative_filter(out.root, f);
    if (!normal) return std::unexpected(Error(normal.error()));
    std::string item = std::move(*normal);
    // One filter that names the root covers the others, so the list is emptied instead of gaining
    // an entry that validate_pathspecs would refuse.
    if (item.empty() || item == ".") {
      out.filters.clear();
      return out;
    }
    out.filters.push_back(std::move(item));
  }
  // Checked after the conversion, because an absolute filter is legal as input but its leading
  // slash is refused here.
  if (auto v = validate_pathspecs(out.filters); !v) return std::unexpected(Error(v.error()));
  return out;
}

GitResult<void> validate_pathspecs(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // The empty test comes first, as p[0] needs a character. A leading '-' could be read as an
    // option and a leading ':' starts git's pathspec magic. "src/../../x" is refused because its
    // dots climb above the top.
    bool bad = p.empty() || p[0] == '-' || p[0] == ':' || p[0] == '/' || has_control_char(p) ||
               !collapse_dot_segments(p, DotDotAtTop::Refuse);
    if (bad) return std::unexpected(GitError::invalid_path(p));
  }
  return {};
}

// Judges the form only: "main..dev" passes, and whether a revision exists is for verify_commit to
// ask.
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

std::optional<std::string> verify_commit(const fs::path& root, std::string_view rev) {
  if (!validate_rev_arg(rev)) return std::nullopt;
  // The ^{commit} suffix makes git follow an annotated tag to its commit and fail for a tree or a
  // blob. A failure of whatever kind ends as nullopt, so callers cannot tell an unknown name from
  // a stopped command.
  auto r = run_git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(rev) + "^{commit}"});
  if (!r) return std::nullopt;
  auto t = trim_unicode_white_space(*r);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string empty_tree_id(const fs::path& root) {
  auto r = run_git(root, {"rev-parse", "--show-object-format"});
  // A failed command falls back to the SHA-1 id, like an answer other than sha256.
  if (r && trim_unicode_white_space(*r) == "sha256") return std::string(EMPTY_TREE_SHA256);
  return std::string(EMPTY_TREE_SHA1);
}

namespace {
const Regex& range_split_re() {
  // The first group is lazy and the third dot optional but greedy, so "main...dev" splits into
  // "main", "..." and "dev", not into "main" and ".dev". A side holding white space does not
  // match.
  static const Regex re(R"(^\s*(\S+?)(\.\.\.?)(\S*?)\s*$)");
  return re;
}
}  // namespace

std::optional<RangeSides> split_range(std::string_view range) {
  auto c = range_split_re().captures(range);
  if (!c) return std::nullopt;
  RangeSides sides{std::string(trim_unicode_white_space(c->str(1))), std::string(trim_unicode_white_space(c->str(3)))};
  // An open end means HEAD: "main.." becomes main and HEAD.
  if (sides.head.empty()) sides.head = "HEAD";
  return sides;
}

ProvenanceInput resolve_range_commits(const fs::path& root, const std::optional<std::string>& range) {
  ProvenanceInput in;
  in.diff_range = range;
  // No range compares HEAD with the working tree; base stays empty if HEAD names no commit yet.
  if (!range) {
    in.base = verify_commit(root, "HEAD");
    in.working_tree = true;
    return in;
  }
  auto sides = split_range(*range);
  // A single revision is the base, and the working tree stands for the head.
  if (!sides) {
    in.base = verify_commit(root, *range);
    in.working_tree = true;
    return in;
  }
  in.head = verify_commit(root, sides->head);
  // A hexadecimal head that git cannot verify is kept as written, so "abc123" still names the
  // head, while an unknown branch name leaves it empty. The base has no such fallback.
  if (!in.head && all_hex(sides->head)) in.head = sides->head;
  // The commit the base side itself names, for three dots as for two: no merge base is worked out
  // here.
  in.base = verify_commit(root, sides->base);
  in.working_tree = false;
  return in;
}

ProvenanceInput resolve_range_commits(const fs::path& root, const std::optional<std::string>& range,
                                      const std::optional<RangeSides>& commits) {
  const WaitLimits limits = current_wait_limits();
  // Commits resolved earlier spare the git calls, but only while such calls could still run. Past
  // the limits the longer way is taken, so its outcome does not depend on whether the commits were
  // handed in.
  if (!commits || !range || limits.expired() || limits.cancelled()) return resolve_range_commits(root, range);
  ProvenanceInput in;
  in.diff_range = range;
  in.head = commits->head;
  in.base = commits->base;
  in.working_tree = false;
  return in;
}

}  // namespace vornask
