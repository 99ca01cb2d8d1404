"""The project graph and its analytics and exports, from Python."""

import json
import re
import shutil
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import _vornask as v

from conftest import UTIL_PY, Repo


@pytest.fixture
def pg(repo):
    return v.build_project_graph(repo.path)


def test_project_graph_members(pg, repo):
    assert pg.fragment_count > 0
    assert pg.node_count >= 1
    assert pg.edge_count >= 0
    assert pg.root_dir == str(repo.root.resolve())
    assert re.fullmatch(r"ProjectGraph\(fragments=\d+, nodes=\d+, edges=\d+\)", repr(pg))
    assert repr(pg) == f"ProjectGraph(fragments={pg.fragment_count}, nodes={pg.node_count}, edges={pg.edge_count})"


def test_a_cancelled_graph_says_so_everywhere(pg, repo):
    assert (pg.status, pg.limit_reasons) == ("complete", [])
    token = v.CancelToken()
    token.cancel()
    cut = token.scope(lambda: v.build_project_graph(repo.path))
    assert (cut.status, cut.limit_reasons) == ("partial", ["cancelled"])
    assert cut.fragment_count < pg.fragment_count
    assert repr(cut).endswith(", status=partial)")
    summary = v.graph_summary(cut)
    assert (summary["status"], summary["limit_reasons"]) == ("partial", ["cancelled"])
    doc = json.loads(v.graph_to_json_string(cut, level="file"))
    assert list(doc)[:6] == ["name", "type", "node_count", "edge_count", "status", "limit_reasons"]
    assert (doc["status"], doc["limit_reasons"]) == ("partial", ["cancelled"])
    graphml = v.graph_to_graphml_string(cut)
    assert '<key id="d_status" for="graph" attr.name="status" attr.type="string"/>' in graphml
    assert '  <graph id="proj" edgedefault="directed">\n    <data key="d_status">partial</data>\n' \
           '    <data key="d_limit_reasons">cancelled</data>\n' in graphml
    # A whole graph carries none of it.
    assert "status" not in v.graph_summary(pg) and "status" not in json.loads(v.graph_to_json_string(pg))
    assert "d_status" not in v.graph_to_graphml_string(pg)


def test_project_graph_of_a_missing_directory():
    with pytest.raises(RuntimeError) as info:
        v.build_project_graph("/no/such/dir")
    assert str(info.value) == "failed to canonicalize root_dir '/no/such/dir'"


def test_levels_are_checked_first(pg):
    for fn in (v.quotient_graph, v.coupling_metrics, v.graph_to_json_string, v.graph_to_graphml_string):
        with pytest.raises(ValueError, match="^unknown quotient level: Directory$"):
            fn(pg, level="Directory")
    with pytest.raises(ValueError, match="^unknown quotient level: module$"):
        v.graph_summary(pg, level="module")
    with pytest.raises(ValueError, match="^unknown quotient level: x$"):
        v.coupling_metrics(pg, level="x", edge_types=["nope"])
    with pytest.raises(ValueError, match="^unknown edge category: semantics$"):
        v.hotspots(pg, edge_types=["semantics"])
    with pytest.raises(TypeError):
        v.hotspots(pg, edge_types="semantic")
    with pytest.raises(OverflowError):
        v.hotspots(pg, top=-1)


def test_quotient_and_mermaid(pg):
    q = v.quotient_graph(pg)
    assert type(q).__name__ == "PyQuotientGraph"
    assert q.node_count == 3  # ".", "src" and "tests"
    text = v.to_mermaid(q)
    assert text.startswith("graph LR\n") and text.endswith("\n")
    assert v.to_mermaid(q, top_n=0) == "graph LR\n"
    lines = text.splitlines()
    assert all(re.fullmatch(r'    n\d+\["[^"]*"\]|    n\d+ -->\|"[a-z_?]+: [0-9.]+"\| n\d+', l) for l in lines[1:])


