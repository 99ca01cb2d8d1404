#include "impact/budget.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/numbers.hpp"
#include "impact/document.hpp"
#include "impact/markdown.hpp"
#include "lang/tokens.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vornask {

namespace {

constexpr std::size_t kFileListKeep = 24;
constexpr std::size_t kLayoutKeep = 8;
constexpr std::size_t kUnanalysedKeep = 6;

template <class T>
bool cut_tail(std::vector<T>& list, std::size_t keep, std::uint64_t& omitted) {
  if (list.size() <= keep) return false;
  omitted += list.size() - keep;
  list.resize(keep);
  return true;
}



void count_removed_caller(ImpactReport& r, const ImpactCaller& c) {
  ++r.truncated;
  if (!is_candidate(c) && is_untested(c)) ++r.untested_omitted;
}

bool definition_is_empty(const ChangedSymbol& d) {
  return d.callers.empty() && !d.unresolved && d.compatible_callers == 0;
}

// The definition among those with `pred` callers whose last caller is the
// weakest; the earliest one on ties.
template <class Pred>
std::optional<std::size_t> weakest_definition(const ImpactReport& r, Pred pred) {
  std::optional<std::size_t> best;
  std::int64_t best_key = 0;
  for (std::size_t i = 0; i < r.changed.size(); ++i) {
    const auto& callers = r.changed[i].callers;
    if (!pred(callers.size())) continue;
    const std::int64_t key = total_order_key(callers.back().weight);
    if (!best || key < best_key) {
      best = i;
      best_key = key;
    }
  }
  return best;
}

// The coarse step of fitting: the first of the changed, layout-only and
// unanalysed lists still over its keep is cut, and the untracked files with
// it. Returns whether one of the three was cut; `untracked_cut` whether the
// untracked files were.
bool cut_coarse_tail(ImpactReport& r, bool& untracked_cut) {
  untracked_cut = cut_tail(r.untracked_files, kFileListKeep, r.untracked_files_omitted);
  return cut_tail(r.changed_files, kFileListKeep, r.changed_files_omitted) ||
         cut_tail(r.layout_only, kLayoutKeep, r.layout_only_omitted) ||
         cut_tail(r.unanalysed_files, kUnanalysedKeep, r.unanalysed_files_omitted);
}

// After the candidates, the last contract goes, then the last stale reference.
bool remove_contract_or_stale_reference(ImpactReport& r) {
  if (!r.contracts.empty()) {
    r.contracts.pop_back();
    ++r.contracts_omitted;
    return true;
  }
  if (!r.stale_references.empty()) {
    r.stale_references.pop_back();
    ++r.stale_references_omitted;
    return true;
  }
  return false;
}

// One item at a time, least informative first. False: nothing may go.
bool remove_one_item(ImpactReport& r) {
  for (auto& d : r.changed) {
    for (std::size_t i = d.callers.size(); i-- > 0;) {
      if (!is_candidate(d.callers[i])) continue;
      d.callers.erase(d.callers.begin() + static_cast<std::ptrdiff_t>(i));
      ++r.truncated;
      ++r.candidates_omitted;
      return true;
    }
  }
  if (remove_contract_or_stale_reference(r)) return true;
  for (std::size_t i = r.changed.size(); i-- > 0;) {
    if (!definition_is_empty(r.changed[i])) continue;
    r.changed.erase(r.changed.begin() + static_cast<std::ptrdiff_t>(i));
    ++r.definitions_omitted;
    return true;
  }
  if (auto i = weakest_definition(r, [](std::size_t n) { return n >= 2; })) {
    auto& callers = r.changed[*i].callers;
    count_removed_caller(r, callers.back());
    callers.pop_back();
    return true;
  }
  if (auto i = weakest_definition(r, [](std::size_t n) { return n == 1; })) {
    // Its unresolved note says more than its one caller; keep both.
    if (r.changed[*i].unresolved) return false;
    count_removed_caller(r, r.changed[*i].callers.back());
    r.changed.erase(r.changed.begin() + static_cast<std::ptrdiff_t>(*i));
    ++r.definitions_omitted;
    return true;
  }
  return false;
}

// One trimming step. False: fitting stops.
bool trim_once(ImpactReport& r) {
  bool untracked_cut = false;
  return cut_coarse_tail(r, untracked_cut) || remove_one_item(r);
}


// The run's governor is polled between steps. A run that had already
// stopped when fitting began says so in its limits, and fitting costs about
// one rendering, so such a report is still fitted whole.
class BudgetPoll {
 public:
  explicit BudgetPoll(const GovernorHandle& governor) : governor_(governor.get()) {
    if (governor_ && !poll_governor(*governor_)) governor_ = nullptr;
  }

