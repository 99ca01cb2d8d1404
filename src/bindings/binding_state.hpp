// The answer of one binding check and the fold that keeps the best answer
// met for a caller; shared by the JavaScript/TypeScript/Python, Kotlin and
// Go models.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vornask {

struct BindingState {
  // Ranked by value: Resolved is best.
  enum class Kind : std::uint8_t { NotTarget = 0, Unresolved = 1, Resolved = 2 };
  Kind kind = Kind::NotTarget;
  // Unresolved only: a fixed lower snake case text ("receiver_unresolved", ...).
  std::string_view label;

  static BindingState not_target() { return {Kind::NotTarget, {}}; }
  static BindingState unresolved(std::string_view label) { return {Kind::Unresolved, label}; }
  static BindingState resolved() { return {Kind::Resolved, {}}; }
  std::uint8_t rank() const { return static_cast<std::uint8_t>(kind); }
  bool is_not_target() const { return kind == Kind::NotTarget; }
  bool operator==(const BindingState&) const = default;
};

struct BestBinding {
  std::optional<BindingState> state;  // absent until something is kept
  std::vector<std::uint32_t> lines;   // where `state` was reached, distinct, first met first
  bool references_only = false;       // every kept occurrence was a reference, not a call
};

// Folds one occurrence in: a better rank replaces the state and its lines, an
// equal rank adds the line (its label stays the first one's), a lower one is dropped.
void keep_best_candidates(BestBinding& best, const BindingState& state, bool reference, std::uint32_t line);

// The better of two states; on equal ranks the first (and its label) stays.
inline BindingState better_binding(const BindingState& first, const BindingState& second) {
  return second.rank() > first.rank() ? second : first;
}

}  // namespace vornask
