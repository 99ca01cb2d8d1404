#include "base/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/text.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

// Expected values from CPython 3.11's hash() of the same bytes under
// PYTHONHASHSEED=0 (SipHash-1-3, zero keys), taken as unsigned 64-bit.
TEST(FragmentIdHash, MatchesSipHash13Oracle) {
  struct Case {
    const char* path;
    std::uint32_t start, end;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"a.py", 7, 7, 1270987403445646155ULL},
      {"src/app.py", 10, 42, 7761275184699625460ULL},
      {"x", 1, 1, 13966361554504457808ULL},
      {"/repo/src/some/long/path/with/many/components/file.rs", 100, 2000, 6940151693471449513ULL},
      {"", 0, 0, 10100562149316582883ULL},
      {"\xc3\xbcn\xc3\xaf/c\xc3\xb6" "d\xc3\xa9.py", 3, 4, 5053758355051394269ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fragment_id(c.path, c.start, c.end).hash(), c.expected) << c.path;
  }
  EXPECT_EQ(FragmentId().hash(), 10100562149316582883ULL);

  const std::pair<const char*, std::uint64_t> raw[] = {
      {"a", 4644417185603328019ULL},
      {"abcdefgh", 4574395652268504554ULL},
      {"abcdefghi", 17913969820989044453ULL},
      {"hello world, this is siphash", 5423525549321838369ULL},
  };
  for (auto [text, expected] : raw) EXPECT_EQ(siphash13(text), expected) << text;
}

TEST(FragmentId, EndIsAtLeastStartAndHashFollows) {
  FragmentId a = fragment_id("a.py", 7, 3);
  EXPECT_EQ(a.start_line(), 7u);
  EXPECT_EQ(a.end_line(), 7u);
  EXPECT_EQ(a, fragment_id("a.py", 7, 7));
  EXPECT_EQ(a.hash(), fragment_id("a.py", 7, 7).hash());
  EXPECT_EQ(fragment_id("x", 1, 1).display(), "x:1-1");
  EXPECT_EQ(fragment_id("src/app.py", 10, 42).display(), "src/app.py:10-42");
  EXPECT_EQ(a.lines().text(), "7-7");
}

TEST(LineRange, TextKeepsTheRangeAsGiven) {
  // An insertion point stays the empty range; the widest lines lose no digit.
  EXPECT_EQ((LineRange{5, 4}.text()), "5-4");
  EXPECT_EQ((LineRange{0, 4294967295u}.text()), "0-4294967295");
}

TEST(FragmentId, SharesPathAndOrdersByPathBytesThenLines) {
  auto path = make_shared_str("a/b.py");
  FragmentId x = fragment_id(path, 1, 5);
  EXPECT_EQ(x.shared_path().get(), path.get());

  std::vector<FragmentId> ids = {
      fragment_id("a/c.py", 1, 1), fragment_id("a/b.pyi", 1, 1), fragment_id("a/b.py", 2, 9),
      fragment_id("a/b.py", 2, 3), fragment_id("a/b.py", 1, 100),
      fragment_id("a/\xc3\xa9.py", 1, 1),  // non-ASCII bytes sort after ASCII
  };
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> shown;
  for (auto& id : ids) shown.push_back(id.display());
  EXPECT_EQ(shown, (std::vector<std::string>{"a/b.py:1-100", "a/b.py:2-3", "a/b.py:2-9", "a/b.pyi:1-1", "a/c.py:1-1",
                                             "a/\xc3\xa9.py:1-1"}));
  EXPECT_NE(fragment_id("a", 1, 2), fragment_id("a", 1, 3));
}

TEST(FragmentId, IdSetIterationOrderIsFixed) {
  // The same insertions give the same iteration order in every process.
  auto order = [] {
    FragmentIdSet s;
    for (std::uint32_t i = 1; i <= 50; ++i) s.insert(fragment_id("f" + std::to_string(i % 7) + ".py", i, i + 3));
    std::string out;
    for (auto& id : s) out += id.display() + ";";
    return out;
  };
  EXPECT_EQ(order(), order());
}

TEST(FragmentKind, NamesAndGroups) {
  EXPECT_EQ(fragment_kind_name(FragmentKind::Function), "function");
  EXPECT_EQ(fragment_kind_name(FragmentKind::Section), "section");
  EXPECT_EQ(fragment_kind_name(FragmentKind::Excerpt), "excerpt");
  EXPECT_EQ(fragment_kind_name(FragmentKind::EnumSignature), "enum_signature");
  EXPECT_TRUE(is_fine_grained_kind(FragmentKind::Section));
  EXPECT_TRUE(is_coarse_kind(FragmentKind::Chunk));
  EXPECT_FALSE(is_signature_kind(FragmentKind::Excerpt));
  EXPECT_TRUE(is_signature_kind(FragmentKind::FunctionSignature));
}

