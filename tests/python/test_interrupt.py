"""A signal that Python turns into an exception stops a long call of the module
within half a second, and the process goes on working."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _vornask as v

# Holds every git child back for a minute while the marker file exists: each
# call below then waits on its first git child until it is cancelled.
WRAPPER = """#!/bin/sh
[ -e "$SLOW_GIT_MARKER" ] && sleep 60
exec "{real}" "$@"
"""

# The child: starts the call, has a signal sent to itself a moment later, and
# reports how long the call took to give up and whether a later call works.
CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import _vornask as v

    root, call, signame = sys.argv[1], sys.argv[2], sys.argv[3]
    calls = {
        "build_diff_context": lambda: v.build_diff_context(root, "HEAD~1..HEAD"),
        "build_locate": lambda: v.build_locate(root, "HEAD~1..HEAD"),
        "build_impact": lambda: v.build_impact(root, "HEAD~1..HEAD"),
        "compute_scored_state": lambda: v.compute_scored_state(root, "HEAD~1..HEAD"),
        "get_raw_diff_text": lambda: v.get_raw_diff_text(root, "HEAD~1..HEAD"),
        "build_project_graph": lambda: v.build_project_graph(root),
        "scoped": lambda: v.CancelToken().scope(lambda: v.build_diff_context(root, "HEAD~1..HEAD")),
    }

    class Alarm(Exception):
        pass

    def on_alarm(signum, frame):
        raise Alarm()

    signal.signal(signal.SIGALRM, on_alarm)
    # A shell that starts the suite in the background without job control
    # hands its children SIGINT ignored, and Python then installs no handler
    # of its own: the signal would never reach the call.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sig = getattr(signal, signame)
    sent = {}

    def send():
        time.sleep(1.0)
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), sig)

    threading.Thread(target=send, daemon=True).start()
    try:
        calls[call]()
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    latency = time.monotonic() - sent.get("at", time.monotonic())
    os.unlink(os.environ["SLOW_GIT_MARKER"])
    again = v.build_diff_context(root, "HEAD~1..HEAD")
    print(json.dumps({"raised": raised, "latency": latency, "again": [c["path"] for c in again["changes"]]}))
""")


@pytest.fixture
def slow_git(tmp_path):
    real = shutil.which("git")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "git"
    wrapper.write_text(WRAPPER.format(real=real))
    wrapper.chmod(0o755)
    return bin_dir


def run_child(repo, slow_git, tmp_path, call, signame="SIGINT"):
    marker = tmp_path / "slow"
    marker.write_text("")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(v.__file__), SLOW_GIT_MARKER=str(marker),
               PATH=f"{slow_git}{os.pathsep}{os.environ['PATH']}", VORNASK_NO_MARKER="1")
    out = subprocess.run([sys.executable, "-c", CHILD, repo.path, call, signame], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("call", ["build_diff_context", "build_locate", "build_impact", "compute_scored_state",
                                  "get_raw_diff_text", "build_project_graph", "scoped"])
def test_ctrl_c_stops_a_long_call(repo, slow_git, tmp_path, call):
    got = run_child(repo, slow_git, tmp_path, call)
    assert got["raised"] == "KeyboardInterrupt"
    assert got["latency"] < 0.5
    assert got["again"] == ["src/util.py"]


def test_an_exception_from_another_signal_handler_stops_the_call(repo, slow_git, tmp_path):
    got = run_child(repo, slow_git, tmp_path, "build_diff_context", "SIGALRM")
    assert got["raised"] == "Alarm"
    assert got["latency"] < 0.5


def test_interrupted_impact_leaves_no_review_marker(repo, slow_git, tmp_path, monkeypatch):
    cache = tmp_path / "markers"
    monkeypatch.setenv("VORNASK_CACHE_DIR", str(cache))
    marker = tmp_path / "slow"
    marker.write_text("")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(v.__file__), SLOW_GIT_MARKER=str(marker),
               PATH=f"{slow_git}{os.pathsep}{os.environ['PATH']}")
    out = subprocess.run([sys.executable, "-c", CHILD, repo.path, "build_impact", "SIGINT"], capture_output=True,
                         text=True, env=env, timeout=120)
    assert json.loads(out.stdout)["raised"] == "KeyboardInterrupt"
    assert not [p for p in cache.rglob("*") if p.is_file()]
    # The same call left to finish records its review.
    v.build_impact(repo.path, "HEAD~1..HEAD")
    assert [p for p in cache.rglob("*") if p.is_file()]


def test_a_token_cancelled_from_another_thread_still_stops_a_call_on_the_main_thread(repo, slow_git, tmp_path,
                                                                                      monkeypatch):
    # The call runs on a worker of its own; the caller's token must reach it.
    marker = tmp_path / "slow"
    marker.write_text("")
    monkeypatch.setenv("SLOW_GIT_MARKER", str(marker))
    monkeypatch.setenv("PATH", f"{slow_git}{os.pathsep}{os.environ['PATH']}")
    token = v.CancelToken()
    timer = threading.Timer(1.0, token.cancel)
    timer.start()
    start = time.monotonic()
    try:
        token.scope(lambda: v.get_raw_diff_text(repo.path, "HEAD~1..HEAD"))
    except v.GitError as e:
        assert str(e) == "cancelled"
    timer.join()
    assert time.monotonic() - start < 1.5
