"""The IDML reader: package checks, the bounded story stream, paragraph units and their keys."""

import asyncio
import contextlib
import io
import os
import zipfile

import pytest
from lxml import etree

from varnu.data.structure import CodePart, TextPart
from varnu.data.tag_types import TieType
from varnu.parsers.idml import IdmlExtractor
from varnu.parsers.idml.extraction import (
    _BoundedStoryReader,
    _collect_content_text,
    _is_story,
    _preflight_package,
    _story_name,
    _validate_member_name,
    paragraph_keys,
)

NS = 'xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"'
BOLD = "CharacterStyle/Bold"
PLAIN = "CharacterStyle/$ID/[No character style]"


def run(text, style=None, br=False):
    attribute = "" if style is None else f' AppliedCharacterStyle="{style}"'
    return f"<CharacterStyleRange{attribute}><Content>{text}</Content>{'<Br/>' if br else ''}</CharacterStyleRange>"


def para(*runs):
    return "<ParagraphStyleRange>" + "".join(runs) + "</ParagraphStyleRange>"


def story(*paragraphs):
    return f'<?xml version="1.0"?><idPkg:Story {NS}><Story>{"".join(paragraphs)}</Story></idPkg:Story>'


def package(path, stories, extra=()):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("mimetype", "application/vnd.adobe.indesign-idml-package")
        for name, content in extra:
            archive.writestr(name, content)
        for name, content in stories.items():
            archive.writestr(name, content)
    return str(path)


def items(path, **options):
    return [(key, unit.source) for key, unit in IdmlExtractor(path).extract(**options)]


# -- package checks ----------------------------------------------------------------------------


class FakeArchive:
    def __init__(self, records):
        self.records = records

    def entry_count(self):
        return len(self.records)

    def entries(self):
        return [(i, name, enc, attr, size, comp) for i, (name, enc, attr, size, comp)
                in enumerate(self.records)]


@pytest.fixture
def small_file(tmp_path):
    path = tmp_path / "p.idml"
    path.write_bytes(b"PK")
    return str(path)


def entry(name, size=10, compressed=5, encrypted=False, attr=0):
    return (name, encrypted, attr, size, compressed)


@pytest.mark.parametrize(
    "records, message",
    [
        ([entry("a"), entry("a")], "duplicate IDML ZIP entry: a"),
        ([entry("a", encrypted=True), entry("../b")], "encrypted IDML ZIP entries are not supported"),
        ([entry("link", attr=0o120777 << 16)], "symbolic-link IDML ZIP entry is not supported: link"),
        ([entry("big", size=2147483649, compressed=2**30)], "IDML ZIP entry exceeds its size limit: big"),
        ([entry("Stories/Story_x.xml", size=536870913, compressed=2**20)],
         "IDML Story exceeds its decompression limit: Stories/Story_x.xml"),
        ([entry("a", size=5, compressed=0)], "suspicious compression ratio in IDML ZIP entry: a"),
        ([entry("a", size=1001, compressed=1)], "suspicious compression ratio in IDML ZIP entry: a"),
        ([entry(str(i), size=2**31, compressed=2**22) for i in range(5)],
         "IDML package exceeds its decompression limit"),
        ([entry("a", size=2**30, compressed=2**30), entry("b", size=2**30, compressed=2**30 + 1)],
         "IDML package exceeds its compressed size limit"),
    ],
)
def test_preflight_refusals(small_file, records, message):
    with pytest.raises(ValueError) as raised:
        _preflight_package(small_file, FakeArchive(records))
    assert str(raised.value) == message


def test_preflight_limits_pass_when_equal_and_stories_come_sorted(small_file):
    records = [
        entry("Stories/Story_u9.xml"), entry("Stories/Story_u10.xml"), entry("stories/Story_a.xml"),
        entry("Stories/"), entry("Empty", size=0, compressed=0), entry("ratio", size=1000, compressed=1),
        entry("x" * 4096), entry("Stories/Story_big.xml", size=536870912, compressed=2**20),
    ]
    stories = _preflight_package(small_file, FakeArchive(records))
    assert isinstance(stories, tuple)
    assert [record.filename for record in stories] == [
        "Stories/Story_big.xml", "Stories/Story_u10.xml", "Stories/Story_u9.xml"]


