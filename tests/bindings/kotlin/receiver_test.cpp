#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/kotlin/kotlin_fixture.hpp"

namespace vornask {
namespace {

using testing::KotlinProject;
using testing::show_type;

constexpr const char* kRepo =
    "package r\n"
    "class Repo { val store: Store = Store()\n  fun find(): Item = Item() }\n"
    "class Store { val items = Item()\n  val loose = compute }\n"
    "class Item { fun next(): Item = Item() }\n"
    "class Other\n";

TEST(KotlinReceiverTypes, LocalsInitializersAndChains) {
  KotlinProject p({{"r/Repo.kt", kRepo},
                   {"r/Use.kt",
                    "package r\n"
                    "fun repo(): Store = Store()\n"
                    "fun plain() = Repo()\n"
                    "val topLevel: Repo = Repo()\n"
                    "fun use(param: Item) {\n"
                    "  val annotated: Repo = plain()\n"
                    "  val built = Repo()\n"
                    "  val called = repo()\n"
                    "  val untyped = plain()\n"
                    "  val nowhere: Ghost = Repo()\n"
                    "  val found = built.find()\n"
                    "  annotated.hashCode() // HERE\n"
                    "}\n"}});
  auto& b = p.bindings();
  auto facts = p.facts("r/Use.kt");
  ASSERT_TRUE(facts);
  const auto here = p.offset_of("r/Use.kt", "annotated.hashCode");
  struct Case {
    KotlinReceiver receiver;
    std::string want;
  };
  using Tag = KotlinReceiver::Tag;
  const std::vector<Case> cases = {
      {{Tag::Name, "annotated", {}}, "r/Repo.kt:Repo"},  // the annotation beats the initializer
      {{Tag::Name, "built", {}}, "r/Repo.kt:Repo"},      // a capitalised callee is a constructor
      {{Tag::Name, "called", {}}, "r/Repo.kt:Store"},    // the written return type of repo()
      {{Tag::Name, "untyped", {}}, "-"},                 // plain() has no written return type
      {{Tag::Name, "nowhere", {}}, ":Ghost"},            // a bare type
      {{Tag::Name, "found", {}}, "r/Repo.kt:Item"},      // a call on another receiver
      {{Tag::Name, "param", {}}, "r/Repo.kt:Item"},
      {{Tag::Name, "topLevel", {}}, "r/Repo.kt:Repo"},
      {{Tag::Name, "Other", {}}, "r/Repo.kt:Other"},  // a type used as a receiver
      {{Tag::Name, "missing", {}}, "-"},
      {{Tag::Path, {}, {"built", "store", "items"}}, "r/Repo.kt:Item"},
      {{Tag::Path, {}, {"built", "store", "loose"}}, "-"},
      {{Tag::Path, {}, {}}, "-"},
      {{Tag::CallResult, "repo", {}}, "r/Repo.kt:Store"},
      {{Tag::CallResult, "Repo", {}}, "r/Repo.kt:Repo"},
      {{Tag::This, {}, {}}, "-"},
      {{Tag::Other, {}, {}}, "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show_type(b.receiver_type("r/Use.kt", *facts, here, c.receiver)), c.want)
        << c.receiver.text << (c.receiver.path.empty() ? "" : c.receiver.path.front());
}

TEST(KotlinReceiverTypes, ImplicitReceiversOfNestedAndInnerClasses) {
  KotlinProject p({{"n/N.kt",
                    "package n\n"
                    "class Outer {\n"
                    "  val a: Mid = Mid()\n"
                    "  class Nested { fun f() { /*NESTED*/ } }\n"
                    "  inner class Inner { fun g() { /*INNER*/ } }\n"
                    "  fun h() { this.a.b /*THIS*/ }\n"
                    "}\n"
                    "class Mid { val b: Leaf = Leaf() }\n"
                    "class Leaf\n"}});
  auto& b = p.bindings();
  auto facts = p.facts("n/N.kt");
  ASSERT_TRUE(facts);
  auto names = [&](const char* marker) {
    std::vector<std::string> out;
    for (const auto& t : enclosing_type_refs("n/N.kt", facts->declarations, p.offset_of("n/N.kt", marker)))
      out.push_back(show_type(t));
    return out;
  };
  EXPECT_EQ(names("/*NESTED*/"), std::vector<std::string>{"n/N.kt:Outer.Nested"});
  EXPECT_EQ(names("/*INNER*/"), (std::vector<std::string>{"n/N.kt:Outer.Inner", "n/N.kt:Outer"}));
  EXPECT_EQ(names("class Leaf"), std::vector<std::string>{"n/N.kt:Leaf"});
  const auto at = p.offset_of("n/N.kt", "/*THIS*/");
  using Tag = KotlinReceiver::Tag;
  EXPECT_EQ(show_type(b.receiver_type("n/N.kt", *facts, at, {Tag::Path, {}, {"this", "a", "b"}})), "n/N.kt:Leaf");
  EXPECT_EQ(show_type(b.receiver_type("n/N.kt", *facts, at, {Tag::This, {}, {}})), "n/N.kt:Outer");
  // From inside Inner the property a of Outer is reached; from Nested it is not.
  EXPECT_EQ(show_type(b.name_type("n/N.kt", *facts, "a", p.offset_of("n/N.kt", "/*INNER*/"))), "n/N.kt:Mid");
  EXPECT_EQ(show_type(b.name_type("n/N.kt", *facts, "a", p.offset_of("n/N.kt", "/*NESTED*/"))), "-");
}

TEST(KotlinReceiverTypes, ReceiverQualifiedInitializersStopAtFourLevels) {
  // v1 = v0.next(), v2 = v1.next(), ...: typing vN follows N nested
  // receiver-qualified initializers.
  std::string use = "package r\nfun use(v0: Item) {\n";
  for (int i = 1; i <= 5; ++i)
    use += "  val v" + std::to_string(i) + " = v" + std::to_string(i - 1) + ".next()\n";
  use += "  v5.hashCode() // HERE\n}\n";
  KotlinProject p({{"r/Repo.kt", kRepo}, {"r/Use.kt", use}});
  auto& b = p.bindings();
  auto facts = p.facts("r/Use.kt");
  ASSERT_TRUE(facts);
  const auto here = p.offset_of("r/Use.kt", "v5.hashCode");
  EXPECT_EQ(show_type(b.name_type("r/Use.kt", *facts, "v4", here)), "r/Repo.kt:Item");
  EXPECT_EQ(show_type(b.name_type("r/Use.kt", *facts, "v5", here)), "-");
  EXPECT_EQ(show_type(b.name_type("r/Use.kt", *facts, "v4", here)), "r/Repo.kt:Item");  // the counter is back at 0
}

}  // namespace
}  // namespace vornask