  // False: the deadline passed or the run was cancelled; the report's limits say which.
  bool go_on(ImpactReport& r) {
    if (!governor_ || poll_governor(*governor_)) return true;
    const LimitReason reason = governor_->cancelled() ? LimitReason::Cancelled : LimitReason::Deadline;
    auto at = std::lower_bound(r.limits.begin(), r.limits.end(), reason);
    if (at == r.limits.end() || *at != reason) r.limits.insert(at, reason);
    return false;
  }

 private:
  ResourceGovernor* governor_ = nullptr;
};

void budget_recompute_empty(ImpactReport& r) {
  r.empty = r.changed.empty() && r.contracts.empty() && r.stale_references.empty() && r.limits.empty() &&
            r.unanalysed_files.empty() && r.lockfile_changes.empty() && r.stale_references_omitted == 0 &&
            r.truncated == 0 && r.contracts_omitted == 0;
}

// ---------------------------------------------------------------------------
// Counting by pieces
//
// The token count of a text is the sum over the pieces its split pattern
// cuts. Where the text can be cut so that no piece crosses the cut whatever
// lies on either side, the count of the whole is the sum of the counts of
// the parts, so a removal costs the count of the parts it changes:
// - after a newline, when the next line starts with neither a line break,
//   white space up to a line break, nor "/": every line of the markdown
//   starts with fixed text that does not;
// - between two characters that are neither letters, marks, digits nor white
//   space and a following letter or digit: the document is cut after the
//   "{\"" or ",\"" that opens each key, before its first letter.
// ---------------------------------------------------------------------------

std::uint64_t budget_piece_tokens(std::string_view text) {
  auto n = count_o200k_tokens(text);
  return n ? *n : 0;
}

std::uint32_t budget_estimate(std::uint64_t raw) {
  return apply_token_safety_factor(std::min<std::uint64_t>(raw, std::numeric_limits<std::uint32_t>::max()));
}

constexpr std::size_t kBudgetNoCaller = std::numeric_limits<std::size_t>::max();

class BudgetMarkdownMeter {
 public:
  BudgetMarkdownMeter(const ImpactReport& r, bool count_candidates_only)
      : count_only_(count_candidates_only), counts_(impact_markdown_counts(r)) {
    blocks_.resize(r.changed.size());
    for (std::size_t i = 0; i < r.changed.size(); ++i) {
      build(r, r.changed[i], blocks_[i]);
      definitions_ += blocks_[i].total();
    }
    refresh(r, true);
  }

  void refresh(const ImpactReport& r, bool coarse) {
    head_ = budget_piece_tokens(impact_markdown_head(r, counts_));
    if (coarse) lockfiles_ = budget_piece_tokens(impact_markdown_lockfiles(r));
    closing_ = budget_piece_tokens(impact_markdown_closing(r, counts_));
  }

  // The callers of a definition go from the end: the last candidate, or the
  // last caller once no candidate is left.
  void caller_gone(const ImpactReport& r, std::size_t i, std::size_t j, std::size_t /*new_last*/) {
    const ImpactCaller& c = r.changed[i].callers[j];
    Block& b = blocks_[i];
    definitions_ -= b.total();
    count_markdown_caller(counts_, c, false);
    const std::size_t listed = listed_candidates(count_only_);
    if (is_candidate(c)) {
      if (b.candidates <= listed) b.candidate_lines -= budget_piece_tokens(impact_markdown_candidate_line(c));
      --b.candidates;
      b.more_candidates = more_candidates(b.candidates);
    } else {
      File& f = b.files[c.path];
      if (f.resolved <= MARKDOWN_CALLERS_PER_FILE) {
        b.shown -= budget_piece_tokens(impact_markdown_caller_line(r, c));
      } else if (is_untested(c)) {
        --f.rest_untested;
      }
      --f.resolved;
      b.more -= f.line;
      f.line = more_line(r, c.path, f);
      b.more += f.line;
    }
    definitions_ += b.total();
  }

