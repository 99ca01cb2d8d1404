#include "impact/contracts.hpp"

#include <gtest/gtest.h>

#include "intake/change_class.hpp"
#include "support/fragment_fixtures.hpp"

namespace vornask {
namespace {

DiffFileHunks hunk(std::uint32_t start, std::vector<std::string> removed, std::vector<std::string> added) {
  DiffFileHunks h;
  h.path = "m.py";
  h.new_start = start;
  h.added_count = static_cast<std::uint32_t>(added.size());
  h.removed_count = static_cast<std::uint32_t>(removed.size());
  h.removed_lines = std::move(removed);
  h.added_lines = std::move(added);
  return h;
}

Fragment contracts_definition(std::string content, FragmentKind kind = FragmentKind::Function, std::uint32_t start = 10) {
  const auto lines = static_cast<std::uint32_t>(std::count(content.begin(), content.end(), '\n'));
  return testing::make_fragment({"m.py", start, start + lines - 1, 10, kind, "f", std::move(content), {}});
}

struct CompatCase {
  const char* name;
  std::string content;
  FragmentKind kind;
  std::string header;
  DiffFileHunks hunk;
  bool compatible;
};

TEST(SignatureCompatible, Table) {
  const std::string two = "def f(a, b):\n    return a\n";
  // Definitions are read on the new side: their text holds the inserted line.
  const std::string middle = "def f(\n    a,\n    z=0,\n    b,\n):\n    return a\n";
  const std::string appended = "def f(\n    a,\n    b,\n    c=0,\n):\n    return a\n";
  const std::string cls = "class C:\n    a: int = 1\n    b: int = 2\n";
  const std::string cls_end = cls + "    c: int = 3\n";
  const std::string cls_front = "class C:\n    z: int = 0\n    a: int = 1\n    b: int = 2\n";
  const std::vector<CompatCase> cases = {
      {"trailing defaulted parameter", two, FragmentKind::Function, "def f(a, b):",
       hunk(10, {"def f(a, b):"}, {"def f(a, b, c=1):"}), true},
      {"bare parameter", two, FragmentKind::Function, "def f(a, b):", hunk(10, {"def f(a, b):"}, {"def f(a, b, c):"}),
       false},
      {"default ...", two, FragmentKind::Function, "def f(a, b):",
       hunk(10, {"def f(a, b):"}, {"def f(a, b, c=...):"}), false},
      {"default Field(...", two, FragmentKind::Function, "def f(a, b):",
       hunk(10, {"def f(a, b):"}, {"def f(a, b, c=Field(..., ge=0)):"}), false},
      {"arrow default", two, FragmentKind::Function, "def f(a, b):",
       hunk(10, {"def f(a, b):"}, {"def f(a, b, c = () => 1):"}), false},
      {"optional ?:", "function f(a, b) {\n}\n", FragmentKind::Function, "function f(a, b) {",
       hunk(10, {"function f(a, b) {"}, {"function f(a, b, c?: number) {"}), true},
      {"rest ...", "function f(a, b) {\n}\n", FragmentKind::Function, "function f(a, b) {",
       hunk(10, {"function f(a, b) {"}, {"function f(a, b, ...rest) {"}), true},
      {"variadic *", two, FragmentKind::Function, "def f(a, b):", hunk(10, {"def f(a, b):"}, {"def f(a, b, **kw):"}),
       true},
      {"removed parameter", two, FragmentKind::Function, "def f(a, b):", hunk(10, {"def f(a, b):"}, {"def f(a):"}),
       false},
      {"renamed function", two, FragmentKind::Function, "def f(a, b):",
       hunk(10, {"def f(a, b):"}, {"def g(a, b, c=1):"}), false},
      {"removal below the header", two, FragmentKind::Function, "def f(a, b):",
       hunk(11, {"    return a"}, {"    return b"}), false},
      {"removal starting above the definition", two, FragmentKind::Function, "def f(a, b):",
       hunk(9, {"", "def f(a, b):"}, {"", "def f(a, b, c=1):"}), false},
      // Inserted between two parameters of a multi-line header: the next line declares one.
      {"parameter inserted in the middle", middle, FragmentKind::Function, "def f(\n    a,\n    z=0,\n    b,\n):",
       hunk(12, {}, {"    z=0,"}), false},
      {"parameter appended after a trailing comma", appended, FragmentKind::Function,
       "def f(\n    a,\n    b,\n    c=0,\n):",
       hunk(13, {}, {"    c=0,"}), true},
      {"no touching hunk", two, FragmentKind::Function, "def f(a, b):", hunk(40, {}, {"x = 1"}), false},
      {"field appended at the end of a class", cls_end, FragmentKind::Class, "class C:", hunk(13, {}, {"    c: int = 3"}),
       true},
      {"field inserted before another", cls_front, FragmentKind::Class, "class C:", hunk(11, {}, {"    z: int = 0"}),
       false},
      {"dunder field", cls + "    __slots__ = ()\n", FragmentKind::Class, "class C:",
       hunk(13, {}, {"    __slots__ = ()"}), false},
      {"field without default", cls + "    c: int\n", FragmentKind::Class, "class C:", hunk(13, {}, {"    c: int"}),
       false},
  };
  for (const auto& c : cases) {
    Fragment f = contracts_definition(c.content, c.kind);
    std::vector<const DiffFileHunks*> touching;
    if (c.hunk.new_start != 40) touching.push_back(&c.hunk);
    EXPECT_EQ(signature_compatible(f, touching, c.header), c.compatible) << c.name;
  }
}

TEST(SignatureCompatible, SplitAndRequiredDefaults) {
  auto s = split_signature("fn  run<T>(a: Vec<(u8, u8)>,  b: &str ) -> Result<T, E> {");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->head, "fn run<T>");
  EXPECT_EQ(s->params, (std::vector<std::string>{"a: Vec<(u8, u8)>", "b: &str"}));
  EXPECT_EQ(s->tail, ") -> Result<T, E> {");
  EXPECT_FALSE(split_signature("no parens"));
  EXPECT_FALSE(split_signature("f(a, (b)"));
  EXPECT_TRUE(is_required_default("x: int = ...,"));
  EXPECT_TRUE(is_required_default("x = Field( ..., ge=1)"));
  EXPECT_FALSE(is_required_default("x = 1"));
  EXPECT_FALSE(is_required_default("x"));

