#include "pipeline/changes.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/prepare.hpp"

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
#include "edges/base.hpp"
#include "lang/extension_sets.hpp"
#include "intake/facts/kotlin.hpp"
#include "lang/fragmentation.hpp"
#include "lang/languages.hpp"
#include "intake/parsers/tree_sitter_strategy.hpp"
#include "lang/test_paths.hpp"
#include "render/provenance.hpp"
#include "intake/signatures.hpp"
#include "lang/tokens.hpp"
#include "lang/sanitize.hpp"
#include "base/types.hpp"
#include "git/similarity.hpp"
#include "edges/mod.hpp"
#include "rank/graph.hpp"
#include "rank/ppr.hpp"
#include "select/select.hpp"

namespace vornask {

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
  // A check cut short by the deadline or a cancel has said so through its
  // wait; it read nothing wrongly, so it is no failed read too.
  if (a.failed && !a.interruption)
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

// A path git prints as it is, unquoted, so a patch section written for it
// reads back as git's own would.
bool plain_patch_path(std::string_view path) {
  return !path.empty() && std::none_of(path.begin(), path.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c >= 0x7f || c == '"' || c == '\\';
  });
}

// A tracked file deleted in the working tree and an untracked file that holds
// its text are one file moved, which git sees as a rename only once both are
// staged. Pairs them by git's similarity rule and makes each pair a rename of
// the listing: the deletion and the untracked file leave it, their hunks
// become the edit from the old text to the new, and the returned patch
// sections stand for it in the diff text.
std::string pair_moved_files(const fs::path& root, const std::string& base, NameStatusListing& listing,
                             std::vector<ChangedHunk>& hunks, std::vector<std::string>& untracked,
                             std::uint64_t max_bytes) {
  std::vector<std::string> gone, fresh;
  for (const auto& d : listing.deleted)
    if (auto r = rel_under_root(root, d); r && plain_patch_path(*r) && !is_secret_file_name(*r)) gone.push_back(d);
  std::sort(gone.begin(), gone.end());
  for (const auto& u : untracked)
    if (auto r = rel_under_root(root, u); r && plain_patch_path(*r)) fresh.push_back(u);
  // Past git's own rename limit the texts are not even read: a change of
  // that many deletions and new files is left as git lists it.
  if (gone.empty() || fresh.empty() || gone.size() > RENAME_LIMIT * RENAME_LIMIT / fresh.size()) return {};
  GitRepo repo = GitRepo::open(root);
  std::vector<std::string> old_bytes(gone.size()), new_bytes(fresh.size());
  std::vector<RenameSide> removed, added;
  for (std::size_t i = 0; i < gone.size(); ++i) {
    if (auto blob = repo.read_blob(base, rel_text(root, gone[i])); blob && blob->size() <= max_bytes)
      old_bytes[i] = std::move(*blob);
    removed.push_back({gone[i], old_bytes[i]});
  }
  for (std::size_t j = 0; j < fresh.size(); ++j) {
    TreeFileText read = read_tree_file(root.native(), rel_text(root, fresh[j]), max_bytes);
    if (read.ok() && !read.symlink) new_bytes[j] = std::move(read.bytes);
    added.push_back({fresh[j], new_bytes[j]});
  }
  std::string patches;
  std::unordered_set<std::string> paired_paths;
  std::vector<ChangedHunk> moved_hunks;
  for (const auto& [i, j] : pair_renames(removed, added)) {
    const std::string old_rel = rel_text(root, gone[i]), new_rel = rel_text(root, fresh[j]);
    const std::uint32_t score = old_bytes[i] == new_bytes[j] ? RENAME_MAX_SCORE
                                                              : rename_similarity(old_bytes[i], new_bytes[j]);
    LineDiff diff = diff_lines(old_bytes[i], new_bytes[j]);
    auto path = std::make_shared<const std::string>(fresh[j]);
    for (const LineHunk& h : diff.hunks)
      moved_hunks.push_back(ChangedHunk{path, h.new_start, h.new_count, h.old_start, h.old_count});
    patches += "diff --git a/" + old_rel + " b/" + new_rel + "\nsimilarity index " +
               std::to_string(std::uint64_t{score} * 100 / RENAME_MAX_SCORE) + "%\nrename from " + old_rel +
               "\nrename to " + new_rel + "\n";
    if (!diff.patch_body.empty()) patches += "--- a/" + old_rel + "\n+++ b/" + new_rel + "\n" + diff.patch_body;
    listing.deleted.erase(gone[i]);
    std::erase(listing.names, gone[i]);
    listing.names.push_back(fresh[j]);
    listing.renames.push_back(RenamePair{old_rel, new_rel});
    std::erase(untracked, fresh[j]);
    paired_paths.insert(gone[i]);
    paired_paths.insert(fresh[j]);
  }
  if (paired_paths.empty()) return {};
  std::erase_if(hunks, [&](const ChangedHunk& h) { return paired_paths.contains(*h.path); });
  hunks.insert(hunks.end(), std::make_move_iterator(moved_hunks.begin()), std::make_move_iterator(moved_hunks.end()));
  return patches;
}