  void definition_gone(const ImpactReport& r, std::size_t i) {
    definitions_ -= blocks_[i].total();
    blocks_[i] = Block{};
    --counts_.definitions;
    if (r.changed[i].unresolved) --counts_.unresolved_definitions;
  }

  std::uint64_t raw() const { return head_ + definitions_ + lockfiles_ + closing_; }

 private:
  struct File {
    std::uint64_t resolved = 0;
    std::uint64_t rest_untested = 0;  // among the callers beyond the listed ones
    std::uint64_t line = 0;           // the file's "more" line
  };
  struct Block {
    std::uint64_t head = 0;
    std::uint64_t shown = 0;
    std::uint64_t more = 0;
    std::uint64_t candidates = 0;
    std::uint64_t candidate_lines = 0;
    std::uint64_t more_candidates = 0;
    std::unordered_map<std::string_view, File> files;
    std::uint64_t total() const { return head + shown + more + candidate_lines + more_candidates; }
  };

  std::uint64_t more_line(const ImpactReport& r, std::string_view path, const File& f) const {
    if (f.resolved <= MARKDOWN_CALLERS_PER_FILE) return 0;
    return budget_piece_tokens(
        impact_markdown_more_callers_line(r, path, f.resolved - MARKDOWN_CALLERS_PER_FILE, f.rest_untested));
  }

  std::uint64_t more_candidates(std::uint64_t candidates) const {
    const std::size_t listed = listed_candidates(count_only_);
    if (candidates <= listed) return 0;
    return budget_piece_tokens(impact_markdown_more_candidates_line(candidates - listed, count_only_));
  }

  void build(const ImpactReport& r, const ChangedSymbol& d, Block& b) const {
    b.head = budget_piece_tokens(impact_markdown_definition_head(r, d));
    const std::size_t listed = listed_candidates(count_only_);
    for (const auto& c : d.callers) {
      if (is_candidate(c)) {
        if (++b.candidates <= listed) b.candidate_lines += budget_piece_tokens(impact_markdown_candidate_line(c));
        continue;
      }
      File& f = b.files[c.path];
      if (++f.resolved <= MARKDOWN_CALLERS_PER_FILE) {
        b.shown += budget_piece_tokens(impact_markdown_caller_line(r, c));
      } else if (is_untested(c)) {
        ++f.rest_untested;
      }
    }
    for (auto& [path, f] : b.files) {
      f.line = more_line(r, path, f);
      b.more += f.line;
    }
    b.more_candidates = more_candidates(b.candidates);
  }

