"""The public reads check their projection options once and reach the pipeline without going
round through another public module."""

import pathlib
import subprocess
import sys

import pytest

import read_api  # noqa: F401  (puts the pipeline's file makers on the path)
from import_files import tmx_file
import varnu.parse


def _env():
    import os

    return dict(os.environ, PYTHONPATH=str(pathlib.Path(varnu.parse.__file__).parents[2]))


@pytest.mark.parametrize("call", [
    lambda path: varnu.parse.tmx(path, include_tags=True, progress=False),
    lambda path: dict(varnu.stream.tmx(path, include_tags=True).items),
])
def test_a_whole_read_checks_its_projection_options_once(tmp_path, monkeypatch, call):
    import varnu.stream  # noqa: F401
    from varnu import _projection_options

    path = tmx_file(tmp_path)
    calls = []
    check = _projection_options.check
    monkeypatch.setattr(_projection_options, "check", lambda *args: calls.append(args) or check(*args))
    call(path)
    assert len(calls) == 1


@pytest.mark.parametrize("code, absent", [
    # The facade reads through the import pipeline, not through the public read module.
    ("from varnu.logic import Varnu\nVarnu.parse(PATH)\n", "varnu.parse"),
    # Writing JSON lines runs the writer of varnu.io, not the facade.
    ("import varnu.stream\nvarnu.stream.write_jsonl(PATH, PATH + '.jsonl')\n", "varnu.logic"),
    ("import asyncio, varnu.stream.async_\n"
     "asyncio.run(varnu.stream.async_.write_jsonl(PATH, PATH + '.jsonl'))\n", "varnu.logic"),
])
def test_the_read_modules_and_the_facade_do_not_load_each_other(tmp_path, code, absent):
    path = tmx_file(tmp_path)
    program = "import sys\nPATH = %r\n%sassert %r not in sys.modules\n" % (str(path), code, absent)
    subprocess.run([sys.executable, "-c", program], check=True, env=_env(), timeout=120)
