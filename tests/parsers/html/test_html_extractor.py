"""The HTML reader as a whole: header fields, the walk's order and ids, the spool, real pages."""

import asyncio
import gc
import glob
import io
import os
import pickle
import tempfile

import lxml.html
import pytest
from lxml import etree

from real_files import sample_html_pages
from varnu.data.structure import AdjacentContext, Comment, Data, Meta, TargetData
from varnu.data.tag_types import TieType
from varnu.parsers.html import HtmlExtractor
from varnu.parsers.html.extraction import (
    _BLOCK_TAGS,
    _BODY_ITEM,
    _HEAD_ITEM,
    _HEAD_METADATA,
    _INLINE_TAGS,
    _HtmlPendingSpool,
)
from varnu.types.content import TagSyntax


def read(markup, **options):
    reader = HtmlExtractor(io.BytesIO(markup.encode()))
    return reader, [(unit_id, unit.source) for unit_id, unit in reader.extract(**options)]


@pytest.fixture(autouse=True)
def own_temporary_directory(tmp_path, monkeypatch):
    # Spools of other test runs on the machine must not show among this module's.
    private = tmp_path / "tmp"
    private.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(private))


def spool_dirs():
    return set(glob.glob(os.path.join(tempfile.gettempdir(), "varnu-html-import-*")))


# -- header fields ---------------------------------------------------------------------------


def test_fields_after_construction():
    reader = HtmlExtractor("site/index.html")
    assert (reader.source_locale, reader.target_locale) == ("", None)
    assert (reader.source_language, reader.target_language) == (None, None)
    assert (reader.export_origin, reader.export_timestamp) == ("", "")
    assert list(reader.extensions.items()) == [
        ("input_format", "html"), ("source_file", "site/index.html"),
        ("source_html", "site/index.html"),
    ]
    assert HtmlExtractor(io.BytesIO(b"")).extensions["source_file"] == "<stream>"


@pytest.mark.parametrize(
    "lang, source_locale, target_locale, expected",
    [
        ("pt_BR", "", None, ("pt_BR", "pt", None)),
        ("pt_BR", "de-AT", None, ("de-AT", "de", None)),
        ("", "", "EN_us", ("", None, "en")),
        (None, "", "", ("", None, None)),
    ],
)
def test_languages_from_root_and_locales(lang, source_locale, target_locale, expected):
    root = "<html>" if lang is None else f'<html lang="{lang}">'
    reader = HtmlExtractor(io.BytesIO((root + "<p>x</p></html>").encode()), source_locale,
                           target_locale)
    assert reader.source_language is None
    list(reader.extract())
    assert (reader.source_locale, reader.source_language, reader.target_language) == expected


@pytest.mark.parametrize(
    "make",
    [
        lambda: HtmlExtractor("a.html", None),
        lambda: HtmlExtractor("a.html", "en", 5),
        lambda: HtmlExtractor("a.html").extract(tag_syntax="html"),
        lambda: HtmlExtractor("a.html").extract_async(include_tags=1),
        lambda: setattr(HtmlExtractor("a.html"), "source_language", b"en"),
        lambda: setattr(HtmlExtractor("a.html"), "extensions", []),
    ],
)
def test_type_errors_before_reading(make):
    before = spool_dirs()
    with pytest.raises(TypeError):
        make()
    assert spool_dirs() == before


def test_final():
    with pytest.raises(TypeError):
        type("Sub", (HtmlExtractor,), {})


# -- the walk --------------------------------------------------------------------------------


def test_head_first_then_body_in_start_order():
    page = (
        '<html lang="fr"><head><title>T</title><meta name="description" content="D"></head>'
        '<body><h1>H</h1><p>P<img alt="A"></p><img alt="B"></body></html>'
    )
    reader = HtmlExtractor(io.BytesIO(page.encode()))
    items = list(reader.extract())
    assert [(unit_id, unit.source) for unit_id, unit in items] == [
        ("html:meta.description:0", "D"), ("html:title:1", "T"), ("html:h1:2", "H"),
        ("html:p:3", "P"), ("html:img.alt:4", "A"), ("html:img.alt:5", "B"),
    ]
    assert items[0][1].extensions == {"meta_name": "description"}
    assert [tie.type for tie in items[3][1].tags.source_tag_map.values()] == [TieType.IMG]
    assert reader.source_language == "fr"


