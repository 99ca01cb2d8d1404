#include "hook/triggers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/types.hpp"
#include "config/env.hpp"
#include "hook/command_walk.hpp"
#include "hook/fingerprint.hpp"
#include "hook/invocation.hpp"
#include "hook/landing.hpp"
#include "hook/state_files.hpp"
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

// The key under which an edited path is matched: its canonical form, by
// components, hashed.
std::uint64_t edit_key(const fs::path& canonical) { return Fnv1a64().update(path_key(canonical.native())).value(); }

// What one transcript file taught up to the end of its last complete line:
// the paths edited there as the transcript wrote them, and the line bytes
// counted against the budget. Kept in the hook's state so that the next call
// reads only what the host appended since. The paths are kept unresolved:
// where a path leads can change between calls (a folder made later, a link
// on the way), so each call resolves them afresh and answers as a call
// that read the whole transcript would. It is trusted only for the same
// file (device and inode), no shorter than the offset, whose last bytes
// before the offset are still the ones seen; anything else reads the file
// from its start. The transcript's own path is kept too, so that the state
// of a transcript that is gone can be swept.
struct TranscriptProgress {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t offset = 0;
  std::uint64_t used = 0;
  std::uint64_t tail = 0;
  std::string transcript;
  std::vector<std::string> edits;
};

constexpr std::string_view TRANSCRIPT_STATE_HEADER = "transcript-progress 2";
// The bytes before the offset whose hash must match: a transcript is only
// ever appended to, so a file rewritten in place shows it there.
constexpr std::uint64_t TRANSCRIPT_TAIL_BYTES = 65536;

// The hash of the up to TRANSCRIPT_TAIL_BYTES bytes before `offset`; none
// when they cannot all be read.
std::optional<std::uint64_t> tail_hash(int fd, std::uint64_t offset) {
  const std::uint64_t n = std::min(offset, TRANSCRIPT_TAIL_BYTES);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset - n + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return Fnv1a64().update(bytes).value();
}

std::string transcript_progress_text(const TranscriptProgress& p) {
  std::string out(TRANSCRIPT_STATE_HEADER);
  for (std::uint64_t v : {p.dev, p.ino, p.offset, p.used, p.tail}) {
    out += ' ';
    out += std::to_string(v);
  }
  out += '\n';
  append_json_string(out, p.transcript);
  out += '\n';
  for (const std::string& path : p.edits) {
    append_json_string(out, path);
    out += '\n';
  }
  return out;
}

// One line of the kept state: a JSON string.
std::optional<std::string> transcript_state_string(std::string_view line) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// None unless the text has exactly the written form and agrees with itself.
std::optional<TranscriptProgress> parse_transcript_progress(std::string_view text) {
  std::vector<std::string_view> lines = split_at_char(text, '\n');
  if (lines.size() < 3 || !lines.back().empty()) return std::nullopt;
  lines.pop_back();
  std::string_view header = lines.front();
  if (!header.starts_with(TRANSCRIPT_STATE_HEADER)) return std::nullopt;
  header.remove_prefix(TRANSCRIPT_STATE_HEADER.size());
  if (!header.starts_with(' ')) return std::nullopt;
  std::vector<std::string_view> fields = split_at_char(header.substr(1), ' ');
  if (fields.size() != 5) return std::nullopt;
  TranscriptProgress p;
  std::uint64_t* numbers[] = {&p.dev, &p.ino, &p.offset, &p.used, &p.tail};
  for (std::size_t i = 0; i < 5; ++i) {
    auto v = parse_unsigned_decimal(fields[i]);
    if (!v) return std::nullopt;
    *numbers[i] = *v;
  }
  // Line bytes are the offset's bytes less the line breaks.
  if (p.used > p.offset) return std::nullopt;
  auto transcript = transcript_state_string(lines[1]);
  if (!transcript) return std::nullopt;
  p.transcript = std::move(*transcript);
  p.edits.reserve(lines.size() - 2);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    auto path = transcript_state_string(lines[i]);
    if (!path) return std::nullopt;
    p.edits.push_back(std::move(*path));
  }
  return p;
}

