"""TMX and XLIFF regeneration through the public entry points: only target text changes (an
lxml comparison of input and output), xmllint accepts every output, varnu's own readers get the
new targets back, and hostile or oversized originals fail with the rewriter's messages while
the output path keeps what it held."""

import asyncio
import re
import glob
import shutil
import subprocess
import threading
from pathlib import Path

import pytest
from lxml import etree

import varnu.parse
import varnu.stream
from hostile_xml import laughs
from xml_compare import assert_only_changed, local, parse
from varnu.data.structure import (
    BaseStructure, CodePart, Data, StreamingStructure, Tags, TargetData, TargetTags, TextPart,
)
from varnu.data.tag_types import TieData, TieType
from varnu.exporters.regen import (
    _MAX_XML_EPILOG_BYTES, _MAX_XML_RECORD_ELEMENTS, regen_tmx, regen_tmx_async, regen_xliff,
    regen_xliff_async,
)
from varnu.exporters.tmx import export_tmx
from varnu.exporters.xliff import export_xliff

XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
XLIFF_12 = "urn:oasis:names:tc:xliff:document:1.2"
XLIFF_11 = "urn:oasis:names:tc:xliff:document:1.1"


def whole(units, source="en", target="de"):
    return BaseStructure(source_locale=source, target_locale=target, data=dict(units))


def streaming(units, source="en", target="de"):
    return StreamingStructure(source_locale=source, target_locale=target, items=iter(units))


