// Diff listings: hunks, renames, changed and deleted names, and their parsers.
#include "git/git.hpp"

#include <cstring>

#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/tree_file.hpp"
#include "git/internal.hpp"

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Diff listings

namespace {

// Keeps a user's git configuration from changing what the parsers see: parse_diff_file_header
// looks for exactly these prefixes, colour codes would hide the starts of lines, and inter-hunk
// context would join neighbouring hunks.
const std::vector<std::string>& base_diff_flags() {
  static const std::vector<std::string> flags = {"--no-textconv",    "--no-ext-diff",    "--no-color",
                                                 "--src-prefix=a/",  "--dst-prefix=b/",  "--inter-hunk-context=0"};
  return flags;
}

// Groups 1 and 2 are the old start and count, 3 and 4 the new. A missing count means 1: "@@ -5
// +7,2 @@" is one old line at 5 and two new lines at 7.
const Regex& hunk_header_re() {
  static const Regex re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  return re;
}

// Without two revisions a diff compares with the working tree.
bool diff_reads_work_tree(const std::optional<std::string>& range) { return !range || !split_range(*range); }

GitResult<std::string> run_diff_text(const fs::path& root, const std::vector<std::string>& extra,
                                     const std::optional<std::string>& range, const std::vector<std::string>& filters) {
  auto args = git_diff_command(extra, range, filters);
  if (!args) return std::unexpected(args.error());
  return diff_reads_work_tree(range) ? run_git_on_work_tree(root, *args) : run_git(root, *args);
}

// A -z listing of names, its bytes kept as they are.
GitResult<std::string> run_diff_names(const fs::path& root, const std::vector<std::string>& extra,
                                      const std::optional<std::string>& range, const std::vector<std::string>& filters) {
  auto args = git_diff_command(extra, range, filters);
  if (!args) return std::unexpected(args.error());
  return diff_reads_work_tree(range) ? run_git_bytes_on_work_tree(root, *args) : run_git_bytes(root, *args);
}

GitResult<std::vector<std::string>> run_diff_lines(const fs::path& root, const std::vector<std::string>& extra,
                                                   const std::optional<std::string>& range,
                                                   const std::vector<std::string>& filters) {
  auto args = git_diff_command(extra, range, filters);
  if (!args) return std::unexpected(args.error());
  return diff_reads_work_tree(range) ? run_git_lines_on_work_tree(root, *args) : run_git_lines(root, *args);
}

}  // namespace

// Builds the arguments without running git, and fails on a range or filter that does not pass its
// check. Range "main..dev" with filter "src" gives diff, the base flags, `extra`,
// --end-of-options, main..dev, --, src; options must stay ahead of --end-of-options.
GitResult<std::vector<std::string>> git_diff_command(const std::vector<std::string>& extra,
                                                     const std::optional<std::string>& range,
                                                     const std::vector<std::string>& filters) {
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), base_diff_flags().begin(), base_diff_flags().end());
  args.insert(args.end(), extra.begin(), extra.end());
  if (range) {
    if (!is_range_arg(trim_unicode_white_space(*range))) return std::unexpected(GitError::invalid_range(*range));
    // Marked on both sides: a name that is no revision fails instead of
    // being read as an option or as a path to diff.
    args.push_back("--end-of-options");
    args.push_back(*range);
  }
  if (!filters.empty()) {
    if (auto v = validate_pathspecs(filters); !v) return std::unexpected(v.error());
    args.push_back("--");
    args.insert(args.end(), filters.begin(), filters.end());
  } else if (range) {
    args.push_back("--");
  }
  return args;
}

bool detail::is_range_arg(std::string_view t) {
  // Refused before the separator is looked for, so a relative path such as "../lib" is not split
  // at its dots as if it were a range.
  if (!t.empty() && (t[0] == '.' || t[0] == '/')) return false;
  if (!range_arg_re().is_match(t)) return false;
  // The longer separator is tried first because it contains the shorter: split at "..", "a...b"
  // would give "a" and ".b".
  std::string_view sep = t.find("...") != std::string_view::npos ? "..." : "..";
  std::size_t i = 0;
  // Running up to and including size() visits an empty last piece too. "main.." gives "main" and
  // an empty piece, which is accepted as a side left out; text without a separator is one piece.
  while (i <= t.size()) {
    auto j = t.find(sep, i);
    if (j == std::string_view::npos) j = t.size();
    auto piece = t.substr(i, j - i);
    if (!piece.empty() && !validate_rev_arg(piece)) return false;
    i = j + sep.size();
  }
  return true;
}

