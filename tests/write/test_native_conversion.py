"""The native conversion of TMX and XLIFF files (convert_interchange through convert_native_path):
it must write byte for byte what the ordinary road (stream_tmx or stream_xliff, then the TMX or
XLIFF exporter) writes, on fixtures with notes, properties, inline codes, several target
languages, gettext plurals and units without tuid, and on real files made from the machine's
gettext catalogues; and it must decline, leaving nothing behind, where it cannot."""

import os
import subprocess

import pytest
from lxml import etree

import varnu.convert as convert
import varnu.importers as im
from real_files import po_text, sample_mo_files
from varnu.exporters.tmx import export_tmx
from varnu.exporters.xliff import export_xliff
from varnu.parsers.interchange import convert_native_path
from varnu.parsers.tmx.models import TmxParseMode
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

HEADER = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
  <header creationtool="tool" creationtoolversion="2" segtype="sentence" o-tmf="x" adminlang="en-US"
          srclang="en-US" datatype="html" creationdate="20240101T000000Z">
    <prop type="x-domain">ui</prop><prop type="x-client">acme &amp; co</prop>
    <note>header note</note>
  </header>
  <body>
"""

UNITS = {
    "notes and props": """
    <tu tuid="n1" creationdate="20200101T000000Z" changedate="20210101T000000Z" creationid="ann"
        changeid="bob" usagecount="007" lastusagedate="20220101T000000Z">
      <prop type="x-status">reviewed</prop><prop type="x-context">menu</prop>
      <prop type="x-previous-source-text">Before</prop><prop type="x-project">P</prop>
      <note>first note</note><note>second &lt;note&gt;</note>
      <tuv xml:lang="en-US"><seg>Open {file} now, %d left &amp; "more"</seg></tuv>
      <tuv xml:lang="de-DE"><prop type="x-status">approved</prop><seg>{file} öffnen</seg></tuv>
    </tu>""",
    "inline codes": """
    <tu tuid="c1">
      <tuv xml:lang="en-US"><seg>Click <bpt i="1" x="1">&lt;b&gt;</bpt>here<ept i="1">&lt;/b&gt;</ept>
        or <ph x="2">&lt;br/&gt;</ph><it pos="begin">&lt;i&gt;</it> <hi type="em">x<sub>y</sub></hi></seg></tuv>
      <tuv xml:lang="de-DE"><seg>Klick <bpt i="1">&lt;b&gt;</bpt>hier<ept i="1">&lt;/b&gt;</ept></seg></tuv>
      <tuv xml:lang="fr-FR"><seg><ph>&lt;img/&gt;</ph>ici</seg></tuv>
    </tu>""",
    "several targets and no tuid": """
    <tu><tuv xml:lang="en-US"><seg>no id</seg></tuv><tuv xml:lang="fr-FR"><seg>pas d'id</seg></tuv>
      <tuv xml:lang="de-DE"><seg></seg></tuv><tuv xml:lang="ja-JP"><seg>ＩＤなし😀</seg></tuv></tu>
    <tu><tuv xml:lang="en-US"><seg><![CDATA[a <raw> & b]]>&#x9;tab</seg></tuv></tu>
    <tu tuid=""><tuv xml:lang="en-US"><seg>empty id</seg></tuv><tuv xml:lang="de"><seg>leer</seg></tuv></tu>""",
    "gettext plurals": """
    <tu tuid="file[0]"><prop type="x-po-msgid-plural">files</prop><prop type="x-po-plural-index">0</prop>
      <prop type="x-po-msgctxt">ctx</prop><prop type="x-po-flags">fuzzy, c-format</prop>
      <tuv xml:lang="en-US"><seg>%d file</seg></tuv><tuv xml:lang="de-DE"><seg>%d Datei</seg></tuv></tu>
    <tu tuid="file[1]"><prop type="x-po-plural-index">1</prop>
      <tuv xml:lang="en-US"><seg>%d files</seg></tuv><tuv xml:lang="de-DE"><seg>%d Dateien</seg></tuv></tu>
    <tu tuid="after"><tuv xml:lang="en-US"><seg>after</seg></tuv></tu>""",
}

# Notes that begin or end outside ASCII, some with white space only Unicode calls so.
NOTES = ["Übersetzung prüfen", "終わり", "\u3000全角\u3000", "\xa0no-break\xa0", "line\u2028",
         "« guillemets »", "zero width\u200b", "\x85next", " plain "]
UNITS["notes in other scripts"] = "".join(
    '<tu tuid="s%d"><note>%s</note><prop type="x-status">reviewed</prop><tuv xml:lang="en-US"><seg>Save {file}</seg>'
    '</tuv><tuv xml:lang="de-DE"><seg>{file} sichern</seg></tuv></tu>' % (i, note) for i, note in enumerate(NOTES))
XLIFF_NOTES = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
               'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="a" source-language="en" '
               'target-language="de"><body>%s</body></file></xliff>\n') % "".join(
    '<trans-unit id="u%d"><source>Save <x id="1"/>{file}</source><target>{file} sichern</target><note>%s</note>'
    '</trans-unit>' % (i, note) for i, note in enumerate(NOTES))


def memory(tmp_path, name, units):
    path = tmp_path / (name.replace(" ", "_") + ".tmx")
    path.write_text(HEADER + units + "\n  </body>\n</tmx>\n", encoding="utf-8")
    return str(path)


def both_roads(source, tmp_path, output_format, **languages):
    native = tmp_path / ("native." + output_format)
    ordinary = tmp_path / ("ordinary." + output_format)
    count = convert_native_path(source, native, "tmx", output_format, **languages)
    exporter = export_tmx if output_format == "tmx" else export_xliff
    exporter(im.stream_tmx(source, languages.get("source_language"), languages.get("target_language")),
             ordinary)
    return count, native, ordinary


def ordinary_conversion(source, target, output_format, mode="full", source_language=None, target_language=None):
    """What reading the memory as a stream in ``mode`` and exporting it writes, as the quick
    conversion's ordinary road does: XLIFF without a target language asked for is one file
    element per target locale."""
    document = im.stream_tmx(source, source_language, target_language, mode=TmxParseMode(mode))
    if output_format == "xliff" and not target_language:
        document.target_locale = None
    document.items = iter(document.items)  # no native road for the exporter to take
    (export_tmx if output_format == "tmx" else export_xliff)(document, target)


def accepted(path):
    result = subprocess.run(["xmllint", "--noout", str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    etree.parse(str(path), etree.XMLParser(resolve_entities=False, no_network=True))


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
@pytest.mark.parametrize("name", sorted(UNITS))
@pytest.mark.parametrize("languages", [{}, {"source_language": "en-US", "target_language": "fr-FR"}],
                         ids=["header languages", "given languages"])
def test_native_bytes_equal_the_ordinary_road(name, output_format, languages, tmp_path):
    source = memory(tmp_path, name, UNITS[name])
    count, native, ordinary = both_roads(source, tmp_path, output_format, **languages)
    if output_format == "xliff" and not languages and len(im.import_tmx(source, progress=False).target_locales) > 1:
        # One file element per target locale: what reading the memory whole and exporting it writes.
        export_xliff(im.import_tmx(source, progress=False), ordinary)
    assert count is not None, "the native road declined"
    assert native.read_bytes() == ordinary.read_bytes()
    accepted(native)
    assert count == len(im.import_tmx(source, progress=False).data) or name == "gettext plurals"


@pytest.fixture(scope="module")
def real_memories(tmp_path_factory):
    """TMX files made at test time from installed catalogues, by varnu's PO reader and TMX writer."""
    directory = tmp_path_factory.mktemp("real")
    made = []
    for i, mo in enumerate(sample_mo_files(8)):
        po = directory / ("%d.po" % i)
        po.write_bytes(po_text(mo))
        locale = os.path.basename(os.path.dirname(os.path.dirname(mo))).replace("_", "-")
        document = im.import_po(str(po), "en", locale, progress=False)
        tmx = directory / ("%d.tmx" % i)
        try:
            export_tmx(document, tmx)
        except ValueError:  # a catalogue holding characters XML cannot carry
            continue
        made.append(str(tmx))
    assert len(made) >= 4
    return made


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
def test_real_memories_convert_natively_byte_for_byte(real_memories, output_format, tmp_path):
    converted = 0
    for source in real_memories:
        count, native, ordinary = both_roads(source, tmp_path, output_format)
        if count is None:
            # XLIFF of a memory without a target language is split per locale by the ordinary road.
            assert output_format == "xliff" and im.stream_tmx(source).target_locale is None
            continue
        converted += 1
        assert native.read_bytes() == ordinary.read_bytes(), source
        accepted(native)
    assert converted >= 3


