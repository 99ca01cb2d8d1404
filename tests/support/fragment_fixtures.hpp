// Hand-made fragments for tests of the selection and the documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "base/types.hpp"

namespace vornask::testing {

struct FragmentSpec {
  std::string path;
  std::uint32_t start = 1;
  std::uint32_t end = 1;
  std::uint32_t tokens = 10;
  FragmentKind kind = FragmentKind::Function;
  std::optional<std::string> symbol;
  std::string content;
  std::vector<std::string> identifiers;
};

inline Fragment make_fragment(const FragmentSpec& s) {
  Fragment f;
  f.symbol = s.symbol;
  f.id = fragment_id(s.path, s.start, s.end);
  f.content = make_shared_str(s.content);
  f.identifiers = StringSet(s.identifiers.begin(), s.identifiers.end());
  f.token_count = s.tokens;
  f.kind = s.kind;
  return f;
}

// A fragment of `path` spanning lines [start, end] with `tokens` tokens.
inline Fragment frag(const std::string& path, std::uint32_t start, std::uint32_t end, std::uint32_t tokens = 10,
                     FragmentKind kind = FragmentKind::Function, std::optional<std::string> symbol = std::nullopt) {
  return make_fragment(FragmentSpec{path, start, end, tokens, kind, std::move(symbol), "", {}});
}

// The value form ScopedEnv takes: nullptr unsets.
inline const char* env_value(const char* v) { return v; }
inline const char* env_value(const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; }

}  // namespace vornask::testing
