/*
 * Checks how Kubernetes manifests become edges. Fragments of a file are put back together and
 * split into documents; names, labels and images are read from each document, and matches between
 * documents become edges between the fragments that hold them. The tests follow that path from the
 * helpers to the whole builder, then turn to the search for related files. A reference or selector
 * gives an edge to its target and a return edge of 0.45 times that weight, while a shared image
 * weighs the same both ways.
 */
#include "edges/config_edges/kubernetes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using namespace kubernetes;
using testing::fid;
using testing::make_fragment;

Fragment whole(const std::string& path, const std::string& text, std::uint32_t tokens = 10) {
  std::uint32_t lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
  return make_fragment(path, 1, std::max<std::uint32_t>(lines, 1), text, FragmentKind::Chunk, tokens);
}

const char* kDeployment =
    "apiVersion: apps/v1\n"
    "kind: Deployment\n"
    "metadata:\n"
    "  name: web\n"
    "spec:\n"
    "  template:\n"
    "    metadata:\n"
    "      labels:\n"
    "        app: web\n"
    "        tier: \"fe\"\n"
    "    spec:\n"
    "      containers:\n"
    "        - name: web\n"
    "          image: nginx:1.25\n"
    "          envFrom:\n"
    "            - configMapRef:\n"
    "                name: app-config\n";

TEST(KubernetesManifest, Recognition) {
  const std::string deploy = "apiVersion: apps/v1\nkind: Deployment\n";
  // Recognition goes by exact text at the start of a line: an indented pair, a quoted kind and two
  // spaces after apiVersion: are refused, but a later unquoted kind line makes up for the quoted
  // one. The path needs a name before its extension, whose case is ignored; .json is refused even
  // with manifest text.
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"k8s/app.YAML", deploy, true},
      {"k8s/app.json", deploy, false},
      {"k8s/.yaml", deploy, false},
      {"k.yaml", "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n", false},
      {"k.yaml", "apiVersion: example.com/v1\nkind: Widget\n", false},
      {"k.yaml", "image:\n  tag: 1\n", false},
      {"k.yaml", "apiVersion: v1\nkind: 'Service'\n", false},
      {"k.yaml", "apiVersion: v1\nkind: 'Service'\nkind: Service\n", true},
      {"k.yaml", "apiVersion:  v1\nkind: Service\n", false},
      {"k.yaml", "spec:\n  apiVersion: v1\n  kind: Service\n", false},
  };
  for (const auto& [path, text, want] : cases) EXPECT_EQ(looks_like_manifest(path, text), want) << path << text;
}

TEST(KubernetesManifest, ResourceIdentity) {
  // The name is the first name key found under metadata:, even one nested deeper: in the third
  // case labels.name comes before the resource's own, so frontend is the answer. Quotes and a
  // trailing comment are not part of the value, and a missing name gives nullopt, not an empty
  // string.
  const std::tuple<std::string, std::optional<std::string>> cases[] = {
      {"kind: Service\nmetadata:\n  name: web\n", "web"},
      {"kind: Service\nmetadata:\n  namespace: prod\n  name: web\n", "web"},
      {"kind: Service\nmetadata:\n  labels:\n    name: frontend\n  name: web\n", "frontend"},
      {"kind: Service\nmetadata:\n  name: \"web\" # the front\n", "web"},
      {"kind: Service\nmetadata:\n  name: 'web'\n", "web"},
      {"kind: Service\n", std::nullopt},
  };
  for (const auto& [text, name] : cases) {
    auto id = resource_identity(text);
    EXPECT_EQ(id.kind, "Service");
    EXPECT_EQ(id.name, name) << text;
  }
  EXPECT_EQ(resource_identity("metadata:\n  name: x\n").kind, std::nullopt);
}

