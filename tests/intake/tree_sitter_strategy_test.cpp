/*
 * Tests how source text is parsed with tree-sitter grammars and cut into fragments, and what is
 * derived from the same parses: statuses, masked text and symbol nodes. Most fragment tests render
 * the result as short strings and compare the whole list, so order, kinds, symbols and line ranges
 * are pinned together. Another group runs the walk twice, once entering every node and once
 * stepping over subtrees, and demands equal results. The status tests drive time limits, run
 * deadlines and cancellation through scoped overrides. Parsers and caches outlive a single test,
 * so several tests use texts of their own to avoid a stored answer.
 */
#include "intake/parsers/tree_sitter_strategy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "intake/facts/kotlin.hpp"
#include "support/governor_fixtures.hpp"

namespace vornask {
namespace {

std::shared_ptr<const std::string> ts_shared(const std::string& p) { return std::make_shared<const std::string>(p); }

// "kind symbol start-end" per fragment, in output order.
std::vector<std::string> tree_sitter_describe(const std::vector<Fragment>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs)
    out.push_back(std::string(fragment_kind_name(f.kind)) + " " + f.symbol.value_or("-") + " " +
                  std::to_string(f.id.start_line()) + "-" + std::to_string(f.id.end_line()));
  return out;
}

// Uses the default strategy, the one whose walk steps over subtrees, and goes straight to parse
// without asking supports first. A definition lost by stepping over too much therefore shows up as
// an entry missing from the expected list.
std::vector<std::string> cut(const std::string& path, const std::string& text) {
  return tree_sitter_describe(TreeSitterStrategy{}.parse(ts_shared(path), text));
}

// The path is never opened; its name picks the grammar. The expected strings are compared in
// output order, so a right set of fragments in another order still fails.
struct Sample {
  const char* path;
  const char* text;
  std::vector<std::string> expected;
};

// One small file per grammar row of this build.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> rows = {
    {"A.java", "class A {\n  A() {}\n  void run() {}\n}\ninterface I {}\nenum E { X }\n",
     {"class A 1-1", "struct A 2-2", "function run 3-3", "interface I 5-5", "enum E 6-6", "chunk - 4-4"}},
    {"a.c", "int a[4];\nstruct P { int x; };\nint main(void) {\n  return 0;\n}\n",
     {"declaration a 1-1", "struct P 2-2", "function main 3-5"}},
    {"a.cpp", "namespace n {\nclass C {\n public:\n  void f();\n};\n}\nusing U = int;\nint g() { return 1; }\n",
     {"class C 2-5", "type U 7-7", "function g 8-8", "chunk - 1-1", "chunk - 6-6"}},
    {"a.cs", "class C {\n  public int P { get; set; }\n  void M() {}\n}\nrecord R(int A);\n",
     {"class C 1-1", "property P 2-2", "function M 3-3", "record R 5-5", "chunk - 4-4"}},
    {"a.css", "@import \"x.css\";\na { color: red; }\n@media screen {\n  b { color: blue; }\n}\n",
     {"definition - 1-1", "definition - 2-2", "definition - 3-5", "definition - 4-4"}},
    {"a.dart", "class C {\n  void f() {}\n}\nenum E { a }\nvoid main() {}\n",
     {"function - 2-2", "enum E 4-4", "function main 5-5", "chunk - 1-1", "chunk - 3-3"}},
    {"a.ex", "defmodule M do\n  def f(x) do\n    x\n  end\nend\n",
     {"definition - 1-5", "definition - 2-4", "definition - 2-2"}},
    {"a.go", "package main\n\ntype T struct {\n\tA int\n}\n\nfunc (t *T) Name(a int) (int, error) {\n\treturn 0, nil\n}\n\nfunc main() {}\n",
     {"type - 3-5", "function Name 7-9", "function main 11-11", "chunk - 1-1"}},
    {"a.groovy", "class C {\n  def m() {}\n}\n",
     {"class C 1-1", "function m 2-2", "chunk - 3-3"}},
    {"a.hs", "module M where\nf :: Int -> Int\nf x = x\ndata D = D Int\n",
     {"declaration f 2-2", "function - 2-2", "function f 3-3", "definition D 4-4", "chunk - 1-1"}},
    {"a.html", "<html>\n<script>\nfunction f() {}\n</script>\n<script type=\"text/template\"><b></b></script>\n<style>\na { color: red; }\n</style>\n</html>\n",
     {"definition - 1-9", "definition - 2-4", "definition - 5-5", "definition - 6-8", "function f 3-3", "definition - 7-7"}},
    {"a.jl", "function f(x)\n  x\nend\nstruct S\n  a\nend\nmodule M\nend\n",
     {"function - 1-3", "struct - 4-6", "module M 7-8"}},
    {"a.js", "const f = () => {\n  return 1;\n};\nconst o = { \"handler\": function () { return 2; } };\nclass K {\n  m() {}\n}\nfunction g() {}\n",
     {"variable f 1-3", "variable o 4-4", "class K 5-5", "function m 6-6", "function g 8-8", "chunk - 7-7"}},
    {"a.json", "{\n  \"a\": 1,\n  \"b\": {\"c\": 2}\n}\n",
     {"definition - 2-2", "definition - 3-3", "chunk - 1-1", "chunk - 4-4"}},
    {"a.jsx", "const f = () => {\n  return 1;\n};\nconst o = { \"handler\": function () { return 2; } };\nclass K {\n  m() {}\n}\nfunction g() {}\n",
     {"variable f 1-3", "variable o 4-4", "class K 5-5", "function m 6-6", "function g 8-8", "chunk - 7-7"}},
    {"a.kt", "package p\n\nclass C {\n    val x: Int = 1\n    fun f(): Int {\n        val local = 2\n        return local\n    }\n    companion object {\n        fun make() = C()\n    }\n}\n\nfun String.ext(): Int = 1\ntypealias A = String\n",
     {"class C 3-3", "property x 4-4", "function f 5-8", "class Companion 9-9", "function make 10-10", "function ext 14-14", "type A 15-15", "chunk - 1-1", "chunk - 11-12"}},
    {"a.lua", "function f()\n  return 1\nend\nlocal g = function() end\n",
     {"function f 1-3", "function - 4-4"}},
    {"a.m", "#import <Foundation/Foundation.h>\n@interface C : NSObject\n- (void)f;\n@end\n@implementation C\n- (void)f {}\n@end\n",
     {"class - 2-2", "function - 3-3", "class - 5-7", "chunk - 1-1", "chunk - 4-4"}},
    {"a.mk", "all: x\n\techo hi\nx:\n\techo x\n",
     {"definition - 1-3", "definition - 3-5"}},
    {"a.ml", "let f x = x\ntype t = int\nmodule M = struct end\n",
     {"definition - 1-1", "variable - 1-1", "type - 2-2", "module - 3-3"}},
    {"a.nix", "{\n  a = 1;\n  inherit b;\n}\n",
     {"variable - 2-2", "declaration - 3-3", "chunk - 1-1", "chunk - 4-4"}},
    {"a.php", "<?php\nfunction f() {}\nclass C {\n  function m() {}\n}\n",
     {"function f 2-2", "class C 3-3", "function m 4-4", "chunk - 1-1", "chunk - 5-5"}},
    {"a.prisma", "model User {\n  id Int @id\n}\nenum Role {\n  A\n}\n",
     {"record - 1-3", "enum - 4-6"}},
    {"a.py", "import os\n\n@decorator\ndef f(x):\n    return x\n\nclass A:\n    \"\"\"doc\"\"\"\n    x = 1\n\n    def m(self):\n        pass\n\n    y = 2\n\n    def n(self):\n        pass\n",
     {"function f 3-5", "class A 7-10", "function m 11-12", "function n 16-17", "chunk - 1-1", "chunk - 14-14"}},
    {"a.r", "f <- function(x) {\n  x\n}\n",
     {"function - 1-3"}},
    {"a.rb", "module M\n  class C\n    def m\n    end\n    def self.s\n    end\n  end\nend\n",
     {"module M 1-8", "class C 2-2", "function m 3-4", "function s 5-6"}},
    {"a.rs", "struct S { a: i32 }\nimpl S {\n    fn new() -> Self { S { a: 1 } }\n}\nenum E { A }\ntrait Tr { fn t(&self); }\nmod m {}\n",
     {"struct S 1-1", "impl S 2-2", "function new 3-3", "enum E 5-5", "interface Tr 6-6", "definition m 7-7", "chunk - 4-4"}},
    {"a.scala", "object O {\n  def f(): Int = 1\n}\ntrait T\nclass C\n",
     {"class O 1-1", "function f 2-2", "interface T 4-4", "class C 5-5", "chunk - 3-3"}},
    {"a.sh", "f() {\n  echo hi\n}\necho x\n",
     {"function f 1-3", "chunk - 4-4"}},
    {"a.svelte", "<script lang=\"ts\">\n  function f() {}\n</script>\n<div>hi</div>\n<style>\n  a { color: red; }\n</style>\n",
     {"definition - 1-3", "definition - 4-4", "definition - 5-7", "function f 2-2", "definition - 6-6"}},
    {"a.swift", "class C {\n  func f() {}\n}\nprotocol P {\n  func g()\n}\n",
     {"class C 1-1", "function f 2-2", "interface P 4-4", "function g 5-5", "chunk - 3-3", "chunk - 6-6"}},
    {"a.tf", "resource \"x\" \"y\" {\n  a = 1\n}\n",
     {"definition - 1-3"}},
    {"a.ts", "interface I { a: number }\ntype T = string;\nenum E { A }\n@dec\nexport class C {\n  run(): void {}\n}\n",
     {"interface I 1-1", "type T 2-2", "enum E 3-3", "class C 4-5", "function run 6-6", "chunk - 7-7"}},
    {"a.tsx", "interface I { a: number }\ntype T = string;\nenum E { A }\n@dec\nexport class C {\n  run(): void {}\n}\n",
     {"interface I 1-1", "type T 2-2", "enum E 3-3", "class C 4-5", "function run 6-6", "chunk - 7-7"}},
    {"a.yaml", "a: 1\nb:\n  c: 2\n",
     {"definition - 1-1", "definition - 2-4", "definition - 3-3"}},
    {"a.zig", "const std = @import(\"std\");\nfn f() void {}\ntest \"t\" {}\n",
     {"declaration - 1-1", "function f 2-2", "declaration - 3-3"}},
  };
  return rows;
}

