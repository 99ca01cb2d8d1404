/*
 * Pins how .NET sources are linked: by base types, type references, partial classes, attributes,
 * namespaces, imports and member access. The extractor tests fix which names come out of the text,
 * the rule table and the tests after it fix the edges built from those names, and discovery
 * applies names from changed files to candidate paths. Weights are compared as exact doubles, with
 * the way back at 0.4 of the way out: 0.75 gives 0.30000000000000004. Partial declarations and a
 * shared namespace are the exceptions, with equal weights both ways.
 */
#include "edges/semantic/dotnet.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::edge_table;
using testing::make_fragment;
using testing::make_symbol_fragment;
using Table = std::map<std::string, double>;

TEST(DotNetText, Extractors) {
  // The path picks the syntax. In a C# file "using" counts, also in its global, static and alias
  // forms, where the alias gives its target App.Net.Http and not its own name. Names starting in
  // lower case and the F# "open" are skipped.
  EXPECT_EQ(dotnet::using_namespaces("using System.IO;\nglobal using static App.Util;\n using Alias = App.Net.Http;\n"
                                     "using lower.case;\nopen Other.Mod\n",
                                     "src/A.CS"),
            (StringSet{"System.IO", "App.Util", "App.Net.Http"}));
  // In F# it is the other way round: "open" is read and "using" ignored. Visual Basic and project
  // files yield no imports at all.
  EXPECT_EQ(dotnet::using_namespaces("open App.Core\nusing App.Web;\n", "lib/m.fsx"), (StringSet{"App.Core"}));
  EXPECT_TRUE(dotnet::using_namespaces("using App.Core;\nopen App.Core\n", "m.vb").empty());
  EXPECT_TRUE(dotnet::using_namespaces("using App.Core;\n", "app.csproj").empty());
  EXPECT_EQ(dotnet::namespace_name("namespace App.Core;\n  namespace App.Core.Inner {\nnamespace lower {}\n"),
            (StringSet{"App.Core", "App.Core.Inner"}));

  // The list runs from the colon to the end of the line and is split at commas. Generic arguments
  // are cut off, so Base<T> gives Base, but a brace or a where clause stays attached to the last
  // name. Names must start with a capital, accented ones included: ÉtatBase is kept and ébauche
  // dropped. A trailing comma adds no empty name.
  const std::pair<const char*, StringSet> bases[] = {
      {"public class Circle : Shape\n{\n", {"Shape"}},
      {"public class Circle : Shape {\n", {"Shape {"}},  // the brace stays with the name
      {"class Repo<T> : Base<T>, IRepo where T : class\n{", {"Base", "IRepo where T : class"}},
      {"record Point(int X) : IEquatable<Point>, lower\n", {}},  // "(" before the colon: no base list
      {"struct S : IComparable, System.IDisposable,  \n", {"IComparable", "System.IDisposable"}},
      {"interface IA : ÉtatBase, ébauche\n", {"ÉtatBase"}},
      {"var x = y ? a : b;\n", {}},
  };
  for (const auto& [text, want] : bases) EXPECT_EQ(dotnet::base_types(text), want) << text;

  // Project and solution files count as .NET paths although they import nothing.
  for (const char* p : {"a.cs", "B.FS", "c.fsi", "d.fsx", "e.vb", "f.csproj", "g.fsproj", "h.sln"})
    EXPECT_TRUE(dotnet::is_dotnet_path(p)) << p;
  for (const char* p : {"a.c", "cs", ".cs", "a.cs.txt"}) EXPECT_FALSE(dotnet::is_dotnet_path(p)) << p;
}

using Frag = testing::TableFragment;