  bool count_only_;
  ImpactMarkdownCounts counts_;
  std::vector<Block> blocks_;
  std::uint64_t head_ = 0;
  std::uint64_t definitions_ = 0;
  std::uint64_t lockfiles_ = 0;
  std::uint64_t closing_ = 0;
};

class BudgetJsonMeter {
 public:
  explicit BudgetJsonMeter(const ImpactReport& r) {
    blocks_.resize(r.changed.size());
    // Each definition's pieces are its own: they are rendered and counted
    // side by side, and their sum is the same in any order.
    std::vector<std::uint64_t> totals(r.changed.size());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, r.changed.size(), [&](std::size_t i) {
        const ChangedSymbol& d = r.changed[i];
        Block& b = blocks_[i];
        b.opening = budget_piece_tokens(after_key_quote(impact_definition_opening(d)) + "{\"");
        b.mid.reserve(d.callers.size());
        for (const auto& c : d.callers) {
          b.mid.push_back(budget_piece_tokens(after_key_quote(impact_caller_text(c)) + ",{\""));
          b.mid_live += b.mid.back();
        }
        b.live = d.callers.size();
        b.last = d.callers.empty() ? kBudgetNoCaller : d.callers.size() - 1;
        totals[i] = total(r, i, kComma);
      });
    });
    for (std::uint64_t t : totals) definitions_ += t;
    last_definition_ = r.changed.empty() ? kBudgetNoCaller : r.changed.size() - 1;
    refresh(r, true);
  }

  void refresh(const ImpactReport& r, bool coarse) {
    if (coarse) {
      std::array<std::optional<std::string>, IMPACT_KEY_COUNT> texts;
      last_member_ = 0;
      for (std::size_t k = 0; k < IMPACT_KEY_COUNT; ++k) {
        const auto key = static_cast<ImpactKey>(k);
        if (key != ImpactKey::Changed) texts[k] = impact_member_text(r, key);
        present_[k] = key == ImpactKey::Changed || texts[k];
        if (present_[k]) last_member_ = k;
      }
      for (std::size_t k = 0; k < IMPACT_KEY_COUNT; ++k) {
        const auto key = static_cast<ImpactKey>(k);
        measure_text(key, std::move(texts[k]));
        measured_[k] = member_state(r, key);
      }
      return;
    }
    // What a single removal can change besides the definitions; none of
    // these is ever the last member. Most removals change one of them.
    for (ImpactKey key : {ImpactKey::StaleReferences, ImpactKey::StaleReferencesOmitted, ImpactKey::Contracts,
                          ImpactKey::Truncated, ImpactKey::DefinitionsOmitted, ImpactKey::ContractsOmitted}) {
      const auto k = static_cast<std::size_t>(key);
      const std::uint64_t state = member_state(r, key);
      if (measured_[k] == state) continue;
      measure_text(key, impact_member_text(r, key));
      measured_[k] = state;
    }
  }

  void caller_gone(const ImpactReport& r, std::size_t i, std::size_t j, std::size_t new_last) {
    Block& b = blocks_[i];
    definitions_ -= total(r, i, kComma);
    b.mid_live -= b.mid[j];
    --b.live;
    if (j == b.last) {
      b.last = new_last;
      b.tail = {};
    }
    definitions_ += total(r, i, kComma);
  }

  void definition_gone(const ImpactReport& r, std::size_t i) {
    definitions_ -= total(r, i, kComma);
    blocks_[i].gone = true;
    if (i == last_definition_) {
      while (last_definition_ != kBudgetNoCaller && blocks_[last_definition_].gone)
        last_definition_ = last_definition_ == 0 ? kBudgetNoCaller : last_definition_ - 1;
    }
  }

  std::uint64_t raw(const ImpactReport& r) {
    std::uint64_t n = opening_;
    for (std::size_t k = 0; k < IMPACT_KEY_COUNT; ++k) n += members_[k];
    if (last_definition_ == kBudgetNoCaller) return n + budget_piece_tokens("changed\":[],\"");
    n += changed_open_;
    return n + definitions_ - total(r, last_definition_, kComma) + total(r, last_definition_, kClose);
  }

 private:
  // What follows a definition: the next one, or the end of `changed` and the
  // opening quote of the next member (`changed` is never the last member).
  enum Glue : std::size_t { kComma = 0, kClose = 1 };
  static constexpr std::string_view kGlue[2] = {",{\"", "],\""};

  struct Block {
    std::uint64_t opening = 0;       // the opening, cut before "path", up to the first caller's "path"
    std::vector<std::uint64_t> mid;  // each caller up to the next one's "path"
    std::uint64_t mid_live = 0;
    std::size_t live = 0;
    std::size_t last = kBudgetNoCaller;  // the last caller still in the report
    std::array<std::optional<std::uint64_t>, 2> tail;  // the piece that ends in the glue
    bool gone = false;
  };

  // An object's text from its first key's first letter.
  static std::string after_key_quote(const std::string& object) { return object.substr(2); }

  // The definition's count when `glue` follows it.
  std::uint64_t total(const ImpactReport& r, std::size_t i, Glue glue) {
    Block& b = blocks_[i];
    auto& tail = b.tail[glue];
    const ChangedSymbol& d = r.changed[i];
    if (!tail) {
      const std::string closing = impact_definition_closing(d);
      const std::string last = b.live == 0 ? after_key_quote(impact_definition_opening(d))
                                           : after_key_quote(impact_caller_text(d.callers[b.last]));
      tail = budget_piece_tokens(last + closing + std::string(kGlue[glue]));
    }
    if (b.live == 0) return *tail;
    return b.opening + b.mid_live - b.mid[b.last] + *tail;
  }

  // What the text of a member a single removal can change is made of: its
  // list's length or its count. Between two coarse steps those lists only
  // lose their last entries, so the same length is the same text.
  static std::uint64_t member_state(const ImpactReport& r, ImpactKey key) {
    switch (key) {
      case ImpactKey::StaleReferences: return r.stale_references.size();
      case ImpactKey::StaleReferencesOmitted: return r.stale_references_omitted;
      case ImpactKey::Contracts: return r.contracts.size();
      case ImpactKey::Truncated: return r.truncated;
      case ImpactKey::DefinitionsOmitted: return r.definitions_omitted;
      case ImpactKey::ContractsOmitted: return r.contracts_omitted;
      default: return 0;
    }
  }

  // The member's count from its text (impact_member_text's).
  void measure_text(ImpactKey key, std::optional<std::string> text) {
    const auto k = static_cast<std::size_t>(key);
    if (key == ImpactKey::Changed) {
      members_[k] = 0;
      changed_open_ = budget_piece_tokens("changed\":[{\"");
      return;
    }
    if (!text) {
      members_[k] = 0;
      return;
    }
    text->erase(0, 1);
    *text += k == last_member_ ? "}" : ",\"";
    members_[k] = budget_piece_tokens(*text);
  }

  std::vector<Block> blocks_;
  std::uint64_t definitions_ = 0;  // every definition followed by another
  std::size_t last_definition_ = kBudgetNoCaller;
  std::array<bool, IMPACT_KEY_COUNT> present_{};
  std::array<std::uint64_t, IMPACT_KEY_COUNT> members_{};
  std::array<std::uint64_t, IMPACT_KEY_COUNT> measured_{};  // member_state when last measured
  std::size_t last_member_ = 0;
  std::uint64_t opening_ = budget_piece_tokens("{\"");
  std::uint64_t changed_open_ = 0;
};

