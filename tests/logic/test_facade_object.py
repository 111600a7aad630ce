import os
import sys
import tempfile
import types
from pathlib import Path

import pytest

from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.logic import Varnu
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

CACHES = ("_ids", "_positions", "_source_index", "_normalized_sources", "_token_index", "_match_source_snapshot")

TMX = b"""<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" creationtoolversion="1"/>
<body><tu tuid="hello"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="de"><seg>Hallo</seg></tuv></tu></body></tmx>
"""


def _pipeline(import_file):
    """A stand-in import pipeline whose unchecked road below ``import_file`` (the one the facade
    takes, its options checked) calls ``import_file``."""
    return types.SimpleNamespace(road={"import_file": lambda options, path: import_file(path, **options)}.__getitem__)


@pytest.fixture
def fake_reader(monkeypatch):
    """A stand-in import pipeline that records each read and hands back a small document."""
    calls = []

    def import_file(path, **options):
        calls.append((path, options, Path(path).read_bytes()))
        extensions = {"input_format": "html", "source_file": path, "source_html": path, "kept": "other"}
        return BaseStructure(source_locale="en", target_locale=None, data={"a": Data(source="x")}, extensions=extensions)

    monkeypatch.setitem(sys.modules, "varnu.importers", _pipeline(import_file))
    return calls


def _leftover_payload_directories():
    return [name for name in os.listdir(tempfile.gettempdir()) if name.startswith("varnu-parse-bytes-")]


@pytest.mark.parametrize("bad", [None, {}, "doc", StreamingStructure(source_locale="en", target_locale=None, items=[])])
def test_only_a_whole_document_is_held(bad):
    with pytest.raises(TypeError, match="varnu.data.structure.BaseStructure object expected"):
        Varnu(bad)
    with pytest.raises(TypeError, match="varnu.data.structure.BaseStructure object expected"):
        Varnu.from_document(bad)


def test_the_document_is_shared_and_the_caches_start_empty(make_document):
    document = make_document(("a", "one"))
    facade = Varnu.from_document(document)
    assert facade.document is document
    assert all(getattr(facade, name) is None for name in CACHES)
    document.data["b"] = Data(source="two")
    assert facade.ids() == ["a", "b"]
    other = make_document(("z", "zed"))
    facade.__init__(other)
    assert facade.document is other and facade._ids is None


@pytest.mark.parametrize(
    "name, value",
    [("_ids", {}), ("_positions", []), ("_source_index", "x"), ("_match_source_snapshot", ()), ("document", None)],
)
def test_fields_are_checked_on_assignment_and_cannot_be_deleted(make_document, name, value):
    facade = Varnu(make_document())
    before = getattr(facade, name)
    with pytest.raises(TypeError):
        setattr(facade, name, value)
    assert getattr(facade, name) is before
    with pytest.raises(AttributeError):
        delattr(facade, name)
    with pytest.raises(AttributeError):
        facade.extra = 1


def test_the_class_is_final(make_document):
    assert Varnu.__bases__ == (object,)
    class Derived(Varnu):
        pass

    with pytest.raises(TypeError):
        Derived(make_document())


def test_regen_is_a_new_read_only_proxy_each_time(make_document):
    facade = Varnu(make_document())
    assert facade.regen is not facade.regen
    with pytest.raises(AttributeError):
        facade.regen = None


def test_parse_forwards_the_path_text_and_options(fake_reader, tmp_path, make_document):
    path = tmp_path / "page.html"
    path.write_text("<p>x</p>")
    for given in (path, str(path)):
        facade = Varnu.parse(given, include_tags=True, tag_syntax=TagSyntax.HTML, placeholder_syntaxes=["x"])
        assert type(facade) is Varnu
    assert [call[0] for call in fake_reader] == [str(path), str(path)]
    assert fake_reader[0][1] == dict(
        include_tags=True,
        tag_syntax=TagSyntax.HTML,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=["x"],
    )
    # Class methods reached through an object ignore it.
    assert Varnu(make_document()).parse(path).document.data["a"].source == "x"


