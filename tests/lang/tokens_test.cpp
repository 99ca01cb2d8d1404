#include "lang/tokens.hpp"

#include "lang/rank_table.hpp"

#include "base/types.hpp"
#include "run/resource.hpp"
#include "support/governor_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" const char vornask_o200k_ranks_begin[];
extern "C" const char vornask_o200k_ranks_end[];

namespace vornask {
namespace {

std::string_view embedded_blob() {
  return {vornask_o200k_ranks_begin, static_cast<std::size_t>(vornask_o200k_ranks_end - vornask_o200k_ranks_begin)};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts taken from the reference JavaScript tokenizer of the encoding.
TEST(TokensTest, CountsMatchReferenceValues) {
  struct Case {
    std::string text;
    std::uint32_t tokens;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"hello world", 2},
      {"Hello, world! <|endoftext|>", 11},
      {"<|endoftext|>", 7},  // spelled special tokens are plain text
      {"    def foo(self):\n        return 1\r\n", 10},
      {"1234567890", 4},
      {"12345678901234", 5},
      {"\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\xe4\xb8\x96\xe7\x95\x8c", 2},
      {"Ünïcödé façade", 6},
      {"don't YOU'LL", 4},
      {"\r\n\r\n  \r\n", 2},
      {"\t\t\tif (x) {\n\t\t\t\treturn;\n\t\t\t}\n", 12},
      // NBSP and BOM are white space to the pattern, NEL is not.
      {"x\xc2\xa0\xc2\xa0y\xef\xbb\xbf\xef\xbb\xbfz\xc2\x85\xc2\x85w", 12},
      {std::string(100, ' ') + "x", 3},
      {std::string(1000, ' ') + "x", 10},
      // Long pieces take the heap-based merge.
      {std::string(5000, 'a'), 625},
      {repeat("ab", 3000), 1500},
      {repeat("\xe3\x81\x82", 3000), 3000},
  };
  for (const auto& c : cases) {
    auto n = count_o200k_tokens(c.text);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, c.tokens) << "text: " << c.text.substr(0, 40);
  }
}

// The byte scan that cuts ASCII must cut exactly where the split pattern
// does, and hand every decision that involves a longer UTF-8 sequence (a
// letter, digit or space beyond ASCII, a broken byte) back to the pattern.
TEST(TokensTest, ByteScanCutsWhereThePatternCuts) {
  auto tokenizer = BpeTokenizer::build(embedded_blob());
  ASSERT_TRUE(tokenizer);
  // The first text cut otherwise, if any.
  std::optional<std::string> differs;
  auto expect_same = [&](const std::string& text) {
    if (!differs && tokenizer->piece_ends(text) != tokenizer->piece_ends(text, true)) differs = text;
  };
  const std::vector<std::string> tricky = {
      "don't DON'T we'Re they'VE I'm she'D it'lL ma'am o'clock 'tis rock'n'roll",
      "AB's ABc'S Ab'x a'r a're a'v a'l a'll x' '",
      "CamelCase HTTPServer XMLHttpRequest iOS eBay __init__ _x __ x_y",
      "1 12 123 1234 12345 1.5e-10 0x7fff_ffff a1b2 1a 007",
      "a  b   c \t d\t\te \n f  \n  g\r\n\r\n  h \v\f i   ",
      "   \n   x", "\n\n\n", "\r\r\n\n", "  ", " ", "\t", "x ", "x  ", "x \n", " \n ",
      "(foo) ((bar)) [baz]; {q}: \"s\" 'c' `t` <a href=\"/x/y\">//z</a>",
      "// comment\n/* block */\n# hash\n-- dash\n;; semi\n<!-- html -->\n",
      "path/to/file.py ./x ../y /z/ //w/\n/\n//\r\n/ /",
      " !x !!x  ,y .\nz +=1 -> => :: ... ---\n",
      std::string("nul\0byte\x01\x02\x7f del", 15),  // the NUL inside, not the one after
      "x\xc3\xa9t\xc3\xa9 caf\xc3\xa9 na\xc3\xafve \xc3\x89t\xc3\xa9",  // letters beyond ASCII
      "12\xd9\xa3\xd9\xa4 1\xd9\xa3 123\xd9\xa3",                        // digits beyond ASCII
      "a\xc2\xa0\xc2\xa0" "b \xc2\xa0\n\xc2\xa0 c\xe2\x80\x83\n",       // spaces beyond ASCII
      "(\xe2\x80\x94) x\xe2\x80\x94y \xe2\x80\x9cq\xe2\x80\x9d",        // punctuation beyond ASCII
      "ab\xff cd \xff\xfe ef\xc3 g'\xc3\xa9",                          // broken UTF-8
  };
  for (const auto& t : tricky) expect_same(t);
  // Every short string over bytes that stand for each class, and longer
  // ones drawn from them.
  const std::vector<std::string> parts = {"a", "Z", "r", "e", "l", "s", "1", " ", "\t", "\n", "\r", "\v",
                                          "'", "/", "(", "\xc3\xa9", "\xc2\xa0", "\xd9\xa3", "\xff"};
  std::string text;
  auto all_of_length = [&](auto&& self, int left) -> void {
    if (left == 0 || differs) {
      expect_same(text);
      return;
    }
    for (const auto& p : parts) {
      const std::size_t size = text.size();
      text += p;
      self(self, left - 1);
      text.resize(size);
    }
  };
  for (int len = 1; len <= 4; ++len) all_of_length(all_of_length, len);
  std::uint64_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    text.clear();
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    const int len = 5 + static_cast<int>((seed >> 33) % 20);
    for (int k = 0; k < len; ++k) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      text += parts[(seed >> 33) % parts.size()];
    }
    expect_same(text);
  }
  EXPECT_FALSE(differs) << "cut otherwise: \"" << differs.value_or("") << "\"";
}

