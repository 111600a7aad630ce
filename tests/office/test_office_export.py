"""DOCX and PPTX exports in process: round trips through the reader, members carried over,
ZIP64 sources, per-locale outputs with their commit, the spool's limits, sinks, failures that
leave nothing behind, the public entry points, and the written packages as independent readers
(python-docx, LibreOffice) see them."""

import asyncio
import inspect
import io
import os
import shutil
import subprocess
import threading
import zipfile

import pytest
from durability import synced_paths

from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.io.atomic import AsyncExportCancelled
from varnu.office import (
    ExtraTranslationPolicy,
    MissingTranslationPolicy,
    OfficeExportOptions,
    OfficeExportResult,
    OfficeImportOptions,
    OfficeReinsertionError,
    OfficeUnsupportedPackageError,
    OfficeValidationError,
    OfficeValidationMode,
    export_docx,
    export_docx_async,
    export_pptx,
    import_docx,
    import_pptx,
    stream_docx,
)
from varnu.office import _reinsert

from test_office_docx_extract import DOCX_TYPES, FLAT_ODT, body, package, para
from test_office_pptx_extract import FLAT_ODP

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
SAMPLE_DOCX = os.path.join(EXAMPLES, "sample.docx")
SAMPLE_PPTX = os.path.join(EXAMPLES, "sample.pptx")
needs_soffice = pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice is not installed")


@pytest.fixture(autouse=True)
def in_process(monkeypatch):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")


def translated(document, prefix="T "):
    for unit in document.data.values():
        unit.target = prefix + unit.source
    return document


def texts(path, reader=import_docx):
    return {k: u.source for k, u in reader(path, "en", progress=False).data.items()}


def soffice(tmp_path, source, to):
    subprocess.run(["soffice", "-env:UserInstallation=file://%s" % (tmp_path / "profile"), "--headless",
                    "--convert-to", to, "--outdir", str(tmp_path), str(source)],
                   check=True, capture_output=True, timeout=180)


# --- round trips and members ----------------------------------------------------------------

@pytest.mark.parametrize("source, reader, writer", [
    (SAMPLE_DOCX, import_docx, export_docx), (SAMPLE_PPTX, import_pptx, export_pptx)])
def test_round_trip_gives_the_same_ids_with_the_translations(tmp_path, source, reader, writer):
    document = translated(reader(source, "en", progress=False))
    out = tmp_path / ("out" + os.path.splitext(source)[1])
    result = writer(document, out)
    assert result.units_written == len(document.data) and result.warnings == ()
    assert result.output_path == out and result.output_bytes == out.stat().st_size
    assert texts(out, reader) == {k: "T " + u.source for k, u in document.data.items()}
    with zipfile.ZipFile(source) as a, zipfile.ZipFile(out) as b:
        assert [i.filename for i in a.infolist()] == [i.filename for i in b.infolist()]
        rewritten = {u.extensions["office.part"] for u in document.data.values()}
        for x, y in zip(a.infolist(), b.infolist()):
            assert (x.compress_type, x.date_time, x.comment, x.external_attr) == (
                y.compress_type, y.date_time, y.comment, y.external_attr), x.filename
            if x.filename not in rewritten:
                assert a.read(x) == b.read(y), x.filename


def test_members_keep_method_times_comments_and_extra_and_drop_the_archive_comment(tmp_path):
    source = tmp_path / "in.docx"
    with zipfile.ZipFile(source, "w") as z:
        z.comment = b"archive comment"
        z.writestr("[Content_Types].xml", DOCX_TYPES)
        stored = zipfile.ZipInfo("media/image.png", (2011, 2, 3, 4, 5, 6))
        stored.comment, stored.extra, stored.external_attr = b"member", b"\x99\x99\x02\x00ab", 0o640 << 16
        z.writestr(stored, b"\x89PNG" * 100, zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("word/document.xml", (2012, 1, 1, 0, 0, 0)), body(para("Hello")),
                   zipfile.ZIP_DEFLATED)
        z.writestr("word/empty.bin", b"")
    document = translated(import_docx(source, "en", progress=False))
    export_docx(document, tmp_path / "out.docx")
    with zipfile.ZipFile(source) as a, zipfile.ZipFile(tmp_path / "out.docx") as b:
        assert b.comment == b""
        x, y = a.getinfo("media/image.png"), b.getinfo("media/image.png")
        assert (y.compress_type, y.date_time, y.comment, y.extra, y.external_attr) == (
            zipfile.ZIP_STORED, x.date_time, b"member", x.extra, x.external_attr)
        assert b.getinfo("word/document.xml").date_time == (2012, 1, 1, 0, 0, 0)
        assert b.read("word/empty.bin") == b"" and b.testzip() is None


