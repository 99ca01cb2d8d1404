/*
 * Collects what changed in a repository for a diff range, and also yields a filtered raw diff and
 * parses symbol queries. Change collection starts from the hunks, removes files with secret names,
 * then ignored files, then lockfiles, and returns either a full change set or, when no hunk is
 * left, plain file lists. The raw diff road cuts the patch into file sections and applies the same
 * kinds of filter to each. Git errors go back to the caller, but some steps turn a timeout or
 * cancellation into a degradation recorded on the governor and carry on with shorter lists.
 */
#include "pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include <unicode/uchar.h>

#include "languages.hpp"
#include "sanitize.hpp"
#include "types.hpp"

namespace vornask {

Result<std::uint8_t> scoring_mode_from_text(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The index of the matching name is the mode number, so reordering kScoringModeNames changes
  // what callers get. The error quotes the text as given, not the lowercased copy.
  for (std::uint8_t i = 0; i < std::size(kScoringModeNames); ++i) {
    if (lower == kScoringModeNames[i]) return i;
  }
  return fail("unknown scoring_mode '" + text + "': expected one of ppr|ego|bm25|rrf|pit");
}

std::string display_f64(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Fixed notation never uses an exponent, so the extremes are long: the largest double has 309
  // digits before the point, and the smallest ones need over 320 places after it. Both fit in 400
  // bytes.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<void> check_tau(std::optional<double> tau) {
  // An absent tau passes. The finite test is needed for infinity, which would satisfy the
  // comparison with zero.
  if (tau && !(std::isfinite(*tau) && *tau >= 0.0)) {
    return fail("tau must be a finite value >= 0, got " + display_f64(*tau));
  }
  return {};
}

namespace {
Error not_yet() { return Error::engine("the analysis pipeline is not available in this build yet"); }
}  // namespace

Result<nlohmann::ordered_json> build_diff_context(const ContextRequest& request) {
  // A full request is not checked for tau, so a value refused elsewhere does not stop it here.
  if (!request.full) {
    if (auto t = check_tau(request.tau); !t) return std::unexpected(t.error());
  }
  return std::unexpected(not_yet());
}

Result<std::shared_ptr<const PreparedRun>> compute_scored_state(const std::string&, const std::string&, double,
                                                                std::uint8_t, std::uint64_t) {
  return std::unexpected(not_yet());
}

Result<nlohmann::ordered_json> select_with_params(const PreparedRun&, std::optional<std::uint32_t>,
                                                  std::optional<double> tau, bool) {
  if (auto t = check_tau(tau); !t) return std::unexpected(t.error());
  return std::unexpected(not_yet());
}

Result<std::string> resolve_diff_range_text(const std::string& root_dir, const std::string& diff_range) {
  set_run_timeout_secs(kDefaultTimeoutSecs);
  auto root = resolve_repo_root(root_dir, {});
  if (!root) return std::unexpected(root.error());
  std::optional<std::string> range;
  // An empty text means that no range was given, and is passed on as none, not as an empty
  // revision.
  if (!diff_range.empty()) range = diff_range;
  auto spec = resolve_range_spec(root->root, range);
  if (!spec) return std::unexpected(Error(spec.error()));
  // Only a window is replaced by the base it resolved to; any other range is returned exactly as
  // the caller wrote it, the empty text included.
  if (spec->from_window) {
    std::string base = spec->range.value_or("");
    // A window older than the first commit resolves to the empty tree: no commit.
    if (base == EMPTY_TREE_SHA1 || base == EMPTY_TREE_SHA256) return std::string();
    return base;
  }
  return diff_range;
}

std::vector<std::string> withheld_paths_of(const std::string& root_dir, const std::vector<std::string>& rel_paths) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(root_dir, ec);
  // A root that cannot be resolved is used as given, so the query still runs.
  if (ec) root = root_dir;
  return withheld_paths_among(root, rel_paths);
}

std::optional<std::string> language_for_file_name(const std::string& path) { return language_of_file_name(path); }

