#include "git.hpp"

#include <gtest/gtest.h>

#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempRepo;

TEST(GitRunners, RunGitReadsOutputAndReportsFailures) {
  TempRepo repo;
  repo.write("a.txt", "hello\n");
  repo.commit("first");
  auto out = run_git(repo.root(), {"ls-files", "-z"});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, std::string("a.txt\0", 6));
  auto bad = run_git(repo.root(), {"rev-parse", "--verify", "nope^{commit}"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), GitError::Kind::CommandFailed);
  EXPECT_TRUE(bad.error().text().starts_with("git rev-parse failed: ")) << bad.error().text();
}

TEST(GitRepoHandle, ReadsBlobsThroughOneBatchChild) {
  TempRepo repo;
  repo.write("src/lib.rs", "fn main() {}\n");
  repo.commit("first");
  auto handle = GitRepo::open(repo.root());
  auto a = handle.read_blob("HEAD", "src/lib.rs");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, "fn main() {}\n");
  pid_t pid = handle.batch_reader_pid();
  auto b = handle.read_blob("HEAD", "src/lib.rs");
  ASSERT_TRUE(b);
  EXPECT_EQ(handle.batch_reader_pid(), pid);
  auto missing = handle.read_blob("HEAD", "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Path not found: HEAD:nope.txt");
}

}  // namespace
}  // namespace vornask