def _extra_tags(extra):
    tags, at = [], 0
    while at + 4 <= len(extra):
        tags.append(int.from_bytes(extra[at:at + 2], "little"))
        at += 4 + int.from_bytes(extra[at + 2:at + 4], "little")
    return tags


@pytest.mark.skipif(shutil.which("zip") is None or shutil.which("unzip") is None, reason="Info-ZIP is not installed")
def test_a_zip64_source_is_rewritten_into_a_clean_archive(tmp_path):
    tree = tmp_path / "tree"
    (tree / "word").mkdir(parents=True)
    (tree / "[Content_Types].xml").write_text(DOCX_TYPES)
    (tree / "word" / "document.xml").write_text(body(para("Hello") + para("World")))
    source = tmp_path / "in.docx"
    subprocess.run(["zip", "-q", "-fz", str(source), "[Content_Types].xml", "word/document.xml"], cwd=tree,
                   check=True)
    with zipfile.ZipFile(source) as z:
        assert all(1 in _extra_tags(info.extra) for info in z.infolist())
    document = translated(import_docx(source, "en", progress=False))
    out = tmp_path / "out.docx"
    export_docx(document, out)
    with zipfile.ZipFile(source) as a, zipfile.ZipFile(out) as z:
        assert z.testzip() is None
        for x, y in zip(a.infolist(), z.infolist()):
            # The source's other records stay; its stale 64-bit record does not.
            assert _extra_tags(y.extra) == [t for t in _extra_tags(x.extra) if t != 1]
    subprocess.run(["unzip", "-tq", str(out)], check=True, capture_output=True)
    assert set(texts(out).values()) == {"T Hello", "T World"}


def test_described_images_tabs_breaks_and_text_boxes(tmp_path):
    box = ("<w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>Boxed</w:t></w:r></w:p></w:txbxContent>"
           "</w:drawing></w:r>")
    doc = body("<w:p>%s<w:r><w:t>Anchor</w:t></w:r></w:p>" % box
               + "<w:p><w:r><w:t>A</w:t><w:tab/><w:t>B</w:t><w:br/><w:t>C</w:t></w:r></w:p>"
               + "<w:p><w:r><w:drawing><wp:docPr xmlns:wp='urn:wp' id='1' descr='A red apple'/></w:drawing></w:r></w:p>")
    source = package({"word/document.xml": doc})
    document = import_docx(source, "en", progress=False)
    for unit in document.data.values():
        unit.target = {"Anchor": "Anker", "Boxed": "Kasten", "A\tB\nC": "X\tY\nZ",
                       "A red apple": "Ein roter Apfel"}[unit.source]
    options = OfficeExportOptions(extra_translation_policy=ExtraTranslationPolicy.ERROR)
    out = tmp_path / "out.docx"
    result = export_docx(document, out, source_docx=source, options=options)
    assert result.units_written == 4
    assert texts(out) == {k: u.target for k, u in document.data.items()}
    # Exporting the output again changes nothing: no tab or break is added per round.
    again = import_docx(out, "en", progress=False)
    for key, unit in again.data.items():
        unit.target = unit.source
    export_docx(again, tmp_path / "again.docx")
    with zipfile.ZipFile(out) as a, zipfile.ZipFile(tmp_path / "again.docx") as b:
        assert a.read("word/document.xml") == b.read("word/document.xml")


# --- policies, limits and the spool ---------------------------------------------------------

def test_missing_and_extra_translation_policies(tmp_path):
    source = package({"word/document.xml": body(para("One") + para("Two") + para(" "))})
    document = import_docx(source, "en", progress=False)
    document.data["docx:body:p/0"].target = "Eins"
    document.data["docx:body:p/9"] = Data(source="x", target="y")
    warn = OfficeExportOptions(missing_translation_policy=MissingTranslationPolicy.WARN)
    result = export_docx(document, tmp_path / "a.docx", source_docx=source, options=warn)
    assert [(w.code, w.unit_id, w.part) for w in result.warnings] == [
        ("office.missing_translation", "docx:body:p/1", "word/document.xml"), ("office.extra_translation", None, None)]
    assert result.warnings[1].message == "1 supplied translation unit(s) did not match source document"
    cases = [(OfficeExportOptions(missing_translation_policy=MissingTranslationPolicy.ERROR),
              "Missing translation for docx:body:p/1"),
             (OfficeExportOptions(extra_translation_policy=ExtraTranslationPolicy.ERROR),
              "1 supplied translation unit(s) did not match source document")]
    for options, message in cases:
        with pytest.raises(OfficeReinsertionError) as caught:
            export_docx(document, tmp_path / "b.docx", source_docx=source, options=options)
        assert str(caught.value) == message
    assert sorted(os.listdir(tmp_path)) == ["a.docx"]


