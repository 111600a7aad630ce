"""The XLIFF inline tag parser: text, codes with their types, positions and pair ids, parts."""

import pytest
from lxml import etree

from varnu.data.structure import CodePart, TextPart
from varnu.data.tag_types import TieType
from varnu.parsers.xliff.tags import XliffTagParser

V12 = 'xmlns="urn:oasis:names:tc:xliff:document:1.2"'
V20 = 'xmlns="urn:oasis:names:tc:xliff:document:2.0"'


def parse(content, ns=V12, fast=False):
    element = etree.fromstring(f"<source {ns}>{content}</source>")
    parser = XliffTagParser()
    return (parser.parse_fast if fast else parser.parse)(element)


def codes(tag_map):
    return [(c.id, c.type.value, c.position, c.order, c.pair_id) for c in tag_map.values()]


def parts(part_list):
    return [p.value if isinstance(p, TextPart) else "<" + p.ref + ">" for p in part_list]


def test_plain_text_takes_the_short_road():
    assert parse("Hello", fast=True) == ("Hello", {}, [])
    assert parse("", fast=True) == ("", {}, [])
    text, tag_map, part_list = parse("Hello")
    assert (text, tag_map, part_list) == ("Hello", {}, [TextPart("Hello")])


CASES = {
    "g and x": (
        V12,
        'a<g id="1" ctype="bold">b</g><x id="2"/>c',
        "abc",
        [("c0", "b.open", 1, 0, "p0"), ("c1", "b.close", 2, 1, "p0"), ("c2", "custom.standalone", 2, 2, "p1")],
        ["a", "<c0>", "b", "<c1>", "<c2>", "c"],
    ),
    "bpt and ept share their id": (
        V12,
        '<bpt id="1">&lt;b&gt;</bpt>bold<ept id="1">&lt;/b&gt;</ept>',
        "bold",
        [("c0", "custom.open", 0, 0, "p0"), ("c1", "custom.close", 4, 1, "p0")],
        ["<c0>", "bold", "<c1>"],
    ),
    "sc and ec paired by the start reference": (
        V20,
        '<sc id="1"/>x<ec startRef="1"/>',
        "x",
        [("c0", "custom.open", 0, 0, "p0"), ("c1", "custom.close", 1, 1, "p0")],
        ["<c0>", "x", "<c1>"],
    ),
    "empty g": (V12, 'a<g id="3"/>b', "ab", [("c0", "custom.open", 1, 0, "p0"), ("c1", "custom.close", 1, 1, "p0")], ["a", "<c0>", "<c1>", "b"]),
    "pc of type fmt": (V20, '<pc id="1" type="fmt">x</pc>', "x", [("c0", "custom.open", 0, 0, "p0"), ("c1", "custom.close", 1, 1, "p0")], ["<c0>", "x", "<c1>"]),
    "ctype lower-cased": (V12, '<g id="1" ctype="X-Bold">x</g>', "x", [("c0", "b.open", 0, 0, "p0"), ("c1", "b.close", 1, 1, "p0")], ["<c0>", "x", "<c1>"]),
    "empty ctype falls to type": (V12, '<g id="1" ctype="" type="italic">x</g>', "x", [("c0", "i.open", 0, 0, "p0"), ("c1", "i.close", 1, 1, "p0")], ["<c0>", "x", "<c1>"]),
    "two g share a ctype": (
        V12,
        '<g ctype="bold">a</g><g ctype="bold">b</g>',
        "ab",
        [("c0", "b.open", 0, 0, "p0"), ("c1", "b.close", 1, 1, "p0"), ("c2", "b.open", 1, 2, "p0"), ("c3", "b.close", 2, 3, "p0")],
        ["<c0>", "a", "<c1>", "<c2>", "b", "<c3>"],
    ),
    "foreign element with text is a container": (
        'xmlns="urn:oasis:names:tc:xliff:document:1.2" xmlns:o="urn:other"',
        "<o:b>x</o:b><o:br/>",
        "x",
        [("c0", "custom.open", 0, 0, None), ("c1", "custom.close", 1, 1, None), ("c2", "custom.standalone", 1, 2, None)],
        ["<c0>", "x", "<c1>", "<c2>"],
    ),
    "unlisted XLIFF element": (V12, "<zz>y</zz><zz/>", "y", [("c0", "custom.open", 0, 0, None), ("c1", "custom.close", 1, 1, None), ("c2", "custom.standalone", 1, 2, None)], ["<c0>", "y", "<c1>", "<c2>"]),
    "positions count characters": (V12, 'é€<x id="1"/>', "é€", [("c0", "custom.standalone", 2, 0, "p0")], ["é€", "<c0>"]),
    "mrk nests and sub is walked inside a container": (
        V12,
        '<mrk mtype="term">t<g id="5"><sub>s</sub></g></mrk>',
        "ts",
        [("c0", "custom.open", 0, 0, None), ("c1", "custom.open", 1, 1, "p0"), ("c2", "custom.open", 1, 2, None),
         ("c3", "custom.close", 2, 3, None), ("c4", "custom.close", 2, 4, "p0"), ("c5", "custom.close", 2, 5, None)],
        ["<c0>", "t", "<c1>", "<c2>", "s", "<c3>", "<c4>", "<c5>"],
    ),
    "comments are left out, the text around them one run": (V12, "a<!--c-->b", "ab", [], ["ab"]),
    "an ec whose start lies outside the content pairs nothing": (
        V20, 'x<ec startRef="9"/>', "x", [("c0", "custom.close", 1, 0, None)], ["x", "<c0>"],
    ),
    "an sc or an isolated ec without its partner pairs nothing": (
        V20,
        'a<sc id="1"/>b<ec id="2" isolated="yes"/>',
        "ab",
        [("c0", "custom.open", 1, 0, None), ("c1", "custom.close", 2, 1, None)],
        ["a", "<c0>", "b", "<c1>"],
    ),
    "sm and em paired by the start reference": (
        V20,
        '<sm id="m" type="term"/>t<em startRef="m"/>',
        "t",
        [("c0", "custom.standalone", 0, 0, "p0"), ("c1", "custom.standalone", 1, 1, "p0")],
        ["<c0>", "t", "<c1>"],
    ),
    "comments and instructions inside a container": (
        V12,
        'a<g id="1"><!--c-->b<?p q?>c</g>',
        "abc",
        [("c0", "custom.open", 1, 0, "p0"), ("c1", "custom.close", 3, 1, "p0")],
        ["a", "<c0>", "bc", "<c1>"],
    ),
}


