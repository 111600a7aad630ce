"""Inline markup that every TMX and XLIFF road must read alike: a sub-flow inside a native code,
comments and processing instructions inside segment content, and an XLIFF 2 start and end code
pair. Each case is read on every road (the reader with a progress bar, the whole-document native
road, streaming, the parallel TMX road, the asynchronous stream and the extractor's own lxml
reading of each unit), with inline tags off and on in the syntaxes that matter."""

import asyncio
import collections

import pytest

import varnu.parse
import varnu.stream
import varnu.stream.async_
from varnu._interchange_native import materialize_interchange
from varnu.parsers._plural_groups import hold_plural_groups
from varnu.parsers.interchange import iter_native_records
from varnu.parsers.projection import project_items
from varnu.parsers.tmx.extraction import TmxExtractor
from varnu.parsers.xliff import extraction as xliff_extraction
from varnu.parsers.xliff.extraction import XliffExtractor
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


def tmx(source, target):
    return (
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en" creationtool="t"/><body>'
        f'<tu tuid="u"><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="de"><seg>{target}</seg></tuv>'
        "</tu></body></tmx>"
    )


def xliff_12(source, target, between=""):
    return (
        '<?xml version="1.0" encoding="UTF-8"?><xliff version="1.2"><file original="f" source-language="en"'
        f' target-language="de"><body><trans-unit id="u"><source>{source}</source>{between}<target>{target}</target>'
        "</trans-unit></body></file></xliff>"
    )


def xliff_20(source, target, between="", more=""):
    return (
        '<?xml version="1.0" encoding="UTF-8"?><xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0"'
        ' srcLang="en" trgLang="de"><file id="f"><unit id="u"><segment id="s">'
        f"<source>{source}</source>{between}<target>{target}</target></segment>{more}</unit></file></xliff>"
    )


# What a case must read as: the plain source, its codes as (native text, pair id), the source
# rendered in its own syntax, and the target's plain text and rendering.
Case = collections.namedtuple("Case", "kind key document source codes native target target_native")

LINK_SOURCE = 'Link <ph{a}>&lt;a title="<sub>Title text</sub>"&gt;</ph>here<ph{b}>&lt;/a&gt;</ph>'
LINK_TARGET = 'Verweis <ph{a}>&lt;a title="<sub>Titel</sub>"&gt;</ph>hier<ph{b}>&lt;/a&gt;</ph>'