// Ties the samples to the language table in both directions: each sample has to find a row with a
// grammar, and each row with a grammar has to be reached by a sample. Adding a grammar without
// adding a sample fails here.
TEST(TreeSitterStrategy, OneSamplePerGrammar) {
  std::set<std::string_view> languages;
  for (const auto& s : samples()) {
    const TsLanguageRow* row = language_for_extension(s.path);
    ASSERT_NE(row, nullptr) << s.path;
    ASSERT_NE(tree_sitter_language(row->language), nullptr) << s.path;
    languages.insert(row->language);
    EXPECT_TRUE(TreeSitterStrategy{}.supports(s.path, s.text)) << s.path;
    EXPECT_EQ(cut(s.path, s.text), s.expected) << s.path;
  }
  // Every row whose language has a grammar here is covered.
  for (const auto& row : ts_strategy_languages()) {
    // Rows without a grammar are passed over, as they yield no tree;
    // RowsWithoutGrammarFallToLineWindows looks at those.
    if (tree_sitter_language(row.language)) {
      EXPECT_TRUE(languages.contains(row.language)) << row.language;
    }
  }
  // There are 36 samples, so this also demands that no two of them land on the same language, for
  // instance jsx on the javascript row.
  EXPECT_EQ(languages.size(), 36u);
}

