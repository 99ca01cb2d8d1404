/*
 * Checks how Bazel files get linked. The text helpers recognise build files by name and split
 * labels, loads and source lists; the builder joins a build file to the packages, loaded files and
 * sources it names. Discovery works over a temporary tree and a candidate list, starting from a
 * changed build file or from a changed .bzl file. Backward weights are 0.4 of the forward ones.
 */
#include "edges/semantic/bazel.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(BazelText, FilesLabelsLoadsAndSources) {
  // Letter case counts for whole names such as BUILD, but not for the .bzl extension.
  for (auto [path, want] : {std::pair{"a/BUILD", true}, {"WORKSPACE.bazel", true}, {"MODULE.bazel", true},
                            {"ext.BZL", true}, {"a/build", false}, {"Build", false}})
    EXPECT_EQ(bazel::is_bazel_file(path), want) << path;
  // The repository prefix and the target are dropped, so both "strings" labels give "lib/util".
  // The root package, a local label and a bare repository have no package path.
  const std::pair<const char*, std::optional<std::string>> packages[] = {
      {"//lib/util:strings", "lib/util"}, {"@other//lib/util:strings", "lib/util"}, {"//a/b", "a/b"},
      {"//:root", std::nullopt},          {":local", std::nullopt},                 {"@repo", std::nullopt}};
  for (const auto& [label, want] : packages) EXPECT_EQ(bazel::label_package(label), want) << label;
  // A load that imports no symbol is passed over.
  EXPECT_EQ(bazel::load_targets("load(\"//tools:defs.bzl\", \"x\")\nload(\"//tools:only.bzl\")\n"),
            (StringSet{"//tools:defs.bzl"}));
  // Lists may span lines. "data" counts like "srcs", "hdrs" does not, and "srcs_version" is not
  // mistaken for "srcs".
  EXPECT_EQ(bazel::srcs_files("cc_library(\n  srcs = [\"main.cc\",\n    \"util.cc\"],\n  hdrs = [\"a.h\"],\n"
                              "  srcs_version = \"PY3\",\n  data = [\"x.txt\"],\n)\n"),
            (StringSet{"main.cc", "util.cc", "x.txt"}));
}

TEST(BazelBuild, LabelsLoadsAndSources) {
  const std::vector<Fragment> fs = {
      make_fragment("app/BUILD", 1, 9,
                    "load(\"//tools:defs.bzl\", \"rule\")\ncc_binary(\n  srcs = [\"main.cc\"],\n"
                    "  deps = [\"//lib/util:strings\", \":local\"],\n)\n"),
      make_fragment("lib/util/BUILD", 1, 2, "cc_library(name = \"strings\")\n"),
      make_fragment("lib/util/BUILD.bazel", 1, 2, "x\n"),
      make_fragment("other/defs.bzl", 1, 2, "def rule(): pass\n"),
      make_fragment("app/main.cc", 1, 2, "int main() {}\n"),
      make_fragment("elsewhere/main.cc", 1, 2, "int x;\n"),
  };
  EdgeMap m = BazelEdgeBuilder{}.build(fs, "");
  // The package "lib/util" reaches both build file spellings in that directory, each at the full
  // 0.65.
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.65);
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.26);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.65);
  EXPECT_EQ(m.weight(fs[0].id, fs[3].id), 0.6);  // a file named like the load, wherever it is
  EXPECT_EQ(m.weight(fs[0].id, fs[4].id), 0.55);
  EXPECT_EQ(m.weight(fs[4].id, fs[0].id), 0.22000000000000003);
  // Unlike a load, a source is tied to the build file's own directory, so the "main.cc" elsewhere
  // stays unlinked; weight gives 0.0 for a pair without an edge.
  EXPECT_EQ(m.weight(fs[0].id, fs[5].id), 0.0);
}

TEST(BazelDiscovery, ForwardNamesAndBuildFilesThatLoadAChange) {
  testing::TempDir dir;
  dir.write("app/BUILD", "cc_binary(deps = [\"//lib:x\"])\n");
  dir.write("tools/defs.bzl", "def x(): pass\n");
  dir.write("pkg/BUILD", "load(\"//tools:defs.bzl\", \"x\")\n");
  const std::vector<std::string> candidates = {"lib/BUILD", "lib/x.cc", "pkg/BUILD", "docs/readme.md"};
  BazelEdgeBuilder b;
  EXPECT_EQ(b.discover_related_files({"app/BUILD"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"lib/BUILD", "lib/x.cc", "pkg/BUILD"}));
  // "lib/BUILD" was never written to the temporary tree, so its place in the result cannot come
  // from its text.
  EXPECT_EQ(b.discover_related_files({"tools/defs.bzl"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"lib/BUILD", "pkg/BUILD"}));
  EXPECT_TRUE(b.discover_related_files({"lib/x.cc"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
