/*
 * Checks the builder registry from two sides: the static rows of builder_registry() and the
 * entries run_builder_entries() makes from them for a run. The first tests compare names, order,
 * groups and categories, reading the run side through entry_names() and the table side through
 * table_names(). VORNASK_DISABLE_BUILDERS filters the run side, so those tests fix its value with
 * an EnvVar before listing entries. Later tests hold the rows' edge kinds against the weight
 * tables, then build twice from one builder and once from another to show that no result depends
 * on an earlier build.
 */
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
  // Lists what a run would really use, after the disable switch and the large-run rule have been
  // applied. The names are copied into strings so that the result does not depend on the entries
  // staying alive.
  std::vector<std::string> out;
  for (auto& e : run_builder_entries(large)) out.emplace_back(e.builder->name());
  return out;
}

// The table's names in its order, less the builders of the groups given.
std::vector<std::string> table_names(std::initializer_list<std::string_view> skipped = {}) {
  // Skipping goes by group, not by builder name: giving "history" drops cochange. With no argument
  // the whole table is listed.
  std::vector<std::string> out;
  for (const BuilderRow& row : builder_registry())
    if (std::find(skipped.begin(), skipped.end(), row.group) == skipped.end()) out.emplace_back(row.name);
  return out;
}

// --- registry ------------------------------------------------------------------

TEST(Registry, RunsTheTableInItsOrder) {
  // A label is added where the group differs from the row before, so semantic, semantic,
  // structural gives two labels. A group split into two runs would appear twice and fail the
  // comparison.
  std::vector<std::string_view> labels;
  for (const BuilderRow& row : builder_registry())
    if (labels.empty() || labels.back() != row.group) labels.push_back(row.group);
  // Each group's builders stand together, the groups in this order.
  EXPECT_EQ(labels, (std::vector<std::string_view>{"semantic", "structural", "config", "document", "similarity",
                                                   "history"}));
  // Must come before the first listing, or a value set in the caller's environment could remove
  // builders from it.
  EnvVar off("VORNASK_DISABLE_BUILDERS", nullptr);
  const auto names = entry_names(false);
  EXPECT_EQ(names, table_names());
  // The names users give VORNASK_DISABLE_BUILDERS after the semantic group.
  const auto tags = std::find(names.begin(), names.end(), "tags");
  // Stops the test here if tags is missing, since tags + 1 below would step past the end.
  ASSERT_NE(tags, names.end());
  EXPECT_EQ(std::vector<std::string>(tags + 1, names.end()),
            (std::vector<std::string>{"containment", "sibling", "test", "configtocode", "cicd", "docker",
                                      "buildsystem", "helm", "kubernetes", "documentstructure", "anchorlink",
                                      "citation", "lexical", "cochange"}));
  // Large runs skip the similarity and history groups.
  EXPECT_EQ(entry_names(true), table_names({"similarity", "history"}));
  // Every entry carries its row's group, and its builder answers with its own row.
  auto entries = run_builder_entries(false);
  // The loop indexes the registry and names by the entry's position, so a difference in size has
  // to end the test first.
  ASSERT_EQ(entries.size(), builder_registry().size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Compares addresses, not contents: row() has to return a reference to the registry's own
    // element, and an equal copy would fail.
    EXPECT_EQ(&entries[i].builder->row(), &builder_registry()[i]) << names[i];
    EXPECT_EQ(entries[i].group, builder_registry()[i].group) << names[i];
  }
}

