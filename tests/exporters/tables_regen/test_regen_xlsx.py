"""XLSX regeneration: workbooks written by openpyxl (and converted by LibreOffice for shared
strings) opened again by openpyxl, LibreOffice and varnu's reader with only the target cells
changed; members, order, records and the archive comment kept; row numbering with gaps as the
reader numbers them; inline-string cells; the package, worksheet and cell checks; cancellation."""

import asyncio
import csv
import glob
import os
import shutil
import subprocess
import tempfile
import threading
import warnings
import zipfile

import pytest

from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.exporters._regen_tables import (
    _column_reference,
    _regen_xlsx,
    _validate_cell_text,
    regen_xlsx,
    regen_xlsx_async,
)
from varnu.importers import import_xlsx
from varnu.io.atomic import AsyncExportCancelled

from table_sources import sourced

openpyxl = pytest.importorskip("openpyxl")

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_NS = "http://schemas.openxmlformats.org/package/2006/relationships"


def doc(units, target_locale="de"):
    return BaseStructure(source_locale="en", target_locale=target_locale, data=dict(units))


def cells(path, sheet=None):
    book = openpyxl.load_workbook(path)
    ws = book[sheet] if sheet else book.worksheets[0]
    return {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}


def real_workbook(path):
    """Strings, numbers, a formula, a style, a gap in the rows and a second sheet."""
    book = openpyxl.Workbook()
    ws = book.active
    ws.title = "Texts"
    ws.append(["id", "source", "target", "note"])
    ws.append(["greet", "Hello", None, "plain"])
    ws.append(["count", "{0} files", "old", 3.5])
    ws["A5"], ws["B5"], ws["C5"], ws["D5"] = "sum", "Total", "=1+2", 42
    ws["C5"].font = openpyxl.styles.Font(bold=True)
    ws["A7"], ws["B7"] = "late", "After a gap"
    other = book.create_sheet("Other")
    other["A1"], other["B2"] = "untouched", 7
    book.save(path)
    return path


NEW = {"greet": "Hallo", "count": "{0} Dateien", "sum": "Summe", "late": " Nach der Lücke\t"}


def test_openpyxl_sees_only_the_target_cells_changed_and_varnu_reads_them_back(tmp_path):
    original = real_workbook(tmp_path / "in.xlsx")
    read = import_xlsx(str(original), "en", "de", progress=False)
    units = {key: Data(source=unit.source, target=NEW[key], tags=unit.tags) for key, unit in read.data.items()}
    out = tmp_path / "out.xlsx"
    regen_xlsx(doc(units.items()), original, out)

    before, after = cells(original), cells(out)
    targets = {"C2": "greet", "C3": "count", "C5": "sum", "C7": "late"}
    assert set(after) == set(before) | set(targets)
    for ref, value in before.items():
        assert after[ref] == (NEW[targets[ref]] if ref in targets else value), ref
    assert cells(out, "Other") == cells(original, "Other")
    book = openpyxl.load_workbook(out)
    assert book["Texts"]["C5"].font.bold  # the style survives on the rewritten cell
    back = import_xlsx(str(out), "en", "de", progress=False)
    assert {k: u.target for k, u in back.data.items()} == NEW

    with zipfile.ZipFile(original) as a, zipfile.ZipFile(out) as b:
        assert [i.filename for i in a.infolist()] == [i.filename for i in b.infolist()]
        assert a.comment == b.comment
        sheet = "xl/worksheets/sheet1.xml"
        for info in a.infolist():
            if info.filename != sheet:
                assert a.read(info) == b.read(info.filename), info.filename
                assert b.getinfo(info.filename).date_time == info.date_time
        xml = b.read(sheet).decode("utf-8")
        assert '<t xml:space="preserve"> Nach der Lücke\t</t>' in xml
        assert "<f>" not in xml  # the formula in the target cell is gone with its value