def _spool(items, target_locale=None, **options):
    return _reinsert._TranslationSpool(iter(items), target_locale, OfficeExportOptions(**options), None)


def test_spool_chooses_texts_counts_items_and_removes_its_directory():
    items = [("a", Data(source="s", target="one")), ("a", Data(source="s", target="two")),
             ("b", Data(source="s", target="")), ("c", Data(source="s")),
             ("d", Data(source="s", target="plain", targets={"de": TargetData(text="deutsch")}))]
    spool = _spool(items, "de")
    directory = spool._temporary_directory.name
    assert os.path.basename(directory).startswith("varnu-office-translations-")
    assert (spool.lookup("a"), spool.lookup("b"), spool.lookup("c"), spool.lookup("d")) == ("two", "", None, "deutsch")
    assert spool.extra_count() == 3
    assert spool.consume("b") == "" and spool.consume("b") == "" and spool.extra_count() == 2
    spool.close()
    assert not os.path.exists(directory)
    cases = [
        (dict(max_translation_units=2), "Office translations exceed max_translation_units (2)"),
        (dict(max_text_unit_chars=2), "Office translation exceeds max_text_unit_chars"),
        (dict(max_translation_bytes=8), "Office translations exceed max_translation_bytes (8)"),
        (dict(max_translation_bytes=0), "max_translation_bytes must be at least 1"),
    ]
    for options, message in cases:
        with pytest.raises(OfficeReinsertionError, match="^%s$" % message.replace("(", r"\(").replace(")", r"\)")):
            _spool(items, **options)
    # At their values the limits pass: three items, four bytes of ids and targets.
    _spool([("a", Data(source="s", target="b")), ("c", Data(source="s", target="d")),
            ("e", Data(source="s", target=""))], max_translation_units=3, max_translation_bytes=5,
           max_text_unit_chars=1).close()
    with pytest.raises(UnicodeEncodeError):
        _spool([("a", Data(source="s", target="\ud800"))])
    with pytest.raises(TypeError):
        _spool([("a", "not data")])


def test_hostile_translations_are_refused_or_written_exactly(tmp_path):
    source = package({"word/document.xml": body(para("One") + para("Two"))})
    document = import_docx(source, "en", progress=False)
    document.data["docx:body:p/0"].target = "bell\x07"
    with pytest.raises(OfficeReinsertionError, match="not allow: docx:body:p/0"):
        export_docx(document, tmp_path / "a.docx", source_docx=source)
    # Varied enough that the written part stays under the compression-ratio check.
    huge = "".join("<&>\"'"[i % 5] + chr(0x4E00 + (i * 7919) % 20000) for i in range(400000))
    document.data["docx:body:p/0"].target = huge
    document.data["docx:body:p/1"].target = "\r\n\t\U0001F600"
    export_docx(document, tmp_path / "b.docx", source_docx=source)
    assert texts(tmp_path / "b.docx") == {"docx:body:p/0": huge, "docx:body:p/1": "\r\n\t\U0001F600"}
    small = OfficeExportOptions(max_unit_bytes=4096)
    with pytest.raises(OfficeReinsertionError, match="exceeds max_unit_bytes: word/document.xml"):
        export_docx(document, tmp_path / "c.docx", source_docx=source, options=small)
    assert sorted(os.listdir(tmp_path)) == ["b.docx"]


