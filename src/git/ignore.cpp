// Ignore files, temporary files and the paths withheld from listings.
#include "git/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"
#include "base/tree_file.hpp"
#include "git/ignore_ahead.hpp"
#include "git/internal.hpp"
#include "lang/sanitize.hpp"

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Ignore files, temporary files and withheld paths

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<std::uint64_t> g_scratch_counter{0};

std::uint64_t wall_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() % 1'000'000'000);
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

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

}  // namespace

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

struct IgnoreRulesScope::State {
  fs::path root;
  std::mutex m;
  bool loaded = false;  // the repository test passed and the ignore files were read
  bool repository = false;  // the caller has already seen git take the root as a repository
  std::vector<std::string> patterns;
  bool user_loaded = false;
  std::optional<std::string> user_excludes;
  // Answers asked ahead (answer_ignore_checks_ahead), with the paths they cover.
  using PathSet = std::unordered_set<std::string>;
  struct Ahead {
    std::shared_ptr<const PathSet> asked;
    IgnoreAnswers answers;
  };
  std::mutex ahead_m;
  std::condition_variable ahead_cv;
  bool ahead_asked = false, ahead_done = false;
  // A check is to be asked ahead, on another thread, and has not settled:
  // a check here waits to learn its paths.
  bool ahead_planned = false;
  // The paths of the check asked ahead, known from when it is asked.
  std::shared_ptr<const PathSet> ahead_paths;
  std::shared_ptr<const Ahead> ahead;
};

