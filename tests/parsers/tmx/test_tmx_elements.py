"""The element-level pieces of the TMX reader: XML helpers, inline tags, header and properties."""

import io
import logging

import pytest
from lxml import etree

from varnu.data.structure import AdjacentContext, CodePart, Comment, Meta, Origin, TextPart, TranslationStatus
from varnu.data.tag_types import TieType
from varnu.parsers.tmx.header import TmxHeaderParser
from varnu.parsers.tmx.props import TmxProps
from varnu.parsers.tmx.tags import TmxTagParser
from varnu.parsers.tmx.xml_utils import (
    clear_element,
    element_children,
    find_child,
    is_tag,
    iterparse_safe,
    local_name,
    qualified_name,
    xml_namespace_data,
)


def xml(text):
    return etree.fromstring(text, etree.XMLParser(resolve_entities=False, remove_comments=False))


# --- XML helpers ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tag, expected",
    [("{urn:a}b", "b"), ("{a}b}c", "c"), ("plain", "plain"), ("", ""), ("{open", "{open"), (etree.Comment, "")],
)
def test_local_name(tag, expected):
    assert local_name(tag) == expected


def test_names_and_namespace_data():
    root = xml(
        '<seg xmlns:x="urn:x" xmlns:a="urn:a" xmlns:b="urn:a" xmlns="urn:d">'
        '<x:seg/><plain/><ph a:k="1"/><lang xml:lang="de"/></seg>'
    )
    prefixed, plain, ph, lang = root
    assert qualified_name(prefixed) == "x:seg"
    assert qualified_name(plain) == "plain"  # default namespace: no prefix
    assert xml_namespace_data(plain) == ""
    assert xml_namespace_data(prefixed) == "varnu:xml-namespaces\nx=urn:x"
    # Two prefixes bound to one URI: the first of the namespace map is recorded.
    assert xml_namespace_data(ph) == "varnu:xml-namespaces\na=urn:a"
    assert xml_namespace_data(lang) == ""
    assert is_tag(prefixed, "seg") and not is_tag(prefixed, "eg")
    with pytest.raises(TypeError):
        qualified_name(xml("<a><!--c--></a>")[0])


def test_children_skip_comments_and_instructions_by_name():
    tu = xml("<tu><!--c--><tuv/><?pi x?></tu>")
    assert [local_name(c.tag) for c in element_children(tu)] == ["", "tuv", ""]
    assert [c.tag for c in element_children(tu, "tuv")] == ["tuv"]
    assert find_child(tu, "tuv") is tu[1]
    assert find_child(tu, "seg") is None
    with pytest.raises(TypeError):
        find_child(tu, b"tuv")


def test_clear_element_drops_earlier_siblings():
    root = xml("<r><a>1</a><b x='1'>2</b><c>3</c><d/></r>")
    clear_element(root[2])
    assert [c.tag for c in root] == ["c", "d"] and root[0].text is None
    clear_element(root)
    assert len(root) == 0