// The single removals of fitting, in the same order as remove_one_item, on
// a report whose removed callers and definitions are only marked until the
// end, so that no removal moves the others.
template <class Meter>
class BudgetItemRemovals {
 public:
  BudgetItemRemovals(ImpactReport& r, Meter& meter) : r_(r), meter_(meter), defs_(r.changed.size()) {
    for (std::size_t i = 0; i < r.changed.size(); ++i) {
      const auto& callers = r.changed[i].callers;
      Def& d = defs_[i];
      d.gone_callers.assign(callers.size(), false);
      d.live = callers.size();
      d.end = callers.size();
      for (std::size_t j = 0; j < callers.size(); ++j)
        if (is_candidate(callers[j])) d.candidates.push_back(j);
    }
  }

  // False: nothing may go.
  bool remove_one() {
    while (cursor_ < defs_.size() && defs_[cursor_].candidates.empty()) ++cursor_;
    if (cursor_ < defs_.size()) {
      const std::size_t j = defs_[cursor_].candidates.back();
      defs_[cursor_].candidates.pop_back();
      remove_caller(cursor_, j);
      ++r_.truncated;
      ++r_.candidates_omitted;
      return true;
    }
    if (remove_contract_or_stale_reference(r_)) return true;
    if (!empties_listed_) {
      // No definition becomes empty from here on: the single removals below
      // leave a definition at least one caller or take it whole.
      empties_listed_ = true;
      for (std::size_t i = 0; i < defs_.size(); ++i) {
        const ChangedSymbol& d = r_.changed[i];
        if (defs_[i].live == 0 && !d.unresolved && d.compatible_callers == 0) empties_.push_back(i);
      }
    }
    if (!empties_.empty()) {
      const std::size_t i = empties_.back();
      empties_.pop_back();
      remove_definition(i);
      return true;
    }
    if (!weakest_listed_) {
      weakest_listed_ = true;
      for (std::size_t i = 0; i < defs_.size(); ++i) list_weakest(i);
    }
    if (!two_or_more_.empty()) {
      const std::size_t i = two_or_more_.begin()->second;
      two_or_more_.erase(two_or_more_.begin());
      const std::size_t j = defs_[i].end - 1;
      count_removed_caller(r_, r_.changed[i].callers[j]);
      remove_caller(i, j);
      list_weakest(i);
      return true;
    }
    if (!one_.empty()) {
      const std::size_t i = one_.begin()->second;
      // Its unresolved note says more than its one caller; keep both.
      if (r_.changed[i].unresolved) return false;
      one_.erase(one_.begin());
      const std::size_t j = defs_[i].end - 1;
      count_removed_caller(r_, r_.changed[i].callers[j]);
      remove_caller(i, j);
      remove_definition(i);
      return true;
    }
    return false;
  }

