from pathlib import Path

import pytest

from native_fakes import FakeReader, library, no_library  # noqa: F401 - fixtures
from varnu.data.structure import StreamingStructure
from varnu.parsers.interchange import (
    _apply_po_reader_metadata,
    iter_native_po_records,
    iter_native_records,
    native_backend_version,
    open_native_po_reader,
    open_native_reader,
)

ITERATORS = [iter_native_records, iter_native_po_records]


def streaming(**header):
    fields = dict(source_locale="en", target_locale="de", items=iter(()))
    fields.update(header)
    return StreamingStructure(**fields)


@pytest.mark.parametrize("iterate", ITERATORS)
def test_records_come_batch_by_batch_and_the_reader_closes_once(iterate):
    reader = FakeReader([[1, 2], [3]])
    records = iterate(reader, 2)
    assert reader.read_sizes == []  # nothing happens before the first request
    assert next(records) == 1
    assert reader.read_sizes == [2]
    assert list(records) == [2, 3]
    assert reader.read_sizes == [2, 2, 2]
    assert reader.close_calls == 1
    assert list(records) == []
    assert reader.close_calls == 1


@pytest.mark.parametrize("iterate", ITERATORS)
def test_batch_size_below_one_fails_first_request_without_touching_the_reader(iterate):
    reader = FakeReader([[1]])
    records = iterate(reader, 0)
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        next(records)
    assert reader.read_sizes == [] and reader.close_calls == 0


@pytest.mark.parametrize("iterate", ITERATORS)
def test_early_close_reads_no_further_batch(iterate):
    reader = FakeReader([list(range(256)), [999]])
    records = iterate(reader)
    assert next(records) == 0
    records.close()
    records.close()
    assert reader.read_sizes == [256]
    assert reader.close_calls == 1


@pytest.mark.parametrize("iterate", ITERATORS)
@pytest.mark.parametrize(
    "make_reader, error, handed_out",
    [
        (lambda: FakeReader([[1], [2], [3]], fail_at=3, error=OSError("disk")), OSError, [1, 2]),
        (lambda: FakeReader([[1, 2]], result_type=tuple), TypeError, []),
        (lambda: FakeReader([[1]], close_result=0), TypeError, [1]),
    ],
    ids=["read-fails-on-third-batch", "batch-not-a-list", "close-gives-a-value"],
)
def test_failures_reach_the_consumer_after_the_close(iterate, make_reader, error, handed_out):
    reader = make_reader()
    got = []
    with pytest.raises(error):
        for record in iterate(reader):
            got.append(record)
    assert got == handed_out
    assert reader.close_calls == 1


def test_po_metadata_copy_replaces_entries_in_the_same_map():
    document = streaming(format_version="0.3", extensions={"old": "x", "input_format": "po"})
    own_map = document.extensions
    reader = FakeReader(
        source_locale="fr",
        target_locale="de",
        target_locales=["de", "it"],
        export_origin="origin",
        export_timestamp="2024-01-01T00:00:00Z",
        source_language="fr",
        target_language="de",
        target_languages=["de-DE", "it-IT"],
        extensions={"input_format": "po", "project": "demo"},
    )
    assert _apply_po_reader_metadata(document, reader) is None
    assert document.source_locale == "fr"
    assert document.target_locales == ("de", "it")
    assert document.target_languages == ("de-DE", "it-IT")
    assert (document.export_origin, document.export_timestamp) == ("origin", "2024-01-01T00:00:00Z")
    assert document.extensions is own_map
    assert own_map == {"input_format": "po", "project": "demo"}
    assert document.format_version == "0.3"


@pytest.mark.parametrize(
    "header, changed",
    [
        ({"source_locale": None}, ()),
        ({"target_locales": ("de",)}, ("source_locale", "target_locale")),
        ({"extensions": [("a", "b")]}, ("source_locale", "target_languages")),
    ],
)
def test_po_metadata_copy_stops_at_the_first_wrong_type(header, changed):
    document = streaming(source_locale="xx", target_locale="yy", extensions={"keep": "me"})
    fields = dict(source_locale="fr", target_locale="de", target_languages=["de"])
    fields.update(header)
    reader = FakeReader(**fields)
    with pytest.raises(TypeError):
        _apply_po_reader_metadata(document, reader)
    assert (document.source_locale != "xx") == ("source_locale" in changed)
    assert document.extensions == {"keep": "me"}


def test_openers_pass_arguments_by_position(library):
    reader = open_native_reader("a.tmx", "tmx", "en", None, "text")
    po_reader = open_native_po_reader("a.po", "en", "de", "auto")
    assert library.calls == [
        ("Reader", ("a.tmx", "tmx", "en", None, "text")),
        ("PoReader", ("a.po", "en", "de", "auto")),
    ]
    assert library.readers == [reader, po_reader]


@pytest.mark.parametrize(
    "call",
    [
        lambda: open_native_reader(Path("a.tmx"), "tmx"),
        lambda: open_native_reader("a.tmx", "tmx", mode=None),
        lambda: open_native_po_reader(Path("a.po")),
        lambda: open_native_po_reader("a.po", source_locale=1),
        lambda: iter_native_records(FakeReader(), "256"),
    ],
)
def test_wrong_argument_types_are_refused_before_the_library_is_called(library, call):
    with pytest.raises(TypeError):
        call()
    assert library.calls == []


def test_backend_version_is_text_from_the_real_library(monkeypatch):
    assert native_backend_version().startswith("varnu-interchange ")
    import varnu._interchange_native as native_library

    monkeypatch.setattr(native_library, "backend_version", lambda: b"bytes")
    with pytest.raises(TypeError):
        native_backend_version()


def test_real_library_reports_formats_it_cannot_read_yet():
    with pytest.raises(ValueError, match="Unsupported interchange format: nope"):
        open_native_reader("a.nope", "nope")


@pytest.mark.parametrize(
    "call",
    [
        lambda: open_native_reader("a.tmx", "tmx"),
        lambda: open_native_po_reader("a.po"),
        native_backend_version,
    ],
)
def test_missing_library_raises_import_error(no_library, call):
    with pytest.raises(ImportError):
        call()


@pytest.mark.parametrize(
    "module, name, arguments",
    [
        ("_native", "export_base_interchange", (object(), "t.tmp", "tmx")),
        ("_native", "export_base_po_interchange", (object(), "t.tmp", "xliff")),
        ("_native", "export_base_po", (object(), "t.tmp", "auto")),
        ("_native", "export_stream_interchange", (object(), "t.tmp", "xliff")),
        ("_interchange_native", "convert_interchange", ("s.po", "t.tmp", "po", "xliff", None, "de", "full", False)),
        ("_interchange_native", "materialize_interchange", ("s.po", "po", "en", None, None, "full")),
    ],
)
def test_library_entries_take_their_arguments_by_position_and_decline(tmp_path, monkeypatch, module, name, arguments):
    import importlib

    native_library = importlib.import_module("varnu." + module)

    monkeypatch.chdir(tmp_path)
    assert getattr(native_library, name)(*arguments) is None
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError):
        getattr(native_library, name)(*arguments[:-1])
