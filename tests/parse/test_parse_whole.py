"""Whole-document reads: detection and the per-format reads agree, several files at once, the
per-locale reads of tables and PO files, dictionary rows, and the facade reading through here."""

import pathlib

import pytest

import read_api  # noqa: F401  (puts the pipeline's file makers on the path)
from import_files import csv_file, po_file, tmx_file, xliff_file
import varnu.parse
import varnu.stream
from varnu.data.interchange_types import DictField
from varnu.data.structure import BaseStructure
from varnu.logic import Varnu
from varnu.parsers.tmx.models import TmxParseMode


def units(document):
    return list(document.data.items())


def test_file_reads_a_tmx_file_as_tmx_does_with_its_defaults(tmp_path):
    path = tmx_file(tmp_path)
    detected = varnu.parse.file(path)
    assert isinstance(detected, BaseStructure)
    assert units(detected) == units(varnu.parse.tmx(path)) == units(varnu.parse.tmx(path, progress=False))
    assert [unit.source for _, unit in units(detected)] == ["Hello {name}", "Bye"]
    text_only = varnu.parse.tmx(path, None, None, "it", TmxParseMode.TEXT)
    assert text_only.data["a"].extensions.get("domain") == "it"


def test_files_reads_each_path_of_any_iterable_in_order(tmp_path):
    first, second = tmx_file(tmp_path), po_file(tmp_path)
    documents = varnu.parse.files(pathlib.Path(p) for p in (second, first))
    assert [units(d) for d in documents] == [units(varnu.parse.file(second)), units(varnu.parse.file(first))]
    assert varnu.parse.files([]) == []
    with pytest.raises(TypeError) as raised:
        varnu.parse.files(first)
    assert str(raised.value) == "filepaths must be a sequence of paths, not a single path"
    with pytest.raises(ValueError, match="Could not detect input format for file: "):
        varnu.parse.files([first, str(tmp_path / "missing.tmx")])


def test_csv_targets_gives_one_document_per_target_locale(tmp_path):
    documents = varnu.parse.csv_targets(csv_file(tmp_path), "en", progress=False)
    assert list(documents) == ["de", "fr"]
    assert documents["de"].data["k1"].target == "Hallo"
    assert documents["fr"].data["k2"].target == "Salut"


def test_po_targets_merges_the_locale_files_into_one_document(tmp_path):
    source = po_file(tmp_path, entries=(("Hello", ""), ("Bye", "")), name="en.po", language="en")
    german = po_file(tmp_path, entries=(("Hello", "Hallo"),), name="de.po")
    document = varnu.parse.po_targets(source, {"de": german}, "en", progress=False)
    assert document.target_locales == ("de",) and document.target_locale is None
    assert [unit.targets["de"].text for unit in document.data.values() if "de" in unit.targets] == ["Hallo"]
    alone = varnu.parse.po_targets(source, {}, "en", progress=False)
    assert alone.target_locales == () and len(alone.data) == 2


def test_to_dict_lists_the_rows_of_the_streaming_rows(tmp_path):
    path = tmx_file(tmp_path)
    rows = varnu.parse.to_dict(pathlib.Path(path), "en", "de", fields=["unit_id", DictField.TARGET])
    assert rows == list(varnu.stream.to_dict(path, "en", "de", fields=["unit_id", DictField.TARGET]))
    assert rows == [{"unit_id": "a", "target": "Hallo {name}"}, {"unit_id": "b", "target": "Tschüss"}]
    assert varnu.parse.to_dict(tmx_file(tmp_path, units=(), name="empty.tmx")) == []


def test_the_facade_reads_through_the_import_pipeline(tmp_path, monkeypatch):
    import varnu.importers

    path = xliff_file(tmp_path, locales=("de",))
    seen = []
    read = varnu.importers.road("import_file")

    def recording(options, filepath):
        seen.append((filepath, options["include_tags"]))
        return read(options, filepath)

    monkeypatch.setitem(varnu.importers._ROADS, "import_file", recording)
    facade = Varnu.parse(pathlib.Path(path), include_tags=True)
    assert seen == [(path, True)]
    assert facade.ids() == ["open", "save"]
