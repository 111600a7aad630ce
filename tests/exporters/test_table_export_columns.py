"""Which columns a CSV or XLSX export writes: translations of documents whose header names no
target locale, and locales spelt like a fixed column, read back by independent readers."""

import csv

import openpyxl
import pytest

import varnu
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData, TranslationStatus
from varnu.exporters.csv import export_csv
from varnu.exporters.xlsx import export_xlsx
from varnu.importers import import_csv

XLIFF_WITHOUT_TARGET_LANGUAGE = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file original="ui" source-language="en" datatype="plaintext"><body>
<trans-unit id="open"><source>Open %s</source><target>%s öffnen</target></trans-unit>
<trans-unit id="quit"><source>Quit</source><target>Beenden</target></trans-unit>
</body></file></xliff>
"""

PO_WITH_EMPTY_LANGUAGE = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Language: \\n"

msgid "Open %s"
msgstr "%s öffnen"

msgid "Quit"
msgstr "Beenden"
"""


def rows(path):
    """The rows of a written table, header first, as an independent reader sees them."""
    if path.suffix == ".csv":
        with open(path, newline="", encoding="utf-8") as stream:
            return [row for row in csv.reader(stream)]
    sheet = openpyxl.load_workbook(path, read_only=True).active
    return [["" if cell is None else cell for cell in row] for row in sheet.iter_rows(values_only=True)]


EXPORTERS = [pytest.param(export_csv, ".csv", id="csv"), pytest.param(export_xlsx, ".xlsx", id="xlsx")]


def read_sample(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    if name.endswith(".po"):
        return varnu.parse.po(str(path), progress=False)
    return varnu.parse.xliff(str(path), progress=False)


@pytest.mark.parametrize("exporter, suffix", EXPORTERS)
@pytest.mark.parametrize("name, text", [
    pytest.param("ui.xlf", XLIFF_WITHOUT_TARGET_LANGUAGE, id="xliff"),
    pytest.param("ui.po", PO_WITH_EMPTY_LANGUAGE, id="po"),
])
def test_translations_of_a_document_without_a_target_locale_are_written(tmp_path, exporter, suffix, name, text):
    document = read_sample(tmp_path, name, text)
    assert document.target_locale is None and not document.target_locales
    out = tmp_path / ("out" + suffix)
    exporter(document, str(out))
    header, *body = rows(out)
    assert header[:3] == ["id", "source", "target"]
    assert [row[2] for row in body] == ["%s öffnen", "Beenden"]


@pytest.mark.parametrize("exporter, suffix", EXPORTERS)
def test_per_locale_targets_alone_make_a_target_column_and_untranslated_documents_none(tmp_path, exporter, suffix):
    translated = BaseStructure(source_locale="en", target_locale=None, data={
        "a": Data("One"), "b": Data("Two", targets={"de": TargetData(text="Zwei")}),
    })
    untranslated = BaseStructure(source_locale="en", target_locale=None, data={
        "a": Data("One", target=""), "b": Data("Two", targets={"de": TargetData(text=None)}),
    })
    for document, has_target in ((translated, True), (untranslated, False)):
        out = tmp_path / ("out" + suffix)
        exporter(document, str(out))
        assert ("target" in rows(out)[0]) is has_target


def test_a_streaming_document_keeps_the_header_rule(tmp_path):
    document = StreamingStructure(source_locale="en", target_locale=None,
                                  items=iter([("a", Data("One", target="Eins"))]))
    out = tmp_path / "out.csv"
    export_csv(document, str(out))
    assert rows(out) == [["id", "source", "status", "comment"], ["a", "One", "", ""]]


def indonesian(**header):
    units = {
        "open": Data("Open", target="Buka", status=TranslationStatus.TRANSLATED),
        "quit": Data("Quit", targets={"id": TargetData(text="Keluar")}),
    }
    return BaseStructure(source_locale="en", data=units, **header)


@pytest.mark.parametrize("exporter, suffix", EXPORTERS)
@pytest.mark.parametrize("header, options, columns", [
    (dict(target_locale="id"), {}, ["id", "source", "target", "status", "comment"]),
    (dict(target_locale="id"), dict(header_style="locale"), ["id", "en", "target", "status", "comment"]),
    (dict(target_locale=None, target_locales=("id",)), {}, ["id", "source", "target", "status", "comment"]),
    (dict(target_locale=None, target_locales=("id", "de")), {},
     ["id", "source", "target_id", "target_de", "status", "comment"]),
    (dict(target_locale=None, target_locales=("id", "de")), dict(header_style="locale"),
     ["id", "en", "target_id", "de", "status", "comment"]),
])
def test_an_indonesian_target_keeps_the_id_column(tmp_path, exporter, suffix, header, options, columns):
    out = tmp_path / ("out" + suffix)
    exporter(indonesian(**header), str(out), **options)
    head, *body = rows(out)
    assert head == columns
    assert [row[0] for row in body] == ["open", "quit"]
    # The Indonesian text: the unit's entry for the locale, else its own target.
    target = columns.index("target") if "target" in columns else columns.index("target_id")
    assert [row[target] for row in body] == ["Buka", "Keluar"]


@pytest.mark.parametrize("locale", ["id", "source", "status", "comment"])
def test_a_source_locale_spelt_like_a_fixed_column_is_headed_source(tmp_path, locale):
    document = BaseStructure(source_locale=locale, target_locale="de",
                             data={"k": Data("Teks", target="Text", status=TranslationStatus.TRANSLATED)})
    out = tmp_path / "out.csv"
    export_csv(document, str(out), header_style="locale")
    assert rows(out) == [["id", "source", "de", "status", "comment"], ["k", "Teks", "Text", "translated", ""]]


def test_an_indonesian_catalogue_reads_back_whole(tmp_path):
    out = tmp_path / "out.csv"
    export_csv(indonesian(target_locale="id"), str(out))
    back = import_csv(str(out), progress=False)
    assert {key: (unit.source, unit.target) for key, unit in back.data.items()} == {
        "open": ("Open", "Buka"), "quit": ("Quit", "Keluar"),
    }