// Definitions in the places a walk that skips definition-free kinds could
// miss: below calls, closures, statements' heads and bodies, after doc
// comments, next to macro bodies that look like items, and in files whose
// parse has errors.
const std::vector<Sample>& definition_free_samples() {
  static const std::vector<Sample> rows = {
    {"a.rs",
     "/// Docs with `fn not_an_item() {}` inside.\n"
     "//! Inner docs.\n"
     "/* fn neither() {} */\n"
     "#[cfg(test)]\n"
     "fn outer(x: &'static str) -> usize {\n"
     "    let f = |y: usize| {\n"
     "        fn in_closure() -> usize { 1 }\n"
     "        y + in_closure()\n"
     "    };\n"
     "    run(move || {\n"
     "        struct InCallArgument;\n"
     "    });\n"
     "    let s = r#\"fn in_raw() {}\"#.to_owned() + \"fn in_string() {}\";\n"
     "    let n: [u8; { const N: usize = 2; N }] = [0; 2];\n"
     "    println!(\"{}\", x);\n"
     "    f(s.len())\n"
     "}\n"
     "macro_rules! make {\n"
     "    ($name:ident) => { fn $name() {} };\n"
     "}\n"
     "cfg_rt! {\n"
     "    pub fn in_macro_body() {}\n"
     "}\n"
     "impl Thing {\n"
     "    /// Method docs.\n"
     "    pub fn method(&self) -> Self { Self }\n"
     "}\n"
     "fn broken( {\n"
     "    fn after_error() {}\n"
     "}\n"
     "mod m {\n"
     "    enum E { A }\n"
     "}\n",
     {"function outer 5-17", "function in_closure 7-7", "struct InCallArgument 11-11", "definition N 14-14",
      "function make 18-20", "impl Thing 24-25", "function method 26-26", "function broken 28-30",
      "function after_error 29-29", "definition m 31-33", "enum E 32-32", "chunk - 1-4", "chunk - 21-23",
      "chunk - 27-27"}},
    {"a.py",
     "from __future__ import annotations; import os\n"
     "from x import (y,\n"
     "    z)\n"
     "@decorate(lambda v: v)\n"
     "def outer(a=lambda: 1, *, b=(1, 2)):\n"
     "    \"\"\"def not_a_definition(): pass\"\"\"\n"
     "    if a and not b:\n"
     "        def in_if():\n"
     "            return 1\n"
     "    with open(a) as f, open(b) as g:\n"
     "        class InWith:\n"
     "            pass\n"
     "    for i, j in pairs(a):\n"
     "        try:\n"
     "            def in_try():\n"
     "                pass\n"
     "        except (ValueError, TypeError):\n"
     "            raise\n"
     "    while (a > b) or call(b.c):\n"
     "        async def in_while():\n"
     "            assert b, f\"{b!r}\"\n"
     "    match a:\n"
     "        case [x, y]:\n"
     "            def in_case():\n"
     "                del x\n"
     "    return [i for i in a]\n"
     "class Outer:\n"
     "    class Inner:\n"
     "        def method(self):\n"
     "            global G\n"
     "            nonlocal thing\n"
     "x = foo(1,\n"
     "def after_error():\n"
     "    return 1\n",
     {"function outer 4-26", "function in_if 8-9", "class InWith 11-12", "function in_try 15-16",
      "function in_while 20-21", "function in_case 24-25", "class Outer 27-27", "function method 29-31",
      "chunk - 1-3", "chunk - 28-28", "chunk - 32-34"}},
  };
  return rows;
}

// The expected lists are written out by hand, so they catch a definition that both walks would
// miss, which the comparisons of the two walks further down cannot do.
TEST(TreeSitterStrategy, DefinitionsBelowEveryKindTheWalkMustEnter) {
  for (const auto& s : definition_free_samples()) {
    EXPECT_EQ(cut(s.path, s.text), s.expected) << s.path;
  }
}

// The walk steps over error-free subtrees that hold none of the words that
// open a Rust definition: definitions behind each such word, wherever a
// block may stand, next to words that only look like one (raw and Unicode
// identifiers, a keyword glued to a number, keywords inside longer words).
TEST(TreeSitterStrategy, RustDefinitionsBehindEveryOpeningWord) {
  const std::string text =
      "fn host() {\n"
      "    let v = Wrapper { field: { struct InField; 1 } };\n"
      "    match v {\n"
      "        _ if { fn in_guard() -> bool { true } in_guard() } => {}\n"
      "        _ => {}\n"
      "    }\n"
      "    let r#type = typed + constant + module + enumerate + fnord;\n"
      "    let \u00e9t\u00e9 = r#type;\n"
      "    unsafe impl Send for Local {}\n"
      "    const _: () = { type Hidden = u8; };\n"
      "    pub(crate) static COUNT: usize = 0;\n"
      "    let k = [0u8; { enum InLength { A } 1 }];\n"
      "    call(|| { trait InClosure {} });\n"
      "    if x { macro_rules! in_if { () => {} } }\n"
      "}\n"
      "trait T {\n"
      "    fn provided(&self) {\n"
      "        mod inside_default {}\n"
      "    }\n"
      "}\n"
      "fn glued() { 1fn inner() {} }\n";
  EXPECT_EQ(cut("b.rs", text),
            (std::vector<std::string>{"function host 1-15", "struct InField 2-2", "function in_guard 4-4",
                                      "impl Local 9-9", "definition _ 10-10", "definition COUNT 11-11",
                                      "enum InLength 12-12", "interface InClosure 13-13", "function in_if 14-14",
                                      "interface T 16-16", "function provided 17-19",
                                      "definition inside_default 18-18", "function glued 21-21", "chunk - 20-20"}));
}

// Fragments as the walk gives them when it enters every node, and as it
// gives them stepping over subtrees: they must be the same.
void expect_same_walks(const std::string& path, const std::string& text, const std::string& origin) {
  const auto shared = ts_shared(path);
  const auto skipping = tree_sitter_describe(TreeSitterStrategy{}.parse(shared, text));
  // The true argument asks for the walk that enters every node, which makes it the reference for
  // the default one.
  const auto every = tree_sitter_describe(TreeSitterStrategy{true}.parse(shared, text));
  EXPECT_EQ(skipping, every) << origin << " as " << path;
}

