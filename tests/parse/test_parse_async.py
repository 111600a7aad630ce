"""Reading on an event loop: the same units as the blocking reads, what the call does before it
returns, the collected rows of to_dict, and a cancelled to_dict that closes its rows at once."""

import asyncio
import inspect
import pathlib

import pytest

import read_api  # noqa: F401  (puts the pipeline's file makers on the path)
from import_files import (  # noqa: F401  (native_readers is a fixture)
    csv_file,
    json_i18n_file,
    native_readers,
    po_file,
    tmx_file,
    varnu_file,
    varnu_json_file,
    xliff_file,
    xlsx_file,
)
import varnu._read_functions
import varnu.importers as im
import varnu.parse
from varnu.parse import async_ as parse_async
from varnu.parsers.async_bridge import AsyncExtractionBridge


def html_file(tmp_path):
    path = tmp_path / "page.html"
    path.write_text("<html lang='en'><body><h1>Title</h1><p>Hello <b>you</b></p></body></html>",
                    encoding="utf-8")
    return str(path)


MAKERS = {
    "tmx": tmx_file,
    "po": po_file,
    "varnu": varnu_file,
    "varnu_json": varnu_json_file,
    "json_i18n": json_i18n_file,
    "xliff": xliff_file,
    "csv": csv_file,
    "xlsx": xlsx_file,
    "html": html_file,
}


def collect(iterator):
    async def run():
        return [item async for item in iterator]

    return asyncio.run(run())


@pytest.mark.parametrize("kind", MAKERS)
def test_asynchronous_units_equal_the_whole_document(tmp_path, kind):
    path = MAKERS[kind](tmp_path)
    iterator = getattr(parse_async, kind)(path)
    assert isinstance(iterator, AsyncExtractionBridge)
    whole = getattr(varnu.parse, kind)(path, progress=False)
    items = collect(iterator)
    assert collect(parse_async.file(path)) == items
    # A unit in two file elements comes twice, as it is read; the whole document keeps the two
    # apart as it collects, then puts the copies of one unit together.
    collected = im._collect_items(items, "", False, merge_xliff=False)
    assert items and im._merge_xliff_identities(collected) == whole.data


@pytest.mark.parametrize("kind", ["tmx", "xliff"])
def test_a_wrong_root_or_missing_file_fails_in_the_call(tmp_path, kind):
    with pytest.raises(FileNotFoundError):
        getattr(parse_async, kind)(str(tmp_path / "missing"))
    wrong = tmp_path / "wrong.xml"
    wrong.write_text("<root/>", encoding="utf-8")
    with pytest.raises(ValueError):
        getattr(parse_async, kind)(str(wrong))


@pytest.mark.parametrize("kind", ["varnu", "varnu_json", "po"])
def test_a_missing_file_fails_at_the_first_item(tmp_path, kind, native_readers):
    iterator = getattr(parse_async, kind)(str(tmp_path / "missing"))
    assert native_readers == []
    with pytest.raises((OSError, ValueError)):
        collect(iterator)


def test_an_iterator_never_iterated_reads_nothing(tmp_path, native_readers):
    parse_async.po(po_file(tmp_path), mode="gettext")
    parse_async.varnu(varnu_file(tmp_path))
    assert native_readers == []


def test_to_dict_is_a_coroutine_collecting_the_rows(tmp_path):
    path = po_file(tmp_path)
    coroutine = parse_async.to_dict(pathlib.Path(path), strings="raw")
    assert inspect.iscoroutine(coroutine)
    rows = asyncio.run(coroutine)
    assert rows == varnu.parse.to_dict(path, strings="raw")
    assert [row["target"] for row in rows] == ["Hallo {name}", "Tschüss"]
    empty = tmx_file(tmp_path, units=(), name="empty.tmx")
    assert asyncio.run(parse_async.to_dict(empty)) == []


def test_to_dict_value_errors_come_from_the_await(tmp_path):
    coroutine = parse_async.to_dict(str(tmp_path / "missing.tmx"), fields=["source", "source"])
    with pytest.raises(ValueError, match="duplicate dictionary field: source"):
        asyncio.run(coroutine)


def test_a_cancelled_to_dict_closes_its_rows_before_it_ends(monkeypatch):
    closed = []

    def endless_rows(*args, **kwargs):
        try:
            n = 0
            while True:
                n += 1
                yield {"source": str(n)}
        finally:
            closed.append(n)

    monkeypatch.setattr(varnu._read_functions, "file_rows", endless_rows)

    async def run():
        task = asyncio.create_task(parse_async.to_dict("rows.tmx"))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Closed by the time the cancellation reaches the caller, not when collected.
        assert closed

    asyncio.run(run())
