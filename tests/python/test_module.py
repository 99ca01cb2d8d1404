"""The module's registrations, constants, exceptions and classes."""

import inspect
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
    assert v.SCORING_MODES == ["ppr", "ego", "bm25", "rrf", "pit"]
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