TEST(FragmentInSets, ExcerptAlwaysAndSetsInOrder) {
  Fragment f;
  f.id = fragment_id("a.py", 1, 2);
  f.kind = FragmentKind::Excerpt;
  FragmentIdSet empty;
  EXPECT_TRUE(fragment_in_sets(f, empty, empty));
  f.kind = FragmentKind::Function;
  EXPECT_FALSE(fragment_in_sets(f, empty, empty));
  FragmentIdSet has{f.id};
  EXPECT_TRUE(fragment_in_sets(f, has, empty));
  EXPECT_TRUE(fragment_in_sets(f, empty, has));
}

TEST(Paths, LowercaseExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/Main.JAVA", ".java"},  {"archive.tar.GZ", ".gz"},   {".bashrc", ""},     {"Makefile", ""},
      {"notes.", "."},             {"a.d/file", ""},            {"README", ""},      {"docs/.github", ""},
      {"Dockerfile.PROD", ".prod"}, {"x/y.PY/", ".py"},          {"a/b/..", ""},      {"/", ""},
      {"file.\xc3\x89\xc3\x85", ".\xc3\xa9\xc3\xa5"},  // upper-case non-ASCII letters
      {"dir/.", ""},               {"a/b.rs/.", ".rs"},         {"..foo", ".foo"},
      {"a/b.Go/./", ".go"},        {"./x.Py", ".py"},           {".", ""},           {"./", ""},
      {"", ""},                    {"b.C//", ".c"},             {"./.", ""},         {"a.b/..", ""},
  };
  for (auto [path, ext] : cases) EXPECT_EQ(lowercase_extension(std::string_view(path)), ext) << path;
  EXPECT_EQ(lowercase_extension(std::filesystem::path("a/B.Tsx")), ".tsx");
}

TEST(Paths, FirstNonAnnotationLine) {
  EXPECT_EQ(first_non_annotation_line("@Component\n    class Foo {\n"), 4u);
  EXPECT_EQ(first_non_annotation_line("\n   \n\t\n"), 0u);
  EXPECT_EQ(first_non_annotation_line("\tclass X"), 1u);
  EXPECT_EQ(first_non_annotation_line("  @A\r\n\r\n  class B\r\n"), 2u);
  EXPECT_EQ(first_non_annotation_line("\xc2\xa0x"), 2u);  // no-break space is white space
  EXPECT_EQ(first_non_annotation_line(""), 0u);
}

TEST(Paths, RelativePathString) {
  EXPECT_EQ(relative_path_string("/repo", "/repo/src/a.py"), "src/a.py");
  EXPECT_EQ(relative_path_string("/repo/", "/repo//src/./a.py"), "src/a.py");
  EXPECT_EQ(relative_path_string("/repo", "/repository/a.py"), "/repository/a.py");  // component-wise
  EXPECT_EQ(relative_path_string("/repo", "/other/a.py"), "/other/a.py");
  EXPECT_EQ(relative_path_string("/repo", "/repo"), "");
  // A name that is not UTF-8 keeps its bytes, so it still names its file.
  EXPECT_EQ(relative_path_string("/repo", std::string("/repo/\xff.py")), "\xff.py");
}

TEST(Paths, JoinAndResolve) {
  EXPECT_EQ(join_path("/repo", "src/a.py").native(), "/repo/src/a.py");
  EXPECT_EQ(join_path("/repo", "/abs/b.py").native(), "/abs/b.py");

  testing::TempDir dir;
  std::filesystem::path base(dir.path());
  auto root = base / "root";
  std::filesystem::create_directories(root / "src");
  std::ofstream(root / "src/a.py") << "x";
  std::ofstream(base / "outside.py") << "y";
  std::filesystem::create_symlink(base / "outside.py", root / "link.py");

  EXPECT_EQ(canonical_relative_path(root, root / "src/a.py"), std::optional(root / "src/a.py"));
  EXPECT_EQ(canonical_relative_path(root, root / "link.py"), std::nullopt);
  EXPECT_EQ(canonical_relative_path(root, root / "missing.py"), std::nullopt);

  auto canon_root = std::filesystem::canonical(root);
  EXPECT_EQ(relative_to_root("src/a.py", root), canon_root / "src/a.py");
  EXPECT_EQ(relative_to_root("nope.py", root), root / "nope.py");
  EXPECT_EQ(relative_to_root("/no/such/file", root), std::filesystem::path("/no/such/file"));
}

