/*
 * Checks the links that Dockerfiles and Compose files make to the rest of a repository. Paths are
 * first sorted into Dockerfiles, Compose files and environment files; COPY sources and Compose
 * paths are then read from text. The edge tests run the whole builder through a small helper and
 * look up weights by fragment position, and the discovery test repeats the idea with files on
 * disk.
 */
#include "edges/config_edges/docker.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

TEST(DockerFiles, Classes) {
  // Columns are path, Dockerfile, Compose file, environment file; no row is in two classes. A
  // suffix needs a dot, so Dockerfile.prod counts and Dockerfile-prod does not. Names that merely
  // start with env, such as envoy.yaml, stay out, but .envrc is in.
  const std::tuple<const char*, bool, bool, bool> cases[] = {
      {"Dockerfile", true, false, false},          {"svc/DOCKERFILE", true, false, false},
      {"Dockerfile.prod", true, false, false},     {"web.dockerfile", true, false, false},
      {"Dockerfile-prod", false, false, false},    {"Dockerfiles", false, false, false},
      {"my-dockerfile", false, false, false},      {"compose.yaml", false, true, false},
      {"x/Docker-Compose.YML", false, true, false}, {"docker-compose.override.yml", false, false, false},
      {"compose.yml.bak", false, false, false},    {".env", false, false, true},
      {".env.local", false, false, true},          {".envrc", false, false, true},
      {"config/prod.env", false, false, true},     {"settings.ENV", false, false, true},
      {"env", false, false, false},                {"envoy.yaml", false, false, false},
      {"dev.envs", false, false, false},           {"a/..", false, false, false},
  };
  for (auto [path, dockerfile, compose, env] : cases) {
    EXPECT_EQ(docker::is_dockerfile(path), dockerfile) << path;
    EXPECT_EQ(docker::is_compose_file(path), compose) << path;
    EXPECT_EQ(docker::is_env_file(path), env) << path;
  }
}

TEST(DockerFiles, CopySourcesAndComposeReferences) {
  // The last word of a COPY is its destination, so a line with one word has no source. Flags are
  // skipped, a leading ./ is removed, and a bare ./ or a name with a variable gives nothing. The
  // instruction matches in lower case but must start its line.
  const std::pair<const char*, StringSet> copies[] = {
      {"COPY --chown=app:app ./src /app/src\n", {"src"}},
      {"COPY app.py\n", {}},
      {"COPY --from=build /out/app /usr/bin/app\n", {"/out/app"}},
      {"ADD \"my file.txt\" /x\n", {"my", "file.txt"}},
      {"COPY ${SRC} /app\n", {}},
      {"COPY [\"a.txt\", \"/dst/\"]\n", {"[\"a.txt\","}},
      {"copy lower.txt /x\n  COPY indented.txt /x\n", {"lower.txt"}},
      {"COPY a.txt b.txt ./ /dst\n", {"a.txt", "b.txt"}},
  };
  for (const auto& [text, want] : copies) EXPECT_EQ(docker::copy_sources(text), want) << text;

  // Only the host side of a volume counts, without its leading ./ part. dbdata is a named volume
  // and not a path, so it is left out, while an absolute host path is kept whole.
  EXPECT_EQ(docker::compose_references("services:\n  web:\n    build: ./web\n    volumes:\n      - ./data:/var/lib/data\n"
                                       "      - dbdata:/var/lib\n      - /var/run/docker.sock:/var/run/docker.sock\n"),
            (StringSet{"web", "data", "/var/run/docker.sock"}));
  // A nested build mapping: the capture runs on to the next line's text.
  EXPECT_EQ(docker::compose_references("services:\n  api:\n    build:\n      context: ./api\n"),
            (StringSet{"context: ./api"}));
}

// Keeps the fragments next to the edges built from them, so a test can name an edge by the
// positions of its two ends. The reference from id() points into the fragments vector and is good
// only while that vector is unchanged.
struct DockerRun {
  std::vector<Fragment> fragments;
  EdgeMap edges;
  const FragmentId& id(std::size_t i) const { return fragments[i].id; }
};

// Moves the fragments into the result first and builds from there, so the caller's list is not
// copied again and the ids looked up later are those the builder saw.
DockerRun docker_build_run(std::vector<Fragment> fs) {
  DockerRun r{std::move(fs), {}};
  r.edges = DockerEdgeBuilder().build(r.fragments, "/repo");
  return r;
}

