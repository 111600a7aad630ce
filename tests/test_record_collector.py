"""What the model's records cost the cycle collector, and that this costs callers nothing.

A record is tracked by the collector only while a field holds something that could lead back
to it, and a default container is made when its field is first read. Every way of storing into
a record must track it again, or a reference cycle through it would never be collected.
"""

import copy
import dataclasses
import enum
import gc
import json
import pickle

import pytest

from varnu import _records
from varnu.data import structure as s
from varnu.data.tag_types import TieData, TieType

pytestmark = pytest.mark.skipif(
    s.Data not in _records._NATIVE_CLASSES, reason="only the native records leave the collector"
)


class Finalized:
    """Notes in ``freed`` that it was finalized: the cycle that held it was collected."""

    freed = []

    def __init__(self, name):
        self.name = name

    def __del__(self):
        Finalized.freed.append(self.name)


# Records made with nothing but texts, numbers, None and enumeration members.
BARE_RECORDS = {
    "TextPart": lambda: s.TextPart("text"),
    "CodePart": lambda: s.CodePart("c1"),
    "Tags": lambda: s.Tags(),
    "TargetTags": lambda: s.TargetTags(),
    "Plural": lambda: s.Plural("apples", 2, s.PluralCategory.OTHER),
    "Meta": lambda: s.Meta(usage_count=3, created="2024"),
    "Origin": lambda: s.Origin(project="p"),
    "Comment": lambda: s.Comment("note", timestamp="2024"),
    "AdjacentContext": lambda: s.AdjacentContext(unit_id="u0", source="before"),
    "TargetData": lambda: s.TargetData("Ziel", s.TranslationStatus.APPROVED),
    "Data": lambda: s.Data("source", "target", status=s.TranslationStatus.NEW),
    "TieData": lambda: TieData("c1", TieType.BR, position=4, pair_id="p1"),
    "StreamingStructure": lambda: s.StreamingStructure("en", None, None),
    "ConversionStats": lambda: s.ConversionStats(1, 2, 3, 4, 0.5),
}


@pytest.mark.parametrize("make", BARE_RECORDS.values(), ids=BARE_RECORDS.keys())
def test_records_without_containers_are_not_tracked(make):
    assert not gc.is_tracked(make())


def test_storing_texts_numbers_and_members_leaves_a_record_untracked():
    record = s.Data("source")
    record.target = "target"
    record.status = s.TranslationStatus.DRAFT
    record.tags = None
    s.Data.__dict__["source"].__set__(record, "other")
    meta = s.Meta()
    meta.usage_count = 4
    record.meta = meta
    assert not gc.is_tracked(meta)
    # A record it holds may change later without its holder knowing: the holder is tracked.
    assert gc.is_tracked(record)


def _set(record, value):
    record.comments = value


def _descriptor_set(record, value):
    type(record).__dict__["comments"].__set__(record, value)


def _class_descriptor_set(record, value):
    type(record).comments.__set__(record, value)


def _replace(record, value):
    return dataclasses.replace(record, comments=value)


def _shallow_copy(record, value):
    record.comments = value
    return copy.copy(record)


def _deep_copy(record, value):
    record.comments = value
    return copy.deepcopy(record)


def _pickled(record, value):
    record.comments = value
    return pickle.loads(pickle.dumps(record))


def _setstate(record, value):
    blank = _records._blank(s.Data)
    blank.__setstate__(tuple(value if name == "comments" else getattr(record, name)
                             for name in s.Data.__slots__))
    return blank


def _record_copy(record, value):
    return _records.copy_record(record, comments=value)


def _made_default(record, value):
    record.comments.extend(value)


def _nested_default(record, value):
    # The metadata record made on reading holds the container; the unit holds that record.
    record.meta.extensions["items"] = value


STORES = {
    "assignment": _set,
    "field descriptor": _descriptor_set,
    "field descriptor read through the class": _class_descriptor_set,
    "keyword at construction": lambda record, value: s.Data("source", comments=value),
    "dataclasses.replace": _replace,
    "copy.copy": _shallow_copy,
    "copy.deepcopy": _deep_copy,
    "pickle": _pickled,
    "__setstate__": _setstate,
    "copy_record": _record_copy,
    "default made on reading": _made_default,
    "nested default made on reading": _nested_default,
}


