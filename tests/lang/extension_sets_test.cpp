#include "lang/extension_sets.hpp"

#include <gtest/gtest.h>

namespace vornask {
namespace {

TEST(ExtensionSetsTest, SizesOfEverySet) {
  struct Case {
    const char* name;
    const StringSet& set;
    std::size_t size;
  };
  for (const Case& c : {Case{"shell", SHELL_EXTENSIONS(), 8}, Case{"c", C_EXTENSIONS(), 2},
                        Case{"cpp", CPP_EXTENSIONS(), 10}, Case{"objc", OBJC_EXTENSIONS(), 14},
                        Case{"csharp", CSHARP_EXTENSIONS(), 1}, Case{"fsharp", FSHARP_EXTENSIONS(), 3},
                        Case{"swift", SWIFT_EXTENSIONS(), 1}, Case{"python", PYTHON_EXTENSIONS(), 3},
                        Case{"rust", RUST_EXTENSIONS(), 1}, Case{"go", GO_EXTENSIONS(), 1},
                        Case{"ruby", RUBY_EXTENSIONS(), 3}, Case{"php", PHP_EXTENSIONS(), 7},
                        Case{"other", OTHER_LANGUAGE_EXTENSIONS(), 29}, Case{"doc", DOC_EXTENSIONS(), 4},
                        Case{"config", CONFIG_FILE_EXTENSIONS(), 9}, Case{"binary", BINARY_EXTENSIONS(), 51}}) {
    EXPECT_EQ(c.set.size(), c.size) << c.name;
    for (const std::string& member : c.set) {
      EXPECT_EQ(member.front(), '.') << c.name;
      for (char ch : member) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << member;
    }
  }
}

TEST(ExtensionSetsTest, Membership) {
  EXPECT_TRUE(OBJC_EXTENSIONS().contains(".h"));
  EXPECT_TRUE(OBJC_EXTENSIONS().contains(".h++"));
  EXPECT_TRUE(OBJC_EXTENSIONS().contains(".mm"));
  EXPECT_FALSE(C_EXTENSIONS().contains(".m"));
  EXPECT_TRUE(BINARY_EXTENSIONS().contains(".svg"));
  EXPECT_FALSE(BINARY_EXTENSIONS().contains(".PNG"));  // members are lower-case
  EXPECT_FALSE(PYTHON_EXTENSIONS().contains("py"));    // members carry their dot
  EXPECT_FALSE(CONFIG_FILE_EXTENSIONS().contains(".env"));
}

TEST(ExtensionSetsTest, FromTableKeepsOneOfEach) {
  StringSet s = str_set_from_table({".a", ".b", ".a"});
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.contains(std::string_view(".b")));
}

}  // namespace
}  // namespace vornask
