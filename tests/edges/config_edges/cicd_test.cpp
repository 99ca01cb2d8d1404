/*
 * Checks how CI definitions lead to the files their commands use. The tests climb in stages: which
 * paths are CI files, which names one command gives, which commands each CI format exposes, and
 * then the edges and discovery results built on those names. Package manifests take a second
 * route, since they are linked because a package tool is run and not because a command names them.
 */
#include "edges/config_edges/cicd.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

TEST(CiFiles, Recognition) {
  // Matching ignores case, and directories in front of the name are allowed. A trailing .bak or a
  // plain config.yml outside .circleci is not enough.
  const std::pair<const char*, bool> cases[] = {
      {".github/workflows/ci.yml", true},  {".GitLab-CI.yml", true},
      {"Jenkinsfile", true},               {"deploy.jenkins", true},
      {"ci/build.Jenkinsfile", true},      {"gitlab-ci-templates.yml", true},
      {"azure-pipelines-release.yml", true}, {"Tox.ini", true},
      {".circleci/config.yml", true},      {".travis.yml", true},
      {"noxfile.py", true},                {"docs/.github-workflows/x.yaml", true},
      {"Jenkinsfile.bak", false},          {"config.yml", false},
      {"docs/workflows.md", false},        {".github/workflows/..", false},
  };
  for (auto [path, want] : cases) EXPECT_EQ(cicd::is_ci_config(path), want) << path;
  EXPECT_TRUE(cicd::is_github_workflow(".github/workflows/ci.yaml"));
  EXPECT_TRUE(cicd::is_gitlab_ci(".gitlab-ci.yaml"));
  EXPECT_TRUE(cicd::is_jenkinsfile("jenkinsfile"));
  EXPECT_TRUE(cicd::is_noxfile("NoxFile.py"));
}