def gap_workbook(path):
    """Rows 1, 2, 4 and 7 without an id column, as spreadsheet programs leave empty rows out."""
    book = openpyxl.Workbook()
    ws = book.active
    ws.append(["source", "target"])
    ws["A2"], ws["A4"], ws["A7"] = "two", "four", "seven"
    book.save(path)
    return path


def test_rows_after_a_gap_get_the_reader_s_ids(tmp_path):
    original = gap_workbook(tmp_path / "in.xlsx")
    read = import_xlsx(str(original), "en", "de", progress=False)
    assert list(read.data) == ["xlsx:0", "xlsx:2", "xlsx:5"]
    units = {key: Data(source=u.source, target=u.source.upper()) for key, u in read.data.items()}
    out = tmp_path / "out.xlsx"
    regen_xlsx(doc(units.items()), original, out)
    after = cells(out)
    assert (after["B2"], after["B4"], after["B7"]) == ("TWO", "FOUR", "SEVEN")
    assert {ref for ref in after if ref.startswith("B")} == {"B1", "B2", "B4", "B7"}


@pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice (soffice) is not installed")
def test_libreoffice_workbooks_with_shared_strings_round_trip(tmp_path):
    source = real_workbook(tmp_path / "made.xlsx")
    profile = f"-env:UserInstallation=file://{tmp_path}/profile"

    def soffice(target, infile, outdir):
        subprocess.run(["soffice", "--headless", "--norestore", profile, "--convert-to", target,
                        "--outdir", str(outdir), str(infile)], check=True, capture_output=True, timeout=240)

    soffice("xlsx", source, tmp_path / "lo")
    original = tmp_path / "lo" / "made.xlsx"
    with zipfile.ZipFile(original) as archive:
        assert "xl/sharedStrings.xml" in archive.namelist()
    read = import_xlsx(str(original), "en", "de", progress=False)
    units = {key: Data(source=u.source, target=NEW[key], tags=u.tags) for key, u in read.data.items()}
    out = tmp_path / "out.xlsx"
    regen_xlsx(doc(units.items()), original, out)
    assert {k: u.target for k, u in import_xlsx(str(out), "en", "de", progress=False).data.items()} == NEW
    soffice("csv:Text - txt - csv (StarCalc):44,34,76,1", out, tmp_path / "csv")
    with open(tmp_path / "csv" / "out.csv", newline="", encoding="utf-8") as stream:
        rows = list(csv.reader(stream))
    assert [row[2] for row in rows if row and row[0] in NEW] == [NEW[row[0]] for row in rows if row and row[0] in NEW]


# ---------------------------------------------------------------------------------------------
# Hand-made packages: every part small and exact.

WORKBOOK = (f'<workbook xmlns="{NS}" xmlns:r="{REL_NS}"><sheets>'
            '<sheet name="First" sheetId="1" r:id="rId1"/><sheet name="Second" sheetId="2" r:id="rId2"/>'
            "</sheets></workbook>")


def rels(first="worksheets/sheet1.xml", second="worksheets/sheet2.xml", extra=""):
    return (f'<Relationships xmlns="{PKG_NS}">'
            f'<Relationship Id="rId1" Type="{WS_TYPE}" Target="{first}"{extra}/>'
            f'<Relationship Id="rId2" Type="{WS_TYPE}" Target="{second}"/></Relationships>')


def sheet(rows, before="", after=""):
    return f'<?xml version="1.0"?>\n<worksheet xmlns="{NS}">{before}<sheetData>{rows}</sheetData>{after}</worksheet>'


CONTENT_TYPES = (
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    '<Override PartName="/xl/worksheets/sheet2.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    '<Override PartName="/xl/sharedStrings.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>'
)
ROOT_RELS = (
    f'<Relationships xmlns="{PKG_NS}"><Relationship Id="r1" '
    'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
    'Target="xl/workbook.xml"/></Relationships>'
)
WS_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet"

