// Small fragment fixtures for the edge and discovery tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"
#include "base/types.hpp"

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

}  // namespace vornask::testing
