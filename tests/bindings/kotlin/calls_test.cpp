/*
 * Pins which declaration a Kotlin call or reference is taken to mean. Kotlin sources are held as
 * strings whose comments act as markers; the tests turn a marker into a line number, ask the model
 * whether that line uses a given target, and compare the answer as text. An answer is "none" when
 * the line does not use the target, "Resolved" when it does, or "Unresolved" with a reason when it
 * can't be decided. Further tests cover overrides, the names a target can be called by, and
 * answers staying the same whatever was asked earlier.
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

// An absent state and an unresolved one are different answers, so absence gets its own word. The
// suffix marks a target that is mentioned without being called, as in `val g = ::helper`.
std::string best_text(const BestBinding& b) {
  if (!b.state) return "none";
  return state_text(*b.state) + (b.references_only ? " (references)" : "");
}

constexpr const char* kBase =
    "package app\n"
    "interface Store { fun save() }\n"
    "open class Base : Store {\n"
    "  override fun save() {}\n"
    "  open fun load() {}\n"
    "  fun plain() {}\n"
    "  fun add(a: Int) {}\n"
    "  fun add(a: Int, b: Int) {}\n"
    "  fun mul() {}\n"
    "}\n"
    "class Sub : Base() {\n"
    "  override fun load() {}\n"
    "  fun extra() {}\n"
    "  fun inside() { plain() /*SUB*/ }\n"
    "}\n"
    "class Unrelated {\n"
    "  fun inside() { plain() /*UNRELATED*/ }\n"
    "}\n"
    "fun Base.mul() {}\n"
    "class Owner {\n"
    "  companion object { fun create(): Owner = Owner() }\n"
    "}\n"
    "class Named {\n"
    "  companion object Factory { fun make() {} }\n"
    "}\n"
    "fun helper() { helper() /*RECURSION*/ }\n"
    "private fun secret() {}\n"
    "fun String.shout() {}\n"
    "class Loud { fun shout() {} }\n"
    "fun Loud.shout() {}\n"
    "fun topLevelCaller() { plain() /*TOP*/ }\n";

// The parameter types of use() give the receivers their static types, which decide most of the
// expected answers. The name `unknown` is left undeclared so that one receiver has no type at all.
constexpr const char* kUse =
    "package app\n"
    "fun use(b: Base, s: Sub, st: Store, str: String, loud: Loud) {\n"
    "  b.plain() /*DECLARED*/\n"
    "  s.plain() /*SUBCLASS*/\n"
    "  st.save() /*INTERFACE*/\n"
    "  b.load() /*SUPER*/\n"
    "  b.extra() /*SUPER_NO_OVERRIDE*/\n"
    "  b.add(1) /*OVERLOAD*/\n"
    "  b.mul() /*MEMBER_AND_EXTENSION*/\n"
    "  Owner.create() /*COMPANION*/\n"
    "  Named.make() /*NAMED_COMPANION*/\n"
    "  helper() /*TOP_CALL*/\n"
    "  secret() /*PRIVATE*/\n"
    "  str.shout() /*EXTENSION*/\n"
    "  loud.shout() /*MEMBER_WINS*/\n"
    "  unknown.plain() /*UNKNOWN_RECEIVER*/\n"
    "}\n"
    "fun shadow(helper: () -> Unit) { helper() /*SHADOWED*/ }\n"
    "fun refs() { val f = ::helper; helper() /*REF_AND_CALL*/ }\n"
    "fun refOnly() { val g = ::helper /*REF_ONLY*/ }\n";

struct CallCase {
  const char* caller;
  const char* at;  // marker of the caller line
  const char* target_file;
  const char* target;
  const char* target_at;  // marker of the target's line
  const char* want;
};

// Asks about one line at a time by passing it as both ends of the range. The target is looked up
// by name and line together, since a name such as add or shout has several declarations in one
// file.
void check(KotlinProject& p, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    auto target = p.target(c.target_file, c.target, c.target_at);
    const auto line = p.line_of(c.caller, c.at);
    EXPECT_EQ(best_text(p.bindings().resolve_call_at(c.caller, line, line, target)), c.want)
        << c.at << " -> " << c.target;
  }
}

