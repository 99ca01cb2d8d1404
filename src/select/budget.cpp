/*
 * Turns a token budget into a list of fragments that fits it. select_within_budget settles the
 * budget, lets reserve_for_messages take out the share of header, messages and file list, and
 * hands the rest to run_selection. Its fragments then pass to ensure_changed, which may spend only
 * what budget_left still finds, so it has to come second. Both steps feed one fragment list, from
 * which the core ids and the limit reason are settled last. trim_to_budget works later and apart,
 * on a rendered list it reaches only through TrimmableList.
 */
#include "select/budget.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_set>

#include "base/interval.hpp"
#include "run/resource.hpp"
#include "base/text.hpp"
#include "config/effective_config.hpp"
#include "lang/fragmentation.hpp"
#include "lang/tokens.hpp"
#include "select/postpass.hpp"

namespace vornask {

namespace {

// Paths ordered component by component, so "a/b" sorts before "a-b/c".
bool budget_component_less(const std::string& a, const std::string& b) {
  // The parts are views into a and b, so they must not outlive the comparison. Empty components
  // are skipped, which makes "a//b" and "/a/b" compare equal to "a/b".
  auto split = [](const std::string& s) {
    std::vector<std::string_view> parts;
    std::string_view v = s;
    std::size_t start = 0;
    while (start <= v.size()) {
      auto p = v.find('/', start);
      if (p == std::string_view::npos) p = v.size();
      if (p > start) parts.push_back(v.substr(start, p - start));
      start = p + 1;
    }
    return parts;
  };
  auto x = split(a), y = split(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// Counts a last line that has no newline: "a\nb" and "a\nb\n" both give 2, and empty text gives 0.
std::size_t budget_line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

// The whole file as one chunk; a generated file keeps only its head, since
// its body says little and would crowd out the rest of the change.
std::optional<Fragment> whole_file_candidate(const std::string& root, const std::string& path,
                                             const ChangedFileReader& read) {
  // An empty reader counts as a file that cannot be read, so callers may pass none.
  std::optional<std::string> loaded = read ? read(path) : std::nullopt;
  if (!loaded) return std::nullopt;
  std::string text = std::move(*loaded);
  // A file of white space only yields no candidate, as it would spend tokens without showing
  // anything.
  if (trim_unicode_white_space(text).empty()) return std::nullopt;
  std::size_t lines = budget_line_count(text);
  if (is_generated_file(path, text, root) && lines > 30) {
    // The note that ends the head is no line of the file: the range stops at
    // the last line kept, as a cut excerpt's does.
    std::string head;
    std::size_t pos = 0;
    // More than 30 lines means at least 30 newlines, even when the last line has none, so each
    // find here succeeds and pos never runs past the text.
    for (int i = 0; i < 30; ++i) {
      auto nl = text.find('\n', pos);
      if (i) head += "\n";
      head += text.substr(pos, nl - pos);
      pos = nl + 1;
    }
    head += "\n# ... [" + std::to_string(lines - 30) + " more lines]";
    text = std::move(head);
    lines = 30;
  }
  Fragment f;
  f.id = fragment_id(std::string_view(path), 1, static_cast<std::uint32_t>(std::max<std::size_t>(lines, 1)));
  f.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.identifier_min_len);
  // The tokens are estimated from the shortened text, and before the next line moves that text
  // away.
  f.token_count = estimate_tokens(text) + operating_limits().fragment_token_overhead;
  f.content = make_shared_str(std::move(text));
  f.kind = FragmentKind::Chunk;
  return f;
}

// The item the trim may drop next: the last one without a role, else the last
// one whose path an earlier item already names.
std::optional<std::size_t> budget_droppable_item(const TrimmableList& list) {
  // Counts down with an unsigned index: the test comes before the decrement, so item 0 is still
  // visited and an empty list ends at once.
  for (std::size_t i = list.size(); i-- > 0;)
    if (!list.has_role(i)) return i;
  // Reached only when every item has a role. The first item of each path is never picked, so each
  // path keeps one: for paths a, b, a, b, c the pick is index 3, and for a, b, c there is none.
  std::unordered_set<std::string_view> seen;
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!seen.insert(list.path(i)).second) pick = i;
  return pick;
}

}  // namespace

// Scales the capped tokens of the changed fragments, then holds the result between the minimum and
// the maximum. Changed fragments of 400 and 5000 tokens count as 400 + 1500 = 1900, times 3 is
// 5700, which is raised to 8000; from 16000 counted tokens on, the result stays at 48000.
std::uint32_t default_budget(const std::vector<Fragment>& fragments, const FragmentIdSet& changed_ids) {
  const auto& p = SELECTION_RUN_PARAMS;
  double sum = 0;
  for (const auto& f : fragments)
    if (changed_ids.count(f.id)) sum += std::min<std::uint32_t>(f.token_count, p.core_fragment_token_cap);
  // Clamped while still a double, because converting a value outside the integer's range is
  // undefined behaviour.
  double x = std::clamp(sum * p.default_budget_scale, 0.0, 4294967295.0);
  std::uint64_t xi = static_cast<std::uint64_t>(x);
  std::uint32_t b = static_cast<std::uint32_t>(std::min<std::uint64_t>(xi, p.default_budget_max));
  if (xi < p.default_budget_min) b = p.default_budget_min;
  return b;
}

// The sum is made in 64 bits and capped at the 32-bit maximum instead of wrapping round to a small
// reserve. A header text of 50 tokens with 10 paths gives 50 + 40 + 24 = 114.
std::uint32_t header_reserve(std::string_view header_text, std::size_t changed_paths) {
  const auto& p = SELECTION_RUN_PARAMS;
  std::uint64_t n = static_cast<std::uint64_t>(estimate_tokens(header_text)) +
                    std::uint64_t{p.header_tokens_per_path} * changed_paths + p.header_fixed_tokens;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFull));
}