@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
def test_storing_a_container_tracks_the_record(store):
    record = s.Data("source")
    assert not gc.is_tracked(record)
    record = store(record, [Finalized("held")]) or record
    assert gc.is_tracked(record)


@pytest.mark.parametrize(
    "store",
    [_set, _descriptor_set, STORES["keyword at construction"], _replace],
    ids=["assignment", "field descriptor", "keyword at construction", "dataclasses.replace"],
)
def test_stored_containers_keep_their_identity(store):
    record = s.Data("source")
    value = []
    record = store(record, value) or record
    assert record.comments is value


def _comments_cycle():
    unit = s.Data("source")
    unit.comments = [unit, Finalized("comments")]


def _made_default_cycle():
    unit = s.Data("source")
    unit.extensions["self"] = (unit, Finalized("made default"))


def _nested_record_cycle():
    unit = s.Data("source", targets={"de": s.TargetData("Ziel")})
    unit.targets["de"].extensions["unit"] = (unit, Finalized("nested record"))


def _nested_default_cycle():
    unit = s.Data("source")
    unit.meta.extensions["unit"] = [unit, Finalized("nested default")]


def _tag_map_cycle():
    tags = s.Tags()
    tie = TieData("c1", TieType.BR)
    tags.source_tag_map["c1"] = tie
    tie.attributes["tags"] = (tags, Finalized("tag map"))


def _descriptor_cycle():
    unit = s.Data("source")
    s.Data.__dict__["comments"].__set__(unit, [unit, Finalized("descriptor")])


def _deep_copied_cycle():
    unit = s.Data("source")
    unit.comments = [unit, Finalized("deep copy original")]
    copied = copy.deepcopy(unit)
    copied.comments[1].name = "deep copy"


CYCLES = {
    "list in a field": (_comments_cycle, "comments"),
    "default map made on reading": (_made_default_cycle, "made default"),
    "record inside a held map": (_nested_record_cycle, "nested record"),
    "default record made on reading": (_nested_default_cycle, "nested default"),
    "tie record in a tag map": (_tag_map_cycle, "tag map"),
    "field descriptor": (_descriptor_cycle, "descriptor"),
    "deep copy": (_deep_copied_cycle, "deep copy"),
}


@pytest.mark.parametrize("make, name", CYCLES.values(), ids=CYCLES.keys())
def test_cycles_through_records_are_collected(make, name):
    Finalized.freed.clear()
    make()
    gc.collect()
    assert name in Finalized.freed


def test_defaults_are_fresh_stable_and_independent():
    first, second = s.Data("a"), s.Data("a")
    assert first.extensions is first.extensions
    first.extensions["k"] = 1
    first.meta.extensions["m"] = 2
    first.comments.append(s.Comment("c"))
    assert second.extensions == {} and second.meta.extensions == {} and second.comments == []
    assert first.extensions == {"k": 1} and first.meta.extensions == {"m": 2}
    assert type(second.targets) is dict and type(second.comments) is list
    assert type(second.meta) is s.Meta


@pytest.mark.parametrize(
    "copier",
    [copy.deepcopy, _records.copy_record, lambda unit: pickle.loads(pickle.dumps(unit))],
    ids=["deepcopy", "copy_record", "pickle"],
)
def test_copies_of_unread_defaults_are_independent(copier):
    original = s.Data("a", targets={"de": s.TargetData("Ziel")})
    copied = copier(original)
    copied.extensions["k"] = 1
    copied.targets["de"].meta.extensions["m"] = 2
    assert original.extensions == {} and original.targets["de"].meta.extensions == {}
    assert copied == copier(copied) and copied != original