TEST(KotlinCallResolution, MembersCompanionsDispatchExtensionsAndOverloads) {
  KotlinProject p({{"app/Base.kt", kBase}, {"app/Use.kt", kUse}});
  const char* B = "app/Base.kt";
  const char* U = "app/Use.kt";
  // A call through Base or Store may run an override further down, so against the override it
  // stays open as dispatch, while against Base's own open load it resolves. A member beats an
  // extension of the same name: loud.shout() is the member and gives "none" for `fun Loud.shout`.
  // With two add overloads the call stays open even though b.add(1) passes one argument. A
  // parameter named helper hides the function, helper's call to itself is not reported, and a call
  // outranks a reference on the same line.
  check(p, {
               {U, "/*DECLARED*/", B, "plain", "fun plain", "Resolved"},
               {U, "/*SUBCLASS*/", B, "plain", "fun plain", "Resolved"},
               {U, "/*INTERFACE*/", B, "save", "override fun save", "Unresolved dispatch"},
               {U, "/*SUPER*/", B, "load", "override fun load", "Unresolved dispatch"},
               {U, "/*SUPER*/", B, "load", "open fun load", "Resolved"},
               {U, "/*SUPER_NO_OVERRIDE*/", B, "extra", "fun extra", "none"},
               {U, "/*OVERLOAD*/", B, "add", "fun add(a: Int) {}", "Unresolved overloaded"},
               {U, "/*MEMBER_AND_EXTENSION*/", B, "mul", "  fun mul", "Resolved"},
               {U, "/*COMPANION*/", B, "create", "fun create", "Resolved"},
               {U, "/*NAMED_COMPANION*/", B, "make", "fun make", "Resolved"},
               {U, "/*TOP_CALL*/", B, "helper", "fun helper", "Resolved"},
               {U, "/*PRIVATE*/", B, "secret", "fun secret", "none"},
               {U, "/*EXTENSION*/", B, "shout", "fun String.shout", "Resolved"},
               {U, "/*MEMBER_WINS*/", B, "shout", "fun Loud.shout", "none"},
               {U, "/*MEMBER_WINS*/", B, "shout", "class Loud { fun shout", "Resolved"},
               {U, "/*UNKNOWN_RECEIVER*/", B, "plain", "fun plain", "Unresolved receiver_unresolved"},
               {U, "/*SHADOWED*/", B, "helper", "fun helper", "none"},
               {U, "/*REF_AND_CALL*/", B, "helper", "fun helper", "Resolved"},
               {U, "/*REF_ONLY*/", B, "helper", "fun helper", "Resolved (references)"},
               {B, "/*SUB*/", B, "plain", "fun plain", "Resolved"},
               {B, "/*UNRELATED*/", B, "plain", "fun plain", "none"},
               {B, "/*TOP*/", B, "plain", "fun plain", "none"},
               {B, "/*RECURSION*/", B, "helper", "fun helper", "none"},
           });
}

TEST(KotlinCallResolution, InternalAcrossGradleModulesAndQualifiedTypes) {
  // Module b depends on a and shares package lib with it, so shared() resolves from b. That makes
  // the "none" for tool() the work of `internal` alone, because both calls stand on the same line.
  // The files under x belong to no module and check uses as a type, which count as references and
  // not as calls.
  KotlinProject p({
      {"settings.gradle.kts", ""},
      {"a/build.gradle.kts", ""},
      {"b/build.gradle.kts", "implementation(project(\":a\"))\n"},
      {"a/src/Lib.kt", "package lib\ninternal fun tool() {}\nfun shared() {}\n"},
      {"a/src/UseA.kt", "package lib\nfun f() { tool() /*SAME*/ }\n"},
      {"b/src/UseB.kt", "package lib\nfun g() { tool() /*OTHER*/; shared() /*OPEN*/ }\n"},
      {"x/Foo.kt", "package a.b\nclass Foo { class Inner }\n"},
      {"x/Types.kt",
       "package c\n"
       "val one: a.b.Foo? = null /*QUALIFIED*/\n"
       "val two: Foo.Inner? = null /*OUTER*/\n"
       "val three: Foo? = null /*UNIMPORTED*/\n"},
      {"x/Same.kt", "package a.b\nval four: a.b.Foo? = null /*SAME_PACKAGE*/\n"},
  });
  check(p, {
               {"a/src/UseA.kt", "/*SAME*/", "a/src/Lib.kt", "tool", "internal fun tool", "Resolved"},
               {"b/src/UseB.kt", "/*OTHER*/", "a/src/Lib.kt", "tool", "internal fun tool", "none"},
               {"b/src/UseB.kt", "/*OPEN*/", "a/src/Lib.kt", "shared", "fun shared", "Resolved"},
               {"x/Types.kt", "/*QUALIFIED*/", "x/Foo.kt", "Foo", "class Foo", "Resolved (references)"},
               {"x/Types.kt", "/*OUTER*/", "x/Foo.kt", "Inner", "class Inner", "Resolved (references)"},
               {"x/Types.kt", "/*UNIMPORTED*/", "x/Foo.kt", "Foo", "class Foo", "none"},
               {"x/Same.kt", "/*SAME_PACKAGE*/", "x/Foo.kt", "Foo", "class Foo", "Resolved (references)"},
           });
}

