"""The file-to-file conversions (varnu.convert and the import pipeline's conversions): counters
taken from the files written, the argument checks, tables to XLIFF, the asynchronous twins, and
the round trip TMX -> XLIFF -> TMX read back by varnu and accepted by xmllint and lxml."""

import asyncio
import csv
import os
import subprocess
from pathlib import Path

import pytest
from lxml import etree

import varnu.convert as convert
import varnu.importers as im
import varnu.quick_parse as quick
from varnu.data.structure import ConversionStats

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
  <header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en"
          srclang="en-US" datatype="plaintext">
    <prop type="x-domain">ui</prop>
  </header>
  <body>
    <tu tuid="u1" creationdate="20200101T000000Z">
      <prop type="x-status">reviewed</prop>
      <note>A note &amp; more</note>
      <tuv xml:lang="en-US"><seg>Hello {name}, you have %d files</seg></tuv>
      <tuv xml:lang="de-DE"><seg>Hallo {name}, du hast %d Dateien</seg></tuv>
      <tuv xml:lang="fr-FR"><seg>Bonjour {name}</seg></tuv>
    </tu>
    <tu>
      <tuv xml:lang="en-US"><seg>Click <bpt i="1">&lt;b&gt;</bpt>here<ept i="1">&lt;/b&gt;</ept> now</seg></tuv>
      <tuv xml:lang="de-DE"><seg>Klick <bpt i="1">&lt;b&gt;</bpt>hier<ept i="1">&lt;/b&gt;</ept></seg></tuv>
    </tu>
    <tu tuid="u3">
      <tuv xml:lang="en-US"><seg>Plain &lt;text&gt; "q" &#233;</seg></tuv>
      <tuv xml:lang="de-DE"><seg>Text</seg></tuv>
    </tu>
  </body>
