/*
 * Checks how Kotlin source text is turned into facts: declarations, references, locals, imports
 * and byte ranges. The KotlinFacts tests mainly send small snippets through kotlin_facts_cached
 * and inspect the shared, read-only result, while the KotlinDeclarationNodes tests parse a syntax
 * tree themselves and question the node helpers directly. The cache outlives a single test, so the
 * test that fills it also drops whatever earlier tests left there. Expected lines and offsets are
 * counted from the snippets, so adding a line or a character to one shifts the numbers checked
 * below it.
 */
#include "intake/facts/kotlin.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "intake/parsers/tree_sitter_strategy.hpp"

namespace vornask {
namespace {

std::shared_ptr<const KotlinFileFacts> facts(const std::string& text) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  auto f = kotlin_facts_cached(text);
  EXPECT_NE(f, nullptr);
  return f;
}

// Returns the first declaration with the name, narrowed by kind when one is given, or null when
// there is none. The pointer leads into f.declarations, so the caller has to keep the facts alive
// while using it.
const KotlinDeclaration* decl(const KotlinFileFacts& f, std::string_view name, std::string_view kind = {}) {
  for (const auto& d : f.declarations)
    if (d.name == name && (kind.empty() || d.kind == kind)) return &d;
  return nullptr;
}

// Flattens a reference to "kind name receiver", so that a whole list can be compared as strings. A
// call to b on a becomes "call b name:a"; an absent receiver adds nothing.
std::string kotlin_describe(const KotlinReference& r) {
  // Indexed by the numeric value of KotlinReferenceKind, so the order here has to follow the order
  // of the enumerators, and a new enumerator needs an entry or the lookup runs past the end.
  static const char* kinds[] = {"call", "value", "type", "callable"};
  std::string s = std::string(kinds[static_cast<int>(r.kind)]) + " " + r.name;
  switch (r.receiver.tag) {
    case KotlinReceiver::Tag::Name: s += " name:" + r.receiver.text; break;
    case KotlinReceiver::Tag::This: s += " this"; break;
    case KotlinReceiver::Tag::Path: {
      s += " path:";
      // The dot goes before every element but the first: the path p, q prints as "p.q".
      for (std::size_t i = 0; i < r.receiver.path.size(); ++i) s += (i ? "." : "") + r.receiver.path[i];
      break;
    }
    case KotlinReceiver::Tag::CallResult: s += " result:" + r.receiver.text; break;
    case KotlinReceiver::Tag::Other: s += " other"; break;
    case KotlinReceiver::Tag::Literal: s += " literal:" + r.receiver.text; break;
    case KotlinReceiver::Tag::Absent: break;
  }
  return s;
}

// References of the body of `fun t() { <code> }`.
std::vector<std::string> refs_in(const std::string& code) {
  auto f = facts("fun t() {\n" + code + "\n}\n");
  std::vector<std::string> out;
  for (const auto& r : f->references)
    if (r.line >= 2) out.push_back(kotlin_describe(r));
  return out;
}

TEST(KotlinFacts, EmptyText) {
  auto f = facts("");
  EXPECT_FALSE(f->package);
  EXPECT_TRUE(f->imports.empty() && f->declarations.empty() && f->references.empty() && f->locals.empty());
  EXPECT_TRUE(f->suspect_lines.empty());
}

TEST(KotlinFacts, PackageAndImports) {
  // Backticks are dropped from the package name, so a.`b`.c reads as a.b.c. A wildcard import
  // keeps the path without its star and sets the last field instead, and the third field is the
  // line, counted from 1.
  auto f = facts("package a.`b`.c\nimport a.b.C as D\nimport a.b.*\n");
  EXPECT_EQ(f->package, std::optional<std::string>("a.b.c"));
  ASSERT_EQ(f->imports.size(), 2u);
  EXPECT_EQ(f->imports[0], (KotlinImport{"a.b.C", "D", 2, false}));
  EXPECT_EQ(f->imports[1], (KotlinImport{"a.b", std::nullopt, 3, true}));
}

TEST(KotlinFacts, InterpolationSplitsExcludedRanges) {
  const std::string text = "val s = \"a ${count} b\"\n";
  auto f = facts(text);
  // The string runs from the quote at offset 8 to the one at 21. The interpolation cuts it in two,
  // so the first range starts at 8 and the second ends at 22, one past the closing quote.
  ASSERT_EQ(f->excluded_ranges.size(), 2u);
  EXPECT_EQ(f->excluded_ranges[0].first, text.find('"'));
  EXPECT_EQ(f->excluded_ranges[1].second, text.rfind('"') + 1);
  bool found = false;
  // The name inside the braces is code and not string text, so it still has to come out as a value
  // reference.
  for (const auto& r : f->references) found |= r.name == "count" && r.kind == KotlinReferenceKind::Value;
  EXPECT_TRUE(found);
}

TEST(KotlinFacts, SuspectLines) {
  // Neither the word class inside a comment nor a class local to a function may make a line
  // suspect, although neither one is an ordinary top-level or member declaration.
  auto commented = facts("/* class Ghost */\nfun f() {\n  class Local\n}\n");
  EXPECT_TRUE(commented->suspect_lines.empty());
  auto broken = facts("fun ok() = 1\nclass Broken( {\n");
  EXPECT_FALSE(broken->suspect_lines.empty());
  // Sorted and without equal neighbours together mean strictly ascending, so a line is reported
  // once however many reasons there are to suspect it.
  EXPECT_TRUE(std::is_sorted(broken->suspect_lines.begin(), broken->suspect_lines.end()));
  EXPECT_EQ(std::adjacent_find(broken->suspect_lines.begin(), broken->suspect_lines.end()),
            broken->suspect_lines.end());
}

TEST(KotlinFacts, DeclarationsReceiversAndTypes) {
  auto f = facts(
      "fun String.f(): Int = 1\n"
      "fun g(p: Int, q: Int = 1, r: Int = 2) {}\n"
      "fun h() {}\n"
      "val users: List<User> = load()\n"
      "val b = Builder()\n"
      "val c = Factory.create()\n"
      "val d = a.b.create()\n"
      "val e = Builder().build()\n");
  const auto* ext = decl(*f, "f");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->kind, "fun");
  EXPECT_EQ(ext->receiver_type, std::optional<std::string>("String"));
  EXPECT_EQ(ext->declared_type, std::optional<std::string>("Int"));
  // The signature stops before the body, so the "= 1" is not part of it.
  EXPECT_EQ(ext->signature, "fun String.f(): Int");
  EXPECT_FALSE(ext->is_abstract);
  const auto* g = decl(*f, "g");
  // The largest arity counts all parameters and the smallest leaves out those with defaults: three
  // parameters, two of them with defaults, give 3 and 1.
  EXPECT_EQ(g->max_arity, std::optional<std::size_t>(3));
  EXPECT_EQ(g->min_arity, std::optional<std::size_t>(1));
  // A function without parameters has arity zero, which differs from the property below, where the
  // arity is unset because there is nothing to call.
  EXPECT_EQ(decl(*f, "h")->max_arity, std::optional<std::size_t>(0));
  const auto* users = decl(*f, "users");
  EXPECT_EQ(users->kind, "property");
  // Type arguments are cut off: List<User> is kept as List.
  EXPECT_EQ(users->declared_type, std::optional<std::string>("List"));
  EXPECT_FALSE(users->max_arity);
  // An initializer call is recorded for a bare name or for a single name as receiver. A longer
  // path such as a.b.create() or a call on another call's result leaves it unset, as d and e show.
  EXPECT_EQ(decl(*f, "b")->initializer_call, (std::optional<KotlinInitializerCall>(KotlinInitializerCall{"Builder", std::nullopt})));
  EXPECT_EQ(decl(*f, "c")->initializer_call, (std::optional<KotlinInitializerCall>(KotlinInitializerCall{"create", "Factory"})));
  EXPECT_FALSE(decl(*f, "d")->initializer_call);
  EXPECT_FALSE(decl(*f, "e")->initializer_call);
  EXPECT_EQ(decl(*f, "f")->start_line, 1u);
}

