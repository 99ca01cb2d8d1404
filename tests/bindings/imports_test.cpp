/*
 * Feeds small source texts to the JavaScript and Python import parsers and compares the resulting
 * tables with hand-built ones, then checks how a path is mapped to a binding language. In the
 * table tests both the parsed and the expected FileImports go through imports_show, so a failure
 * prints two readable strings and the row's name. The last test skips the rendering and compares
 * tables with operator==, because it repeats the parse from many threads against a baseline made
 * on one thread.
 */
#include "bindings/imports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vornask {
namespace {

// One expected entry, the local name and what it stands for, kept as an aggregate so that the rows
// below can use plain braces.
struct Bound {
  std::string local;
  ImportBinding binding;
};

ImportBinding N(std::string m, std::string n) { return ImportBinding::named(std::move(m), std::move(n)); }
ImportBinding NS(std::string m) { return ImportBinding::name_space(std::move(m)); }

// Builds an expected table. A local name given twice keeps its last binding, the rule the parsers
// are held to as well, while stars are taken over with their order and repeats.
FileImports table(std::vector<Bound> bound, std::vector<std::string> stars = {}) {
  FileImports t;
  t.star_modules = std::move(stars);
  for (auto& b : bound) t.bindings.insert_or_assign(b.local, b.binding);
  return t;
}

// Renders a table as text, for example "a -> Named(m, b); stars: pkg". Binding rows are sorted so
// that the result doesn't depend on the iteration order of the map; star modules are left unsorted
// because their order is part of what is tested.
std::string imports_show(const FileImports& t) {
  std::vector<std::string> rows;
  for (const auto& [local, b] : t.bindings)
    rows.push_back(local + " -> " + (b.is_named() ? "Named(" + b.module + ", " + b.imported + ")"
                                                   : "Namespace(" + b.module + ")"));
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "; ";
  out += "stars:";
  for (const auto& s : t.star_modules) out += " " + s;
  return out;
}

struct Case {
  const char* name;
  std::string text;
  FileImports expected;
};

TEST(JsImports, TableOfForms) {
  // A default import is expected as the imported name "default". In the alias separator row, a tab
  // or a line break beside "as" makes the whole item drop out, so just "e as f" binds. In the
  // rebinding row the require stands first in the text and still wins over the static import, so
  // the order of the parser's passes matters more than the order of the text; within one pass the
  // later statement wins.
  const std::vector<Case> cases = {
      {"default, aliased and type-marked names",
       "import React, { useState as useS, type Props } from 'react'",
       table({{"React", N("react", "default")}, {"useS", N("react", "useState")}, {"Props", N("react", "Props")}})},
      {"type-only imports read like value imports",
       "import type { A } from './a'\nimport type * as T from './t'\n",
       table({{"A", N("./a", "A")}, {"T", NS("./t")}})},
      {"namespace import and a bare side-effect import",
       "import * as path from 'node:path'\nimport './polyfill'\n", table({{"path", NS("node:path")}})},
      {"default plus namespace", "import d, * as all from \"./m\"",
       table({{"d", N("./m", "default")}, {"all", NS("./m")}})},
      {"a list spread over lines is one match", "import {\n  a,\n  b as c,\n} from './multi';",
       table({{"a", N("./multi", "a")}, {"c", N("./multi", "b")}})},
      {"imports inside comments and strings still count", "// import x from './c'\nconst s = \"import y from 'z'\";",
       table({{"x", N("./c", "default")}, {"y", N("z", "default")}})},
      {"alias separator needs single spaces", "import { a\tas b, c\nas d, e as f } from './s'",
       table({{"f", N("./s", "e")}})},
      {"star re-export binds nothing", "export * from './all'", table({}, {"./all"})},
      {"namespace re-export and named re-exports",
       "export * as ns from './n'\nexport { default as Button, format } from './button'",
       table({{"ns", NS("./n")}, {"Button", N("./button", "default")}, {"format", N("./button", "format")}})},
      {"repeated star re-exports keep their order and repeats",
       "export * from './b'\nexport * from './a'\nexport * from './b'", table({}, {"./b", "./a", "./b"})},
      {"require destructuring, await import and a property after require",
       "const { a, b: d } = require('./m')\nconst lib = await import('./lib')\nconst x = require('./m').y",
       table({{"a", N("./m", "a")}, {"d", N("./m", "b")}, {"lib", NS("./lib")}, {"x", NS("./m")}})},
      {"patterns that are not plain names bind nothing",
       "const { a = 1, ...rest, b: c } = require('./p')",
       table({{"c", N("./p", "b")}})},
      {"dynamic import with a callback", "import('./mod').then(async (m) => m.run())", table({{"m", NS("./mod")}})},
      {"dynamic import with a destructured callback binds nothing", "import('./mod').then(({ run }) => run())",
       table({})},
      {"a later pass rebinds a name whatever the text order",
       "const x = require('./b')\nimport x from './a'\n", table({{"x", NS("./b")}})},
      {"the last import of a name wins within a pass", "import { x } from './one'\nimport { y as x } from './two'",
       table({{"x", N("./two", "y")}})},
      {"Unicode identifiers pass, digits first and dashes do not",
       "import { π, 1a, a-b, $, _x } from './u'",
       table({{"π", N("./u", "π")}, {"$", N("./u", "$")}, {"_x", N("./u", "_x")}})},
  };
  for (const auto& c : cases) EXPECT_EQ(imports_show(parse_js_imports(c.text)), imports_show(c.expected)) << c.name;
}

TEST(PythonImports, TableOfForms) {
  // A dotted import without an alias binds its first component, so "os.path" gives os bound to
  // module os, while "a.b.c as abc" keeps the full module name. Inside parentheses line breaks and
  // blank lines don't end the statement. A semicolon after a from import makes the whole line bind
  // nothing, and a tab after "import" isn't accepted as the start of a statement.
  const std::vector<Case> cases = {
      {"parenthesised list over lines with an alias and a trailing comma",
       "from .models import (User,\n    Group as G,)\n", table({{"User", N(".models", "User")}, {"G", N(".models", "Group")}})},
      {"aliased and dotted module imports", "import numpy as np, os.path",
       table({{"np", NS("numpy")}, {"os", NS("os")}})},
      {"dots-only module and a star import", "from . import views\nfrom pkg import *\n",
       table({{"views", N(".", "views")}}, {"pkg"})},
      {"backslash continuation", "from m import a, \\\n    b\n", table({{"a", N("m", "a")}, {"b", N("m", "b")}})},
      {"indented import with a trailing comment", "def f():\n    from m import a  # why\n    return a\n",
       table({{"a", N("m", "a")}})},
      {"two statements on one line bind nothing", "from m import a; import b", table({})},
      {"an import inside a string literal is read", "s = '''\nimport hidden\n'''\n", table({{"hidden", NS("hidden")}})},
      {"lines not starting a statement are ignored",
       "x = 1  # import y\nimportlib.reload(m)\nfromage = 2\n  import\tz\n", table({})},
      {"aliased dotted import keeps the full name", "import a.b.c as abc", table({{"abc", NS("a.b.c")}})},
      {"CRLF line ends", "import a\r\nfrom b import c\r\n", table({{"a", NS("a")}, {"c", N("b", "c")}})},
      {"a blank line ends an unbalanced statement only at depth zero",
       "from m import (a,\n\n  b)\nimport z\n", table({{"a", N("m", "a")}, {"b", N("m", "b")}, {"z", NS("z")}})},
      {"an unterminated statement at the end of the text is read", "from m import (a,\n b",
       table({{"a", N("m", "a")}, {"b", N("m", "b")}})},
      {"relative module with dots and an alias", "from ..pkg.sub import thing as t",
       table({{"t", N("..pkg.sub", "thing")}})},
      {"Unicode white space separates tokens", "from m import a\u00a0as\u00a0b", table({{"b", N("m", "a")}})},
      {"the last binding of a name wins", "import x\nfrom y import z as x\n", table({{"x", N("y", "z")}})},
  };
  for (const auto& c : cases) EXPECT_EQ(imports_show(parse_python_imports(c.text)), imports_show(c.expected)) << c.name;
}

TEST(BindingLanguage, ByLastExtension) {
  struct Row {
    const char* path;
    BindingLanguage lang;
  };
  // Only the last extension of the last path component counts, in either letter case: "types.d.ts"
  // goes by "ts", and "dir.py/file" has none. A leading dot doesn't start an extension, so ".py"
  // has no language, whereas ".eslintrc.js" does. A trailing slash is ignored, as "pkg/mod.py/"
  // shows.
  const Row rows[] = {
      {"src/Button.TSX", BindingLanguage::JsTs}, {"types.d.ts", BindingLanguage::JsTs},
      {".eslintrc.js", BindingLanguage::JsTs},   {"App.JSX", BindingLanguage::JsTs},
      {"lib/x.mts", BindingLanguage::JsTs},      {"a/b.pyi", BindingLanguage::Python},
      {"pkg/mod.py/", BindingLanguage::Python},  {"README.md", BindingLanguage::NoBinding},
      {".py", BindingLanguage::NoBinding},       {"a/..", BindingLanguage::NoBinding},
      {"name.", BindingLanguage::NoBinding},     {"Makefile", BindingLanguage::NoBinding},
      {"main.go", BindingLanguage::NoBinding},   {"dir.py/file", BindingLanguage::NoBinding},
  };
  for (const auto& r : rows) EXPECT_EQ(binding_language_of_path(r.path), r.lang) << r.path;
}

// The Python edge builder reads import tables from its worker threads.
TEST(PythonImports, SameTablesFromSixteenThreads) {
  std::vector<std::string> files;
  for (int f = 0; f < 8; ++f) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      // The number keeps names apart across files and blocks, since i stays below 1000: file 3,
      // block 17 gives 3017. A table mixed up between threads would therefore differ from its
      // baseline.
      std::string n = std::to_string(f * 1000 + i);
      text += "from pkg.m" + n + " import (a" + n + ",\n    b" + n + " as c" + n + ")\n";
      text += "import os.path, numpy as np" + n + "\n";
      text += "def f" + n + "():\n    from . import v" + n + "  # note\n    return 1\n";
      // Star imports go to star_modules and add nothing to the binding count checked below.
      if (i % 17 == 0) text += "from star" + n + " import *\n";
    }
    files.push_back(std::move(text));
  }
  // The baseline is parsed before any thread starts, and the threads only read it.
  std::vector<FileImports> expected;
  for (const auto& f : files) expected.push_back(parse_python_imports(f));
  // Each block binds four names of its own (a, c, np and v with the number), and "os" is the same
  // name in every block: 200 * 4 + 1 = 801.
  ASSERT_EQ(expected[0].bindings.size(), 200u * 4 + 1);

  // One slot per thread, written by that thread alone and read after the join, so the counters
  // need no lock.
  std::vector<int> mismatches(16, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round)
        for (std::size_t i = 0; i < files.size(); ++i) {
          // Shifts the starting file by the thread number, so that different files are parsed at
          // the same time: thread 3 goes through files 3 to 7 and then 0 to 2, and thread 11 takes
          // the same order.
          std::size_t k = (i + t) % files.size();
          if (!(parse_python_imports(files[k]) == expected[k])) ++mismatches[t];
        }
    });
  // All threads must be joined before the counters are read, and before files and expected go out
  // of scope.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vornask
