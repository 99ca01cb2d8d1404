#include "impact/definition_shape.hpp"

#include <gtest/gtest.h>

#include "bindings/js_py_bindings.hpp"
#include "impact/report_fixtures.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fragment_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::caller;
using testing::make_fragment;

TEST(DefinitionShape, LineRanges) {
  EXPECT_EQ(parse_line_range("10-40"), (std::pair<std::uint32_t, std::uint32_t>{10, 40}));
  EXPECT_EQ(parse_line_range("+3-+4"), (std::pair<std::uint32_t, std::uint32_t>{3, 4}));
  for (const char* bad : {"10", "-", "+-1", "a-b", "1-4294967296", "1-2-3", ""})
    EXPECT_FALSE(parse_line_range(bad)) << bad;
}

TEST(DefinitionShape, MergeCallers) {
  ImpactCaller a = caller("a.py", "10-40", 0.5, CallerEvidence::Resolved, "run[T]");
  a.sites = {30};
  a.relation = CallerRelation::Reference;
  ImpactCaller b = caller("a.py", "15-50", 0.75, CallerEvidence::Resolved, "run");
  b.sites = {12, 30};
  b.tested_by = "tests/test_a.py";
  ImpactCaller other = caller("a.py", "7-7", 0.1, CallerEvidence::Candidate, "run");
  ImpactCaller odd = caller("a.py", "x", 0.2, CallerEvidence::Resolved, "run");
  auto merged = merge_callers({a, b, other, odd});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].lines, "10-50");  // "x" is no range: the lines merged so far stay
  EXPECT_EQ(*merged[0].symbol, "run");
  EXPECT_EQ(merged[0].sites, (std::vector<std::uint32_t>{12, 30}));
  EXPECT_DOUBLE_EQ(merged[0].weight, 0.75);
  EXPECT_EQ(merged[0].relation, CallerRelation::Call);  // one of them was a call
  EXPECT_EQ(merged[0].tested_by, "tests/test_a.py");
  EXPECT_EQ(merged[1].sites, (std::vector<std::uint32_t>{7}));  // a site from its own lines

  auto spans = merge_callers({caller("b.py", "10-20"), caller("b.py", "15-40")});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].lines, "10-40");
  EXPECT_EQ(spans[0].sites, (std::vector<std::uint32_t>{10, 15}));
}

TEST(DefinitionShape, SignatureTextAndIndentation) {
  EXPECT_EQ(signature_text("@app.get('/')\n@cached\nfunction run(a) {\n  return a;\n}\n"), "function run(a) {");
  EXPECT_EQ(signature_text("def run(\n    a,\n    b,\n):\n    return a\n"), "def run(\n    a,\n    b,\n):");
  EXPECT_EQ(signature_text("const run = (a) => {\n  a;\n};\n"), "const run = (a) =>");
  EXPECT_EQ(signature_text("@only\n"), "");
  EXPECT_EQ(skip_decorator_lines("  @d\n\n  def f(): pass\n"), "  def f(): pass\n");
  EXPECT_EQ(code_indentation("    @d\n    def f():\n"), 4u);
  EXPECT_EQ(code_indentation("\n\n"), 0u);
}

TEST(DefinitionShape, EnclosingContainerAndMembers) {
  Fragment cls = make_fragment({"/r/a.py", 1, 1, 1, FragmentKind::Class, "Box", "class Box:\n", {}});
  Fragment method = make_fragment({"/r/a.py", 2, 3, 1, FragmentKind::Function, "grow", "    def grow(self):\n        pass\n", {}});
  Fragment top = make_fragment({"/r/a.py", 5, 6, 1, FragmentKind::Function, "free", "def free():\n    pass\n", {}});
  Fragment st = make_fragment({"/r/b.rs", 1, 9, 1, FragmentKind::Impl, "P", "impl P {\n", {}});
  Fragment inner = make_fragment({"/r/b.rs", 2, 4, 1, FragmentKind::Function, "new", "fn new() {}\n", {}});
  Fragment ext = make_fragment({"/r/c.kt", 1, 1, 1, FragmentKind::Function, "twice", "fun Int.twice() = this * 2\n", {}});
  std::vector<const Fragment*> file_a = {&cls, &method, &top};
  EXPECT_EQ(enclosing_container(method, file_a), &cls);  // the class fragment holds only its line
  EXPECT_EQ(enclosing_container(top, file_a), nullptr);
  EXPECT_TRUE(is_member_definition(method, file_a));
  EXPECT_FALSE(is_member_definition(top, file_a));
  std::vector<const Fragment*> file_b = {&st, &inner};
  EXPECT_EQ(enclosing_container(inner, file_b), nullptr);  // an impl block is no container
  EXPECT_TRUE(is_member_definition(inner, file_b));
  std::vector<const Fragment*> file_c = {&ext};
  EXPECT_TRUE(is_member_definition(ext, file_c));
  EXPECT_FALSE(is_member_definition(ext, {}));
}

