/*
 * Picks the code fragments that fit a token budget, either by a calibrated Boltzmann fill or by a
 * greedy over weighted needs. In the greedy path the changed fragments are placed first under
 * per-file and core shares. The rest then compete in a lazy heap by density, which is gain per
 * token scaled by directory distance, and two single-fragment alternatives are weighed against the
 * result. One UtilityEngine prices candidates while a SelectionState carries coverage, occupied
 * line intervals and remaining tokens from step to step, so placement must finish before the pool
 * is filtered. The driver ends with the coherence and rescue passes, which are skipped once the
 * deadline has passed.
 */
#include "select/select.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/paths.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <queue>
#include <span>

#include "config/effective_config.hpp"
#include "lang/test_paths.hpp"
#include "select/postpass.hpp"
#include "run/resource.hpp"
#include "rank/graph.hpp"
#include "lang/tokens.hpp"
#include "rank/needs.hpp"

namespace vornask {

namespace {

// Serves two orderings: a changed fragment with no tokens ranks behind those with a count, and a
// signature with no full fragment on its line is treated as if that fragment were this large, so
// it survives the pool filter for any budget below this number.
constexpr std::uint32_t kZeroTokenRank = 1'000'000'000;

// The fixed numbers of the selection, each once.
struct SelectionNumbers {
  // Phase one's floor, in tokens: the largest fragment a file's group may
  // offer however small the group's smallest is, and the size a fragment too
  // large for what is left is cut to. Never below this many tokens, so a cut
  // excerpt still shows a few lines ...
  std::uint32_t floor_min_tokens = 120;
  // ... and a twelfth of the budget on larger budgets.
  std::uint32_t floor_budget_divisor = 12;
  // An excerpt is shown in place of its fragment only when it keeps at most
  // this share of the fragment's lines; a longer one saves too little.
  double excerpt_max_line_share = 0.5;
  // Path priors: a path with a generated component weighs this much ...
  double generated_path_prior = 0.1;
  // ... one under examples, docs, benchmarks, vendored or fixture folders,
  // or named as an example, a demo or a sample, this much ...
  double secondary_path_prior = 0.15;
  // ... and every other path fully.
  double plain_path_prior = 1.0;
};
constexpr SelectionNumbers kSelectionNumbers{};

// Both ends are inclusive, so 10..10 is one line and 10..14 is five. The result is unsigned and
// relies on the end not lying before the start.
std::uint32_t line_count(const FragmentId& id) { return id.end_line() - id.start_line() + 1; }

// ---- needs matching -----------------------------------------------------------

// Finds, for a fragment, the needs that can match it at all, so that a
// candidate costs a few lookups instead of a walk over every need.
class NeedIndex {
 public:
  // Keeps a reference to the needs, so the vector must outlive the index and stay unchanged.
  // Indexes are appended in rising order, which leaves the lists in both tables already sorted for
  // the merge in for_each_need_index.
  explicit NeedIndex(const std::vector<Need>& needs) : needs_(needs) {
    key_hashes_.reserve(needs.size());
    for (std::uint32_t i = 0; i < needs.size(); ++i) {
      by_name_[needs[i].name].push_back(i);
      if (needs[i].kind == kNeedImpact && needs[i].path) impact_by_path_[**needs[i].path].push_back(i);
      // This view carries no cached hash, so the hasher works the value out here; key() later
      // hands the same value back with the flag set.
      key_hashes_.push_back(NeedKeyHash{}(NeedKeyView{needs[i].kind, needs[i].name}));
    }
  }

  const std::vector<Need>& needs() const { return needs_; }
  // The i-th need's key, its hash worked out once.
  NeedKeyView key(std::uint32_t i) const {
    // The view borrows the need's strings and carries the stored hash, so a coverage lookup in the
    // hot loop does not hash the kind and name again.
    return NeedKeyView{needs_[i].kind, needs_[i].name, key_hashes_[i], true};
  }

  // Indexes of the needs whose strength for `f` may be above 0, ascending,
  // in two lists: those found through the fragment's own names (`out`) and
  // the impact needs of its file (the return value, shared by every fragment
  // of that file and so never copied per fragment: a large changed file has
  // many of both). Either may hold an index of the other.
  std::span<const std::uint32_t> candidates(const Fragment& f, const std::string& lower_symbol,
                                            std::vector<std::uint32_t>& out) const {
    out.clear();
    // A lookup costs one probe per identifier plus one for the symbol and one for the path, so
    // with 5 identifiers up to 7 needs are simply listed whole. That list already includes the
    // file's impact needs, hence the empty second span.
    if (needs_.size() <= f.identifiers.size() + 2) {
      for (std::uint32_t i = 0; i < needs_.size(); ++i) out.push_back(i);
      return {};
    }
    auto add = [&](const std::vector<std::uint32_t>* list) {
      if (list != nullptr) out.insert(out.end(), list->begin(), list->end());
    };
    // The lowered symbol is read only when the fragment has one; otherwise the caller's buffer may
    // still hold text from an earlier fragment.
    if (f.symbol) add(find(by_name_, lower_symbol));
    for (const auto& ident : f.identifiers) add(find(by_name_, ident));
    // A need can be found through both the symbol and an identifier. Without the removal of
    // duplicates its gain would count twice, and the merge that follows needs ascending order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // The span points into the index's own table, which is not changed after construction, so it
    // stays valid as long as the index does.
    const auto* same_file = find(impact_by_path_, f.id.path());
    return same_file != nullptr ? std::span<const std::uint32_t>(*same_file) : std::span<const std::uint32_t>();
  }

 private:
  using Table = std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>>;
  // Looks up by view without building a string. A null result means that no need has this name or
  // path.
  static const std::vector<std::uint32_t>* find(const Table& t, std::string_view key) {
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
  }
  const std::vector<Need>& needs_;
  Table by_name_;
  Table impact_by_path_;
  std::vector<std::size_t> key_hashes_;
};

// No real position can equal this value, so the visitor can tell an index that has a cached
// strength from one that has none.
constexpr std::size_t kOnlyInSecond = std::numeric_limits<std::size_t>::max();

// Calls `visit(index, position in a)` on each index of two ascending lists in
// ascending order, once even when both hold it (with its position in `a`;
// kOnlyInSecond when only `b` holds it): the needs are met in the order a
// single sorted list gives, so the sums of gains come out the same.
template <class Visit>
void for_each_need_index(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, Visit&& visit) {
  // A two-way merge. With a = {1, 4} and b = {4, 7} the visits are (1, 0), (4, 1) and (7,
  // kOnlyInSecond). The end-of-list tests come first in the conditions so that neither list is
  // read past its end.
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      visit(a[i], i);
      ++i;
    } else if (i == a.size() || b[j] < a[i]) {
      visit(b[j], kOnlyInSecond);
      ++j;
    } else {
      visit(a[i], i);
      ++i;
      ++j;
    }
  }
}

// Rates one need against one fragment by the first rule that applies, so the order of the tests
// matters: an impact need on its own file wins over a symbol match, and a symbol match wins over
// an identifier. A null lower_symbol means the fragment has no symbol; need names are compared as
// they stand with the lowered symbol.
double strength_for(const Need& n, const Fragment& f, const std::string* lower_symbol, std::string_view root) {
  const auto& rp = needs_params();
  bool same = n.path && *n.path && **n.path == f.id.path();
  if (n.kind == kNeedImpact && same) return rp.impact_same_file_relatedness;
  bool sym = lower_symbol != nullptr && *lower_symbol == n.name;
  bool ident = f.identifiers.contains(n.name);
  bool signature = is_signature_kind(f.kind);
  // A full definition is graded by how well the need's path agrees: the same file, then a need
  // without a path, then a need that points at another file. Signatures skip this and get their
  // own single rating below.
  if (sym && !signature) {
    if (same) return rp.symbol_exact_relatedness;
    if (!n.path) return rp.symbol_partial_relatedness;
    return rp.symbol_weak_relatedness;
  }
  if (sym) return rp.signature_symbol_relatedness;
  // Symbol matches have returned by now, so a test need counts only if the fragment mentions the
  // name. The higher rating then needs a test path or a symbol such as "test_parse"; other
  // mentions rate as plain identifiers.
  if (n.kind == kNeedTest) {
    if (!ident) return 0.0;
    if (is_test_path(root_relative_text(f.id.path(), root))) return rp.test_match_relatedness;
    if (lower_symbol == nullptr) return rp.identifier_match_relatedness;
    if (lower_symbol->size() >= 5 && lower_symbol->starts_with("test_")) return rp.test_match_relatedness;
    return rp.identifier_match_relatedness;
  }
  if (n.kind == kNeedImpact && ident) return rp.impact_identifier_relatedness;
  return ident ? rp.identifier_match_relatedness : 0.0;
}

// Zero, negative and NaN inputs all give 0. The root makes coverage pay less as it grows: going
// from 0 to 1 adds 1, and going from 1 to 4 adds only 1 more.
double sqrt_pos(double x) { return x > 0.0 ? std::sqrt(x) : 0.0; }

// Lower-cases into a reused buffer; ASCII text (the common case) without allocating.
void lowercase_into(std::string_view text, std::string& out) {
  // A byte of 0x80 or above belongs to a multi-byte UTF-8 character, which byte-wise lower-casing
  // cannot handle.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out = unicode_lowercase(text);
    return;
  }
  out.assign(text);
  ascii_lowercase_in_place(out);
}

