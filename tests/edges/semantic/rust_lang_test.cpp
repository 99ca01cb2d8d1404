#include "edges/semantic/rust_lang.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/language_edges.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

using testing::kPathForms;
using Built = testing::BuiltMap;
constexpr const char* kRustRoot = testing::kTestRoot;

TEST(RustText, ModulesUsesAndModuleNames) {
  EXPECT_EQ(rust_lang::mod_declarations("mod parser;\npub mod Lexer {\npub(crate) mod hidden;\n#[cfg(test)] mod t;\n"),
            (StringSet{"parser", "Lexer"}));
  EXPECT_EQ(rust_lang::use_paths("use a::{b, c};\nuse std::collections::{HashMap, HashSet};\nuse crate::x::Y;\n"
                                 "pub use parser::Parser;\n"),
            (StringSet{"a::", "std::collections::", "crate::x::Y"}));
  const std::pair<const char*, const char*> names[] = {
      {"src/parser.rs", "parser"}, {"src/Parser.rs", "parser"}, {"src/parser/mod.rs", "parser"},
      {"crates/core/src/lib.rs", "src"}, {"src/main.rs", "main"}, {"lib.rs", "lib"}, {"src/Lib.RS", "src"},
  };
  for (auto [path, want] : names) EXPECT_EQ(rust_lang::module_name(path), want) << path;
  EXPECT_TRUE(rust_lang::is_rust_file("src/Lib.RS"));
  EXPECT_FALSE(rust_lang::is_rust_file("Cargo.toml"));
}

// Declarations are read only at lines whose first word may open one, and a
// match that runs over a line break hides the lines it covers.
TEST(RustText, DeclarationsAtLineStartsOnly) {
  struct Case {
    const char* text;
    StringSet mods, uses;
  };
  const Case cases[] = {
      {"\n\n  use a::b;\n\tmod m;\n", {"m"}, {"a::b"}},
      {"\u3000use wide::x;\n\u00a0mod spaced;\n", {"spaced"}, {"wide::x"}},
      {"\vmod tabbed;\r\nmod crlf;\r\n", {"tabbed", "crlf"}, {}},
      {"use\nuse x;\n", {}, {"use"}},
      {"\u00e9 use x;\nuse y;\nx use z;\n", {}, {"y"}},
      {"mod\nmod n;\npub mod\n  q {\n", {"n", "q"}, {}},
      {"use a;\xff\n", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rust_lang::mod_declarations(c.text), c.mods) << c.text;
    EXPECT_EQ(rust_lang::use_paths(c.text), c.uses) << c.text;
    const rust_lang::ModsAndUses both = rust_lang::mods_and_uses(c.text);
    EXPECT_EQ(both.mods, c.mods) << c.text;
    EXPECT_EQ(both.uses, c.uses) << c.text;
  }
}

Built rust_build(std::vector<Fragment> fs) { return testing::build_map(RustEdgeBuilder(), std::move(fs)); }

TEST(RustEdges, ModDeclarationsUsePathsAndCrateSiblings) {
  for (const auto& [name, prefix] : kPathForms) {
    SCOPED_TRACE(name);
    auto p = [&](const char* rel) { return prefix + rel; };
    Built b = rust_build({make_fragment(p("src/lib.rs"), 1, 5, "mod parser;\n"),
                          make_fragment(p("src/parser.rs"), 1, 5, "// parser\n"),
                          make_fragment(p("src/main.rs"), 1, 5, "use crate::config::Settings;\n"),
                          make_fragment(p("src/config.rs"), 1, 5, "// config\n"),
                          make_fragment(p("src/config/mod.rs"), 1, 5, "// config module\n"),
                          make_fragment(p("app/wire.rs"), 1, 5, "mod config;\n"),
                          make_fragment(p("app/settings.rs"), 1, 5, "// settings\n"),
                          make_fragment(p("src/lib.rs"), 6, 9, "// second fragment\n"),
                          make_fragment(p("src/sub/deep.rs"), 1, 5, "// deeper\n")});
    EXPECT_EQ(b.w(0, 1), 0.7);
    EXPECT_EQ(b.w(1, 0), 0.7 * 0.4);
    for (std::size_t target : {3u, 4u, 5u, 6u}) EXPECT_EQ(b.w(2, target), 0.65) << target;
    // lib.rs's representative to the other files of src/, not below it.
    EXPECT_EQ(b.w(0, 2), 0.05);
    EXPECT_EQ(b.w(2, 0), 0.020000000000000004);
    EXPECT_EQ(b.w(0, 8), 0.0);
    EXPECT_EQ(b.w(7, 3), 0.0);
    // main.rs is no crate root.
    EXPECT_EQ(b.w(2, 1), 0.0);
  }
  // Only src/parser/mod.rs: its stem is "mod", so `mod parser;` has no file.
  Built m =
      rust_build({make_fragment("src/lib.rs", 1, 5, "mod parser;\n"), make_fragment("src/parser/mod.rs", 1, 5, "//\n"),
                  make_fragment("src/main.rs", 1, 5, "use crate::parser::run;\n")});
  EXPECT_EQ(m.w(0, 1), 0.0);
  EXPECT_EQ(m.w(2, 1), 0.65);
  // A brace group leaves `a::`: b and c are never looked up.
  Built g = rust_build({make_fragment("x.rs", 1, 5, "use a::{b, c};\n"), make_fragment("a.rs", 1, 5, "//\n"),
                        make_fragment("b.rs", 1, 5, "//\n")});
  EXPECT_EQ(g.w(0, 1), 0.65);
  EXPECT_EQ(g.w(0, 2), 0.0);
}

