/*
 * Checks how a name, or the module receiver in front of a dot, is traced from one file through
 * imports and re-exports to a wanted target file. A test lays out small JS or Python files in a
 * BindingTree, takes a context from it, and asks whether a reference ends at the target. The
 * answer is one of three states: resolved, not the target, or unresolved with a label.
 * Module-level checks that give only true or false are tested at the end.
 */
#include "bindings/follow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/bindings_fixture.hpp"

namespace vornask {
namespace {

using testing::BindingTree;

// An unresolved state carries a label, and the label is part of the expected result: a missing
// relative import and an ambiguous module must not be confused.
const BindingState RESOLVED = BindingState::resolved();
const BindingState NOT_TARGET = BindingState::not_target();
const BindingState IMPORT_UNRESOLVED = BindingState::unresolved("import_unresolved");
const BindingState AMBIGUOUS = BindingState::unresolved("ambiguous_module");

// States are compared as text, so a mismatch prints both rank and label, for example "Unresolved
// import_unresolved" against "Resolved".
std::string follow_show(const BindingState& s) { return testing::state_text(s); }

// In each call the row's name is the local one in the row's file, while the final "save" is the
// name wanted in the target. They differ for an alias: `persist` in alias.ts leads to `save` in
// repo.ts.
TEST(FollowReexports, NamesOfOneFile) {
  BindingTree tree{
      {"repo.ts", "export function save() {}\n"},
      {"alias.ts", "import { save as persist } from './repo'\n"},
      {"default.ts", "import store from './repo'\n"},
      {"ns.ts", "import * as repo from './repo'\nimport { helper } from './nowhere'\nimport { ext } from 'lodash'\n"},
      {"def_fn/repo.ts", "export default function save() {}\n"},
      {"def_fn/use.ts", "import store from './repo'\n"},
      {"def_obj/repo.ts", "export default { save }\n"},
      {"def_obj/use.ts", "import store from './repo'\n"},
  };
  // Taken once the files are in place, because context() builds the tsconfig map from the paths
  // known at that moment.
  auto ctx = tree.context();
  struct Row {
    const char* file;
    const char* name;
    const char* target;
    BindingState expected;
  };
  // `save as persist` binds only `persist`, so `save` in alias.ts is not the target. './nowhere'
  // is relative and leads to no file, hence unresolved, whereas 'lodash' counts as external and is
  // simply not the target.
  const Row rows[] = {
      {"repo.ts", "save", "repo.ts", RESOLVED},
      {"alias.ts", "persist", "repo.ts", RESOLVED},
      {"alias.ts", "save", "repo.ts", NOT_TARGET},
      {"default.ts", "store", "repo.ts", NOT_TARGET},  // repo.ts exports save, but not as its default
      {"def_fn/use.ts", "store", "def_fn/repo.ts", RESOLVED},
      {"def_obj/use.ts", "store", "def_obj/repo.ts", NOT_TARGET},
      {"ns.ts", "repo", "repo.ts", NOT_TARGET},
      {"ns.ts", "helper", "repo.ts", IMPORT_UNRESOLVED},
      {"ns.ts", "ext", "repo.ts", NOT_TARGET},
  };
  for (const auto& r : rows)
    EXPECT_EQ(follow_show(follow_reexports(ctx, r.file, r.name, r.target, "save")), follow_show(r.expected))
        << r.file << " " << r.name;
}

// Here the receiver must name the target module itself, not something defined in it. A named
// import `{ repo }` from repo.ts therefore fails, while `* as repo` succeeds.
TEST(ResolveRelativeImport, ModuleReceivers) {
  BindingTree tree{
      {"repo.ts", ""},
      {"ns.ts", "import * as repo from './repo'\n"},
      {"named.ts", "import { repo } from './repo'\n"},
      {"app/repo.py", ""},
      {"app/__init__.py", ""},
      {"caller.py", "from app import repo\nimport app.repo\n"},
      {"pkg/urls.py", "from . import views\n"},
      {"pkg/views.py", ""},
      {"pkg/utils/io.py", ""},
      {"pkg/utils/__init__.py", ""},
      {"io_caller.py", "from pkg import utils\n"},
      {"a/m.py", ""},
      {"b/m.py", ""},
      {"amb.py", "import m\n"},
  };
  auto ctx = tree.context();
  struct Row {
    const char* file;
    const char* receiver;
    const char* target;
    BindingState expected;
  };
  // A dotted Python receiver is followed to the module it spells: `utils` is the package
  // pkg/utils, so `utils.io` gives pkg/utils/io.py. `app` alone names the package, not
  // app/repo.py. `import m` fits both a/m.py and b/m.py, so it is ambiguous for a target among
  // those candidates but not the target for other.py.
  const Row rows[] = {
      {"ns.ts", "repo", "repo.ts", RESOLVED},
      {"ns.ts", "repo.inner", "repo.ts", RESOLVED},  // a JS namespace ignores the rest
      {"named.ts", "repo", "repo.ts", NOT_TARGET},
      {"ns.ts", "unknown", "repo.ts", NOT_TARGET},
      {"caller.py", "repo", "app/repo.py", RESOLVED},
      {"caller.py", "app.repo", "app/repo.py", RESOLVED},
      {"caller.py", "app", "app/repo.py", NOT_TARGET},
      {"pkg/urls.py", "views", "pkg/views.py", RESOLVED},
      {"io_caller.py", "utils.io", "pkg/utils/io.py", RESOLVED},
      {"io_caller.py", "utils.missing", "pkg/utils/io.py", NOT_TARGET},  // absolute and absent: external
      {"amb.py", "m", "a/m.py", AMBIGUOUS},
      {"amb.py", "m", "other.py", NOT_TARGET},
  };
  for (const auto& r : rows)
    EXPECT_EQ(follow_show(resolve_relative_import(ctx, r.file, r.receiver, r.target)), follow_show(r.expected))
        << r.file << " " << r.receiver;
  // A submodule is not a definition of its package.
  EXPECT_EQ(follow_show(follow_reexports(ctx, "caller.py", "repo", "app/repo.py", "repo")), follow_show(NOT_TARGET));
}

// Pins the length limit from both sides: three re-exporting modules still resolve, a fourth gives
// not the target instead of an unresolved state.
TEST(FollowReexports, ChainsStopAfterThreeModules) {
  // caller -> a -> b -> c -> repo: three re-exporting modules are passed.
  auto chain = [](BindingTree& tree, bool star, int links) {
    // With three links the files are m0 to m2: m0 re-exports from ./m1, m1 from ./m2, and m2,
    // being last, from ./repo. The caller imports from m0, so all links are passed on the way.
    tree.add("repo.ts", "export function save() {}\n");
    std::vector<std::string> names;
    for (int i = 0; i < links; ++i) names.push_back("m" + std::to_string(i));
    for (int i = 0; i < links; ++i) {
      std::string next = i + 1 < links ? "./" + names[i + 1] : "./repo";
      tree.add(names[i] + ".ts", star ? "export * from '" + next + "'\n" : "export { save } from '" + next + "'\n");
    }
    tree.add("caller.ts", "import { save } from './m0'\n");
  };
  // Star and named re-exports must obey the same limit. The two lengths need separate trees
  // because their modules reuse the same file names.
  for (bool star : {false, true}) {
    BindingTree three, four;
    chain(three, star, 3);
    chain(four, star, 4);
    auto ctx3 = three.context();
    EXPECT_EQ(follow_show(follow_reexports(ctx3, "caller.ts", "save", "repo.ts", "save")), follow_show(RESOLVED)) << star;
    auto ctx4 = four.context();
    EXPECT_EQ(follow_show(follow_reexports(ctx4, "caller.ts", "save", "repo.ts", "save")), follow_show(NOT_TARGET)) << star;
  }
}

// x.ts and y.ts re-export each other, so the search has to end without finding `save`. The other
// files give one module several star re-exports whose results must be combined.
TEST(FollowReexports, StarCyclesAndBestOfSeveral) {
  BindingTree tree{
      {"x.ts", "export * from './y'\n"},
      {"y.ts", "export * from './x'\n"},
      {"caller.ts", "import { save } from './x'\n"},
      {"repo.ts", "export function save() {}\n"},
      {"mixed.ts", "export * from './gone'\nexport * from './repo'\n"},
      {"a/m.py", ""},
      {"b/m.py", ""},
      {"lib/labels.py", "from .gone import *\nfrom m import *\n"},
      {"lib/labels2.py", "from m import *\nfrom .gone import *\n"},
  };
  auto ctx = tree.context();
  EXPECT_EQ(follow_show(follow_reexports(ctx, "caller.ts", "save", "repo.ts", "save")), follow_show(NOT_TARGET));
  EXPECT_EQ(follow_show(follow_reexports(ctx, "x.ts", "save", "repo.ts", "save")), follow_show(NOT_TARGET));
  // './gone' comes first and is unresolved, yet './repo' resolves and outranks it, so the search
  // must not stop at the first failure.
  EXPECT_EQ(follow_show(follow_reexports(ctx, "mixed.ts", "save", "repo.ts", "save")), follow_show(RESOLVED));
  // Equal ranks keep the first label met.
  EXPECT_EQ(follow_show(follow_reexports(ctx, "lib/labels.py", "save", "a/m.py", "save")), follow_show(IMPORT_UNRESOLVED));
  // Same two imports as labels.py in reverse order: the ambiguous one is now met first, and its
  // label is the one reported.
  EXPECT_EQ(follow_show(follow_reexports(ctx, "lib/labels2.py", "save", "a/m.py", "save")), follow_show(AMBIGUOUS));
  // Star re-exports are followed only for the wanted name itself.
  EXPECT_EQ(follow_show(follow_reexports(ctx, "mixed.ts", "other", "repo.ts", "save")), follow_show(NOT_TARGET));
}

// Matching is on the text of the default export. The name must end where the word ends, so
// `saveAll` and `save_x` fail; an object literal does not define the name, and two spaces after
// `export` are not accepted.
TEST(ModuleDefinesName, DefaultExportForms) {
  struct Row {
    const char* text;
    bool expected;
  };
  const Row rows[] = {
      {"export default function save(a) {}", true},
      {"  export default async function* save() {}", true},
      {"export default class save {}", true},
      {"export default save;", true},
      {"export default save", true},
      {"export default { save }", false},
      {"export default saveAll", false},
      {"export default save_x", false},
      {"export  default save", false},
      {"// nothing here", false},
  };
  for (const auto& r : rows) {
    // A fresh tree per row lets every form use the path m.ts. The leading `const` line puts the
    // export on the second line, so a match limited to the start of the file would fail.
    BindingTree tree{{"m.ts", std::string("const x = 1\n") + r.text + "\n"}};
    auto ctx = tree.context();
    EXPECT_EQ(module_defines_name(ctx, "m.ts", "save"), r.expected) << r.text;
  }
  // The first line would match by itself, but the invalid UTF-8 byte after it makes the whole file
  // yield false, as does a file that does not exist.
  BindingTree bad{{"m.ts", "export default save\n\xff"}};
  auto ctx = bad.context();
  EXPECT_FALSE(module_defines_name(ctx, "m.ts", "save"));
  EXPECT_FALSE(module_defines_name(ctx, "absent.ts", "save"));
}

TEST(SpecifierResolvesToTarget, OnlyAFoundFile) {
  // Nothing is written to disk here; the known paths alone decide what a specifier finds. `m` has
  // two candidates, so the answer is false even though the target a/m.py is one of them.
  BindingTree tree;
  tree.known("repo.ts").known("a/m.py").known("b/m.py");
  auto ctx = tree.context();
  EXPECT_TRUE(specifier_resolves_to_target(ctx, "x.ts", "repo.ts", "./repo"));
  EXPECT_FALSE(specifier_resolves_to_target(ctx, "x.ts", "other.ts", "./repo"));
  EXPECT_FALSE(specifier_resolves_to_target(ctx, "x.py", "a/m.py", "m"));  // Candidates
}

}  // namespace
}  // namespace vornask