def test_units_with_placeholders_are_written_as_their_texts_and_left_as_they_were(tmp_path):
    source = package({"word/document.xml": body(para("Hello {name}, %d files") + para("Plain"))})
    document = translated(import_docx(source, "en", progress=False))
    held = document.data["docx:body:p/0"]
    assert held.tags is not None and held.tags.source_tag_map, "the importer records the placeholders"
    before = repr(held)
    written = []
    for resolve in (True, False):
        out = tmp_path / ("%s.docx" % resolve)
        export_docx(document, out, source_docx=source, resolve_placeholders=resolve)
        with zipfile.ZipFile(out) as z:
            written.append(z.read("word/document.xml"))
    assert written[0] == written[1]
    assert texts(tmp_path / "True.docx") == {k: "T " + u.source for k, u in document.data.items()}
    assert document.data["docx:body:p/0"] is held and repr(held) == before
    for bad in [("docx:body:p/0", "text"), ["docx:body:p/0", held], (1, held)]:
        streaming = StreamingStructure(source_locale="en", target_locale=None, items=iter([bad]))
        with pytest.raises(TypeError, match=r"tuple\[str, varnu.data.structure.Data\]"):
            export_docx(streaming, tmp_path / "bad.docx", source_docx=source)
    assert sorted(os.listdir(tmp_path)) == ["False.docx", "True.docx"]


# --- the driver -----------------------------------------------------------------------------

class _Sink:
    def __init__(self, step):
        self.data, self.step = bytearray(), step

    def write(self, chunk):
        if self.step == 0:
            return 0
        self.data += bytes(chunk[: self.step])
        return min(self.step, len(chunk))


def test_sinks_receive_the_package_in_parts_or_stop_the_export(tmp_path):
    document = translated(import_docx(SAMPLE_DOCX, "en", progress=False))
    sink = _Sink(4096)
    result = export_docx(document, sink, source_docx=SAMPLE_DOCX)
    assert result.output_path is None and result.output_bytes == len(sink.data)
    assert set(texts(bytes(sink.data)).values()) == {u.target for u in document.data.values()}
    with pytest.raises(OfficeReinsertionError, match="^Office output sink stopped accepting data$"):
        export_docx(document, _Sink(0), source_docx=SAMPLE_DOCX)
    with pytest.raises(AssertionError):
        export_docx(document, object(), source_docx=SAMPLE_DOCX)


def test_failures_leave_the_output_and_its_directory_as_they_were(tmp_path):
    out = tmp_path / "report.docx"
    out.write_bytes(b"old")
    document = translated(import_docx(SAMPLE_DOCX, "en", progress=False))
    event = threading.Event()
    event.set()
    with pytest.raises(AsyncExportCancelled):
        _reinsert.reinsert(document, out, "docx", SAMPLE_DOCX, _cancellation=event)
    with pytest.raises(OfficeUnsupportedPackageError, match="^Expected pptx package, detected docx$"):
        export_pptx(document, out, source_pptx=SAMPLE_DOCX)
    with pytest.raises(OfficeReinsertionError,
                       match=r"^PPTX export requires source_pptx or document.extensions\['source_file'\]$"):
        export_pptx(BaseStructure(source_locale="en", target_locale=None, data={}), out)
    assert out.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["report.docx"]


def test_validation_refuses_a_package_of_another_kind(tmp_path):
    other = tmp_path / "deck.pptx"
    shutil.copy(SAMPLE_PPTX, other)
    with pytest.raises(OfficeValidationError, match="^Output package is not DOCX$"):
        _reinsert._validate_written_package(other, "docx", OfficeExportOptions(), None)
    (tmp_path / "junk.docx").write_bytes(b"not a zip")
    with pytest.raises(OfficeValidationError, match="^Output Office package is not a valid ZIP archive$"):
        _reinsert._validate_written_package(tmp_path / "junk.docx", "docx", OfficeExportOptions(), None)
    off = OfficeExportOptions(validation_mode=OfficeValidationMode.OFF)
    assert _reinsert._validate_written_package(tmp_path / "junk.docx", "docx", off, None) is None


def test_the_source_comes_from_the_argument_or_the_extension(tmp_path, monkeypatch):
    document = translated(import_docx(SAMPLE_DOCX, "en", progress=False))
    assert document.extensions["source_file"]
    export_docx(document, tmp_path / "a.docx", source_docx="")
    streamed = StreamingStructure(source_locale="en", target_locale=None, items=iter(list(document.data.items())),
                                  extensions={"source_file": SAMPLE_DOCX})
    # A streaming document never goes to the worker, so the worker is not even asked about.
    monkeypatch.setattr("varnu.office.backend._use_worker", lambda: pytest.fail("asked"))
    result = export_docx(streamed, tmp_path / "b.docx")
    assert result.units_written == len(document.data) and result.output_bytes > 0
    with pytest.raises(TypeError):
        export_docx(document, tmp_path / "c.docx", options=OfficeImportOptions())
    with pytest.raises(TypeError):
        export_docx(document, tmp_path / "c.docx", SAMPLE_DOCX)


