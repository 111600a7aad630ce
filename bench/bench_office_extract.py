"""DOCX and PPTX reading in process, against independent readers of the same files.

The packages are generated here (examples/make_office_samples.py builds them): paragraphs with
bold runs, tabs, breaks and a placeholder in about one in seven; slides with a title, a body,
speaker notes and a picture description.
- `import_docx`, progress off, 20,000 paragraphs, against python-docx opening the file and reading
  every paragraph's text: at least 2 times faster;
- `stream_docx` over every item against a minimal lxml loop over the same part (read the member,
  parse it, join each paragraph's text): at most 1.5 times its time;
- peak resident memory of `stream_pptx` over 500 slides against 50: at most 1.2 times.
"""

import os
import sys
import tempfile
import zipfile
from pathlib import Path

from common import best_of_each, child_peak_kib, report

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from make_office_samples import docx_package, pptx_package  # noqa: E402

PARAGRAPHS = 20_000
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


def python_docx_texts(path):
    import docx

    return [p.text for p in docx.Document(path).paragraphs]


def lxml_texts(path):
    from lxml import etree

    with zipfile.ZipFile(path) as z:
        root = etree.fromstring(z.read("word/document.xml"))
    return ["".join(t.text or "" for t in p.iter(W + "t")) for p in root.iter(W + "p")]


MEMORY_CODE = """
from varnu.importers import stream_pptx
for item in stream_pptx(%(path)r, "en").items:
    pass
"""


def main():
    os.environ["VARNU_OFFICE_BACKEND"] = "inprocess"
    from varnu.importers import import_docx, stream_docx

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "report.docx")
        Path(path).write_bytes(docx_package(PARAGRAPHS))
        units = len(import_docx(path, "en", progress=False).data)
        print("document: %d paragraphs, %d units" % (PARAGRAPHS, units))

        # Interleaved, so that a load coming and going on the machine weighs on both sides.
        baseline, measured = best_of_each(lambda: python_docx_texts(path),
                                          lambda: import_docx(path, "en", progress=False), repeat=5)
        report("import_docx vs python-docx paragraphs (speed-up)", baseline, measured, unit="s", target=2.0,
               higher_is_better=True)

        baseline, measured = best_of_each(lambda: lxml_texts(path),
                                          lambda: sum(1 for _ in stream_docx(path, "en").items), repeat=5)
        report("stream_docx over every item vs lxml loop", measured, baseline, target=1.5)

        peaks = []
        for slides in (50, 500):
            deck = os.path.join(directory, "deck%d.pptx" % slides)
            Path(deck).write_bytes(pptx_package(slides))
            peaks.append(child_peak_kib(MEMORY_CODE % dict(path=deck)))
        report("peak memory of stream_pptx, 500 slides vs 50", peaks[1], peaks[0], unit="KiB", target=1.2)


if __name__ == "__main__":
    sys.exit(main())