TEST(TokensTest, InvalidUtf8IsCountedNotRejected) {
  std::string text = "valid \xff\xfe bytes \xc3 end";
  auto n = count_o200k_tokens(text);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 4u);
  EXPECT_LE(*n, text.size());
  auto only_bad = count_o200k_tokens(std::string(300, '\xff'));
  ASSERT_TRUE(only_bad);
  EXPECT_GT(*only_bad, 0u);
}

TEST(TokensTest, SameCountsFromManyThreads) {
  std::string text = repeat("int main(int argc, char** argv) { return argc > 1 ? 0 : 1; }\n", 200);
  const std::uint32_t want = *count_o200k_tokens(text);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (count_o200k_tokens(text).value_or(0) != want) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A rank table of every byte and the given merges, ranked in order after them.
std::string small_blob(const std::vector<std::string>& merges) {
  std::string blob;
  auto add = [&](std::uint32_t rank, std::string_view bytes) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>(rank >> (8 * i) & 0xFF));
    blob.push_back(static_cast<char>(bytes.size()));
    blob.append(bytes);
  };
  for (std::uint32_t b = 0; b < 256; ++b) add(b, std::string(1, static_cast<char>(b)));
  for (std::size_t i = 0; i < merges.size(); ++i) add(256 + static_cast<std::uint32_t>(i), merges[i]);
  return blob;
}