TEST(KotlinFacts, VisibilityOverrideAndAbstract) {
  auto f = facts(
      "class Pub {\n"
      "  fun plain() {}\n"
      "  override fun o() {}\n"
      "  private class Nested {\n"
      "    fun inNested() {}\n"
      "  }\n"
      "}\n"
      "internal class Int1 {\n"
      "  private fun p() {}\n"
      "  override fun o2() {}\n"
      "  protected override fun o3() {}\n"
      "}\n"
      "interface I {\n"
      "  fun need()\n"
      "  val prop: Int\n"
      "}\n"
      "abstract class A {\n"
      "  abstract fun must()\n"
      "  fun open2()\n"
      "}\n"
      "@Tag(\"override\") fun annotated() {}\n");
  const auto* plain = decl(*f, "plain");
  // The written visibility and the effective one are separate: without a modifier the first stays
  // empty while the second falls back to public.
  EXPECT_FALSE(plain->visibility);
  EXPECT_EQ(plain->effective_visibility, KotlinVisibility::Public);
  EXPECT_EQ(plain->enclosing_types, (std::vector<std::string>{"Pub"}));
  // An override without a modifier takes its visibility from the member it overrides, which this
  // text does not show, so the effective value is left unset instead of being taken as public.
  EXPECT_FALSE(decl(*f, "o")->effective_visibility);
  EXPECT_TRUE(decl(*f, "o")->is_override);
  // An enclosing type limits its members: inNested has no modifier of its own but sits in a
  // private class, so it counts as private.
  EXPECT_EQ(decl(*f, "inNested")->effective_visibility, KotlinVisibility::Private);
  EXPECT_EQ(decl(*f, "p")->effective_visibility, KotlinVisibility::Private);
  // Here the override's own visibility is just as unknown, but the internal class around it
  // already sets a limit, so a value can be given. With a modifier written out, as on o3, that
  // modifier decides.
  EXPECT_EQ(decl(*f, "o2")->effective_visibility, KotlinVisibility::Internal);
  EXPECT_EQ(decl(*f, "o3")->effective_visibility, KotlinVisibility::Protected);
  // In an interface a function without a body counts as abstract with no modifier, but a property
  // does not. In a class the modifier decides, so open2, which also lacks a body, is not abstract.
  EXPECT_TRUE(decl(*f, "need")->is_abstract);
  EXPECT_FALSE(decl(*f, "prop")->is_abstract);
  EXPECT_TRUE(decl(*f, "must")->is_abstract);
  EXPECT_FALSE(decl(*f, "open2")->is_abstract);
  EXPECT_EQ(decl(*f, "I")->kind, "interface");
  EXPECT_TRUE(decl(*f, "annotated")->is_override);
  EXPECT_EQ(decl(*f, "annotated")->annotations, (std::vector<std::string>{"Tag"}));
}

