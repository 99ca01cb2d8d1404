"""The module's registrations, constants, exceptions and classes."""

import inspect
import json
import os
import pathlib
import threading

import pytest

import _vornask as v

EXPECTED_ALL = [
    "build_diff_context", "build_locate", "build_impact", "hook_respond", "compute_scored_state",
    "select_with_params", "PyScoredState", "CancelToken", "get_raw_diff_text", "resolve_diff_range",
    "get_language_for_file", "count_tokens", "is_secret_path", "sanitize_text", "withheld_paths",
    "build_project_graph", "hotspots", "coupling_metrics", "quotient_graph", "to_mermaid",
    "graph_to_json_string", "graph_to_graphml_string", "graph_summary", "PyProjectGraph",
    "PyQuotientGraph", "PyModuleMetrics", "DEFAULT_TAU", "DEFAULT_ALPHA",
    "DEFAULT_CORE_BUDGET_FRACTION", "DEFAULT_SCORING", "DEFAULT_TIMEOUT", "SCORING_MODES",
    "GitError", "ComputeTimeoutError",
]


def test_all_lists_every_registration_in_order():
    assert v.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(v, name)
    assert v.__doc__ == ""


def test_constants():
    # The documented modes first, in their order; a mode added later follows.
    assert v.SCORING_MODES[:5] == ["ppr", "ego", "bm25", "rrf", "pit"]
    assert len(set(v.SCORING_MODES)) == len(v.SCORING_MODES)
    assert all(m == m.lower() for m in v.SCORING_MODES)
    assert v.DEFAULT_SCORING == "ego" and v.DEFAULT_SCORING in v.SCORING_MODES
    assert type(v.DEFAULT_TIMEOUT) is int and v.DEFAULT_TIMEOUT == 300
    assert type(v.DEFAULT_TAU) is float and v.DEFAULT_TAU == 0.05
    assert v.DEFAULT_ALPHA == 0.6 and v.DEFAULT_CORE_BUDGET_FRACTION == 0.4


def test_exception_types():
    assert issubclass(v.GitError, Exception)
    assert issubclass(v.ComputeTimeoutError, TimeoutError)
    assert v.GitError.__doc__ is None
    assert v.GitError.__module__ == "_vornask"
    assert v.ComputeTimeoutError.__module__ == "_vornask"