TEST(DotNetEdges, RuleTable) {
  struct Case {
    const char* name;
    std::vector<Frag> fragments;
    // The full set of edges, keyed by path and start line; an empty table means that the fragments
    // must stay unlinked.
    Table want;
  };
  // Rows with a kind and a name stand for symbols, and a trailing 10 is the start line, so one
  // file can hold two fragments. A base read as "Shape {" matches no declared type, which leaves
  // the weaker type reference: 0.6 instead of 0.75. In the last case s.Save() gives no edge to
  // Store.cs:10, because the calling fragment is itself named Save, and r.load() gives none to
  // Repo.cs:10, because Client.cs names Store and not Repo.
  const Case cases[] = {
      {"base list, brace on the next line",
       {{"src/Shape.cs", "public abstract class Shape\n{\n}\n"},
        {"src/Circle.cs", "public class Circle : Shape\n{\n}\n"}},
       {{"src/Circle.cs:1 -> src/Shape.cs:1", 0.75}, {"src/Shape.cs:1 -> src/Circle.cs:1", 0.30000000000000004}}},
      {"base list with the brace on its line: a type reference only",
       {{"src/Shape.cs", "public abstract class Shape\n{\n}\n"},
        {"src/Circle.cs", "public class Circle : Shape {\n}\n"}},
       {{"src/Circle.cs:1 -> src/Shape.cs:1", 0.6}, {"src/Shape.cs:1 -> src/Circle.cs:1", 0.24}}},
      {"generic base cut before <, a where clause names nothing",
       {{"src/Base.cs", "public class Base<T> { }\n"},
        {"src/IRepo.cs", "public interface IRepo { }\n"},
        {"src/Repo.cs", "public class Repo<T> : Base<T>, IRepo where T : class\n{\n}\n"}},
       {{"src/Repo.cs:1 -> src/Base.cs:1", 0.75},
        {"src/Base.cs:1 -> src/Repo.cs:1", 0.30000000000000004},
        {"src/Repo.cs:1 -> src/IRepo.cs:1", 0.6},
        {"src/IRepo.cs:1 -> src/Repo.cs:1", 0.24}}},
      {"two partial declarations: 0.8 both ways",
       {{"src/Widget.cs", "public partial class Widget\n{\n}\n"},
        {"src/Widget.Designer.cs", "partial class Widget\n{\n}\n"}},
       {{"src/Widget.cs:1 -> src/Widget.Designer.cs:1", 0.8}, {"src/Widget.Designer.cs:1 -> src/Widget.cs:1", 0.8}}},
      {"sealed partial declares neither a type nor a partial",
       {{"src/A.cs", "public sealed partial class Widget\n{\n}\n"}, {"src/B.cs", "public partial class Widget\n{\n}\n"}},
       {{"src/A.cs:1 -> src/B.cs:1", 0.6}, {"src/B.cs:1 -> src/A.cs:1", 0.24}}},
      {"attribute under its written name; own type names give no type edge",
       {{"src/Cached.cs", "public class Cached { }\n"},
        {"src/CachedAttribute.cs", "public class CachedAttribute { }\n"},
        {"src/Service.cs", "[Cached]\npublic class Cached { }\n"}},
       {{"src/Service.cs:1 -> src/Cached.cs:1", 0.5}, {"src/Cached.cs:1 -> src/Service.cs:1", 0.2}}},
      {"builtin names and one-letter capitals are no references",
       {{"src/String.cs", "public class String { }\n"},
        {"src/T.cs", "public class T { }\n"},
        {"src/Use.cs", "String s; T t; [Serializable] List<T> x;\n"}},
       {}},
      {"same namespace: 0.05 both ways",
       {{"src/A.cs", "namespace App.Core;\nclass A {}\n"}, {"src/B.cs", "namespace App.Core;\nclass B {}\n"}},
       {{"src/A.cs:1 -> src/B.cs:1", 0.05}, {"src/B.cs:1 -> src/A.cs:1", 0.05}}},
      {"imports: namespace declarations and a directory of that name, any language; .vb imports nothing",
       {{"src/Thing.cs", "namespace App.Core\n{\n}\n"},
        {"src/App.Core/notes.txt", "about the core\n"},
        {"src/Program.cs", "using App.Core;\n"},
        {"src/Lib.fs", "open App.Core\n"},
        {"src/Mod.vb", "using App.Core;\n"}},
       {{"src/Program.cs:1 -> src/Thing.cs:1", 0.65},
        {"src/Thing.cs:1 -> src/Program.cs:1", 0.26},
        {"src/Program.cs:1 -> src/App.Core/notes.txt:1", 0.65},
        {"src/App.Core/notes.txt:1 -> src/Program.cs:1", 0.26},
        {"src/Lib.fs:1 -> src/Thing.cs:1", 0.65},
        {"src/Thing.cs:1 -> src/Lib.fs:1", 0.26},
        {"src/Lib.fs:1 -> src/App.Core/notes.txt:1", 0.65},
        {"src/App.Core/notes.txt:1 -> src/Lib.fs:1", 0.26}}},
      {"member access needs an imported namespace of the member's file",
       {{"src/Calc.cs", "namespace App.Calc\n{\n}\n"},
        {"src/Calc.cs", "public int Compute() { return 1; }\n", FragmentKind::Function, "Compute", 10},
        {"src/Stranger.cs", "void Go() { calc.compute(); }\n", FragmentKind::Function, "Go"},
        {"src/User.cs", "using App.Calc;\nvoid Go() { calc.compute(); calc.Go(); }\n", FragmentKind::Function, "Go"}},
       {{"src/User.cs:1 -> src/Calc.cs:1", 0.65},
        {"src/Calc.cs:1 -> src/User.cs:1", 0.26},
        {"src/User.cs:1 -> src/Calc.cs:10", 0.65},
        {"src/Calc.cs:10 -> src/User.cs:1", 0.26}}},
      {"member access through a type reference or inheritance; never the own symbol",
       {{"src/Store.cs", "public class Store { }\n"},
        {"src/Store.cs", "public void Save() { }\n", FragmentKind::Function, "Save", 10},
        {"src/Repo.cs", "public class Repo : Store\n{\n}\n"},
        {"src/Repo.cs", "public void Load() { }\n", FragmentKind::Function, "Load", 10},
        {"src/Client.cs", "void Save() { Store s; s.Save(); r.load(); }\n", FragmentKind::Function, "Save"}},
       {{"src/Repo.cs:1 -> src/Store.cs:1", 0.75},
        {"src/Store.cs:1 -> src/Repo.cs:1", 0.30000000000000004},
        {"src/Client.cs:1 -> src/Store.cs:1", 0.6},
        {"src/Store.cs:1 -> src/Client.cs:1", 0.24}}},
  };
  // Each case runs with relative and with root-joined paths and must give the same edges.
  for (std::string prefix : {"", "/repo/"})
    for (const Case& c : cases) {
      auto fs = testing::table_fragments(c.fragments, prefix);
      EXPECT_EQ(edge_table(DotNetEdgeBuilder().build(fs, "/repo"), "/repo"), c.want) << c.name << " [" << prefix << "]";
    }
}