std::optional<std::string> repo_path_checked(const fs::path& root, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return std::nullopt;
  std::size_t i = 0;
  while (i <= rel.size()) {
    auto j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    // Whole segments are compared, so "src/../x" is refused while a file named "a..b" is accepted.
    if (rel.substr(i, j - i) == "..") return std::nullopt;
    i = j + 1;
  }
  // Taken as listed, never resolved: a link is reported under its own name,
  // and what it points to is never a reason to read or drop it. Nothing
  // lies beyond a link to a directory.
  std::string joined = join_root(root, rel);
  if (tree_path_crosses_link(root.native(), joined)) return std::nullopt;
  return joined;
}

// Undoes git's C-style quoting of names. Text without a quote at both ends is returned unchanged,
// so callers may pass either form.
std::string unquote_git_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string_view in = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(in.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      ++i;
      continue;
    }
    char n = in[i + 1];
    const char* simple = "\"\\abfnrtv";
    // Matched to `simple` by position, so both must change together. strchr also finds the
    // string's closing NUL, whose position lies past the end of this array; the n != '\0' test
    // below excludes it.
    const char values[] = {0x22, 0x5C, 0x07, 0x08, 0x0C, 0x0A, 0x0D, 0x09, 0x0B};
    if (const char* p = std::strchr(simple, n); p && n != '\0') {
      out += values[p - simple];
      i += 2;
    } else if (i + 3 < in.size() && octal(in[i + 1]) && octal(in[i + 2]) && octal(in[i + 3])) {
      // Git writes bytes outside ASCII this way: \303 is 3*64 + 0*8 + 3 = 195, the byte 0xC3. A
      // UTF-8 character of two bytes comes as two such escapes and is put together again in `out`.
      int v = (in[i + 1] - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0');
      out += static_cast<char>(v & 0xFF);
      i += 4;
    } else {
      out += '\\';
      ++i;
    }
  }
  return out;
}

std::optional<DiffFileHeader> parse_diff_file_header(std::string_view line, const fs::path& root) {
  // A header without a path says that this side has no file, as for an added or deleted one. That
  // differs from nullopt, which means the line gives no header to use.
  if (line.starts_with("--- /dev/null")) return DiffFileHeader{DiffSide::Old, std::nullopt};
  if (line.starts_with("+++ /dev/null")) return DiffFileHeader{DiffSide::New, std::nullopt};
  // Git ends the line with one tab when the name holds a space; a tab of the
  // name itself would have been quoted. Any other white space is the name's.
  if (line.ends_with('\t')) line.remove_suffix(1);
  std::string candidate;
  DiffSide side;
  if (line.starts_with("--- a/") || line.starts_with("+++ b/")) {
    side = line[0] == '-' ? DiffSide::Old : DiffSide::New;
    candidate = std::string(line.substr(6));
  } else if (line.starts_with("--- \"a/") || line.starts_with("+++ \"b/")) {
    side = line[0] == '-' ? DiffSide::Old : DiffSide::New;
    // The quotes are kept for unquote_git_path, and the prefix goes afterwards because it stands
    // inside them: "b/x y" in quotes becomes b/x y and then x y.
    candidate = unquote_git_path(line.substr(4));
    std::string_view prefix = side == DiffSide::Old ? "a/" : "b/";
    if (candidate.starts_with(prefix)) candidate.erase(0, 2);
  } else {
    return std::nullopt;
  }
  auto checked = repo_path_checked(root, candidate);
  // A refused path looks to callers like a line that is no header, so that side's path stays as it
  // was.
  if (!checked) return std::nullopt;
  return DiffFileHeader{side, std::move(*checked)};
}

namespace {

// The file a diff's hunks are about, as the lines before them name it.
struct DiffFilePaths {
  std::optional<std::string> old_path, new_path;
  std::shared_ptr<const std::string> shared;  // the current record path, shared by its hunks

