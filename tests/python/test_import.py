import _vornask


def test_module_imports():
    assert _vornask.__name__ == "_vornask"