@pytest.mark.parametrize("ns, content, text, expected_codes, expected_parts", CASES.values(), ids=CASES.keys())
def test_inline_content(ns, content, text, expected_codes, expected_parts):
    got_text, tag_map, part_list = parse(content, ns)
    assert got_text == text
    assert codes(tag_map) == expected_codes
    assert parts(part_list) == expected_parts


def test_code_fields_names_and_attributes():
    _, tag_map, _ = parse(
        '<bpt id="1">&lt;b&gt;</bpt>'
        '<x xmlns:q="urn:q" q:k="v" xml:space="preserve" id="2"/>'
        '<x xmlns:d="urn:d" xmlns:e="urn:d" d:k="w" id="3"/>',
        'xmlns="urn:oasis:names:tc:xliff:document:1.2" xmlns:w="urn:w"',
    )
    bpt, x, twice = tag_map.values()
    assert (bpt.original_name, bpt.original_text, bpt.attributes) == ("bpt", "<b>", {"id": "1"})
    assert x.attributes == {"q:k": "v", "xml:space": "preserve", "id": "2"}
    assert x.attribute_data == "varnu:xml-namespaces\nq=urn:q"
    assert x.original_text is None
    # Two prefixes bound to one namespace: the name as written.
    assert twice.attributes == {"d:k": "w", "id": "3"}


def test_a_sub_flow_inside_a_native_code_is_part_of_the_code():
    text, tag_map, _ = parse('<ph id="1">&lt;a title="<sub>T<x id="2"/>u<!--c--></sub>"&gt;</ph>b')
    assert text == "b"
    assert [code.original_text for code in tag_map.values()] == ['<a title="Tu">']


def test_content_of_comments_and_instructions_alone_takes_the_short_road():
    assert parse("a<!--c-->b<?p q?>", fast=True) == ("ab", {}, [])
    assert parse("<!--c-->", fast=True) == ("", {}, [])


def test_container_codes_leave_their_text_to_the_plain_text():
    text, tag_map, _ = parse('<g id="1" ctype="bold">a</g>')
    assert text == "a"
    assert [code.original_text for code in tag_map.values()] == [None, None]


def test_source_and_target_are_numbered_independently():
    parser = XliffTagParser()
    a = parser.parse(etree.fromstring('<source>x<x id="9"/></source>'))
    b = parser.parse(etree.fromstring('<target><x id="7"/>y</target>'))
    assert list(a[1]) == list(b[1]) == ["c0"]
    assert a[1]["c0"].pair_id == b[1]["c0"].pair_id == "p0"
    assert isinstance(b[2][0], CodePart)
