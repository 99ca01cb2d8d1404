/*
 * Checks how Java, Kotlin and Scala sources are turned into weighted edges between fragments. The
 * first tests run the fact readers on raw text: imports, packages, supertypes and type
 * declarations. The middle ones pass fragments through the builder and compare edges by exact
 * weight; the Kotlin call tests also write the files to disk, because a call is bound through
 * imports that lie outside the fragment's own text. Thread counts and edge limits are varied there
 * to show that the result does not depend on scheduling. The last test follows type names from
 * changed files to related candidates.
 */
#include "edges/builders.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "base/text.hpp"
#include "edges/semantic/jvm_facts.hpp"
#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::edge_table;
using testing::make_fragment;
using testing::make_symbol_fragment;
using Table = std::map<std::string, double>;
using jvm::ScalaImport;

// Appended to a Scala text, it keeps the grammar from parsing it cleanly.
constexpr const char* kBroken = "\nval = = )\n";

TEST(JvmScalaFacts, ImportsFromTheTreeAndFromTheLineReader) {
  struct Case {
    const char* text;
    // Whether scala_facts gets a result from the grammar. scala_imports must return the wanted
    // list in both situations, from the tree or from the line reader.
    bool parses;
    std::vector<ScalaImport> want;
  };
  // These strings are named because Case holds bare pointers: the c_str() results in the table
  // stay valid only while the strings live, which must be until the loop ends.
  const std::string broken = kBroken;
  const std::string block = "import a.b.{\n  C,\n  D => E\n}\n" + broken;
  // given counts as a wildcard, and an import without a dot gets an empty base with the whole name
  // as its selector.
  const std::string given = "import a.b.given\nimport Foo\n" + broken;
  // The line reader keeps the name on the left of a rename, even for the hiding form D => _, and
  // strips backticks. The star after "C as G" sets the wildcard flag without adding a name.
  const std::string hide = "import a.b.{D => _, `F`}\nimport x.y.{C as G, *} // note\n" + broken;
  // The second import has no line end of its own because kBroken starts with one. The \r\n checks
  // that a carriage return does not end up in the name before it.
  const std::string list = "import a.b.C, c.d._\r\nimport e.f.Foo.*" + broken;
  // In the row with braces the imports sit inside a package block and a class body. That text
  // parses, and the tree reader reports neither of them, so the wanted list is empty.
  const Case cases[] = {
      {"import a.b.{C, D => E, _}\n", true, {{"a.b", {"C", "D"}, true}}},
      {"import a.b.C\n", true, {{"a.b", {"C"}, false}}},
      {"import a.b._\n", true, {{"a.b", {}, true}}},
      {"package p {\n  import q.R\n}\nclass X {\n  import s.T\n}\n", true, {}},
      {block.c_str(), false, {{"a.b", {"C", "D"}, false}}},
      {given.c_str(), false, {{"a.b", {}, true}, {"", {"Foo"}, false}}},
      {hide.c_str(), false, {{"a.b", {"D", "F"}, false}, {"x.y", {"C"}, true}}},
      {list.c_str(), false, {{"a.b", {"C"}, false}, {"c.d", {}, true}, {"e.f.Foo", {}, true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jvm::scala_facts(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(jvm::scala_imports(c.text), c.want) << c.text;
  }
  // The cut is made right at the arrow, so the space before it stays in the result, whereas the
  // "as" form loses its space too. "Cast" shows that the letters "as" inside a name are no alias.
  EXPECT_EQ(jvm::strip_import_alias("D => E"), "D ");
  EXPECT_EQ(jvm::strip_import_alias("C as D"), "C");
  EXPECT_EQ(jvm::strip_import_alias("Cast"), "Cast");
}

TEST(JvmScalaFacts, PackagesAndSupertypes) {
  // Package clauses that follow each other are joined, here a.b and c into a.b.c. Supertypes lose
  // their type arguments and their qualifier: B[Int] becomes B and p.q.T becomes T.
  auto facts = jvm::scala_facts("package a.b\npackage c\n\nclass X extends B[Int] with p.q.T with C\n");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->package, "a.b.c");
  EXPECT_EQ(facts->supertypes, (StringSet{"B", "T", "C"}));
  // Two blocks side by side are not nested, so the first one names the package: "a", not "a.b".
  facts = jvm::scala_facts("package a {\n  class X extends Y\n}\npackage b {\n  class Z\n}\n");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->package, "a");
  EXPECT_EQ(facts->supertypes, (StringSet{"Y"}));

  // Without a tree: the pattern chain, which skips a package object and
  // stops after a block clause.
  const std::pair<std::string, std::optional<std::string>> fallbacks[] = {
      {"package a\npackage object util\npackage b\n", "a.b"},
      {"package a {\n}\npackage b\n", "a"},
      {"class X\n", std::nullopt},
  };
  // The appended kBroken makes the grammar fail, which is what sends package_name to its patterns.
  // The file name matters only through its extension, which selects the Scala rules.
  for (const auto& [text, want] : fallbacks)
    EXPECT_EQ(jvm::package_name(text + kBroken, "x/Y.scala"), want) << text;
  EXPECT_EQ(jvm::package_name("package a.b\n", "x/Y.sc"), "a.b");
}

TEST(JvmScalaFacts, MemoIsEmptiedOnTheCallThatFindsMoreThan4096) {
  // The counts below start from zero, so the calls run on a new thread, where the memo is expected
  // to be empty whatever earlier tests have parsed on theirs.
  std::thread([] {
    EXPECT_EQ(jvm::scala_facts_memo_size(), 0u);
    // Each text differs by its number, so every call adds one entry and the memo ends at exactly
    // 4096, the largest size that a later call still leaves alone.
    for (int i = 0; i < 4096; ++i) jvm::scala_facts("class A" + std::to_string(i) + "\n");
    EXPECT_EQ(jvm::scala_facts_memo_size(), 4096u);
    jvm::scala_facts("class A0\n");  // remembered: nothing new
    jvm::scala_facts("class B\n");   // finds 4096: kept
    EXPECT_EQ(jvm::scala_facts_memo_size(), 4097u);
    // The size is checked before the lookup: class A0 is already remembered, yet the call finds
    // 4097 entries, drops them all and stores this one again, leaving 1. The memo can therefore
    // hold 4097 entries between calls, but not grow past that.
    EXPECT_TRUE(jvm::scala_facts("class A0\n"));  // finds 4097: emptied first
    EXPECT_EQ(jvm::scala_facts_memo_size(), 1u);
  }).join();
}

TEST(JvmFacts, JavaKotlinReadersAndPaths) {
  // A Java wildcard keeps its star in the result. Of the two static imports only the all
  // lower-case one is reported; java.lang.Math.max adds nothing.
  EXPECT_EQ(jvm::imports("import java.util.List;\nimport java.util.*;\nimport static foo.bar.baz;\n"
                         "import static java.lang.Math.max;\n",
                         "A.java"),
            (StringSet{"java.util.List", "java.util.*", "foo.bar.baz"}));
  // The alias is dropped, and a.b.Foo.Inner adds no entry of its own beside a.b.Foo.
  EXPECT_EQ(jvm::imports("import a.b.Foo as Bar\nimport a.b.*\nimport a.b.Foo.Inner\n", "A.kts"),
            (StringSet{"a.b.Foo", "a.b.*"}));
  // A Scala wildcard is reported as the bare base "a.b", without the star that Java and Kotlin
  // imports keep. The renamed D appears under its original name.
  EXPECT_EQ(jvm::imports("import a.b.{C, D => E, _}\n", "A.scala"), (StringSet{"a.b.C", "a.b.D", "a.b"}));
  // With an empty base the name must come out as "Foo", with no dot put in front.
  EXPECT_EQ(jvm::imports(std::string("import Foo\n") + kBroken, "A.scala"), (StringSet{"Foo"}));
  EXPECT_TRUE(jvm::imports("import a.b.C;\n", "A.groovy").empty());

  // The package name stops before the first upper-case segment, so com.Example gives "com". Only
  // the first clause counts in Java and Kotlin, unlike Scala, where clauses are chained.
  EXPECT_EQ(jvm::package_name("package com.Example;\npackage other;\n", "A.java"), "com");
  EXPECT_EQ(jvm::package_name("package a.b\npackage c.d\n", "A.kt"), "a.b");
  // The upper-case extension must select the Java rules too, and @interface is a declaration
  // keyword like the others.
  EXPECT_EQ(jvm::type_declarations("public final class Foo {}\n@interface Ann {}\nenum E {}\n", "A.JAVA"),
            (StringSet{"Foo", "Ann", "E"}));
  EXPECT_EQ(jvm::type_declarations("data class P(val x: Int)\nobject O\n", "A.kt"), (StringSet{"P", "O"}));
  // Declarations on consecutive lines, each ending with its name.
  EXPECT_EQ(jvm::type_declarations("class Foo\nclass Bar\n", "A.kt"), (StringSet{"Foo", "Bar"}));
  EXPECT_EQ(jvm::type_declarations("sealed trait T\ncase class C()\n", "A.sc"), (StringSet{"T", "C"}));
  EXPECT_EQ(jvm::type_declarations("final class A\npublic class B {}\n", "A.java"), (StringSet{"A", "B"}));

  EXPECT_TRUE(jvm::is_java("Main.JAVA"));
  // An extension with no stem before it is not a source file.
  EXPECT_FALSE(jvm::is_jvm_source(".java"));
  EXPECT_TRUE(jvm::is_kotlin("build.gradle.kts"));
  EXPECT_EQ(jvm::normalize_separators("/repo", "/repo/src/A.kt"), "src/A.kt");
  // The root is removed only as a whole path component: /repository begins with the letters of
  // /repo but lies outside it, so the path comes back unchanged.
  EXPECT_EQ(jvm::normalize_separators("/repo", "/repository/x"), "/repository/x");
  EXPECT_EQ(jvm::normalize_separators("/repo", "src/A.kt"), "src/A.kt");
  // Pins the size of the set; adding or removing a name means changing this number as well. The
  // builtin rows of the rule table below depend on its members.
  EXPECT_EQ(jvm::java_builtin_types().size(), 65u);
}

using Frag = testing::TableFragment;

constexpr auto F = FragmentKind::Function;

// The hand reader of ASCII declarations captures what the declaration
// pattern captures, on a table of edge cases and on texts drawn from the
// pieces a declaration line is made of.
TEST(JvmFacts, AsciiDeclarationReaderMatchesThePattern) {
  // The keyword list and the alternatives in the pattern have to name the same words, or the two
  // readers would differ for a reason that has nothing to do with the reading.
  struct Language {
    std::vector<std::string_view> keywords;
    Regex pattern;
  };
  // The first literal opens a group that the second one closes around the alternatives. Modifiers
  // must be on the keyword's line, since [^\S\r\n] excludes line ends, but the \s+ after the
  // keyword may cross lines, so "class\n\n  Foo" captures Foo. The modifier run is greedy: in "x
  // class Y class Z" it swallows "x class Y " and the capture is Z, which the hand reader must
  // reproduce.
  auto pattern = [](const char* alternatives) {
    return Regex(std::string(R"((?m)^\s*(?:\w+[^\S\r\n]+)*(?:)") + alternatives + R"()\s+([A-Z]\w*))");
  };
  std::vector<Language> languages;
  languages.push_back({{"class", "interface", "enum", "@interface"}, pattern("class|interface|enum|@interface")});
  languages.push_back({{"class", "interface", "object", "enum"}, pattern("class|interface|object|enum")});
  languages.push_back({{"class", "trait", "object", "enum"}, pattern("class|trait|object|enum")});
  // Every text goes through all three keyword sets. A failed ASSERT leaves only this lambda, so
  // the callers' loops go on to the next text.
  auto same = [&](const std::string& text) {
    for (const Language& l : languages) {
      StringSet by_hand;
      jvm::ascii_type_declarations(text, l.keywords, by_hand);
      ASSERT_EQ(by_hand, group_set(l.pattern, text)) << "text: " << ::testing::PrintToString(text);
    }
  };
  for (const char* text :
       {"", "class", "class Foo", "  class Foo", "\n\n\tclass Foo {", "data class Foo(val x: Int)",
        "public abstract static class Foo", "enum class E", "classy Foo", "class foo", "class\nFoo", "class\n\n  Foo",
        "a  b\tc class X", "a\rclass X", "a\r\nclass X", "public\nclass X", "x class Y class Z", "x = class Y",
        "@interface Ann", "public @interface Ann", "@Anno class A", "  \n  \n", "object O : I {}\nobject P",
        "case class C()\nsealed trait T", "fun f() {\n  val x = object : Runnable {}\n}", "class A_1$B", "\vclass V",
        "\fclass F", "interface I\ninterface J", "enumeration E", "enum\tE", "class  \t Foo", "class Foo class Bar"})
    same(text);
  // The pieces are joined without separators, so keywords also run into names and into each other,
  // and whitespace of different kinds falls between keyword and name.
  const char* pieces[] = {"class", "interface", "enum",  "@interface", "object", "trait", "public", "data", "Foo", "bar",
                          "_X9",   " ",         "  ",    "\t",         "\n",    "\r",   "\v",    "(",    "{",   "@",
                          "=",     ":",         "class ", " Foo",      "\n  ",   "x.",    "A"};
  // The fixed seed gives the same sequence of texts on each run with a given standard library, so
  // a failure can be repeated.
  std::mt19937 rng(56);
  // Both bounds are included, hence the -1 for the last index. A text has 1 to 14 pieces.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(1, 14);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    same(text);
  }
}

// The keyword prefilter finds what a plain search finds wherever the word
// lies, at the very end of the text, and with near misses around it.
TEST(JvmFacts, HoldsWordFindsWhatASearchFinds) {
  // The list mixes lengths on purpose-built edges: "@" is one byte, "aa" has equal first and last
  // bytes, and "interface" is also the tail of "@interface".
  const std::string_view words[] = {"class", "interface", "@interface", "object", "enum", "@", "ab", "aa", "trait"};
  for (std::string_view word : words)
    for (std::size_t size = 0; size < 48; ++size)
      for (std::size_t at = 0; at <= size; ++at) {
        // A near miss of the word everywhere (its first and last bytes with
        // another middle), then the word itself at `at` when it fits.
        std::string text(size, 'x');
        // For "class" and size 12 this gives "cxxxsxcxxxsx": the right outer bytes at offsets 0
        // and 6, with a wrong middle. A search that compares only the ends would be fooled.
        for (std::size_t k = 0; k + word.size() <= size; k += word.size() + 1) {
          text[k] = word.front();
          text[k + word.size() - 1] = word.back();
        }
        // At the largest offset that fits, the word touches the end of the text. For larger
        // offsets nothing is replaced, which leaves texts with near misses alone and checks the
        // negative answer.
        if (at + word.size() <= size) text.replace(at, word.size(), word);
        // The expected value comes from find and not from the offset, because for words of one or
        // two bytes the near misses already are the word.
        ASSERT_EQ(holds_bytes(text, word), text.find(word) != std::string::npos)
            << "word: " << word << " text: " << ::testing::PrintToString(text);
      }
  // An empty word is found even in an empty text, as std::string::find would have it.
  EXPECT_TRUE(holds_bytes("", ""));
  EXPECT_FALSE(jvm::holds_any_word("fun f() = 1", std::vector<std::string_view>{"class", "object"}));
  // One word of the list is enough, and it need not be the first.
  EXPECT_TRUE(jvm::holds_any_word("val o = object : R {}", std::vector<std::string_view>{"class", "object"}));
}

TEST(JvmEdges, RuleTable) {
  struct Case {
    const char* name;
    // A row gives path and text, then optionally kind, symbol and first line. That line is part of
    // the edge key, so two fragments of one file can be told apart, as src/Store.java:1 and
    // src/Store.java:10.
    std::vector<Frag> fragments;
    // The complete table, so an unwanted edge fails too. Forward weights are 0.8 for a supertype,
    // 0.75 for an import, 0.65 for a call or member access, 0.6 for a type name, 0.5 for an
    // annotation; the reverse edge gets 0.4 of that. Same-package edges are 0.05 both ways. Where
    // several relations join a pair, the largest weight stands and they are not added: the
    // imported Widget gets 0.75, not 0.75 + 0.6.
    Table want;
  };
  const Case cases[] = {
      {"an explicit Java import links its qualified declaration; the name still links both as a type",
       {{"src/a/Widget.java", "package a;\nclass Widget {}\n"},
        {"src/c/Widget.java", "package c;\nclass Widget {}\n"},
        {"src/u/Use.java", "package u;\nimport a.Widget;\n"}},
       {{"src/u/Use.java:1 -> src/a/Widget.java:1", 0.75},
        {"src/a/Widget.java:1 -> src/u/Use.java:1", 0.30000000000000004},
        {"src/u/Use.java:1 -> src/c/Widget.java:1", 0.6},
        {"src/c/Widget.java:1 -> src/u/Use.java:1", 0.24},
        {"src/a/Widget.java:1 -> src/c/Widget.java:1", 0.6},
        {"src/c/Widget.java:1 -> src/a/Widget.java:1", 0.6}}},
      {"a Kotlin alias import resolves through the imported name",
       {{"src/a/Foo.kt", "package a\nclass Foo\n"},
        {"src/b/Foo.kt", "package b\nclass Foo\n"},
        {"src/u/Use.kt", "package u\nimport a.Foo as Bar\nval x: Bar = Bar()\n"}},
       {{"src/u/Use.kt:1 -> src/a/Foo.kt:1", 0.75},
        {"src/a/Foo.kt:1 -> src/u/Use.kt:1", 0.30000000000000004},
        {"src/u/Use.kt:1 -> src/b/Foo.kt:1", 0.6},
        {"src/b/Foo.kt:1 -> src/u/Use.kt:1", 0.24},
        {"src/a/Foo.kt:1 -> src/b/Foo.kt:1", 0.6},
        {"src/b/Foo.kt:1 -> src/a/Foo.kt:1", 0.6}}},
      {"a wildcard import reaches the fragments whose own text has the package; a static member import none",
       {{"src/p/One.java", "package p;\nclass One {}\n"},
        {"src/p/One.java", "class Extra {}\n", FragmentKind::Class, nullptr, 10},
        {"src/u/Use.java", "import p.*;\nimport static p.one.max;\n"}},
       {{"src/u/Use.java:1 -> src/p/One.java:1", 0.75},
        {"src/p/One.java:1 -> src/u/Use.java:1", 0.30000000000000004}}},
      {"Scala selectors with a rename and a wildcard; same-package fragments",
       {{"src/a/b/C.scala", "package a.b\nclass C\n"},
        {"src/a/b/D.scala", "package a.b\nclass D\n"},
        {"src/z/Use.scala", "package z\nimport a.b.{C, D => E, _}\n"}},
       {{"src/z/Use.scala:1 -> src/a/b/C.scala:1", 0.75},
        {"src/a/b/C.scala:1 -> src/z/Use.scala:1", 0.30000000000000004},
        {"src/z/Use.scala:1 -> src/a/b/D.scala:1", 0.75},
        {"src/a/b/D.scala:1 -> src/z/Use.scala:1", 0.30000000000000004},
        {"src/a/b/C.scala:1 -> src/a/b/D.scala:1", 0.05},
        {"src/a/b/D.scala:1 -> src/a/b/C.scala:1", 0.05}}},
      {"a Scala file that does not parse: given import by the line reader, supertype by the pattern",
       {{"src/a/b/C.scala", "package a.b\nclass C\n"},
        {"src/Base.scala", "trait Base\n"},
        {"src/z/Use.scala", "package z\nimport a.b.given\nobject U extends Base\nval = = )\n"}},
       {{"src/z/Use.scala:1 -> src/a/b/C.scala:1", 0.75},
        {"src/a/b/C.scala:1 -> src/z/Use.scala:1", 0.30000000000000004},
        {"src/z/Use.scala:1 -> src/Base.scala:1", 0.8},
        {"src/Base.scala:1 -> src/z/Use.scala:1", 0.32000000000000006}}},
      {"a Scala selector block over three lines; an upper-case wildcard base links its type",
       {{"src/a/b/C.scala", "package a.b\nclass C\n"},
        {"src/a/b/D.scala", "package a.b\nobject D\n"},
        {"src/z/Use.scala", "import a.b.{\n  C,\n  D => E\n}\nval = = )\n"},
        {"src/z/Wild.scala", "import a.b.D._\n"}},
       {{"src/z/Use.scala:1 -> src/a/b/C.scala:1", 0.75},
        {"src/a/b/C.scala:1 -> src/z/Use.scala:1", 0.30000000000000004},
        {"src/z/Use.scala:1 -> src/a/b/D.scala:1", 0.75},
        {"src/a/b/D.scala:1 -> src/z/Use.scala:1", 0.30000000000000004},
        {"src/z/Wild.scala:1 -> src/a/b/D.scala:1", 0.75},
        {"src/a/b/D.scala:1 -> src/z/Wild.scala:1", 0.30000000000000004},
        {"src/a/b/C.scala:1 -> src/a/b/D.scala:1", 0.05},
        {"src/a/b/D.scala:1 -> src/a/b/C.scala:1", 0.05}}},
      {"nested Scala package clauses meet a Java package",
       {{"src/n/X.scala", "package a\npackage b\nclass X\n"}, {"src/m/Y.java", "package a.b;\nclass Y {}\n"}},
       {{"src/n/X.scala:1 -> src/m/Y.java:1", 0.05}, {"src/m/Y.java:1 -> src/n/X.scala:1", 0.05}}},
      {"builtins: no type edge, but supertype, annotation and import still link",
       {{"src/String.java", "class String {}\n"},
        {"src/Override.java", "@interface Override {}\n"},
        {"src/A.java", "String s;\n"},
        {"src/B.java", "class B extends String {}\n"},
        {"src/C.java", "@Override\nvoid f() {}\n"},
        {"src/D.java", "import java.lang.String;\n"}},
       {{"src/B.java:1 -> src/String.java:1", 0.8},
        {"src/String.java:1 -> src/B.java:1", 0.32000000000000006},
        {"src/C.java:1 -> src/Override.java:1", 0.5},
        {"src/Override.java:1 -> src/C.java:1", 0.2},
        {"src/D.java:1 -> src/String.java:1", 0.75},
        {"src/String.java:1 -> src/D.java:1", 0.30000000000000004}}},
      {"a member access crosses files only to a related file",
       {{"src/Store.java", "class Store {\n", FragmentKind::Class, "Store"},
        {"src/Store.java", "  void saveAll() {}\n", F, "saveAll", 10},
        {"src/Client.java", "void run() { Store s; s.saveAll(); }\n", F, "run"},
        {"src/Stranger.java", "void go() { x.saveAll(); }\n", F, "go"}},
       {{"src/Client.java:1 -> src/Store.java:1", 0.6},
        {"src/Store.java:1 -> src/Client.java:1", 0.24},
        {"src/Client.java:1 -> src/Store.java:10", 0.65},
        {"src/Store.java:10 -> src/Client.java:1", 0.26}}},
      {"a member access written in a comment counts; a related file through a wildcard import",
       {{"src/p/Store.java", "package p;\n", FragmentKind::Class},
        {"src/p/Store.java", "  void saveAll() {}\n", F, "saveAll", 10},
        {"src/Client.java", "import p.*;\n// s.saveAll()\n", F, "run"}},
       {{"src/Client.java:1 -> src/p/Store.java:1", 0.75},
        {"src/p/Store.java:1 -> src/Client.java:1", 0.30000000000000004},
        {"src/Client.java:1 -> src/p/Store.java:10", 0.65},
        {"src/p/Store.java:10 -> src/Client.java:1", 0.26}}},
      {"a two-letter member links only through its owner, from a related file",
       {{"src/Vec.java", "class Vec {\n", FragmentKind::Class, "Vec"},
        {"src/Vec.java", "  int xy() { return 0; }\n", F, "xy", 2},
        {"src/Use.java", "int use(Vec v) { return Vec.xy + v.xy; }\n", F, "use"},
        {"src/Far.java", "int far() { return Vec2.xy; }\n", F, "far"}},
       {{"src/Use.java:1 -> src/Vec.java:1", 0.6},
        {"src/Vec.java:1 -> src/Use.java:1", 0.24},
        {"src/Use.java:1 -> src/Vec.java:2", 0.65},
        {"src/Vec.java:2 -> src/Use.java:1", 0.26}}},
      {"same-file calls read code only, never in a .JAVA file",
       {{"src/Calc.java", "class k {\n  int compute() {\n    // helper()\n    return helper();\n  }\n}\n", F,
         "compute"},
        {"src/Calc.java", "class k { int helper() { return helper(); } }\n", F, "helper", 10},
        {"src/Calc.java",
         "class k { int other() { /* helper() */ String s = \"helper()\"; char c = '('; return other(); } }\n", F,
         "other", 20},
        {"src/Up.JAVA", "class k { int up() { return down(); } }\n", F, "up"},
        {"src/Up.JAVA", "class k { int down() { return 0; } }\n", F, "down", 10}},
       {{"src/Calc.java:1 -> src/Calc.java:10", 0.65}, {"src/Calc.java:10 -> src/Calc.java:1", 0.26}}},
  };
  // Relative paths and absolute ones below the root must give the same table; the keys are written
  // relative to the root in both runs.
  for (std::string prefix : {"", "/repo/"})
    for (const Case& c : cases) {
      auto fs = testing::table_fragments(c.fragments, prefix);
      EXPECT_EQ(edge_table(JVMEdgeBuilder().build(fs, "/repo"), "/repo"), c.want) << c.name << " [" << prefix << "]";
    }
}

TEST(JvmEdges, NameDeclaredInEightFilesLinksAllNineDoNot) {
  // One user text per relation, matched by index with the weights in want: supertype, import, type
  // name.
  const char* users[] = {"class Use extends Shared {}\n", "import x.y.Shared;\n", "Shared s;\n"};
  const double want[] = {0.8, 0.75, 0.6};
  // Eight and nine lie on the two sides of the limit: a name declared in more than eight files is
  // treated as too common to link at all, even for an explicit import.
  for (int files : {8, 9})
    for (std::size_t u = 0; u < std::size(users); ++u) {
      // The user is element 0, so the checking loop below starts at 1 and visits only the
      // declaring files. It is Java and they are Kotlin, so the names also have to match across
      // languages.
      std::vector<Fragment> fs = {make_fragment("src/Use.java", 1, 3, users[u])};
      for (int i = 0; i < files; ++i)
        fs.push_back(make_fragment("src/d" + std::to_string(i) + "/Shared.kt", 1, 2, "class Shared\n"));
      EdgeMap m = JVMEdgeBuilder().build(fs, "");
      for (std::size_t i = 1; i < fs.size(); ++i)
        EXPECT_EQ(m.weight(fs[0].id, fs[i].id), files == 8 ? want[u] : 0.0) << files << " " << users[u];
    }
}

TEST(JvmEdges, NoJvmFragmentsNoEdges) {
  // The two Groovy fragments declare and use the same type, so they would be linked if that
  // extension were accepted.
  std::vector<Fragment> fs = {make_fragment("a.py", 1, 2, "class Shape: pass\n"),
                              make_fragment("b.groovy", 1, 2, "class Shape {}\n"),
                              make_fragment("c.groovy", 1, 2, "Shape s\n")};
  EXPECT_TRUE(JVMEdgeBuilder().build(fs, "").empty());
}

TEST(JvmEdges, KotlinCallsNeedAResolvedBinding) {
  testing::TempDir dir;
  // The fragments below hold only the function text. The package and import lines that decide
  // which helper is meant exist only in these files.
  dir.write("src/a/Util.kt", "package a\n\nfun helper(): Int = 1\n");
  dir.write("src/c/Other.kt", "package c\n\nfun helper(): Int = 2\n");
  dir.write("src/b/Main.kt", "package b\n\nimport a.helper\n\nfun main() { helper() }\n");
  auto frags = [&](const std::string& prefix) {
    return std::vector<Fragment>{
        make_symbol_fragment(prefix + "src/a/Util.kt", 3, 3, "fun helper(): Int = 1\n", F, "helper"),
        make_symbol_fragment(prefix + "src/c/Other.kt", 3, 3, "fun helper(): Int = 2\n", F, "helper"),
        make_symbol_fragment(prefix + "src/b/Main.kt", 5, 5, "fun main() { helper() }\n", F, "main")};
  };
  for (std::string prefix : {std::string{}, dir.path() + "/"}) {
    auto fs = frags(prefix);
    // Other.kt defines helper too, but Main.kt imports a.helper, so the call binds to Util.kt
    // alone.
    EXPECT_EQ(edge_table(JVMEdgeBuilder().build(fs, dir.path()), dir.path()),
              (Table{{"src/b/Main.kt:5 -> src/a/Util.kt:3", 0.65}, {"src/a/Util.kt:3 -> src/b/Main.kt:5", 0.26}}))
        << prefix;
    // Without a root, no Kotlin call edge.
    EXPECT_TRUE(JVMEdgeBuilder().build(fs, "").empty());
  }
  // Defined in nine files: the name is dropped before any binding.
  std::vector<Fragment> fs = frags("");
  // These files join Util.kt and Other.kt, which define helper as well. The import in Main.kt
  // still names a.helper, so the missing edge is due to the number of definitions and not to a
  // failed binding.
  for (int i = 0; i < 8; ++i) {
    std::string p = "src/d" + std::to_string(i) + "/H.kt";
    dir.write(p, "package d\n\nfun helper(): Int = 3\n");
    fs.push_back(make_symbol_fragment(p, 3, 3, "fun helper(): Int = 3\n", F, "helper"));
  }
  EXPECT_TRUE(JVMEdgeBuilder().build(fs, dir.path()).empty());
}

// A run's order may interleave the fragments of its files. What a binding
// worked out of one file (its uses by position, which of them bind) must not
// answer for another: the use in Side.kt sits where Main.kt's does, calls the
// same name, and imports nothing, so it binds to nothing.
TEST(JvmEdges, KotlinCallsOfInterleavedFilesBindByTheirOwnFile) {
  testing::TempDir dir;
  dir.write("src/a/Util.kt", "package a\n\nfun helper(): Int = 1\n");
  dir.write("src/b/Main.kt", "package b\n\nimport a.helper\n\nclass Main {\n  fun run() { helper() }\n}\n");
  dir.write("src/c/Side.kt", "package c\n\nfun use() { helper() }\n");
  // Side.kt stands between two fragments of Main.kt, so the builder leaves that file and comes
  // back to it. The class fragment contains the text of run, which puts the same call in two
  // fragments.
  const std::vector<Fragment> fs = {
      make_symbol_fragment("src/b/Main.kt", 5, 7, "class Main {\n  fun run() { helper() }\n}\n", FragmentKind::Class,
                           "Main"),
      make_symbol_fragment("src/c/Side.kt", 3, 3, "fun use() { helper() }\n", F, "use"),
      make_symbol_fragment("src/b/Main.kt", 6, 6, "  fun run() { helper() }\n", F, "run"),
      make_symbol_fragment("src/a/Util.kt", 3, 3, "fun helper(): Int = 1\n", F, "helper")};
  for (int threads : {1, 3}) {
    // The arena caps how many threads the parallel work started inside execute can use.
    tbb::task_arena arena(threads);
    Table got;
    arena.execute([&] { got = edge_table(JVMEdgeBuilder().build(fs, dir.path()), dir.path()); });
    EXPECT_EQ(got, (Table{{"src/b/Main.kt:5 -> src/a/Util.kt:3", 0.65},
                          {"src/a/Util.kt:3 -> src/b/Main.kt:5", 0.26},
                          {"src/b/Main.kt:6 -> src/a/Util.kt:3", 0.65},
                          {"src/a/Util.kt:3 -> src/b/Main.kt:6", 0.26}}))
        << threads << " threads";
  }
}

// Kotlin calls are bound side by side and linked in fragment order: the
// same pairs in the same order on one thread and on four, also when the
// run's edge limit stops the links part way.
TEST(JvmEdges, KotlinCallBindingsOnOneThreadAndOnMany) {
  testing::TempDir dir;
  constexpr int kFiles = 40;
  std::vector<Fragment> fs;
  for (int i = 0; i < kFiles; ++i) {
    // Each file calls the functions of the files 1 and 7 places further on, wrapping at the end:
    // file 39 calls f0 and f6. No two files call each other, so no pair of fragments is linked
    // twice.
    const std::string n = std::to_string(i), a = std::to_string((i + 1) % kFiles), b = std::to_string((i + 7) % kFiles);
    const std::string path = "src/p" + n + "/F" + n + ".kt";
    const std::string body = "fun f" + n + "(): Int = f" + a + "() + f" + b + "()\n";
    dir.write(path, "package p" + n + "\n\nimport p" + a + ".f" + a + "\nimport p" + b + ".f" + b + "\n\n" + body);
    fs.push_back(make_symbol_fragment(path, 6, 6, body, F, "f" + n));
  }
  using Pairs = std::vector<std::tuple<FragmentId, FragmentId, double>>;
  // Returns the edges in the order the map yields them. A vector is compared and not a table, so a
  // change of order alone fails the test.
  auto built = [&](int threads, std::uint64_t limit) {
    tbb::task_arena arena(threads);
    Pairs out;
    arena.execute([&] {
      ResourceLimits limits = ResourceLimits::unlimited();
      // Only this limit varies between calls; the others stay unlimited, so a shortened result can
      // only come from it.
      limits.max_edge_contributions = limit;
      GovernorScope scope(new_resource_governor(limits, UNLIMITED));
      const EdgeMap m = JVMEdgeBuilder().build(fs, dir.path());
      for (const auto& e : m) out.emplace_back(m.id(e.source), m.id(e.target), e.weight);
    });
    return out;
  };
  const Pairs all = built(1, UINT64_MAX);
  // 40 files with 2 calls each, linked in both directions, make 160 edges.
  EXPECT_EQ(all.size(), 4u * kFiles);
  EXPECT_EQ(built(4, UINT64_MAX), all);
  // 64 is below the number of edges, so linking stops part way. The two checks that follow make
  // sure the limit really took effect without removing everything; otherwise the comparison across
  // threads would prove little.
  const Pairs part = built(1, 64);
  EXPECT_LT(part.size(), all.size());
  EXPECT_FALSE(part.empty());
  // The limit must cut at the same place with four threads, so which links survive cannot depend
  // on which binding finishes first.
  EXPECT_EQ(built(4, 64), part);
}

TEST(JvmDiscovery, TwoHopsAtMostInComponentOrder) {
  testing::TempDir dir;
  // App uses Widget, one hop, and Widget uses Gear, the second. Bolt is reached only through Gear,
  // which would be a third hop, so it is left out. User, Y and X are found the other way round,
  // because they use App.
  dir.write("src/App.java", "class App { Widget w; }\n");
  dir.write("lib/Widget.java", "class Widget { Gear g; }\n");
  dir.write("lib/Gear.kt", "class Gear\n");
  dir.write("lib/Bolt.scala", "class Bolt { val g: Gear = null }\n");
  dir.write("lib/User.java", "class User { App a; }\n");
  dir.write("a-b/Y.java", "class Y { App a; }\n");
  dir.write("a/b/X.java", "class X { App a; }\n");
  dir.write("notes/App.md", "App Widget\n");
  // Declares a wanted name, but the byte \xff is not valid UTF-8, and the file is expected to be
  // passed over. lib/Missing.java in the list below is never written and must be passed over as
  // well.
  dir.write("lib/Bad.java", "class Widget \xff\n");
  const std::vector<std::string> candidates = {"lib/Bolt.scala", "lib/Gear.kt",    "lib/Widget.java", "lib/User.java",
                                               "a-b/Y.java",     "a/b/X.java",     "notes/App.md",    "src/App.java",
                                               "lib/Bad.java",   "lib/Missing.java"};
  // Paths are ordered component by component: "a" sorts before "a-b". Comparing whole strings
  // would put a-b/Y.java first, since '-' is less than '/'. The changed file itself is not
  // returned.
  const std::vector<std::string> want = {"a/b/X.java", "a-b/Y.java", "lib/Gear.kt", "lib/User.java",
                                         "lib/Widget.java"};
  JVMEdgeBuilder b;
  EXPECT_EQ(b.discover_related_files({"src/App.java", "README.md"}, candidates, dir.path(), nullptr), want);
  std::vector<std::string> joined_candidates, joined_want;
  for (const auto& c : candidates) joined_candidates.push_back(dir.path() + "/" + c);
  for (const auto& c : want) joined_want.push_back(dir.path() + "/" + c);
  // Absolute candidates come back as absolute paths, in the same order.
  EXPECT_EQ(b.discover_related_files({dir.path() + "/src/App.java"}, joined_candidates, dir.path(), nullptr),
            joined_want);

  EXPECT_TRUE(b.discover_related_files({"README.md", "main.py"}, candidates, dir.path(), nullptr).empty());

  // The cached text wins over the file.
  ContentCache cache;
  // With this text the file no longer declares App, so User, X and Y drop out. It uses Gear, which
  // is one hop, and the users of Gear, Bolt and Widget, are now within two.
  cache["src/App.java"] = std::make_shared<const std::string>("class Main { Gear g; }\n");
  EXPECT_EQ(b.discover_related_files({"src/App.java"}, candidates, dir.path(), &cache),
            (std::vector<std::string>{"lib/Bolt.scala", "lib/Gear.kt", "lib/Widget.java"}));

  // A name in a comment of the changed file counts; so does an import whose
  // last segment the changed file declares.
  dir.write("src/Note.kt", "// see Example\nclass Exported\n");
  dir.write("lib/Example.kt", "class Example\n");
  // Found through q.r.Exported, whose last segment is the class declared in Note.kt; nothing else
  // in this file names it.
  dir.write("lib/imports.kt", "import x.y.*\nimport q.r.Exported\n");
  EXPECT_EQ(b.discover_related_files({"src/Note.kt"}, {"lib/imports.kt", "lib/Example.kt"}, dir.path(), nullptr),
            (std::vector<std::string>{"lib/Example.kt", "lib/imports.kt"}));
}

}  // namespace
}  // namespace vornask