def test_records_compare_print_and_convert_as_with_eager_defaults():
    lazy = s.Data("a", targets={"de": s.TargetData("Ziel")})
    eager = s.Data(
        "a",
        targets={"de": s.TargetData("Ziel", meta=s.Meta(extensions={}), comments=[], extensions={})},
        meta=s.Meta(),
        comments=[],
        extensions={},
    )
    assert lazy == eager and repr(lazy) == repr(eager)
    assert dataclasses.asdict(lazy) == dataclasses.asdict(eager)
    assert pickle.loads(pickle.dumps(lazy)) == eager
    assert copy.deepcopy(lazy) == eager


def _can_lead_back(value):
    """Whether a field value could lie on a reference cycle (see the native record core)."""
    if value is None or value is _records.PENDING or isinstance(value, enum.Enum):
        return False
    if type(value) in (str, int, float, bool):
        return False
    return type(value) is not tuple or gc.is_tracked(value)


def _held_by(value, seen):
    """Every record, map, list and tuple that ``value`` holds, itself included, once each."""
    if id(value) in seen:
        return
    seen.add(id(value))
    if type(value) in _records._NATIVE_CLASSES:
        children = _records.held_values(value)
    elif type(value) is dict:
        children = value.values()
    elif type(value) in (list, tuple):
        children = value
    else:
        return
    yield value
    for child in children:
        yield from _held_by(child, seen)


_TMX_UNIT = """<tu tuid="u{n}"{attributes}>{inner}
  <tuv xml:lang="en-US"><seg>{source}</seg></tuv>
  <tuv xml:lang="de-DE"><seg>Dokument {n} speichern</seg></tuv>{third}
</tu>
"""


def _tmx(path, units, *, rich):
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">\n'
             '<header srclang="en-US" datatype="plaintext" segtype="sentence"/>\n<body>\n']
    for n in range(units):
        source, attributes, inner = f"Save document {n}", "", ""
        if rich and n % 3 == 0:
            source = f"Open %s in folder {n}"
        if rich and n % 4 == 0:
            source = f'Click <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> {n}'
        if rich and n % 5 == 0:
            attributes = ' usagecount="3" changedate="20240102T030405Z"'
            inner = "\n  <note>Keep it short</note>"
        third = f'\n  <tuv xml:lang="fr-FR"><seg>Enregistrer {n}</seg></tuv>' if n % 2 else ""
        parts.append(_TMX_UNIT.format(n=n, attributes=attributes, inner=inner, source=source,
                                      third=third))
    parts.append("</body>\n</tmx>\n")
    path.write_text("".join(parts), encoding="utf-8")
    return path


def _xliff(path, units, *, placeholders=False, notes=False):
    source, target = ("Open %s in folder", "%s im Ordner") if placeholders else ("Save document", "Dokument")
    body = "".join(
        f'<trans-unit id="u{n}"><source>{source} {n}</source>'
        f'<target state="translated">{target} {n}{"" if placeholders else " speichern"}</target>'
        f'{"<note>Keep it short</note>" if notes and n % 2 == 0 else ""}</trans-unit>\n'
        for n in range(units)
    )
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
        '<file source-language="en-US" target-language="de-DE" datatype="plaintext" '
        f'original="a.txt"><body>\n{body}</body></file></xliff>\n',
        encoding="utf-8",
    )
    return path


def _po(path, units, placeholders=False):
    # With placeholders: one entry in seven names a file, as in a real catalogue.
    def entry(n):
        if placeholders and n % 7 == 1:
            return f'msgid "Save %s as document {n}"\nmsgstr "%s als Dokument {n} speichern"\n\n'
        return f'msgid "Save document {n}"\nmsgstr "Dokument {n} speichern"\n\n'

    entries = "".join(entry(n) for n in range(units))
    path.write_text(
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
        f'"Language: de\\n"\n\n{entries}',
        encoding="utf-8",
    )
    return path


def _json(path, units):
    # One string in seven names a file.
    texts = {f"m{n}": f"Save %s as document {n}" if n % 7 == 1 else f"Save document {n}" for n in range(units)}
    path.write_text(json.dumps({"menu": texts}), encoding="utf-8")
    return path


