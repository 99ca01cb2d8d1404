/*
 * Runs shell commands through hook_trigger_analysis against a real repository and checks what
 * comes out: a label saying why nothing is reviewed, or a trigger with a revision range and the
 * kind of invocation. The fixture commits three files and can place a session transcript outside
 * the repository; a test then changes files, calls analyse and unpacks the result with label or
 * trigger. Commits, amends and pull requests get their range from git, while inspections are also
 * narrowed to the files the transcript shows as edited. The contents of a range are checked by
 * asking git which names differ.
 */
#include "hook/triggers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hook/fingerprint.hpp"
#include "run/resource.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// Puts a text block before the tool call, so a reader has to look past the first content block.
// dump() without an indent keeps the object on one line, which the line-based transcript needs.
std::string edit_line(const std::string& tool, const std::string& key, const std::string& path) {
  nlohmann::json line = {{"type", "assistant"},
                         {"message",
                          {{"role", "assistant"},
                           {"content", nlohmann::json::array({{{"type", "text"}, {"text", "editing"}},
                                                               {{"type", "tool_use"},
                                                                {"name", tool},
                                                                {"input", {{key, path}}}}})}}}};
  return line.dump();
}

class Triggers : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VORNASK_CACHE_DIR", state_.path().c_str());
    repo_.write("a.txt", "a\n");
    repo_.write("b.txt", "b\n");
    repo_.write("c.txt", "c\n");
    repo_.commit("base");
  }
  nlohmann::json input(const std::string& command) {
    nlohmann::json in = {{"tool_input", {{"command", command}}}, {"cwd", repo_.root()}};
    // Without a transcript the key is left out altogether, which is the unscoped case and differs
    // from a transcript with no edits.
    if (!transcript_.empty()) in["transcript_path"] = transcript_;
    return in;
  }
  TriggerAnalysis analyse(const std::string& command, bool after_run) {
    log_ = HookLogRecord{};
    return hook_trigger_analysis(input(command), after_run, log_);
  }
  static SkipLabel label(const TriggerAnalysis& a) {
    EXPECT_TRUE(std::holds_alternative<SkipLabel>(a));
    return std::holds_alternative<SkipLabel>(a) ? std::get<SkipLabel>(a) : SkipLabel::NoTrigger;
  }
  // Returns a reference into the argument. A caller that uses it beyond the same expression must
  // keep the analysis in a variable, as the tests do with t_analysis; a temporary would leave it
  // dangling.
  static const HookTrigger& trigger(const TriggerAnalysis& a) {
    static const HookTrigger none{};
    EXPECT_TRUE(std::holds_alternative<HookTrigger>(a))
        << (std::holds_alternative<SkipLabel>(a) ? skip_label_text(std::get<SkipLabel>(a)) : "");
    return std::holds_alternative<HookTrigger>(a) ? std::get<HookTrigger>(a) : none;
  }
  // Replaces the whole file, keeping its inode if it exists. The first call settles transcript_ as
  // session.jsonl, whatever rel names, so subagent files can be added without changing the path
  // the hook is given.
  void write_transcript(const std::vector<std::string>& lines, const std::string& rel = "session.jsonl") {
    fs::path p = fs::path(agent_.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p);
    for (const auto& l : lines) f << l << "\n";
    if (transcript_.empty()) transcript_ = (fs::path(agent_.path()) / "session.jsonl").string();
  }
  std::string abs(const std::string& rel) const { return (fs::path(repo_.root()) / rel).string(); }
  Paths diff_names(const std::string& range) {
    auto dots = range.find("..");
    // git gets the two sides as separate arguments: "x..y" has its dots at 1, and substr(3) skips
    // both. The right side may be a tree rather than a commit.
    std::string out = repo_.git({"diff", "--name-only", range.substr(0, dots), range.substr(dots + 2)});
    Paths names;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t nl = out.find('\n', pos);
      names.push_back(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return names;
  }

  testing::ScopedEnv env_;
  testing::TempDir state_;
  testing::TempDir agent_;
  testing::TempRepo repo_;
  std::string transcript_;
  HookLogRecord log_;
};

