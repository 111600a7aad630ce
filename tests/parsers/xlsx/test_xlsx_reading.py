"""The XLSX reader over workbooks written by openpyxl, and the package check before it."""

import datetime
import os
import struct
import subprocess
import sys
import warnings
import zipfile

import openpyxl
import pytest
from descriptors import open_descriptors
from paths import PYTHON_DIR

from varnu.parsers.xlsx.extraction import XlsxExtractor, _cell_str, _preflight_workbook, _validate_member_name
from varnu.tabular import TabularImportOptions, build_import_options
import varnu.parse
import varnu.stream


def save(tmp_path, sheets, name="book.xlsx"):
    """A workbook written by openpyxl: {sheet name: {cell: value}} or {sheet name: [rows]}."""
    workbook = openpyxl.Workbook()
    workbook.remove(workbook.active)
    for title, content in sheets.items():
        sheet = workbook.create_sheet(title)
        if isinstance(content, dict):
            for cell, value in content.items():
                sheet[cell] = value
        else:
            for row in content:
                sheet.append(row)
    path = tmp_path / name
    workbook.save(path)
    return str(path)


def rewrite(path, member, change):
    """Rewrite one member of a package in place (all others copied as they are)."""
    with zipfile.ZipFile(path) as source:
        members = [(info, source.read(info)) for info in source.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for info, data in members:
            target.writestr(info.filename, change(data) if info.filename == member else data)


def units(path, **options):
    return list(XlsxExtractor(path, options=build_import_options(**options))._extract())


def test_cell_kinds(tmp_path):
    path = save(tmp_path, {"S": {
        "A1": "source", "B1": "target",
        "A2": 3, "B2": 3.0, "C2": 2.5, "D2": True, "E2": 1e16, "F2": 0.00001,
        "A3": datetime.datetime(2024, 1, 15, 10, 30), "B3": datetime.date(2024, 2, 1),
        "C3": datetime.time(12, 0, 1), "D3": datetime.datetime(2024, 1, 15, 10, 30, 0, 250000),
        "A5": "=1+1", "B5": "after gap",
    }})
    rows = list(XlsxExtractor(path)._rows())
    assert rows[1] == ["3", "3", "2.5", "True", "1e+16", "1e-05"]  # 3.0 is stored as 3
    assert rows[2] == ["2024-01-15 10:30:00", "2024-02-01 00:00:00", "12:00:01", "2024-01-15 10:30:00.250000"]
    # Row 4 is missing: nothing stands in its place. A formula without a cached value reads as empty.
    assert rows[3:] == [["", "after gap"]]
    compare = [list(r) for r in openpyxl.load_workbook(path, read_only=True)["S"].iter_rows(values_only=True)]
    assert [_cell_str(v) for v in compare[1]] == rows[1]
    keys = [key for key, _ in units(path)]
    assert keys == ["xlsx:0", "xlsx:1", "xlsx:3"]  # the missing row 4 gives no unit but keeps its place


def test_date_cells_in_an_interpreter_that_has_not_loaded_dates(tmp_path):
    # The engines load the host's date classes when a sheet first holds a date.
    path = save(tmp_path, {"S": {"A1": datetime.datetime(2024, 1, 15, 10, 30), "B1": datetime.time(12, 0, 1)}})
    code = (
        "import sys\n"
        "from varnu.parsers.xlsx.extraction import XlsxExtractor\n"
        "loaded = 'datetime' in sys.modules\n"
        "print(loaded, list(XlsxExtractor(sys.argv[1])._rows()))\n"
    )
    result = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True,
                            env={"PYTHONPATH": str(PYTHON_DIR)}, check=True)
    assert result.stdout.strip() == "False [['2024-01-15 10:30:00', '12:00:01']]"


