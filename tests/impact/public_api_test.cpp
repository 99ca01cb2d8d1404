/*
 * Checks two judgements against tables of cases: whether one declaration is public, going by its
 * path, name and text alone, and whether a whole file belongs to the public surface, which for
 * Rust depends on the module declarations that lead to it. The first needs no files at all. The
 * file tests write a small tree into a temporary directory and pass a PreparedRun in which they
 * set only the root, so the same tree can give another answer under another root.
 */
#include "impact/public_api.hpp"

#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

TEST(PublicApi, Declarations) {
  struct Case {
    const char* path;
    const char* name;
    const char* text;
    bool is_public;
  };
  // The Go rule looks at the first letter of the name, so it has to cope with an empty name, which
  // is not public, and with a letter of more than one byte: a test of the first byte against A to
  // Z would call "Élan" private.
  const std::vector<Case> cases = {
      {"a.go", "Run", "func Run() {}", true},
      {"a.go", "run", "func run() {}", false},
      {"a.go", "Élan", "func Élan() {}", true},
      {"a.go", "", "func () {}", false},
      {"a.rs", "f", "  pub fn f() {}", true},
      {"a.rs", "f", "pub(crate) fn f() {}", false},
      {"a.java", "f", "public static final void f()", true},
      {"a.ts", "f", "export default function f() {}", true},
      {"a.js", "f", "module.exports = f", true},
      {"a.js", "f", "exports.f = f", true},
      // Python marks a private name by its underscore alone.
      {"a.py", "f", "def f(): pass", true},
      {"a.py", "_f", "def _f(): pass", false},
      {"a.py", "__init__", "def __init__(self): pass", false},
      {"a.py", "Shop.add", "def add(self): pass", true},
      {"a.py", "Shop._add", "def _add(self): pass", false},
      {"a.pyi", "f", "def f() -> int: ...", true},
      {"a.rs", "f", "pub", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_declaration(c.path, c.name, c.text), c.is_public) << c.text;
}

TEST(PublicApi, RustFilesFollowPublicModulesFromTheCrateRoot) {
  testing::TempRepo repo;
  repo.write("Cargo.toml", "[package]\nname = \"c\"\n");
  repo.write("src/lib.rs", "pub mod net;\nmod private;\n#[cfg(feature = \"x\")] pub mod r#extra { }\npub use crate::api::Thing;\n");
  // Every step from the root has to be public. lib.rs has "pub mod net" and net.rs has "pub mod
  // wire", so src/net/wire.rs is public; src/net/hidden.rs fails at the second step although its
  // function is "pub".
  repo.write("src/net.rs", "pub mod wire;\nmod hidden;\n");
  repo.write("src/net/wire.rs", "pub fn send() {}\n");
  repo.write("src/net/hidden.rs", "pub fn h() {}\n");
  repo.write("src/private.rs", "pub fn p() {}\n");
  repo.write("src/extra.rs", "");
  repo.write("tests/wire.rs", "pub fn check() {}\n");
  repo.write("src/api/mod.rs", "pub struct Thing;\n");
  repo.write("src/bin/tool.rs", "fn main() {}\n");
  repo.write("src/main.rs", "fn main() {}\n");
  repo.write("nocrate/src/x.rs", "pub fn x() {}\n");
  repo.write("lonely/lib/y.rs", "pub fn y() {}\n");
  repo.write("bare/Cargo.toml", "[package]\nname = \"bare\"\n");
  repo.write("bare/src/deep/z.rs", "pub fn z() {}\n");
  repo.write("bare/src/mod.rs", "");
  PreparedRun run;
  run.root = repo.root();
  const struct {
    const char* rel;
    bool is_public;
  } cases[] = {
      {"src/lib.rs", true},
      {"src/net.rs", true},
      {"src/net/wire.rs", true},
      {"src/net/hidden.rs", false},
      {"src/private.rs", false},
      {"src/extra.rs", true},   // the attribute before the declaration is skipped, r# too
      {"src/api/mod.rs", true}, // named by a "pub use" re-export
      {"src/bin/tool.rs", false},
      {"src/main.rs", false},
      {"nocrate/src/x.rs", true},  // no Cargo.toml beside src
      {"lonely/lib/y.rs", true},
      {"bare/src/deep/z.rs", false},  // the crate has no lib.rs
      {"bare/src/mod.rs", true},
      {"src/net/wire.py", true},  // not Rust
      // Tests are run, never called, in any language.
      {"tests/wire.rs", false},
      {"src/net/wire_test.go", false},
      {"tests/test_wire.py", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_is_public_api(run, std::filesystem::path(repo.root()) / c.rel), c.is_public) << c.rel;
}

TEST(PublicApi, TheCrateSearchStopsAtTheRepositoryRoot) {
  testing::TempDir outer;
  outer.write("Cargo.toml", "[package]\nname = \"outside\"\n");
  outer.write("src/lib.rs", "mod inner;\n");
  PreparedRun run;
  // The root is the outer directory's "src": its parent's Cargo.toml lies
  // outside the repository and is never consulted.
  run.root = outer.path() + "/src";
  EXPECT_TRUE(file_is_public_api(run, std::filesystem::path(outer.path()) / "src/inner.rs"));
  // Same file, wider root: Cargo.toml is now within reach, so src/lib.rs counts as the crate root
  // and its plain "mod inner;" turns the answer to false.
  run.root = outer.path();
  EXPECT_FALSE(file_is_public_api(run, std::filesystem::path(outer.path()) / "src/inner.rs"));
}

}  // namespace
}  // namespace vornask
