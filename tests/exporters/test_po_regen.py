"""PO regeneration through its public entry points, checked by gettext's msgfmt, by polib and by
varnu's own reader, on the machine's installed catalogues (msgunfmt at test time) and on small
catalogues written here."""

import asyncio
import dataclasses
import gettext
import os
import re
import subprocess
import threading

import polib
import pytest

import varnu.stream
from varnu import _native
from varnu.exporters import regen
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.exporters.regen import regen_po, regen_po_async
from varnu.importers import import_po

from po_tools import fields, gettext_checked
from real_files import po_text, sample_mo_files

HEADER = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
    '"Plural-Forms: nplurals=3; plural=(n==1 ? 0 : n==2 ? 1 : 2);\\n"\n'
)


def mark(text):
    """A changed translation that keeps what msgfmt -c compares with the msgid: the leading and
    trailing line feeds and every format directive."""
    if not text.strip("\n"):
        return text
    lead, core, trail = re.fullmatch(r"(\n*)(.*?)(\n*)", text, re.S).groups()
    return lead + "\u00bb" + core + " \u00ab\t\"" + trail


def retranslated(document):
    """The document with every translation it holds changed by `mark`."""
    data = {
        unit_id: dataclasses.replace(unit, target=mark(unit.target)) if unit.target else unit
        for unit_id, unit in document.data.items()
    }
    return dataclasses.replace(document, data=data)


def document(units, target_locale="de"):
    return BaseStructure(
        data={unit_id: Data(source=unit_id, target=text) for unit_id, text in units.items()},
        source_locale="en",
        target_locale=target_locale,
    )


def regenerated(tmp_path, original, doc, **options):
    source = tmp_path / "in.po"
    source.write_bytes(original.encode() if isinstance(original, str) else original)
    out = tmp_path / "out.po"
    regen_po(doc, source, out, **options)
    return out.read_bytes().decode()


def annotated(catalogue):
    """A real catalogue given what compiled catalogues lose: comments, references, flags and
    previous strings on some entries, and obsolete entries at the end."""
    blocks = catalogue.split("\n\n")
    out = [blocks[0]]
    for number, block in enumerate(blocks[1:], 1):
        notes = ""
        if number % 3 == 0:
            notes += f"# translator note {number}\n#. extracted {number}\n#: src/f{number}.c:{number} lib/g.c\n"
        if number % 5 == 0:
            notes += f'#, fuzzy\n#| msgid "earlier {number}"\n'
        out.append(notes + block)
    out[-1] = out[-1].rstrip("\n")
    out.append('#~ msgid "gone"\n#~ msgstr "weg"\n\n#~ msgctxt "old"\n#~ msgid "away"\n#~ msgstr "fort"\n')
    return "\n\n".join(out)


# Catalogues with something in them (some installed ones hold no message at all).
CATALOGUES = [mo for mo in sample_mo_files(24) if os.path.getsize(mo) > 4096][:12]


@pytest.mark.parametrize("mo", CATALOGUES)
def test_installed_catalogue_takes_every_new_translation_and_keeps_everything_else(tmp_path, mo):
    source = tmp_path / "in.po"
    source.write_text(annotated(po_text(mo).decode()), encoding="utf-8")
    original = polib.pofile(str(source))
    locale = original.metadata.get("Language") or mo.split("/")[-3]
    read = import_po(str(source), "en", locale, progress=False)

    unchanged = tmp_path / "same.po"
    regen_po(read, source, unchanged)
    assert unchanged.read_bytes() == source.read_bytes()

    changed = retranslated(read)
    out = tmp_path / "out.po"
    regen_po(changed, source, out)
    written = gettext_checked(out)
    assert len(written) == len(original)
    assert [e.msgid for e in written.obsolete_entries()] == ["gone", "away"]
    for before, after in zip(original, written):
        assert fields(after)[:3] == fields(before)[:3]
        assert fields(after)[5:] == fields(before)[5:]
        new = (lambda text: text) if before.obsolete else mark
        assert after.msgstr == new(before.msgstr)
        assert after.msgstr_plural == {i: new(text) for i, text in before.msgstr_plural.items()}
    assert written.metadata == original.metadata
    again = import_po(str(out), "en", locale, progress=False)
    assert {k: u.target for k, u in again.data.items()} == {k: u.target for k, u in changed.data.items()}

    # The same catalogue with CRLF line ends behind a byte-order mark: the untouched lines keep
    # both, the replaced ones end in LF, and the entries read as above.
    crlf = tmp_path / "crlf.po"
    crlf.write_bytes(b"\xef\xbb\xbf" + source.read_bytes().replace(b"\n", b"\r\n"))
    out_crlf = tmp_path / "out-crlf.po"
    regen_po(retranslated(import_po(str(crlf), "en", locale, progress=False)), crlf, out_crlf)
    lines = out_crlf.read_bytes().split(b"\n")
    assert lines[0].startswith(b"\xef\xbb\xbf")
    assert all(line.endswith(b"\r") or line.startswith(b"msgstr") for line in lines[:-1])
    assert [fields(e) for e in polib.pofile(str(out_crlf))] == [fields(e) for e in written]