TEST_F(Triggers, SkipLabelsBeforeAnyRange) {
  HookLogRecord log;
  EXPECT_EQ(label(hook_trigger_analysis(nlohmann::json{{"cwd", "/"}}, false, log)), SkipLabel::NoTrigger);
  EXPECT_EQ(label(hook_trigger_analysis(nlohmann::json{{"tool_input", {{"command", 3}}}}, false, log)),
            SkipLabel::NoTrigger);
  EXPECT_EQ(label(analyse("ls -la", false)), SkipLabel::NoTrigger);
  // A commit inside a bash -c string is reported as unsupported and not as no trigger. In the next
  // command $DIR is not expanded, so the directory stays unresolved.
  EXPECT_EQ(label(analyse("bash -c 'git commit -m x'", false)), SkipLabel::UnsupportedSyntax);
  EXPECT_EQ(label(analyse("cd $DIR && git commit -m x", false)), SkipLabel::UnresolvedDir);

  testing::TempDir outside;
  nlohmann::json in = {{"tool_input", {{"command", "git commit -m x"}}}, {"cwd", outside.path()}};
  log = HookLogRecord{};
  EXPECT_EQ(label(hook_trigger_analysis(in, false, log)), SkipLabel::NotGit);
  EXPECT_EQ(log.trigger, "commit");
  EXPECT_EQ(log.detail, std::nullopt);
}

TEST_F(Triggers, CommitReviewsTheStagedTree) {
  EXPECT_EQ(label(analyse("git commit -m x", false)), SkipLabel::Clean);  // nothing staged
  repo_.write("a.txt", "a2\n");
  repo_.git({"add", "a.txt"});
  auto a = analyse("git commit -m x", false);
  const HookTrigger& t = trigger(a);
  EXPECT_TRUE(t.range.starts_with(repo_.head() + ".."));
  EXPECT_EQ(diff_names(t.range), (Paths{"a.txt"}));
  EXPECT_EQ(t.invocation, (InvocationKind{CommitInvocation{false, true}}));
  EXPECT_EQ(log_.trigger, "commit");
  EXPECT_EQ(log_.detail, repo_.root());
  EXPECT_EQ(log_.subject, t.range);
  // The staged change and the work tree's give one key; an event without
  // session marks it apart from a manual run's marker.
  EXPECT_EQ(t.id_marker, "id-" + *pending_change_fingerprint(repo_.root(), "HEAD") + "._");
}

