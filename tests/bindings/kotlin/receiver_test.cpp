/*
 * Types receiver expressions in small Kotlin projects given as source strings and compares the
 * answers as text. A test builds a KotlinProject from path and source pairs, takes the facts of
 * one file, finds a byte offset by looking up a marker in its source, and asks the bindings for
 * the type at that offset. In the text form "path:Name" is a declaration found in the project,
 * ":Name" a type name with no file, and "-" no type. Path, facts and offset have to describe the
 * same text, because scopes are decided by offset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/kotlin/kotlin_fixture.hpp"

namespace vornask {
namespace {

using testing::KotlinProject;
using testing::show_type;

// The members are chosen so that each step of a chain has a known type: find() gives Item, store
// gives Store, items gets Item from its constructor call alone. loose is initialised from compute,
// which nothing here declares, so a chain through it has no type. next() returns Item again, so
// calls to it can be chained to any length.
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
  // This offset follows the last local of use(), so the parameter and all the locals are in scope
  // for each case below.
  const auto here = p.offset_of("r/Use.kt", "annotated.hashCode");
  struct Case {
    KotlinReceiver receiver;
    std::string want;
  };
  using Tag = KotlinReceiver::Tag;
  // A path is typed segment by segment: built is a Repo, its store a Store, and that one's items
  // an Item. With loose as the last segment the walk ends without a type, and so does an empty
  // path. This has no type either, since use() stands outside a class.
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
  // Lists the types whose members can be used without a qualifier at the marker, innermost first.
  // The order is part of the expected value.
  auto names = [&](const char* marker) {
    std::vector<std::string> out;
    for (const auto& t : enclosing_type_refs("n/N.kt", facts->declarations, p.offset_of("n/N.kt", marker)))
      out.push_back(show_type(t));
    return out;
  };
  // Nested is not marked inner and holds no Outer instance, so the list stops at Nested. Inner
  // does hold one, so Outer follows it.
  EXPECT_EQ(names("/*NESTED*/"), std::vector<std::string>{"n/N.kt:Outer.Nested"});
  EXPECT_EQ(names("/*INNER*/"), (std::vector<std::string>{"n/N.kt:Outer.Inner", "n/N.kt:Outer"}));
  // The marker is the first byte of the declaration itself, which already counts as inside Leaf.
  EXPECT_EQ(names("class Leaf"), std::vector<std::string>{"n/N.kt:Leaf"});
  const auto at = p.offset_of("n/N.kt", "/*THIS*/");
  using Tag = KotlinReceiver::Tag;
  // The leading "this" is Outer, its property a is a Mid, and b of that is a Leaf.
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
  // v4 passes through v3, v2 and v1 to the annotated parameter v0, which makes four initializers
  // and is still allowed. v5 needs a fifth, so it gets no type at all.
  EXPECT_EQ(show_type(b.name_type("r/Use.kt", *facts, "v4", here)), "r/Repo.kt:Item");
  EXPECT_EQ(show_type(b.name_type("r/Use.kt", *facts, "v5", here)), "-");
  EXPECT_EQ(show_type(b.name_type("r/Use.kt", *facts, "v4", here)), "r/Repo.kt:Item");  // the counter is back at 0
}

