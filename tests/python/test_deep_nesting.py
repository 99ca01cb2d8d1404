"""A run over files of deeply nested brackets ends normally on every road."""

import json
import subprocess
import sys

import _vornask as v
from conftest import Repo
from hostile_inputs import yaml_deep

N = 100_000
DEEP = {
    "deep.js": "const x = " + "[" * N + "]" * N + ";\n\nfunction after() {\n  return x;\n}\n",
    "deep.py": "x = " + "[" * N + "]" * N + "\n\n\ndef after():\n    return x\n",
    "deep.c": "int x[] = " + "{" * N + "}" * N + ";\n\nint after(void) {\n  return 0;\n}\n",
    "deep.json": "[" * N + "]" * N + "\n",
}


def test_deeply_nested_files_on_every_road(tmp_path):
    r = Repo(tmp_path / "proj")
    r.write("README.md", "# deep\n")
    r.commit("init")
    for rel, text in DEEP.items():
        r.write(rel, text)
    # A budget that holds the deep files: whether they are cut and reach the
    # document is under test, not what a small budget leaves out.
    for full in (False, True):
        doc = v.build_diff_context(r.path, "HEAD", full=full, budget_tokens=10**6)
        assert {"deep.js", "deep.py", "deep.c"} <= {f["path"] for f in doc["fragments"]}
    r.commit("deep")
    json.loads(v.build_locate(r.path, "HEAD~1..HEAD"))
    v.build_impact(r.path, "HEAD~1..HEAD")
    v.graph_to_json_string(v.build_project_graph(r.path))


# Nesting that an indentation- or layout-sensitive grammar keeps in its
# scanner's saved state, at depths on both sides of what that state holds.
# 10,000 levels are written where a line can hold them, since indentation
# that deep would put the file over the size cap.
YAML_FAMILIES = {
    "config/deep{}.yaml": "",
    "k8s/deploy{}.yaml": "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n",
    "chart/values{}.yaml": "",
    "chart/templates/deploy{}.yaml": "apiVersion: v1\nkind: ConfigMap\n",
    "compose{}/docker-compose.yml": "services:\n",
    ".github/workflows/ci{}.yml": "on: push\njobs:\n",
    "gitlab{}/.gitlab-ci.yml": "stages: [build]\n",
    "openapi{}.yaml": "openapi: 3.0.0\ninfo:\n  title: t\n  version: '1'\npaths:\n",
    "playbook{}.yml": "- hosts: all\n  tasks:\n",
}

DEPTHS = (254, 300, 10_000)


def layout_files(depth):
    # Every family at the first depth that used to crash; four of them deeper,
    # so the limited files stay within the twenty a document lists.
    families = list(YAML_FAMILIES.items())
    if depth != DEPTHS[0]:
        families = families[:4]
    files = {rel.format(depth): yaml_deep(depth, head) for rel, head in families}
    if depth < 1000:
        files[f"py/deep{depth}.py"] = "".join(f"{' ' * i}if x:\n" for i in range(depth)) + " " * depth + "pass\n"
        files[f"hs/Deep{depth}.hs"] = "main = do\n" + "".join(f"{' ' * (i + 1)}do\n" for i in range(depth)) + \
            " " * (depth + 2) + "x\n"
        files[f"scala/Deep{depth}.scala"] = "".join(f"{'  ' * i}def f{i} =\n" for i in range(depth)) + \
            "  " * depth + "1\n"
    else:
        files[f"hs/Deep{depth}.hs"] = "main = " + "do " * depth + "x\n"
    files[f"kt/Deep{depth}.kt"] = "val x = " + '"${' * depth + "1" + '}"' * depth + "\n\nfun after() = 1\n"
    files[f"swift/Deep{depth}.swift"] = "let x = " + '"\\(' * depth + "1" + ')"' * depth + "\n"
    files[f"rb/deep{depth}.rb"] = "x = " + '"#{' * depth + "1" + '}"' * depth + "\n"
    files[f"js/deep{depth}.js"] = "x = " + "`${" * depth + "1" + "}`" * depth + ";\n"
    files[f"html/deep{depth}.html"] = "<div>" * depth + "x" + "</div>" * depth + "\n"
    return files


DEEP_RUN = r"""
import json, sys
import _vornask as v
root = sys.argv[1]
ctx = v.build_diff_context(root, "HEAD~1..HEAD")
json.loads(v.build_locate(root, "HEAD~1..HEAD"))
impact = json.loads(v.build_impact(root, "HEAD~1..HEAD"))
pg = v.build_project_graph(root)
graph_paths = {n["path"] for n in json.loads(v.graph_to_json_string(pg))["nodes"]}
v.graph_summary(pg)
print(json.dumps({"coverage": ctx["coverage"], "paths": sorted(graph_paths),
                  "unanalysed": impact.get("unanalysed_files", [])}))
"""


def test_deep_layout_nesting_gives_documents_not_a_signal(tmp_path):
    r = Repo(tmp_path / "proj")
    r.write("README.md", "# deep\n")
    r.write("chart/Chart.yaml", "apiVersion: v2\nname: web\nversion: 0.1.0\n")
    r.commit("init")
    files = {}
    for depth in DEPTHS:
        files.update(layout_files(depth))
    for rel, text in files.items():
        r.write(rel, text)
    r.commit("deep")
    # A process of its own, so that a crash fails this test and not the suite.
    out = subprocess.run([sys.executable, "-c", DEEP_RUN, r.path], capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    got = json.loads(out.stdout)
    yaml_paths = {p for p in files if p.endswith((".yaml", ".yml"))}
    # What its grammar cannot hold is cut by lines, and the run says so.
    assert yaml_paths <= set(got["paths"])
    limited = {f["path"] for f in got["coverage"]["limited_files"] if f["reason"] == "file_too_large"}
    assert yaml_paths | {"kt/Deep10000.kt"} <= limited
    assert got["coverage"]["status"] != "complete"
    too_large = {u["path"] for u in got["unanalysed"] if u["reason"] == "too_large"}
    assert "kt/Deep10000.kt" in too_large
