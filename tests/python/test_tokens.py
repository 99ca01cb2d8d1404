"""Token counts against the JavaScript tokenizer of the same published encoding."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import _vornask

ORACLE_PACKAGE = "js-tiktoken@1.0.21"

NODE_SCRIPT = r"""
const fs = require("fs");
const req = require("module").createRequire(process.argv[2] + "/");
const { Tiktoken } = req("js-tiktoken/lite");
const enc = new Tiktoken(req("js-tiktoken/ranks/o200k_base"));
const texts = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
process.stdout.write(JSON.stringify(texts.map((t) => enc.encode(t, [], []).length)));
"""


def _cache_dir() -> pathlib.Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "vornask-deps" / "oracle"


@pytest.fixture(scope="module")
def oracle(tmp_path_factory):
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        pytest.skip("node and npm are needed for the reference tokenizer")
    prefix = _cache_dir()
    if not (prefix / "node_modules" / "js-tiktoken" / "package.json").exists():
        prefix.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            [npm, "install", "--prefix", str(prefix), "--no-audit", "--no-fund", "--silent", ORACLE_PACKAGE],
            check=True, stdin=subprocess.DEVNULL, timeout=600,
        )
    work = tmp_path_factory.mktemp("oracle")
    script = work / "count.cjs"
    script.write_text(NODE_SCRIPT)

    def count(texts):
        # The reference merges a long unbroken piece in quadratic time (half a minute for some
        # specimens), so the texts are shared out among one process per core, largest first.
        groups = [[] for _ in range(max(1, min(8, os.cpu_count() or 1)))]
        loads = [0] * len(groups)
        for i in sorted(range(len(texts)), key=lambda i: -_oracle_cost(texts[i])):
            g = loads.index(min(loads))
            groups[g].append(i)
            loads[g] += _oracle_cost(texts[i])
        runs = []
        for g, members in enumerate(groups):
            data = work / f"texts-{g}.json"
            data.write_text(json.dumps([texts[i] for i in members]), encoding="utf-8")
            runs.append(subprocess.Popen([node, str(script), str(prefix), str(data)], stdout=subprocess.PIPE,
                                         stdin=subprocess.DEVNULL))
        counts = [None] * len(texts)
        for members, run in zip(groups, runs):
            out, _ = run.communicate(timeout=600)
            assert run.returncode == 0, f"the reference tokenizer failed ({run.returncode})"
            for i, n in zip(members, json.loads(out)):
                counts[i] = n
        return counts

    return count


def _oracle_cost(text):
    # Text costs the reference about its length; a long piece without a break costs its square in bytes.
    longest = max((len(w.encode()) for w in text.split()), default=0)
    return len(text) + longest * longest // 20


def _sources(root, patterns, limit_bytes, step=7):
    out, total = [], 0
    paths = sorted(p for pat in patterns for p in pathlib.Path(root).rglob(pat) if p.is_file())
    # Every step-th file, so the sample spreads across the tree.
    for p in paths[::step]:
        try:
            text = p.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        out.append((str(p), text))
        total += len(text)
        if total >= limit_bytes:
            break
    return out


def _grammar_sources():
    base = _cache_dir().parent / "src"
    if not base.exists():
        return []
    return [
        (name, text) for name, text in
        _sources(base, ["*.js", "*.rs", "*.go", "*.rb", "*.txt", "*.scm", "*.cc", "*.swift", "*.kt"], 1_500_000)
        if not name.endswith("parser.c")
    ]


SPECIMENS = [
    "",
    " ",
    "a",
    "<|endoftext|>",
    "hello <|endoftext|> world <|fim_prefix|><|endofprompt|>",
    "Ünïcödé façade naïve coöperate — “quotes” ‘single’ … ½ ¾ ™",
    "Привет, мир! Съешь же ещё этих мягких французских булок.",
    "日本語のテキストと中文文本，还有한국어 텍스트。",
    "مرحبا بالعالم، هذا نص عربي. שלום עולם",
    "emoji 😀👍🏽👨‍👩‍👧‍👦 🇩🇪 flags and ZWJ",
    "combining e\u0301 a\u0308 \u0915\u094d\u0937 Devanagari क्षत्रिय ไทย ภาษา",
    "tabs\t\t\tand\u00a0nbsp\u2003em\u3000ideographic\ufeffbom\u0085nel\u2028ls\u2029ps\x0bvt\x0cff",
    "   " * 400 + "x" + "\n" * 300 + "\t \t" * 100,
    "\r\n".join(["line one", "  line two  ", "", "\tline four", "   "]) + "\r\n\r\n\r\n",
    "0123456789" * 50 + " 3.14159 1,000,000 0x7fff_ffff 1e-10 ٣٤٥ ௧௨௩ ⅷ",
    "don't I'LL we've THEY'RE she'd it's You'Ve O'Neil rock'n'roll",
    "CamelCaseIdentifier snake_case_name SCREAMING_CASE mixedUPPERlower HTTPServerError",
    "a" * 5000,
    "ab" * 3000,
    "あ" * 3000,
    "x1" * 2000 + "\n" + "!@#$%^&*()" * 200,
    "/".join(["path", "to", "some", "file.py"]) + "  // comment\n/* block */ <tag attr=\"v\">&amp;</tag>",
    "\n\n\n   \n\t\n  x\n   \n",
    # Long unbroken pieces, merged through the rank queues.
    "z" * 6000,
    " " * 6000 + "x",
    "\t" * 2000 + " " * 2000 + "\n" * 2000,
    "中" * 3000,
    "".join(chr(97 + (i * 7919 % 26)) for i in range(6000)),
    "".join("ab c"[(i * i) % 4] for i in range(6000)),
    # ASCII is cut by a scan of bytes rather than the pattern: the places where the two could part.
    "don't DON'T we'Re they'VE I'm she'D it'lL ma'am 'tis AB's ABc'S Ab'x a'r a're a'l x' ' ''",
    "a  b   c \t d\t\te \n f  \n  g\r\n\r\n  h \x0b\x0c i   \n\n  \r\r\n\n x \n ",
    "(foo) ((bar)) __init__ _x x_y [baz]; {q}: \"s\" `t` <a href=\"/x/y\">//z</a> ./x ../y //w/\n/\n//\r\n/ /",
    " !x !!x  ,y .\nz +=1 -> => :: ... ---\n 1 12 123 1234 12345 a1b2 1a 007 1.5e-10",
    "nul\x00byte\x01\x02\x7f del \x1b[0m",
    "caf\u00e9 na\u00efve \u00c9t\u00e9 12\u0663\u0664 a\u00a0\u00a0b \u00a0\n\u00a0 c\u2003\n (\u2014) x\u2014y",
]


def test_counts_match_the_reference_tokenizer(oracle):
    corpus = list(enumerate(SPECIMENS))
    corpus = [(f"specimen {i}", t) for i, t in corpus]
    corpus += _sources("/usr/lib/python3.11", ["*.py"], 3_000_000, step=2)
    corpus += _sources("/usr/include", ["*.h"], 2_000_000)
    corpus += _grammar_sources()
    crlf = [(name + " (CRLF)", text.replace("\n", "\r\n")) for name, text in corpus[len(SPECIMENS):][::25]]
    corpus += crlf
    names = [n for n, _ in corpus]
    texts = [t for _, t in corpus]
    expected = oracle(texts)
    ours = [_vornask.count_tokens(t) for t in texts]
    mismatches = [(n, e, o) for n, e, o in zip(names, expected, ours) if e != o]
    assert sum(len(t) for t in texts) > 4_500_000
    assert not mismatches, f"{len(mismatches)} of {len(texts)} texts differ, first: {mismatches[:5]}"


def test_count_tokens_edges():
    assert _vornask.count_tokens("") == 0
    # The end-of-text marker is ordinary text: several tokens, not one.
    assert _vornask.count_tokens("<|endoftext|>") > 1
    with pytest.raises(TypeError) as err:
        _vornask.count_tokens(b"bytes")
    assert "while processing 'text'" in getattr(err.value, "__notes__", [])
    with pytest.raises(TypeError):
        _vornask.count_tokens()


def test_count_tokens_from_threads():
    from concurrent.futures import ThreadPoolExecutor
    text = pathlib.Path("/usr/lib/python3.11/typing.py").read_text()
    want = _vornask.count_tokens(text)
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(_vornask.count_tokens, [text] * 16)) == [want] * 16


def test_safety_factor_scales_the_python_count(tmp_path):
    code = "import _vornask; print(_vornask.count_tokens('hello world, this is ten tokens or so'))"
    env = dict(os.environ)
    plain = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    env["VORNASK_TOKEN_SAFETY_FACTOR"] = "1.25"
    scaled = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    n = int(plain.stdout)
    assert int(scaled.stdout) == -(-n * 5 // 4)
