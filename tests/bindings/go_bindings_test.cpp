/*
 * Checks the Go side of reference binding in three stages. Source text is first parsed into facts:
 * declarations, imports and references with their form. Directories are then mapped to package
 * paths through go.mod, which decides whether a caller's import reaches the target's package.
 * Last, the visibility of a target in a file is combined with each reference to judge whether it
 * hits the target. GoBindings holds the facts and package paths across calls, so the order of
 * writing and reading files matters in these tests.
 */
#include "bindings/go_bindings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/bindings_fixture.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {

using testing::BindingTree;
using Form = GoReferenceForm::Kind;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The tree is local and
// the text often a temporary, so the returned facts must not point into either.
GoFileFacts facts_of(const std::string& text) {
  const TSLanguage* go = tree_sitter_language("go");
  EXPECT_NE(go, nullptr);
  TreePtr tree = parse_with_cached_parser("go", go, text);
  EXPECT_TRUE(tree);
  return collect_go_declarations_and_calls(ts_tree_root_node(tree.get()), text);
}

// "-" stands for an operand whose type is not known; a type from another package keeps its
// qualifier, as in "pkg.T".
std::string go_bindings_show_type(const std::optional<GoTypeRef>& t) {
  if (!t) return "-";
  return t->package ? *t->package + "." + t->name : t->name;
}

// One reference as "name:line form[details] call".
std::string go_bindings_show(const GoReference& r) {
  std::string out = r.name + ":" + std::to_string(r.line);
  switch (r.form.kind) {
    case Form::Bare: out += r.form.locally_bound ? " bare(local)" : " bare"; break;
    case Form::Qualified:
      out += " qual(" + r.form.operand + (r.form.operand_bound ? ",bound," : ",free,") + go_bindings_show_type(r.form.operand_type) + ")";
      break;
    case Form::Chained: out += " chained"; break;
  }
  if (r.is_call) out += " call";
  return out;
}

// Keeps the order in which the references were collected, so the expected lists check that order
// as well as the content.
std::vector<std::string> refs_named(const GoFileFacts& f, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& r : f.references)
    if (r.name == name) out.push_back(go_bindings_show(r));
  return out;
}

// A method shows its receiver after "@", as in "Run@Server:5-8". The order is that of collection
// and is not sorted by line.
std::vector<std::string> decls(const GoFileFacts& f) {
  std::vector<std::string> out;
  for (const auto& d : f.declarations)
    out.push_back(d.name + (d.receiver ? "@" + *d.receiver : "") + ":" + std::to_string(d.start_line) + "-" +
                  std::to_string(d.end_line));
  return out;
}

using Strings = std::vector<std::string>;

TEST(GoFacts, LocalTypesFromLiteralsAndDeclarations) {
  auto f = facts_of(R"(package main

func run() {
	x := &pkg.T{}
	y := pkg.T{}
	var a, b = T{}, make()
	c, d := two()
	var w T
	x.M()
	y.M()
	a.M()
	b.M()
	c.M()
	w.M()
	z.M()
	for i, item := range items {
		item.M()
	}
}
)");
  // A composite literal or a `var` type gives the operand its type, with `&` dropped. Results of
  // calls and range variables are bound but untyped, which must stay distinct from `z`, which is
  // not bound at all.
  EXPECT_EQ(refs_named(f, "M"), (Strings{
                                     "M:9 qual(x,bound,pkg.T) call",
                                     "M:10 qual(y,bound,pkg.T) call",
                                     "M:11 qual(a,bound,T) call",
                                     "M:12 qual(b,bound,-) call",
                                     "M:13 qual(c,bound,-) call",
                                     "M:14 qual(w,bound,T) call",
                                     "M:15 qual(z,free,-) call",
                                     "M:17 qual(item,bound,-) call",
                                 }));
  // The local variables of `run` must not appear as declarations of the file.
  EXPECT_TRUE(f.declarations.size() == 1 && f.declarations[0].name == "run");
}