// Texts where a definition hides behind little: in an expression, below
// an error, in an object's method (after other parentheses and braces),
// behind a declarator with no value, a decorator or an ambient or exported
// declaration, and words or marks that only look like an opening one (in
// strings, glued to "$" or a number).
TEST(TreeSitterStrategy, SkippingWalkGivesEveryFragmentOfHostileTexts) {
  // Each text is read under all four script rows on purpose. Type annotations, decorators or JSX
  // that one grammar accepts turn into parse errors in another, and subtrees with errors are ones
  // the walk may not step over.
  const std::vector<std::string> texts = {
      "call(a, b, { m() { return 1; }, n: 2 });\nx = y ? { get v() { return 1; } } : z;\n",
      "foo(bar(baz(function () {\n  return 1;\n})));\nwrap(async x => x + 1);\nq = (a) =>\n  b;\n",
      "let a, b,\n  c;\nfor (const {\n  p,\n  q\n} of xs) {}\nvar { u, v } = w;\nusing r = open();\n",
      "const K = class {\n  m() {}\n  static s() {}\n  get g() { return 1; }\n};\n",
      "o = { a: { b: { c: { deep() {\n  return 1;\n} } } } };\n",
      "f(); g(\n  1, 2,\n  3);\nh = i.j.k(l) + m[n];\n",
      "$class = 1; let$ = 2; x = '=>' + \"{\" + `${ y }`; /function/.test(z);\n1function f() {}\n",
      "function broken( {\n  const x = () => 1;\n}\nclass {\n  m() {}\n",
      "x = [1, 2, (() => {\n  return 3;\n})()];\nif (a) b(); else c(() => d);\n",
      "@dec({ a: 1 })\nexport class C {\n  @prop() p = () => 1;\n  run(): void {}\n  abstract q(): void;\n}\n",
      "declare module 'm' {\n  export function f(): void;\n  export const c: number;\n}\ndeclare const d: {\n  e(): void;\n};\n",
      "namespace N {\n  export enum E { A }\n  export type T = { k: () => void };\n  interface I { m(): void }\n}\n",
      "export default {\n  data() {\n    return {};\n  },\n};\nexport = x;\nconst enum CE { A }\n",
      "const el = <div onClick={() => go()}>{items.map(i => <li>{i}</li>)}</div>;\n",
      "label: for (;;) { function inLoop() {}\n break label; }\nswitch (k) { case 1: class InCase {} }\n",
      "a = b as unknown as () => void;\nc = <T,>(t: T) => t;\nf<T>(x satisfies Y);\n",
      "o = { m(): { a: number } { return g({ a: 1 }); } };\np = f(x, { k: 1 }, { n() {} });\n",
  };
  // That makes 17 texts times 4 paths, or 68 comparisons. The first 40 bytes of the text label a
  // failure; substr stops at the end of a shorter text.
  for (const std::string& text : texts)
    for (const char* path : {"h.js", "h.jsx", "h.ts", "h.tsx"}) expect_same_walks(path, text, text.substr(0, 40));
  // Python: definitions below decorators, in every compound statement,
  // after an error; words that only end like "def" or "class".
  const std::vector<std::string> python = {
      "@wrap(lambda: 1)\n@other\ndef f():\n    pass\n\nundef = subclass = 1\n",
      "if x:\n    def a():\n        return 1\nelse:\n    class B:\n        def m(self):\n            pass\n",
      "try:\n    pass\nexcept E:\n    def h():\n        pass\nwith o as p:\n    class W: pass\n",
      "match v:\n    case 1:\n        def in_case():\n            pass\nwhile t:\n    async def g():\n        await x\n",
      "def broken(:\n    def inner():\n        pass\nx = [\n  def_ for def_ in y]\n",
  };
  for (const std::string& text : python) expect_same_walks("h.py", text, text.substr(0, 40));
  // Java: methods that end with ";", in enum bodies after their constants,
  // in anonymous classes, local classes in a lambda.
  const std::vector<std::string> java = {
      "abstract class A {\n  abstract void m();\n  A() { super(); }\n}\n",
      "enum E {\n  X, Y;\n  void after() {}\n  E() {}\n}\n",
      "enum F {\n  A {\n    void m() {}\n  };\n  abstract void m();\n}\n",
      "class C {\n  Runnable r = new Runnable() {\n    public void run() {}\n  };\n  void f() {\n"
      "    g(() -> { class Local {} });\n    int x = y(z) + w[1];\n  }\n}\n",
      "@interface Ann {\n  int v() default 1;\n}\nrecord R(int a) {\n  R {\n  }\n  void m() {}\n}\n",
      "class Broken {\n  void m( {\n  }\n  interface Inner {}\n",
  };
  for (const std::string& text : java) expect_same_walks("H.java", text, text.substr(0, 40));
  // Kotlin: declarations in lambdas, object expressions, string templates,
  // when branches, getters and catch blocks, after an error, bodies that
  // hold a single keyword; names that only hold one (backquoted, glued to a
  // number, inside longer words).
  const std::vector<std::string> kotlin = {
      "fun f() {\n  run { class InLambda }\n  call(object : Runnable {\n    override fun run() {}\n  })\n}\n",
      "val s = \"class ${object { val q = 1 }.q} fun\"\nval t = x.let { fun inLet() = it }\n",
      "class P(val a: Int, var b: String) {\n  constructor(x: Int) : this(x, \"\") {\n    val inCtor = 2\n  }\n"
      "  companion object Named {\n    const val K = 1\n  }\n  init { val inInit = 3 }\n}\n",
      "enum class E {\n  A {\n    override fun g() = 1\n  };\n  abstract fun g(): Int\n}\n"
      "fun interface FI { fun h() }\nsealed interface SI\ntypealias T = Map<String, Int>\n",
      "val x: Int\n  get() {\n    val inGetter = 1\n    return inGetter\n  }\nval String.len get() = length\n",
      "fun w(v: Any) = when (v) {\n  is Int -> { fun inWhen() = 1; inWhen() }\n  else -> try { 0 } catch (e: E) {\n"
      "    class InCatch\n    1\n  }\n}\nfor (i in xs) { object Local }\n",
      "val (a, b) = pair\nval g = fun(y: Int): Int { val z = y; return z }\nval h = { q: Int -> val r = q; r }\n",
      "fun `val`() {}\nval \u00e9t\u00e9 = valid + variable + funny + objects + classic + _val + val_\n"
      "val k = 1fun + x\n@Target(AnnotationTarget.CLASS) annotation class Ann\n",
      "fun broken( {\n  val inside = 1\n}\nclass After {\n  fun m() {}\n",
      "class A {\n  constructor(x: Int) {}\n}\nclass B {\n  var count = 0\n}\nobject O {\n  interface I\n}\n"
      "class C {\n  companion object\n}\nclass T {\n  typealias Inner = Int\n}\n",
      "data class D(val a: Int)\nvalue class V(val v: Int)\nfun <T> gen(t: T) where T : Any = if (t is D) object {} else t\n",
  };
  for (const std::string& text : kotlin)
    for (const char* path : {"h.kt", "h.kts"}) expect_same_walks(path, text, text.substr(0, 40));
}

