/*
 * Checks how shell text is turned into command names, and how those names and the script paths in
 * it become weighted edges between fragments or a list of related files. The build tests pass
 * fragments held in memory and mostly compare the complete edge table, so a surplus edge fails
 * them just as a lost one does. The discovery test passes paths only, so the changed scripts have
 * to exist in a temporary directory first. Edges come in pairs, the backward one at 0.35 of the
 * forward weight.
 */
#include "edges/semantic/shell.hpp"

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
using testing::make_symbol_fragment;
using Table = std::map<std::string, double>;

TEST(ShellCommandWords, SegmentsPrefixesAndComments) {
  // A semicolon and a pipe each open a new segment, and the shell keywords if and then are passed
  // over to reach the command behind them.
  EXPECT_EQ(shell::command_words("if deploy_app --fast; then notify | tee log\n"),
            (StringSet{"deploy_app", "notify", "tee"}));
  // The assignment and sudo are passed over as prefixes, and a path such as ./run.sh gives no
  // command word, so the set stays empty.
  EXPECT_TRUE(shell::command_words("FOO=1 sudo ./run.sh\n").empty());
  EXPECT_EQ(shell::command_words("foo() {\r\n  # deploy_app here\n"), (StringSet{"foo"}));
  // A # in the middle of a line does not end the scan: the semicolon after it still opens a
  // segment, so deploy_app counts.
  EXPECT_EQ(shell::command_words("echo done # then; deploy_app\n"), (StringSet{"echo", "deploy_app"}));
  // Prefixes can be stacked, and a command word may hold letters outside ASCII as well as colons,
  // dots and hyphens.
  EXPECT_EQ(shell::command_words("LANG=C env nohup größe:x.y-z arg\n"), (StringSet{"größe:x.y-z"}));
}

TEST(ShellBuild, NothingWithoutShellFiles) {
  const std::vector<Fragment> fs = {make_fragment("a.py", 1, 2, "source common.sh\n"),
                                    make_fragment("tools/gen", 1, 2, "#!/usr/bin/env python3\nsource common.sh\n"),
                                    make_fragment(".zshrc", 1, 1, "source common.sh\n"),
                                    make_fragment("lib/common.sh", 1, 1, "x=1\n")};
  // Only lib/common.sh is a shell file, and it references nothing.
  EXPECT_TRUE(ShellEdgeBuilder{}.build(fs, "").empty());
  // Without lib/common.sh no shell file is left: the Python shebang rules out tools/gen, and
  // .zshrc does not count as one.
  EXPECT_TRUE(ShellEdgeBuilder{}.build(std::vector<Fragment>(fs.begin(), fs.begin() + 3), "").empty());
}