@pytest.mark.parametrize(
    "options",
    [
        dict(tag_syntax="native"),
        dict(unsupported_tags="error"),
        dict(include_tags=1),
        dict(runtime_placeholders=None),
        dict(inline_placeholders="yes"),
    ],
)
def test_read_options_are_checked_before_reading(fake_reader, options):
    for call in (lambda: Varnu.parse("x.tmx", **options), lambda: Varnu.parse_bytes(TMX, **options)):
        with pytest.raises(TypeError, match="object expected"):
            call()
    assert fake_reader == []


@pytest.mark.parametrize("data", [bytearray(TMX), memoryview(TMX), TMX.decode()])
def test_parse_bytes_takes_only_byte_strings(fake_reader, data):
    with pytest.raises(TypeError, match="bytes object expected"):
        Varnu.parse_bytes(data)


def test_parse_bytes_reads_a_payload_that_is_gone_afterwards(fake_reader):
    html = b"<html><body><p>Hello</p></body></html>"
    facade = Varnu.parse_bytes(html)
    path, options, content = fake_reader[0]
    assert Path(path).name == "payload.html" and content == html
    assert Path(path).parent.name.startswith("varnu-parse-bytes-")
    assert not Path(path).parent.exists()
    # The document names no removed file; other extensions stay.
    assert facade.document.extensions == {"input_format": "html", "kept": "other"}


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "Could not detect input format for empty byte input"),
        (b"   \n\t", "Could not detect input format for empty byte input"),
        (b"plain words", "Could not detect input format for byte input"),
    ],
)
def test_parse_bytes_detection_failures_leave_nothing_behind(fake_reader, data, message):
    before = _leftover_payload_directories()
    with pytest.raises(ValueError, match=message):
        Varnu.parse_bytes(data)
    assert _leftover_payload_directories() == before
    assert fake_reader == []


def test_parse_bytes_removes_the_payload_when_reading_fails(monkeypatch):
    seen = []

    def import_file(path, **options):
        seen.append(path)
        raise ValueError("malformed")

    monkeypatch.setitem(sys.modules, "varnu.importers", _pipeline(import_file))
    with pytest.raises(ValueError, match="malformed"):
        Varnu.parse_bytes(TMX)
    assert Path(seen[0]).name == "payload.tmx"
    assert not Path(seen[0]).parent.exists()


@pytest.mark.parametrize(
    "data, message",
    [
        (b'<?xml version="1.0"?><xliff version="1.2"><file>',
         "XLIFF file <bytes given to Varnu.parse_bytes> cannot be read: line 1: "
         "the document ends before element 'file' is closed"),
        (b'msgid "a"\nmsgstr "b" x\n',
         "Invalid PO string literal: '\"b\" x' at line 2 of <bytes given to Varnu.parse_bytes>"),
    ],
    ids=["cut XLIFF", "PO syntax"],
)
def test_a_failed_read_of_bytes_names_them_not_the_removed_payload(data, message):
    with pytest.raises(ValueError) as raised:
        Varnu.parse_bytes(data)
    assert type(raised.value) is ValueError and str(raised.value) == message


def test_an_os_error_of_the_payload_keeps_its_type_and_names_the_bytes(monkeypatch):
    def import_file(path, **options):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setitem(sys.modules, "varnu.importers", _pipeline(import_file))
    with pytest.raises(PermissionError) as raised:
        Varnu.parse_bytes(TMX)
    assert (raised.value.errno, raised.value.filename) == (13, "<bytes given to Varnu.parse_bytes>")


def test_a_file_and_its_bytes_read_alike(tmp_path):
    path = tmp_path / "memory.tmx"
    path.write_bytes(TMX)
    before = _leftover_payload_directories()
    from_file = Varnu.parse(path)
    from_bytes = Varnu.parse_bytes(TMX)
    assert list(from_bytes.document.data.items()) == list(from_file.document.data.items())
    assert from_bytes.document.data["hello"].targets["de"].text == "Hallo"
    assert _leftover_payload_directories() == before


def test_an_object_made_without_init_fails_plainly():
    facade = Varnu.__new__(Varnu)
    for call in (facade.ids, lambda: facade.fuzzy_find("x"), lambda: facade.unit("a")):
        with pytest.raises(AttributeError):
            call()
