"""Units with inline codes and placeholders, read whole: their projection, worked out while the
records are read and written into the units once the document is whole, is the reader
projection's of the raw units, and a repeated id still folds the units as read."""

import copy

import pytest

import varnu.parse
import varnu.stream
import varnu.write
from varnu import _native
from varnu._interchange_native import materialize_interchange
from varnu.data.targets import split_targets
from deferred_reads import holds_deferred
from stream_projection import IN_PLACE, OPTIONS, texts
from test_tmx_stream_projection import raw_projection, tmx, tu
from whole_roads import assert_roads_agree


def plain(count, prefix="u", step=3):
    return "".join(tu(f"{prefix}{n}", *zip(("en-US", "de-DE"), texts(n, step))) for n in range(count))


CODED = {
    # Positions count characters, not bytes: wide ones before and between the codes.
    "wide text before the codes": tu(
        "w", ("en-US", 'Größe ändern: <bpt i="1">&lt;b&gt;</bpt>%s<ept i="1"/> — {0} ✓'),
        ("de-DE", '日本 {0}<ph x="1">&lt;br/&gt;</ph>%s ü'),
    ),
    "placeholders touching the codes": tu(
        "t", ("en-US", '<ph x="1"/>%s<bpt i="2"/>{0}<ept i="2"/>%d'), ("de-DE", '%d<ph x="1"/>{0}%s'),
    ),
    "a placeholder-like code content": tu(
        "k", ("en-US", 'Open <ph x="1">{0}</ph> in %s'), ("de-DE", '<ph x="1">%s</ph> %s öffnen'),
    ),
    "a target of codes alone": tu("e", ("en-US", "%s left <ph/>"), ("de-DE", '<bpt i="1"/><ept i="1"/>')),
    "codes in the target alone": tu("o", ("en-US", "%s of {0} left"), ("de-DE", '%s von <ph x="1"/>{0} übrig')),
    "three languages, codes in one": tu(
        "f", ("en-US", "%d of {0}"), ("de-DE", "%d von {0}"), ("fr-FR", '<bpt i="2"/>{0}<ept i="2"/> de %d'),
    ),
    "codes in every language": tu(
        "a", ("en-US", '<ph/>%s<ph/>'), ("de-DE", '<ph/>%s <ph/>'), ("fr-FR", '%s<ph/>'), ("it-IT", '<ph/>{0}'),
    ),
    # A locale named twice keeps its first place and its last target.
    "a locale named twice": tu(
        "d", ("en-US", '%s <ph/>'), ("de-DE", '%s <ph x="1"/>eins'), ("de-DE", '<ph x="2"/>%s zwei'),
    ),
    # Flags of its own choose the unit's own detector: projected as it is read.
    "gettext flags": tu(
        "g", ("en-US", '%(n)s of %s <ph x="1"/>{0}'), ("de-DE", '%(n)s von <ph x="1"/>%s {0}'),
        extra='<prop type="x-po-flags">python-format</prop>',
    ),
    "a note, properties and a status": tu(
        "n", ("en-US", '<ph x="3"/>%s'), ("de-DE", '%s<ph x="3"/>'),
        extra='<prop type="x-project">p</prop><note>keep it short {0}</note>',
    ),
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("unit", CODED.values(), ids=CODED.keys())
def test_whole_read_units_with_inline_codes_are_the_projection_of_the_raw_units(tmp_path, unit, options):
    path = tmx(tmp_path, plain(5) + unit + plain(4, "v") + unit.replace('tuid="', 'tuid="again-'))
    document = varnu.parse.tmx(path, progress=False, **options)
    assert list(document.data.items()) == raw_projection(path, options)
    assert_roads_agree("tmx", path, **options)


@pytest.mark.parametrize("options", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_projected_units_with_inline_codes_read_change_copy_and_write_as_built_ones(tmp_path, options):
    path = tmx(tmp_path, "".join(CODED.values()) + plain(6))
    noted = []
    document = materialize_interchange(path, "tmx", None, None, None, "full", unsettled=noted, repeats=[],
                                       **{"runtime_placeholders": True, "inline_placeholders": True, **options})
    # Every unit was projected while the document was read: none is left to the reader projection.
    assert noted == []
    built = dict(raw_projection(path, options))
    assert document.data == built
    # Written before anything of the units is read, as the writers meet a document just read.
    read_first, built_out = tmp_path / "read.xlf", tmp_path / "built.xlf"
    varnu.write.xliff(document, str(read_first))
    document.data = built
    varnu.write.xliff(document, str(built_out))
    assert read_first.read_bytes() == built_out.read_bytes()
    again = varnu.parse.tmx(path, progress=False, **options)
    unit, twin = again.data["w"], copy.deepcopy(again.data["w"])
    assert twin == unit == built["w"]
    unit.targets["de-DE"].tags.parts.pop()
    unit.tags.source_tag_map.pop("c0")
    assert unit != built["w"] and twin == built["w"]


# A repeated id folds the units as read, codes and all, then projects the result.
REPEATED = {
    "the same source translated twice": tu("r", ("en-US", '%s <ph/>yes'), ("de-DE", '%s <ph/>ja'))
    + plain(3, "v") + tu("r", ("en-US", '%s <ph/>yes'), ("fr-FR", '<bpt i="1"/>%s<ept i="1"/> oui')),
    "another source the second time": tu("s", ("en-US", '<ph/>{0} one'), ("de-DE", '<ph/>{0} eins'))
    + tu("s", ("en-US", '{0} <ph/>two'), ("de-DE", '{0} <ph/>zwei')),
    "a coded unit repeating a plain one": tu("p", ("en-US", "%s plain"), ("de-DE", "%s schlicht"))
    + tu("p", ("en-US", "%s plain"), ("de-DE", '%s <ph/>schlicht')),
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("body", REPEATED.values(), ids=REPEATED.keys())
def test_a_repeated_id_with_inline_codes_folds_the_units_as_read(tmp_path, body, options):
    assert_roads_agree("tmx", tmx(tmp_path, plain(4) + body + plain(2, "v")), **options)


# The options under which a read projects placeholders, each of them in place.
PROJECTING = {name: options for name, options in OPTIONS.items() if "include_tags" not in options}


def placeholder_coded(tags, *sides):
    """Whether the tag maps ``sides`` of ``tags`` (none: None) hold a placeholder code."""
    return tags is not None and any(
        tie.type.name.startswith("PLACEHOLDER") for side in sides for tie in getattr(tags, side).values())


def waiting(unit):
    """The tags fields of ``unit`` that still wait: the unit's, then each target's by locale."""
    return [name for name, record in [("unit", unit), *unit.targets.items()] if holds_deferred(record, "tags")]


def placeholder_fields(projected):
    """The same for the fields of the unit ``projected`` whose projection made a placeholder code."""
    coded = ["unit"] if placeholder_coded(projected.tags, "source_tag_map", "target_tag_map") else []
    return coded + [locale for locale, target in projected.targets.items() if placeholder_coded(target.tags, "tag_map")]


def is_coded(unit_id):
    """Whether the unit of ``unit_id`` is one of CODED's (not one of plain()'s)."""
    return not unit_id.startswith(("u", "v"))


def read_through(unit):
    _native.record_values(unit)
    for target in unit.targets.values():
        _native.record_values(target)
    return unit


@pytest.mark.parametrize("options", PROJECTING.values(), ids=PROJECTING.keys())
@pytest.mark.parametrize("road", ["whole", "stream"])
def test_coded_units_wait_for_their_projection_until_first_read(tmp_path, road, options):
    path = tmx(tmp_path, plain(3) + "".join(CODED.values()) + plain(2, "v"))
    expected = dict(raw_projection(path, options))
    units = (dict(varnu.parse.tmx(path, progress=False, **options).data) if road == "whole"
             else dict(varnu.stream.tmx(path, **options).items))
    found = False
    for unit_id, unit in units.items():
        # Every field the projection gives a placeholder code waits, and no other.
        coded = placeholder_fields(expected[unit_id])
        assert waiting(unit) == ([] if unit_id == "g" else coded)
        found = found or (bool(coded) and is_coded(unit_id))
        assert read_through(unit) == expected[unit_id]
        assert waiting(unit) == []
    assert found


# A document of one target locale is written unit by unit as read; one of several is split first.
ONE_TARGET = "".join(unit for name, unit in CODED.items() if "fr-FR" not in unit)
WRITTEN = {"one target locale": ONE_TARGET, "several target locales": "".join(CODED.values())}


@pytest.mark.parametrize("options", PROJECTING.values(), ids=PROJECTING.keys())
@pytest.mark.parametrize("name", WRITTEN)
def test_the_xliff_write_of_waiting_units_is_the_projections_and_makes_no_tags(tmp_path, name, options):
    body = WRITTEN[name] + plain(4) + CODED["a locale named twice"].replace('tuid="', 'tuid="x')
    path = tmx(tmp_path, body)
    document = varnu.parse.tmx(path, progress=False, **options)
    before = {unit_id: waiting(unit) for unit_id, unit in document.data.items()}
    assert any(fields for unit_id, fields in before.items() if is_coded(unit_id))
    written, reference = tmp_path / "read.xlf", tmp_path / "projected.xlf"
    varnu.write.xliff(document, str(written))
    if name == "one target locale":
        # The write read the tags as read: every field that waited still waits.
        assert {unit_id: waiting(unit) for unit_id, unit in document.data.items()} == before
    document.data = dict(raw_projection(path, options))
    varnu.write.xliff(document, str(reference))
    assert written.read_bytes() == reference.read_bytes()


def test_target_splits_and_copies_of_waiting_units_are_those_of_read_ones(tmp_path):
    path = tmx(tmp_path, "".join(CODED.values()) + plain(3))
    unread, read = (varnu.parse.tmx(path, progress=False) for _ in range(2))
    for unit in read.data.values():
        read_through(unit)
    assert any(holds_deferred(unit) for unit_id, unit in unread.data.items() if is_coded(unit_id))
    splits, read_splits = split_targets(unread), split_targets(read)
    assert list(splits) == list(read_splits) and len(splits) > 1
    for locale, split in splits.items():
        assert split.data == read_splits[locale].data
    # Splitting made the tags in the split units alone: the document's units still wait.
    assert any(holds_deferred(unit) for unit_id, unit in unread.data.items() if is_coded(unit_id))
    copies = {unit_id: copy.deepcopy(unit) for unit_id, unit in unread.data.items()}
    assert copies == read.data == unread.data