TEST(GoFacts, ReceiversAndMethodDeclarations) {
  auto f = facts_of(R"(package p

type Server struct{ name string }

func (s *Server) Run(c Client) error {
	s.stop()
	return c.Run()
}

func (l *List[T]) Len() int { return 0 }

type Store interface {
	Get(key string) string
	io.Reader
}
)");
  // Siblings come last to first, but a parent precedes its children: Store, then its method Get.
  // Receivers lose the pointer and type parameters, so `*List[T]` becomes List, and an interface's
  // method takes the interface as its receiver.
  EXPECT_EQ(decls(f), (Strings{"Store:12-15", "Get@Store:13-13", "Len@List:10-10", "Run@Server:5-8", "Server:3-3"}));
  // The method's receiver variable acts as a typed local: `s` is declared as `*Server` and is
  // reported as Server.
  EXPECT_EQ(refs_named(f, "stop"), (Strings{"stop:6 qual(s,bound,Server) call"}));
  EXPECT_EQ(refs_named(f, "Run"), (Strings{"Run:7 qual(c,bound,Client) call"}));
  // The receiver's type is not a reference; a parameter's type is.
  EXPECT_EQ(refs_named(f, "Server"), (Strings{}));
  EXPECT_EQ(refs_named(f, "Client"), (Strings{"Client:5 bare"}));
  // An interface embedded from another package is a qualified reference, but not a call.
  EXPECT_EQ(refs_named(f, "Reader"), (Strings{"Reader:14 qual(io,free,-)"}));
  EXPECT_EQ(f.package, "p");
}

TEST(GoFacts, ReferenceShapes) {
  auto f = facts_of(R"(package main

func main() {
	pkg.Do()
	a.b.run()
	v := 1
	_ = T{Name: v, Other: w}
	use(later)
	later := 2
	later()
	var t pkg.Type
	f := func() { inner() }
	Loop:
	for {
		break Loop
	}
}
)");
  EXPECT_EQ(refs_named(f, "Do"), (Strings{"Do:4 qual(pkg,free,-) call"}));
  // The operand of a selector is recorded inside the reference to `Do` and adds no reference of
  // its own.
  EXPECT_EQ(refs_named(f, "pkg"), (Strings{}));
  // The operand `a.b` is not a single name, so `run` is chained, while the inner `b` is itself a
  // reference qualified by `a`.
  EXPECT_EQ(refs_named(f, "run"), (Strings{"run:5 chained call"}));
  EXPECT_EQ(refs_named(f, "b"), (Strings{"b:5 qual(a,free,-)"}));
  // The key of a composite literal is a field name and is skipped; its values on the same line,
  // `v` and `w`, are counted.
  EXPECT_EQ(refs_named(f, "Name"), (Strings{}));
  EXPECT_EQ(refs_named(f, "v"), (Strings{"v:6 bare(local)", "v:7 bare(local)"}));
  EXPECT_EQ(refs_named(f, "w"), (Strings{"w:7 bare"}));
  EXPECT_EQ(refs_named(f, "later"), (Strings{"later:8 bare(local)", "later:9 bare(local)", "later:10 bare(local) call"}));
  EXPECT_EQ(refs_named(f, "Type"), (Strings{"Type:11 qual(pkg,free,-)"}));
  EXPECT_EQ(refs_named(f, "inner"), (Strings{"inner:12 bare call"}));
  // Neither the label nor the `break` that uses it is a reference.
  EXPECT_EQ(refs_named(f, "Loop"), (Strings{}));
  EXPECT_EQ(refs_named(f, "use"), (Strings{"use:8 bare call"}));
}