TEST(KubernetesManifest, DocumentsAreRebuiltFromFragments) {
  // Three documents; a separator with trailing spaces splits, an indented one
  // and one followed by a comment do not; a leading separator makes no empty
  // document.
  const std::string svc = "apiVersion: v1\nkind: Service\nmetadata:\n  name: a\n";
  std::string text = "---\n" + svc + "---   \n" + svc + "  ---\n--- # c\n---\n" + svc;
  std::vector<Fragment> fs = {whole("k8s/all.yaml", text), whole("k8s/readme.md", text)};
  auto docs = manifest_documents(fs);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].start_line, 2u);
  EXPECT_EQ(docs[1].start_line, 7u);
  EXPECT_EQ(docs[2].start_line, 14u);
  EXPECT_EQ(docs[0].text, svc);
  // Byte offsets count from the start of the document, not of the file: the first three lines take
  // 15, 14 and 10 bytes, which gives 15, 29 and 39.
  EXPECT_EQ(docs[0].line_starts, (std::vector<std::size_t>{0, 15, 29, 39}));

  // Fragments overlap on line 2: the first in id order supplies it; line 5 is
  // covered by none and stays empty, so its key is not seen. The primary is
  // the first of the two largest.
  std::vector<Fragment> parts = {
      make_fragment("a.yaml", 2, 3, "kind: Service\nmetadata:\n", FragmentKind::Chunk, 300),
      make_fragment("a.yaml", 1, 2, "apiVersion: v1\nkind: Service\n", FragmentKind::Chunk, 300),
      make_fragment("a.yaml", 2, 2, "kind: Pod\n", FragmentKind::Chunk, 120),
      make_fragment("a.yaml", 6, 6, "  labels: x\n", FragmentKind::Chunk, 5),
  };
  docs = manifest_documents(parts);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].text, "apiVersion: v1\nkind: Service\nmetadata:\n\n\n  labels: x\n");
  EXPECT_EQ(docs[0].primary, fid("a.yaml", 1, 2));
  EXPECT_EQ(docs[0].spans.size(), 4u);
}

TEST(KubernetesManifest, FragmentAtPicksTheSmallestCoveringSpan) {
  ManifestDocument d;
  d.start_line = 1;
  for (std::size_t i = 0; i < 50; ++i) {
    d.line_starts.push_back(d.text.size());
    d.text += "line\n";
  }
  d.spans = {{1, 40, fid("a.yaml", 1, 40)}, {10, 20, fid("a.yaml", 10, 20)}, {41, 50, fid("a.yaml", 41, 50)}};
  d.primary = fid("a.yaml", 1, 40);
  auto at = [&](std::size_t line) { return d.line_starts[line - 1] + 1; };
  EXPECT_EQ(fragment_at(d, at(15), at(15)), fid("a.yaml", 10, 20));
  EXPECT_EQ(fragment_at(d, at(19), at(22)), fid("a.yaml", 1, 40));
  EXPECT_EQ(fragment_at(d, at(45), at(45)), fid("a.yaml", 41, 50));
  d.primary = fid("a.yaml", 41, 50);
  EXPECT_EQ(fragment_at(d, at(38), at(43)), fid("a.yaml", 41, 50));  // no single span: the primary
}

TEST(KubernetesLabels, ExtentAndMaps) {
  // Two label lines of 13 bytes each and the blank line make 27; the less indented type line ends
  // the block.
  EXPECT_EQ(block_extent("    app: web\n    tier: fe\n\n  type: ClusterIP\n"), 27u);
  EXPECT_EQ(block_extent("\n  a: b\n    c: d\n"), 17u);
  // The 5 passed in comes back as block_start below, so the position is the caller's, not one
  // found in this text. The note entry is dropped because its value has a space, and the quotes
  // around 1.0 are removed.
  auto entries = label_entries("  app: web\n  note: has space\n  v: \"1.0\"\n", 5, 9);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "app");
  EXPECT_EQ(entries[1].value, "1.0");
  EXPECT_EQ(entries[1].block_start, 5u);

  // The template's labels win over the metadata's; the range is its block's.
  std::string text = "kind: Deployment\nmetadata:\n  labels:\n    app: a\nspec:\n  template:\n    metadata:\n"
                     "      labels:\n        app: b\n    spec: {}\n";
  LabelMap m = collect_label_map(text, labels_block_re());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("app").value, "b");
  std::size_t s = text.find("        app: b");
  EXPECT_EQ(m.at("app").block_start, s);
  // The end is the offset of the block's last newline: the label line has 15 bytes, so it lies at
  // s + 14.
  EXPECT_EQ(m.at("app").block_end, s + std::string("        app: b\n").size() - 1);
}

struct KubeRun {
  std::vector<Fragment> fragments;
  EdgeMap edges;
};

// Each file becomes one fragment, in list order, so r.fragments[i] is files[i]. Nothing is written
// to disk here: the manifest text reaches the builder through the fragments.
KubeRun kubernetes_build_run(std::vector<std::pair<std::string, std::string>> files) {
  KubeRun r;
  for (auto& [p, t] : files) r.fragments.push_back(whole(p, t));
  r.edges = KubernetesEdgeBuilder().build(r.fragments, "/repo");
  return r;
}

