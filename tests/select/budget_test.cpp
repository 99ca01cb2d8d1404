#include "select/budget.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "lang/tokens.hpp"
#include "run/resource.hpp"
#include "support/scoped_env.hpp"
#include "support/fragment_fixtures.hpp"

namespace vornask {
namespace {

using testing::frag;

std::vector<std::string> budget_ids_of(const std::vector<Fragment>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.id.display());
  return out;
}

TEST(DefaultBudget, ThreeTimesTheChangedTokensWithinItsBounds) {
  struct Case {
    std::vector<std::uint32_t> changed, other;
    std::uint32_t budget;
  };
  const std::vector<Case> cases = {
      {{}, {}, 8000},
      {{100}, {}, 8000},
      {{1500, 1500, 1500, 500}, {}, 15000},
      {{4000}, {}, 8000},  // one fragment counts 1500 at most
      {std::vector<std::uint32_t>(14, 1500), {}, 48000},
      {{}, {20000}, 8000},  // unchanged fragments do not count
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<Fragment> fragments;
    FragmentIdSet changed;
    std::uint32_t line = 1;
    for (auto t : cases[i].changed) {
      fragments.push_back(frag("c.py", line, line, t));
      changed.insert(fragments.back().id);
      ++line;
    }
    for (auto t : cases[i].other) {
      fragments.push_back(frag("o.py", line, line, t));
      ++line;
    }
    EXPECT_EQ(default_budget(fragments, changed), cases[i].budget) << "case " << i;
  }
}

TEST(MessageReserve, SubjectsAlwaysWholeMessagesWhileATenthOfTheBudgetLasts) {
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "word" + std::to_string(i) + " ";
  struct Case {
    std::uint32_t budget;
    std::vector<std::string> messages;
    std::optional<std::string> commit_message;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      // Widening stops at the first body that does not fit: the short third
      // body after it keeps its subject too.
      {1000,
       {"fix parser\n\nshort body", "add cache\n\n" + long_body, "tidy\n\nok"},
       std::nullopt,
       {"fix parser\n\nshort body", "add cache", "tidy"}},
      // Subjects stay even when they alone exceed the cap; a CR ends the line.
      {20, {"subject line here\r\nbody text"}, std::nullopt, {"subject line here"}},
      {1000, {"  \n\n", "one"}, std::nullopt, {"", "one"}},
      {1000, {"one", "two"}, std::string("one\ntwo"), {"one", "two"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    MessageReserve r = reserve_for_messages(c.budget, c.messages, c.commit_message, 30, 0);
    EXPECT_EQ(r.messages, c.shown) << "case " << i;
    std::string joined;
    for (std::size_t k = 0; k < c.shown.size(); ++k) joined += (k ? "\n" : "") + c.shown[k];
    std::int64_t m = estimate_tokens(joined), own = c.commit_message ? estimate_tokens(*c.commit_message) : 0;
    std::int64_t reserve = std::max<std::int64_t>(0, m - own) + 30;
    EXPECT_EQ(r.fragment_budget, static_cast<std::uint32_t>(std::max<std::int64_t>(0, c.budget - reserve)))
        << "case " << i;
  }
  // A message equal to the shown list costs nothing beyond the header and
  // the changed files; a budget below that leaves no fragment budget at all.
  const std::vector<std::string> two{"one", "two"};
  EXPECT_EQ(reserve_for_messages(1000, two, "one\ntwo", 30, 1).fragment_budget, 1000u - 30u - 8u);
  EXPECT_EQ(reserve_for_messages(20, two, "one\ntwo", 30, 1).fragment_budget, 0u);
  EXPECT_EQ(header_reserve("", 3), 24u + 3u * 4u);
}

// Past the deadline the selection does not begin: each changed file gets its
// one fragment, nothing else is chosen, and the run is partial for the
// deadline alone, not for a budget that left a file out.
TEST(SelectWithinBudget, PastTheDeadlineOnlyTheChangedFilesAreShown) {
  const auto a = frag("a.py", 1, 10, 100);
  const auto b = frag("b.py", 1, 10, 100);
  std::vector<Fragment> fragments{a, b};
  // b.py's fragment is changed but its file is not listed: only the
  // selection places it.
  FragmentIdSet changed{a.id, b.id};
  ScoreMap relevance{{a.id, 1.0}, {b.id, 0.5}};
  const std::vector<std::string> changed_files{"a.py", "d.py"};
  for (const char* expired : std::initializer_list<const char*>{"1", nullptr}) {
    testing::ScopedEnv env{{"VORNASK_TEST_DEADLINE_EXPIRED", expired}, {"VORNASK_TEST_DEADLINE_AFTER_POLLS", nullptr}};
    auto g = governor_from_env(300);
    GovernorScope scope(g);
    BudgetedInputs in;
    in.selection.fragments = &fragments;
    in.selection.candidates = &fragments;
    in.selection.changed_ids = &changed;
    in.selection.relevance = &relevance;
    in.budget = 2000;
    in.changed_files = &changed_files;
    BudgetedSelection sel = select_within_budget(in, [](const std::string&) -> std::optional<std::string> {
      return "def d():\n    return 1\n";
    });
    EXPECT_EQ(sel.budget_tokens, 2000u);
    EXPECT_TRUE(sel.limit_reasons.empty());
    std::vector<std::string> ids = budget_ids_of(sel.fragments);
    std::sort(ids.begin(), ids.end());
    if (expired) {
      EXPECT_EQ(ids, (std::vector<std::string>{"a.py:1-10", "d.py:1-2"}));
      EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
    } else {
      EXPECT_EQ(ids, (std::vector<std::string>{"a.py:1-10", "b.py:1-10", "d.py:1-2"}));
      EXPECT_TRUE(g->reasons().empty());
    }
  }
}

TEST(EnsureChanged, OneFragmentPerMissedFileInItsCandidateOrder) {
  const auto held = frag("a.py", 1, 10, 100);
  const auto b_plain = frag("b.py", 1, 5, 30);
  const auto b_changed = frag("b.py", 10, 20, 50);
  const auto c_plain = frag("c.py", 1, 40, 10);
  const auto c_excerpt = frag("c.py", 1, 3, 20, FragmentKind::Excerpt);
  const auto c_changed = frag("c.py", 50, 60, 900);  // changed, but above what is left
  const auto h_first = frag("h.py", 1, 10, 10);
  const auto h_overlapping = frag("h.py", 5, 15, 20);
  const auto big = frag("f.py", 1, 2, 5000);
  std::vector<Fragment> fragments{held, b_plain, b_changed, c_plain, c_changed, h_first, h_overlapping, big};
  FragmentIdSet changed{b_changed.id, c_changed.id};
  ExcerptMap excerpts{{c_changed.id, c_excerpt}};
  SelectionInputs in;
  in.fragments = &fragments;
  in.changed_ids = &changed;
  in.excerpts = &excerpts;

  const std::map<std::string, std::string> files{{"d.py", "def d():\n    return 1\n"}, {"w.py", " \n\t\n"}};
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  ChangedFileReader read = [&files, alive](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  alive.reset();

  // h.py is listed twice: its second turn skips the fragment it already got
  // and stops at the next, which overlaps it. e.py cannot be read, w.py is blank.
  const std::vector<std::string> changed_files{"a.py", "h.py", "b.py", "c.py", "d.py", "e.py", "f.py", "h.py", "w.py"};
  std::vector<Fragment> selected{held};
  std::uint64_t left = ensure_changed(in, changed_files, {}, std::move(read), selected, 600);

  const std::string d_text = files.at("d.py");
  EXPECT_EQ(budget_ids_of(selected), (std::vector<std::string>{"a.py:1-10", "b.py:10-20", "c.py:1-3", "d.py:1-2", "h.py:1-10"}));
  const Fragment& whole = selected[3];
  EXPECT_EQ(whole.kind, FragmentKind::Chunk);
  EXPECT_EQ(*whole.content, d_text);
  EXPECT_EQ(whole.token_count, estimate_tokens(d_text) + 40);
  EXPECT_EQ(left, 600u - 50u - 20u - whole.token_count - 10u);
  // The reader, and whatever it holds open, is gone when the phase ends.
  EXPECT_TRUE(watch.expired());
}

TEST(EnsureChanged, MissedFilesTakeTheBudgetInComponentOrder) {
  // Byte order would put "a-b/x.py" first ('-' sorts before '/').
  const auto nested = frag("a/b.py", 1, 2, 60);
  const auto dashed = frag("a-b/x.py", 1, 2, 60);
  std::vector<Fragment> fragments{dashed, nested};
  SelectionInputs in;
  in.fragments = &fragments;
  std::vector<Fragment> selected;
  std::uint64_t left = ensure_changed(in, {"a-b/x.py", "a/b.py"}, {}, nullptr, selected, 100);
  EXPECT_EQ(budget_ids_of(selected), (std::vector<std::string>{"a/b.py:1-2"}));
  EXPECT_EQ(left, 40u);
}

}  // namespace
}  // namespace vornask
