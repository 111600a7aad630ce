"""Freeing records: a record lets go of everything its fields hold, however it was made, the
moment its last reference goes (no collection needed); long chains of records held in fields
free without exhausting the stack; a finalizer a caller gives a record class still runs; and
units a caller kept from a document read whole after the document is freed."""

import copy
import pickle
import weakref

import pytest

import varnu.parse
from varnu import _records
from varnu.data import structure as s


class Held:
    """A value held by a record; a weak reference to it tells whether it was freed."""


def _called(value):
    return s.StreamingStructure("en", None, value)


def _assigned(value):
    record = s.StreamingStructure("en", None, None)
    record.items = value
    return record


def _through_descriptor(value):
    record = s.StreamingStructure("en", None, None)
    s.StreamingStructure.__dict__["items"].__set__(record, value)
    return record


def _in_a_map(value):
    return s.Data("source", extensions={"held": value})


def _in_a_target(value):
    return s.Data("source", targets={"de": s.TargetData("Ziel", extensions={"held": value})})


def _in_a_made_default(value):
    record = s.Data("source")
    record.extensions["held"] = value
    return record


def _nested_default(value):
    record = s.Data("source")
    record.meta.extensions["held"] = value
    return record


# Each gives a record holding ``value`` somewhere, and the copies give one that holds a copy.
HOLDERS = {
    "called": _called,
    "assigned": _assigned,
    "through the descriptor": _through_descriptor,
    "in a map": _in_a_map,
    "in a target": _in_a_target,
    "in a default made on reading": _in_a_made_default,
    "in a nested default": _nested_default,
}
COPIES = {
    "as made": lambda record: record,
    "deep copy": copy.deepcopy,
    "unpickled": lambda record: pickle.loads(pickle.dumps(record)),
}


def _held_values(record):
    """The Held values a record holds, wherever the holders put them."""
    found = []
    if isinstance(record, s.StreamingStructure):
        found.append(record.items)
    else:
        found.append(record.extensions.get("held"))
        found.extend(target.extensions.get("held") for target in record.targets.values())
        found.append(record.meta.extensions.get("held"))
    return [value for value in found if isinstance(value, Held)]


@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("hold", HOLDERS.values(), ids=HOLDERS.keys())
def test_freeing_a_record_frees_what_it_holds(hold, make_copy):
    record = make_copy(hold(Held()))
    (held,) = _held_values(record)
    ref = weakref.ref(held)
    del held
    assert ref() is not None
    del record
    assert ref() is None


@pytest.mark.skipif(not _records._NATIVE_CLASSES, reason="the native records are not built")
def test_a_record_whose_fields_were_never_set_frees():
    # As unpickling makes it before its state comes: every slot still empty.
    blank = _records._native.record_blank(s.Data)
    del blank


def _record_chain(depth, tail):
    chain = tail
    for _ in range(depth):
        chain = s.StreamingStructure("en", None, chain)
    return chain


def _map_chain(depth, tail):
    chain = tail
    for _ in range(depth):
        chain = s.Data("x", extensions={"next": chain})
    return chain


def _list_chain(depth, tail):
    chain = tail
    for _ in range(depth):
        chain = s.StreamingStructure("en", None, [chain])
    return chain


CHAINS = {"record in record": _record_chain, "through maps": _map_chain, "through lists": _list_chain}


@pytest.mark.parametrize("chain", CHAINS.values(), ids=CHAINS.keys())
def test_a_long_chain_of_records_frees_without_exhausting_the_stack(chain):
    tail = Held()
    ref = weakref.ref(tail)
    record = chain(300_000, tail)
    del tail
    del record
    assert ref() is None


@pytest.mark.skipif(not _records._NATIVE_CLASSES, reason="the native records are not built")
def test_a_finalizer_given_to_a_record_class_runs_before_its_fields_are_freed():
    @_records.record
    class Probe:
        """A scratch record."""

        value: object = _records.checked(_records.ANY, default=None)

    seen = []
    kept = []

    def finalize(self):
        seen.append(self.value)
        if self.value == "keep":
            kept.append(self)

    Probe.__del__ = finalize
    held = Held()
    ref = weakref.ref(held)
    Probe(held)
    assert seen == [held]
    del held, seen[:]
    assert ref() is None
    # A finalizer that keeps its record: the record and its fields stay as they were.
    Probe("keep")
    assert seen == ["keep"] and kept[0].value == "keep"
    kept.clear()  # freed now, its finalizer not run a second time
    assert seen == ["keep"]


TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en-US" datatype="plaintext" segtype="sentence"
 adminlang="en" creationtool="t" creationtoolversion="1" o-tmf="t"/><body>
<tu tuid="plain"><tuv xml:lang="en-US"><seg>Save the file</seg></tuv>
<tuv xml:lang="de-DE"><seg>Datei speichern</seg></tuv></tu>
<tu tuid="placeholder"><note>A note</note><prop type="x-domain">ui</prop>
<tuv xml:lang="en-US"><seg>Open %s from folder {0}</seg></tuv>
<tuv xml:lang="de-DE"><seg>%s aus Ordner {0} oeffnen</seg></tuv>
<tuv xml:lang="fr-FR"><seg>Ouvrir %s du dossier {0}</seg></tuv></tu>
<tu tuid="codes"><tuv xml:lang="en-US"><seg>Press <bpt i="1">&lt;b&gt;</bpt>OK<ept i="1">&lt;/b&gt;</ept></seg></tuv>
<tuv xml:lang="de-DE"><seg><bpt i="1">&lt;b&gt;</bpt>OK<ept i="1">&lt;/b&gt;</ept> druecken</seg></tuv></tu>
</body></tmx>
"""


def test_units_kept_from_a_freed_document_read_whole(tmp_path):
    path = tmp_path / "units.tmx"
    path.write_text(TMX, encoding="utf-8")
    expected = {key: repr(unit) for key, unit in varnu.parse.tmx(str(path), progress=False).data.items()}
    document = varnu.parse.tmx(str(path), progress=False)
    # Kept without reading any field first: what the document built but never handed out is read
    # only after the document is gone.
    kept = dict(document.data)
    del document
    assert {key: repr(unit) for key, unit in kept.items()} == expected
    assert set(expected) == {"plain", "placeholder", "codes"}