TEST(KotlinFacts, EnclosingTypesCompanionsSupertypesAndParameters) {
  auto f = facts(
      "class Outer : Base(), Iface {\n"
      "  class Inner\n"
      "  companion object {\n"
      "    fun make() = Outer()\n"
      "  }\n"
      "}\n"
      "data class D(val a: Int, b: Int)\n");
  EXPECT_EQ(decl(*f, "Inner")->enclosing_types, (std::vector<std::string>{"Outer"}));
  // A companion object without a name is called Companion, and that name joins the enclosing types
  // from the outermost inwards.
  EXPECT_EQ(decl(*f, "make")->enclosing_types, (std::vector<std::string>{"Outer", "Companion"}));
  EXPECT_EQ(decl(*f, "Companion")->kind, "companion");
  ASSERT_FALSE(f->type_supertypes.empty());
  EXPECT_EQ(f->type_supertypes[0].name, "Outer");
  // Supertypes keep the order in which they are written, and the constructor call on Base() is
  // reduced to the bare name.
  EXPECT_EQ(f->type_supertypes[0].supertypes, (std::vector<std::string>{"Base", "Iface"}));
  const auto* a = decl(*f, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, "property");
  EXPECT_EQ(a->declared_type, std::optional<std::string>("Int"));
  EXPECT_EQ(a->enclosing_types, (std::vector<std::string>{"D"}));
  // Only constructor parameters marked val or var become properties; b is a plain parameter and so
  // is no declaration.
  EXPECT_EQ(decl(*f, "b"), nullptr);
  // Declarations are ordered by start byte, the enclosing one first.
  EXPECT_TRUE(std::is_sorted(f->declarations.begin(), f->declarations.end(),
                             [](const auto& x, const auto& y) { return x.start_byte < y.start_byte; }));
}