@pytest.mark.parametrize(
    "fn, params",
    [
        (v.build_diff_context, ["root_dir", "diff_range", "budget_tokens", "alpha", "tau", "no_content", "full",
                                "scoring_mode", "timeout", "paths"]),
        (v.build_locate, ["root_dir", "diff_range", "budget_tokens", "alpha", "tau", "scoring_mode", "timeout",
                          "paths"]),
        (v.build_impact, ["root_dir", "diff_range", "alpha", "scoring_mode", "timeout", "paths", "markdown",
                          "symbol", "budget"]),
        (v.hook_respond, ["event", "stdin_json", "gate"]),
        (v.compute_scored_state, ["root_dir", "diff_range", "alpha", "scoring_mode", "timeout"]),
        (v.select_with_params, ["state", "budget_tokens", "tau", "no_content"]),
        (v.get_raw_diff_text, ["root_dir", "diff_range", "timeout", "paths"]),
        (v.graph_summary, ["pg", "top_n", "level"]),
        (v.hotspots, ["pg", "top", "edge_types"]),
        (v.to_mermaid, ["qg", "top_n"]),
        (v.resolve_diff_range, ["root_dir", "diff_range"]),
        (v.get_language_for_file, ["path"]),
        (v.count_tokens, ["text"]),
        (v.is_secret_path, ["path"]),
        (v.sanitize_text, ["text"]),
        (v.withheld_paths, ["root_dir", "rel_paths"]),
        (v.build_project_graph, ["root_dir"]),
        (v.coupling_metrics, ["pg", "level", "edge_types"]),
        (v.quotient_graph, ["pg", "level"]),
        (v.graph_to_json_string, ["pg", "level"]),
        (v.graph_to_graphml_string, ["pg", "level"]),
    ],
)
def test_signatures(fn, params):
    sig = inspect.signature(fn)
    assert list(sig.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert fn.__module__ == "_vornask"


def test_cancel_token():
    t = v.CancelToken()
    assert t.cancelled is False
    t.cancel()
    t.cancel()
    assert t.cancelled is True
    with pytest.raises(AttributeError):
        t.cancelled = False
    for bad in [lambda: v.CancelToken(1), lambda: v.CancelToken(x=1)]:
        with pytest.raises(TypeError):
            bad()


def test_cancel_token_scope_returns_and_reraises():
    t = v.CancelToken()
    (work,) = inspect.signature(t.scope).parameters.values()
    assert work.name == "work" and work.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert t.scope(lambda: 42) == 42
    assert t.scope(work=lambda: "w") == "w"

    def boom():
        raise KeyError("k")

    with pytest.raises(KeyError):
        t.scope(boom)
    with pytest.raises(TypeError):
        t.scope(None)


def test_cancel_from_another_thread_is_seen():
    t = v.CancelToken()
    th = threading.Thread(target=t.cancel)
    th.start()
    th.join()
    assert t.cancelled


@pytest.mark.parametrize("cls", ["PyScoredState", "PyProjectGraph", "PyQuotientGraph", "PyModuleMetrics"])
def test_result_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        getattr(v, cls)()


@pytest.mark.parametrize(
    "fn, defaults",
    [
        (v.build_diff_context, {"budget_tokens": None, "alpha": None, "tau": None, "no_content": False,
                                "full": False, "scoring_mode": None, "timeout": None, "paths": None}),
        (v.build_locate, {"budget_tokens": None, "alpha": None, "tau": None, "scoring_mode": None, "timeout": None,
                          "paths": None}),
        (v.build_impact, {"alpha": None, "scoring_mode": None, "timeout": None, "paths": None, "markdown": False,
                          "symbol": None, "budget": None}),
        (v.hook_respond, {"gate": False}),
        (v.compute_scored_state, {"alpha": None, "scoring_mode": None, "timeout": None}),
        (v.select_with_params, {"budget_tokens": None, "tau": None, "no_content": False}),
        (v.get_raw_diff_text, {"timeout": None, "paths": None}),
        (v.hotspots, {"top": 10, "edge_types": None}),
        (v.coupling_metrics, {"level": "directory", "edge_types": None}),
        (v.quotient_graph, {"level": "directory"}),
        (v.to_mermaid, {"top_n": 50}),
        (v.graph_to_json_string, {"level": "fragment"}),
        (v.graph_to_graphml_string, {"level": "fragment"}),
        (v.graph_summary, {"top_n": 10, "level": "fragment"}),
    ],
)
def test_signature_defaults(fn, defaults):
    params = inspect.signature(fn).parameters
    got = {name: p.default for name, p in params.items() if p.default is not inspect.Parameter.empty}
    assert got == defaults


def test_the_shown_defaults_are_accepted(repo):
    # Passing every default back as the signature shows it is the same call as leaving it out.
    def with_defaults(fn, *args):
        shown = {n: p.default for n, p in inspect.signature(fn).parameters.items()
                 if p.default is not inspect.Parameter.empty}
        return fn(*args, **shown)

    assert _document(with_defaults(v.build_diff_context, repo.path, "HEAD~1..HEAD")) == _document(
        v.build_diff_context(repo.path, "HEAD~1..HEAD"))
    assert json.loads(with_defaults(v.build_locate, repo.path, "HEAD~1..HEAD"))["items"] == json.loads(
        v.build_locate(repo.path, "HEAD~1..HEAD"))["items"]
    assert with_defaults(v.get_raw_diff_text, repo.path, "HEAD~1..HEAD") == v.get_raw_diff_text(
        repo.path, "HEAD~1..HEAD")
    assert isinstance(with_defaults(v.compute_scored_state, repo.path, "HEAD~1..HEAD"), v.PyScoredState)
    assert with_defaults(v.build_impact, repo.path, "HEAD~1..HEAD") == v.build_impact(repo.path, "HEAD~1..HEAD")


def test_every_function_says_what_it_returns_and_raises():
    functions = [n for n in EXPECTED_ALL if callable(getattr(v, n)) and not isinstance(getattr(v, n), type)]
    assert len(functions) == 21
    for name in functions:
        doc = getattr(v, name).__doc__ or ""
        assert doc.strip(), name
        assert "Raises " in doc, name
        # The signature line stays first: Python takes it off the text as the
        # function's signature only there, and shows it in the text otherwise.
        assert getattr(v, name).__text_signature__, name
        assert not doc.lstrip().startswith(name + "("), name


@pytest.mark.parametrize("wrap", [pathlib.Path, pathlib.PurePosixPath, lambda p: _FsPath(str(p))],
                         ids=["Path", "PurePosixPath", "custom"])
def test_paths_may_be_path_like(repo, wrap):
    root = wrap(repo.path)
    assert _document(v.build_diff_context(root, "HEAD~1..HEAD", paths=[wrap("src/util.py")])) == _document(
        v.build_diff_context(repo.path, "HEAD~1..HEAD", paths=["src/util.py"]))
    assert v.get_raw_diff_text(root, "HEAD~1..HEAD", paths=[wrap("src")]) == v.get_raw_diff_text(
        repo.path, "HEAD~1..HEAD", paths=["src"])
    assert v.build_impact(root, "HEAD~1..HEAD") == v.build_impact(repo.path, "HEAD~1..HEAD")
    assert v.resolve_diff_range(root, "HEAD~1") == "HEAD~1"
    assert v.withheld_paths(root, [wrap("keys/id_rsa"), wrap("src/app.py")]) == ["keys/id_rsa"]
    assert v.build_project_graph(root).fragment_count == v.build_project_graph(repo.path).fragment_count
    assert v.get_language_for_file(wrap("src/app.py")) == "python"
    assert v.is_secret_path(wrap("keys/id_rsa")) is True


def test_what_is_no_path_is_still_refused(repo):
    for bad in [b"/tmp", 7, _FsPath(b"/tmp")]:
        with pytest.raises(TypeError) as e:
            v.build_diff_context(bad, "HEAD")
        assert "root_dir" in " ".join(getattr(e.value, "__notes__", []))
    with pytest.raises(ValueError):
        v.build_diff_context(pathlib.Path("a\0b"), "HEAD")
    with pytest.raises(TypeError):
        v.get_language_for_file(None)


class _FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


@pytest.mark.parametrize("cls", ["CancelToken", "PyScoredState", "PyProjectGraph", "PyQuotientGraph",
                                 "PyModuleMetrics"])
def test_classes_are_immutable(cls):
    with pytest.raises(TypeError):
        setattr(getattr(v, cls), "extra", 1)


def test_cancel_token_instances_take_no_attributes():
    with pytest.raises(AttributeError):
        v.CancelToken().extra = 1


def _in_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: B902 - report whatever the thread raised
            box["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box


def _children():
    """Pids of this process's child processes (a kept state's batch reader among them).

    Found by each process's parent id rather than by the threads' child lists:
    a child whose spawning thread is exiting moves to another thread's list, and
    a walk over the threads can read both lists on the wrong side of the move.
    """
    me = os.getpid()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:  # the process ended after the listing
            continue
        # The command name may hold spaces and parentheses; the fields after it
        # are the state, then the parent's id.
        if int(stat[stat.rindex(")") + 2 :].split()[1]) == me:
            out.append(entry)
    return sorted(out)


def _document(doc):
    # Timings and memory readings differ from call to call.
    return {k: val for k, val in doc.items() if k != "latency"}


def _changed_repo(repo):
    repo.write("src/util.py", "def helper(args):\n    return 9\n")
    repo.commit("helper returns 9")


def test_scored_state_is_used_from_any_thread(repo):
    _changed_repo(repo)
    state = v.compute_scored_state(repo.path, "HEAD~1..HEAD")
    home = _document(v.select_with_params(state, budget_tokens=3000))
    assert home["fragment_count"] > 0
    assert _document(_in_thread(lambda: v.select_with_params(state, budget_tokens=3000))["value"]) == home
    # A bad argument on another thread is the ordinary argument error.
    err = _in_thread(lambda: v.select_with_params(state, budget_tokens=-1))["error"]
    assert isinstance(err, OverflowError)

    barrier = threading.Barrier(4)
    results = [None] * 4

    def work(i):
        barrier.wait()
        results[i] = _document(v.select_with_params(state, budget_tokens=3000))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [home] * 4


def test_scored_state_is_released_silently_on_any_thread(repo, monkeypatch):
    _changed_repo(repo)
    # Edited since HEAD, so the snapshot reads it through its batch reader,
    # which the kept run owns.
    repo.write("src/app.py", "edited = True\n")
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u.exc_value))
    before = _children()

    # Made on one thread, selected on a second, released on a third.
    holder = [v.compute_scored_state(repo.path, "HEAD~1..HEAD")]
    assert set(_children()) - set(before)  # the kept run's snapshot reader
    doc = _in_thread(lambda: v.select_with_params(holder[0], budget_tokens=3000))["value"]
    assert doc["fragment_count"] > 0
    _in_thread(holder.clear)
    assert seen == []
    assert _children() == before  # the prepared run was freed with its reader

    # A state whose creating thread has exited is still used and released.
    made = _in_thread(lambda: v.compute_scored_state(repo.path, "HEAD~1..HEAD"))
    holder = [made.pop("value")]
    assert _document(v.select_with_params(holder[0], budget_tokens=3000)) == _document(doc)
    _in_thread(holder.clear)
    holder = [v.compute_scored_state(repo.path, "HEAD~1..HEAD")]
    holder.clear()
    assert seen == []
    assert _children() == before
