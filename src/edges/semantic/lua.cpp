#include "edges/semantic/lua.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& lua_require_re() {
  static const Regex re(R"re((?m)require\s*[\(]?\s*['"]([^'"]+)['"])re");
  return re;
}
const Regex& dofile_re() {
  static const Regex re(R"re((?m)dofile\s*\(\s*['"]([^'"]+)['"])re");
  return re;
}
const Regex& lua_function_re() {
  static const Regex re(R"((?m)^\s*(?:local\s+)?function\s+([\w.:]+))");
  return re;
}
const Regex& local_function_re() {
  static const Regex re(R"((?m)^\s*local\s+(\w+)\s*=\s*function)");
  return re;
}
const Regex& lua_method_call_re() {
  static const Regex re(R"(\b(\w+)[:.]\w+\s*\()");
  return re;
}

}  // namespace

namespace lua {

bool is_lua_path(std::string_view path) { return lowercase_extension(path) == ".lua"; }

StringSet function_names(std::string_view text) {
  StringSet out;
  for (const std::string& name : collect_group_strings(lua_function_re(), text)) {
    std::size_t at = name.find_last_of(".:");
    out.insert(at == std::string::npos ? name : name.substr(at + 1));
  }
  add_group_strings(local_function_re(), text, out);
  return out;
}

StringSet require_targets(std::string_view text) {
  StringSet out;
  add_group_strings(lua_require_re(), text, out);
  add_group_strings(dofile_re(), text, out);
  return out;
}

}  // namespace lua

EdgeMap LuaEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (lua::is_lua_path(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights require = edge_kind_weights(edge_kind::LUA_REQUIRE);
  const double fn_weight = edge_kind_weights(edge_kind::LUA_FN).forward;
  const double method_weight = edge_kind_weights(edge_kind::LUA_METHOD).forward;
  const double reverse = require.reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex defined;
  for (const Fragment* f : files) index_names_for_fragment(defined, lua::function_names(*f->content), f->id);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = lua::function_names(text);
    auto link_name = [&](std::string_view name, double weight) {
      if (own.contains(name)) return;
      link_to_listed(f->id, defined, unicode_lowercase(name), edges, weight, reverse);
    };
    for (const std::string& target : lua::require_targets(text))
      link_reference_to_file(f->id, target, index, edges, require.forward, reverse);
    StringSet receivers;
    add_group_strings(lua_method_call_re(), text, receivers);
    for (const std::string& name : receivers) link_name(name, method_weight);
    for (const std::string& token : f->identifiers) link_name(token, fn_weight);
  }
  return edges;
}

std::vector<std::string> LuaEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, lua::is_lua_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(lua::require_targets(text)); });
}

}  // namespace vornask