# Format, fixture, whether a progress bar is drawn, and the most tracked objects a unit may leave:
# the unit and, where it has them, its map of per-locale targets (today several times as many).
WHOLE_READS = {
    "tmx": ("tmx", lambda path: _tmx(path, 400, rich=False), False, 2),
    "tmx with progress bar": ("tmx", lambda path: _tmx(path, 400, rich=False), True, 2),
    "xliff": ("xliff", lambda path: _xliff(path, 400), False, 2),
    "po": ("po", lambda path: _po(path, 400), False, 1),
}


@pytest.mark.parametrize("fmt, write, progress, most", WHOLE_READS.values(), ids=WHOLE_READS.keys())
def test_a_whole_read_leaves_few_tracked_objects_per_unit(tmp_path, fmt, write, progress, most):
    import varnu.parse

    path = write(tmp_path / f"units.{fmt}")
    document = getattr(varnu.parse, fmt)(str(path), progress=progress)
    assert len(document.data) == 400
    tracked = sum(gc.is_tracked(held) for held in _held_by(document.data, set()))
    assert tracked / 400 <= most + 0.01
    # What a caller reads is there.
    unit = document.data[next(iter(document.data))]
    assert unit.source == "Save document 0" and unit.comments == [] and unit.meta == s.Meta()


def test_a_whole_read_counts_as_few_objects_for_the_collector(tmp_path):
    import varnu.parse

    path = _tmx(tmp_path / "plain.tmx", 400, rich=False)
    # A first read loads what any read needs once (modules, caches); only units count here.
    varnu.parse.tmx(str(path), progress=False)
    gc.collect()
    before = len(gc.get_objects())
    document = varnu.parse.tmx(str(path), progress=False)
    assert (len(gc.get_objects()) - before) / len(document.data) < 2.1
    assert document.data["u1"].targets["fr-FR"].text == "Enregistrer 1"


def _csv_targets(path, units):
    rows = "".join(f"u{n},Open %s in folder {n},%s im Ordner {n},%s dans {n}\n" for n in range(units))
    path.write_text("key,source,de-DE,fr-FR\n" + rows, encoding="utf-8")
    return path


def _read(fmt, **options):
    import varnu.parse

    return lambda path: getattr(varnu.parse, fmt)(str(path), **options)


def _csv_targets_read(path):
    from varnu.importers import import_csv_targets

    documents = import_csv_targets(str(path), "en-US", progress=False)
    return documents["de-DE"]


# A whole read, its fixture, and how the document is read.
COLLECTION_FREE_READS = {
    "tmx": (lambda path: _tmx(path / "u.tmx", 400, rich=True), _read("tmx", progress=False)),
    "xliff": (lambda path: _xliff(path / "u.xlf", 400, placeholders=True), _read("xliff", progress=False)),
    "po with progress bar": (lambda path: _po(path / "u.po", 400), _read("po", progress=True)),
    "csv per target": (lambda path: _csv_targets(path / "u.csv", 400), _csv_targets_read),
}


@pytest.mark.parametrize("write, read", COLLECTION_FREE_READS.values(), ids=COLLECTION_FREE_READS.keys())
def test_a_whole_read_starts_no_collection_over_its_own_units(tmp_path, capsys, write, read):
    """Between the native read and the projection the units are still tracked; a collection
    there would scan every one of them (seconds on a large file). Records only are counted: the
    root check's parser leaves a bounded amount of garbage of its own."""
    path = write(tmp_path)
    read(path)
    young = []

    def note(phase, info):
        if phase == "start":
            young.append(sum(type(held) in _records._NATIVE_CLASSES for held in gc.get_objects(generation=0)))

    threshold = gc.get_threshold()
    gc.collect()
    gc.set_threshold(50, *threshold[1:])
    gc.callbacks.append(note)
    try:
        document = read(path)
    finally:
        gc.callbacks.remove(note)
        gc.set_threshold(*threshold)
    assert len(document.data) == 400
    assert max(young, default=0) < 400, young


