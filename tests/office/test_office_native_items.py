"""Streamed Office documents handed to the native interchange library for XLIFF: when the library
may take the job, when it must decline, and that the ordinary writer still gets every unit."""

import io
import sys
import zipfile

import pytest

from varnu.data.structure import Data, StreamingStructure
from varnu.exporters import export_xliff
from varnu.importers import stream_docx
from varnu.office.native import NativeOfficeItems, attach_native_office_items
from varnu.parsers.interchange import NativeDocumentSnapshot, try_native_interchange_export

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
TYPES = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
         'wordprocessingml.document.main+xml"/></Types>')


@pytest.fixture(autouse=True)
def in_process(monkeypatch):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")


def docx_file(path, paragraphs):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", TYPES)
        z.writestr("word/document.xml", '<w:document xmlns:w="%s"><w:body>%s</w:body></w:document>'
                   % (W, paragraphs))
    path.write_bytes(out.getvalue())
    return path


@pytest.fixture
def docx(tmp_path):
    paragraphs = "".join("<w:p><w:r><w:t>Paragraph %d</w:t></w:r></w:p>" % i for i in range(3))
    return docx_file(tmp_path / "in.docx", paragraphs)


class Closing:
    """Items that count how often they were closed."""

    def __init__(self, items):
        self._items = iter(items)
        self.closes = 0

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._items)

    def close(self):
        self.closes += 1


def streamed(items=()):
    document = StreamingStructure(source_locale="en", target_locale="de", items=Closing(items))
    attach_native_office_items(document)
    return document


@pytest.fixture
def library(monkeypatch):
    """The library's stream writer replaced by one that records its calls and answers as told."""
    import varnu._native as native

    calls = []
    answer = {"value": None}

    def export_stream_interchange(document, temporary, output_format):
        calls.append((document, temporary, output_format))
        with open(temporary, "wb") as handle:
            handle.write(b"<xliff/>")
        return answer["value"]

    monkeypatch.setattr(native, "export_stream_interchange", export_stream_interchange)
    return calls, answer


def test_stream_attaches_native_items_only_without_progress_bar(docx):
    plain = stream_docx(docx, "en", "de")
    assert isinstance(plain.items, NativeOfficeItems)
    assert [unit_id for unit_id, _ in plain.items] == ["docx:body:p/%d" % i for i in range(3)]
    with_bar = stream_docx(docx, "en", "de", progress=True)
    assert not isinstance(with_bar.items, NativeOfficeItems)
    assert len(list(with_bar.items)) == 3


def test_declined_export_writes_through_the_ordinary_writer(docx, tmp_path):
    document = stream_docx(docx, "en", "de")
    target = tmp_path / "out.xliff"
    export_xliff(document, target)
    text = target.read_text(encoding="utf-8")
    assert all("Paragraph %d" % i in text for i in range(3))


@pytest.fixture
def rich_docx(tmp_path):
    """Paragraphs with placeholders, escapes and formatted runs."""
    paragraphs = (
        "<w:p><w:r><w:t xml:space=\"preserve\">Press </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>Save</w:t>"
        "</w:r><w:r><w:t xml:space=\"preserve\"> for {name}</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>%d files &amp; %s</w:t></w:r></w:p>"
        "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>Plain</w:t></w:r></w:p>"
    )
    return docx_file(tmp_path / "rich.docx", paragraphs)


@pytest.mark.parametrize("source", ["docx", "rich_docx"])
@pytest.mark.parametrize("target_locale", ["de", None])
def test_the_library_writes_the_ordinary_writers_bytes(request, tmp_path, source, target_locale):
    path = request.getfixturevalue(source)
    ordinary = tmp_path / "ordinary.xliff"
    export_xliff(stream_docx(path, "en", target_locale), ordinary)
    document = stream_docx(path, "en", target_locale)
    target = tmp_path / "native.xliff"
    assert try_native_interchange_export(document, target, "xliff") == 3
    assert target.read_bytes() == ordinary.read_bytes()
    assert document.items._closed and list(document.items) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["ordinary.xliff", "native.xliff", path.name])