</tmx>
"""


@pytest.fixture
def tmx(tmp_path):
    path = tmp_path / "in.tmx"
    path.write_text(TMX, encoding="utf-8")
    return str(path)


def accepted(path):
    result = subprocess.run(["xmllint", "--noout", str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    etree.parse(str(path), etree.XMLParser(resolve_entities=False, no_network=True))


def units(path, reader):
    return {unit_id: (unit.source, unit.target) for unit_id, unit in reader(path).data.items()}


@pytest.mark.parametrize("name, suffix", [("tmx_to_tmx", ".tmx"), ("tmx_to_xliff", ".xlf"), ("tmx_to_csv", ".csv")])
def test_counters_come_from_the_files_written(name, suffix, tmx, tmp_path):
    target = str(tmp_path / ("out" + suffix))
    stats = getattr(convert, name)(tmx, target)
    assert type(stats) is ConversionStats
    assert stats.units_read == stats.units_written == 3
    assert stats.input_bytes == os.path.getsize(tmx) and stats.output_bytes == os.path.getsize(target)
    assert stats.seconds > 0
    if suffix != ".csv":
        accepted(target)


def test_the_conversions_write_what_the_ordinary_road_writes(tmx, tmp_path):
    from varnu.exporters.tmx import export_tmx
    from varnu.exporters.xliff import export_xliff

    convert.tmx_to_xliff(tmx, str(tmp_path / "a.xlf"))
    export_xliff(im.stream_tmx(tmx), tmp_path / "b.xlf")
    convert.tmx_to_tmx(tmx, str(tmp_path / "a.tmx"))
    export_tmx(im.stream_tmx(tmx), tmp_path / "b.tmx")
    assert (tmp_path / "a.xlf").read_bytes() == (tmp_path / "b.xlf").read_bytes()
    assert (tmp_path / "a.tmx").read_bytes() == (tmp_path / "b.tmx").read_bytes()


def test_round_trip_keeps_units_sources_and_targets(tmx, tmp_path):
    # The memory holds German and French: the XLIFF of one target language is asked for.
    convert.tmx_to_xliff(tmx, str(tmp_path / "mid.xlf"), source_language="en-US", target_language="de-DE")
    from varnu.exporters.tmx import export_tmx

    export_tmx(im.stream_xliff(str(tmp_path / "mid.xlf")), tmp_path / "back.tmx")
    accepted(tmp_path / "back.tmx")
    assert units(str(tmp_path / "back.tmx"), im.import_tmx) == units(tmx, im.import_tmx)


def test_an_empty_memory_and_a_missing_source(tmp_path):
    empty = tmp_path / "empty.tmx"
    empty.write_text('<tmx version="1.4"><header srclang="en"/><body/></tmx>')
    stats = convert.tmx_to_csv(str(empty), str(tmp_path / "e.csv"))
    assert (stats.units_read, stats.units_written) == (0, 0)
    for name in ("tmx_to_tmx", "tmx_to_xliff", "tmx_to_csv"):
        with pytest.raises((OSError, ValueError)):
            getattr(convert, name)(str(tmp_path / "absent.tmx"), str(tmp_path / "t.out"))
    assert not (tmp_path / "t.out").exists()


def test_a_failed_conversion_leaves_the_target_as_it_was(tmp_path):
    broken = tmp_path / "broken.tmx"
    broken.write_text('<tmx version="1.4"><header srclang="en"/><body><tu><tuv xml:lang="en"><seg>a</seg>')
    for name, suffix in (("tmx_to_tmx", ".tmx"), ("tmx_to_xliff", ".xlf")):
        target = tmp_path / ("kept" + suffix)
        target.write_bytes(b"before")
        with pytest.raises(ValueError):
            getattr(convert, name)(str(broken), str(target))
        assert target.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["broken.tmx", "kept.tmx", "kept.xlf"]


CHECKS = [
    ("tmx_to_csv", (Path("a.tmx"), "b.csv"), {}, "str object expected; got pathlib.PosixPath"),
    ("tmx_to_tmx", ("a", "b"), {"source_language": 1}, "str or None object expected; got int"),
    ("csv_to_xliff", ("a", "b"), {"source_locale": None}, "str object expected; got None"),
    ("xlsx_to_xliff", ("a", "b"), {"progress": 1}, "bool object expected; got int"),
    ("tmx_to_json", ("a", "b"), {"tag_syntax": "html"}, "varnu.types.content.TagSyntax object expected; got str"),
    ("tmx_to_json", ("a", "b"), {"include_tags": 1}, "bool object expected; got int"),
]


@pytest.mark.parametrize("module", [quick, quick.async_], ids=["blocking", "async"])
@pytest.mark.parametrize("name, args, kwargs, message", CHECKS)
def test_quick_conversion_checks(module, name, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        getattr(module, name)(*args, **kwargs)
    assert str(raised.value) == message


def test_tmx_to_json_names_its_output(tmx, tmp_path):
    out_dir = tmp_path / "lines"
    out_dir.mkdir()
    written = convert.tmx_to_json(Path(tmx), out_dir)
    assert written == out_dir / "in.jsonl" and written.exists()
    again = asyncio.run(quick.async_.tmx_to_json(tmx, tmp_path / "x.jsonl"))
    assert again == tmp_path / "x.jsonl"
    assert again.read_bytes() == written.read_bytes()


def test_coroutine_twins_give_the_same_results(tmx, tmp_path):
    async def main():
        stats = await quick.async_.tmx_to_tmx(tmx, str(tmp_path / "a.tmx"))
        assert await quick.async_.csv_to_xliff(str(tmp_path / "t.csv"), str(tmp_path / "a.xlf"),
                                                progress=False) is None
        return stats

    write_table(tmp_path / "t.csv")
    stats = asyncio.run(main())
    assert type(stats) is ConversionStats and stats.units_written == 3
    convert.tmx_to_tmx(tmx, str(tmp_path / "b.tmx"))
    convert.csv_to_xliff(str(tmp_path / "t.csv"), str(tmp_path / "b.xlf"), progress=False)
    assert (tmp_path / "a.tmx").read_bytes() == (tmp_path / "b.tmx").read_bytes()
    assert (tmp_path / "a.xlf").read_bytes() == (tmp_path / "b.xlf").read_bytes()


def write_table(path):
    with open(path, "w", newline="", encoding="utf-8") as out:
        rows = csv.writer(out)
        rows.writerow(["id", "en", "de", "fr"])
        rows.writerow(["k1", "Save", "Speichern", "Enregistrer"])
        rows.writerow(["k2", "Open", "Öffnen", ""])


def test_a_table_with_two_target_locales_gives_one_file_element_each(tmp_path, capsys):
    write_table(tmp_path / "t.csv")
    assert convert.csv_to_xliff(str(tmp_path / "t.csv"), str(tmp_path / "t.xlf"), progress=False) is None
    assert capsys.readouterr().out == ""
    root = etree.parse(str(tmp_path / "t.xlf")).getroot()
    files = root.findall("{urn:oasis:names:tc:xliff:document:1.2}file")
    assert [f.get("target-language") for f in files] == ["de", "fr"]
    # A selected locale: the single-document road, one file element.
    convert.csv_to_xliff(str(tmp_path / "t.csv"), str(tmp_path / "one.xlf"), target_locale="de", progress=False)
    assert (tmp_path / "one.xlf").read_bytes().count(b"<file ") == 1
    accepted(tmp_path / "one.xlf")


def test_a_cancelled_await_leaves_the_running_conversion_to_commit(tmx, tmp_path, monkeypatch):
    import threading

    target = tmp_path / "late.xlf"
    started, release = threading.Event(), threading.Event()
    real = im.convert_tmx_to_xliff

    def held(*args, **kwargs):
        started.set()
        release.wait(10)
        return real(*args, **kwargs)

    monkeypatch.setattr(im, "convert_tmx_to_xliff", held)

    async def main():
        task = asyncio.create_task(quick.async_.tmx_to_xliff(tmx, str(target)))
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task  # at once: the worker is still held
        assert not target.exists()
        release.set()

    asyncio.run(main())  # the loop's end waits for its worker threads
    convert.tmx_to_xliff(tmx, str(tmp_path / "expected.xlf"))
    assert target.read_bytes() == (tmp_path / "expected.xlf").read_bytes()
