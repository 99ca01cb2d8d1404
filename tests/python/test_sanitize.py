"""The secret-path policy and the credential sanitizer as Python sees them."""
import pytest

import _vornask


@pytest.mark.parametrize("path,secret", [
    ("keys/id_rsa", True), ("server.PEM", True), ("ID_RSA", True), ("store.JKS", True),
    ("deploy/.netrc", True), ("cert.pem", True), (".pem", False), ("id_rsa.pub", False),
    ("credentials.json", False), ("keys/..", False), ("src/app.py", False), ("", False),
])
def test_is_secret_path(path, secret):
    assert _vornask.is_secret_path(path) is secret


def test_sanitize_text_reports_count_and_kinds():
    jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
    text = f"jwt={jwt}\naws=AKIAIOSFODNN7EXAMPLE aws2=AKIAIOSFODNN7EXAMPLE\n-----BEGIN EC PRIVATE KEY-----\nabc"
    clean, count, kinds = _vornask.sanitize_text(text)
    assert clean == ("jwt=[REDACTED:jwt]\naws=[REDACTED:aws_access_key] aws2=[REDACTED:aws_access_key]\n"
                     "[REDACTED:private_key]")
    assert count == 4
    assert kinds == ["private_key", "aws_access_key", "jwt"]
    assert _vornask.sanitize_text("naïve café, no secrets") == ("naïve café, no secrets", 0, [])


@pytest.mark.parametrize("fn,param", [(_vornask.sanitize_text, "text"), (_vornask.is_secret_path, "path")])
def test_text_arguments_are_checked(fn, param):
    with pytest.raises(TypeError) as err:
        fn(None)
    assert f"while processing '{param}'" in err.value.__notes__
    assert fn(**{param: "plain"}) is not None
