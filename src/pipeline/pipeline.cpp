#include "pipeline/pipeline.hpp"
#include "intake/governed_parse.hpp"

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

#include <sys/resource.h>

#include <tbb/parallel_for.h>

#include <fstream>
#include <iterator>

#include "base/numbers.hpp"
#include "base/tree_file.hpp"
#include "base/text.hpp"
#include "intake/candidate_files.hpp"
#include "base/core.hpp"
#include "intake/change_class.hpp"
#include "edges/discovery.hpp"
#include "edges/structural/testing.hpp"
#include "edges/base.hpp"
#include "lang/extension_sets.hpp"
#include "intake/facts/kotlin.hpp"
#include "lang/fragmentation.hpp"
#include "lang/languages.hpp"
#include "intake/parsers/tree_sitter_strategy.hpp"
#include "render/provenance.hpp"
#include "intake/signatures.hpp"
#include "lang/tokens.hpp"
#include "lang/sanitize.hpp"
#include "base/types.hpp"

namespace vornask {

std::string display_f64(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<void> check_tau(std::optional<double> tau) {
  if (tau && !(std::isfinite(*tau) && *tau >= 0.0)) {
    return fail("tau must be a finite value >= 0, got " + display_f64(*tau));
  }
  return {};
}

// The git waits run under the calling thread's timeout, which is left as it is.
Result<std::string> resolve_diff_range_text(const std::string& root_dir, const std::string& diff_range) {
  auto root = resolve_repo_root(root_dir, {});
  if (!root) return std::unexpected(root.error());
  std::optional<std::string> range;
  if (!diff_range.empty()) range = diff_range;
  auto spec = resolve_range_spec(root->root, range);
  if (!spec) return std::unexpected(Error(spec.error()));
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
  if (ec) root = root_dir;
  return withheld_paths_among(root, rel_paths);
}

std::optional<std::string> language_for_file_name(const std::string& path) { return language_of_file_name(path); }




// ---------------------------------------------------------------------------
// Change collection

namespace {

namespace fs = std::filesystem;

bool is_interrupt(const GitError& e) {
  return e.kind() == GitError::Kind::Timeout || e.kind() == GitError::Kind::Cancelled;
}

// Absorbs a deadline or cancellation when a governor is present.
bool absorb_interrupt(const GitError& e, const GovernorHandle& governor) {
  if (!governor || !is_interrupt(e)) return false;
  record_degradation(*governor,
                     e.kind() == GitError::Kind::Timeout ? LimitReason::Deadline : LimitReason::Cancelled);
  return true;
}

std::string rel_text(const fs::path& root, const std::string& path) { return relative_path_string(root, path); }

// The root-relative text when the path lies under the root, else none.
std::optional<std::string> rel_under_root(const fs::path& root, const std::string& path) {
  std::string rel = relative_path_string(root, path);
  if (rel == path && fs::path(path).is_absolute()) return std::nullopt;
  return rel;
}

std::string canonical_or_joined(const fs::path& root, const std::string& path) {
  fs::path joined = join_path(root, path);
  std::error_code ec;
  fs::path c = fs::canonical(joined, ec);
  return ec ? joined.string() : c.string();
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

struct UntrackedFile {
  bool ok = false;
  std::uint32_t lines = 0;
};

// Counts the lines of an untracked file as git would show them: a link's
// target text, a regular file's bytes; binary files and anything else
// (a FIFO, a socket) are not offered.
UntrackedFile read_untracked(const fs::path& root, const fs::path& path) {
  UntrackedFile out;
  std::uint64_t newlines = 0;
  bool first = true, binary = false;
  char last = '\n';
  TreeFileInfo info = scan_tree_file(root.native(), path.native(), [&](std::string_view chunk) {
    if (first) {
      if (std::memchr(chunk.data(), '\0', std::min<std::size_t>(8192, chunk.size()))) {
        binary = true;
        return false;
      }
      first = false;
    }
    newlines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    last = chunk.back();
    return true;
  });
  if (info.status != TreeFileStatus::Ok || binary) return out;
  std::uint64_t lines = info.size > 0 ? newlines + (last != '\n' ? 1 : 0) : 0;
  out.lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(lines, 0xFFFFFFFFu));
  out.ok = true;
  return out;
}

// The deletion and rename listings as git gives them, unfiltered.
DeletedAndRenamed deleted_and_renamed_of(const NameStatusListing& listing) {
  DeletedAndRenamed out;
  out.deleted.assign(listing.deleted.begin(), listing.deleted.end());
  std::sort(out.deleted.begin(), out.deleted.end());
  out.renamed = listing.renames;
  return out;
}

// The same from a listing that may have failed: an interruption counts as an
// empty listing, any other failure is returned.
Result<DeletedAndRenamed> deleted_and_renamed_or_absorbed(const GitResult<NameStatusListing>& listing,
                                                          const GovernorHandle& governor) {
  if (listing) return deleted_and_renamed_of(*listing);
  if (!absorb_interrupt(listing.error(), governor)) return std::unexpected(Error(listing.error()));
  return DeletedAndRenamed{};
}

// The paths whose withheld state decides which deletions and renames are
// reported, in the order the withheld test walks them.
std::vector<std::string> deleted_and_renamed_asks(const fs::path& root, const DeletedAndRenamed& listing) {
  std::vector<std::string> ask;
  for (const auto& d : listing.deleted) ask.push_back(rel_text(root, d));
  for (const auto& r : listing.renamed) {
    ask.push_back(r.old_path);
    ask.push_back(r.new_path);
  }
  return ask;
}

// The deleted paths and every rename's old path, canonical: names that the
// change listing must not offer as files to read.
std::unordered_set<std::string> deleted_and_renamed_paths(const fs::path& root, const DeletedAndRenamed& listing) {
  std::unordered_set<std::string> out;
  for (const auto& d : listing.deleted) out.insert(canonical_or_joined(root, d));
  for (const auto& r : listing.renamed) out.insert(canonical_or_joined(root, r.old_path));
  return out;
}

// Drops the deleted and renamed entries that name a withheld path; `plain`
// answers the ignore check for the paths of deleted_and_renamed_asks.
DeletedAndRenamed withhold_deleted_and_renamed(const fs::path& root, DeletedAndRenamed out,
                                               const PathTextSet* plain) {
  std::vector<std::string> ask = deleted_and_renamed_asks(root, out);
  if (ask.empty()) return out;
  auto withheld_list = plain ? withheld_paths_in(root, ask, *plain) : withheld_paths_among(root, ask);
  std::unordered_set<std::string> withheld(withheld_list.begin(), withheld_list.end());
  std::erase_if(out.deleted, [&](const std::string& d) { return withheld.count(rel_text(root, d)) > 0; });
  std::erase_if(out.renamed,
                [&](const RenamePair& r) { return withheld.count(r.old_path) > 0 || withheld.count(r.new_path) > 0; });
  return out;
}

// One ignore check over every path the collection asks about; a failed
// check withholds what it cannot judge, and the run must not then look
// complete over a change that was silently emptied.
IgnoreAnswers ignore_query(const fs::path& root, const std::vector<std::string>& rel_paths) {
  if (rel_paths.empty()) return {};
  IgnoreAnswers a = check_ignored_paths_both(root, rel_paths);
  if (a.failed)
    if (auto governor = current_governor()) record_degradation(*governor, LimitReason::ReadFailed);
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
  static const std::array<std::string_view, 21> names = {
      "go.sum",         "uv.lock",        "bun.lock",          "pdm.lock",           "mix.lock",
      "yarn.lock",      "bun.lockb",      "deno.lock",         "Cargo.lock",         "flake.lock",
      "poetry.lock",    "Pipfile.lock",   "Gemfile.lock",      "composer.lock",      "pnpm-lock.yaml",
      "gradle.lockfile", "Package.resolved", "package-lock.json", "packages.lock.json", "npm-shrinkwrap.json",
      "cabal.project.freeze",
  };
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  std::string_view last = pos == std::string_view::npos ? p : p.substr(pos + 1);
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return false;
  return std::find(names.begin(), names.end(), last) != names.end();
}

std::optional<std::string> first_nonempty_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim_unicode_white_space(text.substr(start, nl - start));
    if (!line.empty()) return std::string(line);
    start = nl + 1;
  }
  return std::nullopt;
}

Result<HunksAndUntracked> changed_and_untracked_files(const fs::path& root, const std::optional<std::string>& base,
                                                      const std::vector<std::string>& filters, bool include_untracked,
                                                      const GovernorHandle& governor) {
  HunksAndUntracked out;
  std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z"};
  auto filters_ok = validate_pathspecs(filters);
  if (!filters.empty()) {
    args.push_back("--");
    args.insert(args.end(), filters.begin(), filters.end());
  }
  // The untracked listing runs beside the hunk listing; its answer is taken
  // only once the hunks are in, as if it had run after them.
  std::optional<Aside<GitResult<std::vector<std::string>>>> others;
  if (include_untracked && filters_ok) others.emplace([&root, &args] { return run_git_lines(root, args); });
  auto hunks = git_diff_unified0(root, base, filters);
  if (!hunks) return std::unexpected(Error(hunks.error()));
  out.hunks = std::move(*hunks);
  if (!include_untracked) return out;
  if (!filters_ok) return std::unexpected(Error(filters_ok.error()));
  auto& records = others->get();
  if (!records) {
    if (absorb_interrupt(records.error(), governor)) return out;
    return std::unexpected(Error(records.error()));
  }
  for (const auto& rec : *records) {
    if (rec.empty() || rec.back() == '/') continue;
    fs::path joined = join_path(root, rec);
    UntrackedFile f = read_untracked(root, joined);
    if (!f.ok) continue;
    std::string p = joined.string();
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
  auto listing = deleted_and_renamed_or_absorbed(git_diff_name_status(root, base, filters), governor);
  if (!listing) return std::unexpected(listing.error());
  return withhold_deleted_and_renamed(root, std::move(*listing), nullptr);
}

namespace {

// The names of the listing joined with the root, plus the untracked files,
// in listing order; a failure is returned as it is.
GitResult<std::vector<std::string>> listed_names(const GitResult<NameStatusListing>& listing,
                                                 const std::vector<std::string>& untracked) {
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> names = listing->names;
  names.insert(names.end(), untracked.begin(), untracked.end());
  return names;
}

// The name-only road: listing plus extra paths, filtered, sorted, unique.
// `listed` answers the ignore check for every listed name under the root.
Result<std::vector<std::string>> changed_paths_name_only(const fs::path& root,
                                                         const GitResult<NameStatusListing>& listing,
                                                         const std::vector<std::string>& extra,
                                                         const PathTextSet& listed, const GovernorHandle& governor) {
  std::vector<std::string> names;
  if (!listing) {
    if (!absorb_interrupt(listing.error(), governor)) return std::unexpected(Error(listing.error()));
  } else {
    names = listing->names;
  }
  names.insert(names.end(), extra.begin(), extra.end());
  if (names.empty()) return names;
  auto dr_listing = deleted_and_renamed_or_absorbed(listing, governor);
  if (!dr_listing) return std::unexpected(dr_listing.error());
  auto dr = deleted_and_renamed_paths(root, *dr_listing);
  auto out = filter_names(root, names, dr, listed);
  sort_unique(out);
  return out;
}

}  // namespace

Result<Changes> collect_changes(const fs::path& root, const std::optional<std::string>& base, bool staged,
                                const std::optional<std::string>& staged_label,
                                const std::vector<std::string>& filters, bool include_untracked,
                                const GovernorHandle& governor, RunClock::time_point start) {
  // The listings do not depend on one another, so they run side by side;
  // each step below still takes an answer where it used to ask for it, so
  // failures and absorbed interruptions are those of one listing after the
  // other. One name-status listing serves the name-only, deletion and rename
  // listings.
  IgnoreRulesScope rules(root);
  AsideTask prime([&rules] { rules.prime(); });
  Aside<GitResult<NameStatusListing>> listing([&] { return git_diff_name_status(root, base, filters); });
  Aside<GitResult<std::string>> patch([&] { return git_diff_unified3(root, base, filters); });

  auto listed = changed_and_untracked_files(root, base, filters, include_untracked, governor);
  if (!listed) return std::unexpected(listed.error());
  std::vector<ChangedHunk> hunks = std::move(listed->hunks);
  std::vector<std::string> untracked = std::move(listed->untracked);

  SecretFilterContext secrets{root.string(), {}};
  std::unordered_set<std::string> secret_paths;
  std::erase_if(hunks, [&](const ChangedHunk& h) {
    if (filter_secret_path(secrets, *h.path)) return false;
    secret_paths.insert(*h.path);
    return true;
  });
  std::uint64_t excluded = secret_paths.size();
  // A secret-named file is listed nowhere, the untracked list included.
  std::erase_if(untracked, [](const std::string& p) { return is_secret_file_name(p); });

  // One ignore check answers for the hunk paths, every listed name and the
  // deleted and renamed paths: the answer for a path does not depend on the
  // other paths asked with it.
  const GitResult<NameStatusListing>& names_listing = listing.get();
  std::vector<std::string> ask;
  std::unordered_set<std::string> asked;
  for (const auto& h : hunks)
    if (auto r = rel_under_root(root, *h.path); r && asked.insert(*r).second) ask.push_back(*r);
  std::vector<std::string> more = names_listing ? names_listing->names : std::vector<std::string>{};
  more.insert(more.end(), untracked.begin(), untracked.end());
  if (!hunks.empty() && names_listing)
    for (auto& d : deleted_and_renamed_asks(root, deleted_and_renamed_of(*names_listing))) more.push_back(std::move(d));
  for (const auto& n : more) {
    auto r = n.empty() || n[0] != '/' ? std::optional<std::string>(n) : rel_under_root(root, n);
    if (r && asked.insert(*r).second) ask.push_back(*r);
  }
  IgnoreAnswers ignored = ignore_query(root, ask);
  // Listed paths the ignore rules flag are named even without a hunk, so a
  // rename into an ignored folder does not vanish from the document. A failed
  // check flags everything it was asked: nothing is named then.
  std::vector<std::string> flagged_names;
  if (!ignored.failed && names_listing) {
    for (const auto& n : names_listing->names) {
      auto r = n.empty() || n[0] != '/' ? std::optional<std::string>(n) : rel_under_root(root, n);
      if (r && ignored.listed.count(*r)) flagged_names.push_back(*r);
    }
  }

  Changes result;
  auto no_hunks = [&](std::vector<std::string> lockfiles, std::vector<std::string> ignored_list,
                      std::uint64_t count) -> Result<Changes> {
    auto names = changed_paths_name_only(root, names_listing, untracked, ignored.listed, governor);
    if (!names) return std::unexpected(names.error());
    result.none.changed_files = std::move(*names);
    result.none.untracked_files = untracked;
    result.none.lockfile_changes = std::move(lockfiles);
    result.none.ignored_changes = std::move(ignored_list);
    result.none.policy_excluded_count = count;
    return std::move(result);
  };
  if (hunks.empty()) {
    sort_unique(flagged_names);
    return no_hunks({}, std::move(flagged_names), excluded);
  }

  // Ignore rules over the hunk paths: a flagged path is named, any other
  // withheld one counted, and so is every path a failed check withheld.
  std::vector<std::string> ignored_changes = std::move(flagged_names);
  std::unordered_set<std::string> withheld_hunk_paths;
  std::erase_if(hunks, [&](const ChangedHunk& h) {
    if (!is_withheld_path(root.string(), *h.path, ignored.listed)) return false;
    withheld_hunk_paths.insert(*h.path);
    return true;
  });
  for (const auto& p : withheld_hunk_paths) {
    auto r = rel_under_root(root, p);
    if (!ignored.failed && r && ignored.listed.count(*r)) {
      ignored_changes.push_back(*r);
    } else {
      ++excluded;
    }
  }
  sort_unique(ignored_changes);

  // Lockfiles.
  std::vector<std::string> lockfiles;
  std::erase_if(hunks, [&](const ChangedHunk& h) {
    if (!is_lockfile(*h.path)) return false;
    if (auto r = rel_under_root(root, *h.path)) lockfiles.push_back(*r);
    return true;
  });
  sort_unique(lockfiles);
  if (hunks.empty()) return no_hunks(std::move(lockfiles), std::move(ignored_changes), excluded);

  auto& diff_text = patch.get();
  if (!diff_text) return std::unexpected(Error(diff_text.error()));
  auto names = listed_names(names_listing, untracked);
  if (!names) return std::unexpected(Error(names.error()));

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
  // One listing serves both the name filter and the deleted and renamed lists.
  DeletedAndRenamed dr_listing = deleted_and_renamed_of(*names_listing);
  auto dr = deleted_and_renamed_paths(root, dr_listing);
  auto del = withhold_deleted_and_renamed(root, std::move(dr_listing), &ignored.plain);
  // Names without a hunk were asked too, so a withheld file never slips in
  // through the name listing.
  cs.changed_files = filter_names(root, *names, dr, ignored.listed);
  cs.hunks = std::move(hunks);
  cs.diff_text = std::move(*diff_text);
  cs.untracked_files = std::move(untracked);
  cs.deleted_files = std::move(del.deleted);
  cs.renamed_files = std::move(del.renamed);

  std::optional<RangeSides> sides = base ? split_range(*base) : std::nullopt;
  if (sides) {
    cs.source_revisions.push_back(sides->head);
    if (sides->base != sides->head) cs.source_revisions.push_back(sides->base);
  }
  std::optional<RangeSides> message_range;
  bool head_message = false;
  if (staged) {
    cs.head_revision = staged_label;
  } else if (sides) {
    cs.head_revision = sides->head;
    head_message = !sides->head.empty();
    message_range = sides;
  } else if (base) {
    message_range = RangeSides{*base, "HEAD"};
  }
  // The three history answers are optional and independent: asked together.
  {
    std::optional<Aside<std::size_t>> count;
    std::optional<Aside<std::vector<std::string>>> messages;
    if (message_range) {
      count.emplace([&] { return git_rev_list_count(message_range, root); });
      messages.emplace([&] { return git_commit_messages(root, message_range->base, message_range->head); });
    }
    if (head_message) cs.commit_message = first_nonempty_line(last_commit_message(root, sides->head));
    if (message_range) {
      if (std::size_t n = count->get(); n > 0) cs.commit_count = n;
      cs.commit_messages = std::move(messages->get());
    }
  }
  cs.pre_phase_ms = std::chrono::duration<double, std::milli>(RunClock::now() - start).count();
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
    if (line.size() >= 2 && line.substr(0, 2) == "@@") break;
    if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      if (auto h = parse_diff_file_header(line, root); h && h->path) {
        (h->side == DiffSide::New ? new_side : old_side) = *h->path;
      }
    }
  }
  if (new_side) return new_side;
  if (old_side) return old_side;
  for (auto raw : lines) {
    auto line = inspect_line(raw);
    if (line.starts_with("rename to ")) {
      std::string rest(trim_unicode_white_space(line.substr(10)));
      if (auto p = repo_path_checked(root, unquote_git_path(rest))) return p;
    }
  }
  auto first = inspect_line(lines.front()).substr(11);
  auto p = first.find(" b/");
  if (p != std::string_view::npos && p > 1) {
    std::string_view after = first.substr(p + 3);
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
    bool failed = false;
    auto ignored = check_ignored_paths(root->root, rels, true, &failed);
    // An empty text here would read as an empty range.
    if (failed) return std::unexpected(Error(GitError::command_failed("the ignore query failed: withheld paths could not be determined")));
    withheld.insert(ignored.begin(), ignored.end());
  }
  RawDiff out;
  for (const auto& sec : sections) {
    if (!sec.path) continue;
    if (is_lockfile(*sec.path) || is_secret_file_name(*sec.path)) continue;
    if (is_withheld_path(root->root.string(), *sec.path, withheld)) continue;
    for (std::size_t i = sec.begin; i < sec.end; ++i) out.text.append(lines[i]);
  }
  if (!out.text.empty() && out.text.back() != '\n') out.text.push_back('\n');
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

bool valid_segment(std::string_view seg) {
  if (seg.empty()) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < seg.size()) {
    char32_t cp = static_cast<char32_t>(next_code_point_or_replacement(seg, i));
    bool ascii_letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    bool ok;
    if (cp < 0x80) {
      ok = first ? (ascii_letter || cp == '$' || cp == '_')
                 : (ascii_letter || (cp >= '0' && cp <= '9') || cp == '$' || cp == '-' || cp == '_');
    } else {
      ok = cp != 0xFFFD && (first ? u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_START)
                                  : u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_CONTINUE));
    }
    if (!ok) return false;
    first = false;
  }
  return true;
}

}  // namespace

