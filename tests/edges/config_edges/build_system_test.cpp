/*
 * Checks the build-system edges from names up to links. Small tables fix which paths count as
 * build files and which file names are read out of their text; later tests feed fragments through
 * the builder and compare edge weights, and the last one runs discovery against a Makefile on
 * disk. Weights are compared exactly, so a change in the arithmetic shows up as a failure.
 */
#include "edges/config_edges/build_system.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

TEST(BuildFiles, Recognition) {
  // Columns are path, build file, CMake file. Each CMake row is a build file too. Make extensions
  // match in either case (rules.MK), but cmakelists.txt in lower case is rejected.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"GNUmakefile", true, false},    {"src/Makefile", true, false},    {"rules.MK", true, false},
      {"common.mak", true, false},     {"config.make", true, false},     {"Makefile.am", false, false},
      {"makefile.in", false, false},   {"CMakeLists.txt", true, true},   {"cmake/FindFoo.cmake", true, true},
      {"cmakelists.txt", false, false}, {"src/..", false, false},
  };
  for (auto [path, build, cmake] : cases) {
    EXPECT_EQ(build_system::is_build_file(path), build) << path;
    EXPECT_EQ(build_system::is_cmake_file(path), cmake) << path;
  }
}

TEST(BuildFiles, References) {
  // A name with a variable in it is dropped, and so is an include line that starts with a space or
  // tab. Recipe sources lose their directory (src/main.c gives main.c), while CMake includes keep
  // theirs. The prerequisite util.h, the object file and main.cs give nothing.
  const std::tuple<const char*, const char*, StringSet> cases[] = {
      {"Makefile", "include $(ROOT)/x.mk common.mk rules.mk\n-include deps.d\n include indented.mk\n", {"common.mk", "rules.mk", "deps.d"}},
      {"Makefile", "app: src/main.c util.h\n\t$(CC) -o build/main.o src/main.c\n\tpython3 gen.py main.cpp main.cs\n",
       {"main.c", "gen.py", "main.cpp"}},
      {"Makefile", "\tinclude tabbed.mk\n", {}},
      {"CMakeLists.txt",
       "include(cmake/Warnings.cmake)\ninclude(${X}/y.cmake)\nadd_subdirectory( src )\nadd_executable(app main.cpp util.cpp)\n"
       "set(J main.json)\n",
       {"cmake/Warnings.cmake", "src", "main.cpp", "util.cpp"}},
  };
  for (const auto& [path, text, want] : cases) EXPECT_EQ(build_system::referenced_files(path, text), want) << text;
}

TEST(BuildEdges, RecipeSourcesAndCMakeSources) {
  for (std::string prefix : {"/repo/", ""}) {
    std::vector<Fragment> fs = {
        make_fragment(prefix + "Makefile", 1, 4, "all:\n\tcc -o app src/main.c\n"),
        make_fragment(prefix + "src/main.c", 1, 9, "int main(){}"),
        make_fragment(prefix + "app/CMakeLists.txt", 1, 2, "add_executable(app main.cpp util.cpp)\nadd_subdirectory(lib)\n"),
        make_fragment(prefix + "app/main.cpp", 1, 5, "int main(){}"),
        make_fragment(prefix + "app/util.cpp", 1, 5, "void f(){}"),
        make_fragment(prefix + "app/lib/a.cpp", 1, 5, "void g(){}"),
    };
    EdgeMap m = BuildSystemEdgeBuilder().build(fs, "/repo");
    EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.6) << prefix;
    // The way back carries 0.35 of the forward weight: 0.6 * 0.35 = 0.21.
    EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.21) << prefix;
    EXPECT_EQ(m.weight(fs[2].id, fs[3].id), 0.6) << prefix;
    EXPECT_EQ(m.weight(fs[2].id, fs[4].id), 0.6) << prefix;
    EXPECT_EQ(m.weight(fs[4].id, fs[2].id), 0.21) << prefix;
    EXPECT_EQ(m.weight(fs[2].id, fs[5].id), 0.6) << prefix;  // the subdirectory's files
    // Four forward links (one from the Makefile, three from CMakeLists.txt), each with its way
    // back.
    EXPECT_EQ(m.size(), 8u) << prefix;
  }
  // A name that nine files carry links nowhere.
  std::vector<Fragment> fs = {make_fragment("Makefile", 1, 2, "\tcc utils.h\n\tmake -f Makefile\n")};
  for (int i = 0; i < 9; ++i) fs.push_back(make_fragment("m" + std::to_string(i) + "/utils.h", 1, 1, "x"));
  // The second recipe line names the Makefile itself, so an empty map also shows that a file gets
  // no edge to itself.
  EXPECT_TRUE(BuildSystemEdgeBuilder().build(fs, "/repo").empty());
}

TEST(BuildDiscovery, NamesOfChangedBuildFiles) {
  testing::TempDir dir;
  dir.write("Makefile", "include common.mk\n\tcc src/main.c\n");
  const std::vector<std::string> candidates = {"common.mk", "src/main.c", "src/other.c", "Makefile"};
  BuildSystemEdgeBuilder b;
  EXPECT_EQ(b.discover_related_files({"Makefile"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"common.mk", "src/main.c"}));
  // Discovery runs from build files to what they name; a changed source does not bring in its
  // Makefile.
  EXPECT_TRUE(b.discover_related_files({"src/main.c"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