@pytest.mark.parametrize(
    "page, expected",
    [
        # The outer item comes first though it ends last; the nested list's tail joins it,
        # apart from the text before the list.
        ("<ul><li>One<ul><li>Two</li></ul>three</li></ul>",
         [("html:li:0", "One three"), ("html:li:1", "Two")]),
        ("<li>One <b>two</b><ul><li>x</li></ul> three</li>",
         [("html:li:0", "One two three"), ("html:li:1", "x")]),
        # Units without text take no index.
        ('<p></p><p>  </p><img><img alt=" "><p>a</p><img alt=" Logo ">',
         [("html:p:0", "a"), ("html:img.alt:1", "Logo")]),
        ('<img alt="x"><img alt="x">', [("html:img.alt:0", "x"), ("html:img.alt:1", "x")]),
        # Head metadata only in the head; description and keywords before the other head units.
        ('<head><title>T</title><meta name="Keywords" content="k"><meta charset="utf-8">'
         '<meta name="description" content="  "><meta name=" description" content="z"></head>'
         '<body><meta name="description" content="body"><p>b</p></body>',
         [("html:meta.keywords:0", "k"), ("html:title:1", "T"), ("html:p:2", "b")]),
        # Text outside every block is a unit of its container.
        ("<div>loose<section>more</section><table><tr>row</tr></table></div><p>kept</p>",
         [("html:div:0", "loose"), ("html:section:1", "more"), ("html:tr:2", "row"),
          ("html:p:3", "kept")]),
        ("<p>a <bdi>b</bdi> c</p><P>Upper</P>",
         [("html:p:0", "a  c"), ("html:bdi:1", "b"), ("html:p:2", "Upper")]),
        # No written head or body; a page with only a head.
        ("<title>T</title><p>x</p>", [("html:title:0", "T"), ("html:p:1", "x")]),
        ('<html><head><meta name="description" content="only"></head></html>',
         [("html:meta.description:0", "only")]),
    ],
)
def test_walk(page, expected):
    assert read(page)[1] == expected


def test_units_are_handed_out_when_their_outermost_block_ends():
    events = []

    class Source:
        def __init__(self, chunks):
            self.chunks = list(chunks)

        def read(self, size):
            chunk = self.chunks.pop(0) if self.chunks else b""
            events.append(("read", chunk))
            return chunk

    reader = HtmlExtractor(Source([b"<html><body><p>one</p>", b"<p>two</p>", b"</body></html>"]))
    items = reader.extract()
    assert next(items)[1].source == "one"
    # The first paragraph came out before the parser was fed the end of the page.
    assert (("read", b"</body></html>") in events) is False
    assert [unit.source for _, unit in items] == ["two"]


def test_two_walks_give_the_same_ids(tmp_path):
    page = tmp_path / "p.html"
    page.write_text("<h1>a</h1><ul><li>b<ol><li>c</li></ol></li></ul><img alt=d>", "utf-8")
    reader = HtmlExtractor(str(page))
    first = [(i, u.source) for i, u in reader.extract()]
    assert first == [(i, u.source) for i, u in reader.extract()]
    assert first == [("html:h1:0", "a"), ("html:li:1", "b"), ("html:li:2", "c"),
                     ("html:img.alt:3", "d")]


def test_inline_codes_rendered_through_the_projection():
    _, items = read('<p>Go <a href="/x">there</a></p>', include_tags=True,
                    tag_syntax=TagSyntax.HTML)
    assert items[0][0] == "html:p:0" and "there" in items[0][1] and "<" in items[0][1]


def test_closing_early_removes_the_spool():
    before = spool_dirs()
    items = HtmlExtractor(io.BytesIO(b"<p>a</p><p>b</p><p>c</p>")).extract()
    next(items)
    assert len(spool_dirs() - before) == 1
    items.close()
    assert spool_dirs() == before


@pytest.mark.parametrize(
    "source, error",
    [("/nonexistent/page.html", OSError), (io.BytesIO(b"<p>" + b"<b>" * 5000), ValueError)],
)
def test_errors_reach_the_consumer_and_leave_no_spool(source, error):
    before = spool_dirs()
    items = HtmlExtractor(source).extract()
    with pytest.raises(error):
        list(items)
    assert spool_dirs() == before


def test_async_twin_gives_the_same_items():
    page = b"<title>t</title><p>a<b>b</b></p>" + b"<p>x</p>" * 300

    async def collect():
        return [item async for item in HtmlExtractor(io.BytesIO(page)).extract_async()]

    assert asyncio.run(collect()) == list(HtmlExtractor(io.BytesIO(page)).extract())


# -- the spool --------------------------------------------------------------------------------


def unit(text):
    return Data(
        source=text, target="t", targets={"de": TargetData("d", meta=Meta(max_length=3))},
        comments=[Comment("c")], previous_context=AdjacentContext(source="p"),
        extensions={"k": [1, 2]},
    )


