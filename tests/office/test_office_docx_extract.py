"""DOCX packages read in process: hostile packages refused with their errors, the paragraph and
description units with their ids, texts and contexts, the facade's sources and roads, and real
files written by python-docx and LibreOffice."""

import asyncio
import io
import os
import pathlib
import shutil
import subprocess
import zipfile

import pytest

from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.importers import import_docx, import_docx_async, stream_docx
from varnu.office import OfficeImportOptions, OfficePackageError, OfficeUnsupportedPackageError
from varnu.office import backend

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
DOCX_TYPES = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
              '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
              'wordprocessingml.document.main+xml"/></Types>')


@pytest.fixture(autouse=True)
def in_process(monkeypatch):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")


def body(inner):
    return '<w:document xmlns:w="%s"><w:body>%s</w:body></w:document>' % (W, inner)


def para(*texts):
    return "<w:p>%s</w:p>" % "".join("<w:r><w:t xml:space='preserve'>%s</w:t></w:r>" % t for t in texts)


def package(members, types=DOCX_TYPES, infos=()):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        if types is not None:
            z.writestr("[Content_Types].xml", types)
        for name, content in members.items():
            z.writestr(name, content)
        for info, content in infos:
            z.writestr(info, content)
    return out.getvalue()


def units(data, **options):
    document = import_docx(data, "en", progress=False, options=OfficeImportOptions(**options))
    return {unit_id: unit.source for unit_id, unit in document.data.items()}


def _encrypted(data, name=b"word/document.xml"):
    """The package with the encryption bit set on `name`, in both of its headers (the writer
    clears the bit it was given)."""
    data = bytearray(data)
    for signature, flags_at, name_at in ((b"PK\x03\x04", 6, 30), (b"PK\x01\x02", 8, 46)):
        at = data.find(signature)
        while at >= 0:
            if data[at + name_at:at + name_at + len(name)] == name:
                data[at + flags_at] |= 0x1
            at = data.find(signature, at + 4)
    return bytes(data)


def _symlink():
    info = zipfile.ZipInfo("word/document.xml")
    info.external_attr = 0o120777 << 16
    return info


LAUGHS = ('<!DOCTYPE w:document [<!ENTITY a "lol"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
          '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>')

HOSTILE = [
    ("bomb by ratio", package({"word/document.xml": body(para("a" * 200000))}), {},
     OfficePackageError, "Suspicious compression ratio in Office ZIP entry: word/document.xml"),
    ("bomb by totals", package({"word/document.xml": body(para("x"))}), {"max_uncompressed_bytes": 100},
     OfficePackageError, "Office package exceeds max_uncompressed_bytes"),
    ("compressed totals", package({"word/document.xml": body(para("x"))}), {"max_compressed_bytes": 10},
     OfficePackageError, "Office source exceeds max_compressed_bytes"),
    ("too many entries", package({"word/document.xml": body(para("x")), "a.xml": "<a/>"}), {"max_zip_entries": 2},
     OfficePackageError, "Office package has too many ZIP entries"),
    ("climbing name", package({"../evil.xml": "<a/>"}), {}, OfficePackageError, "Unsafe Office ZIP entry name: '../evil.xml'"),
    ("absolute name", package({"/etc/passwd": "x"}), {}, OfficePackageError, "Unsafe Office ZIP entry name: '/etc/passwd'"),
    ("quoted name", package({"it's\n/": "x"}), {}, OfficePackageError, "Unsafe Office ZIP entry name: \"it's\\n/\""),
    ("encrypted entry", _encrypted(package({"word/document.xml": body(para("x"))})), {},
     OfficeUnsupportedPackageError, "Encrypted Office packages are not supported"),
    ("duplicate names", package({"word/document.xml": body(para("x"))}, infos=[(zipfile.ZipInfo("word/document.xml"), "x")]),
     {}, OfficePackageError, "Duplicate Office ZIP entry: word/document.xml"),
    ("missing content types", package({"word/document.xml": body(para("x"))}, types=None), {},
     OfficePackageError, "Office package is missing [Content_Types].xml"),
    ("macro part", package({"word/document.xml": body(para("x")), "word/vbaProject.bin": "x"}), {},
     OfficeUnsupportedPackageError, "Macro-enabled Office packages are not supported"),
    ("macro content type", package({"word/document.xml": body(para("x"))}, types=DOCX_TYPES.replace(
        "document.main+xml", "document.macroEnabled.main+xml")), {},
     OfficeUnsupportedPackageError, "Macro-enabled Office packages are not supported"),
    ("presentation", package({"ppt/presentation.xml": "<p/>"}, types="<Types/>"), {},
     OfficeUnsupportedPackageError, "Expected docx package, detected pptx"),
    ("workbook", package({"xl/workbook.xml": "<p/>"}, types="<Types/>"), {},
     OfficeUnsupportedPackageError, "Expected docx package, detected xlsx"),
    ("entity expansion", package({"word/document.xml": LAUGHS + body(para("a&d;b"))}), {},
     OfficePackageError, "Malformed XML in Office part word/document.xml"),
    # An entity would stay a reference that hides the text after it: refused, never expanded.
    ("declared entity", package({"word/document.xml": '<!DOCTYPE w:document [<!ENTITY co "EXPANDED">]>'
                                 + body(para("by &co; &amp; sons"))}), {},
     OfficePackageError, "Malformed XML in Office part word/document.xml"),
    ("external subset", package({"word/document.xml": '<!DOCTYPE w:document SYSTEM "x.dtd">'
                                 + body(para("by &co; &amp; sons"))}), {},
     OfficePackageError, "Malformed XML in Office part word/document.xml"),
    ("deep nesting", package({"word/document.xml": "<a>" * 3000 + "</a>" * 3000}), {"max_compression_ratio": 1e6},
     OfficePackageError, "Malformed XML in Office part word/document.xml"),
    ("malformed part", package({"word/document.xml": body(para("x")) + "<"}), {},
     OfficePackageError, "Malformed XML in Office part word/document.xml"),
    ("oversized part", package({"word/document.xml": body(para("x" * 500))}), {"max_unit_bytes": 400},
     OfficePackageError, "Office XML part exceeds max_unit_bytes: word/document.xml"),
    ("overlong paragraph", package({"word/document.xml": body(para("abcdef"))}), {"max_text_unit_chars": 5},
     OfficePackageError, "DOCX text unit exceeds max_text_unit_chars"),
]


