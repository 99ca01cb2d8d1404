/*
 * Checks how Nix files are linked by the relative paths they mention. Path extraction is tested on
 * plain text, the edge builder on fragments with relative and absolute paths, and discovery on
 * files in a temporary directory. Paths are tried from the file's own directory and from the root,
 * which is why one reference can be read in two ways.
 */
#include "edges/semantic/nix.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(NixText, References) {
  // "../common.nix" also contains "./common.nix" from its second dot on, and both readings are
  // kept. The angle-bracket form <nixpkgs> is not a relative path and gives nothing.
  EXPECT_EQ(nix::path_references("import ./bar.nix\ncallPackage ./tools/x { }\nimport <nixpkgs>\nimport ../common.nix"),
            (StringSet{"./bar.nix", "./tools/x", "../common.nix", "./common.nix"}));
}

TEST(NixBuild, ImportsResolveFromTheFileThenTheRoot) {
  for (std::string prefix : {"", "/repo/"}) {
    auto p = [&](const char* rel) { return prefix + rel; };
    const std::vector<Fragment> fs = {
        make_fragment(p("pkgs/foo/default.nix"), 1, 3, "import ./bar.nix\nimport ./.\n"),
        make_fragment(p("pkgs/foo/bar.nix"), 1, 2, "{ }\n"),
        make_fragment(p("default.nix"), 1, 3, "callPackage ./tools/x { }\nimport ./Data.json\nimport ../x.nix\n"),
        make_fragment(p("tools/x/default.nix"), 1, 2, "{ }\n"),
        make_fragment(p("data.json"), 1, 2, "{}\n"),
        make_fragment(p("x.nix"), 1, 2, "{ }\n"),
        make_fragment(p("hosts/a/default.nix"), 1, 2, "import ../common.nix\n"),
        make_fragment(p("hosts/common.nix"), 1, 2, "{ }\n"),
    };
    // The root has to fit the prefix: empty for relative paths, "/repo" for the absolute ones.
    EdgeMap m = NixEdgeBuilder{}.build(fs, prefix.empty() ? "" : "/repo");
    EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.6) << prefix;
    EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.24) << prefix;
    EXPECT_EQ(m.weight(fs[2].id, fs[3].id), 0.6) << prefix;  // a directory means its default.nix
    EXPECT_EQ(m.weight(fs[2].id, fs[4].id), 0.6) << prefix;  // any file, in any letter case
    EXPECT_EQ(m.weight(fs[2].id, fs[5].id), 0.6) << prefix;  // ../x.nix read as ./x.nix
    EXPECT_EQ(m.weight(fs[6].id, fs[7].id), 0.6) << prefix;
    // Five links, each stored in both directions, make 10. A self-edge or an unintended match
    // would raise the count.
    EXPECT_EQ(m.size(), 10u) << prefix;  // import ./. names the file itself
  }
}

TEST(NixDiscovery, TargetsOnceAndNeverChanged) {
  testing::TempDir dir;
  dir.write("a.nix", "import ./lib.nix\nimport ./b.nix\n");
  dir.write("b.nix", "import ./lib.nix\n");
  const std::vector<std::string> candidates = {"lib.nix", "b.nix", "other.nix"};
  NixEdgeBuilder builder;
  // Both files import lib.nix, yet it is listed once. b.nix is imported by a.nix but is itself
  // among the changed files, so it is left out.
  EXPECT_EQ(builder.discover_related_files({"a.nix", "b.nix"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"lib.nix"}));
}

}  // namespace
}  // namespace vornask
