"""Regeneration finds each translation under the original's own spelling of its locale, and
writes a translation only into the entry its unit was read from."""

import logging

import openpyxl
import pytest

import varnu.parse
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.exporters.regen import regen_csv, regen_po, regen_tmx, regen_xliff, regen_xlsx
from varnu.exporters.xliff import export_xliff

from po_tools import gettext_checked

XLIFF_12 = "urn:oasis:names:tc:xliff:document:1.2"

PO_HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def xlsx(path, rows):
    book = openpyxl.Workbook()
    for row in rows:
        book.active.append(row)
    book.save(path)
    return path


def xlsx_text(path):
    return "\n".join(",".join(str(c) for c in row) for row in openpyxl.load_workbook(path).active.values)


# ---- locale spellings --------------------------------------------------------------------------

TMX_PT = """<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence" adminlang="en"
 o-tmf="x" creationtool="x" creationtoolversion="1"/><body>
<tu tuid="open"><tuv xml:lang="en"><seg>Open</seg></tuv><tuv xml:lang="pt_BR"><seg>velho</seg></tuv></tu>
</body></tmx>"""

XLIFF_PT = f"""<xliff version="1.2" xmlns="{XLIFF_12}"><file original="a" source-language="en"
 target-language="pt_BR" datatype="plaintext"><body>
<trans-unit id="open"><source>Open</source><target>velho</target></trans-unit></body></file></xliff>"""

PO_PT = PO_HEADER + '"Language: pt_BR\\n"\n\nmsgid "Open"\nmsgstr "velho"\n'


def pt_document(target_locale, target_locales=()):
    return BaseStructure(source_locale="en", target_locale=target_locale, target_locales=target_locales,
                         data={"open": Data("Open", targets={"pt-BR": TargetData("Abrir")}),
                               "Open": Data("Open", targets={"pt-BR": TargetData("Abrir")})})


@pytest.mark.parametrize("regen, name, original, options", [
    (regen_tmx, "in.tmx", TMX_PT, {}),
    (regen_tmx, "in.tmx", TMX_PT, {"target_locale": "PT-br"}),
    (regen_xliff, "in.xlf", XLIFF_PT, {}),
    (regen_po, "in.po", PO_PT, {"target_locale": "pt_BR"}),
    (regen_csv, "in.csv", "id,en,pt_BR\nopen,Open,velho\n", {"target_locale": "pt_BR"}),
    (regen_xlsx, "in.xlsx", [("id", "en", "pt_BR"), ("open", "Open", "velho")], {"target_locale": "pt_BR"}),
])
@pytest.mark.parametrize("document", [
    pytest.param(pt_document(None, ("pt-BR",)), id="listed locale"),
    pytest.param(pt_document("pt-BR", ("pt-BR",)), id="document locale"),
])
def test_a_locale_spelled_another_way_is_the_same_locale(tmp_path, regen, name, original, options, document):
    source = xlsx(tmp_path / name, original) if name.endswith("xlsx") else write(tmp_path / name, original)
    out = tmp_path / ("out." + name.split(".")[1])
    regen(document, source, out, **options)
    text = xlsx_text(out) if name.endswith("xlsx") else out.read_text(encoding="utf-8")
    assert "Abrir" in text and "velho" not in text


# ---- PO entries keyed by position ------------------------------------------------------------

MONTHS = ("Jan", "Mar", "Apr", "Aug")


def months(*names, translated=False):
    entries = "".join(
        f'\nmsgctxt "month"\nmsgid "{name}"\nmsgstr "{name.upper() if translated else ""}"\n' for name in names
    )
    return PO_HEADER + entries + '\nmsgid "plain"\nmsgstr ""\n'


def translated_months(tmp_path, *names):
    document = varnu.parse.po(str(write(tmp_path / "read.po", months(*names))), "en", "de", progress=False)
    for unit in document.data.values():
        unit.target = unit.source.upper()
    return document


def test_an_entry_keeps_its_translation_when_its_position_names_another_unit(tmp_path, caplog):
    """The catalogue gained "Mar" since the document was read: the ids given by position now
    name the neighbours' units, whose translations stay out; a warning says how many."""
    document = translated_months(tmp_path, "Jan", "Apr", "Aug")
    original = write(tmp_path / "in.po", months(*MONTHS))
    out = tmp_path / "out.po"
    with caplog.at_level(logging.WARNING, logger="varnu"):
        regen_po(document, original, out)
    got = {(e.msgctxt, e.msgid): e.msgstr for e in gettext_checked(out)}
    assert got == {("month", "Jan"): "JAN", ("month", "Mar"): "", ("month", "Apr"): "", ("month", "Aug"): "",
                   (None, "plain"): "PLAIN"}
    (record,) = caplog.records
    assert "kept 2 entries" in record.getMessage()


def test_po_round_trip_through_xliff_keeps_positional_entries(tmp_path, caplog):
    """Units read back from an XLIFF export carry no context: their msgid is what is checked."""
    names = ("Jan", "Apr", "Aug")
    original = write(tmp_path / "in.po", months(*names))
    exported = tmp_path / "cat.xlf"
    export_xliff(varnu.parse.po(str(original), "en", "de", progress=False), exported)
    document = varnu.parse.xliff(str(exported), progress=False)
    for unit in document.data.values():
        unit.target = unit.source.upper()
    out = tmp_path / "out.po"
    with caplog.at_level(logging.WARNING, logger="varnu"):
        regen_po(document, original, out)
    got = {(e.msgctxt, e.msgid): e.msgstr for e in gettext_checked(out)}
    assert got == {**{("month", n): n.upper() for n in names}, (None, "plain"): "PLAIN"}
    assert not caplog.records


@pytest.mark.parametrize("regen, name, original", [
    (regen_tmx, "in.tmx", TMX_PT),
    (regen_xliff, "in.xlf", XLIFF_PT),
    (regen_po, "in.po", PO_PT),
    (regen_csv, "in.csv", "id,en,pt_BR\nopen,Open,velho\n"),
    (regen_xlsx, "in.xlsx", [("id", "en", "pt_BR"), ("open", "Open", "velho")]),
])
@pytest.mark.parametrize("document", [
    pytest.param(lambda units: BaseStructure(source_locale="en", target_locale="pt-BR", data=dict(units)), id="whole"),
    pytest.param(lambda units: StreamingStructure(source_locale="en", target_locale="pt-BR", items=iter(units)),
                 id="streaming"),
])
def test_an_original_that_matches_no_unit_is_warned_of(tmp_path, caplog, regen, name, original, document):
    """The wrong original given by mistake: a copy of it comes out, and one warning says that no
    unit of the document matched; the right original gives no warning."""
    source = xlsx(tmp_path / name, original) if name.endswith("xlsx") else write(tmp_path / name, original)
    out = tmp_path / ("out." + name.split(".")[1])
    with caplog.at_level(logging.WARNING, logger="varnu"):
        regen(document([("close", Data("Close", target="Fechar"))]), source, out)
    (record,) = caplog.records
    assert "no unit of the document matched any entry" in record.getMessage()
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="varnu"):
        regen(document([("open", Data("Open", target="Abrir")), ("Open", Data("Open", target="Abrir"))]), source, out)
    assert not caplog.records
