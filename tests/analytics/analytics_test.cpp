#include "analytics/analytics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornask {
namespace {

struct Builder {
  GraphModel g;
  std::vector<std::vector<std::pair<std::uint32_t, double>>> rows;
  std::vector<ModelEdge> edges;

  std::uint32_t node(const std::string& path, std::uint32_t start, std::uint32_t end,
                     std::optional<std::string> symbol = std::nullopt, std::uint32_t tokens = 10,
                     const std::string& kind = "function") {
    ModelFragment f{path, start, end, symbol, kind, tokens};
    g.fragments.push_back(f);
    g.node_ids.push_back(f);
    rows.emplace_back();
    return static_cast<std::uint32_t>(g.node_ids.size() - 1);
  }
  void edge(std::uint32_t a, std::uint32_t b, double w, const std::string& category) {
    rows[a].emplace_back(b, w);
    edges.push_back({a, b, category_from_name(category)});
  }
  GraphModel done(const std::string& root = "/home/u/proj") {
    g.root = root;
    g.has_rows = true;
    g.offsets.push_back(0);
    for (auto& r : rows) {
      std::sort(r.begin(), r.end());
      for (auto& [t, w] : r) {
        g.targets.push_back(t);
        g.weights.push_back(w);
      }
      g.offsets.push_back(static_cast<std::uint32_t>(g.targets.size()));
    }
    std::sort(edges.begin(), edges.end(),
              [](const ModelEdge& a, const ModelEdge& b) { return std::pair{a.source, a.target} < std::pair{b.source, b.target}; });
    g.edges = edges;
    g.node_count = g.node_ids.size();
    g.edge_count = g.targets.size();
    g.finish();
    return g;
  }
};

const QuotientNode& node_of(const QuotientGraph& q, const std::string& key) {
  for (const auto& n : q.nodes)
    if (n.id == key) return n;
  static const QuotientNode missing{"<missing>", "", 0, 0.0, 0};
  ADD_FAILURE() << "no group " << key;
  return missing;
}

TEST(Analytics, LevelsAndCategoriesParse) {
  EXPECT_EQ(*parse_quotient_level("file"), QuotientLevel::File);
  auto bad = parse_quotient_level("Directory");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unknown quotient level: Directory");
  auto f = parse_edge_categories(std::vector<std::string>{"semantic", "semantic", "generic"});
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->size(), 2u);
  auto e = parse_edge_categories(std::vector<std::string>{"semantic", "semantics"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "unknown edge category: semantics");
  EXPECT_FALSE(parse_edge_categories(std::nullopt).value().has_value());
}

TEST(Analytics, RootRelativeDisplay) {
  EXPECT_EQ(root_relative_display("/r/src/a.py", std::string("/r")), "src/a.py");
  EXPECT_EQ(root_relative_display("/r", std::string("/r")), "");
  EXPECT_EQ(root_relative_display("/rx/a.py", std::string("/r")), "/rx/a.py");
  EXPECT_EQ(root_relative_display("src/a.py", std::string("/r")), "src/a.py");
  EXPECT_EQ(root_relative_display("/r/a.py", std::nullopt), "/r/a.py");
}

TEST(Analytics, QuotientGroupsAndLabels) {
  Builder b;
  auto a1 = b.node("src/pkg/mod.py", 1, 10, "f");
  auto a2 = b.node("src/pkg/mod.py", 11, 20);
  auto c = b.node("b.py", 1, 5);
  b.edge(a1, a2, 1.0, "semantic");
  b.edge(a2, a1, 2.0, "structural");
  b.edge(a1, c, 0.5, "semantic");
  GraphModel g = b.done();

  auto dir = build_quotient(g, QuotientLevel::Directory, utf8_root(g), std::nullopt);
  ASSERT_EQ(dir.nodes.size(), 2u);
  EXPECT_EQ(node_of(dir, "src/pkg").label, "pkg");
  EXPECT_EQ(node_of(dir, ".").label, ".");
  EXPECT_DOUBLE_EQ(node_of(dir, "src/pkg").internal_weight, 3.0);
  EXPECT_EQ(node_of(dir, "src/pkg").fragment_count, 2u);
  EXPECT_EQ(node_of(dir, "src/pkg").token_count, 20u);
  ASSERT_EQ(dir.edges.size(), 1u);

  auto frag = build_quotient(g, QuotientLevel::Fragment, utf8_root(g), std::nullopt);
  EXPECT_EQ(frag.nodes.size(), 3u);
  EXPECT_EQ(node_of(frag, "src/pkg/mod.py:1-10").label, "f (mod.py:1)");
  EXPECT_EQ(node_of(frag, "src/pkg/mod.py:11-20").label, "mod.py:11-20");

  auto none = build_quotient(g, QuotientLevel::File, utf8_root(g), std::set<std::uint8_t>{});
  EXPECT_TRUE(none.edges.empty());
  EXPECT_EQ(node_of(none, "src/pkg/mod.py").internal_weight, 0.0);
}

TEST(Analytics, QuotientEdgeCategoriesAndDirection) {
  Builder b;
  auto x1 = b.node("x.py", 1, 2), x2 = b.node("x.py", 3, 4), y1 = b.node("y.py", 1, 2), y2 = b.node("y.py", 3, 4);
  b.edge(x1, y1, 1.0, "semantic");
  b.edge(x2, y2, 2.0, "test_edge");
  b.edge(y1, x1, 1.0, "semantic");
  GraphModel g = b.done();
  auto q = build_quotient(g, QuotientLevel::File, utf8_root(g), std::nullopt);
  ASSERT_EQ(q.edges.size(), 2u);
  const QuotientArc* xy = nullptr;
  for (auto& e : q.edges)
    if (q.source_key(e) == "x.py") xy = &e;
  ASSERT_NE(xy, nullptr);
  EXPECT_DOUBLE_EQ(xy->weight, 3.0);
  EXPECT_EQ(xy->categories[category_from_name("semantic")], 1u);
  EXPECT_EQ(xy->categories[category_from_name("test_edge")], 1u);
}

TEST(Analytics, CouplingMetrics) {
  Builder b;
  // docs -> src (1.0); src internal 3.0; src -> src/pkg 1.0
  auto d = b.node("docs/a.md", 1, 1);
  auto s1 = b.node("src/a.py", 1, 1), s2 = b.node("src/b.py", 1, 1);
  auto p = b.node("src/pkg/c.py", 1, 1);
  b.node("top.py", 1, 1);
  b.edge(s1, s2, 3.0, "semantic");
  b.edge(s1, p, 1.0, "semantic");
  b.edge(d, s1, 1.0, "document");
  GraphModel g = b.done();
  auto m = coupling_metrics(g, QuotientLevel::Directory, std::nullopt);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].name, ".");
  EXPECT_EQ(m[1].name, "docs");
  EXPECT_EQ(m[2].name, "src");
  EXPECT_EQ(m[3].name, "src/pkg");
  EXPECT_EQ(m[0].cohesion, 0.0);
  EXPECT_EQ(m[0].fan_in + m[0].fan_out, 0u);
  // src: internal 3, outgoing 1, incoming 1 -> 0.6 / 0.4; fan_in 1 fan_out 1
  EXPECT_DOUBLE_EQ(m[2].cohesion, 0.6);
  EXPECT_DOUBLE_EQ(m[2].coupling, 0.4);
  EXPECT_DOUBLE_EQ(m[2].instability, 0.5);
  EXPECT_DOUBLE_EQ(m[1].instability, 1.0);
  EXPECT_EQ(m[1].fan_out, 1u);
  auto empty = coupling_metrics(g, QuotientLevel::Directory, std::set<std::uint8_t>{});
  for (auto& r : empty) EXPECT_EQ(r.cohesion + r.coupling + r.instability, 0.0);
}