def test_crlf_and_byte_order_mark_survive_on_untouched_lines(tmp_path):
    body = HEADER + '\nmsgid "a"\nmsgstr "x"\n\nmsgid "b"\nmsgstr ""\n"y"\n'
    original = "\ufeff" + body.replace("\n", "\r\n")
    out = regenerated(tmp_path, original, document({"a": None, "b": "Y"}))
    assert out == original.replace('msgstr ""\r\n"y"\r\n', 'msgstr "Y"\n')
    crlf = tmp_path / "crlf.po"
    crlf.write_text(out[1:], encoding="utf-8", newline="")
    gettext_checked(crlf)
    # The reader strips the mark as well, so the first entry is still found behind it.
    first = regenerated(tmp_path, '\ufeffmsgid "a"\r\nmsgstr "x"\r\n', document({"a": "A"}))
    assert first == '\ufeffmsgid "a"\r\nmsgstr "A"\n'


def test_control_characters_are_written_with_gettexts_escapes(tmp_path):
    text = "bell\a back\b tab\t nl\n vt\v ff\f cr\r one\x01 esc\x1b del\x7f quote\" slash\\ \u00e9"
    out = regenerated(tmp_path, HEADER + '\nmsgid "a"\nmsgstr ""\n', document({"a": text}))
    assert out.endswith(
        'msgstr "bell\\a back\\b tab\\t nl\\n vt\\v ff\\f cr\\r one\\001 esc\\033 del\x7f '
        'quote\\" slash\\\\ \u00e9"\n'
    )
    check = tmp_path / "check.po"
    check.write_text(out, encoding="utf-8")
    gettext_checked(check)
    # What gettext compiles is the text itself, byte for byte; so is what varnu reads back.
    compiled = tmp_path / "check.mo"
    subprocess.run(["msgfmt", "-o", str(compiled), str(check)], check=True)
    with open(compiled, "rb") as stream:
        assert gettext.GNUTranslations(stream).gettext("a") == text
    assert import_po(str(check), "en", "de", progress=False).data["a"].target == text


def test_directives_in_every_form_gettext_reads_are_replaced_in_place(tmp_path):
    original = (
        HEADER + '\nmsgid "a"\n  msgstr "x"\n\nmsgid "b"\nmsgstr\t"y"\n"z"\n\n'
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] "p0"\nmsgstr[01] "p1"\n  msgstr[2]\t"p2"\n'
    )
    units = {"a": "A", "b": "B", "f": "F0", "f[1]": "F1", "f[2]": "F2"}
    out = regenerated(tmp_path, original, document(units))
    assert out == (
        HEADER + '\nmsgid "a"\n  msgstr "A"\n\nmsgid "b"\nmsgstr "B"\n\n'
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] "F0"\nmsgstr[1] "F1"\n  msgstr[2] "F2"\n'
    )
    (tmp_path / "check.po").write_text(out, encoding="utf-8")
    checked = gettext_checked(tmp_path / "check.po")
    assert [e.msgstr or e.msgstr_plural for e in checked] == ["A", "B", {0: "F0", 1: "F1", 2: "F2"}]


def test_entries_the_reader_keys_by_number_or_suffix_get_their_translations(tmp_path):
    # A context, a repeated msgid (gettext allows it under another context) and a msgid XML
    # cannot carry: the reader gives these "po-N" and "#2" ids.
    original = (
        HEADER + '\nmsgid "open"\nmsgstr "auf"\n\nmsgctxt "menu"\nmsgid "open"\nmsgstr "öffnen"\n\n'
        'msgctxt "door"\nmsgid "open"\nmsgstr "offen"\n\nmsgid "bell\\a"\nmsgstr "x"\n\n'
        'msgctxt "n"\nmsgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n'
        'msgstr[2] "Dateien"\n'
    )
    source = tmp_path / "in.po"
    source.write_text(original, encoding="utf-8")
    read = import_po(str(source), "en", "de", progress=False)
    assert any(unit_id.startswith("po-") for unit_id in read.data)
    changed = retranslated(read)
    out = tmp_path / "out.po"
    regen_po(changed, source, out)
    written = gettext_checked(out)
    assert [(e.msgctxt, e.msgstr or e.msgstr_plural) for e in written] == [
        (None, mark("auf")),
        ("menu", mark("öffnen")),
        ("door", mark("offen")),
        (None, mark("x")),
        ("n", {0: mark("Datei"), 1: mark("Dateien"), 2: mark("Dateien")}),
    ]


