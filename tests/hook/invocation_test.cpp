/*
 * Checks how a shell command line and a hook event become at most one git or gh invocation, and
 * how a repository root is found for it. A table row hands parse_git_invocation a command together
 * with the event before or after the run, and the answer is compared with a GitInvocation or with
 * nullopt. The readers that take argument lists apart are also tested directly, which helps to
 * tell a misread option from a wrong choice of command. The last test resolves paths against a
 * real temporary repository.
 */
#include "hook/invocation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_repo.hpp"

namespace vornask {

// googletest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of GitInvocation and outside the unnamed namespace below. An absent dir, base or head is shown
// as "-".
void PrintTo(const GitInvocation& g, std::ostream* os) {
  *os << "{dir=" << g.dir.value_or("-") << " " << invocation_trigger_label(g.kind);
  // get_if gives null unless kind holds that alternative, so at most one of these three steps adds
  // its fields.
  if (auto* c = std::get_if<CommitInvocation>(&g.kind)) *os << " amend=" << c->amend << " exact=" << c->exact_index;
  if (auto* i = std::get_if<InspectInvocation>(&g.kind)) *os << " staged=" << i->staged;
  if (auto* p = std::get_if<PullRequestInvocation>(&g.kind))
    *os << " base=" << p->base.value_or("-") << " head=" << p->head.value_or("-");
  *os << "}";
}

namespace {

using Args = std::vector<std::string>;
using Inv = std::optional<GitInvocation>;

// The parameters run in the opposite order to the CommitInvocation fields, which take amend first:
// commit(true) means an exact index without amend, and commit(true, true) means both.
Inv commit(bool exact, bool amend = false, std::optional<std::string> dir = std::nullopt) {
  return GitInvocation{std::move(dir), CommitInvocation{amend, exact}};
}
// Only staged varies here; a row that needs the other two fields filled must build its own value.
Inv inspect(bool staged = false) { return GitInvocation{std::nullopt, InspectInvocation{staged, std::nullopt, 0}}; }
// nullopt stands for an option the command did not give, which differs from one given with an
// empty value.
Inv pr(std::optional<std::string> base, std::optional<std::string> head) {
  return GitInvocation{std::nullopt, PullRequestInvocation{std::move(base), std::move(head)}};
}

struct InvocationCase {
  // Becomes the last part of the test name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  std::string command;
  // Selects PostToolUse when true and PreToolUse when false; the same text can give different
  // answers, as "git diff" does.
  bool after_run;
  // nullopt means that no invocation is chosen for this command at this event.
  Inv expected;
};

class Invocation : public ::testing::TestWithParam<InvocationCase> {};

TEST_P(Invocation, ChoosesTheInvocation) {
  const HookEvent event = GetParam().after_run ? HookEvent::PostToolUse : HookEvent::PreToolUse;
  EXPECT_EQ(parse_git_invocation(GetParam().command, event), GetParam().expected)
      << GetParam().command;
}

// A commit row expects exact=true only when nothing on the line changes what the index will
// commit. "git commit -m -a" stays exact because -m takes -a as its message, while "git commit -Sm
// -a" does not: -S takes the attached m as its key, which leaves -a as a flag. Among the
// inspections, "git diff src/a.py" is read as a path and accepted, but "git diff main" is read as
// a revision and passed over. Piped or redirected output gives no inspection either.
INSTANTIATE_TEST_SUITE_P(
    Table, Invocation,
    ::testing::Values(
        // Before the run: commits and pull requests.
        InvocationCase{"add_then_commit", "git add -A && git commit -m x", false, commit(false)},
        InvocationCase{"plain_commit", "git commit -m x", false, commit(true)},
        InvocationCase{"commit_all_bundle", "git commit -am x", false, commit(false)},
        InvocationCase{"commit_with_path", "git commit -m x file.txt", false, commit(false)},
        InvocationCase{"commit_after_dashdash", "git commit -m x -- file.txt", false, commit(false)},
        InvocationCase{"commit_pathspec_file", "git commit --pathspec-from-file=list", false, commit(false)},
        InvocationCase{"commit_signed", "git commit -S -m x", false, commit(true)},
        InvocationCase{"signed_does_not_hide_all", "git commit -S -a -m x", false, commit(false)},
        InvocationCase{"signed_does_not_hide_path", "git commit -S file.txt -m x", false, commit(false)},
        InvocationCase{"signed_key_attached", "git commit -SABCD -m x", false, commit(true)},
        InvocationCase{"signed_bundle_takes_no_word", "git commit -Sm -a", false, commit(false)},
        InvocationCase{"G_is_no_commit_option", "git commit -G -a -m x", false, commit(false)},
        InvocationCase{"O_is_no_commit_option", "git commit -m x -O file.txt", false, commit(false)},
        InvocationCase{"message_hides_dash_a", "git commit -m -a", false, commit(true)},
        InvocationCase{"include_flag", "git commit -i -m x", false, commit(false)},
        InvocationCase{"only_flag", "git commit --only -m x", false, commit(false)},
        InvocationCase{"dry_run_passed_over", "git commit --dry-run", false, std::nullopt},
        InvocationCase{"dry_run_then_commit", "git commit --dry-run; git commit -m x", false, commit(true)},
        InvocationCase{"amend", "git commit --amend --no-edit", false, commit(true, true)},
        InvocationCase{"commit_in_dir", "git -C /abs -c a=b commit", false, commit(true, false, "/abs")},
        InvocationCase{"unknown_dir_skipped", "cd $X && git commit -m x", false, std::nullopt},
        InvocationCase{"unknown_dir_does_not_taint", "(cd $X; git add .); git commit -m x", false, commit(true)},
        InvocationCase{"bash_c", "bash -c 'git commit -m x'", false, std::nullopt},
        InvocationCase{"pr_head_owner", "gh pr create --base main --head me:feature", false, pr("main", "feature")},
        InvocationCase{"pr_short_attached", "gh pr create -Bmain", false, pr("main", std::nullopt)},
        InvocationCase{"pr_long_equals", "gh pr create --base=dev -H x", false, pr("dev", "x")},
        InvocationCase{"pr_view", "gh pr view", false, std::nullopt},
        InvocationCase{"pr_repo_first", "gh pr --repo x create", false, std::nullopt},
        InvocationCase{"diff_before_run", "git diff", false, std::nullopt},
        // After the run: inspections.
        InvocationCase{"diff", "git diff", true, inspect()},
        InvocationCase{"diff_head_paths", "git diff HEAD -- src", true, inspect()},
        InvocationCase{"diff_path", "git diff src/a.py", true, inspect()},
        InvocationCase{"diff_dot", "git diff .", true, inspect()},
        InvocationCase{"diff_branch", "git diff main", true, std::nullopt},
        InvocationCase{"diff_range", "git diff a..b", true, std::nullopt},
        InvocationCase{"diff_two_revs", "git diff HEAD~1 HEAD", true, std::nullopt},
        InvocationCase{"diff_stat", "git diff --stat", true, std::nullopt},
        InvocationCase{"diff_stat_patch", "git diff --stat -p", true, inspect()},
        InvocationCase{"diff_stat_value", "git diff --stat=80", true, std::nullopt},
        InvocationCase{"diff_cached", "git diff --cached", true, inspect(true)},
        InvocationCase{"diff_staged", "git diff --staged", true, inspect(true)},
        InvocationCase{"diff_piped", "git diff | less", true, std::nullopt},
        InvocationCase{"diff_to_file", "git diff > d.patch", true, std::nullopt},
        InvocationCase{"status_then_diff", "git status && git diff", true, inspect()},
        InvocationCase{"status_alone", "git status", true, inspect()},
        InvocationCase{"status_piped", "git status | grep x", true, std::nullopt},
        InvocationCase{"commit_after_run", "git commit -m x", true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InvocationArgs, Readers) {
  // -m takes "msg" as its value, -x takes nothing, and reading stops at "--", so "c" is left out.
  EXPECT_EQ(positional_args({"-m", "msg", "a", "-x", "b", "--", "c"}), (Args{"a", "b"}));
  EXPECT_EQ(positional_args({"--author", "me", "--date=now", "p"}), (Args{"p"}));
  // In the bundle -am the letter a comes before m, so it is a flag of its own; in the next check
  // -a is the value of -m.
  EXPECT_TRUE(short_flag_given({"-am", "x"}, 'a'));
  EXPECT_FALSE(short_flag_given({"-m", "-a"}, 'a'));
  EXPECT_FALSE(short_flag_given({"--all"}, 'a'));
  EXPECT_FALSE(short_flag_given({"--", "-a"}, 'a'));
  EXPECT_EQ(option_value({"--base", "main"}, "--base", "-B"), "main");
  EXPECT_EQ(option_value({"--base"}, "--base", "-B"), std::nullopt);
  // An equals sign with nothing after it yields an empty string, whereas an option with no
  // following word yields nullopt.
  EXPECT_EQ(option_value({"--base="}, "--base", "-B"), "");
  EXPECT_EQ(option_value({"-Bdev"}, "--base", "-B"), "dev");
  // A lone "-" is not an option and must not stop the search for -B.
  EXPECT_EQ(option_value({"-", "-B", "x"}, "--base", "-B"), "x");
  // True means that the next word belongs to the option: m closes the bundle -am and still needs
  // its message, while --message=x already carries one.
  EXPECT_TRUE(commit_option_takes_value("-am"));
  EXPECT_TRUE(commit_option_takes_value("--message"));
  EXPECT_FALSE(commit_option_takes_value("--message=x"));
  EXPECT_FALSE(commit_option_takes_value("-S"));
  EXPECT_FALSE(commit_option_takes_value("-G"));
  EXPECT_FALSE(commit_option_takes_value("-O"));
  EXPECT_FALSE(commit_option_takes_value("-a1m"));
}

TEST(InvocationRepoRoot, FromCwdAndDir) {
  testing::TempRepo repo;
  repo.write("sub/file.txt", "x\n");
  nlohmann::json input = {{"cwd", repo.root()}};
  // The path names a file, not a directory, and the root of the repository around it must still be
  // found.
  auto root = command_repo_root(input, std::string("sub/file.txt"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->string(), repo.root());
  EXPECT_EQ(command_repo_root(input, std::string("sub"))->string(), repo.root());
  testing::TempDir outside;
  // With no dir the event's cwd is the starting point, and a directory outside a repository gives
  // no root.
  EXPECT_FALSE(command_repo_root(nlohmann::json{{"cwd", outside.path()}}, std::nullopt));
}

}  // namespace
}  // namespace vornask
