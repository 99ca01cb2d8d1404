"""Large changed files: every entry point stays inside the run's memory and deadline.

Each run happens in a process of its own, so that its peak memory is the run's.
The 4 MB cases take most of their deadline each; they run when
VORNASK_LARGE_TESTS=1 is set.
"""

import json
import os
import subprocess
import sys

import pytest
from conftest import SANITIZED
from hostile_inputs import (HELPERS, INSTALLED_CPP, MEASURED_RUN, cpp_caller, css_rule, installed_code, py_caller,
                            python_calling_one_helper, sized, yaml_documents)

large = pytest.mark.skipif(os.environ.get("VORNASK_LARGE_TESTS") != "1", reason="set VORNASK_LARGE_TESTS=1")


def run_child(fn, root, timeout, mode="ego"):
    out = subprocess.run([sys.executable, "-c", MEASURED_RUN, fn, root, str(timeout), mode], check=True,
                         capture_output=True, text=True, timeout=timeout + 120)
    return json.loads(out.stdout)


def commit_large(repo, files, big_name, big_text):
    for name, text in files.items():
        repo.write(name, text)
    repo.commit("base")
    repo.write(big_name, big_text)
    repo.commit("a large change")


@pytest.mark.parametrize("mode", ["ego", "rrf"])
def test_a_changed_file_of_many_callers_of_one_helper_keeps_scoring_memory_small(repo, mode):
    # Every changed function reaches every other through the helper, so the
    # walks from the changed fragments reach the square of their count.
    commit_large(repo, {"util.py": HELPERS["util.py"]}, "src/big.py", python_calling_one_helper(400_000))
    got = run_child("context", repo.path, 60, mode)
    assert got["status"] in ("complete", "partial"), got
    if not SANITIZED:
        assert got["rss"] < 400 * 2**20, got


LARGE_FILES = {
    "css": ("styles.css", css_rule),
    "py": ("big.py", py_caller),
    "cpp": ("big.cpp", cpp_caller),
}


@large
@pytest.mark.parametrize("kind", sorted(LARGE_FILES))
@pytest.mark.parametrize("fn", ["context", "locate", "impact"])
def test_a_4_mb_changed_file_finishes_inside_its_deadline(repo, kind, fn):
    name, unit = LARGE_FILES[kind]
    commit_large(repo, HELPERS, name, sized(unit, 4_000_000))
    got = run_child(fn, repo.path, 20)
    assert got["secs"] < 25, got
    if not SANITIZED:
        assert got["rss"] < 2**30, got
    assert got["status"] in ("complete", "partial"), got


@large
def test_a_4_mb_changed_file_of_real_code_leaves_impact_time_to_finish(repo):
    # Every target of the file asked the one hunk whether it was layout alone,
    # and every caller rescanned the file for module aliases: past 20 s here.
    text = installed_code(INSTALLED_CPP, 4_000_000)
    if not text:
        pytest.skip("no C++ headers installed")
    commit_large(repo, {"util.h": "int helper(int x);\n"}, "src/big.cpp", text)
    code = ("import json, sys, _vornask as v; "
            "print(v.build_impact(sys.argv[1], 'HEAD~1..HEAD', timeout=20))")
    out = subprocess.run([sys.executable, "-c", code, repo.path], check=True, capture_output=True, text=True,
                         timeout=140)
    doc = json.loads(out.stdout)
    if any(u["reason"] == "parse_timeout" for u in doc.get("unanalysed_files", [])):
        pytest.skip("the parse of the file ran out of time on this machine")
    assert doc["changed"] and "deadline" not in doc.get("limits", []), doc.get("limits")


@large
def test_a_60000_document_yaml_change_keeps_the_impact_deadline(repo):
    commit_large(repo, {"README.md": "# docs\n"}, "config/items.yaml", yaml_documents(60_000))
    got = run_child("impact", repo.path, 5)
    assert got["secs"] < 7, got


def changed_functions_with_callers(repo, n):
    # Every changed function has a caller of its own, so the report names n
    # definitions and fitting it to the budget removes about n of them.
    lib = "".join(f"def fn_{i}(x):\n    return x + {i}\n\n\n" for i in range(n))
    use = "from lib import *\n\n\n" + "".join(f"def use_{i}():\n    return fn_{i}(1)\n\n\n" for i in range(n))
    commit_large(repo, {"lib.py": lib, "use.py": use}, "lib.py", lib.replace("return x +", "return x -"))


@pytest.mark.parametrize("n", [2500, pytest.param(5000, marks=large)])
def test_fitting_thousands_of_changed_definitions_keeps_the_impact_deadline(repo, n):
    changed_functions_with_callers(repo, n)
    got = run_child("impact", repo.path, 5)
    # The run's own deadline, and room for a loaded two-core machine.
    assert got["secs"] < 5 + 5, got
