import os
from pathlib import Path

import pytest

from native_fakes import library, no_library  # noqa: F401 - fixtures
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.parsers.interchange import (
    NativeDocumentSnapshot,
    NativeInterchangeItems,
    attach_native_items,
    convert_native_path,
    try_native_base_export,
    try_native_base_po_export,
    try_native_interchange_export,
    try_native_materialize,
    try_native_po_materialize,
)


class SourceCloser:
    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1


class Units:
    """The item iterator of a reader, with the close that releases it."""

    def __init__(self, count=3):
        self.items = [("u%d" % index, Data(source="text %d" % index)) for index in range(count)]
        self.position = 0
        self.close_calls = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.position >= len(self.items):
            raise StopIteration
        self.position += 1
        return self.items[self.position - 1]

    def close(self):
        self.close_calls += 1


def attached(tmp_path, *, input_format="tmx", copy_if_same=False, units=None, **header):
    source = tmp_path / ("source." + input_format)
    source.write_text("source file")
    fields = dict(source_locale="en", target_locale="de", target_locales=("de",), items=units or Units(),
                  extensions={"input_format": input_format})
    fields.update(header)
    document = StreamingStructure(**fields)
    closer = SourceCloser()
    attach_native_items(
        document,
        source_path=str(source),
        input_format=input_format,
        source_language="en",
        target_language="de",
        mode="full",
        copy_if_same=copy_if_same,
        close_source=closer,
    )
    return document, closer


def writes(count, content=b"converted"):
    """A library entry that fills the temporary file and reports ``count`` units."""

    def write(*arguments):
        temporary = next(
            argument for argument in arguments if isinstance(argument, str) and argument.endswith(".tmp")
        )
        with open(temporary, "wb") as stream:
            stream.write(content)
        return count

    return write


def leftovers(directory):
    return sorted(name for name in os.listdir(directory) if name.endswith(".tmp"))


def test_unchanged_document_is_converted_file_to_file(tmp_path, library):
    document, closer = attached(tmp_path)
    items = document.items
    library.results["convert_interchange"] = writes(3)
    target = tmp_path / "out.tmx"
    assert try_native_interchange_export(document, target, "tmx") == 3
    assert target.read_bytes() == b"converted"
    (name, arguments), = library.calls
    assert name == "convert_interchange"
    assert arguments[0] == str(tmp_path / "source.tmx")
    assert arguments[2:] == ("tmx", "tmx", "en", "de", "full", False)
    assert items._closed and closer.calls == 1
    assert list(document.items) == []
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "change",
    [
        lambda document: next(document.items),
        lambda document: setattr(document, "target_locale", "fr"),
        lambda document: document.extensions.update(extra="entry"),
        lambda document: setattr(document, "format_version", "0.2"),
    ],
    ids=["one-item-read", "target-locale-changed", "extension-added", "format-version-changed"],
)
def test_read_or_changed_document_is_left_to_the_ordinary_writer(tmp_path, library, change):
    document, closer = attached(tmp_path)
    change(document)
    assert try_native_interchange_export(document, tmp_path / "out.tmx", "tmx") is None
    assert library.calls == []
    assert closer.calls == 0
    assert not (tmp_path / "out.tmx").exists()


def test_ordinary_writer_goes_on_from_the_second_item(tmp_path, library):
    document, _ = attached(tmp_path)
    first = next(document.items)
    assert document.items.export(document, tmp_path / "out.tmx", "tmx") is None
    assert [first[0]] + [unit_id for unit_id, _ in document.items] == ["u0", "u1", "u2"]


@pytest.mark.parametrize("output_format, passed", [("tmx", True), ("xliff", False)])
def test_copy_if_same_only_reaches_the_library_for_the_same_format(tmp_path, library, output_format, passed):
    document, _ = attached(tmp_path, copy_if_same=True)
    library.results["convert_interchange"] = writes(3)
    assert try_native_interchange_export(document, tmp_path / "out", output_format) == 3
    assert library.calls[0][1][7] is passed