def test_a_unit_the_native_builder_cannot_read_declines_and_leaves_nothing(tmp_path):
    # A unit with a note is read from its element; a language outside ASCII needs the host's rules.
    source = memory(tmp_path, "odd locale", '<tu tuid="a"><note>n</note><tuv xml:lang="en-US"><seg>a</seg></tuv>'
                                            '<tuv xml:lang="dé"><seg>b</seg></tuv></tu>')
    target = tmp_path / "out.xlf"
    assert convert_native_path(source, target, "tmx", "xliff") is None
    assert not target.exists() and not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]
    # The quick conversion then takes the ordinary road, with the same counters.
    stats = convert.tmx_to_xliff(source, str(target))
    export_xliff(im.stream_tmx(source), tmp_path / "ordinary.xlf")
    assert target.read_bytes() == (tmp_path / "ordinary.xlf").read_bytes()
    assert stats.units_read == stats.units_written == 1


@pytest.mark.parametrize("options", [{"input_format": "po"}, {"source_language": "en", "target_language": "de"}])
def test_other_inputs_and_languages(options, tmp_path):
    source = memory(tmp_path, "inline codes", UNITS["inline codes"])
    if "input_format" in options:
        assert convert_native_path(source, tmp_path / "x.tmx", "po", "tmx") is None
        assert not (tmp_path / "x.tmx").exists()
    else:
        count, native, ordinary = both_roads(source, tmp_path, "tmx", **options)
        assert count == 1 and native.read_bytes() == ordinary.read_bytes()


