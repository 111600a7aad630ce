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


def _read(path, text):
    path.write_text(HEADER + text, encoding="utf-8")
    return varnu.parse.po(str(path))


def _read_in_full(document):
    for unit in document.data.values():
        unit.extensions
        for comment in unit.comments:
            comment.extensions


@pytest.mark.parametrize("text", ENTRIES.values(), ids=ENTRIES.keys())
def test_a_read_catalogue_is_written_from_the_readers_own_form(tmp_path, text):
    document = _read(tmp_path / "in.po", text)
    deferred = [unit_id for unit_id, unit in document.data.items() if holds_deferred(unit)]
    assert deferred  # the reader leaves the singular units' fields in its own form
    varnu.write.po(document, tmp_path / "packed.po")
    assert [unit_id for unit_id in deferred if not holds_deferred(document.data[unit_id])] == []
    made = _read(tmp_path / "again.po", text)
    _read_in_full(made)
    assert not any(holds_deferred(unit) for unit in made.data.values())
    varnu.write.po(made, tmp_path / "made.po")
    assert (tmp_path / "packed.po").read_bytes() == (tmp_path / "made.po").read_bytes()


def test_a_changed_field_is_written_as_changed(tmp_path):
    document = _read(tmp_path / "in.po", ENTRIES["references and flags"] + "\n" + ENTRIES["comments"])
    units = list(document.data.values())
    units[0].extensions["flags"] = "python-format"
    units[1].comments[:] = [c for c in units[1].comments if c.context != "translator note"]
    varnu.write.po(document, tmp_path / "out.po")
    written = (tmp_path / "out.po").read_text(encoding="utf-8")
    assert "#, python-format\n" in written and "c-format" not in written
    assert "extracted note" in written and "translator note" not in written