def xmllint_accepts(path):
    result = subprocess.run(["xmllint", "--noout", str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def write(path, text, encoding="utf-8"):
    path.write_bytes(text.encode(encoding))
    return path


# ---- TMX ---------------------------------------------------------------------------------------

TMX = """<?xml version="1.0" encoding="ISO-8859-1"?>
<!-- exported by hand -->
<!DOCTYPE tmx SYSTEM "tmx14.dtd">
<tmx version="1.4">
  <header srclang="en-US" datatype="plaintext" o-tmf="x" segtype="sentence" adminlang="en"
          creationtool="hand" creationtoolversion="1"><prop type="x-domain">ui</prop></header>
  <body>
    <!-- between units -->
    <tu tuid="save" usagecount="3">
      <prop type="x-status">reviewed</prop><note>button</note>
      <tuv xml:lang="en_US"><seg>Press <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> now</seg></tuv>
      <tuv xml:lang="de-DE" changedate="20240101T000000Z"><seg>Alt <ph x="1"/></seg>
      </tuv>
      <!-- inside a unit -->
      <tuv lang="fr"><seg>Ancien</seg></tuv>
      <tuv xml:lang="it"/>
    </tu>
    <tu><tuv xml:lang="en-US"><seg>Caf\u00e9</seg></tuv><tuv xml:lang="de-DE"><seg>x</seg></tuv></tu>
    <tu tuid="unknown"><tuv xml:lang="en-US"><seg>u</seg></tuv><tuv xml:lang="de-DE"><seg>keep</seg></tuv></tu>
    <tu><tuv xml:lang="en-US"><seg>Tea</seg></tuv><tuv xml:lang="de-DE"><seg>y</seg></tuv></tu>
  </body>
</tmx>
<!-- after the root -->
<?done yes?>
"""


def tmx_document(**header):
    return whole([
        ("save", Data("Press Save now", targets={
            "de-DE": TargetData(text="Jetzt <Speichern> & los"), "fr": TargetData(text="Enregistrer"),
            "it": TargetData(text="Salva"),
        })),
        ("auto_0", Data("Café", targets={"de-DE": TargetData(text="Kaffee")})),
        ("auto_1", Data("Tea", targets={"de-DE": TargetData(text="Tee")})),
    ], source="en-US", target=None, **header)


def segs(path):
    root = parse(path).getroot()
    return {
        (tu.get("tuid") or str(index), tuv.get(XML_LANG) or tuv.get("lang")):
            "".join(tuv.find("seg").itertext()) if tuv.find("seg") is not None else None
        for index, tu in enumerate(root.iter("tu")) for tuv in tu.iter("tuv")
    }


def test_tmx_changes_only_the_target_segments(tmp_path):
    original = write(tmp_path / "in.tmx", TMX, "iso-8859-1")
    out = tmp_path / "out.tmx"
    regen_tmx(tmx_document(), original, out)
    xmllint_accepts(out)
    assert out.read_bytes().startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
    assert_only_changed(original, out, lambda e: local(e) == "seg" and e.getparent().get(XML_LANG) != "en-US"
                        and e.getparent().get(XML_LANG) != "en_US")
    assert segs(out) == {
        ("save", "en_US"): "Press <b>Save</b> now",
        ("save", "de-DE"): "Jetzt <Speichern> & los",
        ("save", "fr"): "Enregistrer",
        ("save", "it"): None,
        ("1", "en-US"): "Café", ("1", "de-DE"): "Kaffee",
        ("unknown", "en-US"): "u", ("unknown", "de-DE"): "keep",
        ("3", "en-US"): "Tea", ("3", "de-DE"): "Tee",
    }
    # A replaced segment is plain text: its inline codes are gone.
    seg = parse(out).getroot().find("body/tu/tuv[2]/seg")
    assert len(seg) == 0 and seg.tail == "\n      "
    back = varnu.parse.tmx(str(out), progress=False, target_language="de-DE")
    assert back.data["auto_1"].target == "Tee"


@pytest.mark.parametrize("target_locale, document_target, unit, expected", [
    # Every non-source variant, each with its own language's text.
    (None, None, Data("src", targets={"de": TargetData(text="D"), "fr-FR": TargetData(text="F")}),
     ["src", "D", "F", "none"]),
    # With a target locale only its variants change, all from that locale's text.
    ("DE", None, Data("src", targets={"DE": TargetData(text="D")}), ["src", "D", "fr", "none"]),
    # The source variant is never rewritten, even when asked for.
    ("en-us", None, Data("src", target="T"), ["src", "de", "fr", "none"]),
    # An own target belongs to the document's target locale.
    (None, "de", Data("src", target="T"), ["src", "T", "fr", "T"]),
    (None, None, Data("src", target="T"), ["src", "T", "T", "T"]),
    # The variant without a language takes the document's target locale.
    ("", "fr-FR", Data("src", targets={"fr-FR": TargetData(text="F")}, target="T"), ["src", "de", "fr", "F"]),
    # No text anywhere keeps the variants; an empty text empties the segment.
    (None, None, Data("src", targets={"de": TargetData(text=None)}), ["src", "de", "fr", "none"]),
    (None, "de", Data("src", targets={"de": TargetData(text="")}), ["src", "", "fr", ""]),
])
def test_tmx_variant_locale_rules(tmp_path, target_locale, document_target, unit, expected):
    original = write(tmp_path / "in.tmx", """<tmx version="1.4"><header srclang="en-US"/><body>
<tu tuid="u"><tuv xml:lang="EN-us"><seg>src</seg></tuv><tuv xml:lang="de" lang="xx"><seg>de</seg></tuv>
<tuv lang="fr-FR"><seg>fr</seg></tuv><tuv><seg>none</seg></tuv><tuv xml:lang="de"/></tu></body></tmx>""")
    out = tmp_path / "out.tmx"
    regen_tmx(whole([("u", unit)], source="en-US", target=document_target), original, out,
              target_locale=target_locale)
    got = [seg.text or "" for seg in parse(out).getroot().iter("seg")]
    assert got == expected


def test_tmx_unit_ids_follow_the_reader(tmp_path):
    """A file read by varnu, every target changed, regenerated: every change arrives, whatever
    mix of tuid, missing tuid and empty tuid the file has."""
    original = write(tmp_path / "in.tmx", """<tmx version="1.4"><header srclang="en"/><body>
<tu><tuv xml:lang="en"><seg>one</seg></tuv><tuv xml:lang="de"><seg>1</seg></tuv></tu>
<tu tuid=""><tuv xml:lang="en"><seg>two</seg></tuv><tuv xml:lang="de"><seg>2</seg></tuv></tu>
<tu tuid="t"><tuv xml:lang="en"><seg>three</seg></tuv><tuv xml:lang="de"><seg>3</seg></tuv></tu>
<tu><tuv xml:lang="en"><seg>four</seg></tuv><tuv xml:lang="de"><seg>4</seg></tuv></tu></body></tmx>""")
    document = varnu.parse.tmx(str(original), progress=False, target_language="de")
    for unit in document.data.values():
        unit.target = unit.source.upper()
    out = tmp_path / "out.tmx"
    regen_tmx(document, original, out)
    back = varnu.parse.tmx(str(out), progress=False, target_language="de")
    assert [u.target for u in back.data.values()] == ["ONE", "TWO", "THREE", "FOUR"]


# A translation into a locale its `tu` has no variant in comes back as a new variant after the
# last one, indented as the last one is.

NEW_VARIANTS_TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
  <header srclang="en" datatype="plaintext"/>
  <body>
    <tu tuid="only">
      <tuv xml:lang="en"><seg>Open</seg></tuv>
    </tu>
    <tu tuid="two">
      <tuv xml:lang="en"><seg>Close</seg></tuv>
      <tuv xml:lang="de"><seg>Schließen</seg></tuv>
      <note>kept</note>
    </tu>
    <tu><tuv xml:lang="en"><seg>Quit</seg></tuv></tu>
    <tu tuid="coded">
\t<tuv xml:lang="en"><seg>Press <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept></seg></tuv>
    </tu>
  </body>
</tmx>
"""

ONLY = '<tuv xml:lang="en"><seg>Open</seg></tuv>\n'
TWO = '<tuv xml:lang="de"><seg>Schließen</seg></tuv>\n'
QUIT = '<tuv xml:lang="en"><seg>Quit</seg></tuv>'
CODED = '</ept></seg></tuv>\n'


def coded_fr(unit):
    """A French translation of the coded unit around the codes of its source."""
    parts = [TextPart("Appuyez "), CodePart("c0"), TextPart("Enregistrer"), CodePart("c1")]
    return TargetData(text="Appuyez Enregistrer", tags=TargetTags(tag_map=dict(unit.tags.source_tag_map), parts=parts))


@pytest.mark.parametrize("target_locale, changes, added, back", [
    # A tu with its source variant only; an id-less one takes the own target in the document's
    # locale, with no whitespace where the last variant has none.
    (None, {"only": {"de": "Öffnen & <mehr>"}, "auto_0": {None: "Beenden"}},
     {ONLY: ONLY + '      <tuv xml:lang="de"><seg>Öffnen &amp; &lt;mehr&gt;</seg></tuv>\n',
      QUIT: QUIT + '<tuv xml:lang="de"><seg>Beenden</seg></tuv>'},
     {"only": {"de": "Öffnen & <mehr>"}, "auto_0": {"de": "Beenden"}}),
    # One of two target locales: the variant there is rewritten, the new one follows the last.
    (None, {"two": {"de": "Zu", "fr": "Fermer"}},
     {TWO: '<tuv xml:lang="de"><seg>Zu</seg></tuv>\n      <tuv xml:lang="fr"><seg>Fermer</seg></tuv>\n'},
     {"two": {"de": "Zu", "fr": "Fermer"}}),
    # Two new locales: the document's first, then the unit's in its order.
    (None, {"only": {"it": "Apri", "fr": "Ouvrir", "de": "Öffnen"}},
     {ONLY: ONLY + '      <tuv xml:lang="de"><seg>Öffnen</seg></tuv>\n'
                   '      <tuv xml:lang="it"><seg>Apri</seg></tuv>\n'
                   '      <tuv xml:lang="fr"><seg>Ouvrir</seg></tuv>\n'},
     {"only": {"it": "Apri", "fr": "Ouvrir", "de": "Öffnen"}}),
    # With a target locale only that locale is given, as the document spells it.
    ("DE", {"only": {"fr": "Ouvrir", "de": "Öffnen"}, "two": {"fr": "Fermer"}},
     {ONLY: ONLY + '      <tuv xml:lang="de"><seg>Öffnen</seg></tuv>\n'},
     {"only": {"de": "Öffnen", "fr": None}, "two": {"fr": None}}),
    # Never the source locale; another spelling of a variant's locale rewrites that variant.
    ("en", {"only": {"en": "Auf"}}, {}, {"only": {"de": None}}),
    # A unit read from another entry since gives the entry under its id nothing.
    (None, {"only": {"source": "Shut", "de": "Zu"}}, {}, {"only": {"de": None}}),
    (None, {"two": {"DE": "Zu"}}, {TWO: '<tuv xml:lang="de"><seg>Zu</seg></tuv>\n'}, {"two": {"de": "Zu"}}),
    # A translation whose parts spell its text keeps its codes, written by the segment rules.
    (None, {"coded": {"fr": coded_fr}},
     {CODED: CODED + '\t<tuv xml:lang="fr"><seg>Appuyez <bpt i="0">&lt;b&gt;</bpt>Enregistrer'
                     '<ept i="0">&lt;/b&gt;</ept></seg></tuv>\n'},
     {"coded": {"fr": "Appuyez Enregistrer"}}),
])
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
def test_tmx_translation_without_a_variant_gets_one(tmp_path, target_locale, changes, added, back, stream):
    original = write(tmp_path / "in.tmx", NEW_VARIANTS_TMX)

    def change(unit_id, unit):
        for locale, text in changes.get(unit_id, {}).items():
            if locale is None:
                unit.target = text
            elif locale == "source":
                unit.source = text
            else:
                unit.targets[locale] = text(unit) if callable(text) else TargetData(text=text)
        return unit_id, unit

    if stream:
        document = varnu.stream.tmx(str(original), target_language="de")
        document.items = (change(*item) for item in document.items)
    else:
        document = varnu.parse.tmx(str(original), progress=False, target_language="de")
        for item in document.data.items():
            change(*item)
    out = tmp_path / "out.tmx"
    regen_tmx(document, original, out, target_locale=target_locale)
    expected = NEW_VARIANTS_TMX
    for old, new in added.items():
        expected = expected.replace(old, new)
    assert out.read_text(encoding="utf-8") == expected
    read_back = varnu.parse.tmx(str(out), progress=False)
    got = {unit_id: {locale: getattr(read_back.data[unit_id].targets.get(locale), "text", None) for locale in texts}
           for unit_id, texts in back.items()}
    assert got == back


# ---- XLIFF -------------------------------------------------------------------------------------

XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE xliff PUBLIC "-//XLIFF//DTD XLIFF//EN" "http://www.oasis-open.org/committees/xliff/documents/xliff.dtd">
<xliff version="{version}" xmlns="{ns}" xmlns:v="urn:vendor">
  <file original="a.txt" source-language="en" target-language="de" datatype="plaintext">
    <header><note>header note</note></header>
    <body>
      <!-- first group -->
      <group id="g" v:kind="x">
        <trans-unit id="new" xml:space="preserve"><source>New</source>
          <note from="dev">a note</note>
        </trans-unit>
        <trans-unit id="old"><source>Old</source><target state="needs-translation" xml:lang="de">Alt<g id="1">x</g></target>
          <alt-trans><target>other</target></alt-trans></trans-unit>
      </group>
      <trans-unit><source>first</source></trans-unit>
      <trans-unit><?keep me?><source>second</source></trans-unit>
      <trans-unit id="bare"> </trans-unit>
      <trans-unit id="unknown"><source>u</source><target>keep</target></trans-unit>
    </body>
  </file>
  <file original="b.txt" source-language="en" target-language="fr" datatype="plaintext">
    <body><trans-unit><source>third</source></trans-unit><trans-unit id="new"><source>New</source></trans-unit></body>
  </file>
</xliff>
<!-- end -->
"""

XLIFF_UNITS = [
    ("new", Data("New", targets={"de": TargetData(text="Neu"), "fr": TargetData(text="Nouveau")})),
    ("old", Data("Old", target="Älter")),
    ("0", Data("first", target="zuerst")),
    ("bare", Data("", target="leer")),
    ("1", Data("third", targets={"fr": TargetData(text="troisième")})),
]


def targets_by_unit(path, ns):
    root = parse(path).getroot()
    result = []
    for file_index, file in enumerate(root.iter(f"{{{ns}}}file")):
        for unit in file.iter(f"{{{ns}}}trans-unit"):
            target = unit.find(f"{{{ns}}}target")
            result.append((file_index, unit.get("id"), None if target is None else target.text))
    return result


@pytest.mark.parametrize("version, ns", [("1.2", XLIFF_12), ("1.1", XLIFF_11)])
def test_xliff_rebuilds_only_the_unit_targets(tmp_path, version, ns):
    original = write(tmp_path / "in.xlf", XLIFF.format(version=version, ns=ns))
    out = tmp_path / "out.xlf"
    regen_xliff(whole(XLIFF_UNITS), original, out)
    xmllint_accepts(out)
    # The two units without an id share their file's index: the second one's source is not the
    # unit's, so it keeps its (missing) target.
    assert targets_by_unit(out, ns) == [
        (0, "new", "Neu"), (0, "old", "Älter"), (0, None, "zuerst"), (0, None, None),
        (0, "bare", "leer"), (0, "unknown", "keep"), (1, None, "troisième"), (1, "new", "Nouveau"),
    ]
    # A created target is the unit's own namespace (no 1.2 element in a 1.1 file), placed
    # after the source and the text that follows it; an existing one keeps its attributes.
    root = parse(out).getroot()
    new = root.find(f".//{{{ns}}}trans-unit[@id='new']")
    assert [local(child) for child in new] == ["source", "target", "note"]
    assert new[0].tail == "\n          " and new[1].tail is None
    assert all(t.tag.startswith("{" + ns + "}") for t in root.iter(etree.Element) if local(t) == "target")
    old = root.find(f".//{{{ns}}}trans-unit[@id='old']/{{{ns}}}target")
    assert old.attrib == {"state": "needs-translation", XML_LANG: "de"} and len(old) == 0
    assert root.find(f".//{{{ns}}}alt-trans/{{{ns}}}target").text == "other"
    assert root.find(f".//{{{ns}}}trans-unit[@id='bare']")[0].tag == f"{{{ns}}}target"

    def changed(element):
        return local(element) in ("trans-unit", "target") and element.getparent() is not None \
            and local(element.getparent()) != "alt-trans"

    assert_only_changed(original, out, changed)
    # Everything around the targets inside the changed units is still there.
    assert root.find(f".//{{{ns}}}note[@from='dev']").text == "a note"


def test_xliff_target_locale_overrides_the_files_language(tmp_path):
    original = write(tmp_path / "in.xlf", XLIFF.format(version="1.2", ns=XLIFF_12))
    out = tmp_path / "out.xlf"
    regen_xliff(whole(XLIFF_UNITS), original, out, target_locale="fr")
    got = targets_by_unit(out, XLIFF_12)
    assert got[0] == (0, "new", "Nouveau") and got[-1] == (1, "new", "Nouveau")
    # The own targets belong to "de": a lookup for "fr" keeps the original's text.
    assert got[1] == (0, "old", "Alt")


def tie(code_id, **fields):
    return TieData(code_id, TieType.B_OPEN, **fields)


def test_xliff_target_rebuilt_from_segment_parts(tmp_path):
    original = write(tmp_path / "in.xlf", f"""<xliff version="1.2" xmlns="{XLIFF_12}" xmlns:m="urn:m">
<file original="f" source-language="en" target-language="de" datatype="plaintext"><body>
<trans-unit id="u"><source>A <bpt id="1">[</bpt>B<ept id="1">]</ept></source><target><mrk mtype="seg">old</mrk></target></trans-unit>
</body></file></xliff>""")
    tag_map = {
        "1": tie("1", original_name="bpt", attributes={"id": "1", "ctype": "bold"}, original_text="[b]"),
        "2": tie("2"),
        "3": tie("3", original_name="{urn:m}mark", attributes={"{urn:other}k": "v"}),
    }
    parts = [TextPart("A "), TextPart("+ "), CodePart("1"), TextPart("B"), CodePart("2"), CodePart("gone"),
             TextPart(" C"), CodePart("3")]
    unit = Data("A B", targets={"de": TargetData(text="A + B C", tags=TargetTags(parts=parts, tag_map=tag_map))})
    out = tmp_path / "out.xlf"
    regen_xliff(whole([("u", unit)]), original, out)
    xmllint_accepts(out)
    target = parse(out).getroot().find(f".//{{{XLIFF_12}}}target")
    assert target.text == "A + "
    assert [(c.tag, dict(c.attrib), c.text, c.tail) for c in target] == [
        (f"{{{XLIFF_12}}}bpt", {"id": "1", "ctype": "bold"}, "[b]", "B"),
        (f"{{{XLIFF_12}}}ph", {"id": "2"}, None, " C"),
        ("{urn:m}mark", {"{urn:other}k": "v"}, None, None),
    ]


def test_xliff_own_markup_fills_only_the_document_locale(tmp_path):
    original = write(tmp_path / "in.xlf", f"""<xliff version="1.2" xmlns="{XLIFF_12}">
<file original="a" target-language="de"><body><trans-unit id="u"><source>s</source></trans-unit></body></file>
<file original="b" target-language="fr"><body><trans-unit id="u"><source>s</source></trans-unit></body></file>
</xliff>""")
    tags = Tags(source_parts=[], source_tag_map={}, target_parts=[TextPart("de "), CodePart("1")],
                target_tag_map={"1": tie("1")})
    unit = Data("s", target="de ", tags=tags, targets={"fr": TargetData(text="fr")})
    out = tmp_path / "out.xlf"
    regen_xliff(whole([("u", unit)]), original, out)
    de, fr = parse(out).getroot().iter(f"{{{XLIFF_12}}}target")
    assert (de.text, len(de)) == ("de ", 1)
    assert (fr.text, len(fr)) == ("fr", 0)


def test_xliff_code_with_an_unusable_name_fails_and_keeps_the_output(tmp_path):
    original = write(tmp_path / "in.xlf", f"""<xliff version="1.2" xmlns="{XLIFF_12}"><file original="a">
<body><trans-unit id="u"><source>s</source></trans-unit></body></file></xliff>""")
    out = write(tmp_path / "out.xlf", "before")
    unit = Data("s", target="", tags=Tags(source_parts=[], source_tag_map={}, target_parts=[CodePart("1")],
                                           target_tag_map={"1": tie("1", original_name="bad name")}))
    with pytest.raises(ValueError, match="Invalid tag name 'bad name'"):
        regen_xliff(whole([("u", unit)]), original, out)
    assert out.read_text() == "before"


# ---- whole documents: plain units answered by the rewriter itself ---------------------------
#
# With a whole document the rewriter looks each record's unit up itself and writes a plain
# unit's text itself; Python is asked only for the units with markup. A streaming document over
# the same units goes through Python for every record, so the two must write the same bytes.

MIXED_TMX = """<tmx version="1.4"><header srclang="en"/><body>
<tu tuid="plain"><tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="de"><seg>alt</seg></tuv><tuv xml:lang="fr"><seg>vieux</seg></tuv></tu>
<tu tuid="coded"><tuv xml:lang="en"><seg>A <bpt i="1">[</bpt>B<ept i="1">]</ept></seg></tuv><tuv xml:lang="de"><seg>alt <ph x="1"/></seg></tuv></tu>
<tu tuid="placeholder"><tuv xml:lang="en"><seg>Saved %s</seg></tuv><tuv xml:lang="de"><seg>alt %s</seg></tuv></tu>
<tu tuid="absent"><tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="de"><seg>bleibt</seg></tuv></tu>
<tu tuid="plain"><tuv xml:lang="de"><seg>zweimal</seg></tuv></tu>
<tu tuid="other"><tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="de"><seg>bleibt</seg></tuv><tuv xml:lang="fr"><seg>vieux</seg></tuv></tu>
<tu tuid="legacy"><tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="de"><seg>alt</seg></tuv><tuv xml:lang="fr"><seg>vieux</seg></tuv></tu>
</body></tmx>"""

MIXED_XLIFF = f"""<xliff version="1.2" xmlns="{XLIFF_12}">
<file original="a" source-language="en" target-language="de"><body>
<trans-unit id="plain"><source>s</source><target>alt</target></trans-unit>
<trans-unit id="coded"><source>A <bpt id="1">[</bpt>B<ept id="1">]</ept></source><target>alt</target></trans-unit>
<trans-unit id="placeholder"><source>Saved %s</source></trans-unit>
<trans-unit id="absent"><source>s</source><target>bleibt</target></trans-unit>
<trans-unit id="plain"><source>s</source><target>zweimal</target><note>again</note></trans-unit>
<trans-unit id="other"><source>s</source><target>bleibt</target></trans-unit>
<trans-unit id="legacy"><source>s</source></trans-unit>
</body></file>
<file original="b" source-language="en" target-language="fr"><body>
<trans-unit id="plain"><source>s</source><target>vieux</target></trans-unit>
<trans-unit id="other"><source>s</source></trans-unit>
<trans-unit id="legacy"><source>s</source><target>vieux</target></trans-unit>
</body></file></xliff>"""


def mixed_units(tmp_path):
    from varnu.importers import import_po

    # A unit with a real placeholder, as an imported catalogue holds it.
    catalogue = write(tmp_path / "ph.po", 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                      '#, c-format\nmsgid "Saved %s"\nmsgstr "%s gespeichert"\n')
    (placeholder,) = import_po(str(catalogue), "en", "de", progress=False).data.values()
    assert placeholder.tags is not None
    tags = Tags(source_parts=[TextPart("A "), CodePart("1")], source_tag_map={"1": tie("1")},
                target_parts=[TextPart("neu "), CodePart("1")], target_tag_map={"1": tie("1")})
    return [
        ("plain", Data("s", targets={"de": TargetData(text="neu & <plain>"), "fr": TargetData(text="nouveau")})),
        ("coded", Data("A B", target="neu x", tags=tags)),
        ("placeholder", placeholder),
        ("other", Data("s", targets={"fr": TargetData(text="autre")})),
        ("legacy", Data("s", target="eigen")),
    ]


def counted_resolver(monkeypatch, module_name, name):
    """Counts the records the Python resolver of `name` is asked for."""
    import importlib

    module = importlib.import_module(module_name)
    real = getattr(module, name)
    asked = []

    def counting(*args):
        resolve = real(*args)

        def wrapped(unit_id, *rest):
            asked.append(unit_id)
            return resolve(unit_id, *rest)
        return wrapped

    monkeypatch.setattr(module, name, counting)
    return asked


@pytest.mark.parametrize("regen, text, resolver, asked_whole", [
    (regen_tmx, MIXED_TMX, "_tmx_resolver", ["coded", "placeholder"]),
    (regen_xliff, MIXED_XLIFF, "_xliff_resolver", ["coded", "placeholder"]),
])
@pytest.mark.parametrize("target_locale", [None, "de", "fr"])
@pytest.mark.parametrize("resolve_placeholders", [True, False])
def test_whole_document_writes_what_the_python_lookup_writes(tmp_path, monkeypatch, regen, text, resolver,
                                                             asked_whole, target_locale, resolve_placeholders):
    original = write(tmp_path / "in.xml", text)
    units = mixed_units(tmp_path)
    asked = counted_resolver(monkeypatch, "varnu.exporters._regen_xml", resolver)
    fast, slow = tmp_path / "fast.xml", tmp_path / "slow.xml"
    regen(whole(units), original, fast, target_locale=target_locale, resolve_placeholders=resolve_placeholders)
    # The units with markup are asked for where a variant of theirs may be rewritten.
    assert asked == ([] if regen is regen_tmx and target_locale == "fr" else asked_whole)
    regen(streaming(units), original, slow, target_locale=target_locale, resolve_placeholders=resolve_placeholders)
    assert fast.read_bytes() == slow.read_bytes()
    xmllint_accepts(fast)
    texts = [("".join(e.itertext()), e.getparent().get(XML_LANG) or e.getparent().getparent().get("id"))
             for e in parse(fast).getroot().iter() if local(e) in ("seg", "target")]
    if regen is regen_tmx and target_locale is None:
        assert texts == [
            ("s", "en"), ("neu & <plain>", "de"), ("nouveau", "fr"),
            ("A [B]", "en"), ("neu x", "de"),
            # A placeholder kept as a code is written as the TMX writer writes it.
            ("Saved %s", "en"), ("%s gespeichert" if resolve_placeholders else '<varnu id="ph1"/> gespeichert', "de"),
            ("s", "en"), ("bleibt", "de"),
            # The unit's French text gets a variant of its own where the record has none.
            ("neu & <plain>", "de"), ("nouveau", "fr"),
            ("s", "en"), ("bleibt", "de"), ("autre", "fr"),
            ("s", "en"), ("eigen", "de"), ("vieux", "fr"),
        ]


@pytest.mark.parametrize("regen, text", [(regen_tmx, MIXED_TMX), (regen_xliff, MIXED_XLIFF)])
@pytest.mark.parametrize("broken, message", [
    ("not a unit", "varnu.data.structure.Data object expected; got str"),
    (None, "varnu.data.structure.Data object expected; got None$"),
    (Data("s", targets={"de": TargetData(text="T"), "fr": "bad"}),
     "varnu.data.structure.TargetData object expected; got str"),
])
def test_whole_document_refuses_a_broken_unit_as_the_python_lookup_does(tmp_path, regen, text, broken, message):
    original = write(tmp_path / "in.xml", text)
    units = [("plain", Data("s", target="t")), ("other", broken)]
    for document in (whole(units), streaming(units)):
        out = write(tmp_path / "out.xml", "before")
        with pytest.raises(TypeError, match=message):
            regen(document, original, out)
        assert out.read_text() == "before"


def test_tmx_with_more_languages_than_the_kept_locales_rewrites_each(tmp_path):
    # Each language's decision is kept up to a bound; past it the later languages are decided
    # again, and an early one met again is decided again too.
    languages = [f"x-l{n}" for n in range(300)] + ["x-l0"]
    body = "".join(f'<tuv xml:lang="{lang}"><seg>alt</seg></tuv>' for lang in languages)
    original = write(tmp_path / "in.tmx", f'<tmx version="1.4"><header srclang="en"/><body><tu tuid="u">'
                                          f'<tuv xml:lang="en"><seg>s</seg></tuv>{body}</tu></body></tmx>')
    unit = Data("s", target="neu", targets={"x-l7": TargetData(text="sieben")})
    outputs = []
    for document in (whole([("u", unit)], target=None), streaming([("u", unit)], target=None)):
        out = tmp_path / f"out{len(outputs)}.tmx"
        regen_tmx(document, original, out)
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]
    segs_out = [e.text for e in parse(tmp_path / "out0.tmx").getroot().iter("seg")]
    assert segs_out == ["s"] + ["sieben" if lang == "x-l7" else "neu" for lang in languages]


# ---- streaming documents ----------------------------------------------------------------------


@pytest.mark.parametrize("regen, text, expected", [
    (regen_tmx, """<tmx version="1.4"><header srclang="en"/><body>{}</body></tmx>""",
     '<tu tuid="{0}"><tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="de"><seg>old</seg></tuv></tu>'),
    (regen_xliff, f"""<xliff version="1.2" xmlns="{XLIFF_12}"><file original="f" target-language="de"><body>{{}}</body></file></xliff>""",
     '<trans-unit id="{0}"><source>s</source><target>old</target></trans-unit>'),
])
def test_streaming_document_out_of_order_or_with_gaps_loses_nothing(tmp_path, regen, text, expected):
    """The stream holds the units in another order than the file, and the file has a record the
    stream lacks: every unit the stream holds still arrives."""
    ids = [f"u{n}" for n in range(3000)]
    original = write(tmp_path / "in.xml", text.format("".join(expected.format(i) for i in ["gap"] + ids)))
    units = [(i, Data("s", targets={"de": TargetData(text="new " + i)})) for i in reversed(ids)]
    out = tmp_path / "out.xml"
    regen(streaming(units), original, out)
    xmllint_accepts(out)
    texts = [e.text for e in parse(out).getroot().iter() if local(e) in ("seg", "target") and e.text != "s"]
    assert texts == ["old"] + ["new " + i for i in ids]


# ---- hostile and oversized originals ----------------------------------------------------------

TU = '<tu tuid="u"><tuv xml:lang="de"><seg>x</seg></tuv></tu>'


@pytest.mark.parametrize("text, message", [
    ("<!DOCTYPE tmx [" + laughs() + "]><tmx><body>&h;</body></tmx>", "declares entities"),
    ('<!DOCTYPE tmx [<!ENTITY e SYSTEM "file:///etc/passwd">]><tmx>&e;</tmx>', "declares entities"),
    ("<tmx><body>" + TU, "cannot be read"),
    ("<tmx/><tmx/>", "cannot be read"),
    ("<tmx>" + "<a>" * 300 + "</a>" * 300 + "</tmx>", "Excessive depth"),
    (TU, "XML document does not contain a root element"),
    ("<tmx><body>" + TU.replace("<seg>x", "<seg>x<bad") + "</body></tmx>", "cannot be read"),
])
def test_hostile_originals_fail_and_leave_the_output_untouched(tmp_path, text, message):
    original = write(tmp_path / "in.tmx", text)
    out = write(tmp_path / "out.tmx", "before")
    with pytest.raises(ValueError, match=message):
        regen_tmx(whole([("u", Data("s", target="T"))]), original, out)
    assert out.read_text() == "before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tmx", "out.tmx"]