TEST(KotlinFacts, LocalsAndScopes) {
  const std::string text =
      "fun f(p: Int) {\n"
      "  val x: String = make()\n"
      "  fun helper() {}\n"
      "  listOf(1).map { it + 1 }\n"
      "  listOf(1).map { y: Int -> y }\n"
      "  try { } catch (e: IOException) { }\n"
      "}\n";
  auto f = facts(text);
  // Names declared inside a function body are kept in locals and stay out of the declarations,
  // functions as well as values.
  EXPECT_EQ(decl(*f, "x"), nullptr);
  EXPECT_EQ(decl(*f, "helper"), nullptr);
  // Gives the first local of that name in list order, whatever its scope, which is enough here
  // because the snippet declares each name once.
  auto local = [&](std::string_view n) -> const KotlinLocal* {
    for (const auto& l : f->locals)
      if (l.name == n) return &l;
    return nullptr;
  };
  ASSERT_NE(local("x"), nullptr);
  EXPECT_EQ(local("x")->declared_type, std::optional<std::string>("String"));
  EXPECT_EQ(local("x")->initializer_call, (std::optional<KotlinInitializerCall>(KotlinInitializerCall{"make", std::nullopt})));
  // A value becomes visible only where its declaration ends, so its own initializer cannot refer
  // to it. The call make() starts at offset 34 and is 6 long, so x is visible from 40: a lookup at
  // 39 finds nothing and one at 41 finds it.
  const std::uint64_t x_end = text.find("make()") + 6;
  EXPECT_EQ(local("x")->visible_from, x_end);
  EXPECT_EQ(innermost_scope_at(f->locals, "x", x_end - 1), nullptr);
  EXPECT_NE(innermost_scope_at(f->locals, "x", x_end + 1), nullptr);
  // The scope's end is exclusive: at that very offset the name is already gone.
  EXPECT_EQ(innermost_scope_at(f->locals, "x", local("x")->scope_end), nullptr);
  ASSERT_NE(local("helper"), nullptr);
  // A local function is visible from its own start, unlike a value, so its body can call it.
  EXPECT_EQ(local("helper")->visible_from, text.find("fun helper"));
  // The implicit lambda parameter is never written as a declaration, so it gets no entry; the
  // named y does.
  EXPECT_EQ(local("it"), nullptr);
  ASSERT_NE(local("y"), nullptr);
  EXPECT_EQ(local("y")->declared_type, std::optional<std::string>("Int"));
  ASSERT_NE(local("e"), nullptr);
  EXPECT_EQ(local("e")->declared_type, std::optional<std::string>("IOException"));
  ASSERT_NE(local("p"), nullptr);
  // A parameter's scope begins at the start of the function itself and not at the opening brace of
  // its body.
  EXPECT_EQ(local("p")->scope_start, 0u);
}