TEST(DotNetEdges, MemberAccessAcrossInheritanceBothWays) {
  // Load is defined in Repo.cs, which inherits from Store.cs: a fragment of
  // Store.cs may reach it, as may Repo.cs reach Store.cs members.
  std::vector<Fragment> fs = {
      make_fragment("src/Store.cs", 1, 5, "public class Store { void Use() { this.load(); } }\n"),
      make_fragment("src/Repo.cs", 1, 5, "public class Repo : Store\n{\n}\n"),
      make_symbol_fragment("src/Repo.cs", 10, 12, "public void Load() { }\n", FragmentKind::Function, "Load"),
  };
  // this.load() meets the symbol Load without regard to case. The Store.cs fragment never names
  // Repo; what allows the link is the base list in the other Repo.cs fragment, so inheritance
  // opens member access at the level of files and in both directions.
  EdgeMap m = DotNetEdgeBuilder().build(fs, "");
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.65);
  EXPECT_EQ(m.weight(fs[2].id, fs[0].id), 0.26);
}

TEST(DotNetEdges, NameDeclaredInEightFilesLinksAllNineDoNot) {
  // A name declared in too many files says little about which one is meant, so the count has a
  // limit: 8 declaring files are still linked, and with 9 the name is dropped entirely, not cut to
  // the first 8.
  for (int files : {8, 9}) {
    // Shared appears both as base type and as attribute, so above the limit both rules have to
    // stay silent. Below it the base weight 0.75 wins over the 0.5 of an attribute.
    std::vector<Fragment> fs = {make_fragment("src/Use.cs", 1, 3, "class Use : Shared\n{\n}\n[Shared]\n")};
    for (int i = 0; i < files; ++i)
      fs.push_back(make_fragment("src/d" + std::to_string(i) + "/Shared.cs", 1, 2, "public class Shared { }\n"));
    EdgeMap m = DotNetEdgeBuilder().build(fs, "");
    if (files == 8) {
      // Eight targets in two directions; the declaring files get no edges among themselves.
      EXPECT_EQ(m.size(), 16u);
      for (std::size_t i = 1; i < fs.size(); ++i) {
        EXPECT_EQ(m.weight(fs[0].id, fs[i].id), 0.75);
        EXPECT_EQ(m.weight(fs[i].id, fs[0].id), 0.30000000000000004);
      }
    } else {
      EXPECT_TRUE(m.empty()) << m.size();
    }
  }
}