@pytest.mark.parametrize("input_format", ["xliff", "tmx", "po"])
def test_declined_conversion_refreshes_the_header_in_place(tmp_path, library, input_format):
    document, closer = attached(tmp_path, input_format=input_format, format_version="0.4")
    own_map = document.extensions
    library.reader_header = dict(
        source_locale="" if input_format != "po" else "fr",
        target_locale="it",
        target_locales=["it", "es"],
        export_origin="tool",
        export_timestamp="stamp",
        source_language="fr",
        target_language="it",
        target_languages=["it-IT"],
        extensions={"origin": "file"},
        version="2.1",
    )
    target = tmp_path / "new" / "deeper" / "out.xlf"
    assert try_native_interchange_export(document, target, "xliff") is None
    # The output's directory exists even though nothing was written into it.
    assert target.parent.is_dir() and os.listdir(target.parent) == []
    assert library.names() == ["convert_interchange", "PoReader" if input_format == "po" else "Reader"]
    reader = library.readers[0]
    assert reader.close_calls == 1 and reader.read_sizes == [256] * 4
    assert library.calls[1][1] == (str(tmp_path / ("source." + input_format)), *(
        ("en", "de", "full") if input_format == "po" else (input_format, "en", "de", "full")))
    expected = {"origin": "file", "xliff_version": "2.1"} if input_format == "xliff" else {"origin": "file"}
    assert document.extensions is own_map and own_map == expected
    assert document.source_locale == ("fr" if input_format == "po" else "")
    assert document.target_locales == ("it", "es") and document.target_languages == ("it-IT",)
    assert (document.export_origin, document.export_timestamp) == ("tool", "stamp")
    assert document.format_version == "0.4"
    # Unstarted and open: the ordinary writer reads every unit, then the source closes.
    assert [unit_id for unit_id, _ in document.items] == ["u0", "u1", "u2"]
    assert closer.calls == 1


def test_refresh_with_a_wrong_metadata_type_closes_the_reader(tmp_path, library):
    document, _ = attached(tmp_path)
    library.reader_header = dict(target_locale="it", target_locales=("it",))
    with pytest.raises(TypeError):
        try_native_interchange_export(document, tmp_path / "out.tmx", "tmx")
    assert document.target_locale == "it"
    assert library.readers[0].close_calls == 1


def test_library_error_closes_items_and_source_and_leaves_no_file(tmp_path, library):
    document, closer = attached(tmp_path)
    units = document.items._items
    error = RuntimeError("library failed")
    library.results["convert_interchange"] = error
    target = tmp_path / "out.tmx"
    target.write_bytes(b"old")
    with pytest.raises(RuntimeError) as caught:
        try_native_interchange_export(document, target, "tmx")
    assert caught.value is error
    assert closer.calls == 1 and units.close_calls == 1
    assert target.read_bytes() == b"old" and leftovers(tmp_path) == []
    assert try_native_interchange_export(document, target, "tmx") is None
    assert list(document.items) == []
    assert len(library.calls) == 1


def test_items_close_once_and_end_after_the_last_item(tmp_path):
    document, closer = attached(tmp_path)
    items = document.items
    units = items._items
    assert [unit_id for unit_id, _ in items] == ["u0", "u1", "u2"]
    items.close()
    items.close()
    assert closer.calls == 1 and units.close_calls == 1


def test_items_refuse_an_element_that_is_not_a_unit_pair(tmp_path):
    units = Units(1)
    units.items = [("u0", "not a unit")]
    document, closer = attached(tmp_path, units=units)
    with pytest.raises(TypeError):
        next(document.items)
    assert closer.calls == 1
    assert list(document.items) == []