def add_shared_strings(path, items):
    """Move cells to a shared-strings table (openpyxl writes every text inline): ``items`` maps
    a cell reference to the XML of its string item."""
    table = b"<sst xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/main'>"

    def cells(data):
        nonlocal table
        for index, (ref, item) in enumerate(items.items()):
            start = data.index(b'<c r="%s"' % ref.encode())
            end = data.index(b"</c>", start) + 4
            data = data[:start] + b'<c r="%s" t="s"><v>%d</v></c>' % (ref.encode(), index) + data[end:]
            table += b"<si>" + item + b"</si>"
        return data

    rewrite(path, "xl/worksheets/sheet1.xml", cells)
    with zipfile.ZipFile(path, "a") as package:
        package.writestr("xl/sharedStrings.xml", table + b"</sst>")


def test_shared_inline_and_rich_strings(tmp_path):
    path = save(tmp_path, {"S": [["id", "en", "de"], ["k1", "Hello", "Hallo"], ["k2", "World", "Welt"]]})
    add_shared_strings(path, {
        "B2": b"<t>Hello</t>",
        "C2": b'<r><t>Hal</t></r><r><rPr><b/></rPr><t xml:space="preserve">lo </t></r><rPh><t>x</t></rPh>',
    })
    result = dict(units(path))
    assert (result["k1"].source, result["k1"].target) == ("Hello", "Hallo ")
    assert (result["k2"].source, result["k2"].target) == ("World", "Welt")  # inline strings


def test_formula_cached_value(tmp_path):
    path = save(tmp_path, {"S": [["source"], ["=A1"]]})
    rewrite(path, "xl/worksheets/sheet1.xml", lambda data: data.replace(b"<f>A1</f><v></v>", b"<f>A1</f><v>cached</v>")
            .replace(b'<c r="A2">', b'<c r="A2" t="str">'))
    assert units(path)[0][1].source == "cached"


def test_sheet_choice(tmp_path):
    path = save(tmp_path, {"A": [["a"]], "B": [["b"]], "C": [["c"]]})
    assert units(path)[0][1].source == "a"
    assert units(path, sheet_index=2)[0][1].source == "c"
    assert units(path, sheet_name="B", sheet_index=9)[0][1].source == "b"
    for index in (3, -1):
        with pytest.raises(ValueError, match="^XLSX sheet index %d does not resolve$" % index):
            units(path, sheet_index=index)
    with pytest.raises(KeyError):
        units(path, sheet_name="Z")


@pytest.mark.parametrize(
    "read",
    [
        lambda path: units(path, sheet_index=True),
        lambda path: list(varnu.parse.xlsx(path, sheet_index=True, progress=False).data.items()),
        lambda path: list(varnu.stream.xlsx(path, sheet_index=True).items),
        lambda path: list(XlsxExtractor(path, options=TabularImportOptions(sheet_index=True))._extract()),
    ],
)
def test_sheet_index_true_reads_as_one(tmp_path, read):
    # A truth value is an integer to every read, as the read options say: True is the second sheet.
    path = save(tmp_path, {"A": [["a"]], "B": [["b"]]})
    assert [data.source for _key, data in read(path)] == ["b"]


def test_header_only_and_per_target(tmp_path):
    path = save(tmp_path, {"S": [["id", "en", "de", "fr"]]})
    extractor = XlsxExtractor(path)
    assert list(extractor._extract()) == []
    assert extractor.target_locales == ("de", "fr") and extractor.extract_targets() == {"de": {}, "fr": {}}
    path = save(tmp_path, {"S": [["id", "en", "de", "fr"], ["k", "a", "b", None], ["k", "c", "d", "e"]]}, "two.xlsx")
    extractor = XlsxExtractor(path)
    targets = extractor.extract_targets()
    assert list(targets) == ["de", "fr"] and targets["de"]["k"].target == "d"
    assert extractor.target_locale is None and extractor.target_locales == ("de", "fr")