@pytest.mark.parametrize("progress", [False, True], ids=["whole", "with progress bar"])
def test_every_record_a_read_leaves_untracked_holds_only_atoms(tmp_path, progress):
    import varnu.parse

    path = _tmx(tmp_path / "rich.tmx", 120, rich=True)
    document = varnu.parse.tmx(str(path), progress=progress)
    records = [held for held in _held_by(document, set())
               if type(held) in _records._NATIVE_CLASSES]
    assert len(records) > 600
    untracked = [record for record in records if not gc.is_tracked(record)]
    assert untracked
    assert not any(_can_lead_back(value) for record in untracked
                   for value in _records.held_values(record))
    # Nothing a caller reads changed: the projected placeholder and codes are there.
    assert document.data["u3"].tags.source_tag_map["ph1"].attributes["varnu.placeholder.token"] == "%s"
    assert [part.ref for part in document.data["u4"].tags.source_parts if hasattr(part, "ref")] == ["c0", "c1"]
    assert document.data["u5"].comments[0].context == "Keep it short"


# --- sealed records: what a record alone holds stays outside the collector until it is read ---


def _rich_tmx(tmp_path):
    return _tmx(tmp_path / "rich.tmx", 40, rich=True)


def _read_units(tmp_path):
    """Units as a whole read leaves them: u4 has inline codes and u5 a note and usage data."""
    import varnu.parse

    return varnu.parse.tmx(str(_rich_tmx(tmp_path)), progress=False).data


def _settled_units(tmp_path):
    """Units made by the program, then held by a document."""
    units = {
        f"u{n}": s.Data(
            f"Save {n}",
            targets={"de": s.TargetData(f"Speichern {n}")},
            tags=s.Tags(source_parts=[s.TextPart("Save "), s.CodePart("c1")]),
            meta=s.Meta(usage_count=3),
            comments=[s.Comment("Keep it short")],
            extensions={"domain": "ui"},
        )
        for n in range(21)
    }
    return s.BaseStructure("en", None, data=units).data


SEALED_UNITS = {"read from a file": _read_units, "held by a document": _settled_units}


def _unit_with_everything(units):
    """A unit with targets, inline codes, metadata and a note (in a read, u20 has them all)."""
    return units["u20"]


def _field_values(unit):
    return [value for value in gc.get_referents(unit) if type(value) in (dict, list)
            or type(value) in _records._NATIVE_CLASSES]


@pytest.mark.parametrize("units", SEALED_UNITS.values(), ids=SEALED_UNITS.keys())
def test_units_and_what_they_alone_hold_leave_the_collector(tmp_path, units):
    data = units(tmp_path)
    # Looked at without reading a field, which would hand the containers back.
    untouched = [unit for unit in data.values()]
    assert not any(gc.is_tracked(unit) for unit in untouched)
    held = [value for unit in untouched for value in _field_values(unit)]
    assert held and not any(gc.is_tracked(value) for value in held)


def _cycle_through_targets(unit, finalized):
    unit.targets["loop"] = [unit, finalized]


def _cycle_through_getattr(unit, finalized):
    getattr(unit, "targets")["loop"] = (unit, finalized)


def _cycle_through_descriptor(unit, finalized):
    type(unit).__dict__["targets"].__get__(unit, type(unit))["loop"] = [unit, finalized]


def _cycle_through_object_getattribute(unit, finalized):
    object.__getattribute__(unit, "comments").append((unit, finalized))


def _cycle_through_held_values(unit, finalized):
    # The first map the unit holds made: a unit folded as read holds no map of targets.
    held = next(value for value in _records.held_values(unit) if type(value) is dict)
    held["loop"] = [unit, finalized]


def _cycle_through_target_record(unit, finalized):
    unit.targets["de-DE" if "de-DE" in unit.targets else "de"].comments = [unit, finalized]


def _cycle_through_target_default(unit, finalized):
    next(iter(unit.targets.values())).extensions["unit"] = (unit, finalized)


def _cycle_through_tag_parts(unit, finalized):
    unit.tags.source_parts.append((unit, finalized))


def _cycle_through_metadata(unit, finalized):
    unit.meta.extensions["unit"] = [unit, finalized]


def _cycle_through_extensions(unit, finalized):
    unit.extensions["unit"] = [unit, finalized]


def _cycle_through_shallow_copy(unit, finalized):
    copy.copy(unit).targets["loop"] = [unit, finalized]


