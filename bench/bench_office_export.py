"""DOCX writing in process, against an independent writer of the same file.

The packages are generated here (examples/make_office_samples.py builds them): paragraphs with
bold runs, tabs, breaks and a placeholder in about one in seven, every paragraph translated.
- `export_docx`, 20,000 paragraphs, against python-docx opening the file, setting every
  paragraph's text and saving it: at least 5 times faster;
- peak resident memory of `export_docx` over a package whose media member is 100 MB against one
  of 10 MB: at most 1.2 times.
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
        base = docx_package(MEDIA_PARAGRAPHS)
        for mb in (10, 100):
            source = os.path.join(directory, "media%d.docx" % mb)
            Path(source).write_bytes(with_media(base, mb << 20))
            peaks[mb] = child_peak_kib(MEMORY_CODE % dict(path=source, out=os.path.join(directory, "m.docx")))
        report("peak memory of export_docx, 100 MB media vs 10 MB", peaks[100], peaks[10], unit="KiB", target=1.2)


if __name__ == "__main__":
    sys.exit(main())