  std::vector<ImpactCaller> callers(3);
  callers[1].evidence = CallerEvidence::Candidate;
  callers[2].evidence = CallerEvidence::Name;
  EXPECT_EQ(compatible_caller_count(callers), 2u);
}

TEST(SchemaPaths, Table) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"db/schema.rb", true},
      {"app/db/structure.sql", true},
      {"db/migrate/20240101_add_users.rb", true},
      {"api/openapi.yaml", true},
      {"api/v1.swagger.json", true},
      {"proto/user.proto", true},
      {"prisma/schema.prisma", true},
      {"gql/Types.GraphQLS", true},
      {"src/alembic/versions/abc.py", true},
      {"db/migrations/0001_init.py", true},
      {"schemas/user.json", true},
      {"migrations/README.md", false},
      {"schema/README.md", false},
      {"schema/user.py", false},
      {"db/seeds.rb", false},
      {"config/settings.yaml", false},
      {".sql", false},
  };
  for (const auto& [path, schema] : cases) EXPECT_EQ(is_schema_path(path), schema) << path;
}

TEST(ContractOrder, SchemaFirstThenCalledDefinitionsThenPathAndTheCap) {
  std::vector<Contract> schema = {{"z.sql", std::nullopt, "schema"}, {"a.sql", std::nullopt, "schema"}};
  std::vector<DefinitionContract> defs = {
      {{"b.py", "f", "public_api"}, false},
      {{"c.py", "g", "removed_api"}, true},
      {{"a.py", "h", "public_api"}, false},
      {{"d.py", "k", "public_api"}, true},
  };
  std::uint64_t omitted = 99;
  auto out = order_contracts(schema, defs, omitted);
  std::vector<std::string> paths;
  for (const auto& c : out) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"z.sql", "a.sql", "c.py", "d.py", "a.py", "b.py"}));
  EXPECT_EQ(omitted, 0u);

  std::vector<Contract> many(15, Contract{"m.sql", std::nullopt, "schema"});
  EXPECT_EQ(order_contracts(many, {}, omitted).size(), 12u);
  EXPECT_EQ(omitted, 3u);
}

}  // namespace
}  // namespace vornask
