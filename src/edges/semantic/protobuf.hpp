// Protocol Buffers definitions linked by imports and by the types they use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace protobuf {

StringSet declarations(std::string_view text);
// Quoted paths of import statements (plain or public).
StringSet import_paths(std::string_view text);

}  // namespace protobuf

class ProtobufEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::PROTO_IMPORT, edge_kind::PROTO_MESSAGE_REF, edge_kind::PROTO_SERVICE_RPC}; }
  std::string_view type_name() const override { return "ProtobufEdgeBuilder"; }
};

}  // namespace vornask
