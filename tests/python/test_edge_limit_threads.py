"""Once the edge-contribution limit is reached, the answer is still the same on any number of threads."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import Repo

CHILD = r"""
import json, sys, _vornask as v
print(v.build_locate(sys.argv[1], "HEAD~1..HEAD", timeout=120))
"""

# Real code with many names in common, so that several builders link it.
STDLIB = Path(os.__file__).parent


def stdlib_project(root):
    repo = Repo(root)
    copied = 0
    for package in ("json", "email", "http", "logging", "importlib"):
        src = STDLIB / package
        if not src.is_dir():
            continue
        for f in sorted(src.rglob("*.py")):
            if "__pycache__" in f.parts:
                continue
            target = root / "lib" / package / f.relative_to(src)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(f, target)
            copied += 1
    if copied < 20:
        pytest.skip("too little of the standard library is installed")
    repo.commit("base")
    target = root / "lib" / "json" / "decoder.py"
    target.write_text(target.read_text() + "\n\ndef decode_twice(text):\n    return JSONDecoder().decode(text)\n")
    repo.commit("change")
    return repo


def locate_on(cpus, root, limit):
    env = dict(os.environ, VORNASK_MAX_EDGE_CONTRIBUTIONS=str(limit))
    done = subprocess.run([sys.executable, "-c", CHILD, str(root)], capture_output=True, text=True, env=env,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus), timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def without_timings(doc):
    doc = dict(doc)
    for key in ("provenance", "elapsed_ms", "timings"):
        doc.pop(key, None)
    return doc


def test_the_same_answer_on_one_thread_and_on_eight_at_a_reached_limit(tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("one processor: no other schedule to compare")
    repo = stdlib_project(tmp_path / "proj")
    one = locate_on(cpus[:1], repo.root, 2000)
    assert "edge_contribution_limit" in one.get("coverage", {}).get("limit_reasons", []), one.get("coverage")
    for _ in range(3):
        assert without_timings(locate_on(cpus[:8], repo.root, 2000)) == without_timings(one)