def test_concurrent_export_of_the_same_items_does_nothing(tmp_path, library):
    document, _ = attached(tmp_path)
    inner = []

    def reenter(*arguments):
        inner.append(document.items.export(document, tmp_path / "other.tmx", "tmx"))
        return writes(3)(*arguments)

    library.results["convert_interchange"] = reenter
    assert document.items.export(document, tmp_path / "out.tmx", "tmx") == 3
    assert inner == [None] and len(library.calls) == 1


class OfficeItems:
    def __init__(self, marker, result=4):
        self._varnu_native_office = marker
        self.result = result
        self.calls = []

    def __iter__(self):
        return iter(())

    def export(self, document, target_path, output_format):
        self.calls.append((target_path, output_format))
        return self.result


@pytest.mark.parametrize("marker, used", [(True, True), ("yes", False), (1, False), (None, False)])
def test_office_items_count_only_with_the_boolean_marker(tmp_path, marker, used):
    items = OfficeItems(marker)
    document = StreamingStructure(source_locale="en", target_locale=None, items=items)
    result = try_native_interchange_export(document, tmp_path / "out.xlf", "xliff")
    assert (result == 4) is used and bool(items.calls) is used


def test_office_items_result_must_be_a_count(tmp_path):
    document = StreamingStructure(source_locale="en", target_locale=None, items=OfficeItems(True, "4"))
    with pytest.raises(TypeError):
        try_native_interchange_export(document, tmp_path / "out.xlf", "xliff")


def test_grouped_or_ordinary_items_give_none(tmp_path, library):
    document, closer = attached(tmp_path)
    assert try_native_interchange_export(document, tmp_path / "o.tmx", "tmx", group_by_resource=True) is None
    plain = StreamingStructure(source_locale="en", target_locale=None, items=iter(()))
    assert try_native_interchange_export(plain, tmp_path / "o.tmx", "tmx") is None
    assert library.calls == [] and closer.calls == 0 and not document.items._started


def base_document(input_format):
    extensions = {} if input_format is None else {"input_format": input_format}
    return BaseStructure(source_locale="en", target_locale="de", data={"u": Data(source="x")},
                         extensions=extensions)


def test_base_export_of_a_po_document_tries_the_po_writer_first(tmp_path, library):
    document = base_document("po")
    temporaries = []

    def declines(document, temporary, output_format):
        temporaries.append(temporary)
        return None

    library.results["export_base_po_interchange"] = declines
    def writes_one(document, temporary, output_format):
        temporaries.append(temporary)
        return writes(1)(temporary)

    library.results["export_base_interchange"] = writes_one
    target = tmp_path / "out.xlf"
    assert try_native_base_export(document, target, "xliff") == 1
    assert library.names() == ["export_base_po_interchange", "export_base_interchange"]
    assert library.calls[0][1][0] is document and library.calls[0][1][2] == "xliff"
    assert len(set(temporaries)) == 2
    assert target.read_bytes() == b"converted" and leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "input_format, names",
    [
        ("po", ["export_base_po_interchange"]),
        (None, ["export_base_interchange"]),
        ("tmx", ["export_base_interchange"]),
    ],
)
def test_base_export_uses_the_first_writer_that_writes(tmp_path, library, input_format, names):
    library.results["export_base_po_interchange"] = writes(2)
    library.results["export_base_interchange"] = writes(2)
    assert try_native_base_export(base_document(input_format), tmp_path / "out.tmx", "tmx") == 2
    assert library.names() == names


def test_base_export_refuses_an_input_format_that_is_not_text(tmp_path, library):
    document = base_document(None)
    document.extensions["input_format"] = 3
    with pytest.raises(TypeError):
        try_native_base_export(document, tmp_path / "out.tmx", "tmx")
    assert library.calls == []


def several_locales():
    return BaseStructure(source_locale="en", target_locale=None, target_locales=("de", "fr"),
                         data={"u": Data(source="x")})


