"""The PO writer keeps a file's entries in memory up to a byte budget and moves them to a
database on disk past it: the file written is the same on both sides of the budget, and a
catalogue that fits never opens the database."""

import glob
import os
import tempfile

import pytest

import varnu._native as native
from varnu.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Plural,
    PluralCategory,
    StreamingStructure,
    TranslationStatus,
)
from varnu.exporters import po as po_exporter
from varnu.exporters.po import export_po

from po_tools import gettext_checked

# Budgets that move the entries to disk at once, after the first batch, and part-way.
SPILLING_BUDGETS = [0, 1, 4096, 65536]


def plural(source, variant, target, category=None, **extensions):
    category = None if category is None else PluralCategory(category)
    return Data(source=source, target=target, plural=Plural(variant=variant, category=category), extensions=extensions)


def translator(text):
    return Comment(context=text, extensions={"po_comment_kind": "translator"})


def duplicates():
    # The same keys again and again, so that later twins meet earlier ones on either side.
    for n in range(120):
        yield "a%d" % n, Data(source="OK", target="Gut %d" % n)
        yield "e%d" % n, Data(source="", target="leer")
        yield "c%d" % n, Data(source="OK", target="Prima", extensions={"po_msgctxt": "d%d" % (n + 1)})
        yield "d%d" % n, Data(source="OK", target="Klar")
        yield "Old", Data(source="Old", target="Alt3")


def plurals():
    for n in range(80):
        # A group's later forms come after other entries, a plural source only with a later
        # form, explicit indexes, groups named by entry index, and a form without a category.
        yield "n%d[0]" % n, plural("file %d" % n, "", "Datei", "one", flags="no-wrap")
        yield "mid%d" % n, Data(source="middle %d" % n, target="Mitte")
        yield "x%d" % n, plural("thing", "things", "Ding", gettext_index="0", po_entry_index=str(n))
        if n >= 2:
            yield "n%d[1]" % (n - 2), plural("files", "%d files", "%d Dateien", "other", flags="no-wrap")
        yield "y%d" % n, plural("things", "things", "Dinge", gettext_index="1", po_entry_index=str(n))
        yield "z%d[2]" % n, plural("bare %d" % n, "bares", "nackt")
    yield "n78[1]", plural("files", "%d files", "%d Dateien", "other")
    yield "n79[1]", plural("files", "", "%d Dateien", "other")


def contexts():
    for n in range(100):
        yield "menu%d\x04Open" % n, Data(source="ignored", target="Öffnen")
        yield "k%d" % n, Data(source="Tab\t\"q\" \\ %d" % n, target="x\ty", extensions={"po_msgctxt": ""})
        yield "Same%d" % n, Data(source="Same%d" % n, target="Gleich")
        yield "u%d" % n, Data(source="Same%d" % n, target="Auch", extensions={"varnu_unit_id": "Same%d" % n})


def obsolete():
    for n in range(100):
        previous = 'msgctxt "old"\nmsgid "Hel%d"\n"lo"' % n
        yield "gone%d" % n, Data(source="Old %d" % n, target="Alt", extensions={"obsolete": " YES ", "po_previous": previous})
        yield "twin%d" % n, Data(source="Old %d" % n, target="Älter", extensions={"obsolete": "yes"})
        yield "kept%d" % n, Data(source="Kept %d" % n, target="K", extensions={"po_obsolete": "False", "obsolete": "yes"})
        yield "draft%d" % n, Data(source="Draft %d" % n, target="E", status=TranslationStatus.DRAFT,
                                  extensions={"po_previous": 'msgid "D"\nmsgid_plural "Ds"'})


def comments():
    for n in range(100):
        notes = [translator("t%d" % n), Comment(context="e1"), Comment(context="e2\nmore", extensions={"po_comment_kind": "extracted"})]
        yield "g%d" % n, Data(
            source="Hello %d" % n,
            target="Hallo",
            comments=notes[: n % 4],
            extensions={
                "flags": "no-wrap, fuzzy,,range: 0..9" if n % 3 else "",
                "references": "src/a.c:%d, src/b.c, :7, lib/x.c:" % n if n % 2 else "",
            },
        )
        yield "long%d" % n, Data(source="word " * (n % 50), target="Wort " * 40 + str(n))


