"""The XLSX exporter: workbooks read back by openpyxl, LibreOffice and varnu's own reader; the
header row; the header-only workbook byte by byte; the sheet's limits; clean-up and cancellation."""

import asyncio
import csv
import inspect
import os
import shutil
import subprocess
import zipfile

import pytest

from varnu.data.structure import BaseStructure, Comment, Data, StreamingStructure, TranslationStatus
from varnu.exporters import xlsx as exporter
from varnu.exporters.xlsx import _export_xlsx, export_xlsx, export_xlsx_async
from varnu.importers import import_xlsx
from varnu.io.atomic import AsyncExportCancelled

from endless_export import cancel_endless_export

openpyxl = pytest.importorskip("openpyxl")

TEXTS = [
    "plain", "comma, here", 'quote " & <angle>', "line\nfeed", "carriage\rreturn", "crlf\r\nend",
    " leading and trailing ", "tab\there", "ünïcödé 😀 中文", "&lt; already escaped", "\x7f\x85 C1",
]
NAMES = ["id", "source", "target", "status", "comment"]


def whole(units, **header):
    header.setdefault("target_locale", "de")
    return BaseStructure(source_locale="en", data=dict(units), **header)


def sample_units():
    return [
        (f"u{i}", Data(source=text, target=TEXTS[-1 - i], status=list(TranslationStatus)[i % 7],
                       comments=[Comment(context=text)]))
        for i, text in enumerate(TEXTS)
    ]


def expected_rows(units, header=True):
    rows = [NAMES] if header else []
    for unit_id, unit in units:
        status = "" if unit.status is TranslationStatus.UNKNOWN else unit.status.value
        rows.append([unit_id, unit.source, unit.target or "", status, unit.comments[0].context if unit.comments else ""])
    return rows


def openpyxl_rows(path):
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["Sheet1"]
    return [["" if c is None else c for c in row] for row in book["Sheet1"].iter_rows(values_only=True)]


@pytest.mark.parametrize("header", [True, False])
def test_openpyxl_reads_the_records_in_order(tmp_path, header):
    units = sample_units()
    target = tmp_path / "out.xlsx"
    export_xlsx(whole(units), target, write_header=header)
    assert openpyxl_rows(target) == expected_rows(units, header)


def test_varnu_reads_back_the_units(tmp_path):
    units = sample_units()
    target = tmp_path / "out.xlsx"
    export_xlsx(whole(units), target)
    back = import_xlsx(str(target), "en", "de", progress=False)
    assert list(back.data) == [k for k, _ in units]
    for unit_id, unit in units:
        assert (back.data[unit_id].source, back.data[unit_id].target) == (unit.source, unit.target)
        assert back.data[unit_id].status == unit.status


@pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice (soffice) is not installed")
def test_libreoffice_converts_the_workbook_to_the_same_cells(tmp_path):
    units = sample_units()
    target = tmp_path / "out.xlsx"
    export_xlsx(whole(units), target)
    subprocess.run(
        ["soffice", "--headless", "--norestore", f"-env:UserInstallation=file://{tmp_path}/profile",
         "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir", str(tmp_path / "csv"), str(target)],
        check=True, capture_output=True, timeout=240,
    )
    with open(tmp_path / "csv" / "out.csv", newline="", encoding="utf-8") as stream:
        rows = list(csv.reader(stream))

    # LibreOffice stores a CRLF line break inside a cell as LF (a lone CR it keeps).
    def lf(text):
        return text.replace("\r\n", "\n")

    assert rows == [[lf(cell) for cell in row] for row in expected_rows(units)]


def sheet_xml(path):
    with zipfile.ZipFile(path) as archive:
        return archive.read("xl/worksheets/sheet1.xml").decode("utf-8")


DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
SHEET_START = DECLARATION + '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'


@pytest.mark.parametrize(
    "header, column_order, row",
    [
        (False, (), '<row r="1"></row>'),
        (True, (), '<row r="1">' + "".join(
            f'<c r="{c}1" t="inlineStr"><is><t>{n}</t></is></c>' for c, n in zip("ABCDE", NAMES)) + "</row>"),
        (True, ("a&b", "<x>", '"q"', "cr\r"), '<row r="1"><c r="A1" t="inlineStr"><is><t>a&amp;b</t></is></c>'
         '<c r="B1" t="inlineStr"><is><t>&lt;x&gt;</t></is></c><c r="C1" t="inlineStr"><is><t>"q"</t></is></c>'
         '<c r="D1" t="inlineStr"><is><t>cr&#13;</t></is></c></row>'),
    ],
)
def test_header_only_workbook_byte_by_byte(tmp_path, header, column_order, row):
    target = tmp_path / "out.xlsx"
    export_xlsx(whole([]), target, write_header=header, column_order=column_order)
    assert sheet_xml(target) == SHEET_START + row + "</sheetData></worksheet>"
    with zipfile.ZipFile(target) as archive:
        members = archive.infolist()
    assert [m.filename for m in members] == [
        "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml"]
    assert {m.compress_type for m in members} == {zipfile.ZIP_DEFLATED}
    assert openpyxl.load_workbook(target).sheetnames == ["Sheet1"]