TEST(GoFacts, PackageLevelDeclarationsAndImports) {
  auto f = facts_of(R"(package lib

import (
	"fmt"
	_ "embed"
	. "strings"
	q "m/lib/p"
	`raw/path`
)

const a, b = 1, 2

var (
	x int
	y = 3
)

type Alias = Other

func f() {
	var local int
	const inner = 1
	type T struct{}
	_ = func() { var deeper int }
}
)");
  // Grouped specs are reversed, y before x, but the names within one spec keep their order, a
  // before b. Each takes the lines of its own spec, not of the whole block, and nothing declared
  // inside `f` appears.
  EXPECT_EQ(decls(f), (Strings{"f:20-25", "Alias:18-18", "y:15-15", "x:14-14", "a:11-11", "b:11-11"}));
  // ASSERT stops the test here, since the lines below index the vector.
  ASSERT_EQ(f.imports.size(), 5u);
  // Siblings are visited last to first.
  EXPECT_EQ(f.imports[0], (GoImport{"raw/path", std::nullopt}));
  EXPECT_EQ(f.imports[1], (GoImport{"m/lib/p", "q"}));
  EXPECT_EQ(f.imports[2], (GoImport{"strings", "."}));
  EXPECT_EQ(f.imports[3], (GoImport{"embed", "_"}));
  EXPECT_EQ(f.imports[4], (GoImport{"fmt", std::nullopt}));
  // Source without a package clause yields an empty package name instead of a failure.
  EXPECT_EQ(facts_of("func f() {}\n").package, "");
}

// A walk that recursed once per node could exhaust the stack on 20000 parentheses or 3000 nested
// function literals. The innermost names must still be found, and exactly once: the parameter `v`
// in the signature is not counted.
TEST(GoFacts, DeepNestingCostsNoStack) {
  std::string expr(20000, '(');
  expr += "v";
  expr += std::string(20000, ')');
  std::string lits;
  for (int i = 0; i < 3000; ++i) lits += "func() {\n";
  lits += "target()\n";
  for (int i = 0; i < 3000; ++i) lits += "}()\n";
  auto f = facts_of("package p\nfunc f(v int) {\n\t_ = " + expr + "\n" + lits + "}\n");
  EXPECT_EQ(refs_named(f, "v").size(), 1u);
  EXPECT_EQ(refs_named(f, "target").size(), 1u);
}

TEST(GoPackagePath, NearestGoMod) {
  BindingTree tree{
      {"svc/go.mod", "// header\nmodule \"m/svc\" // the service\n\ngo 1.22\n"},
      {"svc/own/go.mod", "module m/own\r\n"},
      {"svc/empty/go.mod", "go 1.21\n"},
      {"bad/go.mod", "module \xff\n"},
  };
  GoBindings g(tree.root(), nullptr);
  // The module name is joined with the path below the go.mod's directory: svc holds module m/svc,
  // so svc/api gives m/svc/api. The quotes and the trailing comment in that file must not end up
  // in the name.
  EXPECT_EQ(go_package_path(g, "svc/api"), std::optional<std::string>("m/svc/api"));
  EXPECT_EQ(go_package_path(g, "svc"), std::optional<std::string>("m/svc"));
  EXPECT_EQ(go_package_path(g, "svc/own"), std::optional<std::string>("m/own"));
  EXPECT_EQ(go_package_path(g, "svc/own/x/y"), std::optional<std::string>("m/own/x/y"));
  // A go.mod without a module line is passed over and the search goes on upward, so svc/empty/z is
  // named from svc/go.mod. Below, a go.mod that is not UTF-8 gives no path.
  EXPECT_EQ(go_package_path(g, "svc/empty/z"), std::optional<std::string>("m/svc/empty/z"));
  EXPECT_EQ(go_package_path(g, "bad/x"), std::nullopt);
  EXPECT_TRUE(go_import_names_dir(g, "m/svc/api", "svc/api"));
  // Once a module path is known, only the full import path matches; the bare directory is not
  // enough.
  EXPECT_FALSE(go_import_names_dir(g, "svc/api", "svc/api"));

  // Without a go.mod the directory is compared with the end of the import path, at a slash:
  // m/x/svc/api fits svc/api but x/svcapi does not. An empty directory matches no import.
  BindingTree bare;
  GoBindings none(bare.root(), nullptr);
  EXPECT_TRUE(go_import_names_dir(none, "svc/api", "svc/api"));
  EXPECT_TRUE(go_import_names_dir(none, "m/x/svc/api", "svc/api"));
  EXPECT_FALSE(go_import_names_dir(none, "x/svcapi", "svc/api"));
  EXPECT_FALSE(go_import_names_dir(none, "", ""));
  EXPECT_FALSE(go_import_names_dir(none, "anything", ""));
  EXPECT_EQ(none.package_paths.size(), 2u);  // svc/api and the root, each computed once
}

