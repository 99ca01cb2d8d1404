#include "edges/semantic/sql.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const StringSet& sql_keywords() {
  static const StringSet set = word_set_from_text(
      "select from where and or not in exists null true false set values as on using left right inner outer "
      "cross group order by having limit offset union all distinct case when then else end if begin declare "
      "returns return");
  return set;
}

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

EdgeMap SqlEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (is_sql_file(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const double fk_weight = edge_kind_weights(edge_kind::SQL_FK).forward;
  const double ref_weight = edge_kind_weights(edge_kind::SQL_TABLE_REF).forward;
  const double reverse = edge_kind_weights(edge_kind::SQL_FK).reverse_factor;

  StringMap<std::vector<FragmentId>> creators;
  for (const Fragment* f : files)
    for (const std::string& name : sql::created_objects(*f->content)) creators[name].push_back(f->id);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = sql::created_objects(text);
    const bool has_fk = references_re().is_match(text);
    std::vector<std::string> fk_targets;
    if (has_fk)
      for (std::string& t : collect_group_strings(references_re(), text)) fk_targets.push_back(unicode_lowercase(t));
    for (const std::string& name : sql::table_references(text)) {
      if (own.contains(name)) continue;
      auto it = creators.find(name);
      if (it == creators.end()) continue;
      double weight = ref_weight;
      for (const std::string& t : fk_targets)
        if (t == name) {
          weight = fk_weight;
          break;
        }
      for (const FragmentId& d : it->second)
        if (d != f->id) add_weighted_edge(edges, f->id, d, weight, reverse);
    }
  }
  return edges;
}

std::vector<std::string> SqlEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, [](std::string_view p) { return is_sql_file(p); },
                           [](std::string_view, const std::string& text, StringSet& names) {
                             names.merge(sql::table_references(text));
                           });
}

}  // namespace vornask