def _cycle_through_replace(unit, finalized):
    dataclasses.replace(unit).comments.append((unit, finalized))


def _cycle_through_copy_record_sharing(unit, finalized):
    # The projection's copy shares metadata, comments and extensions with the unit it copies.
    from varnu.parsers.projection import _rewritable_copy

    _rewritable_copy(unit).comments.append((unit, finalized))


# Every way a caller reaches what a sealed unit holds, and a cycle made through it.
REACHES = {
    "attribute": _cycle_through_targets,
    "getattr": _cycle_through_getattr,
    "field descriptor": _cycle_through_descriptor,
    "object.__getattribute__": _cycle_through_object_getattribute,
    "held_values": _cycle_through_held_values,
    "record in a held map": _cycle_through_target_record,
    "default of a record in a held map": _cycle_through_target_default,
    "list of a held record": _cycle_through_tag_parts,
    "map of a held record": _cycle_through_metadata,
    "extensions": _cycle_through_extensions,
    "copy.copy shares the map": _cycle_through_shallow_copy,
    "dataclasses.replace shares the list": _cycle_through_replace,
    "a copy sharing fields": _cycle_through_copy_record_sharing,
}


@pytest.mark.parametrize("units", SEALED_UNITS.values(), ids=SEALED_UNITS.keys())
@pytest.mark.parametrize("reach", REACHES.values(), ids=REACHES.keys())
def test_cycles_made_through_what_a_sealed_unit_holds_are_collected(tmp_path, units, reach):
    _assert_cycle_is_collected(units(tmp_path), _unit_with_everything, reach)


def _assert_cycle_is_collected(data, pick, reach):
    """A cycle made by `reach` through the unit `pick` takes from `data` (held here alone)."""
    unit = pick(data)
    assert not gc.is_tracked(unit)
    Finalized.freed.clear()
    reach(unit, Finalized("reached"))
    del data, unit
    gc.collect()
    assert Finalized.freed == ["reached"]


def _first_code(unit):
    return next(iter(unit.tags.source_tag_map.values()))


def _read_xliff_units(tmp_path):
    """Plain XLIFF units as a whole read leaves them: the even ones have a note."""
    import varnu.parse

    path = _xliff(tmp_path / "units.xlf", 6, notes=True)
    return varnu.parse.xliff(str(path), progress=False).data


# Units of a read other than the one with everything, each with a way into what it alone holds:
# in the TMX read, u1 is a plain unit with two targets, u4 has inline codes; in the XLIFF read, u1
# is a plain unit and u2 one with a note.
READ_UNIT_REACHES = {
    "plain unit, its targets": (_read_units, "u1", _cycle_through_targets),
    "plain unit, a target": (_read_units, "u1", _cycle_through_target_record),
    "plain unit, a target's default": (_read_units, "u1", _cycle_through_target_default),
    "plain unit, its extensions": (_read_units, "u1", _cycle_through_extensions),
    "code's attributes": (_read_units, "u4", lambda unit, finalized: _first_code(unit).attributes.update(loop=[unit, finalized])),
    "code's place in the parts": (_read_units, "u4", _cycle_through_tag_parts),
    "xliff plain unit, its targets": (_read_xliff_units, "u1", _cycle_through_targets),
    # The one target locale of the file is folded into each unit: its metadata is the target's.
    "xliff plain unit, its metadata": (_read_xliff_units, "u1", _cycle_through_metadata),
    "xliff plain unit, its held values": (_read_xliff_units, "u1", _cycle_through_held_values),
    "xliff plain unit, its extensions": (_read_xliff_units, "u1", _cycle_through_extensions),
    "xliff unit with a note, its comments": (_read_xliff_units, "u2", _cycle_through_object_getattribute),
    "xliff unit with a note, a comment's default": (
        _read_xliff_units, "u2", lambda unit, finalized: unit.comments[0].extensions.update(loop=[unit, finalized])),
}


