"""The native conversion of PO files into TMX and XLIFF (convert_interchange through
convert_native_path): byte for byte what the ordinary road writes (stream_po, then the TMX or
XLIFF exporter), in every reading mode, with and without locales given, on constructed
catalogues and on the machine's catalogues made at test time; the same error where the ordinary
road fails; a decline, leaving nothing behind, only for a text XML cannot carry."""

import os

import pytest

import varnu.importers as im
from real_files import po_text, sample_mo_files
from varnu.exporters.tmx import export_tmx
from varnu.exporters.xliff import export_xliff
from varnu.parsers.interchange import convert_native_path

HEADER = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
)

CATALOGUES = {
    "plain": HEADER + 'msgid "Open"\nmsgstr "Öffnen"\n\nmsgid "Close"\nmsgstr ""\n',
    "fields": HEADER + (
        '# translator note\n#. extracted note\n#: src/a.c:1 src/b.c:22\n#, fuzzy, c-format\n'
        '#| msgctxt "old"\n#| msgid "Opn %s"\nmsgctxt "menu"\nmsgid "Open %s"\nmsgstr "Öffnen %s"\n\n'
        'msgctxt ""\nmsgid "Open %s"\nmsgstr "Auf %s"\n\n'
        '#. one\n#. two\nmsgid "Save"\nmsgstr "Speichern"\n'
    ),
    "plurals": HEADER + (
        '#, c-format\nmsgid "one file"\nmsgid_plural "%d files"\nmsgstr[0] "eine Datei"\nmsgstr[1] "%d Dateien"\n\n'
        'msgctxt "c"\nmsgid "a"\nmsgid_plural "as"\nmsgstr[0] ""\nmsgstr[1] ""\n\n'
        'msgid "gap"\nmsgid_plural "gaps"\nmsgstr[1] "Lücken"\nmsgstr[0] "Lücke"\nmsgstr[3] "x"\n'
    ),
    "placeholders and markup": HEADER + (
        'msgid "Hello {name}, {0} and %1$s"\nmsgstr "Hallo {name}, {0} und %1$s"\n\n'
        'msgid "<b>bold</b> & <br/> ${var}"\nmsgstr "<b>fett</b> & <br/> ${var}"\n\n'
        'msgid "{count} of {count} at %(n)d"\nmsgstr "{count} von {count}"\n'
    ),
    "repeated ids, multiline and escapes": HEADER + (
        'msgid "same"\nmsgstr "eins"\n\nmsgctxt "x"\nmsgid "same"\nmsgstr "zwei"\n\n'
        'msgid ""\n"first line\\n"\n"second"\nmsgstr ""\n"erste\\n"\n"zweite"\n\n'
        'msgid "tab\\there \\"quoted\\" back\\\\slash"\nmsgstr "Tab\\tda"\n'
    ),
    "obsolete entries": HEADER + 'msgid "kept"\nmsgstr "behalten"\n\n#~ msgid "gone"\n#~ msgstr "weg"\n',
    "no header": 'msgid "Open"\nmsgstr "Öffnen"\n',
    "a header without a language": (
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\nmsgid "Open"\nmsgstr "Auf"\n'
    ),
    "no entry": HEADER,
}
MODES = ["auto", "gettext", "source", "target_as_source", "msgid_as_id"]
LANGUAGES = {
    "source given": {"source_language": "en"},
    "both given": {"source_language": "en", "target_language": "fr"},
    "another source": {"source_language": "en-GB", "target_language": "de"},
}


def ordinary(source, target, output_format, mode="auto", source_language=None, target_language=None):
    """What streaming the catalogue and exporting it writes; the units written."""
    document = im.stream_po(source, source_language or "", target_language, mode=mode)
    items = iter(document.items)
    counted = []
    document.items = (counted.append(item) or item for item in items)  # no native road to take
    (export_tmx if output_format == "tmx" else export_xliff)(document, target)
    return len(counted)


def outcome(call):
    try:
        return "written", call()
    except Exception as error:  # the roads must fail alike
        return "failed", (type(error), str(error))


def assert_roads_agree(source, tmp_path, output_format, mode="auto", **languages):
    native = tmp_path / ("native." + output_format)
    plain = tmp_path / ("ordinary." + output_format)
    for path in (native, plain):
        if path.exists():
            path.unlink()
    got = outcome(lambda: convert_native_path(source, native, "po", output_format, mode=mode, **languages))
    expected = outcome(lambda: ordinary(source, plain, output_format, mode, **languages))
    assert got[1] is not None, "the native road declined"
    assert got == expected
    if got[0] == "written":
        assert native.read_bytes() == plain.read_bytes()
    else:
        assert not native.exists()
    assert [p for p in os.listdir(tmp_path) if p.startswith(".")] == []


