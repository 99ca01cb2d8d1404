/*
 * Ties uses of a name in a piece of JavaScript, TypeScript or Python to one target function or
 * method. A BindingTree supplies the files whose imports and classes are looked up, while the text
 * searched for uses comes from the CallerSite; the two share a path but need not agree in content.
 * resolve_js_py_binding folds what it finds into one BestBinding, and resolve_show turns that into
 * the text compared. The first tests cover the helpers for ranking, import lines and receivers;
 * the later ones take free functions and then methods through the whole path.
 */
#include "bindings/resolve_binding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bindings/bindings_fixture.hpp"

namespace vornask {
namespace {

using testing::BindingTree;

const BindingState kResolved = BindingState::resolved();
const BindingState kNotTarget = BindingState::not_target();
const BindingState RECEIVER = BindingState::unresolved("receiver_unresolved");
const BindingState IMPORT = BindingState::unresolved("import_unresolved");

std::string resolve_show(const BestBinding& b) {
  if (!b.state) return "none";
  std::string out = testing::state_text(*b.state) + " [";
  for (std::size_t i = 0; i < b.lines.size(); ++i) out += (i ? "," : "") + std::to_string(b.lines[i]);
  out += "]";
  if (b.references_only) out += " refs";
  return out;
}

// first_line is the file's line number for the first line of text, so reported lines are file
// lines. The class name and header are needed just for code inside a class: this or self is the
// class name, and the bases are read from the header.
CallerSite site(std::string path, std::string text, std::uint32_t first_line = 1,
                std::optional<std::string> class_name = std::nullopt, std::string class_header = {}) {
  return CallerSite{std::move(path), make_shared_str(std::move(text)), first_line, std::move(class_name),
                    std::move(class_header)};
}

TEST(KeepBestCandidates, FoldsByRank) {
  BestBinding b;
  keep_best_candidates(b, BindingState::unresolved("import_unresolved"), false, 10);
  keep_best_candidates(b, kResolved, false, 12);
  keep_best_candidates(b, kResolved, true, 15);
  keep_best_candidates(b, kResolved, false, 12);
  keep_best_candidates(b, IMPORT, false, 20);
  EXPECT_EQ(resolve_show(b), "Resolved [12,15]");

  BestBinding refs;
  keep_best_candidates(refs, kResolved, true, 3);
  keep_best_candidates(refs, kResolved, true, 4);
  EXPECT_EQ(resolve_show(refs), "Resolved [3,4] refs");

  BestBinding none;
  keep_best_candidates(none, kNotTarget, false, 7);
  keep_best_candidates(none, kNotTarget, true, 8);
  EXPECT_EQ(resolve_show(none), "NotTarget [7,8]");

  // Two unresolved states rank the same whatever their labels: the first label stays and the lines
  // of both are collected.
  BestBinding labels;
  keep_best_candidates(labels, IMPORT, false, 1);
  keep_best_candidates(labels, BindingState::unresolved("ambiguous_module"), false, 2);
  EXPECT_EQ(resolve_show(labels), "Unresolved import_unresolved [1,2]");
}

TEST(IsImportStatementLine, Forms) {
  // An export counts as an import when it re-exports from another module; exporting a value or a
  // declaration does not. The keyword has to be a whole word, so importer() and fromage are no
  // imports.
  const std::pair<const char*, bool> rows[] = {
      {"    from . import x", true},     {"import os", true},           {"export * from './a'", true},
      {"export { a } from './a'", true}, {"export default x", false},   {"importer()", false},
      {"export const x = f()", false},   {"\tfrom\tx import y", false}, {"fromage = 1", false},
  };
  for (const auto& [line, expected] : rows) EXPECT_EQ(is_import_statement_line(line), expected) << line;
}

TEST(ReceiverBefore, Forms) {
  // Three answers are kept apart: no value means that no member dot stands before the name, an
  // empty string means a dot whose receiver cannot be read as a plain chain, and other text is the
  // receiver. The three dots of a spread do not count as a member dot.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"repo.save(", "repo"},
      {"this.repo.save(", "this.repo"},
      {"getRepo().save(", "getRepo()"},
      {"a.getRepo().save(", "a.getRepo()"},
      {"x?.save(", "x"},
      {"items[0].save(", ""},
      {"(a + b).save(", ""},
      {"().save(", ""},
      {"...save", std::nullopt},
      {"save(", std::nullopt},
      {"x = save", std::nullopt},
      {"repo .  save(", ""},  // a space ends the name before the dot
      {"é.save(", ""},
  };
  for (const auto& [line, expected] : rows) {
    std::string_view l = line;
    EXPECT_EQ(receiver_before(l, l.rfind("save")), expected) << line;
  }
}

class FreeFunction : public ::testing::Test {
 protected:
  // The importing files differ in their form of import, so a test picks the form by naming a path.
  // repo.ts holds the usual target; def_fn exports save itself as the default, def_obj an object
  // that contains it.
  BindingTree tree{
      {"repo.ts", "export function save() {}\n"},
      {"caller.ts", "import { save } from './repo'\n"},
      {"alias.ts", "import { save as persist } from './repo'\n"},
      {"ns.ts", "import * as repo from './repo'\n"},
      {"named.ts", "import { repo } from './x'\n"},
      {"x.ts", "export const repo = {}\n"},
      {"missing.ts", "import { save } from './gone'\n"},
      {"external.ts", "import { save } from 'lodash'\n"},
      {"def_fn/repo.ts", "export default function save() {}\n"},
      {"def_fn/use.ts", "import store from './repo'\n"},
      {"def_obj/repo.ts", "export default { save }\n"},
      {"def_obj/use.ts", "import store from './repo'\n"},
      {"app/repo.py", "def save():\n    pass\n"},
      {"app/__init__.py", ""},
      {"use.py", "from app import repo\nfrom app.repo import save\n"},
  };
  // Built from tree, so it must stay declared after it: members are initialised in the order of
  // declaration.
  JsPyBindings ctx = tree.context();
  BindingTarget target{"repo.ts", "save", std::nullopt};