Result<SymbolQuery> parse_symbol_query(const std::string& query) {
  SymbolQuery q;
  std::string name_part = query;
  for (std::size_t i = query.size(); i-- > 0;) {
    if (query[i] != ':') continue;
    bool before = i > 0 && query[i - 1] == ':';
    bool after = i + 1 < query.size() && query[i + 1] == ':';
    if (before || after) continue;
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

// ---------------------------------------------------------------------------
// Symbol seeds

namespace vornask {

namespace {

bool is_definition_kind(FragmentKind k) {
  auto v = static_cast<std::uint8_t>(k);
  return v <= static_cast<std::uint8_t>(FragmentKind::Definition) && k != FragmentKind::Variable;
}

std::string file_stem(std::string_view path) {
  std::string name = std::filesystem::path(std::string(path)).filename().string();
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The generic owner rule: the file's stem, else the enclosing container.
bool owner_matches(const Fragment& f, const std::vector<Fragment>& all, const std::string& owner) {
  if (file_stem(f.id.path()) == owner) return true;
  auto is_container = [](FragmentKind k) {
    return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
  };
  const Fragment* best = nullptr;
  for (const auto& c : all) {
    if (&c == &f || c.id.path() != f.id.path() || !is_container(c.kind)) continue;
    if (c.id.start_line() <= f.id.start_line() && c.id.end_line() >= f.id.end_line()) {
      if (!best || c.id.start_line() >= best->id.start_line()) best = &c;
    }
  }
  if (!best) {
    std::size_t indent = first_non_annotation_line(*f.content);
    for (const auto& c : all) {
      if (&c == &f || c.id.path() != f.id.path() || !is_container(c.kind)) continue;
      if (c.id.start_line() <= f.id.start_line() && first_non_annotation_line(*c.content) < indent) {
        if (!best || c.id.start_line() >= best->id.start_line()) best = &c;
      }
    }
  }
  return best && best->symbol && *best->symbol == owner;
}

bool is_kotlin_path(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return ext == ".kt" || ext == ".kts";
}

// Kotlin files know their declarations' scopes: a member of `owner`, or an
// extension with `owner` as its receiver, matches wherever it sits. None when
// the facts cannot tell, so the generic rule decides.
std::optional<bool> kotlin_owner_match(const Fragment& f, const std::string& name, const std::string& owner,
                                       const SnapshotHandle& source,
                                       std::unordered_map<std::string, std::shared_ptr<const KotlinFileFacts>>& facts) {
  if (!is_kotlin_path(f.id.path())) return std::nullopt;
  auto it = facts.find(f.id.path());
  if (it == facts.end()) {
    std::shared_ptr<const KotlinFileFacts> file_facts;
    if (auto text = read_snapshot_file(source, f.id.path())) file_facts = kotlin_facts_cached(*text);
    it = facts.emplace(f.id.path(), std::move(file_facts)).first;
  }
  if (!it->second) return std::nullopt;
  const KotlinDeclaration* d = innermost_declaration_at(it->second->declarations, name, f.id.start_line());
  if (!d) return std::nullopt;
  return (!d->enclosing_types.empty() && d->enclosing_types.back() == owner) ||
         (d->receiver_type && *d->receiver_type == owner);
}

// Definitions named `name` whose owner, when the query has one, is `owner`,
// in fragment order.
std::vector<const Fragment*> kotlin_symbol_definitions(const std::vector<Fragment>& parsed, const SymbolQuery& q,
                                                       const SnapshotHandle& source) {
  std::vector<const Fragment*> out;
  std::unordered_map<std::string, std::shared_ptr<const KotlinFileFacts>> facts;
  for (const auto& f : parsed) {
    if (!is_definition_kind(f.kind) || !f.symbol || *f.symbol != q.name) continue;
    if (q.owner) {
      auto by_facts = kotlin_owner_match(f, q.name, *q.owner, source, facts);
      bool matches = by_facts ? *by_facts : owner_matches(f, parsed, *q.owner);
      if (!matches) continue;
    }
    out.push_back(&f);
  }
  return out;
}

}  // namespace

Result<ChangeSet> resolve_symbol_seeds(const std::filesystem::path& root, const std::vector<std::string>& filters,
                                       const std::string& query, RunClock::time_point start,
                                       const GovernorHandle& governor) {
  auto parsed = parse_symbol_query(query);
  if (!parsed) return std::unexpected(parsed.error());
  const SymbolQuery& q = *parsed;
  std::vector<std::string> specs;
  if (!q.path) {
    specs = filters;
  } else {
    // The path part becomes a pathspec: it is read and checked like a path filter.
    auto path = root_relative_filter(root, *q.path);
    if (!path) return std::unexpected(Error(path.error()));
    if (auto v = validate_pathspecs({*path}); !v) return std::unexpected(Error(v.error()));
    if (filters.empty()) {
      specs.push_back(*path);
    } else {
      for (std::string f : filters) {
        while (!f.empty() && f.back() == '/') f.pop_back();
        specs.push_back(f + "/" + *path);
      }
    }
  }
  auto found = git_grep_fixed_word(root, q.name, specs);
  if (!found) return std::unexpected(Error(found.error()));
  std::vector<std::string> files;
  for (auto& p : found->paths)
    if (!is_lockfile(p)) files.push_back(std::move(p));
  const std::size_t n = files.size();
  if (n > 256) {
    std::string e = regex_escape(q.name);
    std::string pattern =
        "((def|class|fn|fun|func|function|struct|interface|trait|enum|type|typealias|module|const|let|var|val|"
        "object|define)[[:space:]]+(\\([^)]*\\)[[:space:]]*)?[\"']?" +
        e + "([^[:alnum:]_$]|$))|((^|[^[:alnum:]_$.])" + e + "[[:space:]]*[:=][[:space:]]*(function|async|\\())";
    std::unordered_set<std::string> defs;
    if (auto second = git_grep_words(root, {"-E", "-e", pattern}, specs)) defs.insert(second->paths.begin(), second->paths.end());
    std::stable_sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
      return defs.count(a) > defs.count(b);
    });
    files.resize(256);
    record_degradation(*governor, LimitReason::CandidateLimit);
  }
  FragmentIdSet seen;
  std::vector<std::filesystem::path> paths(files.begin(), files.end());
  std::vector<Fragment> parsed_fragments = parse_files_governed(paths, root, {}, seen, nullptr, true, *governor, {});
  std::vector<const Fragment*> defs;
  for (const auto& f : parsed_fragments)
    if (is_definition_kind(f.kind) && f.symbol && *f.symbol == q.qualified) defs.push_back(&f);
  auto source = current_source_snapshot(*governor);
  if (defs.empty()) defs = kotlin_symbol_definitions(parsed_fragments, q, source);
  if (defs.empty()) {
    std::string msg = "no definition of " + q.qualified + " found";
    if (q.path) msg += " in " + *q.path;
    if (n > 256) msg += " (searched 256 of the " + std::to_string(n) + " files naming it)";
    // Files read as text instead of code, grouped by why.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::size_t listed = 0;
    for (const auto& file : files) {
      std::string rel = relative_path_string(root, file);
      if (!code_extensions().count(lowercase_extension(std::string_view(rel)))) continue;
      std::string code;
      const auto* row = language_for_extension(rel);
      if (!row || !tree_sitter_language(row->language)) {
        code = "no_grammar";
      } else if (auto text = read_snapshot_file(source, root, file)) {
        auto status = parse_for_language(rel, *text);
        if (!status || status->kind == ParseStatus::Kind::Clean) continue;
        bool has_def = false;
        for (const auto& f : parsed_fragments)
          if (f.id.path() == file && is_definition_kind(f.kind)) has_def = true;
        code = status->kind == ParseStatus::Kind::Partial || has_def ? "parse_partial" : "parse_failed";
      } else {
        continue;
      }
      std::string label;
      if (auto lang = language_of_file_name(rel)) label = *lang + ": ";
      label += std::string(parse_status_label(code));
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == label; });
      if (g == groups.end()) {
        groups.emplace_back(label, std::vector<std::string>{});
        g = groups.end() - 1;
      }
      g->second.push_back(rel);
      ++listed;
    }
    if (listed > 0) {
      msg += " in the analysed files; " + std::to_string(listed) +
             " file(s) naming it were read as text, so a definition or caller there is not seen: ";
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i) msg += "; ";
        msg += "(" + groups[i].first + ") ";
        const auto& fl = groups[i].second;
        for (std::size_t k = 0; k < fl.size() && k < 4; ++k) {
          if (k) msg += ", ";
          msg += fl[k];
        }
        if (fl.size() > 4) msg += " and " + std::to_string(fl.size() - 4) + " more";
      }
    }
    return std::unexpected(Error(SymbolQueryError{msg, false}));
  }
  ChangeSet cs;
  std::set<std::string> seen_paths;
  for (const Fragment* d : defs) {
    std::string p = relative_path_string(root, d->id.path());
    std::uint32_t s = d->id.start_line();
    std::uint32_t l = d->id.end_line() - s + 1;
    cs.diff_text += "diff --git a/" + p + " b/" + p + "\n--- a/" + p + "\n+++ b/" + p + "\n@@ -" +
                    std::to_string(s) + "," + std::to_string(l) + " +" + std::to_string(s) + "," +
                    std::to_string(l) + " @@\n";
    std::string_view c = *d->content;
    std::size_t pos = 0;
    while (pos < c.size()) {
      auto nl = c.find('\n', pos);
      std::string_view line = c.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      cs.diff_text += "+" + std::string(line) + "\n";
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    ChangedHunk h;
    h.path = d->id.shared_path();
    h.old_start = h.new_start = s;
    h.old_count = h.new_count = l;
    cs.hunks.push_back(std::move(h));
    if (seen_paths.insert(d->id.path()).second) cs.changed_files.push_back(d->id.path());
  }
  cs.pre_phase_ms = std::chrono::duration<double, std::milli>(RunClock::now() - start).count();
  return cs;
}

}  // namespace vornask

