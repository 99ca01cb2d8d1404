/*
 * Describes .proto files to the shared name scan, which builds the edges. Messages, enums and
 * services are the declarations; the scan links imports as files, and field and rpc types by name.
 * Types are recognised by their capital letter, since the built-in ones are lower case. Discovery
 * follows imports alone.
 */
#include "edges/semantic/protobuf.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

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
// An optional label or the key part of a map may come before the type: "map<string, Item> items"
// gives "Item". "string name" gives no match because of the lower-case start.
const Regex& protobuf_field_type_re() {
  static const Regex re(R"((?m)^\s*(?:repeated\s+|optional\s+|required\s+|map<\w+,\s*)?([A-Z]\w+))");
  return re;
}
// Matches the request and the response separately: "rpc Get(GetReq) returns (stream Item)" gives
// "GetReq" and "Item".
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

namespace {

void protobuf_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double message_weight = file.weight(edge_kind::PROTO_MESSAGE_REF);
  const double rpc_weight = file.weight(edge_kind::PROTO_SERVICE_RPC);
  for (const std::string& path : protobuf::import_paths(text))
    file.link_file(path, file.weight(edge_kind::PROTO_IMPORT));
  StringSet used = group_set(protobuf_field_type_re(), text);
  const StringSet rpc_types = group_set(rpc_type_re(), text);
  // The union holds a name once even if it is both a field type and an rpc type. Such a name is
  // then linked a single time, with the rpc weight.
  used.insert(rpc_types.begin(), rpc_types.end());
  for (const std::string& name : used)
    file.link_foreign_name(name, rpc_types.contains(name) ? rpc_weight : message_weight);
}

// Declarations need no special indexing, so that member is left at its default.
constexpr NameScan kProtobufScan{
    .owns = is_definition_file, .declarations = protobuf::declarations, .scan = protobuf_scan};

}  // namespace

EdgeMap ProtobufEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kProtobufScan, fragments, root);
}

std::vector<std::string> ProtobufEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                     const std::vector<std::string>& candidates,
                                                                     std::string_view root,
                                                                     const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, [](std::string_view p) { return is_definition_file(p); },
                           [](std::string_view, const std::string& text, StringSet& names) {
                             // Import paths are passed on as written between the quotes,
                             // directories included.
                             names.merge(protobuf::import_paths(text));
                           });
}

}  // namespace vornask