// A go.mod at the root declares module m; the target lives in lib/p.
class GoResolution : public ::testing::Test {
 protected:
  BindingTree tree{
      {"go.mod", "module m\n"},
      {"lib/p/p.go", "package p\n\nfunc Do() {}\n\nfunc do() {}\n\ntype Server struct{}\n\nfunc (s *Server) Run() {}\n"},
  };
  // Must stay below `tree`: members are initialised in declaration order, and this one reads the
  // tree's root.
  GoBindings g{tree.root(), nullptr};
  // A target without a receiver is a plain function; with one it is a method of that type, which
  // is judged by the operand's type.
  GoTarget target(const std::string& name, std::optional<std::string> receiver = std::nullopt) {
    return GoTarget{"lib/p/p.go", "p", name, std::move(receiver), 0, 0, 0, 0};
  }

  // The visibility (or "none") and the state of every reference to the target's name.
  std::string judge(const std::string& path, const std::string& text, const GoTarget& t) {
    // The file has to be written before its facts are read. Facts are kept per path, so each call
    // within a test needs a path not used before.
    tree.add(path, text);
    auto facts = go_file_bindings(g, path);
    if (!facts) return "no facts";
    auto v = go_target_visibility(g, path, *facts, t);
    if (!v) return "none";
    // For example "[q ] | 4 NotTarget | 5 Resolved": the qualifiers that name the target's
    // package, each followed by a space, then line and state for each matching reference.
    std::string out = "[";
    for (const auto& q : v->qualifiers) out += q + " ";
    out += "]";
    if (v->same_package) out += " same";
    if (v->dot_import) out += " dot";
    for (const auto& r : facts->references) {
      if (r.name != t.name) continue;
      out += " | " + std::to_string(r.line) + " " + testing::state_text(go_call_target_state(*v, r, t));
    }
    return out;
  }
};

TEST_F(GoResolution, FunctionTargets) {
  struct Row {
    const char* path;
    const char* text;
    const char* target;
    const char* expected;
  };
  // An import gives visibility under its alias, so `q` replaces `p`, and a blank import gives
  // none. Parameters shadow both a qualifier and a dot-imported name. Package p_test shares the
  // directory but not the package, so it needs the import and cannot see `do`. "other/lib/p" ends
  // like the target's directory, yet go.mod makes the path m/lib/p, so it does not match.
  const Row rows[] = {
      {"app/a.go", "package main\nimport \"m/lib/p\"\nfunc f() {\n\tp.Do()\n}\nfunc g(p T) {\n\tp.Do()\n}\n", "Do",
       "[p ] | 4 Resolved | 7 NotTarget"},
      {"app/b.go", "package main\nimport q \"m/lib/p\"\nfunc f() {\n\tp.Do()\n\tq.Do()\n}\n", "Do",
       "[q ] | 4 NotTarget | 5 Resolved"},
      {"app/c.go", "package main\nimport _ \"m/lib/p\"\nfunc f() { p.Do() }\n", "Do", "none"},
      {"app/d.go", "package main\nimport . \"m/lib/p\"\nfunc f() {\n\tDo()\n}\nfunc g(Do int) {\n\tDo()\n}\n", "Do",
       "[] dot | 4 Resolved | 7 NotTarget"},
      {"app/e.go", "package main\nimport \"m/lib/p\"\nfunc f() { p.do() }\n", "do", "none"},
      {"lib/p/q.go", "package p\nfunc f() {\n\tdo()\n\tx.do()\n}\n", "do", "[] same | 3 Resolved | 4 NotTarget"},
      {"lib/p/p_test.go", "package p_test\nimport \"m/lib/p\"\nfunc f() { p.do() }\n", "do", "none"},
      {"lib/p/r_test.go", "package p_test\nimport \"m/lib/p\"\nfunc f() {\n\tp.Do()\n\tDo()\n}\n", "Do",
       "[p ] | 4 Resolved | 5 NotTarget"},
      {"other/x.go", "package main\nimport \"other/lib/p\"\nfunc f() { p.Do() }\n", "Do", "none"},
  };
  for (const auto& r : rows) EXPECT_EQ(judge(r.path, r.text, target(r.target)), r.expected) << r.path;
}