MessageReserve reserve_for_messages(std::uint32_t budget, const std::vector<std::string>& commit_messages,
                                    std::optional<std::string_view> commit_message, std::uint32_t header_overhead,
                                    std::size_t changed_files) {
  // One entry per commit message, even when its first line is blank, because the widening loop
  // below pairs subjects and messages by index.
  std::vector<std::string> subjects;
  std::uint64_t total = 0;
  for (const auto& m : commit_messages) {
    std::string_view first = std::string_view(m).substr(0, m.find('\n'));
    // The cut at the newline leaves the carriage return of a CRLF line behind.
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    subjects.emplace_back(trim_unicode_white_space(first));
    total += estimate_tokens(subjects.back()) + 1;
  }
  std::uint64_t cap = budget / 10;
  // Widening stops at the first message that does not fit, even if a later one would, so whole
  // messages favour the front of the list. With a budget of 8000 the cap is 800: from 60 tokens of
  // subjects, an extra 500 gives 560 and is taken, and a further 300 would give 860 and ends the
  // loop.
  for (std::size_t i = 0; i < commit_messages.size(); ++i) {
    std::string trimmed(trim_unicode_white_space(commit_messages[i]));
    // A message that is only its subject costs nothing more and must not end the widening.
    if (trimmed == subjects[i]) continue;
    std::int64_t d = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(estimate_tokens(commit_messages[i])) - estimate_tokens(subjects[i]));
    if (total + static_cast<std::uint64_t>(d) > cap) break;
    total += static_cast<std::uint64_t>(d);
    subjects[i] = trimmed;
  }
  std::string joined;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (i) joined += "\n";
    joined += subjects[i];
  }
  // The joined text is measured anew, as the running total above only serves the cap. Just the
  // part that exceeds commit_message is charged: 300 tokens against 100, a header of 114 and 5
  // files reserve 200 + 114 + 40 = 354, so 8000 leaves 7646. Signed arithmetic lets both
  // differences drop below zero before they are raised to 0.
  std::int64_t m = estimate_tokens(joined);
  std::int64_t c = commit_message ? estimate_tokens(*commit_message) : 0;
  std::int64_t reserve =
      std::max<std::int64_t>(0, m - c) + header_overhead + 8 * static_cast<std::int64_t>(changed_files);
  MessageReserve out;
  out.fragment_budget =
      static_cast<std::uint32_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(budget) - reserve));
  out.messages = std::move(subjects);
  return out;
}

std::uint64_t budget_left(std::uint32_t fragment_budget, const std::vector<Fragment>& fragments) {
  // Compared before subtracting, since a selection above the budget would otherwise wrap to a huge
  // remainder.
  std::uint64_t used = token_sum(fragments);
  return used >= fragment_budget ? 0 : fragment_budget - used;
}