TEST(KotlinCallResolution, OverridesInSubtypesOnly) {
  // Deeper reaches Base only through Mid, which is declared after it and has no load of its own,
  // so supertypes must be followed past the first step and regardless of order. Unrelated.load has
  // the same name and also overrides something, but its supertype is Loader, so it must be left
  // out.
  KotlinProject p({{"o/Base.kt", "package o\nopen class Base {\n  open fun load() {}\n}\n"},
                   {"o/Sub.kt", "package o\nclass Sub : Base() {\n  override fun load() {}\n}\n"
                                "class Deeper : Mid() {\n  override fun load() {}\n}\n"
                                "open class Mid : Base()\n"},
                   {"o/Other.kt", "package o\ninterface Loader { fun load() }\n"
                                  "class Unrelated : Loader {\n  override fun load() {}\n}\n"}});
  auto target = p.target("o/Base.kt", "load", "open fun load");
  std::vector<std::string> found;
  for (const auto& m : kotlin_overrides_of(p.bindings(), target, {"o/Base.kt", "o/Other.kt", "o/Sub.kt"}))
    found.push_back(m.path + ":" + m.declaration.enclosing_types.back());
  // The comparison is exact, so the order counts as well: Sub stands before Deeper in the file.
  // The last enclosing type is the class that directly holds the member.
  EXPECT_EQ(found, (std::vector<std::string>{"o/Sub.kt:Sub", "o/Sub.kt:Deeper"}));
  auto top = p.target("o/Other.kt", "Loader", "interface Loader");
  // A type as the target has no overrides, even though Unrelated implements it.
  EXPECT_TRUE(kotlin_overrides_of(p.bindings(), top, {"o/Other.kt"}).empty());
}