def test_a_streaming_document_read_from_the_catalogue_fills_it_in_any_order(tmp_path):
    original = HEADER + "".join(f'\nmsgctxt "c{i}"\nmsgid "m"\nmsgstr "t{i}"\n' for i in range(50))
    source = tmp_path / "in.po"
    source.write_text(original, encoding="utf-8")
    streamed = varnu.stream.po(str(source), "en", "de")
    assert isinstance(streamed, StreamingStructure)
    items = [(k, dataclasses.replace(u, target=u.target.upper())) for k, u in streamed.items]
    out = tmp_path / "out.po"
    # In the file's order, and reversed with one unit the file lacks in between: the units
    # walked over stay findable.
    for order in (items, items[25:][::-1] + [("stray", Data(source="s", target="S"))] + items[:25]):
        regen_po(dataclasses.replace(streamed, items=iter(order)), source, out)
        assert [e.msgstr for e in gettext_checked(out)] == [f"T{i}" for i in range(50)]


@pytest.mark.parametrize(
    "units, target_locale, expected",
    [
        ({"a": ""}, None, 'msgstr ""\n'),  # the empty text is a translation
        ({"a": None}, None, 'msgstr "x"\n"y"\n'),  # no target keeps the original
        ({"b": "B"}, None, 'msgstr "x"\n"y"\n'),  # no unit keeps the original
        ({"a": "A"}, "fr", 'msgstr "A"\n'),  # the unit's own target, asked for the document's locale
    ],
)
def test_what_the_document_holds_decides_the_line(tmp_path, units, target_locale, expected):
    original = '#, fuzzy\nmsgid "a"\nmsgstr "x"\n"y"\n#| trailing\n'
    doc = document(units, target_locale=target_locale)
    out = regenerated(tmp_path, original, doc)
    assert out == '#, fuzzy\nmsgid "a"\n' + expected + "#| trailing\n"


def test_string_literals_outside_gettexts_form_are_read_by_the_literal_evaluator(tmp_path):
    out = regenerated(tmp_path, "msgid 'single'\nmsgstr ''\n", document({"single": "S"}))
    assert out == "msgid 'single'\nmsgstr \"S\"\n"
    with pytest.raises(SyntaxError):
        regenerated(tmp_path, 'msgid "open\nmsgstr ""\n', document({}))


def test_failures_leave_the_output_path_as_it_was(tmp_path):
    out = tmp_path / "out.po"
    out.write_text("before", encoding="utf-8")
    doc = document({"a": "A"})
    source = tmp_path / "in.po"
    with pytest.raises(FileNotFoundError):
        regen_po(doc, tmp_path / "missing.po", out)
    source.write_bytes(b'msgid "a"\nmsgstr "\xff"\n')
    with pytest.raises(UnicodeDecodeError, match="line 2"):
        regen_po(doc, source, out)
    source.write_text("#" + "x" * 67108863 + "\n#\n", encoding="utf-8")
    with pytest.raises(ValueError, match="^PO entry exceeds its regeneration size limit$"):
        regen_po(doc, source, out)
    # The limit the module names is the one the engine enforces.
    assert regen._MAX_PO_BLOCK_CHARACTERS == _native.PO_REGEN_MAX_BLOCK_CHARACTERS == 67108864
    assert out.read_text(encoding="utf-8") == "before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po", "out.po"]


def test_argument_types_are_checked_before_any_work(tmp_path):
    missing = tmp_path / "missing.po"
    doc = document({})
    with pytest.raises(TypeError, match="^union\\[varnu.data.structure.BaseStructure, "):
        regen_po({}, missing, tmp_path / "out.po")
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        regen_po(doc, missing, tmp_path / "out.po", target_locale=1)
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        regen_po(doc, missing, tmp_path / "out.po", resolve_placeholders=1)
    with pytest.raises(TypeError):
        regen_po_async(doc, missing, tmp_path / "out.po", resolve_placeholders=0)


