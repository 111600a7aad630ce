"""The TMX and XLIFF exporters: the bytes they fix, what independent readers (xmllint, lxml)
see in every file they write, read-back by varnu's own readers, and the refusal of what XML
cannot carry (unfit characters, attribute names that would inject markup)."""

import asyncio
import glob
import shutil
import subprocess
import sys
import textwrap

import pytest
from lxml import etree

import varnu.parse
from varnu.data.structure import (
    AdjacentContext, BaseStructure, CodePart, Comment, Data, Meta, Origin, StreamingStructure, Tags,
    TargetData, TargetTags, TextPart, TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType
from varnu.exporters.tmx import export_tmx, export_tmx_async
from varnu.exporters.xliff import export_xliff, export_xliff_async, export_xliff_targets

XLIFF = "{urn:oasis:names:tc:xliff:document:1.2}"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"


def whole(units, **header):
    header.setdefault("source_locale", "en")
    header.setdefault("target_locale", "de")
    return BaseStructure(data=dict(units), **header)


def streaming(units, **header):
    header.setdefault("source_locale", "en")
    header.setdefault("target_locale", None)
    return StreamingStructure(items=iter(units), **header)


def bold(text_before, inner, after, *, pair="p1", name=None):
    """Parts and tag map of a paired code around ``inner``."""
    tag_map = {
        "o": TieData("o", TieType.B_OPEN, pair_id=pair, order=0, original_name=name),
        "c": TieData("c", TieType.B_CLOSE, pair_id=pair, order=1, original_name=name),
    }
    parts = [TextPart(text_before), CodePart("o"), TextPart(inner), CodePart("c"), TextPart(after)]
    return parts, tag_map


def rich_units():
    parts, tag_map = bold("Press ", "Save", " now")
    de_parts, de_map = bold("", "Speichern", " drücken", pair="q")
    return [
        ("save", Data(
            "Press Save now", target="Speichern drücken", status=TranslationStatus.REVIEWED,
            tags=Tags(source_parts=parts, source_tag_map=tag_map, target_parts=de_parts,
                      target_tag_map=de_map),
            comments=[Comment("button label", origin=Origin(creator_id="ann", project="P"))],
            meta=Meta(usage_count=3, created="2024-01-02 10:00"),
            extensions={"property.domain": "ui", "space": "preserve"},
            targets={"fr": TargetData("Appuyez sur Enregistrer", TranslationStatus.DRAFT)},
        )),
        ("odd", Data(
            'a < b & "c" > d', target="tab\there\r\nline", status=TranslationStatus.APPROVED,
            previous_context=AdjacentContext(unit_id="save", source="Press Save now"),
        )),
        ("plain", Data("no target at all", comments=[Comment(""), Comment("second")])),
        ("ünï 😀", Data("text of a unit with a wide id", target="ok",
                        status=TranslationStatus.NEW)),
    ]


def xmllint_accepts(path):
    result = subprocess.run(["xmllint", "--noout", str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def parsed(path):
    xmllint_accepts(path)
    return etree.parse(str(path), etree.XMLParser(resolve_entities=False, no_network=True)).getroot()


def seg_view(element):
    """A segment as lxml sees it: its text runs and code elements, in order."""
    out = [element.text or ""]
    for child in element:
        out.append((etree.QName(child).localname, dict(child.attrib), child.text))
        out.append(child.tail or "")
    return out


# ---- bytes -------------------------------------------------------------------------------------


def test_tmx_bytes_of_a_small_document(tmp_path):
    document = whole(
        [("u1", Data("Hello", target="Hallo", status=TranslationStatus.TRANSLATED,
                     meta=Meta(usage_count=0)))],
        extensions={"property.domain": "legal", "tool_name": "t"},
        export_timestamp="20240102T000000Z",
    )
    export_tmx(document, tmp_path / "out.tmx")
    assert (tmp_path / "out.tmx").read_bytes() == textwrap.dedent("""\
        <?xml version="1.0" encoding="UTF-8"?>
        <tmx version="1.4">
          <header creationtool="t" creationtoolversion="0.1" segtype="sentence" o-tmf="varnu" \
adminlang="en" srclang="en" datatype="text" creationdate="20240102T000000Z">
            <prop type="domain">legal</prop>
          </header>
          <body>
            <tu tuid="u1" usagecount="0">
              <prop type="x-status">translated</prop>
              <tuv xml:lang="en">
                <seg>Hello</seg>
              </tuv>
              <tuv xml:lang="de">
                <seg>Hallo</seg>
              </tuv>
            </tu>
          </body>
        </tmx>
        """).encode()


def test_xliff_bytes_of_a_small_document(tmp_path):
    document = whole([("u1", Data("Hello", target="Hallo", status=TranslationStatus.APPROVED,
                                  comments=[Comment("n")]))])
    export_xliff(document, tmp_path / "out.xlf")
    assert (tmp_path / "out.xlf").read_bytes() == textwrap.dedent("""\
        <?xml version="1.0" encoding="UTF-8"?>
        <xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">
          <file original="varnu" datatype="plaintext" source-language="en" target-language="de">
            <header/>
            <body>
              <trans-unit id="u1">
                <source>Hello</source>
                <target state="final">Hallo</target>
                <note>n</note>
              </trans-unit>
            </body>
          </file>
        </xliff>
        """).encode()


@pytest.mark.parametrize("export, empty", [
    (export_tmx, b'  <body>\n  </body>\n</tmx>\n'),
    (lambda d, p: export_xliff_targets({}, p), b'version="1.2">\n</xliff>\n'),
])
def test_documents_without_units_end_with_one_line_feed(tmp_path, export, empty):
    export(whole([]), tmp_path / "out")
    assert (tmp_path / "out").read_bytes().endswith(empty)


# ---- what independent readers see -------------------------------------------------------------


DOCUMENTS = {
    "rich": lambda: whole(rich_units()),
    "no target locale": lambda: whole(rich_units(), target_locale=None, target_locales=("de", "fr")),
    "streaming, split": lambda: streaming(rich_units(), target_locales=("de", "fr")),
    "streaming, selected": lambda: streaming(rich_units(), target_locale="fr"),
    "empty": lambda: whole([]),
}


@pytest.mark.parametrize("name", DOCUMENTS)
def test_tmx_as_lxml_sees_it(tmp_path, name):
    document = DOCUMENTS[name]()
    export_tmx(document, tmp_path / "out.tmx")
    root = parsed(tmp_path / "out.tmx")
    units = root.findall("body/tu")
    if name == "empty":
        assert units == []
        return
    assert [tu.get("tuid") for tu in units] == ["save", "odd", "plain", "ünï 😀"]
    save = units[0]
    assert [(p.get("type"), p.text) for p in save.findall("prop")] == [("x-status", "reviewed"),
                                                                      ("x-project", "P"),
                                                                      ("domain", "ui")]
    assert save.get("creationid") == "ann" and save.get("usagecount") == "3"
    assert [n.text for n in units[2].findall("note")] == ["second"]
    languages = [tuv.get(XML_LANG) for tuv in save.findall("tuv")]
    selected = document.target_locale
    assert languages == ["en"] + ([selected] if selected else []) + ["fr"]
    assert seg_view(save.find("tuv/seg")) == [
        "Press ", ("bpt", {"i": "0", "type": "b.open"}, '<varnu id="p1">'), "Save",
        ("ept", {"i": "0"}, "</varnu>"), " now"]
    odd = units[1]
    assert odd.find("tuv/seg").text == 'a < b & "c" > d'
    if selected == "de":
        assert odd.findall("tuv/seg")[1].text == "tab\there\r\nline"
    assert [(p.get("type"), p.text) for p in odd.findall("prop")][1] == ("x-previous-id", "save")


@pytest.mark.parametrize("name", DOCUMENTS)
def test_xliff_as_lxml_sees_it(tmp_path, name):
    document = DOCUMENTS[name]()
    export_xliff(document, tmp_path / "out.xlf")
    root = parsed(tmp_path / "out.xlf")
    files = root.findall(XLIFF + "file")
    expected_languages = {
        "rich": ["de"], "no target locale": ["de", "fr"], "streaming, split": ["de", "fr"],
        "streaming, selected": ["fr"], "empty": ["de"],
    }[name]
    assert [f.get("target-language") for f in files] == expected_languages
    assert {f.get("source-language") for f in files} == {"en"}
    for file, locale in zip(files, expected_languages):
        units = file.findall(f"{XLIFF}body/{XLIFF}trans-unit")
        if name == "empty":
            assert units == []
            continue
        assert [u.get("id") for u in units] == ["save", "odd", "plain", "ünï 😀"]
        save = units[0]
        assert save.get(XML_SPACE) == "preserve"
        assert seg_view(save.find(XLIFF + "source")) == [
            "Press ", ("bx", {"id": "o", "rid": "p1"}, None), "Save", ("ex", {"id": "c", "rid": "p1"}, None),
            " now"]
        target = save.find(XLIFF + "target")
        if locale == "de" and name != "rich":
            # The unit's own target belongs to no locale once the document is split.
            assert target is None
        elif locale == "de":
            assert target.get("state") == "needs-review-l10n"
            assert seg_view(target)[2] == "Speichern"
        else:
            assert (target.text, target.get("state")) == ("Appuyez sur Enregistrer", "needs-translation")
        assert [n.text for n in save.findall(XLIFF + "note")] == ["button label"]
        odd = units[1]
        assert odd.find(XLIFF + "source").text == 'a < b & "c" > d'
        if name == "rich":
            assert odd.find(XLIFF + "target").text == "tab\there\r\nline"
        assert units[2].find(XLIFF + "target") is None
        assert [n.text for n in units[2].findall(XLIFF + "note")] == ["second"]


def test_a_locale_both_selected_and_among_targets_gets_two_tuvs(tmp_path):
    unit = Data("Hi", target="Hallo", targets={"de": TargetData("Hallo"), "it": TargetData("")})
    export_tmx(whole([("u", unit)]), tmp_path / "out.tmx")
    tuvs = parsed(tmp_path / "out.tmx").findall("body/tu/tuv")
    assert [(t.get(XML_LANG), t.find("seg").text) for t in tuvs] == [
        ("en", "Hi"), ("de", "Hallo"), ("de", "Hallo"), ("it", None)]


# ---- values that must come back exactly -------------------------------------------------------


VALUES = ["tab\tin", "line\nfeed", "carriage\rreturn", "crlf\r\n", " \t\n\r ", 'quote " and \' &<>']


@pytest.mark.parametrize("value", VALUES)
def test_whitespace_in_attributes_and_text_reaches_readers_unchanged(tmp_path, value):
    tag_map = {"x": TieData("x", TieType.BR, attributes={"ctype": value}, original_name="ph",
                            original_text=value)}
    unit = Data(value, target=value, tags=Tags(source_parts=[TextPart(value), CodePart("x")],
                                               source_tag_map=tag_map),
                extensions={"unit_id": value})
    export_tmx(whole([(value, unit)]), tmp_path / "out.tmx")
    tu = parsed(tmp_path / "out.tmx").find("body/tu")
    assert tu.get("tuid") == value
    seg = tu.find("tuv/seg")
    assert (seg.text, seg[0].get("ctype"), seg[0].text) == (value, value, value)
    export_xliff(whole([(value, unit)]), tmp_path / "out.xlf")
    unit_element = parsed(tmp_path / "out.xlf").find(f"{XLIFF}file/{XLIFF}body/{XLIFF}trans-unit")
    assert unit_element.get("id") == value
    assert unit_element.find(XLIFF + "target").text == value


# ---- refusals ----------------------------------------------------------------------------------


def code_with_attribute(name):
    tag_map = {"x": TieData("x", TieType.BR, attributes={name: "1"}, original_name="ph")}
    return Data("a", tags=Tags(source_parts=[TextPart("a"), CodePart("x")], source_tag_map=tag_map))


@pytest.mark.parametrize("name", ['a="1"><x', "a b", "1st", "", "p:q", "xmlns:x", "xmlns", "a\x01", "<", "x>"])
def test_attribute_names_that_are_no_xml_names_are_refused(tmp_path, name):
    target = tmp_path / "out.tmx"
    target.write_bytes(b"before")
    with pytest.raises(ValueError) as raised:
        export_tmx(whole([("u7", code_with_attribute(name))]), target)
    assert repr(name) in str(raised.value) and "'u7'" in str(raised.value)
    assert target.read_bytes() == b"before"
    assert list(tmp_path.iterdir()) == [target]


@pytest.mark.parametrize("name", ["ctype", "xml:lang", "xml:space", "a.b-c_d", "é-x", "_x"])
def test_xml_names_are_written(tmp_path, name):
    export_tmx(whole([("u", code_with_attribute(name))]), tmp_path / "out.tmx")
    ph = parsed(tmp_path / "out.tmx").find("body/tu/tuv/seg/ph")
    assert ph.attrib.values() == ["1"]


UNFIT = ["\x00", "\x01", "\x08", "\x0b", "\x0c", "\x1f", "\ufffe", "\uffff", "\ud800", "\udfff"]

# Where a character can sit: (what the unit holds, what the document header holds).
PLACES = {
    "source": lambda c: (Data("a" + c), {}),
    "target": lambda c: (Data("a", target=c), {}),
    "per-locale target": lambda c: (Data("a", targets={"de": TargetData(c)}), {}),
    "note": lambda c: (Data("a", comments=[Comment("n" + c)]), {}),
    "unit id extension": lambda c: (Data("a", extensions={"unit_id": c}), {}),
}
XLIFF_PLACES = {
    "space extension": lambda c: (Data("a", extensions={"space": c}), {}),
}
TMX_PLACES = {
    "property": lambda c: (Data("a", extensions={"property.x": c}), {}),
    "created": lambda c: (Data("a", meta=Meta(created=c)), {}),
    "code attribute": lambda c: (Data("a", tags=Tags(
        source_parts=[TextPart("a"), CodePart("x")],
        source_tag_map={"x": TieData("x", TieType.BR, attributes={"k": c}, original_name="ph")},
    )), {}),
}


@pytest.mark.parametrize("char", UNFIT)
@pytest.mark.parametrize("export, place", [(export_tmx, p) for p in [*PLACES, *TMX_PLACES]]
                         + [(export_xliff, p) for p in [*PLACES, *XLIFF_PLACES]])
def test_characters_xml_cannot_carry_are_refused(tmp_path, export, place, char):
    unit, _ = {**PLACES, **TMX_PLACES, **XLIFF_PLACES}[place](char)
    target = tmp_path / "out"
    target.write_bytes(b"before")
    with pytest.raises(ValueError) as raised:
        export(whole([("u9", unit)]), target)
    assert f"U+{ord(char):04X}" in str(raised.value)
    assert "'u9'" in str(raised.value)
    assert target.read_bytes() == b"before"
    assert list(tmp_path.iterdir()) == [target]


@pytest.mark.parametrize("char", ["\x01", "\ud800"])
@pytest.mark.parametrize("header", [
    {"extensions": {"property.a": "x{}"}}, {"extensions": {"tool_name": "{}"}},
    {"export_timestamp": "{}"}, {"source_locale": "e{}n"},
])
def test_tmx_header_characters_xml_cannot_carry_are_refused(tmp_path, header, char):
    fields = {k: ({kk: vv.format(char) for kk, vv in v.items()} if isinstance(v, dict) else v.format(char))
              for k, v in header.items()}
    with pytest.raises(ValueError, match=f"U\\+{ord(char):04X}"):
        export_tmx(whole([("u", Data("a"))], **fields), tmp_path / "out.tmx")
    assert list(tmp_path.iterdir()) == []


def test_a_tmx_without_a_source_locale_is_refused_and_nothing_is_written(tmp_path):
    catalogue = tmp_path / "de.po"
    catalogue.write_text('msgid "Hello"\nmsgstr "Hallo"\n', encoding="utf-8")
    target = tmp_path / "out.tmx"
    target.write_bytes(b"before")
    documents = [varnu.parse.po(str(catalogue), progress=False),
                 streaming([("u", Data("Hello", target="Hallo"))], source_locale="")]
    for document in documents:
        with pytest.raises(ValueError, match="pass source_locale"):
            export_tmx(document, target)
        assert target.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["de.po", "out.tmx"]
    # Given a source locale, the source text reads back as the source.
    export_tmx(varnu.parse.po(str(catalogue), "en", "de", progress=False), target)
    (unit,) = varnu.parse.tmx(str(target), progress=False).data.values()
    assert (unit.source, unit.targets["de"].text) == ("Hello", "Hallo")


def hi(key, kind, order):
    return TieData(f"{key}{kind}", TieType.B_OPEN if kind == "o" else TieType.B_CLOSE, pair_id=key,
                   order=order, original_name="hi")


@pytest.mark.parametrize("sequence, message", [
    (["ao", "bo", "ac", "bc"], "TMX inline pair 'a' is not properly nested"),
    (["ac"], "TMX inline pair 'a' is not properly nested"),
    (["ao", "bo", "bc"], "TMX inline pair 'a' is not closed"),
    (["ao", "bo"], "TMX inline pair 'b' is not closed"),
])
def test_hi_pairs_that_do_not_nest_are_refused(tmp_path, sequence, message):
    tag_map = {s: hi(s[0], s[1], i) for i, s in enumerate(sequence)}
    unit = Data("", tags=Tags(source_parts=[CodePart(s) for s in sequence], source_tag_map=tag_map))
    with pytest.raises(ValueError, match="^" + message + "$"):
        export_tmx(whole([("u", unit)]), tmp_path / "out.tmx")
    assert list(tmp_path.iterdir()) == []


def test_nested_hi_pairs_are_written_as_nested_elements(tmp_path):
    sequence = ["ao", "bo", "bc", "ac"]
    tag_map = {s: hi(s[0], s[1], i) for i, s in enumerate(sequence)}
    parts = [TextPart("1"), CodePart("ao"), TextPart("2"), CodePart("bo"), TextPart("3"), CodePart("bc"),
             TextPart("4"), CodePart("ac"), TextPart("5")]
    tag_map["ao"].attributes["x"] = "7"
    export_tmx(whole([("u", Data("12345", tags=Tags(source_parts=parts, source_tag_map=tag_map)))]),
               tmp_path / "out.tmx")
    seg = parsed(tmp_path / "out.tmx").find("body/tu/tuv/seg")
    assert etree.tostring(seg, with_tail=False) == b'<seg>1<hi x="7">2<hi>3</hi>4</hi>5</seg>'


def test_deep_nesting_is_followed_without_recursion(tmp_path):
    # A crash would take the interpreter with it: run in a child process.
    script = textwrap.dedent(f"""
        from varnu.data.structure import BaseStructure, CodePart, Data, Tags
        from varnu.data.tag_types import TieData, TieType
        n = 200000
        tags = {{}}
        parts = []
        for i in range(n):
            tags[f"o{{i}}"] = TieData(f"o{{i}}", TieType.B_OPEN, pair_id=str(i), order=i, original_name="hi")
            parts.append(CodePart(f"o{{i}}"))
        for i in reversed(range(n)):
            tags[f"c{{i}}"] = TieData(f"c{{i}}", TieType.B_CLOSE, pair_id=str(i), order=2 * n - i, original_name="hi")
            parts.append(CodePart(f"c{{i}}"))
        doc = BaseStructure(source_locale="en", target_locale=None, data={{"u": Data("", tags=Tags(source_parts=parts, source_tag_map=tags))}})
        from varnu.exporters.tmx import export_tmx
        export_tmx(doc, {str(tmp_path / "deep.tmx")!r})
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert (tmp_path / "deep.tmx").read_bytes().count(b"<hi") == 200000


# ---- read back by varnu -----------------------------------------------------------------------


def code_shape(parts, tag_map):
    """The inline codes of a part list as kinds in order, with the pairing made explicit."""
    shape, pairs = [], {}
    for part in parts:
        if isinstance(part, TextPart):
            shape.append(part.value)
            continue
        code = tag_map[part.ref]
        kind = code.type.value.rsplit(".", 1)[1]
        shape.append((kind, pairs.setdefault(code.pair_id, len(pairs)) if code.pair_id else None))
    return shape


def view(document, locales):
    units = []
    for unit_id, unit in document.data.items():
        targets = {}
        for locale in locales:
            entry = unit.targets.get(locale)
            text = entry.text if entry is not None else None
            if text is None and locale == document.target_locale:
                text = unit.target
            targets[locale] = text
        # With codes, the reader keeps their markup in the text; the text runs are what was written.
        source = unit.source
        if unit.tags and unit.tags.source_parts:
            source = "".join(p.value for p in unit.tags.source_parts if isinstance(p, TextPart))
        units.append((
            unit.extensions.get("unit_id", unit_id), source, targets, unit.status.value,
            [c.context for c in unit.comments if c.context],
            code_shape(unit.tags.source_parts, unit.tags.source_tag_map) if unit.tags else None,
        ))
    return units


def round_trip_units():
    parts, tag_map = bold("Press ", "Save", " now")
    return [
        ("save", Data("Press Save now", target="Speichern", status=TranslationStatus.TRANSLATED,
                      tags=Tags(source_parts=parts, source_tag_map=tag_map),
                      comments=[Comment("label"), Comment("second note")])),
        ("ws", Data("a\tb\r\nc  ", target=" x ", status=TranslationStatus.APPROVED)),
        ("esc", Data('<b> & "q"', target="&amp;", status=TranslationStatus.REVIEWED)),
    ]


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_written_files_read_back_equal(tmp_path, fmt):
    document = whole(round_trip_units())
    path = tmp_path / f"out.{fmt}"
    (export_tmx if fmt == "tmx" else export_xliff)(document, path)
    back = getattr(varnu.parse, fmt)(str(path), progress=False, include_tags=True,
                                     **({"target_language": "de"} if fmt == "tmx" else {}))
    assert (back.source_locale, back.target_locale) == ("en", "de")
    written = view(document, ["de"])
    read = view(back, ["de"])
    for w, r in zip(written, read, strict=True):
        assert w[:5] == r[:5]
        if w[5] is not None:
            assert [p for p in w[5] if not isinstance(p, str)] == [p for p in r[5] if not isinstance(p, str)]


def translation(unit, locale):
    entry = unit.targets.get(locale)
    text = entry.text if entry is not None and entry.text is not None else unit.target
    return text or None


def installed_catalogues():
    return sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/*.mo"))[:40:8]


@pytest.mark.skipif(shutil.which("msgunfmt") is None, reason="gettext's msgunfmt is needed")
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_real_catalogues_read_from_po_come_back_equal(tmp_path, fmt):
    catalogues = installed_catalogues()
    if not catalogues:
        pytest.skip("no gettext catalogue installed")
    for i, mo in enumerate(catalogues):
        po = tmp_path / f"c{i}.po"
        po.write_bytes(subprocess.run(["msgunfmt", mo], capture_output=True, check=True).stdout)
        try:
            document = varnu.parse.po(str(po), "en", "xx", progress=False)
        except (ValueError, UnicodeError):
            continue
        out = tmp_path / f"c{i}.{fmt}"
        (export_tmx if fmt == "tmx" else export_xliff)(document, out)
        xmllint_accepts(out)
        back = getattr(varnu.parse, fmt)(str(out), progress=False,
                                         **({"target_language": "xx"} if fmt == "tmx" else {}))
        expected = [(u.source, translation(u, "xx")) for u in document.data.values()]
        got = [(u.source, translation(u, "xx")) for u in back.data.values()]
        assert got == expected, mo


# ---- cancellation ------------------------------------------------------------------------------


@pytest.mark.parametrize("export_async", [export_tmx_async, export_xliff_async])
def test_cancelled_exports_leave_the_target_untouched(tmp_path, export_async):
    target = tmp_path / "out"
    target.write_bytes(b"before")
    started = __import__("threading").Event()

    def units():
        for i in range(10**6):
            started.set()
            yield f"u{i}", Data(f"text {i}")

    async def main():
        task = asyncio.ensure_future(export_async(streaming(units(), target_locale="de"), target))
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert target.read_bytes() == b"before"
    assert list(tmp_path.iterdir()) == [target]


# ---- native JSON documents, grouping, argument checks -----------------------------------------


def native_json(path, units, target_locale="de"):
    import json

    path.write_text(json.dumps({"source_locale": "en", "target_locale": target_locale, "data": units}))
    return path


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_native_json_documents_are_written_and_read_back(tmp_path, fmt):
    from varnu.exporters.tmx import export_tmx_from_json
    from varnu.exporters.xliff import export_xliff_from_json

    source = native_json(tmp_path / "doc.json", {
        "u1": {"source": "Hi & bye", "target": "Hallo", "status": "translated"},
        "u2": {"source": "Two", "target": "Zwei", "status": "approved", "comments": [{"context": "c"}]},
    })
    out = tmp_path / f"out.{fmt}"
    (export_tmx_from_json if fmt == "tmx" else export_xliff_from_json)(source, out)
    back = getattr(varnu.parse, fmt)(str(out), progress=False,
                                     **({"target_language": "de"} if fmt == "tmx" else {}))
    assert [(k, u.source, translation(u, "de"), u.status.value, [c.context for c in u.comments])
            for k, u in back.data.items()] == [
        ("u1", "Hi & bye", "Hallo", "translated", []), ("u2", "Two", "Zwei", "approved", ["c"])]


def test_markup_in_code_attribute_names_from_a_native_json_document_is_refused(tmp_path):
    # The records come from a file no one here wrote: a name that would close the element and
    # open another must not reach the output.
    from varnu.exporters.tmx import export_tmx_from_json

    source = native_json(tmp_path / "doc.json", {"u1": {
        "source": "a", "tags": {
            "source_parts": [{"value": "a"}, {"ref": "x"}],
            "source_tag_map": {"x": {"id": "x", "type": "br.standalone", "original_name": "ph",
                                     "attributes": {'a="1"><x': "1"}}},
        }}})
    target = tmp_path / "out.tmx"
    try:
        document = __import__("varnu.io.legacy_json_stream", fromlist=["x"]).stream_varnu_json(source)
        unit = next(iter(document.items))[1]
    except (ValueError, TypeError):
        pytest.fail("the native JSON reader refused the fixture")
    assert unit.tags is not None and unit.tags.source_tag_map["x"].attributes == {'a="1"><x': "1"}
    with pytest.raises(ValueError, match=r"""attribute name 'a="1"><x' is not an XML name"""):
        export_tmx_from_json(source, target)
    assert not target.exists()


def test_units_are_grouped_into_files_by_resource(tmp_path):
    units = [(f"u{i}", Data(f"s{i}", extensions={"resource": r, "data_type": d}))
             for i, (r, d) in enumerate([("r1", "html"), ("r1", "x"), ("r2", ""), ("r1", "po")])]
    units.append(("u4", Data("s4")))
    units.append(("u5", Data("s5", extensions={"resource": ""})))
    export_xliff(whole(units), tmp_path / "out.xlf", group_by_resource=True)
    files = parsed(tmp_path / "out.xlf").findall(XLIFF + "file")
    assert [(f.get("original"), f.get("datatype"),
             [u.get("id") for u in f.iter(XLIFF + "trans-unit")]) for f in files] == [
        ("r1", "html", ["u0", "u1"]), ("r2", "", ["u2"]), ("r1", "po", ["u3"]),
        ("varnu", "plaintext", ["u4"]), ("varnu", "plaintext", ["u5"])]


def test_export_xliff_targets_writes_one_file_element_per_document(tmp_path):
    documents = {"fr": whole([("a", Data("A", target="Fa"))], target_locale="fr"),
                 "it": whole([], target_locale="it")}
    export_xliff_targets(documents, tmp_path / "out.xlf", group_by_resource=True)
    files = parsed(tmp_path / "out.xlf").findall(XLIFF + "file")
    assert [(f.get("target-language"), len(f.findall(f"{XLIFF}body/{XLIFF}trans-unit"))) for f in files] == [
        ("fr", 1), ("it", 0)]


@pytest.mark.parametrize("call, message", [
    (lambda p: export_tmx({}, p), "union[varnu.data.structure.BaseStructure, "
                                  "varnu.data.structure.StreamingStructure] object expected; got dict"),
    (lambda p: export_tmx(whole([]), p, resolve_placeholders=1), "bool object expected; got int"),
    (lambda p: export_xliff(whole([]), p, group_by_resource=0), "bool object expected; got int"),
    (lambda p: export_xliff_targets({"de": streaming([])}, p),
     "tuple[str, varnu.data.structure.BaseStructure] object expected; "
     "got tuple[str, varnu.data.structure.StreamingStructure]"),
    (lambda p: export_tmx(whole([("u", "not a unit")]), p), None),
    (lambda p: export_tmx(whole([("u", Data("a", extensions={"property.n": 1}))]), p),
     "str object expected; got int"),
    (lambda p: export_tmx(whole([], extensions={"k": 1}), p), "str object expected; got int"),
])
def test_wrong_types_are_refused_before_anything_is_written(tmp_path, call, message):
    with pytest.raises(TypeError) as raised:
        call(tmp_path / "out")
    if message is not None:
        assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []


# A malformed unit is refused at the same field on both writers' one field rule; the later of
# two faults waits for the earlier.
@pytest.mark.parametrize("fields, tmx_message, xliff_message", [
    (dict(comments=["x"]), "varnu.data.structure.Comment object expected; got str", None),
    (dict(targets={"fr": "x"}), "varnu.data.structure.TargetData object expected; got str", None),
    (dict(extensions={"unit_id": 5}), "str object expected; got int", None),
    (dict(extensions={"space": 3}), "str object expected; got int", "str or None object expected; got int"),
    (dict(extensions={"k": 1}, comments=["x"]), "str object expected; got int",
     "varnu.data.structure.Comment object expected; got str"),
])
def test_a_malformed_unit_is_refused_at_its_first_faulty_field(tmp_path, fields, tmx_message, xliff_message):
    document = whole([("u", Data("s", target="t", **fields))])
    for writer, message in ((export_tmx, tmx_message), (export_xliff, xliff_message or tmx_message)):
        with pytest.raises(TypeError) as raised:
            writer(document, tmp_path / "out")
        assert str(raised.value) == message
        assert list(tmp_path.iterdir()) == []


def test_the_async_twin_is_checked_at_the_call(tmp_path):
    with pytest.raises(TypeError):
        export_tmx_async(None, tmp_path / "out")
    assert asyncio.run(export_xliff_async(whole([("u", Data("a"))]), tmp_path / "out.xlf")) is None
    xmllint_accepts(tmp_path / "out.xlf")


def test_what_the_readers_keep_comes_back(tmp_path):
    unit = Data(
        "Hello", target="Hallo",
        extensions={"property.domain": "legal", "resource": "r1", "data_type": "html", "space": "preserve"},
        meta=Meta(created="20240101T000000Z", usage_count=2, extensions={"change_id": "bob"}),
        comments=[Comment("c", origin=Origin(creator_id="ann", project="P", system="S"))],
        previous_context=AdjacentContext(unit_id="u0", source="prev"),
    )
    document = whole([("u1", unit)], extensions={"property.client": "acme", "tool_name": "t"})
    export_tmx(document, tmp_path / "out.tmx")
    back = varnu.parse.tmx(str(tmp_path / "out.tmx"), progress=False, target_language="de")
    assert {k: back.extensions[k] for k in ("property.client", "tool_name", "admin_locale")} == {
        "property.client": "acme", "tool_name": "t", "admin_locale": "en"}
    read = back.data["u1"]
    assert read.extensions["property.domain"] == "legal"
    assert (read.meta.created, read.meta.usage_count, read.meta.extensions["change_id"]) == (
        "20240101T000000Z", 2, "bob")
    origin = read.comments[0].origin
    assert (origin.creator_id, origin.project, origin.system) == ("ann", "P", "S")
    assert (read.previous_context.unit_id, read.previous_context.source) == ("u0", "prev")

    export_xliff(document, tmp_path / "out.xlf", group_by_resource=True)
    read = varnu.parse.xliff(str(tmp_path / "out.xlf"), progress=False).data["u1"]
    assert {k: read.extensions[k] for k in ("resource", "data_type", "space")} == {
        "resource": "r1", "data_type": "html", "space": "preserve"}



@pytest.mark.parametrize("export", [export_tmx, export_xliff], ids=["tmx", "xliff"])
@pytest.mark.parametrize("text, spelled", [("Save now", True), ("Save it now", False)])
def test_part_lists_of_the_models_records_are_tested_without_a_call_into_the_model(
        tmp_path, monkeypatch, export, text, spelled):
    # Whether a part list spells its text is asked of the library for the model's own records:
    # the list is written where it does, the text alone where it does not.
    import varnu.types.content as content

    calls = []
    model_test = content.legacy_parts_match_text
    monkeypatch.setattr(content, "legacy_parts_match_text", lambda *a: calls.append(a) or model_test(*a))
    tags = Tags(source_parts=[TextPart("Save "), CodePart("c1"), TextPart("now")],
                source_tag_map={"c1": TieData("c1", TieType.CUSTOM_STANDALONE, original_text="<br/>")})
    export(whole({"u1": Data(text, target="Jetzt", tags=tags)}), str(tmp_path / "out"), resolve_placeholders=False)
    written = (tmp_path / "out").read_bytes()
    assert calls == []
    assert (b'"c1"' in written) == spelled
    assert (text.encode() in written) == (not spelled)


@pytest.fixture
def xliff_writer_calls(monkeypatch):
    """The names of the native XLIFF writer's methods that the exporter calls, in order."""
    from varnu import _native

    names = []

    class Counting(_native.XliffWriter):
        def write(self, item):
            names.append("write")
            return super().write(item)

        def write_all(self, items):
            names.append("write_all")
            return super().write_all(items)

    monkeypatch.setattr(_native, "XliffWriter", Counting)
    return names


@pytest.mark.parametrize("make, header, group", [
    (whole, {}, False),
    (streaming, {"target_locale": "de"}, True),
    # Split per target locale: one run of units per locale.
    (whole, {"target_locale": None}, False),
])
def test_a_blocking_xliff_export_hands_the_units_to_the_writer_in_one_call(tmp_path, xliff_writer_calls, make,
                                                                          header, group):
    units = [(f"u{i}", Data(f"s{i}", targets={"de": TargetData(f"d{i}"), "fr": TargetData(f"f{i}")}))
             for i in range(40)]
    out = tmp_path / "out.xlf"
    export_xliff(make(units, **header), out, group_by_resource=group)
    names = xliff_writer_calls
    runs = 2 if header.get("target_locale", "de") is None else 1
    assert names.count("write_all") == runs and "write" not in names
    assert len(parsed(out).findall(f".//{XLIFF}trans-unit")) == 40 * runs