TEST(ShellBuild, SourcesScriptsAndInterpreters) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    // tools/setup has no extension, so its shebang is what makes it a shell file.
    const std::vector<Fragment> fs = {
        make_fragment(p + "tools/setup", 1, 6,
                      "#!/bin/bash\nsource common.sh\nsource ./lib/other.sh\npython3 tools/gen.py\n"
                      "bash scripts/build.sh\nsource \"$DIR/lib/x.sh\"\n"),
        make_fragment(p + "lib/common.sh", 1, 1, "x=1\n"),
        make_fragment(p + "lib/other.sh", 1, 1, "y=1\n"),
        make_fragment(p + "tools/gen.py", 1, 1, "print(1)\n"),
        make_fragment(p + "scripts/build.sh", 1, 1, "make\n"),
        make_fragment(p + "lib/x.sh", 1, 1, "z=1\n"),
    };
    // A bare sourced name finds lib/common.sh from another directory and weighs 0.6; the paths
    // weigh 0.5, giving 0.5 * 0.35 = 0.175 backward. The source line with $DIR draws no edge to
    // lib/x.sh.
    const Table expected = {
        {"tools/setup:1 -> lib/common.sh:1", 0.6},   {"lib/common.sh:1 -> tools/setup:1", 0.21},
        {"tools/setup:1 -> lib/other.sh:1", 0.5},    {"lib/other.sh:1 -> tools/setup:1", 0.175},
        {"tools/setup:1 -> tools/gen.py:1", 0.5},    {"tools/gen.py:1 -> tools/setup:1", 0.175},
        {"tools/setup:1 -> scripts/build.sh:1", 0.5}, {"scripts/build.sh:1 -> tools/setup:1", 0.175},
    };
    EXPECT_EQ(edge_table(ShellEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(ShellBuild, InterpreterIsAWordOnItsOwnLine) {
  // "ssh", "push" and "zsh" end in "sh" but run no script; a line ending in
  // ".sh" does not take the next line's first word as its argument.
  const std::vector<Fragment> fs = {
      make_fragment("run.sh", 1, 5, "ssh host\ngit push origin\nzsh x\n./release.sh\nbash tools/lint.sh\n"),
      make_fragment("host", 1, 1, "a\n"),
      make_fragment("origin", 1, 1, "b\n"),
      make_fragment("x", 1, 1, "c\n"),
      make_fragment("bash", 1, 1, "d\n"),
      make_fragment("release.sh", 1, 1, "e\n"),
      make_fragment("tools/lint.sh", 1, 1, "f\n"),
  };
  // The files host, origin, x and bash are bait: a wrongly read argument would find one of them
  // and add a row here.
  const Table expected = {
      {"run.sh:1 -> release.sh:1", 0.5},    {"release.sh:1 -> run.sh:1", 0.175},
      {"run.sh:1 -> tools/lint.sh:1", 0.5}, {"tools/lint.sh:1 -> run.sh:1", 0.175},
  };
  EXPECT_EQ(edge_table(ShellEdgeBuilder{}.build(fs, "")), expected);
}

TEST(ShellBuild, TooManyFilesOfOneName) {
  std::vector<Fragment> fs = {make_fragment("main.sh", 1, 1, "source common.sh\n")};
  for (int i = 0; i < 9; ++i) fs.push_back(make_fragment("d" + std::to_string(i) + "/common.sh", 1, 1, "x\n"));
  // Nine files share the name, one more than the limit, so the reference is dropped entirely
  // instead of linking to some of them.
  EXPECT_TRUE(ShellEdgeBuilder{}.build(fs, "").empty());
  fs.pop_back();
  // With eight left, each gets a forward and a backward edge: 8 * 2 = 16.
  EXPECT_EQ(ShellEdgeBuilder{}.build(fs, "").size(), 16u);
}

TEST(ShellBuild, CallsInTheFileAndInSourcedFiles) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    const std::vector<Fragment> fs = {
        make_fragment(p + "run.sh", 1, 3, "source \"$HOME/x/util.sh\"\ndeploy_app --fast\nlocal_step\n"),
        make_symbol_fragment(p + "run.sh", 5, 7, "local_step() {\n  local_step\n}\n", FragmentKind::Function,
                             "local_step"),
        make_symbol_fragment(p + "lib/util.sh", 1, 3, "deploy_app() {\n  echo\n}\n", FragmentKind::Function,
                             "deploy_app"),
        make_symbol_fragment(p + "lib/Util.sh", 1, 3, "deploy_app() {\n}\n", FragmentKind::Function, "deploy_app"),
        make_fragment(p + "other.sh", 1, 1, "deploy_app\n"),
    };
    // The sourced path holds a variable, yet its last component util.sh still opens that file to
    // calls. Case matters there, so lib/Util.sh stays out, and other.sh gets nothing because it
    // sources no file. The call of local_step inside its own fragment makes no self edge.
    const Table expected = {
        {"run.sh:1 -> run.sh:5", 0.55},      {"run.sh:5 -> run.sh:1", 0.1925},
        {"run.sh:1 -> lib/util.sh:1", 0.55}, {"lib/util.sh:1 -> run.sh:1", 0.1925},
    };
    EXPECT_EQ(edge_table(ShellEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(ShellDiscovery, ScriptsItRunsAndSources) {
  testing::TempDir dir;
  dir.write("build.sh", "./scripts/release.sh\nbash tools/lint.sh\n");
  dir.write("tools/setup", "#!/bin/sh\n. ./common.sh\n");
  dir.write("notes.txt", "bash tools/lint.sh\n");
  const std::vector<std::string> candidates = {"tools/lint.sh", "scripts/release.sh", "other/lint.sh",
                                               "lib/common.sh", "x.sh"};
  ShellEdgeBuilder b;
  // The result follows candidate order, not the order of the commands. other/lint.sh comes along
  // because it shares its base name with tools/lint.sh.
  EXPECT_EQ(b.discover_related_files({"build.sh"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"tools/lint.sh", "scripts/release.sh", "other/lint.sh"}));
  EXPECT_EQ(b.discover_related_files({"tools/setup"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"lib/common.sh"}));
  // The text holds a valid bash command, but notes.txt is no shell file, so the command is not
  // followed.
  EXPECT_TRUE(b.discover_related_files({"notes.txt"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