def catalogue(tmp_path, name, text):
    path = tmp_path / (name.replace(" ", "_").replace(",", "") + ".po")
    path.write_text(text, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
@pytest.mark.parametrize("languages", LANGUAGES.values(), ids=LANGUAGES.keys())
@pytest.mark.parametrize("name", CATALOGUES)
def test_native_bytes_equal_the_ordinary_road(name, languages, output_format, tmp_path):
    assert_roads_agree(catalogue(tmp_path, name, CATALOGUES[name]), tmp_path, output_format, **languages)


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
@pytest.mark.parametrize("mode", MODES)
def test_every_reading_mode_converts_natively(mode, output_format, tmp_path):
    text = CATALOGUES["fields"] + "\n" + CATALOGUES["plurals"][len(HEADER):]
    assert_roads_agree(catalogue(tmp_path, "modes", text), tmp_path, output_format, mode=mode, source_language="en")


def test_a_template_is_read_as_sources(tmp_path):
    path = tmp_path / "messages.pot"
    path.write_text(CATALOGUES["fields"], encoding="utf-8")
    for output_format in ("tmx", "xliff"):
        assert_roads_agree(str(path), tmp_path, output_format, source_language="en")


FAILING = {
    "not UTF-8": b'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=ISO-8859-1\\n"\n\nmsgid "\xe9"\nmsgstr ""\n',
    "unterminated": HEADER.encode() + b'msgid "a\n',
}


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
@pytest.mark.parametrize("name", FAILING)
def test_a_file_the_reader_refuses_fails_alike(name, output_format, tmp_path):
    path = tmp_path / "bad.po"
    path.write_bytes(FAILING[name])
    assert_roads_agree(str(path), tmp_path, output_format, source_language="en")


DECLINED = {
    "a control character in a translation": HEADER + 'msgid "a"\nmsgstr "b\\001"\n',
    "a control character in a comment": HEADER + '# note \x01\nmsgid "a"\nmsgstr "b"\n',
    "a control character in a source": HEADER + 'msgid "ok"\nmsgstr "gut"\n\nmsgid "a\\002"\nmsgstr "b"\n',
}


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
@pytest.mark.parametrize("name", DECLINED)
def test_a_text_xml_cannot_carry_declines_and_leaves_nothing(name, output_format, tmp_path):
    source = catalogue(tmp_path, name, DECLINED[name])
    target = tmp_path / "out" / ("x." + output_format)
    assert convert_native_path(source, target, "po", output_format, source_language="en", mode="auto") is None
    assert not target.exists() and os.listdir(target.parent) == []
    with pytest.raises(ValueError, match="XML 1.0 cannot carry"):
        ordinary(source, tmp_path / ("ordinary." + output_format), output_format, source_language="en")


def test_tmx_of_a_catalogue_without_a_source_locale_declines(tmp_path):
    source = catalogue(tmp_path, "plain", CATALOGUES["plain"])
    assert convert_native_path(source, tmp_path / "x.tmx", "po", "tmx", mode="auto") is None
    with pytest.raises(ValueError, match="source locale"):
        ordinary(source, tmp_path / "ordinary.tmx", "tmx")
    assert_roads_agree(source, tmp_path, "xliff")


def test_installed_catalogues_convert_natively_byte_for_byte(tmp_path):
    catalogues = sample_mo_files(24)
    if not catalogues:
        pytest.skip("no gettext catalogue installed")
    for index, mo in enumerate(catalogues):
        source = tmp_path / ("%d.po" % index)
        source.write_bytes(po_text(mo))
        locale = os.path.basename(os.path.dirname(os.path.dirname(mo))).replace("_", "-")
        for output_format in ("tmx", "xliff"):
            for languages in ({"source_language": "en"}, {"source_language": "en", "target_language": locale}):
                assert_roads_agree(str(source), tmp_path, output_format, **languages)


def test_the_streaming_documents_export_proxy_takes_the_native_road(tmp_path, monkeypatch):
    from varnu.parsers.interchange import NativeInterchangeItems

    source = catalogue(tmp_path, "fields", CATALOGUES["fields"])
    for output_format in ("tmx", "xliff"):
        document = im.stream_po(source, "en")
        with monkeypatch.context() as patched:
            patched.setattr(NativeInterchangeItems, "__next__", lambda items: pytest.fail("an item was read"))
            getattr(document.export, output_format)(tmp_path / ("proxy." + output_format))
        assert list(document.items) == []  # converted file to file: the items were closed unread
        ordinary(source, tmp_path / ("ordinary." + output_format), output_format, source_language="en")
        proxy, plain = (tmp_path / (road + "." + output_format) for road in ("proxy", "ordinary"))
        assert proxy.read_bytes() == plain.read_bytes()
