"""A catalogue read and written again: the writer reads the extensions and comments the reader
left in its own form as they stand, and writes what it writes of the same units made in full."""

import pytest

import varnu.parse
import varnu.write

from tests.deferred_reads import holds_deferred

HEADER = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
)

ENTRIES = {
    "plain": 'msgid "Open"\nmsgstr "Öffnen"\n',
    "context": 'msgctxt "menu"\nmsgid "Open"\nmsgstr "Öffnen"\n',
    "empty context": 'msgctxt ""\nmsgid "Open"\nmsgstr "Öffnen"\n',
    "references and flags": '#: src/a.c:1 src/b.c:22\n#, c-format, no-wrap\nmsgid "%d files"\nmsgstr "%d Dateien"\n',
    "fuzzy with previous": '#, fuzzy\n#| msgctxt "old"\n#| msgid "Opn"\nmsgid "Open"\nmsgstr "Öffnen"\n',
    "untranslated": 'msgid "Close"\nmsgstr ""\n',
    "comments": '# translator note\n#. extracted note\n#: main.c:3\nmsgid "Save"\nmsgstr "Speichern"\n',
    "context and comments": '#. one\n#. two\nmsgctxt "file"\nmsgid "Save"\nmsgstr "Speichern"\n',
    "multiline": 'msgid ""\n"first line\\n"\n"second"\nmsgstr ""\n"erste\\n"\n"zweite"\n',
    "escapes": 'msgid "tab\\there \\"quoted\\" back\\\\slash"\nmsgstr "Tab\\tda"\n',
    "beside a plural": (
        'msgid "one file"\nmsgid_plural "%d files"\nmsgstr[0] "eine Datei"\nmsgstr[1] "%d Dateien"\n\n'
        '#: x.c:9\nmsgid "Quit"\nmsgstr "Beenden"\n'
    ),
}


def _read(path, text, **options):
    path.write_text(HEADER + text, encoding="utf-8")
    return varnu.parse.po(str(path), **options)


def _read_in_full(document):
    for unit in document.data.values():
        unit.extensions
        unit.tags
        for comment in unit.comments:
            comment.extensions


# Entries whose texts hold placeholders: the reader keeps their tags packed.
PLACEHOLDER_ENTRIES = {
    "source and target": '#, c-format\nmsgid "%d files in %s"\nmsgstr "%d Dateien in %s"\n',
    "source only": 'msgid "Open {name}"\nmsgstr "Öffnen"\n',
    "target only": 'msgid "Name"\nmsgstr "Name {count}"\n',
    "untranslated": 'msgid "Save {0} as {1}"\nmsgstr ""\n',
    "context and comments": '# note\n#. extracted\n#: a.c:1\nmsgctxt "menu"\nmsgid "Open %s"\nmsgstr "%s öffnen"\n',
    "repeated codes": 'msgid "{0} and {0} and %s"\nmsgstr "{0} und {0} und %s"\n',
    "beside a plain entry": 'msgid "Quit"\nmsgstr "Beenden"\n\nmsgid "Quit {app}"\nmsgstr "{app} beenden"\n',
}


def _tags_waiting(unit):
    """Whether the unit's tags are still in the reader's packed form: every other field a read
    may leave waiting is made first."""
    unit.extensions
    unit.comments
    unit.targets
    unit.meta
    return holds_deferred(unit)


def _written_as_made(tmp_path, text, waits):
    """The catalogue ``text`` read and written by the PO writer, whose write leaves every unit
    that ``waits`` as it was and writes what it writes of the same units made in full: the
    document, the one made in full and the ids of the units that wait."""
    document = _read(tmp_path / "in.po", text)
    waiting = [unit_id for unit_id, unit in document.data.items() if waits(unit)]
    assert waiting
    varnu.write.po(document, tmp_path / "packed.po")
    assert [unit_id for unit_id in waiting if not waits(document.data[unit_id])] == []
    made = _read(tmp_path / "again.po", text)
    _read_in_full(made)
    assert not any(holds_deferred(unit) for unit in made.data.values())
    varnu.write.po(made, tmp_path / "made.po")
    assert (tmp_path / "packed.po").read_bytes() == (tmp_path / "made.po").read_bytes()
    return document, made, waiting


@pytest.mark.parametrize("text", PLACEHOLDER_ENTRIES.values(), ids=PLACEHOLDER_ENTRIES.keys())
def test_placeholder_tags_stay_packed_through_a_write_and_read_as_if_made(tmp_path, text):
    document, made, waiting = _written_as_made(tmp_path, text, _tags_waiting)
    for unit_id in waiting:
        tags = document.data[unit_id].tags
        assert tags is not None and tags == made.data[unit_id].tags
        assert tags.source_parts or tags.target_parts