  std::string run(const std::string& path, const std::string& text, const BindingTarget& t, std::uint32_t first = 1) {
    return resolve_show(resolve_js_py_binding(ctx, site(path, text, first), t));
  }
};

TEST_F(FreeFunction, OccurrenceForms) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // A name followed by a call, optional or not, is a call; reading, comparing or exporting it is a
  // reference. Assigning to it, declaring it or using it as an arrow parameter gives nothing.
  // Neighbouring letters, digits, _ or $ make it another name, and text in comments and strings is
  // skipped.
  const Row rows[] = {
      {"save(x)", "Resolved [1]"},
      {"save?.(x)", "Resolved [1]"},
      {"  save  ", "Resolved [1] refs"},
      {"return save == y", "Resolved [1] refs"},
      {"x = save", "Resolved [1] refs"},
      {"save.bind(this)", "Resolved [1] refs"},
      {"[save]", "Resolved [1] refs"},
      {"save = 1", "none"},
      {"f(save => 1)", "none"},
      {"def save(", "none"},
      {"function save() {}", "none"},
      {"async function save() {}", "none"},
      {"class save {}", "none"},
      {"saveAll(); _save(); $save(); autosave(); save2()", "none"},
      {"// save(later)\nconst s = 'save()'", "none"},
      {"import { save } from './repo'\nexport { save } from './repo'", "none"},
      {"export { save }", "Resolved [1] refs"},
      {"export const x = save()", "Resolved [1]"},
      {"this.save()", "none"},
      {"x.y.save()", "none"},
  };
  for (const auto& r : rows) EXPECT_EQ(run("caller.ts", r.text, target), r.expected) << r.text;
}

TEST_F(FreeFunction, LinesCountFromTheFragmentStart) {
  // The calls are on the third line of a text that starts at 40, hence 42. Two calls on one line
  // give one entry.
  EXPECT_EQ(run("caller.ts", "function f() {\n  x()\n  save(save())\n}", target, 40), "Resolved [42]");
}

