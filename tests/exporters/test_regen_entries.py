"""Regeneration finds each translation under the original's own spelling of its locale, and
writes a translation only into the entry its unit was read from."""

import logging

import openpyxl
import pytest

import varnu.parse
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.exporters._regen_units import _UnitProvider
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


def pt_document(target_locale, target_locales=(), key="pt-BR"):
    # ``key``: the spelling the units file their targets under.
    return BaseStructure(source_locale="en", target_locale=target_locale, target_locales=target_locales,
                         data={"open": Data("Open", targets={key: TargetData("Abrir")}),
                               "Open": Data("Open", targets={key: TargetData("Abrir")})})


@pytest.mark.parametrize("regen, name, original, options", [
    (regen_tmx, "in.tmx", TMX_PT, {}),
    (regen_tmx, "in.tmx", TMX_PT.replace("pt_BR", "pt_br"), {}),
    (regen_tmx, "in.tmx", TMX_PT, {"target_locale": "PT-br"}),
    (regen_xliff, "in.xlf", XLIFF_PT, {}),
    (regen_xliff, "in.xlf", XLIFF_PT.replace("pt_BR", "pt_br"), {}),
    (regen_po, "in.po", PO_PT, {"target_locale": "pt_BR"}),
    (regen_po, "in.po", PO_PT.replace("pt_BR", "pt_br"), {"target_locale": "pt_br"}),
    (regen_csv, "in.csv", "id,en,pt_BR\nopen,Open,velho\n", {"target_locale": "pt_BR"}),
    (regen_csv, "in.csv", "id,en,pt_br\nopen,Open,velho\n", {}),
    (regen_xlsx, "in.xlsx", [("id", "en", "pt_BR"), ("open", "Open", "velho")], {"target_locale": "pt_BR"}),
    (regen_xlsx, "in.xlsx", [("id", "en", "pt_br"), ("open", "Open", "velho")], {}),
])
@pytest.mark.parametrize("document", [
    pytest.param(pt_document(None, ("pt-BR",)), id="listed locale"),
    pytest.param(pt_document("pt-BR", ("pt-BR",)), id="document locale"),
    pytest.param(pt_document(None, ("pt-BR",), key="pt_BR"), id="units spell the listed locale otherwise"),
    pytest.param(pt_document("pt-BR", ("pt-BR",), key="pt_BR"), id="units spell the document locale otherwise"),
    pytest.param(pt_document("pt-BR", key="PT_br"), id="units spell the unlisted document locale otherwise"),
])
def test_a_locale_spelled_another_way_is_the_same_locale(tmp_path, regen, name, original, options, document):
    source = xlsx(tmp_path / name, original) if name.endswith("xlsx") else write(tmp_path / name, original)
    out = tmp_path / ("out." + name.split(".")[1])
    regen(document, source, out, **options)
    text = xlsx_text(out) if name.endswith("xlsx") else out.read_text(encoding="utf-8")
    assert "Abrir" in text and "velho" not in text


XLIFF_FILE = """<file original="a" source-language="en" target-language="{locale}" datatype="plaintext"><body>
<trans-unit id="1"><source>Click <g id="1">here</g></source><target>{target}</target></trans-unit></body></file>"""


def test_the_codes_of_a_target_filed_under_another_spelling_go_with_its_text(tmp_path):
    def xliff(path, pt, de):
        return write(path, f'<xliff version="1.2" xmlns="{XLIFF_12}">' + XLIFF_FILE.format(locale="pt-BR", target=pt)
                     + XLIFF_FILE.format(locale="de", target=de) + "</xliff>")

    document = varnu.parse.xliff(str(xliff(tmp_path / "read.xlf", 'Clique <g id="1">aqui</g>',
                                           'Klick <g id="1">hier</g>')), progress=False)
    unit = document.data["1"]
    unit.targets["pt_BR"] = unit.targets.pop("pt-BR")
    out = tmp_path / "out.xlf"
    regen_xliff(document, xliff(tmp_path / "in.xlf", "velho", "alt"), out)
    text = out.read_text(encoding="utf-8")
    assert '<target>Clique <g id="1">aqui</g></target>' in text and '<target>Klick <g id="1">hier</g></target>' in text


def read_back(path):
    if path.suffix == ".xlsx":
        return xlsx_text(path)
    return path.read_text(encoding="utf-8")