def test_the_library_declines_another_format_before_any_output(tmp_path, docx):
    import varnu._native as native

    document = stream_docx(docx, "en", "de")
    target = tmp_path / "new" / "out.tmx"
    assert native.export_stream_interchange(document, str(target), "tmx") is None
    assert not target.parent.exists() and not document.items._started


def test_accepted_export_commits_the_file_and_closes_the_items(library, tmp_path):
    calls, answer = library
    answer["value"] = 7
    document = streamed([("a", Data(source="A"))])
    wrapped = document.items._items
    target = tmp_path / "out.xliff"
    assert try_native_interchange_export(document, target, "xliff") == 7
    (given, temporary, output_format), = calls
    assert given is document and isinstance(temporary, str) and temporary != str(target)
    assert output_format == "xliff" and target.read_bytes() == b"<xliff/>"
    assert list(document.items) == [] and wrapped.closes == 1
    assert document.items.export(document, target, "xliff") is None and len(calls) == 1


@pytest.mark.parametrize("case", ["tmx", "XLIFF", "started", "header changed", "closed"])
def test_export_declines_and_leaves_items_usable(library, tmp_path, case):
    calls, answer = library
    answer["value"] = 1
    document = streamed([("a", Data(source="A")), ("b", Data(source="B"))])
    output_format = {"tmx": "tmx", "XLIFF": "XLIFF"}.get(case, "xliff")
    if case == "started":
        next(document.items)
    elif case == "header changed":
        document.target_locale = "fr"
    elif case == "closed":
        document.items.close()
    target = tmp_path / "out.xliff"
    assert document.items.export(document, target, output_format) is None
    assert calls == [] and not target.exists()
    expected = {"started": ["b"], "closed": []}.get(case, ["a", "b"])
    assert [unit_id for unit_id, _ in document.items] == expected


def test_library_declining_leaves_no_file_and_open_items(library, tmp_path):
    calls, _ = library
    document = streamed([("a", Data(source="A"))])
    target = tmp_path / "out.xliff"
    target.write_bytes(b"earlier")
    assert document.items.export(document, target, "xliff") is None
    assert len(calls) == 1 and target.read_bytes() == b"earlier"
    assert [unit_id for unit_id, _ in document.items] == ["a"]


@pytest.mark.parametrize("failure", ["missing library", "writer fails", "wrong answer"])
def test_failed_export_closes_items_and_keeps_target(monkeypatch, library, tmp_path, failure):
    import varnu._native as native

    _, answer = library
    if failure == "missing library":
        monkeypatch.setitem(sys.modules, "varnu._native", None)
        expected = ImportError
    elif failure == "writer fails":
        def broken(document, temporary, output_format):
            raise OSError("disk full")

        monkeypatch.setattr(native, "export_stream_interchange", broken)
        expected = OSError
    else:
        answer["value"] = "7"
        expected = TypeError
    document = streamed([("a", Data(source="A"))])
    wrapped = document.items._items
    target = tmp_path / "out.xliff"
    with pytest.raises(expected):
        document.items.export(document, target, "xliff")
    assert not target.exists() and wrapped.closes == 1 and list(document.items) == []
    assert document.items._exporting is False


def test_iteration_checks_items_and_closes_once():
    document = streamed([("a", Data(source="A"))])
    wrapped = document.items._items
    assert [unit_id for unit_id, _ in document.items] == ["a"]
    document.items.close()
    assert wrapped.closes == 1
    bad = streamed([("a", "not a unit")])
    with pytest.raises(TypeError):
        next(bad.items)
    assert bad.items._items.closes == 1 and list(bad.items) == []


def test_arguments_are_type_checked():
    snapshot = NativeDocumentSnapshot.from_document(StreamingStructure(source_locale="en", target_locale=None, items=iter(())))
    with pytest.raises(TypeError):
        NativeOfficeItems(iter(()), object())
    with pytest.raises(TypeError):
        attach_native_office_items(object())
    items = NativeOfficeItems(iter(()), snapshot)
    with pytest.raises(TypeError):
        items.export(object(), "out.xliff", "xliff")
    with pytest.raises(TypeError):
        items.export(StreamingStructure(source_locale="en", target_locale=None, items=iter(())), "out.xliff", b"xliff")