// ---------------------------------------------------------------------------
// Prepare, score and select, assemble

namespace vornask {

namespace {

namespace fs = std::filesystem;

double ms_between(RunClock::time_point a, RunClock::time_point b) {
  if (b <= a) return 0.0;
  return std::chrono::duration<double, std::milli>(b - a).count();
}

using TextCache = std::unordered_map<std::string, std::shared_ptr<const std::string>>;

// The texts discovery may read without going to the disk again: for each
// candidate in byte order, until the texts held exceed the run's read budget,
// the file's text when it can be read and is valid UTF-8 (and, in the work
// tree, is within the per-file cap). Work-tree files are read in parallel a batch
// at a time and the budget is applied in path order, so the cache is the one
// a path-by-path loop builds.
TextCache discovery_text_cache(const fs::path& root, std::vector<std::string> sorted, const SnapshotHandle& snapshot) {
  std::sort(sorted.begin(), sorted.end());
  TextCache cache;
  std::uint64_t total = 0;
  if (snapshot) {
    for (const auto& p : sorted) {
      if (total > RUN_SIZE_LIMITS.max_read_file_bytes) break;
      auto text = read_snapshot_file(snapshot, p);
      if (!text || !is_valid_utf8(*text)) continue;
      total += text->size();
      cache.emplace(p, std::make_shared<const std::string>(std::move(*text)));
    }
    return cache;
  }
  constexpr std::size_t kBatch = 256;  // at most this many capped files in flight
  const std::uint64_t max_file = operating_limits().max_file_bytes;
  std::vector<std::optional<std::string>> texts(kBatch);
  for (std::size_t from = 0; from < sorted.size(); from += kBatch) {
    const std::size_t n = std::min(kBatch, sorted.size() - from);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      texts[i].reset();
      TreeFileText t = read_tree_file(root.native(), sorted[from + i], max_file);
      if (t.ok() && is_valid_utf8(t.bytes)) texts[i] = std::move(t.bytes);
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (total > RUN_SIZE_LIMITS.max_read_file_bytes) return cache;
      if (!texts[i]) continue;
      total += texts[i]->size();
      cache.emplace(std::move(sorted[from + i]), std::make_shared<const std::string>(std::move(*texts[i])));
    }
  }
  return cache;
}

std::vector<fs::path> as_paths(const std::vector<std::string>& v) {
  std::vector<fs::path> out;
  out.reserve(v.size());
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

std::uint32_t header_overhead_tokens(const PreparedRun& run) {
  std::string text;
  if (run.commit_message) text += *run.commit_message + "\n";
  for (const auto& f : run.changed_files) text += join_path(run.root, f).string() + "\n";
  for (const auto& f : run.deleted_files) text += f + "\n";
  for (const auto& f : run.lockfile_changes) text += f + "\n";
  for (const auto& f : run.ignored_changes) text += f + "\n";
  for (const auto& r : run.renamed_files) text += r.old_path + " " + r.new_path + "\n";
  std::uint64_t n = static_cast<std::uint64_t>(text_tokens(text)) + 4ull * run.changed_files.size() + 24ull;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFull));
}