def test_missing_original_is_an_os_error_and_leaves_the_output(tmp_path):
    out = write(tmp_path / "out.tmx", "before")
    with pytest.raises(FileNotFoundError):
        regen_tmx(whole([]), tmp_path / "absent.tmx", out)
    assert out.read_text() == "before"


@pytest.mark.parametrize("extra, fails", [(0, False), (1, True)])
def test_record_element_limit(tmp_path, extra, fails):
    # The tu, its tuv and seg, and phs up to the limit.
    phs = "<ph/>" * (_MAX_XML_RECORD_ELEMENTS - 3 + extra)
    original = write(tmp_path / "in.tmx", f'<tmx><body><tu tuid="u"><tuv xml:lang="de"><seg>{phs}</seg></tuv></tu></body></tmx>')
    out = tmp_path / "out.tmx"
    document = whole([("u", Data("s", target="T"))])
    if fails:
        with pytest.raises(ValueError, match="^XML record has more than 250000 elements$"):
            regen_tmx(document, original, out)
        assert not out.exists()
    else:
        regen_tmx(document, original, out)
        assert parse(out).getroot().find(".//seg").text == "T"


@pytest.mark.parametrize("extra, fails", [(0, False), (1, True)])
def test_epilog_size_limit(tmp_path, extra, fails):
    # Sixteen comments of 1 MiB each ("<!--" + body + "-->") make the limit; one byte more fails.
    chunk = 1 << 20
    comments = ["<!--" + "c" * (chunk - 7) + "-->"] * (_MAX_XML_EPILOG_BYTES // chunk)
    comments[-1] = "<!--" + "c" * (chunk - 7 + extra) + "-->"
    original = write(tmp_path / "in.tmx", "<tmx><body/></tmx>" + "".join(comments))
    out = tmp_path / "out.tmx"
    if fails:
        with pytest.raises(ValueError, match="^XML epilog exceeds its regeneration size limit$"):
            regen_tmx(whole([]), original, out)
    else:
        regen_tmx(whole([]), original, out)
        assert out.read_bytes().rstrip().endswith(b"c-->")


def test_same_path_as_original_and_output(tmp_path):
    path = write(tmp_path / "file.tmx", f"<tmx><body>{TU}</body></tmx>")
    regen_tmx(whole([("u", Data("s", target="T"))]), path, path)
    assert parse(path).getroot().find(".//seg").text == "T"


# ---- arguments, twins and cancellation ---------------------------------------------------------


@pytest.mark.parametrize("regen", [regen_tmx, regen_xliff, regen_tmx_async, regen_xliff_async])
@pytest.mark.parametrize("args, kwargs, message", [
    (({}, "a", "b"), {}, r"union\[varnu.data.structure.BaseStructure, varnu.data.structure.StreamingStructure\] object expected; got dict"),
    ((whole([]), "a", "b"), {"target_locale": 1}, "str or None object expected; got int"),
    ((whole([]), "a", "b"), {"resolve_placeholders": 1}, "bool object expected; got int"),
])
def test_argument_type_errors_come_from_the_call(regen, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        regen(*args, **kwargs)


@pytest.mark.parametrize("regen_async", [regen_tmx_async, regen_xliff_async])
def test_async_twin_regenerates(tmp_path, regen_async):
    text = (f"<tmx><body>{TU}</body></tmx>" if regen_async is regen_tmx_async else
            f'<xliff xmlns="{XLIFF_12}"><file original="f"><body><trans-unit id="u"><source>s</source></trans-unit></body></file></xliff>')
    original = write(tmp_path / "in.xml", text)
    out = tmp_path / "out.xml"
    assert asyncio.run(regen_async(whole([("u", Data("s", target="T"))]), original, out)) is None
    assert "T" in [e.text for e in parse(out).getroot().iter()]


def test_cancelled_regeneration_leaves_the_output_untouched(tmp_path):
    original = write(tmp_path / "in.tmx", "<tmx><body>" + "".join(
        f'<tu tuid="u{n}"><tuv xml:lang="de"><seg>x</seg></tuv></tu>' for n in range(200000)) + "</body></tmx>")
    out = write(tmp_path / "out.tmx", "before")
    started = threading.Event()

    def units():
        for n in range(200000):
            started.set()
            yield f"u{n}", Data("s", target="T")

    async def main():
        task = asyncio.ensure_future(regen_tmx_async(streaming(units()), original, out))
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert out.read_text() == "before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tmx", "out.tmx"]


# ---- real catalogues ---------------------------------------------------------------------------


def translation(unit):
    entry = unit.targets.get("xx")
    return entry.text if entry is not None else unit.target


def set_translation(unit, text):
    if "xx" in unit.targets:
        unit.targets["xx"].text = text
    else:
        unit.target = text


def installed_catalogues():
    return sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/*.mo"))[:60:12]


@pytest.mark.skipif(shutil.which("msgunfmt") is None, reason="gettext's msgunfmt is needed")
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_real_catalogues_round_trip_through_regeneration(tmp_path, fmt):
    """Installed catalogues, written by varnu as TMX or XLIFF, read back, every translation
    changed and regenerated: xmllint accepts the file, only target text changed, and varnu's
    reader finds every new translation."""
    catalogues = installed_catalogues()
    if not catalogues:
        pytest.skip("no gettext catalogue installed")
    export, regen, read = {
        "tmx": (export_tmx, regen_tmx, lambda p: varnu.parse.tmx(str(p), progress=False, target_language="xx")),
        "xliff": (export_xliff, regen_xliff, lambda p: varnu.parse.xliff(str(p), progress=False)),
    }[fmt]
    done = 0
    for i, mo in enumerate(catalogues):
        po = tmp_path / f"c{i}.po"
        po.write_bytes(subprocess.run(["msgunfmt", mo], capture_output=True, check=True).stdout)
        try:
            document = varnu.parse.po(str(po), "en", "xx", progress=False)
        except (ValueError, UnicodeError):
            continue
        original = tmp_path / f"c{i}.{fmt}"
        export(document, original)
        read_back = read(original)
        for unit in read_back.data.values():
            set_translation(unit, "new: " + unit.source)
        out = tmp_path / f"o{i}.{fmt}"
        regen(read_back, original, out, target_locale="xx")
        xmllint_accepts(out)
        assert_only_changed(original, out, lambda e: local(e) in ("seg", "target"))
        again = read(out)
        assert [(u.source, translation(u)) for u in again.data.values()] == \
            [(u.source, "new: " + u.source) for u in read_back.data.values()], mo
        done += 1
    assert done


def test_a_failing_unit_sequence_ends_the_regeneration_with_its_own_error(tmp_path):
    second = TU.replace('tuid="u"', 'tuid="v"')
    original = write(tmp_path / "in.tmx", f"<tmx><body>{TU}{second}</body></tmx>")
    out = write(tmp_path / "out.tmx", "before")

    def units():
        yield "u", Data("s", target="T")
        raise LookupError("catalogue went away")

    with pytest.raises(LookupError, match="catalogue went away"):
        regen_tmx(streaming(units()), original, out)
    assert out.read_text() == "before"


@pytest.mark.parametrize("encoding", ["utf-16", "iso-8859-1", "utf-8-sig"])
def test_any_source_encoding_gives_utf8(tmp_path, encoding):
    declared = {"utf-8-sig": "UTF-8"}.get(encoding, encoding.upper())
    original = write(tmp_path / "in.tmx", f'<?xml version="1.0" encoding="{declared}"?>'
                     '<tmx><body><tu tuid="u"><tuv xml:lang="de"><seg>alt é</seg></tuv>'
                     '<tuv xml:lang="fr"><seg>vieux é</seg></tuv></tu></body></tmx>', encoding)
    out = tmp_path / "out.tmx"
    regen_tmx(whole([("u", Data("s", target="neu ü"))]), original, out)
    assert out.read_bytes() == ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx><body><tu tuid="u">'
                                '<tuv xml:lang="de"><seg>neu ü</seg></tuv><tuv xml:lang="fr"><seg>vieux é</seg></tuv>'
                                '</tu></body></tmx>\n').encode("utf-8")


# ---- a read file, edited and regenerated -------------------------------------------------------

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

EXAMPLE_READS = [
    pytest.param(varnu.parse.xliff, regen_xliff, "catalog.xlf", id="xliff"),
    pytest.param(varnu.parse.tmx, regen_tmx, "memory.tmx", id="tmx"),
]


def own_translations(document):
    """Each unit's translations by locale ("" for its own target), as the reader gave them."""
    return {
        unit_id: {"": unit.target, **{locale: t.text for locale, t in unit.targets.items()}}
        for unit_id, unit in document.data.items()
    }


@pytest.mark.parametrize("read, regen, example", EXAMPLE_READS)
def test_a_changed_translation_replaces_one_that_held_codes(tmp_path, read, regen, example):
    """A translation set through the model a user edits arrives, also where the old one held
    codes (inline markup, a projected placeholder) whose parts no longer spell the new text."""
    document = read(str(EXAMPLES / example))
    for unit in document.data.values():
        if unit.targets:
            for target in unit.targets.values():
                target.text = "Neu: " + target.text
        elif unit.target is not None:
            unit.target = "Neu: " + unit.target
    out = tmp_path / example
    regen(document, EXAMPLES / example, out)
    xmllint_accepts(out)
    assert own_translations(read(str(out))) == own_translations(document)


@pytest.mark.parametrize("read, regen, example", EXAMPLE_READS)
def test_a_file_regenerated_from_its_own_document_is_unchanged(tmp_path, read, regen, example):
    """Paired codes come back as the ranges they were (XLIFF `g`), and TMX codes stay codes."""
    document = read(str(EXAMPLES / example))
    out = tmp_path / example
    regen(document, EXAMPLES / example, out)
    assert_only_changed(EXAMPLES / example, out, lambda e: False)


CODES_XLIFF = f"""<xliff version="1.2" xmlns="{XLIFF_12}" xmlns:o="urn:other">
<file original="a" source-language="en" target-language="de" datatype="plaintext"><body>
<trans-unit id="codes"><source>s</source><target>A <g id="1">B <g id="2" ctype="bold">C</g></g> <x id="3"/> <bx id="4"/>D<ex id="4"/> <ph id="5">&lt;br/&gt;</ph> <bpt id="6">&lt;b&gt;</bpt>E<ept id="6">&lt;/b&gt;</ept> <it id="7" pos="open">&lt;i&gt;</it></target></trans-unit>
<trans-unit id="marks"><source>s</source><target><mrk mtype="seg" mid="1">Segm</mrk> <mrk mtype="seg" mid="2">ent <mrk mtype="x-term">two</mrk></mrk> <o:z a="1">q</o:z></target></trans-unit>
</body></file></xliff>"""


def test_xliff_paired_codes_are_rebuilt_as_elements_holding_their_range(tmp_path):
    original = write(tmp_path / "in.xlf", CODES_XLIFF)
    document = varnu.parse.xliff(str(original))
    out = tmp_path / "out.xlf"
    regen_xliff(document, original, out)
    xmllint_accepts(out)
    assert_only_changed(original, out, lambda e: False)


def g_target(document):
    unit = document.data["save"]
    (opening, closing) = (p for p in unit.tags.target_parts if type(p) is CodePart)
    return unit, opening, closing


@pytest.mark.parametrize("parts, text, expected", [
    # The translator moved the range: the element follows the codes.
    ([TextPart("Jetzt drücken: "), "open", TextPart("Speichern"), "close"], "Jetzt drücken: Speichern",
     'Jetzt drücken: <g id="1" ctype="bold">Speichern</g>'),
    # A closing code before its opening one spans nothing: each stays a code of its own.
    (["close", TextPart("Speichern"), "open"], "Speichern", '<g id="1" ctype="bold"/>Speichern<g id="1" ctype="bold"/>'),
    # An opening code left without its end, too.
    ([TextPart("Jetzt "), "open", TextPart("Speichern")], "Jetzt Speichern", 'Jetzt <g id="1" ctype="bold"/>Speichern'),
])
def test_xliff_translation_with_its_codes_moved(tmp_path, parts, text, expected):
    document = varnu.parse.xliff(str(EXAMPLES / "catalog.xlf"))
    unit, opening, closing = g_target(document)
    unit.tags.target_parts = [opening if p == "open" else closing if p == "close" else p for p in parts]
    unit.target = text
    out = tmp_path / "out.xlf"
    regen_xliff(document, EXAMPLES / "catalog.xlf", out)
    xmllint_accepts(out)
    target = parse(out).getroot().find(f".//{{{XLIFF_12}}}trans-unit[@id='save']/{{{XLIFF_12}}}target")
    inner = etree.tostring(target, encoding="unicode", with_tail=False)
    assert inner.split(">", 1)[1].rsplit("</", 1)[0].replace(f' xmlns="{XLIFF_12}"', "") == expected


def test_xliff_codes_nested_past_the_parsers_depth_are_refused(tmp_path):
    original = write(tmp_path / "in.xlf", f"""<xliff version="1.2" xmlns="{XLIFF_12}"><file original="a">
<body><trans-unit id="u"><source>s</source></trans-unit></body></file></xliff>""")
    out = write(tmp_path / "out.xlf", "before")
    depth = 300
    tag_map, parts = {}, []
    for i in range(depth):
        tag_map[f"o{i}"] = TieData(f"o{i}", TieType.CUSTOM_OPEN, pair_id=f"p{i}", original_name="g")
        parts.append(CodePart(f"o{i}"))
    for i in reversed(range(depth)):
        tag_map[f"c{i}"] = TieData(f"c{i}", TieType.CUSTOM_CLOSE, pair_id=f"p{i}", original_name="g")
        parts.append(CodePart(f"c{i}"))
    unit = Data("s", target="", tags=Tags(source_parts=[], source_tag_map={}, target_parts=parts,
                                          target_tag_map=tag_map))
    with pytest.raises(ValueError, match="nests inline codes more than 256 levels deep"):
        regen_xliff(whole([("u", unit)]), original, out)
    assert out.read_text() == "before"


def test_tmx_changed_translation_keeps_its_codes(tmp_path):
    """A new translation whose parts spell it is written with TMX codes; read back, the codes
    and the text are there."""
    document = varnu.parse.tmx(str(EXAMPLES / "memory.tmx"))
    target = document.data["greeting"].targets["de"]
    opening, closing = (p for p in target.tags.parts if type(p) is CodePart)
    target.text = "Servus, schöne Welt!"
    target.tags.parts = [TextPart("Servus, "), opening, TextPart("schöne Welt"), closing, TextPart("!")]
    out = tmp_path / "out.tmx"
    regen_tmx(document, EXAMPLES / "memory.tmx", out)
    xmllint_accepts(out)
    assert_only_changed(EXAMPLES / "memory.tmx", out, lambda e: local(e) == "seg")
    back = varnu.parse.tmx(str(out)).data["greeting"].targets["de"]
    assert back.text == "Servus, schöne Welt!"
    assert [p.value if type(p) is TextPart else back.tags.tag_map[p.ref].original_text for p in back.tags.parts] == [
        "Servus, ", "<b>", "schöne Welt", "</b>", "!"]


def test_tmx_codes_moved_within_an_unchanged_text_are_written(tmp_path):
    """The same words with their codes elsewhere are a changed translation."""
    document = varnu.parse.tmx(str(EXAMPLES / "memory.tmx"))
    target = document.data["greeting"].targets["de"]
    opening, closing = (p for p in target.tags.parts if type(p) is CodePart)
    target.tags.parts = [opening, TextPart("Hallo"), closing, TextPart(", Welt!")]
    out = tmp_path / "out.tmx"
    regen_tmx(document, EXAMPLES / "memory.tmx", out)
    back = varnu.parse.tmx(str(out)).data["greeting"].targets["de"]
    assert back.text == "Hallo, Welt!"
    assert [p.value if type(p) is TextPart else back.tags.tag_map[p.ref].original_text for p in back.tags.parts] == [
        "<b>", "Hallo", "</b>", ", Welt!"]


# ---- characters no file can carry ----------------------------------------------------------------

def _plain_surrogate(document, char):
    unit = next(iter(document.data.values()))
    for target in unit.targets.values():
        target.text = "Neu" + char
    unit.target = "Neu" + char
    return next(iter(document.data))


def _coded_surrogate(document, char):
    target = document.data["greeting"].targets["de"]
    opening, closing = (p for p in target.tags.parts if type(p) is CodePart)
    target.text = "Servus, Welt" + char + "!"
    target.tags.parts = [TextPart("Servus, "), opening, TextPart("Welt" + char), closing, TextPart("!")]
    return "greeting"


@pytest.mark.parametrize("char", ["\ud800", "\udfff"])
@pytest.mark.parametrize("regen, read, example, change", [
    (regen_tmx, varnu.parse.tmx, "memory.tmx", _plain_surrogate),
    (regen_tmx, varnu.parse.tmx, "memory.tmx", _coded_surrogate),
    (regen_xliff, varnu.parse.xliff, "catalog.xlf", _plain_surrogate),
], ids=["tmx", "tmx with codes", "xliff"])
@pytest.mark.parametrize("road", ["whole", "streaming"])
def test_a_lone_surrogate_in_a_translation_is_refused_naming_the_unit(tmp_path, char, regen, read, example, change,
                                                                        road):
    document = read(str(EXAMPLES / example))
    unit_id = change(document, char)
    if road == "streaming":
        document = StreamingStructure(source_locale=document.source_locale, target_locale=document.target_locale,
                                      target_locales=document.target_locales, items=iter(document.data.items()))
    out = write(tmp_path / "out.xml", "before")
    kind = "TMX" if regen is regen_tmx else "XLIFF"
    with pytest.raises(ValueError, match="^%s unit %s holds U\\+%04X, a character XML 1.0 cannot carry$"
                                         % (kind, re.escape(repr(unit_id)), ord(char))):
        regen(document, EXAMPLES / example, out)
    assert out.read_text() == "before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.xml"]


# Records without a `tuid` get ids made up by the reader; a file may also carry such an id as a
# `tuid` of its own. A whole read keeps the two units under keys of their own, and a streaming
# one yields both under the one id: each record must still get its own unit's translation.
def _tu(text, tuid=None):
    attribute = "" if tuid is None else f' tuid="{tuid}"'
    return f'<tu{attribute}><tuv xml:lang="en"><seg>{text}</seg></tuv><tuv xml:lang="de"><seg>{text} de</seg></tuv></tu>'


@pytest.mark.parametrize("records, held", [
    # The made-up id comes first, then the file's own.
    ([_tu("One"), _tu("Two", "auto_0")], None),
    # The file's own id comes first.
    ([_tu("Two", "auto_0"), _tu("One")], None),
    # Two clashes, the second asked for after the stream walked past it.
    ([_tu("One"), _tu("Two", "auto_0"), _tu("Three", "auto_1"), _tu("Four")], None),
    # The units walked over go to the spool.
    ([_tu("One"), _tu("Filler", "f1"), _tu("Filler", "f2"), _tu("Two", "auto_0"), _tu("Three", "auto_1"),
      _tu("Four")], 1),
])
def test_streamed_regeneration_with_clashing_made_up_ids_matches_the_whole_one(tmp_path, monkeypatch, records, held):
    import varnu.exporters._regen_units as regen_units
    import varnu.stream

    if held is not None:
        monkeypatch.setattr(regen_units, "_HELD_UNITS_IN_MEMORY", held)
    original = write(tmp_path / "in.tmx", '<tmx version="1.4"><header srclang="en"/><body>'
                     + "".join(records) + "</body></tmx>")
    document = varnu.parse.tmx(str(original), progress=False, source_language="en", target_language="de")
    for unit in document.data.values():
        unit.target = unit.source + " neu"
    regen_tmx(document, original, tmp_path / "whole.tmx")

    def changed(items):
        for unit_id, unit in items:
            unit.target = unit.source + " neu"
            yield unit_id, unit

    stream = varnu.stream.tmx(str(original), source_language="en", target_language="de")
    regen_tmx(StreamingStructure(source_locale="en", target_locale="de", items=changed(stream.items)), original,
              tmp_path / "streamed.tmx")
    whole_bytes = (tmp_path / "whole.tmx").read_bytes()
    assert (tmp_path / "streamed.tmx").read_bytes() == whole_bytes
    assert [seg.text for seg in parse(tmp_path / "whole.tmx").getroot().iter("seg")][1::2] == [
        seg.text + " neu" for seg in parse(original).getroot().iter("seg")][::2]


@pytest.mark.parametrize("order", [1, -1], ids=["in order", "reversed"])
def test_units_made_elsewhere_under_made_up_ids_are_found_by_a_streamed_regeneration(tmp_path, order):
    """Units built without the reader carry no mark of a made-up id: they still serve the
    records whose ids the reader makes up, as they do from a whole document."""
    original = write(tmp_path / "in.tmx", '<tmx version="1.4"><header srclang="en"/><body>'
                     + _tu("One") + _tu("Two", "own") + _tu("Three") + "</body></tmx>")
    units = [("auto_0", Data("One", target="Eins")), ("own", Data("Two", target="Zwei")),
             ("auto_1", Data("Three", target="Drei"))][::order]
    regen_tmx(whole(units), original, tmp_path / "whole.tmx")
    regen_tmx(streaming(units), original, tmp_path / "streamed.tmx")
    assert (tmp_path / "streamed.tmx").read_bytes() == (tmp_path / "whole.tmx").read_bytes()
    assert [seg.text for seg in parse(tmp_path / "streamed.tmx").getroot().iter("seg")][1::2] == ["Eins", "Zwei", "Drei"]


# Records of very different shapes one after another: each record's element table is its own,
# whatever the record before it held (a long record followed by a short one and back).
_SHAPED_UNITS = {
    "deep": (
        '<trans-unit id="{id}"><source>a <g id="1">b <g id="2">c <x id="3"/></g></g> d</source>'
        '<alt-trans><source>old</source><target>alt</target></alt-trans>'
        '<note>n</note><target>was</target></trans-unit>',
        "a b c  d",
    ),
    "bare": ('<trans-unit id="{id}"><source>s</source></trans-unit>', "s"),
    "spaced": ('<trans-unit id="{id}">\n <source>t</source>\n <note>m</note>\n</trans-unit>', "t"),
}
_SHAPED_HEAD = (
    f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{XLIFF_12}">'
    '<file original="a.txt" source-language="en" target-language="de" datatype="plaintext"><body>'
)
_SHAPED_TAIL = "</body></file></xliff>\n"


@pytest.mark.parametrize("shapes", [
    ("deep", "bare", "deep"),
    ("bare", "deep", "bare", "spaced"),
    ("deep", "spaced", "bare", "deep", "spaced"),
], ids=lambda shapes: "-".join(shapes))
def test_xliff_records_of_changing_shapes_each_get_their_own_target(tmp_path, shapes):
    body = "".join(_SHAPED_UNITS[shape][0].format(id=f"u{n}") for n, shape in enumerate(shapes))
    original = write(tmp_path / "in.xlf", _SHAPED_HEAD + body + _SHAPED_TAIL)
    out = tmp_path / "out.xlf"
    units = [(f"u{n}", Data(_SHAPED_UNITS[shape][1], target=f"neu {n}")) for n, shape in enumerate(shapes)]
    regen_xliff(whole(units), original, out)
    xmllint_accepts(out)
    root = parse(out).getroot()
    for n, shape in enumerate(shapes):
        unit = root.find(f".//{{{XLIFF_12}}}trans-unit[@id='u{n}']")
        names = [local(child) for child in unit]
        # The new target follows the source; an existing one stays where it was.
        expected = {"deep": ["source", "alt-trans", "note", "target"], "bare": ["source", "target"],
                    "spaced": ["source", "target", "note"]}[shape]
        assert names == expected, shape
        assert unit.find(f"{{{XLIFF_12}}}target").text == f"neu {n}"
        if shape == "deep":
            assert unit.find(f"{{{XLIFF_12}}}alt-trans/{{{XLIFF_12}}}target").text == "alt"
    assert_only_changed(original, out, lambda element: local(element) == "trans-unit")
