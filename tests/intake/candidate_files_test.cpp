/*
 * Checks which files walk_candidate_files admits from three sources: the tracked files of a
 * repository, a plain directory tree, and the tree of an earlier commit while a source snapshot is
 * current. The walking tests build a small tree, walk it and compare the relative paths in the
 * exact order returned. A file refused for its size is missing from that list and noted on the
 * governor, so several tests look at both. The last test needs no files: it compares path handling
 * with the standard library's.
 */
#include "intake/candidate_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/source.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempDir;
using testing::TempRepo;

// A new one for each test: recorded limits gather on the governor, and those of an earlier test
// would spoil the checks on the snapshot.
GovernorHandle fresh_governor() { return new_resource_governor(ResourceLimits::unlimited(), 60); }

std::vector<std::string> relative(const std::vector<std::string>& paths, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(relative_path_string(root, p));
  return out;
}

// Path and reason have to match on the same entry; the same path limited for another reason gives
// false.
bool limited(const ResourceGovernor& g, const std::string& path, LimitReason reason) {
  for (const auto& f : limit_snapshot(g))
    if (f.path == path && f.reason == reason) return true;
  return false;
}

TEST(CandidateFiles, TrackedFilesAreAdmittedByLanguageAndSize) {
  TempRepo repo;
  repo.write("src/app.py", "print(1)\n");
  repo.write("src/notes.xyz", "?\n");
  // No file ending to go by, so the shebang line decides: this one is admitted, while "blob" is
  // not. Makefile needs neither, as its name is enough.
  repo.write("run", "#!/usr/bin/env python3\nprint(2)\n");
  repo.write("blob", "no shebang here\n");
  // The cap is inclusive: 100000 bytes are admitted, 100001 are refused and recorded.
  repo.write("exact.txt", std::string(100000, 'a'));
  repo.write("big.txt", std::string(100001, 'a'));
  repo.write("id_rsa", "-----BEGIN\n");
  repo.write("gone.py", "x = 1\n");
  repo.write("Makefile", "all:\n\techo\n");
  repo.commit("init");
  repo.write("untracked.py", "y = 1\n");
  // Removed after the commit, the file has to drop out quietly and must not be noted as too large.
  // untracked.py is the opposite case: it is on disk but was never added to git.
  repo.remove("gone.py");
  auto g = fresh_governor();
  auto list = walk_candidate_files(repo.root(), {}, {}, *g);
  EXPECT_EQ(relative(list, repo.root()), (std::vector<std::string>{"Makefile", "exact.txt", "run", "src/app.py"}));
  EXPECT_TRUE(limited(*g, "big.txt", LimitReason::FileTooLarge));
  EXPECT_FALSE(limited(*g, "gone.py", LimitReason::FileTooLarge));
  // Only the size refusal is recorded. Files turned away for their kind or name, such as notes.xyz
  // and id_rsa, leave no trace on the governor.
  EXPECT_EQ(limit_snapshot(*g).size(), 1u);
}

TEST(CandidateFiles, ExclusionSetAndPathFilters) {
  TempRepo repo;
  repo.write("a/x.py", "1\n");
  repo.write("a/y.py", "2\n");
  repo.write("b/z.py", "3\n");
  repo.write("a/huge.py", std::string(200000, '#'));
  repo.commit("init");
  auto g = fresh_governor();
  // The untidy "a//./y.py" still has to match a/y.py, so the set compares normalised paths. The
  // exclusion also has to be checked before the size, or huge.py would be noted as a limit.
  CandidateExclusionSet excluded({repo.root() + "/a//./y.py", repo.root() + "/a/huge.py"});
  auto list = walk_candidate_files(repo.root(), excluded, {"a"}, *g);
  EXPECT_EQ(relative(list, repo.root()), (std::vector<std::string>{"a/x.py"}));
  // An excluded file over the cap records nothing.
  EXPECT_TRUE(limit_snapshot(*g).empty());
}

TEST(CandidateFiles, SymbolicLinks) {
  TempRepo repo;
  TempDir outside;
  outside.write("secret.py", "x\n");
  repo.write("real.py", "x = 1\n");
  std::filesystem::create_symlink(repo.root() + "/real.py", repo.root() + "/link.py");
  std::filesystem::create_symlink(outside.path() + "/secret.py", repo.root() + "/out.py");
  repo.commit("init");
  auto g = fresh_governor();
  auto list = walk_candidate_files(repo.root(), {}, {}, *g);
  // A link is no candidate, wherever it points: its content is its target text.
  EXPECT_EQ(relative(list, repo.root()), (std::vector<std::string>{"real.py"}));
}