CASES = {
    "tmx ph holding a sub": Case(
        "tmx", "u", tmx(LINK_SOURCE.format(a="", b=""), LINK_TARGET.format(a="", b="")),
        "Link here", [('<a title="Title text">', None), ("</a>", None)],
        'Link <a title="Title text">here</a>', "Verweis hier", 'Verweis <a title="Titel">hier</a>',
    ),
    "tmx bpt holding a sub with markup of its own": Case(
        "tmx", "u",
        tmx('<bpt i="1">&lt;a href="<sub>u<hi>v</hi><!--c--></sub>"&gt;</bpt>x<ept i="1">&lt;/a&gt;</ept>', "y"),
        "x", [('<a href="uv">', "p0"), ("</a>", "p0")], '<a href="uv">x</a>', "y", "y",
    ),
    "tmx comments and instructions in segments": Case(
        "tmx", "u", tmx("a &amp;<!-- c --> b<?pi x?>c", "<!--only--><?p?>d&lt;e"),
        "a & bc", [], "a & bc", "d<e", "d<e",
    ),
    "tmx comments among codes": Case(
        "tmx", "u",
        tmx('a<!--c--><bpt i="1">&lt;b&gt;</bpt>b<?p?>c<ept i="1">&lt;/b&gt;</ept><hi>x<!--y-->z</hi><ph><!--q-->w</ph>',
            "t<!--c-->u<ph/>"),
        "abcxz", [("<b>", "p0"), ("</b>", "p0"), (None, "p1"), (None, "p1"), ("w", None)],
        'a<b>bc</b><bpt id="c2" rid="p1"></bpt>xz<ept id="c3" rid="p1"></ept>w', "tu", "tu<ph id=\"c0\"></ph>",
    ),
    "xliff 1.2 ph holding a sub": Case(
        "xliff", "u", xliff_12(LINK_SOURCE.format(a=' id="1"', b=' id="2"'), LINK_TARGET.format(a=' id="1"', b=' id="2"')),
        "Link here", [('<a title="Title text">', "p0"), ("</a>", "p1")],
        'Link <a title="Title text">here</a>', "Verweis hier", 'Verweis <a title="Titel">hier</a>',
    ),
    "xliff 1.2 comments and instructions in content": Case(
        "xliff", "u",
        xliff_12('a<!--c--><g id="1">b<?p q?>c</g>d<!--e-->', "&lt;t&gt;<!--c-->u", between="<!--between--><?pi?>"),
        "abcd", [(None, "p0"), (None, "p0")], 'a<bpt id="c0" rid="p0"></bpt>bc<ept id="c1" rid="p0"></ept>d',
        "<t>u", "<t>u",
    ),
    "xliff 2.0 sc and ec in one segment": Case(
        "xliff", "u:s", xliff_20('a<sc id="1"/>b<ec startRef="1"/>c', '<sc id="1"/>B<ec startRef="1"/>'),
        "abc", [(None, "p0"), (None, "p0")], 'a<sc id="c0" rid="p0"/>b<ec id="c1" rid="p0"/>c',
        "B", '<sc id="c0" rid="p0"/>B<ec id="c1" rid="p0"/>',
    ),
    "xliff 2.0 sc and ec in different segments": Case(
        "xliff", "u:s",
        xliff_20('a<sc id="1"/>b', 'A<sc id="1"/>B',
                 more='<segment id="t"><source>c<ec startRef="1"/>d</source><target>C<ec startRef="1"/>D</target></segment>'),
        "ab", [(None, None)], 'a<sc id="c0"/>b', "AB", 'A<sc id="c0"/>B',
    ),
    "xliff 2.0 isolated sc and ec": Case(
        "xliff", "u:s",
        xliff_20('a<sc id="1" isolated="yes"/>b<ec id="2" isolated="yes"/>c', '<ec id="2" isolated="yes"/>x'),
        "abc", [(None, None), (None, None)], 'a<sc id="c0"/>b<ec id="c1"/>c', "x", '<ec id="c0"/>x',
    ),
    "xliff 2.0 comments and instructions in a segment": Case(
        "xliff", "u:s",
        xliff_20('a<!--c--><pc id="1">b<?p?>c</pc>', "<?p?>&amp;x<!--c-->", between="<!--between--><?pi?>"),
        "abc", [(None, "p0"), (None, "p0")], 'a<sc id="c0" rid="p0"/>bc<ec id="c1" rid="p0"/>', "&x", "&x",
    ),
}

ROADS = {
    "tmx": ("reader", "native", "stream", "parallel", "async", "element"),
    "xliff": ("reader", "native", "stream", "async", "element"),
}
ROAD_CASES = [(name, road) for name, case in CASES.items() for road in ROADS[case.kind]]


def write(tmp_path, case):
    path = tmp_path / ("doc.tmx" if case.kind == "tmx" else "doc.xlf")
    path.write_text(case.document, encoding="utf-8")
    return str(path)