def test_preflight_counts_entries_and_file_size(tmp_path, small_file):
    assert _preflight_package(small_file, FakeArchive([entry("a")] * 0)) == ()
    with pytest.raises(ValueError, match="^IDML package has more than 100000 ZIP entries$"):
        _preflight_package(small_file, FakeArchive([entry(str(i)) for i in range(100001)]))
    _preflight_package(small_file, FakeArchive([entry(str(i)) for i in range(100000)]))
    big = tmp_path / "big.idml"
    with open(big, "wb") as handle:
        handle.truncate(2147483648)  # sparse
    _preflight_package(str(big), FakeArchive([]))
    with open(big, "ab") as handle:
        handle.write(b"x")
    for call in (lambda: _preflight_package(str(big), FakeArchive([])),
                 lambda: list(IdmlExtractor(str(big)).extract())):
        with pytest.raises(ValueError, match="^IDML package exceeds its compressed size limit$"):
            call()


@pytest.mark.parametrize(
    "name, shown",
    [
        ("../evil", "'../evil'"), ("a/./b", "'a/./b'"), ("a//b", "'a//b'"), ("/abs", "'/abs'"),
        ("a\\b", "'a\\\\b'"), ("a\x00b", "'a\\x00b'"), ("C:x", "'C:x'"), ("Stories//", "'Stories//'"),
        ("", "''"), ("/", "'/'"), ("../it's", '"../it\'s"'), ("../\"'", "'../\"\\''"), ("é" * 2049, "'" + "é" * 2049 + "'"),
        ("../a\u200bb\n\U000e0001", "'../a\\u200bb\\n\\U000e0001'"),
    ],
)
def test_unsafe_member_names(name, shown):
    with pytest.raises(ValueError) as raised:
        _validate_member_name(name)
    assert str(raised.value) == "unsafe IDML ZIP entry: " + shown


@pytest.mark.parametrize("name", ["Stories/", "a/b.xml", "é" * 2048, "x" * 4096, "a..b", "x" * 4095 + "\udcff"])
def test_safe_member_names(name):
    _validate_member_name(name)


def test_story_names():
    assert _is_story("Stories/Story_u1.xml") and not _is_story("stories/Story_u1.xml")
    assert not _is_story("Stories/Story_u1.XML")
    assert [_story_name(n) for n in ("Stories/Story_u1a.xml", "Story_x", "Stories/a.txt")] == [
        "Story_u1a", "Story_x", "a.txt"]


def test_real_archive_records(tmp_path):
    path = tmp_path / "p.idml"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("Stories/Story_a.xml", story(para(run("x"))))
        link = zipfile.ZipInfo("link")
        link.external_attr = 0o120777 << 16
        archive.writestr(link, "target")
    with pytest.raises(ValueError, match="symbolic-link IDML ZIP entry is not supported: link"):
        list(IdmlExtractor(str(path)).extract())
    # The encryption flag as written in both headers.
    data = bytearray(package(tmp_path / "e.idml", {"Stories/Story_a.xml": "x" * 100}) and
                     (tmp_path / "e.idml").read_bytes())
    for signature, offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = data.find(signature)
        while at >= 0:
            data[at + offset] |= 1
            at = data.find(signature, at + 1)
    (tmp_path / "e.idml").write_bytes(bytes(data))
    with pytest.raises(ValueError, match="^encrypted IDML ZIP entries are not supported$"):
        list(IdmlExtractor(str(tmp_path / "e.idml")).extract())


# -- bounded story stream ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "content, limit, ok",
    [(b"", 0, True), (b"x", 0, False), (b"abc", 3, True), (b"abcd", 3, False)],
)
def test_bounded_reader(content, limit, ok):
    reader = _BoundedStoryReader(io.BytesIO(content), limit, "S")
    if ok:
        assert reader.read() == content and reader.read(10) == b""
    else:
        with pytest.raises(ValueError, match="^IDML Story exceeds its decompression limit: S$"):
            while reader.read(2):
                pass
        with pytest.raises(ValueError):
            reader.read(1)


