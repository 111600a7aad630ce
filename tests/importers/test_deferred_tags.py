"""A whole read keeps the placeholder projection of its tagless units in compact native form and
makes their tags when first read; a PO read keeps a singular unit's extensions and comments so as
well. Seen from Python, such a unit must be the unit the reader projection makes: equal, pickled,
copied, mutated and collected alike, whichever of its fields is read first."""

import copy
import gc
import pickle

import pytest

import varnu.importers as im
import varnu.parsers.projection as projection
from deferred_reads import COPIES, FIRST_READS, cycle_through_tags_is_collected, holds_deferred
from varnu import _native
from varnu._interchange_native import materialize_po
from varnu.data.structure import CodePart, Comment, Tags, TextPart
from varnu.parsers.interchange import try_native_materialize

TMX = '''<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en-US" creationtool="t" o-tmf="x" adminlang="en"
datatype="plaintext" segtype="sentence" creationtoolversion="1"/><body>
<tu tuid="plain"><tuv xml:lang="en-US"><seg>Plain</seg></tuv><tuv xml:lang="de-DE"><seg>Schlicht</seg></tuv></tu>
<tu tuid="both"><tuv xml:lang="en-US"><seg>Open %s from {0}</seg></tuv><tuv xml:lang="de-DE"><seg>%s aus {0}</seg></tuv>
<tuv xml:lang="fr-FR"><seg>Ouvrir %1$s &amp; %d</seg></tuv></tu>
<tu tuid="target"><tuv xml:lang="en-US"><seg>Name</seg></tuv><tuv xml:lang="de-DE"><seg>Name {count}</seg></tuv></tu>
<tu tuid="source"><tuv xml:lang="en-US"><seg>Größe %s</seg></tuv><tuv xml:lang="de-DE"><seg>Größe</seg></tuv></tu>
<tu tuid="coded"><tuv xml:lang="en-US"><seg>Keep <ph x="1">%s</ph> %d</seg></tuv></tu>
</body></tmx>
'''

# Units with inline codes keep their tags as read until first read, as the tags above wait.
TMX_CODES = '''<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en-US" creationtool="t" o-tmf="x" adminlang="en"
datatype="plaintext" segtype="sentence" creationtoolversion="1"/><body>
<tu tuid="both"><note>short</note><tuv xml:lang="en-US"><seg>Open %s from {0} <bpt i="1">&lt;b&gt;</bpt>now<ept i="1">&lt;/b&gt;</ept><ph x="2">&lt;br/&gt;</ph></seg></tuv>
<tuv xml:lang="de-DE"><seg>%s aus {0} <bpt i="1">&lt;b&gt;</bpt>jetzt<ept i="1">&lt;/b&gt;</ept></seg></tuv></tu>
<tu tuid="target"><tuv xml:lang="en-US"><seg>Name %d</seg></tuv><tuv xml:lang="de-DE"><seg>Name <ph x="1"/>{count}</seg></tuv>
<tuv xml:lang="fr-FR"><seg>Nom <ph x="1"/></seg></tuv></tu>
<tu tuid="source"><tuv xml:lang="en-US"><seg>Größe <ph x="1"/>%s ✓</seg></tuv><tuv xml:lang="de-DE"><seg>Größe</seg></tuv></tu>
</body></tmx>
'''

XLIFF_12 = '''<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file source-language="en" target-language="de" datatype="plaintext" original="a"><body>
<trans-unit id="plain"><source>Plain</source><target>Schlicht</target></trans-unit>
<trans-unit id="both"><source>%d files in {0}</source><target>%d Dateien in {0}</target></trans-unit>
<trans-unit id="source"><source>Open %s</source></trans-unit>
</body></file></xliff>
'''

XLIFF_20 = '''<?xml version="1.0" encoding="UTF-8"?>
<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="de">
<file id="f"><unit id="both"><segment><source>%d files in {0}</source><target>%d Dateien in {0}</target></segment></unit>
<unit id="plain"><segment><source>Plain</source></segment></unit>
<unit id="target"><segment><source>Name</source><target>Name %s</target></segment></unit>
</file></xliff>
'''

# A PO unit keeps more than its tags waiting: the extensions and comments of a singular entry too.
PO = r'''msgid ""
msgstr ""
"Language: de\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

# translator note
#. extracted note
#: src/a.c:12 src/b.c
#, c-format, no-wrap
msgctxt "menu"
msgid "Open %s from %d"
msgstr "%s aus %d oeffnen"

#: src/c.c:3
msgid "Plain"
msgstr "Schlicht"

msgid "Name"
msgstr "Name {count}"

#, fuzzy
msgid "file %d"
msgid_plural "files %d"
msgstr[0] "Datei %d"
msgstr[1] "Dateien %d"
'''

DOCUMENTS = {"tmx": TMX, "tmx-codes": TMX_CODES, "xliff-1.2": XLIFF_12, "xliff-2.0": XLIFF_20, "po": PO}
SUFFIXES = {"tmx": ".tmx", "tmx-codes": ".tmx", "po": ".po"}


def read(path):
    reader = im.import_tmx if path.endswith(".tmx") else im.import_po if path.endswith(".po") else im.import_xliff
    return reader(path, progress=False)


@pytest.fixture(params=sorted(DOCUMENTS))
def path(request, tmp_path):
    suffix = SUFFIXES.get(request.param, ".xlf")
    written = tmp_path / ("doc" + suffix)
    written.write_text(DOCUMENTS[request.param], encoding="utf-8")
    return str(written)