def read(road, kind, path, monkeypatch, **projection):
    """The units the road reads from the file."""
    parse = getattr(varnu.parse, kind)
    if road == "reader":
        return parse(path, progress=True, **projection).data
    if road == "native":
        return parse(path, progress=False, **projection).data
    if road == "stream":
        return dict(getattr(varnu.stream, kind)(path, **projection).items)
    if road == "parallel":
        return dict(varnu.stream.tmx_parallel(path, **projection).items)
    if road == "async":
        async def drain(bridge):
            async with bridge:
                return {unit_id: unit async for unit_id, unit in bridge}

        return asyncio.run(drain(getattr(varnu.stream.async_, kind)(path, **projection)))
    if kind == "xliff":
        # Every complex unit read from its element by lxml, none by the native builder.
        with monkeypatch.context() as patch:
            patch.setattr(xliff_extraction, "_native_unit_builder", lambda: lambda *arguments: None)
            return dict(varnu.stream.xliff(path, **projection).items)
    extractor = TmxExtractor(path)
    reader = extractor._ensure_native_reader()
    extractor._sync_native_metadata(reader)
    items = hold_plural_groups(iter_native_records(reader), extractor._native_record, extractor)
    return dict(project_items(items, native_syntax=TagSyntax.TMX_14, **{**PROJECTION_DEFAULTS, **projection}))


PROJECTION_DEFAULTS = dict(include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR)


def view(unit):
    """What the roads must agree on: the texts and their codes, whether a road holds the single
    target of an XLIFF document as the unit's own or as its per-locale target."""
    target = unit.targets.get("de")
    if target is not None:
        target_text = target.text
        target_tags = (target.tags.tag_map, target.tags.parts) if target.tags else ({}, [])
    else:
        target_text = unit.target
        target_tags = (unit.tags.target_tag_map, unit.tags.target_parts) if unit.tags else ({}, [])
    source_tags = (unit.tags.source_tag_map, unit.tags.source_parts) if unit.tags else ({}, [])
    return unit.source, source_tags, target_text, target_tags


@pytest.mark.parametrize("name, road", ROAD_CASES)
def test_text_and_codes_survive_on_every_road(tmp_path, monkeypatch, name, road):
    case = CASES[name]
    path = write(tmp_path, case)
    unit = read(road, case.kind, path, monkeypatch)[case.key]
    assert unit.source == case.source
    codes = [(code.original_text, code.pair_id) for code in unit.tags.source_tag_map.values()] if unit.tags else []
    assert codes == case.codes
    assert view(unit)[2] == case.target
    # Content that holds no code reads as plain text: no tags to render.
    assert (unit.tags is None) is (not case.codes)
    tagged = read(road, case.kind, path, monkeypatch, include_tags=True)[case.key]
    assert (tagged.source, view(tagged)[2]) == (case.native, case.target_native)


SYNTAXES = [TagSyntax.NATIVE, TagSyntax.TMX_14, TagSyntax.XLIFF_12, TagSyntax.XLIFF_20, TagSyntax.HTML]
READINGS = [(False, TagSyntax.NATIVE)] + [(True, syntax) for syntax in SYNTAXES]


@pytest.mark.parametrize(
    "include_tags, syntax", READINGS, ids=["plain"] + ["tags as " + syntax.value for syntax in SYNTAXES]
)
@pytest.mark.parametrize("name", CASES)
def test_the_roads_agree(tmp_path, monkeypatch, capsys, name, include_tags, syntax):
    case = CASES[name]
    path = write(tmp_path, case)
    options = dict(include_tags=include_tags, tag_syntax=syntax, unsupported_tags=UnsupportedTagPolicy.PLACEHOLDER)
    documents = {road: read(road, case.kind, path, monkeypatch, **options) for road in ROADS[case.kind]}
    expected = documents.pop("native")
    assert case.key in expected
    for road, data in documents.items():
        assert list(data) == list(expected), road
        assert [view(unit) for unit in data.values()] == [view(unit) for unit in expected.values()], road


@pytest.mark.parametrize("name", [name for name in CASES if "comments" in name])
def test_the_whole_document_road_reads_commented_content_natively(tmp_path, monkeypatch, name):
    def refuse(self, record):
        raise AssertionError("read by the extractor: %r" % (record[1],))

    case = CASES[name]
    monkeypatch.setattr(TmxExtractor if case.kind == "tmx" else XliffExtractor, "_native_record", refuse)
    document = materialize_interchange(write(tmp_path, case), case.kind, None, None, None, "full")
    assert document.data[case.key].source == case.source