namespace {

thread_local std::shared_ptr<IgnoreRulesScope::State> t_ignore_rules;

// The program's ignore files of a repository as rebased patterns; false
// when they cannot be listed or read, which withholds every path.
bool read_program_patterns(const fs::path& root, const std::vector<std::string>& sargs,
                           std::vector<std::string>& patterns) {
  std::vector<std::string> list_args = sargs;
  list_args.insert(list_args.end(), {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--",
                                     ":(glob)**/.vornask/ignore"});
  auto listed = run_git_lines(root, list_args);
  if (!listed) {
    std::vector<std::string> bare_args = sargs;
    bare_args.insert(bare_args.end(), {"rev-parse", "--is-bare-repository"});
    auto bare = run_git(root, bare_args);
    return bare && trim_unicode_white_space(*bare) == "true";
  }
  constexpr std::string_view kSuffix = ".vornask/ignore";
  for (const auto& rec : *listed) {
    if (!std::string_view(rec).ends_with(kSuffix)) continue;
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
  if (st.loaded) return true;
  if (!st.repository) {
    auto in_repo = is_git_repo(st.root);
    if (!in_repo || !*in_repo) return false;
  }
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

IgnoreRulesScope::IgnoreRulesScope(std::shared_ptr<State> shared)
    : state_(std::move(shared)), previous_(std::exchange(t_ignore_rules, state_)) {}

std::shared_ptr<IgnoreRulesScope::State> IgnoreRulesScope::current() { return t_ignore_rules; }

IgnoreRulesScope::~IgnoreRulesScope() { t_ignore_rules = std::move(previous_); }

void IgnoreRulesScope::root_is_repository() const {
  std::lock_guard lk(state_->m);
  state_->repository = true;
}

void IgnoreRulesScope::prime() const {
  std::lock_guard lk(state_->m);
  load_rules(*state_);
}

namespace {

bool covers_every_path(const IgnoreRulesScope::State::PathSet& asked, const std::vector<std::string>& paths) {
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return asked.contains(p); });
}

// `consult_ahead` is false for the check asked ahead itself, which must not
// wait for its own answers.
IgnoreAnswers check_ignored_paths_with(const fs::path& root, const std::vector<std::string>& paths,
                                       bool consult_ahead) {
  // Every road that cannot evaluate the rules says so, so that a caller can
  // tell "nothing is withheld" from "the question could not be answered".
  auto failing = [&](const std::unordered_set<std::string>& answer) {
    IgnoreAnswers a;
    a.listed = answer;
    a.plain = answer;
    a.failed = true;
    const WaitLimits limits = current_wait_limits();
    if (limits.cancelled()) {
      a.interruption = GitError::cancelled();
    } else if (limits.expired()) {
      a.interruption = GitError::timeout(run_timeout_secs());
    }
    return a;
  };
  if (paths.empty()) return {};
  IgnoreRulesScope::State* memo = t_ignore_rules && t_ignore_rules->root == root ? t_ignore_rules.get() : nullptr;
  if (memo && consult_ahead) {
    std::shared_ptr<const IgnoreRulesScope::State::Ahead> ahead;
    {
      // A check under way over every path asked here answers them without
      // a child of this one's: the walk waits for that check anyway, right
      // after the change's collection, the one check asked while it runs.
      std::unique_lock lk(memo->ahead_m);
      memo->ahead_cv.wait(lk, [&] { return memo->ahead_asked || !memo->ahead_planned; });
      if (memo->ahead_asked && !memo->ahead_done && memo->ahead_paths && covers_every_path(*memo->ahead_paths, paths))
        memo->ahead_cv.wait(lk, [&] { return memo->ahead_done; });
      ahead = memo->ahead;
    }
    // Past a cancel or the deadline a check answers as its own child would.
    const WaitLimits limits = current_wait_limits();
    if (ahead && !limits.cancelled() && !limits.expired() && covers_every_path(*ahead->asked, paths)) {
      IgnoreAnswers a;
      for (const auto& p : paths) {
        if (ahead->answers.plain.contains(p)) a.plain.insert(p);
        if (ahead->answers.listed.contains(p)) a.listed.insert(p);
      }
      return a;
    }
  }
  std::unordered_set<std::string> all(paths.begin(), paths.end());
  RemoveOnExit scratch_guard;
  scratch_guard.tree = true;
  std::optional<fs::path> scratch;
  std::vector<std::string> patterns;
  std::optional<std::string> user_text;
  bool user_known = false;
  bool from_memo = false;
  if (memo) {
    std::lock_guard lk(memo->m);
    if (load_rules(*memo)) {
      patterns = memo->patterns;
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
      std::uint64_t nanos = wall_nanos();
      for (int attempt = 0; attempt < 16 && !scratch; ++attempt) {
        fs::path dir = temp_dir() / ("vornask-scratch-git-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) +
                                     "-" + std::to_string(g_scratch_counter.fetch_add(1, std::memory_order_relaxed)));
        if (::mkdir(dir.c_str(), 0700) != 0) continue;
        scratch_guard.path = dir;
        // Same cleaned environment and the same bounded wait as every git
        // child: an inherited GIT_DIR would make init act on another repository.
        GitCommand cmd = git_base_command();
        cmd.append({"init", "-q", dir.string()});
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

  RemoveOnExit excludes_guard, query_guard;
  std::size_t user_lines = 0;  // lines of the user's own excludes file at the top of ours
  if (!patterns.empty()) {
    std::string content;
    if (!user_known) user_text = user_excludes_text(root, sargs);
    if (user_text) {
      content = *user_text;
      if (!content.empty() && content.back() != '\n') content += '\n';
      user_lines = count_lines(content);
    }
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (i) content += '\n';
      content += patterns[i];
    }
    excludes_guard.path = create_temp_file(content);
    if (!excludes_guard.path) return failing(all);
  }
  auto fail_answer = [&] { return patterns.empty() ? std::unordered_set<std::string>{} : all; };

  std::vector<std::string> query;
  std::unordered_set<std::string> seen;
  for (const auto& p : paths)
    if (seen.insert(p).second) query.push_back(p);
  for (const auto& p : paths) {
    std::string_view v = p;
    for (auto pos = v.rfind('/'); pos != std::string_view::npos && pos > 0; pos = v.rfind('/', pos - 1)) {
      std::string prefix(v.substr(0, pos));
      if (seen.insert(prefix).second) query.push_back(prefix);
    }
  }
  // The command takes every path as a pathspec and refuses all magic, the
  // literal kind too: a name that starts with ":" is asked as "./" and the
  // name, which git reads as that file and echoes as asked.
  std::string qtext;
  for (const auto& q : query) {
    if (q.starts_with(':')) qtext += "./";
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
  cmd.append({"check-ignore", "--no-index", "-v", "-z", "--stdin"});
  cmd.in = ChildStdio::Fd;
  cmd.in_fd = qfd;
  cmd.out = ChildStdio::Pipe;
  cmd.err = ChildStdio::Pipe;
  auto child = start_command(cmd);
  if (!child) return failing(fail_answer());
  auto out = wait_child_with_deadline(*child);
  if (!out) {
    IgnoreAnswers a = failing(fail_answer());
    if (is_interrupt(out.error())) a.interruption = out.error();
    return a;
  }
  if (!(WIFEXITED(out->status) && (WEXITSTATUS(out->status) == 0 || WEXITSTATUS(out->status) == 1)))
    return failing(fail_answer());

  // The answers name the asked paths byte for byte, UTF-8 or not.
  const std::string& text = out->out;
  std::vector<std::string_view> fields;
  {
    std::size_t start = 0;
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
    if (path.starts_with("./:")) path.remove_prefix(2);
    if (path.empty() || pattern.starts_with('!')) continue;
    Match m;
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

}  // namespace

IgnoreAnswers check_ignored_paths_both(const fs::path& root, const std::vector<std::string>& paths) {
  return check_ignored_paths_with(root, paths, true);
}

void answer_ignore_checks_ahead(const std::vector<std::string>& rel_paths) {
  const std::shared_ptr<IgnoreRulesScope::State> scope = t_ignore_rules;
  if (!scope || rel_paths.empty()) return;
  auto asked = std::make_shared<const IgnoreRulesScope::State::PathSet>(rel_paths.begin(), rel_paths.end());
  {
    std::lock_guard lk(scope->ahead_m);
    if (std::exchange(scope->ahead_asked, true)) return;
    scope->ahead_paths = asked;
  }
  scope->ahead_cv.notify_all();
  std::shared_ptr<IgnoreRulesScope::State::Ahead> ahead;
  // Whoever waits is let go however the check ends.
  struct Done {
    IgnoreRulesScope::State& st;
    std::shared_ptr<IgnoreRulesScope::State::Ahead>& kept;
    ~Done() {
      std::lock_guard lk(st.ahead_m);
      st.ahead = std::move(kept);
      st.ahead_done = true;
      st.ahead_cv.notify_all();
    }
  } done{*scope, ahead};
  IgnoreAnswers answers = check_ignored_paths_with(scope->root, rel_paths, false);
  if (answers.failed || answers.interruption) return;
  auto made = std::make_shared<IgnoreRulesScope::State::Ahead>();
  made->asked = std::move(asked);
  made->answers = std::move(answers);
  ahead = std::move(made);
}

void plan_ignore_checks_ahead() {
  if (const std::shared_ptr<IgnoreRulesScope::State> scope = t_ignore_rules) {
    std::lock_guard lk(scope->ahead_m);
    scope->ahead_planned = !scope->ahead_asked;
  }
}

void settle_ignore_checks_ahead() {
  const std::shared_ptr<IgnoreRulesScope::State> scope = t_ignore_rules;
  if (!scope) return;
  {
    std::lock_guard lk(scope->ahead_m);
    scope->ahead_planned = false;
  }
  scope->ahead_cv.notify_all();
}

bool wait_for_ignore_checks_ahead() {
  const std::shared_ptr<IgnoreRulesScope::State> scope = t_ignore_rules;
  if (!scope) return false;
  std::unique_lock lk(scope->ahead_m);
  if (!scope->ahead_asked) return false;
  scope->ahead_cv.wait(lk, [&] { return scope->ahead_done; });
  return scope->ahead != nullptr;
}

std::unordered_set<std::string> check_ignored_paths(const fs::path& root, const std::vector<std::string>& paths,
                                                    bool git_listed, bool* failed) {
  IgnoreAnswers a = check_ignored_paths_both(root, paths);
  if (failed && a.failed) *failed = true;
  return git_listed ? std::move(a.listed) : std::move(a.plain);
}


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

}  // namespace vornask