TEST(DockerEdges, DockerfilesLinkToSourcesAndEnvironmentFiles) {
  DockerRun r = docker_build_run({
      make_fragment("/repo/svc/Dockerfile", 1, 4, "FROM python\nCOPY ./app.py /srv/\nENV PORT=80\n"),
      make_fragment("/repo/svc/app.py", 1, 9, "print(1)"),
      make_fragment("/repo/config/prod.env", 1, 2, "A=1\n"),
      make_fragment("/repo/config/prod.env", 3, 4, "B=2\n"),
      make_fragment("/repo/Dockerfile.base", 1, 1, "FROM x\nCOPY missing.txt /x\n"),
  });
  EXPECT_EQ(r.edges.weight(r.id(0), r.id(1)), 0.65);
  // Docker edges keep 0.4 of their weight on the way back: 0.65 * 0.4 = 0.26, and 0.55 * 0.4 gives
  // the long literal below. The comparison is exact, so that literal cannot be shortened to 0.22.
  EXPECT_EQ(r.edges.weight(r.id(1), r.id(0)), 0.26);
  EXPECT_EQ(r.edges.weight(r.id(0), r.id(2)), 0.55);
  EXPECT_EQ(r.edges.weight(r.id(2), r.id(0)), 0.22000000000000003);
  // Each fragment of the environment file gets its own edge, and the file need not share a
  // directory with the Dockerfile.
  EXPECT_EQ(r.edges.weight(r.id(0), r.id(3)), 0.55);
  // Without ARG or ENV a Dockerfile gets no environment edge.
  EXPECT_FALSE(r.edges.contains(r.id(4), r.id(2)));
  // Three forward edges, all from svc/Dockerfile, and three back. missing.txt matches no fragment,
  // so Dockerfile.base adds none.
  EXPECT_EQ(r.edges.size(), 6u);
}

TEST(DockerEdges, ComposeLinksDockerfilesContextsAndVolumes) {
  // Root-joined and root-relative fragment paths give the same edges.
  for (std::string prefix : {"/repo/", ""}) {
    DockerRun r = docker_build_run({
        make_fragment(prefix + "svc/docker-compose.yml", 1, 9,
                      "services:\n  web:\n    build:\n      context: ./api/\n  db:\n    volumes:\n"
                      "      - ./data:/var/lib/data\n"),
        make_fragment(prefix + "svc/Dockerfile", 1, 2, "FROM x\n"),
        make_fragment(prefix + "svc/api/main.go", 1, 2, "package main"),
        make_fragment(prefix + "data/seed.sql", 1, 2, "select 1;"),
        make_fragment(prefix + "docker-compose.yml", 1, 3, "services:\n  top:\n    build:\n      context: .\n"),
        make_fragment(prefix + "other/Dockerfile", 1, 2, "FROM y\n"),
    });
    // This link needs no mention in the text: svc/Dockerfile is found because it sits in the
    // Compose file's own directory.
    EXPECT_EQ(r.edges.weight(r.id(0), r.id(1)), 0.5) << prefix;
    EXPECT_EQ(r.edges.weight(r.id(1), r.id(0)), 0.2) << prefix;
    EXPECT_EQ(r.edges.weight(r.id(0), r.id(2)), 0.35) << prefix;  // context svc/api
    EXPECT_EQ(r.edges.weight(r.id(0), r.id(3)), 0.3) << prefix;   // volume ./data
    // A top-level Compose file is no neighbour of svc/Dockerfile, and its
    // "context: ." names the whole repository, which links nothing.
    EXPECT_FALSE(r.edges.contains(r.id(4), r.id(1))) << prefix;
    EXPECT_FALSE(r.edges.contains(r.id(4), r.id(5))) << prefix;
  }
}

TEST(DockerDiscovery, NamesWhatChangedFilesReferTo) {
  testing::TempDir dir;
  dir.write("svc/Dockerfile", "FROM x\nCOPY requirements.txt /app/\n");
  dir.write("svc/compose.yaml", "services:\n  web:\n    volumes:\n      - ./conf:/etc/conf\n");
  const std::vector<std::string> candidates = {"svc/requirements.txt", "svc/conf/app.ini", "svc/main.py",
                                               "svc/Dockerfile"};
  DockerEdgeBuilder b;
  // svc/Missing.dockerfile is not on disk; it is passed over and the results of the other two
  // remain. The volume ./conf stands for the files below it, so svc/conf/app.ini is found.
  // svc/main.py is named by neither file, and the changed Dockerfile is not returned.
  EXPECT_EQ(b.discover_related_files({"svc/Dockerfile", "svc/compose.yaml", "svc/Missing.dockerfile"}, candidates,
                                     dir.path(), nullptr),
            (std::vector<std::string>{"svc/requirements.txt", "svc/conf/app.ini"}));
  EXPECT_TRUE(b.discover_related_files({"svc/main.py"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
