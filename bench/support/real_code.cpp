/*
 * Builds scratch git repositories of real source code for the benchmarks to run on. Files are
 * copied from trees installed on the machine and committed, then a few of them, picked by a fixed
 * stride over a sorted list, get an inserted function and, where a line matches, one altered line.
 * make_changed_python_repo leaves these edits uncommitted in the working tree, while
 * make_package_repo commits them under a fixed identity and fixed dates. A package that is not
 * installed comes back as a message; a failed git command ends the process.
 */
#include "support/real_code.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "base/text.hpp"
#include "git/git.hpp"

namespace vornask::bench {

namespace fs = std::filesystem;

// Returns how many files were really copied; a file that fails to copy is passed over and not
// counted.
std::size_t copy_tree(const fs::path& from, const fs::path& to, std::string_view ext, int max_depth) {
  std::size_t copied = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The constructor and increment(ec) report errors through ec instead of throwing, and both set
    // it afresh, so errors left by the file calls in the body do not end the walk.
    if (ec) break;
    // Direct children have depth 0. With max_depth 2, a/b/x.h is still copied, but the directory
    // a/b/c is not entered.
    if (it.depth() >= max_depth) it.disable_recursion_pending();
    const fs::path& p = it->path();
    const std::string s = p.string();
    // The whole path is searched, so files anywhere below such a directory are left out even
    // though the walk still goes through it.
    if (s.find("site-packages") != std::string::npos || s.find("dist-packages") != std::string::npos ||
        s.find("__pycache__") != std::string::npos)
      continue;
    // The link test is needed as well, because is_regular_file follows links and would accept a
    // link to a file.
    if (it->is_symlink(ec) || !it->is_regular_file(ec) || p.extension() != ext) continue;
    fs::path dest = to / fs::relative(p, from);
    fs::create_directories(dest.parent_path(), ec);
    if (fs::copy_file(p, dest, fs::copy_options::overwrite_existing, ec)) ++copied;
  }
  return copied;
}

namespace {

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void must_git(const fs::path& root, const std::vector<std::string>& args) {
  // The message names the git subcommand from the first argument, so args must not be empty.
  if (auto r = run_git(root, args); !r) die("git " + args.front() + " failed: " + r.error().display());
}

// Inserts a new function after the first third of a Python file and rewrites
// one existing line, so each touched file has an added and a modified hunk.
void touch_python(const fs::path& file, int n) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  in.close();
  if (lines.empty()) lines.emplace_back();
  const std::size_t at = lines.size() / 3;
  std::vector<std::string> added = {"",
                                    "def _bench_helper_" + std::to_string(n) + "(value, scale=2):",
                                    "    \"\"\"Scaled copy of value, clamped to zero.\"\"\"",
                                    "    result = value * scale",
                                    "    return result if result > 0 else 0",
                                    ""};
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  // The search starts at two thirds of the lengthened file. With 30 lines, six are inserted at
  // index 10 and the search begins at index 24, beyond the new function. If no line matches, the
  // file gets only the insertion.
  for (std::size_t i = (lines.size() * 2) / 3; i < lines.size(); ++i) {
    if (lines[i].find("return ") != std::string::npos) {
      lines[i] += "  # adjusted";
      break;
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) out << l << '\n';
}

}  // namespace

ChangedRepo make_changed_python_repo(std::string_view name) {
  ChangedRepo repo(ScratchDir(std::string(name) + "-bench"));
  const fs::path& root = repo.root();
  repo.files += copy_tree("/usr/lib/python3.11", root / "python", ".py", 8);
  repo.files += copy_tree("/usr/include", root / "include", ".h", 2);
  // Checked before any git work, so a machine with hardly any installed source stops here instead
  // of producing timings on a tiny repository.
  if (repo.files < 1000) die("too few source files on this machine (" + std::to_string(repo.files) + ")");
  must_git(root, {"init", "-q"});
  // Identity and signing are set in the repository itself, so the commit does not depend on the
  // user having a name configured or a signing key at hand.
  must_git(root, {"config", "user.name", "bench"});
  must_git(root, {"config", "user.email", "bench@example.com"});
  must_git(root, {"config", "commit.gpgsign", "false"});
  must_git(root, {"add", "-A"});
  // This commit holds the untouched files; the edits made below stay uncommitted on top of it.
  must_git(root, {"commit", "-q", "-m", "import"});

  // A dozen Python files spread over the tree, picked by a fixed stride, small
  // enough that no file-size limit hides their change.
  std::vector<std::string> py;
  for (auto& e : fs::recursive_directory_iterator(root / "python"))
    if (e.is_regular_file() && e.path().extension() == ".py" && e.file_size() > 2000 && e.file_size() < 60000)
      py.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order; sorting makes the pick depend on the file names
  // alone.
  std::sort(py.begin(), py.end());
  if (py.size() < 12) die("too few Python files to change");
  // The check above keeps the stride at 1 or more. With 1000 files it is 83, and the picks run
  // from index 0 to 913.
  const std::size_t stride = py.size() / 12;
  for (int i = 0; i < 12; ++i) {
    repo.touched.push_back(py[static_cast<std::size_t>(i) * stride]);
    touch_python(root / repo.touched.back(), i);
  }
  return repo;
}

