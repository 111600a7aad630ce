"""DOCX writing in process, against an independent writer of the same file.

The packages are generated here (examples/make_office_samples.py builds them): paragraphs with
bold runs, tabs, breaks and a placeholder in about one in seven, every paragraph translated.
- `export_docx`, 20,000 paragraphs, against python-docx opening the file, setting every
  paragraph's text and saving it: at least 5 times faster;
- peak resident memory of `export_docx` over a package whose media member is 100 MB against one
  of 10 MB: at most 1.2 times;
- the user's whole road, `varnu.parse.docx`, a target set on every unit, `varnu.write.docx`,
  against python-docx opening, setting every paragraph's text and saving, 20,000 paragraphs, on
  the default road (the worker where it is built) and in process: at most 0.3 of its time; with
  a 1,000 x 3 table beside them (python-docx setting every cell's text too): at most 0.05.
"""

import io
import os
import sys
import tempfile
import zipfile
from pathlib import Path

from common import best_of_each, child_peak_kib, report

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from make_office_samples import docx_package  # noqa: E402

PARAGRAPHS = 20_000
MEDIA_PARAGRAPHS = 2_000


def translate(document):
    for unit in document.data.values():
        unit.target = "Übersetzt: " + unit.source
    return document


def python_docx_rewrite(path, out):
    import docx

    made = docx.Document(path)
    for paragraph in made.paragraphs:
        paragraph.text = "Übersetzt: " + paragraph.text
    made.save(out)


def python_docx_road(path, out):
    """python-docx doing what `road` does: every paragraph's text, the tables' cells included."""
    import docx

    made = docx.Document(path)
    for paragraph in made.paragraphs:
        paragraph.text = "Übersetzt: " + paragraph.text
    for table in made.tables:
        for row in table.rows:
            for cell in row.cells:
                for paragraph in cell.paragraphs:
                    paragraph.text = "Übersetzt: " + paragraph.text
    made.save(out)


def road(path, out):
    """Read with the defaults, set every unit's target, write."""
    import varnu

    document = varnu.parse.docx(path, "en", progress=False)
    for unit in document.data.values():
        unit.target = "Übersetzt: " + unit.source
    varnu.write.docx(document, out)


def with_table(package, rows, columns=3):
    """The package with a ``rows`` x ``columns`` table of short texts at the end of its body."""
    cells = "".join("<w:tr>%s</w:tr>" % "".join(
        '<w:tc><w:p><w:r><w:t>Cell %d.%d</w:t></w:r></w:p></w:tc>' % (row, column) for column in range(columns))
        for row in range(rows))
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(package)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for info in source.infolist():
            data = source.read(info)
            if info.filename == "word/document.xml":
                data = data.replace(b"<w:sectPr/>", ("<w:tbl><w:tblGrid>%s</w:tblGrid>%s</w:tbl><w:sectPr/>"
                                                     % ("<w:gridCol/>" * columns, cells)).encode())
            z.writestr(info, data)
    return out.getvalue()


def with_media(package, size):
    """The package with a picture member of `size` incompressible bytes, stored."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(package)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for info in source.infolist():
            z.writestr(info, source.read(info))
        with z.open(zipfile.ZipInfo("word/media/image1.png"), "w") as media:
            block = os.urandom(1 << 20)
            for _ in range(size >> 20):
                media.write(block)
    return out.getvalue()


MEMORY_CODE = """
import os
os.environ["VARNU_OFFICE_BACKEND"] = "inprocess"
from varnu.office import import_docx, export_docx
document = import_docx(%(path)r, "en", progress=False)
for unit in document.data.values():
    unit.target = "T " + unit.source
export_docx(document, %(out)r)
"""


def main():
    os.environ["VARNU_OFFICE_BACKEND"] = "inprocess"
    from varnu.office import export_docx, import_docx

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "report.docx")
        Path(path).write_bytes(docx_package(PARAGRAPHS))
        document = translate(import_docx(path, "en", progress=False))
        print("document: %d paragraphs, %d units translated" % (PARAGRAPHS, len(document.data)))
        ours, theirs = best_of_each(lambda: export_docx(document, os.path.join(directory, "ours.docx")),
                                    lambda: python_docx_rewrite(path, os.path.join(directory, "theirs.docx")),
                                    repeat=3)
        report("export_docx vs python-docx set-text-and-save (speed-up)", theirs, ours, unit="s", target=5.0,
               higher_is_better=True)

        peaks = {}
        table = os.path.join(directory, "table.docx")
        Path(table).write_bytes(with_table(docx_package(PARAGRAPHS), 1_000))
        for backend in ("", "inprocess"):
            os.environ["VARNU_OFFICE_BACKEND"] = backend
            name = "in process" if backend else "default road"
            for source, figure, target, theirs_road in (
                    (path, "", 0.3, python_docx_rewrite),
                    (table, " with a 1,000 x 3 table", 0.05, python_docx_road)):
                ours, theirs = best_of_each(lambda: road(source, os.path.join(directory, "road.docx")),
                                            lambda: theirs_road(source, os.path.join(directory, "t.docx")),
                                            repeat=3)
                report("parse.docx + targets + write.docx vs python-docx%s, %s" % (figure, name), ours, theirs,
                       unit="s", target=target)
        os.environ.pop("VARNU_OFFICE_BACKEND", None)

        base = docx_package(MEDIA_PARAGRAPHS)
        for mb in (10, 100):
            source = os.path.join(directory, "media%d.docx" % mb)
            Path(source).write_bytes(with_media(base, mb << 20))
            peaks[mb] = child_peak_kib(MEMORY_CODE % dict(path=source, out=os.path.join(directory, "m.docx")))
        report("peak memory of export_docx, 100 MB media vs 10 MB", peaks[100], peaks[10], unit="KiB", target=1.2)


if __name__ == "__main__":
    sys.exit(main())