# --- per-locale outputs ---------------------------------------------------------------------

def _two_locales():
    document = import_docx(SAMPLE_DOCX, "en", progress=False)
    document = BaseStructure(source_locale="en", target_locale=None, target_locales=("de", "fr"), data=document.data,
                             extensions=dict(document.extensions))
    for unit in document.data.values():
        unit.targets = {"de": TargetData(text="DE " + unit.source), "fr": TargetData(text="FR " + unit.source)}
    return document


def test_each_locale_gets_its_own_package(tmp_path):
    document = _two_locales()
    with pytest.raises(OfficeReinsertionError,
                       match="^DOCX export needs a selected target locale for a single output path$"):
        export_docx(document, tmp_path / "out" / "doc.docx")
    assert not (tmp_path / "out").exists()
    out = tmp_path / "out" / "translated"
    result = export_docx(document, out)
    assert sorted(os.listdir(out)) == ["de.docx", "fr.docx"] and result.output_path == out
    sizes = 0
    for locale in ("de", "fr"):
        sizes += (out / ("%s.docx" % locale)).stat().st_size
        assert all(t.startswith(locale.upper() + " ") for t in texts(out / ("%s.docx" % locale)).values())
    assert result.units_written == 2 * len(document.data) and result.output_bytes == sizes
    assert sorted(os.listdir(tmp_path / "out")) == ["translated"]
    # A chosen locale gives one package.
    export_docx(document, tmp_path / "fr.docx", target_locale="fr")
    assert all(t.startswith("FR ") for t in texts(tmp_path / "fr.docx").values())


def test_an_existing_directory_is_committed_into_or_left_as_it_was(tmp_path):
    document = _two_locales()
    out = tmp_path / "out"
    out.mkdir()
    (out / "de.docx").write_bytes(b"old")
    (out / "notes.txt").write_text("keep")
    export_docx(document, out)
    assert sorted(os.listdir(out)) == ["de.docx", "fr.docx", "notes.txt"]
    assert (out / "notes.txt").read_text() == "keep" and (out / "de.docx").read_bytes() != b"old"
    (out / "de.docx").write_bytes(b"old")
    (out / "fr.docx").unlink()
    (out / "fr.docx").mkdir()
    with pytest.raises(OfficeReinsertionError, match="^Office target output is not a regular file: fr.docx$"):
        export_docx(document, out)
    assert (out / "de.docx").read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["out"]
    (tmp_path / "file").write_text("x")
    with pytest.raises(OfficeReinsertionError, match="^Multi-target Office output path must be a directory$"):
        export_docx(document, tmp_path / "file")


def test_a_failed_move_during_the_commit_restores_every_file(tmp_path, monkeypatch):
    document = _two_locales()
    out = tmp_path / "out"
    out.mkdir()
    (out / "de.docx").write_bytes(b"old de")
    real = os.replace
    moves = []

    def failing(a, b):
        moves.append(b)
        if str(b).endswith("fr.docx") and ".office-targets-" in str(a):
            raise OSError("disk full")
        return real(a, b)

    monkeypatch.setattr(_reinsert.os, "replace", failing)
    with pytest.raises(OSError, match="disk full"):
        export_docx(document, out)
    assert sorted(os.listdir(out)) == ["de.docx"] and (out / "de.docx").read_bytes() == b"old de"
    assert sorted(os.listdir(tmp_path)) == ["out"]


@pytest.mark.parametrize("locales, message", [
    (("de", "DE"), "Office target locales produce colliding Unicode/case-insensitive filenames"),
    (("con",), "Reserved Office target locale filename: 'con'"),
    (("a/b",), "Unsafe Office target locale filename: 'a/b'"),
    (tuple("l%d" % i for i in range(256)) + ("l0",), "Office export supports at most 256 target locales"),
])
def test_unusable_locales(locales, message):
    with pytest.raises(OfficeReinsertionError) as caught:
        _reinsert._target_output_names(locales, "docx")
    assert str(caught.value) == message


# --- public entry points ---------------------------------------------------------------------