def test_bounded_reader_never_asks_for_more_than_one_byte_past_its_limit():
    asked = []

    class Source:
        def read(self, size):
            asked.append(size)
            return b"y" * size

    with pytest.raises(ValueError):
        _BoundedStoryReader(Source(), 5, "S").read()
    assert asked == [6]
    for bad in (lambda: _BoundedStoryReader(Source(), "5", "S"),
                lambda: _BoundedStoryReader(Source(), 5, b"S"),
                lambda: _BoundedStoryReader(Source(), 5, "S").read(None),
                lambda: _BoundedStoryReader(io.StringIO("x"), 5, "S").read()):
        with pytest.raises(TypeError):
            bad()


# -- paragraphs -------------------------------------------------------------------------------


def paragraph(*runs):
    return etree.fromstring(para(*runs))


def extract(element, index=0):
    return IdmlExtractor("a.idml")._extract_paragraph(element, "Story_u1a", "Stories/Story_u1a.xml", index)


def test_styled_paragraph_example():
    key, unit = extract(paragraph(run("Press ", PLAIN), run("Start", BOLD), run(" now.", br=True)), 2)
    assert key == "Story_u1a:p2"
    assert unit.source == "Press Start now."
    assert unit.tags.source_parts == [
        TextPart("Press "), CodePart("t0"), TextPart("Start"), CodePart("t1"), TextPart(" now.\n")]
    t0, t1 = unit.tags.source_tag_map.values()
    assert (t0.type, t0.attributes, t0.position, t0.order, t0.pair_id, t0.original_name) == (
        TieType.CUSTOM_OPEN, {"style": BOLD}, 0, 0, "pair0", "CharacterStyleRange")
    assert (t1.type, t1.attributes, t1.position, t1.pair_id) == (TieType.CUSTOM_CLOSE, {}, 1, "pair0")
    assert list(unit.extensions.items()) == [
        ("story", "Stories/Story_u1a.xml"), ("input_format", "idml")]


@pytest.mark.parametrize(
    "runs, source, codes",
    [
        ([run("Alone", BOLD)], "Alone", None),  # one range: its style is not kept
        ([run("a"), run("b", PLAIN)], "ab", None),
        ([run("a"), "<CharacterStyleRange AppliedCharacterStyle='X'/>"], "a", None),
        ([run("x", BOLD), run("-"), run("y", "S2")], "x-y", ["t0", "t1", "t2", "t3"]),
        ([run(" ", BOLD), run("b")], "b", ["t0", "t1"]),
        ([run(" a", "")], "a", None),
    ],
)
def test_paragraph_units(runs, source, codes):
    _, unit = extract(paragraph(*runs))
    assert unit.source == source
    assert (None if unit.tags is None else list(unit.tags.source_tag_map)) == codes


@pytest.mark.parametrize(
    "markup",
    [
        "<ParagraphStyleRange><Content>outside</Content></ParagraphStyleRange>",
        para("<CharacterStyleRange><Br/></CharacterStyleRange>"),
        para(run("  ", BOLD), run(" ")),
        para(run("")),
    ],
)
def test_paragraphs_without_units(markup):
    assert extract(etree.fromstring(markup)) is None


def test_content_text():
    element = etree.fromstring(
        '<R xmlns:x="urn:x"><Content>a<?ACE 7?>lost</Content><x:Content>b</x:Content>'
        "<Hyperlink><Content>c</Content></Hyperlink><Br/><Content/></R>")
    assert _collect_content_text(element) == "abc\n"


def test_paragraph_argument_types():
    reader = IdmlExtractor("a.idml")
    element = paragraph(run("x"))
    for call in (lambda: reader._extract_paragraph(element, 1, "f", 0),
                 lambda: reader._extract_paragraph(element, "s", "f", "0"),
                 lambda: reader._extract_styled_paragraph(tuple(element), "s", "f", 0),
                 lambda: _story_name(None)):
        with pytest.raises(TypeError):
            call()