WRITERS = {"po": varnu.write.po, "tmx": varnu.write.tmx, "xliff": varnu.write.xliff}


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS.keys())
def test_units_with_packed_tags_write_what_they_hold_now(tmp_path, write):
    text = "\n".join(PLACEHOLDER_ENTRIES.values())
    packed = _read(tmp_path / "in.po", text, source_locale="en")
    made = _read(tmp_path / "again.po", text, source_locale="en")
    _read_in_full(made)
    for document in (packed, made):
        for unit in document.data.values():
            if unit.source.startswith("Open"):
                unit.target = "Geändert %s"
    assert any(_tags_waiting(unit) for unit in packed.data.values())
    write(packed, tmp_path / "packed.out")
    write(made, tmp_path / "made.out")
    written = (tmp_path / "packed.out").read_bytes()
    assert written == (tmp_path / "made.out").read_bytes()
    assert "Geändert %s".encode() in written and "öffnen".encode() not in written


@pytest.mark.parametrize("text", ENTRIES.values(), ids=ENTRIES.keys())
def test_a_read_catalogue_is_written_from_the_readers_own_form(tmp_path, text):
    # The reader leaves the singular units' fields in its own form.
    _written_as_made(tmp_path, text, holds_deferred)


def test_a_changed_field_is_written_as_changed(tmp_path):
    document = _read(tmp_path / "in.po", ENTRIES["references and flags"] + "\n" + ENTRIES["comments"])
    units = list(document.data.values())
    units[0].extensions["flags"] = "python-format"
    units[1].comments[:] = [c for c in units[1].comments if c.context != "translator note"]
    varnu.write.po(document, tmp_path / "out.po")
    written = (tmp_path / "out.po").read_text(encoding="utf-8")
    assert "#, python-format\n" in written and "c-format" not in written
    assert "extracted note" in written and "translator note" not in written


# (entry, [(unit id, whether the id is the unit's source str itself)]): an entry known by its
# msgid holds one str for both.
IDS = {
    "plain": ('msgid "Open"\nmsgstr "Öffnen"\n', [("Open", True)]),
    "placeholders": ('#, c-format\nmsgid "%d files"\nmsgstr "%d Dateien"\n', [("%d files", True)]),
    "context": ('msgctxt "menu"\nmsgid "Open"\nmsgstr "Öffnen"\n', [("po-0", False)]),
    "plural": ('msgid "one file"\nmsgid_plural "%d files"\nmsgstr[0] "eine Datei"\nmsgstr[1] "%d Dateien"\n',
               [("one file", True), ("one file[1]", False)]),
    "repeated msgid": ('msgid "Open"\nmsgstr "A"\n\nmsgid "Open"\nmsgstr "B"\n', [("Open", True), ("Open#2", False)]),
}


@pytest.mark.parametrize("text, expected", IDS.values(), ids=IDS.keys())
def test_a_unit_known_by_its_msgid_shares_its_str(tmp_path, text, expected):
    document = _read(tmp_path / "in.po", text)
    assert [(unit_id, unit_id is unit.source) for unit_id, unit in document.data.items()] == expected


def _entry_blocks(path):
    """The entries of a written catalogue, header left out, each as the text written for it."""
    return path.read_text(encoding="utf-8").split("\n\n")[1:]


# Entries of each kind of field, singular and plural, read packed and made in full.
FIELD_ENTRIES = {
    **ENTRIES,
    "obsolete": '#~ msgid "Gone"\n#~ msgstr "Weg"\n',
    "plural with context": (
        '#. counted\nmsgctxt "list"\nmsgid "one row"\nmsgid_plural "%d rows"\nmsgstr[0] "eine Zeile"\n'
        'msgstr[1] "%d Zeilen"\n'
    ),
    "untranslated plural": 'msgid "one page"\nmsgid_plural "%d pages"\nmsgstr[0] ""\nmsgstr[1] ""\n',
}


@pytest.mark.parametrize("in_full", [False, True], ids=["packed", "in full"])
@pytest.mark.parametrize("first", FIELD_ENTRIES.values(), ids=FIELD_ENTRIES.keys())
def test_each_entry_is_written_as_alone_after_any_other(tmp_path, first, in_full):
    # The writer reads each unit into buffers it keeps from one unit to the next: nothing of a
    # unit is left for the one after it.
    alone = {}
    for name, text in FIELD_ENTRIES.items():
        document = _read(tmp_path / "alone.po", text)
        if in_full:
            _read_in_full(document)
        varnu.write.po(document, tmp_path / "alone.out")
        alone[name] = _entry_blocks(tmp_path / "alone.out")
    for name, second in FIELD_ENTRIES.items():
        if any(line in first.splitlines() for line in second.splitlines() if "msgid " in line):
            continue  # the same msgid twice: the second is told apart, by design
        document = _read(tmp_path / "pair.po", first + "\n" + second)
        if in_full:
            _read_in_full(document)
        varnu.write.po(document, tmp_path / "pair.out")
        blocks = _entry_blocks(tmp_path / "pair.out")
        assert blocks[len(blocks) - len(alone[name]):] == alone[name], name