@pytest.mark.parametrize("kind", ["tmx", "xliff", "po", "csv", "xlsx"])
@pytest.mark.parametrize("key", ["pt_BR", "PT-br"])
def test_a_writer_finds_a_target_filed_under_another_spelling(tmp_path, kind, key):
    """The header names pt-BR; the units file their translations under another spelling of it."""
    document = BaseStructure(source_locale="en", target_locale="pt-BR", target_locales=("pt-BR",),
                             data={"open": Data("Open", targets={key: TargetData("Abrir")})})
    out = tmp_path / ("out." + kind)
    getattr(varnu.parse.write, kind)(document, str(out))
    assert "Abrir" in read_back(out)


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


# ---- entries whose source changed since the document was read --------------------------------

# Each original read, then changed: "b" (which holds codes) and "c" got new source texts.
SOURCE_ORIGINALS = {
    "xlf": (f"""<xliff version="1.2" xmlns="{XLIFF_12}"><file original="a" source-language="en"
 target-language="de" datatype="plaintext"><body>
<trans-unit id="a"><source>Open %s now</source><target>alt a</target></trans-unit>
<trans-unit id="b"><source>Click <g id="1">here</g><x id="2"/>, <bpt id="3">&lt;b&gt;</bpt>please<ept id="3">&lt;/b&gt;</ept></source><target>alt b</target></trans-unit>
<trans-unit id="c" xml:space="preserve"><source>  Close  </source><target>alt c</target></trans-unit>
<trans-unit id="d"><target>alt d</target></trans-unit>
</body></file></xliff>""", [("here</g>", "there</g>"), ("  Close  ", "  Close all  ")]),
    "tmx": ("""<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence" adminlang="en"
 o-tmf="x" creationtool="x" creationtoolversion="1"/><body>
<tu tuid="a"><tuv xml:lang="en"><seg>Open %s now</seg></tuv><tuv xml:lang="de"><seg>alt a</seg></tuv></tu>
<tu tuid="b"><tuv xml:lang="en"><seg>Click <bpt i="1">&lt;b&gt;</bpt>here<ept i="1">&lt;/b&gt;</ept> <ph>&lt;br/&gt;</ph></seg></tuv><tuv xml:lang="de"><seg>alt b</seg></tuv></tu>
<tu tuid="c"><tuv xml:lang="en"><seg> Close </seg></tuv><tuv xml:lang="de"><seg>alt c</seg></tuv></tu>
</body></tmx>""", [(">here<", ">there<"), (" Close ", " Close all ")]),
    "csv": ("id,en,de\na,Open %s now,alt a\nb,Click <b>here</b>,alt b\nc, Close ,alt c\n",
            [("here", "there"), (" Close ", " Close all ")]),
    "xlsx": ([("id", "en", "de"), ("a", "Open %s now", "alt a"), ("b", "Click <b>here</b>", "alt b"),
              ("c", " Close ", "alt c")], [("here", "there"), (" Close ", " Close all ")]),
}

SOURCE_ROADS = {
    "xlf": (lambda path: varnu.parse.xliff(str(path), progress=False), regen_xliff),
    "tmx": (lambda path: varnu.parse.tmx(str(path), progress=False, target_language="de"), regen_tmx),
    "csv": (lambda path: varnu.parse.csv(str(path), "en", "de", progress=False), regen_csv),
    "xlsx": (lambda path: varnu.parse.xlsx(str(path), "en", "de", progress=False), regen_xlsx),
}


def write_original(path, original, changes=()):
    if isinstance(original, list):
        rows = [tuple(cell for cell in row) for row in original]
        for old, new in changes:
            rows = [tuple(cell.replace(old, new) for cell in row) for row in rows]
        return xlsx(path, rows)
    for old, new in changes:
        original = original.replace(old, new)
    return write(path, original)


def translations(document):
    # One translation per unit: its own target or its only per-locale one.
    return {key: unit.target if not unit.targets else next(iter(unit.targets.values())).text
            for key, unit in document.data.items()}


