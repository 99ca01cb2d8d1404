#include "edges/semantic/protobuf.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& protobuf_import_re() {
  static const Regex re(R"re((?m)^\s*import\s+(?:public\s+)?["']([^"']+)["'])re");
  return re;
}
const Regex& protobuf_declaration_re() {
  static const Regex re(R"((?m)^\s*(?:message|enum|service)\s+(\w+))");
  return re;
}
const Regex& protobuf_field_type_re() {
  static const Regex re(R"((?m)^\s*(?:repeated\s+|optional\s+|required\s+|map<\w+,\s*)?([A-Z]\w+))");
  return re;
}
const Regex& rpc_type_re() {
  static const Regex re(R"((?:returns\s*\(|rpc\s+\w+\s*\()\s*(?:stream\s+)?([A-Z]\w+))");
  return re;
}

bool is_definition_file(std::string_view path) { return lowercase_extension(path) == ".proto"; }

}  // namespace

namespace protobuf {

StringSet declarations(std::string_view text) { return group_set(protobuf_declaration_re(), text); }
StringSet import_paths(std::string_view text) { return group_set(protobuf_import_re(), text); }

}  // namespace protobuf

EdgeMap ProtobufEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (is_definition_file(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights import = edge_kind_weights(edge_kind::PROTO_IMPORT);
  const double message_weight = edge_kind_weights(edge_kind::PROTO_MESSAGE_REF).forward;
  const double rpc_weight = edge_kind_weights(edge_kind::PROTO_SERVICE_RPC).forward;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex declared;
  for (const Fragment* f : files) index_names_for_fragment(declared, protobuf::declarations(*f->content), f->id);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = protobuf::declarations(text);
    for (const std::string& path : protobuf::import_paths(text))
      link_reference_to_file(f->id, path, index, edges, import.forward, import.reverse_factor);
    StringSet used = group_set(protobuf_field_type_re(), text);
    const StringSet rpc_types = group_set(rpc_type_re(), text);
    used.insert(rpc_types.begin(), rpc_types.end());
    for (const std::string& name : used) {
      if (own.contains(name)) continue;
      auto it = declared.find(unicode_lowercase(name));
      if (it == declared.end()) continue;
      const double weight = rpc_types.contains(name) ? rpc_weight : message_weight;
      for (const FragmentId& d : it->second)
        if (d != f->id) add_weighted_edge(edges, f->id, d, weight, import.reverse_factor);
    }
  }
  return edges;
}

std::vector<std::string> ProtobufEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                     const std::vector<std::string>& candidates,
                                                                     std::string_view root,
                                                                     const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, [](std::string_view p) { return is_definition_file(p); },
                           [](std::string_view, const std::string& text, StringSet& names) {
                             names.merge(protobuf::import_paths(text));
                           });
}

}  // namespace vornask