TEST(Analytics, HotspotsRankFilesByDistinctTargets) {
  Builder b;
  auto a1 = b.node("A.py", 1, 1), a2 = b.node("A.py", 2, 2);
  auto bb = b.node("B.py", 1, 1), b2 = b.node("B.py", 2, 2);
  auto c = b.node("C.py", 1, 1);
  b.edge(a1, bb, 1, "semantic");
  b.edge(a2, b2, 1, "semantic");
  b.edge(a1, c, 1, "test_edge");
  b.edge(bb, c, 1, "semantic");
  b.edge(a1, a2, 1, "semantic");
  GraphModel g = b.done();
  auto rows = hotspots(g, 10, std::nullopt);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].file, "A.py");
  EXPECT_EQ(rows[0].score, 0.5);
  EXPECT_EQ(rows[0].out_degree, 2u);
  EXPECT_EQ(rows[1].score, 0.25);
  EXPECT_EQ(rows[2].file, "C.py");
  EXPECT_EQ(rows[2].score, 0.0);
  EXPECT_EQ(hotspots(g, 1, std::nullopt).size(), 1u);
  EXPECT_TRUE(hotspots(g, 10, std::set<std::uint8_t>{}).empty());
  auto tests = hotspots(g, 10, std::set<std::uint8_t>{category_from_name("test_edge")});
  ASSERT_EQ(tests.size(), 3u);
  EXPECT_EQ(tests[0].file, "A.py");
  EXPECT_EQ(tests[1].score, 0.0);
}

