"""What both roads (in process and the `varnu-office` worker) make of packages that used to lose
text or slip past a check: the results of computed fields, entity references, relationship
targets that climb out, option values that switch a check off; and the worker's own handling of
its source and output, spoken to in raw frames."""

import io
import math
import os
import pathlib
import re
import shutil
import struct
import subprocess
import uuid
import zipfile

import pytest

from varnu.importers import import_docx, import_pptx, stream_docx
from varnu.office import OfficeExportOptions, OfficeImportOptions, OfficePackageError
from varnu.office import process as worker
from varnu.office.errors import OfficeWorkerError
from varnu.office.protocol import FrameType, ProtocolFrame, decode_frame, encode_frame

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PR = "http://schemas.openxmlformats.org/package/2006/relationships"
DOCX_TYPES = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
              '<Default Extension="xml" ContentType="application/xml"/>'
              '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
              '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
              'wordprocessingml.document.main+xml"/></Types>')
PPTX_TYPES = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
              '<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.'
              'presentationml.presentation.main+xml"/></Types>')
ROOT_RELS = ('<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
             'Target="word/document.xml"/></Relationships>' % (PR, R))
REQUEST = uuid.UUID(int=0x59)


def zipped(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in members.items():
            z.writestr(name, content)
    return out.getvalue()


def docx(body, prolog=""):
    return zipped({"[Content_Types].xml": DOCX_TYPES, "_rels/.rels": ROOT_RELS, "word/document.xml":
                   '%s<w:document xmlns:w="%s"><w:body>%s</w:body></w:document>' % (prolog, W, body)})


def pptx(paragraphs, prolog="", slide_target="slides/slide1.xml"):
    slide = ('%s<p:sld xmlns:p="%s" xmlns:a="%s"><p:cSld><p:spTree><p:sp><p:txBody>%s</p:txBody></p:sp>'
             '</p:spTree></p:cSld></p:sld>' % (prolog, P, A, "".join("<a:p>%s</a:p>" % p for p in paragraphs)))
    return zipped({
        "[Content_Types].xml": PPTX_TYPES,
        "ppt/presentation.xml": '<p:presentation xmlns:p="%s" xmlns:r="%s"><p:sldIdLst><p:sldId id="256" '
                                'r:id="rId1"/></p:sldIdLst></p:presentation>' % (P, R),
        "ppt/_rels/presentation.xml.rels": '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/slide" '
                                           'Target="%s"/></Relationships>' % (PR, R, slide_target),
        "ppt/slides/slide1.xml": slide,
    })


def text_run(text):
    return "<w:r><w:t xml:space='preserve'>%s</w:t></w:r>" % text


def field(instruction, result):
    """A field in its complex form: begin, instruction, separate, result, end."""
    return ('<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> %s </w:instrText>'
            '</w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>%s<w:r><w:fldChar w:fldCharType="end"/></w:r>'
            % (instruction, text_run(result)))


def simple_field(instruction, result):
    return '<w:fldSimple w:instr=" %s ">%s</w:fldSimple>' % (instruction, text_run(result))


FIELDS = docx("".join("<w:p>%s</w:p>" % p for p in (
    text_run("Page ") + field("PAGE", "1") + text_run(" of ") + field("NUMPAGES \\* MERGEFORMAT", "2"),
    simple_field("DATE \\@ &quot;d MMMM yyyy&quot;", "29 December 2026") + text_run(" is the date"),
    text_run("See ") + field('HYPERLINK "https://example.org/"', "the site") + text_run("."),
    field("page", "7"),
    text_run("Section ") + simple_field("SECTION", "4") + text_run(", figure ") + field("SEQ Figure", "3"),
)))
# The units a reader sees: computed results stay out, a link's words stay in, a paragraph that is
# nothing but a computed field is no unit.
FIELD_UNITS = {"docx:body:p/0": "Page  of ", "docx:body:p/1": " is the date", "docx:body:p/2": "See the site.",
               "docx:body:p/4": "Section , figure "}
FIELD_TRANSLATIONS = {"docx:body:p/0": "Seite  von ", "docx:body:p/1": " ist das Datum",
                      "docx:body:p/2": "Siehe die Seite.", "docx:body:p/4": "Abschnitt , Abbildung "}


@pytest.fixture(params=["inprocess", "worker"])
def road(request, real_worker, monkeypatch):
    if request.param == "inprocess":
        monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")
    return request.param


def _each_road(monkeypatch):
    """The in-process road, then the worker's (the real worker's fixture is active)."""
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")
    yield "inprocess"
    monkeypatch.delenv("VARNU_OFFICE_BACKEND")
    yield "worker"


def _refused(road, call):
    """The message of the error the road raises: a package error in process, the worker's error
    through the worker, the same text on both."""
    with pytest.raises(OfficePackageError if road == "inprocess" else OfficeWorkerError) as raised:
        call()
    return str(raised.value)


def test_computed_field_results_are_no_text_and_stay_in_place(road, tmp_path):
    source = tmp_path / "fields.docx"
    source.write_bytes(FIELDS)
    document = import_docx(source, "en", "de", progress=False)
    assert {unit_id: unit.source for unit_id, unit in document.data.items()} == FIELD_UNITS
    assert [(i, u.source) for i, u in stream_docx(source, "en").items] == list(FIELD_UNITS.items())
    for unit_id, unit in document.data.items():
        unit.target = FIELD_TRANSLATIONS[unit_id]
    from varnu.exporters import export_docx

    output = tmp_path / ("out-%s.docx" % road)
    assert export_docx(document, output, source).units_written == 4
    with zipfile.ZipFile(output) as z:
        written = z.read("word/document.xml").decode()
    # Each field result is where it was, once.
    for result in ("1", "2", "29 December 2026", "7", "4", "3"):
        assert written.count(">%s</w:t>" % result) == 1, result
    assert re.findall(r"<w:t[^>]*>([^<]*)</w:t>", written) == [
        "Seite  von ", "1", "2", "29 December 2026", " ist das Datum", "Siehe die Seite.", "7",
        "Abschnitt , Abbildung ", "4", "3"]


def test_both_roads_write_the_same_package_with_fields(real_worker, monkeypatch, tmp_path):
    from varnu.exporters import export_docx

    source = tmp_path / "fields.docx"
    source.write_bytes(FIELDS)
    outputs = []
    for road in _each_road(monkeypatch):
        document = import_docx(source, "en", "de", progress=False)
        for unit_id, unit in document.data.items():
            unit.target = FIELD_TRANSLATIONS[unit_id]
        outputs.append(tmp_path / ("%s.docx" % road))
        export_docx(document, outputs[-1], source)
    assert outputs[0].read_bytes() == outputs[1].read_bytes()


@pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice is not installed")
def test_a_suite_that_recomputes_the_fields_shows_each_value_once(tmp_path, monkeypatch):
    from varnu.exporters import export_docx

    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")
    source = tmp_path / "fields.docx"
    source.write_bytes(docx("<w:p>%s</w:p>" % (text_run("Page ") + field("PAGE", "1") + text_run(" of ")
                                                 + field("NUMPAGES", "1"))))
    document = import_docx(source, "en", "de", progress=False)
    for unit in document.data.values():
        unit.target = unit.source.replace("Page", "Seite").replace("of", "von")
    output = tmp_path / "translated.docx"
    export_docx(document, output, source)
    subprocess.run(["soffice", "-env:UserInstallation=file://%s" % (tmp_path / "profile"), "--headless",
                    "--convert-to", "txt:Text", "--outdir", str(tmp_path), str(output)], check=True,
                   capture_output=True, timeout=180)
    rendered = (tmp_path / "translated.txt").read_text(encoding="utf-8-sig").strip()
    # One page: the two recomputed values, and no number frozen into the translation.
    assert "Seite" in rendered and re.sub(r"\D", "", rendered) == "11", rendered


@pytest.mark.parametrize("make, part", [
    (lambda prolog: docx("<w:p>%s</w:p>" % text_run("by &co; &amp; sons"), prolog), "word/document.xml"),
    (lambda prolog: pptx(["<a:r><a:t>by &co; &amp; sons</a:t></a:r>"], prolog), "ppt/slides/slide1.xml"),
])
@pytest.mark.parametrize("prolog", ['<!DOCTYPE x [<!ENTITY co "and company">]>', '<!DOCTYPE x SYSTEM "x.dtd">'],
                         ids=["internal entity", "external subset"])
def test_text_after_an_entity_reference_is_never_skipped(road, tmp_path, make, part, prolog):
    source = tmp_path / ("entity." + part.split("/")[0].replace("word", "docx").replace("ppt", "pptx"))
    source.write_bytes(make(prolog))
    read = import_docx if source.suffix == ".docx" else import_pptx
    assert _refused(road, lambda: read(source, "en", progress=False)) == "Malformed XML in Office part " + part


@pytest.mark.parametrize("target", ["/../../evil.xml", "/ppt/../../evil.xml", "../../evil.xml"])
def test_a_relationship_target_that_climbs_out_is_refused_absolute_or_relative(road, tmp_path, target):
    source = tmp_path / "climb.pptx"
    source.write_bytes(pptx([], slide_target=target))
    assert _refused(road, lambda: import_pptx(source, "en", progress=False)) == \
        "Relationship target escapes package: " + target


def test_an_absolute_relationship_target_is_read(road, tmp_path):
    source = tmp_path / "absolute.pptx"
    source.write_bytes(pptx(["<a:r><a:t>Hello</a:t></a:r>"], slide_target="/ppt/slides/slide1.xml"))
    assert [u.source for u in import_pptx(source, "en", progress=False).data.values()] == ["Hello"]


@pytest.mark.parametrize("ratio", [math.nan, math.inf, -math.inf, 0.0, -1.0])
def test_a_compression_ratio_that_is_no_positive_finite_number_is_refused(road, tmp_path, ratio):
    source = tmp_path / "bomb.docx"
    source.write_bytes(docx("<w:p>%s</w:p>" % text_run("a" * 200000)))
    options = OfficeImportOptions(max_compression_ratio=ratio)
    assert _refused(road, lambda: import_docx(source, "en", options=options, progress=False)) == \
        "max_compression_ratio must be a positive finite number"
    from varnu.exporters import export_docx

    document = import_docx(source, "en", "de", options=OfficeImportOptions(max_compression_ratio=1e6),
                           progress=False)
    export_options = OfficeExportOptions(max_compression_ratio=ratio)
    message = _refused(road, lambda: export_docx(document, tmp_path / "out.docx", source, options=export_options))
    assert message == "max_compression_ratio must be a positive finite number"


def test_neither_the_interface_nor_a_derived_class_makes_a_backend():
    from varnu.office.protocols import OfficeBackendProtocol

    class Derived(OfficeBackendProtocol):
        def __init__(self):
            self.made = True

    for cls in (OfficeBackendProtocol, Derived):
        with pytest.raises(TypeError, match="cannot be instantiated"):
            cls()


# --- the worker spoken to in raw frames ---------------------------------------------------

def _conversation(real_worker, *frames, raw=b"", timeout=20):
    """The worker's answer frames to HELLO, `frames` and the bytes `raw`, and its exit status."""
    data = encode_frame(worker._hello_frame(REQUEST)) + b"".join(encode_frame(f) for f in frames) + raw
    done = subprocess.run([str(real_worker)], input=data, capture_output=True, timeout=timeout)
    answers, rest = [], done.stdout
    while len(rest) >= 32:
        length = struct.unpack(">I", rest[28:32])[0]
        answers.append(decode_frame(rest[:32 + length]))
        rest = rest[32 + length:]
    return done.returncode, answers[1:]


def _extract_request(source, **options):
    payload = worker._options_payload(OfficeImportOptions())
    payload.update(options)
    return ProtocolFrame(FrameType.EXTRACT_REQUEST, REQUEST, {"required": {
        "format": "docx", "source_path": str(source), "source_locale": "en", "target_locale": None,
        "options": payload}})


def _reinsert_frames(source, output, **options):
    payload = worker._options_payload(OfficeExportOptions())
    payload.update(options)
    return (ProtocolFrame(FrameType.REINSERT_REQUEST, REQUEST, {"required": {
        "format": "docx", "source_path": str(source), "output_path": str(output), "target_locale": "de",
        "options": payload}}),
        ProtocolFrame(FrameType.TRANSLATION_UNIT, REQUEST, {"required": {
            "unit_id": "docx:body:p/0", "source": "Hello", "target": "Hallo"}}),
        ProtocolFrame(FrameType.TRANSLATION_END, REQUEST, {"required": {}}))


def _error(answers):
    assert [a.frame_type for a in answers][-1] == FrameType.ERROR, answers
    return answers[-1].payload["required"]["message"]


@pytest.mark.parametrize("source", ["/dev/zero", "fifo"])
def test_the_worker_refuses_a_source_that_is_no_regular_file(real_worker, tmp_path, source):
    if source == "fifo":
        source = tmp_path / "pipe.docx"
        os.mkfifo(source)
    for request in ((_extract_request(source),), _reinsert_frames(source, tmp_path / "out.docx")):
        returncode, answers = _conversation(real_worker, *request)
        assert returncode == 0
        assert _error(answers) == "Office source is not a regular file: %s" % source
    assert not (tmp_path / "out.docx").exists()


def test_the_worker_holds_its_own_reads_to_max_compressed_bytes(real_worker, tmp_path):
    source = tmp_path / "in.docx"
    source.write_bytes(docx("<w:p>%s</w:p>" % text_run("Hello")))
    limit = source.stat().st_size - 1
    for request in ((_extract_request(source, max_compressed_bytes=limit),),
                    _reinsert_frames(source, tmp_path / "out.docx", max_compressed_bytes=limit)):
        returncode, answers = _conversation(real_worker, *request)
        assert returncode == 0 and _error(answers) == "Office source exceeds max_compressed_bytes"


@pytest.mark.parametrize("ratio", [b"NaN", b"Infinity", b"0", b"-5"])
def test_the_worker_refuses_a_ratio_that_switches_its_check_off_in_a_raw_request(real_worker, tmp_path, ratio):
    source = tmp_path / "bomb.docx"
    source.write_bytes(docx("<w:p>%s</w:p>" % text_run("a" * 200000)))
    body = encode_frame(_extract_request(source, max_compression_ratio=12345.5))[32:].replace(b"12345.5", ratio)
    header = encode_frame(ProtocolFrame(FrameType.EXTRACT_REQUEST, REQUEST, {}))[:28] + struct.pack(">I", len(body))
    returncode, answers = _conversation(real_worker, raw=header + body)
    assert returncode == 0 and _error(answers) == "max_compression_ratio must be a positive finite number"


@pytest.mark.parametrize("broken", ["not a package", "bad translation"])
def test_a_failed_reinsertion_leaves_what_stood_at_the_output(real_worker, tmp_path, broken):
    source = tmp_path / "in.docx"
    source.write_bytes(b"not a zip" if broken == "not a package" else docx("<w:p>%s</w:p>" % text_run("Hello")))
    output = tmp_path / "out.docx"
    output.write_bytes(b"the caller's own file")
    frames = list(_reinsert_frames(source, output))
    if broken == "bad translation":
        frames[1] = ProtocolFrame(FrameType.TRANSLATION_UNIT, REQUEST, {"required": {
            "unit_id": "docx:body:p/0", "source": "Hello", "target": "bad \x01"}})
    returncode, answers = _conversation(real_worker, *frames)
    assert returncode == 0 and answers[-1].frame_type == FrameType.ERROR
    assert output.read_bytes() == b"the caller's own file"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.docx", "out.docx"]


# --- member names read with their stored length -----------------------------------------------

def _with_nul_name(data, placeholder=b"AxAA"):
    """The package with the member name that holds `placeholder` stored with a NUL in its place,
    in both of its headers."""
    assert data.count(placeholder) == 2
    return data.replace(placeholder, b"A\0AA")


def test_a_member_name_that_holds_a_nul_is_refused_as_unsafe(road, tmp_path):
    docx_path, pptx_path = tmp_path / "nul.docx", tmp_path / "nul.pptx"
    with zipfile.ZipFile(io.BytesIO(docx("<w:p>%s</w:p>" % text_run("Hello")))) as z:
        members = {name: z.read(name) for name in z.namelist()}
    docx_path.write_bytes(_with_nul_name(zipped(dict(members, **{"word/AxAA.xml": "<a/>"}))))
    with zipfile.ZipFile(io.BytesIO(pptx([]))) as z:
        members = {name: z.read(name) for name in z.namelist()}
    pptx_path.write_bytes(_with_nul_name(zipped(dict(members, **{"ppt/AxAA.xml": "<a/>"}))))
    assert _refused(road, lambda: import_docx(docx_path, "en", progress=False)) == \
        "Unsafe Office ZIP entry name: 'word/A\\x00AA.xml'"
    assert _refused(road, lambda: import_pptx(pptx_path, "en", progress=False)) == \
        "Unsafe Office ZIP entry name: 'ppt/A\\x00AA.xml'"


def test_workbooks_and_layouts_refuse_a_member_name_that_holds_a_nul(tmp_path):
    import openpyxl
    import varnu.parse

    book = tmp_path / "plain.xlsx"
    workbook = openpyxl.Workbook()
    workbook.active.append(["key", "source"])
    workbook.active.append(["a", "Hello"])
    workbook.save(book)
    with zipfile.ZipFile(book) as z:
        members = {name: z.read(name) for name in z.namelist()}
    xlsx_path = tmp_path / "nul.xlsx"
    xlsx_path.write_bytes(_with_nul_name(zipped(dict(members, **{"xl/AxAA.xml": "<a/>"}))))
    idml_path = tmp_path / "nul.idml"
    idml_path.write_bytes(_with_nul_name(zipped({
        "mimetype": "application/vnd.adobe.indesign-idml-package", "Stories/Story_AxAA.xml": "<a/>"})))
    for read, path, label in ((varnu.parse.xlsx, xlsx_path, "XLSX"), (varnu.parse.idml, idml_path, "IDML")):
        with pytest.raises(ValueError, match=r"^unsafe %s ZIP entry: '.*A\\x00AA\.xml'$" % label):
            read(str(path), progress=False)


def test_both_roads_hand_out_the_same_units_before_a_malformed_later_part(real_worker, monkeypatch, tmp_path):
    source = tmp_path / "later.docx"
    with zipfile.ZipFile(io.BytesIO(docx("<w:p>%s</w:p><w:p>%s</w:p>" % (text_run("one"), text_run("two"))))) as z:
        members = {name: z.read(name) for name in z.namelist()}
    source.write_bytes(zipped(dict(members, **{"word/footer1.xml": "<w:ftr"})))
    seen = {}
    for road in _each_road(monkeypatch):
        units = []
        with pytest.raises((OfficePackageError, OfficeWorkerError),
                           match="^Malformed XML in Office part word/footer1.xml$"):
            for unit_id, unit in stream_docx(source, "en").items:
                units.append((unit_id, unit.source, unit.previous_context, unit.next_context))
        seen[road] = units
    assert [u[:2] for u in seen["inprocess"]] == [("docx:body:p/0", "one"), ("docx:body:p/1", "two")]
    assert seen["worker"] == seen["inprocess"]


@pytest.mark.parametrize("name", ["../\u061cmark.xml", "../tag\U000e0001.xml", "../\U000e0080x.xml",
                                  "../\U0010fffd\n.xml"], ids=["arabic mark", "language tag", "unassigned",
                                                               "private use"])
def test_an_unsafe_name_is_quoted_by_one_rule_on_both_roads(real_worker, monkeypatch, tmp_path, name):
    source = tmp_path / "quoted.docx"
    source.write_bytes(zipped({"[Content_Types].xml": DOCX_TYPES, name: "x"}))
    messages = []
    for road in _each_road(monkeypatch):
        messages.append(_refused(road, lambda: import_docx(source, "en", progress=False)))
    assert messages == ["Unsafe Office ZIP entry name: " + repr(name)] * 2


def _bad_checksum(data, member=b"word/document.xml"):
    """The package with one byte of `member`'s stored data changed, so that its checksum fails."""
    data = bytearray(data)
    header = data.find(b"PK\x03\x04" + data[4:4])  # the first local header
    while header >= 0:
        name_length, extra_length = struct.unpack("<HH", data[header + 26:header + 30])
        start = header + 30 + name_length + extra_length
        if data[header + 30:header + 30 + name_length] == member:
            size = struct.unpack("<I", data[header + 18:header + 22])[0]
            data[start + size // 2] ^= 0x01
            return bytes(data)
        header = data.find(b"PK\x03\x04", start)
    raise AssertionError("no such member")


def _stored_docx():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("[Content_Types].xml", DOCX_TYPES)
        z.writestr("word/document.xml", '<w:document xmlns:w="%s"><w:body><w:p>%s</w:p></w:body></w:document>'
                   % (W, text_run("Hello")))
    return out.getvalue()


@pytest.mark.parametrize("as_bytes", [False, True], ids=["path", "bytes"])
def test_a_broken_archive_is_a_package_error_naming_the_callers_package(road, tmp_path, as_bytes):
    from varnu.exporters import export_docx

    cases = [(b"not a zip archive at all", "Office package is not a readable ZIP archive: %s (Not a zip archive)"),
             (_bad_checksum(_stored_docx()),
              "Office package member cannot be read: word/document.xml in %s (cannot read ZIP member: CRC error)")]
    for data, message in cases:
        path = tmp_path / "broken.docx"
        path.write_bytes(data)
        source = data if as_bytes else path
        expected = message % ("the given bytes" if as_bytes else path)
        for call in (lambda: import_docx(source, "en", progress=False),
                     lambda: list(stream_docx(source, "en").items)):
            with pytest.raises(OfficePackageError) as raised:
                call()
            assert str(raised.value) == expected
            assert type(raised.value).__module__ == "varnu.office.errors"


def _understated(data, member):
    """The package with `member`'s declared uncompressed size cut by half in both headers."""
    data = bytearray(data)
    for signature, size_at, name_at in ((b"PK\x03\x04", 22, 30), (b"PK\x01\x02", 24, 46)):
        at = data.find(signature)
        while at >= 0:
            if data[at + name_at:at + name_at + len(member)] == member:
                size = struct.unpack("<I", data[at + size_at:at + size_at + 4])[0]
                data[at + size_at:at + size_at + 4] = struct.pack("<I", size // 2)
            at = data.find(signature, at + 4)
    return bytes(data)


def test_workbooks_and_layouts_report_a_broken_archive_as_a_value_error_naming_the_file(tmp_path):
    import varnu.parse

    story = ('<idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"><Story>'
             '<ParagraphStyleRange><CharacterStyleRange><Content>%s</Content></CharacterStyleRange>'
             '</ParagraphStyleRange></Story></idPkg:Story>' % ("word " * 50))
    overrun = tmp_path / "overrun.idml"
    overrun.write_bytes(_understated(zipped({"mimetype": "application/vnd.adobe.indesign-idml-package",
                                             "Stories/Story_u1.xml": story}), b"Stories/Story_u1.xml"))
    with pytest.raises(ValueError) as raised:
        varnu.parse.idml(str(overrun), progress=False)
    assert str(raised.value) == "IDML Story exceeds its decompression limit: Stories/Story_u1.xml"
    assert type(raised.value) is ValueError
    for read, label in ((varnu.parse.xlsx, "XLSX"), (varnu.parse.idml, "IDML")):
        path = tmp_path / ("broken." + label.lower())
        path.write_bytes(b"PK\x03\x04 not an archive")
        for progress in (False, True):
            with pytest.raises(ValueError) as raised:
                read(str(path), progress=progress)
            assert str(raised.value) == "%s package is not a readable ZIP archive: %s (Not a zip archive)" % (
                label, path)
            assert type(raised.value) is ValueError