TEST(DefinitionShape, InTheDiff) {
  PreparedRun run;
  run.root = "/r";
  DiffFileHunks h;
  h.path = "a.py";
  run.diff_files = {h};
  StringSet changed_paths = {"a.py"};
  StringMap<std::vector<LineRange>> ranges = {{"a.py", {{21, 20}}}};  // a deletion after line 20
  DiffContext diff{run, changed_paths, ranges};
  EXPECT_TRUE(fragment_in_diff(diff, fragment_id("/r/a.py", 15, 25)));
  EXPECT_FALSE(fragment_in_diff(diff, fragment_id("/r/a.py", 21, 30)));
  EXPECT_FALSE(fragment_in_diff(diff, fragment_id("/r/b.py", 1, 30)));

  run.changed_ids = {fragment_id("/r/a.py", 40, 50)};
  FragmentIdSet adjacent = {fragment_id("/r/a.py", 40, 50)};
  EXPECT_TRUE(fragment_changed_or_in_diff(diff, {}, true, fragment_id("/r/a.py", 40, 50)));
  EXPECT_FALSE(fragment_changed_or_in_diff(diff, adjacent, true, fragment_id("/r/a.py", 40, 50)));
  EXPECT_FALSE(fragment_changed_or_in_diff(diff, adjacent, false, fragment_id("/r/a.py", 40, 50)));

  run.diff_files.clear();  // a symbol run: the changed paths decide
  EXPECT_TRUE(fragment_in_diff(diff, fragment_id("/r/a.py", 100, 120)));
}

TEST(DefinitionShape, ImportsOfANameFromAFile) {
  testing::TempDir dir;
  dir.write("src/lib/io.ts", "export function save() {}\n");
  dir.write("src/lib/other.ts", "export function save() {}\n");
  dir.write("src/app.ts", "import { save as store } from './lib/io';\nimport * as other from './lib/other';\n");
  dir.write("src/star.ts", "export * from './lib/io';\n");
  dir.write("pkg/models.py", "def save(): pass\n");
  dir.write("pkg/views.py", "from .models import save\n");
  StringSet known = {"src/lib/io.ts", "src/lib/other.ts", "src/app.ts", "src/star.ts", "pkg/models.py",
                     "pkg/views.py", "pkg/__init__.py"};
  JsPyBindings ctx(dir.path(), nullptr, known, {});
  // A named import counts by its imported name, whatever its local name.
  EXPECT_TRUE(imports_name_from_file(ctx, "src/app.ts", "store(x)", "save", "src/lib/io.ts"));
  EXPECT_FALSE(imports_name_from_file(ctx, "src/app.ts", "store(x)", "load", "src/lib/io.ts"));
  // A namespace import counts only where the line writes it before the name.
  EXPECT_TRUE(imports_name_from_file(ctx, "src/app.ts", "other.save(x)", "save", "src/lib/other.ts"));
  EXPECT_FALSE(imports_name_from_file(ctx, "src/app.ts", "save(x)", "save", "src/lib/other.ts"));
  EXPECT_TRUE(imports_name_from_file(ctx, "src/star.ts", "", "anything", "src/lib/io.ts"));
  EXPECT_TRUE(imports_name_from_file(ctx, "pkg/views.py", "save()", "save", "pkg/models.py"));
  EXPECT_FALSE(imports_name_from_file(ctx, "pkg/views.py", "save()", "save", "src/lib/io.ts"));
}

TEST(DefinitionShape, ModuleQualifiedNames) {
  EXPECT_TRUE(names_module_qualified("parse", "let x = parser::parse(s);", "src/parser.rs"));
  EXPECT_FALSE(names_module_qualified("parse", "let x = parser::parse(s);", "src/lexer.rs"));
  EXPECT_TRUE(names_module_qualified("parse", "parser.parse(s)", "lib/parser.rb"));
}

}  // namespace
}  // namespace vornask
