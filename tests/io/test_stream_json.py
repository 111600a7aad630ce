"""JSON lines from any detectable input: records, field selection, batching, output names, and an
untouched target on every failure or cancellation."""

import asyncio
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "import"))

from import_files import native_readers, po_file, tmx_file  # noqa: E402,F401
from varnu.data.structure import Data  # noqa: E402
from varnu.io import stream_json  # noqa: E402
from varnu.io.stream_json import VarnuJsonContext, write_varnu_json_stream  # noqa: E402
from varnu.types.content import TagSyntax  # noqa: E402


def export(*args, **kwargs):
    return asyncio.run(write_varnu_json_stream(*args, **kwargs))


def records(path):
    return [json.loads(line) for line in Path(path).read_text(encoding="utf-8").splitlines()]


@pytest.mark.parametrize(
    "context, keys",
    [
        (None, ["id", "source", "target"]),
        ([VarnuJsonContext.TARGET, VarnuJsonContext.SOURCE], ["id", "target", "source"]),
        (["source", "source"], ["id", "source"]),
        ((), ["id"]),
        ("", ["id"]),
        (["status", "extensions"], ["id", "status", "extensions"]),
    ],
)
def test_selected_fields_in_order(tmp_path, context, keys):
    written = export(po_file(tmp_path), tmp_path / "out.jsonl", context)
    found = records(written)
    assert [list(record) for record in found] == [keys, keys]
    assert found[0]["id"] == "Hello {name}"
    text = Path(written).read_bytes()
    assert b"\r" not in text and text.endswith(b"\n")
    if "target" in keys:
        assert [record["target"] for record in found] == ["Hallo {name}", "Tschüss"]
        assert "Tschüss".encode() in text


@pytest.mark.parametrize("context", ["source", VarnuJsonContext.STATUS, ["SOURCE"], [1]])
def test_a_selection_that_names_no_field_is_refused_before_anything_is_written(tmp_path, context):
    with pytest.raises((ValueError, TypeError)):
        export(po_file(tmp_path), tmp_path / "out" / "x.jsonl", context)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "selection, mode",
    [((), "text"), (("source", "target"), "text"), (("status",), "text_status"), (("source", "meta"), "full")],
)
def test_tmx_is_read_in_the_cheapest_mode_that_fills_the_selection(selection, mode):
    selected = tuple(VarnuJsonContext(value) for value in selection)
    assert stream_json._tmx_mode(selected).value == mode


@pytest.mark.parametrize(
    "input_name, output, expected",
    [("units.tmx", "out", "out/units.jsonl"), ("units.tmx", "out.json", "out.json"),
     ("archive.tar.gz", "dir", "dir/archive.tar.jsonl"), ("units.tmx", ".hidden", ".hidden/units.jsonl")],
)
def test_output_names(input_name, output, expected):
    assert stream_json._resolve_output_path(Path(input_name), Path(output)) == Path(expected)


@pytest.mark.parametrize("units, writes", [(0, []), (256, [256]), (257, [256, 1])])
def test_records_are_written_in_batches(tmp_path, monkeypatch, units, writes):
    path = tmx_file(tmp_path, units=[(f"u{n}", f"S{n}", f"T{n}") for n in range(units)])
    sizes = []
    real = stream_json._write_batch

    def recording(stream, lines):
        sizes.append(len(lines))
        real(stream, lines)

    monkeypatch.setattr(stream_json, "_write_batch", recording)
    target = tmp_path / "out.jsonl"
    target.write_text("old")
    written = export(path, target, source_language="en", target_language="de")
    assert sizes == writes
    found = records(written)
    assert [record["id"] for record in found] == [f"u{n}" for n in range(units)]
    assert all(record["target"] == f"T{n}" for n, record in enumerate(found))
    assert written == target and (units or target.read_bytes() == b"")


def test_extension_keys_take_their_text_forms():
    inner = Data(source="x")
    data = Data(source="A", extensions={1: "one", None: {True: 2}, "r": (inner,)})
    line = stream_json._encode_record("k", data, (VarnuJsonContext.EXTENSIONS,))
    # a tuple placed directly in the extensions is left to the encoder: its records become text
    assert json.loads(line) == {"id": "k", "extensions": {"1": "one", "None": {"True": 2}, "r": [str(inner)]}}


def test_the_default_line_matches_the_general_encoding():
    data = Data(source='Say "ü"\n', target=None)
    fast = stream_json._encode_record("k", data, stream_json.DEFAULT_JSON_CONTEXT)
    general = stream_json._encode_record("k", data, (VarnuJsonContext.SOURCE, VarnuJsonContext.TARGET, VarnuJsonContext.SOURCE))
    assert fast == general == '{"id":"k","source":"Say \\"ü\\"\\n","target":null}\n'


def _files(directory):
    return sorted(path.name for path in directory.iterdir())


def test_a_failure_while_reading_leaves_the_target_and_closes_the_source(tmp_path, native_readers):
    units = [(str(n), f"S{n}", f"T{n}") for n in range(5000)]
    path = tmx_file(tmp_path, units=units, tail="<tu><tuv xml:lang='en'><seg>x</tuv></body></tmx>")
    out = tmp_path / "out"
    out.mkdir()
    (out / "memory.jsonl").write_text("old")
    with pytest.raises(ValueError):
        export(path, out)
    assert (out / "memory.jsonl").read_text() == "old" and _files(out) == ["memory.jsonl"]
    assert native_readers and all(reader.was_closed for reader in native_readers)


def test_cancelling_waits_for_the_batch_being_written(tmp_path, monkeypatch, native_readers):
    path = tmx_file(tmp_path, units=[(str(n), f"S{n}", f"T{n}") for n in range(3000)])
    target = tmp_path / "out.jsonl"
    target.write_text("old")
    writing = []
    real = stream_json._write_batch

    def slow(stream, lines):
        import time

        writing.append("start")
        time.sleep(0.05)
        real(stream, lines)
        writing.append("end")

    monkeypatch.setattr(stream_json, "_write_batch", slow)

    async def run():
        task = asyncio.ensure_future(write_varnu_json_stream(path, target))
        while not writing:
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert writing[-1] == "end"
    assert target.read_text() == "old" and _files(tmp_path) == ["memory.tmx", "out.jsonl"]
    assert all(reader.was_closed for reader in native_readers)


def test_argument_types_are_checked_at_the_call():
    for kwargs in (dict(include_tags=1), dict(tag_syntax="html"), dict(source_language=b"en")):
        with pytest.raises(TypeError, match=" object expected; got "):
            write_varnu_json_stream("x.tmx", "out", **kwargs)
    coroutine = write_varnu_json_stream("x.tmx", "out", tag_syntax=TagSyntax.HTML)
    coroutine.close()


def test_an_undetectable_input_creates_nothing(tmp_path):
    source = tmp_path / "data.bin"
    source.write_bytes(b"\x00\x01")
    with pytest.raises(ValueError, match="^Could not detect input format for file: "):
        export(source, tmp_path / "out")
    assert not (tmp_path / "out").exists()
