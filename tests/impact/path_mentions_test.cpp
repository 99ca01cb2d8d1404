#include "impact/path_mentions.hpp"

#include <gtest/gtest.h>

namespace vornask {
namespace {

using C = MentionCategory;

// The whole line is the token.
C category(const std::string& token, const std::string& referencing, const std::string& target,
           const StringSet& existing = {}) {
  PathMention m{token, 0, token.size(), referencing, &existing};
  return path_mention_category(m, StaleTarget{target, "deleted"});
}

TEST(PathMentions, Categories) {
  struct Case {
    const char* token;
    const char* referencing;
    const char* target;
    C expected;
  };
  const std::vector<Case> cases = {
      {"src/util/io.ts", "x.md", "src/util/io.ts", C::FullPath},
      {"./src/util/io.ts", "x.md", "src/util/io.ts", C::FullPath},
      {"lib/src/util/io.ts", "x.md", "src/util/io.ts", C::FullPath},
      {"src/util/io.ts.", "x.md", "src/util/io.ts", C::FullPath},  // the full stop of a sentence
      {"../util/io", "src/app/main.ts", "src/util/io.ts", C::Relative},
      {"util/io", "docs/x.md", "src/util/io.ts", C::ModuleName},
      {"util.io", "docs/x.md", "src/util/io.ts", C::ModuleName},
      {"io.ts", "docs/x.md", "src/util/io.ts", C::FileName},
      {"..models.user", "pkg/api/views.py", "pkg/models/user.py", C::Relative},
      {"pkg.models.user", "pkg/api/views.py", "pkg/models/user.py", C::ModuleName},
      {"models.user.User", "pkg/api/views.py", "pkg/models/user.py", C::ModuleName},
      {"..models", "pkg/api/views.py", "pkg/models/__init__.py", C::Relative},
      {".user", "pkg/models/views.py", "pkg/models/user.py", C::Relative},
      {"Makefile", "README.md", "tools/Makefile", C::None},  // a name without a dot
      {"user", "pkg/api/views.py", "pkg/models/user.py", C::None},
      {"io.tsx", "docs/x.md", "src/util/io.ts", C::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(category(c.token, c.referencing, c.target), c.expected) << c.token << " in " << c.referencing;
  // A file of that name still exists elsewhere: the bare name proves nothing.
  EXPECT_EQ(category("io.ts", "docs/x.md", "src/util/io.ts", StringSet{"io.ts"}), C::None);
  EXPECT_EQ(category("src/util/io.ts", "docs/x.md", "src/util/io.ts", StringSet{"io.ts"}), C::FullPath);
}

TEST(PathMentions, BestMatchAndTieBreaks) {
  const std::string line = "see util/io and a/b/util/io";
  std::vector<StaleTarget> targets = {{"x/util/io.ts", "deleted"}, {"xy/util/io.ts", "deleted"},
                                      {"ab/util/io.ts", "renamed to c.ts"}, {"ab/util/io.ts", "deleted"}};
  PathMention first{line, 4, 11, "docs/x.md", nullptr};  // "util/io": module name of every target
  auto best = best_path_mention(first, "docs/x.md", targets, std::nullopt);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->category, C::ModuleName);
  // Longer path first; on equal length the smaller path, then the smaller kind.
  EXPECT_EQ(best->target->path, "ab/util/io.ts");
  EXPECT_EQ(best->target->kind, "deleted");

  // A stronger category replaces it; a weaker one does not.
  std::vector<StaleTarget> more = {{"a/b/util/io", "deleted"}};
  PathMention second{line, 16, line.size(), "docs/x.md", nullptr};
  auto improved = best_path_mention(second, "docs/x.md", more, best);
  EXPECT_EQ(improved->target->path, "a/b/util/io");
  EXPECT_EQ(improved->category, C::FullPath);
  EXPECT_EQ(best_path_mention(first, "docs/x.md", {}, improved)->target->path, "a/b/util/io");

  // The referencing file is never its own stale target.
  std::vector<StaleTarget> self = {{"docs/x.md", "deleted"}};
  PathMention own{"docs/x.md", 0, 9, "docs/x.md", nullptr};
  EXPECT_FALSE(best_path_mention(own, "docs/x.md", self, std::nullopt));
}

TEST(PathMentions, PathHelpers) {
  EXPECT_EQ(strip_file_extension("src/a.tar.gz"), "src/a.tar");
  EXPECT_EQ(strip_file_extension("docs/.env"), "docs/.env");
  EXPECT_EQ(strip_file_extension("v1.2/Makefile"), "v1.2/Makefile");
  EXPECT_EQ(strip_file_extension("io.ts"), "io");
}

}  // namespace
}  // namespace vornask