TEST(DotNetEdges, NoDotNetFragmentsNoEdges) {
  // The directory App.Core and the C#-like text would match, but an edge needs a .NET fragment to
  // start from.
  std::vector<Fragment> fs = {make_fragment("App.Core/a.py", 1, 2, "using App.Core;\nclass Shape: pass\n"),
                              make_fragment("b.java", 1, 2, "class Circle : Shape {}\n")};
  EXPECT_TRUE(DotNetEdgeBuilder().build(fs, "").empty());
}

TEST(DotNetDiscovery, NamesOfChangedFilesInCandidateOrder) {
  testing::TempDir dir;
  // The three changed files cover one syntax each: C# gives its import, namespace and base type,
  // Visual Basic its namespace and base type but no import, and F# its open.
  dir.write("src/Program.cs", "using App.Core;\nnamespace App.Main;\nclass Program : ShapeBase\n{\n}\n");
  dir.write("src/Mod.vb", "using Vb.Only;\nnamespace Vb.Space\nclass M : VbBase\n");
  dir.write("src/Main.fs", "open Fs.Lib\n");
  const std::vector<std::string> candidates = {
      "docs/app.core.md",     // a file named after the namespace, any language
      "lib/App.Core/Util.cs",  // a directory of that name
      "lib/ShapeBase.cs",      // the base type's file
      "lib/MyApp.Core/x.cs",   // inside a longer name: no match
      "src/Program.cs",        // changed: never returned
      "App.Main/Run.cs",       // the declared namespace
      "lib/fs.lib.fs",         // an F# open
      "lib/vb.only/a.cs",      // .vb files import nothing
      "lib/Vb.Space.vb",       // .vb namespace
      "lib/VbBase.vb",         // .vb base type
  };
  const std::vector<std::string> want = {"docs/app.core.md", "lib/App.Core/Util.cs", "lib/ShapeBase.cs",
                                         "App.Main/Run.cs",  "lib/fs.lib.fs",        "lib/Vb.Space.vb",
                                         "lib/VbBase.vb"};
  DotNetEdgeBuilder b;
  const std::vector<std::string> changed = {"src/Program.cs", "src/Mod.vb", "src/Main.fs", "README.md"};
  // The result follows the order of the candidates, not that of the changed files or of the names
  // found. README.md is never written to the directory and adds nothing.
  EXPECT_EQ(b.discover_related_files(changed, candidates, dir.path(), nullptr), want);
  // Root-joined lists give the same answer.
  std::vector<std::string> joined_changed, joined_candidates, joined_want;
  for (const auto& c : changed) joined_changed.push_back(dir.path() + "/" + c);
  for (const auto& c : candidates) joined_candidates.push_back(dir.path() + "/" + c);
  for (const auto& c : want) joined_want.push_back(dir.path() + "/" + c);
  EXPECT_EQ(b.discover_related_files(joined_changed, joined_candidates, dir.path(), nullptr), joined_want);

  // The cache's text wins over the file on disk.
  ContentCache cache;
  cache["src/Program.cs"] = std::make_shared<const std::string>("using Cached.Name;\n");
  // ShapeBase.cs is named by the disk text alone, so its absence shows that the cached text was
  // read. cached.name.cs matches Cached.Name without regard to case.
  EXPECT_EQ(b.discover_related_files({"src/Program.cs"}, {"lib/ShapeBase.cs", "x/cached.name.cs"}, dir.path(), &cache),
            (std::vector<std::string>{"x/cached.name.cs"}));
  // With no .NET file among the changed ones, no candidate is returned.
  EXPECT_TRUE(b.discover_related_files({"README.md", "main.py"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