SOURCE_ONLY = {
    "no unit": "",
    "units without a target": '<tu tuid="a"><tuv xml:lang="en-US"><seg>Open {file}</seg></tuv></tu>'
                              '<tu><note>n</note><tuv xml:lang="en-US"><seg>B <ph>&lt;br/&gt;</ph></seg></tuv></tu>',
    "a target past the first units": '<tu tuid="a"><tuv xml:lang="en-US"><seg>A %d</seg></tuv></tu>' * 40
    + '<tu tuid="b"><tuv xml:lang="en-US"><seg>B</seg></tuv><tuv xml:lang="de-DE"><seg>Bd</seg></tuv></tu>'
    '<tu tuid="c"><tuv xml:lang="en-US"><seg>C</seg></tuv><tuv xml:lang="fr-FR"><seg>Cf</seg></tuv></tu>',
}
ROADS = {
    "full": ("full", {}),
    "text": ("text", {}),
    "text with status": ("text_status", {}),
    "text, languages given": ("text", {"source_language": "en-US", "target_language": "fr-FR"}),
    "text with status, languages given": ("text_status", {"source_language": "en-US", "target_language": "de-DE"}),
}


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
@pytest.mark.parametrize("road", sorted(ROADS))
def test_every_reading_mode_and_memories_naming_no_target_convert_natively(road, output_format, real_memories,
                                                                           tmp_path):
    # Memories naming no target language in their header and first units, and the text modes,
    # were the library's to decline; the native road now writes what the ordinary one writes.
    mode, languages = ROADS[road]
    tables = dict(UNITS, **SOURCE_ONLY)
    sources = [memory(tmp_path, name, tables[name]) for name in sorted(tables)] + real_memories
    for source in sources:
        native = tmp_path / ("native." + output_format)
        ordinary = tmp_path / ("ordinary." + output_format)
        count = convert_native_path(source, native, "tmx", output_format, mode=mode, **languages)
        ordinary_conversion(source, ordinary, output_format, mode, **languages)
        assert count is not None, source
        assert native.read_bytes() == ordinary.read_bytes(), source
        accepted(native)


