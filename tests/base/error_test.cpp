/*
 * Pins down the texts and typed payloads of the engine's errors. One test compares display() and
 * debug() of GitError values with exact strings; the other wraps typed errors in Error and checks
 * that the original can still be reached after context is added.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace vornask {
namespace {

TEST(GitErrorTest, DisplayTexts) {
  struct Case {
    GitError error;
    std::string text;
  };
  // Bytes that are not valid UTF-8 come out as U+FFFD, which is EF BF BD in UTF-8, so the lone
  // 0xFF after /tmp/x turns into those three bytes.
  const Case cases[] = {
      {GitError::timeout(300), "timeout after 300s"},
      {GitError::cancelled(), "cancelled"},
      {GitError::blob_too_large("HEAD:big.bin", 20000000), "cat-file: blob too large (20000000 bytes): HEAD:big.bin"},
      {GitError::invalid_duration(""),
       "invalid duration '': a window is whole <number><unit> components such as 24h, 8d, 90min or 1h30m"},
      {GitError::command_failed(""), ""},
      {GitError::not_a_repo("/tmp/x\xff"), "not a git repository: /tmp/x\xEF\xBF\xBD"},
      // A cut-off sequence is one replacement, as in every other lossy text of the engine.
      {GitError::not_a_repo("/tmp/\xE2\x82x"), "not a git repository: /tmp/\xEF\xBF\xBDx"},
      {GitError::invalid_path(":x"),
       "invalid path ':x': paths must stay inside the repository and carry no pathspec magic"},
      {GitError::missing_object("HEAD:a"), "Path not found: HEAD:a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(GitError::blob_too_large("s", 3).debug(), "BlobTooLarge { spec: \"s\", size: 3 }");
  EXPECT_EQ(GitError::timeout(5).debug(), "Timeout(5)");
}

TEST(ErrorTest, TypedErrorSurvivesContext) {
  Error e = Error(GitError::timeout(2)).with_context("while listing changes");
  ASSERT_NE(e.git(), nullptr);
  EXPECT_EQ(e.git()->display(), "timeout after 2s");
  // Context takes over what display() shows, while chain() joins context and cause with a colon,
  // outermost first.
  EXPECT_EQ(e.display(), "while listing changes");
  EXPECT_EQ(e.chain(), "while listing changes: timeout after 2s");

  Error s = Error(SymbolQueryError{"no symbol", false});
  ASSERT_NE(s.symbol_query(), nullptr);
  EXPECT_FALSE(s.symbol_query()->malformed);
  EXPECT_EQ(Error::engine("plain").display(), "plain");
}

}  // namespace
}  // namespace vornask
