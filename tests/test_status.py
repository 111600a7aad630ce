"""The status word classifier and its accelerator switch."""

import importlib
import sys
import types

import pytest

from varnu import _accelerators as acc


@pytest.mark.parametrize(
    ("word", "code"),
    [
        ("approved", 1), ("signed-off", 1), ("final", 1),
        ("reviewed", 2), ("review", 2),
        ("translated", 3), ("complete", 3),
        ("new", 4),
        ("draft", 5), ("notapproved", 5), ("not-approved", 5), ("unapproved", 5),
        ("rejected", 6),
        ("Approved", 0), ("approved ", 0), (" final", 0), ("not approved", 0), ("", 0),
        ("FINAL", 0), ("unknown", 0),
    ],
)
def test_plain_classifier(word, code):
    assert acc._status_code_plain(word) == code
    assert acc.STATUS_CODE(word) == code


@pytest.mark.parametrize("value", [None, b"final", 1])
def test_classifier_refuses_non_text(value):
    with pytest.raises(TypeError, match="^str object expected; got "):
        acc._status_code_plain(value)


@pytest.mark.parametrize(
    ("value", "on"),
    [("1", True), ("on", True), ("TRUE", True), ("Yes", True), (" true", False),
     ("true ", False), ("0", False), ("false", False), ("", False), ("enabled", False)],
)
def test_switch_values(monkeypatch, value, on):
    monkeypatch.setenv(acc._ACCELERATOR_ENV, value)
    assert acc.accelerator_enabled() is on


def test_switch_absent(monkeypatch):
    monkeypatch.delenv(acc._ACCELERATOR_ENV, raising=False)
    assert acc.accelerator_enabled() is False
    assert acc._compile_status_classifier() is None


@pytest.fixture
def fake_compiler(monkeypatch):
    """A stand-in compiler package that records how it was asked and compiles to a wrapper."""
    calls = []

    def njit(cache=False):
        calls.append(cache)

        def compile_(function):
            def compiled(value):
                return function(value)

            compiled.wrapped = function
            return compiled

        return compile_

    module = types.ModuleType(acc._ACCELERATOR_MODULE)
    module.njit = njit
    monkeypatch.setitem(sys.modules, acc._ACCELERATOR_MODULE, module)
    return calls


def test_switch_on_asks_compiler_with_cache(monkeypatch, fake_compiler):
    monkeypatch.setenv(acc._ACCELERATOR_ENV, "TRUE")
    compiled = acc._compile_status_classifier()
    assert fake_compiler == [True]
    # The word table is what is compiled; the argument check stays in front of it.
    assert compiled.word_code.wrapped is acc._status_word_code
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        compiled(1)
    for word in ("approved", "review", "complete", "new", "unapproved", "rejected", "x", ""):
        assert compiled(word) == acc._status_code_plain(word)


def test_switch_off_never_imports_compiler(monkeypatch, fake_compiler):
    monkeypatch.setenv(acc._ACCELERATOR_ENV, " true")
    assert acc._compile_status_classifier() is None
    assert fake_compiler == []


def test_missing_compiler_falls_back_silently(monkeypatch, capsys):
    monkeypatch.setenv(acc._ACCELERATOR_ENV, "yes")
    # None in sys.modules makes the import fail with the import error.
    monkeypatch.setitem(sys.modules, acc._ACCELERATOR_MODULE, None)
    try:
        module = importlib.reload(acc)
        assert module.STATUS_CODE is module._status_code_plain
    finally:
        monkeypatch.undo()
        importlib.reload(acc)
    assert capsys.readouterr() == ("", "")


def test_module_import_chooses_compiled_variant(monkeypatch, fake_compiler):
    monkeypatch.setenv(acc._ACCELERATOR_ENV, "on")
    try:
        module = importlib.reload(acc)
        assert module.STATUS_CODE is not module._status_code_plain
        assert module.STATUS_CODE("final") == 1
    finally:
        monkeypatch.undo()
        importlib.reload(acc)
    assert acc.STATUS_CODE is acc._status_code_plain