@pytest.mark.parametrize(
    "column, row, value, markup",
    [
        ("A", 1, "id", '<c r="A1" t="inlineStr"><is><t>id</t></is></c>'),
        ("AD", 1, 'a<b & "c" \'d\'', '<c r="AD1" t="inlineStr"><is><t>a&lt;b &amp; "c" \'d\'</t></is></c>'),
        ("B", 12, "&lt;", '<c r="B12" t="inlineStr"><is><t>&amp;lt;</t></is></c>'),
        ("C", 1, " cr\r ", '<c r="C1" t="inlineStr"><is><t> cr&#13; </t></is></c>'),
        ("D", 1, "", '<c r="D1" t="inlineStr"><is><t></t></is></c>'),
    ],
)
def test_inline_string_cell(column, row, value, markup):
    assert exporter._inline_string_cell(column, row, value) == markup


def test_inline_string_cell_refusals():
    with pytest.raises(ValueError, match=r"U\+0001 .* in header 'a\\x01'"):
        exporter._inline_string_cell("A", 1, "a\x01")
    for arguments, expected in ((("A", "1", "v"), "int"), ((1, 1, "v"), "str"), (("A", 1, None), "str")):
        with pytest.raises(TypeError, match="^%s object expected" % expected):
            exporter._inline_string_cell(*arguments)


