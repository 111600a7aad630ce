"""No text of an HTML page is lost or glued, on every road that reads one.

Text inside a container nested in a block, text outside every block, the text on both sides of
a nested block or a br, and the content the parser gives a wbr all reach the units; pre, script
and style stay out. The real-pages test checks every visible word of the installed manuals
against a reference taken from lxml.html's tree, not from the reader's walk.
"""

import glob
import os
from collections import Counter

import lxml.html
import pytest
from lxml import etree

from varnu import importers as im
from varnu.data.structure import CodePart, TextPart
from varnu.data.tag_types import TieType
from varnu.parsers.html import HtmlExtractor
from varnu.parsers.html.extraction import _INLINE_TAGS
from varnu.types.content import TagSyntax

# page -> the units' ids and texts (the text form: include_tags off)
CASES = {
    "container in a cell": (
        "<table><tr><td><div>text</div></td></tr></table>",
        [("html:div:0", "text")],
    ),
    "inline inside a container in an item": (
        "<ul><li><center><b>x</b></center></li></ul>",
        [("html:center:0", "x")],
    ),
    "nested table inside a cell": (
        "<table><tr><td>Outer<table><tr><td>in</td></tr></table>tail</td></tr></table>",
        [("html:td:0", "Outer tail"), ("html:td:1", "in")],
    ),
    "br": ("<table><tr><td>A<br>B</td></tr></table>", [("html:td:0", "A\nB")]),
    "br beside white space, two br": (
        "<p>A<br>\nB<br><br>C <br>D</p>",
        [("html:p:0", "A\nB\n\nC D")],
    ),
    "wbr": ("<p>a<wbr>b</p>", [("html:p:0", "ab")]),
    "text outside every block": (
        "<div>Loose <b>text</b><p>Para</p>tail</div><center>c</center><section>s</section>",
        [("html:div:0", "Loose text"), ("html:p:1", "Para"), ("html:div:2", "tail"),
         ("html:center:3", "c"), ("html:section:4", "s")],
    ),
    "text at the top and in the body": (
        "text at top<p>x</p>after<img alt=I>",
        [("html:p:0", "text at top"), ("html:p:1", "x"), ("html:body:2", "after"),
         ("html:img.alt:3", "I")],
    ),
    "pre, script and style stay out": (
        "<div>x<pre>code <b>b</b></pre>y<script>s()</script>z<style>p{}</style></div>"
        "<ul><li>a<pre>p</pre>b</li></ul>",
        [("html:div:0", "x"), ("html:div:1", "y"), ("html:div:2", "z"), ("html:li:3", "a b")],
    ),
    "a space only where neither side has white space": (
        "<ul><li>a <div>x</div> b</li><li>a<div>y</div>b</li></ul>",
        [("html:li:0", "a  b"), ("html:div:1", "x"), ("html:li:2", "a b"), ("html:div:3", "y")],
    ),
    "nesting depth": (
        "<ul><li>1<ul><li>2<ul><li>3</li></ul>2b</li></ul>1b</li></ul>"
        "<div><section><div><span>deep</span> text</div></section></div>",
        [("html:li:0", "1 1b"), ("html:li:1", "2 2b"), ("html:li:2", "3"),
         ("html:div:3", "deep text")],
    ),
    "a block inside an inline element": (
        "<table><tr><td>a<span>x<div>y</div>z</span>c</td></tr></table>",
        [("html:td:0", "ax zc"), ("html:div:1", "y")],
    ),
    "mixed content": (
        "<div>Intro <a href=x>link</a>:<br>next<ul><li>item</li></ul>Outro<!-- c -->more</div>",
        [("html:div:0", "Intro link:\nnext"), ("html:li:1", "item"), ("html:div:2", "Outromore")],
    ),
}


def _read(path, road, include_tags):
    if road == "extract":
        return list(HtmlExtractor(path).extract(include_tags=include_tags))
    if road == "stream":
        return list(im.stream_html(path, include_tags=include_tags).items)
    progress = road == "whole"
    return list(im.import_html(path, progress=progress, include_tags=include_tags).data.items())


