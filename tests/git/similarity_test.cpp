/*
 * Checks rename pairing and line diffing against git itself. Cases go into a throwaway repository,
 * git's output is parsed back into a percentage, hunks or a patch body, and the same texts passed
 * straight to pair_renames, rename_similarity or diff_lines must give equal results. Only the
 * choice between competing files is checked against fixed index pairs.
 */
#include "git/similarity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempRepo;

// Both ends are included, and from > to gives an empty string. Another word changes every line but
// keeps the numbering.
std::string numbered_lines(int from, int to, const std::string& word = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += word + " number " + std::to_string(i) + " of the file\n";
  return out;
}

// What git itself says of a.txt staged as removed and b.txt as added: the
// percentage of its rename, or -1 when it sees none.
int git_rename_percent(const std::string& old_text, const std::string& new_text) {
  TempRepo repo;
  repo.write("a.txt", old_text);
  repo.commit("base");
  repo.remove("a.txt");
  repo.write("b.txt", new_text);
  repo.git({"add", "-A"});
  const std::string summary = repo.git({"diff", "--cached", "-M", "--summary"});
  const auto open = summary.find("rename a.txt => b.txt (");
  if (open == std::string::npos) return -1;
  // The searched text is 23 characters long, so parsing starts at the first digit; stoi stops at
  // the percent sign, turning "97%)" into 97.
  return std::stoi(summary.substr(open + 23));
}

TEST(RenameSimilarity, PairsWhatGitPairsWithItsPercentage) {
  const std::string base = numbered_lines(1, 40);
  std::string crlf;
  for (char c : base) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Cases fall on both sides of git's default 50% threshold: 21 of 40 lines are kept in one and 18
  // of 40 in the next.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"identical", base},
      {"one line edited", numbered_lines(1, 19) + "an edited line\n" + numbered_lines(21, 40)},
      {"the first half kept", numbered_lines(1, 21) + numbered_lines(22, 40, "other")},
      {"less than half kept", numbered_lines(1, 18) + numbered_lines(19, 40, "other")},
      {"nothing kept", numbered_lines(1, 40, "other")},
      {"grown threefold", base + numbered_lines(41, 120)},
      {"line endings", crlf},
      {"long lines cut in spans", std::string(300, 'x') + "\n" + base},
  };
  for (const auto& [label, text] : cases) {
    const int git = git_rename_percent(base, text);
    const auto pairs = pair_renames({{"a.txt", base}}, {{"b.txt", text}});
    EXPECT_EQ(!pairs.empty(), git >= 0) << label;
    // Identical text is left out of the score check. The product is taken in 64 bits, and the
    // division drops the fraction, as git does when it prints a percentage.
    if (git >= 0 && base != text) {
      EXPECT_EQ(static_cast<int>(std::uint64_t{rename_similarity(base, text)} * 100 / RENAME_MAX_SCORE), git)
          << label;
    }
  }
}

TEST(RenameSimilarity, EachFileIsPairedOnceWithItsBestMatch) {
  const std::string one = numbered_lines(1, 30), two = numbered_lines(1, 30, "word");
  const std::string one_edited = numbered_lines(1, 29) + "changed\n";
  // Two sources, two destinations: the exact copy first, the edited one
  // with the source it is like; an empty file and a stranger stay alone.
  const auto pairs = pair_renames({{"x/one.txt", one}, {"two.txt", two}, {"empty.txt", ""}},
                                  {{"y/two.txt", two}, {"one.txt", one_edited}, {"e.txt", ""},
                                   {"far.txt", numbered_lines(1, 30, "far")}});
  // Each pair is a source index, then a destination index: {1, 0} joins two.txt to y/two.txt, {0,
  // 1} joins one.txt to the text keeping 29 of its 30 lines. Order counts in the comparison.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {0, 1}}));
  // Of two identical sources, the one of the same file name.
  EXPECT_EQ(pair_renames({{"a/x.txt", one}, {"b/y.txt", one}}, {{"c/y.txt", one}}),
            (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}}));
}