def test_exporters_forward_and_their_twins_await(tmp_path):
    from varnu import exporters

    assert str(inspect.signature(exporters.export_docx)) == (
        "(document, filepath, source_docx=None, *, target_locale=None, options=None, resolve_placeholders=True)")
    assert inspect.iscoroutinefunction(exporters.export_pptx_async)
    document = translated(import_docx(SAMPLE_DOCX, "en", progress=False))
    result = exporters.export_docx(document, tmp_path / "a.docx", SAMPLE_DOCX)
    assert isinstance(result, OfficeExportResult) and result.units_written == len(document.data)
    with pytest.raises(TypeError):
        exporters.export_docx_async(document, tmp_path / "b.docx", resolve_placeholders=1)
    result = asyncio.run(exporters.export_docx_async(document, tmp_path / "b.docx", SAMPLE_DOCX))
    assert result.output_path == tmp_path / "b.docx"
    result = asyncio.run(export_docx_async(document, tmp_path / "c.docx", source_docx=SAMPLE_DOCX))
    assert texts(tmp_path / "c.docx") == texts(tmp_path / "a.docx")


# --- independent readers --------------------------------------------------------------------

@needs_soffice
def test_libreoffice_and_python_docx_read_every_translation(tmp_path):
    docx = pytest.importorskip("docx")
    (tmp_path / "made.fodt").write_text(FLAT_ODT, encoding="utf-8")
    soffice(tmp_path, tmp_path / "made.fodt", "docx")
    document = translated(import_docx(tmp_path / "made.docx", "en", progress=False), "Zz ")
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    result = export_docx(document, out_dir / "made.docx")
    assert result.units_written == len(document.data)
    assert texts(out_dir / "made.docx") == {k: u.target for k, u in document.data.items()}
    opened = docx.Document(str(out_dir / "made.docx"))
    assert any(p.text.startswith("Zz ") for p in opened.paragraphs)
    # Text export shows the body's own paragraphs; the PDF also shows headers, footers, footnotes
    # and text boxes.
    soffice(out_dir, out_dir / "made.docx", "txt:Text")
    shown = (out_dir / "made.txt").read_text(encoding="utf-8-sig")
    body_units = [u for k, u in document.data.items() if k.startswith("docx:body:p/") and u.source != "Boxed text"]
    assert body_units
    for unit in body_units:
        assert unit.target in shown.replace("1\n", "\n") or all(line in shown for line in unit.target.split("\n"))
    if shutil.which("pdftotext"):
        soffice(out_dir, out_dir / "made.docx", "pdf")
        shown += subprocess.run(["pdftotext", str(out_dir / "made.pdf"), "-"], check=True, capture_output=True,
                                text=True).stdout
        for wanted in ("Zz Running header", "Zz Running footer", "Zz Boxed text"):
            assert wanted in shown, wanted
    for unit in document.data.values():
        if unit.source in ("Running header", "Running footer", "Boxed text", "Anchor text"):
            assert unit.source not in shown.replace(unit.target, ""), unit.source


@needs_soffice
@pytest.mark.skipif(shutil.which("pdftotext") is None, reason="pdftotext is not installed")
def test_libreoffice_shows_every_slide_translation(tmp_path):
    (tmp_path / "deck.fodp").write_text(FLAT_ODP, encoding="utf-8")
    soffice(tmp_path, tmp_path / "deck.fodp", "pptx")
    document = import_pptx(tmp_path / "deck.pptx", "en", progress=False)
    for unit in document.data.values():
        unit.target = "Qq " + unit.source
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    export_pptx(document, out_dir / "deck.pptx")
    soffice(out_dir, out_dir / "deck.pptx", "pdf")
    shown = subprocess.run(["pdftotext", str(out_dir / "deck.pdf"), "-"], check=True, capture_output=True,
                           text=True).stdout
    for unit in document.data.values():
        if unit.extensions.get("office.area") == "slides":
            for line in unit.target.split("\n"):
                assert line in shown, (line, shown)
            assert unit.source not in shown.replace(unit.target, "")


def test_office_outputs_are_durable_before_and_after_they_are_moved_into_place(tmp_path, monkeypatch):
    synced = synced_paths(monkeypatch)
    target = tmp_path / "one" / "doc.docx"
    export_docx(translated(import_docx(SAMPLE_DOCX, "en", progress=False)), target, source_docx=SAMPLE_DOCX)
    assert any(path.startswith(str(target.parent / ".doc.docx.")) for path in synced), synced
    assert str(target.parent) in synced
    # Per-locale packages: each file and the directories that hold them.
    synced.clear()
    out = tmp_path / "out"
    export_docx(_two_locales(), out)
    assert {os.path.basename(path) for path in synced} >= {"de.docx", "fr.docx"}, synced
    assert str(tmp_path) in synced