// The same over the code installed on the machine: its script files read
// as each of the script rows (TypeScript takes most of JavaScript, and
// what it does not becomes errors the walk must enter), the Python
// library, Java sources where a JDK ships them.
TEST(TreeSitterStrategy, SkippingWalkGivesEveryFragmentOfInstalledCode) {
  // The extensions select files on disk and are matched exactly, dot included. The rows are
  // made-up paths that choose the grammar, so a .js file is also read as x.ts and x.tsx whatever
  // its own name is.
  struct Tree {
    const char* dir;
    std::vector<std::string> extensions;
    std::vector<const char*> rows;
  };
  const std::vector<Tree> trees = {
      {"/usr/lib/node_modules", {".js", ".mjs", ".cjs", ".ts", ".tsx"}, {"x.js", "x.ts", "x.tsx"}},
      {"/usr/share/nodejs", {".js", ".mjs", ".cjs", ".ts", ".tsx"}, {"x.js", "x.ts", "x.tsx"}},
      {"/usr/lib/python3.11", {".py"}, {"x.py"}},
      {"/usr/lib/jvm", {".java"}, {"X.java"}},
  };
  // Counts files and not comparisons; it decides at the end whether the test looked at anything or
  // has to report itself as skipped.
  std::size_t files = 0;
  for (const Tree& tree : trees) {
    std::error_code ec;
    // With an error code a missing directory gives false instead of an exception, so a machine
    // that has only some of these trees still tests the ones it has.
    if (!std::filesystem::is_directory(tree.dir, ec)) continue;
    std::vector<std::filesystem::path> paths;
    // The step is increment with an error code because the plain ++ throws. The loop condition is
    // read after increment has written the code anew, so an entry whose type could not be read is
    // passed over and the listing goes on, while a failed step ends the listing of this tree and
    // keeps the paths found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(
             tree.dir, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string ext = it->path().extension().string();
      if (std::find(tree.extensions.begin(), tree.extensions.end(), ext) != tree.extensions.end())
        paths.push_back(it->path());
    }
    // Directory iteration has no specified order, so sorting keeps the order of failures the same
    // from run to run.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Files over 524288 bytes are left out to bound the running time, as a script file goes
      // through parse six times: three rows with two walks each. The check stands before the
      // count, so a skipped file does not count as tested.
      if (text.size() > 512 * 1024) continue;
      ++files;
      for (const char* row : tree.rows) expect_same_walks(row, text, p.string());
    }
  }
  if (files == 0) GTEST_SKIP() << "no source files installed";
}

// Each definition-free kind names a node of its grammar, and in the samples
// no definition lies below one (unless error recovery put it there).
TEST(TreeSitterStrategy, DefinitionFreeKindsHoldNoDefinition) {
  for (const auto& s : definition_free_samples()) {
    const TsLanguageRow* row = language_for_extension(s.path);
    ASSERT_NE(row, nullptr);
    const TSLanguage* grammar = tree_sitter_language(row->language);
    const auto& free_kinds = definition_free_kinds(row->language);
    // A language with an empty list would pass the loops below without checking a thing, so the
    // samples may only use languages that have one.
    ASSERT_FALSE(free_kinds.empty()) << row->language;
    std::set<std::string_view> seen;
    for (std::string_view kind : free_kinds) {
      // The lookup gives 0 when the grammar has no named node of that name. A misspelt kind would
      // otherwise go unnoticed: it would match no node, and the walk would simply step over less.
      EXPECT_NE(ts_language_symbol_for_name(grammar, kind.data(), static_cast<uint32_t>(kind.size()), true), 0)
          << row->language << " " << kind;
    }
    TreePtr tree = parse_with_cached_parser(row->language, grammar, s.text);
    ASSERT_NE(tree, nullptr);
    auto listed = [&](std::string_view kind) {
      return std::find(free_kinds.begin(), free_kinds.end(), kind) != free_kinds.end();
    };
    auto definition = [&](TSNode n) {
      // Only named nodes count, because an unnamed token such as a keyword can carry the same text
      // as a definition kind.
      return ts_node_is_named(n) && std::find(row->definition_kinds.begin(), row->definition_kinds.end(),
                                              node_kind(n)) != row->definition_kinds.end();
    };
    // How many error-free definition-free nodes enclose the node being visited.
    std::vector<bool> free_stack;
    // Equals the number of true entries in free_stack at each moment. Two nested definition-free
    // nodes make it 2, and leaving the inner one brings it back to 1, so a definition after the
    // inner node but inside the outer one is still caught.
    std::size_t inside = 0;
    walk_syntax_tree(
        ts_tree_root_node(tree.get()),
        [&](TSNode n, std::uint32_t) {
          // Tested before the node itself is added to the count, so a node is judged by its
          // ancestors alone.
          EXPECT_FALSE(inside > 0 && definition(n)) << s.path << ": a definition at line "
                                                    << ts_node_start_point(n).row + 1 << " below a "
                                                    << "definition-free kind";
          // ts_node_has_error is also true when the error lies anywhere below the node. Such a
          // node is not counted as definition-free, since recovery may have placed a definition
          // inside it.
          const bool is_free = listed(node_kind(n)) && !ts_node_has_error(n);
          if (is_free) seen.insert(node_kind(n));
          free_stack.push_back(is_free);
          inside += is_free;
          return true;
        },
        [&](TSNode, std::uint32_t) {
          // Takes away exactly what entering this node added, then drops the entry. Popping first
          // would subtract the parent's entry instead, and the unsigned count could wrap around.
          inside -= free_stack.back();
          free_stack.pop_back();
        });
    // The samples reach every listed kind, so the check above covers each.
    for (std::string_view kind : free_kinds) EXPECT_TRUE(seen.contains(kind)) << row->language << " " << kind;
  }
}

TEST(TreeSitterStrategy, FragmentContentsAndIdentifiers) {
  auto fs = TreeSitterStrategy{}.parse(ts_shared("/r/a.py"), "def f(x):\n    return x\n\nVALUE = 1\n");
  // Has to stop the test on a mismatch, because the checks below index fs[0] and fs[1].
  ASSERT_EQ(tree_sitter_describe(fs), (std::vector<std::string>{"function f 1-2", "chunk - 4-4"}));
  EXPECT_EQ(*fs[0].content, "def f(x):\n    return x\n");
  EXPECT_EQ(fs[0].id.path(), "/r/a.py");
  EXPECT_TRUE(fs[0].identifiers.contains("def"));
  EXPECT_TRUE(fs[0].identifiers.contains("return"));
  EXPECT_FALSE(fs[0].identifiers.contains("x"));  // one byte
  // The parse leaves the token count at zero, as split_large_fragments does for signatures.
  EXPECT_EQ(fs[0].token_count, 0u);
  EXPECT_EQ(*fs[1].content, "VALUE = 1\n");
}