SHARED = (f'<sst xmlns="{NS}" count="4"><si><t>source</t></si><si><t>target</t></si>'
          '<si><r><t>rich </t></r><r><t>text</t></r></si><si><t>ab</t><rPh><t>cd</t></rPh></si></sst>')


def sheet_cells(path, member="xl/worksheets/sheet1.xml"):
    """{reference: text} of a hand-made package's worksheet, shared strings resolved."""
    from lxml import etree

    q = "{%s}" % NS
    with zipfile.ZipFile(path) as z:
        shared = []
        if "xl/sharedStrings.xml" in z.namelist():
            for si in etree.fromstring(z.read("xl/sharedStrings.xml")).iter(q + "si"):
                shared.append("".join(t.text or "" for t in si.iter(q + "t")))
        out = {}
        for c in etree.fromstring(z.read(member)).iter(q + "c"):
            kind = c.get("t")
            if kind == "inlineStr":
                out[c.get("r")] = "".join(t.text or "" for t in c.iter(q + "t"))
            elif c.find(q + "v") is not None:
                v = c.find(q + "v").text or ""
                out[c.get("r")] = shared[int(v)] if kind == "s" else v
        return out


def package(path, sheet1, *, shared=SHARED, relationships=None, workbook=WORKBOOK, comment=b"kept comment",
            extra=()):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.comment = comment
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", workbook)
        z.writestr("xl/_rels/workbook.xml.rels", relationships or rels())
        if shared is not None:
            z.writestr("xl/sharedStrings.xml", shared)
        z.writestr("xl/worksheets/sheet1.xml", sheet1)
        z.writestr("xl/worksheets/sheet2.xml", sheet('<row r="1"><c r="A1" t="inlineStr"><is><t>source</t></is></c>'
                                                     '<c r="B1" t="inlineStr"><is><t>target</t></is></c></row>'
                                                     '<row r="2"><c r="A2"><v>9</v></c></row>'))
        for name, data in extra:
            z.writestr(name, data)
    return path


HEADER = '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'


def sheet_xml(path, name="xl/worksheets/sheet1.xml"):
    with zipfile.ZipFile(path) as z:
        return z.read(name).decode("utf-8")


def body(xml):
    return xml[xml.index("<sheetData>") + len("<sheetData>"): xml.index("</sheetData>")]


