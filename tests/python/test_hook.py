"""hook_respond through whole agent sessions against small real repositories:
the log, the before snapshot, reviews, the gate, reminders, searches and the
budget."""

import json
import os
import pathlib
import stat
import subprocess
import sys
import threading
import time

import pytest

import _vornask as v
from conftest import Repo, wrap_git

LIB_PY = "def compute(x):\n    return x + 1\n\n\ndef other(y):\n    return y\n"
MAIN_PY = "from lib import compute\n\n\ndef run():\n    return compute(2)\n"

UNANALYSED = (
    "vornask did not analyse this command: {}. Run `vornask <repo> --diff --mode impact` in that "
    "repository before going on."
)
STRICT = (
    '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",'
    '"permissionDecisionReason":"vornask\'s strict gate reviews the index a commit records, so it does not run '
    "a commit that stages for itself. Run the staging (`git add`, `git rm`, ...) as its own command, then "
    '`git commit` without paths, `-a`, `-i` or `--pathspec-from-file`."}}'
)


@pytest.fixture
def cache():
    return pathlib.Path(os.environ["VORNASK_CACHE_DIR"]) / "vornask"


@pytest.fixture
def proj(tmp_path):
    r = Repo(tmp_path / "proj")
    r.write("lib.py", LIB_PY)
    r.write("main.py", MAIN_PY)
    r.commit("initial")
    return r


def event(repo, command=None, session="s1", **extra):
    e = {"session_id": session, "cwd": repo.path, "tool_name": "Bash", "tool_input": {}}
    if command is not None:
        e["tool_input"]["command"] = command
    e.update(extra)
    return json.dumps(e)


def grep_event(repo, pattern, session="s1"):
    return json.dumps(
        {"session_id": session, "cwd": repo.path, "tool_name": "Grep", "tool_input": {"pattern": pattern}}
    )


def log_lines(cache):
    p = cache / "hook.log"
    return p.read_text().splitlines() if p.exists() else []


def last_log(cache):
    return log_lines(cache)[-1].split(" ")


def context(answer):
    return json.loads(answer)["hookSpecificOutput"]["additionalContext"]


def stage_edit(repo):
    repo.write("lib.py", LIB_PY.replace("x + 1", "x + 2"))
    repo.git("add", "-A")


@pytest.mark.parametrize("name", ["PreToolUse", "pre", "", "posttooluse ", 'a"b\\c'])
def test_unknown_event_is_the_only_error_and_logs_nothing(cache, name):
    quoted = json.dumps(name)
    with pytest.raises(ValueError) as err:
        v.hook_respond(name, "{}")
    message, prefix = str(err.value), f"unknown hook event {quoted}: "
    assert message.startswith(prefix)
    # The accepted names, the last after "or": the two agent events first.
    assert " or " in message
    assert message[len(prefix):].replace(" or ", ", ").split(", ")[:2] == ["pretooluse", "posttooluse"]
    assert log_lines(cache) == []
    with pytest.raises(TypeError) as err:
        v.hook_respond("pretooluse", 3)
    assert err.value.__notes__ == ["while processing 'stdin_json'"]


def test_payload_that_is_not_json_is_silent_and_logged(cache):
    assert v.hook_respond("posttooluse", "{not json") is None
    fields = last_log(cache)
    assert len(fields) == 8
    assert fields[1:6] == ["-", "PostToolUse", "-", "-", "error:payload"]
    assert fields[6].endswith("ms") and fields[7] == "-"
    assert int(fields[0]) > 1_600_000_000


def test_log_session_field_and_rotation(cache, proj):
    assert v.hook_respond("pretooluse", json.dumps({"session_id": "abc/def"})) is None
    assert last_log(cache)[1:3] == ["abcdef", "PreToolUse"]
    assert last_log(cache)[5] == "no-trigger"
    # Exactly at the threshold the log stays; one byte above it is rotated.
    (cache / "hook.log").write_bytes(b"x" * 4194303 + b"\n")
    v.hook_respond("pretooluse", "[]")
    assert (cache / "hook.log").stat().st_size > 4194304
    assert not (cache / "hook.log.1").exists()
    v.hook_respond("pretooluse", "[]")
    assert (cache / "hook.log.1").stat().st_size > 4194304
    assert len(log_lines(cache)) == 1


def test_log_link_is_not_followed(cache, tmp_path):
    cache.mkdir(parents=True)
    target = tmp_path / "elsewhere"
    target.write_text("")
    (cache / "hook.log").symlink_to(target)
    assert v.hook_respond("pretooluse", "nope") is None
    assert target.read_text() == ""


