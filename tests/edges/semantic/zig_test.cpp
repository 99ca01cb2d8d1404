/*
 * Pins down how Zig source text becomes weighted edges between fragments. The text scanners are
 * checked alone first, then a ZigEdgeBuilder is fed in-memory fragments and its edges are read
 * back. Last, files in a temporary directory are used to ask the builder which candidates the
 * changed files import.
 */
#include "edges/semantic/zig.hpp"

#include <gtest/gtest.h>

#include "support/edge_fixtures.hpp"
#include "support/language_edges.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::edge_table;
using testing::kPathForms;
using testing::kTestRoot;
using testing::make_fragment;
using Table = std::map<std::string, double>;

TEST(ZigNames, DeclarationsAndImports) {
  // The error set, the extern struct, the export fn and the inline fn are absent from the expected
  // set, while the indented local is in it: indentation does not hide a declaration.
  EXPECT_EQ(zig::declarations("pub const Allocator = struct {\nconst Color = enum(u8) {\npub const Node = packed struct {\n"
                              "const Err = error{Oops};\nconst T = extern struct {\npub fn parse(a: u8) void {\n"
                              "export fn ex() void {}\ninline fn inl() void {}\n  fn local() void {}\n"),
            (StringSet{"Allocator", "Color", "Node", "parse", "local"}));
  EXPECT_EQ(zig::import_targets("const std = @import(\"std\");\nconst u = @import ( 'utils.zig' );\n"),
            (StringSet{"std", "utils.zig"}));
}

TEST(ZigBuild, NothingWithoutZigFiles) {
  // The text holds a well-formed @import, so it is the .zon extension that must keep the builder
  // from making edges.
  EXPECT_TRUE(ZigEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("a.zon", 1, 1, "@import(\"x.zig\")\n")}, "")
                  .empty());
}

TEST(ZigBuild, TypesCallsAndImports) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    // main.zig calls parse and reaches both files that declare it, but own.zig has a parse of its
    // own and gets no edge to parse.ZIG. The import of ../core/alloc.zig does not match
    // src/alloc.zig: that edge stays at the type weight 0.6, not the import weight 0.65.
    const std::vector<Fragment> fs = {
        make_fragment(p + "src/alloc.zig", 1, 1, "pub const Allocator = struct {\n};\n"),
        make_fragment(p + "src/parse.ZIG", 1, 1, "pub fn parse(input: []const u8) !Ast {\n}\n"),
        make_fragment(p + "src/main.zig", 1, 4,
                      "const u = @import(\"utils.zig\");\nconst a: Allocator = undefined;\n_ = parse(text);\n"
                      "if (x) {} while (i < n) {}\nconst z = @import(\"../core/alloc.zig\");\n"),
        make_fragment(p + "src/caps.zig", 1, 1, "const p = Parse;\n"),
        make_fragment(p + "src/own.zig", 1, 2, "fn parse() void {}\n_ = parse(x);\n"),
        make_fragment(p + "lib/utils.zig", 1, 1, "const q = 1;\n"),
        make_fragment(p + "src/kw.zig", 1, 1, "const Color = enum(u8) {};\nconst Ext = extern struct {};\n"),
        make_fragment(p + "src/color.zig", 1, 1, "var c: Color = .red; var t: Ext = undefined;\n"),
    };
    // The whole table is compared, so an extra edge fails too. A reverse edge weighs 0.4 of its
    // forward one: 0.65 * 0.4 = 0.26.
    const Table expected = {
        {"src/main.zig:1 -> src/alloc.zig:1", 0.6},
        {"src/alloc.zig:1 -> src/main.zig:1", 0.24},
        {"src/main.zig:1 -> src/parse.ZIG:1", 0.55},
        {"src/parse.ZIG:1 -> src/main.zig:1", 0.22000000000000003},
        {"src/main.zig:1 -> src/own.zig:1", 0.55},
        {"src/own.zig:1 -> src/main.zig:1", 0.22000000000000003},
        {"src/main.zig:1 -> lib/utils.zig:1", 0.65},
        {"lib/utils.zig:1 -> src/main.zig:1", 0.26},
        // A capitalised word meets "fn parse" as a type reference.
        {"src/caps.zig:1 -> src/parse.ZIG:1", 0.6},
        {"src/parse.ZIG:1 -> src/caps.zig:1", 0.24},
        {"src/caps.zig:1 -> src/own.zig:1", 0.6},
        {"src/own.zig:1 -> src/caps.zig:1", 0.24},
        // enum(u8) declares Color; an extern struct declares nothing.
        {"src/color.zig:1 -> src/kw.zig:1", 0.6},
        {"src/kw.zig:1 -> src/color.zig:1", 0.24},
    };
    EXPECT_EQ(edge_table(ZigEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(ZigDiscovery, ImportTargets) {
  testing::TempDir dir;
  dir.write("src/a.zig", "const u = @import(\"utils.zig\");\n");
  dir.write("src/b.zig", "const u = @import(\"utils.zig\");\nconst std = @import(\"std\");\n");
  const std::vector<std::string> candidates = {"lib/utils.zig", "src/other.zig"};
  // Both changed files import utils.zig, yet the candidate is listed once.
  EXPECT_EQ(ZigEdgeBuilder{}.discover_related_files({"src/a.zig", "src/b.zig"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"lib/utils.zig"}));
}

}  // namespace
}  // namespace vornask
