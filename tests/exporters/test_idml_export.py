"""The IDML exporter on packages made here with zipfile, read back with zipfile, lxml and the
IDML reader."""

import struct
import zipfile

import pytest
from lxml import etree

from varnu.data.structure import BaseStructure, TargetData
from varnu.exporters import idml as idml_export
from varnu.parsers.idml import IdmlExtractor

NS = "http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"

STORY = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<!DOCTYPE idPkg:Story>\n'
    '<!-- before the story -->\n'
    f'<idPkg:Story xmlns:idPkg="{NS}" DOMVersion="8.0"><Story Self="u1">'
    '<!-- inside --><?keep this?>'
    '<ParagraphStyleRange><CharacterStyleRange><Content>Hello</Content><Br/>'
    '<Content>world</Content></CharacterStyleRange></ParagraphStyleRange>'
    '<ParagraphStyleRange><CharacterStyleRange><Content>  </Content></CharacterStyleRange></ParagraphStyleRange>'
    '<ParagraphStyleRange/>'
    '<ParagraphStyleRange><CharacterStyleRange><Content>Before</Content>'
    '<Table><Cell><ParagraphStyleRange><CharacterStyleRange><Content>Cell</Content>'
    '</CharacterStyleRange></ParagraphStyleRange></Cell></Table>'
    '<Content>after</Content></CharacterStyleRange></ParagraphStyleRange>'
    '<ParagraphStyleRange><CharacterStyleRange AppliedCharacterStyle="CharacterStyle/Bold">'
    '<Content>Bold</Content></CharacterStyleRange><CharacterStyleRange>'
    '<Content> plain</Content></CharacterStyleRange></ParagraphStyleRange>'
    '</Story></idPkg:Story>'
).encode()


def _make_package(path, story=STORY, comment=b"archive comment"):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.adobe.indesign-idml-package",
                   compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("Stories/"), b"")
        z.writestr("designmap.xml", b'<?xml version="1.0"?><Document/>' * 20,
                   compress_type=zipfile.ZIP_DEFLATED)
        # A member comment and an extra field of a header id no reader here knows.
        info = zipfile.ZipInfo("Stories/Story_u1.xml", date_time=(2021, 3, 4, 5, 6, 8))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.comment = b"the story"
        info.extra = b"\xfe\xca\x04\x00abcd"
        z.writestr(info, story)
        z.writestr("Resources/Fonts.xml", b"<Fonts/>", compress_type=zipfile.ZIP_STORED)
        z.comment = comment
    return path


def _read(path):
    return dict(IdmlExtractor(str(path)).extract())


def _document(units, **header):
    header.setdefault("target_locale", None)
    return BaseStructure(source_locale="en", data=units, **header)


def _translated(path):
    units = _read(path)
    for unit in units.values():
        unit.target = unit.source.upper()
    return units


def test_translated_package_keeps_every_member_and_record(tmp_path):
    source = _make_package(tmp_path / "src.idml")
    units = _translated(source)
    out = tmp_path / "out.idml"
    idml_export.export_idml(_document(units), out, source)

    with zipfile.ZipFile(source) as before, zipfile.ZipFile(out) as after:
        def record(i):
            return i.filename, i.compress_type, i.date_time, i.external_attr, i.comment, i.extra

        assert [record(i) for i in after.infolist()] == [record(i) for i in before.infolist()]
        assert after.comment == before.comment
        assert after.infolist()[0].filename == "mimetype"
        assert after.infolist()[0].compress_type == zipfile.ZIP_STORED
        assert after.testzip() is None
        for info in before.infolist():
            if info.filename != "Stories/Story_u1.xml":
                assert after.read(info.filename) == before.read(info.filename)
        story = etree.fromstring(after.read("Stories/Story_u1.xml"))
    assert story.tag == "{%s}Story" % NS
    assert {key: unit.source for key, unit in _read(out).items()} == {
        key: unit.target for key, unit in units.items()
    }