TEST_F(FreeFunction, ImportsAndReceivers) {
  struct Row {
    const char* path;
    const char* text;
    BindingTarget target;
    const char* expected;
  };
  const BindingTarget repo_ts{"repo.ts", "save", std::nullopt};
  // A receiver counts when it is an imported module, as in ns.ts, but not when it is an imported
  // object of the same name, as in named.ts. A relative import that leads to no file stays
  // unresolved, as it might have meant the target, whereas a package import is simply not the
  // target. The target's own file needs no import.
  const Row rows[] = {
      {"alias.ts", "function f() {\n  persist()\n}", repo_ts, "Resolved [2]"},
      {"alias.ts", "obj.persist()", repo_ts, "none"},
      {"def_fn/use.ts", "store()", {"def_fn/repo.ts", "save", std::nullopt}, "Resolved [1]"},
      {"def_obj/use.ts", "store()", {"def_obj/repo.ts", "save", std::nullopt}, "none"},
      {"ns.ts", "repo.save()", repo_ts, "Resolved [1]"},
      {"named.ts", "repo.save()", repo_ts, "none"},
      {"use.py", "def f():\n    repo.save()\n", {"app/repo.py", "save", std::nullopt}, "Resolved [2]"},
      {"use.py", "save()", {"app/repo.py", "save", std::nullopt}, "Resolved [1]"},
      {"missing.ts", "save()", repo_ts, "Unresolved import_unresolved [1]"},
      {"missing.ts", "handlers.push(save)", repo_ts, "Unresolved import_unresolved [1] refs"},
      {"external.ts", "save()", repo_ts, "none"},
      {"repo.ts", "export function other() { return save() }", repo_ts, "Resolved [1]"},
  };
  for (const auto& r : rows) EXPECT_EQ(run(r.path, r.text, r.target), r.expected) << r.path << ": " << r.text;
}