// Counts of pieces already seen are kept per thread; they must never answer
// for another table, also not for one built later in the same place, and a
// piece whose slot was taken since is counted as before.
TEST(TokensTest, RepeatedPiecesAreCountedByTheirOwnTable) {
  const std::string with_merges = small_blob({"ab", "abc", " a"});
  const std::string bytes_only = small_blob({});
  // Pieces "abcd", " abcd", " abcd": ab then abc leave abc|d; the space
  // keeps apart, as "ab" outranks " a": " "|abc|d.
  const std::string text = "abcd abcd abcd";
  auto merged = BpeTokenizer::build(with_merges);
  auto plain = BpeTokenizer::build(bytes_only);
  ASSERT_TRUE(merged && plain);
  EXPECT_EQ(merged->count(text), 8u);
  EXPECT_EQ(plain->count(text), 14u);
  EXPECT_EQ(merged->count(text), 8u);
  merged = std::unexpected(std::string("gone"));
  plain = std::unexpected(std::string("gone"));
  for (int round = 0; round < 4; ++round) {
    auto again = BpeTokenizer::build(round % 2 ? with_merges : bytes_only);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->count(text), round % 2 ? 8u : 14u) << "round " << round;
  }

  // Pieces of one length that differ in one byte: each keeps its own count
  // among the others, the count it has when nothing else was seen (counting
  // with another table in between starts the memo afresh).
  std::vector<std::string> pieces;
  for (const std::string word : {"internationalizations", "xqjvkwzpmfgbhydlrtc"})
    for (std::size_t length = 3; length <= 18; ++length)
      for (std::size_t at = 0; at < length; ++at) {
        pieces.push_back(word.substr(0, length));
        pieces.back()[at] = pieces.back()[at] == 'e' ? 'o' : 'e';
      }
  auto other = BpeTokenizer::build(with_merges);
  ASSERT_TRUE(other);
  std::vector<std::uint32_t> alone;
  for (const auto& piece : pieces) {
    other->count("x");
    alone.push_back(count_o200k_tokens(piece).value_or(0));
  }
  for (const auto& piece : pieces) ASSERT_TRUE(count_o200k_tokens(piece));
  for (std::size_t i = 0; i < pieces.size(); ++i)
    EXPECT_EQ(count_o200k_tokens(pieces[i]).value_or(0), alone[i]) << pieces[i];

  const std::string code = "    def foo(self):\n        return 1\r\n";
  ASSERT_EQ(count_o200k_tokens(code).value_or(0), 10u);
  std::string flood;
  for (int i = 0; i < 100000; ++i) flood += " w" + std::to_string(i * 7919) + "x";
  ASSERT_TRUE(count_o200k_tokens(flood));
  EXPECT_EQ(count_o200k_tokens(code).value_or(0), 10u);
}

TEST(TokensTest, BrokenTablesFailToBuild) {
  std::string_view blob = embedded_blob();
  EXPECT_TRUE(BpeTokenizer::build(blob));
  auto truncated = BpeTokenizer::build(blob.substr(0, blob.size() - 3));
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().find("truncated"), std::string::npos);
  EXPECT_FALSE(BpeTokenizer::build(""));
  // Without every single byte some text could not be encoded at all.
  auto partial = BpeTokenizer::build(blob.substr(0, 5 + 1));
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().find("has no rank"), std::string::npos);
}

// The module carries the probe table the build made of its ranks; a table
// that went stale or was written wrong would still answer, only wrongly.
TEST(TokensTest, BuiltInTableIsTheOneItsRanksMake) {
  auto made = build_rank_table(embedded_blob());
  ASSERT_TRUE(made) << made.error();
  auto carried = embedded_rank_table(embedded_blob().size());
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->max_len, made->max_len);
  EXPECT_TRUE(std::ranges::equal(carried->pair_ranks, made->pair_ranks));
  EXPECT_TRUE(std::ranges::equal(carried->slots, made->slots));
  EXPECT_FALSE(embedded_rank_table(embedded_blob().size() - 1));

  // A copy of the ranks elsewhere gets a table made at run time, which
  // counts as the carried one does.
  const std::string copy(embedded_blob());
  auto own = BpeTokenizer::build(copy);
  ASSERT_TRUE(own) << own.error();
  for (const std::string text : {"hello world", "    def foo(self):\n        return 1\r\n",
                                 "über ünïcode 日本語 ٱلْعَرَبِيَّة 🙂🙃", "x = [i**2 for i in range(10)]  # squares",
                                 "supercalifragilisticexpialidocious antidisestablishmentarianism"})
    EXPECT_EQ(own->count(text), count_o200k_tokens(text).value_or(0)) << text;
}

TEST(TokensTest, UnloadableTablesFallBackToBytes) {
  if (std::getenv("VORNASK_TOKEN_SAFETY_FACTOR")) GTEST_SKIP() << "factor set in the environment";
  const TokenizerOutcome broken = BpeTokenizer::build("\x01\x02");
  ASSERT_FALSE(broken);
  auto count = count_tokens_with(broken, "hello");
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().display().starts_with("failed to load o200k_base BPE tables: ")) << count.error().display();
  EXPECT_EQ(estimate_tokens_with(broken, ""), 0u);
  EXPECT_EQ(estimate_tokens_with(broken, "abc"), 1u);
  EXPECT_EQ(estimate_tokens_with(broken, "abcdefgh"), 2u);
}