namespace {

// What scripts/golden leaves out when it copies a tree.
constexpr std::uintmax_t kGoldenMaxFile = 400'000;
bool golden_skips_dir(std::string_view name) {
  return name == "site-packages" || name == "dist-packages" || name == "__pycache__" || name == "node_modules" ||
         name == ".git";
}

// A file name's suffix as the script reads it: from its last dot, which may
// neither start nor end the name.
std::string_view golden_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // So "a.tar.gz" gives ".gz", while ".profile" and "name." give an empty suffix.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

bool golden_digit(char c) { return c >= '0' && c <= '9'; }

bool listed(std::span<const std::string_view> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Written afresh, not copied, so the file gets the default mode as the
// script's copies do, whatever the installed file's mode.
void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + file.string());
}

// A file is copied when its suffix is in exts, written with the dot, or its full name is in names.
struct GoldenCopy {
  std::string from;  // empty: the newest crate named `crate` of Debian's registry
  std::string_view crate;
  std::string_view to;
  std::vector<std::string_view> exts;
  int max_depth;
  std::vector<std::string_view> names;
};

// The walk of the script's copy_tree: links are neither copied nor followed,
// a directory `max_depth` deep is not entered.
void golden_copy_dir(const fs::path& dir, const fs::path& dest, int depth, const GoldenCopy& copy) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied, ec)) {
    const std::string name = e.path().filename().string();
    // Tested before the directory check, which would follow a link and walk its target.
    if (e.is_symlink(ec)) continue;
    if (e.is_directory(ec)) {
      if (depth < copy.max_depth && !golden_skips_dir(name)) golden_copy_dir(e.path(), dest / name, depth + 1, copy);
      continue;
    }
    if (!e.is_regular_file(ec)) continue;
    if (!listed(copy.exts, golden_suffix(name)) && !listed(copy.names, name)) continue;
    // On an error file_size returns the largest possible value, so a file whose size cannot be
    // read is skipped here too.
    if (e.file_size(ec) > kGoldenMaxFile) continue;
    // Directories are created only when a file is about to be written, so those with nothing to
    // copy do not appear in the repository.
    fs::create_directories(dest, ec);
    write_bytes(dest / name, read_bytes(e.path()));
  }
}

// The newest version of a crate in Debian's registry, compared as the
// script compares them (dotted numbers, a part that is not one counting 0).
std::optional<fs::path> newest_crate(std::string_view crate) {
  std::optional<fs::path> best;
  std::vector<long> best_version;
  std::error_code ec;
  const std::string prefix = std::string(crate) + "-";
  // If the registry cannot be opened the loop has nothing to visit, and the empty result leads
  // make_package_repo to return its message.
  for (const fs::directory_entry& e : fs::directory_iterator("/usr/share/cargo/registry", ec)) {
    const std::string name = e.path().filename().string();
    // A digit must follow the prefix, so for tokio the name "tokio-1.38.0" counts and
    // "tokio-util-0.7.10" does not. The size is tested before the character is read.
    if (!name.starts_with(prefix) || name.size() == prefix.size() || !golden_digit(name[prefix.size()])) continue;
    std::vector<long> version;
    for (std::string_view part : split_at_char(std::string_view(name).substr(prefix.size()), '.'))
      version.push_back(!part.empty() && std::all_of(part.begin(), part.end(), golden_digit)
                            ? std::stol(std::string(part))
                            : 0);
    // Vectors compare number by number, so 1.10.0 is newer than 1.9.0, which a comparison of the
    // strings would get wrong.
    if (!best || version > best_version) {
      best = e.path();
      best_version = std::move(version);
    }
  }
  return best;
}

