/*
 * Checks how parse_shell_words splits a command line into words and operators. Each row holds a
 * command and the full token list expected for it, so both a lost and an extra token fail.
 */
#include "hook/shell_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornask {
namespace {

using Tokens = std::vector<std::string>;
// Takes the place of a redirection that sends standard output to a file. The target name is
// dropped, but later code can still see that the output went elsewhere.
const std::string M(FILE_OUTPUT_MARKER);

// A row's name becomes part of the test name and must be unique; an empty token list is a valid
// expectation, as for a line that is only a comment.
struct TokenCase {
  const char* name;
  std::string command;
  Tokens tokens;
};

class ShellTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ShellTokens, GivesTheTokenList) {
  EXPECT_EQ(parse_shell_words(GetParam().command), GetParam().tokens) << GetParam().command;
}

// In "git diff x>out" the x is a word and stays, while in "git diff 1>out" the 1 is a descriptor
// and vanishes; both leave the marker. "2>/dev/null" and ">&2" leave none. A newline outside
// quotes becomes ";", and heredoc bodies are skipped so that a "git push" inside one is not taken
// for a command. Quotes are removed, so "a;b" stays one word but '' gives no token. A substitution
// in double quotes is kept whole, while one outside them is split at blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellTokens,
    ::testing::Values(
        TokenCase{"quotes_and_and", "git commit -m 'fix: done' && git push",
                  {"git", "commit", "-m", "fix: done", "&&", "git", "push"}},
        TokenCase{"pipe_after_quote", "echo \"a;b\"|grep x", {"echo", "a;b", "|", "grep", "x"}},
        TokenCase{"redirect_to_file", "git diff > /tmp/d.patch", {"git", "diff", M}},
        TokenCase{"stderr_redirect", "git diff 2>/dev/null", {"git", "diff"}},
        TokenCase{"word_before_redirect", "git diff x>out", {"git", "diff", "x", M}},
        TokenCase{"fd_one", "git diff 1>out", {"git", "diff", M}},
        TokenCase{"and_redirect", "make &>log", {"make", M}},
        TokenCase{"dup_then_pipe", "cmd 2>&1 | tee f", {"cmd", "|", "tee", "f"}},
        TokenCase{"dup_stdout", "git diff >&2", {"git", "diff"}},
        TokenCase{"append_dup", "git diff >>&2", {"git", "diff"}},
        TokenCase{"dev_null", "git diff >/dev/null", {"git", "diff", M}},
        TokenCase{"redirect_target_stops_at_newline", "git diff >out\ngit status",
                  {"git", "diff", M, ";", "git", "status"}},
        TokenCase{"heredoc_skipped", "cat <<EOF\ngit push\nEOF\ngit status", {"cat", ";", "git", "status"}},
        TokenCase{"heredoc_strip_tabs", "cat <<-EOF\ngit push\n\t\tEOF\ngit status", {"cat", ";", "git", "status"}},
        TokenCase{"heredoc_tab_needs_dash", "cat <<EOF\n\tEOF\nEOF\ngit status", {"cat", ";", "git", "status"}},
        TokenCase{"two_heredocs_in_order", "cat <<A <<'B'\nx\nA\ny\nB\ngit log", {"cat", ";", "git", "log"}},
        TokenCase{"heredoc_unterminated", "cat <<EOF\ngit push", {"cat", ";"}},
        TokenCase{"here_string_dropped", "cat <<< 'git push' x", {"cat", "x"}},
        TokenCase{"input_redirect_dropped", "wc -l < in.txt | sort", {"wc", "-l", "|", "sort"}},
        TokenCase{"comment", "# git push", {}},
        TokenCase{"comment_after_command", "ls # git push\ngit status", {"ls", ";", "git", "status"}},
        TokenCase{"hash_inside_word", "a#b", {"a#b"}},
        TokenCase{"substitution_outside_quotes", "echo $(git log)", {"echo", "$(git", "log", ")"}},
        TokenCase{"substitution_in_double_quotes", "echo \"$(git log --format='%h x')\"",
                  {"echo", "$(git log --format='%h x')"}},
        TokenCase{"heredoc_queued_in_substitution", "echo \"$(cat <<EOF\nx ) y\nEOF\n)\" done",
                  {"echo", "$(cat <<EOF\nx ) y\nEOF\n)", "done"}},
        TokenCase{"empty_quotes_no_token", "git commit -m ''", {"git", "commit", "-m"}},
        TokenCase{"escaped_blank", "a\\ b", {"a b"}},
        TokenCase{"line_continuation", "git \\\ncommit", {"git", "commit"}},
        TokenCase{"double_quote_escapes", "echo \"a\\\"b\\$c\\x\"", {"echo", "a\"b$c\\x"}},
        TokenCase{"ideographic_space", "git\u3000status", {"git", "status"}},
        TokenCase{"nbsp_and_line_separator", "git\u00a0diff\u2028x", {"git", "diff", "x"}},
        TokenCase{"non_ascii_word_kept", "echo h\u00e9llo", {"echo", "h\u00e9llo"}},
        TokenCase{"operators", "a;b;;c&d||e|&f", {"a", ";", "b", ";;", "c", "&", "d", "||", "e", "|&", "f"}},
        TokenCase{"parens", "(cd sub; git add .)", {"(", "cd", "sub", ";", "git", "add", ".", ")"}},
        TokenCase{"paren_inside_word", "f(x) a=(1)", {"f(x", ")", "a=(1", ")"}},
        TokenCase{"newline_is_separator", "a\nb", {"a", ";", "b"}},
        TokenCase{"unterminated_quote", "echo 'abc", {"echo", "abc"}},
        TokenCase{"trailing_backslash", "echo a\\", {"echo", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornask
