#include "base/paths.hpp"

#include <gtest/gtest.h>

namespace vornask {
namespace {

TEST(CollapseDotSegments, BothRulesAgreeUntilAClimbPassesTheTop) {
  struct Case {
    std::string_view path;
    std::optional<std::string> refused;  // DotDotAtTop::Refuse
    std::string stayed;                  // DotDotAtTop::Stay
  };
  const Case cases[] = {
      {"a/./b/../c", "a/c", "a/c"},
      {"/a/b", "a/b", "a/b"},
      {"a//b/", "a/b", "a/b"},
      {"a/..", "", ""},
      {"", "", ""},
      {"...", "...", "..."},
      {"../x", std::nullopt, "x"},
      {"a/../../x", std::nullopt, "x"},
      {"/../a", std::nullopt, "a"},
      {"./..", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collapse_dot_segments(c.path, DotDotAtTop::Refuse), c.refused) << c.path;
    EXPECT_EQ(collapse_dot_segments(c.path, DotDotAtTop::Stay), c.stayed) << c.path;
  }
}

}  // namespace
}  // namespace vornask
