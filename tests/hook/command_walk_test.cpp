#include "hook/command_walk.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace vornask {
namespace {

using Args = std::vector<std::string>;

}  // namespace

void PrintTo(const ShellCommand& c, std::ostream* os) {
  *os << "{" << c.name << " [";
  for (const auto& a : c.args) *os << a << ",";
  *os << "] dir=" << c.dir.value_or("-") << " elsewhere=" << c.output_elsewhere << " unknown=" << c.dir_unknown
      << " repo_unknown=" << c.repo_unknown << "}";
}

namespace {

ShellCommand cmd(std::string name, Args args, std::optional<std::string> dir = std::nullopt, bool elsewhere = false,
                 bool unknown = false) {
  return ShellCommand{std::move(name), std::move(args), std::move(dir), elsewhere, unknown};
}

// A git command whose repository the line chooses for itself.
ShellCommand other_repo(std::string name, Args args, std::optional<std::string> dir = std::nullopt) {
  ShellCommand c = cmd(std::move(name), std::move(args), std::move(dir));
  c.repo_unknown = true;
  return c;
}

// A search by a tool that reads "|" as the alternation.
ShellCommand extended_search(Args args) {
  ShellCommand c = cmd("grep", std::move(args));
  c.extended_pattern = true;
  return c;
}

struct WalkCase {
  const char* name;
  std::string command;
  std::vector<ShellCommand> records;
};

class CommandWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(CommandWalk, RecognisesTheCommands) {
  testing::ScopedEnv env{{"HOME", "/home/u/"}};
  EXPECT_EQ(split_shell_command(GetParam().command), GetParam().records) << GetParam().command;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandWalk,
    ::testing::Values(
        WalkCase{"commit_and_push", "git commit -m 'fix: done' && git push",
                 {cmd("commit", {"-m", "fix: done"}), cmd("push", {})}},
        WalkCase{"search_on_pipe_input", "echo 'a;b' | grep x", {}},
        WalkCase{"search_piped_on", "grep -rn foo src | head", {cmd("grep", {"-rn", "foo", "src"}, {}, true)}},
        WalkCase{"search_tools", "rg foo; /usr/bin/ag bar; grep x; fgrep y",
                 {extended_search({"foo"}), extended_search({"bar"}), cmd("grep", {"x"}), cmd("grep", {"y"})}},
        WalkCase{"diff_to_file", "git diff > /tmp/d.patch", {cmd("diff", {}, {}, true)}},
        WalkCase{"diff_stderr_only", "git diff 2>/dev/null", {cmd("diff", {})}},
        WalkCase{"diff_word_before_redirect", "git diff x>out", {cmd("diff", {"x"}, {}, true)}},
        WalkCase{"diff_piped", "git diff | less", {cmd("diff", {}, {}, true)}},
        WalkCase{"cd_and", "cd sub && git status", {cmd("status", {}, "sub")}},
        WalkCase{"subshell_scope", "(cd sub; git add .); git commit",
                 {cmd("add", {"."}, "sub"), cmd("commit", {})}},
        WalkCase{"cd_unset_var", "cd $UNSET && git commit", {cmd("commit", {}, {}, false, true)}},
        WalkCase{"cd_dash", "cd - && git commit", {cmd("commit", {}, {}, false, true)}},
        WalkCase{"popd", "pushd a && popd && git commit", {cmd("commit", {}, "a", false, true)}},
        WalkCase{"cd_through_var", "D=/r; cd $D/x; git diff", {cmd("diff", {}, "/r/x")}},
        WalkCase{"cd_braced_var", "export D=/r; cd ${D}/y && git diff", {cmd("diff", {}, "/r/y")}},
        WalkCase{"cd_nested", "cd /a && cd b/ && cd c && git log", {cmd("log", {}, "/a/b/c")}},
        WalkCase{"cd_home", "cd && git log", {cmd("log", {}, "/home/u")}},
        WalkCase{"cd_flags_skipped", "cd -P -- /x && git log", {cmd("log", {}, "/x")}},
        WalkCase{"cd_resolves_again", "cd $X; cd /ok; git log", {cmd("log", {}, "/ok")}},
        WalkCase{"git_C_abs_and_c", "git -C /abs -c a=b commit", {cmd("commit", {}, "/abs")}},
        WalkCase{"git_C_relative", "cd /r && git -C sub -C other status", {cmd("status", {}, "/r/sub/other")}},
        WalkCase{"git_C_relative_then_abs", "git -C sub -C /abs -C x status", {cmd("status", {}, "/abs/x")}},
        WalkCase{"git_dir_option", "git --git-dir=/e/.git commit -m x", {other_repo("commit", {"-m", "x"})}},
        WalkCase{"git_dir_option_word", "git --git-dir /e/.git --work-tree /e push",
                 {other_repo("push", {})}},
        WalkCase{"git_dir_variable", "GIT_DIR=/e/.git git commit", {other_repo("commit", {})}},
        WalkCase{"git_dir_through_env", "cd /r && env GIT_WORK_TREE=/e git commit",
                 {other_repo("commit", {}, "/r")}},
        WalkCase{"git_index_exported", "export GIT_INDEX_FILE=$T; git add a && git commit",
                 {other_repo("add", {"a"}), other_repo("commit", {})}},
        WalkCase{"other_variable_is_no_repo", "GIT_AUTHOR_NAME=x git commit", {cmd("commit", {})}},
        WalkCase{"git_C_unresolved", "git -C $X commit", {cmd("commit", {}, {}, false, true)}},
        WalkCase{"git_C_abs_clears_unknown", "cd $X; git -C /abs commit", {cmd("commit", {}, "/abs")}},
        WalkCase{"git_no_pager", "git --no-pager diff", {cmd("diff", {})}},
        WalkCase{"git_alone", "git", {}},
        WalkCase{"git_option_then_separator", "git -C; git log", {cmd("log", {})}},
        WalkCase{"git_grep", "git grep foo", {cmd("git grep", {"foo"})}},
        WalkCase{"heredoc_body_ignored", "cat <<EOF\ngit push\nEOF\ngit status", {cmd("status", {})}},
        WalkCase{"assignment_before_git", "FOO=bar git commit", {cmd("commit", {})}},
        WalkCase{"sudo_git", "sudo git push", {cmd("push", {})}},
        WalkCase{"bash_c", "bash -c 'git commit -m x'", {}},
        WalkCase{"gh_pr", "gh pr create --base main", {cmd("gh pr", {"create", "--base", "main"})}},
        WalkCase{"gh_option_value_is_a_word", "gh --repo x pr create", {cmd("gh x", {"pr", "create"})}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandWalk, LandingVerbNeedsTheWordGit) {
  struct Case {
    std::string text;
    std::optional<LandingVerb> verb;
  };
  for (const Case& c : std::vector<Case>{
           {"git commit -m x && git push", LandingVerb::Commit},
           {"git push", LandingVerb::Push},
           {"git cherry-pick abc", LandingVerb::CherryPick},
           {"push then git", LandingVerb::Push},
           {"echo commit", std::nullopt},
           {"gitk commit", std::nullopt},
           {"git status", std::nullopt},
           {"git\u3000revert x", LandingVerb::Revert},
           {"git commit-tree x", std::nullopt},
       })
    EXPECT_EQ(mentions_landing_git(c.text), c.verb) << c.text;
}

// `code` inside `depth` command substitutions.
std::string nested_substitutions(const std::string& code, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "$(";
  text += code;
  for (int i = 0; i < depth; ++i) text += ")";
  return text;
}

TEST(CommandWalk, HiddenLandingCommands) {
  struct Case {
    std::string command;
    bool hidden;
  };
  for (const Case& c : std::vector<Case>{
           {"bash -c 'git commit -m x'", true},
           {"sh -lc \"git push\"", true},
           {"echo $(git log)", false},
           {"echo $(git commit -m x)", true},
           {"echo `git push`", true},
           {"eval git push", true},
           {"eval echo hi; git push", false},
           {"x=$( (git merge a) )", true},
           {"git commit -m x", false},
           {"", false},
           // A message is data however it is quoted or fed in.
           {"git commit -m \"$(cat <<'EOF'\nFix: git push and git commit\nEOF\n)\"", false},
           {"git commit -m \"$(cat <<'EOF'\ndon't (git push) )\nEOF\n)\" && git push", false},
           {"git commit -F - <<'EOF'\nmerge: git push\nEOF", false},
           {"git commit -F - <<EOF\nplain git push\nEOF", false},
           {"git commit -m 'eval git push; `git push`; $(git push)'", false},
           {"ls # eval git push", false},
           {"git -c core.editor=true commit -m x", false},
           // Code that runs is seen wherever it hides.
           {"git commit -F - <<EOF\n$(git push)\nEOF", true},
           {"git commit -m \"see `git push`\"", true},
           {"echo \"$(echo ')'; git push)\"", true},
           {"echo $(echo $(git merge x))", true},
           {"bash <<'EOF'\ngit push\nEOF", true},
           {"eval \"git commit -m x\"", true},
           {"python3 -c \"import os; os.system('git push')\"", true},
           {"x=" + nested_substitutions("git push", 40), true},
           {"x=" + nested_substitutions("git log", 40), false},
       })
    EXPECT_EQ(find_command_substitutions(c.command), c.hidden) << c.command;
}

TEST(CommandWalk, Expansions) {
  ShellVars vars{{"A", "1"}, {"B_2", "two"}};
  EXPECT_EQ(expand_shell_vars("$A/${B_2}/$C/${A", vars), "1/two/$C/${A");
  EXPECT_EQ(expand_shell_vars("x$", vars), "x$");
  {
    testing::ScopedEnv env{{"HOME", "/home/u//"}};
    EXPECT_EQ(expand_home("~"), "/home/u");
    EXPECT_EQ(expand_home("~/src"), "/home/u/src");
    EXPECT_EQ(expand_home("~/"), "/home/u");
    EXPECT_EQ(expand_home("~bob"), "~bob");
    EXPECT_EQ(expand_home("a~"), "a~");
  }
  {
    testing::ScopedEnv env{{"HOME", nullptr}};
    EXPECT_EQ(expand_home("~/src"), "~/src");
  }
  EXPECT_EQ(join_dir(std::string("a//"), "b"), "a/b");
  EXPECT_EQ(join_dir(std::string("a"), "/b"), "/b");
  EXPECT_EQ(join_dir(std::nullopt, "b"), "b");
  EXPECT_EQ(join_cd_path("/r", std::nullopt), "/r");
  EXPECT_EQ(join_cd_path("/r", std::string("/abs")), "/abs");
  EXPECT_EQ(join_cd_path("/r", std::string("sub/x")), "/r/sub/x");
}

}  // namespace
}  // namespace vornask
