/*
 * Pins which Dart constructs link two fragments and how strongly, and which candidate files a
 * changed Dart file leads to. Text helpers are checked first, then a table of small fragment sets
 * goes through DartEdgeBuilder and is compared with the edges expected, then discovery runs on a
 * temporary directory. A link has a forward weight and a backward one of 0.4 times that, and
 * doubles are compared exactly, which is why 0.7 is paired with 0.27999999999999997.
 */
#include "edges/semantic/dart.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::edge_table;
using testing::make_fragment;
using Table = std::map<std::string, double>;

TEST(DartText, Directives) {
  // A directive counts at the start of a line, after optional spaces, and needs a quoted URI:
  // "part of my.library" therefore gives nothing, while "part of 'library.dart'" does.
  EXPECT_EQ(dart::uri_directives("import 'package:app/user.dart';\n  import \"dart:async\";\nexport 'src/a.dart' show A;\n"
                                 "part 'main.g.dart';\npart of 'library.dart';\npart of my.library;\n"
                                 "// import is not at the start: x import 'no.dart';\n"),
            (StringSet{"package:app/user.dart", "dart:async", "src/a.dart", "main.g.dart", "library.dart"}));
  EXPECT_TRUE(dart::is_dart_path("lib/MAIN.DART"));
  // The extension alone is no Dart path; a name must come before it.
  EXPECT_FALSE(dart::is_dart_path(".dart"));
  EXPECT_FALSE(dart::is_dart_path("a.dart.txt"));
}

struct DartFrag {
  const char* path;
  const char* content;
};

TEST(DartEdges, RuleTable) {
  struct Case {
    const char* name;
    std::vector<DartFrag> fragments;
    // Compared as a whole, so an unexpected edge fails the case just as a missing one does.
    Table want;
  };
  // Where two links join the same pair, the stronger weight stands: main.dart and main.g.dart name
  // each other, so both directions hold 0.65 instead of one falling to 0.26. library.dart does not
  // name main.dart, so its way back stays 0.26. In the generic case the line "Box<int> makeBox()"
  // defines Box and not makeBox, so the call adds no 0.55 and "Box x" alone gives 0.6.
  const Case cases[] = {
      {"a type three other fragments define links to all three, never to itself",
       {{"lib/a.dart", "class Ledger {\n}\n"},
        {"lib/b.dart", "class Ledger {\n}\n"},
        {"lib/c.dart", "mixin Ledger {\n}\n"},
        {"lib/use.dart", "Ledger book;\n"}},
       {{"lib/use.dart:1 -> lib/a.dart:1", 0.6},
        {"lib/a.dart:1 -> lib/use.dart:1", 0.24},
        {"lib/use.dart:1 -> lib/b.dart:1", 0.6},
        {"lib/b.dart:1 -> lib/use.dart:1", 0.24},
        {"lib/use.dart:1 -> lib/c.dart:1", 0.6},
        {"lib/c.dart:1 -> lib/use.dart:1", 0.24}}},
      {"calls, an underscore call included; constructor calls are types; one-letter T is no type",
       {{"lib/util.dart", "int _sumAll() {\n  return 1;\n}\nint computeTotal(int x) {\n  return x;\n}\n"},
        {"lib/widget.dart", "class Widget {\n}\n"},
        {"lib/t.dart", "class T {\n}\n"},
        {"lib/main.dart",
         "void main() {\n  final a = _sumAll();\n  final b = computeTotal(2);\n  final c = Widget(3);\n  T value;\n}\n"}},
       {{"lib/main.dart:1 -> lib/util.dart:1", 0.55},
        {"lib/util.dart:1 -> lib/main.dart:1", 0.22000000000000003},
        {"lib/main.dart:1 -> lib/widget.dart:1", 0.6},
        {"lib/widget.dart:1 -> lib/main.dart:1", 0.24}}},
      {"a keyword class is defined but no type reference; an identifier reaches a definition",
       {{"lib/stream.dart", "class Stream {\n}\n"},
        {"lib/logging.dart", "mixin logging {\n}\n"},
        {"lib/service.dart", "class Service with logging {\n  Stream s;\n}\n"}},
       {{"lib/service.dart:1 -> lib/logging.dart:1", 0.7},
        {"lib/logging.dart:1 -> lib/service.dart:1", 0.27999999999999997}}},
      {"a generic return type is what the line defines",
       {{"lib/box.dart", "Box<int> makeBox() {\n  return null;\n}\nFuture<int> load() async {\n}\n"},
        {"lib/user.dart", "final b = makeBox();\nBox x;\nfinal f = load();\n"}},
       {{"lib/user.dart:1 -> lib/box.dart:1", 0.6}, {"lib/box.dart:1 -> lib/user.dart:1", 0.24}}},
      {"directive URIs: relative paths and bare names link; package:, dart: and parent steps do not",
       {{"lib/main.dart",
         "import 'src/models.dart';\nimport 'package:app/user.dart';\nimport 'dart:async';\nexport \"../up.dart\";\n"
         "part 'main.g.dart';\npart of 'library.dart';\n"},
        {"lib/src/models.dart", "class Model {\n}\n"},
        {"lib/user.dart", "class User {\n}\n"},
        {"lib/main.g.dart", "part of 'main.dart';\n"},
        {"up.dart", "class Up {\n}\n"},
        {"lib/library.dart", "library lib;\n"}},
       {{"lib/main.dart:1 -> lib/src/models.dart:1", 0.65},
        {"lib/src/models.dart:1 -> lib/main.dart:1", 0.26},
        {"lib/main.dart:1 -> lib/main.g.dart:1", 0.65},
        {"lib/main.g.dart:1 -> lib/main.dart:1", 0.65},
        {"lib/main.dart:1 -> lib/library.dart:1", 0.65},
        {"lib/library.dart:1 -> lib/main.dart:1", 0.26}}},
  };
  // Relative and root-joined paths must give the same edges; edge_table takes the root so that
  // both forms compare with one expected table.
  for (std::string prefix : {"", "/repo/"})
    for (const Case& c : cases) {
      std::vector<Fragment> fs;
      for (const DartFrag& f : c.fragments) fs.push_back(make_fragment(prefix + f.path, 1, 6, f.content));
      EXPECT_EQ(edge_table(DartEdgeBuilder().build(fs, "/repo"), "/repo"), c.want) << c.name << " [" << prefix << "]";
    }
  // The text would match, but neither path is a Dart file, so nothing is built.
  std::vector<Fragment> others = {make_fragment("a.py", 1, 2, "import 'b.dart'\nclass Ledger: pass\n"),
                                  make_fragment("b.dart.txt", 1, 2, "Ledger x;\n")};
  EXPECT_TRUE(DartEdgeBuilder().build(others, "").empty());
}