def test_nested_paragraph_keeps_its_translation_inside_the_enclosing_one(tmp_path):
    source = _make_package(tmp_path / "src.idml")
    units = _read(source)
    for key, unit in units.items():
        unit.target = {"Cell": "Zelle", "Beforeafter": "Vorher"}.get(unit.source)
    out = tmp_path / "out.idml"
    idml_export.export_idml(_document(units), out, source)
    sources = sorted(unit.source for unit in _read(out).values())
    assert "Zelle" in sources and "Vorher" in sources


STYLED_STORY = (
    f'<?xml version="1.0" encoding="UTF-8"?><idPkg:Story xmlns:idPkg="{NS}" DOMVersion="8.0"><Story Self="u1">'
    '<ParagraphStyleRange><CharacterStyleRange><Content>Click the </Content></CharacterStyleRange>'
    '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/Bold"><Content>Save</Content>'
    '</CharacterStyleRange><CharacterStyleRange><Content> button now.</Content></CharacterStyleRange>'
    '</ParagraphStyleRange>'
    # An anchored frame alone in the first range, as real stories have them.
    '<ParagraphStyleRange><CharacterStyleRange><Rectangle Self="r1"/></CharacterStyleRange>'
    '<CharacterStyleRange><Content>Hello world</Content></CharacterStyleRange></ParagraphStyleRange>'
    '</Story></idPkg:Story>'
).encode()


def _story_ranges(path):
    """Per paragraph, the text of each character range."""
    with zipfile.ZipFile(path) as z:
        story = etree.fromstring(z.read("Stories/Story_u1.xml"))
    return [
        ["".join(csr.itertext()) for csr in psr.iter("CharacterStyleRange")]
        for psr in story.iter("ParagraphStyleRange")
    ]


@pytest.mark.parametrize(
    "parts, ranges",
    [
        # The styled word moves to the end of the sentence, and the text around it keeps its order.
        (["Klicken Sie jetzt auf ", "t0", "Speichern", "t1", "."], ["Klicken Sie jetzt auf ", "Speichern", "."]),
        (["t0", "Speichern", "t1", " klicken."], ["", "Speichern", " klicken."]),
        # Without the styled run the text goes whole to the first range.
        (["Jetzt speichern."], ["Jetzt speichern.", "", ""]),
        # An order the ranges cannot keep: the text stays whole, in the first range.
        (["a ", "t0", "b", "t1", " c ", "t0", "d", "t1", " e"], ["a b c d e", "", ""]),
    ],
)
def test_styled_runs_keep_their_order_and_a_range_without_content_passes_its_text_on(tmp_path, parts, ranges):
    from varnu.data.structure import CodePart, TextPart

    source = _make_package(tmp_path / "src.idml", STYLED_STORY)
    units = _read(source)
    styled = units["Story_u1:p0"]
    styled.tags.target_parts = [CodePart(p) if p in ("t0", "t1") else TextPart(p) for p in parts]
    styled.tags.target_tag_map = dict(styled.tags.source_tag_map)
    styled.target = "".join(p for p in parts if p not in ("t0", "t1"))
    units["Story_u1:p1"].target = "Hallo Welt"
    out = tmp_path / "out.idml"
    idml_export.export_idml(_document(units), out, source)
    assert _story_ranges(out) == [ranges, ["", "Hallo Welt"]]
    assert [unit.source for unit in _read(out).values()] == [styled.target, "Hallo Welt"]


def test_a_target_changed_after_its_parts_is_written_as_its_text(tmp_path):
    from varnu.data.structure import CodePart, TextPart

    source = _make_package(tmp_path / "src.idml", STYLED_STORY)
    units = _read(source)
    styled = units["Story_u1:p0"]
    styled.tags.target_parts = [TextPart("Alt "), CodePart("t0"), TextPart("alt"), CodePart("t1")]
    styled.tags.target_tag_map = dict(styled.tags.source_tag_map)
    styled.target = "Neu"
    out = tmp_path / "out.idml"
    idml_export.export_idml(_document(units), out, source)
    assert _story_ranges(out)[0] == ["Neu", "", ""]


