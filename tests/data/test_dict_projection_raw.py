"""Raw rows: inline codes written back as the markup of the format they were read from."""

import pytest
from lxml import etree

from varnu.data.dict_projection import _attribute_name, _render_native_code, _xml_namespaces, iter_structure_rows
from varnu.data.interchange_types import DictField, StringMode
from varnu.data.structure import CodePart, Data, StreamingStructure, Tags, TargetData, TargetTags, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.types.content import TagIntegrityError

XML_NS = "http://www.w3.org/XML/1998/namespace"
XLIFF_12 = "urn:oasis:names:tc:xliff:document:1.2"
OPEN, CLOSE, ALONE = TieType.CUSTOM_OPEN, TieType.CUSTOM_CLOSE, TieType.CUSTOM_STANDALONE


def _code(code_id, kind, name, text=None, attribute_data="", **attributes):
    return TieData(code_id, kind, attributes=attributes, attribute_data=attribute_data, original_name=name, original_text=text)


def _side(pieces):
    """Text, part list and tag map from a list of text runs and codes."""
    text, parts, tag_map = [], [], {}
    for piece in pieces:
        if isinstance(piece, str):
            text.append(piece)
            parts.append(TextPart(piece))
        else:
            parts.append(CodePart(piece.id))
            tag_map[piece.id] = piece
    return "".join(text), parts, tag_map


def _raw_rows(input_format, unit, fields=(DictField.SOURCE, DictField.TARGET), target_language=""):
    document = StreamingStructure("en", None, iter([("u", unit)]), extensions={"input_format": input_format})
    return list(iter_structure_rows(document, fields=fields, strings=StringMode.RAW, target_language=target_language))


def _unit(pieces, target_pieces=None):
    source, source_parts, source_map = _side(pieces)
    target, target_parts, target_map = _side(target_pieces or pieces)
    return Data(
        source,
        target=target,
        tags=Tags(source_tag_map=source_map, target_tag_map=target_map, source_parts=source_parts, target_parts=target_parts),
    )


# Each case: the markup a reader saw, and the part list it made of it.
TMX = (
    'Click <bpt i="1" x="1">&lt;b&gt;</bpt>here<ept i="1">&lt;/b&gt;</ept> &amp; <ph x="2">{0}</ph> '
    '<hi type="term">now</hi>',
    [
        "Click ",
        _code("1", OPEN, "bpt", "<b>", i="1", x="1"),
        "here",
        _code("2", CLOSE, "ept", "</b>", i="1"),
        " & ",
        _code("3", ALONE, "ph", "{0}", x="2"),
        " ",
        _code("4", OPEN, "hi", type="term"),
        "now",
        _code("5", CLOSE, "hi"),
    ],
)
XLIFF = (
    'Save <g id="1" ctype="bold">all</g><x id="2"/> <bpt id="3">&lt;i&gt;</bpt>files<ept id="3">&lt;/i&gt;</ept>'
    '<mrk mtype="term" xml:lang="en">1 &lt; 2</mrk>',
    [
        "Save ",
        _code("1", OPEN, "g", id="1", ctype="bold"),
        "all",
        _code("2", CLOSE, "g"),
        _code("3", ALONE, "x", id="2"),
        " ",
        _code("4", OPEN, "bpt", "<i>", id="3"),
        "files",
        _code("5", CLOSE, "ept", "</i>", id="3"),
        _code("6", OPEN, "mrk", None, **{"mtype": "term", "{%s}lang" % XML_NS: "en"}),
        "1 < 2",
        _code("7", CLOSE, "mrk"),
    ],
)
HTML = (
    'A <b class="x">bold</b> and <a href="/q?a=1&amp;b=&quot;2&quot;" title="it&#x27;s">link</a><br/>'
    '<img src="i.png"/>',
    [
        "A ",
        _code("1", TieType.B_OPEN, "b", **{"class": "x"}),
        "bold",
        _code("2", TieType.B_CLOSE, "b"),
        " and ",
        _code("3", TieType.A_OPEN, "a", href='/q?a=1&b="2"', title="it's"),
        "link",
        _code("4", TieType.A_CLOSE, "a"),
        _code("5", TieType.BR, "br"),
        _code("6", TieType.IMG, "img", src="i.png"),
    ],
)


@pytest.mark.parametrize("input_format, case", [("tmx", TMX), ("xliff", XLIFF), ("html", HTML)], ids=["tmx", "xliff", "html"])
def test_round_trip(input_format, case):
    markup, pieces = case
    (row,) = _raw_rows(input_format, _unit(pieces))
    assert row == {"source": markup, "target": markup}
    # An independent parser reads the same elements, attributes and text back.
    parsed = etree.fromstring("<seg>" + markup + "</seg>")
    assert [element.tag for element in parsed.iter()][1:] == [
        piece.original_name
        for piece in pieces
        if not isinstance(piece, str) and (piece.original_name == "ept" or not piece.type.value.endswith(".close"))
    ]
    if input_format == "html":
        assert parsed.find("a").attrib == {"href": '/q?a=1&b="2"', "title": "it's"}


