"""The build's check that no two files of a layer share a private helper's name."""

import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "check_private_names"

HELPER = 'namespace vornask {\nnamespace {\n\n%s\n\n}  // namespace\n\nint %s() { return 1; }\n\n}  // namespace vornask\n'


def run_check(tmp_path, files):
    layer = tmp_path / "src" / "edges"
    for name, body in files.items():
        (layer / name).parent.mkdir(parents=True, exist_ok=True)
        (layer / name).write_text(body)
    return subprocess.run([sys.executable, str(CHECK), "--root", str(tmp_path), str(layer)],
                          capture_output=True, text=True)


@pytest.mark.parametrize("first, second, shared", [
    # The same regex helper in two builders: a redefinition in one batch.
    ('const Regex& init_re() {\n  static const Regex re("x");\n  return re;\n}', 'const Regex& init_re() {\n  static const Regex re("y");\n  return re;\n}', "init_re"),
    # A template beside a function of the same name: one batch compiles and
    # silently calls whichever overload fits.
    ("bool contains(auto const& list, int w) { return false; }", "bool contains(std::span<const int> list, int w) {\n  return true;\n}", "contains"),
    # Types and constants, one of them in a nested folder of the layer.
    ("struct Placement {\n  int x = 0;\n};", "struct Placement;\nconstexpr int kLimit = 3;", "Placement"),
    ("constexpr std::array<int, 2> kLimit = {1, 2};", "const int kLimit = 3;", "kLimit"),
])
def test_a_name_two_files_keep_private_fails(tmp_path, first, second, shared):
    r = run_check(tmp_path, {"a.cpp": HELPER % (first, "a_entry"), "sub/b.cpp": HELPER % (second, "b_entry")})
    assert r.returncode == 1
    assert f"'{shared}'" in r.stderr and "a.cpp" in r.stderr and "b.cpp" in r.stderr


@pytest.mark.parametrize("first, second", [
    # Names of their own, prefixed with the file's subject.
    ('const Regex& zig_fn_re() {\n  return re("fn");\n}', 'const Regex& go_init_re() {\n  return re("init");\n}'),
    # The same alias or using-declaration twice names one thing.
    ("using Table = std::map<std::string, double>;", "using Table = std::map<std::string, double>;"),
    ("using testing::make_fragment;", "using testing::make_fragment;"),
    # Names inside a function body, a string, a comment or a parameter's
    # default are no helpers of the file.
    ("int one(int v = 2) {\n  int local = v;\n  return local;\n}", "int two() {\n  int local = 1;  // one()\n  return local;\n}"),
    ('const char* kText = "int one() {";', "/* int kText() { */ int other() { return 0; }"),
])
def test_names_that_are_not_shared_pass(tmp_path, first, second):
    r = run_check(tmp_path, {"a.cpp": HELPER % (first, "a_entry"), "b.cpp": HELPER % (second, "b_entry")})
    assert r.returncode == 0, r.stderr


def test_the_sources_themselves_pass():
    r = subprocess.run([sys.executable, str(CHECK)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