def test_paragraph_keys_skip_empty_paragraphs_and_number_nested_ones_first():
    root = etree.fromstring(story(
        para(run("  ")),
        para(run("Outer "), "<Table><Cell>" + para(run("Cell")) + para(run("")) + "</Cell></Table>"),
        para(run("Last")),
    ).encode())
    ended = [element for _, element in etree.iterwalk(root, events=("end",), tag="ParagraphStyleRange")]
    keys = [key for _, key in paragraph_keys(ended, "S", lambda p: extract(p) is not None)]
    assert keys == [None, "S:p0", None, "S:p1", "S:p2"]
    assert [_collect_content_text(p).strip() for p in ended][1] == "Cell"


# -- the extractor ----------------------------------------------------------------------------


def test_extractor_reads_stories_in_name_order(tmp_path):
    path = package(tmp_path / "a.idml", {
        "Stories/Story_u9.xml": story(para(run(" ")), para(run("nine"))),
        "Stories/Story_u10.xml": story(
            para(run("Outer "), "<Table><Cell>" + para(run("Cell")) + "</Cell></Table>",
                 run("end", BOLD)),
            para(run("ten"))),
    }, extra=[("Spreads/Spread_1.xml", "<Spread/>")])
    assert items(path) == [
        ("Story_u10:p0", "Cell"), ("Story_u10:p1", "Outer end"), ("Story_u10:p2", "ten"),
        ("Story_u9:p0", "nine"),
    ]


def test_extractor_fields_and_languages(tmp_path):
    path = package(tmp_path / "a.idml", {"Stories/Story_a.xml": story(para(run("x")))})
    reader = IdmlExtractor(path, "pt_BR", "EN-us")
    assert list(reader.extensions.items()) == [
        ("input_format", "idml"), ("source_file", path), ("source_idml", path)]
    assert reader.source_language is None
    units = list(reader.extract())
    assert (reader.source_language, reader.target_language) == ("pt", "en")
    assert units[0][1].extensions["story"] == "Stories/Story_a.xml"
    preset = IdmlExtractor(path, "pt_BR")
    preset.source_language = "xx"
    list(preset.extract())
    assert preset.source_language == "xx"
    for bad in (lambda: IdmlExtractor(path, None), lambda: IdmlExtractor(tmp_path / "a.idml"),
                lambda: setattr(reader, "target_locale", 3),
                lambda: reader.extract(tag_syntax="idml")):
        with pytest.raises(TypeError):
            bad()


def test_many_paragraphs_are_pruned_without_losing_any(tmp_path):
    count = 1000
    path = package(tmp_path / "a.idml", {
        "Stories/Story_a.xml": story(*[para(run("p%d" % i)) if i % 7 else para(run(" "))
                                       for i in range(count)])})
    got = items(path)
    assert [source for _, source in got] == ["p%d" % i for i in range(count) if i % 7]
    assert [key for key, _ in got] == ["Story_a:p%d" % i for i in range(len(got))]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize(
    "story_text, error",
    [("<Story><ParagraphStyleRange>", etree.XMLSyntaxError),
     ('<!DOCTYPE s [<!ENTITY e SYSTEM "/etc/passwd">]><Story>' + para(run("&e;")) + "</Story>", None)],
)
def test_story_failures_and_entities(tmp_path, story_text, error):
    path = package(tmp_path / "a.idml", {"Stories/Story_a.xml": story_text})
    before = open_descriptors()
    if error is None:
        assert "root:" not in repr(items(path))
    else:
        with pytest.raises(error):
            items(path)
    assert open_descriptors() == before


def test_closing_early_closes_the_package(tmp_path):
    path = package(tmp_path / "a.idml", {"Stories/Story_a.xml": story(para(run("a")), para(run("b")))})
    before = open_descriptors()
    units = IdmlExtractor(path).extract()
    next(units)
    assert open_descriptors() > before
    units.close()
    assert open_descriptors() == before


def test_async_twin(tmp_path):
    path = package(tmp_path / "a.idml", {"Stories/Story_a.xml": story(*[para(run(str(i))) for i in range(300)])})

    async def collect():
        return [item async for item in IdmlExtractor(path).extract_async()]

    assert asyncio.run(collect()) == list(IdmlExtractor(path).extract())


