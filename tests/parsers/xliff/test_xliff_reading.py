"""The XLIFF reader: records, units, segments, statuses, notes, plural groups, the header, and
the whole-document road held equal to the extractor over files covering each feature."""

import asyncio

import pytest

from varnu._interchange_native import Reader, materialize_interchange
from varnu.data.structure import BaseStructure, TranslationStatus
from varnu.parsers.xliff import XliffExtractor
from varnu.parsers.xliff import extraction as xliff_extraction
from varnu.parsers.xliff.extraction import XliffFileContext
from varnu.types.content import TagSyntax
from whole_roads import ROAD_OPTION_IDS, ROAD_OPTIONS, assert_roads_agree

S = TranslationStatus


def v12(body, file_attrs=' original="app.po" source-language="en" target-language="de" datatype="po"', header=""):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        f"<file{file_attrs}>{header}<body>{body}</body></file></xliff>"
    )


def v2(body, version="2.0", langs=' srcLang="en" trgLang="fr"'):
    return (
        f'<xliff xmlns="urn:oasis:names:tc:xliff:document:{version}" version="{version}"{langs}>'
        f'<file id="f1">{body}</file></xliff>'
    )


def tu(uid, source, target=None, state=None, extra="", attrs=""):
    id_attr = f' id="{uid}"' if uid is not None else ""
    state_attr = f' state="{state}"' if state is not None else ""
    target_xml = f"<target{state_attr}>{target}</target>" if target is not None else ""
    return f"<trans-unit{id_attr}{attrs}><source>{source}</source>{target_xml}{extra}</trans-unit>"


def ctx(kind, text):
    return f'<context-group><context context-type="{kind}">{text}</context></context-group>'