  // Takes a header line of either side; false for any other line.
  bool take_header(std::string_view line, const fs::path& root) {
    auto h = parse_diff_file_header(line, root);
    if (!h) return false;
    (h->side == DiffSide::Old ? old_path : new_path) = std::move(h->path);
    shared.reset();
    return true;
  }
  // Takes a file's first line or a header; false for any other line.
  bool take(std::string_view line, const fs::path& root) {
    if (line.starts_with("diff --git ")) {
      // Both sides are forgotten at a new file. A file that shows no usable header would otherwise
      // have its hunks recorded under the name of the file before it.
      old_path.reset();
      new_path.reset();
      shared.reset();
      return true;
    }
    return take_header(line, root);
  }
  bool known() const { return old_path || new_path; }
  // The path the hunks read now are recorded under: the new side's, else the old's.
  const std::shared_ptr<const std::string>& record_path() {
    // Call only when known() holds; with neither path set this would read an empty optional. A
    // deleted file has no new path and is recorded under its old one.
    if (!shared) shared = std::make_shared<const std::string>(new_path ? *new_path : *old_path);
    return shared;
  }
};

}  // namespace

std::vector<ChangedHunk> parse_unified0(std::string_view diff, const fs::path& root) {
  std::vector<ChangedHunk> hunks;
  DiffFilePaths file;
  for_each_line(diff, [&](std::string_view line) {
    if (file.take(line, root)) return;
    if (!line.starts_with("@@ ")) return;
    auto c = hunk_header_re().captures(line);
    if (!c) return;
    if (!file.known()) return;
    auto os = parse_u32(c->str(1));
    auto oc = c->matched(2) ? parse_u32(c->str(2)) : std::optional<std::uint32_t>(1);
    auto ns = parse_u32(c->str(3));
    auto nc = c->matched(4) ? parse_u32(c->str(4)) : std::optional<std::uint32_t>(1);
    if (!os || !oc || !ns || !nc) return;
    hunks.push_back(ChangedHunk{file.record_path(), *ns, *nc, *os, *oc});
  });
  return hunks;
}

// Rebuilds zero-context hunks from a patch with context. Under "@@ -10,3 +10,4 @@", the lines "
// a", "-b", "+c", "+d", " e" move both sides to 11 at " a"; the run then counts one old and two
// new lines, giving old 11,1 and new 11,2. The result is nullopt when the patch cannot be followed
// exactly, never a partial list.
std::optional<std::vector<ChangedHunk>> unified0_hunks_of_patch(std::string_view patch, const fs::path& root) {
  // Outside the hunks the lines are read as parse_unified0 reads them. A
  // changed line is one of the zero-context diff's lines too, and where it
  // reads as a file header, parse_unified0 takes it for one: so is it here,
  // after its run's hunk, which the zero-context diff heads before it.
  std::vector<ChangedHunk> hunks;
  DiffFilePaths file;
  // The _left counts are the lines the current hunk still owes on each side, the _next values the
  // numbers of the lines to come. Both _left at 0 means outside a hunk.
  std::uint32_t old_left = 0, new_left = 0, old_next = 0, new_next = 0;
  // An index, because push_back may move the hunks.
  std::optional<std::size_t> run;  // the hunk of the run of changed lines being read
  bool listed = true;
  // A run without a line on one side starts, in the zero-context header,
  // at that side's line before it.
  auto end_run = [&] {
    if (!run) return;
    ChangedHunk& h = hunks[*run];
    if (h.old_count == 0) --h.old_start;
    if (h.new_count == 0) --h.new_start;
    run.reset();
  };
  // Kept apart from `run` for runs with no known file. If a changed line in such a run reads as a
  // header, the file becomes known, but no hunk may open until the next run: the zero-context
  // header stood before that line and was skipped.
  bool changed_run = false;  // inside a run, whether or not it has a hunk
  for_each_line(patch, [&](std::string_view line) {
    if (!listed) return;
    if (old_left > 0 || new_left > 0) {
      const char c = line.empty() ? ' ' : line[0];
      // The note about a missing final newline belongs to the line before it and uses up no count.
      if (c == '\\') return;
      if (c == '-' || c == '+') {
        // More removed or added lines than the hunk header announced: the counts cannot be relied
        // on, so the whole patch is given up.
        if (c == '-' ? old_left == 0 : new_left == 0) {
          listed = false;
          return;
        }
        if (!changed_run) {
          changed_run = true;
          if (file.known()) {
            hunks.push_back(ChangedHunk{file.record_path(), new_next, 0, old_next, 0});
            run = hunks.size() - 1;
          }
        }
        if (c == '-') {
          --old_left;
          ++old_next;
          if (run) ++hunks[*run].old_count;
        } else {
          --new_left;
          ++new_next;
          if (run) ++hunks[*run].new_count;
        }
        // A removed line "-- a/x" stands in the patch as "--- a/x". It is counted first and read
        // as a header second, so it affects later runs and not its own.
        file.take_header(line, root);
        return;
      }
      if (c != ' ' || old_left == 0 || new_left == 0) {
        listed = false;
        return;
      }
      end_run();
      changed_run = false;
      --old_left;
      --new_left;
      ++old_next;
      ++new_next;
      return;
    }
    end_run();
    changed_run = false;
    // One rename or copy record gives up the whole patch, with the hunks gathered so far.
    if (line.starts_with("rename from ") || line.starts_with("copy from ")) {
      listed = false;
      return;
    }
    if (file.take(line, root)) return;
    if (!line.starts_with("@@ ")) return;
    auto c = hunk_header_re().captures(line);
    // parse_unified0 skips such a line, but here the counts are needed to tell content from
    // headers, so the patch is given up.
    if (!c) {
      listed = false;
      return;
    }
    const std::uint32_t os = parse_u32(c->str(1)).value_or(UINT32_MAX);
    const std::uint32_t oc = c->matched(2) ? parse_u32(c->str(2)).value_or(UINT32_MAX) : 1;
    const std::uint32_t ns = parse_u32(c->str(3)).value_or(UINT32_MAX);
    const std::uint32_t nc = c->matched(4) ? parse_u32(c->str(4)).value_or(UINT32_MAX) : 1;
    // UINT32_MAX stands for a number that could not be read. Refusing it also keeps the additions
    // of 1 below from overflowing. A hunk with no lines on either side is refused too.
    if (os == UINT32_MAX || oc == UINT32_MAX || ns == UINT32_MAX || nc == UINT32_MAX || (oc == 0 && nc == 0)) {
      listed = false;
      return;
    }
    old_left = oc;
    new_left = nc;
    // A side without lines names the line before the hunk.
    old_next = oc > 0 ? os : os + 1;
    new_next = nc > 0 ? ns : ns + 1;
  });
  // Counts left over mean that the patch stops inside a hunk.
  if (!listed || old_left > 0 || new_left > 0) return std::nullopt;
  // A patch may end on a changed line, which leaves its run open and its starts not yet adjusted.
  end_run();
  return hunks;
}