@pytest.mark.parametrize("name, data, options, error, message", HOSTILE, ids=[case[0] for case in HOSTILE])
def test_hostile_packages_are_refused_with_their_error(name, data, options, error, message):
    with pytest.raises(error) as raised:
        units(data, **options)
    assert str(raised.value) == message
    assert type(raised.value) is error


def test_hostile_contents_that_are_read_safely():
    # A member with the symbolic-link mode is read as its bytes; nothing is followed.
    assert units(package({}, infos=[(_symlink(), body(para("linked")))])) == {"docx:body:p/0": "linked"}
    # Detected by its content types, a package without its main part reads its other parts.
    assert units(package({"word/footnotes.xml": body(para("note"))})) == {"docx:footnotes:p/0": "note"}
    # Limits pass at their value.
    text = body(para("abcde"))
    assert units(package({"word/document.xml": text}), max_text_unit_chars=5) == {"docx:body:p/0": "abcde"}


def test_paragraph_text_leaves_out_nested_paragraphs_and_tab_stops():
    box = "<w:txbxContent>%s</w:txbxContent>" % para("Inner")
    alternate = ('<w:r><mc:AlternateContent xmlns:mc="urn:mc"><mc:Choice><w:drawing>%s</w:drawing></mc:Choice>'
                 '<mc:Fallback><w:pict>%s</w:pict></mc:Fallback></mc:AlternateContent></w:r>' % (box, box))
    tabs = '<w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/><w:tab w:val="left" w:pos="1440"/></w:tabs></w:pPr>'
    document = body("<w:p><w:r><w:t>Before</w:t></w:r>%s<w:r><w:t>After</w:t></w:r></w:p>" % alternate
                    + "<w:p>%s<w:r><w:t>x</w:t><w:tab/><w:t>y</w:t></w:r></w:p>" % tabs)
    assert units(package({"word/document.xml": document})) == {
        "docx:body:p/0": "BeforeAfter", "docx:body:p/1": "Inner", "docx:body:p/2": "Inner", "docx:body:p/3": "x\ty"}