def test_locales_from_file_name_and_empty_grid(tmp_path):
    path = save(tmp_path, {"S": [["Hello", "Hallo"]]}, "en-de.xlsx")
    extractor = XlsxExtractor(path)
    assert (extractor.source_locale, extractor.target_locale) == ("en", "de")
    # Row 1 is missing, or holds only an empty styled cell: either way the first row is empty.
    empty = save(tmp_path, {"S": {"A2": "x"}}, "gap.xlsx")
    with pytest.raises(ValueError, match="^XLSX header row is required"):
        units(empty, header_mode="present")
    styled = save(tmp_path, {"S": {"A2": "x"}}, "styled.xlsx")
    rewrite(styled, "xl/worksheets/sheet1.xml", lambda data: data.replace(b"<sheetData>", b'<sheetData><row r="1"><c r="A1" s="0"/></row>'))
    with pytest.raises(ValueError, match="^XLSX header row is required"):
        units(styled, header_mode="present")
    no_sheet = XlsxExtractor(save(tmp_path, {"S": []}, "empty.xlsx"))
    assert list(no_sheet._extract()) == [] and no_sheet.layout is None


def test_workbook_closed_on_every_outcome(tmp_path):
    path = save(tmp_path, {"S": [["source"]] + [["s%d" % i] for i in range(3000)]})
    sequence = XlsxExtractor(path).extract()
    next(sequence)
    assert open_descriptors(path) == 1
    sequence.close()
    assert open_descriptors(path) == 0
    failing = XlsxExtractor(path, options=build_import_options(source_column="Z"))._extract()
    with pytest.raises(ValueError, match="outside the xlsx row width"):
        next(failing)
    assert open_descriptors(path) == 0
    list(XlsxExtractor(path)._extract())
    assert open_descriptors(path) == 0


def test_missing_file_and_not_a_package(tmp_path):
    sequence = XlsxExtractor(str(tmp_path / "missing.xlsx")).extract()
    with pytest.raises(FileNotFoundError):
        next(sequence)
    (tmp_path / "text.xlsx").write_text("not a zip")
    with pytest.raises(ValueError, match=r"^XLSX package is not a readable ZIP archive: .*text\.xlsx \(Not a zip archive\)$"):
        units(str(tmp_path / "text.xlsx"))


def test_bomb_and_far_column_refused(tmp_path):
    bomb = save(tmp_path, {"S": [["source"], ["x"]]}, "bomb.xlsx")
    with zipfile.ZipFile(bomb, "a", zipfile.ZIP_DEFLATED) as package:
        package.writestr(zipfile.ZipInfo("xl/media/zeros.bin"), bytes(20_000_000), zipfile.ZIP_DEFLATED, 9)
    with pytest.raises(ValueError, match="^suspicious compression ratio in XLSX ZIP entry: xl/media/zeros.bin$"):
        units(bomb)
    far = save(tmp_path, {"S": [["source"], ["x"]]}, "far.xlsx")
    rewrite(far, "xl/worksheets/sheet1.xml", lambda data: data.replace(b'r="A2"', b'r="AVLIG2"'))  # column 2^20
    with pytest.raises(ValueError, match="AVLIG2.*beyond the sheet's last column XFD"):
        units(far)


def test_last_column_and_many_wide_rows(tmp_path):
    # Every row reaches the last column: rows come whole, in batches that stay small.
    path = save(tmp_path, {"S": {**{"A%d" % r: "s%d" % r for r in range(1, 301)}, **{"XFD%d" % r: "x" for r in range(1, 301)}}})
    rows = list(XlsxExtractor(path, options=build_import_options(header_mode="absent"))._rows())
    assert len(rows) == 300 and {len(row) for row in rows} == {16384}
    assert rows[299][0] == "s300" and rows[299][16383] == "x"


# ---------------------------------------------------------------------------------------------
# The package check, on central directories crafted field by field.

def crafted(tmp_path, entries):
    """A package of empty members whose directory fields are then set as given: a list of
    (name, {"flag", "compressed", "size", "attributes"})."""
    path = tmp_path / "crafted.xlsx"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are wanted here
        with zipfile.ZipFile(path, "w") as package:
            for name, _ in entries:
                package.writestr(zipfile.ZipInfo(name), b"")
    data = bytearray(path.read_bytes())
    at = data.find(b"PK\x01\x02")
    for _, fields in entries:
        if "flag" in fields:
            struct.pack_into("<H", data, at + 8, fields["flag"])
        if "compressed" in fields:
            struct.pack_into("<I", data, at + 20, fields["compressed"])
        if "size" in fields:
            struct.pack_into("<I", data, at + 24, fields["size"])
        if "attributes" in fields:
            struct.pack_into("<I", data, at + 38, fields["attributes"])
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + name_length + extra_length + comment_length
    path.write_bytes(bytes(data))
    return str(path)