Result<PreparedRun> initial_run_state(const fs::path& root, const std::optional<std::string>& base,
                                      const std::vector<std::string>& filters, std::uint64_t timeout,
                                      const GovernorHandle& governor) {
  auto del = deleted_paths(root, base, filters, governor);
  if (!del) return std::unexpected(del.error());
  PreparedRun run;
  run.root = root;
  run.scoring_params = op_params_for_mode(ScoringMode::Ego);
  run.scoring_params.alpha = kDefaultAlpha;
  run.config = effective_config_from_env(run.scoring_params, timeout);
  run.header = resolve_range_commits(root, base);
  run.governor = governor;
  run.deleted_files = std::move(del->deleted);
  run.renamed_files = std::move(del->renamed);
  run.header_overhead = header_overhead_tokens(run);
  return run;
}

std::vector<ChangeEntry> classify_entries(const fs::path& root, const std::vector<std::string>& changed,
                                          const std::vector<ChangedHunk>& hunks,
                                          const std::vector<DiffFileHunks>& runs,
                                          const std::vector<Fragment>& fragments) {
  std::vector<ChangeEntry> out;
  for (auto& c : classify_change(root.string(), changed, hunks, runs, fragments)) {
    out.push_back({c.path, static_cast<std::uint8_t>(c.change_class), std::string(c.reason)});
  }
  return out;
}

// Excerpts of long changed fragments around their changed lines.
ExcerptMap build_excerpts(const std::vector<Fragment>& fragments, const FragmentIdSet& changed,
                          const std::vector<ChangedHunk>& hunks) {
  ExcerptMap out;
  if (hunks.empty()) return out;
  StringMap<std::vector<const ChangedHunk*>> by_path;
  for (const auto& h : hunks) by_path[*h.path].push_back(&h);
  for (const auto& f : fragments) {
    if (!changed.count(f.id)) continue;
    if (f.kind == FragmentKind::Excerpt || is_signature_kind(f.kind)) continue;
    std::uint32_t fs_ = f.id.start_line(), fe = f.id.end_line();
    if (fe - fs_ + 1 < 12) continue;
    auto it = by_path.find(f.id.path());
    if (it == by_path.end()) continue;
    std::optional<std::uint32_t> lo, hi;
    for (const ChangedHunk* h : it->second) {
      std::uint32_t hs, he;
      if (h->new_count != 0) {
        hs = h->new_start;
        he = h->new_start + h->new_count - 1;
      } else {
        hs = h->new_start == 0 && h->old_count != 0 ? 1 : h->new_start;
        he = hs;
      }
      if (he < fs_ || hs > fe) continue;
      std::uint32_t a = std::max(fs_, hs), b = std::min(fe, he);
      lo = lo ? std::min(*lo, a) : a;
      hi = hi ? std::max(*hi, b) : b;
    }
    if (!lo) continue;
    std::uint32_t lo2 = std::max(fs_, *lo >= 3 ? *lo - 3 : 0);
    std::uint32_t hi2 = std::min(fe, *hi + 3);
    std::uint32_t n = hi2 - lo2 + 1;
    if (static_cast<double>(n) > 0.7 * static_cast<double>(fe - fs_ + 1)) continue;
    std::vector<std::string_view> lines;
    {
      std::string_view c = *f.content;
      std::size_t start = 0;
      while (start <= c.size()) {
        auto nl = c.find('\n', start);
        if (nl == std::string_view::npos) {
          if (start < c.size()) lines.push_back(c.substr(start));
          break;
        }
        lines.push_back(c.substr(start, nl - start));
        start = nl + 1;
      }
    }
    std::size_t first = lo2 - fs_;
    if (first >= lines.size()) continue;
    std::string text;
    for (std::size_t i = first; i < lines.size() && i < first + n; ++i) {
      if (i > first) text += "\n";
      text += lines[i];
    }
    if (trim_unicode_white_space(text).empty()) continue;
    Fragment e;
    e.symbol = f.symbol;
    e.id = fragment_id(f.id.shared_path(), lo2, hi2);
    e.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.token_min_len);
    e.content = make_shared_str(std::move(text));
    e.kind = FragmentKind::Excerpt;
    e.token_count = 0;
    out[f.id] = std::move(e);
  }
  for (auto& [id, e] : out) {
    if (e.token_count == 0) e.token_count = estimate_tokens(*e.content) + operating_limits().fragment_token_overhead;
  }
  return out;
}

