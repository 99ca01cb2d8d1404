/*
 * Checks how split_large_fragments derives a signature fragment, holding just the opening lines,
 * from a longer source fragment. Small helpers build the source fragments from literal text, a
 * table states the expected signature or none, and one loop compares content, kind, line range,
 * symbol and token count. A second test covers repeated fragments and empty input.
 */
#include "intake/signatures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornask {
namespace {

// The last line is worked out from the line feeds, so each line of content has to end with one:
// four lines starting at 10 give 10 + 4 - 1 = 13. A non-zero span replaces that count.
Fragment frag(const std::string& path, std::uint32_t start, const std::string& content, FragmentKind kind,
              std::uint32_t span = 0) {
  std::uint32_t lines = 0;
  for (char c : content) lines += c == '\n';
  Fragment f;
  f.symbol = "sym";
  f.id = fragment_id(path, start, start + (span ? span : lines) - 1);
  f.content = make_shared_str(content);
  f.identifiers = collect_regex_matches(content, 2);
  f.kind = kind;
  return f;
}

std::string body(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "    x = 1\n";
  return s;
}

struct Case {
  const char* name;
  const char* path;
  std::string content;
  FragmentKind kind;
  std::optional<std::string> signature;  // none: no signature fragment
  FragmentKind signature_kind = FragmentKind::FunctionSignature;
};

TEST(SplitLargeFragments, Table) {
  // Length and kind both decide. The go method has five lines and gets a signature, while the
  // four-line function gets none; the chunk, module and definition rows get none although they are
  // longer than five lines.
  const Case cases[] = {
      {"decorated python function", "a.py", "@dec\ndef f(x):\n" + body(8), FragmentKind::Function,
       "@dec\ndef f(x):"},
      {"multi-line decorator", "a.py", "@route(\n  '/x',\n)\ndef f():\n" + body(5), FragmentKind::Function,
       "@route(\n  '/x',\n)\ndef f():"},
      {"rust derive", "a.rs", "#[derive(Debug)]\npub struct S {\n    a: i32,\n    b: i32,\n    c: i32,\n}\n",
       FragmentKind::Struct, "#[derive(Debug)]\npub struct S {", FragmentKind::StructSignature},
      {"go method", "a.go", "func (r *T) Name(a int) (int, error) {\n\treturn 0, nil\n\t//\n\t//\n}\n",
       FragmentKind::Function, "func (r *T) Name(a int) (int, error) {"},
      {"parameters over four lines", "a.ts", "function f(\n  a: number,\n  b: number,\n) {\n  return a;\n}\n",
       FragmentKind::Function, "function f(\n  a: number,\n  b: number,\n) {"},
      {"class without parentheses", "a.py", "class A:\n    x = 1\n    y = 2\n    z = 3\n    w = 4\n    v = 5\n",
       FragmentKind::Class, "class A:\n    x = 1", FragmentKind::ClassSignature},
      {"paren in decorator string", "a.py", "@dec(\"(\")\ndef g():\n" + body(4), FragmentKind::Function,
       "@dec(\"(\")\ndef g():"},
      {"rust lifetime is no string", "a.rs", "fn f<'a>(x: &'a str) -> &'a str {\n    x\n    //\n    //\n}\n",
       FragmentKind::Function, "fn f<'a>(x: &'a str) -> &'a str {"},
      {"variable gives function signature", "a.js", "const f = (a) => {\n  a;\n  a;\n  a;\n};\n",
       FragmentKind::Variable, "const f = (a) => {"},
      {"four lines: none", "a.py", "def f():\n    a\n    b\n    c\n", FragmentKind::Function, std::nullopt},
      {"chunk: none", "a.py", body(10), FragmentKind::Chunk, std::nullopt},
      {"module: none", "a.rb", "module M\n" + body(6) + "end\n", FragmentKind::Module, std::nullopt},
      {"definition: none", "a.css", "a {\n" + body(6) + "}\n", FragmentKind::Definition, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<Fragment> in = {frag(c.path, 10, c.content, c.kind)};
    auto out = split_large_fragments(in);
    // The bound a run's list is given room by may not fall short.
    EXPECT_GE(signature_fragments_at_most(in), out.size()) << c.name;
    if (!c.signature) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    // Stops before out[0] is read from an empty list. It leaves the whole test, so the rows after
    // a failing one are not tried.
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(*out[0].content, *c.signature) << c.name;
    EXPECT_EQ(out[0].kind, c.signature_kind) << c.name;
    std::uint32_t n = 1;
    for (char ch : *c.signature) n += ch == '\n';
    EXPECT_EQ(out[0].id.start_line(), 10u) << c.name;
    EXPECT_EQ(out[0].id.end_line(), 10u + n - 1) << c.name;
    EXPECT_EQ(out[0].symbol, std::optional<std::string>("sym")) << c.name;
    EXPECT_EQ(out[0].token_count, 0u) << c.name;
  }
}

TEST(SplitLargeFragments, KeepsSourceIdentifiersAndDropsDuplicates) {
  Fragment a = frag("a.py", 1, "def f():\n    long_name_here = 1\n    b\n    c\n    d\n", FragmentKind::Function);
  // The copy keeps path and line range and differs in kind alone, which is not enough for a second
  // signature.
  Fragment b = a;
  b.kind = FragmentKind::Class;
  auto out = split_large_fragments({a, b});
  ASSERT_EQ(out.size(), 1u);
  // This name stands in the body, not in the def line, so it has to come from the source
  // fragment's identifiers.
  EXPECT_TRUE(out[0].identifiers.contains("long_name_here"));
  EXPECT_TRUE(split_large_fragments({}).empty());
}

}  // namespace
}  // namespace vornask
