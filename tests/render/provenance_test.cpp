#include "render/provenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rank/graph.hpp"
#include "support/fragment_fixtures.hpp"
#include "support/graph_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::frag;
using testing::ScopedEnv;
using testing::TempDir;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kProvenanceRoot = "/repo";

TEST(ProvenanceDump, EmptyRunTruncatesAndCreatesDirectories) {
  TempDir dir;
  auto path = std::filesystem::path(dir.path()) / "deep" / "er" / "dump.jsonl";
  ProvenanceDumpInput in;
  in.root = kProvenanceRoot;
  ASSERT_TRUE(write_provenance_dump(in, {}, path).has_value());
  EXPECT_EQ(read_all(path), "");
  {
    std::ofstream old(path);
    old << "stale\n";
  }
  ASSERT_TRUE(write_provenance_dump(in, {}, path).has_value());
  EXPECT_EQ(read_all(path), "");
}

TEST(ProvenanceDump, OneLinePerCandidateInIdOrder) {
  auto changed = frag(kProvenanceRoot + "/src/a.py", 1, 10, 50);
  auto callee = frag(kProvenanceRoot + "/src/b.py", 5, 9, 20, FragmentKind::MethodSignature);
  auto loner = frag(kProvenanceRoot + "/src/a.py", 30, 40, 7, FragmentKind::Class);
  auto helper = frag(kProvenanceRoot + "/lib/c.py", 1, 2, 9);
  std::vector<Fragment> candidates{callee, loner, changed, helper};
  ScoreMap relevance{{changed.id, 0.5}, {callee.id, 0.25}, {helper.id, 1.0}};
  FragmentIdSet seeds{changed.id};
  StringMap<std::string> discovered{{"src/b.py", "structural"}};

  auto g = [&] {
    // Edges changed -> callee (semantic, weight 2) and helper -> callee (structural, weight 1).
    std::vector<Fragment> nodes{changed, callee, loner, helper};
    return testing::test_graph(nodes, {{0, 1, 0, 2.0}, {3, 1, 1, 1.0}});
  }();

  TempDir dir;
  auto path = std::filesystem::path(dir.path()) / "dump.jsonl";
  ProvenanceDumpInput in{kProvenanceRoot, &candidates, &relevance, &seeds, &g, &discovered};
  ASSERT_TRUE(write_provenance_dump(in, {changed}, path).has_value());
  EXPECT_EQ(read_all(path),
            R"({"path":"lib/c.py","start":1,"end":2,"kind":"function","tokens":9,"relevance":1.0,"is_core":false,"selected":false,"seed_hops":2,"discovery_source":null,"incoming_mass":{}})"
            "\n"
            R"({"path":"src/a.py","start":1,"end":10,"kind":"function","tokens":50,"relevance":0.5,"is_core":true,"selected":true,"seed_hops":0,"discovery_source":null,"incoming_mass":{}})"
            "\n"
            R"({"path":"src/a.py","start":30,"end":40,"kind":"class","tokens":7,"relevance":0.0,"is_core":false,"selected":false,"seed_hops":-1,"discovery_source":null,"incoming_mass":{}})"
            "\n"
            R"({"path":"src/b.py","start":5,"end":9,"kind":"methodsignature","tokens":20,"relevance":0.25,"is_core":false,"selected":false,"seed_hops":1,"discovery_source":"structural","incoming_mass":{"semantic":1.0,"structural":1.0}})"
            "\n");
}

TEST(ProvenanceDump, KeyShapedPathIsRedactedButStillFindsItsSource) {
  auto f = frag(kProvenanceRoot + "/AKIAQWERTYUIOPASDFGH.py", 1, 3, 5);
  std::vector<Fragment> candidates{f};
  StringMap<std::string> discovered{{"AKIAQWERTYUIOPASDFGH.py", "lexical"}};
  TempDir dir;
  auto path = std::filesystem::path(dir.path()) / "dump.jsonl";
  ProvenanceDumpInput in{kProvenanceRoot, &candidates, nullptr, nullptr, nullptr, &discovered};
  ASSERT_TRUE(write_provenance_dump(in, {}, path).has_value());
  EXPECT_EQ(read_all(path),
            R"({"path":"[REDACTED:aws_access_key].py","start":1,"end":3,"kind":"function","tokens":5,"relevance":0.0,"is_core":false,"selected":false,"seed_hops":-1,"discovery_source":"lexical","incoming_mass":{}})"
            "\n");
}

TEST(ProvenanceDump, UnwritablePathIsAnError) {
  TempDir dir;
  auto blocker = std::filesystem::path(dir.path()) / "file";
  { std::ofstream(blocker) << "x"; }
  ProvenanceDumpInput in;
  in.root = kProvenanceRoot;
  EXPECT_FALSE(write_provenance_dump(in, {}, blocker / "sub" / "dump.jsonl").has_value());
}

TEST(ProvenanceDump, OnlyARegularFileIsWritten) {
  TempDir dir;
  auto fifo = std::filesystem::path(dir.path()) / "dump.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProvenanceDumpInput in;
  in.root = kProvenanceRoot;
  // With a reader the lines would go to it; without one the open would wait.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto read_by_one = write_provenance_dump(in, {}, fifo);
  ::close(reader);
  ASSERT_FALSE(read_by_one.has_value());
  EXPECT_NE(read_by_one.error().display().find("is not a regular file"), std::string::npos);
  EXPECT_FALSE(write_provenance_dump(in, {}, fifo).has_value());
  // A link to a regular file is the file the caller named.
  auto target = std::filesystem::path(dir.path()) / "target.jsonl";
  { std::ofstream(target) << "stale\n"; }
  std::filesystem::create_symlink(target, std::filesystem::path(dir.path()) / "link.jsonl");
  ASSERT_TRUE(write_provenance_dump(in, {}, std::filesystem::path(dir.path()) / "link.jsonl").has_value());
  EXPECT_EQ(read_all(target), "");
}

TEST(ProvenanceDump, PathFromTheEnvironment) {
  {
    ScopedEnv env{{"VORNASK_PROVENANCE_DUMP", testing::env_value("")}};
    EXPECT_FALSE(provenance_dump_path().has_value());
  }
  ScopedEnv env{{"VORNASK_PROVENANCE_DUMP", testing::env_value("/tmp/x.jsonl")}};
  EXPECT_EQ(provenance_dump_path(), std::optional<std::string>("/tmp/x.jsonl"));
}

}  // namespace
}  // namespace vornask
