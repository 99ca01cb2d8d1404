#include "hook/triggers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/types.hpp"
#include "hook/command_walk.hpp"
#include "hook/fingerprint.hpp"
#include "hook/invocation.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REMOTE_BRANCH_PREFIX = "refs/remotes/origin/";

bool is_edit_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

// The cheap filters before a line is parsed as JSON.
bool may_record_edit(std::string_view line) {
  if (line.find("\"tool_use\"") == std::string_view::npos) return false;
  for (std::string_view tool : {"\"Edit\"", "\"Write\"", "\"MultiEdit\"", "\"NotebookEdit\""})
    if (line.find(tool) != std::string_view::npos) return true;
  return false;
}

// Reads the session's transcript files line by line. Each file must be a
// regular file, opened without blocking, so a FIFO or a device named as the
// transcript cannot hold the hook; reading stops at the hook's deadline.
class TranscriptReader {
 public:
  TranscriptReader() {
    if (GovernorHandle g = current_governor()) {
      governor_ = g;
      deadline_ = g->deadline();
    }
  }

  // False when the file cannot be read to its end within the budget and the
  // deadline; the scoping is then abandoned.
  bool read(const fs::path& path, StringSet& edits) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string line;
    char buf[65536];
    for (;;) {
      if (out_of_time()) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        std::size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (used_ + line.size() + piece.size() > TRANSCRIPT_BUDGET_BYTES) return false;
        line.append(piece);
        if (nl == std::string_view::npos) break;
        finish_line(line, edits);
        chunk.remove_prefix(nl + 1);
      }
    }
    if (!line.empty()) finish_line(line, edits);
    return true;
  }

 private:
  bool out_of_time() const {
    if (governor_ && governor_->cancelled()) return true;
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  }

  void finish_line(std::string& line, StringSet& edits) {
    used_ += line.size();
    if (is_valid_utf8(line) && may_record_edit(line)) {
      nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_discarded() && value.is_object()) {
        auto message = value.find("message");
        if (message != value.end() && message->is_object()) {
          auto content = message->find("content");
          if (content != message->end())
            for (const std::string& p : transcript_edit_paths(*content))
              edits.insert(path_key(lenient_canonical_path(p).native()));
        }
      }
    }
    line.clear();
  }

  GovernorHandle governor_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::uint64_t used_ = 0;
};

// The transcript, then the ".jsonl" files of its "subagents" directory.
std::vector<fs::path> transcript_files(const fs::path& transcript) {
  std::vector<fs::path> files{transcript};
  fs::path sub = fs::path(transcript).replace_extension() / "subagents";
  std::error_code ec;
  fs::directory_iterator it(sub, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().native();
    if (name.size() > 6 && name.ends_with(".jsonl")) files.push_back(p);
  }
  return files;
}

std::vector<std::string> changed_paths(const fs::path& root, bool staged) {
  std::vector<std::string> out;
  if (staged) {
    if (auto r = run_git_lines(root, {"diff", "--cached", "--name-only", "-z", "--no-renames"})) out = std::move(*r);
    return out;
  }
  if (auto r = run_git_lines(root, {"diff", "--name-only", "-z", "--no-renames", "HEAD", "--"})) out = std::move(*r);
  if (auto r = git_untracked_files(root))
    out.insert(out.end(), r->begin(), r->end());
  return out;
}

std::optional<std::string> commit_range(const fs::path& root, const CommitInvocation& commit) {
  if (!commit.amend) return staged_tree_id(root, std::nullopt);
  std::optional<std::string> parent = hook_git_output(root, {"rev-parse", "--verify", "--quiet", "HEAD~1"});
  if (!parent) return std::nullopt;
  return staged_tree_id(root, parent);
}

std::optional<std::string> pull_request_range(const fs::path& root, const PullRequestInvocation& pr) {
  std::string head = "HEAD";
  if (pr.head) {
    // A branch name from the command line never reaches git as an option.
    if (!validate_rev_arg(*pr.head)) return std::nullopt;
    auto h = first_verified_ref(root, {std::string(REMOTE_BRANCH_PREFIX) + *pr.head, *pr.head});
    if (!h) return std::nullopt;
    head = *h;
  }
  std::string base;
  if (pr.base) {
    if (!validate_rev_arg(*pr.base)) return std::nullopt;
    base = std::string(REMOTE_BRANCH_PREFIX) + *pr.base;
  } else {
    auto b = first_verified_ref(root, {"origin/HEAD", "origin/main", "origin/master"});
    if (!b) return std::nullopt;
    base = *b;
  }
  std::optional<std::string> mb = hook_git_output(root, {"merge-base", "--end-of-options", base, head});
  if (!mb) return std::nullopt;
  return *mb + ".." + head;
}

std::vector<std::string> with_magic(std::vector<std::string> args, const std::vector<std::string>& paths,
                                    std::string_view magic) {
  for (const auto& p : paths) args.push_back(":(" + std::string(magic) + ")" + p);
  return args;
}

std::optional<std::string> scoped_tree_range(const fs::path& root, const InspectInvocation& inspect) {
  std::vector<IndexStep> steps;
  if (!inspect.staged) steps.push_back(scoped_index_steps(root, *inspect.scope, {"add", "-A", "--"}, "literal"));
  steps.push_back(scoped_index_steps(root, *inspect.scope, {"reset", "-q", "--", ":/"}, "exclude,literal"));
  auto tree = write_index_tree(root, steps);
  if (!tree) return std::nullopt;
  return tree->base + ".." + tree->tree;
}

}  // namespace