def test_single_output_reads_the_target_of_the_selected_locale(tmp_path):
    source = _make_package(tmp_path / "src.idml")
    units = _read(source)
    for unit in units.values():
        unit.targets = {"de": TargetData(text="DE " + unit.source)}
    out = tmp_path / "out.idml"
    idml_export.export_idml(_document(units, target_locale="de"), out, source)
    assert sorted(unit.source for unit in _read(out).values()) == sorted(
        "DE " + unit.source for unit in units.values()
    )


def test_per_locale_outputs_one_package_per_locale(tmp_path):
    source = _make_package(tmp_path / "src.idml")
    units = _read(source)
    for unit in units.values():
        unit.targets = {"de": TargetData(text="de"), "fr": TargetData(text="fr")}
    out = tmp_path / "out"
    idml_export.export_idml(_document(units, target_locales=("de", "fr", "de")), out, source)
    assert sorted(p.name for p in out.iterdir()) == ["de.idml", "fr.idml"]
    assert {u.source for u in _read(out / "fr.idml").values()} == {"fr"}


@pytest.mark.parametrize(
    "locales, output, message",
    [
        (("de",), "out.idml", "IDML export needs a selected target locale for a single output path"),
        (("x",) * 257, "out", "IDML export supports at most 256 target locales"),
        (("de", "DE"), "out", "IDML target locales produce colliding output filenames"),
        (("a/b",), "out", "unsafe IDML target locale filename: 'a/b'"),
    ],
)
def test_output_refusals_come_before_anything_is_written(tmp_path, locales, output, message):
    source = _make_package(tmp_path / "src.idml")
    with pytest.raises(ValueError) as caught:
        idml_export.export_idml(_document({}, target_locales=locales), tmp_path / output, source)
    assert str(caught.value) == message
    assert not (tmp_path / output).exists()


def _lie_about_size(path, name, delta):
    # Changes the uncompressed size that the central directory records for `name`.
    data = bytearray(path.read_bytes())
    at = 0
    while True:
        at = data.find(b"PK\x01\x02", at)
        assert at >= 0
        length = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + length] == name.encode():
            size = struct.unpack_from("<I", data, at + 24)[0]
            struct.pack_into("<I", data, at + 24, size + delta)
            break
        at += 4
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "translate, member, message",
    [
        (False, "designmap.xml", "IDML ZIP entry exceeds its declared size: designmap.xml"),
        (True, "Stories/Story_u1.xml", "Stories/Story_u1.xml exceeds its decompression limit"),
    ],
)
def test_member_longer_than_its_record_is_refused_in_the_package_words(tmp_path, translate, member, message):
    source = _make_package(tmp_path / "src.idml")
    units = _translated(source) if translate else {}
    _lie_about_size(source, member, -1)
    out = tmp_path / "out.idml"
    with pytest.raises(ValueError) as caught:
        idml_export.export_idml(_document(units), out, source)
    assert str(caught.value) == message
    assert not out.exists()


def test_output_onto_the_source_reads_a_staged_copy(tmp_path):
    source = _make_package(tmp_path / "src.idml")
    units = _translated(source)
    idml_export.export_idml(_document(units), tmp_path / "." / "src.idml", source)
    assert {u.source for u in _read(source).values()} == {u.target for u in units.values()}


def test_unsafe_story_path_of_a_unit_is_refused(tmp_path):
    source = _make_package(tmp_path / "src.idml")
    units = _translated(source)
    next(iter(units.values())).extensions["story"] = "../Story_u1.xml"
    with pytest.raises(ValueError, match="^unsafe IDML translation story path: '../Story_u1.xml'$"):
        idml_export.export_idml(_document(units), tmp_path / "out.idml", source)