def test_thirty_header_cells_run_from_a_to_ad(tmp_path):
    names = tuple(f"h{i}" for i in range(30))
    target = tmp_path / "out.xlsx"
    export_xlsx(whole([]), target, column_order=names)
    refs = [part.split('"')[1] for part in sheet_xml(target).split("<c r=")[1:]]
    assert refs == [c + "1" for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ"] + ["AA1", "AB1", "AC1", "AD1"]


def test_header_row_with_units_follows_write_header(tmp_path):
    target = tmp_path / "out.xlsx"
    export_xlsx(whole([("a", Data("x"))]), target, write_header=False)
    assert sheet_xml(target).startswith(SHEET_START + '<row r="1"><c r="A1" t="inlineStr"><is><t>a</t>')
    export_xlsx(whole([("a", Data("x"))]), target)
    assert openpyxl_rows(target)[0] == NAMES


def keeps_target(tmp_path, target, call):
    target.write_bytes(b"before")
    call()
    assert target.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == [target.name]


@pytest.mark.parametrize(
    "units, options, match",
    [
        ([("u1", Data("x" * 32768))], {}, r"unit 'u1', column 'source'.*32768 characters.*32767"),
        ([("u1", Data("😀" * 16384))], {}, r"32768 characters"),
        ([("u1", Data("bell\x07"))], {}, r"U\+0007.*unit 'u1', column 'source'"),
        ([("u1", Data("ok", target="nul\x00"))], {}, r"U\+0000.*unit 'u1', column 'target'"),
        ([("u1", Data("\ufffe"))], {}, r"U\+FFFE"),
        ([("u1", Data("ok", target="lone \ud800"))], {}, r"U\+D800.*unit 'u1', column 'target'"),
        ([("u\udfff", Data("ok"))], {}, r"U\+DFFF.*unit 'u\\udfff', column 'id'"),
        ([("u1", Data("x"))], dict(column_order=("bad\x1b",)), r"U\+001B.*header 'bad\\x1b'"),
        ([], dict(column_order=("bad\x1b",)), r"U\+001B.*header"),
        ([("u1", Data("x"))], dict(column_order=tuple(f"c{i}" for i in range(16385))), r"16384 columns.*16385"),
        ([], dict(column_order=tuple(f"c{i}" for i in range(16385))), r"16384 columns"),
    ],
)
def test_what_a_sheet_cannot_hold_is_refused_and_the_target_kept(tmp_path, units, options, match):
    target = tmp_path / "out.xlsx"

    def call():
        with pytest.raises(ValueError, match=match):
            export_xlsx(whole(units), target, **options)

    keeps_target(tmp_path, target, call)


def test_cells_at_the_limits_are_written(tmp_path):
    target = tmp_path / "out.xlsx"
    longest = "x" * 32767
    export_xlsx(whole([("u1", Data(longest, target="\t\n\r"))]), target,
                column_order=tuple(f"c{i}" for i in range(16383)) + ("source",))
    row = list(openpyxl.load_workbook(target, read_only=True)["Sheet1"].iter_rows(min_row=2, values_only=True))[0]
    assert row[-1] == longest


ROW_LIMIT_SCRIPT = """
import sys
from varnu.data.structure import Data, StreamingStructure
from varnu.exporters.xlsx import export_xlsx
units = ((f"u{i}", Data("")) for i in range(1, 1048577))
try:
    export_xlsx(StreamingStructure(source_locale="en", target_locale=None, items=units), sys.argv[1],
                column_order=("source",))
except ValueError as error:
    print(error)
"""


def test_the_row_after_the_last_sheet_row_is_refused(tmp_path):
    # A million rows: run apart so that a failure cannot take the test session's memory with it.
    target = tmp_path / "out.xlsx"
    target.write_bytes(b"before")
    done = subprocess.run([os.sys.executable, "-c", ROW_LIMIT_SCRIPT, str(target)], capture_output=True,
                          text=True, timeout=600, env={**os.environ, "PYTHONPATH": os.pathsep.join(os.sys.path)})
    assert "at most 1048576 rows; unit 'u1048576' would be row 1048577" in done.stdout, done.stderr
    assert target.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.xlsx"]


class Flag:
    def __init__(self, value=False):
        self.value = value

    def is_set(self):
        return self.value


OPTIONS = dict(header_style="generic", write_header=True, source_column_name="", target_column_name="",
               include_id=True, include_status=True, include_comment=True, include_target=True,
               column_order=(), resolve_placeholders=True)


def streaming(units, closed):
    def items():
        try:
            yield from units
        finally:
            closed.append(True)
    return StreamingStructure(source_locale="en", target_locale="de", items=items())


@pytest.mark.parametrize("units", [[], [("a", Data("a")), ("b", Data("b"))]])
def test_a_set_event_keeps_the_target(tmp_path, units):
    target = tmp_path / "out.xlsx"
    closed = []

    def call():
        with pytest.raises(AsyncExportCancelled):
            _export_xlsx(streaming(units, closed), target, cancellation=Flag(True), **OPTIONS)

    keeps_target(tmp_path, target, call)
    assert closed == [True]


@pytest.mark.parametrize("failing_at", [0, 2])
def test_a_failing_record_removes_the_temporary_file_and_closes_the_source(tmp_path, failing_at):
    units = [("a", Data("a")), ("b", Data("b")), ("c", Data("c"))]
    units[failing_at] = ("bad", Data("x", comments=[Comment("c")]))
    units[failing_at][1].comments.append("not a comment")
    closed = []
    target = tmp_path / "out.xlsx"

    def call():
        with pytest.raises(TypeError, match="varnu.data.structure.Comment"):
            export_xlsx(streaming(units, closed), target)

    keeps_target(tmp_path, target, call)
    assert closed == [True]


@pytest.mark.parametrize("error", [AsyncExportCancelled(), KeyError("drawn")])
def test_an_exception_drawn_from_the_records_passes_through_the_writer(tmp_path, error):
    drawn = []

    def records():
        for i in range(3):
            drawn.append(i)
            yield f"u{i}", ("x", "y")
        raise error

    path = tmp_path / "book.xlsx"
    with pytest.raises(type(error)) as caught:
        exporter.Workbook(str(path), autofit=False).sheet("Sheet1", records()).save()
    assert caught.value is error
    assert drawn == [0, 1, 2]
    # Without the error the same call writes the rows, the columns named by their letters.
    exporter.Workbook(str(path), autofit=False).sheet("Sheet1", iter([("u", ("x", "y"))])).save()
    assert openpyxl_rows(path) == [["x", "y"]]


def test_argument_types_and_async_twin(tmp_path):
    with pytest.raises(TypeError, match="bool object expected; got int"):
        export_xlsx_async(whole([]), tmp_path / "x.xlsx", write_header=1)
    with pytest.raises(TypeError, match="tuple object expected; got list"):
        export_xlsx(whole([]), tmp_path / "x.xlsx", column_order=["id"])
    assert list(tmp_path.iterdir()) == []
    assert inspect.iscoroutinefunction(export_xlsx_async)
    target = tmp_path / "sub" / "out.xlsx"
    asyncio.run(export_xlsx_async(whole([("a", Data("x"))]), target))
    assert openpyxl_rows(target)[1][:2] == ["a", "x"]


def test_cancelling_the_async_twin_keeps_the_target(tmp_path):
    target = tmp_path / "out.xlsx"
    keeps_target(tmp_path, target, lambda: cancel_endless_export(export_xlsx_async, target))