TEST(Analytics, MermaidText) {
  QuotientGraph empty;
  EXPECT_EQ(to_mermaid(empty, 50), "graph LR\n");
  Builder b;
  auto s = b.node("src/a.py", 1, 1), t = b.node("tests/t.py", 1, 1), d = b.node("docs/x.md", 1, 1);
  b.edge(s, t, 2.0, "semantic");
  b.edge(t, s, 2.0, "semantic");
  b.edge(d, s, 1.96, "document");
  GraphModel g = b.done();
  auto q = build_quotient(g, QuotientLevel::Directory, utf8_root(g), std::nullopt);
  EXPECT_EQ(to_mermaid(q, 50),
            "graph LR\n"
            "    n0[\"src\"]\n"
            "    n1[\"tests\"]\n"
            "    n2[\"docs\"]\n"
            "    n0 -->|\"semantic: 2\"| n1\n"
            "    n1 -->|\"semantic: 2\"| n0\n"
            "    n2 -->|\"document: 2.0\"| n0\n");
  EXPECT_EQ(to_mermaid(q, 1), "graph LR\n    n0[\"src\"]\n");
  EXPECT_EQ(to_mermaid(q, 0), "graph LR\n");
  QuotientGraph labelled;
  labelled.nodes.push_back(QuotientNode{"x", "say \"hi\" [x] #1", 0, 0.0, 1});
  EXPECT_EQ(to_mermaid(labelled, 5), "graph LR\n    n0[\"say #quot;hi#quot; #91;x#93; #35;1\"]\n");
}

TEST(Analytics, ExportViewFragmentAndFileLevels) {
  Builder b;
  auto m = b.node("src/app.py", 10, 24, "main", 30);
  auto u = b.node("src/util.py", 1, 5, std::string(""), 7);
  b.edge(m, u, 0.123456, "semantic");
  GraphModel g = b.done("/home/u/proj");
  auto v = export_graph_view(g, QuotientLevel::Fragment);
  EXPECT_EQ(v.name, "proj");
  ASSERT_EQ(v.nodes.size(), 2u);
  EXPECT_EQ(v.nodes[0].id, "src/app.py:10-24");
  EXPECT_EQ(v.nodes[0].label, "main (app.py:10-24)");
  EXPECT_EQ(v.nodes[0].lines, "10-24");
  EXPECT_EQ(v.nodes[1].label, "util.py:1-5");
  EXPECT_EQ(v.nodes[1].symbol, "");
  ASSERT_EQ(v.edges.size(), 1u);
  EXPECT_EQ(v.edges[0].weight, 0.1235);
  EXPECT_EQ(v.edges[0].source_symbol, "main");
  EXPECT_EQ(v.edges[0].category, "semantic");

  auto fv = export_graph_view(g, QuotientLevel::Directory);
  ASSERT_EQ(fv.nodes.size(), 1u);
  EXPECT_EQ(fv.nodes[0].kind, "directory");
  EXPECT_EQ(fv.nodes[0].lines, "");
  EXPECT_EQ(fv.node_count, 1u);

  GraphModel rootless = Builder().done("/");
  EXPECT_EQ(export_graph_view(rootless, QuotientLevel::Fragment).name, "unknown");
}

TEST(Analytics, FileLevelExportCategoryTieBreak) {
  Builder b;
  auto x1 = b.node("x.py", 1, 1), x2 = b.node("x.py", 2, 2), x3 = b.node("x.py", 3, 3), x4 = b.node("x.py", 4, 4);
  auto y = b.node("y.py", 1, 1);
  b.edge(x1, y, 0.1, "structural");
  b.edge(x2, y, 0.2, "semantic");
  b.edge(x3, y, 0.1, "structural");
  b.edge(x4, y, 0.2, "semantic");
  GraphModel g = b.done();
  auto v = export_graph_view(g, QuotientLevel::File);
  ASSERT_EQ(v.edges.size(), 1u);
  EXPECT_EQ(v.edges[0].category, "semantic");
  EXPECT_DOUBLE_EQ(v.edges[0].weight, 0.1 + 0.2 + 0.1 + 0.2);
}

