/*
 * Checks how imports and declarations are read from Swift text and how the edge builder links
 * uses, conformances, extensions and imports to the fragments that declare the names. The rule
 * table runs each small fragment set under relative and absolute paths and expects the same edges
 * from both. Discovery is tested apart, on a changed file written to disk, because it reads that
 * file's imports and compares them with candidate paths.
 */
#include "edges/semantic/swift.hpp"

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

TEST(SwiftText, ImportsAndDeclarations) {
  // A kind word such as func or struct is skipped and only the first part of a dotted path is
  // kept, so Darwin.sqrt gives Darwin. The module classy shows that a name merely beginning with
  // class is not cut. An attribute before import hides the line.
  EXPECT_EQ(swift::imported_modules("import Foundation\n  import func Darwin.sqrt\nimport struct Geometry.Point\n"
                                    "@testable import Hidden\nimport classy\n"),
            (StringSet{"Foundation", "Darwin", "Geometry", "classy"}));
  // A type may have one access modifier followed by final, in that order, and its name must begin
  // with a capital. A function may follow static, but not override or an access modifier plus
  // static.
  EXPECT_EQ(swift::declarations("public final class Engine {}\nfinal public class Motor {}\nprivate struct Gear {}\n"
                                "public public class Twice {}\n@objc class Marked {}\nactor Queue {}\nenum lower {}\n"
                                "static func make() {}\noverride func draw() {}\nprivate static func two() {}\n"
                                "func _hidden() {}\n"),
            (StringSet{"Engine", "Gear", "Queue", "make", "_hidden"}));
  EXPECT_TRUE(swift::is_swift_path("App/View.SWIFT"));
  EXPECT_FALSE(swift::is_swift_path("swift"));
}

struct SwiftFrag {
  const char* path;
  const char* content;
};