// Prices fragments against a UtilityState. utility() works out the gain, density() turns it into a
// rank per token, and commit() writes the gain into the state. prepare() is optional and only
// saves repeated matching; an unprepared fragment gets the same needs and strengths by a fresh
// lookup.
class UtilityEngine {
 public:
  // The index refers to the caller's needs, so that vector must live at least as long as the
  // engine; the root is owned.
  explicit UtilityEngine(const std::vector<Need>& needs, std::string root = {})
      : index_(needs), root_(std::move(root)) {}
  // The prepared lists point into the index.
  UtilityEngine(const UtilityEngine&) = delete;
  UtilityEngine& operator=(const UtilityEngine&) = delete;

  // Works out what adding this fragment would bring, leaving the state's coverage as it is.
  // `commit` selects the weights already recorded in the state instead of the need's own. Scans
  // that only compare values pass false for `record_updates` and skip building the list of
  // coverage changes.
  UtilityGain utility(const Fragment& f, const UtilityState& u, bool commit, double s,
                      bool record_updates = true) const {
    UtilityGain g;
    const auto& needs = index_.needs();
    std::span<const std::uint32_t> cached, cached_same_file;
    std::span<const double> cached_strengths;
    // A prepared fragment is recognised by its address, so the list given to prepare() must not
    // move or be resized afterwards. A copy of one of its fragments, such as those in the core
    // list, falls outside the range and is matched afresh.
    const bool is_prepared = prepared_ != nullptr && &f >= prepared_->data() && &f < prepared_->data() + prepared_->size();
    if (is_prepared) {
      auto k = static_cast<std::size_t>(&f - prepared_->data());
      // The offsets are running totals: fragment k owns the flat entries from offset k up to, but
      // not including, offset k + 1.
      const std::size_t from = pick_offsets_[k], count = pick_offsets_[k + 1] - pick_offsets_[k];
      cached = std::span<const std::uint32_t>(pick_flat_).subspan(from, count);
      cached_strengths = std::span<const double>(pick_strengths_).subspan(from, count);
      cached_same_file = same_file_picks_[k];
      if (cached.empty() && cached_same_file.empty()) return g;  // no need can match it
    }
    // A prepared fragment's strengths are known, so its symbol is not lowered again.
    thread_local std::string lower;
    if (f.symbol && !(is_prepared && !needs.empty())) lowercase_into(*f.symbol, lower);
    // For a prepared fragment with needs present, the buffer may hold another fragment's symbol.
    // That does no harm because this path takes its strengths from the cache and does not read
    // through this pointer.
    const std::string* lower_ptr = f.symbol ? &lower : nullptr;
    // The score's share of the cap, at most 1, scaled by eta. A score of 0.5 under a cap of 2
    // gives a quarter of eta, and scores above the cap earn nothing extra.
    double rel = u.r_cap > 0.0 ? u.eta * std::min(s / u.r_cap, 1.0) : 0.0;
    bool matched = false;

    auto visit = [&](const Need& n, const NeedKeyView& key, double u_strength) {
      // Written as a negated test so that a NaN strength is turned away together with zero and
      // negative ones, before it can mark the fragment as matched.
      if (!(u_strength > 0.0)) return;
      // Path priors weaken impact needs alone, so a definition in a docs or vendored folder still
      // answers a definition need at full strength. A path without an entry counts as 1.
      if (n.kind == kNeedImpact && !u.prior_factors.empty()) {
        auto it = u.prior_factors.find(std::string_view(f.id.path()));
        u_strength *= it == u.prior_factors.end() ? 1.0 : it->second;
      }
      matched = true;
      auto cit = u.coverage.find(key);
      double old = cit == u.coverage.end() ? 0.0 : cit->second;
      // Coverage can only rise: a weaker match keeps the old value and so gains nothing. A NaN
      // left in the state is replaced instead of being carried on.
      double fresh = std::isnan(old) ? u_strength + rel : std::max(u_strength + rel, old);
      double weight = n.weight;
      if (commit) {
        auto wit = u.need_weights.find(key);
        if (wit != u.need_weights.end()) weight = wit->second;
      }
      // With old coverage 0.25 and new coverage 1 the gain is (1 - 0.5) times the weight. A need
      // already covered this well adds 0.
      g.need_gain += (sqrt_pos(fresh) - sqrt_pos(old)) * weight;
      // The update owns copies of the key strings because the views may point into a reused
      // buffer. It carries the need's own weight, which commit() then merges with the recorded
      // one.
      if (record_updates) g.updates.push_back({NeedKey{n.kind, n.name}, fresh, n.weight});
    };

    // Without needs, each identifier of the fragment stands as a definition need of one common
    // weight, so fragments are rewarded for names not covered so far.
    if (needs.empty()) {
      thread_local Need n{"definition", {}, std::nullopt, 0.0};
      n.weight = needs_params().candidate_definition_weight;
      for (const auto& ident : f.identifiers) {
        n.name.assign(ident);
        visit(n, NeedKeyView{n.kind, n.name}, strength_for(n, f, lower_ptr, root_));
      }
    } else {
      thread_local std::vector<std::uint32_t> own_picks;
      std::span<const std::uint32_t> picks = cached, same_file = cached_same_file;
      // The own-name picks live in a buffer that the next unprepared lookup on this thread
      // overwrites, so the spans must not be kept beyond this call.
      if (!is_prepared) {
        same_file = index_.candidates(f, lower, own_picks);
        picks = own_picks;
      }
      const double same_file_strength = needs_params().impact_same_file_relatedness;
      for_each_need_index(picks, same_file, [&](std::uint32_t i, std::size_t at) {
        double strength;
        if (!is_prepared) {
          strength = strength_for(needs[i], f, lower_ptr, root_);
        } else if (at != kOnlyInSecond) {
          strength = cached_strengths[at];
        } else {
          // An impact need of the fragment's own file, as strength_for rates it.
          strength = same_file_strength;
        }
        visit(needs[i], index_.key(i), strength);
      });
      const auto& rp = needs_params();
      // The bonus needs a real coverage gain and a high enough score, and it fades as the needs
      // fill up. With 4 needs whose capped coverage sums to 1, three quarters of the full bonus
      // remain.
      if (g.need_gain > 0.0 && s >= rp.min_rel_for_bonus) {
        double covered = covered_sum(u);
        g.relatedness_term =
            rp.relatedness_bonus * s * std::max(1.0 - covered / static_cast<double>(needs.size()), 0.0);
      }
    }
    // A match is enough for this term, even if the coverage did not grow, so a related fragment
    // can still have a positive value when its needs are already met.
    if (matched) g.structural_term = u.structural_bonus_weight * std::min(s / u.r_cap, 1.0);
    return g;
  }