TEST(KotlinReceiverTypes, AnswersKeptForAFileStayWithItsOwnFacts) {
  // The two versions put the same uses at the same offsets, with other types.
  auto version = [](const std::string& type, const std::string& outer) {
    return "package r\nclass " + outer + " {\n  fun f() {\n    val x: " + type + " = " + type +
           "()\n    x.next() // HERE\n  }\n}\n";
  };
  KotlinProject p({{"r/Repo.kt", kRepo}, {"r/Use.kt", version("Repo", "Aaaa")}});
  // The new text is written without a commit, so the working file gives the Item version while
  // HEAD still gives the Repo one.
  p.repo().write("r/Use.kt", version("Item", "Bbbb"));
  auto& b = p.bindings();
  auto own = p.facts("r/Use.kt");
  auto old = b.facts_at_revision("HEAD", "r/Use.kt");
  ASSERT_TRUE(own && old);
  // Returns a reference into the facts passed in, so own and old must stay alive as long as the
  // sites are used. A missing use throws, because a reference has no value for "not found".
  auto site = [](const KotlinFileFacts& facts) -> const KotlinReference& {
    auto it = std::find_if(facts.references.begin(), facts.references.end(),
                           [](const KotlinReference& r) { return r.name == "next"; });
    if (it == facts.references.end()) throw std::runtime_error("no use of next");
    return *it;
  };
  const KotlinReference& own_site = site(*own);
  const KotlinReference& old_site = site(*old);
  ASSERT_EQ(own_site.start_byte, old_site.start_byte);
  // One offset serves both versions because the assertion above has shown that they agree. The
  // types are joined without a separator, so a second receiver would show up as a longer string.
  auto receivers = [&](const KotlinFileFacts& facts) {
    std::string out;
    for (const auto& t : b.implicit_receivers("r/Use.kt", facts, own_site.start_byte)) out += show_type(t);
    return out;
  };
  // Asked twice each, in turn: what is kept for one is never the other's.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(show_type(b.receiver_type("r/Use.kt", *own, own_site.start_byte, own_site.receiver)), "r/Repo.kt:Item");
    EXPECT_EQ(show_type(b.receiver_type("r/Use.kt", *old, old_site.start_byte, old_site.receiver)), "r/Repo.kt:Repo");
    EXPECT_EQ(receivers(*own), "r/Use.kt:Bbbb");
    EXPECT_EQ(receivers(*old), "r/Use.kt:Aaaa");
    EXPECT_TRUE(b.file_names_any_of("r/Use.kt", *own, {"Item"}));
    EXPECT_FALSE(b.file_names_any_of("r/Use.kt", *own, {"Repo", "Aaaa"}));
    EXPECT_TRUE(b.file_names_any_of("r/Use.kt", *old, {"Repo"}));
    EXPECT_FALSE(b.file_names_any_of("r/Use.kt", *old, {"Item"}));
  }
  // A receiver that is no reference of the facts is typed afresh each time.
  using Tag = KotlinReceiver::Tag;
  EXPECT_EQ(show_type(b.receiver_type("r/Use.kt", *own, own_site.start_byte, {Tag::Name, "x", {}})), "r/Repo.kt:Item");
  EXPECT_EQ(show_type(b.receiver_type("r/Use.kt", *own, own_site.start_byte, {Tag::Name, "missing", {}})), "-");
}

}  // namespace
// A file names what one of its references is called and the last segment
// of each import, whichever the reference names sort among; nothing else.
TEST(KotlinReceiverTypes, FileNamesAnyOfReadsReferencesAndImports) {
  KotlinProject p({{"r/Use.kt",
                    "package r\nimport a.b.Widget\nimport c.Gadget as G\n"
                    "fun use(z: Zeta) {\n  aaa()\n  Mmm.zzz()\n}\n"}});
  auto& b = p.bindings();
  auto facts = p.facts("r/Use.kt");
  ASSERT_TRUE(facts);
  // "Nope" comes first in the list, so the answer must not depend on the first name asked for: one
  // match is enough.
  for (std::string_view name : {"aaa", "zzz", "Mmm", "Zeta", "Widget", "Gadget"})
    EXPECT_TRUE(b.file_names_any_of("r/Use.kt", *facts, {"Nope", name})) << name;
  // Names are compared whole and with their case: AAA, zzzz and Mm each miss a real name by a
  // little. The alias G is not used in the body and its import counts as Gadget, so G is not
  // found, nor is the full dotted path.
  for (std::string_view name : {"", "G", "a.b.Widget", "AAA", "zzzz", "Mm"})
    EXPECT_FALSE(b.file_names_any_of("r/Use.kt", *facts, {name})) << name;
}

}  // namespace vornask