def test_other_compiler_failures_propagate(monkeypatch):
    def njit(cache=False):
        raise RuntimeError("broken compiler")

    module = types.ModuleType(acc._ACCELERATOR_MODULE)
    module.njit = njit
    monkeypatch.setitem(sys.modules, acc._ACCELERATOR_MODULE, module)
    monkeypatch.setenv(acc._ACCELERATOR_ENV, "1")
    with pytest.raises(RuntimeError, match="broken compiler"):
        acc._compile_status_classifier()


def _near_words(word):
    yield word
    yield word.upper()
    yield word.capitalize()
    yield " " + word
    yield word + " "
    yield word + "\x00"
    yield word + "s"
    yield "\ud800" + word
    for cut in range(len(word)):
        yield word[:cut]
        yield word[cut:]
        yield word[:cut] + " " + word[cut:]


def test_the_plain_classifier_and_the_cores_table_agree_on_every_word():
    from varnu import _native

    assert dict(_native.STATUS_WORDS) == {
        "approved": 1, "signed-off": 1, "final": 1, "reviewed": 2, "review": 2,
        "translated": 3, "complete": 3, "new": 4, "draft": 5, "notapproved": 5,
        "not-approved": 5, "unapproved": 5, "rejected": 6,
    }
    for word, _ in _native.STATUS_WORDS:
        for text in _near_words(word):
            assert acc._status_code_plain(text) == _native.status_code(text), repr(text)


def test_the_real_compiler_gives_the_plain_classifiers_codes(tmp_path):
    # A fresh interpreter with the switch on and the installed compiler package; its cache goes
    # to a directory of the test's own.
    import os
    import subprocess

    from paths import PYTHON_DIR

    from varnu import _native

    texts = sorted({text for word, _ in _native.STATUS_WORDS for text in _near_words(word)} | {"", "x"})
    memory = tmp_path / "m.tmx"
    # A count in Arabic-Indic digits leaves each unit to the element road, whose status the
    # classifier decides.
    memory.write_text(
        '<?xml version="1.0"?><tmx version="1.4"><header srclang="en" creationtool="t"/><body>'
        + "".join(
            f'<tu tuid="{word.strip()}" usagecount="\u0663"><prop type="x-status">{word}</prop>'
            '<tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="de"><seg>t</seg></tuv></tu>'
            for word in ("approved", " Final ", "unapproved", "rejected", "pending")
        )
        + "</body></tmx>",
        encoding="utf-8",
    )
    code = (
        "import varnu.parse\n"
        "from varnu import _accelerators as acc\n"
        "from varnu.parsers.tmx.models import TmxParseMode\n"
        "assert acc.STATUS_CODE is not acc._status_code_plain\n"
        f"texts = {texts!r}\n"
        "for text in texts:\n"
        "    assert acc.STATUS_CODE(text) == acc._status_code_plain(text), repr(text)\n"
        "for value in (None, 1, b'final'):\n"
        "    errors = []\n"
        "    for classifier in (acc.STATUS_CODE, acc._status_code_plain):\n"
        "        try:\n"
        "            classifier(value)\n"
        "        except TypeError as error:\n"
        "            errors.append(str(error))\n"
        "    assert len(errors) == 2 and errors[0] == errors[1], errors\n"
        "expected = {'approved': 'approved', 'Final': 'approved', 'unapproved': 'draft', 'rejected': 'rejected',"
        " 'pending': 'unknown'}\n"
        f"path = {str(memory)!r}\n"
        "for read in (lambda: varnu.parse.tmx(path, progress=False),\n"
        "             lambda: varnu.parse.tmx(path, mode=TmxParseMode.TEXT_WITH_STATUS, progress=False),\n"
        "             lambda: varnu.parse.tmx_parallel(path, progress=False)):\n"
        "    got = {key: unit.status.value for key, unit in read().data.items()}\n"
        "    assert got == expected, got\n"
        "print('compiled')\n"
    )
    cache = tmp_path / "cache"
    environment = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), VARNU_ACCELERATE="1", NUMBA_CACHE_DIR=str(cache))
    for _run in range(2):  # the second run takes the compiled code from the cache
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "compiled\n"
    assert any(cache.rglob("*status_word_code*.nbi"))