  // Finds once, for every fragment of `list`, the needs that may match it;
  // later evaluations of those fragments reuse the answer. Blocks of
  // fragments are looked up side by side and joined in order.
  void prepare(const std::vector<Fragment>& list) {
    prepared_ = &list;
    const auto& needs = index_.needs();
    constexpr std::size_t kBlock = 64;
    struct Block {
      std::vector<std::uint32_t> counts;  // picks per fragment
      std::vector<std::uint32_t> picks;
      std::vector<double> strengths;
    };
    // Rounds up, so 130 fragments make 3 blocks and the last one covers just two.
    std::vector<Block> blocks((list.size() + kBlock - 1) / kBlock);
    // Sized before the parallel loop, so that the blocks write to separate elements and the vector
    // does not grow under them.
    same_file_picks_.assign(list.size(), {});
    auto prepare_block = [&](std::size_t b) {
      Block& out = blocks[b];
      std::string lower;
      std::vector<std::uint32_t> picks;
      for (std::size_t k = b * kBlock; k < std::min(list.size(), (b + 1) * kBlock); ++k) {
        const Fragment& f = list[k];
        if (f.symbol) lowercase_into(*f.symbol, lower);
        same_file_picks_[k] = index_.candidates(f, lower, picks);
        out.counts.push_back(static_cast<std::uint32_t>(picks.size()));
        out.picks.insert(out.picks.end(), picks.begin(), picks.end());
        // A need's strength for a fragment depends on the two alone.
        for (std::uint32_t i : picks) out.strengths.push_back(strength_for(needs[i], f, f.symbol ? &lower : nullptr, root_));
      }
    };
    // Isolation keeps a thread that waits for this loop from picking up unrelated outer tasks in
    // the meantime.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, blocks.size(), prepare_block);
    });
    std::size_t total = 0;
    for (const Block& b : blocks) total += b.picks.size();
    // Starts with a 0 so that the end of one fragment is the start of the next: counts of 2, 0 and
    // 3 become offsets 0, 2, 2, 5. Joining the blocks in index order is what makes the offsets
    // line up with the list.
    pick_offsets_.assign(1, 0);
    pick_offsets_.reserve(list.size() + 1);
    pick_flat_.clear();
    pick_flat_.reserve(total);
    pick_strengths_.clear();
    pick_strengths_.reserve(total);
    for (Block& b : blocks) {
      for (std::uint32_t c : b.counts) pick_offsets_.push_back(pick_offsets_.back() + c);
      pick_flat_.insert(pick_flat_.end(), b.picks.begin(), b.picks.end());
      pick_strengths_.insert(pick_strengths_.end(), b.strengths.begin(), b.strengths.end());
      // Frees the block as soon as it is copied, so the blocks and the joined arrays do not both
      // stay whole in memory until the end.
      b = Block{};
    }
  }

  // The greedy's rank: gain per token, lowered with distance from the changed directories. A value
  // of 2 at proximity 0.5 over 100 tokens gives 0.01. A fragment without tokens gives 0, which
  // also avoids the division.
  double density(const Fragment& f, const UtilityState& u, double s) const {
    if (f.token_count == 0) return 0.0;
    auto g = utility(f, u, false, s, false);
    double value = g.value();
    if (value == 0.0) return 0.0;
    return value * proximity(f, u) / static_cast<double>(f.token_count);
  }

  // The gain must be worked out before the coverage is written, since it is measured against the
  // old values.
  void commit(const Fragment& f, UtilityState& u, double s) const {
    auto g = utility(f, u, true, s);
    for (auto& up : g.updates) {
      u.coverage[up.key] = up.value;
      auto& w = u.need_weights[up.key];
      // A new key starts at 0 and so takes the need's weight; when several needs share a key, the
      // largest weight stays.
      w = std::max(w, up.weight);
    }
    // The need gain is left out of the total on purpose: state_utility() derives it again from the
    // coverage, and adding it here would count it twice.
    u.total += g.relatedness_term + g.structural_term;
    // The coverage has changed, so the cached sum must be worked out again before the next
    // relatedness bonus.
    u.covered_valid = false;
  }

 private:
  // Sums the coverage over the needs with at most 1 from each, so the result cannot exceed the
  // number of needs. The sum is kept in the state because many candidates are weighed between two
  // commits.
  double covered_sum(const UtilityState& u) const {
    if (u.covered_valid) return u.covered_cache;
    double covered = 0.0;
    if (!u.coverage.empty()) {
      const auto count = static_cast<std::uint32_t>(index_.needs().size());
      for (std::uint32_t i = 0; i < count; ++i) {
        auto it = u.coverage.find(index_.key(i));
        covered += std::min(it == u.coverage.end() ? 0.0 : it->second, 1.0);
      }
    }
    u.covered_cache = covered;
    u.covered_valid = true;
    return covered;
  }

  // Turns the distance to the nearest changed directory into a factor of at most 1. Without
  // changed directories distance plays no part.
  double proximity(const Fragment& f, const UtilityState& u) const {
    if (u.changed_dirs.empty()) return 1.0;
    std::string_view path = f.id.path();
    // The cache belongs to one state, known by its address, and is emptied when another state
    // comes in. Since it changes inside a const method, density calls on one engine must not run
    // side by side.
    if (&u == cached_state_) {
      auto it = proximity_cache_.find(path);
      if (it != proximity_cache_.end()) return it->second;
    } else {
      proximity_cache_.clear();
      cached_state_ = &u;
    }
    const std::string dir = path_parent(path).value_or(std::string());
    auto a = path_components(dir);
    std::size_t q = std::numeric_limits<std::size_t>::max();
    for (const auto& changed : u.changed_dirs) {
      auto b = path_components(changed);
      std::size_t common = 0;
      while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
      // Counts the steps up to the shared ancestor and down again: from a/b to a/c it is 2 + 2 - 2
      // = 2. With a decay of 0.5 the factor is then 1 / (0.5 * 2 + 1) = 0.5.
      q = std::min(q, a.size() + b.size() - 2 * common);
    }
    double factor = q > 0 ? 1.0 / (u.proximity_decay * static_cast<double>(q) + 1.0) : 1.0;
    proximity_cache_.emplace(std::string(path), factor);
    return factor;
  }

  NeedIndex index_;
  std::string root_;
  const std::vector<Fragment>* prepared_ = nullptr;
  std::vector<std::uint32_t> pick_offsets_;
  std::vector<std::uint32_t> pick_flat_;
  std::vector<double> pick_strengths_;  // beside pick_flat_
  std::vector<std::span<const std::uint32_t>> same_file_picks_;  // into the index's lists
  // The proximity factor depends only on the fragment's directory and the
  // (fixed) changed directories of the state it was computed for; it is kept
  // by file path so a repeated candidate looks it up without working out its
  // directory again.
  mutable const UtilityState* cached_state_ = nullptr;
  mutable std::unordered_map<std::string, double, StringHash, std::equal_to<>> proximity_cache_;
};

// ---- greedy heap ------------------------------------------------------------

struct HeapEntry {
  // Borrowed from the pooled fragment, which has to stay in place while the heap is in use.
  const FragmentId* id;
  double key;  // negated density
  // The epoch in which the key was worked out; an entry from an earlier epoch is weighed again
  // before it can be taken.
  std::uint32_t stamp;
  std::uint32_t slot;  // position in the filtered pool
};

// Pops the smallest (key, path, start, end) first.
struct HeapAfter {
  // A priority queue yields the element that sorts last, so answering "a comes after b" brings the
  // smallest key, and thus the highest density, to the top. The ties on path and lines keep the
  // result independent of the order of insertion.
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    auto ka = total_order_key(a.key), kb = total_order_key(b.key);
    if (ka != kb) return ka > kb;
    int c = a.id->path().compare(b.id->path());
    if (c != 0) return c > 0;
    if (a.id->start_line() != b.id->start_line()) return a.id->start_line() > b.id->start_line();
    return a.id->end_line() > b.id->end_line();
  }
};

using GreedyHeap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, HeapAfter>;


}  // namespace

// ---- prior factors ------------------------------------------------------------

double path_prior_factor(std::string_view path) {
  // Folder names are compared whole and lower-cased, so "Docs" matches and "mydocs" does not. The
  // file name is one of the components too and can match by itself.
  static const PathSet generated = {"generated", "__generated__", "auto_generated", "auto-generated", "autogen",
                                    "autogenerated", "_generated", ".generated", "gen"};
  static const PathSet secondary = {
      "examples", "example",  "demo",        "demos",       "samples",      "sample",     "showcase",
      "docs",     "doc",      "documentation", "tutorials", "tutorial",     "guides",     "benchmarks",
      "benchmark", "perf",    "bench",       "playground",  "sandbox",      "scratch",    "vendor",
      "third_party", "third-party", "node_modules", "external", "fixtures", "testdata",   "test_data",
      "test-data", "__fixtures__", "__mocks__", "stories",  "__stories__"};
  std::vector<std::string> components;
  if (!path.empty() && path.front() == '/') components.emplace_back("/");
  std::size_t i = 0;
  std::string_view last;
  // Tells whether the path ends in something that can have a stem; a trailing slash, "." or ".."
  // rules that out.
  bool ends_in_name = false;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto piece = path.substr(i, j - i);
    if (!piece.empty()) {
      // A component that is not valid UTF-8 cannot be lower-cased or match a list, so it is passed
      // over; the other components still count.
      if (is_valid_utf8(piece)) components.push_back(unicode_lowercase(piece));
      last = piece;
      ends_in_name = piece != "." && piece != "..";
    }
    if (j == path.size()) {
      if (piece.empty()) ends_in_name = false;
      break;
    }
    i = j + 1;
  }
  // Generated names are looked for along the whole path before the secondary ones, so
  // vendor/gen/a.c gets 0.1 although "vendor" comes first.
  for (const auto& c : components) {
    if (generated.contains(c)) return kSelectionNumbers.generated_path_prior;
  }
  for (const auto& c : components) {
    if (secondary.contains(c)) return kSelectionNumbers.secondary_path_prior;
  }
  std::string stem;
  if (ends_in_name && is_valid_utf8(last)) {
    auto dot = last.rfind('.');
    // Only the last extension is cut, and a leading dot does not start one. src/demo_app.py has
    // the stem "demo_app" and gets the secondary prior through its prefix.
    stem = unicode_lowercase(dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot));
  }
  for (std::string_view p : {"example_", "demo_", "sample_"}) {
    if (stem.starts_with(p)) return kSelectionNumbers.secondary_path_prior;
  }
  for (std::string_view s : {"_example", "_demo", "_sample"}) {
    if (stem.ends_with(s)) return kSelectionNumbers.secondary_path_prior;
  }
  return kSelectionNumbers.plain_path_prior;
}

// ---- Boltzmann ------------------------------------------------------------------