def _text_form(unit):
    # With include_tags the source is markup; the parts still spell the text form.
    if unit.tags is None:
        return unit.source
    return "".join(part.value for part in unit.tags.source_parts if type(part) is TextPart)


@pytest.mark.parametrize("include_tags", [False, True], ids=["text", "tags"])
@pytest.mark.parametrize("road", ["extract", "whole", "whole without progress", "stream"])
@pytest.mark.parametrize("page, expected", CASES.values(), ids=CASES.keys())
def test_no_text_lost_on_every_road(tmp_path, page, expected, road, include_tags):
    path = tmp_path / "page.html"
    path.write_text(page, encoding="utf-8")
    items = _read(str(path), road, include_tags)
    assert [unit_id for unit_id, _ in items] == [unit_id for unit_id, _ in expected]
    if include_tags:
        assert [_text_form(unit) for _, unit in items] == [text for _, text in expected]
    else:
        assert [(unit_id, unit.source) for unit_id, unit in items] == expected


@pytest.mark.parametrize(
    "syntax, rendered",
    [(TagSyntax.HTML, "A<br>\nB <"), (TagSyntax.XLIFF_12, 'A<ph id="t0"></ph>\nB <bpt')],
)
def test_br_stays_a_code_with_inline_tags(tmp_path, syntax, rendered):
    path = tmp_path / "page.html"
    path.write_text("<p>A<br>B <b>c</b></p>", encoding="utf-8")
    [(unit_id, unit)] = HtmlExtractor(str(path)).extract(include_tags=True, tag_syntax=syntax)
    assert unit_id == "html:p:0" and unit.source.startswith(rendered)
    [(_, plain)] = HtmlExtractor(str(path)).extract()
    assert plain.source == "A\nB c"
    assert [type(part) for part in plain.tags.source_parts] == [
        TextPart, CodePart, TextPart, CodePart, TextPart, CodePart]
    assert plain.tags.source_tag_map["t0"].type is TieType.BR


def test_wbr_content_follows_its_code(tmp_path):
    # The parser nests what follows a wbr inside it; that text, and its codes, follow the wbr.
    path = tmp_path / "page.html"
    path.write_text("<p>a<wbr>b<i>c</i></p>", encoding="utf-8")
    [(_, unit)] = HtmlExtractor(str(path)).extract()
    assert unit.source == "abc"
    assert [tie.type for tie in unit.tags.source_tag_map.values()] == [
        TieType.WBR, TieType.I_OPEN, TieType.I_CLOSE]


# -- the installed manuals --------------------------------------------------------------------

_OPAQUE = ("pre", "script", "style")


def _visible_words(path):
    """The words of the page's text outside pre, script and style, from lxml.html's tree.

    Inline elements of the reader's vocabulary join the words around them, as a browser does;
    every other element, and br, stands between words.
    """
    root = lxml.html.parse(path).getroot()
    if root is None:
        return []
    pieces = []
    hidden = 0
    for event, node in etree.iterwalk(root, events=("start", "end", "comment", "pi")):
        if event in ("comment", "pi"):
            if not hidden and node.tail:
                pieces.append(node.tail)
            continue
        tag = node.tag.lower()
        between = tag not in _INLINE_TAGS or tag == "br"
        if event == "start":
            if hidden or tag in _OPAQUE:
                hidden += 1
                continue
            pieces.append(" " if between else "")
            pieces.append(node.text or "")
            continue
        if hidden:
            hidden -= 1
            if hidden:
                continue
        elif between:
            pieces.append(" ")
        pieces.append(node.tail or "")
    return "".join(pieces).split()


def test_installed_manuals_lose_no_word():
    pages = sorted(path for path in glob.glob("/usr/share/doc/**/*.html", recursive=True)
                   if os.path.isfile(path) and os.path.getsize(path))
    if not pages:
        pytest.skip("no HTML manuals under /usr/share/doc")
    losing = []
    for path in pages:
        expected = Counter(_visible_words(path))
        got = Counter()
        for _, unit in HtmlExtractor(path).extract():
            got.update(unit.source.split())
        missing = expected - got
        if missing:
            losing.append((path, sum(missing.values()), sorted(missing)[:5]))
    assert losing == []