@pytest.mark.parametrize("units, key, reach", READ_UNIT_REACHES.values(), ids=READ_UNIT_REACHES.keys())
def test_cycles_made_through_any_read_unit_are_collected(tmp_path, units, key, reach):
    _assert_cycle_is_collected(units(tmp_path), lambda data: data[key], reach)


def _kept_map(finalized):
    kept = {"de": s.TargetData("Ziel")}
    unit = s.Data("source", targets=kept)
    _records.settle_units({"u": unit})
    kept["loop"] = [unit, finalized]


def _kept_record(finalized):
    kept = s.TargetData("Ziel")
    unit = s.Data("source", targets={"de": kept})
    _records.settle_units({"u": unit})
    kept.comments = [unit, finalized]


def _kept_metadata(finalized):
    kept = s.Meta()
    unit = s.Data("source", meta=kept)
    _records.settle_units({"u": unit})
    kept.extensions = {"unit": (unit, finalized)}


def _shared_list(finalized):
    shared = [s.Comment("note")]
    first, second = s.Data("a", comments=shared), s.Data("b", comments=shared)
    _records.settle_units({"a": first, "b": second})
    del second
    shared.append((first, finalized))


def _list_in_a_map(finalized):
    unit = s.Data("source", extensions={"inner": [1]})
    _records.settle_units({"u": unit})
    unit.extensions["inner"].append((unit, finalized))


def _record_in_a_tuple(finalized):
    unit = s.Data("source", extensions={"inner": (s.TargetData("Ziel"),)})
    _records.settle_units({"u": unit})
    unit.extensions["inner"][0].comments = [unit, finalized]


def _map_in_a_list(finalized):
    unit = s.Data("source", comments=[{"k": "v"}])
    _records.settle_units({"u": unit})
    unit.comments[0]["unit"] = [unit, finalized]


# What a unit holds that something else holds too, or that is handed out by reading a container
# rather than a record's field: never sealed.
NOT_SEALED = {
    "map the program keeps": _kept_map,
    "record the program keeps": _kept_record,
    "metadata the program keeps": _kept_metadata,
    "list shared by two units": _shared_list,
    "list inside a map": _list_in_a_map,
    "record inside a tuple": _record_in_a_tuple,
    "map inside a list": _map_in_a_list,
}


@pytest.mark.parametrize("make", NOT_SEALED.values(), ids=NOT_SEALED.keys())
def test_what_others_hold_too_is_never_sealed(make):
    Finalized.freed.clear()
    make(Finalized("kept"))
    gc.collect()
    assert Finalized.freed == ["kept"]


def _observed(units):
    """What a caller sees of a unit and of its copies, once per way of looking."""
    unit = _unit_with_everything(units)
    return {
        "type": type(unit),
        "isinstance": isinstance(unit, s.Data),
        "repr": repr(unit),
        "field types": [type(getattr(unit, field.name)) for field in dataclasses.fields(unit)],
        "asdict": dataclasses.asdict(unit),
        "pickled": pickle.loads(pickle.dumps(unit)),
        "deep copy": copy.deepcopy(unit),
        "copy": copy.copy(unit),
        "copy_record": _records.copy_record(unit),
        "replace": dataclasses.replace(unit),
        "same map on every read": unit.targets is unit.targets and unit.comments is unit.comments,
        "equal to itself": unit == unit,
    }


@pytest.mark.parametrize("units", SEALED_UNITS.values(), ids=SEALED_UNITS.keys())
def test_sealed_units_look_as_units_never_sealed(tmp_path, units):
    sealed = units(tmp_path)
    # Deep copies of units made the same way: made by stores, never sealed.
    plain = {key: copy.deepcopy(unit) for key, unit in units(tmp_path).items()}
    assert not gc.is_tracked(_unit_with_everything(sealed))
    assert gc.is_tracked(_unit_with_everything(plain))
    assert _observed(sealed) == _observed(plain)
    assert sealed == plain


def _add_target(unit):
    unit.targets["fr"] = s.TargetData("Enregistrer")


def _edit_target(unit):
    next(iter(unit.targets.values())).text = "changed"


def _extend_comments(unit):
    unit.comments.append(s.Comment("more"))


def _replace_targets(unit):
    unit.targets = {}