@pytest.mark.parametrize(
    "rows, units, expected",
    [
        # A shared-string target cell becomes an inline string with its reference and style.
        ('<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2" s="3" t="s"><v>3</v></c></row>',
         {"xlsx:0": "neu"},
         '<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2" s="3" t="inlineStr"><is><t>neu</t></is></c></row>'),
        # A missing target cell is made in column order; a row without r gets references ending in 1.
        ('<row r="2" spans="1:4"><c r="A2"><v>1</v></c><c r="D2"><v>4</v></c></row><row><c><v>x</v></c></row>',
         {"xlsx:0": "b", "xlsx:1": "y"},
         '<row r="2" spans="1:4"><c r="A2"><v>1</v></c><c r="B2" t="inlineStr"><is><t>b</t></is></c>'
         '<c r="D2"><v>4</v></c></row><row><c><v>x</v></c><c r="B1" t="inlineStr"><is><t>y</t></is></c></row>'),
        # A formula with its cached value goes; an empty text and edge white space are written as they are.
        ('<row r="2"><c r="A2"><v>1</v></c><c r="B2"><f>1+1</f><v>2</v></c></row>'
         '<row r="3"><c r="A3"><v>1</v></c><c r="B3" t="inlineStr"><is><t>old</t></is></c></row>',
         {"xlsx:0": "", "xlsx:1": "\nx "},
         '<row r="2"><c r="A2"><v>1</v></c><c r="B2" t="inlineStr"><is><t></t></is></c></row>'
         '<row r="3"><c r="A3"><v>1</v></c><c r="B3" t="inlineStr"><is><t xml:space="preserve">\nx </t></is></c></row>'),
        # Markup, a control character and a literal escape-like text survive as SpreadsheetML carries them.
        ('<row r="2"><c r="A2"><v>1</v></c></row>', {"xlsx:0": "a<b>&\x01_x0041_"},
         '<row r="2"><c r="A2"><v>1</v></c><c r="B2" t="inlineStr"><is><t>a&lt;b&gt;&amp;_x0001__x005F_x0041_</t>'
         '</is></c></row>'),
        # Rows without a translation, comments and instructions between rows stay as they were.
        ('<!-- c --><row r="2" customHeight="1"><c r="A2"><v>1</v></c></row><?pi x?>', {"xlsx:9": "never"},
         '<!-- c --><row r="2" customHeight="1"><c r="A2"><v>1</v></c></row><?pi x?>'),
        # White space of any script at either edge is kept; a character that is none, even at an edge, is no reason.
        ('<row r="2"><c r="A2"><v>1</v></c></row><row r="3"><c r="A3"><v>1</v></c></row>',
         {"xlsx:0": "\u3000x\U0001F600", "xlsx:1": "\u200bx\u00e9"},
         '<row r="2"><c r="A2"><v>1</v></c><c r="B2" t="inlineStr"><is><t xml:space="preserve">\u3000x\U0001F600</t>'
         '</is></c></row><row r="3"><c r="A3"><v>1</v></c><c r="B3" t="inlineStr"><is><t>\u200bx\u00e9</t></is></c></row>'),
    ],
)
def test_worksheet_rows_rewritten(tmp_path, rows, units, expected):
    original = package(tmp_path / "in.xlsx", sheet(HEADER + rows))
    out = tmp_path / "out.xlsx"
    units = {k: Data(source="s", target=v) for k, v in units.items()}
    regen_xlsx(doc(sourced(original, units, import_xlsx)), original, out)
    assert body(sheet_xml(out)) == HEADER + expected
    assert sheet_cells(out)  # the output reads as a worksheet


def test_everything_outside_the_rows_is_carried_over(tmp_path):
    before = '<sheetPr><tabColor rgb="FF00FF00"/></sheetPr><dimension ref="A1:B2"/>'
    after = '<mergeCells count="1"><mergeCell ref="C1:D1"/></mergeCells><!-- tail -->'
    xml = sheet(HEADER + '<row r="2"><c r="A2" t="s"><v>2</v></c></row>', before, after)
    xml = xml.replace("<worksheet ", '<worksheet xmlns:x14ac="urn:x14ac" x14ac:dyDescent="0.25" ')
    original = package(tmp_path / "in.xlsx", xml)
    out = tmp_path / "out.xlsx"
    regen_xlsx(doc({"xlsx:0": Data(source="rich text", target="T")}.items()), original, out)
    got = sheet_xml(out)
    assert got.startswith('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>')
    assert before in got and after in got and 'x14ac:dyDescent="0.25"' in got
    assert sheet_cells(out) == {"A1": "source", "B1": "target", "A2": "rich text", "B2": "T"}
    with zipfile.ZipFile(original) as a, zipfile.ZipFile(out) as b:
        assert b.comment == b"kept comment"
        assert [i.filename for i in a.infolist()] == [i.filename for i in b.infolist()]


def test_shared_strings_rich_and_phonetic_runs_and_a_missing_table(tmp_path):
    # The id column reads shared strings: rich runs joined, phonetic text taken in.
    header = '<row r="1"><c r="A1" t="inlineStr"><is><t>id</t></is></c><c r="B1" t="s"><v>1</v></c></row>'
    rows = '<row r="2"><c r="A2" t="s"><v>2</v></c></row><row r="3"><c r="A3" t="s"><v> 3 </v></c></row>'
    original = package(tmp_path / "in.xlsx", sheet(header + rows))
    out = tmp_path / "out.xlsx"
    # The id cells are the only text of their rows, so they are the rows' sources too.
    regen_xlsx(doc({"rich text": Data(source="rich text", target="R"), "abcd": Data(source="abcd", target="P")}.items()),
               original, out)
    assert sheet_cells(out)["B2"] == "R" and sheet_cells(out)["B3"] == "P"
    # Without a table every shared-string cell reads as empty: the header is not recognised.
    bare = package(tmp_path / "bare.xlsx", sheet(HEADER + '<row r="2"><c r="A2"><v>1</v></c></row>'), shared=None)
    regen_xlsx(doc({"xlsx:1": Data(source="s", target="R")}.items()), bare, out)
    assert body(sheet_xml(out)).count("inlineStr") == 0