// What the facts order by name for the binders answers as the lists do:
// a name's rank is its place among the distinct names in byte order, and
// the innermost local of a name is the same read through the order.
TEST(KotlinFacts, NamesRankedAndLocalsOrderedByName) {
  const std::string text =
      "fun f(b: Int, a: Int) {\n"
      "  val a = b\n"
      "  run { val a = 2; zed(a, b, a) }\n"
      "  Bee(a)\n"
      "}\n";
  auto f = facts(text);
  // Works out the expected order independently of the facts. Byte order puts capitals first, so
  // Bee ranks before a although it is used last in the text.
  std::vector<std::string> distinct;
  for (const auto& r : f->references) distinct.push_back(r.name);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Both sizes are asserted first because the loop below uses these values as indexes.
  ASSERT_EQ(f->reference_name_rank.size(), f->references.size());
  ASSERT_EQ(f->name_first_reference.size(), distinct.size());
  for (std::size_t k = 0; k < f->references.size(); ++k) {
    EXPECT_EQ(distinct[f->reference_name_rank[k]], f->references[k].name);
    const std::uint32_t first = f->name_first_reference[f->reference_name_rank[k]];
    // Since this holds for every reference of a name, the stored index can only be that of its
    // earliest one.
    EXPECT_LE(first, k);
    EXPECT_EQ(f->references[first].name, f->references[k].name);
  }
  // Every offset, for a name with locals in nested scopes, one with a
  // parameter only and one with none.
  for (std::string_view name : {"a", "b", "zed"})
    for (std::uint64_t at = 0; at <= text.size(); ++at)
      ASSERT_EQ(innermost_scope_at(*f, name, at), innermost_scope_at(f->locals, name, at)) << name << " at " << at;
  // Facts made by hand carry no order and are read as the list.
  KotlinFileFacts bare = *f;
  bare.locals_by_name.clear();
  const std::uint64_t inner = text.find("zed");
  EXPECT_EQ(innermost_scope_at(bare, "a", inner), innermost_scope_at(bare.locals, "a", inner));
  // Three locals named a are in reach at this point: the parameter, the one in the function body
  // and the one in the lambda. The lambda's has to win, and its scope starts at its first
  // statement and not at the brace.
  EXPECT_EQ(innermost_scope_at(bare, "a", inner)->scope_start, text.find("val a = 2"));
  // A name's rank is found by name, and facts made without rankings are
  // ranked the same.
  bare.reference_name_rank.clear();
  bare.name_first_reference.clear();
  // Built only after the rankings were cleared, so that given reads the stored ones while
  // worked_out has to derive its own.
  const KotlinNameRanks given(*f), worked_out(bare);
  EXPECT_EQ(worked_out.of_reference(), f->reference_name_rank);
  EXPECT_EQ(worked_out.first_reference(), f->name_first_reference);
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    EXPECT_EQ(given.find(distinct[k]), std::optional<std::uint32_t>(k)) << distinct[k];
    EXPECT_EQ(worked_out.find(distinct[k]), std::optional<std::uint32_t>(k)) << distinct[k];
  }
  // These are the near misses of a search in sorted names: before the first, between two names, a
  // prefix of zed, an extension of it, and past the last.
  for (std::string_view absent : {"", "A", "ze", "zedd", "~"}) EXPECT_EQ(given.find(absent), std::nullopt) << absent;
}

TEST(KotlinFacts, InnermostDeclaration) {
  auto f = facts("class A {\n  fun compute() {\n    val q = 1\n  }\n}\nfun compute() {\n}\n");
  const auto* d = innermost_declaration_at(f->declarations, "compute", 3);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->start_line, 2u);
  EXPECT_EQ(innermost_declaration_at(f->declarations, "compute", 5), nullptr);
  KotlinDeclaration a, b;
  a.name = b.name = "n";
  a.start_line = b.start_line = 1;
  a.end_line = b.end_line = 10;
  a.start_byte = b.start_byte = 0;
  a.end_byte = b.end_byte = 5;
  a.kind = "fun";
  b.kind = "property";
  // With equal extents neither one is inside the other, and the first in the list is kept.
  std::vector<KotlinDeclaration> same{a, b};
  EXPECT_EQ(innermost_declaration_at(same, "n", 5)->kind, "fun");
}

