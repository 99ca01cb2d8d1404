/*
 * Checks how Helm charts become edges and lists of related files, from the helpers up to the
 * builder. The first tests call the path and key helpers on plain strings. The edge tests fill a
 * Chart with fragments, build once and read weights by fragment index, so their expectations
 * depend on the order of the fragment list. The directory and discovery tests put Chart.yaml files
 * on disk, where the search for a chart's directory looks for them.
 */
#include "edges/config_edges/helm.hpp"

#include <gtest/gtest.h>

#include <set>

#include "git/source.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

TEST(HelmFiles, Kinds) {
  // After the path come the expected answers for template, values file and chart definition. They
  // do not exclude each other: chart/templates/values-x.yaml is the first two at once. The
  // directory text is matched with case and without a boundary before it, so my-templates/ counts
  // and Templates/ does not, while _helpers.TPL shows that the extension's case is ignored.
  const std::tuple<const char*, bool, bool, bool> cases[] = {
      {"chart/templates/deploy.yaml", true, false, false},
      {"my-templates/x.yaml", true, false, false},
      {"Templates/deploy.yaml", false, false, false},
      {"chart/templates/_helpers.TPL", true, false, false},
      {"chart/templates/notes.txt", false, false, false},
      {"chart/values.yaml", false, true, false},
      {"chart/Values-Prod.json", false, true, false},
      {"chart/templates/values-x.yaml", true, true, false},
      {"chart/valuesx.yaml", false, false, false},
      {"chart/Chart.yaml", false, false, true},
      {"chart/chart.yml", false, false, true},
  };
  for (auto [path, tmpl, values, chart] : cases) {
    EXPECT_EQ(helm::is_template_file(path), tmpl) << path;
    EXPECT_EQ(helm::is_values_file(path), values) << path;
    EXPECT_EQ(helm::is_chart_file(path), chart) << path;
  }
}

TEST(HelmValues, KeysNestByTheirOwnLinesIndentation) {
  // A nested key goes in twice, by its dotted path and by its bare name, so tag gives both
  // image.tag and tag.
  EXPECT_EQ(helm::values_keys("image:\n  repository: nginx\n  tag: 1.0\n"),
            (StringSet{"image", "image.repository", "repository", "image.tag", "tag"}));
  // A blank line above a key does not make it a child of the key before.
  EXPECT_EQ(helm::values_keys("a: 1\n\nb: 2\n"), (StringSet{"a", "b"}));
  // c stays under b across the blank line; d, back at two spaces, closes b and hangs from a again,
  // giving a.d and not a.b.d.
  EXPECT_EQ(helm::values_keys("a:\n  b:\n\n    c: 1\n  d: 2\n"), (StringSet{"a", "a.b", "b", "a.b.c", "c", "a.d", "d"}));
  // Five levels deep: neither the key nor its children are indexed.
  StringSet deep = helm::values_keys("l1:\n l2:\n  l3:\n   l4:\n    l5:\n     l6: x\n");
  EXPECT_TRUE(deep.contains("l1.l2.l3.l4"));
  EXPECT_FALSE(deep.contains("l5"));
  EXPECT_FALSE(deep.contains("l6"));
}

struct Chart {
  testing::TempDir dir;
  std::vector<Fragment> fragments;
  EdgeMap build() const { return HelmEdgeBuilder().build(fragments, dir.path()); }
  // The index is the place in the list assigned to fragments, and the reference is good only while
  // that vector is unchanged.
  const FragmentId& id(std::size_t i) const { return fragments[i].id; }
};

TEST(HelmEdges, ValueReferencesLinkToTheLongestKeyAndTheTopLevelKey) {
  Chart c;
  c.dir.write("charts/web/Chart.yaml", "name: web\n");
  const std::string values = "image:\n  repository: nginx\n  tag: 1.0\n";
  c.fragments = {
      make_fragment("charts/web/values.yaml", 1, 3, values),
      make_fragment("charts/web/values-prod.yaml", 1, 3, values),
      make_fragment("charts/web/templates/deploy.yaml", 1, 2, "image: {{ .Values.image.tag }}\n"),
      make_fragment("charts/web/templates/digest.yaml", 1, 1, "d: {{- .Values.image.digest }}\n"),
      make_fragment("charts/web/templates/cond.yaml", 1, 1, "{{ if .Values.image }}x{{ end }}\n"),
      make_fragment("charts/web/Chart.yaml", 1, 1, "name: web\n"),
      make_fragment("charts/api/values.yaml", 1, 1, "image:\n  tag: 2\n"),
  };
  EdgeMap m = c.build();
  // image.tag: 0.7 to the first values file holding it; image: 0.5599999999999999 to both.
  EXPECT_EQ(m.weight(c.id(2), c.id(0)), 0.7);
  // The way back from values to template is weaker: 0.7 * 0.45 = 0.315, and likewise 0.56 * 0.45 =
  // 0.252 below.
  EXPECT_EQ(m.weight(c.id(0), c.id(2)), 0.315);
  EXPECT_EQ(m.weight(c.id(2), c.id(1)), 0.5599999999999999);
  EXPECT_EQ(m.weight(c.id(1), c.id(2)), 0.252);
  // image.digest falls back to image (0.7), which outweighs the top-level edge.
  EXPECT_EQ(m.weight(c.id(3), c.id(0)), 0.7);
  EXPECT_EQ(m.weight(c.id(3), c.id(1)), 0.5599999999999999);
  // A reference that does not open the action is not seen; every template
  // still reaches its chart definition.
  EXPECT_FALSE(m.contains(c.id(4), c.id(0)));
  EXPECT_EQ(m.weight(c.id(4), c.id(5)), 0.35);
  EXPECT_EQ(m.weight(c.id(5), c.id(4)), 0.1575);
  // Another chart's values are another chart's.
  EXPECT_FALSE(m.contains(c.id(2), c.id(6)));
}