  // Drops what was marked.
  void apply() {
    std::vector<ChangedSymbol> kept;
    kept.reserve(r_.changed.size());
    for (std::size_t i = 0; i < defs_.size(); ++i) {
      if (defs_[i].gone) continue;
      ChangedSymbol& d = r_.changed[i];
      if (defs_[i].live != d.callers.size()) {
        std::vector<ImpactCaller> callers;
        callers.reserve(defs_[i].live);
        for (std::size_t j = 0; j < d.callers.size(); ++j)
          if (!defs_[i].gone_callers[j]) callers.push_back(std::move(d.callers[j]));
        d.callers = std::move(callers);
      }
      kept.push_back(std::move(d));
    }
    r_.changed = std::move(kept);
  }

 private:
  struct Def {
    std::vector<std::size_t> candidates;  // still in the report, in order
    std::vector<bool> gone_callers;
    std::size_t live = 0;
    std::size_t end = 0;  // one past the last caller still in the report
    bool gone = false;
  };

  void remove_caller(std::size_t i, std::size_t j) {
    Def& d = defs_[i];
    d.gone_callers[j] = true;
    --d.live;
    while (d.end > 0 && d.gone_callers[d.end - 1]) --d.end;
    meter_.caller_gone(r_, i, j, d.end == 0 ? kBudgetNoCaller : d.end - 1);
  }

  void remove_definition(std::size_t i) {
    defs_[i].gone = true;
    ++r_.definitions_omitted;
    meter_.definition_gone(r_, i);
  }

  // Files the definition under its count of callers, keyed by its weakest.
  void list_weakest(std::size_t i) {
    const Def& d = defs_[i];
    if (d.gone || d.live == 0) return;
    const std::pair<std::int64_t, std::size_t> key{total_order_key(r_.changed[i].callers[d.end - 1].weight), i};
    (d.live >= 2 ? two_or_more_ : one_).insert(key);
  }

  ImpactReport& r_;
  Meter& meter_;
  std::vector<Def> defs_;
  std::size_t cursor_ = 0;  // no definition before it has a candidate left
  bool empties_listed_ = false;
  std::vector<std::size_t> empties_;
  bool weakest_listed_ = false;
  std::set<std::pair<std::int64_t, std::size_t>> two_or_more_;
  std::set<std::pair<std::int64_t, std::size_t>> one_;
};

// ---------------------------------------------------------------------------
// Shedding
//
// Fitting by single items ends where nothing more may go that way: an
// unresolved definition's note, the lists it keeps whole or at their keeps.
// A report still over its budget then sheds whole tails, least telling
// first, each only as far as the budget needs and only when cutting it
// makes the report shorter, counting what it cut. How far is found by
// halving over the count kept, so shedding costs a few renderings, each no
// larger than the report it starts from.
// ---------------------------------------------------------------------------