def before_name(command, session="s1"):
    h = 0xCBF29CE484222325
    for b in command.encode() + b"\0":
        h = ((h ^ b) * 0x100000001B3) % 2**64
    return f"before-{h:016x}.{session}"


def call_alone(*args, **kwargs):
    """The call in a child interpreter, so a hang fails the test instead of
    holding the run."""
    code = "import sys, _vornask as v; sys.stdout.write(repr(v.hook_respond(*sys.argv[1:3], gate=sys.argv[3] == '1')))"
    out = subprocess.run(
        [sys.executable, "-c", code, args[0], args[1], "1" if kwargs.get("gate") else "0"],
        capture_output=True, text=True, timeout=kwargs.get("timeout", 20), check=True,
    )
    return eval(out.stdout)


@pytest.mark.parametrize("reader", [False, True])
def test_log_that_is_a_fifo_costs_no_wait_and_gets_no_line(cache, reader):
    cache.mkdir(parents=True)
    fifo = cache / "hook.log"
    os.mkfifo(fifo)
    # With a reader the open succeeds: the log is still not a regular file.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader else None
    try:
        t0 = time.monotonic()
        assert call_alone("pretooluse", "[]") is None
        assert time.monotonic() - t0 < 10
        if fd is not None:
            # The writer is gone and wrote nothing.
            assert os.read(fd, 100) == b""
    finally:
        if fd is not None:
            os.close(fd)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_state_file_that_is_a_fifo_counts_as_absent(cache, proj):
    seen = cache / "seen"
    seen.mkdir(parents=True)
    os.mkfifo(seen / before_name("git commit -m x"))
    assert call_alone("posttooluse", event(proj, "git commit -m x")) is None
    # The snapshot before the next landing replaces it.
    assert v.hook_respond("pretooluse", event(proj, "git commit -m x")) is None
    assert last_log(cache)[5] == "recorded"
    assert (seen / before_name("git commit -m x")).is_file()


def test_long_landing_line_asks_git_once_per_directory(cache, proj):
    command = " && ".join(["git commit -m x"] * 20000)
    stage_edit(proj)
    head = proj.head()
    t0 = time.monotonic()
    assert v.hook_respond("pretooluse", event(proj, command)) is None
    assert time.monotonic() - t0 < 15
    assert last_log(cache)[5] == "recorded"
    record = json.loads((cache / "seen" / before_name(command)).read_text())
    assert record == [{"root": proj.path, "head": head, "remotes": []}]
    proj.git("commit", "-q", "-m", "x")
    t0 = time.monotonic()
    answer = v.hook_respond("posttooluse", event(proj, command))
    assert time.monotonic() - t0 < 30
    assert last_log(cache)[3:6] == ["commit", f"{head}..{proj.head()}", "shown"]
    assert "lib.py::compute" in context(answer)


def test_landing_line_stops_asking_git_once_the_budget_is_spent(cache, proj, monkeypatch):
    # Two thousand directories cost a git child each; past the deadline the
    # stage gives up at once instead of spawning the rest.
    for i in range(2000):
        (proj.root / f"d{i}").mkdir()
    command = " && ".join(f"cd {proj.path}/d{i} && git commit -m x" for i in range(2000))
    monkeypatch.setenv("VORNASK_TEST_DEADLINE_EXPIRED", "1")
    t0 = time.monotonic()
    assert v.hook_respond("pretooluse", event(proj, command)) is None
    assert time.monotonic() - t0 < 5
    assert last_log(cache)[5] == "timeout"
    assert not (cache / "seen" / before_name(command)).exists()


def test_commit_session_without_gate(cache, proj):
    stage_edit(proj)
    head = proj.head()
    assert v.hook_respond("pretooluse", event(proj, "git commit -m more")) is None
    assert last_log(cache)[5] == "recorded"
    befores = [p for p in (cache / "seen").iterdir() if p.name.startswith("before-")]
    assert len(befores) == 1 and befores[0].name.endswith(".s1")
    assert befores[0].read_text() == json.dumps(
        [{"root": proj.path, "head": head, "remotes": []}], separators=(",", ":")
    )

    proj.git("commit", "-q", "-m", "more")
    answer = v.hook_respond("posttooluse", event(proj, "git commit -m more"))
    text = context(answer)
    assert json.loads(answer)["hookSpecificOutput"]["hookEventName"] == "PostToolUse"
    assert text.startswith("vornask reviewed what this commit recorded. What it reaches outside the diff:\nvornask impact")
    assert "lib.py::compute" in text
    assert text.endswith(" before going on, or tell the user why they are unaffected.")
    fields = last_log(cache)
    assert fields[3:6] == ["commit", f"{head}..{proj.head()}", "shown"]
    assert fields[7] == proj.path
    assert not befores[0].exists()