struct ScoringSetup {
  ScoredRun scoring;
  Needs needs;
  FragmentIdSet changed_ids;
  ExcerptMap excerpts;
  SeedWeights seed_weights;
  double setup_ms = 0;
};

ScoringSetup build_needs_and_scoring(std::vector<Fragment>& fragments, const std::vector<ChangedHunk>& hunks,
                                     const std::string& diff_text, const ScoringParams& params, const fs::path& root,
                                     const GovernorHandle& governor) {
  ScoringSetup s;
  auto t0 = RunClock::now();
  count_fragment_tokens_par(fragments);
  s.changed_ids = fragments_for_hunks(hunks, fragments);
  s.excerpts = build_excerpts(fragments, s.changed_ids, hunks);
  auto parts = split_large_fragments(fragments);
  if (!parts.empty()) {
    count_fragment_tokens_par(parts);
    for (auto& p : parts) fragments.push_back(std::move(p));
  }
  s.setup_ms = ms_between(t0, RunClock::now());
  SeedWeights line_counts = changed_line_weights(hunks, s.changed_ids, fragments, false);
  s.seed_weights = changed_line_weights(hunks, s.changed_ids, fragments, true);
  std::string root_text = root.string();
  ScoringInputs in{fragments, s.changed_ids, hunks, root_text, line_counts, governor};
  s.scoring = make_scorer(params.mode, params)->score(in);
  s.needs = extract_needs(fragments, s.changed_ids, diff_text, root_text);
  if (cap_needs(s.needs, governor->limits().max_needs)) record_degradation(*governor, LimitReason::NeedLimit);
  return s;
}

}  // namespace

std::uint32_t text_tokens(std::string_view text) { return estimate_tokens(text); }

std::vector<std::string> module_stem_keys(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string name = fs::path(p).filename().string();
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (!is_valid_utf8(stem) || stem.size() < 3) continue;
    if (stem == "mod" || stem == "lib" || stem == "main" || stem == "index" || stem == "__init__") continue;
    out.push_back(stem);
  }
  return out;
}

Result<PreparedRun> prepare_run(const std::string& root_dir, const PrepareTarget& target,
                                const std::vector<std::string>& paths, double alpha, std::uint8_t scoring_mode,
                                std::uint64_t timeout_secs, bool include_reverse_reference) {
  auto start = RunClock::now();
  if (auto strict = strict_env_check(); !strict) return std::unexpected(strict.error());
  set_run_timeout_secs(timeout_secs);
  GovernorHandle governor = new_resource_governor(limits_from_env(timeout_secs), timeout_secs);
  GovernorScope installed(governor);

  auto resolved = resolve_repo_root(root_dir, paths);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path root = resolved->root;
  const std::vector<std::string> filters = resolved->filters;
  // The change collection and the candidate walk share one reading of the
  // ignore rules.
  IgnoreRulesScope ignore_rules(root);
  if (!(alpha > 0.0 && alpha < 1.0)) return fail("alpha must be in (0, 1), got " + display_f64(alpha));

  std::optional<std::string> base;
  std::optional<std::string> staged_label;
  Changes changes;
  if (target.kind == PrepareTargetKind::Symbol) {
    auto seeds = resolve_symbol_seeds(root, filters, target.text, start, governor);
    if (!seeds) return std::unexpected(seeds.error());
    changes.full = std::move(*seeds);
  } else {
    std::optional<std::string> range;
    if (!target.text.empty()) range = target.text;
    auto spec = resolve_range_spec(root, range);
    if (!spec) return std::unexpected(Error(spec.error()));
    base = spec->range;
    bool staged = spec->index_tree.has_value();
    if (staged) staged_label = spec->index_tree->tree;
    bool include_untracked = !(base && !spec->from_window && base->find("..") != std::string::npos);
    if (base) {
      if (auto sides = split_range(*base); sides && !sides->head.empty()) {
        store_in_weak_slot(governor, SourceSnapshot::make(root, sides->head));
      }
    }
    auto collected =
        collect_changes(root, base, staged, staged_label, filters, include_untracked, governor, start);
    if (!collected) return std::unexpected(collected.error());
    changes = std::move(*collected);
  }

  if (!changes.full) {
    auto run = initial_run_state(root, base, filters, timeout_secs, governor);
    if (!run) return std::unexpected(run.error());
    NoHunkChanges& nh = changes.none;
    run->change_entries = classify_entries(root, nh.changed_files, {}, {}, {});
    run->changed_files = std::move(nh.changed_files);
    run->untracked_files = std::move(nh.untracked_files);
    run->lockfile_changes = std::move(nh.lockfile_changes);
    run->ignored_changes = std::move(nh.ignored_changes);
    run->policy_excluded_count = nh.policy_excluded_count;
    run->range_text = base;
    run->staged_label = staged_label;
    run->header_overhead = header_overhead_tokens(*run);
    return std::move(*run);
  }
  ChangeSet& cs = *changes.full;

  governor->set_base_label(cs.base_label);
  auto t1 = RunClock::now();
  GitRepo repo = GitRepo::open(root);
  FragmentIdSet seen;
  std::vector<Fragment> fragments =
      parse_files_governed(as_paths(cs.changed_files), root, cs.source_revisions, seen, &repo, true, *governor,
                           cs.hunks);
  std::vector<DiffFileHunks> diff_files;
  {
    StringSet hunk_paths;
    for (const auto& h : cs.hunks) hunk_paths.insert(relative_path_string(root, *h.path));
    for (auto& d : parse_diff_hunks(cs.diff_text)) {
      if (hunk_paths.count(d.path)) diff_files.push_back(std::move(d));
    }
  }
  std::vector<ChangeEntry> entries = classify_entries(root, cs.changed_files, cs.hunks, diff_files, fragments);
  auto t2 = RunClock::now();

  std::vector<std::string> candidates;
  if (!poll_governor(*governor)) {
    record_degradation(*governor, LimitReason::DiscoveryTruncated);
  } else {
    CandidateExclusionSet excluded(cs.changed_files);
    candidates = walk_candidate_files(root, excluded, filters, *governor);
    if (candidates.size() > governor->limits().max_candidate_files) {
      candidates.resize(static_cast<std::size_t>(governor->limits().max_candidate_files));
      record_degradation(*governor, LimitReason::CandidateLimit);
    }
  }
  set_candidate_count(*governor, candidates.size());
  auto t3 = RunClock::now();

  // The run header's commit ids, and the term cache's listing of the files
  // when discovery will run, are asked while the texts are read.
  Aside<ProvenanceInput> header_ids([&] { return resolve_range_commits(root, base); });
  std::shared_ptr<Aside<std::optional<CorpusBlobMap>>> blob_map;
  if (!candidates.empty()) {
    blob_map = std::make_shared<Aside<std::optional<CorpusBlobMap>>>(
        [&root, snapshot = source_text()] { return corpus_blob_map(root.string(), snapshot); });
  }
  // Content cache for discovery, bounded in total and per file.
  TextCache cache = discovery_text_cache(root, candidates, current_source_snapshot(*governor));

  ScoringParams params = op_params_for_mode(static_cast<ScoringMode>(scoring_mode));
  params.alpha = alpha;
  EffectiveConfig config = effective_config_from_env(params, timeout_secs);
  ProvenanceInput header = std::move(header_ids.get());

  StringSet terms = collect_regex_matches(cs.diff_text, TOKEN_LENGTH_LIMITS.identifier_min_len);
  if (commit_signal_enabled()) {
    std::vector<std::string> messages = cs.commit_messages;
    if (messages.empty() && cs.head_revision && !staged_label) {
      std::string m = last_commit_message(root, *cs.head_revision);
      if (!m.empty()) messages.push_back(std::move(m));
    }
    for (const auto& m : messages) {
      auto more = collect_regex_matches(m, TOKEN_LENGTH_LIMITS.identifier_min_len);
      terms.insert(more.begin(), more.end());
    }
  }

  StringMap<std::string> discovered_by;
  std::vector<std::string> discovered;
  if (!candidates.empty()) {
    DiscoveryContext ctx;
    ctx.root = root.string();
    ctx.changed_files = cs.changed_files;
    ctx.candidate_files = candidates;
    ctx.diff_text = cs.diff_text;
    ctx.signal_terms = std::move(terms);
    ctx.text_cache = std::move(cache);
    ctx.source = source_text();
    ctx.corpus_blob_map = [blob_map]() -> const std::optional<CorpusBlobMap>& { return blob_map->get(); };
    EnsembleStrategy ensemble = discovery_strategies(params.bm25_discovery_top_k, include_reverse_reference);
    DiscoveryResult found = ensemble.discover_tagged(ctx);
    discovered = std::move(found.paths);
    for (const auto& t : found.tagged) {
      discovered_by.emplace(relative_path_string(root, t.path), std::string(t.strategy));
    }
  }
  auto t4 = RunClock::now();

  {
    std::vector<ChangedHunk> none;
    auto more = parse_files_governed(as_paths(discovered), root, cs.source_revisions, seen, &repo, false, *governor,
                                     none);
    for (auto& f : more) fragments.push_back(std::move(f));
  }
  auto t5 = RunClock::now();

  ScoringSetup setup = build_needs_and_scoring(fragments, cs.hunks, cs.diff_text, params, root, governor);
  auto t6 = t5 + std::chrono::duration_cast<RunClock::duration>(std::chrono::duration<double, std::milli>(setup.setup_ms));
  auto t7 = RunClock::now();
  if (setup.scoring.graph.statistics.edges_dropped_by_cap > 0) record_degradation(*governor, LimitReason::EdgeLimit);

  PreparedRun run;
  run.root = root;
  run.fragments = std::move(fragments);
  run.graph_build_ms = setup.scoring.graph_build_ms;
  run.scoring = std::move(setup.scoring);
  run.needs = std::move(setup.needs);
  run.changed_ids = std::move(setup.changed_ids);
  run.excerpts = std::move(setup.excerpts);
  run.seed_weights = std::move(setup.seed_weights);
  run.changed_files = std::move(cs.changed_files);
  run.untracked_files = std::move(cs.untracked_files);
  run.deleted_files = std::move(cs.deleted_files);
  run.renamed_files = std::move(cs.renamed_files);
  run.lockfile_changes = std::move(cs.lockfile_changes);
  run.ignored_changes = std::move(cs.ignored_changes);
  run.policy_excluded_count = cs.policy_excluded_count;
  run.source_revisions = std::move(cs.source_revisions);
  run.commit_messages = std::move(cs.commit_messages);
  run.commit_message = std::move(cs.commit_message);
  run.commit_count = cs.commit_count;
  run.change_entries = std::move(entries);
  run.diff_files = std::move(diff_files);
  run.discovered_by = std::move(discovered_by);
  run.config = std::move(config);
  run.header = std::move(header);
  run.scoring_params = params;
  run.range_text = base;
  run.staged_label = staged_label;
  run.governor = governor;
  run.pre_phase_ms = cs.pre_phase_ms;
  run.parse_changed_ms = ms_between(t1, t2);
  run.universe_walk_ms = ms_between(t2, t3);
  run.discovery_ms = ms_between(t3, t4);
  run.parse_discovered_ms = ms_between(t4, t5);
  run.tokenization_ms = setup.setup_ms;
  run.scoring_ms = std::max(0.0, ms_between(t6, t7) - run.graph_build_ms);
  run.header_overhead = header_overhead_tokens(run);
  return run;
}