// A list of the report cut to its first `kept` entries, the rest held aside
// (last first) so that a later step can give them back.
template <class T>
class BudgetShedList {
 public:
  BudgetShedList(std::vector<T>& list, std::uint64_t& omitted)
      : list_(list), omitted_(omitted), base_(omitted), whole_(list.size()) {}

  std::size_t whole() const { return whole_; }

  void keep(std::size_t n) {
    while (list_.size() > n) {
      aside_.push_back(std::move(list_.back()));
      list_.pop_back();
    }
    while (list_.size() < n) {
      list_.push_back(std::move(aside_.back()));
      aside_.pop_back();
    }
    omitted_ = base_ + (whole_ - n);
  }

 protected:
  std::vector<T>& list_;

 private:
  std::uint64_t& omitted_;
  std::uint64_t base_;
  std::size_t whole_;
  std::vector<T> aside_;
};

// The definitions go whole from the end, the least called, their callers
// counted as single removals count them.
class BudgetShedDefinitions : public BudgetShedList<ChangedSymbol> {
 public:
  explicit BudgetShedDefinitions(ImpactReport& r)
      : BudgetShedList(r.changed, r.definitions_omitted),
        r_(r),
        truncated_(r.truncated),
        candidates_(r.candidates_omitted),
        untested_(r.untested_omitted) {
    // From the end: the callers, candidates and untested callers of the last n.
    sums_.push_back({});
    for (std::size_t i = r.changed.size(); i-- > 0;) {
      Sums s = sums_.back();
      for (const auto& c : r.changed[i].callers) {
        ++s.callers;
        if (is_candidate(c)) ++s.candidates;
        else if (is_untested(c)) ++s.untested;
      }
      sums_.push_back(s);
    }
  }

  void keep(std::size_t n) {
    BudgetShedList::keep(n);
    const Sums& s = sums_[whole() - n];
    r_.truncated = truncated_ + s.callers;
    r_.candidates_omitted = candidates_ + s.candidates;
    r_.untested_omitted = untested_ + s.untested;
  }

 private:
  struct Sums {
    std::uint64_t callers = 0, candidates = 0, untested = 0;
  };
  ImpactReport& r_;
  std::uint64_t truncated_, candidates_, untested_;
  std::vector<Sums> sums_;
};

enum class BudgetShed : std::uint8_t { Fits, Over, Stopped };

// Cuts one list as far as needed; `now` is the report's count as it stands
// and becomes the count as it is left.
template <class List>
BudgetShed budget_shed_one(ImpactReport& r, List list, std::uint32_t budget, const ImpactEstimator& estimate,
                           std::uint32_t& now, BudgetPoll& poll) {
  const std::size_t whole = list.whole();
  if (whole == 0) return BudgetShed::Over;
  if (!poll.go_on(r)) return BudgetShed::Stopped;
  list.keep(0);
  const std::uint32_t bare = estimate(r);
  if (bare >= now) {
    list.keep(whole);
    return BudgetShed::Over;
  }
  if (bare > budget) {
    now = bare;
    return BudgetShed::Over;
  }
  // Keeping `fits` fits the budget, keeping `over` does not.
  std::size_t fits = 0, over = whole;
  std::uint32_t fits_count = bare;
  while (over - fits > 1) {
    if (!poll.go_on(r)) {
      list.keep(fits);
      now = fits_count;
      return BudgetShed::Stopped;
    }
    const std::size_t mid = fits + (over - fits) / 2;
    list.keep(mid);
    const std::uint32_t count = estimate(r);
    if (count <= budget) {
      fits = mid;
      fits_count = count;
    } else {
      over = mid;
    }
  }
  list.keep(fits);
  now = fits_count;
  return BudgetShed::Fits;
}