TEST(CiCommands, NamesFromCommandText) {
  // Package-manager words such as run and build are not names, so the first row is empty, yet
  // run-script is kept. The module after -m is skipped and its argument taken, quotes are
  // stripped, and an option like -j4 gives nothing. Commands after a semicolon are read as well.
  const std::pair<const char*, StringSet> cases[] = {
      {"npm run build", {}},
      {"npm run-script build", {"run-script"}},
      {"python3 -m pytest tests", {"tests"}},
      {"bash 'deploy.sh'", {"deploy.sh"}},
      {"pytest tests/", {"tests/"}},
      {"./scripts/release.sh", {"scripts"}},
      {"python3 run.py && make -j4", {"run.py"}},
      {"cd web; bin/setup.rb", {"setup.rb"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cicd::script_references(text), want) << text;
}

TEST(CiCommands, EachKindReadsItsOwnCommands) {
  struct Case {
    const char* path;
    const char* text;
    StringSet want;
  };
  // Only text in a command position counts: the unindented python line in the GitLab file and the
  // make line after the closing brace in the Jenkinsfile give nothing. A script path may be
  // reported twice, in full and by its last part, as tools/check.py and check.py are. README.md
  // holds a valid command but is no CI file.
  const Case cases[] = {
      {".github/workflows/ci.yml",
       "jobs:\n  t:\n    steps:\n      - run: bash ci/lint.sh\n      - run: |\n          python tools/check.py\n"
       "          make docs\n",
       {"ci/lint.sh", "tools/check.py", "check.py", "docs"}},
      {".gitlab-ci.yml",
       "include:\n  - local: '/templates/build.yml'\ntest:\n  script:\n    - cargo test\n    - sh run_all.sh\n"
       "python not_a_step.py\n",
       {"/templates/build.yml", "run_all.sh"}},  // "test" is a package-manager word
      {"Jenkinsfile", "node { sh \"make release\"\n sh('bash x.sh')\n script { go generate }\n}\nmake outside\n",
       {"release", "x.sh", "generate"}},
      {"tox.ini", "[testenv]\ncommands = pytest tests\n", {"tests"}},
      {"README.md", "pytest tests\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cicd::ci_commands(c.path, c.text), c.want) << c.path;
}

TEST(CiEdges, CommandReferencesAndTheNearestPackageManifest) {
  for (std::string prefix : {"/repo/", ""}) {
    // The two web/package.json fragments differ in token count, 50 against 5, which decides the
    // one that stands for the file.
    std::vector<Fragment> fs = {
        make_fragment(prefix + "web/.github/workflows/ci.yml", 1, 5,
                      "steps:\n  - run: yarn install\n  - run: bash 'deploy.sh'\n"),
        make_fragment(prefix + "web/package.json", 1, 3, "{}", FragmentKind::Chunk, 50),
        make_fragment(prefix + "web/package.json", 4, 9, "{}", FragmentKind::Chunk, 5),
        make_fragment(prefix + "package.json", 1, 3, "{}"),
        make_fragment(prefix + "ops/deploy.sh", 1, 3, "echo"),
        make_fragment(prefix + "old/Deploy.SH", 1, 3, "echo"),
    };
    EdgeMap m = CICDEdgeBuilder().build(fs, "/repo");
    // To the file's representative (most tokens), not its last fragment.
    EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.44000000000000006) << prefix;
    // 0.35 of the forward weight again: 0.44 * 0.35 = 0.154.
    EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.154) << prefix;
    EXPECT_FALSE(m.contains(fs[0].id, fs[2].id)) << prefix;
    // The workflow lies under web/, so web/package.json is nearer and the root manifest gets no
    // edge.
    EXPECT_FALSE(m.contains(fs[0].id, fs[3].id)) << prefix;
    EXPECT_EQ(m.weight(fs[0].id, fs[4].id), 0.6) << prefix;
    EXPECT_EQ(m.weight(fs[4].id, fs[0].id), 0.21) << prefix;
    // File names are compared without case, so deploy.sh in the command reaches Deploy.SH too, at
    // full weight.
    EXPECT_EQ(m.weight(fs[0].id, fs[5].id), 0.6) << prefix;
  }
  // npx alone is enough for build; a name in nine files links none of them.
  std::vector<Fragment> fs = {make_fragment("Jenkinsfile", 1, 2, "sh 'npx eslint && pytest tests/'\n"),
                              make_fragment("package.json", 1, 1, "{}")};
  for (int i = 0; i < 9; ++i) fs.push_back(make_fragment("tests/t" + std::to_string(i) + ".py", 1, 1, "x"));
  EdgeMap m = CICDEdgeBuilder().build(fs, "/repo");
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.44000000000000006);
  // Just the manifest pair, one edge each way; the nine test files add nothing.
  EXPECT_EQ(m.size(), 2u);
  // The text says npm, but the path is no CI file, so its content does not matter.
  std::vector<Fragment> none = {make_fragment("src/app.py", 1, 1, "npm")};
  EXPECT_TRUE(CICDEdgeBuilder().build(none, "/repo").empty());
}

TEST(CiDiscovery, NamesOfChangedDefinitions) {
  testing::TempDir dir;
  dir.write(".github/workflows/ci.yml", "steps:\n  - run: npm ci && bash scripts/build.sh\n");
  dir.write("Jenkinsfile", "sh 'npx eslint'\n");
  const std::vector<std::string> candidates = {"scripts/build.sh", "web/package.json", "package.json", "src/x.py"};
  CICDEdgeBuilder b;
  // Unlike the edge builder, which picks the nearest manifest, discovery returns both package.json
  // candidates once the workflow runs npm.
  EXPECT_EQ(b.discover_related_files({".github/workflows/ci.yml"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"scripts/build.sh", "web/package.json", "package.json"}));
  // npx does not pull in package manifests here.
  EXPECT_TRUE(b.discover_related_files({"Jenkinsfile"}, candidates, dir.path(), nullptr).empty());
  EXPECT_TRUE(b.discover_related_files({"src/x.py"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