def test_a_worksheet_without_rows_is_copied_unchanged(tmp_path):
    xml = sheet("")
    original = package(tmp_path / "in.xlsx", xml)
    out = tmp_path / "out.xlsx"
    regen_xlsx(doc({"xlsx:0": Data(source="s", target="T")}.items()), original, out)
    assert sheet_xml(out) == xml


def test_sheet_choice_and_relationship_targets(tmp_path):
    out = tmp_path / "out.xlsx"
    units = doc({"xlsx:0": Data(source="9", target="T")}.items())
    original = package(tmp_path / "in.xlsx", sheet(HEADER))
    for options in ({"sheet_index": 1}, {"sheet_index": True}, {"sheet_name": "Second", "sheet_index": 7}):
        regen_xlsx(units, original, out, **options)
        assert sheet_cells(out, "xl/worksheets/sheet2.xml")["B2"] == "T"
    for target in ("/xl/worksheets/sheet1.xml", "../xl/worksheets/sheet1.xml", "worksheets//./sheet1.xml"):
        original = package(tmp_path / "abs.xlsx", sheet(HEADER + '<row r="2"><c r="A2"><v>9</v></c></row>'),
                           relationships=rels(first=target))
        regen_xlsx(units, original, out)
        assert sheet_cells(out)["B2"] == "T"