@pytest.mark.parametrize(
    "members, message",
    [
        ([("Stories/Story_a.xml", "<a/>"), ("Stories/Story_a.xml", "<b/>")],
         "^duplicate IDML ZIP entry: Stories/Story_a.xml$"),
        ([("../evil.xml", "<a/>")], "^unsafe IDML ZIP entry: '../evil.xml'$"),
    ],
)
def test_real_archives_refused_before_any_unit(tmp_path, members, message):
    path = tmp_path / "p.idml"
    with pytest.warns(UserWarning) if len(members) > 1 else contextlib.nullcontext():
        with zipfile.ZipFile(path, "w") as archive:
            for name, content in members:
                archive.writestr(name, content)
    with pytest.raises(ValueError, match=message):
        list(IdmlExtractor(str(path)).extract())


def test_not_a_package(tmp_path):
    path = tmp_path / "p.idml"
    path.write_bytes(b"hello")
    with pytest.raises(ValueError, match=r"^IDML package is not a readable ZIP archive: .*p\.idml \(Not a zip archive\)$"):
        list(IdmlExtractor(str(path)).extract())
    with pytest.raises(FileNotFoundError):
        list(IdmlExtractor(str(tmp_path / "missing.idml")).extract())


# -- pruning while a story is read -----------------------------------------------------------


def _outer(*children):
    return "<ParagraphStyleRange>" + "".join(children) + "</ParagraphStyleRange>"


@pytest.mark.parametrize(
    "outer",
    [
        # The nested paragraph sits directly in the outer paragraph's range, after its text.
        _outer("<CharacterStyleRange><Content>Outer</Content>" + para(run("Inner")) + "</CharacterStyleRange>"),
        # The nested paragraph is a direct child of the outer paragraph, after its range.
        _outer(run("Outer"), para(run("Inner"))),
    ],
)
@pytest.mark.parametrize("before", [254, 255, 510])
def test_pruning_at_a_nested_paragraph_keeps_the_enclosing_paragraphs_text(tmp_path, outer, before):
    fillers = [para(run("p%d" % i)) for i in range(before)]
    path = package(tmp_path / "n.idml", {"Stories/Story_u1.xml": story(*fillers, outer, para(run("Last")))})
    texts = [text for _, text in items(path)]
    assert texts[before:] == ["Inner", "Outer", "Last"]


# -- one numbering rule for the reader and the writer --------------------------------------------


def _deep(levels):
    inner = run("deepest")
    for level in range(levels):
        inner = para("<CharacterStyleRange><Content>level %d</Content>%s</CharacterStyleRange>" % (level, inner))
    return inner


@pytest.mark.parametrize(
    "paragraphs",
    [
        [para(), para(run("")), para(run(" \t ")), para(run("x"))],
        ["<ParagraphStyleRange><Br/></ParagraphStyleRange>", para(run("", br=True)), para(run("y"))],
        [para(run("outer") + "<Table><Cell>" + para(run("cell")) + para() + "</Cell></Table>")],
        [_outer("<CharacterStyleRange><Table><Cell>" + para(run("cell")) + "</Cell></Table></CharacterStyleRange>")],
        [_outer(para(run("nested first")), run("then outer"))],
        [_deep(60)],
        [para(run(" "), run("a", BOLD), run("", PLAIN))],
    ],
)
def test_reader_and_writer_number_paragraphs_alike(tmp_path, paragraphs):
    from varnu._native import idml_paragraph_units

    text = story(*paragraphs)
    extractor = IdmlExtractor("x.idml")
    reader_rule = []
    # As the reader walks: a paragraph is judged when it ends, then emptied.
    for _, element in etree.iterparse(io.BytesIO(text.encode()), events=("end",), tag="{*}ParagraphStyleRange"):
        reader_rule.append(extractor._extract_paragraph(element, "Story_u1", "Stories/Story_u1.xml", 0) is not None)
        element.clear(keep_tail=False)
    assert idml_paragraph_units(text.encode()) == reader_rule
    path = package(tmp_path / "r.idml", {"Stories/Story_u1.xml": text})
    assert [key for key, _ in items(path)] == ["Story_u1:p%d" % i for i in range(reader_rule.count(True))]
