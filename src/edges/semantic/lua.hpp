// Lua sources linked to the modules and files they load and to the functions
// named like the objects they call into and the identifiers they use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace lua {

bool is_lua_path(std::string_view path);
// Defined functions, without the table or object they hang on.
StringSet function_names(std::string_view text);
// Required modules and dofile paths, as written.
StringSet require_targets(std::string_view text);

}  // namespace lua

class LuaEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::LUA_REQUIRE, edge_kind::LUA_FN, edge_kind::LUA_METHOD};
  }
  std::string_view type_name() const override { return "LuaEdgeBuilder"; }
};

}  // namespace vornask
