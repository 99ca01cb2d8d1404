/*
 * Checks how import specifiers in JavaScript, TypeScript and Python files are resolved to
 * repository paths, together with the tsconfig and package data that steer the result and the
 * import tables read per run. Most tests describe a repository in a BindingTree, take a
 * JsPyBindings context from it and send rows of importer, specifier and expected result through
 * expect_rows. The context carries the path listing, the tsconfig map, a package index and the
 * memos. Resolving fills some of these in, so earlier calls on a context can decide what later
 * ones return.
 */
#include "bindings/js_py_bindings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "bindings/bindings_fixture.hpp"

namespace vornask {
namespace {

using testing::BindingTree;
using Kind = ModuleResolution::Kind;

ModuleResolution found(std::string p) { return ModuleResolution::found(std::move(p)); }
ModuleResolution candidates(std::vector<std::string> p) { return ModuleResolution::candidates(std::move(p)); }
const ModuleResolution EXTERNAL = ModuleResolution::external();
const ModuleResolution NOT_FOUND = ModuleResolution::not_found();

// Renders the kind and then its paths in order, so two candidate lists with the same paths in
// another order count as different. The names array is indexed by the numeric value of the kind
// and must follow the order of the enum.
std::string js_py_show(const ModuleResolution& r) {
  static const char* names[] = {"Found", "Candidates", "External", "NotFound"};
  std::string out = names[static_cast<int>(r.kind)];
  for (const auto& p : r.paths) out += " " + p;
  return out;
}

// One resolution to check: the importing file, the specifier as written in it, and the expected
// outcome.
struct Row {
  const char* from;
  const char* spec;
  ModuleResolution expected;
};

// Takes the context by mutable reference because resolving stores results in it; the rows of one
// call share that state.
void expect_rows(JsPyBindings& ctx, const std::vector<Row>& rows, const char* what) {
  for (const auto& r : rows)
    EXPECT_EQ(js_py_show(resolve_module_specifier(ctx, r.from, r.spec)), js_py_show(r.expected))
        << what << ": " << r.spec << " from " << r.from;
}

TEST(NormalizeRepoPath, Components) {
  // A ".." with nothing left to remove is dropped rather than kept: "a/../../b" removes a, ignores
  // the second "..", and ends as "b". Empty and "." components vanish too.
  const std::pair<const char*, const char*> rows[] = {
      {"/a/b", "a/b"}, {"a/./b/../c", "a/c"}, {"../x", "x"}, {"", ""}, {"a//b/", "a/b"}, {"a/../../b", "b"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_repo_path(in), out) << in;
}

TEST(MatchPathAlias, WildcardAndExact) {
  // One pattern of each shape: a trailing star, a star with text on both sides, and no star at
  // all.
  PathAlias wild{"app/*", {"src/app/*"}}, suffixed{"@x/*.js", {}}, exact{"app/core", {"core"}};
  auto m = match_path_alias("app/core/x", wild);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->captured, "core/x");
  // The prefix is the text before the star, here the four characters of "app/". The length ranks
  // competing patterns.
  EXPECT_EQ(m->prefix_len, 4u);
  // The star may capture nothing, but the prefix has to be there in full.
  EXPECT_EQ(match_path_alias("app/", wild)->captured, "");
  EXPECT_FALSE(match_path_alias("ap", wild));
  EXPECT_EQ(match_path_alias("@x/y.js", suffixed)->captured, "y");
  // Prefix and suffix may not overlap.
  EXPECT_FALSE(match_path_alias("@x/.js", PathAlias{"@x/.*.js", {}}));
  // An exact pattern reports the largest possible length, so it outranks every wildcard.
  EXPECT_EQ(match_path_alias("app/core", exact)->prefix_len, std::numeric_limits<std::size_t>::max());
  EXPECT_FALSE(match_path_alias("app/core/x", exact));
}

TEST(ModuleResolution, RelativeJsSpecifiers) {
  BindingTree only_file;
  // Lists both src.ts and src/index.ts, so that "." from src/a.ts shows a file named after the
  // directory winning over the index inside it.
  only_file.known("src/app/util.ts").known("src/lib.ts").known("src/lib.cts").known("src.ts").known("src/index.ts");
  only_file.known("x.js");
  auto ctx = only_file.context();
  // "./lib.js" reaches the TypeScript file src/lib.ts, but "./lib.cjs" doesn't fall back to it.
  // Climbing above the root stops there, so "../../x" from main.ts becomes "x". An importer in
  // another language gets NotFound even though src/lib.ts is listed.
  expect_rows(ctx,
              {
                  {"src/app/main.ts", "./util", found("src/app/util.ts")},
                  {"src/a.ts", "./lib.js", found("src/lib.ts")},
                  {"src/a.ts", "./lib.cjs", NOT_FOUND},
                  {"src/a.ts", ".", found("src.ts")},
                  {"src/a.ts", "../src", found("src.ts")},
                  {"main.ts", "../../x", found("x.js")},
                  {"src/a.ts", "./missing", NOT_FOUND},
                  {"App.vue", "./util", NOT_FOUND},
                  {"main.go", "src/lib", NOT_FOUND},
              },
              "relative");

  // With no file called util beside the importer, the index file in the util directory is taken; a
  // .jsx specifier finds its .tsx counterpart.
  BindingTree index_only;
  index_only.known("src/app/util/index.tsx").known("src/b.tsx");
  auto ctx2 = index_only.context();
  expect_rows(ctx2,
              {{"src/app/main.ts", "./util", found("src/app/util/index.tsx")},
               {"src/a.mjs", "./b.jsx", found("src/b.tsx")}},
              "index and jsx twin");
}

TEST(ModuleResolution, TsconfigAliasesAndBaseUrl) {
  BindingTree tree{
      {"tsconfig.json",
       R"({
         // comments, a "//" inside a string and trailing commas
         "compilerOptions": {
           "baseUrl": ".", /* block */
           "paths": {
             "app/*": ["src/app/*",],
             "app/core/*": ["src/core/*"],
             "app/core": ["src/core-main"],
             "empty/*": [],
             "url": ["http://x//y"],
           },
         },
       })"},
      {"src/app/core.ts", ""},
      {"src/core/x.ts", ""},
      {"src/core-main.ts", ""},
      {"lib/direct.ts", ""},
  };
  auto ctx = tree.context();
  // The map is keyed by the directory of the config file, which is the empty string at the root.
  ASSERT_EQ(ctx.tsconfig_map.count(""), 1u);
  const TsconfigPaths& rec = ctx.tsconfig_map.at("");
  EXPECT_TRUE(rec.complete);
  // All five patterns are kept in file order, including the one with no targets. The URL target
  // checks that "//" inside a string isn't cut off as a comment.
  ASSERT_EQ(rec.paths.size(), 5u);
  EXPECT_EQ(rec.paths[0].pattern, "app/*");
  EXPECT_EQ(rec.paths[4].targets, std::vector<std::string>{"http://x//y"});
  expect_rows(ctx,
              {
                  {"web/main.ts", "app/core", found("src/core-main.ts")},
                  {"web/main.ts", "app/core/x", found("src/core/x.ts")},
                  {"web/main.ts", "app/missing", NOT_FOUND},
                  {"web/main.ts", "empty/x", NOT_FOUND},
                  {"web/main.ts", "lib/direct", found("lib/direct.ts")},
                  {"web/main.ts", "react", EXTERNAL},
                  {"web/main.ts", "@/x", NOT_FOUND},
                  {"web/main.ts", "~/x", NOT_FOUND},
                  {"web/main.ts", "#internal", NOT_FOUND},
                  {"web/main.ts", "/abs", NOT_FOUND},
              },
              "aliases");
}

TEST(ModuleResolution, ExtendsChains) {
  // A package base cannot be followed: bare specifiers found nowhere below it
  // are missing rather than external.
  BindingTree pkg_base{{"web/tsconfig.json", R"({"extends": "@tsconfig/node18"})"}, {"web/a.ts", ""}};
  auto ctx = pkg_base.context();
  EXPECT_FALSE(ctx.tsconfig_map.at("web").complete);
  // The same specifier gives two results: web/a.ts falls under the incomplete record, but no
  // tsconfig applies to other/a.ts.
  expect_rows(ctx, {{"web/a.ts", "react", NOT_FOUND}, {"other/a.ts", "react", EXTERNAL}}, "package base");

  // Inherited settings: later bases override earlier ones, the file's own
  // "paths" replace all inherited aliases, baseUrl is relative to its file.
  BindingTree chain{
      {"base/one.json", R"({"compilerOptions": {"baseUrl": "src", "paths": {"a/*": ["one/*"], "b": ["b1"]}}})"},
      {"base/two.json", R"({"compilerOptions": {"paths": {"a/*": ["two/*"]}}})"},
      {"pkg/tsconfig.json", R"({"extends": ["../base/one", "../base/two.json", 7]})"},
      {"own/tsconfig.json", R"({"extends": "../base/one.json", "compilerOptions": {"paths": {"c": ["c"]}}})"},
  };
  auto ctx2 = chain.context();
  const TsconfigPaths& pkg = ctx2.tsconfig_map.at("pkg");
  EXPECT_TRUE(pkg.complete);
  EXPECT_EQ(pkg.base_url, std::optional<std::string>("base/src"));
  // Alias targets are relative to the file that declares the paths, so this base is tracked apart
  // from base_url, which here is "base/src".
  EXPECT_EQ(pkg.paths_base, std::optional<std::string>("base"));
  ASSERT_EQ(pkg.paths.size(), 2u);
  EXPECT_EQ(pkg.paths[0].pattern, "b");
  EXPECT_EQ(pkg.paths[1], (PathAlias{"a/*", {"two/*"}}));
  const TsconfigPaths& own = ctx2.tsconfig_map.at("own");
  EXPECT_EQ(own.paths, (std::vector<PathAlias>{{"c", {"c"}}}));
  EXPECT_EQ(own.paths_base, std::optional<std::string>("own"));
  EXPECT_EQ(own.base_url, std::optional<std::string>("base/src"));
}

TEST(ModuleResolution, ExtendsDepthLimit) {
  // c0 extends c1 ... c9: files at depths 0 to 8 are read, the extends of
  // the ninth is not followed and marks the record incomplete.
  BindingTree tree;
  for (int i = 0; i <= 9; ++i) {
    // Each file adds an alias of its own and extends the next one; the last file is replaced below
    // by one without an extends.
    std::string body = "{\"extends\": \"./c" + std::to_string(i + 1) + "\", \"compilerOptions\": {\"paths\": {\"p" +
                       std::to_string(i) + "\": [\"t\"]}}}";
    if (i == 9) body = R"({"compilerOptions": {"paths": {"p9": ["t"]}}})";
    tree.add("cfg/c" + std::to_string(i) + ".json", body);
  }
  // Starts at depth 0 from the given file, so read(1) covers the same chain with one step less.
  auto read = [&](int from) {
    return resolve_tsconfig_paths(nullptr, tree.root(), tree.known_paths(), "cfg/c" + std::to_string(from) + ".json", 0);
  };
  EXPECT_FALSE(read(0).complete);  // c8 at depth 8 would have to follow c9
  EXPECT_TRUE(read(1).complete);   // c9 is read at depth 8 and extends nothing
  // A file that extends itself must still end. The record is marked incomplete but keeps the
  // file's own baseUrl, where "." at the root normalizes to an empty string, which is different
  // from having no baseUrl.
  BindingTree self{{"tsconfig.json", R"({"extends": "./tsconfig.json", "compilerOptions": {"baseUrl": "."}})"}};
  auto rec = resolve_tsconfig_paths(nullptr, self.root(), self.known_paths(), "tsconfig.json", 0);
  EXPECT_FALSE(rec.complete);
  EXPECT_EQ(rec.base_url, std::optional<std::string>(""));
  // Unreadable and malformed files give an empty incomplete record.
  BindingTree bad{{"tsconfig.json", "{ nope"}};
  // The byte 0xff can't occur in UTF-8, so this file fails on its encoding although its JSON
  // structure is sound.
  bad.add("b/tsconfig.json", std::string("{\"x\": \"\xff\"}"));
  EXPECT_EQ(resolve_tsconfig_paths(nullptr, bad.root(), bad.known_paths(), "tsconfig.json", 0), (TsconfigPaths{{}, {}, {}, false}));
  EXPECT_FALSE(resolve_tsconfig_paths(nullptr, bad.root(), bad.known_paths(), "b/tsconfig.json", 0).complete);
  EXPECT_FALSE(resolve_tsconfig_paths(nullptr, bad.root(), bad.known_paths(), "none/tsconfig.json", 0).complete);
}

TEST(ModuleResolution, TsconfigMapMergesPerDirectory) {
  // Several config files in one directory share a record. tsconfig.json overrides
  // tsconfig.app.json for baseUrl and for alias "x", and "y" survives because only the app file
  // defines it.
  BindingTree tree{
      {"web/tsconfig.app.json", R"({"compilerOptions": {"baseUrl": "app", "paths": {"x": ["a"], "y": ["a"]}}})"},
      {"web/tsconfig.json", R"({"compilerOptions": {"baseUrl": "main", "paths": {"x": ["m"]}}})"},
      {"web/jsconfig.json", "broken"},
      {"web/tsconfig-notes.txt", "{}"},
  };
  auto map = build_tsconfig_map(nullptr, tree.root(), tree.known_paths());
  ASSERT_EQ(map.size(), 1u);
  const TsconfigPaths& rec = map.at("web");
  EXPECT_EQ(rec.base_url, std::optional<std::string>("web/main"));
  EXPECT_EQ(rec.paths, (std::vector<PathAlias>{{"x", {"m"}}, {"y", {"a"}}}));
  // One unreadable config marks the whole directory incomplete, yet the settings from the others
  // are kept.
  EXPECT_FALSE(rec.complete);  // the broken jsconfig.json
}

TEST(ModuleResolution, RepositoryPackages) {
  // The manifest under node_modules and the one whose name isn't a string must both stay out of
  // the index.
  BindingTree tree{
      {"packages/ui/package.json", R"({"name": "ui-kit", "main": "./dist/index.js"})"},
      {"packages/x/package.json", R"({"name": "@scope/x", "exports": {".": {"import": "./esm/x.mjs"}}, "source": "./src/x.ts"})"},
      {"node_modules/ui-kit/package.json", R"({"name": "ghost"})"},
      {"bad/package.json", R"({"name": 3})"},
  };
  tree.known("packages/ui/button.tsx").known("packages/x/esm/x.mjs").known("packages/x/src/deep.ts");
  // Makes a fresh context for each listing, so that no memo or package index carries over from one
  // variant to the next. The extra paths are added before anything is resolved.
  auto with = [&](std::initializer_list<const char*> extra) {
    auto ctx = tree.context();
    for (const char* p : extra) ctx.known_paths.insert(p);
    return ctx;
  };
  // The variants remove the better entry step by step: a has the TypeScript counterpart of main, b
  // falls back to src/index.ts ahead of index.js, and c has just index.js.
  auto a = with({"packages/ui/dist/index.ts", "packages/ui/src/index.ts"});
  auto b = with({"packages/ui/src/index.ts", "packages/ui/index.js"});
  auto c = with({"packages/ui/index.js"});
  auto d = with({});
  expect_rows(a, {{"app/main.ts", "ui-kit", found("packages/ui/dist/index.ts")}}, "main twin");
  expect_rows(b, {{"app/main.ts", "ui-kit", found("packages/ui/src/index.ts")}}, "src/index");
  expect_rows(c, {{"app/main.ts", "ui-kit", found("packages/ui/index.js")}}, "index");
  // With no entry file listed, the bare "ui-kit" is External, though its subpath "button" is still
  // found in the package directory. "@scope/x" tries src/x.ts first, which isn't listed, and
  // settles on esm/x.mjs. Its subpath "deep" is found under the package's src directory.
  expect_rows(d,
              {
                  {"app/main.ts", "ui-kit", EXTERNAL},
                  {"app/main.ts", "ui-kit/button", found("packages/ui/button.tsx")},
                  {"app/main.ts", "@scope/x", found("packages/x/esm/x.mjs")},
                  {"app/main.ts", "@scope/x/deep", found("packages/x/src/deep.ts")},
                  {"app/main.ts", "ghost", EXTERNAL},
              },
              "packages");
  const PackageIndex& index = build_package_index(d);
  ASSERT_EQ(index.size(), 2u);
  // Entries are in order of preference, "source" ahead of "exports", with the leading "./"
  // removed.
  EXPECT_EQ(index.at("@scope/x").entries, (std::vector<std::string>{"src/x.ts", "esm/x.mjs"}));
  EXPECT_EQ(index.at("ui-kit").dir, "packages/ui");
}

TEST(ModuleResolution, AliasThatMatchedNeverFallsBackToPackages) {
  BindingTree tree{
      {"tsconfig.json", R"({"compilerOptions": {"paths": {"ui-kit": ["nowhere"]}}})"},
      {"packages/ui/package.json", R"({"name": "ui-kit"})"},
      {"packages/ui/index.ts", ""},
  };
  // The package would resolve to packages/ui/index.ts, but the alias for the same name matches
  // first and its target doesn't exist.
  auto ctx = tree.context();
  expect_rows(ctx, {{"a.ts", "ui-kit", NOT_FOUND}}, "alias");
  // The index is still unset, which shows that the packages weren't consulted at all.
  EXPECT_FALSE(ctx.package_index.has_value());
}

TEST(ModuleResolution, PythonModules) {
  BindingTree tree;
  tree.known("a/b.py").known("src/a/b/__init__.py").known("a/util.py").known("b/util.py");
  tree.known("x.py").known("lib/x.py").known("pkg/models.py").known("pkg/__init__.py");
  tree.known("deep/pkg/sub/__init__.py");
  auto ctx = tree.context();
  // An absolute module at the root wins, so "a.b" is a/b.py and not the copy under src. A module
  // beside the importer comes before the root one, as "x" from lib/y.py shows. Failing both,
  // matches deeper in the tree count: one is Found, several become Candidates. For relative
  // imports one dot is the importer's directory and each further dot goes up a level, stopping at
  // the root.
  expect_rows(ctx,
              {
                  {"pkg/mod.py", "a.b", found("a/b.py")},
                  {"tools/run.py", "util", candidates({"a/util.py", "b/util.py"})},
                  {"lib/y.py", "x", found("lib/x.py")},
                  {"tools/z.py", "x", found("x.py")},
                  {"tools/z.py", "requests", EXTERNAL},
                  {"tools/z.py", "pkg.sub", found("deep/pkg/sub/__init__.py")},
                  {"pkg/views.py", ".models", found("pkg/models.py")},
                  {"pkg/sub/m.py", "..", found("pkg/__init__.py")},
                  {"pkg/sub/m.py", "..models", found("pkg/models.py")},
                  {"main.py", ".", NOT_FOUND},
                  {"main.py", "...x", found("x.py")},
                  {"pkg/views.py", ".missing", NOT_FOUND},
              },
              "python");
  // The counterpart of the "." row above: the root directory resolves once it has an __init__.py.
  BindingTree root_init;
  root_init.known("__init__.py");
  auto ctx2 = root_init.context();
  expect_rows(ctx2, {{"main.py", ".", found("__init__.py")}}, "root package");
}

TEST(ModuleResolution, ResultsAreMemoisedPerPair) {
  BindingTree tree;
  tree.known("src/util.ts");
  auto ctx = tree.context();
  EXPECT_EQ(resolve_module_specifier(ctx, "src/a.ts", "./util"), found("src/util.ts"));
  EXPECT_EQ(resolve_module_specifier(ctx, "src/a.ts", "./util.js"), found("src/util.ts"));
  // Emptying the listing makes any new lookup fail, so a Found result after this point can only
  // come from the memo.
  ctx.known_paths.clear();
  // Both pairs were resolved and kept separately; the listing is not asked again.
  EXPECT_EQ(resolve_module_specifier(ctx, "src/a.ts", "./util"), found("src/util.ts"));
  EXPECT_EQ(resolve_module_specifier(ctx, "src/a.ts", "./util.js"), found("src/util.ts"));
  // The importer is part of the key. This pair is new, so it is looked up in the emptied listing
  // and fails.
  EXPECT_EQ(resolve_module_specifier(ctx, "src/b.ts", "./util"), NOT_FOUND);
  // Three different pairs were asked; the repeated calls added nothing, and the failed lookup is
  // kept as well.
  EXPECT_EQ(ctx.resolution_memo.size(), 3u);
}

TEST(ImportTables, ReadOncePerRunThroughTheSnapshot) {
  // bad.py starts with a valid import, but its invalid UTF-8 makes the whole table empty instead
  // of a partial one. README.md holds import text too, yet its extension has no binding language.
  BindingTree tree{{"bad.py", std::string("import os\n\xff\xfe")}, {"ok.ts", "import x from './y'"},
                   {"README.md", "import z"}};
  auto ctx = tree.context();
  EXPECT_TRUE(parse_import_bindings(ctx, "bad.py")->empty());
  EXPECT_TRUE(parse_import_bindings(ctx, "README.md")->empty());
  EXPECT_TRUE(parse_import_bindings(ctx, "missing.py")->empty());
  auto first = parse_import_bindings(ctx, "ok.ts");
  ASSERT_TRUE(first->find("x"));
  // Rewritten on disk during the run: the memo keeps the first tables.
  tree.dir().write("bad.py", "import os\n");
  // Emptying the file would lose x if it were read again.
  tree.dir().write("ok.ts", "");
  EXPECT_TRUE(parse_import_bindings(ctx, "bad.py")->empty());
  EXPECT_EQ(parse_import_bindings(ctx, "ok.ts"), first);
  // Paths that would leave the repository are never read.
  tree.dir().write("inside/x.py", "import leaked\n");
  // The file exists and contains an import, so the empty tables come from how the path is written:
  // one has a ".." component, the other is absolute.
  EXPECT_TRUE(parse_import_bindings(ctx, "inside/../inside/x.py")->empty());
  EXPECT_TRUE(parse_import_bindings(ctx, tree.root() + "/inside/x.py")->empty());
}

TEST(ImportTables, SnapshotRevisionIsWhatIsRead) {
  testing::TempRepo repo;
  repo.write("m.py", "import committed\n");
  repo.commit("one");
  // Written after the commit and not committed, so the working tree and HEAD now differ. The
  // snapshot is made for HEAD, and the table must hold the committed import alone.
  repo.write("m.py", "import working\n");
  JsPyBindings ctx(repo.root(), SourceSnapshot::make(repo.root(), "HEAD"), StringSet{"m.py"}, {});
  auto table = parse_import_bindings(ctx, "m.py");
  EXPECT_TRUE(table->find("committed"));
  EXPECT_FALSE(table->find("working"));
}

}  // namespace
}  // namespace vornask
