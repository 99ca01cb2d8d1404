#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/kotlin/kotlin_fixture.hpp"
#include "run/resource.hpp"

namespace vornask {
namespace {

using testing::KotlinProject;
using testing::show_type;
using Strings = std::vector<std::string>;

TEST(KotlinDeclarationIndex, NamesOfOneLine) {
  struct Case {
    std::string line;
    Strings names;
  };
  const std::vector<Case> cases = {
      {"data class Point(val x: Int)", {"Point"}},
      {"enum class Color { RED }", {"Color"}},
      {"sealed interface Shape", {"Shape"}},
      {"fun interface Action { fun run() }", {"Action"}},
      {"    companion object Factory {", {"Factory"}},
      {"    companion object {", {}},
      {"class `Weird`", {"Weird"}},
      {"class A; class B", {"A", "B"}},
      {"typealias Id = String", {"Id"}},
      {"class Ünïcode", {"Ünïcode"}},
      {"val klass = 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kotlin_declared_names_in_line(c.line), c.names) << c.line;
}

TEST(KotlinDeclarationIndex, OneGrepListsEachFileOncePerNameAndAtMost24) {
  KotlinProject p({{"a/Kinds.kt",
                    "package a\n"
                    "data class Point(val x: Int)\n"
                    "enum class Color { RED }\n"
                    "sealed interface Shape\n"
                    "fun interface Action { fun run() }\n"
                    "class Owner {\n  companion object Factory { }\n}\n"
                    "class Plain {\n  companion object { }\n}\n"
                    "class `Quoted`\n"},
                   {"a/Twice.kt", "package a\nclass Twice\nobject Holder { class Twice }\n"},
                   {"a/notes.txt", "class NotKotlin\n"}});
  for (int i = 0; i < 25; ++i) p.repo().write("many/F" + std::to_string(100 + i) + ".kt", "class Common\n");
  p.repo().commit("many");
  const auto& index = p.bindings().declaration_index();
  for (const char* name : {"Point", "Color", "Shape", "Action", "Factory", "Owner", "Plain", "Quoted"})
    EXPECT_EQ(index.count(name), 1u) << name;
  EXPECT_EQ(index.count("Companion"), 0u);
  EXPECT_EQ(index.count("NotKotlin"), 0u);
  EXPECT_EQ(index.at("Twice"), Strings{"a/Twice.kt"});
  ASSERT_EQ(index.at("Common").size(), 24u);
  EXPECT_EQ(index.at("Common").back(), "many/F123.kt");  // the 25th file, F124, is not indexed
}

TEST(KotlinDeclarationIndex, FailedGrepIsRecordedOnTheGovernor) {
  // The index finds nothing then, and the run says that it could not look
  // rather than reporting no callers.
  struct Case {
    const char* what;
    bool repository;
    bool cancelled;
    LimitReason want;
  };
  for (const Case& c : {Case{"not a repository", false, false, LimitReason::ReadFailed},
                        Case{"cancelled run", true, true, LimitReason::Cancelled}}) {
    testing::TempRepo repo;
    testing::TempDir plain;
    const std::string& root = c.repository ? repo.root() : plain.path();
    repo.write("A.kt", "class A\n");
    plain.write("A.kt", "class A\n");
    CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    CancelTokenScope token(flag);
    auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    GovernorScope scope(governor);
    KotlinBindings b(root, nullptr);
    auto facts = b.file_facts("A.kt");
    ASSERT_TRUE(facts) << c.what;
    flag->store(c.cancelled);
    EXPECT_EQ(show_type(b.resolve_type_in_file("A.kt", *facts, "Missing")), "-") << c.what;
    EXPECT_EQ(b.declaration_index().size(), 1u) << c.what;
    auto reasons = limited_files_report(*governor, {}, {}).limit_reasons;
    EXPECT_EQ(reasons, std::vector<LimitReason>{c.want}) << c.what;
  }
}

TEST(KotlinTypeResolution, OwnDeclarationsImportsPackagesAndWildcards) {
  KotlinProject p({
      {"a/b/Impl.kt", "package a.b\nclass Impl\nclass Outer { class Inner }\n"},
      {"own/A.kt", "package own\nclass Missing\nclass Dup\n"},
      {"own/B.kt", "package own\nclass Dup\n"},
      {"star/Star.kt", "package star\nclass Starred\n"},
      {"nopkg/Loose.kt", "class Loose\n"},
      {"main/Use.kt",
       "package own\n"
       "import a.b.Impl as Api\n"
       "import a.b.Outer.Inner\n"
       "import a.b.Outer\n"
       "import other.Impl\n"
       "import nowhere.Missing\n"
       "import star.*\n"
       "class Wrapper { class Twin }\n"
       "class Twin\n"
       "class Outer\n"},
      {"main/NoPkg.kt", "fun f() {}\n"},
  });
  auto use = p.facts("main/Use.kt");
  ASSERT_TRUE(use);
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Api", "a/b/Impl.kt:Impl"},          // the alias binds, the index is searched for Impl
      {"Inner", "a/b/Impl.kt:Outer.Inner"},  // package a.b, enclosing Outer
      {"Impl", "-"},                         // import other.Impl: nowhere declared
      {"Missing", "-"},                      // an explicit import beats the own package's Missing
      {"Twin", "main/Use.kt:Twin"},          // own declarations, the least nested first
      {"Wrapper", "main/Use.kt:Wrapper"},
      {"Outer", "main/Use.kt:Outer"},  // an own declaration beats the import of a.b.Outer
      {"Dup", "own/A.kt:Dup"},  // two files of the package: the first listed wins
      {"Starred", "star/Star.kt:Starred"},
      {"Loose", "-"},  // a file without package is not in package own
      {"a.b.Impl", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(show_type(p.bindings().resolve_type_in_file("main/Use.kt", *use, c.name)), c.want) << c.name;
  auto nopkg = p.facts("main/NoPkg.kt");
  ASSERT_TRUE(nopkg);
  EXPECT_EQ(show_type(p.bindings().resolve_type_in_file("main/NoPkg.kt", *nopkg, "Loose")), "nopkg/Loose.kt:Loose");
}

TEST(KotlinTypeResolution, SubtypesMembersAndTheDeclarationAtALine) {
  KotlinProject p({{"m/Types.kt",
                    "package m\n"
                    "interface Store { fun save() }\n"
                    "open class Base : Store, External { override fun save() {}\n  val size: Int = 0 }\n"
                    "class Leaf : Base()\n"
                    "typealias Alias = Base\n"
                    "class ViaAlias : Alias()\n"
                    "class Loop1 : Loop2()\n"
                    "class Loop2 : Loop1()\n"
                    "class Same { fun Same() {} }\n"}});
  auto& b = p.bindings();
  KotlinTypeRef store{"m/Types.kt", "Store", {}}, base{"m/Types.kt", "Base", {}}, leaf{"m/Types.kt", "Leaf", {}};
  KotlinTypeRef alias_user{"m/Types.kt", "ViaAlias", {}}, loop{"m/Types.kt", "Loop1", {}};
  EXPECT_TRUE(b.is_subtype_of(leaf, store));
  EXPECT_TRUE(b.is_subtype_of(leaf, base));
  EXPECT_FALSE(b.is_subtype_of(base, leaf));
  EXPECT_FALSE(b.is_subtype_of(base, base));
  EXPECT_TRUE(b.is_subtype_of(base, KotlinTypeRef{"", "External", {}}));  // unresolvable: matched by name only
  EXPECT_FALSE(b.is_subtype_of(base, KotlinTypeRef{"x/Y.kt", "External", {}}));
  EXPECT_FALSE(b.is_subtype_of(alias_user, base));  // the alias stands for itself
  EXPECT_FALSE(b.is_subtype_of(loop, store));       // a cycle ends at the depth limit

  auto member = b.find_member(leaf, "save");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->declaration.enclosing_types, Strings{"Base"});
  EXPECT_FALSE(b.find_member(leaf, "missing"));
  EXPECT_FALSE(b.find_member(store, "Store"));  // types are not members

  auto d = b.declaration_at("m/Types.kt", "Same", 10);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->declaration.kind, "fun");
  EXPECT_EQ(d->package, "m");
  EXPECT_EQ(show_type(declaring_type_ref(*d)), "m/Types.kt:Same");
  EXPECT_FALSE(b.declaration_at("m/Types.kt", "Same", 2));
  EXPECT_FALSE(b.declaration_at("m/None.kt", "Same", 10));
}

TEST(KotlinFileFacts, UnreadableOrNonUtf8FilesHaveNoFactsAndAreReadOnce) {
  KotlinProject p({{"Bad.kt", std::string("class A { val s = \"\xff\" }\n")}, {"Good.kt", "class G\n"}});
  EXPECT_FALSE(p.facts("Bad.kt"));
  EXPECT_FALSE(p.facts("Gone.kt"));
  EXPECT_FALSE(p.facts("../outside.kt"));
  ASSERT_TRUE(p.facts("Good.kt"));
  p.repo().remove("Good.kt");
  EXPECT_TRUE(p.facts("Good.kt"));  // remembered for the run
}

// Facts found once for a revision's file are found again by what the
// revision holds there, never by the path alone: each revision, and the
// working tree that has moved on from both, keeps its own text's facts, as
// asked first and as asked again by a model of a later run.
TEST(KotlinFileFacts, ARevisionsFileHasTheFactsOfItsOwnText) {
  testing::TempRepo repo;
  repo.write("src/A.kt", "class Alpha\n");
  const std::string first = repo.commit("first");
  repo.write("src/A.kt", "class Beta\n");
  const std::string second = repo.commit("second");
  repo.write("src/A.kt", "class Gamma\n");  // not committed
  auto gov = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  GovernorScope scope(gov);
  const std::vector<std::pair<std::string, std::string>> asked = {
      {first, "Alpha"}, {second, "Beta"}, {"", "Gamma"}, {second, "Beta"}, {first, "Alpha"}, {"", "Gamma"}};
  for (const auto& [revision, declared] : asked) {
    KotlinBindings b(repo.root(), revision.empty() ? nullptr : SourceSnapshot::make(repo.root(), revision));
    auto facts = b.file_facts("src/A.kt");
    ASSERT_TRUE(facts) << revision;
    ASSERT_EQ(facts->declarations.size(), 1u) << revision;
    EXPECT_EQ(facts->declarations[0].name, declared) << revision;
  }
  EXPECT_TRUE(gov->reasons().empty());
}

}  // namespace
}  // namespace vornask