TEST(KubernetesEdges, ReferencesLinkToResourcesOfTheirKind) {
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-config\n";
  const std::string secret_named_like_cm = "apiVersion: v1\nkind: Secret\nmetadata:\n  name: app-config-x\n";
  KubeRun r = kubernetes_build_run(
      {{"deploy.yaml", kDeployment}, {"cm.yaml", cm}, {"overlay/cm.yaml", cm}, {"secret.yaml", secret_named_like_cm}});
  const FragmentId& d = r.fragments[0].id;
  // Two ConfigMaps with the same name both get the full weight, whichever folder they are in; the
  // reference is not split between them.
  EXPECT_EQ(r.edges.weight(d, r.fragments[1].id), 0.7);
  EXPECT_EQ(r.edges.weight(r.fragments[1].id, d), 0.315);
  EXPECT_EQ(r.edges.weight(d, r.fragments[2].id), 0.7);
  EXPECT_FALSE(r.edges.contains(d, r.fragments[3].id));

  struct Case {
    std::string referrer;
    std::string target;
    double weight;
  };
  const std::string web_svc = "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\n";
  const Case cases[] = {
      // A Secret reference finds no ConfigMap: the indexes are per kind.
      {"apiVersion: v1\nkind: Pod\nspec:\n  env:\n    - secretKeyRef:\n        name: app-secret\n",
       "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-secret\n", 0.0},
      // The name must be the first key under configMapKeyRef.
      {"apiVersion: v1\nkind: Pod\nspec:\n  x:\n    configMapKeyRef:\n      key: k\n      name: cm\n",
       "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm\n", 0.0},
      {"apiVersion: v1\nkind: Pod\nspec:\n  volumes:\n    - secret:\n        secretName: tls-cert\n",
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: tls-cert\n", 0.7},
      {"apiVersion: apps/v1\nkind: StatefulSet\nspec:\n  serviceName: web\n", web_svc, 0.6},
      {"apiVersion: networking.k8s.io/v1\nkind: Ingress\nspec:\n  backend:\n    service:\n      name: web\n", web_svc,
       0.6},
      {"apiVersion: v1\nkind: Pod\nspec:\n  volumes:\n    - persistentVolumeClaim:\n        claimName: data\n",
       "apiVersion: v1\nkind: PersistentVolumeClaim\nmetadata:\n  name: data\n", 0.65},
  };
  for (const Case& c : cases) {
    KubeRun x = kubernetes_build_run({{"a.yaml", c.referrer}, {"b.yaml", c.target}});
    EXPECT_EQ(x.edges.weight(x.fragments[0].id, x.fragments[1].id), c.weight) << c.referrer;
    // One link is two entries in the map, forward and back, so a count of 2 also rules out extra
    // edges.
    EXPECT_EQ(x.edges.size(), c.weight > 0 ? 2u : 0u) << c.referrer;
  }
  // A document that defines and references app-config does not link to itself.
  KubeRun self = kubernetes_build_run({{"a.yaml", cm + "data:\n  configMapName: app-config\n"}});
  EXPECT_TRUE(self.edges.empty());
}

TEST(KubernetesEdges, ServiceSelectorsPickWorkloads) {
  // The Service carries the label app: web itself, so the builder has to leave Services out of the
  // workloads, or this one would fit its own selector.
  auto service = [](const std::string& selector) {
    return "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\n  labels:\n    app: web\nspec:\n" + selector;
  };
  struct Case {
    std::string selector;
    bool selected;
  };
  // A selector matches when each of its pairs is among the workload's labels with the same value:
  // app: web alone is enough, tier: be against fe fails, and Web is not web. Extra labels on the
  // workload do no harm, and pairs under matchLabels are read as well.
  const Case cases[] = {
      {"  selector:\n    app: web\n  type: ClusterIP\n", true},
      {"  selector:\n    app: web\n    tier: fe\n", true},  // the quoted label value matches
      {"  selector:\n    app: web\n    tier: be\n", false},
      {"  selector:\n    app: Web\n", false},
      {"  selector:\n    matchLabels:\n      app: web\n", true},
  };
  for (const Case& c : cases) {
    // Fragments: the Service whole, the Deployment cut in two so that the
    // labels lie in the second piece.
    std::vector<Fragment> fs = {whole("svc.yaml", service(c.selector)),
                                make_fragment("deploy.yaml", 1, 7, "apiVersion: apps/v1\nkind: Deployment\n"
                                                                   "metadata:\n  name: web\nspec:\n  template:\n"
                                                                   "    metadata:\n",
                                              FragmentKind::Chunk, 50),
                                make_fragment("deploy.yaml", 8, 10, "      labels:\n        app: web\n        tier: \"fe\"\n",
                                              FragmentKind::Chunk, 5)};
    // The first Deployment piece has 50 tokens against 5, so it is the primary fragment of its
    // document. The edge must still go to the second piece, where the matched labels lie, and not
    // fall back to the primary.
    EdgeMap m = KubernetesEdgeBuilder().build(fs, "/repo");
    EXPECT_EQ(m.weight(fs[0].id, fs[2].id), c.selected ? 0.55 : 0.0) << c.selector;
    EXPECT_EQ(m.weight(fs[2].id, fs[0].id), c.selected ? 0.24750000000000003 : 0.0) << c.selector;
    EXPECT_FALSE(m.contains(fs[0].id, fs[1].id)) << c.selector;
  }
  // A Deployment's own selector drives nothing, and Services are no workloads.
  KubeRun r = kubernetes_build_run({{"a.yaml",
                          "apiVersion: apps/v1\nkind: Deployment\nspec:\n  selector:\n    matchLabels:\n"
                          "      app: web\n"},
                         {"b.yaml", service("  selector:\n    app: other\n")}});
  // Had the Deployment's selector counted, its app: web would have met the label on the Service;
  // the Service's own selector asks for app: other, which neither document has.
  EXPECT_TRUE(r.edges.empty());
}

TEST(KubernetesEdges, SharedImagesUpToEightDocuments) {
  auto deployment = [](const std::string& image) {
    return "apiVersion: apps/v1\nkind: Deployment\nspec:\n  containers:\n    - name: c\n      image: " + image + "\n";
  };
  // Three and nine lie on the two sides of the limit of eight. Past it the image gives no edges at
  // all, rather than edges among the first eight documents.
  for (std::size_t n : {3u, 9u}) {
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < n; ++i) files.emplace_back("d" + std::to_string(i) + ".yaml", deployment("nginx:1.25"));
    files.emplace_back("other.yaml", deployment("nginx:1.26"));
    files.emplace_back("tmpl.yaml", deployment("$IMAGE"));
    KubeRun r = kubernetes_build_run(files);
    if (n == 3) {
      // Three documents make 3 pairs, each stored both ways: 6 entries. nginx:1.26 stays out,
      // since the tag is part of what is compared.
      EXPECT_EQ(r.edges.size(), 6u);
      EXPECT_EQ(r.edges.weight(r.fragments[0].id, r.fragments[2].id), 0.4);
      EXPECT_EQ(r.edges.weight(r.fragments[2].id, r.fragments[0].id), 0.4);
    } else {
      EXPECT_TRUE(r.edges.empty());
    }
  }
  // Two containers of one document, and the list form with the dash on the
  // image line, add nothing.
  KubeRun r = kubernetes_build_run({{"a.yaml", deployment("redis:7") + "    - name: d\n      image: redis:7\n"},
                         {"b.yaml", "apiVersion: v1\nkind: Pod\nspec:\n  containers:\n    - image: redis:7\n"}});
  EXPECT_TRUE(r.edges.empty());
}

