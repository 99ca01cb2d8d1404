"""Builders on realistic small projects, end to end, and a hostile manifest under a deadline."""

import json
import time

import _vornask as v
from conftest import WIND_DOWN_SCALE, Repo
from hostile_inputs import alike_manifest


def file_edges(root):
    """The (source path, target path) pairs of the file-level project graph, and its paths."""
    doc = json.loads(v.graph_to_json_string(v.build_project_graph(root), level="file"))
    path = {n["id"]: n["path"] for n in doc["nodes"]}
    return {(path[e["source"]], path[e["target"]]) for e in doc["edges"]}, set(path.values())


def test_a_chart_include_reaches_the_named_template_in_its_helpers(tmp_path):
    r = Repo(tmp_path / "charts")
    r.write("web/Chart.yaml", "apiVersion: v2\nname: web\nversion: 0.1.0\n")
    r.write("web/values.yaml", "replicas: 2\n")
    r.write(
        "web/templates/_helpers.tpl",
        '{{- define "web.fullname" -}}\n{{ .Release.Name }}-web\n{{- end -}}\n',
    )
    r.write(
        "web/templates/deployment.yaml",
        "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n"
        '  name: {{ include "web.fullname" . }}\nspec:\n  replicas: {{ .Values.replicas }}\n',
    )
    # A .tpl file outside a chart stays out, as before.
    r.write("site/templates/page.tpl", '{{ define "page" }}<p>page</p>{{ end }}\n')
    r.commit("chart")
    edges, paths = file_edges(r.path)
    assert ("web/templates/deployment.yaml", "web/templates/_helpers.tpl") in edges
    assert "site/templates/page.tpl" not in paths

    # A run over a commit reads the revision's tree, not the working tree.
    deployment = r.root.joinpath("web/templates/deployment.yaml").read_text()
    r.write("web/templates/deployment.yaml", deployment.replace('"web.fullname" .', '"web.fullname" . | trunc 63'))
    r.commit("cut the name")
    r.remove("web/Chart.yaml")  # the working tree no longer says it is a chart
    doc = v.build_diff_context(r.path, "HEAD~1..HEAD", budget_tokens=50_000)
    assert "web/templates/_helpers.tpl" in {f["path"] for f in doc["fragments"]}


def test_a_playbook_reaches_the_first_file_of_its_vars_files_list(tmp_path):
    r = Repo(tmp_path / "play")
    r.write(
        "site.yml",
        "- hosts: all\n  vars_files:\n    - vars/main.yml\n  tasks:\n    - name: greet\n      debug:\n"
        "        msg: hello\n",
    )
    r.write("vars/main.yml", "listen_port: 8080\n")
    r.commit("playbook")
    edges, _ = file_edges(r.path)
    assert ("site.yml", "vars/main.yml") in edges


def test_a_changed_crate_root_pulls_in_the_modules_it_names(tmp_path):
    r = Repo(tmp_path / "crate")
    r.write("Cargo.toml", '[package]\nname = "calc"\nversion = "0.1.0"\n')
    r.write("src/lib.rs", "pub fn version() -> u32 {\n    1\n}\n")
    r.write("src/parser.rs", "pub struct Parser;\n\nimpl Parser {\n    pub fn new() -> Self {\n        Parser\n    }\n}\n")
    r.write("src/lexer.rs", "pub struct Token;\n\npub fn lex() -> Vec<Token> {\n    Vec::new()\n}\n")
    # Words of the change that many files hold draw none of them in: only the mod and use lines can.
    for i in range(12):
        r.write(f"src/step{i}.rs", f"// Reads a token from the lexer for the parser of this crate.\n"
                                   f"pub fn step{i}() -> u32 {{\n    {i}\n}}\n")
    r.commit("crate")
    r.write("src/lib.rs", "mod parser;\nuse crate::lexer::Token;\n\npub fn version() -> u32 {\n    2\n}\n")
    r.commit("use the parser and the lexer")
    doc = v.build_diff_context(r.path, "HEAD~1..HEAD", budget_tokens=50_000)
    assert {"src/parser.rs", "src/lexer.rs"} <= {f["path"] for f in doc["fragments"]}


def test_a_manifest_of_three_thousand_alike_documents_ends_near_its_deadline(tmp_path):
    r = Repo(tmp_path / "k8s")
    r.write("README.md", "# k8s\n")
    r.commit("init")
    r.write("deploy/all.yaml", alike_manifest(3000))
    r.commit("stamp out the app")
    start = time.monotonic()
    doc = v.build_diff_context(r.path, "HEAD~1..HEAD", timeout=5)
    # On a quiet machine it ends within 2 s of the deadline; the bound leaves
    # room for a loaded one, while linking every pair took well over a minute.
    assert time.monotonic() - start < 5 + 5 * WIND_DOWN_SCALE
    assert doc["changes"][0]["path"] == "deploy/all.yaml"