namespace {

// What every fill of one calibration shares: the changed phase does not
// depend on beta, and only candidates with a positive relevance can weigh
// more than 0.
struct BoltzmannPlan {
  std::uint32_t budget = 0;
  // These pointers, like those in `weighed`, lead into the caller's candidates, which must outlive
  // the plan.
  std::vector<const Fragment*> changed_taken;
  std::uint64_t changed_tokens = 0;
  IntervalIndex changed_index;
  std::vector<std::pair<double, const Fragment*>> weighed;  // (relevance, fragment), candidate order
};

// Does the part of the fill that is the same for every beta once: it takes the changed fragments
// that fit and lists the rest with their relevance. Without candidates the plan holds just the
// budget.
BoltzmannPlan boltzmann_plan(const BoltzmannInputs& in) {
  BoltzmannPlan plan;
  plan.budget = in.budget;
  if (in.candidates == nullptr) return plan;
  static const FragmentIdSet kNoIds;
  const auto& changed = in.changed_ids != nullptr ? *in.changed_ids : kNoIds;
  std::vector<const Fragment*> core;
  for (const auto& f : *in.candidates) {
    if (!changed.empty() && changed.contains(f.id)) {
      core.push_back(&f);
      continue;
    }
    if (f.token_count == 0) continue;
    double r = score_of(in.relevance, f.id);
    if (r > 0.0) plan.weighed.emplace_back(r, &f);
  }
  // Smallest first lets as many changed fragments as possible share the budget; the stable sort
  // keeps equal sizes in candidate order.
  std::stable_sort(core.begin(), core.end(),
                   [](const Fragment* a, const Fragment* b) { return a->token_count < b->token_count; });
  for (const auto* f : core) {
    if (plan.changed_tokens + f->token_count <= in.budget && !overlaps(plan.changed_index, f->id)) {
      insert_fragment_id(plan.changed_index, f->id);
      plan.changed_taken.push_back(f);
      plan.changed_tokens += f->token_count;
    }
  }
  return plan;
}

// One greedy fill at `beta`; the accepted fragments go to `accepted` when given.
std::uint64_t boltzmann_fill(const BoltzmannPlan& plan, double beta, std::vector<const Fragment*>* accepted) {
  // Works on a copy of the intervals, so one plan can serve any number of fills.
  IntervalIndex index = plan.changed_index;
  std::uint64_t used = plan.changed_tokens;
  if (accepted != nullptr) *accepted = plan.changed_taken;
  std::vector<std::pair<double, const Fragment*>> weighted;
  weighted.reserve(plan.weighed.size());
  for (const auto& [r, f] : plan.weighed) {
    // A larger beta punishes size harder. At relevance 1 and 100 tokens, a beta of 0.01 gives
    // about 0.37 and a beta of 0.1 about 0.00005. A weight that underflows to 0 drops the fragment
    // altogether.
    double w = r * std::exp(-beta * static_cast<double>(f->token_count));
    if (w > 0.0) weighted.emplace_back(w, f);
  }
  std::stable_sort(weighted.begin(), weighted.end(),
                   [](const auto& a, const auto& b) { return total_less(b.first, a.first); });
  for (const auto& [w, f] : weighted) {
    // Goes on instead of stopping, because a smaller fragment further down may still fit.
    if (used + f->token_count > plan.budget) continue;
    if (overlaps(index, f->id)) continue;
    insert_fragment_id(index, f->id);
    used += f->token_count;
    if (accepted != nullptr) accepted->push_back(f);
  }
  return used;
}

CoreSelection boltzmann_result(const BoltzmannPlan& plan, double beta) {
  CoreSelection out;
  std::vector<const Fragment*> accepted;
  // The cast loses nothing: neither the changed phase nor the fill lets the count pass the budget,
  // which is itself 32 bits wide.
  out.tokens_used = static_cast<std::uint32_t>(boltzmann_fill(plan, beta, &accepted));
  out.fragments.reserve(accepted.size());
  for (const auto* f : accepted) out.fragments.push_back(*f);
  out.greedy_iters = out.fragments.size();
  return out;
}

}  // namespace

CoreSelection boltzmann_evaluate(const BoltzmannInputs& in, double beta) {
  if (in.candidates == nullptr || in.candidates->empty()) return {};
  return boltzmann_result(boltzmann_plan(in), beta);
}

// Looks for the beta whose fill comes close to the budget, then runs that fill once more to keep
// its fragments. Both output pointers may be null.
CoreSelection boltzmann_select(const BoltzmannInputs& in, double* beta_out, std::uint32_t* evaluations) {
  const auto params = boltzmann_params();
  const auto plan = boltzmann_plan(in);
  std::uint32_t count = 0;
  // Calibration fills only count their tokens; the last one keeps its fragments.
  struct Fill {
    std::uint64_t tokens_used;
  };
  auto eval = [&](double beta) {
    ++count;
    return Fill{boltzmann_fill(plan, beta, nullptr)};
  };
  double b = static_cast<double>(in.budget);
  // The slack is at least one token, even for tiny budgets. With a budget of 1000 and a tolerance
  // of 0.05 the target is 950 tokens.
  double tol = std::max(params.calibration_tolerance * b, 1.0);
  double target = b - tol;
  double beta;
  // If the mildest size penalty cannot reach the target, a stronger one is not tried; if the
  // strongest still reaches it, that end is used. Bisection runs only when the target lies between
  // the two.
  if (target > static_cast<double>(eval(params.bracket_low).tokens_used)) {
    beta = params.bracket_low;
  } else if (static_cast<double>(eval(params.bracket_high).tokens_used) >= target) {
    beta = params.bracket_high;
  } else {
    double lo = params.bracket_low, hi = params.bracket_high;
    for (std::uint32_t i = 0; i < params.bisect_iters; ++i) {
      // The geometric mean suits a bracket spanning several magnitudes: between 0.0001 and 1 it
      // tries 0.01. Both ends must be positive.
      double mid = std::sqrt(lo * hi);
      if (static_cast<double>(eval(mid).tokens_used) < target) {
        hi = mid;
      } else {
        // `lo` has been seen to reach the target and `hi` to miss it, and each step keeps that
        // true. This is why `lo` is the answer after the last step.
        lo = mid;
      }
    }
    beta = lo;
  }
  ++count;
  auto result = boltzmann_result(plan, beta);
  if (beta_out != nullptr) *beta_out = beta;
  if (evaluations != nullptr) *evaluations = count;
  return result;
}

// ---- utility ------------------------------------------------------------------

std::size_t NeedKeyHash::operator()(const NeedKeyView& k) const noexcept {
  // A hash that comes with the view must equal what the formula below gives for the same kind and
  // name, otherwise lookups with it would miss stored keys.
  if (k.hashed) return k.hash;
  return static_cast<std::size_t>(fixed_string_hash(k.kind) * 0x9E3779B97F4A7C15ULL ^ fixed_string_hash(k.name));
}

SelectionState relevance_cap(const FragmentIdSet& changed_ids, const ScoreMap& relevance, std::uint32_t budget,
                             const PriorFactorMap& prior_factors, double r_cap_min) {
  // Builds the starting state: the utility parameters, the score cap, the changed directories, the
  // priors and the full budget. The cap is the score at which relevance stops earning more, set
  // from the spread of scores outside the change.
  SelectionState st;
  const auto& up = utility_params();
  st.utility.eta = up.eta;
  st.utility.structural_bonus_weight = up.structural_bonus_weight;
  st.utility.proximity_decay = up.proximity_decay;
  std::vector<double> scores;
  for (const auto& [id, s] : relevance) {
    // Changed fragments are left out so that their scores do not lift the cap for the others. NaN
    // fails the comparison and is dropped as well.
    if (s > 0.0 && (changed_ids.empty() || !changed_ids.contains(id))) scores.push_back(s);
  }
  std::size_t n = scores.size();
  if (n == 0) {
    // Any positive value works here; it keeps the divisions by the cap defined when nothing has a
    // score.
    st.utility.r_cap = 1.0;
  } else if (n == 1) {
    // A single score has no spread, so it is its own cap, held up by the caller's minimum.
    st.utility.r_cap = std::isnan(scores[0]) ? r_cap_min : std::max(r_cap_min, scores[0]);
  } else {
    // The map's order follows the hashes of the ids, whose paths hold the
    // root: summed in that order the cap would move by a rounding with the
    // folder the clone sits in, and break ties between equal densities.
    // Summed in ascending order it is a function of the scores alone (all
    // positive, so the plain order is total).
    std::sort(scores.begin(), scores.end());
    const double upper = scores[n / 2];
    double median = upper;
    if (n % 2 == 0) median = (scores[n / 2 - 1] + upper) / 2.0;
    double sum = 0.0;
    for (double s : scores) sum += s;
    double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (double s : scores) sq += (s - mean) * (s - mean);
    // Divides by n - 1, which is at least 1 here because the cases of none and one score are
    // handled above.
    double sd = std::sqrt(sq / static_cast<double>(n - 1));
    // Scores 1, 2 and 3 have median 2 and deviation 1, so a sigma of 2 puts the cap at 4. The
    // median keeps a few very high scores from shifting the centre.
    double cap = median + up.r_cap_sigma * sd;
    st.utility.r_cap = std::isnan(cap) ? 1e-9 : std::max(cap, 1e-9);
  }
  // A path without a parent directory is entered as the empty string, so it still counts as a
  // changed place.
  for (const auto& id : changed_ids) st.utility.changed_dirs.emplace(path_parent(id.path()).value_or(std::string()));
  if (!prior_factors.empty()) st.utility.prior_factors = prior_factors;
  st.remaining = budget;
  return st;
}

double match_strength(const Need& n, const Fragment& f) {
  std::string lower = f.symbol ? unicode_lowercase(*f.symbol) : std::string();
  return strength_for(n, f, f.symbol ? &lower : nullptr, {});
}

// This and the two functions below build a whole need index for a single call. Loops over many
// fragments should hold one engine instead.
UtilityGain candidate_utility(const Fragment& f, const std::vector<Need>& needs, const UtilityState& u, bool commit,
                              double score) {
  return UtilityEngine(needs).utility(f, u, commit, score);
}

double candidate_density(const Fragment& f, const std::vector<Need>& needs, const UtilityState& u, double score) {
  return UtilityEngine(needs).density(f, u, score);
}

void commit_candidate(const Fragment& f, const std::vector<Need>& needs, UtilityState& u, double score) {
  UtilityEngine(needs).commit(f, u, score);
}

// The whole worth of a state: the root of each coverage times its recorded weight, plus the bonus
// terms gathered by commit(). A coverage of 0.25 at weight 2 contributes 1; a key without a
// recorded weight counts with 1.
double state_utility(const UtilityState& u) {
  double sum = 0.0;
  for (const auto& [key, cov] : u.coverage) {
    double w = 1.0;
    if (!u.need_weights.empty()) {
      auto it = u.need_weights.find(key);
      if (it != u.need_weights.end()) w = it->second;
    }
    sum += sqrt_pos(cov) * w;
  }
  return sum + u.total;
}