TEST(KubernetesEdges, ANameThatNineDocumentsDefineLinksNothing) {
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-config\n";
  // Eight definitions give 8 links and so 16 entries; a ninth removes them all. The referring
  // Deployment does not count towards the limit, or the first run, with nine documents, would be
  // empty too.
  for (std::size_t n : {8u, 9u}) {
    std::vector<std::pair<std::string, std::string>> files = {{"deploy.yaml", kDeployment}};
    for (std::size_t i = 0; i < n; ++i) files.emplace_back("cm" + std::to_string(i) + ".yaml", cm);
    KubeRun r = kubernetes_build_run(files);
    EXPECT_EQ(r.edges.size(), n == 8 ? 16u : 0u) << n;
  }
}

TEST(KubernetesEdges, PollsTheGovernorInsideItsPasses) {
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-config\n";
  std::vector<Fragment> fs = {whole("cm.yaml", cm)};
  for (int i = 0; i < 300; ++i) fs.push_back(whole("d" + std::to_string(i) + ".yaml", kDeployment));
  // The unlimited run sets the baseline: 300 references to one ConfigMap give 300 links and 600
  // entries. The image these manifests share adds nothing, being far over the limit of eight.
  ASSERT_EQ(KubernetesEdgeBuilder().build(fs, "/repo").size(), 600u);

  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;  // already past its deadline
  auto late = new_resource_governor(limits, UNLIMITED);
  {
    // The builder finds the governor through this scope, not through an argument, so the block
    // ends it before the next governor is installed.
    GovernorScope scope(late);
    EXPECT_TRUE(KubernetesEdgeBuilder().build(fs, "/repo").empty());
  }
  EXPECT_TRUE(late->has_reason(LimitReason::Deadline));

  // The edges are charged as they grow, so the limit stops the builder early.
  ResourceLimits few = ResourceLimits::unlimited();
  few.max_edge_contributions = 100;
  auto capped = new_resource_governor(few, UNLIMITED);
  GovernorScope scope(capped);
  EXPECT_LT(KubernetesEdgeBuilder().build(fs, "/repo").size(), 600u);
  EXPECT_TRUE(capped->has_reason(LimitReason::EdgeContributionLimit));
  // The charge is kept outside the builder object, so it is set back to zero after the capped run.
  set_builder_edge_charge(0);
}