TEST(SwiftEdges, RuleTable) {
  struct Case {
    const char* name;
    std::vector<SwiftFrag> fragments;
    // The full set of edges, so a link that must not exist is tested by leaving it out.
    Table want;
  };
  // Forward weights are 0.6 for a type reference, 0.65 for an extension or import and 0.7 for a
  // conformance; backward ones are 0.4 of that, as in 0.65 * 0.4 = 0.26. Where several rules meet
  // on one pair the strongest shows: Storable in the list of Item is also a type name, yet the
  // edge is 0.7.
  const Case cases[] = {
      {"a type and a function whose names differ in case share a name",
       {{"a.swift", "struct Ledger {\n}\n"}, {"b.swift", "func ledger() {\n}\n"}, {"use.swift", "let l: Ledger\n"}},
       {{"use.swift:1 -> a.swift:1", 0.6},
        {"a.swift:1 -> use.swift:1", 0.24},
        {"use.swift:1 -> b.swift:1", 0.6},
        {"b.swift:1 -> use.swift:1", 0.24}}},
      {"conformance list; generic parameters before the colon give none; one-letter T is a type",
       {{"p.swift", "protocol Storable {\n}\n"},
        {"q.swift", "protocol Viewable {\n}\n"},
        {"t.swift", "struct T {\n}\n"},
        {"m.swift", "struct Item: Storable, Viewable, lowercased {\n}\n"},
        {"g.swift", "struct Box<T>: Storable {\n}\n"}},
       {{"m.swift:1 -> p.swift:1", 0.7},
        {"p.swift:1 -> m.swift:1", 0.27999999999999997},
        {"m.swift:1 -> q.swift:1", 0.7},
        {"q.swift:1 -> m.swift:1", 0.27999999999999997},
        {"g.swift:1 -> p.swift:1", 0.6},
        {"p.swift:1 -> g.swift:1", 0.24},
        {"g.swift:1 -> t.swift:1", 0.6},
        {"t.swift:1 -> g.swift:1", 0.24}}},
      {"an extension links at 0.65; an access modifier before extension makes it a type reference only",
       {{"p.swift", "protocol Storable {\n}\n"},
        {"m.swift", "struct Item {\n}\n"},
        {"e.swift", "extension Item {\n}\npublic extension Storable {\n}\n"}},
       {{"e.swift:1 -> m.swift:1", 0.65},
        {"m.swift:1 -> e.swift:1", 0.26},
        {"e.swift:1 -> p.swift:1", 0.6},
        {"p.swift:1 -> e.swift:1", 0.24}}},
      {"a fragment extending and declaring a name links to its other declarations",
       {{"a.swift", "struct Item {\n}\n"}, {"b.swift", "struct Item {\n}\nextension Item {\n}\n"}},
       {{"b.swift:1 -> a.swift:1", 0.65}, {"a.swift:1 -> b.swift:1", 0.26}}},
      {"final after the access modifier only",
       {{"d.swift", "public final class Engine {\n}\nfinal public class Motor {\n}\n"},
        {"u.swift", "let e: Engine\nlet m: Motor\n"}},
       {{"u.swift:1 -> d.swift:1", 0.6}, {"d.swift:1 -> u.swift:1", 0.24}}},
      {"imports reach the files of a directory named like the module",
       {{"App/app.swift", "import Networking\n@testable import Hidden\nimport struct Geometry.Point\n"},
        {"Networking/Client.swift", "class Client {\n}\n"},
        {"Networking/Server.swift", "class Server {\n}\n"},
        {"Hidden/h.swift", "struct Secret {\n}\n"},
        {"Geometry/Point.swift", "struct Point {\n}\n"}},
       {{"App/app.swift:1 -> Networking/Client.swift:1", 0.65},
        {"Networking/Client.swift:1 -> App/app.swift:1", 0.26},
        {"App/app.swift:1 -> Networking/Server.swift:1", 0.65},
        {"Networking/Server.swift:1 -> App/app.swift:1", 0.26},
        {"App/app.swift:1 -> Geometry/Point.swift:1", 0.65},
        {"Geometry/Point.swift:1 -> App/app.swift:1", 0.26}}},
  };
  // The root is /repo in both rounds and is stripped from the keys, so one table serves both path
  // forms.
  for (std::string prefix : {"", "/repo/"})
    for (const Case& c : cases) {
      std::vector<Fragment> fs;
      for (const SwiftFrag& f : c.fragments) fs.push_back(make_fragment(prefix + f.path, 1, 6, f.content));
      EXPECT_EQ(edge_table(SwiftEdgeBuilder().build(fs, "/repo"), "/repo"), c.want) << c.name << " [" << prefix << "]";
    }
  // The import and the type name would match, but neither file is Swift, so no edges arise.
  std::vector<Fragment> others = {make_fragment("Networking/a.py", 1, 2, "import Networking\nclass Ledger: pass\n"),
                                  make_fragment("b.kt", 1, 2, "val x: Ledger\n")};
  EXPECT_TRUE(SwiftEdgeBuilder().build(others, "").empty());
}

TEST(SwiftDiscovery, ModulesOfChangedFilesInCandidateOrder) {
  testing::TempDir dir;
  dir.write("App/main.swift", "import Networking\nimport UI\n");
  const std::vector<std::string> candidates = {"Sources/Networking/Client.swift", "lib/ui.swift", "docs/networking.md",
                                               "Sources/MyNetworking/x.swift",   "App/main.swift", "lib/ui"};
  // Case is ignored and the file type does not matter: Networking finds docs/networking.md.
  // MyNetworking only ends in the name and is left out, and UI takes lib/ui but not lib/ui.swift.
  const std::vector<std::string> want = {"Sources/Networking/Client.swift", "docs/networking.md", "lib/ui"};
  SwiftEdgeBuilder b;
  EXPECT_EQ(b.discover_related_files({"App/main.swift"}, candidates, dir.path(), nullptr), want);
  std::vector<std::string> joined, joined_want;
  for (const auto& c : candidates) joined.push_back(dir.path() + "/" + c);
  for (const auto& c : want) joined_want.push_back(dir.path() + "/" + c);
  // Paths come back in the form they were given, here joined to the root.
  EXPECT_EQ(b.discover_related_files({dir.path() + "/App/main.swift"}, joined, dir.path(), nullptr), joined_want);
  // A changed file that cannot be found on disk adds nothing and raises no error.
  EXPECT_TRUE(b.discover_related_files({"App/gone.swift", "README.md"}, candidates, dir.path(), nullptr).empty());
  EXPECT_TRUE(b.discover_related_files({"main.py"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