@pytest.mark.parametrize(
    "call, name, argument",
    [
        (lambda doc, path: try_native_base_po_export(doc, path, mode="auto"), "export_base_po", "auto"),
        (lambda doc, path: try_native_base_po_export(doc, path), "export_base_po", "auto"),
        (lambda doc, path: try_native_base_export(doc, path, "tmx"), "export_base_interchange", "tmx"),
        (lambda doc, path: try_native_base_export(doc, path, "xliff"), "export_base_interchange", "xliff"),
    ],
)
def test_a_job_the_library_takes_gets_its_arguments_by_position(tmp_path, library, call, name, argument):
    document = base_document(None)
    assert call(document, tmp_path / "out") is None
    (called, (given, temporary, passed)), = library.calls
    assert (called, given, passed) == (name, document, argument)
    assert not os.path.exists(temporary) and not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda path: try_native_base_po_export(base_document(None), path, mode="monolingual"),
        lambda path: try_native_base_po_export(several_locales(), path),
        lambda path: try_native_base_export(base_document(None), path, "csv"),
        lambda path: try_native_base_export(base_document("po"), path, "po"),
    ],
)
def test_a_job_the_library_declines_reaches_no_library_call_and_opens_no_output(tmp_path, library, call):
    assert call(tmp_path / "new" / "out") is None
    assert library.calls == [] and os.listdir(tmp_path) == []


@pytest.mark.parametrize("result", ["3", 2.0, [1]])
def test_a_result_that_is_not_a_count_is_a_type_error_and_nothing_is_kept(tmp_path, library, result):
    library.results["convert_interchange"] = result
    with pytest.raises(TypeError):
        convert_native_path(tmp_path / "in.tmx", tmp_path / "out.tmx", "tmx", "tmx")
    assert os.listdir(tmp_path) == []


def test_convert_passes_text_source_and_options_by_position(tmp_path, library):
    library.results["convert_interchange"] = writes(7)
    target = tmp_path / "sub" / "out.xlf"
    assert convert_native_path(Path("in.tmx"), str(target), "tmx", "xliff", source_language="en",
                               target_language="de", mode="text", copy_if_same=True) == 7
    (_, arguments), = library.calls
    assert arguments[0] == "in.tmx" and arguments[2:] == ("tmx", "xliff", "en", "de", "text", True)
    assert Path(arguments[1]).parent == target.parent
    assert target.read_bytes() == b"converted"


def test_materialize_gives_the_library_document_or_none(library):
    assert try_native_materialize("in.tmx", "tmx") is None
    document = base_document("tmx")
    library.results["materialize_interchange"] = document
    loaded = try_native_materialize(Path("in.xlf"), "xliff", source_language="en", domain="d", mode="text")
    assert loaded is document
    assert library.calls[-1] == ("materialize_interchange", ("in.xlf", "xliff", "en", None, "d", "text"))
    library.results["materialize_interchange"] = {"not": "a document"}
    with pytest.raises(TypeError):
        try_native_materialize("in.tmx", "tmx")


def test_po_materialize_passes_an_empty_source_locale_as_none_and_needs_a_document(library):
    document = base_document("po")
    library.results["materialize_po"] = document
    assert try_native_po_materialize(Path("in.po")) is document
    assert try_native_po_materialize("in.po", source_locale="fr", target_locale="de", mode="msgid") is document
    assert [arguments for _, arguments in library.calls] == [
        ("in.po", None, None, "auto"),
        ("in.po", "fr", "de", "msgid"),
    ]
    library.results["materialize_po"] = None
    with pytest.raises(TypeError):
        try_native_po_materialize("in.po")


