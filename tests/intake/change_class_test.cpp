#include "intake/change_class.hpp"

#include <gtest/gtest.h>

#include "run/resource.hpp"
#include "support/governor_fixtures.hpp"

#include <string>
#include <vector>

namespace vornask {
namespace {

DiffFileHunks run(const std::string& path, std::vector<std::string> removed, std::vector<std::string> added,
                  std::optional<std::string> leading = std::nullopt, std::optional<std::string> trailing = std::nullopt) {
  DiffFileHunks r;
  r.path = path;
  r.removed_count = static_cast<std::uint32_t>(removed.size());
  r.added_count = static_cast<std::uint32_t>(added.size());
  r.removed_lines = std::move(removed);
  r.added_lines = std::move(added);
  r.leading_context = std::move(leading);
  r.trailing_context = std::move(trailing);
  return r;
}

TEST(ParseDiffHunks, RunsWithContextAndStarts) {
  const std::string patch =
      "diff --git a/x.py b/x.py\n"
      "index 1..2 100644\n"
      "--- a/x.py\n"
      "+++ b/x.py\n"
      "@@ -10,3 +10,4 @@ def f():\n"
      " ctx1\n"
      "-old\n"
      "+new1\n"
      "+new2\n"
      " ctx2\n"
      "@@ -20,2 +21,3 @@\n"
      " a\n"
      "+ins\n"
      " b\n"
      "-gone\n"
      "\\ No newline at end of file\n";
  auto runs = parse_diff_hunks(patch);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (DiffFileHunks{"x.py", {"old"}, {"new1", "new2"}, "ctx1", "ctx2", 11, 1, 11, 2}));
  // A pure insertion: the old start is the line after which it stands.
  EXPECT_EQ(runs[1], (DiffFileHunks{"x.py", {}, {"ins"}, "a", "b", 20, 0, 22, 1}));
  // The separating context line is the second run's leading context; the
  // run at the end has no trailing context. A pure deletion's new start is
  // the new line before the removed block.
  EXPECT_EQ(runs[2], (DiffFileHunks{"x.py", {"gone"}, {}, "b", std::nullopt, 22, 1, 23, 0}));
}

TEST(ParseDiffHunks, PathsAndOddLines) {
  const std::string patch =
      "diff --git a/src/x.go b/src/x.go\nnew file mode 100644\n--- /dev/null\n+++ b/src/x.go\n@@ -0,0 +1 @@\n+package x\n"
      "diff --git a/old.txt b/old.txt\n--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n--- not a header\n"
      "diff --git a/q b/q\n--- \"a/caf\\303\\251.txt\"\n+++ \"b/caf\\303\\251.txt\"\n@@ -x +1 @@\n@@ -1 +1 @@\n-a\n+b\n";
  auto runs = parse_diff_hunks(patch);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].path, "src/x.go");
  EXPECT_EQ(runs[0].added_lines, (std::vector<std::string>{"package x"}));
  EXPECT_EQ(runs[1].path, "old.txt");
  EXPECT_EQ(runs[1].removed_lines, (std::vector<std::string>{"-- not a header"}));
  EXPECT_EQ(runs[2].path, "caf\xC3\xA9.txt");
  EXPECT_FALSE(runs[2].leading_context);
  EXPECT_TRUE(parse_diff_hunks("").empty());
  EXPECT_TRUE(parse_diff_hunks("just text\nmore\n").empty());
}

TEST(HunkFields, CountFieldAndHeaderPath) {
  EXPECT_EQ(is_hunk_count_field("12,3"), 12u);
  EXPECT_EQ(is_hunk_count_field("+7"), 7u);
  EXPECT_EQ(is_hunk_count_field("-1"), std::nullopt);
  EXPECT_EQ(is_hunk_count_field(""), std::nullopt);
  EXPECT_EQ(is_hunk_count_field("99999999999"), std::nullopt);
  EXPECT_EQ(diff_header_path("b/a.txt\t2024-01-01", "b/"), "a.txt");
  EXPECT_EQ(diff_header_path("/dev/null", "a/"), std::nullopt);
  EXPECT_EQ(diff_header_path("other", "a/"), "other");
}

struct CosmeticCase {
  const char* name;
  DiffFileHunks run;
  bool cosmetic;
};