TEST_F(FreeFunction, ParametersAndLocalsShadow) {
  // A local of the same name hides the import in the whole fragment, even for a call before the
  // declaration. Parameters are read from a head of at most eight lines: save on the eighth line
  // is found and hides the call, while on the ninth it is missed and counted as a use itself.
  const std::pair<const char*, const char*> rows[] = {
      {"function run(save) { save() }", "none"},
      {"const run = async (req, save) => {\n  save()\n}", "none"},
      {"const x = (save + b) * c\nsave()", "Resolved [1,2]"},  // not a function head: no parameters
      {"function run() {\n  save()\n  const save = make()\n}", "none"},
      {"function run() {\n  save()\n  let save: Fn = make()\n}", "none"},
      {"def run():\n    for save in hooks:\n        save()\n", "none"},
      {"def run():\n    with lock() as save:\n        save()\n", "none"},
      {"function run() {\n  save()\n  saved = 1\n  if (save == 2) {}\n}", "Resolved [2,4]"},
      {"function run(a,\nb,\nc,\nd,\ne,\nf,\ng,\nh,\nsave) {\n  save()\n}", "Resolved [9,10]"},
      {"function run(a,\nb,\nc,\nd,\ne,\nf,\ng,\nsave) {\n  save()\n}", "none"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(run("caller.ts", text, target), expected) << text;
}

class Method : public ::testing::Test {
 protected:
  BindingTree tree{
      {"repo.py", "class Repo:\n    def save(self):\n        pass\n"},
      {"cached.py", "from repo import Repo\n"},
      {"plain.py", "import os\n"},
      {"typed.py", "from repo import Repo\nimport repo as repo_mod\nfrom typing import Any\n"},
  };
  JsPyBindings ctx = tree.context();
  // The class name makes this a method, so uses are matched through the type of their receiver and
  // a bare save() gives nothing.
  BindingTarget target{"repo.py", "save", std::string("Repo")};
};

TEST_F(Method, ReceiversOfAMethod) {
  struct Row {
    CallerSite site;
    const char* expected;
  };
  const Row rows[] = {
      {site("repo.py", "    def other(self):\n        self.save()\n", 4, "Repo", "class Repo:"), "Resolved [5]"},
      {site("cached.py", "    def run(self):\n        self.save()\n", 3, "Cached", "class Cached(Repo):"),
       "Resolved [4]"},
      {site("cached.py", "    def run(self):\n        self.save()\n", 3, "Cached", "class Cached(Base, x=1):"),
       "none"},
      {site("plain.py", "def run(self):\n    self.save()\n    return self.save\n"),
       "Unresolved receiver_unresolved [2]"},
      {site("typed.py", "def run():\n    repo = Repo()\n    repo.save()\n"), "Resolved [3]"},
      {site("typed.py", "def run():\n    Repo().save()\n"), "Resolved [2]"},
      {site("typed.py", "def run(repo: Any):\n    repo.save()\n"), "Unresolved receiver_unresolved [2]"},
      {site("typed.py", "def run(repo: 'Repo'):\n    repo.save()\n"), "Resolved [2]"},
      {site("typed.py", "def run():\n    with Repo(cfg) as r:\n        r.save()\n"), "Resolved [3]"},
      {site("typed.py", "def run():\n    r = repo_mod.Repo()\n    r.save()\n"), "Resolved [3]"},
      {site("typed.py", "def run():\n    r = Other()\n    r.save()\n"), "Unresolved receiver_unresolved [3]"},
      {site("typed.py", "def run():\n    r = Repo.Inner()\n    r.save()\n"), "Unresolved receiver_unresolved [3]"},
      {site("typed.py", "def run():\n    r = other.Inner()\n    r.save()\n"), "none"},
      {site("typed.py", "def run():\n    unknown.save()\n"), "Unresolved receiver_unresolved [2]"},
      {site("typed.py", "def run(x):\n    x.items[0].save()\n"), "Unresolved receiver_unresolved [2]"},
      {site("typed.py", "def run():\n    save()\n"), "none"},
      {site("repo.py", "def helper(r):\n    Repo.save(r)\n"), "Resolved [2]"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(resolve_show(resolve_js_py_binding(ctx, r.site, target)), r.expected) << r.site.path << ": " << *r.site.text;
}

TEST_F(Method, LongNestedTypeNames) {
  // Repo.Repo....Repo.Inner unwinds to Repo.Repo....Repo, a member of the
  // imported class read as a module path: nothing of the repository.
  std::string type;
  // The prefix alone grows to 15,000 characters, so a recursive walk with one call per segment
  // would nest thousands deep.
  for (int i = 0; i < 3000; ++i) type += "Repo.";
  EXPECT_EQ(resolve_show(resolve_js_py_binding(ctx, site("typed.py", "def run():\n    r = " + type + "Inner()\n    r.save()\n"),
                                       target)),
            "none");
}

TEST_F(Method, ObjectLiteralMembersStayOpen) {
  // An object literal has no class that a receiver's type could be compared with, so even Repo(),
  // which settles the matter for class Repo, leaves the call open.
  BindingTarget object_member{"repo.py", "save", std::string("<object>")};
  EXPECT_EQ(resolve_show(resolve_js_py_binding(ctx, site("typed.py", "def run():\n    Repo().save()\n"), object_member)),
            "Unresolved receiver_unresolved [2]");
}

TEST(ResolveJsPyBinding, TypeScriptClassHeritage) {
  BindingTree tree{
      {"repo.ts", "export class Repo {\n  save() {}\n}\n"},
      {"cached.ts", "import { Repo } from './repo'\nimport * as ns from './repo'\n"},
  };
  auto ctx = tree.context();
  BindingTarget target{"repo.ts", "save", std::string("Repo")};
  auto in_class = [&](const char* header) {
    return resolve_show(resolve_js_py_binding(ctx, site("cached.ts", "  run() {\n    this.save()\n  }", 3, "Cached", header),
                                      target));
  };
  // Type arguments are ignored, a namespace import may qualify the base, and an implemented name
  // counts like an extended one. Without a heritage clause this can only be Cached, so the call is
  // ruled out and not left open.
  EXPECT_EQ(in_class("export class Cached extends Repo<T> {"), "Resolved [4]");
  EXPECT_EQ(in_class("export class Cached extends ns.Repo {"), "Resolved [4]");
  EXPECT_EQ(in_class("class Cached extends Base implements Repo, Other {"), "Resolved [4]");
  EXPECT_EQ(in_class("class Cached {"), "none");
  EXPECT_EQ(resolve_show(resolve_js_py_binding(ctx, site("cached.ts", "const r = new Repo()\nr.save()"), target)),
            "Resolved [2]");
}

}  // namespace
}  // namespace vornask