// Members of companions and objects imported by name, called bare; member
// extensions of a companion called on literals, names and `this`.
TEST(KotlinCallResolution, ImportedCompanionAndObjectMembers) {
  // Each caller file has its own imports, so the same bare headersOf call can mean different
  // things: the companion's function in Direct.kt, nothing in g() of None.kt, and the class's own
  // member in Shadow.kt in spite of the import.
  KotlinProject p({
      {"lib/Headers.kt",
       "package lib\n"
       "class Headers {\n"
       "  fun local() {}\n"
       "  companion object {\n"
       "    fun headersOf(vararg v: String): Headers = Headers()\n"
       "    fun String.toUrl(): Headers = Headers()\n"
       "    fun Int.port(): Int = this\n"
       "  }\n"
       "}\n"
       "object Registry { fun register() {} }\n"},
      {"use/Direct.kt",
       "package use\n"
       "import lib.Headers.Companion.headersOf\n"
       "import lib.Headers.Companion.toUrl\n"
       "import lib.Headers.Companion.port\n"
       "import lib.Registry.register\n"
       "fun a() { headersOf(\"a\") /*COMPANION_IMPORT*/ }\n"
       "fun b(s: String, n: Int) {\n"
       "  \"http://x\".toUrl() /*LITERAL*/\n"
       "  s.toUrl() /*NAME*/\n"
       "  n.toUrl() /*WRONG_TYPE*/\n"
       "}\n"
       "fun c() {\n"
       "  80.port() /*INT_LITERAL*/\n"
       "  \"80\".port() /*STRING_NOT_INT*/\n"
       "}\n"
       "fun String.d() {\n"
       "  toUrl() /*EXTENSION_THIS*/\n"
       "  this.toUrl() /*EXPLICIT_THIS*/\n"
       "}\n"
       "fun e() { register() /*OBJECT_IMPORT*/ }\n"},
      {"use/Owner.kt",
       "package use\n"
       "import lib.Headers.headersOf\n"
       "import lib.Headers.Companion.headersOf as hs\n"
       "fun f() {\n"
       "  headersOf(\"a\") /*OWNER_IMPORT*/\n"
       "  hs(\"b\") /*ALIAS*/\n"
       "}\n"},
      {"use/None.kt",
       "package use\n"
       "import lib.Headers\n"
       "fun g() {\n"
       "  headersOf(\"a\") /*NOT_IMPORTED*/\n"
       "  Headers.headersOf(\"b\") /*QUALIFIED*/\n"
       "}\n"
       "class Own {\n"
       "  fun headersOf(x: String) {}\n"
       "  fun h() { headersOf(\"c\") /*OWN_MEMBER*/ }\n"
       "}\n"},
      {"use/Shadow.kt",
       "package use\n"
       "import lib.Headers.Companion.headersOf\n"
       "class Mine {\n"
       "  fun headersOf(x: String) {}\n"
       "  fun h() { headersOf(\"c\") /*MEMBER_FIRST*/ }\n"
       "}\n"},
  });
  const char* H = "lib/Headers.kt";
  // For a member extension the import is not enough; the receiver's type must fit too. toUrl
  // extends String, so a string literal, the parameter s and `this` inside String.d() match, but
  // the Int n does not. In the same way 80.port() matches and "80".port() does not.
  check(p, {
               {"use/Direct.kt", "/*COMPANION_IMPORT*/", H, "headersOf", "fun headersOf", "Resolved"},
               {"use/Direct.kt", "/*LITERAL*/", H, "toUrl", "fun String.toUrl", "Resolved"},
               {"use/Direct.kt", "/*NAME*/", H, "toUrl", "fun String.toUrl", "Resolved"},
               {"use/Direct.kt", "/*WRONG_TYPE*/", H, "toUrl", "fun String.toUrl", "none"},
               {"use/Direct.kt", "/*INT_LITERAL*/", H, "port", "fun Int.port", "Resolved"},
               {"use/Direct.kt", "/*STRING_NOT_INT*/", H, "port", "fun Int.port", "none"},
               {"use/Direct.kt", "/*EXTENSION_THIS*/", H, "toUrl", "fun String.toUrl", "Resolved"},
               {"use/Direct.kt", "/*EXPLICIT_THIS*/", H, "toUrl", "fun String.toUrl", "Resolved"},
               {"use/Direct.kt", "/*OBJECT_IMPORT*/", H, "register", "fun register", "Resolved"},
               {"use/Owner.kt", "/*OWNER_IMPORT*/", H, "headersOf", "fun headersOf", "Resolved"},
               {"use/Owner.kt", "/*ALIAS*/", H, "headersOf", "fun headersOf", "Resolved"},
               {"use/None.kt", "/*NOT_IMPORTED*/", H, "headersOf", "fun headersOf", "none"},
               {"use/None.kt", "/*QUALIFIED*/", H, "headersOf", "fun headersOf", "Resolved"},
               {"use/None.kt", "/*OWN_MEMBER*/", H, "headersOf", "fun headersOf", "none"},
               {"use/Shadow.kt", "/*MEMBER_FIRST*/", H, "headersOf", "fun headersOf", "none"},
           });
  // The owner's name in place of the companion's is one more way to import it.
  auto use = p.facts("use/Owner.kt");
  ASSERT_TRUE(use);
  // Both imports lead to the same function, one under its own name and one as hs. The own name is
  // listed once, although it is also the name brought in by the first import.
  EXPECT_EQ(kotlin_call_names(use->imports, p.target(H, "headersOf", "fun headersOf")),
            (std::vector<std::string>{"headersOf", "hs"}));
}

