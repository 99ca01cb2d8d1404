#include "edges/semantic/julia.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& julia_using_re() {
  static const Regex re(R"((?m)^\s*using\s+([\w.,\s]+))");
  return re;
}
const Regex& julia_import_re() {
  static const Regex re(R"((?m)^\s*import\s+([\w.,:\s]+))");
  return re;
}
const Regex& julia_include_re() {
  static const Regex re(R"re((?m)^\s*include\s*\(\s*['"]([^'"]+)['"])re");
  return re;
}
const Regex& julia_function_re() {
  static const Regex re(R"((?m)^\s*(?:function|macro)\s+(\w+))");
  return re;
}
const Regex& short_function_re() {
  static const Regex re(R"((?m)^(\w+)\s*\(.*\)\s*=)");
  return re;
}
const Regex& struct_re() {
  static const Regex re(R"((?m)^\s*(?:mutable\s+)?struct\s+(\w+))");
  return re;
}
const Regex& abstract_type_re() {
  static const Regex re(R"((?m)^\s*abstract\s+type\s+(\w+))");
  return re;
}
const Regex& julia_type_ref_re() {
  static const Regex re(R"(\b([A-Z]\w+)\b)");
  return re;
}

StringSet include_targets(std::string_view text) {
  StringSet out;
  add_group_strings(julia_include_re(), text, out);
  return out;
}

}  // namespace

namespace julia {

bool is_julia_path(std::string_view path) { return lowercase_extension(path) == ".jl"; }

StringSet declarations(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&julia_function_re(), &short_function_re(), &struct_re(), &abstract_type_re()})
    add_group_strings(*re, text, out);
  return out;
}

StringSet module_refs(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&julia_using_re(), &julia_import_re()})
    for (const std::string& list : collect_group_strings(*re, text))
      for (std::string_view piece : split_at_char(list, ',')) {
        std::string_view name = trim_unicode_white_space(piece.substr(0, piece.find(':')));
        if (!name.empty()) out.emplace(name);
      }
  out.merge(include_targets(text));
  return out;
}

}  // namespace julia

EdgeMap JuliaEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (julia::is_julia_path(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights use = edge_kind_weights(edge_kind::JULIA_USING);
  const double include_weight = edge_kind_weights(edge_kind::JULIA_INCLUDE).forward;
  const double type_weight = edge_kind_weights(edge_kind::JULIA_TYPE).forward;
  const double fn_weight = edge_kind_weights(edge_kind::JULIA_FN).forward;
  const double reverse = use.reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex declared;
  for (const Fragment* f : files) index_names_for_fragment(declared, julia::declarations(*f->content), f->id);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = julia::declarations(text);
    auto link_name = [&](std::string_view name, double weight) {
      if (own.contains(name)) return;
      link_to_listed(f->id, declared, unicode_lowercase(name), edges, weight, reverse);
    };
    const StringSet includes = include_targets(text);
    for (const std::string& m : julia::module_refs(text))
      link_reference_to_file(f->id, m, index, edges, includes.contains(m) ? include_weight : use.forward, reverse);
    StringSet types;
    add_group_strings(julia_type_ref_re(), text, types);
    for (const std::string& name : types) link_name(name, type_weight);
    for (const std::string& token : f->identifiers) link_name(token, fn_weight);
  }
  return edges;
}

std::vector<std::string> JuliaEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, julia::is_julia_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(julia::module_refs(text)); });
}

}  // namespace vornask