TEST(Analytics, JsonExportText) {
  Builder b;
  auto a = b.node("a.py", 1, 2, std::string("q\"s"), 3);
  auto c = b.node("c.py", 1, 1, std::nullopt, 4);
  b.edge(a, c, 2.0, "semantic");
  GraphModel g = b.done("/w/r");
  std::string text = graph_view_to_json(export_graph_view(g, QuotientLevel::Fragment));
  EXPECT_EQ(text,
            "{\n"
            "  \"name\": \"r\",\n"
            "  \"type\": \"project_graph\",\n"
            "  \"node_count\": 2,\n"
            "  \"edge_count\": 1,\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"id\": \"a.py:1-2\",\n"
            "      \"label\": \"q\\\"s (a.py:1-2)\",\n"
            "      \"path\": \"a.py\",\n"
            "      \"lines\": \"1-2\",\n"
            "      \"kind\": \"function\",\n"
            "      \"symbol\": \"q\\\"s\",\n"
            "      \"token_count\": 3\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"c.py:1-1\",\n"
            "      \"label\": \"c.py:1-1\",\n"
            "      \"path\": \"c.py\",\n"
            "      \"lines\": \"1-1\",\n"
            "      \"kind\": \"function\",\n"
            "      \"symbol\": \"\",\n"
            "      \"token_count\": 4\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"source\": \"a.py:1-2\",\n"
            "      \"source_symbol\": \"q\\\"s\",\n"
            "      \"target\": \"c.py:1-1\",\n"
            "      \"target_symbol\": \"\",\n"
            "      \"weight\": 2.0,\n"
            "      \"category\": \"semantic\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  GraphModel empty = Builder().done("/w/r");
  std::string e = graph_view_to_json(export_graph_view(empty, QuotientLevel::Fragment));
  EXPECT_NE(e.find("\"nodes\": [],"), std::string::npos);
  EXPECT_NE(e.find("\"edges\": []\n"), std::string::npos);
}

TEST(Analytics, GraphmlText) {
  EXPECT_EQ(xml_escape("a&b<c>\"d'\r\n\t"), "a&amp;b&lt;c&gt;&quot;d&apos;&#xD;\n\t");
  // No other C0 control is an XML character, not even as a reference.
  EXPECT_EQ(xml_escape(std::string("a\x01" "b\x1f" "\x00" "c", 6)), "a\uFFFD" "b\uFFFD\uFFFD" "c");
  EXPECT_EQ(xml_escape("\xc3\xa9\x7f"), "\xc3\xa9\x7f");
  GraphView v;
  v.name = "r";
  v.nodes.push_back({"a&b.py:1-2", "l", "a&b.py", "1-2", "function", "", 5});
  v.edges.push_back({"x", "", "y", "", "semantic", 1.0});
  v.edges.push_back({"x", "", "y", "", "semantic", 1e-7});
  v.edges.push_back({"x", "", "y", "", "semantic", std::numeric_limits<double>::infinity()});
  std::string text = write_graphml(v);
  EXPECT_EQ(text.substr(0, 38), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_NE(text.find("    <node id=\"a&amp;b.py:1-2\">\n      <data key=\"d_path\">a&amp;b.py</data>\n"),
            std::string::npos);
  EXPECT_EQ(text.find("d_symbol\">"), std::string::npos);
  EXPECT_NE(text.find("<data key=\"d_weight\">1</data>"), std::string::npos);
  EXPECT_NE(text.find("<data key=\"d_weight\">0.0000001</data>"), std::string::npos);
  EXPECT_NE(text.find("    <edge id=\"e2\" source=\"x\" target=\"y\">\n      <data key=\"d_weight\">inf</data>"),
            std::string::npos);
  GraphView empty;
  empty.name = "r";
  EXPECT_EQ(write_graphml(empty),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\"\n"
            "         xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
            "         xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns "
            "http://graphml.graphdrawing.org/dtds/graphml.dtd\">\n"
            "  <key id=\"d_path\" for=\"node\" attr.name=\"path\" attr.type=\"string\"/>\n"
            "  <key id=\"d_lines\" for=\"node\" attr.name=\"lines\" attr.type=\"string\"/>\n"
            "  <key id=\"d_kind\" for=\"node\" attr.name=\"kind\" attr.type=\"string\"/>\n"
            "  <key id=\"d_symbol\" for=\"node\" attr.name=\"symbol\" attr.type=\"string\"/>\n"
            "  <key id=\"d_tokens\" for=\"node\" attr.name=\"token_count\" attr.type=\"int\"/>\n"
            "  <key id=\"d_weight\" for=\"edge\" attr.name=\"weight\" attr.type=\"double\"/>\n"
            "  <key id=\"d_category\" for=\"edge\" attr.name=\"category\" attr.type=\"string\"/>\n"
            "  <graph id=\"r\" edgedefault=\"directed\">\n"
            "  </graph>\n"
            "</graphml>\n");
}

TEST(Analytics, Summary) {
  Builder b;
  auto a = b.node("src/util.rs", 42, 50), c = b.node("src/util.rs", 60, 70, "g"), d = b.node("lib.rs", 1, 3);
  b.edge(a, c, 1, "semantic");
  b.edge(d, c, 1, "structural");
  b.edge(c, a, 1, "semantic");
  GraphModel g = b.done();
  auto s = graph_summary(g, 10, QuotientLevel::Fragment);
  EXPECT_EQ(s.node_count, 3u);
  EXPECT_EQ(s.edge_count, 3u);
  EXPECT_EQ(s.file_count, 2u);
  EXPECT_DOUBLE_EQ(s.density, 0.5);
  ASSERT_EQ(s.top_in_degree.size(), 2u);
  EXPECT_EQ(s.top_in_degree[0].label, "g");
  EXPECT_EQ(s.top_in_degree[0].in_degree, 2u);
  EXPECT_EQ(s.top_in_degree[1].label, "util.rs:42");
  EXPECT_TRUE(graph_summary(g, 0, QuotientLevel::Fragment).top_in_degree.empty());
  auto f = graph_summary(g, 10, QuotientLevel::File);
  EXPECT_EQ(f.node_count, 2u);
  EXPECT_EQ(f.edge_count, 1u);
  ASSERT_EQ(f.edge_type_counts.size(), 1u);
  EXPECT_EQ(f.edge_type_counts[0].first, "structural");
  EXPECT_EQ(f.top_in_degree[0].label, "src/util.rs");
  GraphModel one = Builder().done();
  EXPECT_EQ(graph_summary(one, 10, QuotientLevel::Fragment).density, 0.0);
}

}  // namespace
}  // namespace vornask