def test_gate_denies_once_then_lets_the_commit_through_and_reminds(cache, proj):
    stage_edit(proj)
    answer = v.hook_respond("pretooluse", event(proj, "git commit -m more"), gate=True)
    out = json.loads(answer)["hookSpecificOutput"]
    assert list(out) == ["hookEventName", "additionalContext", "permissionDecision", "permissionDecisionReason"]
    assert out["permissionDecision"] == "deny"
    review = out["additionalContext"]
    assert review.startswith("vornask reviewed the index this commit will record. What it reaches outside the diff:\n")
    # The reason names the review the context carries, so the answer holds it once.
    summary = review.split("\n")[1]
    assert out["permissionDecisionReason"] == (
        "vornask impact gate: this change was not reviewed yet. Its review is the context given with this answer: "
        + summary.rstrip(".")
        + ".\nRun the same command again to proceed."
    )
    assert len(answer) < len(review) + 400
    assert last_log(cache)[5] == "denied"

    assert v.hook_respond("pretooluse", event(proj, "git commit -m more"), gate=True) is None
    assert last_log(cache)[5] == "seen"

    proj.git("commit", "-q", "-m", "more")
    reminder = v.hook_respond("posttooluse", event(proj, "git commit -m more"), gate=True)
    assert context(reminder) == (
        "vornask: this command recorded a change whose impact was shown earlier in this session: "
        + summary
        + ". Those callers still apply; confirm they were checked before going on."
    )
    assert last_log(cache)[5] == "reminder"


@pytest.mark.parametrize(
    "command", ["git commit -a -m x", "git commit -m x lib.py", "git add -A && git commit -i -m x lib.py",
                "git commit --pathspec-from-file=list -m x"]
)
def test_strict_gate_denial(cache, proj, command):
    stage_edit(proj)
    assert v.hook_respond("pretooluse", event(proj, command), gate=True) == STRICT
    assert last_log(cache)[5] == "denied"
    # Without the gate the same command is only recorded.
    assert v.hook_respond("pretooluse", event(proj, command)) is None


@pytest.mark.parametrize(
    "command, label, reason",
    [
        ("echo $(git commit -m x)", "unsupported-syntax", "its git runs inside a subshell, eval or command substitution"),
        ('cd "$WHERE" && git commit -m x', "unresolved-dir", "it changes into a directory the hook cannot resolve"),
    ],
)
def test_unanalysed_commands(cache, proj, command, label, reason):
    stage_edit(proj)
    answer = v.hook_respond("pretooluse", event(proj, command))
    assert answer == json.dumps(
        {"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": UNANALYSED.format(reason)}},
        separators=(",", ":"),
    )
    assert last_log(cache)[5] == label


def test_initial_commit_lands_from_the_empty_tree(cache, tmp_path):
    repo = Repo(tmp_path / "fresh")
    repo.write("lib.py", LIB_PY)
    repo.git("add", "-A")
    assert v.hook_respond("pretooluse", event(repo, "git commit -m first")) is None
    repo.git("commit", "-q", "-m", "first")
    answer = v.hook_respond("posttooluse", event(repo, "git commit -m first"))
    assert answer is not None
    subject = last_log(cache)[4]
    assert subject.endswith(".." + repo.head())
    assert context(answer).startswith("vornask reviewed what this commit recorded.")


def test_nothing_reached_is_said_only_after_the_landing(cache, proj):
    # A new file that nothing calls: the change reaches nothing.
    proj.write("notes.txt", "just words\n")
    proj.git("add", "-A")
    assert v.hook_respond("pretooluse", event(proj, "git commit -m notes"), gate=True) is None
    assert last_log(cache)[5] == "empty"
    proj.git("commit", "-q", "-m", "notes")
    answer = v.hook_respond("posttooluse", event(proj, "git commit -m notes"), gate=True)
    subject = last_log(cache)[4]
    assert context(answer) == f"vornask: {subject} reaches nothing outside the diff."
    assert last_log(cache)[5] == "empty"