def write(tmp_path, text, name="doc.xlf"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def raw(path):
    return list(XliffExtractor(path)._extract())


def units(path):
    return dict(raw(path))


def extractor_document(path):
    extractor = XliffExtractor(path)
    extractor._initialize_from_file()
    data = dict(extractor._extract())
    return BaseStructure(
        source_locale=extractor.source_locale or "",
        target_locale=extractor.target_locale,
        data=data,
        target_locales=extractor.target_locales,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=extractor.target_languages,
        extensions=dict(extractor.extensions),
    )


PLURAL_GROUP = (
    '<group id="g1" restype="x-gettext-plurals">'
    + ctx("x-po-autocomment", "auto") + '<note from="dev">group note</note>'
    + tu("m[0]", "one", "eins") + tu("m[1]", "many", "viele")
    + "</group>"
)

ROADS = {
    "plain 1.2": v12(tu("a", "Hello", "Hallo", "translated") + tu("b", "x &amp; y", "", "final") + tu("c", "no target")),
    "no target locale": v12(tu("a", "s", "t", "new"), file_attrs=' original="o" source-language="en"'),
    "several files": (
        '<xliff version="1.2"><file original="one" source-language="en" target-language="de"><body>'
        + tu("a", "s", "t") + '</body></file><file id="two" target-language="fr"><body>' + tu("b", "s", "u")
        + '</body></file><file original="three"><body>' + tu("c", "s", "v") + "</body></file></xliff>"
    ),
    "inline": v12(tu("i", 'Click <g id="1" ctype="bold">here</g><x id="2"/>', '<bpt id="1">&lt;b&gt;</bpt>Hier<ept id="1"/>')),
    "notes": v12(tu("n", "s", "t", extra='<note from="po-translator">tr</note><note>ex</note><note/>')),
    "gettext contexts": v12(
        tu("k", "s", "t", "translated", extra=ctx("x-po-flags", "c-format, fuzzy") + ctx("x-po-msgctxt", "menu")
           + ctx("x-po-previous", "A") + ctx("x-po-previous", "B") + ctx("x-unknown", "no"))
    ),
    "alt-trans": v12(tu("alt", "s", "t", extra='<alt-trans><target>other</target>' + ctx("x-po-references", "f.c:1") + "</alt-trans>")),
    "plural group": v12(PLURAL_GROUP + tu("after", "plain")),
    "plural ids": v12(tu("msg[0]", "S0", "T0") + tu("msg[1]", "S1", "T1") + tu("other", "x")),
    "ids and attributes": v12(
        tu(None, "first") + tu("", "second") + tu("sp", " a ", attrs=' xml:space="preserve" restype="x-gettext-domain-header"')
    ),
    "comments, pis and cdata": v12(
        '<trans-unit id="c"><!--c--><?pi x?><source><![CDATA[<b>&]]> more</source><target>t<!--x--></target></trans-unit>'
    ),
    "prefixed names": (
        '<x:xliff xmlns:x="urn:oasis:names:tc:xliff:document:1.2" xmlns:o="urn:o" version="1.2"><x:file original="f"'
        ' source-language="en" target-language="de"><x:body><x:trans-unit id="p"><x:source>a<o:b o:k="1">b</o:b>'
        "</x:source><x:target>c</x:target></x:trans-unit></x:body></x:file></x:xliff>"
    ),
    "segments 2.0": v2(
        '<unit id="u1"><notes><note>first</note><note category="x">second</note></notes>'
        '<segment id="s1" state="final"><source>One</source><target>Un</target></segment>'
        '<ignorable><source> </source></ignorable>'
        '<segment id="s2" state="REVIEWED"><source>Two <pc id="1" type="fmt">x</pc></source><target>Deux</target></segment>'
        '<segment><source>Three</source></segment></unit>'
        '<unit><segment id="lone" state="x-custom"><source>s</source><target>t</target></segment></unit>'
        '<unit><segment><source>no ids</source></segment></unit>'
        '<unit id="p[0]"><segment><source>not plural</source></segment></unit>'
    ),
    "inline variety 1.2": v12(
        tu("v1", 'a<g id="1" ctype="bold">b<g ctype="X-Italic">c</g></g><x id="2"/>é€<bx id="3"/><ex id="3"/>',
           '<g ctype="bold">A</g> <g ctype="bold">B</g><g id="9"/><mrk mtype="term">t<sub>s</sub></mrk>')
        + tu("v2", '<bpt id="1">&lt;b&gt;</bpt>x<ept id="1">&lt;/b&gt;</ept><ph id="4">{0}</ph><it pos="open"/>',
             '<zz>y</zz><zz/><g ctype="" type="italic">i</g>', state="signed-off",
             extra='<note from="po-translator">\t spaced\n </note>')
        + tu("v3", "a<o:b xmlns:o='urn:o'>b</o:b>", "<q xmlns='urn:q'>c</q><r xmlns='urn:q'/>")
    ),
    "inline variety 2.0": v2(
        '<unit id="w"><notes><note>n</note></notes><segment id="1" state="translated"><source>'
        '<sc id="1" type="fmt"/>a<ec startRef="1"/><pc id="2" type="fmt" subType="xlf:b">b<ph id="3"/></pc>'
        '<cp hex="0003"/><sm id="m" type="term"/>c<em startRef="m"/><mrk id="k" translate="no">k</mrk></source>'
        '<target><pc id="2">B</pc></target></segment><segment><source>plain</source><target>'
        '<ph id="1" disp="{0}"/></target></segment></unit>'
    ),
    "segments 2.1": v2(
        '<group id="g"><unit id="u"><segment xml:space="preserve"><source> a </source>'
        '<target><ph id="1"/>b</target></segment></unit></group>',
        version="2.1", langs=' srcLang="en-US"',
    ),
    # Copies of one locale under one id: the later translation, the earlier unit's place.
    "repeated ids of one locale": v12(
        tu("r", "Yes", "Ja") + tu("s", "No", "Nein") + tu("r", "Yes", "Jawohl") + tu("r", "Yes", "Gewiss")
        + tu("n", "Note", "Notiz", extra="<note>n</note>") + tu("n", "Note", "Vermerk", extra="<note>m</note>")
        + tu("b", "Bare") + tu("b", "Bare", "Blank")
    ),
    # A second target locale met after the units of the first batch the library reads.
    "a second locale after the first batch": (
        '<xliff version="1.2"><file original="one" source-language="en" target-language="de"><body>'
        + "".join(tu(f"d{i}", f"s{i}", f"t{i}", extra="<note>n</note>" if i % 2 else "") for i in range(1100))
        + '</body></file><file original="two" target-language="fr"><body>' + tu("f", "s", "u")
        + "</body></file></xliff>"
    ),
    # A repeated id: equal sources put their targets together, another source replaces the unit.
    "repeated ids": (
        '<xliff version="1.2"><file original="one" source-language="en" target-language="de"><body>'
        + tu("r", "Yes", "Ja") + tu("d", "A", "a") + '</body></file><file original="one" source-language="en"'
        ' target-language="fr"><body>' + tu("r", "Yes", "Oui {0}") + tu("d", "B %s", "b") + "</body></file></xliff>"
    ),
}


@pytest.mark.parametrize("element_road", [True, False], ids=["element road", "native units"])
@pytest.mark.parametrize("text", ROADS.values(), ids=ROADS.keys())
def test_whole_document_road_equals_the_extractor(tmp_path, monkeypatch, text, element_road):
    path = write(tmp_path, text)
    whole = materialize_interchange(path, "xliff", None, None, None, "full")
    if element_road:
        # Every complex unit read from its element by lxml, none by the native builder.
        monkeypatch.setattr(xliff_extraction, "_native_unit_builder", lambda: lambda *arguments: None)
    assert whole == extractor_document(path)
    assert whole.data


# Files whose units the native items road must make as the record road makes them, beyond those
# above: notes out of order, a unit that fails on the element road after units before it, and
# plural groups interrupted by units of other shapes.
ITEM_ROADS = {
    **ROADS,
    "numbered notes 2.0": v2(
        '<unit id="n"><notes>' + "".join(f"<note>n{i}</note>" for i in range(12)) + "</notes>"
        '<segment id="s"><source>a</source><target>b</target></segment></unit>'
    ),
    "plural forms around complex units": v12(
        tu("m[0]", "One", "Eins") + tu("m[1]", "Many", "Viele") + tu("c", 'x<g id="1">y</g>', "z")
        + tu("m[2]", "Again") + PLURAL_GROUP + tu("n[1]", "Lone form") + tu("after", "plain")
    ),
}


def record_road_items(path, element_road=False, monkeypatch=None):
    """The items of the road that converts each record in the extractor, one at a time."""
    extractor = XliffExtractor(path)
    extractor._initialize_from_file()
    reader = extractor._ensure_native_reader()
    if element_road:
        monkeypatch.setattr(xliff_extraction, "_native_unit_builder", lambda: lambda *arguments: None)
    try:
        return list(extractor._record_items(reader))
    finally:
        extractor.close()


@pytest.mark.parametrize("element_road", [False, True], ids=["native units", "element road"])
@pytest.mark.parametrize("text", ITEM_ROADS.values(), ids=ITEM_ROADS.keys())
def test_native_items_equal_the_record_road(tmp_path, monkeypatch, text, element_road):
    path = write(tmp_path, text)
    expected = record_road_items(path, element_road, monkeypatch)
    assert expected
    got = raw(path)
    assert [key for key, _ in got] == [key for key, _ in expected]
    assert got == expected
    # Each unit owns its maps and lists: what is put into one is in no other.
    for position, (_, unit) in enumerate(got):
        for container in (unit.extensions, unit.targets):
            container.setdefault("probe", []).append(position)
        unit.comments.append(position)
    for position, (_, unit) in enumerate(got):
        assert unit.extensions["probe"] == unit.targets["probe"] == [position]
        assert unit.comments.count(position) == 1


def test_a_unit_that_fails_fails_after_the_units_before_it(tmp_path, monkeypatch):
    path = write(tmp_path, v12(tu("a", "A", "x") + tu("b", 'B<g id="1">c</g>') + tu("c", "C")))
    monkeypatch.setattr(xliff_extraction, "_native_unit_builder", lambda: lambda *arguments: None)

    def refuse(self, element, file_context):
        raise ValueError("refused " + element.get("id"))

    monkeypatch.setattr(XliffExtractor, "_parse_unit", refuse)
    seen = []
    with pytest.raises(ValueError, match="refused b"):
        for key, _ in XliffExtractor(path).extract():
            seen.append(key)
    assert seen == ["a"]


@pytest.mark.parametrize("options", ROAD_OPTIONS, ids=ROAD_OPTION_IDS)
@pytest.mark.parametrize("text", ROADS.values(), ids=ROADS.keys())
def test_every_road_gives_one_document_and_one_sequence_of_units(tmp_path, text, options):
    assert_roads_agree("xliff", write(tmp_path, text), **options)


# A file of one target locale, and the keys of the units the library leaves to fold (None: every
# key); it builds the others folded, or they have no translation to fold.
FOLDED_AS_BUILT = {
    "simple units": (v12(tu("a", "Hello", "Hallo", "translated") + tu("b", "x &amp; y", "", "final") + tu("c", "s")), []),
    "units the builder reads": (
        v12(tu("n", "s", "t", "needs-review-translation", extra="<note>n</note>") + tu("m", "s", extra="<note>n</note>")),
        [],
    ),
    "segments 2.0": (ROADS["segments 2.0"], ["u1:s2"]),
    "inline codes": (v12(tu("i", 'Click <g id="1">here</g>', "Hier") + tu("j", "s", 'Hier <x id="2"/>')), ["i", "j"]),
    "plural forms": (v12(PLURAL_GROUP + tu("after", "plain", "schlicht")), ["m[0]", "m[1]"]),
    "repeated ids": (ROADS["repeated ids of one locale"], ["r", "n", "b"]),
    "two target locales": (ROADS["several files"], None),
    "a second locale after the first batch": (ROADS["a second locale after the first batch"], None),
}


@pytest.mark.parametrize("text, left", FOLDED_AS_BUILT.values(), ids=FOLDED_AS_BUILT.keys())
def test_units_of_one_target_locale_are_built_folded(tmp_path, text, left):
    from varnu.importers._units import _collapse_units

    path = write(tmp_path, text)
    read = lambda **fold: materialize_interchange(path, "xliff", None, None, None, "full", repeats=repeats, **fold)
    repeats = []
    as_read, read_repeats = read(), repeats
    repeats, pending = [], []
    document = read(fold=pending)
    assert pending == (list(as_read.data) if left is None else left)
    assert repeats == read_repeats
    assert document.target_locales == as_read.target_locales
    if left is not None:
        # What the library did not leave to fold is what the fold makes of the unit as read.
        _collapse_units([unit for key, unit in as_read.data.items() if key not in pending], as_read.target_locale)
    assert list(document.data) == list(as_read.data)
    assert document == as_read


def test_simple_records_are_those_that_carry_everything(tmp_path):
    flags = {}
    for name, text in ROADS.items():
        reader = Reader(write(tmp_path, text, name=name + ".xlf"), "xliff", None, None, "full")
        flags[name] = [record[0] for record in reader.read_batch(100)]
        reader.close()
    assert flags["plain 1.2"] == [False, False, False]
    assert flags["several files"] == [False, False, False] and flags["no target locale"] == [False]
    assert flags["plural ids"] == [False, False, False]
    assert flags["ids and attributes"] == [False, False, False]
    for name in ("inline", "notes", "gettext contexts", "alt-trans", "comments, pis and cdata", "prefixed names"):
        assert flags[name] == [True], name
    assert flags["plural group"] == [True, True, False]
    # 2.x: notes travel in the record; inline codes and a plural-looking key do not.
    assert flags["segments 2.0"] == [False, True, False, False, False, True]
    assert flags["segments 2.1"] == [True]
    assert flags["inline variety 1.2"] == [True, True, True] and flags["inline variety 2.0"] == [True, True]


def test_units_of_xliff_12(tmp_path):
    got = units(write(tmp_path, ROADS["plain 1.2"] ))
    assert got["a"].target is None and got["a"].targets["de"].text == "Hallo"
    assert got["a"].status is S.TRANSLATED and got["a"].targets["de"].status is S.TRANSLATED
    assert got["b"].source == "x & y" and got["b"].targets["de"].text == "" and got["b"].status is S.APPROVED
    assert got["c"].target is None and got["c"].targets == {} and got["c"].status is S.NEW
    assert got["a"].extensions == {"resource": "app.po", "resource_index": "0", "unit_id": "a", "data_type": "po"}
    no_locale = units(write(tmp_path, ROADS["no target locale"]))
    assert no_locale["a"].target == "t" and no_locale["a"].targets == {}
    odd = units(write(tmp_path, ROADS["ids and attributes"]))
    assert list(odd) == ["0", "sp"]  # both units without an id share the file index as key
    assert odd["0"].source == "second" and odd["0"].extensions["unit_id"] == ""
    assert odd["sp"].extensions["space"] == "preserve"
    assert odd["sp"].extensions["xliff_restype"] == "x-gettext-domain-header"
    inline = units(write(tmp_path, ROADS["inline"]))["i"]
    assert inline.source == "Click here" and inline.targets["de"].text == "Hier"
    assert inline.tags.target_tag_map["c0"].original_text == "<b>"
    assert inline.targets["de"].tags.tag_map == inline.tags.target_tag_map


def test_several_files_give_per_file_locales_and_identity(tmp_path):
    path = write(tmp_path, ROADS["several files"])
    extractor = XliffExtractor(path)
    got = dict(extractor._extract())
    assert list(got["a"].targets) == ["de"] and list(got["b"].targets) == ["fr"]
    assert [got[k].extensions["resource"] for k in "abc"] == ["one", "two", "three"]
    assert [got[k].extensions["resource_index"] for k in "abc"] == ["0", "1", "2"]
    assert extractor.target_locales == ("de", "fr") and extractor.target_locale is None
    assert extractor.source_locale == "en" and extractor.source_language == "en"


@pytest.mark.parametrize(
    "state, status",
    [("final", S.APPROVED), ("FINAL", S.APPROVED), ("signed-off", S.APPROVED), ("needs-review-translation", S.TRANSLATED),
     ("needs-review-l10n", S.REVIEWED), ("needs-translation", S.NEW), ("needs-l10n", S.UNKNOWN), (None, S.UNKNOWN),
     ("ﬁnal", S.UNKNOWN)],
)
def test_xliff_12_states(tmp_path, state, status):
    unit = units(write(tmp_path, v12(tu("a", "s", "t", state))))["a"]
    assert unit.status is status and unit.targets["de"].status is status


@pytest.mark.parametrize(
    "state, status",
    [("final", S.APPROVED), ("REVIEWED", S.REVIEWED), ("translated", S.TRANSLATED), (None, S.NEW), ("", S.NEW),
     ("initial", S.NEW), ("x-custom", S.UNKNOWN), ("ﬁnal", S.UNKNOWN)],
)
def test_xliff_2_states(tmp_path, state, status):
    attr = f' state="{state}"' if state is not None else ""
    unit = units(write(tmp_path, v2(f'<unit id="u"><segment{attr}><source>s</source><target>t</target></segment></unit>')))["u"]
    assert unit.status is status and unit.targets["fr"].status is status


def test_segments_of_xliff_2(tmp_path):
    got = units(write(tmp_path, ROADS["segments 2.0"]))
    assert list(got) == ["u1:s1", "u1:s2", "u1", "lone", "0", "p[0]"]
    for key, segment_id in (("u1:s1", "s1"), ("u1:s2", "s2")):
        assert got[key].extensions["unit_id"] == "u1" and got[key].extensions["segment_id"] == segment_id
    assert "segment_id" not in got["u1"].extensions
    assert got["lone"].extensions["unit_id"] == "" and got["0"].extensions["unit_id"] == ""
    assert all(unit.extensions["xliff_version"] == "2.0" for unit in got.values())
    assert got["p[0]"].plural is None
    assert [c.context for c in got["u1:s2"].comments] == ["first", "second"]
    assert got["u1:s2"].tags.source_tag_map["c0"].type.value == "custom.open"
    assert not any(key.startswith("__varnu") for unit in got.values() for key in unit.extensions)


def test_notes_in_numeric_order_and_their_kinds(tmp_path):
    notes = "".join(f"<note>n{i}</note>" for i in range(12))
    got = units(write(tmp_path, v2(f'<unit id="u"><notes>{notes}</notes><segment><source>s</source></segment></unit>')))
    assert [c.context for c in got["u"].comments] == [f"n{i}" for i in range(12)]
    one = units(write(tmp_path, ROADS["notes"]))["n"]
    assert [(c.context, c.extensions["po_comment_kind"]) for c in one.comments] == [
        ("tr", "translator"), ("ex", "extracted"), ("", "extracted")]
    extractor = XliffExtractor("unused")
    prefix = xliff_extraction._NATIVE_UNIT_NOTE_PREFIX
    extensions = {prefix + "10": "ten", prefix + "2": "two", "k": "v", prefix + "1": "one"}
    assert [c.context for c in extractor._native_unit_comments(extensions)] == ["one", "two", "ten"]
    assert extensions == {"k": "v"}


def test_gettext_contexts_and_a_fuzzy_state_that_changes_only_the_unit_status(tmp_path):
    unit = units(write(tmp_path, ROADS["gettext contexts"]))["k"]
    assert unit.status is S.DRAFT and unit.targets["de"].status is S.TRANSLATED
    assert unit.extensions["flags"] == "c-format, fuzzy" and unit.extensions["po_msgctxt"] == "menu"
    assert unit.extensions["po_previous"] == "A\nB"
    assert unit.source == "s" and unit.targets["de"].text == "t"
    alt = units(write(tmp_path, ROADS["alt-trans"]))["alt"]
    assert alt.extensions["references"] == "f.c:1" and alt.targets["de"].text == "t"


@pytest.mark.parametrize("flags, fuzzy", [("c-format, fuzzy", True), ("fuzzy-ish", False), ("Fuzzy", False), (None, False)])
def test_fuzzy_flag(flags, fuzzy):
    extensions = {} if flags is None else {"flags": flags}
    assert XliffExtractor("x")._has_fuzzy_flag(extensions) is fuzzy


def test_plural_group_forms_and_group_comments(tmp_path):
    got = units(write(tmp_path, ROADS["plural group"]))
    first, second = got["m[0]"], got["m[1]"]
    assert first.plural.variant == second.plural.variant == "many"
    assert first.extensions["po_msgid_plural"] == "many" and first.extensions["po_entry_index"] == "g1"
    assert (first.plural.extensions, second.plural.extensions) == ({"gettext_index": "0"}, {"gettext_index": "1"})
    assert [(c.context, c.extensions["po_comment_kind"]) for c in first.comments] == [
        ("auto", "extracted"), ("group note", "extracted")]
    assert second.comments == [] and got["after"].plural is None


@pytest.mark.parametrize(
    "body",
    [ROADS["plural ids"], v12(PLURAL_GROUP)],
    ids=["bracket ids", "plural group"],
)
def test_no_unit_leaves_before_its_plural_group_is_complete(tmp_path, body):
    seen = [(key, unit.plural.variant if unit.plural else None) for key, unit in XliffExtractor(write(tmp_path, body))._extract()]
    # The variant is read as each unit leaves: the first form is complete by then.
    assert seen[0][1] == seen[1][1] and seen[0][1] in ("S1", "many")


def test_a_form_after_its_group_ended_never_changes_the_released_root(tmp_path):
    body = v12(tu("g[0]", "m") + tu("between", "x") + tu("g[1]", "late"))
    items = raw(write(tmp_path, body))
    assert items[0][1].plural.variant == "" and "po_msgid_plural" not in items[0][1].extensions
    assert items[2][1].extensions["po_msgid"] == "m" and items[2][1].plural.variant == "late"


@pytest.mark.parametrize(
    "ids, plurals",
    [(["msg[x]", "msg[]", "msg[1", "msg"], [None] * 4), (["msg[2]"], ["msg[2]"]), (["[0]"], ["[0]"])],
)
def test_ids_that_are_or_are_not_plural_forms(tmp_path, ids, plurals):
    got = raw(write(tmp_path, v12("".join(tu(i, i) for i in ids))))
    assert [unit.plural and unit.extensions["po_msgid"] for _, unit in got] == plurals


def test_po_header_scan_runs_once_and_stops_at_the_first_unit(tmp_path, monkeypatch):
    header = ('<header><prop-group><prop prop-type="x-po-header-flags">fuzzy</prop>'
              '<prop prop-type="x-po-header-previous"/><prop prop-type="x-other">no</prop></prop-group></header>')
    path = write(tmp_path, v12(tu("a", "s"), header=header))
    extractor = XliffExtractor(path)
    scans = []
    scan = extractor._read_po_header_extensions
    monkeypatch.setattr(extractor, "_read_po_header_extensions", lambda: scans.append(1) or scan())
    first = list(extractor.extract())
    assert extractor.extensions == {"input_format": "xliff", "xliff_version": "1.2", "po_header_flags": "fuzzy",
                                    "po_header_previous": ""}
    assert list(extractor.extract()) == first and scans == [1]
    late = ('<xliff version="1.2"><file original="a"><body>' + tu("a", "s") + '</body></file><file original="b">'
            + header + "<body/></file></xliff>")
    extractor = XliffExtractor(write(tmp_path, late, "late.xlf"))
    list(extractor.extract())
    assert "po_header_flags" not in extractor.extensions


def test_header_is_known_when_extract_returns(tmp_path):
    extractor = XliffExtractor(write(tmp_path, ROADS["segments 2.1"]))
    extractor.extract()
    assert (extractor.version, extractor.source_locale, extractor.source_language) == ("2.1", "en-US", "en")
    assert extractor.extensions["xliff_version"] == "2.1" and extractor._native_syntax() is TagSyntax.XLIFF_21


@pytest.mark.parametrize("version, syntax", [("2.1", TagSyntax.XLIFF_21), ("2.10", TagSyntax.XLIFF_21), ("2.0", TagSyntax.XLIFF_20),
                                             ("20", TagSyntax.XLIFF_20), ("1.2", TagSyntax.XLIFF_12), ("", TagSyntax.XLIFF_12)])
def test_native_syntax(version, syntax):
    extractor = XliffExtractor("x")
    extractor.version = version
    assert extractor._native_syntax() is syntax


def test_languages_and_file_contexts():
    extractor = XliffExtractor("x")
    assert [extractor._base_language(v) for v in ("pt_BR", "pt-BR", "zh-Hant-TW", "EN", "")] == ["pt", "pt", "zh", "en", ""]
    for target in ("de", "fr", "de"):
        extractor._set_document_languages(XliffFileContext(0, "", "en", target, ""))
    assert extractor.target_locales == ("de", "fr") and extractor.target_locale is None
    one = XliffExtractor("x")
    one._set_document_languages(XliffFileContext(0, "", "en", "de-AT", ""))
    assert (one.target_locale, one.target_locales, one.target_language) == ("de-AT", ("de-AT",), "de")
    from lxml import etree

    context = one._file_context(etree.fromstring('<file original="" id="f1" datatype="po"/>'), 3)
    assert (context.original, context.index, context.target_locale, context.data_type) == ("f1", 3, "de-AT", "po")
    root = etree.fromstring('<xliff trgLang="de-DE"/>')
    extractor._set_root_languages(root)
    assert extractor.target_locales == ("de-DE",) and extractor.source_locale == "en"


@pytest.mark.parametrize(
    "record, message",
    [
        ((True, "u", "", None, [], "new", {}, None), "Native XLIFF parser returned a complex unit without XML"),
        ((True, "u", "", None, [], "new", {}, b"<xliff><file><body><trans-unit/></body></file></xliff>"),
         "Native XLIFF parser returned an invalid unit fragment"),
    ],
)
def test_invalid_complex_records(record, message):
    with pytest.raises(ValueError, match=message):
        XliffExtractor("x")._native_record(record)


def test_simple_record_statuses_and_targets():
    extractor = XliffExtractor("x")
    _, unit = extractor._native_record((False, "u", "s", None, [("de", "a"), ("de", "b")], "approved", {}, None))
    assert unit.status is S.APPROVED and unit.targets["de"].text == "b" and unit.targets["de"].status is S.APPROVED
    _, unit = extractor._native_record((False, "u", "s", None, [], "Approved", {}, None))
    assert unit.status is S.UNKNOWN and unit.target is None
    with pytest.raises(TypeError):
        extractor._native_record((False, "u", "s", None, [("de",)], "new", {}, None))


def test_complex_record_keys_and_fragments():
    extractor = XliffExtractor("x")
    extractor.version = "2.0"
    xml = b'<unit id="u"><segment id="a"><source>A</source></segment><segment id="b"><source>B</source></segment></unit>'
    key, unit = extractor._native_record((True, "record-id", "", None, [], "new", {"__varnu_native_xliff_unit_note.0": "n"}, xml))
    assert key == "record-id" and unit.source == "A" and [c.context for c in unit.comments] == ["n"]


def test_entry_points_check_types_and_close_is_idempotent(tmp_path):
    extractor = XliffExtractor(str(tmp_path / "missing.xlf"))
    with pytest.raises(TypeError):
        extractor.extract(include_tags="yes")
    with pytest.raises(TypeError):
        XliffExtractor(tmp_path)
    with pytest.raises(TypeError):
        extractor.version = 2
    with pytest.raises(AttributeError):
        del extractor.version
    extractor.close()
    extractor.close()
    bridge = extractor.extract_async()

    async def first():
        async with bridge:
            return [item async for item in bridge]

    with pytest.raises(FileNotFoundError):
        asyncio.run(first())


def test_asynchronous_twin_yields_the_blocking_items(tmp_path):
    path = write(tmp_path, ROADS["plural group"])

    async def collect():
        async with XliffExtractor(path).extract_async() as bridge:
            return [item async for item in bridge]

    assert asyncio.run(collect()) == list(XliffExtractor(path).extract())


def test_a_second_extract_reads_again_from_a_new_reader(tmp_path):
    extractor = XliffExtractor(write(tmp_path, ROADS["plain 1.2"]))
    first = list(extractor.extract())
    assert extractor._native_reader.closed
    assert list(extractor.extract()) == first


# Faults past the first batch of records, so the whole read has put units before it meets them.
REFUSED_TAILS = {
    "unclosed element": "<trans-unit id=\"z\"><source>cut",
    "entity reference": tu("z", "&ext;"),
    "stray end tag": tu("z", "fine") + "</group>",
}


@pytest.mark.parametrize("tail", REFUSED_TAILS.values(), ids=REFUSED_TAILS.keys())
def test_a_refused_file_fails_the_whole_read_as_it_fails_the_extractor(tmp_path, tail):
    filler = "".join(tu(f"f{i}", f"Filler text number {i}") for i in range(3000))
    path = write(tmp_path, v12(tu("r", "Yes", "Ja") + tu("r", "Yes", "Ja") + filler + tail))
    with pytest.raises(Exception) as from_extractor:
        extractor_document(path)
    repeats = []
    with pytest.raises(Exception) as whole:
        materialize_interchange(path, "xliff", None, None, None, "full", repeats=repeats)
    assert (whole.type, str(whole.value)) == (from_extractor.type, str(from_extractor.value))
    # The pairs of a reading given up are not left behind beside those of the reading that failed.
    assert [key for key, _unit in repeats] == ["r"]


class _CountedReads:
    """A binary file that notes the largest read asked of it and the bytes it gave."""

    def __init__(self, path, log):
        self._file = open(path, "rb")
        self._log = log

    def read(self, size=-1):
        self._log["largest"] = max(self._log["largest"], size if size >= 0 else float("inf"))
        data = self._file.read(size)
        self._log["bytes"] += len(data)
        return data

    def readinto(self, buffer):
        self._log["largest"] = max(self._log["largest"], len(buffer))
        got = self._file.readinto(buffer)
        self._log["bytes"] += got
        return got

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._file.close()


# The second file element's target-language falls across the scan's blocks at many offsets.
_PAD = "\n" + " " * 70
_STREAMED_TARGETS = {
    "one declared target": (
        '<xliff version="1.2"><file original="a" source-language="en" target-language="de"><body>'
        + tu("x", "s", "t") + "</body></file>" + _PAD
        + '<file original="b" target-language="de"><body>' + tu("y", "s", "t") + "</body></file></xliff>",
        "utf-8", "de", ("de",)),
    "two declared targets": (
        '<xliff version="1.2"><file original="a" source-language="en" target-language="de"><body>'
        + tu("x", "s", "t") + "</body></file>" + _PAD
        + "<file original='b' target-language = 'fr-CA'><body>" + tu("y", "s", "t") + "</body></file></xliff>",
        "utf-8", None, ("de", "fr-CA")),
    "two declared targets, UTF-16": (
        '<xliff version="1.2"><file original="a" source-language="en" target-language="de"><body>'
        + tu("x", "s", "t") + "</body></file>" + _PAD
        + '<file original="b" target-language="pt"><body>' + tu("y", "s", "t") + "</body></file></xliff>",
        "utf-16", None, ("de", "pt")),
}


@pytest.mark.parametrize("block", [2, 5, 16, 17, 64, 1000])
@pytest.mark.parametrize("text, encoding, target, targets", _STREAMED_TARGETS.values(), ids=_STREAMED_TARGETS.keys())
def test_declared_targets_are_scanned_block_by_block(tmp_path, monkeypatch, block, text, encoding, target, targets):
    # The scan holds a block of the file at a time, never the whole file, and still meets every
    # target-language whatever block its name or value falls in.
    path = tmp_path / "doc.xlf"
    path.write_bytes(text.encode(encoding))
    log = {"largest": 0, "bytes": 0}
    monkeypatch.setattr(xliff_extraction, "_SCAN_BLOCK", block)
    extractor = XliffExtractor(str(path))
    try:
        extractor._initialize_from_file()
        monkeypatch.setattr(xliff_extraction, "open", lambda name, mode: _CountedReads(name, log), raising=False)
        extractor.settle_streamed_target()
    finally:
        extractor.close()
    assert (extractor.target_locale, tuple(extractor.target_locales)) == (target, targets)
    assert log["bytes"] == path.stat().st_size
    assert log["largest"] == block