TEST(RustEdges, ReexportsAndImplementations) {
  Built b =
      rust_build({make_fragment("src/lib.rs", 1, 5, "pub use config::Settings;\n"),
                  make_fragment("src/config.rs", 1, 5, "pub struct Settings {}\n"),
                  make_fragment("src/main.rs", 1, 5, "use crate::Settings;\n"),
                  make_fragment("geo/point.rs", 1, 5, "impl Display for Point {}\nimpl fmt::Debug for Point {}\n"),
                  make_fragment("geo/show.rs", 1, 5, "pub trait DISPLAY {}\npub trait Debug {}\n")});
  EXPECT_EQ(b.w(0, 1), 0.65);
  EXPECT_EQ(b.w(2, 0), 0.65);  // through the re-export, as if lib.rs were settings.rs
  EXPECT_EQ(b.w(3, 4), 0.65);
  // The implementation rule has no cap: with nine definers of the trait the
  // type-reference rule is silent, the implementation still links to all.
  std::vector<Fragment> fs = {make_fragment("geo/point.rs", 1, 5, "impl Display for Point {}\n"),
                              make_fragment("geo/qualified.rs", 1, 5, "impl fmt::Display for Point {}\n")};
  for (std::size_t i = 0; i < 9; ++i)
    fs.push_back(make_fragment("t" + std::to_string(i) + ".rs", 1, 5, "pub trait DISPLAY {}\n"));
  Built crowded = rust_build(std::move(fs));
  for (std::size_t i = 2; i < 11; ++i) {
    EXPECT_EQ(crowded.w(0, i), 0.65) << i;
    EXPECT_EQ(crowded.w(1, i), 0.0) << i;
  }
}

TEST(RustEdges, TypesCallsMethodsAndPathPairs) {
  Built b =
      rust_build({make_fragment("src/app.rs", 1, 20,
                                "fn run(x: T) {\n  let v = Ok(1);\n  let p = Parser::new(src);\n  self.parse(x);\n"
                                "  super::check(x);\n  println!(\"{}\", x);\n  if count < limit {}\n}\n"),
                  make_fragment("src/types.rs", 1, 5, "pub type T = u8;\n"),
                  make_fragment("src/parser.rs", 1, 5, "pub fn new() {}\npub fn parse() {}\npub fn check() {}\n"),
                  make_fragment("src/other.rs", 1, 5, "pub fn new() {}\nfn count() {}\n"),
                  make_fragment("src/app.rs", 21, 30, "fn parse(input: &str) {}\nfn check() {}\n"),
                  make_fragment("src/ok.rs", 1, 5, "pub struct Ok;\npub fn println() {}\n")});
  EXPECT_EQ(b.w(0, 1), 0.65);  // T
  EXPECT_EQ(b.w(0, 5), 0.0);   // Ok is a keyword, println! no call
  EXPECT_EQ(b.w(0, 2), 0.65);  // (parser, new) reaches module parser's new only
  EXPECT_EQ(b.w(0, 3), 0.6);   // count is a call; println! and new after :: are not
  EXPECT_EQ(b.w(0, 4), 0.65);  // super::check and self.parse stay in the file
  Built one = rust_build({make_fragment("src/app.rs", 1, 20, "fn run() { self.parse(x); }\n"),
                          make_fragment("src/parser.rs", 1, 5, "pub fn parse() {}\n")});
  EXPECT_TRUE(one.edges.empty());
  // A pair whose name has no definer in the qualifier's module falls back to the module's files.
  Built fallback = rust_build({make_fragment("src/app.rs", 1, 20, "let p = Parser::build();\n"),
                               make_fragment("src/parser.rs", 1, 5, "// nothing\n")});
  EXPECT_EQ(fallback.w(0, 1), 0.65);
  // Nine definers of a name: neither the type nor the call links.
  for (std::size_t files : {8u, 9u}) {
    std::vector<Fragment> fs = {make_fragment("use.rs", 1, 5, "let c = Config::default(); parse(c);\n")};
    for (std::size_t i = 0; i < files; ++i)
      fs.push_back(make_fragment("d" + std::to_string(i) + ".rs", 1, 5, "pub struct Config;\npub fn parse() {}\n"));
    Built r = rust_build(std::move(fs));
    EXPECT_EQ(r.w(0, 1), files == 8 ? 0.65 : 0.0) << files;
  }
}