// Reads the session's transcript files line by line. Each file must be a
// regular file, opened without blocking, so a FIFO or a device named as the
// transcript cannot hold the hook; reading stops at the hook's deadline.
// What a file taught up to its last complete line is kept in the hook's
// state, so a transcript of tens of megabytes costs each call what was
// appended since the last one.
class TranscriptReader {
 public:
  explicit TranscriptReader(std::optional<std::string> session) : session_(std::move(session)) {
    if (GovernorHandle g = current_governor()) {
      governor_ = g;
      deadline_ = g->deadline();
    }
  }

  // False when the file cannot be read to its end within the budget and the
  // deadline; the scoping is then abandoned.
  bool read(const fs::path& path, std::unordered_set<std::uint64_t>& edits) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::string state = marker_name("tx-" + Fnv1a64().update(path.native()).update_byte(0).hex(), session_);
    TranscriptProgress known = known_progress(state, fd.get(), st);
    const std::uint64_t known_offset = known.offset;
    if (used_ + known.used > TRANSCRIPT_BUDGET_BYTES) return false;
    used_ += known.used;
    std::set<std::string> file_edits;
    for (std::string& p : known.edits) {
      edits.insert(key_of(p));
      file_edits.insert(std::move(p));
    }
    known.edits.clear();

    TranscriptProgress done = std::move(known);
    std::string line;
    std::uint64_t pos = done.offset;
    char buf[65536];
    bool ok = true;
    for (;;) {
      if (out_of_time()) {
        ok = false;
        break;
      }
      ssize_t n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      pos += static_cast<std::uint64_t>(n);
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      while (!chunk.empty() && ok) {
        std::size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (used_ + line.size() + piece.size() > TRANSCRIPT_BUDGET_BYTES) ok = false;
        if (!ok) break;
        line.append(piece);
        if (nl == std::string_view::npos) break;
        finish_line(line, edits, &file_edits);
        chunk.remove_prefix(nl + 1);
        done.offset = pos - chunk.size();
        done.used = used_;
      }
      if (!ok) break;
    }
    if (done.offset != known_offset) remember(state, path, fd.get(), st, done, file_edits);
    if (!ok) return false;
    if (!line.empty()) finish_line(line, edits, nullptr);
    return true;
  }

 private:
  bool out_of_time() const {
    if (governor_ && governor_->cancelled()) return true;
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  }

  // The kept progress of this file when it can be trusted, else a start
  // from its first byte.
  TranscriptProgress known_progress(const std::string& state, int fd, const struct stat& st) const {
    std::optional<std::string> text = read_state_file(state, STATE_FILE_MAX_AGE_SECS, STATE_TRANSCRIPT_MAX_BYTES);
    if (!text) return {};
    std::optional<TranscriptProgress> p = parse_transcript_progress(*text);
    if (!p || p->dev != static_cast<std::uint64_t>(st.st_dev) || p->ino != static_cast<std::uint64_t>(st.st_ino) ||
        st.st_size < 0 || p->offset > static_cast<std::uint64_t>(st.st_size) || tail_hash(fd, p->offset) != p->tail)
      return {};
    return std::move(*p);
  }

  void remember(const std::string& state, const fs::path& path, int fd, const struct stat& st,
                TranscriptProgress& done, const std::set<std::string>& file_edits) const {
    // Text that is not UTF-8 cannot be kept as a JSON string: the file is
    // then read from its start each time, as before anything was kept.
    if (!is_valid_utf8(path.native())) return;
    std::optional<std::uint64_t> tail = tail_hash(fd, done.offset);
    if (!tail) return;
    done.dev = static_cast<std::uint64_t>(st.st_dev);
    done.ino = static_cast<std::uint64_t>(st.st_ino);
    done.tail = *tail;
    done.transcript = path.native();
    done.edits.assign(file_edits.begin(), file_edits.end());
    std::string text = transcript_progress_text(done);
    if (text.size() <= STATE_TRANSCRIPT_MAX_BYTES) write_state_file(state, text);
  }

  void finish_line(std::string& line, std::unordered_set<std::uint64_t>& edits, std::set<std::string>* file_edits) {
    used_ += line.size();
    if (is_valid_utf8(line) && may_record_edit(line)) {
      nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_discarded() && value.is_object()) {
        auto message = value.find("message");
        if (message != value.end() && message->is_object()) {
          auto content = message->find("content");
          if (content != message->end())
            for (std::string& p : transcript_edit_paths(*content)) {
              edits.insert(key_of(p));
              if (file_edits) file_edits->insert(std::move(p));
            }
        }
      }
    }
    line.clear();
  }

  // A session edits the same few files again and again: each path is
  // resolved on the disk once a call.
  std::uint64_t key_of(const std::string& path) {
    auto [it, inserted] = keys_.try_emplace(path, 0);
    if (inserted) it->second = edit_key(lenient_canonical_path(path));
    return it->second;
  }

  std::optional<std::string> session_;
  GovernorHandle governor_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::uint64_t used_ = 0;
  StringMap<std::uint64_t> keys_;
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
  // The untracked listing runs beside the diff: an inspection waits for one
  // git child here, not two in a row.
  Aside<GitResult<std::vector<std::string>>> untracked([&root] { return git_untracked_files(root); });
  if (auto r = run_git_lines_on_work_tree(root, {"diff", "--name-only", "-z", "--no-renames", "HEAD", "--"}))
    out = std::move(*r);
  if (auto& r = untracked.get())
    out.insert(out.end(), r->begin(), r->end());
  return out;
}