TEST(KotlinFacts, References) {
  // References come in source order, so a receiver is listed before the member used on it. Each
  // step of a chain is its own reference and carries what stands before it: one name as a name,
  // several as a path.
  EXPECT_EQ(refs_in("foo(x)"), (std::vector<std::string>{"call foo", "value x"}));
  EXPECT_EQ(refs_in("a.b(c)"), (std::vector<std::string>{"value a", "call b name:a", "value c"}));
  EXPECT_EQ(refs_in("p.q.r"), (std::vector<std::string>{"value p", "value q name:p", "value r path:p.q"}));
  EXPECT_EQ(refs_in("this.x.y()"), (std::vector<std::string>{"value x this", "call y path:this.x"}));
  EXPECT_EQ(refs_in("load().value"), (std::vector<std::string>{"call load", "value value result:load"}));
  EXPECT_EQ(refs_in("list[0].size"), (std::vector<std::string>{"value list", "value size other"}));
  // A literal receiver carries the type the literal has on its own.
  EXPECT_EQ(refs_in("\"a\".toUrl()"), (std::vector<std::string>{"call toUrl literal:String"}));
  EXPECT_EQ(refs_in("\"\"\"a\"\"\".trimIndent()"), (std::vector<std::string>{"call trimIndent literal:String"}));
  EXPECT_EQ(refs_in("'c'.code"), (std::vector<std::string>{"value code literal:Char"}));
  EXPECT_EQ(refs_in("5.seconds"), (std::vector<std::string>{"value seconds literal:Int"}));
  EXPECT_EQ(refs_in("5L.toHex()"), (std::vector<std::string>{"call toHex literal:Long"}));
  EXPECT_EQ(refs_in("0x1F.toHex()"), (std::vector<std::string>{"call toHex literal:Int"}));
  EXPECT_EQ(refs_in("1.5.half()"), (std::vector<std::string>{"call half literal:Double"}));
  EXPECT_EQ(refs_in("1.5f.half()"), (std::vector<std::string>{"call half literal:Float"}));
  EXPECT_EQ(refs_in("true.toInt()"), (std::vector<std::string>{"call toInt literal:Boolean"}));
  // The label of a named argument is not a reference; only its value is.
  EXPECT_EQ(refs_in("f(name = v)"), (std::vector<std::string>{"call f", "value v"}));
  // In a qualified type only the last part is a reference, with the rest as its path, whereas in
  // an expression such as p.q.r each part is one.
  EXPECT_EQ(refs_in("val m: Map<String, a.b.Item> = e"),
            (std::vector<std::string>{"type Map", "type String", "type Item path:a.b", "value e"}));
  EXPECT_EQ(refs_in("val h = ::handler"), (std::vector<std::string>{"callable handler"}));
  EXPECT_EQ(refs_in("val h = Repo::find"), (std::vector<std::string>{"value Repo", "callable find name:Repo"}));
  EXPECT_EQ(refs_in("val s = \"n=$count\""), (std::vector<std::string>{"value count"}));
  EXPECT_EQ(refs_in("x = y"), (std::vector<std::string>{"value x", "value y"}));
  auto f = facts("fun t() {\n  foo(x)\n}\n");
  for (const auto& r : f->references) EXPECT_EQ(r.line, 2u);
}

TEST(KotlinFacts, CacheHandsBackTheSameFacts) {
  const std::string text = "class Cached { fun m() = 1 }\n";
  auto first = kotlin_facts_cached(text);
  auto second = kotlin_facts_cached(text);
  // Comparing addresses and not contents shows that the second request did not build the facts
  // again.
  EXPECT_EQ(first.get(), second.get());
  // The tree-sitter strategy fills the cache as it cuts a Kotlin file.
  const std::string other = "class FromStrategy { fun n() = 2 }\n";
  TreeSitterStrategy{}.parse(std::make_shared<const std::string>("X.kt"), other);
  auto a = kotlin_facts_cached(other);
  EXPECT_EQ(a.get(), kotlin_facts_cached(other).get());
  ASSERT_NE(decl(*a, "FromStrategy"), nullptr);
}

