/*
 * Links dbt models to the models, source tables and macros their Jinja expressions name. A
 * fragment counts as a model by its own text, and only models send out links, but any .sql
 * fragment can be the target of a macro call. build therefore indexes macro definitions over all
 * .sql fragments before it goes through the models. ref() and source() names are resolved as file
 * references, macro calls through the macro index.
 */
#include "edges/semantic/dbt.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

// ref, source and config are listed because macro_call_re also matches "{{ ref(" and its like.
// They have their own handling or none, and must not be taken for project macros.
const StringSet& jinja_keywords() {
  static const StringSet set = word_set_from_text(
      "ref source config set if for endif endfor else elif block endblock macro endmacro do call filter");
  return set;
}

// Matches an expression that consists of a one-argument ref() and nothing else, with either kind
// of quote: "{{ ref('orders') }}" yields "orders".
const Regex& ref_re() {
  static const Regex re(R"re(\{\{\s*ref\s*\(\s*['"](\w+)['"]\s*\)\s*\}\})re");
  return re;
}
const Regex& dbt_source_re() {
  static const Regex re(R"re(\{\{\s*source\s*\(\s*['"](\w+)['"]\s*,\s*['"](\w+)['"]\s*\)\s*\}\})re");
  return re;
}
// Looks only at the start of an expression, so a call nested in another call's arguments is not
// reported.
const Regex& macro_call_re() {
  static const Regex re(R"(\{\{\s*(\w+)\s*\()");
  return re;
}
// Accepts both "{% macro" and the whitespace-trimming "{%- macro".
const Regex& macro_def_re() {
  static const Regex re(R"(\{%-?\s*macro\s+(\w+))");
  return re;
}

bool is_sql_path(std::string_view path) { return lowercase_extension(path) == ".sql"; }

}  // namespace

namespace dbt {

bool has_model_text(std::string_view text) {
  return text.find("{{ ref(") != std::string_view::npos || text.find("{{ source(") != std::string_view::npos ||
         text.find("{{ config(") != std::string_view::npos;
}

bool is_dbt_model(const Fragment& fragment) {
  // The extension is checked first, so the text of other files is not searched.
  return is_sql_path(fragment.id.path()) && has_model_text(*fragment.content);
}

StringSet ref_names(std::string_view text) { return group_set(ref_re(), text); }

StringSet source_refs(std::string_view text) {
  StringSet out;
  // The source name is dropped: "{{ source('raw', 'orders') }}" yields "orders", so equal table
  // names from different sources become one entry.
  for (auto& [source, table] : capture_group_strings(dbt_source_re(), text)) out.insert(std::move(table));
  return out;
}

StringSet macro_calls(std::string_view text) {
  StringSet out;
  for (std::string& s : collect_group_strings(macro_call_re(), text))
    if (!jinja_keywords().contains(s)) out.insert(std::move(s));
  return out;
}

}  // namespace dbt

EdgeMap DbtEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> models;
  for (const Fragment& f : fragments)
    if (dbt::is_dbt_model(f)) models.push_back(&f);
  // Leaves before the indexes are built when there is no model, even if .sql fragments with macros
  // are present.
  if (models.empty()) return edges;
  const EdgeKindWeights ref = edge_kind_weights(edge_kind::DBT_REF);
  const EdgeKindWeights source = edge_kind_weights(edge_kind::DBT_SOURCE);
  const EdgeKindWeights macro = edge_kind_weights(edge_kind::DBT_MACRO);
  // Covers all fragments, not just models, so a ref or a table name can resolve to a file of
  // another type.
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  // Macros live in their own files under macros/, which hold no model text:
  // every .sql fragment may define one.
  NameIndex macros;
  for_each_by_path(fragments, [](const std::string& path) { return is_sql_path(path); },
                   [&](const Fragment& f, bool owned) {
                     if (owned) index_names_for_fragment(macros, group_set(macro_def_re(), *f.content), f.id);
                   });

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : models) {
    // A stop returns the edges of the models handled so far.
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    // A model file is named after its model, so the name with ".sql" is tried
    // beside the bare name.
    for (const std::string& name : dbt::ref_names(text)) {
      link_reference_to_file(f->id, name, index, edges, ref.forward, ref.reverse_factor);
      link_reference_to_file(f->id, name + ".sql", index, edges, ref.forward, ref.reverse_factor);
    }
    for (const std::string& table : dbt::source_refs(text))
      link_reference_to_file(f->id, table, index, edges, source.forward, source.reverse_factor);
    for (const std::string& call : dbt::macro_calls(text)) {
      // The call is lower-cased for the lookup, so "Cents_To_Units" is searched as
      // "cents_to_units".
      auto it = macros.find(unicode_lowercase(call));
      if (it == macros.end()) continue;
      // A macro name may have several definitions and each gets a link, except one in the calling
      // fragment itself.
      for (const FragmentId& d : it->second)
        if (d != f->id) add_weighted_edge(edges, f->id, d, macro.forward, macro.reverse_factor);
    }
  }
  return edges;
}

std::vector<std::string> DbtEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, [](std::string_view p) { return is_sql_path(p); },
                           [](std::string_view, const std::string& text, StringSet& names) {
                             // The path filter lets every .sql file through, so this test keeps
                             // plain SQL, and files holding only macro definitions, from
                             // contributing names.
                             if (!dbt::has_model_text(text)) return;
                             names.merge(dbt::ref_names(text));
                             names.merge(dbt::source_refs(text));
                             names.merge(dbt::macro_calls(text));
                           });
}

}  // namespace vornask
