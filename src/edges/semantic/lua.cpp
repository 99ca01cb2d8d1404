/*
 * Links a Lua text to the files it loads and to functions defined elsewhere. Patterns find the
 * loaded targets, the defined functions and the objects that calls go through. The scan links
 * targets as files, then receivers and the fragment's identifiers as names, each group with its
 * own weight. Discovery uses the loaded targets alone.
 */
#include "edges/semantic/lua.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

// The parenthesis is optional because Lua allows both require("a.b") and require "a.b"; either
// gives "a.b".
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
// Covers functions assigned to a local, as in "local trim = function(s)", which the pattern above
// does not match.
const Regex& local_function_re() {
  static const Regex re(R"((?m)^\s*local\s+(\w+)\s*=\s*function)");
  return re;
}
// Captures the name just before the last separator: "log:write(" gives "log", and "a.b.c(" gives
// "b".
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
    // Keeps what follows the last "." or ":", so "M.util.trim" and "M:trim" both become "trim". A
    // name without either is kept whole.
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

namespace {

void lua_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double fn_weight = file.weight(edge_kind::LUA_FN);
  const double method_weight = file.weight(edge_kind::LUA_METHOD);
  for (const std::string& target : lua::require_targets(text))
    file.link_file(target, file.weight(edge_kind::LUA_REQUIRE));
  // Collected in a set first, so a receiver called many times is linked once by this loop.
  StringSet receivers;
  add_group_strings(lua_method_call_re(), text, receivers);
  for (const std::string& name : receivers) file.link_foreign_name(name, method_weight);
  for (std::string_view token : file.fragment().identifiers) file.link_foreign_name(token, fn_weight);
}

// The declared names are bare last parts, the same form as the receivers and identifiers that
// lua_scan looks up.
constexpr NameScan kLuaScan{.owns = lua::is_lua_path, .declarations = lua::function_names, .scan = lua_scan};

}  // namespace

EdgeMap LuaEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kLuaScan, fragments, root);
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
