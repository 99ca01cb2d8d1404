/*
 * Checks which protobuf constructs create links and which weight each one gets: 0.65 for an
 * import, 0.6 for a field type and 0.55 for an rpc type. Small parsing cases come first, then one
 * set of fragments that mixes all three kinds, then discovery from files on disk. Reverse edges
 * have 0.4 of the forward weight, as in 0.6 to 0.24.
 */
#include "edges/semantic/protobuf.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(ProtobufNames, Imports) {
  // Either quote style, leading spaces and "public" are accepted, while a "weak" import is left
  // out.
  EXPECT_EQ(protobuf::import_paths("import \"common.proto\";\nimport public 'b.proto';\n  import \"c.proto\";\n"
                                   "import weak \"w.proto\";\n"),
            (StringSet{"common.proto", "b.proto", "c.proto"}));
  EXPECT_EQ(protobuf::declarations("message User {}\n enum Kind {}\nservice Api {}\n"),
            (StringSet{"User", "Kind", "Api"}));
}

TEST(ProtobufBuild, ImportsFieldsAndRpcs) {
  const std::vector<Fragment> fs = {
      make_fragment("api/user.proto", 1, 9,
                    "import \"google/protobuf/timestamp.proto\";\n"
                    "message User {\n  string name = 1;\n  Address address = 2;\n  repeated Tag tags = 3;\n"
                    "  map<string, Value> attrs = 4;\n  Outer.Inner o = 5;\n  foo.Bar b = 6;\n}\n"),
      make_fragment("api/types.proto", 1, 4, "message Address {}\nmessage Tag {}\nmessage value {}\nmessage Outer {}\n"),
      make_fragment("api/svc.PROTO", 1, 3,
                    "service Users {\n  rpc GetUser(GetUserRequest) returns (stream User);\n}\nmessage GetUserRequest {\n"
                    "  User user = 1;\n}\n"),
      make_fragment("third_party/google/protobuf/timestamp.proto", 1, 2, "message Timestamp {}\n"),
      make_fragment("api/bar.proto", 1, 1, "message Bar {}\n"),
  };
  EdgeMap m = ProtobufEdgeBuilder{}.build(fs, "");
  // The import path lacks the third_party/ prefix, so it is resolved by the end of the path.
  EXPECT_EQ(m.weight(fs[0].id, fs[3].id), 0.65);
  EXPECT_EQ(m.weight(fs[3].id, fs[0].id), 0.26);
  // Four matching types still give 0.6, so uses do not add up. Value meets "value" without regard
  // to case, and Outer.Inner is looked up by its first part.
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.6);  // Address, Tag, value, Outer
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.24);
  EXPECT_EQ(m.weight(fs[0].id, fs[4].id), 0.0);   // foo.Bar is not a use
  // A type used both as an rpc type and as a field type is linked as an rpc type.
  EXPECT_EQ(m.weight(fs[2].id, fs[0].id), 0.55);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.22000000000000003);
}

TEST(ProtobufDiscovery, OnlyImportsCount) {
  testing::TempDir dir;
  dir.write("api/user.proto", "import \"common/types.proto\";\nmessage User { Foo f = 1; }\n");
  dir.write("api/plain.proto", "message Foo { Bar b = 1; }\n");
  const std::vector<std::string> candidates = {"proto/common/types.proto", "api/foo.proto"};
  ProtobufEdgeBuilder b;
  // Foo is a field type in the changed file, yet api/foo.proto is not returned: field types link
  // fragments in a build but do not widen discovery.
  EXPECT_EQ(b.discover_related_files({"api/user.proto"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"proto/common/types.proto"}));
  EXPECT_TRUE(b.discover_related_files({"api/plain.proto"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