TEST(KubernetesEdges, QuotedTemplateNamesAreCutAtTheQuote) {
  // Both names are read as app-, the part before the quote, and so is the reference. It therefore
  // reaches both ConfigMaps, though the templates inside the quotes differ.
  const std::string a = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-\"{{ .Release.Name }}\"\n";
  const std::string b = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-\"{{ .Other }}\"\n";
  const std::string ref = "apiVersion: v1\nkind: Pod\nspec:\n  x:\n    configMapRef:\n      name: app-\"{{ x }}\"\n";
  KubeRun r = kubernetes_build_run({{"a.yaml", a}, {"b.yaml", b}, {"c.yaml", ref}});
  EXPECT_EQ(r.edges.weight(r.fragments[2].id, r.fragments[0].id), 0.7);
  EXPECT_EQ(r.edges.weight(r.fragments[2].id, r.fragments[1].id), 0.7);
}

TEST(KubernetesDiscovery, SearchesTheChangedManifestsFolders) {
  testing::TempDir dir;
  const std::string svc = "apiVersion: v1\nkind: Service\nmetadata:\n  name: x\n";
  dir.write("deploy/base/deployment.yaml", kDeployment);
  dir.write("deploy/overlays/prod/patch.yaml", svc);
  dir.write("deploy/basement/x.yaml", svc);
  // Has a manifest's extension but no manifest text, so leaving it out of the results takes a look
  // at the content, not just the path.
  dir.write("deploy/notes.yaml", "just: yaml\n");
  dir.write("deploy/prod/app.yaml", svc);
  dir.write("deploy/prod/sub/more.yml", svc);
  dir.write("other/svc.yaml", svc);
  dir.write(".github/workflows/ci.yml", "on: push\n");
  const std::vector<std::string> candidates = {"deploy/base/deployment.yaml", "deploy/overlays/prod/patch.yaml",
                                               "deploy/basement/x.yaml",      "deploy/notes.yaml",
                                               "deploy/prod/app.yaml",        "deploy/prod/sub/more.yml",
                                               "other/svc.yaml"};
  const std::string root = dir.path();
  KubernetesEdgeBuilder b;
  struct Case {
    std::string changed;
    std::vector<std::string> want;
  };
  // A changed file in a base folder widens the search to the folder above, so the manifests under
  // deploy/ are found, overlays included. One in deploy/prod searches only there and below, which
  // leaves more.yml. Results keep candidate order and omit the changed file.
  const Case cases[] = {
      {"deploy/base/deployment.yaml",
       {"deploy/overlays/prod/patch.yaml", "deploy/basement/x.yaml", "deploy/prod/app.yaml", "deploy/prod/sub/more.yml"}},
      {"deploy/prod/app.yaml", {"deploy/prod/sub/more.yml"}},
      {".github/workflows/ci.yml", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b.discover_related_files({c.changed}, candidates, root, nullptr), c.want) << c.changed;
    // The same through root-joined paths.
    std::vector<std::string> full_candidates, full_want;
    for (const auto& p : candidates) full_candidates.push_back(root + "/" + p);
    for (const auto& p : c.want) full_want.push_back(root + "/" + p);
    EXPECT_EQ(b.discover_related_files({root + "/" + c.changed}, full_candidates, root, nullptr), full_want)
        << c.changed;
  }
  // A manifest at the top, or in a top-level base folder, widens to the whole
  // repository.
  EXPECT_EQ(kustomize_dirs({"app.yaml"}), (std::vector<std::string>{""}));
  EXPECT_EQ(kustomize_dirs({"base/app.yaml"}), (std::vector<std::string>{"base", ""}));
  ContentCache cache;
  // top.yaml is only in the cache and other/svc.yaml only on disk, so the call below has to work
  // with both sources.
  cache.emplace("top.yaml", std::make_shared<const std::string>(svc));
  EXPECT_EQ(b.discover_related_files({"top.yaml"}, {"top.yaml", "other/svc.yaml"}, root, &cache),
            (std::vector<std::string>{"other/svc.yaml"}));
}

}  // namespace
}  // namespace vornask