@pytest.mark.parametrize("kind", SOURCE_ORIGINALS)
@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streaming"])
def test_an_entry_whose_source_changed_keeps_its_translation(tmp_path, caplog, kind, streaming):
    """The document read with the default options regenerates its own file in full; once two
    sources changed (one with codes), those two entries keep their old translations, the others
    get theirs, and one warning names how many were kept."""
    original, changes = SOURCE_ORIGINALS[kind]
    read, regen = SOURCE_ROADS[kind]
    document = read(write_original(tmp_path / f"read.{kind}", original))
    for unit in document.data.values():
        for target in unit.targets.values():
            target.text = "neu " + unit.source
        if not unit.targets:
            unit.target = "neu " + unit.source
    if streaming:
        units = list(document.data.items())
        document_of = lambda: StreamingStructure(source_locale=document.source_locale,  # noqa: E731
                                                 target_locale=document.target_locale, items=iter(units))
    else:
        document_of = lambda: document  # noqa: E731
    expected = translations(document)
    for changed, kept in ((False, {}), (True, {"b": "alt b", "c": "alt c"})):
        source = write_original(tmp_path / f"in.{kind}", original, changes if changed else ())
        out = tmp_path / f"out.{kind}"
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="varnu"):
            regen(document_of(), source, out)
        assert translations(read(out)) == {**expected, **kept}
        messages = [record.getMessage() for record in caplog.records]
        assert messages == ([f"{'XLIFF' if kind == 'xlf' else kind.upper()} regeneration of {str(source)!r} "
                             "kept 2 entries as they were: the units under their ids were read from other entries"]
                            if changed else [])


@pytest.mark.parametrize("kind", ["csv", "xlsx"])
def test_a_whole_documents_rows_are_answered_in_the_native_pass(tmp_path, caplog, monkeypatch, kind):
    """A whole document's rows are found, checked against their source cells and given their
    texts in the pass over the table: the Python unit lookup is asked for none of them."""
    original, changes = SOURCE_ORIGINALS[kind]
    read, regen = SOURCE_ROADS[kind]
    document = read(write_original(tmp_path / f"read.{kind}", original))
    for unit in document.data.values():
        unit.target = "neu " + unit.source
    expected = translations(document)

    def asked(provider, unit_id):
        raise AssertionError("the Python lookup was asked for " + unit_id)

    out = tmp_path / f"out.{kind}"
    with monkeypatch.context() as patched, caplog.at_level(logging.WARNING, logger="varnu"):
        patched.setattr(_UnitProvider, "_lookup", asked)
        regen(document, write_original(tmp_path / f"in.{kind}", original, changes), out)
    assert translations(read(out)) == {**expected, "b": "alt b", "c": "alt c"}
    (record,) = caplog.records
    assert "kept 2 entries" in record.getMessage()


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


# ---- TMX units without a tuid ----------------------------------------------------------------

def tmx_unit(tuid, source, text):
    attribute = "" if tuid is None else f' tuid="{tuid}"'
    return f'<tu{attribute}><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="de"><seg>{text}</seg></tuv></tu>'


@pytest.mark.parametrize("units", [
    pytest.param([(None, "Made up"), ("auto_0", "Own")], id="made-up id first"),
    pytest.param([("auto_0", "Own"), (None, "Made up")], id="own id first"),
    pytest.param([(None, "Made up"), ("auto_0", "Own"), ("auto_0#2", "Own 2"), (None, "Second")], id="moved twice"),
    pytest.param([(None, 'Made <ph x="1">&lt;br/&gt;</ph>up'), ("auto_0", "Own")], id="made-up unit with codes"),
])
@pytest.mark.parametrize("progress", [False, None], ids=["native road", "reader road"])
def test_a_unit_whose_made_up_id_a_tuid_also_names_gets_its_translation(tmp_path, caplog, units, progress):
    """The read moves a unit without a tuid whose made-up id another unit carries to a key of its
    own; regeneration finds it there and writes every translation."""
    body = "".join(tmx_unit(tuid, source, "alt") for tuid, source in units)
    original = write(tmp_path / "in.tmx", TMX_PT.split("<body>")[0] + "<body>" + body + "</body></tmx>")
    options = {} if progress is None else {"progress": progress}
    document = varnu.parse.tmx(str(original), target_language="de", **options)
    for unit in document.data.values():
        unit.target = "neu " + unit.source
    out = tmp_path / "out.tmx"
    with caplog.at_level(logging.WARNING, logger="varnu"):
        regen_tmx(document, original, out)
    read = varnu.parse.tmx(str(out), target_language="de", progress=False)
    assert sorted(unit.target for unit in read.data.values()) == sorted(unit.target for unit in document.data.values())
    assert len(read.data) == len(units) and not caplog.records