std::vector<std::string> changed_symbols_since_head(const std::string&) { return {}; }


// ---------------------------------------------------------------------------
// Change collection

namespace {

namespace fs = std::filesystem;

bool is_interrupt(const GitError& e) {
  return e.kind() == GitError::Kind::Timeout || e.kind() == GitError::Kind::Cancelled;
}

// Absorbs a deadline or cancellation when a governor is present.
bool absorb_interrupt(const GitError& e, const GovernorHandle& governor) {
  // Without a governor there is nowhere to record the degradation, so even a timeout stays an
  // error for the caller to return.
  if (!governor || !is_interrupt(e)) return false;
  record_degradation(*governor,
                     e.kind() == GitError::Kind::Timeout ? LimitReason::Deadline : LimitReason::Cancelled);
  return true;
}

std::string rel_text(const fs::path& root, const std::string& path) { return relative_path_string(root, path); }

// The root-relative text when the path lies under the root, else none.
std::optional<std::string> rel_under_root(const fs::path& root, const std::string& path) {
  std::string rel = relative_path_string(root, path);
  // An absolute path that comes back unchanged was not under the root. A relative one that comes
  // back unchanged already is the root-relative text.
  if (rel == path && fs::path(path).is_absolute()) return std::nullopt;
  return rel;
}

std::string canonical_or_joined(const fs::path& root, const std::string& path) {
  // Canonicalising needs the file to exist, which a deleted file or the old side of a rename
  // usually does not; the joined path then stands in, with its symbolic links unresolved.
  fs::path joined = join_path(root, path);
  std::error_code ec;
  fs::path c = fs::canonical(joined, ec);
  return ec ? joined.string() : c.string();
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// `ok` separates a file that was not accepted from an empty one: an empty file is ok with 0 lines.
struct UntrackedFile {
  bool ok = false;
  std::uint32_t lines = 0;
};

UntrackedFile read_untracked(const fs::path& path) {
  UntrackedFile out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::vector<char> buf(65536);
  std::uint64_t newlines = 0;
  bool first = true;
  char last = '\n';
  bool any = false;
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    if (first) {
      // Only the first 8192 bytes of the first block are searched for a NUL byte, which marks the
      // file as binary and leaves it not ok. A NUL further on does not reject it.
      std::size_t head = std::min<std::size_t>(8192, n);
      if (std::memchr(buf.data(), '\0', head)) {
        std::fclose(f);
        return out;
      }
      first = false;
    }
    any = true;
    newlines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
    last = buf[n - 1];
  }
  // The stream's error flag has to be read before the close. A read error discards the count,
  // since it would cover only part of the file.
  bool err = std::ferror(f) != 0;
  std::fclose(f);
  if (err) return out;
  // A last line without a newline still counts: "a\nb" has one newline and gives 2, "a\nb\n" has
  // two and also gives 2, and an empty file gives 0. Larger counts are clamped to 32 bits.
  std::uint64_t lines = any ? newlines + (last != '\n' ? 1 : 0) : 0;
  out.lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(lines, 0xFFFFFFFFu));
  out.ok = true;
  return out;
}

// The deletion listing and every rename's old path, canonical.
Result<std::unordered_set<std::string>> deleted_and_renamed_paths(const fs::path& root,
                                                                  const std::optional<std::string>& base,
                                                                  const std::vector<std::string>& filters,
                                                                  const GovernorHandle& governor) {
  std::unordered_set<std::string> out;
  auto deleted = git_diff_deleted(root, base, filters);
  if (!deleted) {
    // An absorbed interrupt leaves the set without the deletions, and the renames are still tried,
    // so a caller may get a partial set that looks like a success.
    if (!absorb_interrupt(deleted.error(), governor)) return std::unexpected(Error(deleted.error()));
  } else {
    for (const auto& d : *deleted) out.insert(canonical_or_joined(root, d));
  }
  auto renames = renamed_path_pairs(root, base, filters);
  if (!renames) {
    if (!absorb_interrupt(renames.error(), governor)) return std::unexpected(Error(renames.error()));
  } else {
    for (const auto& r : *renames) out.insert(canonical_or_joined(root, r.old_path));
  }
  return out;
}