@pytest.mark.parametrize("name", sorted(SOURCE_ONLY))
def test_quick_conversion_of_a_memory_naming_no_target_never_takes_the_ordinary_road(name, tmp_path, monkeypatch):
    import varnu.importers.tmx as tmx_import

    source = memory(tmp_path, name, SOURCE_ONLY[name])
    ordinary = tmp_path / "ordinary.xlf"
    ordinary_conversion(source, ordinary, "xliff")
    units = len(list(im.stream_tmx(source).items))

    def refused(*arguments, **options):
        raise AssertionError("the ordinary road ran")

    monkeypatch.setattr(tmx_import, "stream_tmx", refused)
    stats = convert.tmx_to_xliff(source, str(tmp_path / "quick.xlf"))
    assert (tmp_path / "quick.xlf").read_bytes() == ordinary.read_bytes()
    assert stats.units_read == stats.units_written == units


@pytest.mark.parametrize("mode", [TmxParseMode.TEXT, TmxParseMode.TEXT_WITH_STATUS])
@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
def test_a_streaming_document_read_in_a_text_mode_exports_natively(mode, output_format, tmp_path, monkeypatch):
    from varnu.parsers.interchange import NativeInterchangeItems

    source = memory(tmp_path, "notes and props", UNITS["notes and props"] + UNITS["gettext plurals"])
    document = im.stream_tmx(source, mode=mode)
    with monkeypatch.context() as patched:
        def refused(items):
            raise AssertionError("the ordinary writer read the items")

        patched.setattr(NativeInterchangeItems, "__next__", refused)
        getattr(document.export, output_format)(tmp_path / ("proxy." + output_format))
    assert list(document.items) == []  # converted file to file: the items were closed unread
    document = im.stream_tmx(source, mode=mode)
    document.items = iter(document.items)
    (export_tmx if output_format == "tmx" else export_xliff)(document, tmp_path / ("ordinary." + output_format))
    proxy, ordinary = (tmp_path / (road + "." + output_format) for road in ("proxy", "ordinary"))
    assert proxy.read_bytes() == ordinary.read_bytes()


def test_the_streaming_documents_export_proxy_takes_the_native_road(tmp_path):
    # A memory of one target locale: the one file element the native road writes.
    bilingual = "\n".join(line for line in UNITS["inline codes"].splitlines() if "fr-FR" not in line)
    source = memory(tmp_path, "notes and props", UNITS["notes and props"] + bilingual)
    document = im.stream_tmx(source)
    document.export.xliff(tmp_path / "proxy.xlf")
    assert list(document.items) == []  # converted file to file: the items were closed unread
    export_xliff(im.stream_tmx(source), tmp_path / "ordinary.xlf")
    assert (tmp_path / "proxy.xlf").read_bytes() == (tmp_path / "ordinary.xlf").read_bytes()


def exported(write):
    try:
        write()
    except Exception as error:  # the comparison is of the error itself
        return type(error), str(error)
    return "written"


