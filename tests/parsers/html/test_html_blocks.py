"""Block units and inline codes of the HTML reader, element by element."""

import io

import lxml.html
import pytest
from lxml import etree

from varnu.data.structure import CodePart, TextPart
from varnu.data.tag_types import TieType
from varnu.parsers.html.extraction import (
    _BLOCK_TAGS,
    _INLINE_TAGS,
    _STANDALONE_TAGS,
    _TAG_TYPE_MAP,
    HtmlExtractor,
)


@pytest.fixture
def reader():
    return HtmlExtractor("page.html")


def fragment(markup):
    return lxml.html.fragment_fromstring(markup)


def parts_of(unit):
    return [
        ("text", part.value) if isinstance(part, TextPart) else ("code", part.ref)
        for part in unit.tags.source_parts
    ]


def codes_of(unit):
    return [
        (tie.id, tie.type, tie.pair_id, tie.original_name, tie.attributes, tie.position, tie.order)
        for tie in unit.tags.source_tag_map.values()
    ]


def test_tables_agree():
    assert _STANDALONE_TAGS <= _INLINE_TAGS
    assert not _BLOCK_TAGS & _INLINE_TAGS
    assert all(tag in _TAG_TYPE_MAP for tag in _INLINE_TAGS)
    for tag, (first, second) in _TAG_TYPE_MAP.items():
        if tag in _STANDALONE_TAGS:
            assert second is None and first.value == tag + ".standalone"
        else:
            assert (first.value, second.value) == (tag + ".open", tag + ".close")
    assert "bdi" not in _INLINE_TAGS and "div" not in _BLOCK_TAGS


def test_worked_example(reader):
    key, unit = reader._extract_block(
        fragment('<p>Click <a href="/go">here now</a><br>ok</p>')
    )
    assert key == "html:p"
    # The br stays a code, and a line feed keeps the lines apart in the text.
    assert unit.source == "Click here now\nok"
    assert parts_of(unit) == [
        ("text", "Click "), ("code", "t0"), ("text", "here now"), ("code", "t1"),
        ("code", "t2"), ("text", "\nok"),
    ]
    assert codes_of(unit) == [
        ("t0", TieType.A_OPEN, "pair0", "a", {"href": "/go"}, 0, 0),
        ("t1", TieType.A_CLOSE, "pair0", "a", {}, 1, 1),
        ("t2", TieType.BR, None, "br", {}, 2, 2),
    ]
    assert unit.tags.target_tag_map == {} and unit.tags.target_parts == []


@pytest.mark.parametrize(
    "markup, source, parts",
    [
        ("<p>  Hello <b>world</b>  </p>", "Hello world",
         [("text", "Hello "), ("code", "t0"), ("text", "world"), ("code", "t1")]),
        ("<p><b> Bold </b></p>", "Bold", [("code", "t0"), ("text", "Bold"), ("code", "t1")]),
        ("<P>x<B>y<I>z</I></B></P>", "xyz",
         [("text", "x"), ("code", "t0"), ("text", "y"), ("code", "t1"), ("text", "z"),
          ("code", "t2"), ("code", "t3")]),
        # Text runs stay as parsed: no collapsing inside, references resolved.
        ("<p>a\t\n <em>b&amp;c</em> d</p>", "a\t\n b&cd".replace("cd", "c d"),
         [("text", "a\t\n "), ("code", "t0"), ("text", "b&c"), ("code", "t1"), ("text", " d")]),
    ],
)
def test_tagged_blocks(reader, markup, source, parts):
    key, unit = reader._extract_block(fragment(markup))
    assert key == "html:p"
    assert unit.source == source
    assert parts_of(unit) == parts


def test_nested_pairs_and_mixed_case(reader):
    _, unit = reader._extract_block(fragment("<p>x<B Class=k>y<i>z</i></B><Img src=a.png></p>"))
    assert codes_of(unit) == [
        ("t0", TieType.B_OPEN, "pair0", "b", {"class": "k"}, 0, 0),
        ("t1", TieType.I_OPEN, "pair1", "i", {}, 1, 1),
        ("t2", TieType.I_CLOSE, "pair1", "i", {}, 2, 2),
        ("t3", TieType.B_CLOSE, "pair0", "b", {}, 3, 3),
        ("t4", TieType.IMG, None, "img", {"src": "a.png"}, 4, 4),
    ]


@pytest.mark.parametrize(
    "markup",
    ["<p></p>", "<p>   </p>", "<td>\u00a0</td>", "<p><img src=x.png></p>", "<p> <b> </b> </p>"],
)
def test_blocks_without_text(reader, markup):
    assert reader._extract_block(fragment(markup)) is None


@pytest.mark.parametrize(
    "markup, source",
    [
        # bdi is not inline: plain road, its text left out, tails joined as they are.
        ("<p>a <bdi>b</bdi> c</p>", "a  c"),
        ("<li>One <ul><li>x</li></ul> three</li>", "One  three"),
        ("<h2>Title</h2>", "Title"),
    ],
)
def test_plain_blocks(reader, markup, source):
    key, unit = reader._extract_block(fragment(markup))
    assert unit.source == source and unit.tags is None
    assert key == "html:" + fragment(markup).tag


