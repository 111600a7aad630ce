import asyncio
import inspect
import os
import sys
import threading
import time
import types

import pytest

import varnu._native as native
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.exporters import varnu as exporter
from varnu.exporters.varnu import _export_varnu, export_varnu, export_varnu_async
from varnu.parsers.varnu.extraction import VarnuExtractor


class Flag:
    def __init__(self, value=False):
        self.value = value

    def is_set(self):
        return self.value


class Closing:
    def __init__(self, pairs):
        self._it = iter(pairs)
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._it)

    def close(self):
        self.closed += 1


class RecordingWriter:
    """Stands in for the native writer to see the calls the exporter makes."""

    calls = []

    def __init__(self, path, *header):
        self.path = path
        RecordingWriter.calls.append(("init", len(header)))
        open(path, "wb").close()

    def write(self, unit_id, unit):
        RecordingWriter.calls.append(("write", unit_id))

    def close(self):
        RecordingWriter.calls.append(("close",))

    def abort(self):
        RecordingWriter.calls.append(("abort",))
        raise OSError("abort errors are ignored")


@pytest.fixture
def recording(monkeypatch):
    RecordingWriter.calls = []
    monkeypatch.setattr(native, "VarnuWriter", RecordingWriter)
    return RecordingWriter.calls


@pytest.fixture
def projection(monkeypatch):
    """A stand-in for the export projection, which another module provides."""
    seen = []

    def prepare_export_document(document, *, resolve_placeholders):
        seen.append(resolve_placeholders)
        items = document.data.items() if isinstance(document, BaseStructure) else document.items
        return StreamingStructure(
            document.source_locale, document.target_locale, iter(items),
            document.target_locales, extensions=dict(document.extensions),
        )

    module = types.ModuleType("varnu.export_projection")
    module.prepare_export_document = prepare_export_document
    monkeypatch.setitem(sys.modules, "varnu.export_projection", module)
    return seen


def _files(directory):
    return sorted(p.name for p in directory.iterdir())


def test_whole_document_is_written_in_order_and_committed(tmp_path):
    document = BaseStructure("en", "de", {"b": Data("B", "b"), "a": Data("A")}, ("de",), extensions={"x": 1})
    target = tmp_path / "deep" / "out.varnu"
    assert _export_varnu(document, target, None) is None
    extractor = VarnuExtractor(str(target))
    assert list(extractor.extract()) == list(document.data.items())
    assert (extractor.target_locale, extractor.extensions) == ("de", {"x": 1})
    assert _files(target.parent) == ["out.varnu"]


def test_empty_document_is_committed(tmp_path):
    target = tmp_path / "out.varnu"
    _export_varnu(StreamingStructure("en", None, iter(())), target, None)
    assert list(VarnuExtractor(str(target)).extract()) == []


def test_event_set_at_start_writes_nothing_and_keeps_the_target(tmp_path, recording):
    target = tmp_path / "out.varnu"
    target.write_bytes(b"old")
    items = Closing([("a", Data("a"))])
    assert _export_varnu(StreamingStructure("en", None, items), target, Flag(True)) is None
    assert recording == [("init", 10), ("abort",)]
    assert target.read_bytes() == b"old" and _files(tmp_path) == ["out.varnu"]
    assert items.closed == 1


@pytest.mark.parametrize("item", [["a", Data("a")], ("a", Data("a"), 1), (1, Data("a")), ("a", "b")])
def test_bad_items_abort_and_remove_the_temporary_file(tmp_path, recording, item):
    items = Closing([("ok", Data("a")), item])
    with pytest.raises(TypeError):
        _export_varnu(StreamingStructure("en", None, items), tmp_path / "out.varnu", None)
    assert recording[-1] == ("abort",) and ("close",) not in recording
    assert _files(tmp_path) == [] and items.closed == 1


def test_failure_of_the_writer_constructor_is_not_aborted(tmp_path, monkeypatch):
    def refuse(*args):
        raise OSError("cannot open")

    monkeypatch.setattr(native, "VarnuWriter", refuse)
    with pytest.raises(OSError, match="cannot open"):
        _export_varnu(BaseStructure("en", None, {}), tmp_path / "out.varnu", None)
    assert _files(tmp_path) == []


def test_plain_list_items_are_not_closed(tmp_path):
    _export_varnu(StreamingStructure("en", None, [("a", Data("a"))]), tmp_path / "o.varnu", None)
    assert len(list(VarnuExtractor(str(tmp_path / "o.varnu")).extract())) == 1


def test_argument_and_event_types(tmp_path):
    with pytest.raises(TypeError, match=r"union\[varnu.data.structure.BaseStructure"):
        _export_varnu("doc", tmp_path / "o.varnu", None)
    with pytest.raises(TypeError, match="bool object expected; got int"):
        _export_varnu(BaseStructure("en", None, {"a": Data("a")}), tmp_path / "o.varnu", Flag(1))
    assert _files(tmp_path) == []
    with pytest.raises(TypeError, match="bool object expected; got int"):
        export_varnu(BaseStructure("en", None, {}), tmp_path / "o.varnu", resolve_placeholders=1)
    with pytest.raises(TypeError):
        export_varnu_async(StreamingStructure("en", None, ()), tmp_path / "o", resolve_placeholders="no")


@pytest.mark.skipif(os.name == "nt", reason="permission bits")
def test_permission_bits_of_the_target_are_kept(tmp_path):
    target = tmp_path / "out.varnu"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    _export_varnu(BaseStructure("en", None, {}), target, None)
    assert os.stat(target).st_mode & 0o777 == 0o640
    # A read-only target is replaced as every other writer replaces it, and stays read-only.
    os.chmod(target, 0o444)
    before = target.read_bytes()
    _export_varnu(BaseStructure("en", None, {"a": Data("a")}), target, None)
    assert os.stat(target).st_mode & 0o777 == 0o444 and target.read_bytes() != before
    assert _files(tmp_path) == ["out.varnu"]


def test_export_projects_then_writes(tmp_path, projection):
    target = tmp_path / "out.varnu"
    export_varnu(BaseStructure("en", None, {"a": Data("a")}), target, resolve_placeholders=False)
    assert projection == [False]
    assert [uid for uid, _ in VarnuExtractor(str(target)).extract()] == ["a"]


def test_async_twin_is_a_coroutine_function_and_writes(tmp_path, projection):
    assert inspect.iscoroutinefunction(export_varnu_async) or asyncio.iscoroutinefunction(export_varnu_async)
    target = tmp_path / "out.varnu"
    asyncio.run(export_varnu_async(BaseStructure("en", None, {"a": Data("a")}), target))
    assert projection == [True] and target.exists()


def test_cancelling_the_async_twin_stops_the_worker_and_keeps_the_target(tmp_path, projection):
    target = tmp_path / "out.varnu"
    target.write_bytes(b"old")
    started = threading.Event()

    def units():
        for i in range(100000):
            started.set()
            time.sleep(0.0005)
            yield f"u{i}", Data("x")

    async def main():
        task = asyncio.ensure_future(export_varnu_async(StreamingStructure("en", None, units()), target))
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert target.read_bytes() == b"old" and _files(tmp_path) == ["out.varnu"]