def test_search_for_edited_symbols(cache, proj):
    proj.write("lib.py", LIB_PY.replace("x + 1", "x + 2"))
    # The Grep tool's alternation is "|", as rg's.
    answer = v.hook_respond("posttooluse", grep_event(proj, "def compute|missing_name"))
    text = context(answer)
    assert text.startswith(
        "You searched for `compute`, which the pending change edits; vornask already analysed what references it:\n"
        "vornask impact for uncommitted changes: "
    )
    assert "main.py::run" in text
    assert last_log(cache)[3:6] == ["grep", "HEAD", "shown"]
    # The same search again in the session has nothing new to say.
    assert v.hook_respond("posttooluse", grep_event(proj, "compute")) is None
    assert last_log(cache)[5] == "seen"
    # Another session is told again.
    assert v.hook_respond("posttooluse", grep_event(proj, "compute", session="s2")) == answer
    # A symbol the change does not edit, and a pattern that names none.
    assert v.hook_respond("posttooluse", grep_event(proj, "other")) is None
    assert last_log(cache)[5] == "no-symbol"
    assert v.hook_respond("posttooluse", event(proj, "grep -rn 'foo bar' .")) is None
    assert last_log(cache)[3:6] == ["grep", "-", "no-symbol"]
    # A Bash grep for the symbol in a new session.
    bash = v.hook_respond("posttooluse", event(proj, "grep -n -e compute lib.py", session="s3"))
    assert context(bash) == text
    # Basic grep's alternation is "\|"; grep -E and rg take "|".
    for session, command in [("s4", "grep -rn 'compute\\|nothing' ."), ("s5", "grep -rnE 'compute|nothing' ."),
                             ("s6", "rg 'nothing|compute'")]:
        assert context(v.hook_respond("posttooluse", event(proj, command, session=session))) == text, command
    assert v.hook_respond("posttooluse", event(proj, "grep -rn 'compute|nothing' .", session="s7")) is None
    assert last_log(cache)[5] == "no-symbol"


# Logs each git child's arguments after the index it was given ("-": the repository's own).
COUNTING_GIT = """#!/bin/sh
echo "${GIT_INDEX_FILE:--} $*" >> "$GIT_CALL_LOG"
exec "{real}" "$@"
"""


@pytest.mark.parametrize("event_of", [
    lambda repo: grep_event(repo, "compute"),
    lambda repo: event(repo, "git diff"),
])
def test_an_answer_asks_each_question_of_the_working_tree_once(cache, proj, tmp_path, monkeypatch, event_of):
    proj.write("lib.py", LIB_PY.replace("def compute(x):", "def compute(x, y=0):"))
    proj.write("extra.py", "from lib import compute\n\n\ndef more():\n    return compute(3)\n")
    wrap_git(tmp_path, monkeypatch, COUNTING_GIT, "counting-git")
    calls_log = tmp_path / "git-calls"
    monkeypatch.setenv("GIT_CALL_LOG", str(calls_log))
    answer = v.hook_respond("posttooluse", event_of(proj))
    assert "lib.py::compute" in context(answer) or "`compute`" in context(answer)
    calls = calls_log.read_text().splitlines()
    # The call's own listings and the analysis after them share their answers
    # and one private copy of the index.
    for question in ["ls-files --others --exclude-standard -z", "--unified=0 -M --end-of-options HEAD --",
                     "--name-status -M -z --end-of-options HEAD --"]:
        assert sum(c.endswith(question) for c in calls) <= 1, (question, calls)
    assert len({c.split(" ", 1)[0] for c in calls} - {"-"}) == 1, calls


def test_search_in_a_clean_checkout(cache, proj):
    assert v.hook_respond("posttooluse", grep_event(proj, "compute")) is None
    assert last_log(cache)[5] == "clean"


def test_manual_review_marker_is_a_reminder_within_its_window(cache, proj):
    stage_edit(proj)
    headline = v.build_impact(proj.path, "HEAD", markdown=True).split("\n")[0]
    answer = v.hook_respond("pretooluse", event(proj, "git commit -m more"), gate=True)
    assert answer == json.dumps(
        {
            "hookSpecificOutput": {
                "hookEventName": "PreToolUse",
                # Shown by a manual run, not in this session.
                "additionalContext": "vornask: this command records a change whose impact was shown earlier: "
                + headline
                + ". Those callers still apply; confirm they were checked before going on.",
            }
        },
        separators=(",", ":"),
    )
    assert last_log(cache)[5] == "reminder"
    # An inspection after it is not told again.
    assert v.hook_respond("posttooluse", event(proj, "git diff --cached", session="s2")) is None
    assert last_log(cache)[5] == "seen"
    # Past its 900 seconds the marker no longer counts: a fresh review.
    for marker in (cache / "seen").iterdir():
        if marker.name.startswith("id-") and "." not in marker.name:
            old = time.time() - 901
            os.utime(marker, (old, old))
    fresh = v.hook_respond("pretooluse", event(proj, "git commit -m more", session="s3"), gate=True)
    assert json.loads(fresh)["hookSpecificOutput"]["permissionDecision"] == "deny"
    assert last_log(cache)[5] == "denied"