// The patch without the sections of the files `pair_moved_files` made
// renames of, which git listed as deletions.
std::string without_deleted_sections(const std::string& patch, const std::vector<RenamePair>& renames) {
  std::unordered_set<std::string> headers;
  for (const auto& r : renames) headers.insert("diff --git a/" + r.old_path + " b/" + r.old_path);
  std::string out;
  bool dropping = false;
  for (std::size_t start = 0; start < patch.size();) {
    const auto nl = patch.find('\n', start);
    const std::size_t end = nl == std::string::npos ? patch.size() : nl + 1;
    const std::string_view line(patch.data() + start, end - start);
    if (line.starts_with("diff ")) dropping = headers.contains(std::string(trim_unicode_white_space_back(line)));
    if (!dropping) out.append(line);
    start = end;
  }
  return out;
}

}  // namespace

bool absorb_deadline(const GitError& e, const GovernorHandle& governor) {
  return e.kind() == GitError::Kind::Timeout && absorb_interrupt(e, governor);
}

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
  for (std::string_view raw : split_lines_keep_last(text)) {
    std::string_view line = trim_unicode_white_space(raw);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

Result<HunksAndUntracked> changed_and_untracked_files(const fs::path& root, const std::optional<std::string>& base,
                                                      const std::vector<std::string>& filters, bool include_untracked,
                                                      const GovernorHandle& governor, const KnownHunks& known_hunks) {
  HunksAndUntracked out;
  auto filters_ok = validate_pathspecs(filters);
  // The untracked listing runs beside the hunk listing; its answer is taken
  // only once the hunks are in, as if it had run after them.
  std::optional<Aside<GitResult<std::vector<std::string>>>> others;
  if (include_untracked && filters_ok) others.emplace([&root, &filters] { return git_untracked_files(root, filters); });
  std::optional<std::vector<ChangedHunk>> known = known_hunks ? known_hunks() : std::nullopt;
  auto hunks = known ? GitResult<std::vector<ChangedHunk>>(std::move(*known)) : git_diff_unified0(root, base, filters);
  if (!hunks) {
    if (absorb_deadline(hunks.error(), governor)) return out;
    return std::unexpected(Error(hunks.error()));
  }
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

void add_moved_files(const fs::path& root, const std::vector<RenamePair>& moved, std::vector<std::string>& deleted,
                     std::vector<RenamePair>& renamed) {
  for (const RenamePair& r : moved) {
    if (std::erase_if(deleted, [&](const std::string& d) { return rel_text(root, d) == r.old_path; }) == 0) continue;
    renamed.push_back(r);
  }
}

Result<DeletedAndRenamed> deleted_paths(const fs::path& root, const std::optional<std::string>& base,
                                        const std::vector<std::string>& filters, const GovernorHandle& governor) {
  auto listing = deleted_and_renamed_or_absorbed(git_diff_name_status(root, base, filters), governor);
  if (!listing) return std::unexpected(listing.error());
  return withhold_deleted_and_renamed(root, std::move(*listing), nullptr);
}

namespace {

// One file's section of the patch costs every later stage (query terms,
// needs, change classification) in proportion to its changed lines, so a
// section whose lines pass the changed-file size limit keeps only its headers
// and hunk headers, and the file is recorded as too large, as its parse is.
// The walk polls the governor; once the run must stop, the remaining
// sections keep their headers only.
std::string bounded_patch(std::string patch, std::uint64_t limit, ResourceGovernor& governor) {
  if (patch.size() <= limit) return patch;
  constexpr std::size_t kPollLines = 4096;
  auto is_body = [](std::string_view line) {
    return !line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == ' ' || line[0] == '\\');
  };
  std::string out;
  const std::string_view text = patch;
  std::size_t hunks = 0;  // where the current file's first hunk header is in `out`
  std::uint64_t body = 0;
  bool in_hunk = false, over = false, stopped = false;
  std::optional<std::string> path;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    if (++lines % kPollLines == 0 && !stopped) stopped = !poll_governor(governor);
    if (line.starts_with("diff ")) {
      hunks = std::string::npos;
      body = 0;
      in_hunk = over = false;
      path.reset();
    } else if (line.starts_with("@@")) {
      if (!in_hunk) hunks = out.size();
      in_hunk = true;
    } else if (!in_hunk) {
      std::string_view header = line.substr(0, line.find_first_of("\r\n"));
      if (header.starts_with("+++ ") || header.starts_with("--- ")) {
        if (auto p = diff_header_path(header.substr(4), header[0] == '+' ? "b/" : "a/")) path = std::move(p);
      }
    } else if (is_body(line)) {
      if (over || stopped) continue;
      body += line.size();
      if (body > limit) {
        over = true;
        // Take back the lines already kept for this file; its headers and
        // hunk headers stay.
        std::string kept = out.substr(hunks);
        out.resize(hunks);
        std::string_view k = kept;
        for (std::size_t at = 0; at < k.size();) {
          std::size_t e = k.find('\n', at);
          e = e == std::string_view::npos ? k.size() : e + 1;
          if (k.substr(at, 2) == "@@") out.append(k.substr(at, e - at));
          at = e;
        }
        if (path) record_file_degradation(governor, LimitReason::FileTooLarge, *path);
        continue;
      }
    }
    out.append(line);
  }
  return out;
}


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

  // The history answers are optional and independent of the rest:
  // they need the range alone, so they are asked beside the diffs, and taken
  // where the change set is completed, only when the change has hunks. They
  // record nothing, so a change without hunks merely does not read them.
  std::optional<RangeSides> sides = base ? split_range(*base) : std::nullopt;
  std::optional<RangeSides> message_range;
  bool head_message = false;
  if (!staged && sides) {
    head_message = !sides->head.empty();
    message_range = sides;
  } else if (!staged && base) {
    message_range = RangeSides{*base, "HEAD"};
  }
  // A head message is asked only with its range, whose head it is.
  std::optional<Aside<RangeHistory>> history;
  if (message_range) history.emplace([&] { return git_range_history(root, *message_range, head_message); });

  // Where the diff renames nothing, the zero-context listing's hunks are
  // read off the patch, which the run needs anyway: one git child fewer.
  // The name listing says whether it renames; the patch whether it copies.
  auto hunks_of_patch = [&]() -> std::optional<std::vector<ChangedHunk>> {
    const GitResult<NameStatusListing>& names = listing.get();
    if (!names || !names->renames.empty()) return std::nullopt;
    const GitResult<std::string>& text = patch.get();
    if (!text) return std::nullopt;
    return unified0_hunks_of_patch(*text, root);
  };
  auto listed = changed_and_untracked_files(root, base, filters, include_untracked, governor, hunks_of_patch);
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
  GitResult<NameStatusListing> names_listing = listing.get();
  std::string moved_patches;
  std::vector<RenamePair> moved;
  if (include_untracked && base && names_listing && !names_listing->deleted.empty() && !untracked.empty()) {
    const std::size_t renames_before = names_listing->renames.size();
    moved_patches = pair_moved_files(root, *base, *names_listing, hunks, untracked,
                                     governor ? governor->limits().max_changed_file_bytes : UINT64_MAX);
    moved.assign(names_listing->renames.begin() + static_cast<std::ptrdiff_t>(renames_before),
                 names_listing->renames.end());
  }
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
    result.none.moved_files = moved;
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
    } else if (!ignored.interruption) {
      // A path an interrupted check never judged is left out unnamed, but
      // not counted as withheld: the run's limits say why it is missing.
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
  if (!diff_text && !absorb_deadline(diff_text.error(), governor)) return std::unexpected(Error(diff_text.error()));
  auto names = listed_names(names_listing, untracked);
  if (!names) {
    if (!absorb_deadline(names.error(), governor)) return std::unexpected(Error(names.error()));
    // Without the listing, the files with hunks are the changed files.
    std::vector<std::string> with_hunks;
    std::unordered_set<std::string> named;
    for (const auto& h : hunks)
      if (named.insert(*h.path).second) with_hunks.push_back(*h.path);
    for (const auto& u : untracked)
      if (named.insert(u).second) with_hunks.push_back(u);
    names = std::move(with_hunks);
  }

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
  DeletedAndRenamed dr_listing = names_listing ? deleted_and_renamed_of(*names_listing) : DeletedAndRenamed{};
  auto dr = deleted_and_renamed_paths(root, dr_listing);
  auto del = withhold_deleted_and_renamed(root, std::move(dr_listing), &ignored.plain);
  // Names without a hunk were asked too, so a withheld file never slips in
  // through the name listing.
  cs.changed_files = filter_names(root, *names, dr, ignored.listed);
  cs.hunks = std::move(hunks);
  if (diff_text && !moved.empty()) *diff_text = without_deleted_sections(*diff_text, moved) + moved_patches;
  cs.diff_text = diff_text ? bounded_patch(std::move(*diff_text), governor->limits().max_changed_file_bytes, *governor)
                           : std::string();
  cs.untracked_files = std::move(untracked);
  cs.deleted_files = std::move(del.deleted);
  cs.renamed_files = std::move(del.renamed);

  if (sides) {
    cs.source_revisions.push_back(sides->head);
    if (sides->base != sides->head) cs.source_revisions.push_back(sides->base);
  }
  if (staged) {
    cs.head_revision = staged_label;
  } else if (sides) {
    cs.head_revision = sides->head;
  }
  if (message_range) {
    RangeHistory& h = history->get();
    if (head_message) cs.commit_message = first_nonempty_line(h.head_message);
    if (h.count > 0) cs.commit_count = h.count;
    cs.commit_messages = std::move(h.messages);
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
      if (auto p = repo_path_checked(root, unquote_git_path(line.substr(10)))) return p;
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
    IgnoreAnswers ignored = check_ignored_paths_both(root->root, rels);
    // An empty text here would read as an empty range; a query stopped by a
    // cancel or the time-out is that, not a failure of the rules.
    if (ignored.interruption) return std::unexpected(Error(*ignored.interruption));
    if (ignored.failed) return std::unexpected(Error(GitError::command_failed("the ignore query failed: withheld paths could not be determined")));
    withheld.insert(ignored.listed.begin(), ignored.listed.end());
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