TEST(KotlinFacts, ConcurrentRequestsAgree) {
  std::vector<std::string> texts;
  // The 64 requests cover only 8 different texts, so each text is asked for eight times and the
  // threads compete for the same entries.
  for (int i = 0; i < 64; ++i) texts.push_back("class C" + std::to_string(i % 8) + " { fun f() = " + std::to_string(i % 8) + " }\n");
  std::vector<std::shared_ptr<const KotlinFileFacts>> out(texts.size());
  // Each iteration writes only its own slot of a vector sized beforehand, so the results need no
  // lock. They are checked after the loop, back on the test's own thread.
  tbb::parallel_for(std::size_t{0}, texts.size(), [&](std::size_t i) { out[i] = kotlin_facts_cached(texts[i]); });
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_NE(out[i], nullptr);
    ASSERT_EQ(out[i]->declarations.size(), 2u);
    EXPECT_EQ(out[i]->declarations[0].name, "C" + std::to_string(i % 8));
  }
}

TEST(KotlinFacts, CacheIsEmptiedWhenFull) {
  // Counts by the cache's size and not by i, since earlier tests may have left entries. Every text
  // differs, because a repeated one would add nothing.
  for (int i = 0; kotlin_facts_cache_size() < 8192; ++i) kotlin_facts_cached("val v" + std::to_string(i) + " = 1\n");
  EXPECT_EQ(kotlin_facts_cache_size(), 8192u);
  // One new text beyond the limit clears the whole cache before it is stored, so the size drops
  // from 8192 to 1 instead of staying at the limit.
  kotlin_facts_cached("val last = 1\n");
  EXPECT_EQ(kotlin_facts_cache_size(), 1u);
}

TEST(KotlinDeclarationNodes, NamesKindsAndEnds) {
  const std::string text =
      "class K {\n"
      "  companion object Factory {}\n"
      "  constructor(x: Int) : this()\n"
      "  fun `a phrase`() {}\n"
      "  val `p q` = 1\n"
      "  val (d1, d2) = pair\n"
      "  var w: Int\n"
      "    get() = 1\n"
      "    set(v) {}\n"
      "  fun after() {}\n"
      "}\n"
      "interface F {\n"
      "  fun run()\n"
      "}\n"
      "enum class E { A; constructor() }\n"
      "typealias Alias = String\n";
  TreePtr tree = parse_with_cached_parser("kotlin", tree_sitter_language("kotlin"), text);
  ASSERT_NE(tree, nullptr);
  std::vector<std::string> seen;
  std::vector<TSNode> stack{ts_tree_root_node(tree.get())};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (auto k = kotlin_declaration_kind(n)) {
      auto name = kotlin_declaration_name(n, text).value_or("<none>");
      seen.push_back(std::string(*k) + " " + name + " " + std::to_string(kotlin_declaration_lines(n).first));
    }
    auto kids = collect_child_nodes(n);
    // Children are pushed in reverse so that the stack hands them back in source order, which the
    // expected list depends on.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"class K 11", "companion Factory 2", "constructor K 3", "fun a phrase 4",
                                            "property p q 5", "property <none> 6", "property w 9", "fun after 10",
                                            "interface F 14", "fun run 13", "class E 15", "constructor E 15",
                                            "typealias Alias 16"}));
  EXPECT_TRUE(is_kotlin_type_decl_keyword("companion"));
  EXPECT_FALSE(is_kotlin_type_decl_keyword("Class"));
  EXPECT_FALSE(is_kotlin_type_decl_keyword("class "));
  EXPECT_FALSE(is_kotlin_type_decl_keyword(""));
  EXPECT_FALSE(is_kotlin_type_decl_keyword("fun"));
}

