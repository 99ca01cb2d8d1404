/*
 * Pins how a Kotlin file is tied to its build module, how Gradle project dependencies are followed
 * between modules, and how a simple name in a file binds to a declaration. The tests write small
 * repositories, put questions to a KotlinBindings over them and compare the answers. With a null
 * snapshot the model answers from the working tree, with a SourceSnapshot from a commit. For
 * dependencies and name binding, the model is passed to free functions that return a state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/bindings_fixture.hpp"
#include "bindings/kotlin/kotlin_fixture.hpp"

namespace vornask {
namespace {

using testing::KotlinProject;
using testing::state_text;

// An empty root means the top of the repository and prints as "[]", while a missing one prints as
// "none", so a mix-up of the two fails the comparison.
std::string root_text(const std::optional<std::string>& r) { return r ? "[" + *r + "]" : "none"; }

TEST(KotlinBuildModel, ModuleRoots) {
  // A case pairs the files to write with the path to ask about and its expected root. The nearest
  // build file upwards wins: lib/x/A.kt gives lib although the top has a build.gradle.kts too. A
  // pom.xml counts as a build file, a README does not.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::pair<std::string, std::string>>>
      cases = {
          {{{"app/build.gradle.kts", ""}}, {"app/src/main/kotlin/A.kt", "[app]"}},
          {{{"README", ""}}, {"app/src/main/kotlin/A.kt", "none"}},
          {{{"pom.xml", "<project/>"}}, {"app/src/main/kotlin/A.kt", "[]"}},
          {{{"app/build.gradle.kts", ""}, {"app/pom.xml", ""}}, {"app/A.kt", "[app]"}},
          {{{"lib/build.gradle", ""}, {"build.gradle.kts", ""}}, {"lib/x/A.kt", "[lib]"}},
          {{{"build.gradle.kts", ""}}, {"A.kt", "[]"}},
      };
  for (const auto& [files, query] : cases) {
    testing::TempRepo repo;
    for (const auto& [path, text] : files) repo.write(path, text);
    KotlinBindings b(repo.root(), nullptr);
    EXPECT_EQ(root_text(b.module_root(query.first)), query.second) << query.first;
    EXPECT_EQ(root_text(b.module_root(query.first)), query.second) << query.first << " (memoised)";
  }
}

TEST(KotlinBuildModel, ModuleRootsOfARevisionAreItsOwnBuildFiles) {
  testing::TempRepo repo;
  repo.write("lib/build.gradle.kts", "");
  repo.write("lib/src/A.kt", "class A\n");
  repo.write("app/src/B.kt", "class B\n");
  const std::string first = repo.commit("lib");
  // The working tree moves on: the revision's build file is gone from the
  // disk, and a build file it never had is there.
  repo.remove("lib/build.gradle.kts");
  repo.write("app/build.gradle.kts", "");
  // The scope has to be open before the model is asked, because the last check reads from this
  // governor that no limit or failed read was recorded.
  auto gov = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  GovernorScope scope(gov);
  KotlinBindings b(repo.root(), SourceSnapshot::make(repo.root(), first));
  // Read from the disk, both answers would flip: lib has lost its build file there and app has
  // gained one.
  EXPECT_EQ(root_text(b.module_root("lib/src/A.kt")), "[lib]");
  EXPECT_EQ(root_text(b.module_root("app/src/B.kt")), "none");
  EXPECT_TRUE(gov->reasons().empty());
}

TEST(KotlinBuildModel, ProjectDependenciesInKotlinAndGroovyForms) {
  KotlinProject p({
      {"settings.gradle.kts", "include(\":app\", \":lib:core\", \":util\")\n"},
      {"app/build.gradle.kts", "dependencies {\n  implementation(project(\":lib:core\"))\n}\n"},
      {"lib/core/build.gradle.kts", "dependencies { api(project(path = \":util\")) }\n"},
      {"util/build.gradle.kts", ""},
      {"groovy/build.gradle", "dependencies {\n  implementation project( ':util')\n  api project(path: ':app')\n}\n"},
      {"sub/settings.gradle", ""},
      {"sub/app/build.gradle", "implementation project(\":core\")\n"},
      {"sub/core/build.gradle", ""},
      {"evil/build.gradle.kts", "implementation(project(\":..:..:etc\"))\nimplementation(project(\"/abs\"))\n"
                                "implementation(project(\":lib:..:util\"))\n"},
      {"island/build.gradle.kts", ""},
  });
  auto& b = p.bindings();
  EXPECT_EQ(b.module_dependencies("app"), std::vector<std::string>{"lib/core"});
  EXPECT_EQ(b.module_dependencies("groovy"), std::vector<std::string>{"util"});  // "path:" is not read
  // The project path counts from sub, which has its own settings file, so ":core" is sub/core and
  // not a core directory at the top.
  EXPECT_EQ(b.module_dependencies("sub/app"), std::vector<std::string>{"sub/core"});
  // Paths from build files are normalised; one leaving the repository is dropped.
  EXPECT_EQ(b.module_dependencies("evil"), std::vector<std::string>{"util"});
  struct Case {
    std::string caller, target, want;
  };
  // Dependencies run one way: app reaches util through lib/core, but util does not reach app. A
  // target outside a module, such as Top.kt, resolves even for island, which declares no
  // dependency, while a caller outside a module does not reach island.
  const std::vector<Case> cases = {
      {"app/A.kt", "lib/core/C.kt", "Resolved"},  // one step
      {"app/A.kt", "util/U.kt", "Resolved"},      // two steps, the named argument form
      {"groovy/G.kt", "util/U.kt", "Resolved"},   // single quotes after a blank
      {"groovy/G.kt", "app/A.kt", "Unresolved project_dependency_unknown"},
      {"sub/app/A.kt", "sub/core/C.kt", "Resolved"},
      {"util/U.kt", "app/A.kt", "Unresolved project_dependency_unknown"},
      {"app/A.kt", "app/B.kt", "Resolved"},
      {"Top.kt", "Other.kt", "Resolved"},  // a settings file alone makes no module
      {"island/I.kt", "Top.kt", "Resolved"},
      {"Top.kt", "island/I.kt", "Unresolved project_dependency_unknown"},
      {"evil/E.kt", "island/I.kt", "Unresolved project_dependency_unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state_text(gradle_project_dependencies(b, c.caller, c.target)), c.want) << c.caller << " -> " << c.target;
}

TEST(KotlinBuildModel, ChainOfEightModulesIsSearchedSixSteps) {
  testing::TempRepo repo;
  repo.write("settings.gradle.kts", "");
  for (int i = 1; i <= 8; ++i)
    repo.write("m" + std::to_string(i) + "/build.gradle.kts",
               i < 8 ? "implementation(project(\":m" + std::to_string(i + 1) + "\"))\n" : "");
  repo.write("m3/build.gradle.kts", "implementation(project(\":m4\"))\nimplementation(project(\":m1\"))\n");  // a cycle back
  KotlinBindings b(repo.root(), nullptr);
  // From m1 to m7 is six steps and is found; m1 to m8 is seven and ends as unknown although the
  // chain exists. Starting at m2 brings m8 back within six.
  EXPECT_EQ(state_text(gradle_project_dependencies(b, "m1/A.kt", "m7/A.kt")), "Resolved");
  EXPECT_EQ(state_text(gradle_project_dependencies(b, "m1/A.kt", "m8/A.kt")), "Unresolved project_dependency_unknown");
  EXPECT_EQ(state_text(gradle_project_dependencies(b, "m2/A.kt", "m8/A.kt")), "Resolved");
}

TEST(KotlinBuildModel, GradleProjectDirsStayInsideTheRepository) {
  struct Case {
    std::string settings, project;
    std::optional<std::string> want;
  };
  // Colons separate path parts, counted from the settings directory. ":a:..:b" becomes a/../b and
  // so b, while ":..:..:x" under sub climbs above the top and gives nullopt. An empty string is a
  // real answer: the top itself.
  const std::vector<Case> cases = {
      {"", ":lib:core", "lib/core"}, {"sub", ":core", "sub/core"}, {"", "", ""},          {"sub", ":", "sub"},
      {"", "a::b", "a/b"},          {"", ":a:..:b", "b"},        {"", ":..", std::nullopt}, {"sub", ":..:..:x", std::nullopt},
      {"", ":/etc", std::nullopt},  {"", ":./a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(gradle_project_dir(c.settings, c.project), c.want) << c.settings << " " << c.project;
}

TEST(KotlinBuildModel, NameBindingThroughImportsPackagesAndWildcards) {
  KotlinProject p({
      {"x/Foo.kt", "package com.x\nclass Foo\n"},
      {"def/Def.kt", "class Def\n"},
      {"c/Explicit.kt", "package com.y\nimport com.x.Foo\nclass Foo\n"},
      {"c/Alias.kt", "package com.y\nimport com.x.Foo as Bar\n"},
      {"c/Two.kt", "package com.y\nimport com.x.*\nimport com.z.*\n"},
      {"c/One.kt", "package com.y\nimport com.x.*\n"},
      {"c/None.kt", "package com.y\n"},
      {"c/Same.kt", "package com.x\n"},
      {"c/Shadow.kt", "package com.x\nclass Foo\n"},
      {"c/DefCaller.kt", "package com.y\nimport com.x.*\n"},
  });
  auto& b = p.bindings();
  auto foo = p.target("x/Foo.kt", "Foo", "class Foo");
  auto def = p.target("def/Def.kt", "Def", "class Def");
  auto own_foo = p.target("c/Explicit.kt", "Foo", "class Foo");
  struct Case {
    std::string caller, name;
    const LocatedKotlinDeclaration* target;
    std::string want;
  };
  // Two.kt stays open because com.z.* might also supply a Foo; the single wildcard in One.kt
  // leaves no such doubt. An alias replaces the imported name, so Alias.kt binds Bar and not Foo.
  // Shadow.kt shares the package but its own Foo comes first, and Def has no package, so com.x.*
  // does not reach it.
  const std::vector<Case> cases = {
      {"c/Explicit.kt", "Foo", &foo, "Resolved"},
      {"c/Explicit.kt", "Foo", &own_foo, "NotTarget"},  // the import decides even in the target's own file
      {"c/Alias.kt", "Bar", &foo, "Resolved"},
      {"c/Alias.kt", "Foo", &foo, "NotTarget"},
      {"c/Two.kt", "Foo", &foo, "Unresolved wildcard_import"},
      {"c/One.kt", "Foo", &foo, "Resolved"},
      {"c/None.kt", "Foo", &foo, "NotTarget"},
      {"c/Same.kt", "Foo", &foo, "Resolved"},
      {"c/Shadow.kt", "Foo", &foo, "NotTarget"},
      {"c/DefCaller.kt", "Def", &def, "NotTarget"},
  };
  for (const auto& c : cases) {
    auto facts = p.facts(c.caller);
    // This has to be an ASSERT, since the next statement dereferences facts.
    ASSERT_TRUE(facts) << c.caller;
    EXPECT_EQ(state_text(kotlin_name_binding_state(b, c.caller, *facts, c.name, *c.target)), c.want)
        << c.caller << " " << c.name;
  }
  EXPECT_EQ(kotlin_qualified_name(foo), "com.x.Foo");
}

}  // namespace
}  // namespace vornask
