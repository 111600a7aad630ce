"""A public read checks its projection options once, at its own call: every road below it (the
import pipeline's entry points, the readers' ``extract``, the projection step, the parallel and
JSON-lines roads) takes them as checked."""

import asyncio

import pytest

import varnu._projection_options as projection_options
import varnu.parse
import varnu.stream
from import_files import csv_file, tmx_file, xliff_file
from varnu import importers as im
from varnu.logic import Varnu

FILES = {"tmx": tmx_file, "xliff": xliff_file, "csv": csv_file}


@pytest.fixture
def include_tags_checks(monkeypatch):
    """The values the option check has been given for ``include_tags``: every check of the
    projection options runs the declaration's table of checks, whose first is that option's."""
    seen = []
    first, *others = projection_options._CHECKS

    def counted(value):
        seen.append(value)
        return first(value)

    monkeypatch.setattr(projection_options, "_CHECKS", (counted, *others))
    return seen


async def _gathered(bridge):
    return [item async for item in bridge]


def _finished(result):
    """Reads what a lazy result holds, so that the checks of the roads it drives run too."""
    if hasattr(result, "__aiter__"):
        return asyncio.run(_gathered(result))
    if hasattr(result, "items") and not isinstance(result.items, dict) and not callable(result.items):
        return list(result.items)
    return result


def _jsonl(write):
    return lambda path, out: write(path, out, include_tags=True)


READS = [
    ("parse.tmx", "tmx", lambda path, out: varnu.parse.tmx(path, include_tags=True)),
    ("parse.tmx without progress", "tmx", lambda path, out: varnu.parse.tmx(path, progress=False, include_tags=True)),
    ("parse.tmx_parallel", "tmx", lambda path, out: varnu.parse.tmx_parallel(path, include_tags=True)),
    ("parse.tmx_parallel without progress", "tmx",
     lambda path, out: varnu.parse.tmx_parallel(path, progress=False, include_tags=True)),
    ("parse.xliff", "xliff", lambda path, out: varnu.parse.xliff(path, include_tags=True)),
    ("parse.xliff without progress", "xliff",
     lambda path, out: varnu.parse.xliff(path, progress=False, include_tags=True)),
    ("parse.file", "xliff", lambda path, out: varnu.parse.file(path, include_tags=True)),
    ("parse.async_.tmx", "tmx", lambda path, out: varnu.parse.async_.tmx(path, include_tags=True)),
    ("parse.async_.xliff", "xliff", lambda path, out: varnu.parse.async_.xliff(path, include_tags=True)),
    ("stream.tmx", "tmx", lambda path, out: varnu.stream.tmx(path, include_tags=True)),
    ("stream.tmx_parallel", "tmx", lambda path, out: varnu.stream.tmx_parallel(path, include_tags=True)),
    ("stream.xliff", "xliff", lambda path, out: varnu.stream.xliff(path, include_tags=True)),
    ("stream.csv", "csv", lambda path, out: varnu.stream.csv(path, include_tags=True)),
    ("stream.write_jsonl", "tmx", _jsonl(varnu.stream.write_jsonl)),
    ("import_tmx", "tmx", lambda path, out: im.import_tmx(path, include_tags=True)),
    ("stream_tmx", "tmx", lambda path, out: im.stream_tmx(path, include_tags=True)),
    ("import_tmx_parallel", "tmx", lambda path, out: im.import_tmx_parallel(path, include_tags=True)),
    ("import_file on TMX", "tmx", lambda path, out: im.import_file(path, include_tags=True)),
    ("import_file on XLIFF", "xliff", lambda path, out: im.import_file(path, include_tags=True)),
    ("import_file on CSV", "csv", lambda path, out: im.import_file(path, include_tags=True)),
    ("stream_file", "tmx", lambda path, out: im.stream_file(path, include_tags=True)),
    ("import_file_async", "xliff", lambda path, out: im.import_file_async(path, include_tags=True)),
    ("facade parse of TMX", "tmx", lambda path, out: Varnu.parse(path, include_tags=True)),
    ("facade parse of XLIFF", "xliff", lambda path, out: Varnu.parse(path, include_tags=True)),
    ("facade to_jsonl of TMX", "tmx", _jsonl(Varnu.to_jsonl)),
    ("facade to_jsonl of XLIFF", "xliff", _jsonl(Varnu.to_jsonl)),
]


@pytest.mark.parametrize("kind, read", [case[1:] for case in READS], ids=[case[0] for case in READS])
def test_each_public_read_checks_the_options_once(tmp_path, include_tags_checks, kind, read):
    path = FILES[kind](tmp_path)
    _finished(read(path, str(tmp_path / "out.jsonl")))
    assert include_tags_checks == [True]
