/*
 * Pins how Elixir modules and functions are linked. Directives and definitions are first read as
 * names, then turned into weighted edges, and finally matched against candidate files. A directive
 * weighs more than a plain mention of a module or a call, which gives 0.5. The way back gets 0.4
 * of the way out unless a stronger link already runs that way.
 */
#include "edges/semantic/elixir.hpp"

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

TEST(ElixirNames, DirectivesAndDefinitions) {
  // A directive must begin its line, so the alias after "x = 1;" is not read. The brace form stops
  // at the brace and leaves "MyApp." with its dot.
  EXPECT_EQ(elixir::module_refs("alias MyApp.Repo\nimport Ecto.Query\n  use GenServer\nrequire Logger\n"
                                "@behaviour MyApp.Worker\nx = 1; alias Foo\nalias MyApp.{Repo, User}\n"),
            (StringSet{"MyApp.Repo", "Ecto.Query", "GenServer", "Logger", "MyApp.Worker", "MyApp."}));
  // Private functions, macros and guards count too; a name starting with a capital does not.
  EXPECT_EQ(elixir::def_names("def run(x)\n  defp helper(y)\ndefmacro m\ndefguard is_ok(x)\ndef Bad\n"),
            (StringSet{"run", "helper", "m", "is_ok"}));
}

TEST(ElixirBuild, NothingWithoutElixirFiles) {
  EXPECT_TRUE(ElixirEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("a.erl", 1, 1, "alias A.B\n")}, "").empty());
}

TEST(ElixirBuild, DirectiveWeights) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    // b.exs both uses the module and names it as its behaviour and gets 0.55, while c.ex, which
    // just uses it, gets 0.65. The behaviour weight therefore replaces the other one here; the
    // stronger does not win.
    const std::vector<Fragment> fs = {
        make_fragment(p + "lib/repo.ex", 1, 1, "defmodule MyApp.Repo do\nend\n"),
        make_fragment(p + "lib/worker.EX", 1, 1, "defmodule MyApp.Worker do\nend\n"),
        make_fragment(p + "lib/other_repo.ex", 1, 1, "defmodule Other.Repo do\nend\n"),
        make_fragment(p + "lib/a.ex", 1, 2, "alias MyApp.Repo\n@behaviour MyApp.Worker\n"),
        make_fragment(p + "lib/b.exs", 1, 2, "use MyApp.Worker\n@behaviour MyApp.Worker\n"),
        make_fragment(p + "lib/c.ex", 1, 1, "use MyApp.Worker\n"),
    };
    const Table expected = {
        {"lib/a.ex:1 -> lib/repo.ex:1", 0.6},
        {"lib/repo.ex:1 -> lib/a.ex:1", 0.24},
        // The last segment reaches a module of another namespace too.
        {"lib/a.ex:1 -> lib/other_repo.ex:1", 0.6},
        {"lib/other_repo.ex:1 -> lib/a.ex:1", 0.24},
        {"lib/a.ex:1 -> lib/worker.EX:1", 0.55},
        {"lib/worker.EX:1 -> lib/a.ex:1", 0.22000000000000003},
        {"lib/b.exs:1 -> lib/worker.EX:1", 0.55},
        {"lib/worker.EX:1 -> lib/b.exs:1", 0.22000000000000003},
        // Each definition mentions its own qualified name: two modules ending
        // in Repo reach each other.
        {"lib/repo.ex:1 -> lib/other_repo.ex:1", 0.5},
        {"lib/other_repo.ex:1 -> lib/repo.ex:1", 0.5},
        {"lib/c.ex:1 -> lib/worker.EX:1", 0.65},
        {"lib/worker.EX:1 -> lib/c.ex:1", 0.26},
    };
    EXPECT_EQ(edge_table(ElixirEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(ElixirBuild, QualifiedNamesAndFunctions) {
  // The brace alias yields no usable directive name, so User is reached as a mention at 0.5 and
  // not at the alias weight 0.6. run(1) reaches both files that define run. own.ex defines run
  // itself, so its own run(2) does not lead to accounts.ex.
  const std::vector<Fragment> fs = {
      make_fragment("lib/accounts.ex", 1, 2, "defmodule MyApp.Accounts do\n  def run(x), do: x\nend\n"),
      make_fragment("lib/user.ex", 1, 1, "defmodule User do\nend\n"),
      make_fragment("lib/web.ex", 1, 3, "alias MyApp.{Repo, User}\nMyApp.Accounts.get_user(id)\nrun(1)\n"),
      make_fragment("lib/own.ex", 1, 2, "defp run(y), do: y\nrun(2)\n"),
  };
  const Table expected = {
      {"lib/web.ex:1 -> lib/accounts.ex:1", 0.5}, {"lib/accounts.ex:1 -> lib/web.ex:1", 0.2},
      {"lib/web.ex:1 -> lib/user.ex:1", 0.5},     {"lib/user.ex:1 -> lib/web.ex:1", 0.2},
      {"lib/web.ex:1 -> lib/own.ex:1", 0.5},      {"lib/own.ex:1 -> lib/web.ex:1", 0.2},
  };
  EXPECT_EQ(edge_table(ElixirEdgeBuilder{}.build(fs, "")), expected);
}

TEST(ElixirDiscovery, DirectiveNames) {
  testing::TempDir dir;
  dir.write("test/a_test.exs", "import Foo.Bar\nFoo.Baz.x()\n");
  dir.write("test/b_test.exs", "import Foo.Bar\n");
  const std::vector<std::string> candidates = {"lib/foo.bar.ex", "lib/foo/baz.ex", "lib/bar.ex"};
  // Discovery uses directives alone: the call Foo.Baz.x() does not bring in lib/foo/baz.ex.
  // Foo.Bar must match as a whole name, so lib/bar.ex stays out, and two changed files naming it
  // give one entry.
  EXPECT_EQ(ElixirEdgeBuilder{}.discover_related_files({"test/a_test.exs", "test/b_test.exs"}, candidates, dir.path(),
                                                       nullptr),
            (std::vector<std::string>{"lib/foo.bar.ex"}));
}

}  // namespace
}  // namespace vornask
