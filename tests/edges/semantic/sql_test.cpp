/*
 * Checks which object names SQL text creates and which it uses, then how the two sets are joined
 * into edges from user to creator. Names are compared in lower case and without their schema.
 * Discovery has only paths for its candidates, so it looks for a used table's name in them instead
 * of for a CREATE statement.
 */
#include "edges/semantic/sql.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(SqlNames, CreatedAndReferenced) {
  // CREATE has to open the line, with leading blanks allowed, so the one behind BEGIN; is not
  // read. Of a dotted name only the last part is kept: analytics.public.f becomes f.
  const std::pair<const char*, StringSet> created[] = {
      {"CREATE TABLE IF NOT EXISTS public.Users (id int)", {"users"}},
      {"create or replace view v_orders as select 1", {"v_orders"}},
      {"CREATE UNIQUE INDEX i ON t(x)", {}},
      {"CREATE TEMPORARY TABLE tmp (x int)", {}},
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1", {}},
      {"BEGIN; CREATE TABLE t (x int)", {}},
      {"  CREATE FUNCTION analytics.public.f()", {"f"}},
  };
  for (const auto& [text, want] : created) EXPECT_EQ(sql::created_objects(text), want) << text;
  // The word after a keyword is taken as a table, hence cascade after UPDATE and date after the
  // from in valid_from. SET is excepted, and bracketed or quoted names give nothing.
  const std::pair<const char*, StringSet> used[] = {
      {"user_id int REFERENCES Users(id) ON UPDATE CASCADE", {"users", "cascade"}},
      {"ON UPDATE SET NULL", {}},
      {"valid_from date", {"date"}},
      {"SELECT * FROM [dbo].[users]", {}},
      {"SELECT * FROM \"users\"", {}},
      {"DELETE FROM s.logs; INSERT INTO audit VALUES (1)", {"logs", "audit"}},
  };
  for (const auto& [text, want] : used) EXPECT_EQ(sql::table_references(text), want) << text;
}

TEST(SqlBuild, ForeignKeysAndReads) {
  const std::vector<Fragment> fs = {
      make_fragment("db/users.SQL", 1, 3, "CREATE TABLE users (id int);\n"),
      make_fragment("db/orders.sql", 1, 3,
                    "CREATE TABLE orders (id int, user_id int REFERENCES users(id));\nSELECT * FROM orders;\n"),
      make_fragment("q/report.sql", 1, 2, "SELECT * FROM users;\n"),
      make_fragment("db/users2.sql", 1, 2, "CREATE TABLE users (id int);\nSELECT * FROM users;\n"),
      make_fragment("app/users.py", 1, 2, "SELECT * FROM users\n"),
  };
  EdgeMap m = SqlEdgeBuilder{}.build(fs, "");
  // A foreign key outweighs a read; both creators of users are reached.
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.7);
  // Backward edges carry 0.4 of the forward weight. The literal is the double that 0.7 * 0.4
  // yields, since EXPECT_EQ allows no rounding difference.
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.27999999999999997);
  EXPECT_EQ(m.weight(fs[1].id, fs[3].id), 0.7);
  EXPECT_EQ(m.weight(fs[2].id, fs[0].id), 0.6);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.24);
  EXPECT_EQ(m.weight(fs[2].id, fs[3].id), 0.6);
  // A fragment that itself creates users links to no other creator of it, and
  // its own orders table adds nothing; a .py file is not read.
  EXPECT_EQ(m.weight(fs[3].id, fs[0].id), 0.0);
  EXPECT_EQ(m.weight(fs[4].id, fs[0].id), 0.0);
  // Two users of the table times two creators makes four pairs, each with two directions.
  EXPECT_EQ(m.size(), 8u);
  EXPECT_TRUE(SqlEdgeBuilder{}.build({fs.begin() + 4, fs.end()}, "").empty());
}

TEST(SqlDiscovery, NamesTheTablesAChangedFileUses) {
  testing::TempDir dir;
  dir.write("q/report.sql", "SELECT * FROM users JOIN orders_x ON 1;\n");
  dir.write("db/schema.sql", "CREATE TABLE users (id int);\n");
  const std::vector<std::string> candidates = {"db/users.sql", "db/users_archive.sql", "app/users/model.py",
                                               "q/report.sql"};
  SqlEdgeBuilder b;
  EXPECT_EQ(b.discover_related_files({"q/report.sql"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"db/users.sql", "app/users/model.py"}));
  // Creating a table is not using it, so schema.sql leads to no other file.
  EXPECT_TRUE(b.discover_related_files({"db/schema.sql"}, candidates, dir.path(), nullptr).empty());
  EXPECT_TRUE(b.discover_related_files({"q/missing.py"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