// ASCII texts are scanned rather than matched: the scan must find what the
// pattern finds, in the pattern's order (a set's order follows its inserts).
TEST(TextHelpers, IdentifierScanOfAsciiTextFollowsThePattern) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"Foo foo FOO x1 2y", 2}, {"123abc a1b2 _x __init__ 9_9", 1}, {"snake_case CamelCase", 3},
      {"a.b->c::d(e, f[g]) {h}", 1}, {"x\ty\nz\r\n", 1}, {"", 1}, {"____", 2}, {"a", 2},
      {"0x1F 1e10 3.14 u8\"s\"", 1}, {"def f(self):\n    return self.value_2 + 42\n", 2},
  };
  for (auto [text, min_len] : cases) {
    StringSet expected;
    identifier_re().for_each(text, [&](const RegexCaptures& c) {
      RegexMatch m = c.whole();
      if (m.end - m.begin >= min_len) expected.insert(ascii_lowercase(m.view(text)));
      return true;
    });
    StringSet got = collect_regex_matches(text, min_len);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()),
              std::vector<std::string>(expected.begin(), expected.end()))
        << text;
  }
}

// A fragment's words are frozen straight from its text; the order they
// iterate in reaches the edges, so it must be the string set's, through the
// set's growth and past the short-string size, on both the ASCII scan and the
// pattern's path.
TEST(TextHelpers, FrozenIdentifierMatchesKeepTheSetsOrder) {
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += (i % 3 ? "Name_" : "a_rather_long_identifier_") + std::to_string(i * 7919 % 1000) + (i % 11 ? " " : "\n");
  const std::pair<std::string, std::size_t> cases[] = {
      {"Foo foo FOO x1 2y", 2},          {"123abc a1b2 _x __init__ 9_9", 1},
      {"", 1},                           {many, 2},
      {"na\xc3\xafve \xc3\x84rger Foo foo", 2}, {many + " caf\xc3\xa9", 3},
  };
  for (const auto& [text, min_len] : cases) {
    const StringSet set = collect_regex_matches(text, min_len);
    const FrozenStringSet frozen = frozen_regex_matches(text, min_len);
    EXPECT_EQ(std::vector<std::string_view>(frozen.begin(), frozen.end()),
              std::vector<std::string_view>(set.begin(), set.end()))
        << text.substr(0, 40);
  }
}

TEST(TextHelpers, IdentifierMatches) {
  EXPECT_EQ(collect_regex_matches("Foo foo FOO x1 2y", TOKEN_LENGTH_LIMITS.identifier_min_len),
            (StringSet{"foo", "x1"}));
  EXPECT_EQ(regex_tokens("Get get set", 3), (std::vector<std::string>{"get", "get", "set"}));
  // The first character must be ASCII; \w continues with any script.
  EXPECT_EQ(regex_tokens("\xc3\x84rger na\xc3\xafve_X \xc3\xa9lan", 2),
            (std::vector<std::string>{"rger", "na\xc3\xafve_x", "lan"}));
  // Length counts bytes before lower-casing: "Ä" after an ASCII start gives 3 bytes.
  EXPECT_EQ(collect_regex_matches("a\xc3\x84 b", 3), (StringSet{"a\xc3\xa4"}));

  RegexTokenIter it("ab Cd e fgh", 2);
  std::vector<std::string> got;
  while (auto t = it.next_capture_text()) got.push_back(*t);
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", "fgh"}));
  EXPECT_EQ(it.next_capture_text(), std::nullopt);
}

TEST(FrozenStringSet, KeepsTheSetsOrderAndAnswersLikeIt) {
  // Sizes around the index's growth points, and strings that differ only in
  // length or in one byte, so that probing and the offsets both matter.
  // The last two have few strings but more bytes than a small set's offsets reach.
  for (std::size_t n : {0, 1, 2, 3, 7, 8, 100, 254, 255, 1000, 9, 10}) {
    const std::size_t pad = n == 9 ? 7000 : n == 10 ? 7300 : 0;
    StringSet set;
    for (std::size_t i = 0; i < n; ++i) set.insert(std::string(i % 5 + pad, 'a') + std::to_string(i));
    if (n > 0) set.insert("");
    const FrozenStringSet frozen(set);
    ASSERT_EQ(frozen.size(), set.size());
    EXPECT_EQ(frozen.empty(), set.empty());
    EXPECT_TRUE(frozen == set);
    std::vector<std::string_view> in_order(frozen.begin(), frozen.end());
    std::vector<std::string_view> expected(set.begin(), set.end());
    EXPECT_EQ(in_order, expected) << n;
    for (std::size_t i = 0; i < in_order.size(); ++i) EXPECT_EQ(frozen.at(i), in_order[i]);
    for (const std::string& s : set) EXPECT_TRUE(frozen.contains(s)) << s;
    for (std::string_view miss : {"a", "b0", "aaaaa0", "0a", "\xc3\xa4"}) EXPECT_EQ(frozen.contains(miss), set.contains(miss));
  }
  // A copy shares the bytes, so views taken from one stay valid through the other.
  FrozenStringSet a(StringSet{"na\xc3\xafve", "xs"});
  FrozenStringSet b = a;
  EXPECT_EQ((*a.begin()).data(), (*b.begin()).data());
  a = StringSet{};
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.contains(""));
  EXPECT_TRUE(b.contains("na\xc3\xafve"));
}

