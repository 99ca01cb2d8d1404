#!/usr/bin/env python3
"""Hostile inputs, each run in a fresh interpreter: wall time, peak memory, status, limit reasons.

    PYTHONPATH=build/python python3 bench/hostile.py [--only SUBSTRING ...] [--list] [--work DIR]

Every input is made at run time (real installed code repeated, or the generated shapes that
used to overrun) in a git repository of its own under --work, and each entry point runs on it
in a child interpreter, one at a time, so that a crash or the peak memory belongs to that run.
The peak is the child's ru_maxrss (KiB), interpreter and module included. A child whose
resident memory passes --kill-mib is killed rather than left to take the machine down.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# The inputs and the child that runs a case on them are the tests' own, so
# the cases measure the very calls the tests bound.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
from hostile_inputs import (HELPERS, INSTALLED_CPP, INSTALLED_PY, MEASURED_RUN, alike_manifest,  # noqa: E402
                            cpp_calling_one_helper, css_rule, installed_code, python_calling_one_helper, sized,
                            yaml_deep, yaml_documents)

GIT_ENV = dict(GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.com", GIT_COMMITTER_NAME="Bench",
               GIT_COMMITTER_EMAIL="bench@example.com", GIT_CONFIG_NOSYSTEM="1")
SIZE = 4_000_000


def git(root, *args):
    env = dict(os.environ, **GIT_ENV)
    return subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True, text=True,
                          env=env).stdout


def write(root, files):
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


def make_repo(root, make):
    """A repository whose HEAD~1..HEAD writes the change over the base that `make` gives."""
    if (root / ".done").exists():
        return
    base, change = make()
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    git(root, "init", "-q", "-b", "main")
    git(root, "config", "commit.gpgsign", "false")
    write(root, base)
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "base")
    write(root, change)
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "change")
    (root / ".done").write_text("")


# Inputs: name -> function giving (base files, changed files).
INPUTS = {
    "css-rules-4mb": lambda: (HELPERS, {"styles.css": sized(css_rule, SIZE)}),
    "py-stdlib-4mb": lambda: (HELPERS, {"src/big.py": installed_code(INSTALLED_PY, SIZE)}),
    "py-callers-4mb": lambda: (HELPERS, {"src/big.py": python_calling_one_helper(SIZE)}),
    "cpp-include-4mb": lambda: (HELPERS, {"src/big.cpp": installed_code(INSTALLED_CPP, SIZE)}),
    "cpp-callers-4mb": lambda: (HELPERS, {"src/big.cpp": cpp_calling_one_helper(SIZE)}),
    **{f"yaml-depth-{d}": (lambda d=d: ({"README.md": "# deep\n"}, {
        "config/deep.yaml": yaml_deep(d),
        "k8s/deploy.yaml": yaml_deep(d, "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n"),
    })) for d in (254, 300, 10_000)},
    "yaml-60000-docs": lambda: ({"README.md": "# docs\n"}, {"config/items.yaml": yaml_documents(60_000)}),
    "k8s-3000-alike": lambda: ({"README.md": "# k8s\n"}, {"deploy/all.yaml": alike_manifest(3000)}),
    "landing-20000": lambda: ({"lib.py": "def compute(x):\n    return x + 1\n",
                               "main.py": "from lib import compute\n\n\ndef run():\n    return compute(2)\n"},
                              {"lib.py": "def compute(x):\n    return x + 2\n"}),
}

LANDING = " && ".join(["git commit -m x"] * 20_000)


def sections(header, body, count):
    return "".join(header.format(i) + body.format(i) for i in range(count))


def corpus_project():
    """Thirty modules that share names with the one the change edits, so the term corpus reads them all."""
    base = {f"pkg/mod_{i}.py": f"from pkg.core import shared_name\n\n\ndef use_{i}(x):\n    return shared_name(x) + {i}\n"
            for i in range(30)}
    base["pkg/core.py"] = "def shared_name(x):\n    return x\n"
    return base, {"pkg/core.py": "def shared_name(x):\n    return x + 1\n"}


INPUTS.update({
    "toml-200000-sections": lambda: ({"README.md": "# toml\n"}, {"conf.toml": sections("[s{}]\n", "k = {}\n", 200_000)}),
    "md-200000-sections": lambda: ({"README.md": "# md\n"}, {"doc.md": sections("## s{}\n", "text {}\n", 200_000)}),
    # One line a definition, so that each file stays under the changed-file size cap.
    "java-200000-definitions": lambda: ({"README.md": "# java\n"}, {"src/Big.java": "class Big {\n" + sections(
        "void m{}(){{", "}}\n", 200_000) + "}\n"}),
    "tsx-200000-definitions": lambda: ({"README.md": "# tsx\n"}, {"src/big.tsx": sections(
        "function C{}(){{", "}}\n", 200_000)}),
    "php-200000-definitions": lambda: ({"README.md": "# php\n"}, {"src/big.php": "<?php\n" + sections(
        "function f{}(){{", "}}\n", 200_000)}),
    "term-corpus": corpus_project,
    # The same sections committed first, then edited in 2,000 places: as many hunks over as many fragments.
    "toml-200000-sections-2000-edits": lambda: (
        {"conf.toml": sections("[s{}]\n", "k = {}\n", 200_000)},
        {"conf.toml": "".join(f"[s{i}]\nk = {i if i % 100 else -i}\n" for i in range(200_000))}),
})

def wide_change(folders=200, per_folder=100):
    """As many small Python files edited by one line each: a change as wide as it is shallow."""
    def module(i, step):
        return f"def f{i}(x):\n    return x + {i + step}\n\n\ndef g{i}(y):\n    return f{i}(y) * 2\n"
    paths = [f"pkg{d}/m{f}.py" for d in range(folders) for f in range(per_folder)]
    return ({p: module(i, 0) for i, p in enumerate(paths)}, {p: module(i, 1) for i, p in enumerate(paths)})


INPUTS["wide-20000-files"] = wide_change

# Cache entries no run of the engine writes, planted for every file the corpus reads.
CACHE_ENTRIES = {
    "claims-len-3": lambda: '{"len":3,"terms":[' + ",".join(f'["t{i:06d}",1]' for i in range(200_000)) + "]}",
    "nested-200000": lambda: '{"x":' + "[" * 200_000 + "]" * 200_000 + ',"len":1,"terms":[["abc",1]]}',
    "oversized-64mb": lambda: '{"len":1,"terms":[["abc",1]],"pad":"' + "x" * (64 << 20) + '"}',
}


class Case:
    def __init__(self, name, input_name, fn, timeout, bound_secs, bound_mib=1024, setup=None, arg="", env=None):
        self.name, self.input, self.fn, self.timeout = name, input_name, fn, timeout
        self.bound_secs, self.bound_mib, self.setup, self.arg = bound_secs, bound_mib, setup, arg
        # env(root, run_dir) -> extra environment, made afresh before each run
        self.env = env


def fifo_dump(root, run_dir):
    fifo = run_dir / "dump.fifo"
    os.mkfifo(fifo)
    return {"VORNASK_PROVENANCE_DUMP": str(fifo)}


def planted_cache(kind):
    def plant(root, run_dir):
        entry = CACHE_ENTRIES[kind]()
        cache = run_dir / "token-cache"
        for line in git(root, "ls-tree", "-r", "HEAD").splitlines():
            blob = line.split()[2]
            shard = cache / "v1-l3" / blob[:2]
            shard.mkdir(parents=True, exist_ok=True)
            (shard / blob[2:]).write_text(entry)
        return {"VORNASK_TOKEN_CACHE_DIR": str(cache)}
    return plant


def landing_event(root):
    return json.dumps({"session_id": "bench", "cwd": str(root), "tool_name": "Bash",
                       "tool_input": {"command": LANDING}})


def landing_before(root, cache):
    # The landing is pending: HEAD~1..HEAD's change is put back as staged work.
    if git(root, "rev-list", "--count", "HEAD").strip() == "2":
        git(root, "reset", "-q", "--soft", "HEAD~1")
    return landing_event(root)


def landing_after(root, cache):
    # The recorded before snapshot, then the commit itself, then the question.
    landing_before(root, cache)
    subprocess.run([sys.executable, "-c", MEASURED_RUN, "pretooluse", str(root), "30"],
                   input=landing_event(root).encode(), check=True, capture_output=True, env=child_env(cache))
    git(root, "commit", "-q", "-m", "x")
    return landing_event(root)


def fifo_log(root, cache):
    d = cache / "vornask"
    d.mkdir(parents=True, exist_ok=True)
    if not (d / "hook.log").exists():
        os.mkfifo(d / "hook.log")
    return landing_event(root)


def before_name(command, session="bench"):
    h = 0xCBF29CE484222325
    for b in command.encode() + b"\0":
        h = ((h ^ b) * 0x100000001B3) % 2**64
    return f"before-{h:016x}.{session}"


def oversized_before(root, cache):
    # The commit is pending, a well-formed before snapshot of 100 MB waits for
    # it in the state directory, then the commit lands.
    event = landing_before(root, cache).replace(json.dumps(LANDING), json.dumps("git commit -m x"))
    head = git(root, "rev-parse", "HEAD").strip()
    seen = cache / "vornask" / "seen"
    seen.mkdir(parents=True, exist_ok=True)
    # Written in blocks: a child's peak memory counts the parent it was forked
    # from, so the bench itself stays small.
    pairs = ",".join([json.dumps(["refs/remotes/origin/" + "b" * 40, "0" * 40])] * 1000)
    with open(seen / before_name("git commit -m x"), "w") as f:
        f.write(json.dumps([{"root": str(root), "head": head, "remotes": []}])[:-3])
        for i in range(1100):
            f.write(("," if i else "") + pairs)
        f.write("]}]")
    git(root, "commit", "-q", "-m", "x")
    return event


TRANSCRIPT_MIB = 54


def inspection_event(root, cache):
    # A session of a hundred thousand edits, the pending change's among them.
    transcript = cache / "session.jsonl"
    if not transcript.exists():
        body = "x = 1\n" * 40
        with open(transcript, "w") as f:
            i = 0
            while f.tell() < TRANSCRIPT_MIB * 2**20:
                path = str(root / "lib.py") if i % 1000 == 0 else str(root / f"src/m{i}.py")
                f.write(json.dumps({"type": "assistant", "message": {"role": "assistant", "content": [
                    {"type": "tool_use", "name": "Edit",
                     "input": {"file_path": path, "old_string": body, "new_string": body}}]}}) + "\n")
                i += 1
    if git(root, "rev-list", "--count", "HEAD").strip() == "2":
        git(root, "reset", "-q", "--soft", "HEAD~1")
    return json.dumps({"session_id": "bench", "cwd": str(root), "tool_name": "Bash",
                       "tool_input": {"command": "git diff"}, "transcript_path": str(transcript)})


def repeated_inspection(root, cache):
    # The first inspection reads the whole transcript; the measured one
    # comes after it.
    event = inspection_event(root, cache)
    subprocess.run([sys.executable, "-c", MEASURED_RUN, "posttooluse", str(root), "30"],
                   input=event.encode(), check=True, capture_output=True, env=child_env(cache))
    return event


def cases():
    out = []
    for inp in ("css-rules-4mb", "py-stdlib-4mb", "py-callers-4mb", "cpp-include-4mb", "cpp-callers-4mb"):
        for fn in ("context", "locate", "impact"):
            out.append(Case(f"{inp}/{fn}", inp, fn, 20, 25))
    for d in (254, 300, 10_000):
        for fn in ("context", "locate", "impact", "graph"):
            out.append(Case(f"yaml-depth-{d}/{fn}", f"yaml-depth-{d}", fn, 20, 25))
    for inp in ("yaml-60000-docs", "k8s-3000-alike"):
        for fn in ("context", "locate", "impact"):
            out.append(Case(f"{inp}/{fn}", inp, fn, 5, 7))
    out.append(Case("landing-20000/pretooluse", "landing-20000", "pretooluse", 30, 30, setup=landing_before))
    out.append(Case("landing-20000/posttooluse", "landing-20000", "posttooluse", 30, 30, setup=landing_after))
    out.append(Case("fifo-log/pretooluse", "landing-20000", "pretooluse", 30, 1, setup=fifo_log))
    # State the hook did not write costs no more than state it did: each call
    # within the hook's 30 s budget plus 1.5 s and 300 MiB.
    out.append(Case("before-state-100mb/posttooluse", "landing-20000", "posttooluse", 30, 31.5, 300,
                    setup=oversized_before))
    out.append(Case(f"transcript-{TRANSCRIPT_MIB}mib/first-inspection", "landing-20000", "posttooluse", 30, 31.5,
                    300, setup=inspection_event))
    # Read again, the transcript costs what was appended since: nothing.
    out.append(Case(f"transcript-{TRANSCRIPT_MIB}mib/repeated-inspection", "landing-20000", "posttooluse", 30, 1.5,
                    300, setup=repeated_inspection))
    # A FIFO as the dump, the deadline after the parse, the term cache: within the timeout and 1.5 s.
    for fn in ("context", "locate"):
        out.append(Case(f"fifo-dump/{fn}", "term-corpus", fn, 5, 6.5, env=fifo_dump))
    for inp in ("toml-200000-sections", "md-200000-sections", "java-200000-definitions", "tsx-200000-definitions",
                "php-200000-definitions", "toml-200000-sections-2000-edits"):
        for fn in ("context", "locate", "impact"):
            out.append(Case(f"{inp}/{fn}", inp, fn, 2, 3.5))
    # Every stage of a wide change polls the deadline: within the timeout and 1.5 s.
    for fn in ("context", "impact"):
        out.append(Case(f"wide-20000-files/{fn}", "wide-20000-files", fn, 5, 6.5))
    for kind in CACHE_ENTRIES:
        out.append(Case(f"term-cache-{kind}/context", "term-corpus", "context", 20, 21.5, bound_mib=300,
                        env=planted_cache(kind)))
    return out


def child_env(cache):
    return dict(os.environ, VORNASK_CACHE_DIR=str(cache))


def peak_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    except (OSError, StopIteration):
        return 0


def run_case(case, work, kill_mib):
    root = work / case.input
    if case.setup is not None:
        # A hook case changes its repository and cache: a copy of its own.
        fresh = work / "runs" / case.name.replace("/", "-")
        if fresh.exists():
            shutil.rmtree(fresh)
        shutil.copytree(root, fresh / "repo", symlinks=True)
        root, cache = fresh / "repo", fresh / "cache"
        cache.mkdir()
        arg = case.setup(root, cache)
    else:
        cache = work / "cache"
        arg = case.arg
    env = child_env(cache)
    if case.env is not None:
        run_dir = work / "runs" / case.name.replace("/", "-")
        if run_dir.exists():
            shutil.rmtree(run_dir)
        run_dir.mkdir(parents=True)
        env.update(case.env(root, run_dir))
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    payload = tempfile.TemporaryFile()
    payload.write(arg.encode())
    payload.seek(0)
    start = time.monotonic()
    child = subprocess.Popen([sys.executable, "-c", MEASURED_RUN, case.fn, str(root), str(case.timeout)],
                             stdin=payload, stdout=out, stderr=err, env=env)
    killed, reaped = [], threading.Event()

    def watch():
        # Polls the child's memory and age without reaping it: wait4 below does that, for its rusage.
        limit_secs = case.timeout + 120
        while not reaped.wait(0.05):
            if peak_rss_kib(child.pid) > kill_mib * 1024:
                killed.append(f"killed at {kill_mib} MiB")
            elif time.monotonic() - start > limit_secs:
                killed.append(f"killed after {limit_secs} s")
            else:
                continue
            os.kill(child.pid, 9)
            return

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    _, wstatus, usage = os.wait4(child.pid, 0)
    reaped.set()
    wall = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(wstatus)
    watcher.join()
    out.seek(0)
    err.seek(0)
    row = {"case": case.name, "wall": wall, "call": None, "peak_mib": usage.ru_maxrss / 1024,
           "status": "", "reasons": [], "ok": False}
    if killed:
        row["status"] = killed[0]
    elif child.returncode != 0:
        tail = err.read().decode(errors="replace").strip().splitlines()[-1:] or [""]
        row["status"] = f"exit {child.returncode}: {tail[0][:80]}"
    else:
        got = json.loads(out.read())
        row.update(call=got["secs"], status=got["status"], reasons=got["reasons"])
        row["ok"] = got["secs"] <= case.bound_secs and row["peak_mib"] <= case.bound_mib
    row["bound"] = f"{case.bound_secs} s, {case.bound_mib} MiB"
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--only", nargs="*", default=[], help="run the cases whose name holds one of these")
    ap.add_argument("--list", action="store_true", help="list the cases and stop")
    ap.add_argument("--work", default="/tmp/vornask-hostile", help="where the inputs are made (kept)")
    ap.add_argument("--kill-mib", type=int, default=4096, help="kill a child whose memory passes this")
    ap.add_argument("--json", action="store_true", help="one JSON object per case instead of the table")
    args = ap.parse_args()
    chosen = [c for c in cases() if not args.only or any(s in c.name for s in args.only)]
    if args.list:
        for c in chosen:
            print(c.name)
        return 0
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    (work / "cache").mkdir(exist_ok=True)
    if not args.json:
        print(f"{'case':34} {'call s':>7} {'wall s':>7} {'peak MiB':>9}  {'bound':16} {'ok':3} status / reasons")
    failed = 0
    for case in chosen:
        make_repo(work / case.input, INPUTS[case.input])
        row = run_case(case, work, args.kill_mib)
        failed += not row["ok"]
        if args.json:
            print(json.dumps(row), flush=True)
        else:
            call = f"{row['call']:7.2f}" if row["call"] is not None else f"{'-':>7}"
            reasons = ",".join(row["reasons"])
            print(f"{row['case']:34} {call} {row['wall']:7.2f} {row['peak_mib']:9.0f}  {row['bound']:16} "
                  f"{'yes' if row['ok'] else 'NO':3} {row['status']}{' / ' + reasons if reasons else ''}",
                  flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
