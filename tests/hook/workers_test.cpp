/*
 * Runs review and search jobs on worker threads and checks what reaches the caller: the job's own
 * message, or a label when the job ran out of time or threw. The tests hand in a lambda and a
 * start time, then read the returned message with std::get. The rest feeds fixed inputs to
 * functions that word the scope sentence, pull symbol names out of search patterns, and find the
 * pattern and directory in a grep command line.
 */
#include "hook/workers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "hook/search.hpp"

namespace vornask {
namespace {

using namespace std::chrono_literals;

WorkerLabel label_of(const GateMessage& m) { return std::get<WorkerLabel>(m); }

TEST(HookWorkers, MessageTimeoutAndPanic) {
  auto start = HookClock::now();
  auto got = run_gate_worker([] { return GateMessage{GateReview{"t", "s", false}}; }, start);
  EXPECT_EQ(std::get<GateReview>(got).text, "t");

  // The wait ends at the budget counted from the call's start, not from the
  // worker's; the worker finishes later on its own.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Backdating the start by 150 ms leaves about 150 ms of the 300 ms budget, so a return in under
  // 300 ms shows that the time already spent was counted.
  start = HookClock::now() - 150ms;
  auto t0 = HookClock::now();
  // The worker outlives this call, so it holds the flag through its own shared_ptr copy; a
  // reference to a local could dangle if the test ended first.
  got = run_gate_worker(
      [finished] {
        std::this_thread::sleep_for(400ms);
        finished->store(true);
        return GateMessage{WorkerLabel{"empty"}};
      },
      start, 300ms);
  auto waited = HookClock::now() - t0;
  EXPECT_EQ(label_of(got), "timeout");
  EXPECT_LT(waited, 300ms);
  EXPECT_FALSE(finished->load());
  // The worker wakes about 400 ms after t0 and roughly 150 ms have passed, so a further 400 ms
  // leaves some 150 ms to spare.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(finished->load());

  got = run_gate_worker([]() -> GateMessage { throw std::runtime_error("boom"); }, HookClock::now());
  EXPECT_EQ(label_of(got), "error:panic");
  // A budget already spent still gives the worker no time at all.
  got = run_gate_worker([] { std::this_thread::sleep_for(50ms); return GateMessage{WorkerLabel{"x"}}; },
                        HookClock::now() - 1h);
  EXPECT_EQ(label_of(got), "timeout");
}

TEST(HookWorkers, WorkerStackHoldsAtLeastTwoMebibytes) {
  auto got = run_search_worker(
      [] {
        pthread_attr_t attr;
        std::size_t size = 0;
        // On failure size stays 0, which fails the comparison below rather than passing unnoticed.
        // After a success the attribute object must be destroyed, since glibc may allocate memory
        // for it.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
        }
        return SearchMessage{SearchReview{{{"size", std::to_string(size)}}, {}, false}};
      },
      HookClock::now());
  const auto size = std::stoull(std::get<SearchReview>(got).answers.at("size"));
  // The C library may hand out a larger stack it kept from an ended thread,
  // never a smaller one.
  EXPECT_GE(size, HOOK_WORKER_STACK_BYTES);
}

TEST(HookWorkers, ScopeSentences) {
  EXPECT_EQ(review_scope_sentence(LandedInvocation{LandingVerb::Push, 2}, true),
            "vornask reviewed the first ref this push moved; 2 other pushed ref(s) are not analysed.");
  EXPECT_EQ(review_scope_sentence(LandedInvocation{LandingVerb::CherryPick, 0}, true),
            "vornask reviewed what this cherry-pick recorded.");
  EXPECT_EQ(review_scope_sentence(PullRequestInvocation{}, false),
            "vornask reviewed the commits this pull request proposes.");
  EXPECT_EQ(review_scope_sentence(PullRequestInvocation{}, true), "vornask reviewed the pending change you just inspected.");
  EXPECT_EQ(review_scope_sentence(InspectInvocation{false, std::vector<std::string>{"a"}, 3}, true),
            "vornask reviewed the pending change this session and its subagents made, which you just inspected; 3 "
            "other changed file(s) were not edited in this session or by its subagents and are not analysed.");
  EXPECT_EQ(review_scope_sentence(InspectInvocation{false, std::vector<std::string>{"a"}, 0}, true),
            "vornask reviewed the pending change you just inspected.");
  // The name starts after the first "::", so "b::c.py::g (3-4)" gives "c.py::g". Entries without
  // "::" or without a trailing range in brackets are skipped.
  EXPECT_EQ(layout_only_symbol_names({"a.py::f (1-2)", "b::c.py::g (3-4)", "nosep (1-2)", "x.py::h", "y::k (9)"}),
            (std::set<std::string>{"c.py::g", "f", "k"}));
}

TEST(HookSearch, SymbolsFromPatterns) {
  // Keywords such as fn and def are dropped, while two plain words give nothing. A qualified name
  // such as obj.method yields its last part, repeated names are kept once, and ten alternatives
  // are cut to the first eight.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"foo\\|bar", {"foo", "bar"}},
      {"fn foo", {"foo"}},
      {"foo bar", {}},
      {"Foo::bar", {"bar"}},
      {"a.b.c", {}},
      {"obj.method", {"method"}},
      {"x", {}},
      {"9lives", {}},
      {"test_parse\\|tests\\|test", {}},
      {"def\\s+render\\(", {"render"}},
      {"foo\\.bar\\|foo\\|bar", {"bar", "foo"}},
      {"a1\\|b2\\|c3\\|d4\\|e5\\|f6\\|g7\\|h8\\|i9\\|j10", {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8"}},
      {"größe", {"größe"}},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(search_symbols(pattern), expected) << pattern;
}

// The Grep tool, rg and grep -E take "|" for the alternation; there "\|" is
// a literal bar and a bar in a bracket expression separates nothing.
TEST(HookSearch, ExtendedAlternation) {
  // A "]" right after "[" is an ordinary member, so "[]|]" closes at its second "]" and the bar
  // inside it separates nothing; of "x[]|]y|tail" only tail is left.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"filterFlags|resolveAddress", {"filterFlags", "resolveAddress"}},
      {"(def|fn) (load|save)\\(", {"load", "save"}},
      {"\\bparse\\b|render", {"parse", "render"}},
      {"foo\\|bar", {}},
      {"a[|]b|done", {"done"}},
      {"x[]|]y|tail", {"tail"}},
      {"|alone|", {"alone"}},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(search_symbols(pattern, true), expected) << pattern;
  EXPECT_EQ(search_symbols("filterFlags|resolveAddress", false), std::vector<std::string>{});
}

// A search command with its words, as the command walk records it.
ShellCommand search_words(std::string name, std::vector<std::string> args, bool extended_tool = false) {
  ShellCommand c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.extended_pattern = extended_tool;
  return c;
}

TEST(HookSearch, GrepSyntaxFromToolAndOptions) {
  // The last of -E and -F decides, options may be bundled as in -rnE, and in "-e -E" the second
  // word is the pattern that -e takes, not an option.
  const std::vector<std::pair<ShellCommand, bool>> cases = {
      {search_words("grep", {"-rn", "load|save"}), false},
      {search_words("grep", {"-rnE", "load|save", "src"}), true},
      {search_words("grep", {"-P", "load|save"}), true},
      {search_words("grep", {"--extended-regexp", "load|save"}), true},
      {search_words("grep", {"-e", "-E", "x"}), false},
      {search_words("grep", {"-Ee", "load|save"}), true},
      {search_words("git grep", {"-E", "load|save"}), true},
      {search_words("git grep", {"load\\|save"}), false},
      {search_words("grep", {"load|save"}, true), true},
      {search_words("grep", {"-F", "-E", "x"}), true},
      {search_words("grep", {"-E", "-F", "x"}), false},
  };
  for (const auto& [command, extended] : cases) {
    auto got = grep_search_pattern(command);
    ASSERT_TRUE(got) << command.args.back();
    EXPECT_EQ(got->extended, extended) << command.args.front();
  }
}

TEST(HookSearch, GrepWords) {
  struct Case {
    ShellCommand command;
    std::optional<std::string> pattern;
    std::optional<std::string> hint;
  };
  // Values of -A and -C are passed over instead of being read as the pattern, and -e wins over a
  // bare word. The path is joined to the command's directory, as app and src give "app/src"; a
  // path with a shell variable is left out, so only "d" remains.
  const std::vector<Case> cases = {
      {{"grep", {"-n", "-e", "render", "src"}, "app", false, false}, "render", "app/src"},
      {{"git grep", {"--", "render"}, std::nullopt, false, false}, "render", std::nullopt},
      {{"git grep", {"render", "HEAD", "--", "lib"}, std::nullopt, false, false}, "render", "lib"},
      {{"grep", {"-A", "3", "--regexp=load", "$DIR/x"}, "d", false, false}, "load", "d"},
      {{"grep", {"-rn"}, std::nullopt, false, false}, std::nullopt, std::nullopt},
      {{"grep", {"-C", "2", "a", "-e", "b"}, std::nullopt, false, false}, "b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = grep_search_pattern(c.command);
    ASSERT_EQ(got.has_value(), c.pattern.has_value());
    if (!got) continue;
    EXPECT_EQ(got->pattern, *c.pattern);
    EXPECT_EQ(got->dir_hint, c.hint);
  }
}

}  // namespace
}  // namespace vornask
