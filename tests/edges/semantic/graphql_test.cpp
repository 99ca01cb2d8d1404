/*
 * Checks how GraphQL text turns into type names, and how those names become weighted edges and
 * related files. The name helpers run alone on short strings, then the builder gets six fragments
 * and single pairs are looked up by fragment id. The discovery test writes only the changed files
 * to disk, so candidates can match by path alone.
 */
#include "edges/semantic/graphql.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(GraphqlNames, References) {
  // A field type of ID is dropped, yet an implements list keeps String. The one-letter field type
  // A yields nothing.
  const std::pair<const char*, StringSet> cases[] = {
      {"type User { id: ID! friends: [User!]! }", {"User"}},
      {"type Query implements Node & Entity {", {"Node", "Entity"}},
      {"type X implements String {", {"String"}},
      {"type P { a: A }", {}},
      // A union or implements list ends at its line's end.
      {"union SearchResult = User | Post\n\ntype Query {\n  s: Int\n}\n", {"User", "Post"}},
      {"type A implements Node\n  & Entity {", {"Node"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(graphql::type_references(text), want) << text;
  EXPECT_EQ(graphql::type_definitions("type User {}\n  input NewUser {}\nscalar Date\n"),
            (StringSet{"User", "NewUser", "Date"}));
  EXPECT_EQ(graphql::extended_types("extend type User {\n"), (StringSet{"User"}));
}

TEST(GraphqlBuild, UsesAndExtensions) {
  const std::vector<Fragment> fs = {
      make_fragment("a/post.graphql", 1, 3, "type Post { author: USER }\n"),
      make_fragment("a/user.GQL", 1, 3, "type User { id: ID! friends: [User!]! }\n"),
      make_fragment("a/ext.graphql", 1, 3, "extend type User { posts: [Post] }\n"),
      make_fragment("a/user2.graphql", 1, 3, "type User { best: User }\nextend type User { x: Int }\n"),
      make_fragment("a/union.graphql", 1, 3, "union Result = User | Post\n\ntype Query { r: Result }\n"),
      make_fragment("a/schema.graphqls", 1, 3, "type Z { u: User }\n"),
  };
  EdgeMap m = GraphqlEdgeBuilder{}.build(fs, "");
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.65);  // USER matches User
  // The reverse edge carries 0.4 of the forward weight: 0.65 * 0.4.
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.26);
  EXPECT_EQ(m.weight(fs[2].id, fs[1].id), 0.55);
  EXPECT_EQ(m.weight(fs[2].id, fs[0].id), 0.65);
  // Its own User use is skipped, its extension is not.
  EXPECT_EQ(m.weight(fs[3].id, fs[1].id), 0.55);
  // Fragment 1 names User in friends but also defines it; were that use counted, this would be
  // 0.65 and not the reverse 0.55 * 0.4.
  EXPECT_EQ(m.weight(fs[1].id, fs[3].id), 0.22000000000000003);
  EXPECT_EQ(m.weight(fs[4].id, fs[1].id), 0.65);
  EXPECT_EQ(m.weight(fs[4].id, fs[0].id), 0.65);
  // A .graphqls file is not read as GraphQL, so its use of User links nothing.
  EXPECT_EQ(m.weight(fs[5].id, fs[1].id), 0.0);
}

TEST(GraphqlDiscovery, UsedAndExtendedNames) {
  testing::TempDir dir;
  dir.write("s/post.graphql", "type Post { author: User }\n");
  dir.write("s/defs.graphql", "type Only { id: ID }\n");
  // The name must equal a whole file stem or directory name, ignoring case, so users does not
  // match User.
  const std::vector<std::string> candidates = {"s/user.graphql", "src/user/resolver.ts", "s/users.graphql"};
  GraphqlEdgeBuilder b;
  EXPECT_EQ(b.discover_related_files({"s/post.graphql"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"s/user.graphql", "src/user/resolver.ts"}));
  EXPECT_TRUE(b.discover_related_files({"s/defs.graphql"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