TEST_F(GoResolution, MethodTargets) {
  const GoTarget run = target("Run", "Server");
  EXPECT_EQ(judge("lib/p/use.go", "package p\nfunc f() {\n\ts := Server{}\n\ts.Run()\n}\n", run), "[] same | 4 Resolved");
  // Only `s`, typed q.Server, resolves. `q.Run()` would be a function of the package and bare
  // `Run()` has no receiver, so neither is the target. In package main, `&Server{}` without a
  // qualifier is not p's Server, so that call stays unresolved like those on receivers of other or
  // unknown type.
  EXPECT_EQ(judge("app/m.go",
                  "package main\nimport q \"m/lib/p\"\nfunc f(c Client) {\n\ts := q.Server{}\n\ts.Run()\n\tq.Run()\n"
                  "\tc.Run()\n\tu.Run()\n\tRun()\n\tget().Run()\n\tt := &Server{}\n\tt.Run()\n}\n",
                  run),
            "[q ] | 5 Resolved | 6 NotTarget | 7 Unresolved receiver_unresolved | 8 Unresolved receiver_unresolved"
            " | 9 NotTarget | 10 Unresolved receiver_unresolved | 12 Unresolved receiver_unresolved");
}

TEST_F(GoResolution, FactsAreReadOncePerRun) {
  tree.add("lib/p/bad.go", "package p\n\xff\n");
  EXPECT_EQ(go_file_bindings(g, "lib/p/bad.go"), nullptr);
  EXPECT_EQ(go_file_bindings(g, "missing.go"), nullptr);
  // Kept to compare with the later result: after the file is rewritten, the call must return this
  // same object and not newly parsed facts.
  auto first = go_file_bindings(g, "lib/p/p.go");
  ASSERT_TRUE(first);
  tree.add("lib/p/p.go", "package changed\n");
  tree.add("lib/p/bad.go", "package p\n");
  EXPECT_EQ(go_file_bindings(g, "lib/p/p.go"), first);
  EXPECT_EQ(go_file_bindings(g, "lib/p/bad.go"), nullptr);
  // The two failed reads are stored as well, which is why bad.go stays null after it was rewritten
  // with valid text.
  EXPECT_EQ(g.facts.size(), 3u);
}

TEST(GoVisibility, ExportedByUnicodeUpperCase) {
  BindingTree tree{{"go.mod", "module m\n"}};
  GoBindings g(tree.root(), nullptr);
  // Facts are filled in by hand, so no Go source is needed on disk. The caller's package and
  // directory both differ from the target's, which leaves the import as the only way to see it.
  GoFileFacts caller;
  caller.package = "main";
  caller.imports = {{"m/lib/p", std::nullopt}};
  // The first character decides, by Unicode and not just ASCII upper case: "Ärger" and "Σ" are
  // visible, while "_Do" and the empty name are not.
  for (const auto& [name, visible] : std::vector<std::pair<std::string, bool>>{
           {"Do", true}, {"do", false}, {"Ärger", true}, {"ärger", false}, {"_Do", false}, {"", false}, {"Σ", true}}) {
    GoTarget t{"lib/p/p.go", "p", name, std::nullopt, 0, 0, 0, 0};
    EXPECT_EQ(go_target_visibility(g, "app/a.go", caller, t).has_value(), visible) << name;
  }
}

}  // namespace
}  // namespace vornask
