/*
 * Checks how PHP files are linked by use statements, includes, inheritance and mentions of
 * declared names. The name tests pin what each reader takes from the text, the build tests turn
 * that into weighted edges, and the discovery test selects related files for a changed one.
 * Inheritance weighs most at 0.75, followed by use at 0.65, include at 0.6 and a plain mention at
 * 0.55; a pair linked in several ways keeps the highest.
 */
#include "edges/semantic/php.hpp"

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

TEST(PhpNames, DeclarationsUsesIncludesAndParents) {
  // An "abstract" or "public" prefix is accepted, but the "final class" and "public static
  // function" lines yield no name.
  EXPECT_EQ(php::declarations("abstract class Shape {\n  public function area() {}\n  public static function make() {}\n"
                              "final class Foo {}\ninterface Drawable {}\nfunction helper() {}\nenum Suit {}\n"),
            (StringSet{"Shape", "area", "Drawable", "helper", "Suit"}));
  // A use statement is reduced to the last segment of its first name, so App\Models\User gives
  // User. In "use function" the keyword itself is what gets read.
  EXPECT_EQ(php::use_names("use App\\Models\\User;\nuse Foo\\{A, B};\nuse function App\\render;\n  use Trait1;\n"),
            (StringSet{"User", "", "function", "Trait1"}));
  // The quoted path must follow the keyword directly. A __DIR__ prefix or an opening parenthesis
  // prevents a match, so x.php and y.php are absent.
  EXPECT_EQ(php::include_targets("require 'config.php';\nrequire_once __DIR__ . '/x.php';\ninclude('y.php');\n"
                                 "include_once \"lib/util.php\";\n"),
            (StringSet{"config.php", "lib/util.php"}));
  EXPECT_EQ(php::parent_names("class Shape extends Base {\n"), (StringSet{"Base"}));
  EXPECT_EQ(php::parent_names("class Shape implements Countable, \\ArrayAccess {\n"),
            (StringSet{"Countable", "ArrayAccess"}));
}

TEST(PhpNames, ExtendsListEndsAtImplements) {
  // The word "implements" ends the extends list and starts a second one, so it never appears as a
  // parent itself. A leading backslash is dropped.
  EXPECT_EQ(php::parent_names("class Shape extends Base implements Countable, \\ArrayAccess {\n"),
            (StringSet{"Base", "Countable", "ArrayAccess"}));
  // The list may run over a line break, namespaces shrink to their last segment, and parents from
  // both declarations end up in one set.
  EXPECT_EQ(php::parent_names("interface A extends \\Ns\\B,\n    C\n{\n}\nclass D extends E {}\n"),
            (StringSet{"B", "C", "E"}));
}

TEST(PhpBuild, NothingWithoutPhpFiles) {
  EXPECT_TRUE(PhpEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("src/.php", 1, 1, "use App\\User;\n")}, "").empty());
}

TEST(PhpBuild, UsesInheritanceTypesAndIncludes) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    // Controller.php sits in src/Http while its include target is in config/, so the bare file
    // name has to be enough. View.PHTML merely has the word "user" in a comment and appears in no
    // expected edge.
    const std::vector<Fragment> fs = {
        make_fragment(p + "src/Models/User.php", 1, 3, "class User extends Model {\n  // a User\n}\n"),
        make_fragment(p + "src/Models/Model.php", 1, 1, "abstract class Model {}\n"),
        make_fragment(p + "src/Http/Controller.php", 1, 2, "use App\\Models\\User;\nrequire 'config.php';\n"),
        make_fragment(p + "src/View.PHTML", 1, 1, "<?php // the user list ?>\n"),
        make_fragment(p + "config/config.php", 1, 1, "return [];\n"),
        make_fragment(p + "src/Shape.php", 1, 1,
                      "class Shape extends Base implements Countable, \\ArrayAccess {\n"),
        make_fragment(p + "src/Base.php", 1, 1, "class Base {}\ninterface Countable {}\ninterface ArrayAccess {}\n"),
    };
    // Shape names three parents that are all declared in Base.php, yet they make one edge of 0.75.
    // Its reverse is 0.75 * 0.4, which as a double is 0.30000000000000004, and the comparison is
    // exact.
    const Table expected = {
        {"src/Models/User.php:1 -> src/Models/Model.php:1", 0.75},
        {"src/Models/Model.php:1 -> src/Models/User.php:1", 0.30000000000000004},
        {"src/Http/Controller.php:1 -> src/Models/User.php:1", 0.65},
        {"src/Models/User.php:1 -> src/Http/Controller.php:1", 0.26},
        {"src/Http/Controller.php:1 -> config/config.php:1", 0.6},
        {"config/config.php:1 -> src/Http/Controller.php:1", 0.24},
        // "Models" and "App" name nothing; "Shape" is the fragment's own name.
        {"src/Shape.php:1 -> src/Base.php:1", 0.75},
        {"src/Base.php:1 -> src/Shape.php:1", 0.30000000000000004},
    };
    EXPECT_EQ(edge_table(PhpEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(PhpBuild, MentionsInCommentsAndAmbiguousIncludes) {
  std::vector<Fragment> fs = {
      make_fragment("a/User.php", 1, 1, "class User {}\n"),
      make_fragment("b/user.php", 1, 1, "function user() {}\n"),
      make_fragment("c/page.php", 1, 2, "// show the User here\nrequire 'config.php';\n"),
  };
  // Nine files now share the name config.php, so the include in page.php is ambiguous and must
  // produce no edge, unlike the single match in the test above.
  for (int i = 0; i < 9; ++i) fs.push_back(make_fragment("d" + std::to_string(i) + "/config.php", 1, 1, "x\n"));
  // "User" in the comment reaches both the class User and the function user, because declared
  // names are matched without letter case. The two declaring files are not linked to each other.
  const Table expected = {
      {"c/page.php:1 -> a/User.php:1", 0.55}, {"a/User.php:1 -> c/page.php:1", 0.22000000000000003},
      {"c/page.php:1 -> b/user.php:1", 0.55}, {"b/user.php:1 -> c/page.php:1", 0.22000000000000003},
  };
  EXPECT_EQ(edge_table(PhpEdgeBuilder{}.build(fs, "")), expected);
}

TEST(PhpDiscovery, UseNamesAndIncludes) {
  testing::TempDir dir;
  dir.write("app/Http/Ctl.php", "<?php\nuse App\\Models\\User;\ninclude 'lib/util.php';\n");
  const std::vector<std::string> candidates = {"app/Models/User.php", "lib/util.php", "app/User/Profile.php",
                                               "app/Other.php"};
  // The name User matches a file and also a directory, which brings in app/User/Profile.php. The
  // util.php hit stands between the two User hits, as it does in the candidate list, so results
  // are not grouped by reference.
  EXPECT_EQ(PhpEdgeBuilder{}.discover_related_files({"app/Http/Ctl.php"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"app/Models/User.php", "lib/util.php", "app/User/Profile.php"}));
}

}  // namespace
}  // namespace vornask