def test_parts_containers_contexts_and_extensions():
    data = package({
        "word/document.xml": body(para("One") + para("") + para("Two") + '<pic descr="Logo"/>'),
        "word/header2.xml": body(para("Head two")),
        "word/header10.xml": body(para("Head ten")),
        "word/footer1.xml": body(para("Foot")),
        "word/comments.xml": body(para("Remark")),
        "word/endnotes.xml": body(para("End")),
    })
    document = import_docx(data, "zh-Hant-TW", "fr", progress=False)
    assert isinstance(document, BaseStructure)
    assert list(document.data) == [
        "docx:body:p/0", "docx:body:p/2", "docx:body:alt/13", "docx:footer/1:p/0", "docx:header/10:p/0",
        "docx:header/2:p/0", "docx:comment:p/0", "docx:endnotes:p/0"]
    one, two, logo = (document.data[k] for k in ("docx:body:p/0", "docx:body:p/2", "docx:body:alt/13"))
    assert one.previous_context is None and one.next_context.unit_id == "docx:body:p/2"
    assert (two.previous_context.source, two.next_context.source) == ("One", "Logo")
    assert logo.next_context is None  # the next unit is of another part
    fingerprint = document.extensions["office.source_fingerprint"]
    assert fingerprint.startswith("sha256:") and len(fingerprint) == 71
    assert list(logo.extensions.items()) == [
        ("input_format", "docx"), ("office.format", "docx"), ("office.part", "word/document.xml"),
        ("office.container", "body"), ("office.source_fingerprint", fingerprint), ("office.alt_text", "true")]
    assert (document.source_language, document.target_language) == ("zh", "fr")
    # Bytes leave no file behind to name as the source.
    assert "source_file" not in document.extensions
    switches = OfficeImportOptions(include_headers_footers=False, include_comments=False, include_alt_text=False)
    assert list(import_docx(data, options=switches, progress=False).data) == [
        "docx:body:p/0", "docx:body:p/2", "docx:endnotes:p/0"]


def test_sources_roads_and_lazy_sequences(tmp_path, monkeypatch):
    data = package({"word/document.xml": body(para("Hello {name}") + para("World"))})
    path = tmp_path / "in.docx"
    path.write_bytes(data)
    by_path = import_docx(path, progress=False)
    assert by_path.extensions["source_file"] == str(path)
    assert by_path.extensions["office.source_fingerprint"] == import_docx(io.BytesIO(data), progress=False).extensions[
        "office.source_fingerprint"]
    streamed = stream_docx(str(path))
    assert isinstance(streamed, StreamingStructure)
    assert streamed.extensions["source_file"] == str(path)
    assert "office.source_fingerprint" not in streamed.extensions
    assert [unit_id for unit_id, _ in streamed.items] == ["docx:body:p/0", "docx:body:p/1"]

    # Nothing is read before the first advance; closing early lets the file go.
    missing = backend._BACKEND.extract(tmp_path / "absent.docx", "docx", "en", None)
    with pytest.raises(FileNotFoundError):
        next(missing)
    items = backend._BACKEND.extract(data, "docx", "en", None)
    assert next(items)[0] == "docx:body:p/0"
    items.close()
    with pytest.raises(StopIteration):
        next(items)

    async def collect():
        return [unit_id async for unit_id, _ in import_docx_async(data)]

    assert asyncio.run(collect()) == ["docx:body:p/0", "docx:body:p/1"]
    with pytest.raises(OfficeUnsupportedPackageError, match="Unsupported Office format: DOCX"):
        backend._project_office_items([], file_format="DOCX", include_tags=False, tag_syntax=None,
                                      unsupported_tags=None, runtime_placeholders=True, inline_placeholders=True,
                                      placeholder_syntaxes=None)


@pytest.mark.parametrize("value, worker_present, expected", [
    ("inprocess", True, False), ("InProcess", True, False), (" inprocess", True, True), ("", True, True),
    ("", False, False), ("worker", False, False)])
def test_road_choice(monkeypatch, value, worker_present, expected):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", value)
    monkeypatch.setattr(backend, "worker_available", lambda: worker_present)
    assert backend._use_worker() is expected


def test_materialisation_limits_and_cleanup(tmp_path):
    options = OfficeImportOptions(max_compressed_bytes=4)
    with backend._materialize_source(b"1234", ".docx", options) as exact:
        copy = exact.path
        assert copy.read_bytes() == b"1234" and exact.cleanup == copy
    assert not copy.exists()
    for source in (b"12345", io.BytesIO(b"12345")):
        with pytest.raises(OfficePackageError, match="Office source exceeds max_compressed_bytes"):
            with backend._materialize_source(source, ".docx", options):
                pass
    own = tmp_path / "own.docx"
    own.write_bytes(b"")
    with pytest.raises(RuntimeError):
        with backend._materialize_source(own, ".docx", options) as record:
            assert record.cleanup is None
            assert record.fingerprint == "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            raise RuntimeError
    assert own.exists()


# --- real files -----------------------------------------------------------------------------

def _all_texts(part_bytes):
    """Every w:t text of a part, from an independent reading."""
    from lxml import etree

    root = etree.fromstring(part_bytes)
    return [t.text for t in root.iter("{%s}t" % W) if t.text]