def test_async_twin_writes_and_a_cancelled_run_commits_nothing(tmp_path):
    original = HEADER + "".join(f'\nmsgid "m{i}"\nmsgstr "t{i}"\n' for i in range(60000))
    source = tmp_path / "in.po"
    source.write_text(original, encoding="utf-8")
    doc = document({f"m{i}": f"T{i}" for i in range(60000)})
    out = tmp_path / "out.po"
    asyncio.run(regen_po_async(doc, source, out))
    assert out.read_text(encoding="utf-8").count('msgstr "T') == 60000

    cancelled = tmp_path / "cancelled.po"

    async def cancel_soon():
        task = asyncio.ensure_future(regen_po_async(doc, source, cancelled))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_soon())
    assert not cancelled.exists()
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_entry_points_publish_their_signature():
    import inspect

    for function in (regen_po, regen_po_async):
        assert function.__doc__.startswith(
            function.__name__ + "(document, original_filepath, output_path, *, target_locale=None, "
            "resolve_placeholders=True)\n--\n\n"
        )
        assert list(inspect.signature(function).parameters) == [
            "document", "original_filepath", "output_path", "target_locale", "resolve_placeholders"
        ]
    assert inspect.iscoroutinefunction(regen_po_async)
    assert not inspect.iscoroutinefunction(regen_po)


def test_an_error_of_the_document_crosses_the_native_pass_unchanged(tmp_path):
    class Broken(Exception):
        pass

    def items():
        yield "a", Data(source="a", target="A")
        raise Broken("the unit sequence failed")

    source = tmp_path / "in.po"
    source.write_text('msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr ""\n', encoding="utf-8")
    out = tmp_path / "out.po"
    streamed = StreamingStructure(source_locale="en", target_locale="de", items=items())
    with pytest.raises(Broken, match="the unit sequence failed"):
        regen_po(streamed, source, out)
    assert not out.exists()


def test_the_original_can_be_regenerated_in_place(tmp_path):
    source = tmp_path / "in.po"
    source.write_text('msgid "a"\nmsgstr "x"\n', encoding="utf-8")
    regen_po(document({"a": "A"}), source, source)
    assert source.read_text(encoding="utf-8") == 'msgid "a"\nmsgstr "A"\n'


def test_placeholder_units_regenerate_alike_with_and_without_resolution(tmp_path):
    # An entry with placeholders beside one without; the writer takes only the target texts, so
    # the units are written as they are, whichever projection is asked for.
    original = (HEADER + '\n#, c-format\nmsgid "Saved %s of %d"\nmsgstr "alt"\n\n'
                'msgid "Plain"\nmsgstr "alt"\n')
    source = tmp_path / "in.po"
    source.write_text(original, encoding="utf-8")
    read = import_po(str(source), "en", "de", progress=False)
    assert any(unit.tags is not None for unit in read.data.values())
    # A unit no deep copy could take (a lock in its extensions) is still written.
    data = {
        key: dataclasses.replace(unit, target="%d von %s" if "%" in unit.source else "Schlicht",
                                 extensions={**unit.extensions, "held": threading.Lock()})
        for key, unit in read.data.items()
    }
    changed = dataclasses.replace(read, data=data)
    outputs = [regenerated(tmp_path, original, changed, resolve_placeholders=resolve)
               for resolve in (True, False)]
    assert outputs[0] == outputs[1]
    assert 'msgid "Saved %s of %d"\nmsgstr "%d von %s"\n' in outputs[0]
    assert 'msgid "Plain"\nmsgstr "Schlicht"\n' in outputs[0]