GIB = 1 << 30

PREFLIGHT_CASES = [
    ("ratio exactly 1000", [("a", dict(compressed=1, size=1000))], None),
    ("ratio above 1000", [("a", dict(compressed=1, size=1001))], "suspicious compression ratio in XLSX ZIP entry: a"),
    ("data in no bytes", [("a", dict(compressed=0, size=1))], "suspicious compression ratio in XLSX ZIP entry: a"),
    ("empty member", [("a", dict(compressed=0, size=0))], None),
    ("duplicate", [("x", {}), ("x", {})], "duplicate XLSX ZIP entry: x"),
    ("case differs", [("x", {}), ("X", {})], None),
    ("unsafe before duplicate", [("../x", {}), ("../x", {})], "unsafe XLSX ZIP entry: '../x'"),
    ("encrypted", [("a", dict(flag=1))], "encrypted XLSX ZIP entries are not supported"),
    ("symbolic link", [("a", dict(attributes=0o120777 << 16))], "symbolic-link XLSX ZIP entry is not supported: a"),
    ("member limit", [("a", dict(compressed=3 * 1 << 20, size=2 * GIB + 1))], "XLSX ZIP entry exceeds its size limit: a"),
    ("worksheet prefix", [("xl/worksheets/_rels/sheet1.xml.rels", dict(compressed=1 << 20, size=512 * (1 << 20) + 1))],
     "XLSX worksheet exceeds its decompression limit: xl/worksheets/_rels/sheet1.xml.rels"),
    ("worksheet at the limit", [("xl/worksheets/sheet1.xml", dict(compressed=1 << 20, size=512 * (1 << 20)))], None),
    ("shared strings", [("xl/sharedStrings.xml", dict(compressed=1 << 20, size=512 * (1 << 20) + 1))],
     "XLSX shared strings exceed their decompression limit"),
    ("shared strings other case", [("xl/SharedStrings.xml", dict(compressed=1 << 20, size=512 * (1 << 20) + 1))], None),
    ("compressed sum", [(n, dict(compressed=GIB, size=GIB)) for n in "abc"], "XLSX package exceeds its compressed size limit"),
    ("uncompressed sum", [(n, dict(compressed=3 << 20, size=2 * GIB)) for n in "abcde"],
     "XLSX package exceeds its decompression limit"),
]


@pytest.mark.parametrize("case, entries, message", PREFLIGHT_CASES, ids=[c[0] for c in PREFLIGHT_CASES])
def test_preflight(tmp_path, case, entries, message):
    path = crafted(tmp_path, entries)
    if message is None:
        _preflight_workbook(path)
    else:
        with pytest.raises(ValueError) as caught:
            _preflight_workbook(path)
        assert str(caught.value) == message


def test_preflight_entry_count(tmp_path):
    path = tmp_path / "many.xlsx"
    with zipfile.ZipFile(path, "w") as package:
        package.writestr(zipfile.ZipInfo("../first"), b"")
        for i in range(100000):
            package.writestr(zipfile.ZipInfo("m%d" % i), b"")
    with pytest.raises(ValueError, match="^XLSX package has more than 100000 ZIP entries$"):
        _preflight_workbook(str(path))


@pytest.mark.parametrize(
    "name, safe",
    [
        ("xl/", True), ("xl/workbook.xml", True), ("a" * 4096, True), ("a" * 4097, False), ("a" * 4095 + "/", True),
        ("xl//", False), ("/", False), ("", False), ("./x", False), ("a/../b", False), ("a\\b", False),
        ("C:/x", False), ("a:b", False), ("a\x00b", False), ("/abs", False),
    ],
)
def test_member_names(name, safe):
    if safe:
        _validate_member_name(name)
    else:
        with pytest.raises(ValueError) as caught:
            _validate_member_name(name)
        assert str(caught.value) == "unsafe XLSX ZIP entry: " + repr(name)
