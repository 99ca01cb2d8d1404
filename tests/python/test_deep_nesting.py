"""A run over files of deeply nested brackets ends normally on every road."""

import json

import _vornask as v
from conftest import Repo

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
    for doc in (v.build_diff_context(r.path, "HEAD"), v.build_diff_context(r.path, "HEAD", full=True)):
        assert {"deep.js", "deep.py", "deep.c"} <= {f["path"] for f in doc["fragments"]}
    r.commit("deep")
    json.loads(v.build_locate(r.path, "HEAD~1..HEAD"))
    v.build_impact(r.path, "HEAD~1..HEAD")
    v.graph_to_json_string(v.build_project_graph(r.path))