struct IgnoreAnswer {
  PathTextSet withheld;  // root-relative texts
};

IgnoreAnswer ignore_query(const fs::path& root, const std::vector<std::string>& rel_paths) {
  IgnoreAnswer a;
  if (rel_paths.empty()) return a;
  auto set = check_ignored_paths(root, rel_paths, true);
  a.withheld.insert(set.begin(), set.end());
  return a;
}

// Keeps a listed name when it is not deleted or renamed, no lockfile, not
// secret by name and not withheld.
std::vector<std::string> filter_names(const fs::path& root, const std::vector<std::string>& names,
                                      const std::unordered_set<std::string>& deleted_or_renamed,
                                      const PathTextSet& withheld) {
  PathTextSet excluded(deleted_or_renamed.begin(), deleted_or_renamed.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (is_policy_excluded(excluded, n)) continue;
    if (is_lockfile(n)) continue;
    if (is_secret_file_name(n)) continue;
    if (is_withheld_path(root.string(), n, withheld)) continue;
    out.push_back(n);
  }
  return out;
}

}  // namespace

bool is_lockfile(std::string_view path) {
  // The size is written out, so a new name needs a new count. Too small a count fails to compile,
  // while too large a one adds empty entries, which never match because an empty last component is
  // refused below.
  static const std::array<std::string_view, 21> names = {
      "go.sum",         "uv.lock",        "bun.lock",          "pdm.lock",           "mix.lock",
      "yarn.lock",      "bun.lockb",      "deno.lock",         "Cargo.lock",         "flake.lock",
      "poetry.lock",    "Pipfile.lock",   "Gemfile.lock",      "composer.lock",      "pnpm-lock.yaml",
      "gradle.lockfile", "Package.resolved", "package-lock.json", "packages.lock.json", "npm-shrinkwrap.json",
      "cabal.project.freeze",
  };
  // Trailing slashes go first so that the last component is a real name. The match is exact and
  // case-sensitive: "sub/yarn.lock" is a lockfile, "my-yarn.lock" is not.
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  std::string_view last = pos == std::string_view::npos ? p : p.substr(pos + 1);
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return false;
  return std::find(names.begin(), names.end(), last) != names.end();
}

std::optional<std::string> first_nonempty_line(std::string_view text) {
  std::size_t start = 0;
  // The bound includes the end of the text, so an empty text makes one pass, finds an empty line
  // and leaves with start at 1. For "\n  Fix x \nmore" the result is "Fix x".
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = detail::trim_unicode(text.substr(start, nl - start));
    if (!line.empty()) return std::string(line);
    start = nl + 1;
  }
  return std::nullopt;
}

Result<HunksAndUntracked> changed_and_untracked_files(const fs::path& root, const std::optional<std::string>& base,
                                                      const std::vector<std::string>& filters, bool include_untracked,
                                                      const GovernorHandle& governor) {
  HunksAndUntracked out;
  auto hunks = git_diff_unified0(root, base, filters);
  // Hunks are the base of everything that follows, so here a timeout is returned as an error even
  // when a governor is present.
  if (!hunks) return std::unexpected(Error(hunks.error()));
  out.hunks = std::move(*hunks);
  if (!include_untracked) return out;
  std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z"};
  if (!filters.empty()) {
    // The filters go straight onto a git command line, so they are validated first, and the "--"
    // keeps a filter that begins with a dash from being read as an option.
    if (auto v = validate_pathspecs(filters); !v) return std::unexpected(Error(v.error()));
    args.push_back("--");
    args.insert(args.end(), filters.begin(), filters.end());
  }
  auto records = run_git_lines(root, args);
  if (!records) {
    // The hunks gathered so far are kept, and the result merely lacks the untracked files.
    if (absorb_interrupt(records.error(), governor)) return out;
    return std::unexpected(Error(records.error()));
  }
  for (const auto& rec : *records) {
    // A trailing slash marks a directory, such as a nested repository, which has no lines of its
    // own to read.
    if (rec.empty() || rec.back() == '/') continue;
    fs::path joined = join_path(root, rec);
    if (!canonical_relative_path(root, joined)) continue;
    UntrackedFile f = read_untracked(joined);
    if (!f.ok) continue;
    std::string p = joined.string();
    // An untracked file becomes one hunk over all its lines: 3 lines give start 1 and count 3. An
    // empty file gets no hunk but is still listed as untracked.
    if (f.lines > 0) {
      ChangedHunk h;
      h.path = std::make_shared<const std::string>(p);
      h.new_start = 1;
      h.new_count = f.lines;
      out.hunks.push_back(std::move(h));
    }
    out.untracked.push_back(std::move(p));
  }
  return out;
}

