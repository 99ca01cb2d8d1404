/*
 * Gives a pending change one content hash and names its review markers after it.
 * pending_change_fingerprint lists the changed paths with git, fills in the ids git left open,
 * sorts the entries and hashes them with the engine version, the top level and the base's id.
 * hook_change_trigger turns that key into marker names and looks up an earlier review, falling
 * back on the marker that the two manual review functions leave. Work started as an Aside is
 * collected later with get().
 */
#include "hook/fingerprint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <ctime>
#include <memory>
#include <map>
#include <system_error>
#include <tuple>

#include "base/text.hpp"
#include "base/tree_file.hpp"
#include "base/types.hpp"
#include "config/effective_config.hpp"
#include "edges/token_corpus.hpp"
#include "git/git.hpp"
#include "impact/markdown.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::string mode;
  std::string id;
  bool operator<(const Entry& o) const { return std::tie(path, mode, id) < std::tie(o.path, o.mode, o.id); }
};

// True for the all-zero id a raw diff gives for content git has not stored yet, and for the empty
// id an untracked file starts with; "deleted" and real ids are left alone.
bool needs_id(const std::string& id) { return id.find_first_not_of('0') == std::string::npos; }

// The object ids of the working-tree files, hashed by one git child; empty
// when the batch fails in any way (the fingerprint then goes on without).
std::map<std::string, std::string> hash_batch(const fs::path& root, const std::vector<std::string>& paths) {
  GitCommand cmd = git_command(root);
  cmd.arg("hash-object").arg("--stdin-paths");
  cmd.in = ChildStdio::Pipe;
  cmd.out = ChildStdio::Pipe;
  cmd.err = ChildStdio::Pipe;
  auto child = start_command(cmd);
  if (!child) return {};
  std::string input;
  for (const auto& p : paths) {
    input += p;
    input += '\n';
  }
  GitResult<GitOutput> out = wait_child_writing_input(*child, std::move(input));
  if (!out || out->status != 0) return {};
  std::vector<std::string_view> lines = split_at_char(out->out, '\n');
  // Two ids ended by newlines can split into three pieces; the empty last one must go, since ids
  // and paths are paired by position and the counts must agree.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != paths.size()) return {};  // hash-object: short answer
  std::map<std::string, std::string> ids;
  for (std::size_t i = 0; i < paths.size(); ++i) ids.emplace(paths[i], std::string(lines[i]));
  return ids;
}

// Size and modification time stand in for content git could not hash.
std::optional<std::string> stat_substitute(const fs::path& location) {
  struct stat st {};
  if (::lstat(location.c_str(), &st) != 0) return std::nullopt;
  unsigned __int128 ns = 0;
  if (st.st_mtim.tv_sec >= 0)
    ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  std::string digits;
  // No standard to_string takes a 128-bit number, so the digits are made from the low end;
  // do-while gives "0" for zero. Size 12 at 5 s and 7 ns becomes "stat-12-5000000007".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
    ns /= 10;
  } while (ns != 0);
  return "stat-" + std::to_string(static_cast<std::uint64_t>(st.st_size)) + "-" + digits;
}

}  // namespace