def test_iterparse_safe_filters_by_local_name_and_expands_nothing(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP SECRET")
    path = tmp_path / "a.tmx"
    path.write_text(
        f'<!DOCTYPE tmx [<!ENTITY ext SYSTEM "{secret.as_uri()}"><!ENTITY e "inner">]>'
        '<tmx xmlns="urn:t"><header/><body><tu><tuv><seg>&e; &ext;</seg></tuv></tu></body></tmx>'
    )
    events = list(iterparse_safe(str(path), ("end",), tag=("{*}header", "{*}tu")))
    assert [local_name(e.tag) for _, e in events] == ["header", "tu"]
    seg = events[1][1][0][0]
    assert "SECRET" not in etree.tostring(seg, encoding="unicode")
    assert [type(node) for node in seg] == [etree._Entity, etree._Entity]
    with pytest.raises(TypeError):
        iterparse_safe(str(path), ["end"])


# --- inline tags ----------------------------------------------------------------------------


def test_inline_codes_of_a_segment():
    seg = xml('<seg>Hello <bpt i="1">&lt;b&gt;</bpt>big<ept i="1">&lt;/b&gt;</ept> <hi>world</hi>!</seg>')
    text, tag_map, parts = TmxTagParser().parse_fast(seg)
    assert text == "Hello big world!"
    assert parts == [
        TextPart("Hello "), CodePart("c0"), TextPart("big"), CodePart("c1"),
        TextPart(" "), CodePart("c2"), TextPart("world"), CodePart("c3"), TextPart("!"),
    ]  # fmt: skip
    summary = [
        (c.type, c.position, c.order, c.pair_id, c.original_name, c.original_text) for c in tag_map.values()
    ]
    assert summary == [
        (TieType.CUSTOM_OPEN, 6, 0, "p0", "bpt", "<b>"),
        (TieType.CUSTOM_CLOSE, 9, 1, "p0", "ept", "</b>"),
        (TieType.CUSTOM_OPEN, 10, 2, "p1", "hi", None),
        (TieType.CUSTOM_CLOSE, 15, 3, "p1", "hi", None),
    ]
    assert tag_map["c0"].attributes == {"i": "1"}


@pytest.mark.parametrize(
    "content, expected_type",
    [
        ('<it pos="Begin"/>', TieType.CUSTOM_OPEN),
        ('<it pos="end"/>', TieType.CUSTOM_CLOSE),
        ('<it pos=" begin"/>', TieType.CUSTOM_STANDALONE),
        ("<it/>", TieType.CUSTOM_STANDALONE),
        ("<g>x</g>", TieType.CUSTOM_STANDALONE),
        ("<ph/>", TieType.CUSTOM_STANDALONE),
    ],
)
def test_code_types(content, expected_type):
    _text, tag_map, _parts = TmxTagParser().parse(xml("<seg>" + content + "</seg>"))
    assert tag_map["c0"].type is expected_type


@pytest.mark.parametrize(
    "content, pair_ids",
    [
        ('<bpt i="" id="7"/><ept i="7"/>', ["p0", "p0"]),
        ("<ph/>", [None]),
        ('<ph i="" id=""/><x i="" id=""/>', ["p0", "p0"]),
        ("<hi/><hi/>", ["p0", "p0", "p1", "p1"]),
        ("<hi><hi/></hi>", ["p0", "p1", "p1", "p0"]),
    ],
)
def test_pair_ids(content, pair_ids):
    _text, tag_map, _parts = TmxTagParser().parse(xml("<seg>" + content + "</seg>"))
    assert [code.pair_id for code in tag_map.values()] == pair_ids


def test_segment_edge_cases():
    parser = TmxTagParser()
    assert parser.parse_fast(xml("<seg>plain</seg>")) == ("plain", None, None)
    assert parser.parse_fast(xml("<seg/>")) == ("", None, None)
    text, tag_map, parts = parser.parse_fast(xml("<seg><ph/></seg>"))
    assert (text, parts) == ("", [CodePart("c0")]) and tag_map["c0"].position == 0
    # A code's content is opaque: its whole text (a sub-flow's included) is the code's, the tail
    # stays segment text.
    text, tag_map, _ = parser.parse(xml("<seg><ph>a<sub>b</sub>c</ph>d</seg>"))
    assert text == "d" and tag_map["c0"].original_text == "abc" and len(tag_map) == 1
    # Positions count code points.
    assert parser.parse(xml("<seg>\U0001F600<ph/></seg>"))[1]["c0"].position == 1
    ns = parser.parse(xml('<seg xmlns:x="urn:x"><x:bpt i="1"/></seg>'))[1]["c0"]
    assert (ns.type, ns.original_name, ns.attribute_data) == (
        TieType.CUSTOM_OPEN, "x:bpt", "varnu:xml-namespaces\nx=urn:x"
    )
    # Comments and processing instructions are skipped: the segment stays plain text.
    assert parser.parse_fast(xml("<seg>a<!--c-->b<?p q?></seg>")) == ("ab", None, None)


# --- header -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "attributes, origin, extensions",
    [
        ('creationtool="Foo" creationtoolversion="2.1"', "Foo 2.1", {"tool_name": "Foo", "tool_version": "2.1"}),
        ('creationtool="Foo"', "Foo", {"tool_name": "Foo"}),
        ("", "unknown_origin", {"tool_name": "unknown_origin"}),
    ],
)
def test_header_origin(attributes, origin, extensions):
    header = TmxHeaderParser().parse(xml(f"<header {attributes}/>"))
    assert header.origin == origin
    assert header.extensions == {"input_format": "tmx", **extensions}