def test_replacement_store_keeps_one_plan_per_key_and_reads_them_forward(tmp_path):
    from varnu import _native

    store = _native.IdmlReplacementStore(str(tmp_path / "r.sqlite3"))
    try:
        story = "Stories/Story_u1.xml"
        store.put("de", story, 9, "nine", None)
        store.put("de", story, 5, "old", None)
        store.put("de", story, 5, "five", [])
        # Runs keep their order, a style that comes again included.
        store.put("de", story, 2, "two", [("Bold", "f\u00e9\"\\\n"), ("", "rest"), ("Bold", "again")])
        store.put_many([("fr", story, 2, "deux", None), ("fr", story, 3, "trois", [("B", "t")])])
        with pytest.raises(TypeError):
            store.put_many([("fr", story, 4)])
        store.finish()
        assert store.has_story("de", story) and not store.has_story("it", story)
        # Paragraphs below 9 only: the plan for 9 is never handed out.
        assert store.plans("de", story, 9) == [
            (2, "two", [("Bold", "f\u00e9\"\\\n"), ("", "rest"), ("Bold", "again")]),
            (5, "five", []),
        ]
        assert store.plans("fr", story, 100) == [(2, "deux", None), (3, "trois", [("B", "t")])]
    finally:
        store.close()


class _LateFlag:
    """A cancellation event that turns set at its `after`-th question."""

    def __init__(self, after):
        self.after = after
        self.asked = 0

    def is_set(self):
        self.asked += 1
        return self.asked >= self.after


def test_cancellation_at_any_poll_keeps_the_output_and_removes_the_temporary_directory(tmp_path, monkeypatch):
    from varnu.io.atomic import AsyncExportCancelled

    source = _make_package(tmp_path / "src.idml")
    units = _translated(source)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(temporary))
    out = tmp_path / "out.idml"
    never = _LateFlag(float("inf"))
    idml_export._export_idml(_document(units), out, source, resolve_placeholders=True, cancellation=never)
    # Every question the export asks is a point where it must stop cleanly.
    for after in range(1, never.asked + 1):
        out.write_bytes(b"before")
        with pytest.raises(AsyncExportCancelled):
            idml_export._export_idml(
                _document(units), out, source, resolve_placeholders=True, cancellation=_LateFlag(after)
            )
        assert out.read_bytes() == b"before", after
        assert list(temporary.iterdir()) == [], after
        assert sorted(p.name for p in tmp_path.iterdir()) == ["out.idml", "src.idml", "tmp"], after


def test_async_twin_writes_the_same_package(tmp_path):
    import asyncio
    import inspect

    assert inspect.iscoroutinefunction(idml_export.export_idml_async)
    source = _make_package(tmp_path / "src.idml")
    units = _translated(source)
    idml_export.export_idml(_document(units), tmp_path / "a.idml", source)
    asyncio.run(idml_export.export_idml_async(_document(units), tmp_path / "b.idml", source))
    assert (tmp_path / "a.idml").read_bytes() == (tmp_path / "b.idml").read_bytes()


def _package_with(path, members):
    import warnings

    with warnings.catch_warnings(), zipfile.ZipFile(path, "w") as z:
        warnings.simplefilter("ignore")  # a duplicate name is the point of one case
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.adobe.indesign-idml-package")
        for name, data in members:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=zipfile.ZIP_DEFLATED)
    return path


