// Large inputs for the benchmarks, copied from code installed on the machine.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "support/scratch.hpp"

namespace vornask::bench {

// Copies the regular files under `from` whose extension is `ext` into `to`,
// at most `max_depth` directories deep, leaving out installed packages and
// byte-code caches. Returns the number of files copied.
std::size_t copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view ext,
                      int max_depth);

// A scratch repository of installed Python and C header code, one commit,
// then a working-tree change touching a dozen Python files.
struct ChangedRepo {
  ScratchDir dir;
  std::size_t files = 0;
  std::vector<std::string> touched;  // root-relative
  explicit ChangedRepo(ScratchDir where) : dir(std::move(where)) {}
  const std::filesystem::path& root() const { return dir.path(); }
};

// Exits the process with a message when the machine lacks the code or git fails.
ChangedRepo make_changed_python_repo(std::string_view name);

// Trees of real, densely linked code as Debian packages ship it, made file
// for file as the golden comparison (scripts/golden) makes its trees of the
// same name: the package's sources committed, then a second commit adding a
// definition to four of its files and rewriting a line of each, with the
// same names and dates, so both give the same commits.
struct PackageTree {
  std::string_view name;     // as scripts/golden names it
  std::string_view package;  // the Debian package that installs the sources
};
std::span<const PackageTree> package_trees();

// The repository of the tree, or the reason it cannot be made (the package
// is not installed). Exits the process when git fails.
std::variant<ChangedRepo, std::string> make_package_repo(const PackageTree& tree);

}  // namespace vornask::bench
