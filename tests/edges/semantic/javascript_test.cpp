#include "edges/semantic/javascript.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/regex.hpp"

#include "support/edge_fixtures.hpp"
#include "support/language_edges.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

using testing::kPathForms;
using Built = testing::BuiltMap;
constexpr const char* kJsRoot = testing::kTestRoot;

TEST(JavaScriptFiles, LikeFilesAndTypeScript) {
  const std::tuple<const char*, bool, bool> cases[] = {
      {"src/App.TSX", true, true}, {"a.mjs", true, false}, {"x/c.cts", true, true}, {"w.vue", true, false},
      {"w.svelte", true, false},   {".vue", false, false}, {".eslintrc", false, false}, {"a.json", false, false},
  };
  for (auto [path, like, ts] : cases) {
    EXPECT_EQ(javascript::is_js_like_file(path), like) << path;
    EXPECT_EQ(javascript::is_typescript_file(path), ts) << path;
  }
}

TEST(JavaScriptImports, SpecifiersOfTheOneLineForms) {
  const std::pair<const char*, StringSet> cases[] = {
      {"import { a } from './util'\nimport React from \"react\"\n", {"./util", "react"}},
      {"const x = require( './x' )\nconst y = import('./y')\n", {"./x", "./y"}},
      {"import {\n  a,\n} from './x'\n", {}},
      {"import './side-effect'\nexport { a } from './x'\n", {}},
      {"import * as fp from 'lodash/fp'; import x from '/abs/path'\n", {"lodash/fp", "/abs/path"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(javascript::import_specifiers(text), want) << text;
}

// The specifiers must be what a search of the whole text by the pattern
// finds: a word
// boundary before "import(" only, a match that swallows a later "import",
// forms spread over lines by their white space, and no match at all in text
// that is not UTF-8.
TEST(JavaScriptImports, SpecifiersAsThePatternFindsThem) {
  const std::string long_tail = "import a from './a'\n" + std::string(5000, 'i') + "\nrequire('./late')";
  const std::pair<std::string, StringSet> cases[] = {
      {"xrequire('./a') reimport('./b') important from './c'", {"./a"}},
      {"import x from './d' // import y from './e'\n", {"./d", "./e"}},
      {"const r = require('./r')\nimport i from './i'\nimport('./i2')", {"./r", "./i", "./i2"}},
      {"import a from 'import b from \"./z\"'", {"import b from "}},
      {"import\n  x\n from\n './m'", {"./m"}},
      {"import caf\u00e9 from './\u00e9t\u00e9'", {"./\u00e9t\u00e9"}},
      {"import a from './x'\n\xff", {}},
      {long_tail, {"./a", "./late"}},
      {"import a from './a'\n// important\nx = 1\nimport('./b')", {"./a", "./b"}},
      {"no imports here", {}},
  };
  const Regex pattern(
      R"((?m)(?:import\s+.*?\s+from\s+['"]([^'"]+)['"]|require\s*\(\s*['"]([^'"]+)['"]\s*\)|\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)))");
  for (const auto& [text, want] : cases) {
    StringSet by_pattern;
    pattern.for_each(text, [&](const RegexCaptures& c) {
      for (std::size_t g = 1; g <= 3; ++g)
        if (c.matched(g)) by_pattern.emplace(c.str(g));
      return true;
    });
    const std::string shown = text.substr(0, 80);
    EXPECT_EQ(javascript::import_specifiers(text), want) << shown;
    EXPECT_EQ(by_pattern, want) << shown;
  }
}

// The scan over ASCII text must find exactly what the call pattern finds: a
// "$" starts a name only after a word character, a digit or a word
// character before the name hides it, white space (line ends included) may
// stand before the "("; text beyond ASCII is read by the pattern itself.
// The same reading finds the capitalised words the type pattern finds,
// inside a "$" name too.
TEST(JavaScriptCalls, NamesAsThePatternFindsThem) {
  const std::tuple<const char*, std::vector<std::string>, std::vector<std::string>> cases[] = {
      {"foo(); bar (1); baz\n\t(2)", {"foo", "bar", "baz"}, {}},
      {"a.b(c(d()))", {"b", "c", "d"}, {}},
      {"$el(); x = $(y); a$b(); _u()", {"el", "$b", "_u"}, {}},
      {"1foo() f1x() $$w() a$$v()", {"f1x", "w", "v"}, {}},
      {"if (x) return; call\v\f\r(z)", {"if", "call"}, {}},
      {"a$Foo(); x$Bar y; $Baz(1); Qux$Quux (2)", {"$Foo", "Baz", "$Quux"}, {"Foo", "Bar", "Baz", "Qux", "Quux"}},
      {"new Map<K, V1>(); Set (); 9Lives X_y _Z A", {"Set"}, {"Map", "K", "V1", "Set", "X_y", "A"}},
      {"name", {}, {}},
      {"name   ", {}, {}},
      {"(", {}, {}},
      {"x(", {"x"}, {}},
      {"\u00e9t\u00e9(); caf\u00e9(); ok(); \u00c9cole Ok\u00e9", {"caf\u00e9", "ok"}, {"Ok\u00e9"}},
  };
  const Regex pattern(R"(\b([A-Za-z_$]\w*)\s*\()");
  for (const auto& [text, want, want_types] : cases) {
    std::vector<std::string> got, by_pattern, calls, types, types_by_pattern;
    javascript::for_each_call_name(text, [&](std::string_view name) { got.emplace_back(name); });
    pattern.for_each(text, [&](const RegexCaptures& c) {
      by_pattern.emplace_back(c.str(1));
      return true;
    });
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got, by_pattern) << text;
    javascript::for_each_call_and_type_name(
        text, [&](std::string_view name) { calls.emplace_back(name); },
        [&](std::string_view word) { types.emplace_back(word); });
    capitalised_word_re().for_each(text, [&](const RegexCaptures& c) {
      types_by_pattern.emplace_back(c.str(1));
      return true;
    });
    EXPECT_EQ(calls, got) << text;
    EXPECT_EQ(types, want_types) << text;
    EXPECT_EQ(types, types_by_pattern) << text;
  }
}

// The scan over ASCII text must find exactly what the declaration pattern
// finds, line start by line start, with white space (line ends included)
// before and between the words; text beyond ASCII is read by the pattern.
TEST(JavaScriptDeclarations, NamesAsThePatternFindsThem) {
  const std::string blank_lines(20000, '\n');
  const std::pair<std::string, StringSet> cases[] = {
      {"function a() {}\nexport default async function* gen() {}\nclass B extends C {}\n", {"a", "gen", "B"}},
      {"export const x = 1; const y = 2\n  let z\nvar $w, _v\ninterface I {}\ntype T = 1\nenum E {}",
       {"x", "z", "$w", "I", "T", "E"}},
      {"export\n\n  class\n Split {}\nfunction\t*\tstar() {}\nfunction*tight() {}\nfunction *  (x) {}",
       {"Split", "star", "tight"}},
      {"functionX() {}\nconstant = 1\ntypeof x\nexport export function no() {}\ndefault export class No {}", {}},
      {"export default{}\nexport const enum Colour {}\nasync const later = 1\nconst 9x = 1\nlet a$b = 1",
       {"enum", "later", "a"}},
      {"  // class Comment\n/* const inComment */\nx; class NotAtStart {}\n\t\vconst\fspaced = 1", {"spaced"}},
      {"a\rclass AfterReturn {}\r\nclass AfterCrLf {}", {"AfterCrLf"}},
      {blank_lines + "  \n \t class Far {}" + blank_lines + "const far2 = 1", {"Far", "far2"}},
      {"class", {}},
      {"const ", {}},
      {"", {}},
      {"const caf\u00e9 = 1\nclass \u00c9t\u00e9 {}\nlet ok = 2", {"caf\u00e9", "ok"}},
  };
  const Regex pattern(R"((?m)^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?)"
                      R"((?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum)\s+)([A-Za-z_$]\w*))");
  for (const auto& [text, want] : cases) {
    const StringSet got = javascript::declaration_names(text);
    StringSet by_pattern;
    pattern.for_each(text, [&](const RegexCaptures& c) {
      by_pattern.emplace(c.str(1));
      return true;
    });
    const std::string shown = text.substr(0, 80);
    EXPECT_EQ(got, want) << shown;
    EXPECT_EQ(got, by_pattern) << shown;
  }
}

TEST(JavaScriptImports, RelativeSpecifierResolution) {
  struct Case {
    const char* from;
    const char* spec;
    std::vector<std::string> known;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"src/app/main.ts", "./util.js", {"src/app/util.ts"}, "src/app/util.ts"},
      {"src/app/main.ts", "./components", {"src/app/components/index.tsx"}, "src/app/components/index.tsx"},
      {"src/app/main.ts", "../lib/x", {"src/lib/x.ts"}, "src/lib/x.ts"},
      {"a.js", "./b", {"b.js"}, "b.js"},
      {"a.js", "./b", {"b.ts", "b.js"}, "b.js"},
      {"a.js", "./b", {"b.ts", "b.tsx"}, "b.tsx"},
      {"a.js", "./styles.css", {"styles.css"}, "styles.css"},
      {"src/a.ts", "./auth.service", {"src/auth.service.ts"}, std::nullopt},
      {"src/a.ts", "./auth.service", {"src/auth.ts"}, "src/auth.ts"},
      {"src/a.ts", "./auth.service", {"src/auth.service/index.js"}, "src/auth.service/index.js"},
      {"a.js", "../x", {"x.js"}, std::nullopt},
      {"a.js", "react", {"react.js"}, std::nullopt},
      {"a.js", "", {"a.js"}, std::nullopt},
  };
  for (const auto& [name, prefix] : kPathForms)
    for (const Case& c : cases) {
      std::vector<std::string> known;
      for (const auto& k : c.known) known.push_back(prefix + k);
      auto got = javascript::resolve_relative_specifier(prefix + c.from, c.spec, javascript::known_paths(known));
      std::optional<std::string> want = c.want ? std::optional(prefix + *c.want) : std::nullopt;
      EXPECT_EQ(got, want) << name << " " << c.from << " " << c.spec;
    }
  // From a file at the top of an absolute tree, "./" names the top itself:
  // its index file is probed as "//index.ts", which is "/index.ts" once keyed.
  EXPECT_EQ(javascript::resolve_relative_specifier("/a.ts", "./", javascript::known_paths({"/index.ts"})),
            "/index.ts");
  EXPECT_EQ(javascript::resolve_relative_specifier("a.ts", ".", javascript::known_paths({"index.ts"})), std::nullopt);
}

Built js_build(std::vector<Fragment> fs) { return testing::build_map(JavaScriptEdgeBuilder(), std::move(fs)); }

TEST(JavaScriptEdges, CallAndTypeWeightsFollowTheReferringFile) {
  struct Case {
    const char* from;
    double call, type;
  };
  const Case cases[] = {{"a.ts", 0.7, 0.65}, {"a.js", 0.5, 0.45}, {"a.vue", 0.5, 0.45}, {"a.svelte", 0.5, 0.45}};
  for (const auto& [name, prefix] : kPathForms)
    for (const Case& c : cases) {
      Built b = js_build({make_fragment(prefix + c.from, 1, 3, "const d = formatDate(x)\nlet s: UserService\n"),
                          make_fragment(prefix + "b.js", 1, 3, "export function formatDate(d) {}\n"),
                          make_fragment(prefix + "c.ts", 1, 3, "export class UserService {}\n")});
      EXPECT_EQ(b.w(0, 1), c.call) << name << " " << c.from;
      EXPECT_EQ(b.w(1, 0), c.call * 0.5) << name << " " << c.from;
      EXPECT_EQ(b.w(0, 2), c.type) << name << " " << c.from;
      EXPECT_EQ(b.w(2, 0), c.type * 0.5) << name << " " << c.from;
    }
}

TEST(JavaScriptEdges, KeywordsOwnNamesAndSymbols) {
  Built b = js_build({make_fragment("a.js", 1, 9,
                                    "if (x) return (y)\nrequire(\"z\")\nconsole.log(x)\nthis.save()\nnew Error(\"x\")\n"
                                    "function foo() { foo() }\n"),
                      make_fragment("b.js", 1, 2, "function log() {}\nfunction save() {}\n"),
                      make_fragment("c.js", 1, 2, "class Error {}\nfunction require() {}\nfunction foo() {}\n"),
                      make_fragment("d.js", 1, 2, "nothing()", FragmentKind::Function),
                      make_fragment("e.js", 1, 2, "Widget.render()")});
  b.fragments[3].symbol = "Widget.render[2]";
  b.edges = JavaScriptEdgeBuilder().build(b.fragments, kJsRoot);
  EXPECT_EQ(b.w(0, 1), 0.5);   // log and save: the word before the parenthesis
  EXPECT_EQ(b.w(0, 2), 0.45);  // Error as a type, never as a call; foo is a.js's own
  EXPECT_EQ(b.w(4, 3), 0.5);   // the function fragment's symbol tail declares render
  // The same symbol on a fragment of another kind declares nothing.
  b.fragments[3].kind = FragmentKind::Chunk;
  b.edges = JavaScriptEdgeBuilder().build(b.fragments, kJsRoot);
  EXPECT_EQ(b.w(4, 3), 0.0);
}

// Long names that share their first and last eight bytes and their length
// hash alike in the builder's name table: each call still finds the
// fragment that declares that very name, and a name declared nowhere none.
TEST(JavaScriptEdges, NamesAlikeAtBothEndsLinkTheirOwnDeclarations) {
  Built b = js_build({make_fragment("use.ts", 1, 3, "handler_alpha_request()\nhandler_gamma_request()\n"),
                      make_fragment("a.ts", 1, 2, "export function handler_alpha_request() {}\n"),
                      make_fragment("b.ts", 1, 2, "export function handler_betaa_request() {}\n"),
                      make_fragment("c.ts", 1, 2, "handler_betaa_request()\n")});
  EXPECT_EQ(b.w(0, 1), 0.7);
  EXPECT_EQ(b.w(0, 2), 0.0);
  EXPECT_EQ(b.w(3, 2), 0.7);
  EXPECT_EQ(b.w(3, 1), 0.0);
  EXPECT_EQ(b.edges.size(), 4u);
}

TEST(JavaScriptEdges, NamesDeclaredInMoreThanEightFilesAreNotLinked) {
  for (std::size_t files : {8u, 9u}) {
    std::vector<Fragment> fs = {make_fragment("use.ts", 1, 2, "render()\n")};
    for (std::size_t i = 0; i < files; ++i)
      fs.push_back(make_fragment("d" + std::to_string(i) + ".ts", 1, 2, "export function render() {}\n"));
    Built b = js_build(std::move(fs));
    for (std::size_t i = 1; i <= files; ++i) EXPECT_EQ(b.w(0, i), files == 8 ? 0.7 : 0.0) << files;
  }
}

TEST(JavaScriptEdges, ImportsLinkWholeFiles) {
  for (const auto& [name, prefix] : kPathForms) {
    Built b = js_build(
        {make_fragment(prefix + "src/app/main.ts", 1, 2, "import { a } from './util'\n"),
         make_fragment(prefix + "src/app/main.ts", 3, 4, "x\n"), make_fragment(prefix + "src/app/util.ts", 1, 2, "y\n"),
         make_fragment(prefix + "src/app/util.ts", 3, 4, "z\n"),
         make_fragment(prefix + "src/app/self.ts", 1, 2, "import s from './self'\nimport r from 'react'\n")});
    for (std::size_t s : {0u, 1u})
      for (std::size_t t : {2u, 3u}) {
        EXPECT_EQ(b.w(s, t), 0.55) << name;
        EXPECT_EQ(b.w(t, s), 0.275) << name;
      }
    EXPECT_EQ(b.edges.size(), 8u) << name;
  }
  EXPECT_TRUE(js_build({make_fragment("a.py", 1, 2, "f()")}).edges.empty());
}

// Import pairs gathered whole (as links between files), and offered link by
// link as near the run's edge limit: the same pairs with the same weights,
// where imports run both ways, a fragment is listed twice, and a call or
// type edge outweighs an import (0.7 and 0.65 over 0.55) or is outweighed
// by one (0.5).
TEST(JavaScriptEdges, ImportPairsGatheredWholeAreThoseOfferedLinkByLink) {
  const std::vector<Fragment> fs = {
      make_fragment("src/main.ts", 1, 4, "import { helper } from './util'\nimport { Shape } from './types'\n"),
      make_fragment("src/main.ts", 5, 8, "export function run() { helper() }\n"),
      make_fragment("src/main.ts", 5, 8, "export function run() { helper() }\n"),
      make_fragment("src/util.ts", 1, 3, "import { run } from './main'\nexport function helper() {}\n"),
      make_fragment("src/util.ts", 4, 6, "let s: Shape\nrun()\n"),
      make_fragment("src/types.ts", 1, 2, "export interface Shape {}\n"),
      make_fragment("src/old.js", 1, 2, "const u = require('./util')\nhelper()\n"),
      make_fragment("src/old.js", 3, 4, "import x from './old'\n"),
      make_fragment("src/lone.ts", 1, 2, "import r from 'react'\n"),
  };
  using Pairs = std::vector<std::tuple<FragmentId, FragmentId, double>>;
  auto pairs_of = [](const EdgeMap& m) {
    Pairs out;
    for (const auto& e : m) out.emplace_back(m.id(e.source), m.id(e.target), e.weight);
    std::sort(out.begin(), out.end());
    return out;
  };
  const EdgeMap whole_map = JavaScriptEdgeBuilder().build(fs, kJsRoot);
  const Pairs whole = pairs_of(whole_map);
  ASSERT_EQ(whole.size(), whole_map.size());
  // Gathered whole, they go as links between files, counted as their pairs.
  const BuilderPairs linked = JavaScriptEdgeBuilder().build_pairs(fs, kJsRoot);
  EXPECT_FALSE(linked.linked.empty());
  EXPECT_EQ(linked.size(), whole.size());
  // A limit of exactly the pairs found: too low to gather them whole, never
  // reached link by link.
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_edge_contributions = whole.size();
  GovernorHandle governor = new_resource_governor(limits, UNLIMITED);
  GovernorScope scope(governor);
  EXPECT_EQ(pairs_of(JavaScriptEdgeBuilder().build(fs, kJsRoot)), whole);
  EXPECT_TRUE(JavaScriptEdgeBuilder().build_pairs(fs, kJsRoot).linked.empty());
  EXPECT_FALSE(governor->has_reason(LimitReason::EdgeContributionLimit));
  Built b{fs, JavaScriptEdgeBuilder().build(fs, kJsRoot)};
  EXPECT_EQ(b.w(1, 3), 0.7);    // main's call of helper over the import
  EXPECT_EQ(b.w(4, 5), 0.65);   // util's type over its import of nothing
  EXPECT_EQ(b.w(6, 3), 0.55);   // old.js's call (0.5) under its import
  EXPECT_EQ(b.w(3, 0), 0.55);   // util imports main, main imports util
  EXPECT_EQ(b.w(5, 1), 0.275);  // types is imported by main
  EXPECT_EQ(b.w(7, 6), 0.0);    // a file importing itself
  EXPECT_EQ(b.w(8, 0), 0.0);
}

TEST(JavaScriptDiscovery, KeysExportsAndImportedFilesOverTwoHops) {
  testing::TempDir dir;
  dir.write("src/components/Button.tsx", "export function Button() {}\n");
  dir.write("src/pages/Home.tsx", "import Button from \"../components/Button\"\n");
  dir.write("src/pages/Group.tsx", "import G from './button-group'\n");
  dir.write("src/pages/Other.tsx", "import O from './other'\n");
  dir.write("lib/math.ts", "export function addNumbers(a, b) {}\n");
  dir.write("app.ts", "import { AddNumbers as add } from \"shared-utils\"\n");
  dir.write("typed.ts", "import { type AddNumbers } from \"shared-utils\"\n");
  dir.write("src/alpha.ts", "import x from \"./beta\"\n");
  dir.write("src/beta.ts", "import g from './gamma'\n");
  dir.write("src/gamma.ts", "import d from './delta'\n");
  dir.write("src/delta.ts", "export const d = 1\n");
  dir.write("src/uses_beta.js", "const b = require('lib/beta-tools')\n");
  dir.write("src/styles.css", "a {}\n");
  dir.write("src/styled.ts", "import s from './styles.css'\n");
  const std::string root = dir.path();
  for (bool joined : {true, false}) {
    SCOPED_TRACE(joined ? "root-joined" : "root-relative");
    auto p = [&](std::vector<std::string> v) { return testing::in_form(joined, root, std::move(v)); };
    const std::vector<std::string> all = {"src/components/Button.tsx", "src/pages/Home.tsx", "src/pages/Group.tsx",
                                          "src/pages/Other.tsx", "lib/math.ts", "app.ts", "typed.ts",
                                          "src/alpha.ts", "src/beta.ts", "src/gamma.ts", "src/delta.ts",
                                          "src/uses_beta.js", "src/styles.css", "src/styled.ts"};
    JavaScriptEdgeBuilder b;
    EXPECT_EQ(b.discover_related_files(p({"src/components/Button.tsx"}), p(all), root, nullptr),
              p({"src/pages/Group.tsx", "src/pages/Home.tsx"}));
    EXPECT_EQ(b.discover_related_files(p({"lib/math.ts"}), p(all), root, nullptr), p({"app.ts"}));
    // Hop 1: beta (imported); hop 2: gamma (imported by beta) and the files
    // whose specifiers name beta. Delta is three imports away.
    EXPECT_EQ(b.discover_related_files(p({"src/alpha.ts"}), p(all), root, nullptr),
              p({"src/beta.ts", "src/gamma.ts", "src/uses_beta.js"}));
    // A stylesheet is returned but not followed.
    EXPECT_EQ(b.discover_related_files(p({"src/styled.ts"}), p(all), root, nullptr), p({"src/styles.css"}));
    EXPECT_TRUE(b.discover_related_files(p({"README.md"}), p(all), root, nullptr).empty());
    // A candidate named twice, in both forms, is found once, in the form met
    // first; one that cannot be read names nothing, whatever its path says.
    std::vector<std::string> twice = p(all);
    twice.insert(twice.begin(), testing::in_form(!joined, root, {"src/pages/Home.tsx"}).front());
    twice.push_back(p({"src/pages/Home.tsx"}).front());
    twice.push_back(p({"src/pages/ButtonGone.tsx"}).front());
    const std::vector<std::string> got =
        b.discover_related_files(p({"src/components/Button.tsx"}), twice, root, nullptr);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{p({"src/pages/Group.tsx"}).front(),
                                     testing::in_form(!joined, root, {"src/pages/Home.tsx"}).front()}));
    EXPECT_EQ(got.size(), 2u);
  }
}

// A named import is read wherever "import {" starts one, even inside a
// longer word or after an "import" that opens none; spread over lines; and
// never in a file that is not UTF-8, where the pattern reads nothing.
TEST(JavaScriptDiscovery, NamedImportsAsThePatternReadsThem) {
  testing::TempDir dir;
  dir.write("src/lib.ts", "export function renderWidget() {}\n");
  dir.write("after.ts", "// important: see import docs\nimport d from 'q'\nimport { renderWidget as r } from 'x'\n");
  dir.write("lines.ts", "import {\n  other,\n  renderWidget,\n} from 'y'\n");
  dir.write("inside.ts", "reimport { renderWidget } from 'z'\n");
  dir.write("default.ts", "import renderWidget from 'w'\nimport * as renderWidgetAll from 'v'\n");
  dir.write("broken.ts", "import { renderWidget } from 'u'\n\xff\n");
  dir.write("late.ts", std::string(4000, 'i') + "\nimport { renderWidget } from 't'\n");
  const std::string root = dir.path();
  const std::vector<std::string> all = {"src/lib.ts", "after.ts", "lines.ts", "inside.ts",
                                        "default.ts", "broken.ts", "late.ts"};
  EXPECT_EQ(JavaScriptEdgeBuilder().discover_related_files({"src/lib.ts"}, all, root, nullptr),
            (std::vector<std::string>{"after.ts", "inside.ts", "late.ts", "lines.ts"}));
}

}  // namespace
}  // namespace vornask