// An amend is reviewed with the commit it replaces: the range the amended
// commit will hold, from HEAD's parent (the empty tree for the first commit)
// to the index.
TEST_F(Triggers, AmendHoldsTheCommitItReplaces) {
  repo_.write("a.txt", "a2\n");
  repo_.git({"add", "a.txt"});
  auto root_analysis = analyse("git commit --amend -m x", false);
  const HookTrigger& root_amend = trigger(root_analysis);
  // HEAD has no parent here, so the range starts at the empty tree and lists all three files of
  // the first commit although only a.txt was staged.
  EXPECT_TRUE(root_amend.range.starts_with(std::string(EMPTY_TREE_SHA1) + "..")) << root_amend.range;
  EXPECT_EQ(diff_names(root_amend.range), (Paths{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(root_amend.invocation, (InvocationKind{CommitInvocation{true, true}}));
  // The next commit takes in the staged a.txt and makes this one HEAD's parent. With b.txt staged
  // on top, the amended commit will hold both changes, while a range from HEAD would list only
  // b.txt.
  std::string first = repo_.head();
  repo_.commit("second");
  repo_.write("b.txt", "b2\n");
  repo_.git({"add", "b.txt"});
  auto t_analysis = analyse("git commit --amend --no-edit", false);
  const HookTrigger& t = trigger(t_analysis);
  EXPECT_TRUE(t.range.starts_with(first + ".."));
  EXPECT_EQ(diff_names(t.range), (Paths{"a.txt", "b.txt"}));
}

TEST_F(Triggers, PullRequestRanges) {
  EXPECT_EQ(label(analyse("gh pr create", false)), SkipLabel::UnresolvedRef);
  testing::TempDir remote;
  int st = 0;
  testing::run_command({"git", "init", "-q", "--bare", "-b", "main", remote.path()}, &st);
  ASSERT_EQ(st, 0);
  repo_.git({"remote", "add", "origin", remote.path()});
  repo_.git({"push", "-q", "origin", "main"});
  std::string base = repo_.head();
  repo_.git({"checkout", "-q", "-b", "feature"});
  repo_.write("f.txt", "f\n");
  repo_.commit("feature");
  // A local main that moved on is not the base: the remote's main is.
  repo_.git({"branch", "-f", "main", "HEAD"});

  auto t_analysis = analyse("gh pr create --base main", false);
  const HookTrigger& t = trigger(t_analysis);
  // Local main now equals HEAD, so a range from it would be empty; the recorded base shows that
  // origin/main was used.
  EXPECT_EQ(t.range, base + "..HEAD");
  EXPECT_EQ(log_.trigger, "pr");
  EXPECT_EQ(trigger(analyse("gh pr create", false)).range, base + "..HEAD");
  EXPECT_EQ(trigger(analyse("gh pr create --head me:feature", false)).range, base + "..feature");
  EXPECT_EQ(label(analyse("gh pr create --base nowhere", false)), SkipLabel::UnresolvedRef);
  EXPECT_EQ(label(analyse("gh pr create --head nowhere", false)), SkipLabel::UnresolvedRef);
  // Revision texts from the command line never reach git as options.
  EXPECT_EQ(label(analyse("gh pr create --head=--output=/tmp/x", false)), SkipLabel::UnresolvedRef);
  EXPECT_EQ(label(analyse("gh pr create --base '-q'", false)), SkipLabel::UnresolvedRef);
  EXPECT_EQ(label(analyse("gh pr create --head 'a b'", false)), SkipLabel::UnresolvedRef);
}

TEST_F(Triggers, InspectionWithoutTranscript) {
  EXPECT_EQ(label(analyse("git diff", true)), SkipLabel::Clean);
  repo_.write("a.txt", "a2\n");
  auto t_analysis = analyse("git diff", true);
  const HookTrigger& t = trigger(t_analysis);
  // A range of HEAD alone stands for the difference to the work tree. The nullopt below means that
  // no scope is known, which is not the same as an empty list.
  EXPECT_EQ(t.range, "HEAD");
  EXPECT_EQ(t.invocation, (InvocationKind{InspectInvocation{false, std::nullopt, 0}}));
  EXPECT_EQ(log_.trigger, "inspect");
  EXPECT_EQ(label(analyse("git diff --cached", true)), SkipLabel::Clean);
  repo_.git({"add", "a.txt"});
  auto s_analysis = analyse("git diff --cached", true);
  const HookTrigger& s = trigger(s_analysis);
  EXPECT_TRUE(s.range.starts_with(repo_.head() + ".."));
}

TEST_F(Triggers, SessionScoping) {
  repo_.write("a.txt", "a2\n");
  repo_.write("b.txt", "b2\n");
  repo_.write("new.txt", "n\n");

  // All changed files edited: the whole change, scope listed.
  write_transcript({"{\"type\":\"user\"}", "not json \"tool_use\" \"Edit\"",
                    edit_line("Edit", "file_path", abs("a.txt")), edit_line("MultiEdit", "file_path", abs("b.txt")),
                    edit_line("Write", "file_path", abs("new.txt"))});
  auto all_analysis = analyse("git diff", true);
  const HookTrigger& all = trigger(all_analysis);
  EXPECT_EQ(all.range, "HEAD");
  // The line that is not JSON is skipped without ending the read, although it holds the words
  // tool_use and Edit. The untracked new.txt counts as changed, so the edits cover all three files
  // and nothing is left out.
  EXPECT_EQ(all.invocation, (InvocationKind{InspectInvocation{false, Paths{"a.txt", "b.txt", "new.txt"}, 0}}));

  // Some: only those files, from the work tree.
  write_transcript({edit_line("Edit", "file_path", abs("a.txt")), edit_line("Read", "file_path", abs("b.txt")),
                    edit_line("Write", "file_path", "/elsewhere/x")});
  auto some_analysis = analyse("git diff", true);
  const HookTrigger& some = trigger(some_analysis);
  // Reading b.txt is no edit and /elsewhere/x is outside the repository, which leaves a.txt. The 2
  // counts the changed files left out, b.txt and new.txt.
  EXPECT_EQ(some.invocation, (InvocationKind{InspectInvocation{false, Paths{"a.txt"}, 2}}));
  EXPECT_TRUE(some.range.starts_with(repo_.head() + ".."));
  EXPECT_EQ(diff_names(some.range), (Paths{"a.txt"}));
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), " M a.txt\n M b.txt\n?? new.txt\n");  // the real index untouched

  // None.
  write_transcript({edit_line("Edit", "file_path", "/elsewhere/x"), "{\"type\":\"tool_use\"}"});
  EXPECT_EQ(label(analyse("git diff", true)), SkipLabel::NotThisSession);
  write_transcript({});
  // An empty transcript still counts as one that was read: with no edits in it nothing is
  // reviewed, whereas having no transcript at all reviews the whole change.
  EXPECT_EQ(label(analyse("git diff", true)), SkipLabel::NotThisSession);
}

TEST_F(Triggers, StagedScopeComesFromTheIndex) {
  repo_.write("a.txt", "a2\n");
  repo_.write("b.txt", "b2\n");
  repo_.git({"add", "a.txt", "b.txt"});
  repo_.write("a.txt", "a3 unstaged\n");
  write_transcript({edit_line("Edit", "file_path", abs("a.txt"))});
  auto t_analysis = analyse("git diff --staged", true);
  const HookTrigger& t = trigger(t_analysis);
  EXPECT_EQ(t.invocation, (InvocationKind{InspectInvocation{true, Paths{"a.txt"}, 1}}));
  // What follows the dots is a tree: it must hold a.txt as staged, not the later a3, and b.txt as
  // committed, since its staged change is outside the scope.
  std::string tree = t.range.substr(t.range.find("..") + 2);
  EXPECT_EQ(repo_.git({"show", tree + ":a.txt"}), "a2\n");
  EXPECT_EQ(repo_.git({"show", tree + ":b.txt"}), "b\n");
}

TEST_F(Triggers, EditsThroughLinksDeletionsAndSubagents) {
  fs::path link = fs::path(agent_.path()) / "repo-link";
  fs::create_directory_symlink(repo_.root(), link);
  repo_.write("a.txt", "a2\n");
  repo_.remove("b.txt");
  repo_.write("c.txt", "c2\n");
  // a.txt is edited through a link to the repository and b.txt, since deleted, by a subagent; both
  // count. notes.txt and the nameless .jsonl are not taken as subagent transcripts, so c.txt is
  // the 1 left out.
  write_transcript({edit_line("Edit", "file_path", (link / "a.txt").string())});
  write_transcript({edit_line("Write", "file_path", abs("b.txt"))}, "session/subagents/x.jsonl");
  write_transcript({edit_line("Write", "file_path", abs("c.txt"))}, "session/subagents/notes.txt");
  write_transcript({edit_line("Write", "file_path", abs("c.txt"))}, "session/subagents/.jsonl");
  auto t_analysis = analyse("git diff", true);
  const HookTrigger& t = trigger(t_analysis);
  EXPECT_EQ(t.invocation, (InvocationKind{InspectInvocation{false, Paths{"a.txt", "b.txt"}, 1}}));
  EXPECT_EQ(diff_names(t.range), (Paths{"a.txt", "b.txt"}));

  // Notebook edits carry their path under another key. A path that is not a string and a tool that
  // does not edit add nothing.
  EXPECT_EQ(transcript_edit_paths(nlohmann::json::parse(
                R"([{"type":"tool_use","name":"NotebookEdit","input":{"notebook_path":"/n.ipynb"}},
                    {"type":"tool_use","name":"Edit","input":{"file_path":7}},
                    {"type":"tool_use","name":"Bash","input":{"file_path":"/x"}}])")),
            (Paths{"/n.ipynb"}));
}

// What a transcript taught is kept: a later call reads only what the host
// appended, and trusts what it kept only for the same file whose bytes just
// before the kept offset are unchanged.
TEST_F(Triggers, TranscriptIsReadOnceThenOnlyWhatIsAppended) {
  repo_.write("a.txt", "a2\n");
  repo_.write("b.txt", "b2\n");
  const fs::path file = fs::path(agent_.path()) / "session.jsonl";
  // Overwrites `from` with `to`, of the same length, at its first place
  // after `after`: the file keeps its inode and its size.
  auto rewrite_in_place = [&](std::size_t after, const std::string& from, const std::string& to) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t at = text.find(from, after);
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(to.data(), static_cast<std::streamsize>(to.size()));
  };
  auto scope = [&] {
    auto a = analyse("git diff", true);
    const auto& inspect = std::get<InspectInvocation>(trigger(a).invocation);
    return inspect.scope.value_or(Paths{"<unscoped>"});
  };
  // A long line without edits, which puts the kept offset some 100000 bytes past the first edit,
  // out of reach of the check on the bytes just before it.
  const std::string pad = nlohmann::json{{"type", "user"}, {"text", std::string(100000, 'p')}}.dump();
  write_transcript({edit_line("Edit", "file_path", abs("a.txt")), pad});
  EXPECT_EQ(scope(), (Paths{"a.txt"}));

  // Changed far before the kept offset: not read again.
  rewrite_in_place(0, "/a.txt", "/b.txt");
  EXPECT_EQ(scope(), (Paths{"a.txt"}));

  // Appended: read.
  repo_.write("new.txt", "n\n");
  { std::ofstream(file, std::ios::app) << edit_line("Write", "file_path", abs("new.txt")) << "\n"; }
  EXPECT_EQ(scope(), (Paths{"a.txt", "new.txt"}));

  // Changed just before the kept offset: the file is read from its start,
  // which now edits b.txt where it edited a.txt.
  rewrite_in_place(pad.size(), "/new.txt", "/c.txt\"  ");
  EXPECT_EQ(scope(), (Paths{"b.txt"}));

  // Another file in its place is read from its start, and so is a file
  // whose kept state is not in the form the hook writes.
  fs::remove(file);
  write_transcript({edit_line("Edit", "file_path", abs("a.txt"))});
  EXPECT_EQ(scope(), (Paths{"a.txt"}));
  for (const auto& e : fs::directory_iterator(fs::path(state_.path()) / "vornask" / "seen"))
    if (e.path().filename().string().starts_with("tx-")) std::ofstream(e.path()) << "transcript-progress 1 x\n";
  write_transcript({edit_line("Edit", "file_path", abs("b.txt"))});
  EXPECT_EQ(scope(), (Paths{"b.txt"}));
}