// ---- core placement -----------------------------------------------------------

Fragment truncated_excerpt(const Fragment& k, std::uint32_t limit) {
  // Keeps whole lines from the top of the fragment until the limit is reached and says how many
  // were left out. Missing content is treated as empty text.
  std::string_view text = k.content ? std::string_view(*k.content) : std::string_view();
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    auto j = text.find('\n', i);
    std::string_view line = text.substr(i, (j == std::string_view::npos ? text.size() : j) - i);
    // The carriage return is dropped before the newline only, so files with Windows line ends cost
    // and read the same as others.
    if (j != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::uint64_t total = 0;
  std::size_t taken = 0;
  for (const auto& line : lines) {
    // The extra token per line pays for the line break.
    std::uint64_t cost = std::uint64_t{estimate_tokens(line)} + 1;
    // The first line is taken whatever it costs, and the closing note is not counted here, so the
    // result may exceed the limit. Callers have to compare its token_count with what is left.
    if (taken > 0 && total + cost > limit) break;
    total += cost;
    ++taken;
  }
  std::string out;
  for (std::size_t n = 0; n < taken; ++n) {
    if (n > 0) out.push_back('\n');
    out.append(lines[n]);
  }
  std::size_t left = lines.size() - taken;
  if (left >= 1) out += "\n\u2026 [" + std::to_string(left) + " more lines of this change]";
  Fragment e;
  e.symbol = k.symbol;
  // The id covers just the lines shown: a start at 10 with 3 lines taken ends at 12. This keeps
  // the hidden lines unclaimed in the interval index.
  auto end = k.id.start_line() + static_cast<std::uint32_t>(taken > 0 ? taken - 1 : 0);
  e.id = fragment_id(k.id.shared_path(), k.id.start_line(), end);
  e.identifiers = collect_regex_matches(out, 3);
  e.token_count = estimate_tokens(out);
  e.kind = FragmentKind::Excerpt;
  // upgrade() looks for this mark to find excerpts that may be replaced by the fuller form once
  // budget is left.
  e.cut = left >= 1;
  e.content = std::make_shared<const std::string>(std::move(out));
  return e;
}

namespace {

// Places the changed fragments in stages: one per file, then as many as the core and per-file
// shares allow, then the leftovers tier by tier with looser limits. It changes the given state and
// lives for one run.
class Placement {
 public:
  Placement(const PlacementInputs& in, SelectionState& st, const UtilityEngine& engine)
      : in_(in), st_(st), engine_(engine) {
    core_budget_ = budget_share(in.shares.core_budget_fraction, in.budget);
    per_file_ = budget_share(in.shares.per_file_budget_fraction, in.budget);
    // A budget of 12000 gives a floor of 1000 tokens; a budget of 600 would give 50 and so keeps
    // the minimum of 120.
    floor_ = std::max<std::uint32_t>(kSelectionNumbers.floor_min_tokens,
                                     in.budget / kSelectionNumbers.floor_budget_divisor);
  }

  FragmentIdSet run() {
    const auto& core = *in_.core;
    if (core.empty()) return std::move(result_);
    phase_one();
    std::vector<const Fragment*> sorted = by_density(all_core());
    std::vector<const Fragment*> deferred;
    for (const auto* k : sorted) {
      if (!go_on()) return std::move(result_);
      if (result_.contains(k->id)) continue;
      if (!phase_two(*k)) deferred.push_back(k);
    }
    std::vector<std::uint8_t> tiers;
    for (const auto& k : core) tiers.push_back(tier(k));
    std::sort(tiers.begin(), tiers.end());
    tiers.erase(std::unique(tiers.begin(), tiers.end()), tiers.end());
    auto deferred_sorted = by_density(deferred);
    // A tier is finished, upgrades included, before the next one may use the remaining tokens.
    // Within a tier the strict pass runs first, so one large file cannot take the room of the
    // others before they had their turn.
    for (auto t : tiers) {
      std::vector<const Fragment*> set_aside;
      for (const auto* k : deferred_sorted) {
        if (tier(*k) != t) continue;
        if (st_.remaining == 0 || !go_on()) break;
        late_place(*k, true, set_aside);
      }
      std::vector<const Fragment*> ignored;
      for (const auto* k : set_aside) {
        if (st_.remaining == 0 || !go_on()) break;
        late_place(*k, false, ignored);
      }
      upgrade(t);
      if (stopped_) break;
    }
    return std::move(result_);
  }

 private:
  // A path that is not listed belongs to tier 0, which is served first.
  std::uint8_t tier(const Fragment& k) const {
    if (in_.tiers == nullptr || in_.tiers->empty()) return 0;
    auto it = in_.tiers->find(std::string_view(k.id.path()));
    return it == in_.tiers->end() ? 0 : it->second;
  }

  // Each placement commits its fragment against every need it may meet, so a
  // large changed file is placed under the run's deadline: once it passes,
  // what is placed so far stands.
  bool go_on() {
    // The refusal is remembered, so after the first one every loop of the placement stops without
    // asking again.
    if (!stopped_ && !governor_checkpoint(steps_++, 16, 0)) stopped_ = true;
    return !stopped_;
  }

  const Fragment& shown(const Fragment& k) const {
    if (in_.excerpts != nullptr && !in_.excerpts->empty()) {
      auto it = in_.excerpts->find(k.id);
      // For a fragment of 40 lines an excerpt of 20 lines is shown in its place, while one of 21
      // is not.
      if (it != in_.excerpts->end() &&
          static_cast<double>(line_count(k.id)) * kSelectionNumbers.excerpt_max_line_share >=
              static_cast<double>(line_count(it->second.id))) {
        return it->second;
      }
    }
    return k;
  }

  const Fragment* substitute(const Fragment& k) const {
    if (in_.substitutes == nullptr || in_.substitutes->empty()) return nullptr;
    auto it = in_.substitutes->find(k.id);
    // A substitute has to be strictly cheaper than the form already tried; otherwise it could not
    // help where that form did not fit.
    if (it == in_.substitutes->end() || it->second.token_count >= shown(k).token_count) return nullptr;
    return &it->second;
  }

  std::vector<const Fragment*> all_core() const {
    std::vector<const Fragment*> out;
    for (const auto& k : *in_.core) out.push_back(&k);
    return out;
  }

  // Tier ascending, then seed weight per shown token descending, then path, start and end.
  // The keys are worked out once per fragment: a comparison that looked them
  // up in the hash maps made the sort of a large changed file cost far more
  // than the placement it orders.
  std::vector<const Fragment*> by_density(std::vector<const Fragment*> list) const {
    struct Keyed {
      std::uint8_t tier;
      std::int64_t density;
      const Fragment* f;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(list.size());
    for (const Fragment* k : list) {
      // Counting at least one token avoids a division by zero for fragments without tokens.
      double d = score_of(in_.line_weights, k->id) / std::max<double>(shown(*k).token_count, 1.0);
      keyed.push_back({tier(*k), total_order_key(d), k});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
      if (x.tier != y.tier) return x.tier < y.tier;
      if (x.density != y.density) return x.density > y.density;
      const Fragment* a = x.f;
      const Fragment* b = y.f;
      int c = a->id.path().compare(b->id.path());
      if (c != 0) return c < 0;
      if (a->id.start_line() != b->id.start_line()) return a->id.start_line() < b->id.start_line();
      return a->id.end_line() < b->id.end_line();
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) list[i] = keyed[i].f;
    return list;
  }

  // The one place where a new core fragment enters the state. Selection, intervals, remaining
  // tokens and both usage counts must move together, since the later checks read each of them.
  void place(const Fragment& f) {
    st_.selected.push_back(f);
    insert_fragment_id(st_.intervals, f.id);
    st_.remaining = st_.remaining > f.token_count ? st_.remaining - f.token_count : 0;
    core_tokens_ += f.token_count;
    file_tokens_[f.id.path()] += f.token_count;
    engine_.commit(f, st_.utility, score_of(in_.relevance, f.id));
  }

  std::uint64_t file_tokens(const std::string& path) const {
    auto it = file_tokens_.find(std::string_view(path));
    return it == file_tokens_.end() ? 0 : it->second;
  }

  // Gives every changed file a first fragment before any file gets a second, as far as budget and
  // deadline allow.
  void phase_one() {
    std::vector<std::string_view> order;
    std::unordered_map<std::string_view, std::vector<const Fragment*>, StringHash, std::equal_to<>> groups;
    for (const auto& k : *in_.core) {
      auto [it, fresh] = groups.try_emplace(std::string_view(k.id.path()));
      // The file order is noted apart because a hash map has no fixed one. The views borrow paths
      // from the core list.
      if (fresh) order.push_back(it->first);
      it->second.push_back(&k);
    }
    std::sort(order.begin(), order.end(), [&](std::string_view a, std::string_view b) {
      auto ta = tier(*groups[a].front()), tb = tier(*groups[b].front());
      if (ta != tb) return ta < tb;
      return a < b;
    });
    for (auto path : order) {
      if (!go_on()) return;
      const auto& group = groups[path];
      std::uint32_t m = std::numeric_limits<std::uint32_t>::max();
      for (const auto* k : group) m = std::min(m, shown(*k).token_count);
      // Taking the larger of the two means the smallest fragment always qualifies: with a floor of
      // 120 and sizes 200 and 300 the limit is 200.
      std::uint32_t limit = std::max(m, floor_);
      const Fragment* chosen = nullptr;
      for (const auto* k : group) {
        const auto& s = shown(*k);
        if (s.token_count > limit) continue;
        if (chosen == nullptr) {
          chosen = k;
          continue;
        }
        // The heaviest changed fragment within the limit wins, then the cheaper one, then the one
        // that starts earlier.
        double wk = score_of(in_.line_weights, k->id), wc = score_of(in_.line_weights, chosen->id);
        auto kk = total_order_key(wk), kc = total_order_key(wc);
        const auto& cs = shown(*chosen);
        bool better = kk != kc                           ? kk > kc
                      : s.token_count != cs.token_count ? s.token_count < cs.token_count
                      : s.id.start_line() != cs.id.start_line() ? s.id.start_line() < cs.id.start_line()
                                                            : true;  // a full tie goes to the later one
        if (better) chosen = k;
      }
      if (chosen == nullptr) continue;
      const Fragment& k = *chosen;
      std::uint32_t r = st_.remaining;
      const Fragment& s = shown(k);
      if (s.token_count <= r) {
        place_for(k, s, true);
      } else if (const auto* sub = substitute(k); sub != nullptr && sub->token_count <= r) {
        place_for(k, *sub, true);
      } else {
        // The last resort when neither the shown form nor the substitute fits: cut the full
        // fragment to what is left, but not beyond the floor, so one file does not use up the
        // rest.
        auto cut = truncated_excerpt(k, std::min(r, floor_));
        // The check is repeated because a long first line or the closing note can push the cut
        // text over the limit.
        if (cut.token_count <= r) place_for(k, cut, true);
      }
    }
  }

  void place_for(const Fragment& k, const Fragment& f, bool record_stand_in) {
    if (record_stand_in && !(f.id == k.id)) st_.stand_in_ids.insert(f.id);
    place(f);
    result_.insert(k.id);
  }

  bool fits(std::uint32_t t, const std::string& path) const {
    auto f = file_tokens(path);
    if (std::uint64_t{core_tokens_} + t > core_budget_) return false;
    // The first fragment of a file may exceed the per-file share, otherwise a file with only large
    // fragments would show nothing. The core share above has no such exception.
    return f == 0 || f + t <= per_file_;
  }

  bool enclosed(const Fragment& s) const {
    return enclosed_by_other(st_.intervals, s.id.path(), s.id.start_line(), s.id.end_line());
  }

  // Phase two: true when k was handled, false when it is deferred.
  bool phase_two(const Fragment& k) {
    const auto& s = shown(k);
    if (enclosed(s)) {
      result_.insert(k.id);
      return true;
    }
    if (fits(s.token_count, s.id.path())) {
      place_for(k, s, false);
      return true;
    }
    // Falls back to the cheaper form only if that same range is not placed already, which would
    // show it twice.
    if (const auto* sub = substitute(k); sub != nullptr && !interval_index_contains(st_.intervals, sub->id)) {
      if (fits(sub->token_count, sub->id.path())) {
        place_for(k, *sub, false);
        return true;
      }
    }
    return false;
  }

  // Like phase two but without the core share: here the whole remaining budget counts. The strict
  // pass still holds the per-file share and sets aside what breaks it; the relaxed pass then
  // places those regardless of the share.
  void late_place(const Fragment& k, bool strict, std::vector<const Fragment*>& set_aside) {
    const auto& s = shown(k);
    if (enclosed(s)) {
      result_.insert(k.id);
      return;
    }
    const Fragment* pick = nullptr;
    if (s.token_count <= st_.remaining) {
      pick = &s;
    } else {
      const auto* sub = substitute(k);
      // Returning without a record leaves the fragment out of the result, so it can still compete
      // in the greedy pool.
      if (sub == nullptr) return;
      if (interval_index_contains(st_.intervals, sub->id)) {
        result_.insert(k.id);
        return;
      }
      if (sub->token_count > st_.remaining) return;
      pick = sub;
    }
    auto f = file_tokens(s.id.path());
    if (!strict || f == 0 || f + pick->token_count <= per_file_) {
      place_for(k, *pick, /*record_stand_in=*/!strict);  // the relaxed pass records stand-ins
    } else {
      set_aside.push_back(&k);
    }
  }

  // Spends leftover budget on replacing cut excerpts of this tier with the form that shown()
  // gives. Smaller pieces lying inside the new range are removed and their tokens returned.
  void upgrade(std::uint8_t t) {
    std::vector<const Fragment*> list;
    for (const auto& k : *in_.core) {
      if (tier(k) == t && !interval_index_contains(st_.intervals, k.id)) list.push_back(&k);
    }
    for (const auto* kp : by_density(std::move(list))) {
      if (!go_on()) return;
      const Fragment& k = *kp;
      const Fragment& s = shown(k);
      if (interval_index_contains(st_.intervals, s.id)) continue;
      bool truncated = false;
      for (const auto& f : st_.selected) {
        if (f.kind == FragmentKind::Excerpt && f.id.path() == k.id.path() && f.id.start_line() == k.id.start_line() &&
            f.cut) {
          truncated = true;
          break;
        }
      }
      if (!truncated) continue;
      std::uint64_t freed = 0;
      auto inside = [&](const Fragment& f) {
        // The range itself is excluded, so only strictly smaller pieces count as replaced.
        return f.id.path() == s.id.path() && f.id.start_line() >= s.id.start_line() && f.id.end_line() <= s.id.end_line() &&
               !(f.id.start_line() == s.id.start_line() && f.id.end_line() == s.id.end_line());
      };
      for (const auto& f : st_.selected) {
        if (inside(f)) freed += f.token_count;
      }
      // If the new form costs 300 tokens and the pieces inside it free 120, just 180 more are
      // needed.
      std::uint64_t need = s.token_count > freed ? s.token_count - freed : 0;
      if (need > st_.remaining) continue;
      std::size_t first = st_.selected.size();
      std::vector<Fragment> kept;
      kept.reserve(st_.selected.size());
      for (std::size_t i = 0; i < st_.selected.size(); ++i) {
        if (inside(st_.selected[i])) {
          // Remembers where the first removed piece stood, so that the replacement takes its place
          // in the order. The initial value, the old size, means none has been removed yet.
          if (first == st_.selected.size()) first = kept.size();
          remove_fragment_id(st_.intervals, st_.selected[i].id);
        } else {
          // Moving elements out does not disturb `s`, which lives in the placement's inputs and
          // not in the selection.
          kept.push_back(std::move(st_.selected[i]));
        }
      }
      // Worked out in signed 64 bits, since adding the freed tokens before the subtraction could
      // overflow 32 bits.
      std::int64_t rem = std::int64_t{st_.remaining} + static_cast<std::int64_t>(freed) - s.token_count;
      st_.remaining = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rem, 0, 0xFFFFFFFF));
      insert_fragment_id(st_.intervals, s.id);
      if (!(s.id == k.id)) st_.stand_in_ids.insert(s.id);
      engine_.commit(s, st_.utility, score_of(in_.relevance, s.id));
      if (first > kept.size()) first = kept.size();
      kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(first), s);
      st_.selected = std::move(kept);
    }
  }

  const PlacementInputs& in_;
  SelectionState& st_;
  const UtilityEngine& engine_;
  std::uint32_t core_budget_ = 0;
  std::uint32_t per_file_ = 0;
  std::uint32_t floor_ = kSelectionNumbers.floor_min_tokens;
  std::uint64_t core_tokens_ = 0;
  std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> file_tokens_;
  FragmentIdSet result_;
  std::size_t steps_ = 0;
  bool stopped_ = false;
};