def test_spool_orders_categories_and_ranges():
    with _HtmlPendingSpool() as spool:
        for ordinal in (3, 1, 2, 12):
            spool.add(ordinal, _BODY_ITEM, ("b%d" % ordinal, unit(str(ordinal))))
        spool.add(7, _HEAD_METADATA, ("m7", unit("m7")))
        spool.add(2_000, _HEAD_METADATA, ("m2000", unit("m")))
        spool.add(0, _HEAD_ITEM, ("h0", unit("h")))
        assert list(spool.pop_body(5, 5)) == [] and list(spool.pop_body(7, 3)) == []
        assert [key for key, _ in spool.pop_head()] == ["m7", "m2000", "h0"]
        assert list(spool.pop_head()) == []
        popped = list(spool.pop_body(0, 10))
        assert [key for key, _ in popped] == ["b1", "b2", "b3"]
        assert popped[0][1] == unit("1")
        assert [key for key, _ in spool.pop_body(0, 100)] == ["b12"]


def test_spool_pop_closed_early_drops_the_selected_set_and_an_unstarted_pop_drops_nothing():
    with _HtmlPendingSpool() as spool:
        for ordinal in range(5):
            spool.add(ordinal, _BODY_ITEM, ("k", unit("x")))
        untouched = spool.pop_body(0, 10)
        del untouched
        gc.collect()
        pop = spool.pop_body(0, 3)
        next(pop)
        pop.close()
        assert [u.source for _, u in spool.pop_body(0, 10)] == ["x", "x"]
        suspended = spool.pop_body(0, 10)
    # Closing a pop after the spool was closed is no error.
    suspended.close()


def test_spool_refuses_bad_items_and_payloads():
    before = spool_dirs()
    with _HtmlPendingSpool() as spool:
        with pytest.raises(TypeError):
            spool.add(0, _BODY_ITEM, ("k", "not a unit"))
        with pytest.raises(TypeError):
            spool.add("0", _BODY_ITEM, ("k", unit("x")))
        spool.add(1, _BODY_ITEM, ("k", unit("x")))
        with pytest.raises(Exception, match="UNIQUE"):
            spool.add(1, _BODY_ITEM, ("k", unit("x")))
        with pytest.raises(RuntimeError, match="invalid payload"):
            _HtmlPendingSpool._deserialize("text")
        with pytest.raises(RuntimeError, match="invalid item"):
            _HtmlPendingSpool._deserialize(memoryview(pickle.dumps(("k", 1), protocol=5)))
        assert len(spool_dirs() - before) == 1
    assert spool_dirs() == before


# -- real pages -------------------------------------------------------------------------------

_HIDDEN = ("script", "style")


def _expected_block_texts(path):
    """Each body block's visible text, found on the whole tree independently of the walk."""
    root = lxml.html.parse(path).getroot()
    body = root.find("body")
    if body is None:
        return [], []
    expected = []
    for block in body.iter():
        if not isinstance(block.tag, str) or block.tag.lower() not in _BLOCK_TAGS:
            continue
        pieces = []

        def own(element):
            # Whether `element`'s content belongs to `block`: only inline elements in between.
            while element is not block:
                if not isinstance(element.tag, str) or element.tag.lower() not in _INLINE_TAGS:
                    return False
                element = element.getparent()
            return True

        for event, node in etree.iterwalk(block, events=("start", "end", "comment")):
            if event == "start" and node.text and own(node):
                pieces.append(node.text)
            if event != "start" and node is not block and own(node.getparent()):
                # A nested element that is not inline, and a br, stand between two words.
                if event == "end" and (node.tag.lower() == "br" or not own(node)):
                    pieces.append(" ")
                if node.tail:
                    pieces.append(node.tail)
        expected.append((block.tag.lower(), " ".join("".join(pieces).split())))
    hidden = [
        " ".join((element.text or "").split())
        for element in body.iter(*_HIDDEN)
    ]
    return [entry for entry in expected if entry[1]], [text for text in hidden if len(text) >= 20]


def test_real_pages():
    pages = sample_html_pages(40)
    assert pages, "no HTML manuals under /usr/share/doc"
    checked = 0
    for path in pages:
        expected, hidden = _expected_block_texts(path)
        every_unit = [
            (unit_id.split(":")[1], " ".join(unit.source.split()))
            for unit_id, unit in HtmlExtractor(path).extract()
        ]
        units = [unit for unit in every_unit if unit[0] in _BLOCK_TAGS and unit[0] != "title"]
        assert units == expected, path
        for text in hidden:
            assert not any(text in source for _, source in every_unit), (path, text)
        checked += len(units)
    assert checked


@pytest.mark.parametrize("nested", [3, 600])
def test_long_outermost_blocks_keep_start_order(nested):
    inner = "".join(f"<li>n{i}<img alt='a{i}'></li>" for i in range(nested))
    _, got = read(f"<ul><li>outer<ul>{inner}</ul>tail</li></ul><p>after</p>")
    expected = [("html:li:0", "outer tail")]
    for i in range(nested):
        expected += [(f"html:li:{len(expected)}", f"n{i}"), (f"html:img.alt:{len(expected) + 1}", f"a{i}")]
    assert got == expected + [(f"html:p:{len(expected)}", "after")]