// ASCII text is read by bytes, other text by the patterns: a character
// outside ASCII in a comment changes no reference.
TEST(RustEdges, ReferencesReadAlikeInAsciiAndOtherText) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"src/app.rs",
       "fn run(x: T) -> Option<Config> {\n  let v = Ok(Some(1));\n  let p = Parser::new(src);\n  self.parse (x);\n"
       "  super::check(x);\n  Self::build(x);\n  helper\n(x);\n  count < limit;\n  fn nested(y: u8) {}\n"
       "  crate::types::Config::load();\n  a.b.c::d::e();\n}\n"},
      {"src/types.rs", "pub type T = u8;\npub struct Config;\nimpl Config { fn load() {} fn build() {} }\n"},
      {"src/parser.rs", "pub fn new() {}\npub fn parse() {}\npub fn check() {}\nfn nested() {}\n"},
      {"src/other.rs", "pub fn helper() {}\nfn count() {}\nfn limit() {}\nfn e() {}\n"},
      {"src/d.rs", "pub fn e() {}\n"},
  };
  auto edges_of = [&](const char* tail) {
    std::vector<Fragment> fs;
    for (const auto& [path, text] : files) fs.push_back(make_fragment(path, 1, 20, text + tail));
    Built b = rust_build(std::move(fs));
    std::set<std::tuple<std::string, std::string, double>> out;
    for (const EdgeMap::Entry& e : b.edges) out.emplace(b.edges.id(e.source).display(), b.edges.id(e.target).display(), e.weight);
    return out;
  };
  const auto ascii = edges_of("");
  EXPECT_GE(ascii.size(), 8u);
  EXPECT_EQ(edges_of("// caf\u00e9\n"), ascii);
}

// What follows "pub" (a visibility, white space of any kind, a line break,
// another keyword) decides which declaration a line holds; a name in any
// case that a keyword lower-cases to is still a name, and words longer than
// the scan's buffer read like short ones.
TEST(RustEdges, PubDeclarationsKeywordNamesAndLongWords) {
  const std::string long_fn(70, 'f');
  const std::string long_type = "T" + std::string(69, 'y');
  struct Case {
    std::string definer, user;
    double weight;
  };
  const Case cases[] = {
      {"pub(crate) fn helper() {}\n", "helper(1);\n", 0.6},
      {"pub async fn fetch() {}\n", "fetch();\n", 0.6},
      {"pub(super) struct Widget;\n", "let w: Widget;\n", 0.65},
      {"pub(in crate::a) enum Mode { A }\n", "let m: Mode;\n", 0.65},
      {"pub\n    fn split_line() {}\n", "split_line();\n", 0.6},
      {"pub\u3000fn wide() {}\n", "wide();\n", 0.6},
      {"pub const LIMIT: u8 = 1;\npub fn limit_of() {}\n", "limit_of();\n", 0.6},
      {"pub unsafe fn raw() {}\n", "raw();\n", 0.0},
      {"pubfn glued() {}\n", "glued();\n", 0.0},
      {"pub fn some() {}\n", "let v = Some(1);\n", 0.0},
      {"pub fn some() {}\n", "some(1);\n", 0.6},
      {"pub fn " + long_fn + "() {}\n", long_fn + "(1);\n", 0.6},
      {"pub struct " + long_type + ";\n", "let t: " + long_type + ";\n", 0.65},
  };
  for (const Case& c : cases) {
    Built b = rust_build({make_fragment("src/user.rs", 1, 5, c.user), make_fragment("src/defs.rs", 1, 5, c.definer)});
    EXPECT_EQ(b.w(0, 1), c.weight) << c.definer << " / " << c.user;
  }
}