TEST(TokensTest, ByteFallbackAndSafetyFactor) {
  EXPECT_EQ(byte_fallback_tokens(0), 0u);
  EXPECT_EQ(byte_fallback_tokens(3), 1u);
  EXPECT_EQ(byte_fallback_tokens(8), 2u);
  EXPECT_EQ(byte_fallback_tokens(9), 2u);
  EXPECT_EQ(apply_token_safety_factor(10, 1.25), 13u);
  EXPECT_EQ(apply_token_safety_factor(10, 1.0), 10u);
  EXPECT_EQ(apply_token_safety_factor(0, 1.5), 0u);
  EXPECT_EQ(apply_token_safety_factor(4'000'000'000u, 2.0), 4294967295u);
  EXPECT_EQ(apply_token_safety_factor(std::uint64_t{1} << 40, 1.0), 4294967295u);
}

TEST(TokensTest, EstimateUsesTheExactCount) {
  if (std::getenv("VORNASK_TOKEN_SAFETY_FACTOR")) GTEST_SKIP() << "factor set in the environment";
  EXPECT_EQ(estimate_tokens("hello world"), 2u);
  EXPECT_EQ(estimate_tokens(""), 0u);
}

TEST(TokensTest, FragmentCountsAreFilledOnce) {
  if (std::getenv("VORNASK_TOKEN_SAFETY_FACTOR")) GTEST_SKIP() << "factor set in the environment";
  auto path = make_shared_str("a.py");
  auto frag = [&](std::string content, std::uint32_t count) {
    Fragment f{std::nullopt, FragmentId(path, 1, 1), make_shared_str(std::move(content)), {}, count,
               FragmentKind::Chunk};
    return f;
  };
  std::vector<Fragment> frags;
  frags.push_back(frag("", 0));
  frags.push_back(frag("hello world", 0));
  frags.push_back(frag("hello world", 7));  // counted during the parse: kept
  for (int i = 0; i < 500; ++i) frags.push_back(frag(repeat("x = 1\n", i), 0));
  count_fragment_tokens_par(frags);
  EXPECT_EQ(frags[0].token_count, 40u);
  EXPECT_EQ(frags[1].token_count, 42u);
  EXPECT_EQ(frags[2].token_count, 7u);
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(frags[3 + i].token_count, estimate_tokens(*frags[3 + i].content) + 40) << i;
}

TEST(TokensTest, LongTextOfAStoppedRunIsEstimatedPastThePoll) {
  if (std::getenv("VORNASK_TOKEN_SAFETY_FACTOR")) GTEST_SKIP() << "factor set in the environment";
  const std::string long_text = repeat("word ", 400000);  // 2 MB, one token per 5 bytes
  const std::string short_text = repeat("word ", 1000);
  const std::uint32_t exact = *count_o200k_tokens(long_text);
  GovernorHandle governor = testing::cancelled_governor();
  GovernorScope installed(governor);
  // A text shorter than one poll step is counted exactly, with no poll.
  EXPECT_EQ(estimate_tokens(short_text), *count_o200k_tokens(short_text));
  EXPECT_FALSE(governor->has_reason(LimitReason::Cancelled));
  // A long one stops at the first poll: the rest is estimated by its bytes.
  const std::uint32_t stopped = estimate_tokens(long_text);
  EXPECT_TRUE(governor->has_reason(LimitReason::Cancelled));
  EXPECT_GT(stopped, exact);
  EXPECT_LE(stopped, exact / 4 * 5 + 1);
  std::vector<Fragment> frags;
  frags.push_back(Fragment{std::nullopt, FragmentId(make_shared_str("a.py"), 1, 1), make_shared_str(long_text), {}, 0,
                           FragmentKind::Chunk});
  count_fragment_tokens_par(frags);
  EXPECT_EQ(frags[0].token_count, stopped + 40);
  // The count of the surface itself is never cut short.
  EXPECT_EQ(*count_o200k_tokens(long_text), exact);
}

}  // namespace
}  // namespace vornask
