/*
 * Checks how OpenAPI documents are recognised and linked by $ref. The text test covers the version
 * marker, schema names and external files, the build test shows references inside one document and
 * across files, and the discovery test does the same from disk. Recognition comes first: without
 * the marker a YAML file contributes neither schemas nor references.
 */
#include "edges/semantic/openapi.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(OpenapiText, DocumentsAndComponentNames) {
  EXPECT_TRUE(openapi::is_openapi_document("openapi: 3.0.3\n"));
  // The marker may sit inside a comment and on a later line, and CRLF line ends do not disturb it.
  EXPECT_TRUE(openapi::is_openapi_document("a: 1\r\n# generated from swagger: 2.0 spec\r\n"));
  // Here the key stands on the sixth line, which is too late to count.
  EXPECT_FALSE(openapi::is_openapi_document("a\nb\nc\nd\ne\nopenapi: 3.0.3\n"));
  EXPECT_FALSE(openapi::is_openapi_document("{\"openapi\": \"3.0.0\"}"));
  // Names are taken just from "schemas" directly under "components". The same layout under
  // "paths", or "responses" in its place, gives an empty set, while a tab in the indentation is
  // accepted.
  const std::pair<const char*, StringSet> cases[] = {
      {"components:\n  schemas:\n    Pet:\n      type: object\n    Error:\n", {"Pet", "Error"}},
      {"components:\n  responses:\n    Pet:\n", {}},
      {"components:\n\t schemas:\n    Pet:\n", {"Pet"}},
      {"paths:\n  schemas:\n    Pet:\n", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(openapi::component_schema_names(text), want) << text;
  // An external reference needs a file name before "#". other.yaml has no "#", the last one has no
  // file, and the blanks around common.yaml are trimmed.
  EXPECT_EQ(openapi::external_ref_files("$ref: ' common.yaml #/x'\n$ref: other.yaml\n$ref: '#/components/x/y'\n"),
            (StringSet{"common.yaml"}));
}

TEST(OpenapiBuild, TheFileDecidesForAllItsFragments) {
  // One document cut into three fragments: only the first holds the version
  // key, yet the others are read as parts of the document.
  const std::vector<Fragment> fs = {
      make_fragment("api/openapi.yaml", 1, 3, "openapi: 3.0.3\ninfo:\n  title: x\n"),
      make_fragment("api/openapi.yaml", 4, 9,
                    "paths:\n  /pets:\n    get:\n      $ref: '#/components/parameters/pet'\n"
                    "      x: {$ref: 'common.yaml#/components/schemas/Err'}\n      y: {$ref: '#/components/schemas/Pet-Response'}\n"),
      make_fragment("api/openapi.yaml", 10, 14, "components:\n  schemas:\n    Pet:\n      type: object\n"),
      make_fragment("api/common.yaml", 1, 3, "a: 1\n"),
      make_fragment("api/other.yaml", 1, 3, "components:\n  schemas:\n    Pet:\n"),
  };
  EdgeMap m = OpenapiEdgeBuilder{}.build(fs, "");
  // A reference to a schema in the same document weighs 0.65, one to another file 0.6.
  EXPECT_EQ(m.weight(fs[1].id, fs[2].id), 0.65);
  EXPECT_EQ(m.weight(fs[2].id, fs[1].id), 0.26);
  EXPECT_EQ(m.weight(fs[1].id, fs[3].id), 0.6);
  EXPECT_EQ(m.weight(fs[3].id, fs[1].id), 0.24);
  // other.yaml is no document, so its schema is not indexed.
  EXPECT_EQ(m.weight(fs[1].id, fs[4].id), 0.0);
  // Two links in two directions give 4, so the fragment with the version key has no edge of its
  // own.
  EXPECT_EQ(m.size(), 4u);
}

TEST(OpenapiDiscovery, ExternalReferencesOfDocuments) {
  testing::TempDir dir;
  dir.write("api/openapi.yaml", "openapi: 3.1.0\npaths:\n  $ref: ./schemas/pet.yaml#/Pet\n");
  dir.write("api/plain.yaml", "a:\n  $ref: ./schemas/pet.yaml#/Pet\n");
  const std::vector<std::string> candidates = {"api/schemas/pet.yaml", "api/schemas/Pet.YAML", "api/pets.yaml"};
  OpenapiEdgeBuilder b;
  // The path is resolved from the referring file's directory and compared without letter case, so
  // both spellings match, while pets.yaml does not.
  EXPECT_EQ(b.discover_related_files({"api/openapi.yaml"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"api/schemas/pet.yaml", "api/schemas/Pet.YAML"}));
  // plain.yaml holds the same $ref but no version key, so it is not read as a document.
  EXPECT_TRUE(b.discover_related_files({"api/plain.yaml"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