@pytest.mark.parametrize(
    "members, message",
    [
        ([("../evil.xml", b"x")], "unsafe IDML ZIP entry: '../evil.xml'"),
        ([("a.xml", b"x"), ("a.xml", b"y")], "duplicate IDML ZIP entry: a.xml"),
        ([("bomb.xml", b"\0" * 3_000_000)], "suspicious compression ratio in IDML ZIP entry: bomb.xml"),
    ],
)
def test_package_refused_by_the_preflight_writes_nothing(tmp_path, members, message):
    source = _package_with(tmp_path / "src.idml", members)
    out = tmp_path / "out.idml"
    with pytest.raises(ValueError) as caught:
        idml_export.export_idml(_document({}), out, source)
    assert str(caught.value) == message
    assert not out.exists()


def _unit(source, target=None, targets=None):
    from varnu.data.structure import Data

    unit = Data(source=source, target=target, targets=targets or {})
    unit.extensions = {"story": "Stories/Story_u1.xml", "input_format": "idml"}
    return unit


@pytest.mark.parametrize(
    "header, keys, unit_id, unit, planned",
    [
        # The single output takes the target selected for the document's locale.
        (dict(target_locale="de"), ("",), "Story_u1:p3", _unit("a", "legacy", {"de": TargetData(text="DE")}),
         {"": [(3, "DE")]}),
        # A unit without a target for that locale keeps its own.
        (dict(target_locale="de"), ("",), "Story_u1:p3", _unit("a", "legacy", {"fr": TargetData(text="FR")}),
         {"": [(3, "legacy")]}),
        # Per locale: the own target serves only the one declared locale.
        (dict(target_locales=("de",)), ("de",), "Story_u1:p007", _unit("a", "legacy"), {"de": [(7, "legacy")]}),
        (dict(target_locales=("de", "fr")), ("de", "fr"), "Story_u1:p7", _unit("a", "legacy"), {"de": [], "fr": []}),
        # A locale's target without text plans nothing, whatever the own target holds.
        (dict(target_locales=("de",)), ("de",), "Story_u1:p7", _unit("a", "legacy", {"de": TargetData(text=None)}),
         {"de": []}),
        # Ids that address no paragraph of their story.
        (dict(), ("",), "Story_u2:p3", _unit("a", "x"), {"": []}),
        (dict(), ("",), "Story_u1:p10000000", _unit("a", "x"), {"": []}),
        (dict(), ("",), "Story_u1:p3a", _unit("a", "x"), {"": []}),
        (dict(), ("",), "Story_u1:p", _unit("a", "x"), {"": []}),
        (dict(), ("",), "Story_u1:p\u0663", _unit("a", "x"), {"": []}),
        (dict(), ("",), "Story_u1:p9999999", _unit("a", "x"), {"": [(9999999, "x")]}),
    ],
)
def test_planning_chooses_each_outputs_target(tmp_path, header, keys, unit_id, unit, planned):
    from varnu import _native

    store = _native.IdmlReplacementStore(str(tmp_path / "r.sqlite3"))
    try:
        idml_export._spool_replacements(
            _document({unit_id: unit}, **header), store, keys, resolve_placeholders=True, cancellation=None
        )
        got = {key: [(p[0], p[1]) for p in store.plans(key, "Stories/Story_u1.xml", 10000000)] for key in keys}
    finally:
        store.close()
    assert got == planned