def _each_text_in_one_unit(path, document):
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if not name.startswith("word/") or not name.endswith(".xml"):
                continue
            texts = _all_texts(z.read(name))
            sources = [unit.source for unit in document.data.values() if unit.extensions["office.part"] == name]
            for text in texts:
                holders = [s for s in sources if text in s]
                assert len(holders) >= 1, (name, text)


def _both_roads_agree(path):
    """Every Word part of the file read by the byte pass gives the tree walk's units, and the
    pass takes the main part itself."""
    from varnu import _interchange_native

    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if not name.startswith("word/") or not name.endswith(".xml"):
                continue
            data = z.read(name)
            for alt in (True, False):
                tree = _interchange_native.docx_part_units(data, name, 1000000, alt, True)
                passed = _interchange_native.docx_part_units(data, name, 1000000, alt, False)
                assert passed in (None, tree), name
                if name == "word/document.xml":
                    assert passed == tree


def test_python_docx_file(tmp_path):
    docx = pytest.importorskip("docx")
    from docx.enum.text import WD_BREAK

    made = docx.Document()
    made.add_paragraph("First paragraph with {placeholder}.")
    tabbed = made.add_paragraph("Left")
    run = tabbed.add_run()
    run.add_tab()
    run.add_text("Right")
    run.add_break(WD_BREAK.LINE)
    run.add_text("Below")
    made.add_paragraph("")
    table = made.add_table(rows=2, cols=2)
    for i, cell in enumerate(c for row in table.rows for c in row.cells):
        cell.text = "Cell %d" % i
    section = made.sections[0]
    section.header.paragraphs[0].text = "Header text"
    section.footer.paragraphs[0].text = "Footer text"
    made.add_paragraph("Last paragraph")
    path = tmp_path / "made.docx"
    made.save(path)

    document = import_docx(path, "en", progress=False)
    body_units = [u.source for k, u in document.data.items() if k.startswith("docx:body:p/")]
    expected = [p.text for p in docx.Document(path).paragraphs if p.text.strip()]
    cells = ["Cell %d" % i for i in range(4)]
    # python-docx lists body paragraphs only; table cells come between them in document order.
    assert [t for t in body_units if t not in cells] == expected
    assert "Left\tRight\nBelow" in body_units
    assert sorted(t for t in body_units if t in cells) == cells
    others = {k.split(":")[1]: u.source for k, u in document.data.items() if not k.startswith("docx:body:")}
    assert others == {"header/1": "Header text", "footer/1": "Footer text"}
    _each_text_in_one_unit(path, document)
    _both_roads_agree(path)


FLAT_ODT = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  xmlns:xlink="http://www.w3.org/1999/xlink"
  xmlns:dc="http://purl.org/dc/elements/1.1/"
  xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
  xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1">
  <style:header><text:p>Running header</text:p></style:header>
  <style:footer><text:p>Running footer</text:p></style:footer>
 </style:master-page></office:master-styles>
 <office:body><office:text>
  <text:p>Opening <text:a xlink:href="https://example.org/">linked words</text:a> close.</text:p>
  <text:p>Tab<text:tab/>stop and<text:line-break/>break.</text:p>
  <text:p>Noted<text:note text:note-class="footnote"><text:note-citation>1</text:note-citation>
   <text:note-body><text:p>Footnote body</text:p></text:note-body></text:note> here.</text:p>
  <text:p>Remarked<office:annotation><dc:creator>R</dc:creator><text:p>Comment body</text:p></office:annotation> text.</text:p>
  <text:p><draw:frame draw:name="Box" text:anchor-type="paragraph" svg:width="5cm" svg:height="2cm">
   <draw:text-box><text:p>Boxed text</text:p></draw:text-box></draw:frame>Anchor text</text:p>
  <text:p><draw:frame draw:name="Pic" text:anchor-type="as-char" svg:width="1cm" svg:height="1cm">
   <draw:image><office:binary-data>iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==</office:binary-data></draw:image>
   <svg:desc>Picture description</svg:desc></draw:frame></text:p>
 </office:text></office:body>