def header_units():
    header = {"xliff_restype": "x-gettext-domain-header"}
    for n in range(60):
        yield "h%d" % n, Data(source="s%d" % n, target="t%d" % n)
        if n % 20 == 10:
            yield "head%d" % n, Data(source="Project-Id-Version: p%d\nX-N: %d" % (n, n), extensions=dict(header))


TABLES = {
    "duplicates": duplicates,
    "plurals": plurals,
    "contexts": contexts,
    "obsolete": obsolete,
    "comments": comments,
    "header units": header_units,
}


def whole(units, **header):
    header.setdefault("target_locale", "de")
    return BaseStructure(source_locale="en", data=dict(units), **header)


def streamed(units, **header):
    header.setdefault("target_locale", "de")
    return StreamingStructure(source_locale="en", items=iter(list(units)), **header)


def set_budget(monkeypatch, budget):
    # A stream's entries are bounded by the engine's budget, a whole document's by none.
    monkeypatch.setattr(po_exporter, "_SPOOL_MEMORY_BYTES", budget)
    monkeypatch.setattr(po_exporter, "_HELD_DOCUMENT_BUDGET", budget)


def written(tmp_path, monkeypatch, budget, make, units, name, **header):
    set_budget(monkeypatch, budget)
    path = tmp_path / ("%s-%d.po" % (name, budget))
    export_po(make(units(), **header), path)
    return path


@pytest.mark.parametrize("budget", SPILLING_BUDGETS)
@pytest.mark.parametrize("make", [whole, streamed], ids=["document", "stream"])
@pytest.mark.parametrize("table", sorted(TABLES))
def test_the_file_is_the_same_on_both_sides_of_the_memory_budget(tmp_path, monkeypatch, table, make, budget):
    units = TABLES[table]
    kept = written(tmp_path, monkeypatch, po_exporter._SPOOL_MEMORY_BYTES, make, units, "memory")
    spilled = written(tmp_path, monkeypatch, budget, make, units, "disk")
    assert spilled.read_bytes() == kept.read_bytes()
    gettext_checked(kept)


@pytest.mark.parametrize("budget", SPILLING_BUDGETS)
def test_plural_indexes_from_stored_plural_forms_are_the_same_past_the_budget(tmp_path, monkeypatch, budget):
    # Repeated forms of one group, placed by suffix and by explicit index, under stored counts.
    def units():
        for n in range(150):
            yield "n%d[%d]" % (n % 40, n % 3), plural("s%d" % n, "p", "f%d" % n, None if n % 2 else "one")
            if n % 7 == 0:
                yield "i%d" % n, plural("s", "p", "t%d" % n, gettext_index=str(n % 4), po_entry_index="9")

    metadata = {"po_metadata_json": '{"Plural-Forms": "nplurals=3; plural=n%3;"}'}
    kept = written(tmp_path, monkeypatch, po_exporter._SPOOL_MEMORY_BYTES, streamed, units, "memory", extensions=metadata)
    spilled = written(tmp_path, monkeypatch, budget, streamed, units, "disk", extensions=metadata)
    assert spilled.read_bytes() == kept.read_bytes()


def too_many_forms():
    for n in range(100):
        yield "a%d" % n, Data(source="a%d" % n, target="b")
    for i in range(257):
        yield "n[%d]" % i, plural("s", "p", "t")


def surrogate_late():
    for n in range(100):
        yield "a%d" % n, Data(source="OK", target="b")
    yield "bad", Data(source="OK", target="t\ud800")


def renamed_too_long():
    # The context made for a taken key pushes the entry over the rendering limit.
    yield "first", Data(source="OK", target="x" * (16777216 - 150))
    for n in range(40):
        yield "b%d" % n, Data(source="b%d" % n)
    yield "k" * 60, Data(source="OK", target="x" * (16777216 - 150))