@pytest.mark.parametrize(
    "make, options, message",
    [
        (dict(relationships=rels(first="../x.xml")), {}, "escapes the workbook directory: '../x.xml'"),
        (dict(relationships=rels(first="../../x.xml")), {}, "unsafe XLSX ZIP entry: '../x.xml'"),
        (dict(relationships=rels(first="worksheets/nothere.xml")), {},
         "resolves to a missing member: 'xl/worksheets/nothere.xml'"),
        (dict(relationships=rels(extra=' TargetMode="EXTERNAL"')), {}, "external XLSX worksheet relationships"),
        (dict(relationships=rels(first="")), {}, "XLSX worksheet relationship 'rId1' does not resolve"),
        ({}, {"sheet_name": "Nope"}, "XLSX sheet 'Nope' does not resolve"),
        ({}, {"sheet_index": 2}, "XLSX sheet index 2 does not resolve"),
        ({}, {"sheet_index": -1}, "XLSX sheet index -1 does not resolve"),
        (dict(workbook=f'<workbook xmlns="{NS}"/>'), {}, "XLSX workbook does not contain worksheets"),
        (dict(workbook=f'<workbook xmlns="{NS}"><sheets><sheet name="a"/></sheets></workbook>'), {},
         "XLSX worksheet relationship is missing"),
        (dict(extra=[("xl/../evil", "x")]), {}, "unsafe XLSX ZIP entry: 'xl/../evil'"),
        (dict(extra=[("dir/", "data")]), {}, "XLSX directory entry contains data: dir/"),
        (dict(extra=[("xl/workbook.xml", "again")]), {}, "duplicate XLSX ZIP entry: xl/workbook.xml"),
        (dict(extra=[("big.bin", b"\0" * 3_000_000)]), {}, "suspicious compression ratio in XLSX ZIP entry: big.bin"),
        (dict(workbook='<!DOCTYPE w [<!ENTITY e SYSTEM "file:///etc/passwd">]><workbook>&e;</workbook>'), {}, ""),
    ],
)
def test_package_and_worksheet_refusals_leave_the_output(tmp_path, make, options, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns of the duplicate it is asked to write
        original = package(tmp_path / "in.xlsx", sheet(HEADER), **make)
    out = tmp_path / "out.xlsx"
    out.write_bytes(b"before")
    with pytest.raises((ValueError, SyntaxError), match=message):
        regen_xlsx(doc({}.items()), original, out, **options)
    assert out.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xlsx", "out.xlsx"]


@pytest.mark.parametrize(
    "rows, message",
    [
        ('<row r="2"><c r="A2"><v>1</v></c><c r="A2"><v>2</v></c></row>', "duplicate cell column A"),
        ('<row r="2"><c r="XFE2"><v>1</v></c></row>', "XLSX cell column exceeds the 16384-column worksheet limit"),
        ('<row r="2"><c r="ABCD2"><v>1</v></c></row>', "Column reference 'ABCD' must use spreadsheet letters"),
        ('<row r="2">' + "<c><v>1</v></c>" * 16385 + "</row>", "XLSX row has more than 16384 cells"),
        ('<row r="2"><c r="A2" t="inlineStr"><is><t>' + "x" * 32768 + "</t></is></c></row>",
         "XLSX cell exceeds Excel's 32767-character limit"),
        ('<row r="2"><c r="A2" t="inlineStr"><is>' + "<r><t/></r>" * 125001 + "</is></c></row>",
         "XML record has more than 250000 elements"),
        ('<row r="2"><c r="A2"><v>1</v></c>', ""),  # not well-formed
    ],
)
def test_row_refusals(tmp_path, rows, message):
    original = package(tmp_path / "in.xlsx", sheet(HEADER + rows))
    out = tmp_path / "out.xlsx"
    with pytest.raises((ValueError, SyntaxError), match=message):
        regen_xlsx(doc({}.items()), original, out)
    assert not out.exists()


def test_cell_limits_and_column_letters(tmp_path):
    assert [_column_reference(i) for i in (0, 25, 26, 27, 701, 702, 16383)] == [
        "A", "Z", "AA", "AB", "ZZ", "AAA", "XFD"]
    _validate_cell_text("😀" * 32767, "XLSX cell")
    with pytest.raises(ValueError, match="^XLSX cell exceeds Excel's 32767-character limit$"):
        _validate_cell_text("x" * 32768, "XLSX cell")
    original = package(tmp_path / "in.xlsx", sheet(HEADER + '<row r="2"><c r="A2"><v>1</v></c></row>'))
    out = tmp_path / "out.xlsx"
    regen_xlsx(doc({"xlsx:0": Data(source="1", target="😀" * 32767)}.items()), original, out)
    assert sheet_cells(out)["B2"] == "😀" * 32767
    with pytest.raises(ValueError, match="^XLSX replacement exceeds Excel's 32767-character limit$"):
        regen_xlsx(doc({"xlsx:0": Data(source="1", target="x" * 32768)}.items()), original, tmp_path / "no.xlsx")
    assert not (tmp_path / "no.xlsx").exists()


def test_locale_columns_and_a_streaming_document_out_of_order(tmp_path):
    book = openpyxl.Workbook()
    ws = book.active
    ws.append(["id", "en", "de", "fr"])
    for i in range(30):
        ws.append([f"u{i}", f"s{i}", None, f"old{i}"])
    original = tmp_path / "in.xlsx"
    book.save(original)
    items = ((f"u{i}", Data(source=f"s{i}", targets={"de": TargetData(text=f"d{i}"), "fr": TargetData(text=f"f{i}")}))
             for i in reversed(range(30)))
    document = StreamingStructure(source_locale="en", target_locale=None, items=items)
    out = tmp_path / "out.xlsx"
    regen_xlsx(document, original, out, source_locale="en")
    got = sheet_cells(out)
    assert [(got[f"C{i + 2}"], got[f"D{i + 2}"]) for i in range(30)] == [(f"d{i}", f"f{i}") for i in range(30)]


def test_spool_is_removed_and_cancellation_leaves_the_output(tmp_path):
    rows = "".join(f'<row r="{i}"><c r="A{i}" t="s"><v>2</v></c></row>' for i in range(2, 3000))
    original = package(tmp_path / "in.xlsx", sheet(HEADER + rows))
    out = tmp_path / "out.xlsx"
    units = {f"xlsx:{i}": Data(source="rich text", target=f"t{i}") for i in range(3000)}
    asyncio.run(regen_xlsx_async(doc(units.items()), original, out))
    assert sheet_cells(out)["B2999"] == "t2997"
    assert not glob.glob(os.path.join(tempfile.gettempdir(), "varnu-xlsx-regen-*"))

    out.write_bytes(b"before")
    event = threading.Event()

    def items():
        for n, item in enumerate(units.items()):
            if n == 1000:
                event.set()
            yield item

    streaming = StreamingStructure(source_locale="en", target_locale="de", items=items())
    with pytest.raises(AsyncExportCancelled):
        _regen_xlsx(
            streaming, original, out, target_locale=None, source_locale="", header_mode="auto",
            include_header_as_data=False, source_column="auto", target_column="auto", target_columns=None,
            id_column="auto", status_column="auto", comment_column="auto", sheet_name="", sheet_index=0,
            preserve_extra_columns=True, strict_language_headers=True, resolve_placeholders=True,
            cancellation=event,
        )
    assert out.read_bytes() == b"before"
    assert not glob.glob(os.path.join(tempfile.gettempdir(), "varnu-xlsx-regen-*"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xlsx", "out.xlsx"]


def test_argument_types_are_checked(tmp_path):
    out = tmp_path / "out.xlsx"
    for options, expected in (({"sheet_name": None}, "str object expected; got None"),
                              ({"sheet_index": "0"}, "int object expected; got str"),
                              ({"resolve_placeholders": 0}, "bool object expected; got int")):
        with pytest.raises(TypeError, match=expected):
            regen_xlsx(doc({}.items()), tmp_path / "none.xlsx", out, **options)
        with pytest.raises(TypeError, match=expected):
            regen_xlsx_async(doc({}.items()), tmp_path / "none.xlsx", out, **options)
    assert not out.exists()


def test_cancelling_the_awaiting_task_stops_the_worksheet_pass(tmp_path):
    count = 40_000
    rows = "".join(f'<row r="{i}"><c r="A{i}"><v>{i}</v></c></row>' for i in range(2, count))
    original = package(tmp_path / "in.xlsx", sheet(HEADER + rows))
    out = tmp_path / "out.xlsx"
    out.write_bytes(b"before")
    document = doc((f"xlsx:{i}", Data(source="s", target=f"t{i}")) for i in range(count))

    async def run():
        task = asyncio.ensure_future(regen_xlsx_async(document, original, out))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert out.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xlsx", "out.xlsx"]
    assert not glob.glob(os.path.join(tempfile.gettempdir(), "varnu-xlsx-regen-*"))


def test_regenerating_in_place_replaces_the_original(tmp_path):
    original = gap_workbook(tmp_path / "book.xlsx")
    regen_xlsx(doc({"xlsx:0": Data(source="two", target="ZWEI")}.items()), original, original)
    assert cells(original)["B2"] == "ZWEI"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["book.xlsx"]


def test_arguments_are_checked_in_parameter_order(tmp_path):
    with pytest.raises(TypeError, match="^str object expected; got None$"):
        regen_xlsx(doc({}.items()), tmp_path / "none.xlsx", tmp_path / "o.xlsx", sheet_name=None,
                   preserve_extra_columns=0, resolve_placeholders=0)
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        regen_xlsx(doc({}.items()), tmp_path / "none.xlsx", tmp_path / "o.xlsx", target_locale=1, sheet_index="x")