def _tokio_repo(tmp_path):
    found = sorted(Path("/usr/share/cargo/registry").glob("tokio-1.*"))
    if not found:
        pytest.skip("no tokio crate under /usr/share/cargo/registry")
    repo = Repo(tmp_path / "tokio")
    shutil.copytree(found[-1], repo.root / "tokio", symlinks=True,
                    ignore=lambda d, names: [n for n in names if n.startswith(".")])
    repo.commit("import")
    return repo


def test_mermaid_of_a_real_tree_renders(tmp_path):
    """The renderer's defaults hold (500 edges, 50,000 characters) and no two
    nodes share a label, on a tree whose names repeat (mod.rs, src)."""
    pg = v.build_project_graph(_tokio_repo(tmp_path).path)
    for level, top_n in (("directory", 50), ("file", 50), ("file", 400), ("fragment", 300)):
        text = v.to_mermaid(v.quotient_graph(pg, level), top_n=top_n)
        lines = text.splitlines()
        edges = [l for l in lines if " -->|" in l]
        labels = [m.group(1) for l in lines if (m := re.fullmatch(r'    n\d+\["(.*)"\]', l))]
        assert len(text) <= 50000 and len(edges) <= 500, (level, top_n)
        assert len(labels) == len(set(labels)), (level, top_n)
        notes = [l for l in lines if l.startswith("    %% ")]
        if len(edges) == 500:
            assert re.fullmatch(r"    %% (\d+ of \d+ nodes and )?\d+ of \d+ edges left out, the lightest: "
                                r"the renderer takes at most 500 edges and 50000 characters", notes[0])
        if (level, top_n) == ("file", 400):
            assert sum(l.endswith("/mod.rs") for l in labels) > 5  # widened by their directories


def test_coupling_metrics(pg):
    rows = v.coupling_metrics(pg)
    names = [m.name for m in rows]
    assert names == sorted(names) and names[0] == "."
    for m in rows:
        assert isinstance(m.name, str)
        assert isinstance(m.fan_in, int) and isinstance(m.fan_out, int)
        for x in (m.cohesion, m.coupling, m.instability):
            assert isinstance(x, float) and 0.0 <= x <= 1.0
    assert all(m.cohesion == m.coupling == m.instability == 0.0 for m in v.coupling_metrics(pg, edge_types=[]))


def test_hotspots(pg):
    rows = v.hotspots(pg)
    for path, score, extra in rows:
        assert isinstance(path, str) and isinstance(score, float)
        assert list(extra) == ["out_degree"]
    if rows:
        assert rows[0][1] == 0.5
    assert v.hotspots(pg, top=0) == []
    assert v.hotspots(pg, edge_types=[]) == []


def test_json_export(pg):
    for level in ("fragment", "file", "directory"):
        text = v.graph_to_json_string(pg, level=level)
        assert text.endswith("\n")
        doc = json.loads(text)
        assert list(doc) == ["name", "type", "node_count", "edge_count", "nodes", "edges"]
        assert doc["name"] == "proj" and doc["type"] == "project_graph"
        if doc["nodes"]:
            assert list(doc["nodes"][0]) == ["id", "label", "path", "lines", "kind", "symbol", "token_count"]
        if doc["edges"]:
            assert list(doc["edges"][0]) == ["source", "source_symbol", "target", "target_symbol", "weight",
                                             "category"]
    frag = json.loads(v.graph_to_json_string(pg))
    assert frag["node_count"] == pg.node_count and frag["edge_count"] == pg.edge_count
    directory = json.loads(v.graph_to_json_string(pg, "directory"))
    assert all(n["kind"] == "directory" and n["lines"] == "" and n["symbol"] == "" for n in directory["nodes"])