@pytest.mark.parametrize("tags", [
    dict(include_tags=True),
    dict(include_tags=True, tag_syntax=TagSyntax.HTML, unsupported_tags=UnsupportedTagPolicy.PLACEHOLDER),
    # The ordinary writer refuses a code HTML cannot carry: so must the proxy.
    dict(include_tags=True, tag_syntax=TagSyntax.HTML),
    dict(include_tags=True, mode=TmxParseMode.TEXT),
], ids=["native", "html", "html refused", "text mode"])
@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
@pytest.mark.parametrize("input_format", ["tmx", "xliff"])
def test_the_export_proxy_of_a_stream_read_with_tags_writes_the_ordinary_writers_bytes(
        input_format, output_format, tags, tmp_path):
    if input_format == "tmx":
        source = memory(tmp_path, "tagged", UNITS["inline codes"] + UNITS["notes and props"])
        read = im.stream_tmx
    else:
        source = tmp_path / "tagged.xlf"
        source.write_text(XLIFF["notes states and codes"], encoding="utf-8")
        read = im.stream_xliff
        if "mode" in tags:
            pytest.skip("XLIFF is read in one mode")
    exporter = export_tmx if output_format == "tmx" else export_xliff
    proxy, ordinary = tmp_path / ("proxy." + output_format), tmp_path / ("ordinary." + output_format)
    document = read(str(source), **tags)
    proxied = exported(lambda: getattr(document.export, output_format)(proxy))
    document = read(str(source), **tags)
    document.items = iter(document.items)  # no native road for the writer to take
    assert proxied == exported(lambda: exporter(document, ordinary))
    if proxied == "written":
        assert proxy.read_bytes() == ordinary.read_bytes()
    else:
        assert not proxy.exists()


def test_hostile_xml_fails_with_the_readers_error_and_leaves_no_target(tmp_path):
    from hostile_xml import HEAD, laughs

    source = tmp_path / "hostile.tmx"
    source.write_text(HEAD + "<!DOCTYPE tmx [" + laughs() + ']><tmx version="1.4"><header srclang="en"/>'
                      '<body><tu tuid="a"><tuv xml:lang="en"><seg>&h;</seg></tuv></tu></body></tmx>')
    for output_format in ("tmx", "xliff"):
        target = tmp_path / ("out." + output_format)
        with pytest.raises(ValueError):
            convert_native_path(str(source), target, "tmx", output_format)
        assert not target.exists()
    assert sorted(os.listdir(tmp_path)) == ["hostile.tmx"]


