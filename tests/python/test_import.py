import importlib
import os
import subprocess
import sys
import sysconfig

import pytest

import _vornask


def test_second_import_registers_the_same_objects():
    first = sys.modules.pop("_vornask")
    try:
        again = importlib.import_module("_vornask")
        assert again is not first and again.__name__ == first.__name__ == "_vornask"
        assert again.__all__ == first.__all__ and again.__all__ is not first.__all__
        # Types and exception types live once per process, so an `except`
        # written against either module catches what both raise.
        for name in ("GitError", "ComputeTimeoutError", "CancelToken", "PyScoredState", "PyProjectGraph"):
            assert getattr(again, name) is getattr(first, name)
        assert again.build_diff_context.__self__ is again
    finally:
        sys.modules["_vornask"] = first


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED") or os.environ.get("PYTHON_GIL") == "1",
                    reason="needs a free-threaded interpreter running without its lock")
def test_gil_stays_off_in_a_free_threaded_interpreter():
    # Importing a module that did not declare itself lock-free turns the lock back on.
    assert sys._is_gil_enabled() is False


FIRST_USE_RACE = """
import collections.abc, threading
import _vornask as v

class Paths(collections.abc.Sequence):
    def __len__(self):
        return 1
    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return "src"

barrier = threading.Barrier(8)
errors = []

def work():
    barrier.wait()
    try:
        v.build_diff_context("/no/such/dir", "", paths=Paths())
    except v.GitError:
        pass
    except BaseException as e:
        errors.append(e)

threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not errors, errors
print("ok")
"""


def test_first_use_from_many_threads_at_once():
    # The values made on first use (here the sequence type that argument
    # conversion checks against) must neither deadlock nor be made twice.
    out = subprocess.run([sys.executable, "-c", FIRST_USE_RACE], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


ARENAS_AFTER_IMPORT = """
import ctypes, os, sys, tempfile, threading
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))
import _vornask
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.fopen.restype = ctypes.c_void_p
libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.fclose.argtypes = [ctypes.c_void_p]
held = []
barrier = threading.Barrier(12)

def work():
    held.append(libc.malloc(200000))
    barrier.wait()

threads = [threading.Thread(target=work) for _ in range(12)]
for t in threads:
    t.start()
for t in threads:
    t.join()
with tempfile.NamedTemporaryFile() as f:
    fp = libc.fopen(f.name.encode(), b"w")
    libc.malloc_info(0, fp)
    libc.fclose(fp)
    print(open(f.name).read().count("<heap nr="))
"""


@pytest.mark.skipif(os.environ.get("VORNASK_SANITIZED") == "1", reason="the sanitizer's allocator has no arenas")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores")
@pytest.mark.parametrize("env, arenas", [
    # Twelve threads that each allocate share the two cores' arenas.
    ({}, range(1, 3)),
    # A cap the caller set stays, above the module's own.
    ({"MALLOC_ARENA_MAX": "3"}, range(3, 4)),
])
def test_import_caps_malloc_arenas_at_the_cores(env, arenas):
    clean = {k: v for k, v in os.environ.items() if k not in ("MALLOC_ARENA_MAX", "GLIBC_TUNABLES")}
    out = subprocess.run([sys.executable, "-c", ARENAS_AFTER_IMPORT], capture_output=True, text=True, timeout=60,
                         env={**clean, **env})
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) in arenas