def test_per_locale_target_uses_its_own_tags():
    markup, pieces = XLIFF
    text, parts, tag_map = _side(pieces)
    unit = Data(text, targets={"fr": TargetData(text=text, tags=TargetTags(tag_map=tag_map, parts=parts))})
    assert _raw_rows("xliff", unit, fields=(DictField.TARGET,)) == [{"target": markup}]


def test_text_without_codes_is_not_escaped():
    plain = Data("a < b & c", target="x > y")
    assert _raw_rows("xliff", plain) == [{"source": "a < b & c", "target": "x > y"}]
    coded = _unit(["a < b", _code("1", ALONE, "x", id="1")])
    assert _raw_rows("xliff", coded)[0]["source"] == 'a &lt; b<x id="1"/>'


def test_namespaced_xliff_codes():
    block = "varnu:xml-namespaces\nh=http://www.w3.org/1999/xhtml\nx=%s\nc=urn:custom" % XLIFF_12
    foreign_open = _code("1", OPEN, "h:b", attribute_data=block, **{"{urn:custom}k": "v", "{urn:other}z": "w"})
    foreign_close = _code("2", CLOSE, "h:b", attribute_data=block)
    own_bpt = _code("3", OPEN, "x:bpt", "<u>", attribute_data=block)
    assert _render_native_code(foreign_open, "xliff") == '<h:b c:k="v" z="w">'
    assert _render_native_code(foreign_close, "xliff") == "</h:b>"
    assert _render_native_code(own_bpt, "xliff") == "<x:bpt>&lt;u&gt;</x:bpt>"
    # An unknown element of no namespace that opens or closes wraps text; a standalone code does not.
    assert _render_native_code(_code("4", OPEN, "span"), "xliff") == "<span>"
    assert _render_native_code(_code("5", ALONE, "span"), "xliff") == "<span/>"


@pytest.mark.parametrize(
    "input_format, code, expected",
    [
        ("idml", _code("1", OPEN, "CharacterStyleRange", AppliedCharacterStyle="s"), '<CharacterStyleRange AppliedCharacterStyle="s"/>'),
        ("", _code("1", OPEN, "b", "x"), "<b>x</b>"),
        ("", _code("1", ALONE, "g"), "<g>"),
        ("tmx", _code("1", ALONE, "sub"), "<sub>"),
        ("tmx", _code("1", OPEN, "g"), "<g/>"),
        ("html", _code("1", ALONE, "wbr", "ignored"), "<wbr>ignored</wbr>"),
        ("xliff", _code("1", OPEN, "ph", **{"varnu.placeholder.token": "{0}", "id": '"1"'}), '<ph id="&quot;1&quot;"/>'),
        ("xliff", _code("1", ALONE, None, "{name}"), "{name}"),
        ("xliff", _code("1", ALONE, None, ""), ""),
    ],
)
def test_render_native_code(input_format, code, expected):
    assert _render_native_code(code, input_format) == expected


@pytest.mark.parametrize(
    "name, expected",
    [
        ("{%s}space" % XML_NS, "xml:space"),
        ("{urn:a}k", "a:k"),
        ("{urn:unbound}k", "k"),
        ("plain", "plain"),
        ("{broken", "{broken"),
    ],
)
def test_attribute_name(name, expected):
    assert _attribute_name(name, {"a": "urn:a", "b": "urn:a"}) == expected


def test_namespace_block():
    block = "varnu:xml-namespaces\na=urn:1\r\nnoequals\n=urn:x\nb=\u2028a=urn:2\rc=urn:3=4"
    assert list(_xml_namespaces(block).items()) == [("a", "urn:2"), ("c", "urn:3=4")]
    assert _xml_namespaces("a=urn:1") == {}
    assert _xml_namespaces("varnu:xml-namespaces") == {}


@pytest.mark.parametrize(
    "pieces, parts_override, message",
    [
        (["a", _code("1", ALONE, "x")], [], "^raw strings require current inline-code parts$"),
        (["a", _code("1", ALONE, "x")], [TextPart("b"), CodePart("1")], "^raw strings require current inline-code parts$"),
        (["a", _code("1", ALONE, "x")], [TextPart("a"), CodePart("c9")], "^raw string contains dangling inline code 'c9'$"),
        (["a", _code("c1", ALONE, None)], None, "^inline code 'c1' has no native tag name$"),
    ],
)
def test_integrity_errors(pieces, parts_override, message):
    unit = _unit(pieces)
    if parts_override is not None:
        unit.tags.target_parts = parts_override
    # Only a requested side is rendered and checked.
    assert len(_raw_rows("xliff", unit, fields=(DictField.UNIT_ID,))) == 1
    if parts_override is not None:
        assert _raw_rows("xliff", unit, fields=(DictField.SOURCE,))[0]["source"].startswith("a")
    with pytest.raises(TagIntegrityError, match=message):
        _raw_rows("xliff", unit, fields=(DictField.TARGET,))


def test_bad_attribute_pair():
    code = _code("1", OPEN, "g", id=1)
    with pytest.raises(TypeError, match=r"^tuple\[str, str\] object expected; got tuple\[str, int\]$"):
        _render_native_code(code, "xliff")
