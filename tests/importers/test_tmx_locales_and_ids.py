"""What a TMX read says about the memory's target locales, and the ids it makes for units without
one: a streamed memory claims no target locale the file does not select, the whole roads name
every locale they read, and a made-up id never takes the place of a unit's own."""

import pytest

import varnu.export
import varnu.importers as im
import varnu.parse
import varnu.stream
from varnu.parsers.tmx.extraction import TmxExtractor

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US"{tgtlang} '
        'creationtool="t" o-tmf="x" adminlang="en" datatype="plaintext" segtype="sentence" '
        'creationtoolversion="1"/><body>')


def memory(tmp_path, units, tgtlang=None, name="memory.tmx"):
    path = tmp_path / name
    path.write_text(HEAD.format(tgtlang=f' tgtlang="{tgtlang}"' if tgtlang else "") + units + "</body></tmx>",
                    encoding="utf-8")
    return str(path)


def tu(tuid, source, locale, text, note=False):
    attribute = f' tuid="{tuid}"' if tuid is not None else ""
    return (f'<tu{attribute}><tuv xml:lang="en-US"><seg>{source}</seg></tuv>'
            f'<tuv xml:lang="{locale}"><seg>{text}</seg></tuv>' + ("<note>n</note>" if note else "") + "</tu>")


LOCALES = ("de-DE", "fr-FR", "it-IT")


def three_locales(tmp_path, note=False, tgtlang=None):
    units = "".join(tu(f"u{i}", f"S{i}", locale, f"T{i}", note) for i, locale in enumerate(LOCALES))
    return memory(tmp_path, units, tgtlang)


@pytest.mark.parametrize("note", [False, True], ids=["plain units", "units with a note"])
def test_a_memory_of_three_locales_names_no_target_until_the_file_selects_one(tmp_path, note):
    path = three_locales(tmp_path, note)
    for stream in (varnu.stream.tmx(path), im.stream_tmx_parallel(path)):
        assert (stream.target_locale, stream.target_locales) == (None, ())
        assert len(list(stream.items)) == 3
    for whole in (varnu.parse.tmx(path, progress=False), im.import_tmx_parallel(path, progress=False)):
        assert (whole.target_locale, whole.target_locales) == (None, LOCALES)
    extractor = TmxExtractor(path)
    assert len(list(extractor.extract())) == 3
    assert (extractor.target_locale, extractor.target_locales) == (None, LOCALES)
    # A header that names the target selects it.
    selected = varnu.stream.tmx(three_locales(tmp_path, note, tgtlang="de-DE"))
    assert (selected.target_locale, selected.target_locales) == ("de-DE", ("de-DE",))


@pytest.mark.parametrize("kind", ["tmx", "xliff"])
def test_a_streamed_memory_exports_the_text_of_every_locale(tmp_path, kind):
    from lxml import etree

    written = tmp_path / f"out.{kind}"
    getattr(varnu.export, kind)(varnu.stream.tmx(three_locales(tmp_path)), str(written))
    tree = etree.parse(str(written))
    if kind == "tmx":
        texts = {(tuv.get("{http://www.w3.org/XML/1998/namespace}lang"), tuv.findtext("seg"))
                 for tuv in tree.iter("tuv")}
    else:
        ns = {"x": "urn:oasis:names:tc:xliff:document:1.2"}
        texts = {(unit.getparent().getparent().get("target-language"), unit.findtext("x:target", namespaces=ns))
                 for unit in tree.iterfind(".//x:trans-unit", ns) if unit.find("x:target", ns) is not None}
    assert {("de-DE", "T0"), ("fr-FR", "T1"), ("it-IT", "T2")} <= texts
    assert ("de-DE", "T2") not in texts


def test_made_up_ids_never_replace_a_unit_of_the_file(tmp_path):
    # The reader calls a unit without a tuid "auto_" and a count; the file may use such ids.
    path = memory(tmp_path, tu(None, "Generated", "de", "Erzeugt") + tu("auto_0", "Real", "de", "Echt")
                  + tu(None, "Noted", "de", "Notiert", note=True) + tu("auto_1", "Real 2", "de", "Echt 2"))
    expected = {"auto_0": "Real", "auto_0#2": "Generated", "auto_1": "Real 2", "auto_1#2": "Noted"}
    for document in (varnu.parse.tmx(path), varnu.parse.tmx(path, progress=False),
                     im.import_tmx_parallel(path, progress=False)):
        assert {key: unit.source for key, unit in document.data.items()} == expected
    assert [key for key, _ in varnu.stream.tmx(path).items] == ["auto_0", "auto_0", "auto_1", "auto_1"]