// The kept state holds the edited paths as written: each call resolves them
// anew, so a path that leads into the repository only once a folder or a
// link on its way exists counts from then on, as it would for a call that
// reads the whole transcript.
TEST_F(Triggers, KeptTranscriptPathsAreResolvedAtEachCall) {
  const fs::path later = fs::path(agent_.path()) / "later";
  repo_.write("a.txt", "a2\n");
  write_transcript({edit_line("Edit", "file_path", abs("a.txt")),
                    edit_line("Write", "file_path", (later / "new" / "f.txt").string())});
  auto first = analyse("git status", true);
  EXPECT_EQ(trigger(first).invocation, (InvocationKind{InspectInvocation{false, Paths{"a.txt"}, 0}}));

  // Restores a.txt, leaving new/f.txt as the only change. The transcript itself is not touched, so
  // the new link and file alone make its kept path count.
  repo_.git({"checkout", "--", "a.txt"});
  fs::create_directory_symlink(repo_.root(), later);
  repo_.write("new/f.txt", "f\n");
  auto second = analyse("git status", true);
  EXPECT_EQ(trigger(second).invocation, (InvocationKind{InspectInvocation{false, Paths{"new/f.txt"}, 0}}));
}

// A FIFO (or anything but a regular file) named as the transcript is never
// read: the inspection goes on unscoped at once.
TEST_F(Triggers, FifoTranscriptDoesNotHang) {
  repo_.write("a.txt", "a2\n");
  transcript_ = (fs::path(agent_.path()) / "fifo.jsonl").string();
  ASSERT_EQ(::mkfifo(transcript_.c_str(), 0600), 0);
  GovernorScope scope(new_resource_governor(limits_from_env(30), 30));
  auto start = std::chrono::steady_clock::now();
  auto t_analysis = analyse("git diff", true);
  const HookTrigger& t = trigger(t_analysis);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(t.invocation, (InvocationKind{InspectInvocation{false, std::nullopt, 0}}));

  transcript_.clear();
  write_transcript({edit_line("Edit", "file_path", abs("a.txt"))});
  fs::create_directories(fs::path(agent_.path()) / "session" / "subagents");
  ASSERT_EQ(::mkfifo((fs::path(agent_.path()) / "session" / "subagents" / "sub.jsonl").c_str(), 0600), 0);
  // The main transcript is readable, but one subagent file that is not drops the scope altogether:
  // a partial list could leave out that subagent's edits.
  EXPECT_EQ(trigger(analyse("git diff", true)).invocation, (InvocationKind{InspectInvocation{}}));
}