def test_graphml_export(pg):
    text = v.graph_to_graphml_string(pg)
    assert text.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="http://graphml.graphdrawing.org/xmlns"\n')
    assert '  <graph id="proj" edgedefault="directed">\n' in text
    assert text.endswith("  </graph>\n</graphml>\n")
    assert text.count("<node id=") == len(json.loads(v.graph_to_json_string(pg))["nodes"])


def test_graphml_of_paths_with_control_characters_parses(repo):
    # A file name may hold any byte but "/" and NUL; XML 1.0 takes no C0
    # control but tab, line feed and carriage return, even as a reference.
    for name in ("src/bell\x07.py", "src/tab\tand\x1fsep.py", "src/cr\rname.py"):
        repo.write(name, UTIL_PY)
    repo.commit("odd names")
    pg = v.build_project_graph(repo.path)
    for level in ("fragment", "file", "directory"):
        root = ET.fromstring(v.graph_to_graphml_string(pg, level))
        paths = {d.text for d in root.iter("{http://graphml.graphdrawing.org/xmlns}data")
                 if d.get("key") == "d_path"}
        if level != "directory":
            assert {"src/bell\ufffd.py", "src/tab\tand\ufffdsep.py", "src/cr\rname.py"} <= paths, level
    # The JSON export keeps the characters themselves, escaped.
    names = {n["path"] for n in json.loads(v.graph_to_json_string(pg, "file"))["nodes"]}
    assert "src/bell\x07.py" in names


def test_summary(pg):
    s = v.graph_summary(pg)
    assert list(s) == ["node_count", "edge_count", "file_count", "density", "edge_type_counts", "top_in_degree"]
    assert s["node_count"] == pg.node_count
    assert s["file_count"] == 4
    assert all(list(r) == ["label", "in_degree"] for r in s["top_in_degree"])
    assert v.graph_summary(pg, top_n=0)["top_in_degree"] == []
    f = v.graph_summary(pg, level="file")
    assert f["node_count"] == 4


def test_analytics_from_several_threads(pg):
    import threading

    out = []

    def work():
        out.append((v.graph_to_json_string(pg, "file"), v.graph_summary(pg)["edge_count"]))

    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert len(set(out)) == 1


def test_views_agree_across_functions(pg):
    # Every function that groups by file must see the same groups and edges.
    doc = json.loads(v.graph_to_json_string(pg, "file"))
    q = v.quotient_graph(pg, "file")
    assert (q.node_count, q.edge_count) == (doc["node_count"], doc["edge_count"])
    summary = v.graph_summary(pg, top_n=1000, level="file")
    assert (summary["node_count"], summary["edge_count"]) == (q.node_count, q.edge_count)
    assert sorted(m.name for m in v.coupling_metrics(pg, level="file")) == [n["id"] for n in doc["nodes"]]
    targets = {}
    for e in doc["edges"]:
        targets.setdefault(e["source"], set()).add(e["target"])
    hot = {path: extra["out_degree"] for path, _, extra in v.hotspots(pg, top=1000)}
    assert {k: n for k, n in hot.items() if n} == {k: len(t) for k, t in targets.items()}
    graphml = v.graph_to_graphml_string(pg, "file")
    assert graphml.count("<edge id=") == len(doc["edges"])


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda pg: v.to_mermaid(pg), TypeError, "qg"),
        (lambda pg: v.graph_summary(object()), TypeError, "pg"),
        (lambda pg: v.graph_summary(pg, top_n=1.5), TypeError, "top_n"),
        (lambda pg: v.to_mermaid(v.quotient_graph(pg), top_n=-2), OverflowError, "top_n"),
        (lambda pg: v.quotient_graph(pg, level=1), TypeError, "level"),
        (lambda pg: v.coupling_metrics(pg, edge_types=[1]), TypeError, "edge_types"),
    ],
)
def test_argument_errors_name_the_argument(pg, call, exc, name):
    with pytest.raises(exc) as info:
        call(pg)
    assert name in str(info.value) + " ".join(getattr(info.value, "__notes__", []))
