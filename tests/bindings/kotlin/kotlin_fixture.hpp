// A tiny Kotlin project in a temporary git repository: files are written and
// committed (the declaration index greps tracked files), and each test asks
// a fresh KotlinBindings of the working tree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "bindings/kotlin/kotlin_bindings.hpp"
#include "support/temp_repo.hpp"

namespace vornask::testing {

class KotlinProject {
 public:
  using Files = std::initializer_list<std::pair<std::string, std::string>>;
  explicit KotlinProject(Files files = {}) {
    for (const auto& [path, text] : files) repo_.write(path, text);
    repo_.commit("project");
  }
  const TempRepo& repo() const { return repo_; }
  const std::string& root() const { return repo_.root(); }
  KotlinBindings& bindings() {
    if (!bindings_) bindings_ = std::make_unique<KotlinBindings>(repo_.root(), nullptr);
    return *bindings_;
  }
  std::shared_ptr<const KotlinFileFacts> facts(const std::string& path) { return bindings().file_facts(path); }
  // The byte offset of the first occurrence of `marker` in a file.
  std::uint64_t offset_of(const std::string& path, const std::string& marker) const {
    auto text = repo_.read(path);
    auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker << " in " << path;
    return at;
  }
  // The line of the first occurrence of `marker` in a file.
  std::uint32_t line_of(const std::string& path, const std::string& marker) const {
    auto text = repo_.read(path);
    auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker << " in " << path;
    return 1 + static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + at, '\n'));
  }
  // The declaration named `name` on the line that holds `marker`.
  LocatedKotlinDeclaration target(const std::string& path, const std::string& name, const std::string& marker) {
    auto d = bindings().declaration_at(path, name, line_of(path, marker));
    EXPECT_TRUE(d) << name << " at " << marker << " in " << path;
    return d ? *d : LocatedKotlinDeclaration{};
  }

 private:
  TempRepo repo_;
  std::unique_ptr<KotlinBindings> bindings_;
};

// "path:Outer.Name", "-" for none; a bare type shows as ":Name".
inline std::string show_type(const std::optional<KotlinTypeRef>& t) {
  if (!t) return "-";
  std::string out = t->path + ":";
  for (const auto& e : t->enclosing_types) out += e + ".";
  return out + t->name;
}

}  // namespace vornask::testing
