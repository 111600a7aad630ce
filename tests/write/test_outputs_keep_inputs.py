"""Writes that must not destroy what they read: an output that is the input file itself is
refused on every conversion and streaming export, and a streaming document whose single pass is
spent is refused rather than written as an empty file. The target is left as it was."""

import json
import os

import pytest

import varnu
import varnu.convert as convert
from varnu.exporters.csv import export_csv
from varnu.exporters.xlsx import export_xlsx

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="x"
 adminlang="en" srclang="en" datatype="plaintext"/><body>
<tu tuid="a"><tuv xml:lang="en"><seg>Open</seg></tuv><tuv xml:lang="de"><seg>Öffnen</seg></tuv></tu>
<tu tuid="b"><tuv xml:lang="en"><seg>Quit</seg></tuv><tuv xml:lang="de"><seg>Beenden</seg></tuv></tu>
</body></tmx>
"""

XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file original="ui" source-language="en" target-language="de" datatype="plaintext"><body>
<trans-unit id="a"><source>Open</source><target>Öffnen</target></trans-unit>
</body></file></xliff>
"""

PO = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Language: de\\n"

msgid "Open"
msgstr "Öffnen"
"""

CSV = "id,source,target\r\na,Open,Öffnen\r\n"

NATIVE_JSON = json.dumps({"source_locale": "en", "target_locale": "de",
                          "data": {"a": {"source": "Open", "target": "Öffnen"}}})

HTML = "<html><body><p>Open</p><p>Quit</p></body></html>"

JSON_I18N = json.dumps({"a": "Open", "b": "Quit"})

SAMPLES = {"tmx": TMX, "xlf": XLIFF, "po": PO, "csv": CSV, "json": NATIVE_JSON, "html": HTML, "i18n.json": JSON_I18N}


def sample(tmp_path, suffix):
    path = tmp_path / ("input." + suffix)
    if suffix in ("xlsx", "varnu"):
        table = tmp_path.parent / (tmp_path.name + "-table.csv")
        table.write_text(CSV, encoding="utf-8")
        if suffix == "xlsx":
            export_xlsx(varnu.parse.csv(str(table), progress=False), str(path))
        else:
            varnu.export.varnu(varnu.parse.csv(str(table), "en", progress=False), str(path))
    else:
        path.write_text(SAMPLES[suffix], encoding="utf-8")
    return path


CONVERSIONS = [
    pytest.param("tmx", lambda p, o: convert.tmx_to_xliff(p, o), id="tmx_to_xliff"),
    pytest.param("tmx", lambda p, o: convert.tmx_to_tmx(p, o), id="tmx_to_tmx"),
    pytest.param("tmx", lambda p, o: convert.tmx_to_csv(p, o), id="tmx_to_csv"),
    pytest.param("tmx", lambda p, o: convert.tmx_to_json(p, o), id="tmx_to_json"),
    pytest.param("csv", lambda p, o: convert.csv_to_xliff(p, o, progress=False), id="csv_to_xliff"),
    pytest.param("xlsx", lambda p, o: convert.xlsx_to_xliff(p, o, progress=False), id="xlsx_to_xliff"),
    pytest.param("json", lambda p, o: convert.xliff_from_json(p, o), id="xliff_from_json"),
    pytest.param("json", lambda p, o: convert.tmx_from_json(p, o), id="tmx_from_json"),
]


def spellings(path):
    """The input named as given, by another spelling, and through a hard link."""
    link = path.parent / ("link-" + path.name)
    os.link(path, link)
    return [str(path), str(path.parent / "." / path.name), str(link)]


@pytest.mark.parametrize("suffix, conversion", CONVERSIONS)
def test_a_conversion_onto_its_own_input_is_refused(tmp_path, suffix, conversion):
    source = sample(tmp_path, suffix)
    before = source.read_bytes()
    for output in spellings(source):
        with pytest.raises(ValueError, match="is the input file"):
            conversion(str(source), output)
    assert source.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([source.name, "link-" + source.name])


STREAMS = [pytest.param("tmx", varnu.stream.tmx, id="tmx"), pytest.param("xlf", varnu.stream.xliff, id="xliff"),
           # A catalogue names no source locale of its own; TMX output needs one.
           pytest.param("po", lambda p: varnu.stream.po(p, "en"), id="po"),
           pytest.param("csv", lambda p: varnu.stream.csv(p, "en"), id="csv"),
           pytest.param("xlsx", lambda p: varnu.stream.xlsx(p, "en"), id="xlsx"),
           pytest.param("html", lambda p: varnu.stream.html(p, "en"), id="html"),
           pytest.param("i18n.json", lambda p: varnu.stream.json_i18n(p, "en"), id="json_i18n"),
           pytest.param("json", varnu.stream.varnu_json, id="varnu_json"),
           pytest.param("varnu", varnu.stream.varnu, id="varnu")]

WRITERS = [
    pytest.param(lambda d, o: d.export.tmx(o), id="proxy-tmx"),
    pytest.param(lambda d, o: d.export.xliff(o), id="proxy-xliff"),
    pytest.param(lambda d, o: varnu.export.tmx(d, o), id="tmx"),
    pytest.param(lambda d, o: varnu.export.xliff(d, o), id="xliff"),
    pytest.param(lambda d, o: varnu.export.po(d, o), id="po"),
    pytest.param(lambda d, o: varnu.export.csv(d, o), id="csv"),
    pytest.param(lambda d, o: varnu.export.xlsx(d, o), id="xlsx"),
    pytest.param(lambda d, o: varnu.export.json_i18n(d, o), id="json_i18n"),
    pytest.param(lambda d, o: varnu.export.varnu(d, o), id="varnu"),
    pytest.param(lambda d, o: varnu.export.html(d, o), id="html"),
]


@pytest.mark.parametrize("suffix, stream", STREAMS)
@pytest.mark.parametrize("write", WRITERS)
def test_a_streaming_document_is_not_written_over_its_source(tmp_path, suffix, stream, write):
    source = sample(tmp_path, suffix)
    before = source.read_bytes()
    with pytest.raises(ValueError, match="is the input file"):
        write(stream(str(source)), str(source))
    assert source.read_bytes() == before
    # Written elsewhere, the same document is fine.
    write(stream(str(source)), str(tmp_path / ("out." + suffix)))


# A catalogue streamed with its target files: every file it reads is one of its sources.
COMPANIONS = [
    pytest.param(lambda p, t: varnu.stream.json_i18n(p, "en", "de", target_filepath=t["de"]), ("de",),
                 id="target file"),
    pytest.param(lambda p, t: varnu.stream.json_i18n(p, "en", target_filepaths=t), ("de", "fr"),
                 id="file per locale"),
]


@pytest.mark.parametrize("stream, read", COMPANIONS)
@pytest.mark.parametrize("write", WRITERS)
def test_a_streamed_catalogue_is_not_written_over_its_target_files(tmp_path, stream, read, write):
    source = sample(tmp_path, "i18n.json")
    targets = {}
    for locale, text in (("de", "Öffnen"), ("fr", "Ouvrir")):
        targets[locale] = tmp_path / (locale + ".json")
        targets[locale].write_text(json.dumps({"a": text}), encoding="utf-8")
    before = {path: path.read_bytes() for path in (source, *targets.values())}
    names = {locale: str(path) for locale, path in targets.items()}
    for locale in read:
        with pytest.raises(ValueError, match="is the input file"):
            write(stream(str(source), names), str(targets[locale]))
    assert {path: path.read_bytes() for path in before} == before


def test_a_streamed_catalogue_is_not_written_a_file_per_locale_over_its_target_files(tmp_path):
    source = sample(tmp_path, "i18n.json")
    targets = {}
    for locale, text in (("de", "Öffnen"), ("fr", "Ouvrir")):
        targets[locale] = str(tmp_path / (locale + ".json"))
        (tmp_path / (locale + ".json")).write_text(json.dumps({"a": text}), encoding="utf-8")
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    with pytest.raises(ValueError, match="is the input file"):
        varnu.export.json_i18n(varnu.stream.json_i18n(str(source), "en", target_filepaths=targets), str(tmp_path))
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before
    # Into another folder, the same document is written a file per locale.
    varnu.export.json_i18n(varnu.stream.json_i18n(str(source), "en", target_filepaths=targets),
                           str(tmp_path / "out"))
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == ["de.json", "fr.json"]


def test_a_streamed_page_copied_onto_itself_stays_allowed(tmp_path):
    # The page copy reads the page before it replaces it, as regeneration reads its original.
    source = sample(tmp_path, "html")
    document = varnu.stream.html(str(source), "en", "de")
    varnu.export.html(document, str(source), str(source))
    assert '<html lang="de">' in source.read_text(encoding="utf-8")


@pytest.mark.parametrize("suffix, stream", STREAMS[:3])
def test_regeneration_onto_its_own_original_stays_allowed(tmp_path, suffix, stream):
    source = sample(tmp_path, suffix)
    whole = {"tmx": varnu.parse.tmx, "xlf": varnu.parse.xliff, "po": varnu.parse.po}[suffix]
    regen = {"tmx": "tmx", "xlf": "xliff", "po": "po"}[suffix]
    getattr(varnu.parse.write.regen, regen)(whole(str(source), progress=False), str(source), str(source))
    assert "Öffnen" in source.read_text(encoding="utf-8")


def spent_by_reading(document):
    for _ in document.items:
        pass


def spent_by_writing(document, tmp_path):
    export_csv(document, str(tmp_path / "first.csv"))


@pytest.mark.parametrize("suffix, stream", [
    # The natively read sequence (TMX, XLIFF and PO share it) and a generator of the reader road.
    pytest.param("tmx", varnu.stream.tmx, id="tmx"), pytest.param("csv", varnu.stream.csv, id="csv"),
])
@pytest.mark.parametrize("spend", ["read", "written"])
@pytest.mark.parametrize("write", WRITERS)
def test_a_spent_streaming_document_is_refused_and_the_target_kept(tmp_path, suffix, stream, spend, write):
    document = stream(str(sample(tmp_path, suffix)))
    if spend == "read":
        spent_by_reading(document)
    else:
        spent_by_writing(document, tmp_path)
    target = tmp_path / "kept.out"
    target.write_bytes(b"earlier content")
    with pytest.raises(RuntimeError, match="units were already consumed"):
        write(document, str(target))
    assert target.read_bytes() == b"earlier content"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def test_a_streaming_document_without_units_is_still_written(tmp_path):
    source = tmp_path / "empty.tmx"
    source.write_text(TMX.replace(TMX[TMX.index("<tu "):TMX.index("</body>")], ""), encoding="utf-8")
    out = tmp_path / "out.csv"
    export_csv(varnu.stream.tmx(str(source)), str(out))
    assert out.read_bytes() == b"id,source,status,comment\r\n"