TEST(KotlinCallResolution, NamesOfATarget) {
  KotlinProject p({{"k/Ctor.kt", "package k\nclass Point(val x: Int) {\n  constructor() : this(0)\n}\n"},
                   {"k/Use.kt", "package k\nimport k.Point as P\nimport k.Point as Q\nfun f() { P() }\n"}});
  auto ctor = p.target("k/Ctor.kt", "Point", "constructor()");
  // Class and constructor are both found under the name Point and differ only by line, so the kind
  // is checked first to be sure the later answers are about the constructor.
  ASSERT_EQ(ctor.declaration.kind, "constructor");
  auto use = p.facts("k/Use.kt");
  ASSERT_TRUE(use);
  auto cls = p.target("k/Ctor.kt", "Point", "class Point");
  // The declared name comes first and the aliases follow in import order. The comparison for the
  // constructor below is just as strict and includes the repeated name.
  EXPECT_EQ(kotlin_call_names(use->imports, cls), (std::vector<std::string>{"Point", "P", "Q"}));
  EXPECT_EQ(kotlin_call_names(use->imports, ctor), (std::vector<std::string>{"Point", "Point"}));
  EXPECT_EQ(best_text(p.bindings().resolve_call_at("k/Use.kt", 4, 4, cls)), "Resolved");
  // A caller file that does not exist gives no binding; it is not an unresolved one.
  EXPECT_EQ(best_text(p.bindings().resolve_call_at("k/Missing.kt", 1, 9, cls)), "none");
}

// A model keeps what it worked out for a target's uses in a file; answers must
// not depend on which lines, or which target held that object, came first.
TEST(KotlinCallResolution, AnswersDoNotDependOnWhatWasAskedBefore) {
  // The array behind an initializer list lives as long as the list variable it initialises, so
  // files can be handed to a new KotlinProject on every pass of the loop.
  const KotlinProject::Files files = {{"app/Base.kt", kBase}, {"app/Use.kt", kUse}};
  KotlinProject asked(files);
  const char* B = "app/Base.kt";
  const char* U = "app/Use.kt";
  // Adds the reported lines to the text, so that two answers with the same state but different
  // places count as different.
  auto answer = [](const BestBinding& b) {
    std::string out = best_text(b);
    for (std::uint32_t line : b.lines) out += " " + std::to_string(line);
    return out;
  };
  struct Target {
    const char* name;
    const char* at;
  };
  const std::vector<Target> targets = {{"plain", "fun plain"}, {"helper", "fun helper"}, {"load", "open fun load"}};
  // One object holds each target in turn, so the model meets a new target at
  // an address it has seen.
  LocatedKotlinDeclaration target = asked.target(B, targets[0].name, targets[0].at);
  for (const Target& t : targets) {
    // Assigning into the existing object keeps its address while its contents change. A model that
    // remembered results by address alone would answer here for the previous target.
    target = asked.target(B, t.name, t.at);
    KotlinProject fresh(files);
    const LocatedKotlinDeclaration alone = fresh.target(B, t.name, t.at);
    for (const char* file : {U, B}) {
      // The range 1 to 40 covers both files whole, as kBase has 31 lines and kUse has 20. Asking
      // it first means the model that is kept already holds results for the file when the single
      // lines are asked below.
      EXPECT_EQ(answer(asked.bindings().resolve_call_at(file, 1, 40, target)),
                answer(fresh.bindings().resolve_call_at(file, 1, 40, alone)))
          << t.name << " in " << file;
      for (std::uint32_t line = 1; line <= 22; ++line) {
        // A new model for every line has nothing remembered, so its answer is the yardstick for
        // the one that has been asked many times. It reads the repository of fresh, which holds
        // the same texts and therefore the same line numbers.
        KotlinBindings first_question(fresh.root(), nullptr);
        EXPECT_EQ(answer(asked.bindings().resolve_call_at(file, line, line, target)),
                  answer(first_question.resolve_call_at(file, line, line, alone)))
            << t.name << " in " << file << ":" << line;
      }
    }
  }
}

}  // namespace
}  // namespace vornask