TEST(DartDiscovery, UrisOfChangedFilesInCandidateOrder) {
  testing::TempDir dir;
  dir.write("lib/main.dart", "import 'package:app/user.dart';\nimport 'dart:core';\nimport 'src/models.dart';\n");
  const std::vector<std::string> candidates = {"lib/user.dart", "core.dart", "other/USER.dart", "lib/main.dart",
                                               "lib/src/models.dart", "lib/src/models_test.dart"};
  // Unlike the edge builder, discovery does follow package: URIs. user.dart is matched by file
  // name without regard to case, so two candidates fit. dart:core does not bring in core.dart, and
  // the changed file itself is left out.
  const std::vector<std::string> want = {"lib/user.dart", "other/USER.dart", "lib/src/models.dart"};
  DartEdgeBuilder b;
  EXPECT_EQ(b.discover_related_files({"lib/main.dart"}, candidates, dir.path(), nullptr), want);
  std::vector<std::string> joined, joined_want;
  for (const auto& c : candidates) joined.push_back(dir.path() + "/" + c);
  for (const auto& c : want) joined_want.push_back(dir.path() + "/" + c);
  EXPECT_EQ(b.discover_related_files({dir.path() + "/lib/main.dart"}, joined, dir.path(), nullptr), joined_want);
  // Cached text replaces the file on disk: the imports written above no longer count, and
  // core.dart is the one result.
  ContentCache cache;
  cache["lib/main.dart"] = std::make_shared<const std::string>("import 'core.dart';\n");
  EXPECT_EQ(b.discover_related_files({"lib/main.dart"}, candidates, dir.path(), &cache),
            (std::vector<std::string>{"core.dart"}));
  // A changed file that does not exist on disk adds nothing and raises no error.
  EXPECT_TRUE(b.discover_related_files({"lib/gone.dart", "README.md"}, candidates, dir.path(), nullptr).empty());
  EXPECT_TRUE(b.discover_related_files({"main.py"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