// --- score and select

namespace {

std::uint8_t tier_of(const ChangeEntry& e) {
  if (e.change_class == 2 || e.change_class == 4) return 3;
  if (e.change_class == 3) return 4;
  if (is_test_path(e.path)) return 1;
  static const std::set<std::string> config = {".yaml", ".yml", ".json", ".toml", ".ini", ".cfg", ".conf",
                                                ".xml",  ".properties", ".md", ".adoc", ".rst", ".txt"};
  if (config.count(lowercase_extension(std::string_view(e.path)))) return 2;
  return 0;
}

bool component_less(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::vector<std::string_view> parts;
    std::string_view v = s;
    std::size_t start = 0;
    while (start <= v.size()) {
      auto p = v.find('/', start);
      if (p == std::string_view::npos) p = v.size();
      if (p > start) parts.push_back(v.substr(start, p - start));
      start = p + 1;
    }
    return parts;
  };
  auto x = split(a), y = split(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

std::optional<Fragment> whole_file_candidate(const PreparedRun& run, const std::string& path, GitRepo* repo) {
  SourceText loaded = load_candidate_source(path, run.root, run.source_revisions, repo, true);
  const SourceText::Text* t = loaded.text();
  if (!t) return std::nullopt;
  std::string text = t->text;
  if (trim_unicode_white_space(text).empty()) return std::nullopt;
  std::size_t lines = line_count(text);
  if (is_generated_file(path, text, run.root.string()) && lines > 30) {
    std::string head;
    std::size_t pos = 0;
    for (int i = 0; i < 30; ++i) {
      auto nl = text.find('\n', pos);
      if (i) head += "\n";
      head += text.substr(pos, nl - pos);
      pos = nl + 1;
    }
    head += "\n# ... [" + std::to_string(lines - 30) + " more lines]";
    text = std::move(head);
    lines = line_count(text);
  }
  Fragment f;
  f.id = fragment_id(std::string_view(path), 1, static_cast<std::uint32_t>(std::max<std::size_t>(lines, 1)));
  f.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.identifier_min_len);
  f.token_count = estimate_tokens(text) + operating_limits().fragment_token_overhead;
  f.content = make_shared_str(std::move(text));
  f.kind = FragmentKind::Chunk;
  return f;
}

PathSet paths_of(const std::optional<FragmentIdSet>& ids) {
  PathSet out;
  if (ids) {
    for (const auto& id : *ids) out.insert(id.path());
  }
  return out;
}

}  // namespace

ScoredSelection score_and_select(const PreparedRun& run, std::optional<std::uint32_t> budget,
                                 std::optional<double> tau) {
  auto start = RunClock::now();
  GovernorScope installed(run.governor);
  ScoredSelection sel;
  sel.requested_budget = budget;
  std::uint32_t b;
  if (budget) {
    b = *budget;
  } else {
    double sum = 0;
    for (const auto& f : run.fragments)
      if (run.changed_ids.count(f.id)) sum += std::min<std::uint32_t>(f.token_count, 1500);
    double x = std::clamp(sum * 3.0, 0.0, 4294967295.0);
    std::uint64_t xi = static_cast<std::uint64_t>(x);
    b = static_cast<std::uint32_t>(std::min<std::uint64_t>(xi, 48000));
    if (xi < 8000) b = 8000;
  }
  sel.budget_tokens = b;

  std::vector<std::string> subjects;
  std::uint64_t total = 0;
  for (const auto& m : run.commit_messages) {
    std::string_view first = std::string_view(m).substr(0, m.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    subjects.emplace_back(trim_unicode_white_space(first));
    total += text_tokens(subjects.back()) + 1;
  }
  std::uint64_t cap = b / 10;
  for (std::size_t i = 0; i < run.commit_messages.size(); ++i) {
    std::string trimmed(trim_unicode_white_space(run.commit_messages[i]));
    if (trimmed == subjects[i]) continue;
    std::int64_t d = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(text_tokens(run.commit_messages[i])) - text_tokens(subjects[i]));
    if (total + static_cast<std::uint64_t>(d) > cap) break;
    total += static_cast<std::uint64_t>(d);
    subjects[i] = trimmed;
  }
  std::string joined;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (i) joined += "\n";
    joined += subjects[i];
  }
  std::int64_t m = text_tokens(joined);
  std::int64_t c = run.commit_message ? text_tokens(*run.commit_message) : 0;
  std::int64_t reserve = std::max<std::int64_t>(0, m - c) + run.header_overhead + 8 * static_cast<std::int64_t>(run.changed_files.size());
  sel.fragment_budget = static_cast<std::uint32_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(b) - reserve));
  sel.commit_messages = std::move(subjects);

  TierMap tiers;
  for (std::size_t i = 0; i < std::min(run.change_entries.size(), run.changed_files.size()); ++i) {
    tiers[run.changed_files[i]] = tier_of(run.change_entries[i]);
  }

  PathSet scope = paths_of(run.scoring.admission.strong_admitted);
  PathSet extra = paths_of(run.scoring.admission.weighted_admitted);
  SelectionInputs in;
  in.root = run.root.string();
  in.fragments = &run.fragments;
  in.candidates = &run.scoring.candidates;
  in.graph = &run.scoring.graph;
  in.relevance = &run.scoring.scores;
  in.scope_paths = run.scoring.admission.strong_admitted ? &scope : nullptr;
  in.extra_scope_paths = run.scoring.admission.weighted_admitted ? &extra : nullptr;
  in.changed_ids = &run.changed_ids;
  in.needs = &run.needs;
  in.excerpts = &run.excerpts;
  in.tiers = &tiers;
  in.line_weights = &run.seed_weights;
  in.tau = tau;
  in.budget = sel.fragment_budget;
  in.boltzmann = run.scoring_params.boltzmann_objective;
  SelectionOutcome out = run_selection(in);
  sel.fragments = std::move(out.fragments);
  sel.core_ids = std::move(out.core_ids);
  sel.greedy_iters = out.greedy_iters;
  sel.stopping_certificate = out.stopping_certificate;
  sel.tau = out.tau;
  sel.file_admission = out.scoped;
  std::uint64_t used = 0;
  for (const auto& f : sel.fragments) used += f.token_count;
  std::uint64_t remaining = used >= sel.fragment_budget ? 0 : sel.fragment_budget - used;

  // ensure_changed: one fragment for every changed file the selection missed.
  {
    std::optional<GitRepo> repo;
    repo.emplace(GitRepo::open(run.root));
    auto phase_start = RunClock::now();
    StringSet selected_paths;
    for (const auto& f : sel.fragments) selected_paths.insert(f.id.path());
    std::vector<std::string> missing;
    for (const auto& p : run.changed_files)
      if (!selected_paths.count(p)) missing.push_back(p);
    std::stable_sort(missing.begin(), missing.end(), component_less);
    StringMap<std::vector<Fragment>> groups;
    StringSet missing_set(missing.begin(), missing.end());
    for (const auto& f : run.fragments)
      if (missing_set.count(f.id.path())) groups[f.id.path()].push_back(f);
    for (const auto& [id, f] : run.excerpts)
      if (missing_set.count(f.id.path())) groups[f.id.path()].push_back(f);
    FragmentIdSet taken;
    for (const auto& f : sel.fragments) taken.insert(f.id);
    IntervalIndex index;
    for (const auto& f : sel.fragments) insert_fragment_id(index, f.id);
    for (const auto& path : missing) {
      std::vector<Fragment> cands;
      if (auto g = groups.find(path); g != groups.end() && !g->second.empty()) {
        cands = g->second;
      } else if (auto w = whole_file_candidate(run, path, repo ? &*repo : nullptr)) {
        cands.push_back(std::move(*w));
      } else {
        continue;
      }
      auto key = [&](const Fragment& f) {
        if (run.changed_ids.count(f.id)) return 0;
        if (f.kind == FragmentKind::Excerpt || sel.core_ids.count(f.id)) return 1;
        return 2;
      };
      std::stable_sort(cands.begin(), cands.end(), [&](const Fragment& a, const Fragment& b) {
        int ka = key(a), kb = key(b);
        if (ka != kb) return ka < kb;
        return a.token_count < b.token_count;
      });
      const Fragment* pick = nullptr;
      for (const auto& f : cands) {
        if (f.token_count == 0 || f.token_count > remaining) continue;
        if (!taken.empty() && taken.count(f.id)) continue;
        pick = &f;
        break;
      }
      if (!pick) continue;
      if (overlaps(index, pick->id.path(), pick->id.start_line(), pick->id.end_line())) continue;
      remaining = remaining > pick->token_count ? remaining - pick->token_count : 0;
      taken.insert(pick->id);
      insert_fragment_id(index, pick->id);
      sel.fragments.push_back(*pick);
    }
    repo.reset();
    // Set at all is enough: an empty or undecodable value still asks for the trace.
    if (std::getenv("VORNASK_TRACE_BUILDERS") != nullptr) {
      std::fprintf(stderr, "selection ensure_changed: %.1fs\n", ms_between(phase_start, RunClock::now()) / 1000.0);
    }
  }

  if (auto dump = provenance_dump_path()) {
    ProvenanceDumpInput in2;
    in2.root = run.root;
    in2.candidates = &run.scoring.candidates;
    in2.relevance = &run.scoring.scores;
    in2.changed_ids = &run.changed_ids;
    in2.graph = &run.scoring.graph;
    in2.discovered_by = &run.discovered_by;
    (void)write_provenance_dump(in2, sel.fragments, *dump);
  }
  for (const auto& f : sel.fragments)
    if (f.kind == FragmentKind::Excerpt) sel.core_ids.insert(f.id);

  if (!run.fragments.empty()) {
    StringSet all_paths, chosen;
    for (const auto& f : run.fragments) all_paths.insert(f.id.path());
    for (const auto& f : sel.fragments) chosen.insert(f.id.path());
    for (const auto& p : run.changed_files) {
      if (all_paths.count(p) && !chosen.count(p)) {
        sel.limit_reasons = {LimitReason::EvidenceBudgetExceeded};
        break;
      }
    }
  }
  sel.elapsed_ms = ms_between(start, RunClock::now());
  return sel;
}

