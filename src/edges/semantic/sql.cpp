/*
 * Pulls created and used object names out of SQL text with regular expressions and links fragments
 * where the two meet. Both sides are lower-cased and stripped of their schema, so "Sales.Orders"
 * and "orders" are one name. Created names fill the index first; sql_scan then looks up the names
 * a fragment uses and picks the edge weight by how each is used. File discovery goes by used names
 * alone.
 */
#include "edges/semantic/sql.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

// Filters captures that are grammar rather than names: in "ON UPDATE SET NULL" the table pattern
// takes "SET" after UPDATE, and this set drops it.
const StringSet& sql_keywords() {
  static const StringSet set = word_set_from_text(
      "select from where and or not in exists null true false set values as on using left right inner outer "
      "cross group order by having limit offset union all distinct case when then else end if begin declare "
      "returns return");
  return set;
}

// The optional group before the capture swallows the schema, so "CREATE VIEW sales.daily" yields
// "daily".
const Regex& create_re() {
  static const Regex re(
      R"((?mi)^\s*CREATE\s+(?:OR\s+REPLACE\s+)?(?:TABLE|VIEW|FUNCTION|PROCEDURE|TYPE|INDEX|TRIGGER|SEQUENCE|SCHEMA)\s+(?:IF\s+NOT\s+EXISTS\s+)?(?:[\w.]+\.)?(\w+))");
  return re;
}
const Regex& table_ref_re() {
  static const Regex re(
      R"((?mi)(?:FROM|JOIN|INTO|UPDATE|DELETE\s+FROM|ALTER\s+TABLE|DROP\s+TABLE|TRUNCATE\s+TABLE|INSERT\s+INTO)\s+(?:[\w.]+\.)?(\w+))");
  return re;
}
const Regex& references_re() {
  static const Regex re(R"((?mi)REFERENCES\s+(?:[\w.]+\.)?(\w+))");
  return re;
}

bool is_sql_file(std::string_view path) { return lowercase_extension(path) == ".sql"; }

// Lower-casing comes before the keyword test because the keyword set is lower case; repeated names
// collapse in the set.
void add_names(StringSet& out, const Regex& re, std::string_view text) {
  for (std::string& name : collect_group_strings(re, text)) {
    std::string lower = unicode_lowercase(name);
    if (!sql_keywords().contains(lower)) out.insert(std::move(lower));
  }
}

}  // namespace

namespace sql {

StringSet created_objects(std::string_view text) {
  StringSet out;
  add_names(out, create_re(), text);
  return out;
}

StringSet table_references(std::string_view text) {
  StringSet out;
  add_names(out, table_ref_re(), text);
  add_names(out, references_re(), text);
  return out;
}

}  // namespace sql

namespace {

// Created objects by their exact names (they come lower-cased).
void sql_index(const Fragment& file, const StringSet& created, std::span<NameIndex> indexes) {
  // A name created in several fragments keeps all their ids, so a use of it can reach each one.
  for (const std::string& name : created) indexes[0][name].push_back(file.id);
}

void sql_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double fk_weight = file.weight(edge_kind::SQL_FK);
  const double ref_weight = file.weight(edge_kind::SQL_TABLE_REF);
  std::vector<std::string> fk_targets;
  // These targets skip the keyword filter, which is harmless: they are only compared with names
  // that have passed it.
  if (references_re().is_match(text))
    for (std::string& t : collect_group_strings(references_re(), text)) fk_targets.push_back(unicode_lowercase(t));
  for (const std::string& name : sql::table_references(text)) {
    // A name in the fragment's own set needs no link elsewhere.
    if (file.own().contains(name)) continue;
    // A name both joined and referenced appears once in the set and takes the foreign-key weight:
    // "JOIN Users" with "REFERENCES users(id)" gives one "users" at fk_weight.
    const bool fk = std::find(fk_targets.begin(), fk_targets.end(), name) != fk_targets.end();
    link_to_listed(file.id(), file.names(), name, file.edges(), fk ? fk_weight : ref_weight, file.reverse());
  }
}

constexpr NameScan kSqlScan{.owns = is_sql_file,
                            .declarations = sql::created_objects,
                            .index_names = sql_index,
                            .scan = sql_scan,
                            .links_paths = false};

}  // namespace

EdgeMap SqlEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kSqlScan, fragments, root);
}

std::vector<std::string> SqlEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, [](std::string_view p) { return is_sql_file(p); },
                           [](std::string_view, const std::string& text, StringSet& names) {
                             // Only used names are gathered here, not the objects the text
                             // creates.
                             names.merge(sql::table_references(text));
                           });
}

}  // namespace vornask