// Each record is three NUL-ended fields, such as "R087", old name, new name. Other fields are
// passed over one at a time until one starts with 'R'; a record with a missing or empty name is
// dropped but still skipped as three.
std::vector<RenamePair> parse_rename_records(std::string_view out) {
  const std::vector<std::string_view> parts = split_at_char(out, '\0');
  std::vector<RenamePair> pairs;
  for (std::size_t i = 0; i < parts.size();) {
    if (!parts[i].empty() && parts[i][0] == 'R') {
      if (i + 2 < parts.size() && !parts[i + 1].empty() && !parts[i + 2].empty())
        pairs.push_back(RenamePair{std::string(parts[i + 1]), std::string(parts[i + 2])});
      i += 3;
    } else {
      ++i;
    }
  }
  return pairs;
}

// Only a test: the collapsed form is thrown away, and callers join the name as git listed it.
bool next_plain_relative_path(std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return false;
  return collapse_dot_segments(rel, DotDotAtTop::Refuse).has_value();
}

GitResult<std::vector<ChangedHunk>> git_diff_unified0(const fs::path& root, const std::optional<std::string>& range,
                                                      const std::vector<std::string>& filters) {
  // With -M a renamed file shows only its edited lines, not a full removal and a full addition.
  auto text = run_diff_text(root, {"--unified=0", "-M"}, range, filters);
  if (!text) return std::unexpected(text.error());
  return parse_unified0(*text, root);
}

GitResult<std::string> git_diff_unified3(const fs::path& root, const std::optional<std::string>& range,
                                         const std::vector<std::string>& filters) {
  return run_diff_text(root, {"--unified=3"}, range, filters);
}

GitResult<std::vector<RenamePair>> git_diff_renames(const fs::path& root, const std::optional<std::string>& range,
                                                    const std::vector<std::string>& filters) {
  auto text = run_diff_names(root, {"--diff-filter=R", "--name-status", "-M", "-z"}, range, filters);
  if (!text) return std::unexpected(text.error());
  return parse_rename_records(*text);
}