@pytest.mark.parametrize("charset", ["CHARSET", "ASCII", "ISO-8859-1"])
def test_a_header_of_another_charset_is_told_utf8_when_the_output_needs_it(tmp_path, charset):
    def original(charset, split=False):
        content_type = (
            '"Content-Type: text/plain; "\n"charset=%s\\n"\n' if split else '"Content-Type: text/plain; charset=%s\\n"\n'
        ) % charset
        return (
            '# Translation template\nmsgid ""\nmsgstr ""\n"Project-Id-Version: demo\\n"\n' + content_type
            + '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\nmsgid "Green"\nmsgstr ""\n\nmsgid "Blue"\nmsgstr ""\n'
        )

    def checked(out):
        path = tmp_path / "check.po"
        path.write_text(out, encoding="utf-8")
        return {e.msgid: e.msgstr for e in gettext_checked(path)}

    out = regenerated(tmp_path, original(charset), document({"Green": "Grün", "Blue": "Blau"}))
    assert out == original("UTF-8").replace('msgstr ""\n\nmsgid "Blue"\nmsgstr ""', 'msgstr "Grün"\n\nmsgid "Blue"\nmsgstr "Blau"')
    assert checked(out) == {"Green": "Grün", "Blue": "Blau"}
    # A charset name split over two lines: the header's text is written again on one line.
    out = regenerated(tmp_path, original(charset, split=True), document({"Green": "Grün"}))
    assert checked(out)["Green"] == "Grün"
    assert "charset=UTF-8" in out and charset not in out
    # ASCII translations, and no translation at all, keep the header as it was.
    for units in ({"Green": "Gruen"}, {}):
        out = regenerated(tmp_path, original(charset), document(units))
        green = 'msgid "Green"\nmsgstr "Gruen"' if units else 'msgid "Green"\nmsgstr ""'
        assert out == original(charset).replace('msgid "Green"\nmsgstr ""', green)


def test_an_entry_with_an_empty_plural_msgid_takes_its_translation_as_its_first_form(tmp_path):
    original = HEADER.replace("nplurals=3; plural=(n==1 ? 0 : n==2 ? 1 : 2)", "nplurals=2; plural=(n != 1)") + (
        '\nmsgid "file"\nmsgid_plural ""\nmsgstr[0] ""\nmsgstr[1] ""\n\n'
        'msgid "dir"\nmsgid_plural ""\nmsgstr[1] ""\n'
    )
    out = regenerated(tmp_path, original, document({"file": "Datei", "dir": "Ordner"}))
    assert out == original.replace('msgstr[0] ""', 'msgstr[0] "Datei"').replace(
        'msgid_plural ""\nmsgstr[1] ""', 'msgid_plural ""\nmsgstr[0] "Ordner"\nmsgstr[1] ""')
    (tmp_path / "check.po").write_text(out, encoding="utf-8")
    assert [dict(e.msgstr_plural) for e in gettext_checked(tmp_path / "check.po")] == [
        {0: "Datei", 1: ""}, {0: "Ordner", 1: ""}]


def test_entries_without_a_blank_line_between_them_each_take_their_translation(tmp_path):
    original = (
        HEADER + '\nmsgid "a"\nmsgstr ""\n# note\n#, fuzzy\nmsgctxt "c"\nmsgid "b"\nmsgstr ""\n'
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n#~ msgid "old"\n#~ msgstr "alt"\n'
    )
    source = tmp_path / "in.po"
    source.write_text(original, encoding="utf-8")
    read = import_po(str(source), "en", "de", progress=False)
    assert [(unit.source, unit.target) for unit in read.data.values()] == [
        ("a", None), ("b", None), ("f", None), ("fs", None), ("fs", None)]
    for unit in read.data.values():
        unit.target = unit.source.upper()
    out = tmp_path / "out.po"
    regen_po(read, source, out)
    assert out.read_text(encoding="utf-8") == (
        HEADER + '\nmsgid "a"\nmsgstr "A"\n# note\n#, fuzzy\nmsgctxt "c"\nmsgid "b"\nmsgstr "B"\n'
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] "F"\nmsgstr[1] "FS"\nmsgstr[2] "FS"\n#~ msgid "old"\n#~ msgstr "alt"\n'
    )
    assert [(e.msgctxt, e.msgid, e.msgstr or dict(e.msgstr_plural)) for e in gettext_checked(out) if not e.obsolete] == [
        (None, "a", "A"), ("c", "b", "B"), (None, "f", {0: "F", 1: "FS", 2: "FS"})]


@pytest.mark.parametrize("char", ["\ud800", "\udfff"])
@pytest.mark.parametrize("road", ["whole", "streaming"])
def test_a_lone_surrogate_in_a_translation_is_refused_naming_the_unit(tmp_path, char, road):
    source = tmp_path / "in.po"
    source.write_text(HEADER + '\nmsgid "Open"\nmsgstr ""\n\nmsgid "Quit"\nmsgstr ""\n', encoding="utf-8")
    units = {"Open": "Offen", "Quit": "Ende" + char}
    doc = document(units)
    if road == "streaming":
        doc = StreamingStructure(source_locale="en", target_locale="de", items=iter(doc.data.items()))
    out = tmp_path / "out.po"
    out.write_text("before")
    with pytest.raises(ValueError, match="^PO unit 'Quit' holds U\\+%04X, a character PO cannot carry$" % ord(char)):
        regen_po(doc, source, out)
    assert out.read_text() == "before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po", "out.po"]