</office:document>
"""


@pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice is not installed")
def test_libreoffice_file(tmp_path):
    source = tmp_path / "made.fodt"
    source.write_text(FLAT_ODT, encoding="utf-8")
    profile = tmp_path / "profile"
    subprocess.run(["soffice", "-env:UserInstallation=file://%s" % profile, "--headless", "--convert-to", "docx",
                    "--outdir", str(tmp_path), str(source)], check=True, capture_output=True, timeout=180)
    path = tmp_path / "made.docx"
    document = import_docx(path, "en", progress=False)
    sources = [u.source for u in document.data.values()]
    # The footnote's text follows the tab run that comes after its reference mark.
    for expected in ("Opening linked words close.", "Tab\tstop and\nbreak.", "\tFootnote body", "Comment body",
                     "Running header", "Running footer", "Picture description"):
        assert sum(s == expected for s in sources) >= 1, (expected, sources)
    # The text box stands in its own units (once per branch), never inside the anchor's text.
    assert [s for s in sources if "Anchor text" in s] == ["Anchor text"]
    assert 1 <= sum(s == "Boxed text" for s in sources) <= 2
    # Every w:t of every part lands in a unit of that part.
    _each_text_in_one_unit(path, document)
    _both_roads_agree(path)


def test_worker_items_get_the_fingerprint_and_contexts_of_their_part():
    from varnu.data.structure import Data

    class Items:
        closed = False

        def __init__(self, items):
            self._items = iter(items)

        def __iter__(self):
            return self

        def __next__(self):
            return next(self._items)

        def close(self):
            Items.closed = True

    a, b = Data(source="A"), Data(source="B", extensions={"office.source_fingerprint": "sha256:worker"})
    c = Data(source="C", extensions={"office.part": "word/footer1.xml"})
    out = list(backend._with_adjacent_context_items(Items([("a", a), ("b", b), ("c", c)]), "sha256:mine"))
    assert [unit_id for unit_id, _ in out] == ["a", "b", "c"] and Items.closed
    assert (a.extensions["office.source_fingerprint"], b.extensions["office.source_fingerprint"]) == (
        "sha256:mine", "sha256:worker")
    # Items without a part count as one part; the footer's item is of another.
    assert (a.next_context.unit_id, b.previous_context.source) == ("b", "A")
    assert b.next_context is None and c.previous_context is None
    with pytest.raises(TypeError):
        list(backend._with_adjacent_context_items(iter([("x", "not data")]), "sha256:mine"))


@pytest.mark.parametrize("options", [dict(), dict(include_tags=True), dict(runtime_placeholders=False)],
                         ids=["placeholders", "with tags", "inline only"])
def test_units_free_of_placeholders_skip_the_projection_and_come_out_as_it_makes_them(tmp_path, options):
    texts = ["Plain %d" % n if n % 3 else "Hello {name}, %d files" % n for n in range(40)]
    path = tmp_path / "mixed.docx"
    path.write_bytes(package({"word/document.xml": body("".join(para(t) for t in texts))}))
    raw = import_docx(str(path), progress=False, runtime_placeholders=False, inline_placeholders=False)
    keywords = dict(dict(include_tags=False, runtime_placeholders=True, inline_placeholders=True), **options)
    expected = dict(backend._project_office_items(
        iter(raw.data.items()), file_format="docx", tag_syntax=backend.TagSyntax.NATIVE,
        unsupported_tags=backend.UnsupportedTagPolicy.ERROR, placeholder_syntaxes=None, **keywords))
    assert any(unit.tags is not None for unit in expected.values()) == keywords["runtime_placeholders"]
    for progress in (False, True):
        assert import_docx(str(path), progress=progress, **options).data == expected
    assert dict(stream_docx(str(path), **options).items) == expected
    assert [unit.previous_context.source for unit in list(expected.values())[1:]] == texts[:-1]


def test_a_unit_whose_placeholders_cannot_be_projected_fails_after_the_units_before_it(tmp_path):
    # More placeholders in one text than the projection takes: that unit fails, in its place.
    texts = ["Hello {name}", "Plain", " ".join("{%d}" % n for n in range(65537)), "After {it}"]
    path = tmp_path / "crowded.docx"
    path.write_bytes(package({"word/document.xml": body("".join(para(t) for t in texts))}))
    raw = import_docx(str(path), progress=False, runtime_placeholders=False, inline_placeholders=False)
    with pytest.raises(ValueError) as expected:
        list(backend._project_office_items(
            iter(raw.data.items()), file_format="docx", include_tags=False, tag_syntax=backend.TagSyntax.NATIVE,
            unsupported_tags=backend.UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
            inline_placeholders=True, placeholder_syntaxes=None))
    for include_tags in (False, True):
        streamed = iter(stream_docx(str(path), include_tags=include_tags).items)
        got = [next(streamed) for _ in range(2)]
        assert [unit.source for _, unit in got] == texts[:2] and got[0][1].tags is not None
        assert got[1][1].next_context.source == texts[2]
        with pytest.raises(ValueError) as raised:
            next(streamed)
        assert str(raised.value) == str(expected.value)
        assert next(streamed, None) is None
        for progress in (False, True):
            with pytest.raises(ValueError) as raised:
                import_docx(str(path), progress=progress, include_tags=include_tags)
            assert str(raised.value) == str(expected.value)