TEST(Registry, DisableSwitch) {
  struct Case {
    const char* value;
    std::vector<std::string> gone;
  };
  // The first value shows that names are split at commas, stripped, matched without regard to
  // case, and that a blank piece is ignored. "structural" is a group and "co_change" is no
  // builder's exact name, so both leave the list whole.
  const Case cases[] = {
      {" Sibling , ,CoChange", {"sibling", "cochange"}},
      {"tags", {"tags"}},
      {"structural", {}},
      {"sibling", {"sibling"}},
      {"co_change", {}},
      {"\u00a0lexical\u2003", {"lexical"}},  // Unicode white space is stripped too
      {"", {}},
  };
  // The full list is taken with the switch unset, because the expected list of each case is this
  // one less the names in gone.
  EnvVar off("VORNASK_DISABLE_BUILDERS", nullptr);
  auto all = entry_names(false);
  for (const Case& c : cases) {
    // Declared inside the loop so that a case's value is tied to its own iteration.
    EnvVar v("VORNASK_DISABLE_BUILDERS", c.value);
    auto names = entry_names(false);
    std::vector<std::string> want;
    for (const auto& n : all)
      if (std::find(c.gone.begin(), c.gone.end(), n) == c.gone.end()) want.push_back(n);
    EXPECT_EQ(names, want) << c.value;
  }
  // The byte 0xff cannot occur in UTF-8. Such a value disables nothing, not even tags, whose name
  // it starts with.
  EnvVar bad("VORNASK_DISABLE_BUILDERS", "tags\xff");
  EXPECT_EQ(entry_names(false), all);
}

TEST(Registry, Categories) {
  std::set<std::string_view> names;
  // The set merges equal names, so a full count means no two categories share one. The cast relies
  // on the enumerators running from 0 to EDGE_CATEGORY_COUNT - 1 without gaps.
  for (std::size_t i = 0; i < EDGE_CATEGORY_COUNT; ++i) names.insert(edge_category_name(static_cast<EdgeCategory>(i)));
  EXPECT_EQ(names.size(), EDGE_CATEGORY_COUNT);
  EXPECT_EQ(edge_category_name(EdgeCategory::TestEdge), "test_edge");
  EXPECT_EQ(edge_category_name(EdgeCategory::Generic), "generic");
  std::vector<std::pair<std::string, EdgeCategory>> got;
  for (const BuilderRow& row : builder_registry()) {
    // Every semantic builder's edges are semantic.
    if (row.group == "semantic")
      EXPECT_TRUE(row.category == EdgeCategory::Semantic) << row.name;
    else
      got.emplace_back(row.name, row.category);
  }
  // A builder's category may differ from its group: sibling, test, configtocode.
  std::vector<std::pair<std::string, EdgeCategory>> want = {
      {"containment", EdgeCategory::Structural},
      {"sibling", EdgeCategory::Sibling},         {"test", EdgeCategory::TestEdge},
      {"configtocode", EdgeCategory::ConfigGeneric}, {"cicd", EdgeCategory::Config},
      {"docker", EdgeCategory::Config},           {"buildsystem", EdgeCategory::Config},
      {"helm", EdgeCategory::Config},             {"kubernetes", EdgeCategory::Config},
      {"documentstructure", EdgeCategory::Document}, {"anchorlink", EdgeCategory::Document},
      {"citation", EdgeCategory::Document},       {"lexical", EdgeCategory::Similarity},
      {"cochange", EdgeCategory::History}};
  // Both sides are vectors, so moving a row outside the semantic group fails here even if its
  // category is unchanged.
  EXPECT_EQ(got, want);
  std::vector<std::string_view> fallback;
  for (const BuilderRow& row : builder_registry())
    if (row.fallback) fallback.push_back(row.name);
  EXPECT_EQ(fallback, std::vector<std::string_view>{"tags"});
}

