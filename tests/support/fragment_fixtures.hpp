// Hand-made fragments for tests of the selection and the documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "types.hpp"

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
  for (const auto& i : s.identifiers) f.identifiers.insert(i);
  f.token_count = s.tokens;
  f.kind = s.kind;
  return f;
}

// A fragment of `path` spanning lines [start, end] with `tokens` tokens.
inline Fragment frag(const std::string& path, std::uint32_t start, std::uint32_t end, std::uint32_t tokens = 10,
                     FragmentKind kind = FragmentKind::Function, std::optional<std::string> symbol = std::nullopt) {
  return make_fragment(FragmentSpec{path, start, end, tokens, kind, std::move(symbol), "", {}});
}

// Scoped environment variable: set (or unset with nullopt) for the test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vornask::testing