def _edit_tag_parts(unit):
    unit.tags.source_parts.append(s.TextPart("!"))


def _edit_metadata(unit):
    unit.meta.usage_count = 9


MUTATIONS = {
    "add a target": _add_target,
    "edit a target": _edit_target,
    "extend the comments": _extend_comments,
    "replace the targets": _replace_targets,
    "edit the tag parts": _edit_tag_parts,
    "edit the metadata": _edit_metadata,
}


@pytest.mark.parametrize("units", SEALED_UNITS.values(), ids=SEALED_UNITS.keys())
@pytest.mark.parametrize("mutate", MUTATIONS.values(), ids=MUTATIONS.keys())
def test_sealed_units_change_as_units_never_sealed(tmp_path, units, mutate):
    sealed = units(tmp_path)
    plain = {key: copy.deepcopy(unit) for key, unit in units(tmp_path).items()}
    assert not gc.is_tracked(_unit_with_everything(sealed))
    mutate(_unit_with_everything(sealed))
    mutate(_unit_with_everything(plain))
    assert sealed == plain
    assert pickle.loads(pickle.dumps(sealed)) == plain


def _constructed(units):
    return s.BaseStructure("en", None, data=units)


def _assigned(units):
    document = s.BaseStructure("en", None, data={})
    document.data = units
    return document


def _descriptor_assigned(units):
    document = s.BaseStructure("en", None, data={})
    s.BaseStructure.__dict__["data"].__set__(document, units)
    return document


def _replaced(units):
    return dataclasses.replace(s.BaseStructure("en", None, data={}), data=units)


# Every way a document comes to hold its units.
DOCUMENT_STORES = {
    "construction": _constructed,
    "assignment": _assigned,
    "field descriptor": _descriptor_assigned,
    "dataclasses.replace": _replaced,
}


@pytest.mark.parametrize("store", DOCUMENT_STORES.values(), ids=DOCUMENT_STORES.keys())
def test_a_document_seals_the_units_it_takes(store):
    units = {
        "a": s.Data("a", targets={"de": s.TargetData("Ziel")}, comments=[s.Comment("note")]),
        "b": s.Data("b", tags=s.Tags(source_parts=[s.TextPart("b")])),
    }
    assert all(gc.is_tracked(unit) for unit in units.values())
    document = store(units)
    assert not any(gc.is_tracked(unit) for unit in document.data.values())
    assert document.data["a"].targets["de"].text == "Ziel"


# Format, fixture, whether a progress bar is drawn.
WHOLE_READS_SEALED = {
    "tmx": ("tmx", lambda path: _tmx(path, 400, rich=False), False),
    "tmx with codes, notes and placeholders": ("tmx", lambda path: _tmx(path, 400, rich=True), False),
    "tmx with progress bar": ("tmx", lambda path: _tmx(path, 400, rich=True), True),
    "xliff": ("xliff", lambda path: _xliff(path, 400), False),
    "xliff with progress bar": ("xliff", lambda path: _xliff(path, 400), True),
    "po": ("po", lambda path: _po(path, 400), False),
    "po with progress bar": ("po", lambda path: _po(path, 400), True),
    "po with placeholders and progress bar": ("po", lambda path: _po(path, 400, placeholders=True), True),
    "json i18n with placeholders": ("json_i18n", lambda path: _json(path, 400), True),
}


@pytest.mark.parametrize("fmt, write, progress", WHOLE_READS_SEALED.values(), ids=WHOLE_READS_SEALED.keys())
def test_a_whole_read_leaves_the_collector_almost_nothing(tmp_path, fmt, write, progress, capsys):
    import varnu.parse

    path = str(write(tmp_path / f"units.{fmt}"))
    read = getattr(varnu.parse, fmt)
    # A first read loads what any read needs once (modules, caches); only units count here.
    read(path, progress=progress)
    gc.collect()
    before = len(gc.get_objects())
    document = read(path, progress=progress)
    gc.collect()
    # The document and its map of units, a few objects of the reading machinery; no unit.
    assert len(gc.get_objects()) - before < 40
    assert len(document.data) == 400
