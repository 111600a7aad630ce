import dataclasses
import uuid

import pytest

import varnu.database as database
import varnu.database.serialization as serialization_facade
from varnu.db.models import (
    LoadStats,
    MatchRow,
    PartFetchRow,
    PartInsertRow,
    TagFetchRow,
    TagInsertRow,
    UnitFetchRow,
    UnitInsertRow,
)

UNIT = dict(load_id="l", id="i", unit_key="k", source_text="s", target_text=None,
            source_locale="en", target_locale="de", status="new", previous_source="",
            next_source="", project="", domain="", usage_count=0, plural_variant="",
            plural_count=None, plural_category="")
FETCHED = dict(id="i", unit_key="k", source_text="s", target_text=None, source_locale="en",
               target_locale="de", status="new", previous_source="", next_source="",
               usage_count=0, plural_variant="", plural_count=None, plural_category="",
               extensions={})
MATCH = dict(id="i", unit_key="k", source_text="s", target_text="t", status="new",
             previous_source="", next_source="", score=0.5, kind="fuzzy")


def test_defaults():
    first, second = UnitInsertRow(**UNIT), UnitInsertRow(**UNIT)
    first.extensions["x"] = 1
    assert second.extensions == {}
    assert (first.source_match_text, first.placeholder_signature,
            first.placeholder_index_version) == ("", "", 0)
    assert (UnitFetchRow(**FETCHED).project, UnitFetchRow(**FETCHED).domain) == ("", "")
    match = MatchRow(**MATCH)
    assert (match.source_match_text, match.placeholder_signature) == ("", "")
    assert [field.name for field in dataclasses.fields(UnitInsertRow)][-4:] == [
        "extensions", "source_match_text", "placeholder_signature", "placeholder_index_version"]


@pytest.mark.parametrize(
    "kind, values",
    [
        (MatchRow, {**MATCH, "target_text": None}),
        (UnitInsertRow, {**UNIT, "usage_count": "0"}),
        (UnitFetchRow, {**FETCHED, "id": uuid.uuid4()}),
        (UnitFetchRow, {**FETCHED, "unexpected": 1}),
        (UnitFetchRow, {key: value for key, value in FETCHED.items() if key != "extensions"}),
        (PartInsertRow, dict(load_id="l", source_locale="en", is_source=1, position=0,
                             part_type="text", value="v")),
        (LoadStats, dict(units_read=1, units_written=1, seconds="1")),
    ],
)
def test_wrong_or_missing_fields_make_no_record(kind, values):
    with pytest.raises(TypeError):
        kind(**values)


def test_equality_is_by_kind_and_fields():
    values = ("x", "en", "1", "b.open", 0, 0, "", "", "", "", {}, True)
    assert TagInsertRow(*values) != TagFetchRow(*values)
    assert TagFetchRow(*values) == TagFetchRow(*values)
    with pytest.raises(TypeError):
        hash(TagFetchRow(*values))
    row = PartFetchRow("u", "en", True, 0, "text", "v")
    row.value = "w"
    with pytest.raises(TypeError):
        row.position = "1"
    with pytest.raises(AttributeError):
        del row.value
    assert repr(row) == ("PartFetchRow(unit_id='u', source_locale='en', is_source=True, "
                         "position=0, part_type='text', value='w')")


def test_facades_offer_the_very_objects():
    from varnu.db import connection, models, operations, serialization

    assert database.connect is connection.connect
    assert database.TranslationMemory is operations.TranslationMemory
    assert database.UnitFetchRow is models.UnitFetchRow
    assert serialization_facade.deserialize_unit is serialization.deserialize_unit
    assert set(serialization_facade.__all__) < set(database.__all__)
    assert "LoadStats" not in serialization_facade.__all__
    for module in (database, serialization_facade):
        for name in module.__all__:
            assert getattr(module, name) is not None