// Git's zero-context hunks and three-line patch body of a.txt edited in the
// working tree.
struct GitDiffOf {
  std::vector<LineHunk> hunks;
  std::string body;
};

LineHunk parse_similarity_hunk_header(const std::string& line) {
  LineHunk h;
  // Reads one side of a header such as "@@ -15 +15,3 @@". The character after the digits tells
  // whether a count follows; with no comma it is one line, so the old side gives 15 and 1, the new
  // side 15 and 3.
  auto side = [&](char mark, std::uint32_t& start, std::uint32_t& count) {
    const auto at = line.find(std::string(" ") + mark) + 2;
    std::size_t used = 0;
    start = static_cast<std::uint32_t>(std::stoul(line.substr(at), &used));
    count = line[at + used] == ',' ? static_cast<std::uint32_t>(std::stoul(line.substr(at + used + 1))) : 1;
  };
  side('-', h.old_start, h.old_count);
  side('+', h.new_start, h.new_count);
  return h;
}

GitDiffOf git_diff_of(const std::string& old_text, const std::string& new_text) {
  TempRepo repo;
  repo.write("a.txt", old_text);
  repo.commit("base");
  repo.write("a.txt", new_text);
  GitDiffOf out;
  std::string zero;
  repo.git_status({"diff", "--no-color", "-U0", "--", "a.txt"}, &zero);
  // Content lines in a patch start with a space, sign or backslash, so only a hunk header can
  // match here.
  for (std::size_t at = zero.find("\n@@ "); at != std::string::npos; at = zero.find("\n@@ ", at + 1))
    out.hunks.push_back(parse_similarity_hunk_header(zero.substr(at + 1, zero.find('\n', at + 1) - at - 1)));
  std::string three;
  repo.git_status({"diff", "--no-color", "-U3", "--", "a.txt"}, &three);
  const auto first = three.find("\n@@ ");
  if (first != std::string::npos) out.body = three.substr(first + 1);
  // Git writes the enclosing line after a hunk header; the patch here has none.
  std::string plain;
  for (std::size_t start = 0; start < out.body.size();) {
    auto nl = out.body.find('\n', start);
    std::string line = out.body.substr(start, nl - start);
    // Searching from index 3 passes the opening marker and finds the closing one.
    if (line.starts_with("@@ ")) line = line.substr(0, line.find(" @@", 3) + 3);
    plain += line + "\n";
    start = nl + 1;
  }
  out.body = plain;
  return out;
}

TEST(LineDiff, HunksAndPatchAsGitWritesThem) {
  const std::string base = numbered_lines(1, 30);
  auto with = [&](int line, const std::string& text) {
    return numbered_lines(1, line - 1) + text + numbered_lines(line + 1, 30);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"an insertion at the top", "new first line\n" + base},
      {"a deletion at the end", numbered_lines(1, 27)},
      {"one line replaced", with(15, "replaced\n")},
      {"two edits seven lines apart", numbered_lines(1, 9) + "ten\n" + numbered_lines(11, 17) + "eighteen\n" +
                                          numbered_lines(19, 30)},
      {"two edits six lines apart", numbered_lines(1, 9) + "ten\n" + numbered_lines(11, 16) + "seventeen\n" +
                                        numbered_lines(18, 30)},
      {"a last line without its break", base.substr(0, base.size() - 1)},
      {"lines inserted and removed", numbered_lines(1, 4) + numbered_lines(7, 12) + "a\nb\nc\n" +
                                         numbered_lines(13, 30)},
      {"everything replaced", numbered_lines(1, 5, "other")},
      {"emptied", ""},
  };
  for (const auto& [label, text] : cases) {
    const GitDiffOf git = git_diff_of(base, text);
    const LineDiff mine = diff_lines(base, text);
    EXPECT_EQ(mine.hunks, git.hunks) << label;
    EXPECT_EQ(mine.patch_body, git.body) << label;
  }
  EXPECT_TRUE(diff_lines(base, base).hunks.empty());
  EXPECT_TRUE(diff_lines(base, base).patch_body.empty());
}

}  // namespace
}  // namespace vornask
