"""Argument conversion and the checks made before any engine work."""

import collections.abc
import re

import pytest

import _vornask as v

# The names the parse error lists, in the table's order.
MODES = "|".join(v.SCORING_MODES)


def _notes(exc):
    return getattr(exc, "__notes__", [])


@pytest.mark.parametrize(
    "kwargs, exc, param",
    [
        ({"budget_tokens": -1}, OverflowError, "budget_tokens"),
        ({"budget_tokens": 2**32}, OverflowError, "budget_tokens"),
        ({"budget_tokens": "10"}, TypeError, "budget_tokens"),
        ({"paths": "src"}, TypeError, "paths"),
        ({"paths": {"src"}}, TypeError, "paths"),
        ({"paths": ["src", 3]}, TypeError, "paths"),
        ({"timeout": -1}, OverflowError, "timeout"),
        ({"timeout": 1.5}, TypeError, "timeout"),
        ({"no_content": 1}, TypeError, "no_content"),
        ({"alpha": "x"}, TypeError, "alpha"),
    ],
)
def test_conversion_errors_carry_the_parameter_note(empty_dir, kwargs, exc, param):
    with pytest.raises(exc) as info:
        v.build_diff_context(str(empty_dir), "", **kwargs)
    assert f"while processing '{param}'" in _notes(info.value)


def test_required_and_unknown_arguments():
    with pytest.raises(TypeError):
        v.build_diff_context("/x")
    with pytest.raises(TypeError):
        v.build_diff_context("/x", "", nope=1)
    with pytest.raises(TypeError):
        v.count_tokens(1)


@pytest.mark.parametrize("full", [False, True])
def test_unknown_scoring_mode_is_refused_first(full):
    with pytest.raises(ValueError, match="^" + re.escape(f"unknown scoring_mode 'foo': expected one of {MODES}") + "$"):
        v.build_diff_context("/no/such/dir", "", scoring_mode="foo", full=full)
    with pytest.raises(ValueError):
        v.build_locate("/no/such/dir", "", scoring_mode="foo")
    with pytest.raises(ValueError):
        v.compute_scored_state("/no/such/dir", "", scoring_mode="foo")
    with pytest.raises(ValueError):
        v.build_impact("/no/such/dir", "", scoring_mode="foo")


@pytest.mark.parametrize("tau, text", [(-0.5, "-0.5"), (-1.0, "-1"), (float("nan"), "NaN"), (float("inf"), "inf")])
def test_invalid_tau_is_a_runtime_error(empty_dir, tau, text):
    with pytest.raises(RuntimeError) as info:
        v.build_diff_context(str(empty_dir), "", tau=tau)
    assert str(info.value) == f"tau must be a finite value >= 0, got {text}"
    with pytest.raises(RuntimeError, match="^tau must be a finite value >= 0, got "):
        v.build_locate(str(empty_dir), "", tau=tau)


@pytest.mark.parametrize("event", ["PreToolUse", "PostToolUse", "no-such-event"])
def test_hook_takes_any_event_text(event):
    # Any text converts; which names it accepts is the hook's own check.
    assert v.hook_respond("pretooluse", "{}") is None
    with pytest.raises(ValueError, match="^unknown hook event "):
        v.hook_respond(event, "{}")


@pytest.mark.parametrize(
    "args, kwargs, exc, param",
    [
        ((1, "{}"), {}, TypeError, "event"),
        (("PreToolUse", b"{}"), {}, TypeError, "stdin_json"),
        (("PreToolUse", "{}"), {"gate": 1}, TypeError, "gate"),
    ],
)
def test_hook_arguments_are_converted(args, kwargs, exc, param):
    with pytest.raises(exc) as info:
        v.hook_respond(*args, **kwargs)
    assert f"while processing '{param}'" in _notes(info.value)


# Every argument converts before the scoring mode is parsed: a bad mode
# together with a bad later argument reports the argument.
@pytest.mark.parametrize(
    "fn, kwargs, exc, param",
    [
        ("build_diff_context", {"timeout": -1}, OverflowError, "timeout"),
        ("build_diff_context", {"paths": "src"}, TypeError, "paths"),
        ("build_locate", {"timeout": 1.5}, TypeError, "timeout"),
        ("build_locate", {"paths": [1]}, TypeError, "paths"),
        ("build_impact", {"paths": "src"}, TypeError, "paths"),
        ("build_impact", {"markdown": 1}, TypeError, "markdown"),
        ("build_impact", {"symbol": 3}, TypeError, "symbol"),
        ("build_impact", {"budget": 2**63}, OverflowError, "budget"),
        ("compute_scored_state", {"timeout": -1}, OverflowError, "timeout"),
    ],
)
def test_mode_is_parsed_after_every_conversion(empty_dir, fn, kwargs, exc, param):
    with pytest.raises(exc) as info:
        getattr(v, fn)(str(empty_dir), "", scoring_mode="foo", **kwargs)
    assert f"while processing '{param}'" in _notes(info.value)


