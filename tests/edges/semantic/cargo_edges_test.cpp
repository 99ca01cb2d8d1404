/*
 * Checks how Cargo manifests get linked. The text helpers read workspace members, path
 * dependencies and entry points out of a manifest. The builder resolves those paths against the
 * manifest's own directory and joins it to other manifests and to Rust sources, while discovery
 * starts from a changed manifest on disk and picks from a candidate list. Dependencies weigh 0.65,
 * members 0.6 and entry points 0.55, with 0.4 of that going back.
 */
#include "edges/semantic/cargo_edges.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(CargoText, ManifestParts) {
  EXPECT_TRUE(cargo_edges::is_cargo_manifest("crates/a/CARGO.TOML"));
  EXPECT_FALSE(cargo_edges::is_cargo_manifest("Cargo.toml.orig"));
  EXPECT_EQ(cargo_edges::workspace_members("[workspace]\nmembers = [\n  \"crates/a\",\n  'crates/b',\n]\n"),
            (std::vector<std::string>{"crates/a", "crates/b"}));
  // Another list between the section header and "members" leaves the result empty.
  EXPECT_TRUE(cargo_edges::workspace_members("[workspace]\nexclude = [\"x\"]\nmembers = [\"a\"]\n").empty());
  // The inline table may run over a line break. A dependency written as its own section, like "c",
  // is not returned.
  EXPECT_EQ(cargo_edges::path_dependencies("[dependencies]\nb = { version = \"1\",\n  path = \"crates/b\" }\n"
                                           "[dependencies.c]\npath = \"crates/c\"\n"),
            (std::vector<std::pair<std::string, std::string>>{{"b", "crates/b"}}));
  // The conventional src/lib.rs and src/main.rs are added to the written paths, whether or not the
  // manifest mentions them; a written path equal to one of them appears once.
  EXPECT_EQ(cargo_edges::entry_points("[[bin]]\nname = \"x\"\npath = \"bin/x.rs\"\n[lib]\npath = \"lib/core.rs\"\n"),
            (std::vector<std::string>{"bin/x.rs", "lib/core.rs", "src/lib.rs", "src/main.rs"}));
  EXPECT_EQ(cargo_edges::entry_points("[lib]\npath = \"src/lib.rs\"\n"),
            (std::vector<std::string>{"src/lib.rs", "src/main.rs"}));
}

// Both path forms: root-relative, and joined to the root as the pipeline passes them.
TEST(CargoBuild, EntryPointsDependenciesAndMembers) {
  for (std::string prefix : {"", "/repo/"}) {
    auto p = [&](const char* rel) { return prefix + rel; };
    const std::vector<Fragment> fs = {
        make_fragment(p("Cargo.toml"), 1, 9,
                      "[workspace]\nmembers = [\"crates/a\", \"crates/*\"]\n[dependencies]\nb = { path = \"crates/b\" }\n"),
        make_fragment(p("src/lib.rs"), 1, 3, "pub fn f() {}\n"),
        make_fragment(p("crates/a/Cargo.toml"), 1, 4,
                      "[lib]\npath = \"lib/core.rs\"\n[dependencies]\nx = { path = \"../b\" }\n"
                      "y = { path = \"./../../../up\" }\n"),
        make_fragment(p("crates/a/lib/core.rs"), 1, 2, "fn g() {}\n"),
        make_fragment(p("crates/a/src/main.rs"), 1, 2, "fn main() {}\n"),
        make_fragment(p("crates/b/Cargo.toml"), 1, 2, "[package]\nname = \"b\"\n"),
    };
    // The root is passed without the trailing slash that the prefix carries.
    EdgeMap m = CargoEdgeBuilder{}.build(fs, prefix.empty() ? "" : "/repo");
    EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.55) << prefix;
    EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.22000000000000003) << prefix;
    EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.6) << prefix;
    EXPECT_EQ(m.weight(fs[2].id, fs[0].id), 0.24) << prefix;
    EXPECT_EQ(m.weight(fs[0].id, fs[5].id), 0.65) << prefix;
    EXPECT_EQ(m.weight(fs[2].id, fs[3].id), 0.55) << prefix;
    EXPECT_EQ(m.weight(fs[2].id, fs[4].id), 0.55) << prefix;
    // "../b" beside crates/a is crates/b; "./../../../up" climbs out and names nothing.
    EXPECT_EQ(m.weight(fs[2].id, fs[5].id), 0.65) << prefix;
    // Six linked pairs, two directions each. The count also shows that the root manifest gets no
    // edge to crates/a/src/main.rs, and that the path climbing three levels from a directory two
    // deep adds nothing.
    EXPECT_EQ(m.size(), 12u) << prefix;
  }
}

TEST(CargoDiscovery, EntryPointsAndManifests) {
  testing::TempDir dir;
  dir.write("crates/a/Cargo.toml", "[dependencies]\nb = { path = \"../b\" }\n");
  const std::vector<std::string> candidates = {"crates/a/src/lib.rs", "crates/b/Cargo.toml", "other/main.rs",
                                               "README.md"};
  CargoEdgeBuilder b;
  // Discovery is wider than the builder: "other/main.rs" lies outside the crate and is still
  // returned.
  EXPECT_EQ(b.discover_related_files({"crates/a/Cargo.toml"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"crates/a/src/lib.rs", "crates/b/Cargo.toml", "other/main.rs"}));
  EXPECT_TRUE(b.discover_related_files({"crates/a/src/lib.rs"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
