/*
 * Checks how Prisma schema files are linked to each other and to client code, from text scanning
 * up to the finished edge map. The name and client helpers are tested alone on short strings, then
 * the builder runs on in-memory fragments, and discovery runs on a temporary directory whose
 * schema is read from disk. Weights are compared exactly, and a reverse edge carries 0.4 of its
 * forward weight, so 0.65 gives 0.26.
 */
#include "edges/semantic/prisma.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(PrismaNames, ModelsReferencesAndClients) {
  EXPECT_EQ(prisma::model_names("model User {\n}\n  enum Role {\n}\n"), (StringSet{"User", "Role"}));
  // Int is dropped as a scalar type, A is too short, and _X and 9Z do not begin with a capital.
  // Cascade stays, although it is no model.
  EXPECT_EQ(prisma::capitalized_refs("model User { posts Post[] id Int role A _X 9Z onDelete: Cascade }"),
            (StringSet{"User", "Post", "Cascade"}));
  const std::pair<const char*, const char*> clients[] = {
      {"a.ts", "await prisma.user.findMany()"}, {"a.TSX", "import { PrismaClient } from '@prisma/client'"},
      {"a.js", "myprisma.x"},
  };
  // "myprisma.x" counts, so no word boundary is needed before "prisma", and the .TSX case shows
  // that the extension ignores case.
  for (auto [path, text] : clients) EXPECT_TRUE(prisma::uses_prisma_client(make_fragment(path, 1, 1, text))) << text;
  const std::pair<const char*, const char*> not_clients[] = {
      {"a.ts", "prisma.$transaction([])"}, {"a.ts", "Prisma.sql`x`"}, {"a.mjs", "prisma.user"}};
  for (auto [path, text] : not_clients)
    EXPECT_FALSE(prisma::uses_prisma_client(make_fragment(path, 1, 1, text))) << path << " " << text;
}

TEST(PrismaBuild, SchemaAndClientEdges) {
  const std::vector<Fragment> fs = {
      make_fragment("prisma/a.prisma", 1, 3, "model User {\n  posts Post[]\n}\n"),
      make_fragment("prisma/b.prisma", 1, 3, "model Post {\n  id Int\n}\n"),
      make_fragment("prisma/c.PRISMA", 1, 3, "model post {\n  by Post\n}\n"),
      make_fragment("src/db.ts", 1, 1, "import { PrismaClient } from '@prisma/client'\n"),
  };
  EdgeMap m = PrismaEdgeBuilder{}.build(fs, "");
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.65);
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.26);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.65);  // lookup ignores case
  // c defines "post" and still follows its "Post": the own-name check is exact.
  EXPECT_EQ(m.weight(fs[2].id, fs[1].id), 0.65);
  for (int s = 0; s < 3; ++s) {
    // The client is linked to each schema fragment without naming a model.
    EXPECT_EQ(m.weight(fs[3].id, fs[s].id), 0.55);
    EXPECT_EQ(m.weight(fs[s].id, fs[3].id), 0.22000000000000003);
  }
  EXPECT_TRUE(PrismaEdgeBuilder{}.build({fs.begin() + 3, fs.end()}, "").empty());
}

TEST(PrismaDiscovery, MentionedModelsAndThePrismaWord) {
  testing::TempDir dir;
  dir.write("prisma/schema.prisma", "model User {\n  at DateTime\n}\n");
  const std::vector<std::string> candidates = {"src/models/user.ts", "src/userService.ts", "lib/prisma.ts",
                                               "prisma/seed.ts"};
  PrismaEdgeBuilder b;
  // "User" matches the whole stem user, not userService; the other two paths have prisma as a file
  // stem or a directory.
  EXPECT_EQ(b.discover_related_files({"prisma/schema.prisma"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"src/models/user.ts", "lib/prisma.ts", "prisma/seed.ts"}));
  EXPECT_TRUE(b.discover_related_files({"src/models/user.ts"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