def test_real_library_declines_what_it_does_not_write_or_load(tmp_path):
    target = tmp_path / "dir" / "out.tmx"
    assert convert_native_path(tmp_path / "in.po", target, "po", "xliff") is None
    assert try_native_materialize(tmp_path / "in.po", "po") is None
    assert target.parent.is_dir() and os.listdir(target.parent) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda tmp: convert_native_path(tmp / "a", tmp / "b", "tmx", "tmx"),
        lambda tmp: try_native_base_export(base_document(None), tmp / "b", "tmx"),
        lambda tmp: try_native_materialize(tmp / "a", "tmx"),
        lambda tmp: try_native_po_materialize(tmp / "a"),
    ],
)
def test_missing_library_raises_and_creates_nothing(tmp_path, no_library, call):
    with pytest.raises(ImportError):
        call(tmp_path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda tmp: convert_native_path(b"a", tmp / "b", "tmx", "tmx"),
        lambda tmp: convert_native_path(tmp / "a", tmp / "b", "tmx", "tmx", copy_if_same=1),
        lambda tmp: try_native_base_export(
            StreamingStructure(source_locale="en", target_locale=None, items=[]), tmp / "b", "tmx"
        ),
        lambda tmp: try_native_interchange_export(base_document(None), tmp / "b", "tmx"),
        lambda tmp: try_native_base_po_export(base_document(None), tmp / "b", mode=None),
        lambda tmp: try_native_materialize(tmp / "a", "tmx", domain=5),
        lambda tmp: attach_native_items(StreamingStructure(source_locale="en", target_locale=None, items=[]),
                                        source_path=tmp / "a", input_format="tmx", source_language=None,
                                        target_language=None, mode="full", copy_if_same=False,
                                        close_source=print),
    ],
)
def test_wrong_argument_types_are_refused_first(tmp_path, library, call):
    with pytest.raises(TypeError):
        call(tmp_path)
    assert library.calls == [] and os.listdir(tmp_path) == []


def test_snapshot_is_a_value_of_the_header_with_sorted_extensions():
    document = StreamingStructure(source_locale="en", target_locale="de", items=iter(()),
                                  target_locales=("de",), extensions={"b": "2", "a": "1"})
    snapshot = NativeDocumentSnapshot.from_document(document)
    assert snapshot.extensions == (("a", "1"), ("b", "2"))
    assert snapshot == NativeDocumentSnapshot.from_document(document) and snapshot.matches(document)
    with pytest.raises(AttributeError):
        snapshot.source_locale = "fr"
    document.extensions["a"] = "changed"
    assert not snapshot.matches(document)


def test_items_constructor_checks_its_fields(tmp_path):
    document = StreamingStructure(source_locale="en", target_locale=None, items=iter(()))
    snapshot = NativeDocumentSnapshot.from_document(document)
    items = NativeInterchangeItems(iter(()), "a.tmx", "tmx", None, None, "full", False, snapshot, print)
    assert (items._started, items._closed, items._exporting) == (False, False, False)
    with pytest.raises(TypeError):
        NativeInterchangeItems(iter(()), "a.tmx", "tmx", None, None, "full", "no", snapshot, print)


class PathObject(os.PathLike):
    """A path object whose str() is not its path."""

    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path

    def __repr__(self):
        return "PathObject(%r)" % (self._path,)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda source: convert_native_path(source, PathObject("out.xlf"), "tmx", "xliff"), "convert_interchange"),
        (lambda source: try_native_materialize(source, "tmx"), "materialize_interchange"),
        (lambda source: try_native_po_materialize(source), "materialize_po"),
    ],
)
def test_path_objects_reach_the_library_as_their_path(tmp_path, library, monkeypatch, call, name):
    monkeypatch.chdir(tmp_path)
    library.results[name] = base_document("po") if name == "materialize_po" else None
    call(PathObject("in.src"))
    (called, arguments), = library.calls
    assert called == name and arguments[0] == "in.src"
    # A path object that stands for bytes is refused before the library is called.
    with pytest.raises(TypeError, match=r"^str or os.PathLike object expected"):
        call(PathObject(b"in.src"))
    assert len(library.calls) == 1