std::optional<std::string> staged_tree_id(const fs::path& root, const std::optional<std::string>& base) {
  auto tree = write_index_tree(root, {});
  if (!tree) return std::nullopt;
  return (base ? *base : tree->base) + ".." + tree->tree;
}

std::optional<std::string> first_verified_ref(const fs::path& root, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (!validate_rev_arg(c)) continue;
    if (hook_git_output(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", c})) return c;
  }
  return std::nullopt;
}

IndexStep scoped_index_steps(const fs::path& root, const std::vector<std::string>& paths,
                             const std::vector<std::string>& fixed, std::string_view magic) {
  return IndexStep{root, with_magic(fixed, paths, magic)};
}

fs::path lenient_canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (!ec) return c;
  std::optional<std::string_view> name = file_name_component(path.native());
  if (name && path.has_parent_path()) {
    fs::path parent = fs::canonical(path.parent_path(), ec);
    if (!ec) return parent / std::string(*name);
  }
  return path;
}

std::vector<std::string> transcript_edit_paths(const nlohmann::json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    auto type = item.find("type"), name = item.find("name"), input = item.find("input");
    if (type == item.end() || *type != "tool_use" || name == item.end() || !name->is_string() ||
        !is_edit_tool(name->get_ref<const std::string&>()))
      continue;
    if (input == item.end() || !input->is_object()) continue;
    for (const char* key : {"file_path", "notebook_path"}) {
      auto p = input->find(key);
      if (p != input->end() && p->is_string()) {
        out.push_back(p->get<std::string>());
        break;
      }
    }
  }
  return out;
}

std::variant<SessionScope, SkipLabel> scope_to_session(const fs::path& root, bool staged,
                                                      const std::optional<std::string>& transcript_path) {
  std::vector<std::string> changed = changed_paths(root, staged);
  if (changed.empty()) return SkipLabel::Clean;
  if (!transcript_path) return SessionScope{};
  StringSet edits;
  TranscriptReader reader;
  for (const fs::path& file : transcript_files(*transcript_path))
    if (!reader.read(file, edits)) return SessionScope{};
  fs::path base = lenient_canonical_path(root);
  SessionScope out;
  out.scope.emplace();
  for (auto& p : changed) {
    if (edits.contains(path_key((base / p).native()))) out.scope->push_back(std::move(p));
    else ++out.excluded;
  }
  if (out.scope->empty()) return SkipLabel::NotThisSession;
  return out;
}

TriggerAnalysis hook_trigger_analysis(const nlohmann::json& input, bool after_run, HookLogRecord& log) {
  const nlohmann::json* command = nullptr;
  if (input.is_object()) {
    auto ti = input.find("tool_input");
    if (ti != input.end() && ti->is_object()) {
      auto c = ti->find("command");
      if (c != ti->end() && c->is_string()) command = &*c;
    }
  }
  if (!command) return SkipLabel::NoTrigger;
  const std::string& text = command->get_ref<const std::string&>();
  std::optional<GitInvocation> inv = parse_git_invocation(text, after_run);
  if (!inv) {
    if (find_command_substitutions(text)) return SkipLabel::UnsupportedSyntax;
    for (const ShellCommand& c : split_shell_command(text))
      if (c.dir_unknown) return SkipLabel::UnresolvedDir;
    return SkipLabel::NoTrigger;
  }
  log.trigger = invocation_trigger_label(inv->kind);
  std::optional<fs::path> root = command_repo_root(input, inv->dir);
  if (!root) return SkipLabel::NotGit;
  log.detail = utf8_lossy(root->native());
  const bool pull_request = std::holds_alternative<PullRequestInvocation>(inv->kind);
  const SkipLabel failure = pull_request ? SkipLabel::UnresolvedRef : SkipLabel::NoRange;

  std::optional<std::string> range;
  if (auto* inspect = std::get_if<InspectInvocation>(&inv->kind)) {
    std::optional<std::string> transcript;
    if (auto t = input.find("transcript_path"); t != input.end() && t->is_string()) transcript = t->get<std::string>();
    auto scoped = scope_to_session(*root, inspect->staged, transcript);
    if (auto* label = std::get_if<SkipLabel>(&scoped)) return *label;
    auto& s = std::get<SessionScope>(scoped);
    inspect->scope = std::move(s.scope);
    inspect->excluded = s.excluded;
    if (inspect->scope && inspect->excluded > 0) range = scoped_tree_range(*root, *inspect);
    else if (inspect->staged) range = staged_tree_id(*root, std::nullopt);
    else range = "HEAD";
  } else if (auto* commit = std::get_if<CommitInvocation>(&inv->kind)) {
    range = commit_range(*root, *commit);
  } else if (auto* pr = std::get_if<PullRequestInvocation>(&inv->kind)) {
    range = pull_request_range(*root, *pr);
  }
  if (!range) return failure;
  return hook_is_clean(std::move(*root), std::move(*range), std::move(inv->kind), log);
}

}  // namespace vornask