@pytest.mark.parametrize(
    "target, resolve, planned",
    [
        # Resolved, the placeholder's token is text again; kept as a code, it is text of its run.
        ("Hi {0}!", True, ("Hi {0}!", [("", "Hi {0}!")])),
        ("Hi {0}!", False, ("Hi {0}!", [("", "Hi {0}!")])),
        # A target changed since its parts were made is placed as the plain text it is.
        ("Hi !", True, ("Hi !", None)),
        ("Hi !", False, ("Hi !", None)),
    ],
)
def test_planning_treats_only_units_that_may_hold_a_placeholder(tmp_path, target, resolve, planned):
    from varnu import _native
    from varnu.data.structure import CodePart, Tags, TextPart
    from varnu.data.tag_types import TieData, TieType

    held = _unit("Hi {0}!", target)
    code = {"p": TieData("p", TieType.PLACEHOLDER_STANDALONE, {"varnu.placeholder.token": "{0}"})}
    held.tags = Tags(source_tag_map=dict(code), target_tag_map=dict(code), source_parts=[],
                     target_parts=[TextPart("Hi "), CodePart("p"), TextPart("!")])
    plain = _unit("bold", "bold")
    plain.tags = Tags(source_tag_map={}, target_tag_map={}, source_parts=[], target_parts=[TextPart("bold")])
    store = _native.IdmlReplacementStore(str(tmp_path / "r.sqlite3"))
    try:
        idml_export._spool_replacements(
            _document({"Story_u1:p0": held, "Story_u1:p1": plain}), store, ("",),
            resolve_placeholders=resolve, cancellation=None,
        )
        got = store.plans("", "Stories/Story_u1.xml", 10)
    finally:
        store.close()
    assert got == [(0,) + planned, (1, "bold", [("", "bold")])]


@pytest.mark.parametrize(
    "unit_id, refused",
    [
        ("a" * 4096, False),
        ("a" * 4097, True),
        # Counted in UTF-8 bytes, not characters.
        ("\U0001f600" * 1024, False),
        ("\U0001f600" * 1025, True),
        ("\u00e9" * 2049, True),
    ],
)
def test_unit_id_size_limit_counts_utf8_bytes(tmp_path, unit_id, refused):
    from varnu import _native

    store = _native.IdmlReplacementStore(str(tmp_path / "r.sqlite3"))
    document = _document({unit_id: _unit("a", "x")})
    try:
        if refused:
            with pytest.raises(ValueError, match="IDML translation unit ID exceeds its size limit"):
                idml_export._spool_replacements(document, store, ("",), resolve_placeholders=True, cancellation=None)
        else:
            idml_export._spool_replacements(document, store, ("",), resolve_placeholders=True, cancellation=None)
    finally:
        store.close()


class _Id(str):
    """A unit id of a str subclass: the planner hands such items to the whole Python rule."""


def _planned(tmp_path, name, items, keys=("",), **header):
    from varnu import _native
    from varnu.data.structure import StreamingStructure

    store = _native.IdmlReplacementStore(str(tmp_path / name))
    try:
        idml_export._spool_replacements(
            StreamingStructure(source_locale="en", items=iter(items), **({"target_locale": None} | header)),
            store, keys, resolve_placeholders=True, cancellation=None,
        )
        return {
            (key, story): store.plans(key, story, 10000000)
            for key in keys
            for story in ("Stories/Story_u1.xml", "Stories/Story_u2.xml", "Stories/Story_\u00e9.xml")
        }
    finally:
        store.close()


def _in_story(unit, story):
    unit.extensions = {"story": story}
    return unit