Result<DeletedAndRenamed> deleted_paths(const fs::path& root, const std::optional<std::string>& base,
                                        const std::vector<std::string>& filters, const GovernorHandle& governor) {
  DeletedAndRenamed out;
  auto deleted = git_diff_deleted(root, base, filters);
  if (!deleted) {
    if (!absorb_interrupt(deleted.error(), governor)) return std::unexpected(Error(deleted.error()));
  } else {
    out.deleted.assign(deleted->begin(), deleted->end());
    std::sort(out.deleted.begin(), out.deleted.end());
  }
  auto renames = renamed_path_pairs(root, base, filters);
  if (!renames) {
    if (!absorb_interrupt(renames.error(), governor)) return std::unexpected(Error(renames.error()));
  } else {
    out.renamed = std::move(*renames);
  }
  // Deleted paths are made root-relative for the query, and the filter below has to convert them
  // in the same way or the lookups would miss. Rename pairs are asked and looked up by their own
  // texts.
  std::vector<std::string> ask;
  for (const auto& d : out.deleted) ask.push_back(rel_text(root, d));
  for (const auto& r : out.renamed) {
    ask.push_back(r.old_path);
    ask.push_back(r.new_path);
  }
  if (ask.empty()) return out;
  auto withheld_list = withheld_paths_among(root, ask);
  std::unordered_set<std::string> withheld(withheld_list.begin(), withheld_list.end());
  std::erase_if(out.deleted, [&](const std::string& d) { return withheld.count(rel_text(root, d)) > 0; });
  // A pair shows both names, so one withheld side is enough to drop it.
  std::erase_if(out.renamed,
                [&](const RenamePair& r) { return withheld.count(r.old_path) > 0 || withheld.count(r.new_path) > 0; });
  return out;
}

namespace {

// The name-only road: listing plus extra paths, filtered, sorted, unique.
Result<std::vector<std::string>> changed_paths_name_only(const fs::path& root, const std::optional<std::string>& base,
                                                         const std::vector<std::string>& filters,
                                                         const std::vector<std::string>& extra,
                                                         const GovernorHandle& governor) {
  std::vector<std::string> names;
  auto listed = git_diff_name_only(root, base, filters);
  if (!listed) {
    // After an absorbed interrupt the listing is empty, and only the extra paths go on.
    if (!absorb_interrupt(listed.error(), governor)) return std::unexpected(Error(listed.error()));
  } else {
    names = std::move(*listed);
  }
  names.insert(names.end(), extra.begin(), extra.end());
  if (names.empty()) return names;
  auto dr = deleted_and_renamed_paths(root, base, filters, governor);
  if (!dr) return std::unexpected(dr.error());
  // Every listed name is asked, also those without a text hunk: a rename into
  // an ignored path or a mode change must stay withheld too.
  std::vector<std::string> ask;
  for (const auto& n : names)
    if (auto r = rel_under_root(root, n)) ask.push_back(*r);
  IgnoreAnswer ignored = ignore_query(root, ask);
  auto out = filter_names(root, names, *dr, ignored.withheld);
  // The diff listing and the extra paths may name the same file, so duplicates are removed after
  // they are joined.
  sort_unique(out);
  return out;
}

}  // namespace

