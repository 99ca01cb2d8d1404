// Small fragment fixtures for the edge and discovery tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"
#include "base/paths.hpp"
#include "base/types.hpp"
#include "edges/base.hpp"

namespace vornask::testing {

inline Fragment make_fragment(const std::string& path, std::uint32_t start, std::uint32_t end,
                              std::string content = {}, FragmentKind kind = FragmentKind::Function,
                              std::uint32_t tokens = 0) {
  Fragment f;
  f.id = fragment_id(path, start, end);
  f.identifiers = collect_regex_matches(content, TOKEN_LENGTH_LIMITS.identifier_min_len);
  f.content = make_shared_str(std::move(content));
  f.kind = kind;
  f.token_count = tokens;
  return f;
}

// One variable set (nullptr: unset) for the guard's lifetime.
struct EnvVar : ScopedEnv {
  EnvVar(const char* name, const char* value) { set(name, value); }
};

inline FragmentId fid(const std::string& path, std::uint32_t start, std::uint32_t end) {
  return fragment_id(path, start, end);
}

// A fragment with a symbol, for rules that read the symbol name.
inline Fragment make_symbol_fragment(const std::string& path, std::uint32_t start, std::uint32_t end,
                                     std::string content, FragmentKind kind, std::string symbol) {
  Fragment f = make_fragment(path, start, end, std::move(content), kind);
  f.symbol = std::move(symbol);
  return f;
}

// One row of a builder's rule table: a fragment of lines start..start+5,
// with a symbol when one is named.
struct TableFragment {
  const char* path;
  const char* content;
  FragmentKind kind = FragmentKind::Class;
  const char* symbol = nullptr;
  std::uint32_t start = 1;
};

// The rows as fragments, each path behind `prefix` ("" or a root and "/").
inline std::vector<Fragment> table_fragments(const std::vector<TableFragment>& rows, const std::string& prefix) {
  std::vector<Fragment> out;
  for (const TableFragment& f : rows) {
    std::string path = prefix + f.path;
    out.push_back(f.symbol ? make_symbol_fragment(path, f.start, f.start + 5, f.content, f.kind, f.symbol)
                           : make_fragment(path, f.start, f.start + 5, f.content, f.kind));
  }
  return out;
}

// The whole edge map as "from -> to" => weight, each side written as the
// root-relative path and the start line ("src/a.cs:1"), so a table of
// expected edges also shows every edge that should not be there.
inline std::map<std::string, double> edge_table(const EdgeMap& edges, std::string_view root = {}) {
  std::map<std::string, double> out;
  auto label = [&](const FragmentId& id) {
    return root_relative_text(id.path(), root) + ":" + std::to_string(id.start_line());
  };
  for (const EdgeMap::Entry& e : edges) out[label(edges.id(e.source)) + " -> " + label(edges.id(e.target))] = e.weight;
  return out;
}

}  // namespace vornask::testing