XLIFF = {
    "notes states and codes": """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="app.po" datatype="po" source-language="en" target-language="de">
    <body>
      <trans-unit id="a" xml:space="preserve"><source>Save  <g id="1">all</g> <x id="2"/></source>
        <target state="needs-review-l10n">Alle <g id="1">speichern</g><x id="2"/></target>
        <note>first</note><note from="dev">second &amp; last</note></trans-unit>
      <trans-unit id="b"><source>Plain</source><target state="final">Schlicht</target></trans-unit>
      <trans-unit id="c"><source>No target</source></trans-unit>
      <trans-unit id="d"><source>x<bx id="3"/>y<ex id="4"/><ph id="5">&lt;br&gt;</ph></source></trans-unit>
      <trans-unit id="(%d file)[0]"><source>%d file</source><target>%d Datei</target></trans-unit>
      <trans-unit id="(%d file)[1]"><source>%d files</source><target>%d Dateien</target></trans-unit>
      <trans-unit id="list [FILE…]"><source>list</source><target>Liste</target></trans-unit>
    </body>
  </file>
</xliff>
""",
    "two files two languages": """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="a" datatype="plaintext" source-language="en" target-language="de"><body>
    <trans-unit id="k"><source>Key</source><target state="translated">Schlüssel</target></trans-unit>
  </body></file>
  <file original="b" datatype="html" source-language="en" target-language="fr"><body>
    <trans-unit id="k"><source>Key</source><target state="new">Clé</target></trans-unit>
    <trans-unit id="only-fr"><source>Only</source><target>Seul</target></trans-unit>
  </body></file>
</xliff>
""",
    # A complex unit reaches the unit builder as a copy of its tree: namespaces declared above
    # it, CDATA (a prefixed file and a plural group are left to the ordinary road).
    "namespaces above the unit, CDATA and a plural group": """<?xml version="1.0" encoding="UTF-8"?>
<x:xliff version="1.2" xmlns:x="urn:oasis:names:tc:xliff:document:1.2" xmlns:m="urn:example:m">
  <x:file original="a.po" datatype="po" source-language="en" target-language="de" xmlns:k="urn:example:k">
    <x:body>
      <x:trans-unit id="p" k:flag="1"><x:source>A <![CDATA[<raw> & ]]>b</x:source>
        <x:target>A <![CDATA[<roh>]]> b</x:target><x:note>n</x:note></x:trans-unit>
      <x:trans-unit id="q"><x:source>C <m:b>bold</m:b></x:source><x:target>C</x:target></x:trans-unit>
      <x:group restype="x-gettext-plurals"><x:context-group name="c"><x:context context-type="x-po-msgctxt">m</x:context></x:context-group>
        <x:note>plural</x:note>
        <x:trans-unit id="r[0]"><x:source>%d file</x:source><x:target>%d Datei</x:target></x:trans-unit>
        <x:trans-unit id="r[1]"><x:source>%d files</x:source><x:target>%d Dateien</x:target></x:trans-unit>
      </x:group>
    </x:body>
  </x:file>
</x:xliff>
""",
    "CDATA, codes and notes, a namespace declared for nothing": """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2" xmlns:m="urn:example:m">
  <file original="a.po" datatype="po" source-language="en" target-language="de"><body>
    <trans-unit id="p"><source>A <![CDATA[<raw> & ]]>b</source><target>A <![CDATA[<roh>]]> b</target><note>n</note></trans-unit>
    <trans-unit id="q"><source>C <g id="1">bold</g></source><target>C</target></trans-unit>
  </body></file>
</xliff>
""",
    "default namespace declared on the file": """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2"><file xmlns="urn:oasis:names:tc:xliff:document:1.2" original="a" source-language="en"
    target-language="de"><body>
  <trans-unit id="u" xml:space="preserve"><source>Hi <g id="1" ctype="bold">you</g></source>
    <target state="translated">Hallo <g id="1" ctype="bold">du</g></target><note from="a">x</note></trans-unit>
</body></file></xliff>
""",
    "version 2": """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="de">
  <file id="f1"><unit id="u1"><notes><note>n</note></notes>
    <segment id="s1" state="translated"><source>Hello <pc id="1">world</pc></source>
      <target>Hallo <pc id="1">Welt</pc></target></segment>
    <segment id="s2"><source>Bye</source></segment></unit></file>
</xliff>
""",
    "version 2: segments, notes, codes across segments": """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="fr">
  <file id="f1"><unit id="u1"><notes><note>n1</note><note category="c">n2 &amp; more</note></notes>
    <segment id="s1" state="reviewed"><source>Open <sc id="1"/>file</source><target>Ouvrir <sc id="1"/>fichier</target></segment>
    <ignorable><source> </source></ignorable>
    <segment id="s2"><source>now<ec startRef="1"/> <ph id="2"/></source><target>maintenant<ec startRef="1"/></target></segment></unit>
  <unit id="u2"><segment><source>A<ph id="1"/></source></segment></unit>
  <unit id="u3"><segment state="final"><source>plain</source><target>simple</target></segment></unit></file>
</xliff>
""",
    "a gettext plural group in the default namespace": """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="app.po" datatype="po" source-language="en" target-language="de"><body>
    <trans-unit id="before"><source>Before <x id="1"/></source><target>Vorher <x id="1"/></target></trans-unit>
    <group restype="x-gettext-plurals"><note>plural note</note>
      <trans-unit id="r[0]"><source>%d file</source><target state="translated">%d Datei</target></trans-unit>
      <trans-unit id="r[1]"><source>%d files</source><target state="translated">%d Dateien</target></trans-unit>
    </group>
    <trans-unit id="after"><source>After</source><note>n</note></trans-unit>
  </body></file>
</xliff>
""",
}