TEST(RustEdges, EmptyWithoutRustAndTheGovernorStopsAtFragmentTwoHundredFiftySix) {
  EXPECT_TRUE(rust_build({make_fragment("a.go", 1, 2, "mod x;\n")}).edges.empty());
  std::vector<Fragment> fs = {make_fragment("core/shape.rs", 1, 1, "pub trait Shape {}\n")};
  for (std::uint32_t i = 0; i < 600; ++i)
    fs.push_back(make_fragment("s" + std::to_string(i) + ".rs", 1, 1,
                               "impl Shape for S" + std::to_string(i) + " {}\n"));
  auto gov = testing::governor_with_edge_limit(100);
  GovernorScope scope(gov);
  EdgeMap m = RustEdgeBuilder().build(fs, kRustRoot);
  // The implementation edges come before the reference pass: the first poll
  // charges them all and already stops, and they stay.
  EXPECT_EQ(m.size(), 600u * 2);
  EXPECT_EQ(builder_edge_charge(), 600u * 2);
  EXPECT_TRUE(gov->has_reason(LimitReason::EdgeContributionLimit));

  std::vector<Fragment> refs = {make_fragment("core/shape.rs", 1, 1, "pub struct Shape;\n")};
  for (std::uint32_t i = 0; i < 600; ++i)
    refs.push_back(make_fragment("s" + std::to_string(i) + ".rs", 1, 1, "let s: Shape;\n"));
  auto gov2 = testing::governor_with_edge_limit(100);
  GovernorScope scope2(gov2);
  EdgeMap r = RustEdgeBuilder().build(refs, kRustRoot);
  EXPECT_EQ(r.size(), 255u * 2);
  EXPECT_EQ(r.weight(refs[255].id, refs[0].id), 0.65);
  EXPECT_EQ(r.weight(refs[256].id, refs[0].id), 0.0);
}

TEST(RustDiscovery, ModuleNamesForwardAndBackwardOverTwoHops) {
  testing::TempDir dir;
  dir.write("src/lib.rs", "mod parser;\nuse crate::lexer::Token;\n");
  dir.write("src/parser.rs", "pub struct Parser;\n");
  dir.write("src/parser/mod.rs", "\n");
  dir.write("src/lexer.rs", "\n");
  dir.write("src/token.rs", "\n");
  dir.write("src/other.rs", "\n");
  dir.write("src/user.rs", "use crate::parser::Parser;\n");
  dir.write("src/reexport.rs", "pub use parser::Parser;\n");
  dir.write("src/braces.rs", "use crate::{parser, lexer};\n");
  dir.write("src/declares.rs", "mod Parser;\n");
  dir.write("a.rs", "use b::x;\n");
  dir.write("b.rs", "use c::x;\n");
  dir.write("c.rs", "use d::x;\n");
  dir.write("d.rs", "\n");
  const std::string root = dir.path();
  for (bool joined : {true, false}) {
    SCOPED_TRACE(joined ? "root-joined" : "root-relative");
    auto p = [&](std::vector<std::string> v) { return testing::in_form(joined, root, std::move(v)); };
    RustEdgeBuilder b;
    const std::vector<std::string> crate = {"src/lib.rs", "src/parser.rs", "src/parser/mod.rs",
                                            "src/lexer.rs", "src/token.rs", "src/other.rs"};
    EXPECT_EQ(b.discover_related_files(p({"src/lib.rs"}), p(crate), root, nullptr),
              p({"src/lexer.rs", "src/parser/mod.rs", "src/parser.rs", "src/token.rs"}));
    // A changed file is not a candidate in a run; its lines are read all the same.
    const std::vector<std::string> rest(crate.begin() + 1, crate.end());
    EXPECT_EQ(b.discover_related_files(p({"src/lib.rs"}), p(rest), root, nullptr),
              p({"src/lexer.rs", "src/parser/mod.rs", "src/parser.rs", "src/token.rs"}));
    const std::vector<std::string> users = {"src/user.rs", "src/reexport.rs", "src/braces.rs", "src/declares.rs"};
    EXPECT_EQ(b.discover_related_files(p({"src/parser.rs"}), p(users), root, nullptr), p({"src/user.rs"}));
    EXPECT_EQ(b.discover_related_files(p({"a.rs"}), p({"a.rs", "b.rs", "c.rs", "d.rs"}), root, nullptr),
              p({"b.rs", "c.rs"}));
    EXPECT_TRUE(b.discover_related_files(p({"README.md"}), p(crate), root, nullptr).empty());
  }
}

}  // namespace
}  // namespace vornask