// A static list, because the engine keeps a reference and a temporary would be gone before its
// first use.
const std::vector<Need>& empty_needs() {
  static const std::vector<Need> none;
  return none;
}

FragmentIdSet place_with(const PlacementInputs& in, SelectionState& state, const UtilityEngine& engine) {
  if (in.core == nullptr) return {};
  return Placement(in, state, engine).run();
}

}  // namespace

FragmentIdSet place_core_fragments(const PlacementInputs& in, SelectionState& state) {
  UtilityEngine engine(in.needs != nullptr ? *in.needs : empty_needs());
  return place_with(in, state, engine);
}

// ---- submodular core ------------------------------------------------------------

namespace {

// Each candidate's score, looked up once; a fragment from elsewhere (a
// changed fragment's stand-in) is looked up when asked.
class CoreScores {
 public:
  CoreScores(const std::vector<Fragment>& cands, const ScoreMap& relevance) : cands_(cands), relevance_(relevance) {
    scores_.resize(cands.size());
    for (std::size_t i = 0; i < cands.size(); ++i) scores_[i] = score_of(&relevance, cands[i].id);
  }
  double operator()(const Fragment& f) const {
    // Candidates are recognised by address, so the vector must not be resized while the scores are
    // in use. Copies take the map lookup below, with the same result.
    if (&f >= cands_.data() && &f < cands_.data() + cands_.size())
      return scores_[static_cast<std::size_t>(&f - cands_.data())];
    return score_of(&relevance_, f.id);
  }

