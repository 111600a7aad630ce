"""Regenerating tables: CSV and XLSX originals written again with every target changed.

- `regen.csv`, 1,000,000 rows: `regen_csv` against a `csv.reader`/`csv.writer` loop that replaces
  the target cell from a dict (target: ratio <= 1.5).
- `regen.xlsx`, 50,000 rows x 4 columns written by openpyxl: `regen_xlsx` against openpyxl
  loading, changing the target cells and saving (target: >= 10 times faster).
- Peak resident memory of `regen_xlsx` and `regen_csv` with a streaming document over a file ten
  times larger than the base, as a ratio to the base's (target: <= 1.2).

Inputs are generated here and look like real catalogues: a placeholder in about one row in
seven, inline markup in one in nineteen, a note in one in thirteen.
"""

import csv
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from common import best_of, has_note, report, unit_texts, NOTE_TEXT

CSV_ROWS = 1_000_000
XLSX_ROWS = 50_000
MEMORY_ROWS = 20_000

HERE = Path(__file__).resolve().parent
CODES = ("<b>", "</b>", "<br/>")


def row(n):
    source, target = unit_texts(n, CODES)
    return "k%d" % n, source, "alt %d" % n, NOTE_TEXT if has_note(n) else ""


def new_target(n):
    return unit_texts(n, CODES)[1]


def write_csv(path, rows):
    with open(path, "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(("id", "source", "target", "comment"))
        for n in range(rows):
            writer.writerow(row(n))


def write_xlsx(path, rows):
    import openpyxl

    book = openpyxl.Workbook(write_only=True)
    sheet = book.create_sheet("Texts")
    sheet.append(("id", "source", "target", "comment"))
    for n in range(rows):
        sheet.append(row(n))
    book.save(path)


def units(rows):
    from varnu.data.structure import Data

    for n in range(rows):
        yield "k%d" % n, Data(source=unit_texts(n, CODES)[0], target=new_target(n))


def whole_document(rows):
    from varnu.data.structure import BaseStructure

    return BaseStructure(source_locale="en", target_locale="de", data=dict(units(rows)))


def streaming_document(rows):
    from varnu.data.structure import StreamingStructure

    return StreamingStructure(source_locale="en", target_locale="de", items=units(rows))


def csv_baseline(original, output, targets):
    with open(original, encoding="utf-8", newline="") as source, open(output, "w", encoding="utf-8", newline="") as out:
        reader = csv.reader(source)
        writer = csv.writer(out)
        writer.writerow(next(reader))
        for cells in reader:
            text = targets.get(cells[0])
            if text is not None:
                cells[2] = text
            writer.writerow(cells)


def openpyxl_baseline(original, output, targets):
    import openpyxl

    book = openpyxl.load_workbook(original)
    sheet = book["Texts"]
    for cells in sheet.iter_rows(min_row=2):
        text = targets.get(cells[0].value)
        if text is not None:
            cells[2].value = text
    book.save(output)


def peak_memory(kind, rows, original, output):
    code = (
        "import sys; sys.path.insert(0, %r); import bench_regen_tables as b\n"
        "from varnu.exporters._regen_tables import regen_%s\n"
        "regen_%s(b.streaming_document(%d), %r, %r)\n"
        "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0])"
    ) % (str(HERE), kind, kind, rows, original, output)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(out.stdout.strip().splitlines()[-1])


def main():
    from varnu.exporters._regen_tables import regen_csv, regen_xlsx

    with tempfile.TemporaryDirectory() as tmp:
        original = os.path.join(tmp, "in.csv")
        write_csv(original, CSV_ROWS)
        document = whole_document(CSV_ROWS)
        targets = {key: unit.target for key, unit in document.data.items()}
        ours, theirs = os.path.join(tmp, "ours.csv"), os.path.join(tmp, "theirs.csv")
        regen_csv(document, original, ours)
        csv_baseline(original, theirs, targets)
        assert Path(ours).read_bytes() == Path(theirs).read_bytes()
        report(
            "regen.csv, %d rows: regen_csv vs csv.reader/csv.writer loop" % CSV_ROWS,
            best_of(lambda: regen_csv(document, original, ours), 3),
            best_of(lambda: csv_baseline(original, theirs, targets), 3),
            target=1.5,
        )
        report(
            "regen.csv, %d rows, placeholders kept literal: regen_csv vs the same loop" % CSV_ROWS,
            best_of(lambda: regen_csv(document, original, ours, resolve_placeholders=False), 3),
            best_of(lambda: csv_baseline(original, theirs, targets), 3),
            target=1.5,
        )

        original = os.path.join(tmp, "in.xlsx")
        write_xlsx(original, XLSX_ROWS)
        document = whole_document(XLSX_ROWS)
        targets = {key: unit.target for key, unit in document.data.items()}
        ours, theirs = os.path.join(tmp, "ours.xlsx"), os.path.join(tmp, "theirs.xlsx")
        mine = best_of(lambda: regen_xlsx(document, original, ours), 3)
        peer = best_of(lambda: openpyxl_baseline(original, theirs, targets), 1)
        report(
            "regen.xlsx, %d rows x 4 columns: openpyxl load, modify, save vs regen_xlsx (times faster)" % XLSX_ROWS,
            peer, mine, target=10, higher_is_better=True,
        )

        for kind, write in (("csv", write_csv), ("xlsx", write_xlsx)):
            small, large = os.path.join(tmp, "small." + kind), os.path.join(tmp, "large." + kind)
            write(small, MEMORY_ROWS)
            write(large, MEMORY_ROWS * 10)
            out = os.path.join(tmp, "memory." + kind)
            report(
                "regen.%s peak memory, %d rows vs %d rows (streaming document)" % (kind, MEMORY_ROWS * 10, MEMORY_ROWS),
                peak_memory(kind, MEMORY_ROWS * 10, large, out), peak_memory(kind, MEMORY_ROWS, small, out),
                unit="kB", target=1.2,
            )


if __name__ == "__main__":
    main()