// Each property's place, by its name: one asked with its ancestors, as the
// definition walk asks, answers as one asked of the node itself.
TEST(KotlinDeclarationNodes, ExecutableBodyFromAncestorsOrParents) {
  const std::string text =
      "val top = 1\n"
      "class K {\n"
      "  val member = 1\n"
      "  var w: Int\n"
      "    get() { val inGetter = 1; return inGetter }\n"
      "    set(v) {}\n"
      "  init { val inInit = 1 }\n"
      "  constructor(x: Int) : this() { val inCtor = x }\n"
      "  fun f() {\n"
      "    val inFun = 1\n"
      "    run { val inLambda = 2 }\n"
      "    val o = object { val inObject = 3 }\n"
      "  }\n"
      "}\n"
      "enum class E { A; val inEnum = 1 }\n";
  TreePtr tree = parse_with_cached_parser("kotlin", tree_sitter_language("kotlin"), text);
  ASSERT_NE(tree, nullptr);
  std::map<std::string, bool> by_parents, by_ancestors;
  std::vector<TSNode> ancestors;
  walk_syntax_tree(
      ts_tree_root_node(tree.get()),
      [&](TSNode n, std::uint32_t) {
        // Names serve as map keys, so each property in the snippet needs its own; a repeated name
        // would overwrite the earlier answer.
        if (node_kind(n) == "property_declaration") {
          const std::string name = kotlin_declaration_name(n, text).value_or("<none>");
          by_parents[name] = kotlin_in_executable_body(n);
          by_ancestors[name] = kotlin_in_executable_body(ancestors);
        }
        // Pushed only after the node has been examined, so the list holds its ancestors without
        // the node itself, root first. The second callback removes it again when the walk leaves
        // the node.
        ancestors.push_back(n);
        return true;
      },
      [&](TSNode, std::uint32_t) { ancestors.pop_back(); });
  // The nearest enclosing body decides: inObject is a member of an object although that object is
  // created within a function, so it is false, while o itself is a local of f.
  const std::map<std::string, bool> want = {
      {"top", false},  {"member", false}, {"w", false},       {"inGetter", true}, {"inInit", true},
      {"inCtor", true}, {"inFun", true},   {"inLambda", true}, {"o", true},        {"inObject", false},
      {"inEnum", false}};
  EXPECT_EQ(by_parents, want);
  EXPECT_EQ(by_ancestors, want);
}

// A constructor takes its name from the innermost class or object around
// it, read from the walk's ancestors as from the nodes' parents.
TEST(KotlinDeclarationNodes, ConstructorNamesFromAncestorsOrParents) {
  const std::string text =
      "class Outer {\n"
      "  constructor(x: Int)\n"
      "  object Holder {\n"
      "    class Inner { constructor(y: Int) }\n"
      "  }\n"
      "  val anon = object { constructor() }\n"
      "}\n"
      "enum class E { A; constructor() }\n"
      "constructor()\n";
  TreePtr tree = parse_with_cached_parser("kotlin", tree_sitter_language("kotlin"), text);
  ASSERT_NE(tree, nullptr);
  std::vector<std::string> by_parents, by_ancestors;
  std::vector<TSNode> ancestors;
  walk_syntax_tree(
      ts_tree_root_node(tree.get()),
      [&](TSNode n, std::uint32_t) {
        if (kotlin_declaration_kind(n).has_value()) {
          const auto line = std::to_string(ts_node_start_point(n).row + 1);
          by_parents.push_back(kotlin_declaration_name(n, text).value_or("<none>") + " " + line);
          by_ancestors.push_back(kotlin_declaration_name(n, text, ancestors).value_or("<none>") + " " + line);
        }
        ancestors.push_back(n);
        return true;
      },
      [&](TSNode, std::uint32_t) { ancestors.pop_back(); });
  EXPECT_EQ(by_ancestors, by_parents);
  for (const std::string want : {"Outer 2", "Inner 4", "Outer 6", "E 8"})
    EXPECT_NE(std::find(by_ancestors.begin(), by_ancestors.end(), want), by_ancestors.end()) << want;
}

}  // namespace
}  // namespace vornask