// Sets `full` only when hunks survive every filter and the name listing is not empty; otherwise
// the answer is in `none`. The filters run in a fixed order, which decides where a file is
// reported: an ignored lockfile appears among the ignored changes, not among the lockfiles.
Result<Changes> collect_changes(const fs::path& root, const std::optional<std::string>& base, bool staged,
                                const std::optional<std::string>& staged_label,
                                const std::vector<std::string>& filters, bool include_untracked,
                                const GovernorHandle& governor, RunClock::time_point start) {
  auto listed = changed_and_untracked_files(root, base, filters, include_untracked, governor);
  if (!listed) return std::unexpected(listed.error());
  std::vector<ChangedHunk> hunks = std::move(listed->hunks);
  std::vector<std::string> untracked = std::move(listed->untracked);

  SecretFilterContext secrets{root.string(), {}};
  std::unordered_set<std::string> secret_paths;
  // The predicate also collects the paths, which works because it is applied exactly once to each
  // hunk. A set is used so that the count is of files: three hunks in one file add 1.
  std::erase_if(hunks, [&](const ChangedHunk& h) {
    if (filter_secret_path(secrets, *h.path)) return false;
    secret_paths.insert(*h.path);
    return true;
  });
  std::uint64_t excluded = secret_paths.size();
  // A secret-named file is listed nowhere, the untracked list included.
  std::erase_if(untracked, [](const std::string& p) { return is_secret_file_name(p); });

  Changes result;
  // Ends the function on the road without hunks. It moves `result` out, so it may be called once
  // only and its value has to be returned at once. The untracked files serve both as extra names
  // and as a list of their own.
  auto no_hunks = [&](std::vector<std::string> lockfiles, std::vector<std::string> ignored,
                      std::uint64_t count) -> Result<Changes> {
    auto names = changed_paths_name_only(root, base, filters, untracked, governor);
    if (!names) return std::unexpected(names.error());
    result.none.changed_files = std::move(*names);
    result.none.untracked_files = untracked;
    result.none.lockfile_changes = std::move(lockfiles);
    result.none.ignored_changes = std::move(ignored);
    result.none.policy_excluded_count = count;
    return std::move(result);
  };
  if (hunks.empty()) return no_hunks({}, {}, excluded);

  // Ignore rules over the hunk paths.
  std::vector<std::string> ask;
  {
    // A file with many hunks is asked about once. Paths outside the root are not asked at all.
    std::unordered_set<std::string> seen;
    for (const auto& h : hunks)
      if (auto r = rel_under_root(root, *h.path); r && seen.insert(*r).second) ask.push_back(*r);
  }
  IgnoreAnswer ignored = ignore_query(root, ask);
  // Copied before names without hunks are added to the withheld set further down, so this list
  // reports only ignored files that had hunks.
  std::vector<std::string> ignored_changes(ignored.withheld.begin(), ignored.withheld.end());
  sort_unique(ignored_changes);
  std::erase_if(hunks, [&](const ChangedHunk& h) { return is_withheld_path(root.string(), *h.path, ignored.withheld); });

  // Lockfiles.
  std::vector<std::string> lockfiles;
  std::erase_if(hunks, [&](const ChangedHunk& h) {
    if (!is_lockfile(*h.path)) return false;
    // A lockfile outside the root loses its hunks like the others but has no root-relative text,
    // so it is not listed.
    if (auto r = rel_under_root(root, *h.path)) lockfiles.push_back(*r);
    return true;
  });
  sort_unique(lockfiles);
  if (hunks.empty()) return no_hunks(std::move(lockfiles), std::move(ignored_changes), excluded);

  auto diff_text = git_diff_unified3(root, base, filters);
  if (!diff_text) return std::unexpected(Error(diff_text.error()));
  auto names = git_diff_name_only(root, base, filters);
  if (!names) return std::unexpected(Error(names.error()));
  // The diff listing does not contain untracked files, so they are added by hand. They are copied,
  // because the list itself is moved into the result later.
  names->insert(names->end(), untracked.begin(), untracked.end());

  ChangeSet cs;
  cs.lockfile_changes = std::move(lockfiles);
  cs.ignored_changes = std::move(ignored_changes);
  cs.policy_excluded_count = excluded;
  if (names->empty()) {
    result.none.lockfile_changes = cs.lockfile_changes;
    result.none.ignored_changes = cs.ignored_changes;
    result.none.policy_excluded_count = excluded;
    return result;
  }
  auto dr = deleted_and_renamed_paths(root, base, filters, governor);
  if (!dr) return std::unexpected(dr.error());
  // Queried separately from the set above. This result fills the output lists and has withheld
  // files dropped, whereas the set keeps them and holds canonical paths where they resolve, for
  // filtering the changed names.
  auto del = deleted_paths(root, base, filters, governor);
  if (!del) return std::unexpected(del.error());
  // Names without a hunk are asked too, so a withheld file never slips in
  // through the name listing.
  {
    std::vector<std::string> more;
    for (const auto& n : *names)
      if (auto r = rel_under_root(root, n); r && !ignored.withheld.count(*r)) more.push_back(*r);
    sort_unique(more);
    std::vector<std::string> unasked;
    // Paths asked during the hunk check already have their answer, so only the difference goes
    // into a second query, and none is made when that is empty.
    std::set<std::string> asked(ask.begin(), ask.end());
    for (auto& m : more)
      if (!asked.count(m)) unasked.push_back(m);
    if (!unasked.empty()) {
      IgnoreAnswer extra = ignore_query(root, unasked);
      ignored.withheld.insert(extra.withheld.begin(), extra.withheld.end());
    }
  }
  // This has to follow the second ignore query, whose answers it uses. The order of the listing is
  // kept, with untracked files last, while the road without hunks sorts its names.
  cs.changed_files = filter_names(root, *names, *dr, ignored.withheld);
  cs.hunks = std::move(hunks);
  cs.diff_text = std::move(*diff_text);
  cs.untracked_files = std::move(untracked);
  cs.deleted_files = std::move(del->deleted);
  cs.renamed_files = std::move(del->renamed);

  // No sides come out when there is no base or when split_range finds no two ends in it; the cases
  // below depend on that difference.
  std::optional<RangeSides> sides = base ? split_range(*base) : std::nullopt;
  if (sides) {
    cs.source_revisions.push_back(sides->head);
    // A range whose two ends are the same text gives one source revision, not two.
    if (sides->base != sides->head) cs.source_revisions.push_back(sides->base);
  }
  std::optional<RangeSides> message_range;
  // Staged changes take the caller's label and have no commit messages. A range takes its own head
  // and the messages between its ends. A single base reads messages up to HEAD and leaves the head
  // revision unset. With no base at all, neither is filled.
  if (staged) {
    cs.head_revision = staged_label;
  } else if (sides) {
    cs.head_revision = sides->head;
    if (!sides->head.empty()) {
      std::string msg = last_commit_message(root, sides->head);
      cs.commit_message = first_nonempty_line(msg);
    }
    message_range = sides;
  } else if (base) {
    message_range = RangeSides{*base, "HEAD"};
  }
  if (message_range) {
    std::size_t count = git_rev_list_count(message_range, root);
    if (count > 0) cs.commit_count = count;
    cs.commit_messages = git_commit_messages(root, message_range->base, message_range->head);
  }
  cs.pre_phase_ms = std::chrono::duration<double, std::milli>(RunClock::now() - start).count();
  // A range gives its base end even for staged changes. Staged changes without a range, and runs
  // without a base, repeat the head revision, which may be unset.
  if (sides) {
    cs.base_label = sides->base;
  } else if (!staged && base) {
    cs.base_label = *base;
  } else {
    cs.base_label = cs.head_revision;
  }
  result.full = std::move(cs);
  return result;
}

}  // namespace vornask

