#include "edges/mod.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "edges/kinds.hpp"
#include "edges/weights.hpp"
#include "support/edge_fixtures.hpp"

namespace vornask {
namespace {

using testing::EnvVar;
using testing::make_fragment;

// --- registry order, names and categories ---------------------------------------

std::vector<std::string> entry_names(bool large) {
  std::vector<std::string> out;
  for (auto& e : run_builder_entries(large)) out.push_back(e.builder->name());
  return out;
}

// The semantic group's builders in their registry order. The group holds
// those of them that are built, in this order, ending with "tags", so a
// builder joins without this test naming it.
const std::vector<std::string> kSemanticOrder = {
    "python", "javascript", "go",    "rust",    "jvm",     "cfamily", "dart",  "dotnet",  "haskell", "shell",
    "ruby",   "php",        "swift", "elixir",  "sql",     "lua",     "css",   "protobuf", "graphql", "latex",
    "prisma", "openapi",    "dbt",   "rlang",   "perl",    "julia",   "zig",   "nix",     "ocaml",   "nim",
    "erlang", "clojure",    "cargo", "bazel",   "ansible", "terraform", "tags"};

// Checks the names up to "tags" against kSemanticOrder; returns the rest.
std::vector<std::string> after_semantic(const std::vector<std::string>& names) {
  auto tags = std::find(names.begin(), names.end(), "tags");
  EXPECT_NE(tags, names.end());
  if (tags == names.end()) return names;
  std::size_t at = 0;
  for (auto it = names.begin(); it != tags + 1; ++it) {
    while (at < kSemanticOrder.size() && kSemanticOrder[at] != *it) ++at;
    EXPECT_LT(at, kSemanticOrder.size()) << *it << " is out of the semantic group's order";
  }
  return {tags + 1, names.end()};
}

std::size_t semantic_count() {
  std::size_t n = 0;
  for (auto& e : run_builder_entries(false)) n += e.group == "semantic";
  return n;
}

// --- registry ------------------------------------------------------------------

TEST(Registry, SixGroupsInOrder) {
  std::vector<std::string_view> labels;
  for (const auto& g : builder_registry()) labels.push_back(g.label);
  EXPECT_EQ(labels, (std::vector<std::string_view>{"semantic", "structural", "config", "document", "similarity",
                                                   "history"}));
  EnvVar off("VORNASK_DISABLE_BUILDERS", nullptr);
  EXPECT_EQ(after_semantic(entry_names(false)),
            (std::vector<std::string>{"containment", "sibling", "test", "configtocode", "cicd", "docker",
                                      "buildsystem", "helm", "kubernetes", "documentstructure", "anchorlink",
                                      "citation", "lexical", "cochange"}));
  // Large runs skip the similarity and history groups.
  auto large = entry_names(true);
  EXPECT_EQ(large.size(), semantic_count() + 12);
  EXPECT_EQ(std::count(large.begin(), large.end(), "lexical"), 0);
  EXPECT_EQ(std::count(large.begin(), large.end(), "cochange"), 0);
}

TEST(Registry, DisableSwitch) {
  struct Case {
    const char* value;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {" Sibling , ,CoChange", {"sibling", "cochange"}},
      {"tags", {"tags"}},
      {"structural", {}},
      {"sibling", {"sibling"}},
      {"co_change", {}},
      {"\u00a0lexical\u2003", {"lexical"}},  // Unicode white space is stripped too
      {"", {}},
  };
  EnvVar off("VORNASK_DISABLE_BUILDERS", nullptr);
  auto all = entry_names(false);
  for (const Case& c : cases) {
    EnvVar v("VORNASK_DISABLE_BUILDERS", c.value);
    auto names = entry_names(false);
    std::vector<std::string> want;
    for (const auto& n : all)
      if (std::find(c.gone.begin(), c.gone.end(), n) == c.gone.end()) want.push_back(n);
    EXPECT_EQ(names, want) << c.value;
  }
  EnvVar bad("VORNASK_DISABLE_BUILDERS", "tags\xff");
  EXPECT_EQ(entry_names(false), all);
}

TEST(Registry, CategoryParseAndOverrides) {
  EXPECT_EQ(edge_category_from_name("test_edge"), EdgeCategory::TestEdge);
  EXPECT_EQ(static_cast<int>(edge_category_from_name("test_edge")), 8);
  EXPECT_EQ(edge_category_from_name("Semantic"), EdgeCategory::Generic);
  EXPECT_EQ(edge_category_from_name("semantic "), EdgeCategory::Generic);
  EXPECT_EQ(edge_category_from_name(""), EdgeCategory::Generic);
  EXPECT_EQ(edge_category_from_name("generic"), EdgeCategory::Generic);
  for (std::size_t i = 0; i < EDGE_CATEGORY_COUNT; ++i)
    EXPECT_EQ(edge_category_from_name(edge_category_name(static_cast<EdgeCategory>(i))), static_cast<EdgeCategory>(i));
  EnvVar off("VORNASK_DISABLE_BUILDERS", nullptr);
  std::vector<std::pair<std::string, EdgeCategory>> got;
  for (auto& e : run_builder_entries(false)) {
    const EdgeCategory c = builder_category(*e.builder, e.group);
    // Every semantic builder's edges are semantic, its own override included.
    if (e.group == "semantic")
      EXPECT_TRUE(c == EdgeCategory::Semantic) << e.builder->name();
    else
      got.emplace_back(e.builder->name(), c);
  }
  std::vector<std::pair<std::string, EdgeCategory>> want = {
      {"containment", EdgeCategory::Structural},
      {"sibling", EdgeCategory::Sibling},         {"test", EdgeCategory::TestEdge},
      {"configtocode", EdgeCategory::ConfigGeneric}, {"cicd", EdgeCategory::Config},
      {"docker", EdgeCategory::Config},           {"buildsystem", EdgeCategory::Config},
      {"helm", EdgeCategory::Config},             {"kubernetes", EdgeCategory::Config},
      {"documentstructure", EdgeCategory::Document}, {"anchorlink", EdgeCategory::Document},
      {"citation", EdgeCategory::Document},       {"lexical", EdgeCategory::Similarity},
      {"cochange", EdgeCategory::History}};
  EXPECT_EQ(got, want);
}

TEST(Registry, EdgeKindsAreTheWeightTableRows) {
  auto rows = edge_kind_weight_rows();
  ASSERT_EQ(edge_kind::ALL.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(edge_kind::ALL[i], rows[i].first) << i;
  std::set<std::string_view> own(edge_kind::OWN_WEIGHT.begin(), edge_kind::OWN_WEIGHT.end());
  EXPECT_EQ(own.size(), edge_kind::OWN_WEIGHT.size()) << "a kind of its own named twice";
  for (std::string_view kind : own) EXPECT_FALSE(EDGE_KIND_WEIGHTS().contains(kind)) << kind;
}

TEST(Registry, EveryBuilderDeclaresKnownKinds) {
  std::map<std::string_view, std::string> owner;
  std::set<std::string> names;
  for (const BuilderGroup& group : builder_registry()) {
    for (const auto& builder : group.factory()) {
      const std::string name = builder->name();
      EXPECT_FALSE(name.empty()) << builder->type_name();
      EXPECT_TRUE(names.insert(name).second) << "two builders named " << name;
      EXPECT_EQ(name, builder_name_from_type(builder->type_name()));
      const auto kinds = builder->edge_kinds();
      EXPECT_FALSE(kinds.empty()) << name << " declares no edge kind";
      for (std::string_view kind : kinds) {
        if (builder->weights_from_table()) {
          EXPECT_TRUE(EDGE_KIND_WEIGHTS().contains(kind)) << name << ": " << kind << " is no row of the weight table";
        } else {
          EXPECT_NE(std::find(edge_kind::OWN_WEIGHT.begin(), edge_kind::OWN_WEIGHT.end(), kind),
                    edge_kind::OWN_WEIGHT.end())
              << name << ": " << kind << " is not a kind of its own";
        }
        auto [it, fresh] = owner.emplace(kind, name);
        EXPECT_TRUE(fresh) << kind << " declared by " << it->second << " and " << name;
      }
    }
  }
}

// A fixture every group finds something in: code with its test, a
// configuration the code reads, a Dockerfile copying the code, a document.
std::vector<Fragment> mixed_fragments() {
  return {
      make_fragment("src/app.py", 1, 12,
                    "class Billing:\n    def charge(self):\n        return settings['retry_limit']\n"),
      make_fragment("src/app.py", 2, 3, "    def charge(self):\n        return settings['retry_limit']\n"),
      make_fragment("src/ledger.py", 1, 4, "from app import Billing\nclass Ledger(Billing):\n    pass\n"),
      make_fragment("tests/test_app.py", 1, 5, "from app import Billing\ndef test_charge():\n    Billing().charge()\n"),
      make_fragment("config/settings.yaml", 1, 2, "retry_limit: 3\n", FragmentKind::Chunk),
      make_fragment("Dockerfile", 1, 3, "FROM python:3.11\nCOPY src/app.py /app/\n", FragmentKind::Chunk),
      make_fragment("docs/guide.md", 1, 4, "# Billing\nSee [charge](#charging).\n", FragmentKind::Chunk),
      make_fragment("docs/guide.md", 5, 8, "## Charging\nBilling charges once.\n", FragmentKind::Chunk),
  };
}

std::vector<std::tuple<FragmentId, FragmentId, double>> edges_of(const EdgeMap& map) {
  std::vector<std::tuple<FragmentId, FragmentId, double>> out;
  for (const auto& e : map) out.emplace_back(map.id(e.source), map.id(e.target), e.weight);
  return out;
}

TEST(Registry, BuildersAreStateless) {
  // One builder value serves every run: a build leaves nothing behind that a
  // later build (of the same or another builder value) could see.
  const auto fragments = mixed_fragments();
  std::size_t with_edges = 0;
  for (const BuilderGroup& group : builder_registry()) {
    auto used = group.factory();
    auto fresh = group.factory();
    ASSERT_EQ(used.size(), fresh.size()) << group.label;
    for (std::size_t i = 0; i < used.size(); ++i) {
      EXPECT_NE(used[i].get(), fresh[i].get()) << "the factory hands out fresh builders";
      auto first = edges_of(used[i]->build(fragments, ""));
      auto again = edges_of(used[i]->build(fragments, ""));
      auto other = edges_of(fresh[i]->build(fragments, ""));
      EXPECT_EQ(first, again) << used[i]->name();
      EXPECT_EQ(first, other) << used[i]->name();
      with_edges += first.empty() ? 0 : 1;
    }
  }
  EXPECT_GE(with_edges, 5u) << "the fixture should give most builders something to link";
}

}  // namespace
}  // namespace vornask