GitResult<std::vector<RenamePair>> renamed_path_pairs(const fs::path& root, const std::optional<std::string>& range,
                                                      const std::vector<std::string>& filters) {
  return git_diff_renames(root, range, filters);
}

GitResult<std::unordered_set<std::string>> renamed_paths_under_root(const fs::path& root,
                                                                    const std::optional<std::string>& range,
                                                                    const std::vector<std::string>& filters) {
  auto pairs = git_diff_renames(root, range, filters);
  if (!pairs) return std::unexpected(pairs.error());
  std::unordered_set<std::string> out;
  for (const auto& p : *pairs) {
    std::string joined = join_root(root, p.old_path);
    auto canon = canonical_or_none(joined);
    // A name with no canonical form, as an old name may be once its file has moved, is kept as the
    // plain join, so the set can hold both forms.
    out.insert(canon ? canon->string() : joined);
  }
  return out;
}

GitResult<std::vector<std::string>> git_diff_name_only(const fs::path& root, const std::optional<std::string>& range,
                                                       const std::vector<std::string>& filters) {
  auto recs = run_diff_lines(root, {"--name-only", "-M", "-z"}, range, filters);
  if (!recs) return std::unexpected(recs.error());
  std::vector<std::string> out;
  for (const auto& r : *recs)
    if (next_plain_relative_path(r)) out.push_back(join_root(root, r));
  return out;
}

// Reads one or two names after each status field. "M", a.c, "R100", b.c, c.c lists a.c and c.c as
// names and b.c to c.c as a rename. A deleted file goes into both `names` and `deleted`.
NameStatusListing parse_name_status(std::string_view out, const fs::path& root) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= out.size()) {
    auto z = out.find('\0', start);
    if (z == std::string_view::npos) z = out.size();
    parts.push_back(out.substr(start, z - start));
    start = z + 1;
  }
  NameStatusListing listing;
  auto add_name = [&](std::string_view rel) {
    if (!rel.empty() && next_plain_relative_path(rel)) listing.names.push_back(join_root(root, rel));
  };
  for (std::size_t i = 0; i < parts.size();) {
    std::string_view status = parts[i];
    // The NUL that ends the output leaves an empty last part, which is no status.
    if (status.empty()) {
      ++i;
      continue;
    }
    if (status[0] == 'R' || status[0] == 'C') {
      std::string_view from = i + 1 < parts.size() ? parts[i + 1] : std::string_view();
      std::string_view to = i + 2 < parts.size() ? parts[i + 2] : std::string_view();
      // A rename or copy is listed under its new side.
      add_name(to);
      // Rename pairs stay relative to the repository as git gave them, while `names` and `deleted`
      // are joined to the root.
      if (status[0] == 'R' && i + 2 < parts.size() && !from.empty() && !to.empty())
        listing.renames.push_back(RenamePair{std::string(from), std::string(to)});
      i += 3;
      continue;
    }
    std::string_view path = i + 1 < parts.size() ? parts[i + 1] : std::string_view();
    add_name(path);
    if (status[0] == 'D' && !path.empty() && next_plain_relative_path(path)) listing.deleted.insert(join_root(root, path));
    i += 2;
  }
  return listing;
}

GitResult<NameStatusListing> git_diff_name_status(const fs::path& root, const std::optional<std::string>& range,
                                                  const std::vector<std::string>& filters) {
  // One git run gives the names, deletions and renames together, all from the same state of the
  // tree.
  auto text = run_diff_names(root, {"--name-status", "-M", "-z"}, range, filters);
  if (!text) return std::unexpected(text.error());
  return parse_name_status(*text, root);
}

GitResult<std::unordered_set<std::string>> git_diff_deleted(const fs::path& root,
                                                            const std::optional<std::string>& range,
                                                            const std::vector<std::string>& filters) {
  // -M pairs a moved file's old name with its new one, so the old name is not listed as deleted.
  auto recs = run_diff_lines(root, {"--diff-filter=D", "--name-only", "-M", "-z"}, range, filters);
  if (!recs) return std::unexpected(recs.error());
  std::unordered_set<std::string> out;
  for (const auto& r : *recs)
    if (next_plain_relative_path(r)) out.insert(join_root(root, r));
  return out;
}

}  // namespace vornask