namespace vornask {
namespace {

TEST(Analytics, RootRelativeDisplayCases) {
  struct Case {
    const char* path;
    std::optional<std::string> root;
    std::string want;
  } cases[] = {
      {"/r/a.py", std::string("/r/"), "a.py"},
      {"/r//a.py", std::string("/r"), "a.py"},
      {"/r/", std::string("/r"), ""},
      {"/x.py", std::string("/"), "x.py"},
      {"/r/a.py", std::string(""), "/r/a.py"},
      {"/r/\xff.py", std::string("/r"), "\xEF\xBF\xBD.py"},
      {"/other/\xff.py", std::string("/r"), "/other/\xff.py"},
      // One replacement per ill-formed sequence, not per byte.
      {"/r/\xe2\x82x\xf0\x9f\x98", std::string("/r"), "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"/r/\xed\xa0\x80", std::string("/r"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_relative_display(c.path, c.root), c.want) << c.path;
}

TEST(Analytics, DirectoryGroupsOfOddPaths) {
  struct Case {
    const char* path;
    const char* key;
    const char* label;
  } cases[] = {
      {"b.py", ".", "."},
      {"/x.py", "/", "."},
      {"src/a/b.py", "src/a", "a"},
      {"src//b.py", "src", "src"},
      {"\xff/b.py", ".", "."},
  };
  for (const auto& c : cases) {
    Builder b;
    b.node(c.path, 1, 1);
    GraphModel g = b.done("");
    auto q = build_quotient(g, QuotientLevel::Directory, utf8_root(g), std::nullopt);
    ASSERT_EQ(q.nodes.size(), 1u) << c.path;
    EXPECT_EQ(q.nodes[0].id, c.key) << c.path;
    EXPECT_EQ(q.nodes[0].label, c.label) << c.path;
  }
}

TEST(Analytics, RoundingHalfAwayFromZero) {
  struct Case {
    double x;
    int places;
    double want;
  } cases[] = {
      {0.0005, 3, 0.001},   {-0.0005, 3, -0.001}, {1.0 / 3.0, 3, 0.333},
      {1.0 / 6.0, 4, 0.1667}, {0.123456, 4, 0.1235}, {1e300, 4, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(round_places(c.x, c.places), c.want) << c.x;
  EXPECT_TRUE(std::isnan(round_places(std::nan(""), 4)));
}

TEST(Analytics, CouplingThirds) {
  // Group g: internal 1.0, out 1.0 (to h), in 0.5 + 0.5 (from h and i).
  Builder b;
  auto g1 = b.node("g/a.py", 1, 1), g2 = b.node("g/b.py", 1, 1);
  auto h = b.node("h/a.py", 1, 1), i = b.node("i/a.py", 1, 1);
  b.edge(g1, g2, 1.0, "semantic");
  b.edge(g1, h, 1.0, "semantic");
  b.edge(h, g2, 0.5, "semantic");
  b.edge(i, g1, 0.5, "semantic");
  GraphModel g = b.done();
  auto m = coupling_metrics(g, QuotientLevel::Directory, std::nullopt);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "g");
  EXPECT_EQ(m[0].cohesion, 0.333);  // 1 / (1 + 1 + 0.5 + 0.5)
  EXPECT_EQ(m[0].coupling, 0.667);
  EXPECT_EQ(m[0].fan_in, 2u);
  EXPECT_EQ(m[0].fan_out, 1u);
  EXPECT_EQ(m[0].instability, 0.333);
}

TEST(Analytics, HotspotScoresAndTies) {
  Builder b;
  auto a = b.node("lib/a.py", 1, 1), bb = b.node("lib/b.py", 1, 1);
  auto x = b.node("x.py", 1, 1), y = b.node("y.py", 1, 1), z = b.node("z.py", 1, 1);
  b.edge(z, x, 1, "semantic");
  b.edge(z, y, 1, "semantic");
  b.edge(z, a, 1, "semantic");
  b.edge(bb, x, 1, "semantic");
  b.edge(a, x, 1, "semantic");
  GraphModel g = b.done();
  auto rows = hotspots(g, 10, std::nullopt);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].file, "z.py");
  EXPECT_EQ(rows[0].score, 0.5);
  EXPECT_EQ(rows[1].file, "lib/a.py");
  EXPECT_EQ(rows[1].score, 0.1667);
  EXPECT_EQ(rows[2].file, "lib/b.py");
  EXPECT_EQ(rows[3].file, "x.py");
  EXPECT_EQ(rows[3].score, 0.0);
  EXPECT_EQ(rows[4].file, "y.py");

  Builder inside;
  auto p = inside.node("p.py", 1, 1), q = inside.node("p.py", 2, 2);
  inside.edge(p, q, 1, "semantic");
  EXPECT_TRUE(hotspots(inside.done(), 10, std::nullopt).empty());
}

TEST(Analytics, MermaidWeightTextAndOrder) {
  struct Case {
    double weight;
    const char* text;
  } cases[] = {
      {2.0, "2"},     {2.3, "2.3"},  {1.96, "2.0"},
      {0.05, "0.1"},  {1e30, "9223372036854775807"}, {-1e30, "-9223372036854775808"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) {
    QuotientGraph q;
    q.nodes.push_back(QuotientNode{"a", "a", 0, 0.0, 1});
    q.nodes.push_back(QuotientNode{"b", "b", 0, 0.0, 1});
    QuotientArc e;
    e.source = 0;
    e.target = 1;
    e.weight = c.weight;
    e.categories[0] = 2;
    e.categories[1] = 1;
    q.edges.push_back(e);
    std::string text = to_mermaid(q, 5);
    EXPECT_NE(text.find("-->|\"semantic: " + std::string(c.text) + "\"|"), std::string::npos) << text;
  }

  // Equal weights: by source, then by target; an arc without counts shows "?".
  QuotientGraph q;
  for (const char* k : {"c", "a", "b"}) q.nodes.push_back(QuotientNode{k, k, 0, 1.0, 1});
  QuotientArc ac{1, 0, 1.0, {}}, ab{1, 2, 1.0, {}};
  q.edges = {ac, ab};
  EXPECT_EQ(to_mermaid(q, 5),
            "graph LR\n"
            "    n0[\"a\"]\n"
            "    n1[\"b\"]\n"
            "    n2[\"c\"]\n"
            "    n0 -->|\"?: 1\"| n1\n"
            "    n0 -->|\"?: 1\"| n2\n");
}

std::vector<std::string> mermaid_node_labels(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("[\"", pos)) != std::string::npos) {
    auto end = text.find("\"]", pos);
    out.push_back(text.substr(pos + 2, end - pos - 2));
    pos = end;
  }
  return out;
}

TEST(Analytics, MermaidRanksNotANumberStrengthAsATotalOrder) {
  // Strengths 1..12 plus one NaN: the numbers must still rank highest first.
  QuotientGraph q;
  for (int i = 1; i <= 12; ++i) {
    std::string k = "k" + std::to_string(100 + i);
    q.nodes.push_back(QuotientNode{k, k, 0, static_cast<double>(i), 1});
    if (i == 6) q.nodes.push_back(QuotientNode{"nan", "nan", 0, std::numeric_limits<double>::quiet_NaN(), 1});
  }
  std::vector<std::string> want = {"nan"};
  for (int i = 12; i >= 1; --i) want.push_back("k" + std::to_string(100 + i));
  EXPECT_EQ(mermaid_node_labels(to_mermaid(q, 100)), want);

  // A negative zero ties with zero and falls to the id.
  QuotientGraph zeros;
  zeros.nodes.push_back(QuotientNode{"b", "b", 0, 0.0, 1});
  zeros.nodes.push_back(QuotientNode{"a", "a", 0, -0.0, 1});
  EXPECT_EQ(to_mermaid(zeros, 5), "graph LR\n    n0[\"a\"]\n    n1[\"b\"]\n");
}

// Names that repeat across a tree take the fewest directories that tell them
// apart, at every level; a name met once stays as it is.
TEST(Analytics, MermaidLabelsAreUnique) {
  struct Case {
    QuotientLevel level;
    std::vector<std::string> paths;
    std::vector<std::string> labels;  // sorted
  };
  const Case cases[] = {
      {QuotientLevel::File,
       {"mod.rs", "src/mod.rs", "a/src/net/mod.rs", "b/src/net/mod.rs", "src/lib.rs"},
       {"a/src/net/mod.rs", "b/src/net/mod.rs", "lib.rs", "mod.rs", "src/mod.rs"}},
      {QuotientLevel::Directory,
       {"src/x.rs", "tokio/src/x.rs", "tokio-util/src/x.rs", "tests/x.rs"},
       {"src", "tests", "tokio-util/src", "tokio/src"}},
      {QuotientLevel::Fragment,
       {"a/mod.rs", "b/mod.rs"},
       {"new (mod.rs:1) in a", "new (mod.rs:1) in b"}},
  };
  for (const auto& c : cases) {
    Builder b;
    for (const auto& p : c.paths) b.node(p, 1, 1, std::string("new"));
    GraphModel g = b.done();
    auto q = build_quotient(g, c.level, utf8_root(g), std::nullopt);
    auto labels = mermaid_node_labels(to_mermaid(q, 50));
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, c.labels) << quotient_level_name(c.level);
  }
  // Two fragments of one file with one name and first line: the id decides.
  QuotientGraph same;
  same.nodes.push_back(QuotientNode{"a.rs:1-2", "new (a.rs:1)", 0, 2.0, 1});
  same.nodes.push_back(QuotientNode{"a.rs:1-9", "new (a.rs:1)", 0, 1.0, 1});
  EXPECT_EQ(mermaid_node_labels(to_mermaid(same, 5)),
            (std::vector<std::string>{"new (a.rs:1)", "new (a.rs:1) (a.rs:1-9)"}));
}

// A dense graph keeps its heaviest edges within what the renderer takes, and
// says how many it left out; a text that would pass the size limit keeps the
// nodes that fit.
TEST(Analytics, MermaidStaysWithinTheRenderersLimits) {
  QuotientGraph q;
  for (int i = 0; i < 40; ++i) {
    std::string k = "d" + std::to_string(100 + i);
    q.nodes.push_back(QuotientNode{k, k, 0, 0.0, 1});
  }
  double w = 0.0;
  for (std::uint32_t s = 0; s < 40; ++s)
    for (std::uint32_t t = 0; t < 40; ++t)
      if (s != t) q.edges.push_back(QuotientArc{s, t, w += 1.0, {1}});
  const std::string text = to_mermaid(q, 40);
  std::size_t edge_lines = 0;
  double lightest = 1e9;
  const std::string arrow = " -->|\"semantic: ";
  for (std::size_t at = 0; (at = text.find(arrow, at)) != std::string::npos; ++edge_lines) {
    at += arrow.size();
    lightest = std::min(lightest, std::stod(text.substr(at)));
  }
  EXPECT_EQ(edge_lines, 500u);
  EXPECT_EQ(lightest, 1560.0 - 499);  // the 500 heaviest of 1560
  EXPECT_TRUE(text.starts_with("graph LR\n    %% 1060 of 1560 edges left out, the lightest: the renderer takes at "
                               "most 500 edges and 50000 characters\n    n0[\""))
      << text.substr(0, 200);

  QuotientGraph wide;
  for (int i = 0; i < 300; ++i) {
    std::string k = std::string(200, 'x') + std::to_string(1000 + i);
    wide.nodes.push_back(QuotientNode{k, k, 0, 0.0, 1});
  }
  const std::string long_text = to_mermaid(wide, 300);
  EXPECT_LE(long_text.size(), 50000u);
  const auto shown = mermaid_node_labels(long_text).size();
  EXPECT_GT(shown, 200u);
  EXPECT_TRUE(long_text.starts_with("graph LR\n    %% " + std::to_string(300 - shown) +
                                    " of 300 nodes left out, the lightest"))
      << long_text.substr(0, 200);
  // Within the limits nothing is said.
  EXPECT_EQ(to_mermaid(q, 10).find("%%"), std::string::npos);
}

TEST(Analytics, FragmentEdgesSortByTheirJoinedText) {
  // "(s, t:1-1)" sorts after "(s, t:1-1 z:1-1)" because ")" > " ", although
  // the first target's display is a prefix of the second's.
  Builder b;
  auto s = b.node("s", 1, 1), t1 = b.node("t:1-1", 1, 1), t2 = b.node("t:1-1 z", 1, 1);
  b.edge(s, t1, 1.0, "semantic");
  b.edge(s, t2, 2.0, "semantic");
  GraphModel g = b.done("/w/r");
  auto v = export_graph_view(g, QuotientLevel::Fragment);
  ASSERT_EQ(v.edges.size(), 2u);
  EXPECT_EQ(v.edges[0].target, "t:1-1 z:1-1");
  EXPECT_EQ(v.edges[1].target, "t:1-1:1-1");
}

TEST(Analytics, ExportWeightIsTheFirstRowEntryOnLongRows) {
  for (std::uint32_t extra : {3u, 400u}) {
    Builder b;
    auto hub = b.node("hub.py", 1, 1);
    auto t = b.node("t.py", 1, 1);
    std::vector<std::uint32_t> others;
    for (std::uint32_t i = 0; i < extra; ++i) others.push_back(b.node("o" + std::to_string(i) + ".py", 1, 1));
    GraphModel g = b.done();
    // Hand-made row: the target t twice (0.25 first, then 0.75), then the rest;
    // the categorised list holds t once.
    g.targets.clear();
    g.weights.clear();
    g.targets = {t, t};
    g.weights = {0.25, 0.75};
    for (auto o : others) {
      g.targets.push_back(o);
      g.weights.push_back(1.0);
    }
    g.offsets.assign(g.node_ids.size() + 1, static_cast<std::uint32_t>(g.targets.size()));
    g.offsets[0] = 0;
    g.edges.clear();
    g.edges.push_back({hub, t, 0});
    for (auto o : others) g.edges.push_back({hub, o, 0});
    g.edge_count = g.targets.size();
    auto v = export_graph_view(g, QuotientLevel::Fragment);
    bool seen = false;
    for (const auto& e : v.edges) {
      if (e.target == "t.py:1-1") {
        EXPECT_EQ(e.weight, 0.25) << extra;
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << extra;
  }
}

TEST(Analytics, JsonStringsAndNumbers) {
  GraphView v;
  v.name = "r";
  v.nodes.push_back({"a\\b", "tab\there", "p", "", "k", "\x01\x1f\x7f\xc3\xa9/", 1});
  v.edges.push_back({"s", "", "t", "", "c", std::numeric_limits<double>::quiet_NaN()});
  v.edges.push_back({"s", "", "t", "", "c", 1e300});
  v.edges.push_back({"s", "", "t", "", "c", 0.1235});
  std::string text = graph_view_to_json(v);
  EXPECT_NE(text.find("\"id\": \"a\\\\b\","), std::string::npos);
  EXPECT_NE(text.find("\"label\": \"tab\\there\","), std::string::npos);
  EXPECT_NE(text.find("\"symbol\": \"\\u0001\\u001f\x7f\xc3\xa9/\","), std::string::npos);
  EXPECT_NE(text.find("\"weight\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"weight\": 1e+300,"), std::string::npos);
  EXPECT_NE(text.find("\"weight\": 0.1235,"), std::string::npos);
  // Invalid UTF-8 never reaches the text.
  v.nodes[0].path = "\xff";
  EXPECT_NE(graph_view_to_json(v).find("\"path\": \"\xEF\xBF\xBD\","), std::string::npos);
}

TEST(Analytics, SummaryFiguresByLevel) {
  Builder b;
  auto a1 = b.node("src/a.py", 1, 1), a2 = b.node("src/a.py", 5, 9), c = b.node("src/c.py", 1, 1);
  b.edge(a1, a2, 1, "semantic");
  b.edge(a1, c, 1, "test_edge");
  GraphModel g = b.done();
  auto s = graph_summary(g, 10, QuotientLevel::Fragment);
  EXPECT_EQ(s.density, 2.0 / 6.0);
  ASSERT_EQ(s.top_in_degree.size(), 2u);
  EXPECT_EQ(s.top_in_degree[0].label, "a.py:5");  // same in-degree: path, then start line
  EXPECT_EQ(s.top_in_degree[1].label, "c.py:1");
  auto f = graph_summary(g, 10, QuotientLevel::File);
  // The edge inside src/a.py counts nowhere.
  ASSERT_EQ(f.edge_type_counts.size(), 1u);
  EXPECT_EQ(f.edge_type_counts[0].first, "test_edge");
  EXPECT_EQ(f.edge_type_counts[0].second, 1u);
  ASSERT_EQ(f.top_in_degree.size(), 1u);
  EXPECT_EQ(f.top_in_degree[0].label, "src/c.py");
  auto d = graph_summary(g, 10, QuotientLevel::Directory);
  EXPECT_EQ(d.node_count, 1u);
  EXPECT_TRUE(d.edge_type_counts.empty());
  EXPECT_TRUE(d.top_in_degree.empty());
  EXPECT_EQ(d.density, 0.0);
}

// Files and folders named like credentials: every result shows them redacted,
// while grouping still goes by the real names (two such folders stay two
// groups).
TEST(Analytics, KeyShapedNamesAreRedactedInEveryResult) {
  const std::string key1 = "AKIAQWERTYUIOPASDFGH", key2 = "AKIAZXCVBNMLKJHGFDSA";
  Builder b;
  auto a = b.node("/home/u/" + key1 + "/dir_" + key1 + "/" + key1 + ".py", 1, 5);
  auto c = b.node("/home/u/" + key1 + "/dir_" + key2 + "/b.py", 1, 5, std::string("g"));
  auto d = b.node("/home/u/" + key1 + "/plain/c.py", 1, 5);
  b.edge(a, c, 1.0, "semantic");
  b.edge(c, d, 1.0, "semantic");
  b.edge(d, a, 1.0, "structural");
  GraphModel g = b.done("/home/u/" + key1);

  std::vector<std::string> shown;
  auto metrics = coupling_metrics(g, QuotientLevel::Directory, std::nullopt);
  ASSERT_EQ(metrics.size(), 3u);
  for (const auto& m : metrics) shown.push_back(m.name);
  EXPECT_EQ(metrics[0].name, "dir_[REDACTED:aws_access_key]");
  EXPECT_EQ(metrics[1].name, "dir_[REDACTED:aws_access_key]");
  for (const auto& h : hotspots(g, 10, std::nullopt)) shown.push_back(h.file);
  for (auto level : {QuotientLevel::Fragment, QuotientLevel::File, QuotientLevel::Directory}) {
    shown.push_back(to_mermaid(build_quotient(g, level, utf8_root(g), std::nullopt), 50));
    GraphView view = export_graph_view(g, level);
    shown.push_back(graph_view_to_json(view));
    shown.push_back(write_graphml(view));
    for (const auto& row : graph_summary(g, 10, level).top_in_degree) shown.push_back(row.label);
  }
  for (const std::string& text : shown) {
    EXPECT_EQ(text.find(key1), std::string::npos) << text;
    EXPECT_EQ(text.find(key2), std::string::npos) << text;
  }
  // The real path still finds its fragment.
  EXPECT_TRUE(g.fragment_index("/home/u/" + key1 + "/dir_" + key1 + "/" + key1 + ".py", 1, 5));
}

}  // namespace
}  // namespace vornask
