"""Sheets whose few cells stand far down or far to the right: each is read in a child process
with a time and memory bound, so a reader whose cost follows row and column numbers rather than
the cells the sheet holds fails by running out of either. Rows the sheet does not hold give no
unit, and the data rows keep their place in the sheet: row 1, held or not, decides the header,
and data row k is sheet row k + 2 behind a header row, k + 1 otherwise."""

import json
import os
import resource
import subprocess
import sys
import zipfile

import pytest

from paths import PYTHON_DIR

_WORKBOOK = (
    '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
    '<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'
)
_RELS = (
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
    'Target="worksheets/sheet1.xml"/></Relationships>'
)


def _cell(ref, text):
    return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, text)


def _row(number, *cells):
    return '<row r="%d">%s</row>' % (number, "".join(_cell("%s%d" % (column, number), text) for column, text in cells))


def workbook(path, rows):
    """A package of one sheet holding ``rows`` (row elements as XML text)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        package.writestr("xl/workbook.xml", _WORKBOOK)
        package.writestr("xl/_rels/workbook.xml.rels", _RELS)
        with package.open("xl/worksheets/sheet1.xml", "w") as sheet:
            sheet.write(b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>')
            for row in rows:
                sheet.write(row.encode())
            sheet.write(b"</sheetData></worksheet>")
    return str(path)


ROWS = 50_000

# (sheet rows, import options, expected: unit count, the first two units, per-target documents)
CASES = {
    # 1.8 KB: before, 1,048,575 empty units ahead of the one that holds the cell. The empty
    # row 1 shows no header.
    "one cell in the last row": (
        lambda: [_row(1048576, ("A", "x"))],
        {},
        [1, [["xlsx:1048575", "x", {}], None], 0],
    ),
    "a header cell in the last column, rows reaching it": (
        lambda: [_row(1, ("A", "source"), ("XFD", "notes"))]
        + [_row(r, ("A", "s%d" % r), ("XFD", "n%d" % r)) for r in range(2, ROWS + 2)],
        {},
        [ROWS, [["xlsx:0", "s2", {"notes": "n2"}], ["xlsx:1", "s3", {"notes": "n3"}]], 0],
    ),
    "rows holding only the last column, no header": (
        lambda: [_row(r, ("XFD", "n%d" % r)) for r in range(1, ROWS + 1)],
        {"header_mode": "absent"},
        [ROWS, [["xlsx:0", "", {}], ["xlsx:1", "", {}]], 0],
    ),
    # The far cells stand past the header's width, so no column of the layout reads them.
    "rows a thousand apart, in the last column too": (
        lambda: [_row(1, ("A", "id"), ("B", "source"))]
        + [_row(r, ("A", "k%d" % r), ("B", "s%d" % r), ("XFD", "far")) for r in range(1000, 1048577, 1000)],
        {},
        [1048, [["k1000", "s1000", {}], ["k2000", "s2000", {}]], 0],
    ),
    "rows far below the header, ids missing": (
        lambda: [_row(1, ("A", "source"), ("B", "de"))]
        + [_row(r, ("A", "s%d" % r)) for r in range(800000, 800003)],
        {"target_column": "B"},
        [3, [["xlsx:799998", "s800000", {}], ["xlsx:799999", "s800001", {}]], 1],
    ),
}

_CHILD = r"""
import json, resource, sys
limit = int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import varnu.parse, varnu.stream
path, options = sys.argv[1], json.loads(sys.argv[2])
document = varnu.parse.xlsx(path, progress=False, **options)
units = [[key, unit.source, unit.extensions] for key, unit in document.data.items()]
streamed = [key for key, _ in varnu.stream.xlsx(path, **options).items]
assert streamed == [unit[0] for unit in units], "streaming gave other units"
targets = varnu.parse.xlsx_targets(path, progress=False)
print(json.dumps([len(units), (units + [None, None])[:2], len(targets)]))
"""

# Room for the interpreter and its libraries; far below what a unit per missing row, or a
# cell per missing column, takes.
_MEMORY_LIMIT = 1 << 30


@pytest.mark.parametrize("case", CASES)
def test_cost_follows_the_cells_the_sheet_holds(tmp_path, case):
    make, options, expected = CASES[case]
    path = workbook(tmp_path / "far.xlsx", make())
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, path, json.dumps(options), str(_MEMORY_LIMIT)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)},
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.splitlines()[-1]) == expected