void budget_shed(ImpactReport& r, std::uint32_t budget, const ImpactEstimator& estimate, std::uint32_t now,
                 BudgetPoll& poll) {
  auto over = [&](auto list) {
    return budget_shed_one(r, std::move(list), budget, estimate, now, poll) == BudgetShed::Over;
  };
  using Texts = BudgetShedList<std::string>;
  if (now > budget && over(Texts(r.untested_called_in_diff, r.untested_called_in_diff_omitted)) &&
      over(Texts(r.untested_unlisted, r.untested_unlisted_omitted)) && over(BudgetShedDefinitions(r)) &&
      over(Texts(r.lockfile_changes, r.lockfile_changes_omitted)) && over(Texts(r.layout_only, r.layout_only_omitted)) &&
      over(BudgetShedList<UnanalysedFile>(r.unanalysed_files, r.unanalysed_files_omitted)) &&
      over(Texts(r.deleted_files, r.deleted_files_omitted)) &&
      over(Texts(r.untracked_files, r.untracked_files_omitted))) {
    over(Texts(r.changed_files, r.changed_files_omitted));
  }
}

// The count the report is left at, or nothing when the run stopped fitting.
template <class Meter, class Raw>
std::optional<std::uint32_t> budget_fit_by_pieces(ImpactReport& r, std::uint32_t budget, Meter& meter, Raw raw,
                                                  BudgetPoll& poll) {
  BudgetItemRemovals<Meter> items(r, meter);
  std::optional<std::uint32_t> now = budget_estimate(raw());
  while (*now > budget) {
    if (!poll.go_on(r)) {
      now.reset();
      break;
    }
    bool untracked_cut = false;
    const bool coarse = cut_coarse_tail(r, untracked_cut);
    const bool removed = coarse || items.remove_one();
    meter.refresh(r, coarse || untracked_cut);
    if (!removed) break;
    now = budget_estimate(raw());
  }
  items.apply();
  return now;
}

ImpactEstimator budget_estimator(ImpactRendering rendering) {
  switch (rendering) {
    case ImpactRendering::MarkdownFull: return impact_tokens_full;
    case ImpactRendering::MarkdownCompact: return impact_tokens_compact;
    case ImpactRendering::Json: break;
  }
  return impact_tokens_json;
}

}  // namespace

void fit_impact_to_budget(ImpactReport& r, std::uint32_t budget, const ImpactEstimator& estimate) {
  r.budget = budget;
  BudgetPoll poll(r.governor);
  std::uint32_t tokens = estimate(r);
  bool stopped = false;
  while (tokens > budget) {
    if (!poll.go_on(r)) {
      stopped = true;
      break;
    }
    if (!trim_once(r)) break;
    tokens = estimate(r);
  }
  if (!stopped && tokens > budget) budget_shed(r, budget, estimate, tokens, poll);
  budget_recompute_empty(r);
}

void fit_impact_to_budget(ImpactReport& r, std::uint32_t budget, ImpactRendering rendering) {
  const bool markdown = rendering != ImpactRendering::Json;
  const ImpactEstimator estimate = budget_estimator(rendering);
  // Without the tokenizer the count is by bytes, which does not add up by
  // pieces; an empty report's markdown is a few lines.
  if (!count_o200k_tokens("").has_value() || (markdown && r.empty)) {
    fit_impact_to_budget(r, budget, estimate);
    return;
  }
  r.budget = budget;
  BudgetPoll poll(r.governor);
  std::optional<std::uint32_t> now;
  if (markdown) {
    BudgetMarkdownMeter meter(r, rendering == ImpactRendering::MarkdownFull);
    now = budget_fit_by_pieces(r, budget, meter, [&] { return meter.raw(); }, poll);
  } else {
    BudgetJsonMeter meter(r);
    now = budget_fit_by_pieces(r, budget, meter, [&] { return meter.raw(r); }, poll);
  }
  if (now && *now > budget) budget_shed(r, budget, estimate, *now, poll);
  budget_recompute_empty(r);
}

std::uint32_t impact_tokens_full(const ImpactReport& report) {
  return estimate_tokens(render_impact_markdown(report, true));
}

std::uint32_t impact_tokens_compact(const ImpactReport& report) {
  return estimate_tokens(render_impact_markdown(report, false));
}

std::uint32_t impact_tokens_json(const ImpactReport& report) {
  return estimate_tokens(serialize_impact_report(report));
}

}  // namespace vornask
