// Grep and tree listings.
#include "git/git.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "git/internal.hpp"

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Grep and tree listings

PatternArgs::~PatternArgs() {
  // Deleting the temporary pattern file is tied to this object's lifetime. The error_code overload
  // of remove keeps a failed delete from throwing out of the destructor.
  if (file_) {
    std::error_code ec;
    fs::remove(*file_, ec);
  }
}

PatternArgs& PatternArgs::operator=(PatternArgs&& other) noexcept {
  if (this != &other) {
    // The file held so far must go first: once file_ is overwritten, nothing would remember its
    // path and it would stay on disk.
    if (file_) {
      std::error_code ec;
      fs::remove(*file_, ec);
    }
    args_ = std::move(other.args_);
    file_ = std::move(other.file_);
    // A moved-from optional still counts as engaged, so without the reset the other object's
    // destructor would go on to call remove for a path it no longer owns.
    other.file_.reset();
  }
  return *this;
}

// Patterns travel in a file when one can be created, and as -e pairs otherwise. Empty patterns are
// skipped because an empty pattern matches every line.
PatternArgs grep_pattern_args(const std::vector<std::string>& patterns) {
  std::string joined;
  std::vector<std::string> kept;
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    // Testing kept rather than the loop position avoids blank lines in the file: {"", "a", "",
    // "b"} joins to "a\nb".
    if (!kept.empty()) joined += '\n';
    joined += p;
    kept.push_back(p);
  }
  if (auto file = create_temp_file(joined)) return PatternArgs({"-f", utf8_lossy(file->string())}, *file);
  std::vector<std::string> args;
  for (const auto& p : kept) {
    args.push_back("-e");
    args.push_back(p);
  }
  return PatternArgs(std::move(args), std::nullopt);
}

std::vector<GrepMatch> parse_grep_output(std::string_view out, const std::optional<std::string>& tree) {
  std::string prefix = tree ? *tree + ":" : std::string();
  std::vector<GrepMatch> matches;
  for_each_line(out, [&](std::string_view line) {
    auto z1 = line.find('\0');
    if (z1 == std::string_view::npos) return;
    auto z2 = line.find('\0', z1 + 1);
    if (z2 == std::string_view::npos) return;
    std::string_view path = line.substr(0, z1);
    if (!prefix.empty() && path.starts_with(prefix)) path.remove_prefix(prefix.size());
    auto n = parse_u32(line.substr(z1 + 1, z2 - z1 - 1));
    if (!n) return;
    matches.push_back(GrepMatch{std::string(path), *n, std::string(line.substr(z2 + 1))});
  });
  return matches;
}

namespace {

// Sorted, unique paths of a listing and the withheld ones among them.
std::vector<std::string> withheld_of(const fs::path& root, std::vector<std::string> paths) {
  // unique only collapses neighbouring duplicates, so the sort has to come first. Working on a
  // by-value copy leaves the caller's order alone.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return withheld_paths_among(root, paths);
}

}  // namespace

// The tree given here only strips the path prefix; it must be the one already present in args.
// Withheld paths are matched by exact text, so they are looked up after that stripping.
GitResult<GrepResult> git_grep(const fs::path& root, const std::vector<std::string>& args,
                               const std::optional<std::string>& tree) {
  auto out = run_git_output(root, args);
  if (!out) return std::unexpected(out.error());
  GrepResult result;
  result.matches = parse_grep_output(*out, tree);
  std::vector<std::string> paths;
  for (const auto& m : result.matches) paths.push_back(m.path);
  result.withheld = withheld_of(root, std::move(paths));
  if (!result.withheld.empty()) {
    std::unordered_set<std::string> drop(result.withheld.begin(), result.withheld.end());
    std::erase_if(result.matches, [&](const GrepMatch& m) { return drop.contains(m.path); });
  }
  return result;
}