std::uint64_t ensure_changed(const SelectionInputs& in, const std::vector<std::string>& changed_files,
                             const FragmentIdSet& core_ids, ChangedFileReader read, std::vector<Fragment>& selected,
                             std::uint64_t remaining) {
  static const std::vector<Fragment> kNoFragments;
  static const FragmentIdSet kNoIds;
  static const ExcerptMap kNoExcerpts;
  const auto& fragments = in.fragments != nullptr ? *in.fragments : kNoFragments;
  const auto& changed_ids = in.changed_ids != nullptr ? *in.changed_ids : kNoIds;
  const auto& excerpts = in.excerpts != nullptr ? *in.excerpts : kNoExcerpts;
  auto phase_start = std::chrono::steady_clock::now();

  StringSet selected_paths;
  for (const auto& f : selected) selected_paths.insert(f.id.path());
  std::vector<std::string> missing;
  for (const auto& p : changed_files)
    if (!selected_paths.count(p)) missing.push_back(p);
  // The order decides who gets the tokens when they run short: files are served by path, not in
  // change-listing order.
  std::stable_sort(missing.begin(), missing.end(), budget_component_less);
  // The groups point into the input fragments and excerpts, not into selected, whose elements may
  // move when it grows.
  StringMap<std::vector<const Fragment*>> groups;
  StringSet missing_set(missing.begin(), missing.end());
  for (const auto& f : fragments)
    if (missing_set.count(f.id.path())) groups[f.id.path()].push_back(&f);
  for (const auto& [id, f] : excerpts)
    if (missing_set.count(f.id.path())) groups[f.id.path()].push_back(&f);
  FragmentIdSet taken;
  for (const auto& f : selected) taken.insert(f.id);
  IntervalIndex index;
  for (const auto& f : selected) insert_fragment_id(index, f.id);
  // Candidates are held and ordered by reference, by keys worked out once each:
  // a changed file of many fragments was copied and looked up in the id sets
  // on every comparison.
  struct Ranked {
    int key;
    std::uint32_t tokens;
    const Fragment* f;
  };
  std::vector<Ranked> ranked;
  for (const std::string& path : missing) {
    std::optional<Fragment> whole;
    const std::vector<const Fragment*>* group = nullptr;
    // The file is read only when it has neither a fragment nor an excerpt, so the reader is not
    // called for files already cut up.
    if (auto g = groups.find(path); g != groups.end() && !g->second.empty()) {
      group = &g->second;
    } else if (!(whole = whole_file_candidate(in.root, path, read))) {
      continue;
    }
    // Changed fragments rank first, then excerpts and core fragments, then the rest; within a rank
    // the smaller goes first, and equal ones keep fragments before excerpts.
    auto key = [&](const Fragment& f) {
      if (changed_ids.count(f.id)) return 0;
      if (f.kind == FragmentKind::Excerpt || core_ids.count(f.id)) return 1;
      return 2;
    };
    ranked.clear();
    if (group != nullptr) {
      ranked.reserve(group->size());
      for (const Fragment* f : *group) ranked.push_back({key(*f), f->token_count, f});
    } else {
      ranked.push_back({key(*whole), whole->token_count, &*whole});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.key != b.key) return a.key < b.key;
      return a.tokens < b.tokens;
    });
    const Fragment* pick = nullptr;
    // Takes the first candidate that fits, so rank gives way to size. With 500 tokens left,
    // changed fragments of 600 and 700 are passed over for an excerpt of 200.
    for (const Ranked& r : ranked) {
      const Fragment& f = *r.f;
      if (f.token_count == 0 || f.token_count > remaining) continue;
      if (!taken.empty() && taken.count(f.id)) continue;
      pick = &f;
      break;
    }
    if (!pick) continue;
    if (overlaps(index, pick->id.path(), pick->id.start_line(), pick->id.end_line())) continue;
    remaining = remaining > pick->token_count ? remaining - pick->token_count : 0;
    taken.insert(pick->id);
    insert_fragment_id(index, pick->id);
    // Must copy: pick may point into whole, which ends with this round of the loop.
    selected.push_back(*pick);
  }
  // Released before the trace line, so that the time it takes to close what the reader holds
  // counts towards this phase.
  read = nullptr;
  if (selection_trace_enabled()) trace_selection_phase("ensure_changed", phase_start);
  return remaining;
}

