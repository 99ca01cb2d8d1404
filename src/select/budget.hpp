// The token budget of a run, from the caller's number to the last fragment:
// the default when the caller gives none, the reserve for the document header
// and the commit messages, the selection under what is left, then
// ensure_changed (one fragment for each changed file the selection missed)
// and the trim of a rendered list that still does not fit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "run/resource.hpp"
#include "select/select.hpp"

namespace vornask {

struct SelectionRunParams {
  double default_budget_scale;            // 3.0: times the changed fragments' tokens
  std::uint32_t default_budget_min;       // 8000
  std::uint32_t default_budget_max;       // 48000
  std::uint32_t core_fragment_token_cap;  // 1500: what one changed fragment counts at most
  std::uint32_t header_tokens_per_path;   // 4
  std::uint32_t header_fixed_tokens;      // 24
};
inline constexpr SelectionRunParams SELECTION_RUN_PARAMS{3.0, 8000, 48000, 1500, 4, 24};

// The budget of a run whose caller gives none, from the changed fragments' tokens.
std::uint32_t default_budget(const std::vector<Fragment>& fragments, const FragmentIdSet& changed_ids);

// The tokens held back for the document header: those of its text, plus a
// fixed share and one per listed changed path.
std::uint32_t header_reserve(std::string_view header_text, std::size_t changed_paths);

struct MessageReserve {
  std::vector<std::string> messages;  // as the document shows them: subjects, some widened to whole messages
  std::uint32_t fragment_budget = 0;  // what the header and the messages leave of the budget
};
// Subjects always; whole messages, in order, while they fit a tenth of the budget.
MessageReserve reserve_for_messages(std::uint32_t budget, const std::vector<std::string>& commit_messages,
                                    std::optional<std::string_view> commit_message, std::uint32_t header_overhead,
                                    std::size_t changed_files);

// The text of a changed file as the run's snapshot holds it; nothing when it
// cannot be read. It is released before ensure_changed ends, so whatever it
// holds open is closed inside the phase.
using ChangedFileReader = std::function<std::optional<std::string>(const std::string& path)>;

struct BudgetedInputs {
  // Everything the driver needs but the budget, which is settled here.
  SelectionInputs selection;
  std::optional<std::uint32_t> budget;  // the caller's number
  const std::vector<std::string>* commit_messages = nullptr;
  std::optional<std::string_view> commit_message;
  std::uint32_t header_overhead = 0;
  const std::vector<std::string>* changed_files = nullptr;  // in change-listing order
};

// The driver's outcome, with ensure_changed's fragments after the driver's
// and every selected excerpt among the core ids.
struct BudgetedSelection : SelectionOutcome {
  std::vector<std::string> commit_messages;
  std::vector<LimitReason> limit_reasons;  // empty, or evidence_budget_exceeded
  std::uint32_t budget_tokens = 0;
  std::uint32_t fragment_budget = 0;
};

BudgetedSelection select_within_budget(const BudgetedInputs& in, ChangedFileReader read);

// Appends to `selected` one fragment for each changed file that has none,
// while `remaining` tokens allow; the candidates are the file's fragments and
// excerpts, else the whole file as `read` gives it. Returns what is left.
std::uint64_t ensure_changed(const SelectionInputs& in, const std::vector<std::string>& changed_files,
                             const FragmentIdSet& core_ids, ChangedFileReader read, std::vector<Fragment>& selected,
                             std::uint64_t remaining);

// What the fragments leave of the fragment budget, 0 when they take it all.
std::uint64_t budget_left(std::uint32_t fragment_budget, const std::vector<Fragment>& fragments);

// When none of the left-out candidates (best first) fits what is left: how
// many of them, in order, a quarter more of the fragment budget would take.
std::uint64_t next_up_count(std::span<const Fragment* const> overflow, std::uint64_t remaining,
                            std::uint32_t fragment_budget);

// A rendered list of selected items that the budget can shorten: the
// document's own count is measured again after each round of drops.
class TrimmableList {
 public:
  virtual ~TrimmableList() = default;
  virtual std::uint32_t document_tokens() const = 0;
  virtual std::size_t size() const = 0;
  virtual std::string_view path(std::size_t i) const = 0;
  // A changed item (one with a role) goes only when an earlier item names its path.
  virtual bool has_role(std::size_t i) const = 0;
  virtual std::uint32_t item_tokens(std::size_t i) const = 0;
  virtual void erase(std::size_t i) = 0;
  // After a round that dropped `count` items, before the document is measured again.
  virtual void dropped(std::size_t count) = 0;
};

// Drops items, the last roleless ones first, until the document fits
// `budget` tokens or nothing more may go; a budget of 0 trims nothing.
void trim_to_budget(std::uint32_t budget, TrimmableList& list);

}  // namespace vornask
