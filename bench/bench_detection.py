"""XML content detection of a byte buffer against lxml's event parser over the same bytes.

`detect_format_from_bytes` walks the start elements of an unrecognised document until one it
knows; the baseline is lxml's iterparse reading the same buffer to its end. A second figure
doubles a buffer of start tags that each carry many attributes and namespace declarations:
its ratio per doubling stays near 2 when the scan is linear.
"""

import io

from common import best_of, report
from lxml import etree

from varnu.format_detection import detect_format_from_bytes

ELEMENTS = 200_000


def _plain(count):
    return ("<root>" + '<item a="1" b="two">text</item>' * count + "<p/></root>").encode()


def _crowded(count):
    tag = "<x" + "".join(f' a{i}="1"' for i in range(500)) + "/>"
    scope = "<y" + "".join(f' xmlns:p{i}="urn:{i}"' for i in range(500)) + ">"
    return ("<root>" + scope + tag * count + "</y><p/></root>").encode()


def _lxml_walk(data):
    for _ in etree.iterparse(io.BytesIO(data), events=("start",)):
        pass


def main():
    plain = _plain(ELEMENTS)
    assert detect_format_from_bytes(plain) == "html"
    report(
        "detect %d elements deep vs lxml iterparse" % ELEMENTS,
        best_of(lambda: detect_format_from_bytes(plain), 3),
        best_of(lambda: _lxml_walk(plain), 3),
        target=1.5,
    )
    small, large = _crowded(300), _crowded(600)
    report(
        "detect over crowded start tags, doubled",
        best_of(lambda: detect_format_from_bytes(large), 5),
        best_of(lambda: detect_format_from_bytes(small), 5),
        target=2.5,
    )


if __name__ == "__main__":
    main()
