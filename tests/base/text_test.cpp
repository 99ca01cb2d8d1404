#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornask {
namespace {

TEST(Utf8Head, CutsOnCharacterBoundary) {
  std::string text = "ab\xC3\xA9";  // a, b, e-acute (2 bytes)
  EXPECT_EQ(utf8_head(text, 3), "ab");
  EXPECT_EQ(utf8_head(text, 4), text);
  EXPECT_EQ(utf8_head(text, 10), text);
}

TEST(CodePoints, StepOverWellFormedAndIllFormedSequences) {
  struct Case {
    std::string text;
    std::vector<int> code_points;  // negative: ill-formed
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {"a\xC3\xA9", {'a', 0xE9}, {1, 3}},
      {"\xF0\x9F\x98\x80x", {0x1F600, 'x'}, {4, 5}},
      // A truncated three-byte sequence is one ill-formed step (its maximal
      // subpart), a lone continuation byte another.
      {"\xE2\x80z\x80", {-1, 'z', -1}, {2, 3, 4}},
      // Surrogates and overlongs are ill-formed.
      {"\xED\xA0\x80", {-1, -1, -1}, {1, 2, 3}},
      {"\xC0\xAF", {-1, -1}, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < c.text.size();) {
      UChar32 cp = next_code_point(c.text, i);
      got.push_back(cp < 0 ? -1 : cp);
      ends.push_back(i);
    }
    EXPECT_EQ(got, c.code_points) << c.text;
    EXPECT_EQ(ends, c.ends) << c.text;
    // Walking back visits the same boundaries.
    std::vector<std::size_t> starts;
    for (std::size_t i = c.text.size(); i > 0;) {
      prev_code_point(c.text, i);
      starts.insert(starts.begin(), i);
    }
    std::vector<std::size_t> want_starts = {0};
    want_starts.insert(want_starts.end(), c.ends.begin(), c.ends.end() - 1);
    EXPECT_EQ(starts, want_starts) << c.text;
  }
  std::size_t i = 0;
  EXPECT_EQ(next_code_point_or_replacement("\xFFx", i), 0xFFFD);
  EXPECT_EQ(i, 1u);
}

TEST(UnicodeWhiteSpace, AsciiBytesAreTheUnicodeProperty) {
  // Of ASCII only tab to carriage return and space are white space; the
  // separators 0x1C-0x1F and NUL, which other definitions count, are not.
  for (int c = 0; c < 0x80; ++c) {
    const bool white = c == ' ' || (c >= 0x09 && c <= 0x0D);
    const std::string b(1, static_cast<char>(c));
    EXPECT_EQ(is_unicode_white_space(static_cast<char32_t>(c)), white) << c;
    EXPECT_EQ(trim_unicode_white_space_front(b + "x"), white ? "x" : b + "x") << c;
    EXPECT_EQ(trim_unicode_white_space_back("x" + b), white ? "x" : "x" + b) << c;
  }
  // ASCII and wider white space mixed on either side.
  EXPECT_EQ(trim_unicode_white_space("\t\xC2\xA0 \vx y\f\xE3\x80\x80\r\n"), "x y");
}

TEST(UnicodeWhiteSpace, TrimSplitAndMeasure) {
  const std::string nbsp = "\xC2\xA0", em = "\xE2\x80\x83", zwsp = "\xE2\x80\x8B";  // ZWSP is no white space
  EXPECT_EQ(trim_unicode_white_space(nbsp + " a b\t" + em), "a b");
  EXPECT_EQ(trim_unicode_white_space_front(em + "x "), "x ");
  EXPECT_EQ(trim_unicode_white_space_back(" x" + em), " x");
  EXPECT_EQ(trim_unicode_white_space(zwsp + "x"), zwsp + "x");
  // An ill-formed byte is never white space, even beside some.
  EXPECT_EQ(trim_unicode_white_space(" \xA0x\xC2 "), "\xA0x\xC2");
  EXPECT_EQ(leading_unicode_white_space(" " + em + "x"), 4u);
  EXPECT_EQ(unicode_white_space_at("a" + em, 1), 3u);
  EXPECT_EQ(unicode_white_space_at("a" + em, 0), 0u);
  EXPECT_EQ(unicode_white_space_at("a", 1), 0u);
  EXPECT_EQ(split_unicode_white_space(em + "one  two" + nbsp + "\xFF" + " "),
            (std::vector<std::string_view>{"one", "two", "\xFF"}));
  EXPECT_TRUE(split_unicode_white_space(" \t ").empty());
}

// Lower-casing goes eight bytes at a time: every byte value, at every place of
// a block and of the tail after it, must change as the byte-wise rule says,
// and its neighbours must not change with it.
TEST(AsciiLowercase, EveryByteAtEveryPlaceAsTheByteRuleSays) {
  const std::string filler = "aZ@[`{\x80\xda";
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text;
      for (std::size_t k = 0; k < 19; ++k) text += filler[k % filler.size()];
      text[at] = static_cast<char>(b);
      std::string expected = text;
      for (char& c : expected) c = ascii_lower(c);
      EXPECT_EQ(ascii_lowercase(text), expected) << "byte " << b << " at " << at;
    }
  }
}

}  // namespace
}  // namespace vornask