def test_no_marker_switch_even_when_empty(cache, proj, monkeypatch):
    monkeypatch.setenv("VORNASK_NO_MARKER", "")
    proj.write("lib.py", LIB_PY.replace("x + 1", "x + 2"))
    v.build_impact(proj.path, "HEAD", markdown=True)
    seen = cache / "seen"
    assert not seen.exists() or not any(p.name.startswith("id-") for p in seen.iterdir())


def test_eight_concurrent_calls_share_one_state_dir(cache, proj):
    proj.write("lib.py", LIB_PY.replace("x + 1", "x + 2"))
    events = [("posttooluse", event(proj, "git diff", session=f"c{i}")) for i in range(4)]
    events += [("posttooluse", grep_event(proj, "compute", session=f"g{i}")) for i in range(4)]
    alone = [v.hook_respond(e, p) for e, p in events]
    for p in (cache / "seen").iterdir():
        p.unlink()
    results = [None] * len(events)

    def run(i):
        results[i] = v.hook_respond(*events[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(events))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == alone
    for p in (cache / "seen").iterdir():
        assert not p.name.startswith(".") and p.is_file()
        text = p.read_text()
        if p.name.startswith("id-"):
            assert text.startswith(("vornask", "You searched", "partial:"))
    lines = log_lines(cache)
    assert len(lines) == 16 and all(len(l.split(" ")) == 8 for l in lines)


SLOW_GIT = """#!/bin/sh
# The hook's own change key takes 11 s and the analysis hangs until its
# deadline, so the call's budget is spent before the worker answers.
case "$*" in
  *write-tree*) sleep 11 ;;
  *ls-files*.vornask/ignore*) sleep 40 ;;
esac
exec {git} "$@"
"""


@pytest.mark.waits
def test_worker_that_times_out_then_retries_are_exhausted(cache, proj, tmp_path, monkeypatch):
    import shutil

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "git").write_text(SLOW_GIT.format(git=shutil.which("git")))
    (bin_dir / "git").chmod(0o755)
    stage_edit(proj)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    payload = event(proj, "git diff --cached")
    results, took = {}, {}

    def call(i):
        t0 = time.monotonic()
        results[i] = v.hook_respond("posttooluse", payload)
        took[i] = time.monotonic() - t0

    # Two attempts overlap (the second starts once the first counted itself).
    first = threading.Thread(target=call, args=(0,))
    first.start()
    time.sleep(4)
    second = threading.Thread(target=call, args=(1,))
    second.start()
    first.join()
    second.join()
    assert results == {0: None, 1: None}
    assert all(29 <= t < 33 for t in took.values()), took
    outcomes = [l.split(" ")[5] for l in log_lines(cache)]
    assert outcomes == ["timeout", "timeout"]
    assert v.hook_respond("posttooluse", payload) is None
    assert last_log(cache)[5] == "retry-exhausted"


def test_detail_with_a_line_break_stays_on_one_log_line(cache, tmp_path):
    repo = Repo(tmp_path / "two\nlines")
    repo.write("lib.py", LIB_PY)
    repo.commit("initial")
    assert v.hook_respond("posttooluse", event(repo, "git diff")) is None
    line = log_lines(cache)[-1]
    assert line.split(" ")[5] == "clean"
    assert line.endswith(str(tmp_path / "two?lines"))