def test_header_languages_properties_and_notes():
    header = TmxHeaderParser().parse(
        xml(
            '<header srclang="*all*" tgtlang="*all*" adminlang="en" o-tmf="x" creationdate="2024">'
            '<prop type="client">a</prop><prop type="Client">b</prop><prop/><note/><note> n </note>'
            "<!--c--></header>"
        )
    )
    assert (header.srclang, header.tgtlang, header.timestamp) == ("", "*all*", "2024")
    assert header.extensions == {
        "input_format": "tmx",
        "admin_locale": "en",
        "translation_memory_format": "x",
        "tool_name": "unknown_origin",
        "property.client": "b",
        "property.unknown": "",
        "property.note": " n ",
    }


# --- properties -------------------------------------------------------------------------------


def parse_all(text):
    return TmxProps().parse_all(xml(text))


def test_bare_unit_gives_the_empty_result():
    parsed = parse_all("<tu><tuv/></tu>")
    assert (parsed.meta, parsed.comments, parsed.previous_context, parsed.status, parsed.extensions) == (
        Meta(), [], None, TranslationStatus.UNKNOWN, {}
    )


@pytest.mark.parametrize(
    "props, status",
    [
        (["approved", "pending"], TranslationStatus.APPROVED),
        (["approved", "new"], TranslationStatus.NEW),
        ([" Approved "], TranslationStatus.APPROVED),
        ([], TranslationStatus.UNKNOWN),
    ],
)
def test_status_from_properties(props, status):
    body = "".join(f'<prop type="X-Status">{value}</prop>' for value in props)
    assert parse_all(f"<tu>{body}</tu>").status is status
    assert TmxProps().parse_status(xml(f"<tu>{body}</tu>")) is status


def test_properties_notes_and_attributes():
    parsed = parse_all(
        '<tu changedate="d1" creationid="me" usagecount="0042" changeid="c" creationdate="">'
        '<note> first </note><prop type="x-project">P1</prop><prop type="x-project">P2</prop>'
        '<prop type="x-domain">a</prop><prop type="x-domain">b</prop><prop type="x-key">k</prop>'
        '<prop type="X-PO-Header Flags">1</prop><prop type="x-po-header-flags">2</prop>'
        '<prop type="x-previous-id"/><prop type="x-previous-source">prev</prop>'
        '<prop type="note"/><prop type="x-custom-status">final</prop><!--c--></tu>'
    )
    origin = Origin(project="P2", creator_id="me")
    assert parsed.comments == [
        Comment("first", "d1", origin, "k"),
        Comment("", "d1", origin, "k"),
    ]
    assert parsed.meta == Meta(
        usage_count=42, updated="d1", extensions={"change_id": "c", "usage_count_raw": "0042"}
    )
    assert parsed.previous_context == AdjacentContext(unit_id="", source="prev") and parsed.next_context is None
    assert parsed.extensions == {"domain": "b", "property.x_po_header_flags": "2"}
    assert parsed.status is TranslationStatus.APPROVED


@pytest.mark.parametrize(
    "unit, usage_count, empty",
    [
        ('<tu usagecount="12a"/>', None, False),
        pytest.param('<tu usagecount="%s"/>' % ("9" * 5000), None, False, id="more digits than int() takes"),
        ('<tu usagecount=""/>', None, True),
        ('<tu lastusagedate=""/>', None, False),
        ('<tu><prop type="x-context">ctx</prop></tu>', None, False),
    ],
)
def test_metadata_marks(unit, usage_count, empty):
    parsed = parse_all(unit)
    assert parsed.meta.usage_count == usage_count
    assert (parsed == parse_all("<tu/>")) is empty


def test_lone_context_key_gives_one_comment_without_origin():
    assert parse_all('<tu><prop type="x-context">ctx</prop></tu>').comments == [Comment("", None, None, "ctx")]
    assert parse_all('<tu changedate=""><note>n</note></tu>').comments[0].timestamp == ""