@pytest.mark.parametrize("budget", [None] + SPILLING_BUDGETS)
@pytest.mark.parametrize(
    "units, error, message",
    [
        (too_many_forms, ValueError, "PO plural entry exceeds the 256-form in-memory rendering limit"),
        (surrogate_late, ValueError, "PO unit 'bad' holds U+D800, a character PO cannot carry"),
        (renamed_too_long, ValueError, "PO entry exceeds the 16777216-byte rendering limit"),
    ],
    ids=["plural forms", "surrogate", "renamed key"],
)
def test_the_same_errors_on_both_sides_of_the_memory_budget(tmp_path, monkeypatch, units, error, message, budget):
    if budget is not None:
        set_budget(monkeypatch, budget)
    metadata = {"po_metadata_json": '{"Plural-Forms": "nplurals=300; plural=n%300;"}'}
    path = tmp_path / "out.po"
    path.write_bytes(b"before")
    with pytest.raises(error) as raised:
        export_po(streamed(units(), extensions=metadata), path)
    assert str(raised.value) == message
    assert path.read_bytes() == b"before"


def spool_directories(root):
    return glob.glob(os.path.join(str(root), "varnu-po-export-*"))


@pytest.mark.parametrize("spills", [False, True], ids=["under the budget", "past the budget"])
def test_a_catalogue_under_the_budget_opens_no_database(tmp_path, monkeypatch, spills):
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    if spills:
        set_budget(monkeypatch, 0)
    seen = []

    def units():
        # Looked at while the writer holds the entries of the batches before: its spool lives
        # that long.
        for n in range(1500):
            seen.extend(spool_directories(root))
            if n % 10 == 7:
                yield "p%d[0]" % n, plural("one %d" % n, "many", "eins", "one")
                yield "p%d[1]" % n, plural("many", "many", "viele", "other")
            else:
                yield "u%d" % n, Data(source="text %d" % n, target="Text", comments=[Comment(context="note")],
                                      extensions={"references": "a.c:%d" % n, "flags": "c-format"})
        seen.extend(spool_directories(root))

    out = tmp_path / "out.po"
    export_po(StreamingStructure(source_locale="en", target_locale="de", items=units()), out)
    assert bool(seen) is spills
    assert spool_directories(root) == []
    assert len(gettext_checked(out)) == 1500


class RecordingSpool:
    """The engine's spool, noting whether it has a database when the output starts."""

    def __init__(self, real, seen):
        self._real = real
        self._seen = seen

    def __getattr__(self, name):
        return getattr(self._real, name)

    def start_output(self, *args):
        self._seen.append(self._real.directory != "")
        return self._real.start_output(*args)


@pytest.mark.parametrize(
    "make, bounds, spilled",
    [
        (streamed, {}, False),
        (streamed, {"_SPOOL_MEMORY_BYTES": 0}, True),
        # A whole document's units are held anyway: the stream's budget does not bound its entries.
        (whole, {"_SPOOL_MEMORY_BYTES": 0}, False),
        (whole, {"_HELD_DOCUMENT_BUDGET": 0}, True),
    ],
    ids=["stream", "stream past its budget", "document", "document with a bound"],
)
def test_which_documents_keep_their_entries_in_memory(tmp_path, monkeypatch, make, bounds, spilled):
    for name, value in bounds.items():
        monkeypatch.setattr(po_exporter, name, value)
    real = native.PoExportSpool
    seen = []
    monkeypatch.setattr(native, "PoExportSpool", lambda *args: RecordingSpool(real(*args), seen))
    units = [("u%d" % n, Data(source="s%d" % n, target="t%d" % n)) for n in range(100)]
    export_po(make(units), tmp_path / "out.po")
    assert seen == [spilled]
    assert len(gettext_checked(tmp_path / "out.po")) == 100


def test_the_engine_spool_holds_its_entries_in_memory_until_the_budget(tmp_path):
    units = [("u%d" % n, Data(source="s%d" % n, target="t" * 100)) for n in range(200)]
    held = native.PoExportSpool(str(tmp_path))
    unbounded = native.PoExportSpool(str(tmp_path), None)
    moved = native.PoExportSpool(str(tmp_path), 1000)
    try:
        for spool in (held, unbounded, moved):
            spool.add_units(units, 0, "de", TranslationStatus.DRAFT)
            spool.finish()
        assert held.directory == unbounded.directory == ""
        assert moved.directory.startswith(str(tmp_path / "varnu-po-export-"))
        assert [os.path.dirname(p) for p in spool_directories(tmp_path)] == [str(tmp_path)]
    finally:
        for spool in (held, unbounded, moved):
            spool.close()
    assert os.listdir(tmp_path) == []