WHOLE_ORIGINAL = HEADER + (
    '\nmsgid "plain"\nmsgstr "old"\n'
    '\nmsgctxt "menu"\nmsgid "plain"\nmsgstr "old in menu"\n'
    '\nmsgid "file"\nmsgid_plural "files"\nmsgstr[0] "f0"\nmsgstr[1] "f1"\nmsgstr[2] "f2"\n'
    '\nmsgid "other"\nmsgstr "old other"\n'
    '\nmsgid "absent"\nmsgstr "kept"\n'
)


def per_locale(text, locale="de-DE"):
    from varnu.data.structure import TargetData, TranslationStatus

    return {locale: TargetData(text, TranslationStatus.UNKNOWN)}


@pytest.mark.parametrize("target_locale, units", [
    ("de", {"plain": Data("plain", target="neu"), "po-1": Data("plain", target="neu im Menü"),
            "file": Data("file", target="Datei"), "file[1]": Data("files", target="Dateien"),
            "other": Data("other", target=None)}),
    # Per-locale targets under the document's own spelling of the locale asked for.
    ("de-DE", {"plain": Data("plain", targets=per_locale("neu")), "other": Data("other", targets=per_locale("x", "fr"))}),
    ("de-DE", {"plain": Data("plain", target="own", targets=per_locale("per locale"))}),
])
@pytest.mark.parametrize("asked", [None, "de_DE"])
def test_a_whole_document_regenerates_as_the_same_units_streamed(tmp_path, target_locale, units, asked):
    source = tmp_path / "in.po"
    source.write_text(WHOLE_ORIGINAL, encoding="utf-8")
    read_ids = set(import_po(str(source), "en", "de").data)
    assert set(units) <= read_ids
    whole = BaseStructure(source_locale="en", target_locale=target_locale, target_locales=("de-DE",), data=dict(units))
    streamed = StreamingStructure(source_locale="en", target_locale=target_locale, target_locales=("de-DE",),
                                  items=iter(list(units.items())))
    outs = []
    for name, doc in (("whole", whole), ("streamed", streamed)):
        out = tmp_path / f"{name}.po"
        regen_po(doc, source, out, target_locale=asked)
        outs.append(out.read_text(encoding="utf-8"))
    assert outs[0] == outs[1]
    if asked is None:
        # The document's own locale: the first entry takes its unit's text.
        assert 'msgid "plain"\nmsgstr "old"' not in outs[0]
    assert '"kept"' in outs[0]


@pytest.mark.parametrize("unit, message", [
    (None, "Data object expected; got None"),
    ("text", "Data object expected; got str"),
    (Data("plain", targets={"de": "not a target"}), None),
])
def test_a_whole_documents_wrong_unit_is_refused_as_a_streamed_one_is(tmp_path, unit, message):
    source = tmp_path / "in.po"
    source.write_text(WHOLE_ORIGINAL, encoding="utf-8")
    out = tmp_path / "out.po"
    errors = []
    for doc in (BaseStructure(source_locale="en", target_locale="de", data={"plain": unit}),
                StreamingStructure(source_locale="en", target_locale="de", items=iter([("plain", unit)]))):
        with pytest.raises(TypeError) as raised:
            regen_po(doc, source, out)
        errors.append(str(raised.value))
    assert errors[0] == errors[1]
    if message is not None:
        assert message in errors[0]
    assert not out.exists()


def test_a_whole_documents_units_are_looked_up_without_the_python_lookup(tmp_path, monkeypatch):
    """Entries whose ids are their msgids find their units in the document's dict natively; an
    entry whose id is not its msgid still has its unit checked against it by the Python lookup."""
    from varnu.exporters._regen_units import _UnitProvider

    asked = []
    lookup = _UnitProvider._lookup

    def counted(self, unit_id, *rest):
        asked.append(unit_id)
        return lookup(self, unit_id, *rest)

    monkeypatch.setattr(_UnitProvider, "_lookup", counted)
    source = tmp_path / "in.po"
    source.write_text(WHOLE_ORIGINAL, encoding="utf-8")
    out = tmp_path / "out.po"
    regen_po(document({"plain": "neu", "other": "anders", "po-1": "im Menü"}), source, out)
    assert asked == ["po-1"]
    text = out.read_text(encoding="utf-8")
    assert 'msgid "plain"\nmsgstr "neu"' in text and 'msgstr "anders"' in text and 'msgstr "kept"' in text