 private:
  const std::vector<Fragment>& cands_;
  const ScoreMap& relevance_;
  std::vector<double> scores_;
};

// The changed fragments (the core, smallest first) apart from the rest (the pool).
struct CoreSplit {
  // Copies, so the core can be sorted without touching the candidates; the pool points into the
  // candidates and keeps their order.
  std::vector<Fragment> core;
  std::vector<const Fragment*> pool;
};

CoreSplit core_split_changed(const std::vector<Fragment>& cands, const FragmentIdSet& changed) {
  CoreSplit out;
  out.pool.reserve(cands.size());
  for (const auto& f : cands) {
    if (!changed.empty() && changed.contains(f.id)) {
      out.core.push_back(f);
    } else {
      out.pool.push_back(&f);
    }
  }
  auto rank = [](const Fragment& f) { return f.token_count == 0 ? kZeroTokenRank : f.token_count; };
  std::stable_sort(out.core.begin(), out.core.end(), [&](const Fragment& a, const Fragment& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (line_count(a.id) != line_count(b.id)) return line_count(a.id) < line_count(b.id);
    return a.id.start_line() < b.id.start_line();
  });
  return out;
}

// What may stand in for a changed fragment: the signature that begins on its
// line, else (preferred) the excerpt the run made for it.
ExcerptMap core_stand_ins(const std::vector<Fragment>& cands, const std::vector<Fragment>& core,
                          const ExcerptMap* excerpts) {
  std::unordered_map<PathLine, const Fragment*, PathLineHash> signature_at;
  for (const auto& f : cands) {
    // When several signatures begin on one line, the last in candidate order is kept. The key
    // borrows the path from the candidate.
    if (is_signature_kind(f.kind)) signature_at[PathLine{f.id.path(), f.id.start_line()}] = &f;
  }
  ExcerptMap substitutes;
  for (const auto& c : core) {
    auto it = signature_at.find(PathLine{c.id.path(), c.id.start_line()});
    if (it != signature_at.end()) substitutes.insert_or_assign(c.id, *it->second);
    if (excerpts != nullptr) {
      auto e = excerpts->find(c.id);
      if (e != excerpts->end()) substitutes.insert_or_assign(c.id, e->second);
    }
  }
  return substitutes;
}

// The pool the greedy draws from: no overlap with what the core placed; a
// signature only stands in when the full fragment that begins on its line
// does not fit.
std::vector<const Fragment*> core_greedy_pool(const std::vector<const Fragment*>& pool, const SelectionState& st) {
  // Must run after the core placement, as it depends on both the occupied intervals and the tokens
  // left.
  std::vector<const Fragment*> filtered;
  filtered.reserve(pool.size());
  for (const auto* f : pool) {
    if (!overlaps(st.intervals, f->id)) filtered.push_back(f);
  }
  std::unordered_map<PathLine, std::uint32_t, PathLineHash> largest_at;
  for (const auto* f : filtered) {
    if (is_signature_kind(f->kind)) largest_at.emplace(PathLine{f->id.path(), f->id.start_line()}, 0);
  }
  if (!largest_at.empty()) {
    for (const auto* f : filtered) {
      if (is_signature_kind(f->kind)) continue;
      auto it = largest_at.find(PathLine{f->id.path(), f->id.start_line()});
      if (it != largest_at.end()) it->second = std::max(it->second, f->token_count);
    }
    // 0 marks a signature without a full fragment on its line.
    for (auto& [key, v] : largest_at) {
      if (v == 0) v = kZeroTokenRank;
    }
  }
  std::erase_if(filtered, [&](const Fragment* f) {
    if (!is_signature_kind(f->kind)) return false;
    // With a function of 500 tokens and its signature of 30, 800 tokens left drop the signature
    // and 200 left keep it. The lookup cannot fail, since each signature in the list was entered
    // above.
    std::uint32_t full = largest_at.at(PathLine{f->id.path(), f->id.start_line()});
    return full <= st.remaining;
  });
  return filtered;
}

struct CoreGreedyRun {
  std::uint64_t iters = 0;
  double best = 0.0;        // the best density taken or weighed
  bool exhausted = false;   // no candidate was left in the heap
};

// The lazy greedy over the filtered pool, by density: a file's share of the
// budget holds until nothing else fits, then the deferred candidates get a
// second pass without it; it stops once a density falls below tau times the best.
CoreGreedyRun core_greedy(const CoreInputs& in, const std::vector<const Fragment*>& filtered, const CoreScores& score,
                          const UtilityEngine& engine, SelectionState& st) {
  // Relies on densities not rising as coverage grows. An old density is then an upper bound, and
  // only the entry at the top has to be weighed again, not the whole pool.
  GreedyHeap heap;
  std::vector<double> scores(filtered.size(), 0.0);
  {
    std::vector<HeapEntry> entries;
    entries.reserve(filtered.size());
    for (std::size_t i = 0; i < filtered.size(); ++i) {
      if (!governor_checkpoint(i, 64, 0)) break;
      const auto* f = filtered[i];
      if (f->token_count == 0) continue;
      scores[i] = score(*f);
      // The stamp 0 matches the starting epoch, so the first entry popped is used as it is.
      entries.push_back(HeapEntry{&f->id, -engine.density(*f, st.utility, scores[i]), 0, static_cast<std::uint32_t>(i)});
    }
    // Building the heap from the full list takes linear time, unlike pushing the entries one by
    // one.
    heap = GreedyHeap(HeapAfter{}, std::move(entries));
  }

  std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> usage;
  PathSet selected_paths;
  // The core's tokens count towards the per-file share, so a file the core has filled does not get
  // a second full share here.
  for (const auto& f : st.selected) {
    usage[f.id.path()] += f.token_count;
    selected_paths.insert(f.id.path());
  }
  const std::uint32_t per_file_cap = budget_share(in.shares.per_file_budget_fraction, in.budget);
  std::uint32_t epoch = 0;
  CoreGreedyRun run;
  bool cap_active = true;
  std::vector<HeapEntry> deferred;

  auto greedy_loop = [&] {
    while (!heap.empty() && st.remaining > 0) {
      ++run.iters;
      if (!governor_checkpoint(run.iters, 16, 0)) break;
      HeapEntry top = heap.top();
      heap.pop();
      const Fragment& f = *filtered[top.slot];
      const double s = scores[top.slot];
      // A candidate listed twice (same id) is taken once.
      if (f.token_count > st.remaining || overlaps(st.intervals, f.id) || interval_index_contains(st.intervals, f.id)) {
        // Dropping it for good is right: the remaining budget only shrinks and the intervals only
        // grow during the loop.
        continue;
      }
      // The entry was weighed before a later pick. If its density falls from 0.8 to 0.5, it goes
      // back and an entry at 0.6 comes up before it.
      if (top.stamp != epoch) {
        heap.push(HeapEntry{top.id, -engine.density(f, st.utility, s), epoch, top.slot});
        continue;
      }
      double d = -top.key;
      // The top has the highest density, so nothing below it can add anything either.
      if (d <= 0.0) break;
      ++epoch;
      const auto& path = f.id.path();
      // A file outside the scope can only join if one of its fragments is already selected.
      if (in.scope_paths != nullptr && !selected_paths.contains(path) && !in.scope_paths->contains(path)) continue;
      run.best = std::max(run.best, d);
      if (cap_active) {
        auto u = usage.find(std::string_view(path));
        std::uint64_t used = u == usage.end() ? 0 : u->second;
        // With a share of 400 and 300 tokens used, a fragment of 150 is put off. A file with
        // nothing selected yet is let through whatever the size.
        if (used != 0 && used + f.token_count > per_file_cap) {
          // The state has not changed since this density was worked out, so it carries the current
          // epoch and need not be weighed again unless something else is taken.
          deferred.push_back(HeapEntry{top.id, -d, epoch, top.slot});
          continue;
        }
      }
      // With tau at 0.1 and a best density of 0.02, the loop ends at the first candidate below
      // 0.002. Deferred candidates have raised the best as well.
      if (run.best > 0.0 && in.tau * run.best > d) break;
      selected_paths.insert(path);
      usage[path] += f.token_count;
      st.selected.push_back(f);
      insert_fragment_id(st.intervals, f.id);
      st.remaining = st.remaining > f.token_count ? st.remaining - f.token_count : 0;
      engine.commit(f, st.utility, s);
    }
  };
  greedy_loop();
  // The put-off entries join whatever is still in the heap, and the threshold keeps the best
  // density from the first pass.
  if (cap_active && !deferred.empty() && st.remaining > 0) {
    for (const auto& e : deferred) heap.push(e);
    deferred.clear();
    cap_active = false;
    greedy_loop();
  }
  run.exhausted = heap.empty();
  return run;
}

// What the core placed, kept to weigh the alternatives against the greedy.
struct CorePlaced {
  // Copies taken before the greedy runs, because it changes the live state and the alternatives
  // must start from the core alone.
  std::vector<Fragment> selected;
  UtilityState utility;
  IntervalIndex intervals;
  std::uint32_t remainder = 0;
};

struct CorePick {
  const Fragment* fragment = nullptr;
  double value = 0.0;
};

// The two overloads let one scan run over a list of fragments as well as a list of pointers.
const Fragment& core_deref(const Fragment& f) { return f; }
const Fragment& core_deref(const Fragment* f) { return *f; }

// The one fragment of `items` that adds most to `state` among those `fits`
// lets through; none when the deadline cut the scan short, so the greedy's
// selection stands.
template <class Items, class Fits>
CorePick core_best_single(const Items& items, Fits&& fits, const UtilityEngine& engine, const UtilityState& state,
                          const CoreScores& score) {
  CorePick pick;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!governor_checkpoint(i, 64, 0)) return {};
    const Fragment& f = core_deref(items[i]);
    if (!fits(f)) continue;
    double v = engine.utility(f, state, false, score(f), false).value();
    // Ranks by total gain, not by gain per token, which is what the greedy may miss. On equal gain
    // the earlier item stays.
    if (v > 0.0 && (pick.fragment == nullptr || v > pick.value)) pick = CorePick{&f, v};
  }
  return pick;
}