// The script's pick: of the files of `sub` with one of the suffixes and
// between 2000 and 60000 bytes, in component order, `count` by a fixed stride.
std::vector<fs::path> golden_pick(const fs::path& root, std::string_view sub, std::span<const std::string_view> exts,
                                  std::size_t count) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / sub, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || !listed(exts, golden_suffix(it->path().filename().string()))) continue;
    const std::uintmax_t size = it->file_size(ec);
    // The largest value that file_size returns on an error fails the upper bound, so such files
    // drop out.
    if (size > 2000 && size < 60000) files.push_back(fs::relative(it->path(), root).string());
  }
  // Component order: a separator sorts before every other byte.
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  // The key maps '/' to 0 and other bytes to their unsigned value plus 1, so "a/b" comes before
  // "a-b" although '-' is the lower byte. The sum is an int, so byte 255 becomes 256 without
  // wrapping.
  std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return key(x) < key(y); });
  });
  std::vector<fs::path> out;
  // With too few files all are returned; this also keeps the stride below from becoming 0.
  if (files.size() < count) {
    for (const std::string& f : files) out.push_back(root / f);
    return out;
  }
  // Ten files and a count of 4 give a stride of 2 and the indexes 0, 2, 4 and 6. The count must
  // not be 0, as it is the divisor.
  const std::size_t stride = files.size() / count;
  for (std::size_t i = 0; i < count; ++i) out.push_back(root / files[i * stride]);
  return out;
}

// The line's end as the script strips it: Unicode white space and the
// separators U+001C to U+001F.
std::string_view golden_rstrip(std::string_view line) {
  // The two kinds of ending can alternate, so stripping repeats until neither is left: a separator
  // between two spaces takes a second round.
  while (true) {
    line = trim_unicode_white_space_back(line);
    if (line.empty() || line.back() < '\x1c' || line.back() > '\x1f') return line;
    line.remove_suffix(1);
  }
}

