"""Streaming reads on an event loop: iterators that read nothing until asked, TMX batches, rows
as an asynchronous iterator with their errors in place, and the JSON-lines coroutine."""

import asyncio
import json

import pytest

import read_api  # noqa: F401  (puts the pipeline's file makers on the path)
from import_files import native_readers, po_file, tmx_file  # noqa: F401
import varnu.stream
from varnu.logic import Varnu
from varnu.stream import async_ as stream_async


def collect(iterator, limit=None):
    async def run():
        out = []
        async with iterator:
            async for item in iterator:
                out.append(item)
                if limit is not None and len(out) == limit:
                    break
        return out

    return asyncio.run(run())


@pytest.mark.parametrize("units, batch_size, sizes", [(2500, 1000, [1000, 1000, 500]), (0, 1000, []),
                                                      (3, 1, [1, 1, 1])])
def test_tmx_batches_hold_batch_size_units_and_the_rest(tmp_path, units, batch_size, sizes):
    path = tmx_file(tmp_path, units=[(f"u{i}", f"s{i}", f"t{i}") for i in range(units)])
    batches = collect(stream_async.tmx_batches(path, batch_size=batch_size))
    assert [len(batch) for batch in batches] == sizes
    assert [unit_id for batch in batches for unit_id, _ in batch] == [f"u{i}" for i in range(units)]


def test_a_batch_size_below_one_fails_at_the_first_request(tmp_path):
    iterator = stream_async.tmx_batches(tmx_file(tmp_path), batch_size=0)
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        collect(iterator)


def test_leaving_the_context_after_one_item_closes_the_reader(tmp_path, native_readers):
    path = po_file(tmp_path, entries=[(f"s{i}", f"t{i}") for i in range(2000)])
    iterator = stream_async.po(path)
    assert native_readers == []
    assert len(collect(iterator, limit=1)) == 1
    assert native_readers and all(reader.was_closed for reader in native_readers)


def test_rows_arrive_in_order_and_errors_at_the_first_request(tmp_path):
    path = tmx_file(tmp_path)
    assert collect(stream_async.to_dict(path, "en", "de")) == list(varnu.stream.to_dict(path, "en", "de"))
    with pytest.raises(TypeError, match="not iterable"):
        stream_async.to_dict(path, fields=5)
    unknown = stream_async.to_dict(str(tmp_path / "missing.tmx"), fields=["nothing"])
    with pytest.raises(ValueError, match="'nothing' is not a valid"):
        collect(unknown)


def test_write_jsonl_writes_only_when_awaited(tmp_path):
    path, output = tmx_file(tmp_path), tmp_path / "out.jsonl"
    coroutine = stream_async.write_jsonl(path, output, ["source", "status"])
    assert not output.exists()
    written = asyncio.run(coroutine)
    assert written == output
    assert json.loads(output.read_text(encoding="utf-8").splitlines()[0]) == {
        "id": "a", "source": "Hello {name}", "status": "unknown"}
    facade = asyncio.run(Varnu.to_jsonl_async(path, tmp_path / "facade.jsonl", ["source", "status"]))
    assert facade.read_text(encoding="utf-8") == output.read_text(encoding="utf-8")
    coroutine = stream_async.write_jsonl(path, tmp_path / "never.jsonl")
    coroutine.close()
    assert not (tmp_path / "never.jsonl").exists()