TEST(TextHelpers, WordSetsAndCaptures) {
  WordSet w = word_set_from_text("  alpha\t\tbeta\r\n\fgamma alpha a\xc2\xa0" "b ");
  EXPECT_EQ(w, (WordSet{"alpha", "beta", "gamma", "a\xc2\xa0" "b"}));
  EXPECT_TRUE(w.contains(std::string_view("beta")));
  EXPECT_TRUE(empty_score_map().empty());

  Regex re("import (\\w+)|(x)");
  auto c = re.captures("import os");
  ASSERT_TRUE(c);
  EXPECT_EQ(capture_to_string(*c), "os");
  auto d = re.captures("x");
  ASSERT_TRUE(d);
  EXPECT_THROW(capture_to_string(*d), std::logic_error);
}

TEST(TextHelpers, Utf8AndCase) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");  // truncated sequence is one replacement
  EXPECT_EQ(unicode_lowercase("ABC\xc3\x89"), "abc\xc3\xa9");
  EXPECT_EQ(unicode_lowercase("\xc4\xb0"), "i\xcc\x87");  // full mapping of dotted capital I
}

// The checks go a block at a time: a byte that decides the answer must count
// wherever it falls, in a block, across a block's edge or in the tail.
TEST(TextHelpers, AsciiAndUtf8ChecksSeeEveryPosition) {
  struct Piece {
    std::string_view bytes;
    bool utf8;
  };
  const Piece pieces[] = {
      {"\xc3\xa9", true},          // two-byte sequence
      {"\xe2\x82\xac", true},      // three-byte sequence
      {"\xf0\x9f\x98\x80", true},  // four-byte sequence
      {"\xff", false},              // never valid
      {"\xc3", false},              // truncated
      {"\xed\xa0\x80", false},      // surrogate
  };
  for (std::size_t len : {0, 1, 15, 16, 17, 31, 32, 63, 64, 65, 80, 130}) {
    const std::string plain(len, 'a');
    EXPECT_TRUE(is_ascii_text(plain)) << len;
    EXPECT_TRUE(is_valid_utf8(plain)) << len;
    for (const Piece& piece : pieces) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string text = plain;
        text.insert(at, piece.bytes);
        EXPECT_FALSE(is_ascii_text(text)) << len << " at " << at;
        EXPECT_EQ(is_valid_utf8(text), piece.utf8) << len << " at " << at;
      }
    }
  }
  // A NUL is ASCII, and a sequence that a block boundary cuts is still checked whole.
  EXPECT_TRUE(is_ascii_text(std::string(40, '\0')));
  EXPECT_FALSE(is_valid_utf8(std::string(15, 'a') + "\xe2\x82" + std::string(20, 'a')));
}

TEST(TextHelpers, UnicodeClassesTrimsAndPieces) {
  // NBSP and U+3000 are white space; an ill-formed byte never is.
  EXPECT_EQ(trim_unicode_white_space_back(" a\u00a0\u3000"), " a");
  EXPECT_EQ(trim_unicode_white_space_back("a\xff "), "a\xff");
  EXPECT_EQ(trim_unicode_white_space("\t a b \n"), "a b");
  EXPECT_TRUE(is_unicode_alphanumeric(U'\u03c0') && is_unicode_alphanumeric(U'\u0663') && is_unicode_alphanumeric(U'7'));
  EXPECT_FALSE(is_unicode_alphanumeric(U'-') || is_unicode_alphanumeric(U'_') || is_unicode_alphanumeric(U'\u00a0'));
  EXPECT_TRUE(is_unicode_uppercase(U'A') && is_unicode_uppercase(U'\u00c4') && is_unicode_uppercase(U'\u03a3'));
  EXPECT_FALSE(is_unicode_uppercase(U'a') || is_unicode_uppercase(U'_') || is_unicode_uppercase(U'\u00e4'));
  std::size_t i = 0;
  std::string_view s = "\xcf\x80\xffx";
  EXPECT_EQ(code_point_at(s, i), U'\u03c0');
  EXPECT_EQ(code_point_at(s, i), U'\ufffd');
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(split_at_char("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(split_at_char("", ','), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace vornask