TEST(TreeSitterStrategy, DecoratorsExportsAndObjectKeys) {
  EXPECT_EQ(cut("d.py", "@app.route('/')\n@cache\ndef view():\n    pass\n"),
            (std::vector<std::string>{"function view 1-4"}));
  EXPECT_EQ(cut("deco.ts", "import x from \"y\";\n@Component({})\nexport class Widget {\n  render() {}\n}\n"),
            (std::vector<std::string>{"class Widget 2-3", "function render 4-4", "chunk - 1-1", "chunk - 5-5"}));
  // The quotes around a key are not part of the symbol, whichever kind they are. Each arrow
  // function has a line of its own within the object and gets a fragment; in the one-line object
  // of the a.js sample only the variable o is reported.
  EXPECT_EQ(cut("obj.js", "const o = {\n  \"handler\": () => 2,\n  'other': () => 3,\n};\n"),
            (std::vector<std::string>{"variable o 1-4", "function handler 2-2", "function other 3-3"}));
  // The declarator covers its arrow function: no separate function fragment.
  EXPECT_EQ(cut("f.js", "const f = () => {\n  return 1;\n};\n"), (std::vector<std::string>{"variable f 1-3"}));
}

// In C the name sits inside the declarator, under array brackets, a pointer star or a parameter
// list. So `a[4]` has to give a, `*p` has to give p and `main(void)` has to give main.
TEST(TreeSitterStrategy, CDeclaratorNames) {
  EXPECT_EQ(cut("m.c", "int a[4];\nint *p;\nint main(void) {\n  return 0;\n}\n"),
            (std::vector<std::string>{"declaration a 1-1", "declaration p 2-2", "function main 3-5"}));
}

// One def line and seven if blocks of ten lines make 71 lines. The function is kept whole as 1-71,
// and its body is given again as pieces that end where a statement ends: two blocks make 2-21,
// 22-41 and 42-61, and the last block alone makes 62-71. The number in brackets is the piece's
// first line, which tells the pieces of one function apart.
TEST(TreeSitterStrategy, LargeDefinitionIsChunkedAlongItsStatements) {
  std::string text = "def big(x):\n";
  for (int i = 0; i < 7; ++i) {
    text += "    if x > " + std::to_string(i) + ":\n";
    for (int j = 0; j < 8; ++j) text += "        x = x + " + std::to_string(j) + "\n";
    text += "        pass\n";
  }
  EXPECT_EQ(cut("big.py", text), (std::vector<std::string>{"function big 1-71", "chunk big[2] 2-21",
                                                            "chunk big[22] 22-41", "chunk big[42] 42-61",
                                                            "chunk big[62] 62-71"}));
}

TEST(TreeSitterStrategy, GapChunksEndAtBlankLines) {
  // 100 lines of plain statements, blank only at lines 18 and 45.
  std::string text;
  for (int i = 1; i <= 100; ++i) text += (i == 18 || i == 45) ? "\n" : "x" + std::to_string(i) + " = 1\n";
  auto fs = cut("g.py", text);
  ASSERT_GE(fs.size(), 3u);
  EXPECT_EQ(fs[0], "chunk - 1-17");
  EXPECT_EQ(fs[1], "chunk - 19-44");
  // The last empty line after the final line feed is never part of a fragment.
  EXPECT_EQ(fs.back().substr(fs.back().rfind('-') + 1), "100");
  // A run of 30 uncovered lines stays one piece.
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "y" + std::to_string(i) + " = 2" + (i < 30 ? "\n" : "");
  EXPECT_EQ(cut("t.py", thirty), (std::vector<std::string>{"chunk - 1-30"}));
}

TEST(TreeSitterStrategy, EmbeddedScriptAndStyleSections) {
  const std::string html =
      "<html>\n<script>\nfunction f() {}\n</script>\n<script type=\"text/template\">function g() {}</script>\n"
      "<style>\na { color: red; }\n</style>\n</html>\n";
  EXPECT_EQ(cut("a.html", html),
            (std::vector<std::string>{"definition - 1-9", "definition - 2-4", "definition - 5-5",
                                      "definition - 6-8", "function f 3-3", "definition - 7-7"}));
  // A .vue path uses the html row. The return type in setup is TypeScript syntax, matching the
  // section's lang attribute.
  const std::string vue =
      "<template>\n  <div>{{ x }}</div>\n</template>\n<script lang=\"ts\">\n"
      "export function setup(): number { return 1; }\n</script>\n";
  EXPECT_EQ(cut("App.vue", vue),
            (std::vector<std::string>{"definition - 1-3", "definition - 2-2", "definition - 4-6",
                                      "function setup 5-5"}));
}

// A row without a grammar is told apart from a path without a row by language_for_extension alone:
// both give no parse status. The strategy returns an empty list, and parse_with_strategies then
// falls back to a window over the lines. That window is 1-2 for a text with a single line feed, so
// it counts the empty last line, which the gap chunks of a parsed file leave out.
TEST(TreeSitterStrategy, RowsWithoutGrammarFallToLineWindows) {
  for (const char* path : {"a.clj", "s.graphql", "x.cmake", "m.erl"}) {
    const TsLanguageRow* row = language_for_extension(path);
    ASSERT_NE(row, nullptr) << path;
    EXPECT_EQ(tree_sitter_language(row->language), nullptr) << path;
    EXPECT_TRUE(TreeSitterStrategy{}.parse(ts_shared(path), "(defn f [x] x)\n").empty()) << path;
    auto fs = parse_with_strategies(ts_shared(path), "(defn f [x] x)\n");
    EXPECT_EQ(tree_sitter_describe(fs), (std::vector<std::string>{"chunk - 1-2"})) << path;
    EXPECT_EQ(parse_for_language(path, "x"), std::nullopt) << path;
  }
}

