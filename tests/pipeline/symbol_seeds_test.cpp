// Symbol queries turned into seeds: which definitions a query finds, how
// they become hunks, and why a query that finds nothing says so.
#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempRepo;

class SymbolSeeds : public ::testing::Test {
 protected:
  TempRepo repo;
  GovernorHandle governor = governor_from_env(60);

  Result<ChangeSet> seeds(const std::string& query, const std::vector<std::string>& filters = {}) {
    GovernorScope scope(governor);
    return resolve_symbol_seeds(repo.root(), filters, query, RunClock::now(), governor);
  }

  // "path:start,count" of every hunk, in order.
  std::vector<std::string> hunks(const ChangeSet& cs) {
    std::vector<std::string> out;
    for (const auto& h : cs.hunks) {
      EXPECT_EQ(h.old_start, h.new_start);
      EXPECT_EQ(h.old_count, h.new_count);
      out.push_back(relative_path_string(repo.root(), *h.path) + ":" + std::to_string(h.new_start) + "," +
                    std::to_string(h.new_count));
    }
    return out;
  }
};

TEST_F(SymbolSeeds, DefinitionBecomesAnAddedHunk) {
  repo.write("src/lib.py", "import os\n\n\n\n\n\n\n\n\ndef f(a):\n    b = a + 1\n    return b\n\n\ndef g():\n"
                           "    return f(1)\n");
  repo.write("other/lib.py", "def f():\n    return 0\n");
  repo.commit("one");
  auto cs = seeds("lib.py:f", {"src/"});
  ASSERT_TRUE(cs) << cs.error().display();
  EXPECT_EQ(hunks(*cs), (std::vector<std::string>{"src/lib.py:10,3"}));
  EXPECT_EQ(cs->diff_text,
            "diff --git a/src/lib.py b/src/lib.py\n--- a/src/lib.py\n+++ b/src/lib.py\n@@ -10,3 +10,3 @@\n"
            "+def f(a):\n+    b = a + 1\n+    return b\n");
  ASSERT_EQ(cs->changed_files.size(), 1u);
  EXPECT_EQ(relative_path_string(repo.root(), cs->changed_files[0]), "src/lib.py");
  EXPECT_TRUE(cs->deleted_files.empty());
  EXPECT_FALSE(cs->base_label);
}

// Which definitions an owner-qualified query finds. Kotlin files answer from
// their declarations' scopes and receivers; other files from the file name or
// the enclosing class.
TEST_F(SymbolSeeds, OwnerDecidesWhichDefinitionsMatch) {
  repo.write("py/shapes.py",
             "class Circle:\n    def area(self):\n        return 3\n\n\nclass Square:\n    def area(self):\n"
             "        return 4\n");
  repo.write("py/Circle.py", "def area():\n    return 5\n");
  // Named like the owner, but the function is a member of another class.
  repo.write("kt/Circle.kt", "class Other {\n    fun area(): Int {\n        return 6\n    }\n}\n");
  // An extension of the owner declared far from it.
  repo.write("kt/Ext.kt", "package x\n\nfun Circle.area(): Int {\n    return 7\n}\n");
  repo.write("kt/Shapes.kt", "class Circle {\n    fun area(): Int {\n        return 8\n    }\n}\n");
  repo.commit("one");

  auto cs = seeds("Circle.area");
  ASSERT_TRUE(cs) << cs.error().display();
  EXPECT_EQ(hunks(*cs), (std::vector<std::string>{"kt/Ext.kt:3,3", "kt/Shapes.kt:2,3", "py/Circle.py:1,2",
                                                  "py/shapes.py:2,2"}));

  auto square = seeds("Square::area", {"py"});
  ASSERT_TRUE(square) << square.error().display();
  EXPECT_EQ(hunks(*square), (std::vector<std::string>{"py/shapes.py:7,2"}));

  auto other = seeds("Other.area");
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(hunks(*other), (std::vector<std::string>{"kt/Circle.kt:2,3"}));
}

// Kotlin members of a class and of its companion object, named or not, are
// found as Owner.NAME; a nested class's member belongs to the nested class.
TEST_F(SymbolSeeds, KotlinCompanionAndClassMembers) {
  repo.write("kt/Repo.kt",
             "package r\n\nclass Repo {\n    fun load(): Int {\n        return 1\n    }\n\n"
             "    companion object {\n        fun create(): Repo {\n            return Repo()\n        }\n    }\n\n"
             "    class Inner {\n        fun nested(): Int {\n            return 2\n        }\n    }\n}\n");
  repo.write("kt/Named.kt",
             "class Named {\n    companion object Factory {\n        fun make(): Named {\n"
             "            return Named()\n        }\n    }\n}\n");
  repo.commit("one");
  struct Case {
    std::string query;
    std::vector<std::string> hunks;
  };
  const std::vector<Case> cases = {
      {"Repo.load", {"kt/Repo.kt:4,3"}},
      {"Repo.create", {"kt/Repo.kt:9,3"}},
      {"Repo.Companion.create", {"kt/Repo.kt:9,3"}},
      {"Named.make", {"kt/Named.kt:3,3"}},
      {"Factory.make", {"kt/Named.kt:3,3"}},
      {"Inner.nested", {"kt/Repo.kt:15,3"}},
  };
  for (const auto& c : cases) {
    auto cs = seeds(c.query);
    ASSERT_TRUE(cs) << c.query << ": " << cs.error().display();
    EXPECT_EQ(hunks(*cs), c.hunks) << c.query;
  }
  EXPECT_FALSE(seeds("Repo.nested"));
}

TEST_F(SymbolSeeds, QueriesThatFindNothing) {
  repo.write("a.py", "def present():\n    return 1\n\nx = absent\n");
  repo.write("b.clj", "(defn absent [] 1)\n");
  repo.commit("one");
  struct Case {
    std::string query;
    bool malformed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a..b", true, "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got a..b"},
      {"absent", false,
       "no definition of absent found in the analysed files; 1 file(s) naming it were read as text, so a "
       "definition or caller there is not seen: (clojure: no grammar in this build) b.clj"},
      {"a.py:absent", false, "no definition of absent found in a.py"},
      {"Nobody.present", false, "no definition of Nobody.present found"},
  };
  for (const auto& c : cases) {
    auto cs = seeds(c.query);
    ASSERT_FALSE(cs) << c.query;
    const SymbolQueryError* err = cs.error().symbol_query();
    ASSERT_NE(err, nullptr) << c.query << ": " << cs.error().display();
    EXPECT_EQ(err->malformed, c.malformed) << c.query;
    EXPECT_EQ(cs.error().display(), c.message) << c.query;
  }
  // The path part reaches git as a pathspec: it may not read as an option.
  EXPECT_FALSE(seeds("-x:present"));
}

TEST_F(SymbolSeeds, ManyFilesNamingTheSymbolAreCapped) {
  for (int i = 0; i < 300; ++i) repo.write("m/f" + std::to_string(i) + ".py", "x = target\n");
  repo.commit("one");
  auto cs = seeds("target");
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().display(), "no definition of target found (searched 256 of the 300 files naming it)");
  EXPECT_TRUE(governor->has_reason(LimitReason::CandidateLimit));

  // Files that look like they define the name are searched first.
  repo.write("m/zz_def.py", "def target():\n    return 1\n");
  repo.commit("two");
  auto found = seeds("target");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(hunks(*found), (std::vector<std::string>{"m/zz_def.py:1,2"}));
}

}  // namespace
}  // namespace vornask
