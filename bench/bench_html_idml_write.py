"""HTML and IDML writing against a plain parse and serialisation, and a zipfile copy.

A page of about 20 MB is generated (sections of headings, paragraphs with inline elements,
lists, tables, head metadata); the document is read beforehand and every unit translated. The
figures are:
- `export_html` with the page as source against `lxml.html.parse` + `write(method="html")` of the
  same page: <= 2.0;
- peak resident memory of the export of a streaming document read from a page ten times larger
  (20 MB against 2 MB): <= 1.25;
- the IDML rows of bench_idml_write (translated package and pure copy against a zipfile copy,
  peak memory of one story ten times larger), run after the HTML rows.
"""

import os
import tempfile

from common import best_of, child_peak_kib, report

PAGE_BYTES = 20_000_000


def generate_page(path, size):
    """A page of about ``size`` bytes, the same on every run."""
    parts = [
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>Generated manual</title>'
        '<meta name="description" content="A generated manual"><style>p { margin: 0 }</style></head><body>\n'
    ]
    total = len(parts[0])
    n = 0
    while total < size:
        section = (
            '<div class="section"><h2 id="s%d">Section %d &amp; more</h2>\n'
            '<p>This is paragraph %d with <b>bold</b> and <a href="#s%d">a link</a> in it.</p>\n'
            "<p>Plain text of paragraph %d, long enough to look like prose written by someone.</p>\n"
            '<ul><li>First item %d</li><li>Second <code>item</code> %d<ul><li>nested %d</li></ul></li></ul>\n'
            '<table><tr><th>Name</th><th>Value</th></tr><tr><td>key %d</td><td>value %d</td></tr></table>\n'
            '<!-- section %d --><img src="i%d.png" alt="Figure %d"><script>var s%d = 1 < 2;</script></div>\n'
        ).replace("%d", str(n))
        parts.append(section)
        total += len(section)
        n += 1
    parts.append("</body></html>\n")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("".join(parts))


def translated_items(path):
    """The page's units, each with its source upper-cased as its target, read as they come."""
    from varnu.data.structure import TextPart
    from varnu.parsers.html import HtmlExtractor

    for unit_id, unit in HtmlExtractor(path)._extract():
        unit.target = unit.source.upper()
        if unit.tags is not None:
            unit.tags.target_parts = [
                TextPart(p.value.upper()) if type(p) is TextPart else p for p in unit.tags.source_parts
            ]
            unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
        yield unit_id, unit


def lxml_copy(source, out):
    import lxml.html

    lxml.html.parse(source).write(out, method="html", encoding="utf-8")


MEMORY_CODE = """
import sys
sys.path.insert(0, %r)
from bench_html_idml_write import translated_items
from varnu.data.structure import StreamingStructure
from varnu.exporters.html import export_html
doc = StreamingStructure(source_locale="en", target_locale="de", items=translated_items(%r))
export_html(doc, %r, %r)
"""


def main():
    from varnu.data.structure import BaseStructure
    from varnu.exporters.html import export_html

    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory(prefix="bench-html-write-") as root:
        source = os.path.join(root, "page.html")
        generate_page(source, PAGE_BYTES)
        data = dict(translated_items(source))
        print("HTML page: %d bytes, %d units" % (os.path.getsize(source), len(data)), flush=True)
        out = os.path.join(root, "out.html")
        theirs = os.path.join(root, "lxml.html")
        ours = best_of(
            lambda: export_html(BaseStructure(source_locale="en", target_locale="de", data=data), out, source),
            repeat=3,
        )
        baseline = best_of(lambda: lxml_copy(source, theirs), repeat=3)
        report("export_html of a 20 MB page vs lxml parse + write", ours, baseline, target=2.0)

        peaks = []
        for size in (PAGE_BYTES // 10, PAGE_BYTES):
            page = os.path.join(root, "mem%d.html" % size)
            generate_page(page, size)
            peaks.append(child_peak_kib(MEMORY_CODE % (here, page, page + ".out", page)))
        report("export_html peak memory, 20 MB page vs 2 MB", peaks[1], peaks[0], unit="KiB", target=1.25)

    import bench_idml_write

    bench_idml_write.main()


if __name__ == "__main__":
    main()