GitResult<GrepResult> git_grep_fixed(const fs::path& root, const std::vector<std::string>& patterns,
                                     const std::optional<std::string>& tree) {
  if (patterns.empty()) return GrepResult{};
  // git grep takes no --end-of-options before a tree here: a tree text that
  // could read as an option never reaches it.
  if (tree)
    if (auto v = validate_rev_arg(*tree); !v) return std::unexpected(v.error());
  // This must stay in scope until git_grep returns, since its destructor deletes the file that -f
  // names.
  PatternArgs pargs = grep_pattern_args(patterns);
  // -n and -z produce the number and NUL separators that parse_grep_output depends on; -F takes
  // the patterns literally.
  std::vector<std::string> args = {"grep", "-n", "-z", "-I", "-F"};
  args.insert(args.end(), pargs.args().begin(), pargs.args().end());
  if (tree) args.push_back(*tree);
  return git_grep(root, args, tree);
}

GitResult<WordGrepResult> git_grep_words(const fs::path& root, const std::vector<std::string>& extra,
                                         const std::vector<std::string>& filters) {
  std::vector<std::string> args = {"grep", "--untracked", "-l", "-z", "-I"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!filters.empty()) {
    if (auto v = validate_pathspecs(filters); !v) return std::unexpected(v.error());
    args.push_back("--");
    args.insert(args.end(), filters.begin(), filters.end());
  }
  auto out = run_git_output(root, args);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> kept;
  for (auto& part : split_nul_records(*out))
    if (next_plain_relative_path(part)) kept.push_back(std::move(part));
  WordGrepResult result;
  // kept is copied here because the loop below still needs it, in git's order. Both lists hold
  // root-relative paths, and root is joined on only after the withheld ones are dropped.
  result.withheld = withheld_of(root, kept);
  std::unordered_set<std::string> drop(result.withheld.begin(), result.withheld.end());
  for (const auto& k : kept)
    if (!drop.contains(k)) result.paths.push_back(join_root(root, k));
  return result;
}

GitResult<WordGrepResult> git_grep_fixed_word(const fs::path& root, std::string_view word,
                                              const std::vector<std::string>& filters) {
  // Passing the word behind -e keeps one with a leading dash from being read as an option.
  return git_grep_words(root, {"-w", "-F", "-e", std::string(word)}, filters);
}

GitResult<std::vector<std::string>> git_untracked_files(const fs::path& root,
                                                        const std::vector<std::string>& pathspecs) {
  std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z"};
  if (!pathspecs.empty()) {
    // After the "--", git reads the remaining arguments as paths, not options.
    args.push_back("--");
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  }
  return run_git_lines_listing_work_tree(root, args);
}

// Splits "100644 blob ab12 42\tsrc/a.c" into mode, object id, size 42 and path. Only the first tab
// separates, so later tabs stay in the path.
std::optional<LsTreeRecord> parse_ls_tree_record(std::string_view record) {
  auto tab = record.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view meta = record.substr(0, tab);
  std::string_view fields[4];
  std::size_t count = 0, i = 0;
  while (i < meta.size() && count < 4) {
    while (i < meta.size() && is_ascii_space(meta[i])) ++i;
    std::size_t j = i;
    while (j < meta.size() && !is_ascii_space(meta[j])) ++j;
    if (j > i) fields[count++] = meta.substr(i, j - i);
    i = j;
  }
  // The size column is optional, hence three fields are enough. Trees and submodule commits are
  // turned away here.
  if (count < 3 || fields[1] != "blob") return std::nullopt;
  LsTreeRecord out{fields[0], fields[2], std::nullopt, record.substr(tab + 1)};
  if (count == 4) {
    std::uint64_t size = 0;
    auto [p, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), size);
    // The whole field must be digits: "12x" stops early and leaves size unset, while the record
    // itself is still returned.
    if (ec == std::errc() && p == fields[3].data() + fields[3].size()) out.size = size;
  }
  return out;
}

std::optional<LsTreeEntry> next_ls_tree_entry(std::string_view record, const fs::path& root) {
  auto r = parse_ls_tree_record(record);
  // A record without a size is dropped, so the listing has to include the size column to yield
  // entries.
  if (!r || r->link() || !r->size) return std::nullopt;
  return LsTreeEntry{join_root(root, r->path), std::string(r->object_id), *r->size};
}

}  // namespace vornask