TEST(TriggerHelpers, PathsAndSteps) {
  testing::TempDir d;
  d.write("x/y.txt", "1");
  // The file exists here, in the next check only its folder does, and then nothing on the path
  // does; a missing tail is kept as written instead of failing.
  EXPECT_EQ(lenient_canonical_path(fs::path(d.path()) / "x" / ".." / "x" / "y.txt"), fs::path(d.path()) / "x/y.txt");
  EXPECT_EQ(lenient_canonical_path(fs::path(d.path()) / "x" / "gone.txt"), fs::path(d.path()) / "x/gone.txt");
  EXPECT_EQ(lenient_canonical_path("/no/such/dir/f"), fs::path("/no/such/dir/f"));
  // Below a link, the missing folders keep their names after the resolved part.
  fs::create_directory_symlink(fs::path(d.path()) / "x", fs::path(d.path()) / "ln");
  // ln becomes x and the missing rest follows. The expected side is made canonical too, as the
  // temporary directory may itself lie below a link.
  EXPECT_EQ(lenient_canonical_path(fs::path(d.path()) / "ln" / "gone" / "deep" / "f"),
            fs::canonical(d.path()) / "x/gone/deep/f");
  IndexStep s = scoped_index_steps("/r", {"a b", "*.c"}, {"reset", "-q", "--", ":/"}, "exclude,literal");
  EXPECT_EQ(s.dir, fs::path("/r"));
  // Each path becomes one argument with its own prefix, so the blank in "a b" does not split it,
  // and literal makes "*.c" name one file instead of a pattern. With exclude, the reset covers
  // everything but these paths.
  EXPECT_EQ(s.args, (Paths{"reset", "-q", "--", ":/", ":(exclude,literal)a b", ":(exclude,literal)*.c"}));
}

}  // namespace
}  // namespace vornask