def eager(path):
    """The units as the Python projection makes them, one by one, over the units as read."""
    if path.endswith(".po"):
        # Every field made at once: the units as the raw read hands them, all of them read.
        raw = materialize_po(path, None, None, "auto").data
        for unit in raw.values():
            _native.record_values(unit)
    else:
        document = try_native_materialize(path, "tmx" if path.endswith(".tmx") else "xliff")
        raw = document.data
        if not path.endswith(".tmx"):
            # A whole XLIFF read folds its one target locale into each unit.
            im._collapse_single_target(raw, document.target_locale)
    return {
        unit_id: projection._project_placeholders(
            unit, runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None)
        for unit_id, unit in raw.items()
    }


def untouched(path):
    return read(path).data


def test_the_fixtures_hold_deferred_tags(path):
    # Without units whose tags wait, the comparisons below would prove nothing.
    units = untouched(path)
    tagged = [unit for unit in eager(path).values() if unit.tags is not None]
    assert tagged and all(unit.tags.source_parts or unit.tags.target_parts for unit in tagged)
    assert any(holds_deferred(unit) for unit in units.values())


def test_an_untouched_read_equals_the_reader_projection(path):
    expected = eager(path)
    assert untouched(path) == expected
    # And each unit compares equal first from either side, whichever is touched.
    units = untouched(path)
    for unit_id, unit in units.items():
        assert expected[unit_id] == unit
    assert untouched(path) == units


@pytest.mark.parametrize("first", FIRST_READS.values(), ids=FIRST_READS.keys())
def test_every_first_read_gives_the_projected_unit(path, first):
    expected = eager(path)
    units = untouched(path)
    for unit_id, unit in units.items():
        first(unit)
        assert unit == expected[unit_id]
        assert unit.tags is unit.tags
        assert not holds_deferred(unit)


@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
def test_copies_made_before_any_read(path, make_copy):
    expected = eager(path)
    for unit_id, unit in untouched(path).items():
        copied = make_copy(unit)
        assert copied == expected[unit_id] and unit == expected[unit_id]
        if make_copy is copy.copy:
            assert copied.tags is unit.tags
        elif unit.tags is not None:
            assert copied.tags is not unit.tags and copied.tags == unit.tags


def test_mutating_a_unit_before_its_tags_are_read(path):
    expected = eager(path)
    units = untouched(path)
    for unit_id, unit in units.items():
        # The tags are those of the texts as read, as for a unit whose tags were made at once.
        unit.source = "changed %d"
        for target in unit.targets.values():
            target.text = "geändert {1}"
        unit.status = expected[unit_id].status
        assert unit.tags == expected[unit_id].tags
        assert {locale: target.tags for locale, target in unit.targets.items()} == {
            locale: target.tags for locale, target in expected[unit_id].targets.items()}


def test_fields_made_on_reading_are_the_units_own(path):
    # Made once and kept: what a caller changes in them stays, and no second read remakes them.
    expected = eager(path)
    units = untouched(path)
    for unit_id, unit in units.items():
        unit.extensions["mine"] = "kept"
        assert unit.extensions is unit.extensions and unit.extensions["mine"] == "kept"
        unit.comments.append(Comment("mine"))
        assert unit.comments is unit.comments
        assert len(unit.comments) == len(expected[unit_id].comments) + 1
        assert copy.deepcopy(unit) == unit and pickle.loads(pickle.dumps(unit)) == unit


def test_a_stored_value_replaces_the_deferred_tags(path):
    units = untouched(path)
    mine = Tags(source_parts=[TextPart("a"), CodePart("c1")])
    for unit in units.values():
        unit.tags = mine
        assert unit.tags is mine
        for target in unit.targets.values():
            target.tags = None
            assert target.tags is None


def test_deferred_tags_cost_the_collector_nothing_until_read(path):
    units = untouched(path)
    tagged = [unit for unit in units.values() if holds_deferred(unit, "tags")]
    assert tagged and not any(gc.is_tracked(unit) for unit in tagged)
    unit = tagged[0]
    parts = unit.tags.source_parts or unit.tags.target_parts
    assert gc.is_tracked(unit) and gc.is_tracked(parts)
    # A cycle through the tags made on reading is collected.
    parts.append(unit)
    del units, tagged, unit, parts
    gc.collect()


def test_a_cycle_through_tags_made_on_reading_is_collected(path):
    assert cycle_through_tags_is_collected(
        lambda: next(unit for unit in untouched(path).values() if unit.tags is not None))


def test_a_finalizer_that_reads_a_field_while_it_is_being_made(path):
    # Making a deferred field allocates; a collection started there may run a finalizer that
    # reads the same field. Both reads must end with the one value, the compact form intact
    # until then. Each field a document keeps deferred is read in the same order by both.
    fields = ("tags", "extensions", "comments")
    unit = next(unit for unit in untouched(path).values() if holds_deferred(unit))
    seen = []

    class Reader:
        def __del__(self):
            seen.append([getattr(unit, name) for name in fields])

    # Made before the collector is set to run at once: the reads below allocate nothing else.
    values = [None] * len(fields)
    threshold = gc.get_threshold()
    gc.collect()
    gc.disable()
    try:
        garbage = Reader()
        garbage.cycle = garbage
        del garbage
        gc.set_threshold(1)
        gc.enable()
        values[0] = unit.tags
        values[1] = unit.extensions
        values[2] = unit.comments
    finally:
        gc.enable()
        gc.set_threshold(*threshold)
    gc.collect()
    assert seen and all(a is b is getattr(unit, name) for a, b, name in zip(seen[0], values, fields))