def test_native_planning_of_common_units_matches_the_whole_rule(tmp_path):
    from varnu.data.structure import CodePart, Tags, TextPart
    from varnu.data.tag_types import TieData, TieType

    tagged = _unit("Bold plain", "GRAS simple")
    bold = {"b1": TieData("b1", TieType.B_OPEN, {"style": "CharacterStyle/Bold"}),
            "b2": TieData("b2", TieType.B_CLOSE, {"style": "CharacterStyle/Bold"})}
    tagged.tags = Tags(source_tag_map=dict(bold), target_tag_map=dict(bold), source_parts=[],
                       target_parts=[CodePart("b1"), TextPart("GRAS"), CodePart("b2"), TextPart(" simple")])
    # Markup without target parts plans as plain text; with a placeholder code it is treated first.
    untranslated_markup = _unit("Bold plain", "BOLD PLAIN")
    untranslated_markup.tags = Tags(source_tag_map=dict(bold), target_tag_map={},
                                    source_parts=[CodePart("b1"), TextPart("Bold"), CodePart("b2")], target_parts=[])
    code = {"p": TieData("p", TieType.PLACEHOLDER_STANDALONE, {"varnu.placeholder.token": "{0}"})}
    placeholder_markup = _unit("Hi {0}", "HI {0}")
    placeholder_markup.tags = Tags(source_tag_map=dict(code), target_tag_map={},
                                   source_parts=[TextPart("Hi "), CodePart("p")], target_parts=[])
    units = [
        ("Story_u1:p0", _unit("a", "A")),
        ("Story_u1:p1", _unit("b", "")),           # an empty target plans nothing
        ("Story_u1:p12", untranslated_markup),
        ("Story_u1:p13", placeholder_markup),
        ("Story_u1:p2", _unit("c")),               # nor does none
        ("Story_u1:p003", tagged),
        ("Story_u1:p4", _unit("d", "legacy", {"de": TargetData(text="DE")})),
        ("Story_u2:p5", _unit("e", "wrong story")),  # the id names another story
        ("Story_u2:p0", _in_story(_unit("f", "F"), "Stories/Story_u2.xml")),
        ("Story_u1:p6", _unit("g", "G again in u1")),  # back to a story seen before
        ("Story_u1:p7", _in_story(_unit("h", "H"), "")),
        ("Story_u1:p8", _in_story(_unit("i", "I"), None)),
        ("Story_u1:p9x", _unit("j", "J")),
        ("Story_u1:p10000000", _unit("k", "K")),
        ("Story_u1:p0000000000000000000011", _unit("l", "L")),
        ("Story_\u00e9:p1", _in_story(_unit("m", "M"), "Stories/Story_\u00e9.xml")),
        ("Story_u1:p7", _unit("n", "N replaces nothing planned")),
        ("Story_u1:p0", _unit("o", "O replaces A")),
    ]
    for header, keys in ((dict(target_locale="de"), ("",)), (dict(target_locales=("de",)), ("de",))):
        native = _planned(tmp_path, "native-%s.sqlite3" % keys[0], units, keys, **header)
        whole = _planned(tmp_path, "whole-%s.sqlite3" % keys[0], [(_Id(i), u) for i, u in units], keys, **header)
        assert native == whole
    got = _planned(tmp_path, "single.sqlite3", units, target_locale="de")
    assert [(p[0], p[1]) for p in got[("", "Stories/Story_u1.xml")]] == [
        (0, "O replaces A"), (3, "GRAS simple"), (4, "DE"), (6, "G again in u1"), (7, "N replaces nothing planned"),
        (11, "L"), (12, "BOLD PLAIN"), (13, "HI {0}"),
    ]
    assert got[("", "Stories/Story_u1.xml")][6][2:] == (None,)
    assert got[("", "Stories/Story_u1.xml")][1][2] == [("CharacterStyle/Bold", "GRAS"), ("", " simple")]
    assert [(p[0], p[1]) for p in got[("", "Stories/Story_u2.xml")]] == [(0, "F")]
    assert [(p[0], p[1]) for p in got[("", "Stories/Story_\u00e9.xml")]] == [(1, "M")]


@pytest.mark.parametrize("wrap", [str, _Id])
def test_planning_refuses_an_unsafe_story_path_after_a_safe_one(tmp_path, wrap):
    units = [(wrap("Story_u1:p0"), _unit("a", "A")),
             (wrap("x:p0"), _in_story(_unit("b", "B"), "Stories/../x.xml"))]
    with pytest.raises(ValueError, match="unsafe IDML translation story path: 'Stories/../x.xml'"):
        _planned(tmp_path, "r.sqlite3", units)


@pytest.mark.parametrize("item", [("Story_u1:p0",), ("Story_u1:p0", "not a unit"), (1, None)])
def test_planning_refuses_items_that_are_not_id_and_unit(tmp_path, item):
    with pytest.raises((TypeError, ValueError)):
        _planned(tmp_path, "r.sqlite3", [("Story_u1:p1", _unit("a", "A")), item])
