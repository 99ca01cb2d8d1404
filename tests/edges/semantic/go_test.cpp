#include "edges/semantic/go.hpp"

#include <gtest/gtest.h>

#include <set>

#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/language_edges.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

using testing::kPathForms;
using Built = testing::BuiltMap;
constexpr const char* kGoRoot = testing::kTestRoot;

TEST(GoText, ImportPathsAndPackageClauses) {
  const std::pair<const char*, StringSet> cases[] = {
      {"import \"fmt\"\n", {"fmt"}},
      {"import (\n\t\"fmt\"\n\tst \"shop/internal/store\"\n\t. \"strings\"\n\t_ \"embed\"\n\t// \"os\"\n)\n\"after\"\n",
       {"fmt", "shop/internal/store", "strings", "embed"}},
      // The parenthesis opens a block that the same line does not close.
      {"import (\"fmt\")\n\"later\"\n)\n\"after\"\n", {"later"}},
      {"import st \"x/y\" // why\nimported := 1\n", {"x/y"}},
      {"var s = \"import\"\n", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(go::import_paths(text), want) << text;
  EXPECT_EQ(go::package_clause("// doc\npackage store\n\npackage other\n"), "store");
  EXPECT_EQ(go::package_clause("x := 1\n"), std::nullopt);
  EXPECT_EQ(go::import_last_name("shop/api/V2"), "v2");
  EXPECT_EQ(go::import_last_name("fmt"), "fmt");
  EXPECT_TRUE(go::is_go_file("cmd/Main.GO"));
  EXPECT_FALSE(go::is_go_file("go.mod"));
}

TEST(GoText, QualifiedReferences) {
  auto g = go::qualified_refs(
      "func Save(r *Repo) {\n\tr.Save(ctx)\n\tNewServer(cfg.Timeout)\n}\nfunc (r *Repo) Load() {}\ntype Repo struct{}\n"
      "x := store.Open( p )\n");
  EXPECT_EQ(g.selector_calls, (StringSet{"Save", "Open"}));
  EXPECT_EQ(g.bare_calls, (StringSet{"NewServer", "Load"}));
  // Save after `func` is a type reference; Repo after `type` is not, in `r *Repo` it is.
  EXPECT_EQ(g.type_refs, (StringSet{"Save", "Repo", "NewServer", "Load"}));
  EXPECT_EQ(g.qualified_pairs, (std::set<std::pair<std::string, std::string>>{
                                   {"cfg", "Timeout"}, {"store", "Open"}}));
}

Built go_build(std::vector<Fragment> fs, std::string_view root = kGoRoot) {
  return testing::build_map(GoEdgeBuilder(), std::move(fs), root);
}

TEST(GoEdges, ImportsByPackageNameAndDirectory) {
  for (const auto& [name, prefix] : kPathForms) {
    SCOPED_TRACE(name);
    auto files = [&](std::size_t extra_store_files) {
      std::vector<Fragment> fs = {
          make_fragment(prefix + "cmd/api/main.go", 1, 5, "package main\nimport \"shop/internal/store\"\n"),
          make_fragment(prefix + "internal/store/db.go", 1, 5, "package store\n"),
          make_fragment(prefix + "internal/store/cache.go", 1, 5, "package store\n"),
          make_fragment(prefix + "internal/doc.go", 1, 5, "package internal\n"),
          make_fragment(prefix + "internal/store/gen.go", 1, 5, "package storage\n")};
      for (std::size_t i = 0; i < extra_store_files; ++i)
        fs.push_back(make_fragment(prefix + "legacy" + std::to_string(i) + "/s.go", 1, 5, "package store\n"));
      return fs;
    };
    Built b = go_build(files(0));
    EXPECT_EQ(b.w(0, 1), 0.7);
    EXPECT_EQ(b.w(1, 0), 0.7 * 0.4);
    EXPECT_EQ(b.w(0, 2), 0.7);
    EXPECT_EQ(b.w(0, 3), 0.7);  // the import path contains "/internal/"
    EXPECT_EQ(b.w(0, 4), 0.7);  // same directory, other package name
    // Two files of one package: 0.05 both ways (the 0.02 reverse loses).
    EXPECT_EQ(b.w(1, 2), 0.05);
    EXPECT_EQ(b.w(2, 1), 0.05);

    // Nine files of package store: no package-name link, the directory rule stands.
    Built crowded = go_build(files(7));
    EXPECT_EQ(crowded.w(0, 1), 0.7);
    EXPECT_EQ(crowded.w(0, 5), 0.0);
    Built eight = go_build(files(6));
    EXPECT_EQ(eight.w(0, 5), 0.7);

    // Without a root only the package name links.
    Built rootless = go_build(files(0), "");
    EXPECT_EQ(rootless.w(0, 1), 0.7);
    EXPECT_EQ(rootless.w(0, 3), 0.0);
    EXPECT_EQ(rootless.w(0, 4), 0.0);
  }
}

TEST(GoEdges, SamePackageAndInitPairs) {
  Built b = go_build({make_fragment("util/a.go", 1, 5, "package util\n\nfunc init() {}\n"),
                      make_fragment("util/b.go", 1, 5, "package util\n"),
                      make_fragment("util/b.go", 6, 7, "// more\n", FragmentKind::Function, 0),
                      make_fragment("other/c.go", 1, 5, "x := 1\n", FragmentKind::Function, 9),
                      make_fragment("other/c.go", 6, 9, "package util\n", FragmentKind::Function, 1)});
  EXPECT_EQ(b.w(0, 1), 0.15);
  EXPECT_EQ(b.w(1, 0), 0.15 * 0.4);
  EXPECT_EQ(b.w(1, 0), 0.06);
  // Only representatives link: b.go's second fragment, and c.go whose clause
  // is outside its representative, get no pair pointing at them.
  EXPECT_EQ(b.w(0, 2), 0.0);
  EXPECT_EQ(b.w(0, 4), 0.0);
  // c.go's representative still links out to its package's representatives;
  // a.go reaches it only as the reverse of that link.
  EXPECT_EQ(b.w(3, 0), 0.05);
  EXPECT_EQ(b.w(0, 3), 0.05 * 0.4);
}

TEST(GoEdges, TypeSelectorBareAndQualifiedReferences) {
  Built b = go_build(
      {make_fragment("app/use.go", 1, 9,
                     "package app\nimport \"shop/repo\"\nfunc run(r *Repo) {\n\trepo.Save(ctx)\n\tHelper()\n}\n"),
       make_fragment("repo/model.go", 1, 5, "package repo\ntype Repo struct{}\n"),
       make_fragment("repo/save.go", 1, 5, "package repo\nfunc (r *Repo) Save(ctx int) {}\n"),
       make_fragment("other/save.go", 1, 5, "package other\nfunc Save() {}\nfunc Helper() {}\n"),
       make_fragment("app/help.go", 1, 5, "package app\nfunc Helper() {}\n")});
  EXPECT_EQ(b.w(0, 1), 0.7);   // type Repo (0.65) < the import of package repo (0.7)
  EXPECT_EQ(b.w(0, 2), 0.7);
  EXPECT_EQ(b.w(0, 3), 0.6);   // by name only: the selector call reaches every Save, other's too
  EXPECT_EQ(b.w(0, 4), 0.6);   // bare Helper() only within package app
  Built no_import =
      go_build({make_fragment("app/use.go", 1, 9, "package app\nfunc run(r *Repo) {\n\trepo.Save(ctx)\n}\n"),
                make_fragment("repo/model.go", 1, 5, "package repo\ntype Repo struct{}\n"),
                make_fragment("repo/save.go", 1, 5, "package repo\nfunc (r *Repo) Save(ctx int) {}\n"),
                make_fragment("repo/doc.go", 1, 5, "package repo\n"),
                make_fragment("cfg/x.go", 1, 5, "package other\nfunc Helper() {}\n")});
  EXPECT_EQ(no_import.w(0, 1), 0.65);
  EXPECT_EQ(no_import.w(0, 2), 0.6);
  EXPECT_EQ(no_import.w(0, 3), 0.0);  // the pair (repo, Save) found a declarer
  // A qualifier whose package declares nothing of the name: every representative of that package.
  Built fallback = go_build({make_fragment("app/use.go", 1, 9, "package app\nfunc run() { repo.Missing() }\n"),
                             make_fragment("repo/doc.go", 1, 5, "package repo\n")});
  EXPECT_EQ(fallback.w(0, 1), 0.6);
}

TEST(GoEdges, DeclarerAndPopularityCaps) {
  for (std::size_t files : {8u, 9u}) {
    std::vector<Fragment> fs = {make_fragment("use.go", 1, 3, "package main\nvar c Config\n")};
    for (std::size_t i = 0; i < files; ++i)
      fs.push_back(make_fragment("p" + std::to_string(i) + "/c.go", 1, 3, "package p" + std::to_string(i) + "\ntype CONFIG int\n"));
    Built b = go_build(std::move(fs));
    EXPECT_EQ(b.w(0, 1), files == 8 ? 0.65 : 0.0) << files;
  }
  // 65 files refer to Token: it links only within the own or an imported package.
  auto referring = [](std::size_t others) {
    std::vector<Fragment> fs = {make_fragment("auth/token.go", 1, 3, "package auth\ntype Token string\n"),
                                make_fragment("pkg/near.go", 1, 3, "package near\nvar t Token\n"),
                                make_fragment("auth/use.go", 1, 3, "package auth\nvar t Token\n")};
    for (std::size_t i = 0; i < others; ++i)
      fs.push_back(make_fragment("u" + std::to_string(i) + ".go", 1, 3, "package u\nvar t Token\n"));
    return go_build(std::move(fs));
  };
  Built popular = referring(63);
  EXPECT_EQ(popular.w(1, 0), 0.0);
  EXPECT_EQ(popular.w(2, 0), 0.65);
  EXPECT_EQ(referring(62).w(1, 0), 0.65);  // 64 referring files: not popular yet
}

TEST(GoEdges, EmptyWithoutGoAndTheGovernorStopsAtFragmentTwoHundredFiftySix) {
  EXPECT_TRUE(go_build({make_fragment("a.py", 1, 2, "package x\n")}).edges.empty());
  // Every importer adds two pairs; the second poll (fragment 256) sees 510 > 100.
  std::vector<Fragment> fs = {make_fragment("model/t.go", 1, 1, "package model\n")};
  for (std::uint32_t i = 0; i < 600; ++i)
    fs.push_back(make_fragment("u" + std::to_string(i) + "/u.go", 1, 1,
                               "package u" + std::to_string(i) + "\nimport \"x/model\"\n"));
  auto gov = testing::governor_with_edge_limit(100);
  GovernorScope scope(gov);
  EdgeMap m = GoEdgeBuilder().build(fs, kGoRoot);
  EXPECT_EQ(m.size(), 255u * 2);
  EXPECT_EQ(m.weight(fs[255].id, fs[0].id), 0.7);
  EXPECT_EQ(m.weight(fs[256].id, fs[0].id), 0.0);
  EXPECT_EQ(builder_edge_charge(), 255u * 2);
  EXPECT_TRUE(gov->has_reason(LimitReason::EdgeContributionLimit));
}

TEST(GoDiscovery, SameDirectoryAndImportsOverTwoHops) {
  testing::TempDir dir;
  dir.write("internal/store/db.go", "package store\n");
  dir.write("internal/store/db_test.go", "package store_test\n");
  dir.write("internal/store/broken.go", "this does not compile\n");
  dir.write("cmd/api/main.go", "package main\nimport \"shop/internal/store\"\n");
  dir.write("pkg/legacy/store/store.go", "package STORE\n");
  dir.write("internal/other/x.go", "package other\n");
  dir.write("a.go", "package main\nimport \"shop/b\"\n");
  dir.write("b/b.go", "package b\nimport \"shop/c\"\n");
  dir.write("c/c.go", "package c\nimport \"shop/d\"\n");
  dir.write("d/d.go", "package d\n");
  dir.write("api/v2/api.go", "package api\n");
  dir.write("use_v2.go", "package main\nimport \"shop/api/v2\"\n");
  dir.write("notes.txt", "package store\n");
  const std::string root = dir.path();
  const std::vector<std::string> all = {"internal/store/db.go",  "internal/store/db_test.go", "internal/store/broken.go",
                                        "cmd/api/main.go",       "pkg/legacy/store/store.go", "internal/other/x.go",
                                        "a.go",                  "b/b.go",                    "c/c.go",
                                        "d/d.go",                "api/v2/api.go",             "notes.txt"};
  for (bool joined : {true, false}) {
    SCOPED_TRACE(joined ? "root-joined" : "root-relative");
    auto p = [&](std::vector<std::string> v) { return testing::in_form(joined, root, std::move(v)); };
    GoEdgeBuilder b;
    EXPECT_EQ(b.discover_related_files(p({"internal/store/db.go"}), p(all), root, nullptr),
              p({"cmd/api/main.go", "internal/store/broken.go", "internal/store/db_test.go", "pkg/legacy/store/store.go"}));
    EXPECT_EQ(b.discover_related_files(p({"a.go"}), p(all), root, nullptr), p({"b/b.go", "c/c.go"}));
    // The last element of the import path is not the package name: nothing.
    // A candidate found only beside the changed file is returned, its imports
    // not followed (a.go imports b); the last element of an import path that
    // is not a package name links nothing.
    EXPECT_EQ(b.discover_related_files(p({"use_v2.go"}), p({"api/v2/api.go", "a.go", "b/b.go"}), root, nullptr),
              p({"a.go"}));
    EXPECT_TRUE(b.discover_related_files(p({"notes.txt"}), p(all), root, nullptr).empty());
  }
}

}  // namespace
}  // namespace vornask