// The extension does not settle the matter alone. A .ts file that opens with an XML declaration is
// refused, as translation files share that extension with TypeScript, and a file without an
// extension is taken when its first line names an interpreter.
TEST(TreeSitterStrategy, XmlTsFilesAreNotTaken) {
  EXPECT_FALSE(TreeSitterStrategy{}.supports("strings.ts", "<?xml version=\"1.0\"?>\n<TS></TS>\n"));
  EXPECT_TRUE(TreeSitterStrategy{}.supports("app.ts", "let x = 1;\n"));
  EXPECT_TRUE(TreeSitterStrategy{}.supports("run", "#!/usr/bin/env python3\nprint(1)\n"));
  EXPECT_FALSE(TreeSitterStrategy{}.supports("notes.txt", "hello"));
}

// Covers the ways a row is found: an extension in any letter case (x.MTS), a whole file name below
// a directory (build/Makefile), and a known name that wins over its extension, since
// CMakeLists.txt has a row while a.txt has none.
TEST(LanguageForExtension, Table) {
  struct Case {
    const char* path;
    const char* language;  // nullptr: no row
  } cases[] = {
      {"x.MTS", "typescript"}, {"App.vue", "html"},  {"build/Makefile", "make"}, {"rules.mk", "make"},
      {"a.jsx", "jsx"},        {"a.txt", nullptr},   {"Dockerfile", nullptr},   {"README", nullptr},
      {".bashrc", "bash"},     {"Gemfile", "ruby"},  {"CMakeLists.txt", "cmake"}, {"Jenkinsfile", "groovy"},
      {"a.h", "c"},            {"a.kts", "kotlin"},  {"x.tf", "hcl"},           {"GNUmakefile", "make"},
  };
  for (const auto& c : cases) {
    const TsLanguageRow* row = language_for_extension(c.path);
    if (!c.language) {
      EXPECT_EQ(row, nullptr) << c.path;
    } else {
      ASSERT_NE(row, nullptr) << c.path;
      EXPECT_EQ(row->language, c.language) << c.path;
    }
  }
  // Agrees with the other tests: 36 languages with a grammar in the samples, plus the four without
  // one in RowsWithoutGrammarFallToLineWindows.
  EXPECT_EQ(ts_strategy_languages().size(), 40u);
}

// Three outcomes must stay distinct: a default ParseStatus for a parse without errors, Partial
// with line numbers for one with errors, and no value at all for a path that has no row.
TEST(ParseStatus, CleanPartialAndCache) {
  EXPECT_EQ(parse_for_language("ok.py", "x = 1\n"), ParseStatus{});
  // Errors on several lines: the three lowest distinct lines.
  std::string broken;
  for (int i = 1; i <= 40; ++i) broken += (i == 2 || i == 9 || i == 15 || i == 40) ? ")\n" : "x = 1\n";
  auto st = parse_for_language("bad.py", broken);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, ParseStatus::Kind::Partial);
  EXPECT_EQ(st->error_lines, (std::vector<std::uint32_t>{2, 9, 15}));
  EXPECT_EQ(parse_for_language("a.txt", "x"), std::nullopt);
}

TEST(ParseStatus, AbandonedParseFailsAndTheParserRecovers) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "def f" + std::to_string(i) + "(a, b):\n    return [a, b, {'k': (a, b)}]\n";
  {
    // One nanosecond is over before 40000 lines can be parsed. The override lasts until the end of
    // this block, so the parse after it runs under the usual limit.
    ParseTimeLimitOverride tiny(std::chrono::nanoseconds(1));
    EXPECT_EQ(parse_with_cached_parser("python", tree_sitter_language("python"), big), nullptr);
    auto st = parse_for_language("huge_unique.py", big);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, ParseStatus::Kind::Failed);
    // The added line feed makes this a text not seen before, so nothing kept from the two calls
    // above can answer for it.
    EXPECT_TRUE(TreeSitterStrategy{}.parse(ts_shared("huge.py"), big + "\n").empty());
  }
  // The next parse on the same thread and language starts fresh.
  TreePtr tree = parse_with_cached_parser("python", tree_sitter_language("python"), "x = 1\n");
  // A tree-sitter parser whose parse was stopped goes on from where it left off unless it is
  // reset. Without the reset this short text would be mixed up with the abandoned one, so a tree
  // without errors shows that the cached parser was cleared.
  ASSERT_NE(tree, nullptr);
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get())));
}

TEST(ParseStatus, TheRunsDeadlineStopsTheParseAndIsNotKeptAsTheTextsStatus) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "def g" + std::to_string(i) + "(x):\n    return {'k': [x, (x, x)]}\n";
  const TSLanguage* python = tree_sitter_language("python");
  // Two minutes keep the file's own limit out of play, so whatever stops a parse below is the run.
  // It holds until the test ends, apart from the last block, which sets a shorter limit on top.
  ParseTimeLimitOverride generous(std::chrono::minutes(2));
  {
    // GovernorScope puts this governor in force for the block, and the parse finds it without
    // being handed it. Its deadline has already passed, so the parse gives no tree, sets the flag
    // and records Deadline as the one reason.
    auto g = testing::expired_governor();
    GovernorScope scope(g);
    bool stopped = false;
    EXPECT_EQ(parse_with_cached_parser("python", python, big, &stopped), nullptr);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
    auto st = parse_for_language("deadline.py", big);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, ParseStatus::Kind::Failed);
    EXPECT_TRUE(TreeSitterStrategy{}.parse(ts_shared("deadline.py"), big).empty());
  }
  {
    // A withdrawn run stops its parses too, long before their own limit.
    auto g = testing::cancelled_governor();
    GovernorScope scope(g);
    bool stopped = false;
    // The counter is shared by the whole process and the expired run above may have raised it, so
    // only the difference is checked.
    const std::uint64_t before = parses_stopped_by_run();
    EXPECT_EQ(parse_with_cached_parser("python", python, big, &stopped), nullptr);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(parses_stopped_by_run(), before + 1);
    EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Cancelled});
  }
  // Neither cache kept the stopped parses: the same text parses clean in a later run.
  EXPECT_EQ(parse_for_language("deadline.py", big), ParseStatus{});
  {
    // The file's own limit coming first is not the run's deadline.
    ResourceLimits limits = ResourceLimits::unlimited();
    // A deadline an hour away means a run is in force but cannot be what stops the parse.
    limits.max_wall_secs = 3600;
    auto g = new_resource_governor(limits, UNLIMITED);
    GovernorScope scope(g);
    ParseTimeLimitOverride tiny(std::chrono::nanoseconds(1));
    // Starts as true so that the check below proves the call writes false, and does not merely
    // leave the flag alone.
    bool stopped = true;
    EXPECT_EQ(parse_with_cached_parser("python", python, big + "\n", &stopped), nullptr);
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(g->reasons().empty());
  }
}