def test_repository_path_that_is_not_utf8(cache, tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/bad\xff"
    os.mkdir(raw)
    repo = Repo(pathlib.Path(os.fsdecode(raw)))
    repo.write("lib.py", LIB_PY)
    repo.commit("initial")
    (tmp_path / "link").symlink_to(os.fsdecode(raw))
    e = json.dumps({"session_id": "s1", "cwd": str(tmp_path / "link"), "tool_input": {"command": "git commit -m x"}})
    answer = v.hook_respond("pretooluse", e)
    assert context(answer) == UNANALYSED.format("its repository path is not valid UTF-8")
    assert last_log(cache)[5] == "error:record"


KEY = "AKIAQWERTYUIOPASDFGH"


@pytest.mark.parametrize("search", ["grep_tool", "bash_grep"])
def test_search_for_a_key_shaped_symbol_is_answered_redacted(cache, tmp_path, search):
    # A changed function whose name is shaped like an access key, with two
    # callers: the answer lists them as for any name, and neither the answer
    # nor the state files hold the name in clear.
    repo = Repo(tmp_path / "keyed")
    repo.write("lib.py", f"def {KEY}(x):\n    return x + 1\n")
    repo.write("a.py", f"from lib import {KEY}\n\n\ndef first():\n    return {KEY}(1)\n")
    repo.write("b.py", f"from lib import {KEY}\n\n\ndef second():\n    return {KEY}(2)\n")
    repo.commit("initial")
    repo.write("lib.py", f"def {KEY}(x):\n    return x + 2\n")
    payload = grep_event(repo, KEY) if search == "grep_tool" else event(repo, f"grep -rn {KEY} .")
    text = context(v.hook_respond("posttooluse", payload))
    assert KEY not in text
    assert "a.py::first" in text and "b.py::second" in text
    assert "no resolved static caller" not in text
    assert text.startswith("You searched for `[REDACTED:")
    for p in (cache / "seen").iterdir():
        assert KEY not in p.name and KEY not in p.read_text()
    # The marker is found again under the real name.
    assert v.hook_respond("posttooluse", payload) is None
    assert last_log(cache)[5] == "seen"


def forge_before(cache, command, records):
    seen = cache / "seen"
    seen.mkdir(parents=True, exist_ok=True)
    (seen / before_name(command)).write_text(json.dumps(records, separators=(",", ":")))


def test_before_snapshot_of_another_repository_runs_no_git_there(cache, proj, tmp_path):
    # The other repository's configured command would run on any git call
    # that reads its index.
    other = Repo(tmp_path / "other")
    other.write("lib.py", LIB_PY)
    other.commit("initial")
    first = other.head()
    other.write("lib.py", LIB_PY.replace("x + 1", "x + 5"))
    other.commit("moved on")
    ran = tmp_path / "fsmonitor-ran"
    hook = tmp_path / "fsmonitor.sh"
    hook.write_text(f"#!/bin/sh\ntouch {ran}\nexit 1\n")
    hook.chmod(0o755)
    other.git("config", "core.fsmonitor", str(hook))
    forge_before(cache, "git commit -m x", [{"root": other.path, "head": first, "remotes": []}])
    assert v.hook_respond("posttooluse", event(proj, "git commit -m x")) is None
    assert last_log(cache)[5] == "ignored-record"
    assert not ran.exists()
    # Taken from the event's own repository, the same record shape is read.
    proj.write("lib.py", LIB_PY.replace("x + 1", "x + 2"))
    first = proj.head()
    proj.commit("more")
    forge_before(cache, "git commit -m x", [{"root": other.path, "head": first, "remotes": []},
                                            {"root": proj.path, "head": first, "remotes": []}])
    assert v.hook_respond("posttooluse", event(proj, "git commit -m x")) is not None
    assert last_log(cache)[3:5] == ["commit", f"{first}..{proj.head()}"]
    assert not ran.exists()


def test_before_snapshot_whose_head_is_no_commit_is_ignored(cache, proj):
    # The repository's only commit: taken at its word the unknown head would
    # make the whole history the landed change.
    forge_before(cache, "git commit -m x", [{"root": proj.path, "head": "1" * 40, "remotes": []}])
    assert v.hook_respond("posttooluse", event(proj, "git commit -m x")) is None
    assert last_log(cache)[5] == "ignored-record"


def test_state_directory_that_is_a_link_is_not_written_through(cache, proj, tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    cache.mkdir(parents=True)
    (cache / "seen").symlink_to(victim)
    stage_edit(proj)
    assert v.hook_respond("pretooluse", event(proj, "git commit -m x")) is None
    assert v.hook_respond("pretooluse", event(proj, "git commit -m x"), gate=True) is not None
    assert list(victim.iterdir()) == []


def test_oversized_before_snapshot_is_no_record(cache, proj):
    stage_edit(proj)
    head = proj.head()
    assert v.hook_respond("pretooluse", event(proj, "git commit -m x")) is None
    path = cache / "seen" / before_name("git commit -m x")
    # A well-formed record padded past what the hook ever writes.
    path.write_text(json.dumps([{"root": proj.path, "head": head, "remotes": [["refs/remotes/o/x", "y" * 64]] * 300_000}]))
    assert path.stat().st_size > 16 * 2**20
    proj.git("commit", "-q", "-m", "x")
    assert v.hook_respond("posttooluse", event(proj, "git commit -m x")) is None
    assert last_log(cache)[5] == "no-trigger"
    assert path.exists()


def test_amend_is_reviewed_with_the_commit_it_replaces(cache, proj):
    # The repository's first commit is amended: the review covers all it
    # will hold, and after the amend the same change is a reminder.
    stage_edit(proj)
    answer = v.hook_respond("pretooluse", event(proj, "git commit --amend -m x"), gate=True)
    out = json.loads(answer)["hookSpecificOutput"]
    assert out["permissionDecision"] == "deny"
    assert "lib.py::compute" in out["additionalContext"]
    assert last_log(cache)[4].startswith("4b825dc642cb6eb9a060e54bf8d69288fbee4904..")
    proj.git("commit", "-q", "--amend", "-m", "x")
    reminder = v.hook_respond("posttooluse", event(proj, "git commit --amend -m x"), gate=True)
    assert context(reminder).startswith("vornask: this command recorded a change whose impact was shown earlier")
    assert last_log(cache)[5] == "reminder"


@pytest.mark.parametrize(
    "command",
    ["GIT_DIR={other}/.git git commit -m x", "git --git-dir={other}/.git commit -m x",
     "git --work-tree={other} commit -m x", "env GIT_WORK_TREE={other} git commit -m x"],
)
def test_commit_to_a_repository_the_line_names_is_not_reviewed_as_the_cwd(cache, proj, tmp_path, command):
    other = tmp_path / "other"
    stage_edit(proj)
    command = command.format(other=other)
    answer = v.hook_respond("pretooluse", event(proj, command), gate=True)
    assert context(answer) == UNANALYSED.format(
        "it points git at a repository, work tree or index of its own (GIT_DIR, --git-dir, --work-tree, ...), "
        "which the hook does not follow")
    assert last_log(cache)[5] == "unresolved-repo"


def test_commit_after_chained_directories_is_reviewed_there(cache, tmp_path):
    outer = Repo(tmp_path / "outer")
    outer.write("notes.txt", "n\n")
    outer.commit("initial")
    inner = Repo(tmp_path / "outer" / "sub" / "inner")
    inner.write("lib.py", LIB_PY)
    inner.write("main.py", MAIN_PY)
    inner.commit("initial")
    stage_edit(inner)
    answer = v.hook_respond("pretooluse", event(outer, "git -C sub -C inner commit -m x"), gate=True)
    assert json.loads(answer)["hookSpecificOutput"]["permissionDecision"] == "deny"
    assert last_log(cache)[7] == inner.path


@pytest.mark.parametrize("text", ['{"cwd":"\udc80"}', '{"session_id":"s\ud800"}', "\udcff"])
def test_event_text_that_is_not_unicode_is_silent_and_logged(cache, text):
    assert v.hook_respond("posttooluse", text) is None
    assert last_log(cache)[5] == "error:payload"


def test_event_without_session_keeps_its_review_to_itself(cache, proj):
    stage_edit(proj)
    nameless = json.dumps({"cwd": proj.path, "tool_name": "Bash", "tool_input": {"command": "git commit -m x"}})
    denied = v.hook_respond("pretooluse", nameless, gate=True)
    assert json.loads(denied)["hookSpecificOutput"]["permissionDecision"] == "deny"
    assert v.hook_respond("pretooluse", nameless, gate=True) is None
    # Another session has not seen that review: its gate still holds.
    other = v.hook_respond("pretooluse", event(proj, "git commit -m x", session="s2"), gate=True)
    assert json.loads(other)["hookSpecificOutput"]["permissionDecision"] == "deny"
    assert last_log(cache)[5] == "denied"
    # After the commit the event without session is reminded, and not told
    # that it was shown in its session.
    proj.git("commit", "-q", "-m", "x")
    reminder = v.hook_respond("posttooluse", nameless, gate=True)
    assert context(reminder).startswith("vornask: this command recorded a change whose impact was shown earlier: ")


def test_gate_after_the_tool_logs_no_denial(cache, proj):
    stage_edit(proj)
    assert v.hook_respond("pretooluse", event(proj, "git commit -m x")) is None
    proj.git("commit", "-q", "-m", "x")
    answer = v.hook_respond("posttooluse", event(proj, "git commit -m x"), gate=True)
    assert "permissionDecision" not in json.loads(answer)["hookSpecificOutput"]
    assert last_log(cache)[5] == "shown"


def test_state_past_its_use_is_swept_when_the_folder_is_next_written(cache, proj, tmp_path):
    seen = cache / "seen"
    seen.mkdir(parents=True)
    gone = tmp_path / "gone.jsonl"
    old = time.time() - 901
    stale = {
        "before-00000000000000ff.s1": "[]",
        "id-00000000000000ff": "manual",
        "tx-00000000000000ff.s1": f'transcript-progress 2 1 2 3 3 4\n"{gone}"\n',
    }
    for name, text in stale.items():
        (seen / name).write_text(text)
        os.utime(seen / name, (old, old))
    (seen / "rec-00000000000000ff.s1").write_text("")
    # A call that writes nothing sweeps nothing.
    assert v.hook_respond("posttooluse", event(proj, "ls")) is None
    assert all((seen / name).exists() for name in stale)
    stage_edit(proj)
    assert v.hook_respond("pretooluse", event(proj, "git commit -m x")) is None
    left = {p.name for p in seen.iterdir()}
    assert left == {"rec-00000000000000ff.s1", before_name("git commit -m x")}


def test_three_sessions_of_edits_searches_and_landings_with_the_gate(cache, tmp_path):
    """Edit, search, commit with a here-document message, amend, commit in two
    repositories on one line and push: the gate shows a review before every
    commit lands, lets the repeat through, and reminds after."""
    work = tmp_path / "work"
    ra = Repo(work / "ra")
    ra.write("lib.py", LIB_PY)
    ra.write("main.py", MAIN_PY)
    ra.commit("initial")
    origin = tmp_path / "origin.git"
    subprocess.run(["git", "init", "-q", "--bare", str(origin)], check=True)
    ra.git("remote", "add", "origin", str(origin))
    ra.git("push", "-q", "origin", "main")
    ra.git("fetch", "-q", "origin")
    rb = Repo(work / "rb")
    rb.write("scale.py", "def scale(v):\n    return v * 2\n")
    rb.write("use.py", "from scale import scale\n\n\ndef apply():\n    return scale(3)\n")
    rb.commit("initial")

    def bash(repo_dir, command, session):
        return json.dumps({"session_id": session, "cwd": str(repo_dir), "tool_name": "Bash",
                           "tool_input": {"command": command}})

    def gated_landing(repo_dir, command, session, land, *callers):
        """The first try is denied with the review, the repeat passes, and
        once the command ran its change is a reminder."""
        denied = json.loads(v.hook_respond("pretooluse", bash(repo_dir, command, session), gate=True))
        out = denied["hookSpecificOutput"]
        assert out["permissionDecision"] == "deny", command
        for caller in callers:
            assert caller in out["additionalContext"], (command, caller)
        assert v.hook_respond("pretooluse", bash(repo_dir, command, session), gate=True) is None
        assert last_log(cache)[5] == "seen"
        land()
        after = v.hook_respond("posttooluse", bash(repo_dir, command, session), gate=True)
        assert after is not None, command
        assert last_log(cache)[5] == "reminder"
        return out, context(after)

    # Session one edits a signature, finds its callers with the Grep tool's
    # own alternation, and commits with a message that speaks of git.
    ra.write("lib.py", LIB_PY.replace("def compute(x):", "def compute(x, scale):"))
    found = v.hook_respond("posttooluse", json.dumps(
        {"session_id": "one", "cwd": ra.path, "tool_name": "Grep",
         "tool_input": {"pattern": "compute|other", "path": ra.path}}))
    assert "You searched for `compute`" in context(found)
    ra.git("add", "lib.py")
    message = "Compute scales\n\nRun git push after git commit; merge later.\n"
    heredoc = f"git commit -m \"$(cat <<'EOF'\n{message}EOF\n)\""
    gated_landing(ra.root, heredoc, "one", lambda: ra.git("commit", "-q", "-m", message), "main.py::run")

    # Session two amends that commit.
    ra.write("lib.py", LIB_PY.replace("def compute(x):", "def compute(x, scale, offset):"))
    ra.git("add", "lib.py")
    gated_landing(ra.root, "git commit --amend --no-edit", "two",
                  lambda: ra.git("commit", "-q", "--amend", "--no-edit"), "main.py::run")

    # Session three commits in both repositories on one line: both reviews
    # are shown before either lands, and both are reminded of after.
    ra.write("lib.py", LIB_PY.replace("def compute(x):", "def compute(x, factor):"))
    ra.git("add", "lib.py")
    rb.write("scale.py", "def scale(v, k):\n    return v * k\n")
    rb.git("add", "scale.py")
    chained = "git -C ra commit -m a && git -C rb commit -m b"

    def land_both():
        ra.git("commit", "-q", "-m", "a")
        rb.git("commit", "-q", "-m", "b")

    _, reminded = gated_landing(work, chained, "three", land_both, "main.py::run", "use.py::apply")
    assert reminded.count("vornask: this command recorded a change whose impact was shown earlier in this session") == 2

    # The push is recorded before it runs and what it landed is answered for after.
    push = "git push -q origin main"
    assert v.hook_respond("pretooluse", bash(ra.root, push, "three"), gate=True) is None
    assert last_log(cache)[5] == "recorded"
    ra.git("push", "-q", "origin", "main")
    assert v.hook_respond("posttooluse", bash(ra.root, push, "three"), gate=True) is not None
    assert last_log(cache)[3] == "push"