TEST(HelmEdges, NamedTemplatesAndFallbackChartDirectories) {
  Chart c;  // no Chart.yaml on disk: directories come from the layout
  c.fragments = {
      make_fragment("charts/web/templates/svc.yaml", 1, 3,
                    "{{ include \"web.labels\" . }}\n{{template \"web.name\" .}}\n{{- include \"web.fullname\" . }}\n"),
      make_fragment("charts/web/templates/_helpers.tpl", 1, 3,
                    "{{- define \"web.labels\" -}}\n{{ define \"web.fullname\" }}\n{{ include \"web.labels\" . }}\n"),
      make_fragment("charts/web/templates/_names.tpl", 1, 1, "{{ define \"web.name\" }}x{{ end }}\n"),
      make_fragment("charts/web/values.yaml", 1, 1, "port: 80\n"),
      make_fragment("charts/web/templates/port.yaml", 1, 1, "p: {{ .Values.port }}\n"),
      make_fragment("charts/web/templates/deploy.yaml", 1, 2, "  labels:\n    {{- include \"web.name\" . | nindent 4 }}\n"),
  };
  EdgeMap m = c.build();
  // svc.yaml includes two names that _helpers.tpl defines, web.labels and web.fullname, yet the
  // weight is that of a single include, 0.63, as for _names.tpl below: repeated finds do not add
  // up.
  EXPECT_EQ(m.weight(c.id(0), c.id(1)), 0.63);
  EXPECT_EQ(m.weight(c.id(1), c.id(0)), 0.28350000000000003);
  EXPECT_EQ(m.weight(c.id(0), c.id(2)), 0.63);
  EXPECT_FALSE(m.contains(c.id(1), c.id(1)));  // a template that includes its own define
  // charts/web/templates/port.yaml and charts/web/values.yaml meet in charts/web.
  EXPECT_EQ(m.weight(c.id(4), c.id(3)), 0.7);
  // An include whose action trims the white space before it.
  EXPECT_EQ(m.weight(c.id(5), c.id(2)), 0.63);

  // A values file with no template beside it has no partner, so no edge results.
  std::vector<Fragment> only_values = {make_fragment("values.yaml", 1, 1, "a: 1\n")};
  EXPECT_TRUE(HelmEdgeBuilder().build(only_values, c.dir.path()).empty());
}

TEST(HelmChartDir, StaysInsideTheRepository) {
  testing::TempDir outer;
  outer.write("Chart.yaml", "name: outside\n");
  outer.write("repo/web/Chart.yaml", "name: web\n");
  // The root lies one level below a directory with its own Chart.yaml, so a climb that went past
  // the root would find that one and give a wrong answer.
  const std::string root = outer.path() + "/repo";
  EXPECT_EQ(helm::chart_dir_of(root + "/web/templates/a/b/c.yaml", root), "web");
  EXPECT_EQ(helm::chart_dir_of("web/templates/x.yaml", root), "web");
  // The Chart.yaml above the repository root is never read.
  EXPECT_EQ(helm::chart_dir_of(root + "/api/templates/x.yaml", root), std::nullopt);
  EXPECT_EQ(helm::chart_dir_of("x.yaml", root), std::nullopt);
  EXPECT_EQ(helm::chart_dir_of("../x.yaml", root), std::nullopt);
  // Starts inside the root by its text but resolves to a place above it: web/.. is the root, and
  // the second .. leaves it.
  EXPECT_EQ(helm::chart_dir_of("web/../../x.yaml", root), std::nullopt);
  EXPECT_EQ(helm::chart_dir_of(outer.path() + "/y.yaml", root), std::nullopt);
  // At most five directories: the file's own and four above it.
  EXPECT_EQ(helm::chart_dir_of("web/1/2/3/4/x.yaml", root), "web");
  // The five directories from web/1/2/3/4/5 up to web/1 use up the limit; web, which has the
  // Chart.yaml, would be the sixth.
  EXPECT_EQ(helm::chart_dir_of("web/1/2/3/4/5/x.yaml", root), std::nullopt);
}

TEST(HelmDiscovery, PullsInTheOtherChartFiles) {
  testing::TempDir dir;
  dir.write("charts/web/Chart.yaml", "name: web\n");
  const std::vector<std::string> candidates = {"charts/web/values.yaml", "charts/web/templates/svc.yaml",
                                               "charts/web/Chart.yaml",  "charts/web/README.md",
                                               "charts/api/values.yaml", "charts/web/templates/deploy.yaml"};
  HelmEdgeBuilder b;
  const std::string root = dir.path();
  // Found files come back in candidate order, without the changed file itself, the README or the
  // other chart's values.
  EXPECT_EQ(b.discover_related_files({"charts/web/templates/deploy.yaml"}, candidates, root, nullptr),
            (std::vector<std::string>{"charts/web/values.yaml", "charts/web/templates/svc.yaml",
                                      "charts/web/Chart.yaml"}));
  EXPECT_EQ(b.discover_related_files({root + "/charts/web/values.yaml"}, {root + "/charts/web/templates/svc.yaml"},
                                     root, nullptr),
            (std::vector<std::string>{root + "/charts/web/templates/svc.yaml"}));
  // A changed Chart.yaml brings in nothing, although values and templates of its chart are among
  // the candidates.
  EXPECT_TRUE(b.discover_related_files({"charts/web/Chart.yaml"}, candidates, root, nullptr).empty());
  EXPECT_TRUE(b.discover_related_files({"charts/api/values.yaml"}, candidates, root, nullptr).empty());
}

}  // namespace
}  // namespace vornask
