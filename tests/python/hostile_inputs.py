"""Hostile inputs made at run time: large generated files, installed code repeated,
deep YAML, a manifest of alike documents; and the child process that runs one
entry point on them.

The tests and bench/hostile.py both make them and run them from here, so that
the benchmark measures the very calls the tests bound. Nothing here needs pytest.
"""

import glob
import os
import pathlib


def sized(unit, size):
    """unit(0) + unit(1) + ... until the text holds at least `size` characters."""
    parts, n, i = [], 0, 0
    while n < size:
        s = unit(i)
        parts.append(s)
        n += len(s)
        i += 1
    return "".join(parts)


def installed_code(pattern, size):
    """The installed files matching `pattern`, in name order and repeated as
    needed, up to `size` characters; empty when nothing is installed there.

    Real code, repeated: its definitions share names and call one another
    inside the one file, which a generated file of distinct functions does
    not show."""
    paths = sorted(p for p in glob.glob(pattern) if os.path.isfile(p))
    parts, n = [], 0
    while paths and n < size:
        for p in paths:
            parts.append(pathlib.Path(p).read_text(errors="replace") + "\n")
            n += len(parts[-1])
            if n >= size:
                break
    return "".join(parts)


INSTALLED_CPP = "/usr/include/c++/*/bits/*"
INSTALLED_PY = "/usr/lib/python3.11/*.py"

# The files a generated change calls into, and the units it repeats.
HELPERS = {"util.py": "def helper(x):\n    return x * 2\n", "util.h": "int helper(int x);\n"}


def css_rule(i):
    return f".c{i}{{color:red}}\n"


def py_caller(i):
    return f"def f_{i}(x):\n    return helper(x) + {i}\n\n\n"


def cpp_caller(i):
    return f"int f_{i}(int x) {{ return helper(x) + {i}; }}\n\n"


def python_calling_one_helper(size):
    return "from util import helper\n\n\n" + sized(py_caller, size)


def cpp_calling_one_helper(size):
    return '#include "util.h"\n\n' + sized(cpp_caller, size)


def yaml_deep(depth, head=""):
    """`depth` levels of YAML nesting after `head`: nested mappings, or past a
    thousand levels block sequences on one line, since indentation that deep
    would put the file over the size cap."""
    if depth > 1000:
        return head + "items:\n  " + "- " * depth + "leaf\n"
    return head + "".join(f"{'  ' * i}k{i}:\n" for i in range(depth)) + "  " * depth + "leaf: 1\n"


def yaml_documents(count):
    return "".join(f"---\nname: item{i}\nvalue: {i}\n" for i in range(count))


DEPLOYMENT = """\
apiVersion: apps/v1
kind: Deployment
metadata:
  name: app
  labels:
    app: app
spec:
  template:
    metadata:
      labels:
        app: app
    spec:
      containers:
        - name: app
          image: registry.local/app:1
          envFrom:
            - configMapRef:
                name: app
"""
CONFIG_MAP = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app\ndata:\n  key: value\n"


def alike_manifest(copies):
    """Every Deployment beside its own ConfigMap, all of one name."""
    return "---\n".join([CONFIG_MAP, DEPLOYMENT] * copies)


# One entry point on a repository in a process of its own, so that its peak
# memory is the run's. Arguments: the entry point, the repository, the timeout
# and, when given, the scoring mode; a hook road reads its event from standard
# input. It prints the call's seconds, the document's status, its limit reasons
# with what it could not read or parse beside them, and the peak resident set
# from VmHWM: ru_maxrss would also count the forked copy of the parent from
# before the exec.
MEASURED_RUN = r"""
import json, os, sys, time
import _vornask as v
fn, root, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3])
kw = {"scoring_mode": sys.argv[4]} if len(sys.argv) > 4 else {}
arg = sys.stdin.read() if fn in ("pretooluse", "posttooluse") else ""
t = time.monotonic()
status, reasons = "", []
if fn == "context":
    cov = v.build_diff_context(root, "HEAD~1..HEAD", timeout=timeout, **kw)["coverage"] or {}
    status, reasons = cov.get("status", ""), cov.get("limit_reasons", [])
    reasons = reasons + [f"lossy:{p}" for p in cov.get("lossy_files", [])]
elif fn == "locate":
    cov = json.loads(v.build_locate(root, "HEAD~1..HEAD", timeout=timeout, **kw)).get("coverage", {})
    reasons = cov.get("limit_reasons", [])
    status = "partial" if reasons else "complete"
    reasons = reasons + [f"unparsed:{p}" for p in cov.get("unparsed_files", [])]
elif fn == "impact":
    doc = json.loads(v.build_impact(root, "HEAD~1..HEAD", timeout=timeout, **kw))
    reasons = doc.get("limits", [])
    status = "partial" if reasons else "complete"
    # Files the analysis could not read are said beside the limits, not in them.
    reasons = reasons + [f"unanalysed:{u['reason']}" for u in doc.get("unanalysed_files", [])]
    reasons.append(f"changed:{len(doc.get('changed', []))}")
elif fn == "graph":
    pg = v.build_project_graph(root)
    v.graph_summary(pg)
    v.graph_to_json_string(pg)
    status, reasons = pg.status, pg.limit_reasons
elif fn in ("pretooluse", "posttooluse"):
    answer = v.hook_respond(fn, arg)
    log = os.path.join(os.environ["VORNASK_CACHE_DIR"], "vornask", "hook.log")
    line = ""
    if os.path.isfile(log):
        with open(log) as f:
            lines = f.read().splitlines()
        line = lines[-1] if lines else ""
    fields = line.split(" ")
    status = fields[5] if len(fields) > 5 else "no log line"
    reasons = ["answered"] if answer else []
secs = time.monotonic() - t
with open("/proc/self/status") as f:
    peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
print(json.dumps({"secs": secs, "rss": peak, "status": status, "reasons": reasons}))
"""
