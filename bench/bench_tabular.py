"""Reading tables: the CSV and XLSX extractors against plain readers of the same files.

- CSV, 1,000,000 rows: every item of the extractor against a `csv.reader` loop that builds
  (id, source, target) tuples (target: ratio <= 1.5), with projection off, and with the default
  options over rows of which one in five holds a placeholder.
- XLSX, 200,000 rows x 4 columns: every item of the extractor against openpyxl's read-only
  `iter_rows(values_only=True)` (target: >= 5 times faster).
- Peak resident memory of a reading process over a file ten times larger than the base, as a
  ratio to the base file's (target: <= 1.2, for both).

The files are generated here, in a temporary directory. Projection of placeholders is off except
in the row that says otherwise, so the other figures are of reading alone.
"""

import csv
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

from common import best_of, report

CSV_ROWS = 1_000_000
XLSX_ROWS = 200_000
MEMORY_CSV_ROWS = 200_000
MEMORY_XLSX_ROWS = 40_000

HERE = Path(__file__).resolve().parent


def write_csv(path, rows):
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write("id,en,de,comment\r\n")
        for i in range(rows):
            out.write('k%d,"Hello, world number %d",Hallo Welt %d,note %d\r\n' % (i, i, i, i % 7))


def write_csv_placeholders(path, rows):
    """A catalogue of which one row in five holds a placeholder in source and target."""
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write("id,en,de,comment\r\n")
        for i in range(rows):
            if i % 5 == 0:
                out.write('k%d,"Open %%s files, number %d",%%s Dateien öffnen %d,note %d\r\n' % (i, i, i, i % 7))
            else:
                out.write('k%d,"Hello, world number %d",Hallo Welt %d,note %d\r\n' % (i, i, i, i % 7))


def _cell(ref, text):
    return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, text)


def write_xlsx(path, rows):
    """A workbook of one sheet, id / en / de / comment, written part by part."""
    workbook = (
        '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
        '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>'
    )
    rels = (
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
        'Target="worksheets/sheet1.xml"/></Relationships>'
    )
    root_rels = (
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>'
    )
    types = (
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        "</Types>"
    )
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        package.writestr("[Content_Types].xml", types)
        package.writestr("_rels/.rels", root_rels)
        package.writestr("xl/workbook.xml", workbook)
        package.writestr("xl/_rels/workbook.xml.rels", rels)
        with package.open("xl/worksheets/sheet1.xml", "w") as sheet:
            sheet.write(b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>')
            header = [_cell("A1", "id"), _cell("B1", "en"), _cell("C1", "de"), _cell("D1", "comment")]
            sheet.write(('<row r="1">%s</row>' % "".join(header)).encode())
            for i in range(rows):
                r = i + 2
                cells = (
                    _cell("A%d" % r, "k%d" % i),
                    _cell("B%d" % r, "Hello world number %d" % i),
                    _cell("C%d" % r, "Hallo Welt %d" % i),
                    '<c r="D%d"><v>%d</v></c>' % (r, i % 7),
                )
                sheet.write(('<row r="%d">%s</row>' % (r, "".join(cells))).encode())
            sheet.write(b"</sheetData></worksheet>")


def extract_all(extractor, **options):
    count = 0
    for _ in extractor.extract(**(options or {"runtime_placeholders": False, "inline_placeholders": False})):
        count += 1
    return count


def csv_extractor_pass(path, **options):
    from varnu.parsers.csv.extraction import CsvExtractor

    return extract_all(CsvExtractor(path), **options)


def xlsx_extractor_pass(path):
    from varnu.parsers.xlsx.extraction import XlsxExtractor

    return extract_all(XlsxExtractor(path))


def csv_baseline_pass(path):
    with open(path, encoding="utf-8", newline="") as source:
        reader = csv.reader(source)
        next(reader)
        count = 0
        for row in reader:
            item = (row[0], row[1], row[2])
            count += item is not None
    return count


def openpyxl_pass(path):
    import openpyxl

    workbook = openpyxl.load_workbook(path, read_only=True)
    try:
        return sum(1 for _ in workbook.worksheets[0].iter_rows(min_row=2, values_only=True))
    finally:
        workbook.close()


def peak_memory(kind, path):
    """Peak resident memory (kB) of a fresh process that reads every item of ``path``."""
    # The high-water mark of the process's own memory map (VmHWM), which a new program starts
    # afresh; the resource counter may carry the forking parent's peak over.
    code = (
        "import sys; sys.path.insert(0, %r); import bench_tabular as b; b.%s_extractor_pass(%r); "
        "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0])"
    ) % (str(HERE), kind, path)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(out.stdout.strip().splitlines()[-1])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        csv_path = os.path.join(tmp, "big.csv")
        write_csv(csv_path, CSV_ROWS)
        assert csv_extractor_pass(csv_path) == csv_baseline_pass(csv_path) == CSV_ROWS
        report(
            "CSV, %d rows: extractor vs csv.reader loop" % CSV_ROWS,
            best_of(lambda: csv_extractor_pass(csv_path), 3),
            best_of(lambda: csv_baseline_pass(csv_path), 3),
            target=1.5,
        )
        os.remove(csv_path)

        write_csv_placeholders(csv_path, CSV_ROWS)
        assert csv_extractor_pass(csv_path, include_tags=False) == CSV_ROWS
        report(
            "CSV, %d rows, a placeholder in one in five, default options: extractor vs csv.reader loop" % CSV_ROWS,
            best_of(lambda: csv_extractor_pass(csv_path, include_tags=False), 3),
            best_of(lambda: csv_baseline_pass(csv_path), 3),
            target=1.5,
        )
        os.remove(csv_path)

        xlsx_path = os.path.join(tmp, "big.xlsx")
        write_xlsx(xlsx_path, XLSX_ROWS)
        assert xlsx_extractor_pass(xlsx_path) == openpyxl_pass(xlsx_path) == XLSX_ROWS
        ours = best_of(lambda: xlsx_extractor_pass(xlsx_path), 3)
        theirs = best_of(lambda: openpyxl_pass(xlsx_path), 1)
        report(
            "XLSX, %d rows x 4 columns: openpyxl read-only vs extractor (times faster)" % XLSX_ROWS,
            theirs, ours, target=5, higher_is_better=True,
        )
        os.remove(xlsx_path)

        for kind, rows, writer, suffix in (
            ("csv", MEMORY_CSV_ROWS, write_csv, ".csv"),
            ("xlsx", MEMORY_XLSX_ROWS, write_xlsx, ".xlsx"),
        ):
            small = os.path.join(tmp, "small" + suffix)
            large = os.path.join(tmp, "large" + suffix)
            writer(small, rows)
            writer(large, rows * 10)
            report(
                "%s peak memory, %d rows vs %d rows" % (kind.upper(), rows * 10, rows),
                peak_memory(kind, large), peak_memory(kind, small), unit="kB", target=1.2,
            )


if __name__ == "__main__":
    main()