// --- assemble

StringSet changed_files_without_fragments(const fs::path& root, const std::vector<std::string>& changed,
                                          const std::vector<Fragment>& fragments) {
  StringSet paths;
  for (const auto& f : fragments) paths.insert(f.id.path());
  StringSet out;
  for (const auto& c : changed)
    if (!paths.count(c)) out.insert(relative_path_string(root, c));
  return out;
}

RelevanceContext document_file_lists(const PreparedRun& run, const std::vector<Fragment>& selected) {
  RelevanceContext ctx;
  ctx.root = run.root.string();
  ctx.names = module_stem_keys(run.changed_files);
  ctx.source = run.governor ? current_source_snapshot(*run.governor) : nullptr;
  for (const auto& c : run.changed_files) ctx.paths.insert(relative_path_string(run.root, c));
  for (const auto& f : selected) ctx.paths.insert(relative_path_string(run.root, f.id.path()));
  return ctx;
}

bool file_imports_name(const RelevanceContext& ctx, std::string_view path) {
  if (ctx.paths.count(std::string(path))) return true;
  if (ctx.names.empty()) return false;
  if (!code_extensions().count(lowercase_extension(std::string_view(path)))) return false;
  auto text = read_snapshot_file(ctx.source, ctx.root, join_path(ctx.root, std::string(path)));
  if (!text) return false;
  std::string t = utf8_lossy(*text);
  std::string_view v = t;
  std::size_t start = 0;
  while (start <= v.size()) {
    auto nl = v.find('\n', start);
    if (nl == std::string_view::npos) nl = v.size();
    std::string_view line = v.substr(start, nl - start);
    start = nl + 1;
    line = trim_unicode_white_space_front(line);
    bool import = line.starts_with("import ") || line.starts_with("from ") || line.starts_with("use ") ||
                  line.starts_with("mod ") || line.starts_with("#include") || line.starts_with("require");
    if (!import) continue;
    std::size_t k = 0;
    std::string word;
    auto flush = [&]() {
      bool hit = !word.empty() && std::find(ctx.names.begin(), ctx.names.end(), word) != ctx.names.end();
      word.clear();
      return hit;
    };
    while (k < line.size()) {
      std::size_t before = k;
      char32_t cp = static_cast<char32_t>(next_code_point_or_replacement(line, k));
      // Letters and every kind of number (a superscript digit included) keep a word going.
      const auto c = static_cast<UChar32>(cp);
      if (cp == '_' || u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0) {
        word.append(line.substr(before, k - before));
      } else if (flush()) {
        return true;
      }
    }
    if (flush()) return true;
  }
  return false;
}

namespace {

std::uint64_t peak_rss_bytes() {
  struct rusage u {};
  if (getrusage(RUSAGE_SELF, &u) == 0 && u.ru_maxrss > 0) return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
  return 0;
}

ChangeListing listing_of(const PreparedRun& run, std::vector<std::string> messages) {
  ChangeListing l;
  l.commit_message = run.commit_message;
  l.commit_messages = std::move(messages);
  l.commit_count = run.commit_count.value_or(0);
  for (const auto& c : run.changed_files) l.changed_files.push_back(relative_path_string(run.root, c));
  for (const auto& e : run.change_entries) l.change_entries.emplace_back(e.path, e.change_class);
  for (const auto& d : run.deleted_files) l.deleted_files.push_back(relative_path_string(run.root, d));
  for (const auto& r : run.renamed_files) l.renamed_files.push_back({r.old_path, r.new_path});
  l.lockfile_changes = run.lockfile_changes;
  l.ignored_changes = run.ignored_changes;
  l.policy_excluded_count = run.policy_excluded_count;
  l.no_fragment_paths = changed_files_without_fragments(run.root, run.changed_files, run.fragments);
  return l;
}

// The run status; a run that recorded nothing is "complete" with its counters.
RunStatus run_status(const ResourceGovernor& governor, std::span<const LimitReason> extra, const PathFilter& keep) {
  if (auto s = degradation_status(governor, extra, keep)) return std::move(*s);
  RunStatus s;
  s.status = "complete";
  s.counters = governor_counters(governor);
  return s;
}

PathFilter relevance_filter(RelevanceContext ctx) {
  auto shared = std::make_shared<RelevanceContext>(std::move(ctx));
  return [shared](std::string_view p) { return file_imports_name(*shared, p); };
}

}  // namespace

RunResult assemble_context(const PreparedRun& run, std::optional<std::uint32_t> budget, std::optional<double> tau,
                           bool no_content) {
  ScoredSelection sel = score_and_select(run, budget, tau);
  RunDiagnostics d;
  d.pre_phase_ms = run.pre_phase_ms;
  d.parse_changed_ms = run.parse_changed_ms;
  d.universe_walk_ms = run.universe_walk_ms;
  d.discovery_ms = run.discovery_ms;
  d.parse_discovered_ms = run.parse_discovered_ms;
  d.tokenization_ms = run.tokenization_ms;
  d.graph_build_ms = run.graph_build_ms;
  d.scoring_ms = run.scoring_ms;
  d.selection_ms = sel.elapsed_ms;
  d.scoring_selection_ms = d.graph_build_ms + d.scoring_ms + d.selection_ms;
  d.total_ms = d.pre_phase_ms + d.parse_changed_ms + d.universe_walk_ms + d.discovery_ms + d.parse_discovered_ms +
               d.tokenization_ms + d.graph_build_ms + d.scoring_ms + d.selection_ms;
  for (const auto& e : run.scoring.graph.statistics.edge_emissions_by_category) {
    d.edge_emissions_by_category.push_back({std::string(edge_category_name(e.category)), e.raw, e.deduped});
  }
  d.candidate_count = run.scoring.candidates.size();
  d.edge_count = run.scoring.graph.edge_count();
  d.greedy_iters = sel.greedy_iters;
  const auto& st = run.scoring.graph.statistics;
  d.edges_before_cap = st.edges_before_cap;
  d.edges_dropped_by_cap = st.edges_dropped_by_cap;
  d.nodes_capped = st.nodes_capped;
  d.max_out_edges_per_node = st.max_out_edges_per_node;
  d.ppr_forward_pushes = run.scoring.forward_pushes;
  d.ppr_backward_pushes = run.scoring.reverse_pushes;
  d.stopping_certificate = sel.stopping_certificate;
  d.peak_rss_bytes = peak_rss_bytes();
  d.ppr_truncated = run.scoring.truncated;

  RunResult result = build_context_document(run.root, sel.fragments, no_content, run.changed_ids, sel.core_ids,
                                            run.scoring.scores, listing_of(run, sel.commit_messages));
  SelectionSummary summary;
  summary.budget_tokens = sel.budget_tokens;
  summary.budget_requested = sel.requested_budget;
  summary.tau = sel.tau;
  summary.gate = sel.file_admission ? "admission" : "none";
  result.provenance = provenance_header(run.config, run.header, summary);
  std::vector<LimitReason> reasons = sel.limit_reasons;
  if (result.document.redactions && result.document.redactions->count > 0) {
    reasons.push_back(LimitReason::SanitizationRedaction);
  }
  result.coverage = run_status(*run.governor, reasons, relevance_filter(document_file_lists(run, sel.fragments)));
  result.diagnostics = std::move(d);
  return result;
}

