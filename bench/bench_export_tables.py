"""Writing tables: the CSV and XLSX exporters against plain writers of the same rows.

- CSV, 1,000,000 units: `export_csv` against a `csv.writer` loop that writes the same (id,
  source, target, status, comment) rows from the same units (target: ratio <= 0.8).
- XLSX, 200,000 units: `export_xlsx` against openpyxl `write_only=True` appending the same rows
  and saving (target: >= 10 times faster).
- Peak resident memory of an export of a streaming document ten times larger than the base, as
  a ratio to the base's (target: <= 1.2, for both).

The documents are generated here; the streaming ones are made lazily, unit by unit.
"""

import csv
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from common import best_of_each, report, unit_texts

CSV_UNITS = 1_000_000
XLSX_UNITS = 200_000
MEMORY_UNITS = 100_000

HERE = Path(__file__).resolve().parent


def make_units(count):
    from varnu.data.structure import Comment, Data, TranslationStatus

    statuses = list(TranslationStatus)
    for i in range(count):
        comments = [Comment(context="note %d" % (i % 7))] if i % 3 == 0 else []
        # Catalogue strings: placeholders in one in seven, markup in some, a comma or quote now
        # and then, so that cells get quoted.
        source, target = unit_texts(i, ("<b>", "</b>", "<br/>"))
        if i % 11 == 0:
            source = 'Hello, "world" number %d' % i
        yield "k%d" % i, Data(
            source=source,
            target=target if i % 5 else None,
            status=statuses[i % len(statuses)],
            comments=comments,
        )


def whole_document(count):
    from varnu.data.structure import BaseStructure

    return BaseStructure(source_locale="en", target_locale="de", data=dict(make_units(count)))


def streaming_document(count):
    from varnu.data.structure import StreamingStructure

    return StreamingStructure(source_locale="en", target_locale="de", items=make_units(count))


def rows_of(document):
    """The rows the exporters write, made from the units as a plain loop would."""
    from varnu.data.structure import TranslationStatus

    unknown = TranslationStatus.UNKNOWN
    for unit_id, unit in document.data.items():
        yield (
            unit_id,
            unit.source,
            unit.target or "",
            "" if unit.status is unknown else unit.status.value,
            "; ".join(c.context for c in unit.comments if c.context),
        )


def csv_baseline(document, path):
    with open(path, "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(("id", "source", "target", "status", "comment"))
        for row in rows_of(document):
            writer.writerow(row)


def openpyxl_baseline(document, path):
    import openpyxl

    book = openpyxl.Workbook(write_only=True)
    sheet = book.create_sheet("Sheet1")
    sheet.append(("id", "source", "target", "status", "comment"))
    for row in rows_of(document):
        sheet.append(row)
    book.save(path)


def peak_memory(kind, count, path):
    """Peak resident memory (kB) of a fresh process that exports a streaming document."""
    code = (
        "import sys; sys.path.insert(0, %r); import bench_export_tables as b\n"
        "from varnu.exporters.%s import export_%s\n"
        "export_%s(b.streaming_document(%d), %r)\n"
        "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0])"
    ) % (str(HERE), kind, kind, kind, count, path)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(out.stdout.strip().splitlines()[-1])


def main():
    from varnu.exporters.csv import export_csv
    from varnu.exporters.xlsx import export_xlsx

    with tempfile.TemporaryDirectory() as tmp:
        document = whole_document(CSV_UNITS)
        ours, theirs = os.path.join(tmp, "ours.csv"), os.path.join(tmp, "theirs.csv")
        export_csv(document, ours)
        csv_baseline(document, theirs)
        assert Path(ours).read_bytes() == Path(theirs).read_bytes()
        mine, peer = best_of_each(lambda: export_csv(document, ours),
                                  lambda: csv_baseline(document, theirs), repeat=3)
        report("CSV, %d units: export_csv vs csv.writer loop" % CSV_UNITS, mine, peer, target=0.8)

        document = whole_document(XLSX_UNITS)
        ours, theirs = os.path.join(tmp, "ours.xlsx"), os.path.join(tmp, "theirs.xlsx")
        mine, peer = best_of_each(lambda: export_xlsx(document, ours),
                                  lambda: openpyxl_baseline(document, theirs), repeat=3)
        report(
            "XLSX, %d units: openpyxl write-only vs export_xlsx (times faster)" % XLSX_UNITS,
            peer, mine, target=10, higher_is_better=True,
        )

        for kind, suffix in (("csv", ".csv"), ("xlsx", ".xlsx")):
            path = os.path.join(tmp, "memory" + suffix)
            report(
                "%s export peak memory, %d units vs %d units (streaming)" % (kind.upper(), MEMORY_UNITS * 10, MEMORY_UNITS),
                peak_memory(kind, MEMORY_UNITS * 10, path), peak_memory(kind, MEMORY_UNITS, path),
                unit="kB", target=1.2,
            )


if __name__ == "__main__":
    main()