TEST(ClassifyFileChange, CosmeticTable) {
  const CosmeticCase cases[] = {
      {"go comment and spacing", run("a.go", {"x := f(a, b) // old"}, {"x := f(a,b)"}), true},
      {"no extension keeps the comment", run("Rakefile2", {"x := f(a, b) // old"}, {"x := f(a,b)"}), false},
      {"python import swap", run("a.py", {"import a", "import b"}, {"import b", "import a"}), true},
      {"python names in one import", run("a.py", {"from m import b, a"}, {"from m import a, b"}), true},
      {"python added name", run("a.py", {"from m import b, a"}, {"from m import a, b, c"}), false},
      {"ts import quotes and order", run("a.ts", {"import { b, a } from 'x'"}, {"import {a, b} from \"x\";"}), true},
      {"python one-tuple", run("a.py", {"y = (a,)"}, {"y = (a)"}), false},
      {"python call trailing comma", run("a.py", {"f(a,)"}, {"f(a)"}), true},
      {"js array trailing comma", run("a.js", {"x = [1, 2,]"}, {"x = [1, 2]"}), true},
      {"python reindent", run("a.py", {"if x:", "  y()", "  z()"}, {"if x:", "    y()", "    z()"}), true},
      {"python moved out of block", run("a.py", {"if x:", "  y()", "  z()"}, {"if x:", "    y()", "z()"}), false},
      {"js indentation never matters", run("a.js", {"if (x) {", "y();", "}"}, {"if (x) {", "      y();", "}"}), true},
      {"python docstring added", run("a.py", {}, {"    \"\"\"Explains f.", "    more.", "    \"\"\""}, "def f(x):"), true},
      {"python one-line docstring", run("a.py", {"    '''old'''"}, {"    '''new text'''"}, "def f(x):"), true},
      {"docstring without header", run("a.py", {}, {"\"\"\"text\"\"\""}, "x = 1"), false},
      {"sh hash after dollar", run("a.sh", {"echo $#"}, {"echo $"}), false},
      {"sh trailing comment", run("a.sh", {"echo x # note"}, {"echo x"}), true},
      {"ts continuation marker", run("a.ts", {"a", "(b)"}, {"a;", "(b)"}), false},
      {"both sides only comments", run("a.c", {"// one"}, {"/* two", " three */"}), true},
      {"both sides empty", run("a.c", {}, {}), true},
      {"unterminated string", run("a.py", {"x = 'abc"}, {"x = \"abc"}), true},
      {"single vs double quotes", run("a.py", {"x = 'a'"}, {"x = \"a\""}), true},
      {"semicolons", run("a.java", {"f();"}, {"f()"}), true},
      {"real edit", run("a.py", {"x = 1"}, {"x = 2"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_file_change(c.run), c.cosmetic) << c.name;
}

TEST(ClassifyFileChange, BoundedBySizeAndStoppedByTheGovernor) {
  // A reindent is layout only, however long, while it fits the size limit.
  std::vector<std::string> before, after;
  for (int i = 0; i < 10000; ++i) {
    before.push_back("x_" + std::to_string(i) + " = f(a, b)");
    after.push_back("x_" + std::to_string(i) + " = f(a,b)");
  }
  const DiffFileHunks reindent = run("a.go", before, after);
  std::uint64_t bytes = 0;
  for (const auto& l : before) bytes += l.size() + 1;
  for (const auto& l : after) bytes += l.size() + 1;
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_changed_file_bytes = bytes;
  {
    GovernorScope scope(new_resource_governor(limits, UNLIMITED));
    EXPECT_TRUE(classify_file_change(reindent));
  }
  // One byte less: not compared, a content change, and the file is named.
  limits.max_changed_file_bytes = bytes - 1;
  auto small = new_resource_governor(limits, UNLIMITED);
  {
    GovernorScope scope(small);
    EXPECT_FALSE(classify_file_change(reindent));
  }
  EXPECT_EQ(limit_snapshot(*small), (std::vector<LimitedFile>{{"a.go", LimitReason::FileTooLarge}}));
  // A run that must stop leaves long sides unread: no layout verdict from half a comparison.
  GovernorHandle stopped = testing::cancelled_governor();
  {
    GovernorScope scope(stopped);
    EXPECT_FALSE(classify_file_change(reindent));
    EXPECT_TRUE(classify_file_change(run("a.go", {"x := f(a, b) // old"}, {"x := f(a,b)"})));
  }
  EXPECT_TRUE(stopped->has_reason(LimitReason::Cancelled));
}

TEST(SyntaxFlags, ByExtension) {
  auto py = syntax_flags_for_path("src/a.PY");
  EXPECT_TRUE(py.hash_comments && py.hash_anywhere && py.python && py.significant_indent && !py.slash_comments);
  auto ts = syntax_flags_for_path("a.tsx");
  EXPECT_TRUE(ts.slash_comments && ts.javascript && !ts.hash_comments);
  auto yml = syntax_flags_for_path("ci.yml");
  EXPECT_TRUE(yml.hash_comments && !yml.hash_anywhere && yml.significant_indent);
  auto none = syntax_flags_for_path(".bashrc");
  EXPECT_FALSE(none.hash_comments || none.slash_comments || none.significant_indent);
}

ChangedHunk hunk(const std::string& path, std::uint32_t old_count, std::uint32_t new_count) {
  ChangedHunk h;
  h.path = std::make_shared<const std::string>(path);
  h.old_start = 1;
  h.old_count = old_count;
  h.new_start = 1;
  h.new_count = new_count;
  return h;
}

Fragment fragment(const std::string& path, std::uint32_t start, const std::string& content) {
  Fragment f;
  f.id = fragment_id(path, start, start);
  f.content = make_shared_str(content);
  return f;
}

TEST(ClassifyChange, Table) {
  const std::string root = "/r";
  struct Case {
    const char* name;
    std::vector<ChangedHunk> hunks;
    std::vector<DiffFileHunks> runs;
    std::vector<Fragment> fragments;
    ChangeClass expected;
    std::string_view reason;
  };
  const std::string f = "/r/src/a.py";
  const Case cases[] = {
      {"no hunks", {}, {}, {}, ChangeClass::Unknown, "no hunks"},
      {"generated header wins", {}, {}, {fragment(f, 1, "# @generated\nx = 1\n")}, ChangeClass::Generated,
       "generated-file header"},
      {"layout", {hunk(f, 20, 20)}, {run("src/a.py", {"if x:", "  y()"}, {"if x:", "    y()"})}, {},
       ChangeClass::Layout, "whitespace, comments, quotes or import order only"},
      {"content", {hunk(f, 1, 1), hunk(f, 3, 1)}, {run("src/a.py", {"a = 1"}, {"a = 2"})}, {},
       ChangeClass::Content, "multi-line hunks"},
      {"no diff text", {hunk(f, 1, 1)}, {}, {}, ChangeClass::Unknown, "single-line hunks, no diff text"},
      {"version edit", {hunk(f, 1, 1)}, {run("src/a.py", {"version = 1.2.3"}, {"version = 1.2.4"})}, {},
       ChangeClass::Mechanical, "single-line version/tag/digest edits"},
      {"digest edit", {hunk(f, 1, 1)},
       {run("src/a.py", {"  x: sha256:" + std::string(64, 'a')}, {"  x: sha256:" + std::string(64, 'B')})}, {},
       ChangeClass::Mechanical, "single-line version/tag/digest edits"},
      {"commit id", {hunk(f, 1, 1)},
       {run("src/a.py", {std::string(40, 'a')}, {std::string(40, 'b')})}, {}, ChangeClass::Mechanical,
       "single-line version/tag/digest edits"},
      {"removed line must match too", {hunk(f, 1, 1)}, {run("src/a.py", {"version: 1.0.0"}, {"name: x"})}, {},
       ChangeClass::Unknown, "single-line hunks"},
      {"inserted image line", {hunk(f, 0, 1)}, {run("src/a.py", {}, {"image: nginx"})}, {},
       ChangeClass::Mechanical, "single-line version/tag/digest edits"},
      {"inserted code line", {hunk(f, 0, 1)}, {run("src/a.py", {}, {"call()"})}, {}, ChangeClass::Unknown,
       "single-line hunks"},
  };
  for (const auto& c : cases) {
    auto out = classify_change(root, {f}, c.hunks, c.runs, c.fragments);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].path, "src/a.py") << c.name;
    EXPECT_EQ(out[0].change_class, c.expected) << c.name;
    EXPECT_EQ(out[0].reason, c.reason) << c.name;
  }
}

TEST(ClassifyChange, OrderDuplicatesAndRootAboveGenerated) {
  const std::string root = "/work/generated/repo";
  const std::string a = root + "/a.py", b = root + "/b.py";
  auto out = classify_change(root, {a, b, a}, {hunk(a, 3, 3)}, {}, {fragment(a, 1, "x = 1\n")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].path, "a.py");
  // The directory above the root does not make the file generated.
  EXPECT_EQ(out[0].change_class, ChangeClass::Content);
  EXPECT_EQ(out[1].change_class, ChangeClass::Unknown);
  EXPECT_EQ(out[2].change_class, ChangeClass::Content);
  EXPECT_EQ(change_class_name(ChangeClass::Layout), "layout");
  EXPECT_EQ(change_class_name(ChangeClass::Mechanical), "mechanical");
}

}  // namespace
}  // namespace vornask