// ---------------------------------------------------------------------------
// Raw diff text

namespace vornask {

namespace {

std::string_view inspect_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string> section_path(const std::vector<std::string_view>& lines, const std::filesystem::path& root) {
  std::optional<std::string> old_side, new_side;
  for (auto raw : lines) {
    auto line = inspect_line(raw);
    // File headers end at the first hunk. Past it, a removed line "-- x" appears in the patch as
    // "--- x" and would be taken for a header.
    if (line.size() >= 2 && line.substr(0, 2) == "@@") break;
    if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      if (auto h = parse_diff_file_header(line, root); h && h->path) {
        (h->side == DiffSide::New ? new_side : old_side) = *h->path;
      }
    }
  }
  // The new name wins when both sides have a path; the old one serves a deleted file, whose new
  // side names none.
  if (new_side) return new_side;
  if (old_side) return old_side;
  // A pure rename has no "---" and "+++" lines, so its name is taken from the extended header. The
  // 10 below is the length of "rename to ".
  for (auto raw : lines) {
    auto line = inspect_line(raw);
    if (line.starts_with("rename to ")) {
      std::string rest(detail::trim_unicode(line.substr(10)));
      if (auto p = repo_path_checked(root, unquote_git_path(rest))) return p;
    }
  }
  // The caller starts each section at a "diff --git " line, so there is a first line and it has at
  // least these 11 characters.
  auto first = inspect_line(lines.front()).substr(11);
  auto p = first.find(" b/");
  if (p != std::string_view::npos && p > 1) {
    std::string_view after = first.substr(p + 3);
    // Mode changes have only this line to go by. In "a/x.txt b/x.txt" the split is at 7, both
    // names are "x.txt", and the path is the 5 characters from position 2. If the sides differ, or
    // the name itself contains " b/", the comparison fails and no path is given.
    if (first.substr(0, p) == std::string("a/") + std::string(after)) {
      if (auto r = repo_path_checked(root, std::string(first.substr(2, p - 2)))) return r;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<RawDiff> raw_diff_text(const std::string& root_dir, const std::string& diff_range, std::uint64_t timeout_secs,
                              const std::vector<std::string>& paths) {
  set_run_timeout_secs(timeout_secs);
  auto root = resolve_repo_root(root_dir, paths);
  if (!root) return std::unexpected(root.error());
  std::optional<std::string> range;
  if (!diff_range.empty()) range = diff_range;
  auto spec = resolve_range_spec(root->root, range);
  if (!spec) return std::unexpected(Error(spec.error()));
  auto patch = git_diff_unified3(root->root, spec->range, root->filters);
  if (!patch) return std::unexpected(Error(patch.error()));

  std::vector<std::string_view> lines;
  {
    std::string_view text = *patch;
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      // The lines keep their newlines, so the sections kept later are joined again byte for byte,
      // carriage returns included.
      lines.push_back(text.substr(start, end - start));
      start = end;
    }
  }
  struct Section {
    std::size_t begin, end;
    std::optional<std::string> path;  // full path (root joined)
  };
  std::vector<Section> sections;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto l = inspect_line(lines[i]);
    // Content lines of a patch begin with a space, plus, minus or backslash, so this text at the
    // start of a line is a real header. Each header closes the section before it, and the last
    // section runs to the end.
    if (l.size() >= 11 && l.starts_with("diff --git ")) {
      if (!sections.empty()) sections.back().end = i;
      sections.push_back({i, lines.size(), std::nullopt});
    }
  }
  std::vector<std::string> rels;
  for (auto& sec : sections) {
    std::vector<std::string_view> part(lines.begin() + static_cast<std::ptrdiff_t>(sec.begin),
                                       lines.begin() + static_cast<std::ptrdiff_t>(sec.end));
    sec.path = section_path(part, root->root);
    if (sec.path) rels.push_back(relative_path_string(root->root, *sec.path));
  }
  PathTextSet withheld;
  if (!rels.empty()) {
    auto ignored = check_ignored_paths(root->root, rels, true);
    withheld.insert(ignored.begin(), ignored.end());
  }
  RawDiff out;
  for (const auto& sec : sections) {
    // A section whose path could not be found cannot be checked against the filters, so it is left
    // out entirely.
    if (!sec.path) continue;
    if (is_lockfile(*sec.path) || is_secret_file_name(*sec.path)) continue;
    if (is_withheld_path(root->root.string(), *sec.path, withheld)) continue;
    for (std::size_t i = sec.begin; i < sec.end; ++i) out.text.append(lines[i]);
  }
  if (!out.text.empty() && out.text.back() != '\n') out.text.push_back('\n');
  // Redaction comes after the filters, so the count and categories describe only the text that is
  // returned.
  Redactions r = sanitize_in_place(out.text);
  out.redactions = r.count;
  out.kinds = std::move(r.categories);
  return out;
}

}  // namespace vornask

// ---------------------------------------------------------------------------
// Symbol query parsing

namespace vornask {

namespace {

// Decodes one UTF-8 scalar at `i` (advancing it); U+FFFD on a bad sequence.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A byte that cannot start a sequence, or a sequence cut off by the end, uses up one byte, so a
  // caller's loop still advances.
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask strips the length bits of the lead byte. For C3 A9 the length is 2 and the mask 1F,
  // leaving 3; shifting by 6 and adding 29 hex gives E9, the letter é.
  char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool valid_segment(std::string_view seg) {
  if (seg.empty()) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < seg.size()) {
    char32_t cp = next_scalar(seg, i);
    bool ascii_letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    bool ok;
    if (cp < 0x80) {
      // Digits and hyphens are allowed after the first character only: "my-fn2" passes, "2fn" does
      // not.
      ok = first ? (ascii_letter || cp == '$' || cp == '_')
                 : (ascii_letter || (cp >= '0' && cp <= '9') || cp == '$' || cp == '-' || cp == '_');
    } else {
      // U+FFFD is refused by name because it is also what the decoder returns for bad input.
      ok = cp != 0xFFFD && (first ? u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_START)
                                  : u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_CONTINUE));
    }
    if (!ok) return false;
    first = false;
  }
  return true;
}

}  // namespace

