#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vornask {
namespace {

TEST(CollapseDotSegments, BothRulesAgreeUntilAClimbPassesTheTop) {
  struct Case {
    std::string_view path;
    std::optional<std::string> refused;  // DotDotAtTop::Refuse
    std::string stayed;                  // DotDotAtTop::Stay
  };
  const Case cases[] = {
      {"a/./b/../c", "a/c", "a/c"},
      {"/a/b", "a/b", "a/b"},
      {"a//b/", "a/b", "a/b"},
      {"a/..", "", ""},
      {"", "", ""},
      {"...", "...", "..."},
      {"../x", std::nullopt, "x"},
      {"a/../../x", std::nullopt, "x"},
      {"/../a", std::nullopt, "a"},
      {"./..", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collapse_dot_segments(c.path, DotDotAtTop::Refuse), c.refused) << c.path;
    EXPECT_EQ(collapse_dot_segments(c.path, DotDotAtTop::Stay), c.stayed) << c.path;
  }
}

// A plain path is one the walk may use without normalising it: it must be
// its own lexically normal form, and it ends in a name. "..", "../a" and
// "." are their own normal forms too, but a path that climbs or names the
// folder itself is left to the library.
TEST(IsPlainPath, OnlyPathsNormalisingLeavesAsTheyAre) {
  struct Case {
    const char* path;
    bool plain;
  } cases[] = {{"a", true},      {"a/b.rs", true}, {"/r/a/b", true}, {"...", true},   {"a/...", true},
               {".git/x", true}, {"a/.b", true},   {"/x..y", true},  {"a/ b", true},  {"/", false},
               {"", false},      {"a/", false},    {"a//b", false},  {"//a", false},  {"/a/./b", false},
               {"./a", false},   {"a/.", false},   {"a/..", false},  {"../a", false}, {"..", false},
               {".", false},     {"/a/b/", false}, {"/a//", false},  {"a/../b", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_path(c.path), c.plain) << c.path;
    if (c.plain) {
      EXPECT_EQ(std::filesystem::path(c.path).lexically_normal().generic_string(), c.path);
    }
  }
}

// The selection judges fragment paths by their root-relative text: a path
// under the root loses the root's components (however the root is spelt),
// a path elsewhere or already relative stays as given.
TEST(RootRelativeText, PathsUnderAndBesideTheRoot) {
  struct Case {
    const char* path;
    const char* root;
    const char* relative;
  } cases[] = {
      {"/home/u/docs/proj/src/a.rs", "/home/u/docs/proj", "src/a.rs"},
      {"/home/u/docs/proj/src/a.rs", "/home/u/docs/proj/", "src/a.rs"},
      {"/home/u/docs/project/a.rs", "/home/u/docs/proj", "/home/u/docs/project/a.rs"},
      {"/srv/tests/a.py", "/", "srv/tests/a.py"},
      {"a/b.rs", "", "a/b.rs"},
      {"a/b.rs", "/home/u/proj", "a/b.rs"},
      {"/r/x.py", "/r", "x.py"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_relative_text(c.path, c.root), c.relative) << c.path << " under " << c.root;
}

// The last name is found from the end of the text; it must be the one the
// component list ends with, whatever slashes and dots surround it.
TEST(FileNameComponent, MatchesTheLastOfTheComponents) {
  const char* cases[] = {"a/b.py", "b.py",   "/abs/x.rs", "x/y.PY/", "dir/.",  "a/b.rs/.", "./x", ".",
                         "./",     "/",      "",          "a/b/..",  "..",     "a//b//",   "/.",  "./.",
                         ".bashrc", "a/./b", "a/.//",     "//",      "../x/", "a/b/./.."};
  for (const char* path : cases) {
    auto comps = path_components(path);
    std::optional<std::string_view> expected;
    if (!comps.empty() && comps.back() != "/" && comps.back() != "." && comps.back() != "..") expected = comps.back();
    EXPECT_EQ(file_name_component(path), expected) << path;
  }
}

}  // namespace
}  // namespace vornask