// The script's edit_lines: a new definition after the first third, one
// rewritten line after two thirds.
void golden_edit(const fs::path& file, int n) {
  const std::string before = read_bytes(file);
  std::vector<std::string> lines;
  for (std::string_view line : split_at_char(before, '\n')) lines.emplace_back(line);
  const std::string suffix = file.extension().string();
  std::vector<std::string> added;
  std::string marker, tail;
  const std::string k = std::to_string(n);
  if (suffix == ".py") {
    added = {"", "def _golden_helper_" + k + "(value, scale=2):", "    result = value * scale",
             "    return result if result > 0 else 0", ""};
    marker = "return ";
    tail = "  # adjusted";
  } else if (suffix == ".rs") {
    added = {"", "fn golden_helper_" + k + "(v: i64) -> i64 {", "  return v * 2;", "}", ""};
    marker = "return";
    tail = " /* adjusted */";
  } else {
    // A tree whose change_exts hold another suffix needs its own branch above.
    die("no edit for the suffix of " + file.string());
  }
  const std::size_t at = lines.size() / 3;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  for (std::size_t i = (lines.size() * 2) / 3; i < lines.size(); ++i) {
    // Lines ending in a backslash are passed over, because text added after it would break the
    // continuation in Python. Trailing white space is stripped for the test only; the line itself
    // keeps it.
    if (lines[i].find(marker) != std::string::npos && !golden_rstrip(lines[i]).ends_with('\\')) {
      lines[i] += tail;
      break;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines and none is added after the last, unlike in touch_python, which
    // ends every line with one.
    if (i) text += '\n';
    text += lines[i];
  }
  write_bytes(file, text);
}

// The script's commit identity and dates, set for the setup's git children
// only and put back afterwards: the runs see the caller's environment.
class GoldenGitEnv {
 public:
  GoldenGitEnv() {
    // Switching off the system configuration and pointing HOME at a missing directory keep the
    // machine's and the user's git settings from affecting the commits. The environment belongs to
    // the whole process, so other threads must not use it meanwhile.
    for (const auto& [name, value] :
         {std::pair<const char*, const char*>{"GIT_AUTHOR_NAME", "golden"}, {"GIT_AUTHOR_EMAIL", "golden@example.com"},
          {"GIT_COMMITTER_NAME", "golden"}, {"GIT_COMMITTER_EMAIL", "golden@example.com"},
          {"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", "/nonexistent"}})
      set(name, value);
    date("2026-01-01T00:00:00Z");
  }
  ~GoldenGitEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // A variable that was not set before is removed again, not left as an empty string.
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  GoldenGitEnv(const GoldenGitEnv&) = delete;
  GoldenGitEnv& operator=(const GoldenGitEnv&) = delete;
  void date(const char* when) {
    set("GIT_AUTHOR_DATE", when);
    set("GIT_COMMITTER_DATE", when);
  }

 private:
  void set(const char* name, const char* value) {
    // Only the first change of a name records the old value. Without this test the second call of
    // date would save the first date as if it were the caller's.
    if (std::none_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; })) {
      const char* was = std::getenv(name);
      // The value is copied into a string at once, because the setenv below can invalidate the
      // pointer from getenv.
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    ::setenv(name, value, 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// change_sub is relative to the repository root and has to overlap copy.to, or there would be no
// files to change: "lib" contains "lib/sqlalchemy".
struct GoldenTree {
  PackageTree tree;
  GoldenCopy copy;
  std::string_view change_sub;
  std::vector<std::string_view> change_exts;
  std::size_t change_count;
};

const std::vector<GoldenTree>& golden_trees() {
  static const std::vector<GoldenTree> trees = {
      {{"sqlalchemy", "python3-sqlalchemy"},
       {"/usr/lib/python3/dist-packages/sqlalchemy", {}, "lib/sqlalchemy", {".py"}, 8, {}},
       "lib",
       {".py"},
       4},
      {{"django", "python3-django"},
       {"/usr/lib/python3/dist-packages/django", {}, "django", {".py"}, 8, {}},
       "django",
       {".py"},
       4},
      {{"tokio", "librust-tokio-dev"}, {{}, "tokio", "tokio", {".rs", ".toml"}, 8, {"Cargo.toml"}}, "tokio", {".rs"}, 4},
  };
  return trees;
}

}  // namespace

std::span<const PackageTree> package_trees() {
  // The returned span points into this vector; being static, it is still there after the call.
  static const std::vector<PackageTree> trees = [] {
    std::vector<PackageTree> out;
    for (const GoldenTree& t : golden_trees()) out.push_back(t.tree);
    return out;
  }();
  return trees;
}

std::variant<ChangedRepo, std::string> make_package_repo(const PackageTree& which) {
  auto spec = std::find_if(golden_trees().begin(), golden_trees().end(),
                           [&](const GoldenTree& t) { return t.tree.name == which.name; });
  // An unknown name ends the process, whereas a missing package is returned as a message so that
  // the caller can carry on.
  if (spec == golden_trees().end()) die("no package tree named " + std::string(which.name));
  std::optional<fs::path> from;
  if (!spec->copy.from.empty()) {
    if (fs::is_directory(spec->copy.from)) from = spec->copy.from;
  } else {
    from = newest_crate(spec->copy.crate);
  }
  if (!from) return "the " + std::string(which.name) + " tree needs " + std::string(which.package) + " (apt-get install " +
                    std::string(which.package) + ")";

  ChangedRepo repo(ScratchDir(std::string(which.name) + "-bench"));
  const fs::path& root = repo.root();
  // Has to live until the last commit below; its destructor then restores the caller's variables.
  // The early return above comes before it and changes nothing.
  GoldenGitEnv env;
  golden_copy_dir(*from, root / spec->copy.to, 0, spec->copy);
  // Naming the branch makes it independent of git's configured default.
  must_git(root, {"init", "-q", "-b", "main"});
  must_git(root, {"add", "-A"});
  must_git(root, {"commit", "-q", "-m", "import"});
  // Counting what git tracks leaves out files that an ignore file in the copied tree excludes. The
  // edits below add no files, so the count still holds after them.
  auto tracked = run_git_lines(root, {"ls-files", "-z"});
  if (!tracked) die("git ls-files failed: " + tracked.error().display());
  repo.files = tracked->size();
  int n = 0;
  for (const fs::path& file : golden_pick(root, spec->change_sub, spec->change_exts, spec->change_count)) {
    // The running number gives the helper in each changed file its own name.
    golden_edit(file, n++);
    repo.touched.push_back(fs::relative(file, root).string());
  }
  // The second commit gets a later fixed date, so the order of the two by date does not depend on
  // the clock.
  env.date("2026-01-02T00:00:00Z");
  must_git(root, {"add", "-A"});
  must_git(root, {"commit", "-q", "-m", "change a dozen files"});
  return repo;
}

}  // namespace vornask::bench
