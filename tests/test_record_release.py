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


# A document's map of units, large enough to be let go unit by unit while the units ahead are
# looked at. Each builder gives (map, Held values that must be freed with it, units a caller
# keeps); a finalizer among the units may change or free units still ahead.
UNITS = 600


def _plain_units():
    held = [Held() for _ in range(UNITS)]
    units = {
        f"u{i}": s.Data(
            f"source {i}",
            targets={"de": s.TargetData(f"Ziel {i}", extensions={"held": held[i]})},
            extensions={"unit_id": f"u{i}", "order": i, "ratio": i / 2},
            comments=[s.Comment(f"note {i}")] if i % 3 == 0 else [],
        )
        for i in range(UNITS)
    }
    return units, held, []


def _shared_and_repeated():
    # One record under many keys, values of other kinds, a tuple and a list of records.
    held = [Held() for _ in range(4)]
    shared = s.Data("shared", extensions={"held": held[0]})
    units = {f"k{i}": shared for i in range(UNITS)}
    units.update({("tuple", 1): (s.Data("t", extensions={"held": held[1]}),), 7: [held[2]], "plain": held[3]})
    return units, held, []


def _kept_by_a_caller():
    held = [Held() for _ in range(UNITS)]
    units = {f"u{i}": s.Data(f"s{i}", extensions={"held": held[i]}) for i in range(UNITS)}
    kept = [units[f"u{i}"] for i in range(0, UNITS, 7)]
    for unit in kept:
        held[int(unit.source[1:])] = None  # still held through the kept unit
    return units, [h for h in held if h is not None], kept


class Meddler:
    """Frees and changes units further on when it is freed."""

    def __init__(self, ahead):
        self.ahead = ahead

    def __del__(self):
        for unit in self.ahead:
            unit.extensions.clear()
            unit.targets = {"fr": s.TargetData("remplacé")}
            unit.comments[:] = []


def _finalizer_changes_units_ahead():
    held = [Held() for _ in range(UNITS)]
    units = {
        f"u{i}": s.Data(f"s{i}", targets={"de": s.TargetData(f"z{i}", extensions={"held": held[i]})},
                        extensions={"held": held[i]}, comments=[s.Comment("c")])
        for i in range(UNITS)
    }
    order = list(units.values())
    for i in range(0, UNITS - 20, 50):
        # The meddler holds the units ahead without keeping them in the map's only hands: the
        # map's release still frees them after it has changed them.
        order[i].extensions["meddler"] = Meddler([order[j] for j in range(i + 1, i + 20)])
    return units, held, []


LARGE_MAPS = {
    "plain units": _plain_units,
    "shared and repeated values": _shared_and_repeated,
    "units a caller keeps": _kept_by_a_caller,
    "a finalizer changes the units ahead": _finalizer_changes_units_ahead,
}


@pytest.mark.parametrize("build", LARGE_MAPS.values(), ids=LARGE_MAPS.keys())
@pytest.mark.parametrize("holder", ["document", "unit extensions"])
def test_a_large_map_a_record_alone_holds_frees_everything_in_it(build, holder):
    units, held, kept = build()
    expected = [repr(unit) for unit in kept]
    refs = [weakref.ref(value) for value in held]
    del held
    if holder == "document":
        record = s.BaseStructure("en", None, units)
    else:
        record = s.Data("outer", extensions=units)
    del units
    del record
    assert [ref for ref in refs if ref() is not None] == []
    assert [repr(unit) for unit in kept] == expected