# Files naming several target languages, none of them selected: written as XLIFF one file
# element per target locale, each unit with its entry of that locale only.
SEVERAL_TARGETS = {
    "three files, a language twice, codes and notes": """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="a" datatype="po" source-language="en" target-language="fr"><body>
    <trans-unit id="a" xml:space="preserve"><source>Save  <g id="1">all</g> <x id="2"/></source>
      <target state="needs-review-l10n">Tout <g id="1">sauver</g><x id="2"/></target>
      <note>first</note><note from="dev">second &amp; last</note></trans-unit>
    <trans-unit id="b"><source>Plain</source></trans-unit>
  </body></file>
  <file original="b" datatype="html" source-language="en" target-language="de"><body>
    <trans-unit id="a"><source>Save <g id="1">all</g></source><target state="final">Alle <g id="1">speichern</g></target></trans-unit>
    <trans-unit id="c"><source>x<bx id="3"/>y<ex id="4"/><ph id="5">&lt;br&gt;</ph></source>
      <target>x<bx id="3"/>y<ex id="4"/><ph id="5">&lt;br&gt;</ph></target></trans-unit>
  </body></file>
  <file original="c" datatype="plaintext" source-language="en" target-language="fr"><body>
    <trans-unit id="d"><source>Again</source><target state="translated">Encore</target></trans-unit>
  </body></file>
</xliff>
""",
    "a file without a target language among two with one": """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="a" source-language="en" target-language="de"><body>
    <trans-unit id="k"><source>Key</source><target state="translated">Schlüssel</target></trans-unit>
  </body></file>
  <file original="n" source-language="en"><body>
    <trans-unit id="loose"><source>Loose</source><target>Lose</target></trans-unit>
  </body></file>
  <file original="b" source-language="en" target-language="it"><body>
    <trans-unit id="k"><source>Key</source><target state="new">Chiave</target><note>n</note></trans-unit>
  </body></file>
</xliff>
""",
}
XLIFF.update(SEVERAL_TARGETS)


def _large_unit(n):
    """One unit of a file far longer than the parser's blocks: one in five with codes and a
    note, one in three hundred with a source longer than a block."""
    text = ("long %d " % n) * 12000 if n % 300 == 7 else "Save document %d before closing" % n
    if n % 5 == 0:
        return ('<trans-unit id="u%d"><source>%s <g id="1" ctype="bold">now</g><x id="2"/></source>'
                '<target state="translated">Jetzt <g id="1" ctype="bold">%d</g><x id="2"/></target>'
                '<note>note %d</note></trans-unit>\n' % (n, text, n, n))
    return '<trans-unit id="u%d"><source>%s</source><target>Ziel %d</target></trans-unit>\n' % (n, text, n)


# Large enough that the reader parses ahead of the units it makes.
XLIFF["many parser blocks"] = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="big" source-language="en" target-language="de"><body>\n%s</body></file></xliff>\n'
    % "".join(_large_unit(n) for n in range(3000)))


@pytest.mark.parametrize("name", sorted(SEVERAL_TARGETS) + ["two files two languages"])
def test_xliff_of_several_target_languages_converts_to_xliff_natively(name, tmp_path):
    source = tmp_path / "in.xlf"
    source.write_text(XLIFF[name], encoding="utf-8")
    native, ordinary = tmp_path / "native.xlf", tmp_path / "ordinary.xlf"
    count = convert_native_path(str(source), native, "xliff", "xliff")
    export_xliff(im.stream_xliff(str(source)), ordinary)
    assert count is not None, "the native road declined"
    assert native.read_bytes() == ordinary.read_bytes()
    assert native.read_bytes().count(b"<file ") > 1
    accepted(native)


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
@pytest.mark.parametrize("name", sorted(XLIFF))
def test_xliff_sources_convert_natively_byte_for_byte(name, output_format, tmp_path):
    source = tmp_path / "in.xlf"
    source.write_text(XLIFF[name], encoding="utf-8")
    native = tmp_path / ("native." + output_format)
    ordinary = tmp_path / ("ordinary." + output_format)
    count = convert_native_path(str(source), native, "xliff", output_format)
    (export_tmx if output_format == "tmx" else export_xliff)(im.stream_xliff(str(source)), ordinary)
    if count is None:
        assert not native.exists()
        pytest.skip("declined: " + name)
    assert native.read_bytes() == ordinary.read_bytes()
    accepted(native)


