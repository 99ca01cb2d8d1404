// A tiny repository on disk for the binding models: files are written into a
// temporary directory and every written path (plus any extra listed path) is
// known to the run.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "bindings/binding_state.hpp"
#include "bindings/js_py_bindings.hpp"
#include "support/temp_repo.hpp"

namespace vornask::testing {

// "NotTarget", "Resolved" or "Unresolved <label>".
inline std::string state_text(const BindingState& s) {
  static const char* names[] = {"NotTarget", "Unresolved", "Resolved"};
  return std::string(names[s.rank()]) + (s.label.empty() ? "" : " " + std::string(s.label));
}

class BindingTree {
 public:
  BindingTree() = default;
  BindingTree(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [path, text] : files) add(path, text);
  }
  BindingTree& add(const std::string& path, const std::string& text) {
    dir_.write(path, text);
    known_.insert(path);
    return *this;
  }
  // Known to the run but not written (existence is decided by the listing).
  BindingTree& known(const std::string& path) {
    known_.insert(path);
    return *this;
  }
  const std::string& root() const { return dir_.path(); }
  const StringSet& known_paths() const { return known_; }
  const TempDir& dir() const { return dir_; }

  JsPyBindings context(SnapshotHandle snapshot = nullptr) const {
    return JsPyBindings(dir_.path(), snapshot, known_, build_tsconfig_map(snapshot, dir_.path(), known_));
  }

 private:
  TempDir dir_;
  StringSet known_;
};

}  // namespace vornask::testing