std::optional<std::string> hook_git_output(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = run_git(dir, args);
  if (!r) return std::nullopt;
  std::string_view t = trim_unicode_white_space(*r);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> pending_change_fingerprint(const fs::path& root, std::string_view rev,
                                                      const std::optional<fs::path>& top) {
  std::string base;
  std::optional<std::string> head;
  if (auto sides = split_range(rev)) {
    base = sides->base;
    head = sides->head.empty() ? std::string("HEAD") : sides->head;
  } else {
    base = std::string(rev);
  }
  if (!validate_rev_arg(base) || (head && !validate_rev_arg(*head))) return std::nullopt;

  // --no-renames keeps one path to a record, which the pairwise loop below relies on, and
  // --no-abbrev gives full ids that compare equal to those of hash-object. --end-of-options and
  // the closing "--" keep the revisions from being read as options or paths.
  std::vector<std::string> args = {"diff", "--raw", "-z", "--no-abbrev", "--no-renames", "--end-of-options", base};
  if (head) args.push_back(*head);
  args.push_back("--");
  // Each git start costs more than these answers: the untracked listing is
  // asked beside the diff, and the top level (unless the caller has it) and
  // the base's id beside the hashing, once there is a change to name.
  std::optional<Aside<GitResult<std::vector<std::string>>>> untracked;
  if (!head) untracked.emplace([&root] { return git_untracked_files(root); });
  auto records = head ? run_git_lines(root, args) : run_git_lines_on_work_tree(root, args);
  if (!records) return std::nullopt;

  std::vector<Entry> entries;
  for (std::size_t i = 0; i + 1 < records->size(); i += 2) {
    std::string_view header = (*records)[i];
    while (header.starts_with(':')) header.remove_prefix(1);
    // ":100644 100644 aaa bbb M" gives old mode, new mode, old id, new id and status: field 1 is
    // the mode kept, field 3 the id.
    std::vector<std::string_view> fields = split_at_char(header, ' ');
    if (fields.size() != 5) continue;
    // A deletion's new id is all zeros too, so the word keeps it out of the hashing below.
    std::string id = fields[4].starts_with('D') ? std::string("deleted") : std::string(fields[3]);
    entries.push_back({(*records)[i + 1], std::string(fields[1]), std::move(id)});
  }
  if (untracked)
    if (auto& listed = untracked->get())
      for (auto& p : *listed) entries.push_back({std::move(p), "100644", ""});
  if (entries.empty()) return std::nullopt;
  std::optional<Aside<std::optional<fs::path>>> asked_top;
  if (!top) asked_top.emplace([&root] { return show_toplevel(root); });
  Aside<std::optional<std::string>> base_id([&root, &base] {
    return hook_git_output(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", base});
  });

  // git hashes what it is given by opening it, so only regular files reached
  // without passing a link go to it; a link is hashed as git stores it, from
  // its target text, and a FIFO or device is never opened.
  std::vector<std::string> to_hash;
  for (const Entry& e : entries) {
    // 160000 is the mode of a submodule, a directory that hash-object cannot read; the next loop
    // tries to name it by its HEAD.
    if (!needs_id(e.id) || e.mode == "160000") continue;
    TreeFileInfo info = stat_tree_file(root.native(), e.path);
    if (info.status == TreeFileStatus::Ok && !info.symlink) to_hash.push_back(e.path);
  }
  std::map<std::string, std::string> hashed;
  if (!to_hash.empty()) hashed = hash_batch(root, to_hash);

  // Open ids are filled from the first source that answers: the batch, a link's target text, a
  // nested repository's HEAD, then size and time. "missing" stands for a path lstat cannot read.
  for (Entry& e : entries) {
    if (!needs_id(e.id)) continue;
    if (auto it = hashed.find(e.path); it != hashed.end()) {
      e.id = it->second;
      continue;
    }
    if (TreeFileText link = read_tree_file(root.native(), e.path); link.ok() && link.symlink) {
      e.id = git_blob_id(link.bytes);
      continue;
    }
    fs::path location = root / e.path;
    if (is_tree_directory(root.native(), location.native())) {
      if (auto sub = hook_git_output(location, {"rev-parse", "--verify", "--quiet", "HEAD"})) {
        e.id = "head-" + *sub;
        continue;
      }
    }
    e.id = stat_substitute(location).value_or("missing");
  }
  // Tracked and untracked paths come from separate listings; sorting gives a file the same place
  // whichever one it came from.
  std::sort(entries.begin(), entries.end());

  const std::optional<fs::path>& top_dir = asked_top ? asked_top->get() : top;
  std::string top_text = utf8_lossy((top_dir ? *top_dir : root).string());
  Fnv1a64 h;
  // The zero byte after each item marks its end, so "ab", "c" and "a", "bc" hash differently.
  auto item = [&h](std::string_view s) { h.update(s).update_byte(0); };
  item(engine_version());
  item(top_text);
  // The resolved id is hashed, not the text of the revision: "HEAD" before a commit and the old id
  // as the base of a range after it give the same item.
  item(base_id.get().value_or(""));
  for (const Entry& e : entries) {
    item(e.path);
    item(e.mode);
    item(e.id);
  }
  return h.hex();
}

TriggerAnalysis hook_is_clean(fs::path root, std::string range, InvocationKind invocation, HookLogRecord& log,
                              bool root_is_top) {
  // Must come before the call below, which moves root and range away.
  std::optional<std::string> key =
      pending_change_fingerprint(root, range, root_is_top ? std::optional<fs::path>(root) : std::nullopt);
  return hook_change_trigger(std::move(root), std::move(range), std::move(invocation), log, key);
}

TriggerAnalysis hook_change_trigger(fs::path root, std::string range, InvocationKind invocation, HookLogRecord& log,
                                    const std::optional<std::string>& key) {
  log.subject = range;
  if (!key) return SkipLabel::Clean;
  HookTrigger t;
  t.id_marker = event_marker_name("id-" + *key, log.session_id);
  t.rec_marker = event_marker_name("rec-" + *key, log.session_id);
  t.try_marker = event_marker_name("try-" + *key, log.session_id);
  t.prior_review = read_hook_marker(t.id_marker, STATE_FILE_MAX_AGE_SECS);
  t.prior_review_elsewhere = sanitize_session_id(log.session_id.value_or("")).empty();
  if (!t.prior_review) {
    // No review under the session's marker: the name without a session part, as a manual run
    // leaves it, is tried with its own age limit. The flag becomes true even when nothing is
    // found, so it says something only beside a set prior_review.
    t.prior_review = read_hook_marker("id-" + *key, SESSIONLESS_MARKER_MAX_AGE_SECS);
    t.prior_review_elsewhere = true;
  }
  t.root = std::move(root);
  t.range = std::move(range);
  t.invocation = std::move(invocation);
  return t;
}

std::optional<std::string> manual_review_marker_name(const fs::path& root, std::string_view range) {
  // Being set is enough, even to an empty value.
  if (std::getenv("VORNASK_NO_MARKER")) return std::nullopt;
  // The hook names changes from the repository's top level; a run started in
  // a subdirectory must name the same change the same way.
  std::optional<fs::path> asked = show_toplevel(root);
  fs::path top = asked.value_or(root);
  std::optional<std::string> key =
      pending_change_fingerprint(top, range.empty() ? std::string_view("HEAD") : range, asked);
  if (!key) return std::nullopt;
  return "id-" + *key;
}

void write_manual_review_marker(const std::optional<std::string>& name, const ImpactReport& report) {
  if (!name) return;
  std::string headline;
  if (!report.empty) {
    std::string text = render_impact_markdown(report, false);
    headline = text.substr(0, text.find('\n'));
    if (headline.ends_with('\r')) headline.pop_back();
  }
  write_hook_marker(*name, headline, !report.limits.empty());
}

}  // namespace vornask