@pytest.mark.parametrize("fn", ["build_diff_context", "build_locate", "build_impact", "compute_scored_state"])
def test_scoring_mode_argument(fn):
    f = getattr(v, fn)
    with pytest.raises(TypeError) as info:
        f("/no/such/dir", "", scoring_mode=1)
    assert "while processing 'scoring_mode'" in _notes(info.value)
    # The whole text reaches the message, an embedded NUL included.
    with pytest.raises(ValueError) as info:
        f("/no/such/dir", "", scoring_mode="pp\0r")
    assert str(info.value) == f"unknown scoring_mode 'pp\0r': expected one of {MODES}"


def test_impact_budget_conversion(empty_dir):
    with pytest.raises(TypeError):
        v.build_impact(str(empty_dir), "", budget="x")
    # Out-of-range budgets are clamped by the engine, not refused: the call
    # goes on to the engine, which finds no repository.
    for budget in (-5, 0, 2**40, None):
        with pytest.raises(v.GitError, match="^not a git repository: "):
            v.build_impact(str(empty_dir), "", budget=budget)


def test_graph_arguments_are_type_checked():
    with pytest.raises(TypeError, match="pg"):
        v.hotspots(object())
    with pytest.raises(TypeError, match="qg"):
        v.to_mermaid(object())
    with pytest.raises(TypeError, match="state"):
        v.select_with_params(object())


@pytest.mark.parametrize(
    "fn, args, kwargs, exc, param",
    [
        ("get_raw_diff_text", (1, ""), {}, TypeError, "root_dir"),
        ("get_raw_diff_text", ("/x", None), {}, TypeError, "diff_range"),
        ("get_raw_diff_text", ("/x", ""), {"timeout": "1"}, TypeError, "timeout"),
        ("get_raw_diff_text", ("/x", ""), {"paths": b"src"}, TypeError, "paths"),
        ("resolve_diff_range", ("/x", 1), {}, TypeError, "diff_range"),
        ("withheld_paths", ("/x", "a.txt"), {}, TypeError, "rel_paths"),
        ("withheld_paths", ("/x", None), {}, TypeError, "rel_paths"),
        ("build_locate", ("/x", ""), {"budget_tokens": -1}, OverflowError, "budget_tokens"),
        ("build_locate", ("/x", ""), {"tau": "0.1"}, TypeError, "tau"),
        ("build_impact", ("/x", ""), {"budget": 1.5}, TypeError, "budget"),
        ("compute_scored_state", ("/x", ""), {"alpha": []}, TypeError, "alpha"),
        ("build_project_graph", (b"/x",), {}, TypeError, "root_dir"),
        ("count_tokens", (None,), {}, TypeError, "text"),
        ("get_language_for_file", (1,), {}, TypeError, "path"),
    ],
)
def test_each_function_names_the_refused_argument(fn, args, kwargs, exc, param):
    with pytest.raises(exc) as info:
        getattr(v, fn)(*args, **kwargs)
    assert f"while processing '{param}'" in _notes(info.value)


class _Index:
    def __index__(self):
        return 30


class _Paths(collections.abc.Sequence):
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return "src"


NONE_FOR_EVERY_OPTION = {"budget_tokens": None, "alpha": None, "tau": None, "no_content": None, "full": None,
                         "scoring_mode": None, "timeout": None, "paths": None}


@pytest.mark.parametrize(
    "kwargs",
    [
        NONE_FOR_EVERY_OPTION,
        {"paths": ("src",)},
        {"paths": _Paths()},
        {"paths": []},
        {"timeout": _Index()},
        {"timeout": 2**64 - 1},
        {"budget_tokens": 0},
        {"budget_tokens": 2**32 - 1},
        {"alpha": 1},
        {"tau": 0},
        {"tau": -0.0},
    ],
)
def test_accepted_values_reach_the_engine(empty_dir, kwargs):
    # Conversion passes, so the engine answers: the directory is no repository.
    with pytest.raises(v.GitError, match="^not a git repository: "):
        v.build_diff_context(str(empty_dir), "", **kwargs)
