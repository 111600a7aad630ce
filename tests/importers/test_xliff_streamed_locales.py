"""The target locale a streamed XLIFF document names: the one its file elements select, or none
when they declare several, so that what it is exported to keeps each locale's text in its own."""

import pytest
from lxml import etree

import varnu.export
import varnu.parse
import varnu.stream
from whole_roads import assert_roads_agree

XLIFF_NS = {"x": "urn:oasis:names:tc:xliff:document:1.2"}
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def xliff(tmp_path, files, encoding="utf-8", name="doc.xlf"):
    """One file element per (target-language or None, unit id, source, target)."""
    body = "".join(
        f'<file original="f{i}" source-language="en"'
        + (f' target-language="{locale}"' if locale else "")
        + f' datatype="plaintext"><body><trans-unit id="{unit_id}"><source>{source}</source>'
        f"<target>{target}</target></trans-unit></body></file>"
        for i, (locale, unit_id, source, target) in enumerate(files)
    )
    text = (f'<?xml version="1.0" encoding="{encoding}"?>\n'
            f'<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">{body}</xliff>')
    path = tmp_path / name
    path.write_bytes(text.encode(encoding))
    return str(path)


THREE = [("de", "1", "Hello", "Hallo"), ("fr", "2", "Yes", "Oui"), ("it", "3", "Bye", "Ciao")]
EXPECTED = {("de", "Hallo"), ("fr", "Oui"), ("it", "Ciao")}


def _xliff_texts(path):
    return {(unit.getparent().getparent().get("target-language"), unit.findtext("x:target", namespaces=XLIFF_NS))
            for unit in etree.parse(path).iterfind(".//x:trans-unit", XLIFF_NS)
            if unit.find("x:target", XLIFF_NS) is not None}


def _tmx_texts(path):
    return {(tuv.get(XML_LANG), tuv.findtext("seg")) for tuv in etree.parse(path).iter("tuv")
            if tuv.get(XML_LANG) != "en"}


def _po_texts(path):
    import polib

    return {(entry_file.stem, entry.msgstr) for entry_file in sorted(path.glob("*.po"))
            for entry in polib.pofile(str(entry_file)) if entry.msgstr}


@pytest.mark.parametrize("kind, output, texts", [
    ("xliff", "out.xlf", _xliff_texts),
    ("tmx", "out.tmx", _tmx_texts),
    # No single file can hold three locales: one file per locale in the directory.
    ("po", "out", _po_texts),
])
def test_a_streamed_file_of_three_target_languages_exports_each_text_in_its_own_locale(tmp_path, kind, output, texts):
    written = tmp_path / output
    getattr(varnu.export, kind)(varnu.stream.xliff(xliff(tmp_path, THREE)), str(written))
    assert texts(written if kind == "po" else str(written)) == EXPECTED


@pytest.mark.parametrize("files, encoding, selected", [
    (THREE, "utf-8", (None, ("de", "fr", "it"))),
    # Two file elements of one language select it; one that declares none takes it.
    ([("de", "1", "Hello", "Hallo"), ("de", "2", "Yes", "Ja")], "utf-8", ("de", ("de",))),
    ([("de", "1", "Hello", "Hallo"), (None, "2", "Yes", "Ja")], "utf-8", ("de", ("de",))),
    ([("de", "1", "Hello", "Hallo")], "utf-16", ("de", ("de",))),
    ([("de", "1", "Hello", "Hallo"), ("fr", "2", "Yes", "Oui")], "utf-16", (None, ("de", "fr"))),
], ids=["three languages", "one language twice", "one declared, one inherited", "utf-16, one language",
        "utf-16, two languages"])
def test_a_streamed_document_names_the_target_locale_its_file_selects(tmp_path, files, encoding, selected):
    path = xliff(tmp_path, files, encoding)
    stream = varnu.stream.xliff(path)
    assert (stream.target_locale, stream.target_locales) == selected
    assert len(list(stream.items)) == len(files)
    for whole in (varnu.parse.xliff(path), varnu.parse.xliff(path, progress=False)):
        assert whole.target_locales == selected[1]
    assert_roads_agree("xliff", path)
