/*
 * Pins how dbt templates in SQL files are recognised and linked. The name tests fix which Jinja
 * spellings count; the build test then joins a model to the model, source and macro it names, and
 * discovery does the same for candidate paths. Edges start from fragments holding model text,
 * while their targets need not be models.
 */
#include "edges/semantic/dbt.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(DbtNames, ModelTextRefsSourcesAndMacros) {
  EXPECT_TRUE(dbt::is_dbt_model(make_fragment("m/a.sql", 1, 1, "select * from {{ ref('orders') }}")));
  EXPECT_TRUE(dbt::is_dbt_model(make_fragment("m/MODEL.SQL", 1, 1, "{{ config(materialized='table') }}")));
  // The markers are matched literally: "{{ref" without the space and "{{-" with a trim dash do not
  // make a model.
  EXPECT_FALSE(dbt::is_dbt_model(make_fragment("m/a.sql", 1, 1, "select * from {{ref('orders')}}")));
  EXPECT_FALSE(dbt::is_dbt_model(make_fragment("m/a.sql", 1, 1, "{{- ref('orders') }}")));
  EXPECT_FALSE(dbt::is_dbt_model(make_fragment("m/a.txt", 1, 1, "{{ ref('orders') }}")));

  // A ref counts when it has one quoted argument followed directly by the closing braces, so the
  // two-argument and the filtered forms are left out.
  EXPECT_EQ(dbt::ref_names("{{ ref('orders') }} {{ ref(\"users\") }} {{ ref('shop', 'x') }} {{ ref('y') | upper }}"),
            (StringSet{"orders", "users"}));
  // The second argument, the table, is the name kept; the source name raw is dropped.
  EXPECT_EQ(dbt::source_refs("{{ source('raw', 'payments') }}"), (StringSet{"payments"}));
  // The built-ins config and ref are no macros, and dotted or trim-dash calls are not read.
  EXPECT_EQ(dbt::macro_calls("{{ cents_to_dollars('amount') }} {{ config(x=1) }} {{ ref('x') }} "
                             "{{ dbt_utils.star(ref('x')) }} {{- my_macro() }}"),
            (StringSet{"cents_to_dollars"}));
}

TEST(DbtBuild, RefsSourcesAndMacros) {
  const std::vector<Fragment> fs = {
      make_fragment("models/customers.sql", 1, 3,
                    "select * from {{ ref('orders') }} join {{ source('raw', 'payments') }}\n"
                    "{{ Cents_To_Dollars('amount') }}\n"),
      make_fragment("models/orders.sql", 1, 2, "select 1 {{ config(materialized='view') }}\n"),
      make_fragment("seeds/payments", 1, 1, "id\n"),
      // A macro file holds no model text and still defines its macro.
      make_fragment("macros/money.sql", 1, 3, "{%- macro cents_to_dollars(col) -%}\n{{ col }} / 100\n{% endmacro %}\n"),
  };
  EdgeMap m = DbtEdgeBuilder{}.build(fs, "");
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.65);  // ref('orders') reaches orders.sql by file name
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.26);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.6);
  // Cents_To_Dollars meets the macro cents_to_dollars, so case does not matter here.
  EXPECT_EQ(m.weight(fs[0].id, fs[3].id), 0.55);
  EXPECT_EQ(m.weight(fs[3].id, fs[0].id), 0.22000000000000003);
  // Three links from customers.sql, two directions each.
  EXPECT_EQ(m.size(), 6u);
  // With just the seed and the macro file there is no model to start an edge.
  EXPECT_TRUE(DbtEdgeBuilder{}.build({fs.begin() + 2, fs.end()}, "").empty());
}

TEST(DbtDiscovery, ChangedModelsNameTheirModels) {
  testing::TempDir dir;
  dir.write("models/customers.sql", "select * from {{ ref('orders') }}\n");
  dir.write("models/plain.sql", "select 1\n");
  const std::vector<std::string> candidates = {"models/orders.sql", "models/orders_v2.sql"};
  DbtEdgeBuilder b;
  // orders_v2.sql stays out: the name must match the whole stem, not its beginning.
  EXPECT_EQ(b.discover_related_files({"models/customers.sql"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"models/orders.sql"}));
  EXPECT_TRUE(b.discover_related_files({"models/plain.sql"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