@pytest.mark.parametrize("body", [
    '<!DOCTYPE xliff [<!ENTITY e "x">]><xliff version="1.2"><file source-language="en" target-language="de">'
    '<body><trans-unit id="a"><source>&e;</source></trans-unit></body></file></xliff>',
    '<xliff version="1.2"><file source-language="en" target-language="de"><body>'
    '<trans-unit id="a"><source>a</source></trans-unit><trans-unit id="b"><source>cut',
    '<xliff version="1.2"><file source-language="en" target-language="de"><body>'
    '<trans-unit id="a"><source>a</source></trans-unit></body></file></xliff><after/>',
    XLIFF["many parser blocks"][:-300],
    XLIFF["many parser blocks"] + "<after/>",
], ids=["entity", "cut short", "content after the root", "cut short far in", "content after a large root"])
def test_a_refused_xliff_file_fails_with_the_readers_error_and_leaves_no_target(body, tmp_path):
    source = tmp_path / "bad.xlf"
    source.write_text(body, encoding="utf-8")
    target = tmp_path / "out.tmx"
    with pytest.raises(Exception) as ordinary:
        export_tmx(im.stream_xliff(str(source)), tmp_path / "ordinary.tmx")
    with pytest.raises(type(ordinary.value)) as proxied:
        im.stream_xliff(str(source)).export.tmx(target)
    assert str(proxied.value) == str(ordinary.value)
    assert sorted(os.listdir(tmp_path)) == ["bad.xlf"]


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
def test_real_xliff_files_convert_natively(real_memories, output_format, tmp_path):
    converted = 0
    for memory_path in real_memories:
        source = tmp_path / "real.xlf"
        export_xliff(im.stream_tmx(memory_path), source)
        native = tmp_path / ("native." + output_format)
        ordinary = tmp_path / ("ordinary." + output_format)
        count = convert_native_path(str(source), native, "xliff", output_format)
        (export_tmx if output_format == "tmx" else export_xliff)(im.stream_xliff(str(source)), ordinary)
        if count is None:
            continue
        converted += 1
        assert native.read_bytes() == ordinary.read_bytes(), memory_path
    assert converted >= 3


def test_round_trip_through_the_native_roads_keeps_the_units(tmp_path):
    source = memory(tmp_path, "round trip", UNITS["notes and props"] + UNITS["several targets and no tuid"])
    # A memory of several target locales converts natively for the target language asked for.
    languages = dict(source_language="en-US", target_language="de-DE")
    assert convert_native_path(source, tmp_path / "mid.xlf", "tmx", "xliff", **languages) is not None
    assert convert_native_path(str(tmp_path / "mid.xlf"), tmp_path / "back.tmx", "xliff", "tmx") is not None
    accepted(tmp_path / "back.tmx")
    before = im.import_tmx(source, *languages.values(), progress=False).data
    after = im.import_tmx(str(tmp_path / "back.tmx"), *languages.values(), progress=False).data
    assert list(after) == list(before)
    assert [(u.source, u.target) for u in after.values()] == [(u.source, u.target) for u in before.values()]


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
@pytest.mark.parametrize("input_format", ["tmx", "xliff"])
def test_notes_beginning_or_ending_outside_ascii_convert_natively(input_format, output_format, tmp_path):
    if input_format == "tmx":
        source = memory(tmp_path, "notes", UNITS["notes in other scripts"])
        stream = im.stream_tmx
    else:
        source = str(tmp_path / "notes.xlf")
        (tmp_path / "notes.xlf").write_text(XLIFF_NOTES, encoding="utf-8")
        stream = im.stream_xliff
    native = tmp_path / ("native." + output_format)
    ordinary = tmp_path / ("ordinary." + output_format)
    count = convert_native_path(source, native, input_format, output_format)
    document = stream(source)
    document.items = iter(document.items)
    (export_tmx if output_format == "tmx" else export_xliff)(document, ordinary)
    assert count == len(NOTES), "the native road declined"
    assert native.read_bytes() == ordinary.read_bytes()
    # The notes as read back: stripped of what str.strip() strips, no more.
    read = im.import_tmx if output_format == "tmx" else im.import_xliff
    kept = [c.context for unit in read(str(native), progress=False).data.values() for c in unit.comments]
    assert kept == [note.strip() for note in NOTES]