TEST(CandidateFiles, DirectoryWalkOutsideARepository) {
  TempDir dir;
  dir.write("a.py", "1\n");
  dir.write("node_modules/m.js", "x\n");
  dir.write("deep/__pycache__/c.py", "x\n");
  dir.write("deep/.cache/c.py", "x\n");
  dir.write("deep/ok.go", "package x\n");
  dir.write("node_modules2/node_modules", "not a dir\n");
  dir.write("z/run", "#!/bin/sh\necho\n");
  dir.write(".work/inner.py", "x\n");
  std::filesystem::create_symlink(dir.path() + "/a.py", dir.path() + "/alias.py");
  auto g = fresh_governor();
  auto list = walk_candidate_files(dir.path(), {}, {}, *g);
  // Dependency, cache and dot directories are skipped at any depth, as deep/__pycache__ and
  // deep/.cache show, and alias.py is left out as a link although its target is admitted.
  EXPECT_EQ(relative(list, dir.path()), (std::vector<std::string>{"a.py", "deep/ok.go", "z/run"}));
  // A walk root whose own name starts with a dot is walked.
  auto dotted = walk_candidate_files(dir.path(), {}, {".work"}, *g);
  EXPECT_EQ(relative(dotted, dir.path()), (std::vector<std::string>{".work/inner.py"}));
  // Overlapping filters visit the inner files twice.
  dir.write("src/app/m.py", "x\n");
  auto twice = walk_candidate_files(dir.path(), {}, {"src", "src/app"}, *g);
  EXPECT_EQ(relative(twice, dir.path()), (std::vector<std::string>{"src/app/m.py", "src/app/m.py"}));
}

TEST(CandidateFiles, DirectoryWalkStopsAt10000AdmittedFiles) {
  TempDir dir;
  for (int d = 0; d < 11; ++d)
    for (int i = 0; i < 1000; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "d%02d/f%04d.py", d, i);
      dir.write(name, "");
    }
  auto g = fresh_governor();
  auto list = walk_candidate_files(dir.path(), {}, {}, *g);
  // Has to be an ASSERT: list.back() below is undefined on an empty list.
  ASSERT_EQ(list.size(), 10000u);
  // The walk goes in name order, so of the 11 times 1000 files the first ten directories, d00 to
  // d09, fill the cap exactly and d10 is not admitted.
  EXPECT_EQ(relative_path_string(dir.path(), list.back()), "d09/f0999.py");
  EXPECT_TRUE(g->reasons().empty());
}

TEST(CandidateFiles, RevisionSnapshotUsesTheTreeListing) {
  TempRepo repo;
  repo.write("a.py", "1\n");
  repo.write("tool", "#!/usr/bin/env node\n");
  repo.write("data.bin2", "x");
  repo.write("big.py", std::string(100001, '#'));
  std::string first = repo.commit("one");
  repo.write("later.py", "2\n");
  repo.commit("two");
  auto g = fresh_governor();
  GovernorScope scope(g);
  // While this scope lives, the walk lists the tree of the first commit and not the working
  // directory. later.py is on disk and in the second commit, yet must not appear.
  CurrentSourceScope source(SourceSnapshot::make(repo.root(), first));
  auto list = walk_candidate_files(repo.root(), {}, {}, *g);
  EXPECT_EQ(relative(list, repo.root()), (std::vector<std::string>{"a.py", "tool"}));
  EXPECT_TRUE(limited(*g, "big.py", LimitReason::FileTooLarge));
}

// Each path's form below the root is the one the filesystem library's
// normalising gives, whether the quick road takes it or not.
TEST(CandidateFiles, PathsUnderRootAsNormalisingGivesThem) {
  const std::vector<std::string> roots = {"/r/proj", "/r/proj/", "/r/./proj", "/", "rel/proj"};
  const std::vector<std::string> paths = {"/r/proj/a.py",  "/r/proj/src/b.rs", "/r/proj//c.py", "/r/proj/./d.py",
                                          "/r/proj/e/../f.py", "/r/proj",    "/r/proj/",       "/r/projx/g.py",
                                          "/r/other/h.py", "/r/proj/..x/i.py", "rel/proj/j.py",  "/r/proj/k/"};
  for (const std::string& root : roots) {
    const auto r = std::filesystem::path(root).lexically_normal();
    std::vector<std::string> expected;
    for (const std::string& p : paths) {
      auto rel = std::filesystem::path(p).lexically_normal().lexically_relative(r);
      // Compares the first component as a whole, so "..x/i.py" is kept where a test on the leading
      // characters would drop it. "/r/projx/g.py" becomes "../projx/g.py" and goes, although its
      // text begins like the root. The result is empty when one path is absolute and the other is
      // not.
      if (rel.empty() || *rel.begin() == "..") continue;
      expected.push_back(rel.generic_string());
    }
    EXPECT_EQ(paths_under_root(paths, root), expected) << root;
  }
}

}  // namespace
}  // namespace vornask