TEST(ParseStatus, CacheIsEmptiedWhenFull) {
  // Fills by size and not by a fixed number of entries, because earlier tests in the same process
  // may have left statuses behind. A text that is already stored does not raise the size, and the
  // loop then just goes one further.
  for (int i = 0; parse_status_cache_size() < 16384; ++i) cache_parse_result("python", "v" + std::to_string(i), ParseStatus{});
  EXPECT_EQ(parse_status_cache_size(), 16384u);
  // At the limit the whole cache is dropped before the new entry goes in, so the size falls from
  // 16384 to 1 and not to 16384 again.
  cache_parse_result("python", "one more", ParseStatus{});
  EXPECT_EQ(parse_status_cache_size(), 1u);
  // A stored status is answered without parsing.
  cache_parse_result("python", "def (:\n", ParseStatus{});
  // The text is not valid Python, so a status without errors can only come from the cache. The
  // path z.py was never stored, which shows that the language and the text form the key. The entry
  // remains for later tests in this process, so none should rely on the real status of this text.
  EXPECT_EQ(parse_for_language("z.py", "def (:\n"), ParseStatus{});
}

// The empty code and an unknown one both fall back to the general label, so a code without a label
// of its own still gives readable text.
TEST(ParseStatus, Labels) {
  EXPECT_EQ(parse_status_label("parse_timeout"), "parse timed out");
  EXPECT_EQ(parse_status_label("parse_partial"), "parsed with errors");
  EXPECT_EQ(parse_status_label("no_grammar"), "no grammar in this build");
  EXPECT_EQ(parse_status_label("unreadable"), "could not be read");
  EXPECT_EQ(parse_status_label("too_large"), "over the size cap");
  EXPECT_EQ(parse_status_label("parse_failed"), "parse failed");
  EXPECT_EQ(parse_status_label(""), "parse failed");
  EXPECT_EQ(parse_status_label("whatever"), "parse failed");
}

// Masking writes spaces over comments and literals and keeps the length, so an offset or line
// found in the masked text fits the source as well. Here the 7-byte string, two spaces and the
// 6-byte comment turn into 15 spaces. The hash inside the string does not start a comment.
TEST(MaskedText, BlanksCommentsAndLiteralsKeepingLayout) {
  const std::string py = "x = \"a # b\"  # note\ny = 2\n";
  auto masked = tree_for_file("m.py", py);
  ASSERT_TRUE(masked);
  EXPECT_EQ(**masked, "x =                \ny = 2\n");
  EXPECT_EQ((*masked)->size(), py.size());
  // The same text is answered from the cache with the same handle.
  EXPECT_EQ(tree_for_file("m.py", py)->get(), masked->get());

  // Inside a template string the text is blanked but the code between the braces stays, except for
  // its own literal 'x'. The block comment keeps its line feeds, so later lines keep their
  // numbers.
  auto js = tree_for_file("t.js", "const s = `hi ${name + 'x'} there`;\n/* a\nb\nc */\n");
  ASSERT_TRUE(js);
  EXPECT_EQ(**js, "const s =     ${name +    }       ;\n    \n \n    \n");

  // Indented first lines are a case of their own: the eight leading spaces have to survive, or
  // every offset after them would shift.
  std::string indented = "        if x:\n            y = 'q'\n";
  auto ind = tree_for_file("i.py", indented);
  ASSERT_TRUE(ind);
  EXPECT_EQ(**ind, "        if x:\n            y =    \n");
  // A path without a row has no tree to mask with, so the text comes back unchanged, quotes
  // included.
  EXPECT_EQ(*arc_source_text("notes.txt", "keep 'me'"), "keep 'me'");
}

// The three nodes are the class, its method and the top-level function; inner, defined inside the
// method, gets none. A parent is an index into the same list, so m points at 0, which is A, and f
// has no parent. For a decorated function the first line is the decorator's: f starts at 6, ends
// at 8, and its signature line is "@dec".
TEST(SymbolNodes, ParentsAndDecorators) {
  const std::string py = "class A:\n    def m(self):\n        def inner():\n            pass\n\n@dec\ndef f():\n    pass\n";
  auto nodes = symbol_nodes_for_file("s.py", py);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].name, "A");
  EXPECT_EQ((*nodes)[1].name, "m");
  EXPECT_EQ((*nodes)[1].parent, std::optional<std::size_t>(0));
  EXPECT_EQ((*nodes)[2].name, "f");
  EXPECT_EQ((*nodes)[2].start_line, 6u);
  EXPECT_EQ((*nodes)[2].signature_line, "@dec");
  EXPECT_EQ((*nodes)[2].end_line, 8u);
  EXPECT_FALSE((*nodes)[2].parent);
  // Kinds as the fragments of the same definitions have them.
  EXPECT_EQ((*nodes)[0].kind, "class");
  EXPECT_EQ((*nodes)[1].kind, "function");
  EXPECT_EQ((*nodes)[2].kind, "function");
  EXPECT_EQ(symbol_nodes_for_file("x.txt", "a"), std::nullopt);
  // A lua function call is no definition although its kind holds "function".
  auto lua = symbol_nodes_for_file("c.lua", "local function g() end\nprint(g())\n");
  ASSERT_TRUE(lua);
  for (const auto& n : *lua) EXPECT_EQ(n.name, "g");
}

// The kind is found by looking for known words inside the node's name, in a fixed way that the
// fragments share. That is why "constructor_declaration" gives struct, the word being part of
// "constructor", just as A.java expects "struct A 2-2" for its constructor. A name without a known
// word falls back to definition.
TEST(DefinitionKindText, SubstringTable) {
  EXPECT_EQ(definition_kind_text("function_definition"), "function");
  EXPECT_EQ(definition_kind_text("constructor_declaration"), "struct");
  EXPECT_EQ(definition_kind_text("type_synomym"), "definition");
  EXPECT_EQ(definition_kind_text("block_mapping_pair"), "definition");
  EXPECT_EQ(definition_kind_text("singleton_method"), "function");
  EXPECT_EQ(definition_kind_text("struct_item"), "struct");
  EXPECT_EQ(definition_kind_text("something_else"), "definition");
}

}  // namespace
}  // namespace vornask
