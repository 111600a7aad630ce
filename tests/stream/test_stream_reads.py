"""Blocking streaming reads: a header at once and units only while iterating, detection that
streams as the per-format function would, lazy dictionary rows, and JSON lines on a loop of
their own."""

import asyncio
import json
import pathlib
import warnings

import pytest

import read_api  # noqa: F401  (puts the pipeline's file makers on the path)
from import_files import csv_file, native_readers, po_file, tmx_file  # noqa: F401
from paths import ROOT
import varnu.parse
import varnu.stream
from varnu.data.interchange_types import DictField
from varnu.data.structure import StreamingStructure
from varnu.logic import Varnu


def test_a_streaming_document_reads_its_units_while_iterated(tmp_path, native_readers):
    path = tmx_file(tmp_path)
    document = varnu.stream.tmx(path, "en", "de")
    assert isinstance(document, StreamingStructure)
    assert (document.source_language, document.target_language) == ("en", "de")
    assert list(document.items) == list(varnu.parse.tmx(path, "en", "de").data.items())
    assert list(document.items) == []
    assert all(reader.was_closed for reader in native_readers)


@pytest.mark.parametrize("maker, function", [(tmx_file, varnu.stream.tmx), (csv_file, varnu.stream.csv),
                                             (po_file, varnu.stream.po)])
def test_file_streams_as_the_format_function_with_its_defaults(tmp_path, maker, function):
    path = maker(tmp_path)
    detected, direct = varnu.stream.file(path), function(path)
    assert (detected.source_locale, detected.target_locale, detected.target_locales) == (
        direct.source_locale, direct.target_locale, direct.target_locales)
    assert list(detected.items) == list(direct.items)


def test_po_mode_text_is_read_by_the_pipeline(tmp_path):
    path = po_file(tmp_path)
    by_text = list(varnu.stream.po(path, mode="msgid_as_id").items)
    assert by_text == list(varnu.stream.po(path, mode="target_as_source").items)
    with pytest.raises(ValueError):
        varnu.stream.po(path, mode="no such mode")


def test_to_dict_reads_fields_at_the_call_and_the_file_at_the_first_row(tmp_path):
    missing = str(tmp_path / "missing.tmx")
    with pytest.raises(ValueError, match="duplicate dictionary field: source"):
        varnu.stream.to_dict(missing, fields=["source", DictField.SOURCE])
    with pytest.raises(ValueError):
        varnu.stream.to_dict(missing, strings="html")
    rows = varnu.stream.to_dict(missing)
    with pytest.raises((OSError, ValueError)):
        next(rows)
    path = tmx_file(tmp_path, units=(("a", "<ph>{x}</ph> on", "an"),))
    ordered = list(varnu.stream.to_dict(pathlib.Path(path), fields=(DictField.TARGET, DictField.SOURCE),
                                        strings="raw"))
    assert [list(row) for row in ordered] == [["target", "source"]]
    assert ordered[0]["source"] == "<ph>{x}</ph> on"


def test_write_jsonl_writes_what_the_facade_writes(tmp_path):
    path = tmx_file(tmp_path)
    written = varnu.stream.write_jsonl(path, str(tmp_path / "out"))
    assert written == tmp_path / "out" / "memory.jsonl"
    lines = [json.loads(line) for line in written.read_text(encoding="utf-8").splitlines()]
    assert [(line["id"], line["source"]) for line in lines] == [("a", "Hello {name}"), ("b", "Bye")]
    again = Varnu.to_jsonl(path, tmp_path / "facade.jsonl")
    assert again.read_text(encoding="utf-8") == written.read_text(encoding="utf-8")


EXAMPLES = ROOT / "examples"


@pytest.mark.parametrize("name, expected", [
    ("catalog.xlf", ["Datei öffnen", "Jetzt Speichern drücken", "%d Datei", "%d Dateien"]),
    ("memory.tmx", ["Hallo, Welt!", "Datei speichern"]),
])
def test_json_lines_carry_the_one_translation_of_each_unit(tmp_path, name, expected):
    written = varnu.stream.write_jsonl(str(EXAMPLES / name), str(tmp_path))
    lines = [json.loads(line) for line in written.read_text(encoding="utf-8").splitlines()]
    assert [line["target"] for line in lines] == expected


def test_json_lines_give_no_target_where_a_unit_has_several(tmp_path):
    path = tmp_path / "two.tmx"
    path.write_text(
        '<tmx version="1.4"><header srclang="en" creationtool="t" o-tmf="x" adminlang="en" datatype="plaintext" '
        'segtype="sentence" creationtoolversion="1"/><body><tu tuid="a"><tuv xml:lang="en"><seg>Yes</seg></tuv>'
        '<tuv xml:lang="de"><seg>Ja</seg></tuv><tuv xml:lang="fr"><seg>Oui</seg></tuv></tu></body></tmx>',
        encoding="utf-8")
    written = varnu.stream.write_jsonl(str(path), str(tmp_path / "out"))
    assert json.loads(written.read_text(encoding="utf-8")) == {"id": "a", "source": "Yes", "target": None}


def test_write_jsonl_refuses_a_running_loop_and_writes_nothing(tmp_path):
    path, output = tmx_file(tmp_path), tmp_path / "out.jsonl"

    async def inside_a_loop():
        with pytest.raises(RuntimeError):
            varnu.stream.write_jsonl(path, output)

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no coroutine left never awaited
        asyncio.run(inside_a_loop())
    assert not output.exists()


@pytest.mark.parametrize("alias", ["same", "symlink", "hardlink", "relative"])
@pytest.mark.parametrize("writer", ["stream", "facade", "async"])
def test_write_jsonl_refuses_to_overwrite_its_own_input(tmp_path, monkeypatch, alias, writer):
    path = pathlib.Path(tmx_file(tmp_path))
    before = path.read_bytes()
    output = {
        "same": lambda: path,
        "symlink": lambda: (tmp_path / "link.tmx").symlink_to(path) or tmp_path / "link.tmx",
        "hardlink": lambda: (tmp_path / "hard.tmx").hardlink_to(path) or tmp_path / "hard.tmx",
        "relative": lambda: monkeypatch.chdir(tmp_path) or pathlib.Path("memory.tmx"),
    }[alias]()
    write = {
        "stream": lambda: varnu.stream.write_jsonl(str(path), str(output)),
        "facade": lambda: Varnu.to_jsonl(path, output),
        "async": lambda: asyncio.run(varnu.stream.async_.write_jsonl(str(path), output)),
    }[writer]
    with pytest.raises(ValueError, match="is the input file"):
        write()
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        {"memory.tmx", output.name if alias != "relative" else "memory.tmx"})
