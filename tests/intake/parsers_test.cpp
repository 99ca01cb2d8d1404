/*
 * Checks how the parsers cut a file into fragments, mainly by comparing the line spans they give.
 * The generic, Markdown and config parsers are called directly, and parse_with_strategies is used
 * to see which of them ends up handling a file. A parser that returns no fragments leaves the text
 * to the next strategy, so an empty result is a meaningful answer and is tested as such.
 */
#include "intake/parsers/mod.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornask {
namespace {

using Span = std::pair<std::uint32_t, std::uint32_t>;

std::vector<Span> spans(const std::vector<Fragment>& fs) {
  std::vector<Span> out;
  for (const auto& f : fs) out.emplace_back(f.id.start_line(), f.id.end_line());
  return out;
}

// Without a final newline the text has exactly n lines; with one, the parsers count a further,
// empty line n + 1.
std::string numbered_lines(int n, bool final_newline) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "line " + std::to_string(i);
    if (i < n || final_newline) s += "\n";
  }
  return s;
}

std::shared_ptr<const std::string> P(const char* p) { return std::make_shared<const std::string>(p); }

TEST(GenericParser, WindowsOf200Lines) {
  GenericParser g;
  EXPECT_EQ(spans(g.parse(P("a.txt"), numbered_lines(401, false))),
            (std::vector<Span>{{1, 200}, {201, 400}, {401, 401}}));
  auto with_newline = g.parse(P("a.txt"), numbered_lines(401, true));
  EXPECT_EQ(spans(with_newline), (std::vector<Span>{{1, 200}, {201, 400}, {401, 402}}));
  EXPECT_EQ(*with_newline.back().content, "line 401\n");
  EXPECT_EQ(with_newline[0].kind, FragmentKind::Chunk);
  EXPECT_FALSE(with_newline[0].symbol);
  EXPECT_EQ(with_newline[0].token_count, 0u);
  EXPECT_TRUE(with_newline[0].identifiers.contains("line"));
  EXPECT_TRUE(g.parse(P("a.txt"), " \n\t\n").empty());
  EXPECT_TRUE(g.parse(P("a.txt"), "").empty());
}

TEST(GenericParser, KeepsBlankWindowsInsideANonBlankFile) {
  // This makes 251 newlines and so 252 lines. The second window holds nothing but blanks and is
  // still kept, because blankness is judged for the file as a whole.
  std::string text = "x\n" + std::string(250, '\n');
  auto fs = GenericParser{}.parse(P("a"), text);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(spans(fs), (std::vector<Span>{{1, 200}, {201, 252}}));
}

TEST(MarkdownParser, SectionsFromHeadings) {
  MarkdownParser m;
  auto fs = m.parse(P("README.md"), "intro\n# A\ntext\n## B\nmore\n");
  EXPECT_EQ(spans(fs), (std::vector<Span>{{2, 3}, {4, 6}}));
  EXPECT_EQ(fs[0].kind, FragmentKind::Section);
  EXPECT_EQ(*fs[0].content, "# A\ntext\n");
  EXPECT_EQ(*fs[1].content, "## B\nmore\n");
  EXPECT_FALSE(fs[0].symbol);
}

TEST(MarkdownParser, WhatCountsAsAHeading) {
  // A heading is one to six hash signs at the very start of the line, followed by a space, a tab
  // or the end of the line. A carriage return does not count as that end.
  struct Case {
    const char* line;
    bool heading;
  } cases[] = {
      {"#", true},          {"## Title", true},         {"###### six", true}, {"#Title", false},
      {"####### seven", false}, {" # indented", false}, {"#\r", false},       {"#\t\tx", true},
  };
  MarkdownParser m;
  for (const auto& c : cases) {
    auto fs = m.parse(P("x.md"), std::string("text\n") + c.line + "\nafter");
    EXPECT_EQ(!fs.empty(), c.heading) << c.line;
  }
}

TEST(MarkdownParser, NoHeadingFallsToWindows) {
  auto fs = parse_with_strategies(P("notes.md"), "just text\nno headings\n");
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].kind, FragmentKind::Chunk);
  EXPECT_EQ(spans(fs), (std::vector<Span>{{1, 3}}));
}

TEST(ConfigParser, Tables) {
  ConfigParser c;
  // A single header: the whole file, lines before the header included.
  auto one = c.parse(P("Cargo.toml"), "name = 1\n[package]\nx = 2\n");
  EXPECT_EQ(spans(one), (std::vector<Span>{{1, 4}}));
  EXPECT_EQ(*one[0].content, "name = 1\n[package]\nx = 2\n");
  // Two tables separated by blank lines; the key before the first is dropped.
  auto two = c.parse(P("a.toml"), "top = 1\n[a]\nx = 1\n\n\n[[b]]\ny = 2\n");
  EXPECT_EQ(spans(two), (std::vector<Span>{{2, 3}, {6, 7}}));
  EXPECT_EQ(*two[0].content, "[a]\nx = 1\n");
  EXPECT_EQ(two[0].kind, FragmentKind::Chunk);
  // An indented bracket is no header.
  EXPECT_EQ(spans(c.parse(P("a.toml"), "[a]\n  [b]\nz=1\n")), (std::vector<Span>{{1, 4}}));
  EXPECT_TRUE(c.parse(P("a.toml"), "\n\n").empty());
}

TEST(Strategies, SupportsByExtensionOfTheWholePath) {
  EXPECT_TRUE(MarkdownParser{}.supports("docs/README.MD", ""));
  EXPECT_TRUE(MarkdownParser{}.supports("a.mdx", ""));
  // The extension is whatever follows the last dot of the whole path, directories included: here
  // it is ".dir/file", which matches nothing.
  EXPECT_FALSE(MarkdownParser{}.supports("my.md.dir/file", ""));
  EXPECT_FALSE(ConfigParser{}.supports("conf.toml.d/file", ""));
  EXPECT_TRUE(ConfigParser{}.supports("x/Cargo.TOML", ""));
  EXPECT_EQ(lowercase_extension_of("a.d/file"), ".d/file");
  EXPECT_EQ(lowercase_extension_of("Makefile"), "");
}

TEST(Strategies, OrderAndFallThrough) {
  const auto& list = parser_strategies();
  ASSERT_EQ(list.size(), 4u);
  // A TOML file is no tree-sitter file: the config strategy cuts it.
  auto toml = parse_with_strategies(P("a.toml"), "[a]\nx=1\n[b]\ny=2\n");
  EXPECT_EQ(spans(toml), (std::vector<Span>{{1, 2}, {3, 4}}));
  // A blank file ends with no fragment at all.
  EXPECT_TRUE(parse_with_strategies(P("a.py"), "\n\n").empty());
  EXPECT_TRUE(parse_with_strategies(P("a.txt"), "").empty());
}

}  // namespace
}  // namespace vornask