// The reader is moved on to ensure_changed and not copied; a copy kept here would hold its
// resources open after that phase had released its own.
BudgetedSelection select_within_budget(const BudgetedInputs& in, ChangedFileReader read) {
  static const std::vector<std::string> kNoTexts;
  static const std::vector<Fragment> kNoFragments;
  static const FragmentIdSet kNoIds;
  const auto& fragments = in.selection.fragments != nullptr ? *in.selection.fragments : kNoFragments;
  const auto& changed_files = in.changed_files != nullptr ? *in.changed_files : kNoTexts;
  BudgetedSelection sel;
  sel.budget_tokens = in.budget ? *in.budget
                                : default_budget(fragments, in.selection.changed_ids != nullptr
                                                                ? *in.selection.changed_ids
                                                                : kNoIds);
  MessageReserve reserve =
      reserve_for_messages(sel.budget_tokens, in.commit_messages != nullptr ? *in.commit_messages : kNoTexts,
                           in.commit_message, in.header_overhead, changed_files.size());
  sel.fragment_budget = reserve.fragment_budget;
  sel.commit_messages = std::move(reserve.messages);

  // A copy, because the caller's budget field is replaced by the fragment budget.
  SelectionInputs si = in.selection;
  si.budget = sel.fragment_budget;
  // Past the deadline the selection does not begin: the changed files still
  // get their one fragment each, and the run is partial for the deadline, not
  // for the budget.
  const bool going = governor_checkpoint(0, 1, 0);
  // Assigns only the base part, which keeps the budget numbers and messages already stored in sel.
  if (going) static_cast<SelectionOutcome&>(sel) = run_selection(si);

  (void)ensure_changed(si, changed_files, sel.core_ids, std::move(read), sel.fragments,
                       budget_left(sel.fragment_budget, sel.fragments));
  // Runs after ensure_changed so that excerpts it added are marked as core too.
  for (const auto& f : sel.fragments)
    if (f.kind == FragmentKind::Excerpt) sel.core_ids.insert(f.id);
  if (!going) return sel;

  // A changed file that has fragments but none selected means the budget left evidence out.
  if (!fragments.empty()) {
    // Only files with an entry in fragments count here; a changed file that had none and stayed
    // out does not blame the budget. One such miss is enough.
    StringSet all_paths, chosen;
    for (const auto& f : fragments) all_paths.insert(f.id.path());
    for (const auto& f : sel.fragments) chosen.insert(f.id.path());
    for (const auto& p : changed_files) {
      if (all_paths.count(p) && !chosen.count(p)) {
        sel.limit_reasons = {LimitReason::EvidenceBudgetExceeded};
        break;
      }
    }
  }
  return sel;
}

std::uint64_t next_up_count(std::span<const Fragment* const> overflow, std::uint64_t remaining,
                            std::uint32_t fragment_budget) {
  if (overflow.empty()) return 0;
  std::uint64_t smallest = UINT64_MAX;
  for (const auto* f : overflow) smallest = std::min<std::uint64_t>(smallest, f->token_count);
  // If even one left-out fragment still fits, the budget is not what kept it out, and the answer
  // is 0.
  if (remaining >= smallest) return 0;
  std::uint64_t next_up = 0;
  // With 100 tokens left of 8000 the allowance is 2100: fragments of 900 and 1000 leave 200, the
  // next of 400 does not fit, and the count is 2. Stopping there keeps the count a run from the
  // front of the list.
  std::uint64_t allowance = remaining + fragment_budget / 4;
  for (const auto* f : overflow) {
    if (f->token_count > allowance) break;
    allowance -= f->token_count;
    ++next_up;
  }
  return next_up;
}

// Works in rounds: the excess is paid off with the items' own token counts, then the whole
// document is measured again, as those counts need not add up to its total. Each further round has
// removed at least one item, so the loop ends.
void trim_to_budget(std::uint32_t budget, TrimmableList& list) {
  if (budget == 0) return;
  for (;;) {
    std::uint32_t tokens = list.document_tokens();
    if (tokens <= budget) return;
    std::uint64_t excess = tokens - budget;
    std::size_t removed = 0;
    while (excess > 0) {
      std::optional<std::size_t> pick = budget_droppable_item(list);
      if (!pick) break;
      // Read before the erase, after which the same index names another item or none.
      std::uint32_t item_tokens = list.item_tokens(*pick);
      list.erase(*pick);
      ++removed;
      // At 1200 tokens against 1000, dropping items of 150 and 90 brings the excess from 200 to 50
      // to 0, which ends the round.
      excess = excess > item_tokens ? excess - item_tokens : 0;
    }
    if (removed == 0) return;
    list.dropped(removed);
  }
}

}  // namespace vornask