RunResult assemble_empty_context(const PreparedRun& run) {
  std::vector<std::string> messages = run.commit_messages;
  RunResult result = build_context_document(run.root, {}, false, {}, {}, {}, listing_of(run, messages));
  result.provenance = provenance_header(run.config, run.header, std::nullopt);
  std::vector<LimitReason> reasons;
  if (result.document.redactions && result.document.redactions->count > 0) {
    reasons.push_back(LimitReason::SanitizationRedaction);
  }
  result.coverage = run_status(*run.governor, reasons, relevance_filter(document_file_lists(run, {})));
  result.diagnostics.reset();
  return result;
}

}  // namespace vornask

// ---------------------------------------------------------------------------
// Entry points

namespace vornask {

namespace {

namespace fs = std::filesystem;

// The full road: every fragment of the changed files, no scoring.
Result<RunResult> direct_context(const ContextRequest& r) {
  set_run_timeout_secs(r.timeout_secs);
  auto resolved = resolve_repo_root(r.root_dir, r.paths);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path root = resolved->root;
  const auto& filters = resolved->filters;
  std::optional<std::string> range;
  if (!r.diff_range.empty()) range = r.diff_range;
  auto spec = resolve_range_spec(root, range);
  if (!spec) return std::unexpected(Error(spec.error()));
  std::optional<std::string> base = spec->range;
  bool include_untracked = !base || spec->from_window || base->find("..") == std::string::npos;
  GovernorHandle governor = new_resource_governor(limits_from_env(r.timeout_secs), r.timeout_secs);
  GovernorScope installed(governor);
  auto staged_label = spec->index_tree ? std::optional<std::string>(spec->index_tree->tree) : std::nullopt;
  if (base) {
    if (auto sides = split_range(*base); sides && !sides->head.empty()) {
      store_in_weak_slot(governor, SourceSnapshot::make(root, sides->head));
    }
  }
  // The same collection and filters as a scored run, so a withheld file is
  // never parsed or rendered here either.
  auto collected = collect_changes(root, base, spec->index_tree.has_value(), staged_label, filters,
                                   include_untracked, governor, RunClock::now());
  if (!collected) return std::unexpected(collected.error());
  PreparedRun run;
  run.root = root;
  run.governor = governor;
  if (!collected->full) {
    auto del = deleted_paths(root, base, filters, governor);
    if (!del) return std::unexpected(del.error());
    run.deleted_files = std::move(del->deleted);
    run.renamed_files = std::move(del->renamed);
    run.changed_files = std::move(collected->none.changed_files);
    run.lockfile_changes = std::move(collected->none.lockfile_changes);
    run.ignored_changes = std::move(collected->none.ignored_changes);
    run.policy_excluded_count = collected->none.policy_excluded_count;
    run.change_entries = classify_entries(root, run.changed_files, {}, {}, {});
    RunResult result = build_context_document(root, {}, r.no_content, {}, {}, {}, listing_of(run, {}));
    result.coverage = run_status(*governor, {}, relevance_filter(document_file_lists(run, {})));
    return result;
  }
  ChangeSet& cs = *collected->full;
  GitRepo repo = GitRepo::open(root);
  FragmentIdSet seen;
  std::vector<Fragment> fragments =
      parse_files_governed(as_paths(cs.changed_files), root, cs.source_revisions, seen, &repo, true, *governor,
                           cs.hunks);
  count_fragment_tokens_par(fragments);
  auto parts = split_large_fragments(fragments);
  count_fragment_tokens_par(parts);
  for (auto& p : parts) fragments.push_back(std::move(p));
  FragmentIdSet changed = fragments_for_hunks(cs.hunks, fragments);
  // Stable: two fragments of one file may start on the same line, and the
  // document must list them in the same order on every run.
  std::stable_sort(fragments.begin(), fragments.end(), [](const Fragment& a, const Fragment& b) {
    if (a.id.path() != b.id.path()) return a.id.path() < b.id.path();
    return a.id.start_line() < b.id.start_line();
  });
  run.fragments = fragments;
  run.changed_files = cs.changed_files;
  run.deleted_files = cs.deleted_files;
  run.renamed_files = cs.renamed_files;
  run.lockfile_changes = cs.lockfile_changes;
  run.ignored_changes = cs.ignored_changes;
  run.policy_excluded_count = cs.policy_excluded_count;
  run.commit_message = cs.commit_message;
  std::vector<DiffFileHunks> diff_files;
  {
    StringSet hunk_paths;
    for (const auto& h : cs.hunks) hunk_paths.insert(relative_path_string(root, *h.path));
    for (auto& d : parse_diff_hunks(cs.diff_text))
      if (hunk_paths.count(d.path)) diff_files.push_back(std::move(d));
  }
  run.change_entries = classify_entries(root, cs.changed_files, cs.hunks, diff_files, fragments);
  RunResult result = build_context_document(root, fragments, r.no_content, changed, {}, {}, listing_of(run, {}));
  std::vector<LimitReason> reasons;
  if (result.document.redactions && result.document.redactions->count > 0) {
    reasons.push_back(LimitReason::SanitizationRedaction);
  }
  result.coverage = run_status(*governor, reasons, relevance_filter(document_file_lists(run, fragments)));
  return result;
}

}  // namespace

Result<RunResult> run_context(const ContextRequest& r) {
  if (r.full) return direct_context(r);
  if (auto t = check_tau(r.tau); !t) return std::unexpected(t.error());
  auto run = prepare_run(r.root_dir, PrepareTarget{PrepareTargetKind::Range, r.diff_range}, r.paths, r.alpha,
                         r.scoring_mode, r.timeout_secs, false);
  if (!run) return std::unexpected(run.error());
  if (run->fragments.empty()) return assemble_empty_context(*run);
  return assemble_context(*run, r.budget_tokens, r.tau, r.no_content);
}

Result<std::shared_ptr<const PreparedRun>> compute_scored_state(const std::string& root_dir,
                                                                const std::string& diff_range, double alpha,
                                                                std::uint8_t scoring_mode,
                                                                std::uint64_t timeout_secs) {
  auto run = prepare_run(root_dir, PrepareTarget{PrepareTargetKind::Range, diff_range}, {}, alpha, scoring_mode,
                         timeout_secs, false);
  if (!run) return std::unexpected(run.error());
  return std::shared_ptr<const PreparedRun>(std::make_shared<PreparedRun>(std::move(*run)));
}

Result<RunResult> reselect(const PreparedRun& run, std::optional<std::uint32_t> budget_tokens,
                           std::optional<double> tau, bool no_content) {
  if (auto t = check_tau(tau); !t) return std::unexpected(t.error());
  if (run.fragments.empty()) return assemble_empty_context(run);
  return assemble_context(run, budget_tokens, tau, no_content);
}

}  // namespace vornask

// ---------------------------------------------------------------------------
// Symbols the uncommitted change touches

namespace vornask {

namespace {

// A part of a definition too large for one fragment is labelled with the
// definition's name and its first line ("handle[57]"); a search names the
// definition itself.
std::string_view definition_name_of(const Fragment& f) {
  std::string_view name = *f.symbol;
  if (f.kind != FragmentKind::Chunk || !name.ends_with(']')) return name;
  auto open = name.rfind('[');
  if (open == std::string_view::npos || open == 0 || open + 2 == name.size()) return name;
  for (std::size_t i = open + 1; i + 1 < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return name;
  return name.substr(0, open);
}

}  // namespace

std::vector<std::string> changed_symbols_since_head(const std::string& root_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::canonical(root_dir, ec);
  if (ec) return {};
  auto listed = changed_and_untracked_files(root, std::string("HEAD"), {}, true, nullptr);
  if (!listed) return {};
  std::vector<std::string> files;
  for (const auto& h : listed->hunks) files.push_back(*h.path);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  GovernorHandle governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  FragmentIdSet seen;
  std::vector<fs::path> paths(files.begin(), files.end());
  std::vector<Fragment> fragments = parse_files_governed(paths, root, {}, seen, nullptr, true, *governor, listed->hunks);
  StringMap<std::vector<const Fragment*>> by_path;
  for (const auto& f : fragments) by_path[f.id.path()].push_back(&f);
  std::set<std::string> names;
  for (const auto& h : listed->hunks) {
    // A removal at the top of a file reports new start 0; it touches line 1.
    const ChangedLineRange range = hunk_line_range(*h.path, h.new_start, h.new_count, h.old_count);
    const std::uint32_t s = range.start_line, e = range.end_line;
    auto it = by_path.find(*h.path);
    if (it == by_path.end()) continue;
    std::vector<const Fragment*> over;
    for (const auto* f : it->second)
      if (f->id.start_line() <= e && f->id.end_line() >= s) over.push_back(f);
    for (const auto* f : over) {
      bool contains_other = false;
      for (const auto* g : over) {
        if (g == f) continue;
        if (g->id.start_line() >= f->id.start_line() && g->id.end_line() <= f->id.end_line()) {
          contains_other = true;
          break;
        }
      }
      if (!contains_other && f->symbol) names.insert(std::string(definition_name_of(*f)));
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace vornask
