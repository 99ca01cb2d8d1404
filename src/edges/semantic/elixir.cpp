#include "edges/semantic/elixir.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& defmodule_re() {
  static const Regex re(R"((?m)^\s*defmodule\s+([\w.]+))");
  return re;
}
const Regex& elixir_def_re() {
  static const Regex re(R"((?m)^\s*(?:def|defp|defmacro|defmacrop|defguard|defdelegate)\s+([a-z_]\w*))");
  return re;
}
const Regex& alias_re() {
  static const Regex re(R"((?m)^\s*alias\s+([\w.]+))");
  return re;
}
const Regex& elixir_import_re() {
  static const Regex re(R"((?m)^\s*import\s+([\w.]+))");
  return re;
}
const Regex& elixir_use_re() {
  static const Regex re(R"((?m)^\s*use\s+([\w.]+))");
  return re;
}
const Regex& elixir_require_re() {
  static const Regex re(R"((?m)^\s*require\s+([\w.]+))");
  return re;
}
const Regex& elixir_behaviour_re() {
  static const Regex re(R"((?m)^\s*@behaviour\s+([\w.]+))");
  return re;
}
const Regex& elixir_module_ref_re() {
  static const Regex re(R"(\b([A-Z]\w*(?:\.[A-Z]\w*)*)\b)");
  return re;
}

}  // namespace

namespace elixir {

bool is_elixir_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".ex" || ext == ".exs";
}

StringSet module_refs(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&alias_re(), &elixir_import_re(), &elixir_use_re(), &elixir_require_re(), &elixir_behaviour_re()})
    add_group_strings(*re, text, out);
  return out;
}

StringSet def_names(std::string_view text) { return group_set(elixir_def_re(), text); }

}  // namespace elixir

EdgeMap ElixirEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (elixir::is_elixir_path(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights use = edge_kind_weights(edge_kind::ELIXIR_USE);
  const double alias_weight = edge_kind_weights(edge_kind::ELIXIR_ALIAS).forward;
  const double behaviour_weight = edge_kind_weights(edge_kind::ELIXIR_BEHAVIOUR).forward;
  const double fn_weight = edge_kind_weights(edge_kind::ELIXIR_FN).forward;
  const double reverse = use.reverse_factor;

  NameIndex modules;
  NameIndex functions;
  for (const Fragment* f : files) {
    for (const std::string& m : group_set(defmodule_re(), *f->content)) {
      modules[unicode_lowercase(std::string(after_last(m, ".")))].push_back(f->id);
      modules[unicode_lowercase(m)].push_back(f->id);
    }
    index_names_for_fragment(functions, elixir::def_names(*f->content), f->id);
  }

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = elixir::def_names(text);
    auto link = [&](const NameIndex& index, std::string_view name, double weight) {
      link_to_listed(f->id, index, unicode_lowercase(name), edges, weight, reverse);
    };
    const StringSet behaviours = group_set(elixir_behaviour_re(), text);
    const StringSet uses = group_set(elixir_use_re(), text);
    for (const std::string& name : elixir::module_refs(text)) {
      const double weight = behaviours.contains(name) ? behaviour_weight
                            : uses.contains(name)      ? use.forward
                                                       : alias_weight;
      link(modules, std::string(after_last(name, ".")), weight);
      link(modules, name, weight);
    }
    StringSet qualified;
    for (const std::string& name : collect_group_strings(elixir_module_ref_re(), text)) qualified.insert(std::string(after_last(name, ".")));
    for (const std::string& name : qualified) link(modules, name, fn_weight);
    for (const std::string& token : f->identifiers)
      if (!own.contains(token)) link(functions, token, fn_weight);
  }
  return edges;
}

std::vector<std::string> ElixirEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                   const std::vector<std::string>& candidates,
                                                                   std::string_view root,
                                                                   const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, elixir::is_elixir_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(elixir::module_refs(text)); });
}

}  // namespace vornask
