#include "lang/languages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vornask {
namespace {

using Lang = std::optional<std::string>;

struct NameCase {
  const char* path;
  Lang expected;
};

TEST(LanguageOfFileName, Table) {
  const NameCase cases[] = {
      {"x/BUILD", "bazel"},
      {"WORKSPACE", "bazel"},
      {"build", std::nullopt},
      {"Makefile", "makefile"},
      {"GNUmakefile", "makefile"},
      {"rules.mk", "make"},
      {"CMakeLists.txt", "cmake"},
      {".env", "dotenv"},
      {".env.production", "dotenv"},
      {"staging.env", "dotenv"},
      {".envrc", std::nullopt},
      {"Dockerfile", "dockerfile"},
      {"Dockerfile.dev", "dockerfile"},
      {"dockerfile-prod", "dockerfile"},
      {"api.dockerfile", "dockerfile"},
      {"MAIN.PY", "python"},
      {"archive.tar.gz", std::nullopt},
      {".bashrc", "bash"},
      {".unknownrc", std::nullopt},
      {"src/app.tsx", "tsx"},
      {"a/b/c.h", "c"},
      {"Cargo.toml", "toml"},
      {"package.json", "json"},
      {"x.kts", "kotlin"},
      {"..", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"dir/./", std::nullopt},
      {"a/b.py/.", "python"},
      {"", std::nullopt},
      {"notes.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_of_file_name(c.path), c.expected) << c.path;
}

struct ContentCase {
  const char* path;
  std::string text;
  Lang expected;
};

TEST(LanguageForPath, SniffsAmbiguousExtensionsAndShebangs) {
  const ContentCase cases[] = {
      {"a.h", "#pragma once\nnamespace foo {\n}\n", "cpp"},
      {"a.h", "int f(void);\n", std::nullopt},
      {"a.h", "  template <class T> T x;\n", "cpp"},
      {"a.m", "#import <Foundation/Foundation.h>\n", std::nullopt},
      {"a.m", "function y = f(x)\n  y = x;\nend\n", "matlab"},
      {"a.m", "x = 1;\n", std::nullopt},
      {"a.ts", "\xEF\xBB\xBF  <?xml version=\"1.0\"?>\n<TS/>", "xml"},
      {"a.ts", "<!DOCTYPE TS>\n", "xml"},
      {"a.ts", "export const x = 1;\n", std::nullopt},
      {"a.py", "#!/bin/sh\n", std::nullopt},
      {"run", "#!/usr/bin/env -S python3.12 -u\n", "python"},
      {"run", "#!/bin/sh\necho\n", "bash"},
      {"run", "#!/usr/bin/env node\n", "javascript"},
      {"run", "#! /usr/bin/perl -w\n", "perl"},
      {"run", "#!/usr/bin/env ruby\r\n", "ruby"},
      {"run", "#!/usr/bin/dash", "bash"},
      {"run", "#!/usr/bin/env\n", std::nullopt},
      {"run", "#!\n", std::nullopt},
      {"run", "echo hi\n", std::nullopt},
      {"run", "#!/usr/bin/awk -f\n", std::nullopt},
      {"Makefile", "#!/bin/sh\n", std::nullopt},
      {"x.h", std::string(5000, ' ') + "namespace x {}\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_for_path(c.path, c.text), c.expected) << c.path << ": " << c.text;
}

TEST(LanguageForPath, ShebangIsJudgedOnItsFirst128Bytes) {
  std::string line = "#!" + std::string(130, ' ') + "/bin/sh\n";
  EXPECT_EQ(language_for_path("run", line), std::nullopt);
  std::string shorter = "#!" + std::string(100, ' ') + "/bin/sh\n";
  EXPECT_EQ(language_for_path("run", shorter), "bash");
}

TEST(LanguageOfFile, ContentFirstThenName) {
  EXPECT_EQ(language_of_file("a.h", "class A {\n};\n"), "cpp");
  EXPECT_EQ(language_of_file("a.h", "int x;\n"), "c");
  EXPECT_EQ(language_of_file("Makefile", "#!/bin/sh\n"), "makefile");
}

}  // namespace
}  // namespace vornask