TEST(Registry, EdgeKindsAreTheWeightTableRows) {
  auto rows = edge_kind_weight_rows();
  // Guards the indexing below. The two lists are compared position by position, so a new kind must
  // take the same place in both.
  ASSERT_EQ(edge_kind::ALL.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(edge_kind::ALL[i], rows[i].first) << i;
  std::set<std::string_view> own(edge_kind::OWN_WEIGHT.begin(), edge_kind::OWN_WEIGHT.end());
  EXPECT_EQ(own.size(), edge_kind::OWN_WEIGHT.size()) << "a kind of its own named twice";
  // A kind is weighed either by the table or by its builder; one found in both places would have
  // two sources for its weight.
  for (std::string_view kind : own) EXPECT_FALSE(EDGE_KIND_WEIGHTS().contains(kind)) << kind;
}

TEST(Registry, EveryBuilderDeclaresKnownKinds) {
  // Maps a kind to the first builder that declares it, across all rows.
  std::map<std::string_view, std::string_view> owner;
  std::set<std::string_view> names;
  for (const BuilderRow& row : builder_registry()) {
    EXPECT_FALSE(row.name.empty());
    EXPECT_TRUE(names.insert(row.name).second) << "two builders named " << row.name;
    EXPECT_FALSE(row.kinds.empty()) << row.name << " declares no edge kind";
    for (const BuilderKind& kind : row.kinds) {
      // The way a kind is weighed decides where its name must be found: the weight table here, the
      // OWN_WEIGHT list otherwise.
      if (kind.weighing == KindWeighing::Table) {
        EXPECT_TRUE(EDGE_KIND_WEIGHTS().contains(kind.name)) << row.name << ": " << kind.name;
      } else {
        EXPECT_NE(std::find(edge_kind::OWN_WEIGHT.begin(), edge_kind::OWN_WEIGHT.end(), kind.name),
                  edge_kind::OWN_WEIGHT.end())
            << row.name << ": " << kind.name << " is not a kind of its own";
      }
      // emplace leaves an existing entry alone, so on a clash it->second is still the earlier
      // builder and the message can name both. A builder listing one kind twice fails too.
      auto [it, fresh] = owner.emplace(kind.name, row.name);
      EXPECT_TRUE(fresh) << kind.name << " declared by " << it->second << " and " << row.name;
    }
  }
  // Every kind of its own belongs to a builder; the table's rows all do but
  // the two no builder adds.
  for (std::string_view kind : edge_kind::OWN_WEIGHT) EXPECT_TRUE(owner.contains(kind)) << kind;
  // Collected in the order of edge_kind::ALL, which the expected pair follows. A table row added
  // without a builder to declare it shows up here.
  std::vector<std::string_view> unowned;
  for (std::string_view kind : edge_kind::ALL)
    if (!owner.contains(kind)) unowned.push_back(kind);
  EXPECT_EQ(unowned, (std::vector<std::string_view>{edge_kind::OCAML_TYPE, edge_kind::CLOJURE_PROTOCOL}));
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
  // Sources and targets are turned into fragment ids through their own map, so that edges from
  // different maps can be compared. Order and exact weights count as well.
  std::vector<std::tuple<FragmentId, FragmentId, double>> out;
  for (const auto& e : map) out.emplace_back(map.id(e.source), map.id(e.target), e.weight);
  return out;
}

TEST(Registry, BuildersAreStateless) {
  // One builder value serves every run: a build leaves nothing behind that a
  // later build (of the same or another builder value) could see.
  const auto fragments = mixed_fragments();
  std::size_t with_edges = 0;
  for (const BuilderRow& row : builder_registry()) {
    // Both builders are alive at once, so different addresses prove that make() gave two objects.
    auto used = row.make();
    auto fresh = row.make();
    EXPECT_NE(used.get(), fresh.get()) << "the row hands out fresh builders";
    // The second build would show state kept in the builder, and the third, run after both, state
    // shared between builders.
    auto first = edges_of(used->build(fragments, ""));
    auto again = edges_of(used->build(fragments, ""));
    auto other = edges_of(fresh->build(fragments, ""));
    EXPECT_EQ(first, again) << row.name;
    EXPECT_EQ(first, other) << row.name;
    with_edges += first.empty() ? 0 : 1;
  }
  // Empty results compare equal, so without a minimum the checks above could pass while no builder
  // linked anything.
  EXPECT_GE(with_edges, 5u) << "the fixture should give most builders something to link";
}

}  // namespace
}  // namespace vornask
