"""HTML reading against lxml.html over the same page.

The reader walks a generated page of about 20 MB incrementally and yields every unit (blocks
with inline codes, image texts); the baseline parses the same page whole with lxml.html and
collects the text of every block element.
"""

import os
import tempfile

from common import best_of, report
import lxml.html

from varnu.parsers.html import HtmlExtractor
from varnu.parsers.html.extraction import _BLOCK_TAGS

TARGET_BYTES = 20 * 1024 * 1024

_SECTION = (
    "<section><h2>Section {n}</h2>"
    '<p>Some <b>bold</b> text with <a href="/page/{n}">a link</a> and an image '
    '<img src="i{n}.png" alt="Picture {n}"> inside the paragraph.</p>'
    "<ul><li>First item {n}</li><li>Second <em>item</em> with a nested list"
    "<ul><li>Nested {n}</li></ul> and more</li></ul>"
    "<table><tr><td>Cell {n}</td><th>Head</th></tr></table>"
    "<div>Loose text {n}<p>Plain paragraph number {n} of the page, long enough to matter.</p></div>"
    "</section>\n"
)


def _page(path):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write('<!DOCTYPE html><html lang="en"><head><title>Bench</title>'
                     '<meta name="description" content="A generated page"></head><body>\n')
        n = 0
        while handle.tell() < TARGET_BYTES:
            handle.write(_SECTION.format(n=n))
            n += 1
        handle.write("</body></html>\n")


def _extract(path):
    count = 0
    for _ in HtmlExtractor(path).extract():
        count += 1
    return count


def _lxml_blocks(path):
    root = lxml.html.parse(path).getroot()
    return [element.text_content() for element in root.iter() if element.tag in _BLOCK_TAGS]


def main():
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "page.html")
        _page(path)
        assert _extract(path) > 0
        report(
            "HTML extractor, every item of a %d MB page, vs lxml.html parse and block walk"
            % (os.path.getsize(path) >> 20),
            best_of(lambda: _extract(path), 3),
            best_of(lambda: _lxml_blocks(path), 3),
            target=2.0,
        )


if __name__ == "__main__":
    main()