@pytest.mark.parametrize(
    "markup, source, parts",
    [
        ("<li>One <b>two</b><ul><li>x</li></ul> three</li>", "One two three",
         [("text", "One "), ("code", "t0"), ("text", "two"), ("code", "t1"), ("text", " three")]),
        # Neither side has white space: a space keeps the words apart, in the same text part.
        ("<td>a<b>x<div>y</div>z</b>c</td>", "ax zc",
         [("text", "a"), ("code", "t0"), ("text", "x z"), ("code", "t1"), ("text", "c")]),
    ],
)
def test_non_inline_child_in_tagged_block_leaves_its_tail(reader, markup, source, parts):
    _, unit = reader._extract_block(fragment(markup))
    assert unit.source == source
    assert parts_of(unit) == parts


def test_comments_inside_a_block_keep_the_text_around_them(reader):
    block = lxml.html.fromstring("<p>a<!-- note --> b <b>c</b><!-- x -->d</p>")
    _, unit = reader._extract_block(block)
    assert unit.source == "a b cd"
    assert "note" not in unit.source


def test_codes_restart_in_every_block(reader):
    first = reader._extract_block(fragment("<p><b>a</b></p>"))[1]
    second = reader._extract_block(fragment("<p>z<i>b</i></p>"))[1]
    assert list(first.tags.source_tag_map) == list(second.tags.source_tag_map) == ["t0", "t1"]


@pytest.mark.parametrize(
    "parts, trimmed",
    [
        ([CodePart("t0"), TextPart("  a "), CodePart("t1"), TextPart(" ")],
         [CodePart("t0"), TextPart("a"), CodePart("t1")]),
        # A part left empty goes and the next one is trimmed too: the unit's text never starts or
        # ends with white space, so reading a page written from it trims nothing more.
        ([CodePart("t0"), TextPart(" "), CodePart("t1"), TextPart(" a "), CodePart("t2"), TextPart("b \n"),
          CodePart("t3"), TextPart("\t")],
         [CodePart("t0"), CodePart("t1"), TextPart("a "), CodePart("t2"), TextPart("b"), CodePart("t3")]),
        ([TextPart(" "), CodePart("t0"), TextPart(" ")], [CodePart("t0")]),
        ([TextPart(" x ")], [TextPart("x")]),
    ],
)
def test_trim_parts(reader, parts, trimmed):
    reader._trim_parts(parts)
    assert parts == trimmed


def test_trim_parts_refuses_other_parts(reader):
    with pytest.raises(TypeError):
        reader._trim_parts([TextPart("a"), "b"])


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r._tag_name(etree.Comment("x")),
        lambda r: r._build_parts(fragment("<p>x</p>"), (), {}, 0, 0),
        lambda r: r._build_parts(fragment("<p>x</p>"), [], [], 0, 0),
        lambda r: r._build_parts(fragment("<p>x</p>"), [], {}, "0", 0),
        lambda r: r._extract_with_tags(fragment("<p>x</p>"), b"p"),
        lambda r: HtmlExtractor._extract_block(object(), fragment("<p>x</p>")),
    ],
)
def test_argument_types(reader, call):
    with pytest.raises(TypeError):
        call(reader)


def _admitted_depth():
    """The deepest run of nested inline elements the HTML parser reads to its end."""

    def complete(depth):
        page = "<html><body><p>" + "<b>x" * depth + "</b>" * depth + "</p></body></html>"
        events = [event for event, _ in etree.iterparse(
            io.BytesIO(page.encode()), events=("start", "end"), html=True, recover=True)]
        return events.count("start") == events.count("end")

    low, high = 1, 4096
    assert complete(low) and not complete(high)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if complete(middle) else (low, middle)
    return low


def test_deepest_nesting_the_parser_admits():
    depth = _admitted_depth()
    page = "<html><body><p>" + "<b>x" * depth + "end" + "</b>" * depth + "</p></body></html>"
    [(unit_id, unit)] = list(HtmlExtractor(io.BytesIO(page.encode())).extract())
    assert unit_id == "html:p:0"
    assert unit.source == "x" * depth + "end"
    assert len(unit.tags.source_tag_map) == 2 * depth
    deeper = "<html><body><p>" + "<b>x" * (depth + 1) + "</b>" * (depth + 1) + "</p></body></html>"
    # Beyond it the parser stops early: that is an error, not a page cut short in silence.
    with pytest.raises(ValueError, match="stopped before the end of the page"):
        list(HtmlExtractor(io.BytesIO(deeper.encode())).extract())


def test_tree_built_deeper_than_any_stack(reader):
    depth = 20_000  # far past the interpreter's recursion limit
    block = etree.Element("p")
    node = block
    for _ in range(depth):
        node = etree.SubElement(node, "span")
        node.text = "x"
    node.tail = "y"
    _, unit = reader._extract_block(block)
    assert unit.source == "x" * depth + "y"
    ties = unit.tags.source_tag_map
    assert len(ties) == 2 * depth
    assert ties["t0"].pair_id == ties["t" + str(2 * depth - 1)].pair_id == "pair0"
    assert ties["t" + str(depth)].type is TieType.SPAN_CLOSE


@pytest.mark.parametrize(
    "markup, nested, source",
    [
        ("<td>Outer<table><tr><td>in</td></tr></table>tail</td>", "table", "Outer tail"),
        ("<li>One <b>two</b><ul><li>x</li></ul>three</li>", "ul", "One two three"),
        ("<li>a<div>x</div> b</li>", "div", "a b"),
    ],
)
def test_released_nested_element_keeps_the_texts_apart(reader, markup, nested, source):
    block = fragment(markup)
    element = block.find(".//" + nested)
    reader._release_element(element, nested, block)
    assert len(element) == 0 and not element.text  # its content is gone, its place kept
    _, unit = reader._extract_block(block)
    assert unit.source == source