// Two alternatives to the greedy: the core plus the single best fragment that
// still fits beside it, and the single best fragment on its own (measured
// against a fresh state, then added to the core). The better one replaces the
// greedy's selection when it beats it.
std::optional<std::vector<Fragment>> core_alternative(const CoreInputs& in, const std::vector<const Fragment*>& pool,
                                                      const CorePlaced& placed, const UtilityState& fresh_utility,
                                                      double u_greedy, const CoreScores& score,
                                                      const UtilityEngine& engine) {
  // Returns nothing when the greedy's selection should stand.
  PathSet core_paths;
  FragmentIdSet core_selected_ids;
  for (const auto& f : placed.selected) {
    core_paths.insert(f.id.path());
    core_selected_ids.insert(f.id);
  }
  auto admitted = [&](const Fragment& f) {
    if (in.extra_scope_paths == nullptr) return true;
    return core_paths.contains(f.id.path()) || in.extra_scope_paths->contains(f.id.path());
  };
  std::optional<std::vector<Fragment>> alternative;
  double best_u = u_greedy;
  CorePick beside = core_best_single(
      pool,
      [&](const Fragment& f) {
        return f.token_count <= placed.remainder && !overlaps(placed.intervals, f.id) && admitted(f);
      },
      engine, placed.utility, score);
  if (beside.fragment != nullptr) {
    double u_a = state_utility(placed.utility) + beside.value;
    if (u_a > u_greedy) {
      alternative = placed.selected;
      alternative->push_back(*beside.fragment);
      best_u = u_a;
    }
  }
  CorePick alone = core_best_single(
      *in.candidates,
      [&](const Fragment& f) { return f.token_count >= 1 && f.token_count <= in.budget && admitted(f); }, engine,
      fresh_utility, score);
  if (alone.fragment != nullptr) {
    double u_b = state_utility(fresh_utility) + alone.value;
    // The scan allowed the whole budget, but the result is added to the core, so it must also fit
    // what the core left and not be part of it already. It has to beat the first alternative too,
    // if that one was accepted.
    if (u_b > best_u && !core_selected_ids.contains(alone.fragment->id) && alone.fragment->token_count <= placed.remainder) {
      alternative = placed.selected;
      alternative->push_back(*alone.fragment);
    }
  }
  return alternative;
}

}  // namespace

// Runs the stages in the order their data needs: prepare the engine, split off and place the core,
// filter the pool, run the greedy, then compare the alternatives. Without candidates the result is
// empty.
CoreSelection select_core(const CoreInputs& in) {
  CoreSelection out;
  if (in.candidates == nullptr || in.candidates->empty()) return out;
  const auto& cands = *in.candidates;
  static const FragmentIdSet kNoIds;
  static const ScoreMap kNoScores;
  static const PriorFactorMap kNoFactors;
  const auto& changed = in.changed_ids != nullptr ? *in.changed_ids : kNoIds;
  const auto& relevance = in.relevance != nullptr ? *in.relevance : kNoScores;
  const auto& needs = in.needs != nullptr ? *in.needs : empty_needs();
  UtilityEngine engine(needs, in.root);
  if (!needs.empty()) engine.prepare(cands);
  const CoreScores score(cands, relevance);

  auto [core, pool] = core_split_changed(cands, changed);
  ExcerptMap substitutes = core_stand_ins(cands, core, in.excerpts);

  auto st = relevance_cap(changed, relevance, in.budget, in.prior_factors != nullptr ? *in.prior_factors : kNoFactors,
                          in.shares.r_cap_min);
  // What a fresh state would hold; the second alternative measures against it.
  const UtilityState fresh_utility = st.utility;
  for (const auto& [id, f] : substitutes) st.stand_in_ids.insert(f.id);
  PlacementInputs pin{&core, &relevance, &needs, in.budget, &substitutes, in.excerpts, in.tiers, in.line_weights,
                      in.shares};
  auto placed_ids = place_with(pin, st, engine);

  for (const auto& c : core) {
    // Changed fragments that found no place compete with the others. The pool now points into
    // `core` too, which must therefore keep its size from here on.
    if (!placed_ids.contains(c.id)) pool.push_back(&c);
  }
  const CorePlaced placed{st.selected, st.utility, st.intervals, st.remaining};

  // With nothing left, neither the greedy nor an alternative could add a fragment.
  if (st.remaining == 0) {
    out.fragments = std::move(st.selected);
    out.core_ids = std::move(st.stand_in_ids);
    out.tokens_used = in.budget;
    return out;
  }

  const auto filtered = core_greedy_pool(pool, st);
  const CoreGreedyRun run = core_greedy(in, filtered, score, engine, st);

  const double u_greedy = state_utility(st.utility);
  const double tau_best = in.tau * run.best;
  // Gets the full pool rather than the filtered one, so signatures that were dropped in favour of
  // their full fragments can still be chosen here.
  auto alternative = core_alternative(in, pool, placed, fresh_utility, u_greedy, score, engine);

  out.core_ids = std::move(st.stand_in_ids);
  out.greedy_iters = run.iters;
  if (alternative) {
    // Summed in 64 bits and capped, so a large total does not wrap around in the 32-bit field.
    out.tokens_used = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(token_sum(*alternative), std::numeric_limits<std::uint32_t>::max()));
    out.fragments = std::move(*alternative);
    return out;
  }
  out.tokens_used = in.budget - st.remaining;
  if (st.remaining > 0 && u_greedy > 0.0 && !st.selected.empty() && st.selected.size() > placed.selected.size() &&
      tau_best > 0.0 && !run.exhausted) {
    // The stopping density times the tokens left: 0.002 with 500 tokens over gives 1. It is set
    // only if the greedy added something and left candidates in the heap.
    out.stopping_certificate = tau_best * static_cast<double>(st.remaining);
  }
  out.fragments = std::move(st.selected);
  return out;
}

// ---- driver ---------------------------------------------------------------------

SelectionOutcome run_selection(const SelectionInputs& in) {
  static const std::vector<Fragment> kNoFragments;
  static const FragmentIdSet kNoIds;
  static const ScoreMap kNoScores;
  const auto& fragments = in.fragments != nullptr ? *in.fragments : kNoFragments;
  const auto& candidates = in.candidates != nullptr ? *in.candidates : kNoFragments;
  const auto& changed = in.changed_ids != nullptr ? *in.changed_ids : kNoIds;
  const auto& relevance = in.relevance != nullptr ? *in.relevance : kNoScores;

  SelectionOutcome out;
  out.scoped = in.scope_paths != nullptr;
  out.tau = in.tau ? *in.tau : (out.scoped ? kDefaultTau : kUnscopedDefaultTau);
  const bool tracing = selection_trace_enabled();
  auto started = std::chrono::steady_clock::now();

  CoreSelection core;
  if (in.boltzmann) {
    core = boltzmann_select(BoltzmannInputs{&candidates, &changed, &relevance, in.budget});
  } else {
    PriorFactorMap factors;
    for (const auto& c : candidates) {
      if (!factors.contains(c.id.path())) {
        // Judged relative to the root, so a clone that sits in a folder called "examples" does not
        // lower the weight of its whole content. Each path is worked out once, however many
        // fragments it has.
        factors.emplace(c.id.path(), path_prior_factor(root_relative_text(c.id.path(), in.root)));
      }
    }
    CoreInputs cin;
    cin.candidates = &candidates;
    cin.root = in.root;
    cin.changed_ids = &changed;
    cin.relevance = &relevance;
    cin.needs = in.needs;
    cin.tau = out.tau;
    cin.budget = in.budget;
    cin.prior_factors = &factors;
    cin.excerpts = in.excerpts;
    cin.scope_paths = in.scope_paths;
    cin.extra_scope_paths = in.extra_scope_paths;
    cin.tiers = in.tiers;
    cin.line_weights = in.line_weights;
    cin.shares = in.shares;
    core = select_core(cin);
  }
  if (tracing) trace_selection_phase("greedy", started);
  auto coherence_started = std::chrono::steady_clock::now();

  out.fragments = std::move(core.fragments);
  // A phase the deadline came before is left out; the core's picks stand.
  if (governor_checkpoint(0, 1, 0)) add_coherence(out.fragments, candidates, in.graph, in.scope_paths, in.budget);
  if (tracing) trace_selection_phase("coherence", coherence_started);
  auto rescue_started = std::chrono::steady_clock::now();

  // Runs after coherence because it looks for files without a selected fragment, and coherence may
  // just have added one.
  if (governor_checkpoint(0, 1, 0))
    rescue_phase(out.fragments, fragments, changed, relevance, in.scope_paths, in.budget, in.rescue);
  if (tracing) trace_selection_phase("rescue", rescue_started);

  out.core_ids = std::move(core.core_ids);
  out.greedy_iters = core.greedy_iters;
  // Describes the core selection alone, as it stood before the two passes above added to it.
  out.stopping_certificate = core.stopping_certificate;
  return out;
}

}  // namespace vornask