// Splits off a path at the last lone colon, then cuts the rest at "::" and at dots.
// "src/a.cpp:ns::Cls.run" gives the path "src/a.cpp", the segments ns, Cls and run, the qualified
// name "ns.Cls.run", the name "run" and the owner "Cls".
Result<SymbolQuery> parse_symbol_query(const std::string& query) {
  SymbolQuery q;
  std::string name_part = query;
  for (std::size_t i = query.size(); i-- > 0;) {
    if (query[i] != ':') continue;
    bool before = i > 0 && query[i - 1] == ':';
    bool after = i + 1 < query.size() && query[i + 1] == ':';
    if (before || after) continue;
    // A lone colon in first place has no path before it, so the name keeps the colon and is
    // refused by the segment check.
    if (i > 0) {
      q.path = query.substr(0, i);
      name_part = query.substr(i + 1);
    }
    break;
  }
  std::vector<std::string> pieces;
  {
    std::size_t start = 0;
    for (;;) {
      auto p = name_part.find("::", start);
      pieces.push_back(name_part.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 2;
    }
  }
  for (const auto& piece : pieces) {
    std::size_t start = 0;
    for (;;) {
      auto p = piece.find('.', start);
      // Empty segments are kept on purpose for the check below: "a..b" gives an empty middle one
      // and is refused. Even an empty query yields one segment, so taking the last one further
      // down is valid.
      q.segments.push_back(piece.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
  }
  for (const auto& seg : q.segments) {
    if (!valid_segment(seg)) {
      return std::unexpected(Error(SymbolQueryError{
          "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got " + query, true}));
    }
  }
  for (std::size_t i = 0; i < q.segments.size(); ++i) {
    if (i) q.qualified += ".";
    q.qualified += q.segments[i];
  }
  q.name = q.segments.back();
  if (q.segments.size() >= 2) q.owner = q.segments[q.segments.size() - 2];
  return q;
}

}  // namespace vornask