std::optional<std::string> commit_range(const fs::path& root, const CommitInvocation& commit) {
  if (!commit.amend) return staged_tree_id(root, std::nullopt);
  // An amend replaces HEAD, so the commit it makes holds everything from
  // HEAD's first parent to the index, and the first commit's amend the
  // whole index. Without a HEAD there is nothing to amend.
  std::optional<std::string> ids = hook_git_output(root, {"rev-list", "--parents", "-n", "1", "HEAD", "--"});
  if (!ids) return std::nullopt;
  std::vector<std::string_view> commits = split_at_char(*ids, ' ');
  return staged_tree_id(root, commits.size() > 1 ? std::string(commits[1]) : empty_tree_id(root));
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

std::optional<std::string> transcript_of_progress(std::string_view state_text) {
  std::optional<TranscriptProgress> p = parse_transcript_progress(state_text);
  if (!p) return std::nullopt;
  return std::move(p->transcript);
}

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
  // The deepest folder that exists is resolved and the missing rest joined
  // to it, so a file in a folder that is gone (deleted with it) matches
  // the path git names as much as one whose folder is still there.
  fs::path missing;
  fs::path at = path;
  while (at.has_relative_path()) {
    fs::path name = at.filename();
    if (name.empty() || name == "." || name == "..") break;
    missing = missing.empty() ? name : name / missing;
    at = at.parent_path();
    fs::path parent = fs::canonical(at, ec);
    if (!ec) return parent / missing;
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
                                                      const std::optional<std::string>& transcript_path,
                                                      const std::optional<std::string>& session) {
  std::vector<std::string> changed = changed_paths(root, staged);
  if (changed.empty()) return SkipLabel::Clean;
  if (!transcript_path) return SessionScope{};
  std::unordered_set<std::uint64_t> edits;
  TranscriptReader reader(session);
  for (const fs::path& file : transcript_files(*transcript_path))
    if (!reader.read(file, edits)) return SessionScope{};
  fs::path base = lenient_canonical_path(root);
  SessionScope out;
  out.scope.emplace();
  for (auto& p : changed) {
    if (edits.contains(edit_key(base / p))) out.scope->push_back(std::move(p));
    else ++out.excluded;
  }
  if (out.scope->empty()) return SkipLabel::NotThisSession;
  return out;
}

namespace {

// Why a line without an invocation to analyse gives nothing.
SkipLabel no_invocation_label(const std::string& text) {
  if (find_command_substitutions(text)) return SkipLabel::UnsupportedSyntax;
  for (const ShellCommand& c : split_shell_command(text)) {
    if (c.dir_unknown) return SkipLabel::UnresolvedDir;
    if (c.repo_unknown) return SkipLabel::UnresolvedRepo;
  }
  return SkipLabel::NoTrigger;
}

// The range of one invocation in its repository, and its trigger.
TriggerAnalysis invocation_trigger(const nlohmann::json& input, fs::path root, GitInvocation inv,
                                   HookLogRecord& log);

}  // namespace

TriggerAnalysis hook_trigger_analysis(const nlohmann::json& input, HookEvent event, HookLogRecord& log) {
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
  std::optional<GitInvocation> inv = parse_git_invocation(text, event);
  if (!inv) return no_invocation_label(text);
  log.trigger = invocation_trigger_label(inv->kind);
  std::optional<fs::path> root = command_repo_root(input, inv->dir);
  if (!root) return SkipLabel::NotGit;
  return invocation_trigger(input, std::move(*root), std::move(*inv), log);
}

std::vector<TriggerAnalysis> hook_landing_trigger_analyses(const nlohmann::json& input, HookLogRecord& log) {
  const std::string* text = nullptr;
  if (input.is_object())
    if (auto ti = input.find("tool_input"); ti != input.end() && ti->is_object())
      if (auto c = ti->find("command"); c != ti->end() && c->is_string()) text = &c->get_ref<const std::string&>();
  if (!text) return {SkipLabel::NoTrigger};
  std::vector<GitInvocation> invocations = parse_landing_invocations(*text);
  if (invocations.empty()) return {no_invocation_label(*text)};
  std::vector<TriggerAnalysis> out;
  std::set<std::optional<std::string>> asked;
  std::set<fs::path> roots;
  for (GitInvocation& inv : invocations) {
    // Each directory costs a git child: asked once, and only while the
    // call's budget lasts.
    if (!asked.insert(inv.dir).second) continue;
    if (!out.empty() && hook_out_of_time()) {
      out.emplace_back(SkipLabel::Timeout);
      break;
    }
    log.trigger = invocation_trigger_label(inv.kind);
    std::optional<fs::path> root = command_repo_root(input, inv.dir);
    if (!root) {
      out.emplace_back(SkipLabel::NotGit);
      continue;
    }
    // One review per repository, for the first of its commands.
    if (!roots.insert(*root).second) continue;
    out.push_back(invocation_trigger(input, std::move(*root), std::move(inv), log));
  }
  return out;
}

namespace {

TriggerAnalysis invocation_trigger(const nlohmann::json& input, fs::path root, GitInvocation inv,
                                   HookLogRecord& log) {
  log.detail = utf8_lossy(root.native());
  const bool pull_request = std::holds_alternative<PullRequestInvocation>(inv.kind);
  const SkipLabel failure = pull_request ? SkipLabel::UnresolvedRef : SkipLabel::NoRange;

  std::optional<std::string> range;
  if (auto* inspect = std::get_if<InspectInvocation>(&inv.kind)) {
    // Unless the session's scope leaves files out, an inspection of the work
    // tree reviews "HEAD": its fingerprint is asked beside the listing of
    // the changed paths and the transcript's reading instead of after them.
    WorkTreeIndexScope work_tree_index;  // one copy of the index for the fingerprint and the listing
    std::optional<Aside<std::optional<std::string>>> head_key;
    if (!inspect->staged) head_key.emplace([&root] { return pending_change_fingerprint(root, "HEAD", root); });
    std::optional<std::string> transcript;
    if (auto t = input.find("transcript_path"); t != input.end() && t->is_string()) transcript = t->get<std::string>();
    auto scoped = scope_to_session(root, inspect->staged, transcript, log.session_id);
    if (auto* label = std::get_if<SkipLabel>(&scoped)) return *label;
    auto& s = std::get<SessionScope>(scoped);
    inspect->scope = std::move(s.scope);
    inspect->excluded = s.excluded;
    if (inspect->scope && inspect->excluded > 0) range = scoped_tree_range(root, *inspect);
    else if (inspect->staged) range = staged_tree_id(root, std::nullopt);
    else {
      // Taken before the root is handed on: the aside work reads it.
      std::optional<std::string> key = std::move(head_key->get());
      return hook_change_trigger(std::move(root), "HEAD", std::move(inv.kind), log, key);
    }
  } else if (auto* commit = std::get_if<CommitInvocation>(&inv.kind)) {
    range = commit_range(root, *commit);
  } else if (auto* pr = std::get_if<PullRequestInvocation>(&inv.kind)) {
    range = pull_request_range(root, *pr);
  }
  if (!range) return failure;
  // The root is command_repo_root's, the top level itself.
  return hook_is_clean(std::move(root), std::move(*range), std::move(inv.kind), log, true);
}

}  // namespace

}  // namespace vornask
