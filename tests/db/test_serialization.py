import copy
import uuid

import pytest
from units import as_fetched, multilingual_unit, rich_unit

from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    StreamingStructure,
    Tags,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieType
from varnu.db.matching import canonical_match_text
from varnu.db.models import (
    CommentFetchRow,
    PartFetchRow,
    TagFetchRow,
    UnitFetchRow,
    UnitWithChildren,
)
from varnu.db.serialization import (
    META_KEY,
    PLURAL_PRESENT_KEY,
    TAG_ORIGINAL_TEXT_PRESENCE_KEY,
    _data_for_target,
    deserialize_unit,
    iter_serialized_units,
    serialize_unit,
)


def test_rich_unit_round_trips_and_its_rows_hold_what_they_should():
    unit = rich_unit()
    original = copy.deepcopy(unit)
    record = serialize_unit("k1", unit, "en", "de")
    row = record.unit
    # Both ids are random version-4 UUIDs in the canonical text form.
    assert row.id != row.load_id and all(
        str(uuid.UUID(value)) == value and uuid.UUID(value).version == 4
        and uuid.UUID(value).variant == uuid.RFC_4122 for value in (row.id, row.load_id))
    assert {child.load_id for child in record.tags + record.parts + record.comments} == {
        row.load_id}
    match = canonical_match_text(unit.source)
    assert (row.source_match_text, row.placeholder_signature, row.placeholder_index_version) == (
        match.text, match.signature, 1)
    assert (row.previous_source, row.next_source, row.project, row.usage_count) == (
        "Before", "After", "proj", 0)
    assert (row.plural_variant, row.plural_count, row.plural_category) == ("files", 3, "few")
    assert row.extensions[META_KEY] == {
        "usage_count": 0, "last_used": "2024-01-01", "created": "", "max_length": 0,
        "extensions": {"m": "v"}}
    assert row.extensions[TAG_ORIGINAL_TEXT_PRESENCE_KEY] == {"source": ["2"], "target": ["1"]}
    assert "_varnu_next_context" not in row.extensions
    assert [(p.is_source, p.position, p.part_type, p.value) for p in record.parts] == [
        (True, 0, "text", "Click "), (True, 1, "code", "1"), (True, 2, "text", "%s"),
        (True, 3, "code", "2"), (False, 0, "code", "1"), (False, 1, "text", "Klicken")]
    assert [(t.tag_id, t.is_source, t.original_text, t.pair_id) for t in record.tags] == [
        ("1", True, "<b>", "p1"), ("2", True, "", "p1"), ("3", True, "", ""),
        ("1", False, "", "")]
    assert [(c.system, c.project, c.creator_id) for c in record.comments] == [
        ("sys", "proj", "me"), ("", "", "only")]
    # Back again: the same unit, with the project the row gained among its extensions.
    key, rebuilt = deserialize_unit(as_fetched(record))
    assert key == "k1"
    expected = copy.deepcopy(original)
    expected.extensions["project"] = "proj"
    assert rebuilt == expected
    assert unit == original
    # Without tags fetched, no tags, whatever the presence member says.
    assert deserialize_unit(as_fetched(record, children=False))[1].tags is None


def test_per_locale_targets_make_one_record_each():
    unit = multilingual_unit()
    document = BaseStructure("en", None, {"save": unit, "plain": Data("Plain")})
    records = list(iter_serialized_units(document))
    assert [(r.unit.unit_key, r.unit.target_locale, r.unit.target_text) for r in records] == [
        ("save", "de", "Speichern"), ("save", "fr", "Enregistrer"), ("save", "ja", None),
        ("plain", "", None)]
    assert len({r.unit.load_id for r in records} | {r.unit.id for r in records}) == 8
    de, fr, ja, _ = records
    assert de.unit.status == "translated" and fr.unit.status == "approved"
    assert de.unit.extensions["both"] == "de" and de.unit.extensions["shared"] == "unit"
    assert [(t.tag_id, t.is_source) for t in de.tags] == [("9", False)]
    assert PLURAL_PRESENT_KEY not in de.unit.extensions and fr.unit.plural_variant == "one"
    assert [c.context for c in fr.comments] == ["fr note"] and ja.comments == []
    # A target that sets only `updated` keeps the unit's other metadata.
    assert fr.unit.extensions[META_KEY] == {"usage_count": 4, "updated": "fr-time"}
    assert de.unit.extensions[META_KEY] == {"usage_count": 4, "updated": "u"}
    rebuilt = deserialize_unit(as_fetched(fr))[1]
    assert rebuilt == _data_for_target(unit, unit.targets["fr"])


def _comment(project):
    return Comment("c", origin=Origin(project=project))


@pytest.mark.parametrize(
    "argument, extensions, comments, stored",
    [
        ("arg", {"project": "ext"}, [_comment("com")], "arg"),
        ("", {"project": "ext"}, [_comment("com")], "ext"),
        ("", {"project": ""}, [Comment("none"), _comment("com")], "com"),
        ("", {}, [_comment(""), _comment("later")], ""),
        ("", {}, [Comment("c", origin=Origin())], ""),
    ],
)
def test_project_fallbacks(argument, extensions, comments, stored):
    unit = Data("s", comments=comments, extensions=extensions)
    assert serialize_unit("k", unit, "en", "de", project=argument).unit.project == stored


def test_domain_has_no_comment_fallback():
    unit = Data("s", comments=[_comment("p")], extensions={"domain": "d"})
    assert serialize_unit("k", unit, "en", "de").unit.domain == "d"
    assert serialize_unit("k", unit, "en", "de", domain="x").unit.domain == "x"
    assert serialize_unit("k", Data("s"), "en", "de").unit.domain == ""


@pytest.mark.parametrize(
    "unit, members",
    [
        (Data("s", meta=Meta(max_length=0)), {META_KEY: {"max_length": 0}}),
        (Data("s", plural=Plural("")), {PLURAL_PRESENT_KEY: True}),
        (Data("s", previous_context=AdjacentContext(source="p")), {}),
        (Data("s", next_context=AdjacentContext(target="t")),
         {"_varnu_next_context": {"target": "t"}}),
        (Data("s", extensions={META_KEY: "user"}), {META_KEY: "user"}),
        (Data("s", extensions={META_KEY: "user"}, meta=Meta(updated="u")),
         {META_KEY: {"updated": "u"}}),
    ],
)
def test_reserved_members(unit, members):
    row = serialize_unit("k", unit, "en", "de").unit
    assert row.extensions == members
    if unit.meta.usage_count is None:
        assert row.usage_count == 0


class ClosableItems:
    def __init__(self, pairs, fail_at=None):
        self.pairs = pairs
        self.fail_at = fail_at
        self.closed = 0
        self.read = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.read >= len(self.pairs):
            raise StopIteration
        self.read += 1
        if self.read == self.fail_at:
            return ("bad", "not a unit")
        return self.pairs[self.read - 1]

    def close(self):
        self.closed += 1


def _stream(items):
    return StreamingStructure("en", "de", items)


@pytest.mark.parametrize("how", ["exhausted", "failed", "closed after first"])
def test_streaming_item_source_is_closed_once(how):
    items = ClosableItems([("a", Data("A")), ("b", Data("B")), ("c", Data("C"))],
                          fail_at=2 if how == "failed" else None)
    sequence = iter_serialized_units(_stream(items))
    assert items.read == 0
    if how == "exhausted":
        assert [r.unit.unit_key for r in sequence] == ["a", "b", "c"]
    elif how == "failed":
        assert next(sequence).unit.unit_key == "a"
        with pytest.raises(TypeError):
            next(sequence)
        assert next(sequence, None) is None
    else:
        next(sequence)
        sequence.close()
    assert items.closed == 1


def test_sequence_closed_before_its_first_record_reads_and_closes_nothing():
    items = ClosableItems([("a", Data("A"))])
    sequence = iter_serialized_units(_stream(items))
    sequence.close()
    assert next(sequence, None) is None
    assert (items.read, items.closed) == (0, 0)


@pytest.mark.parametrize(
    "document, options",
    [("doc", {}), (BaseStructure("en", None, {}), {"project": None}),
     (BaseStructure("en", None, {}), {"domain": 1})],
)
def test_wrong_arguments_are_refused_at_creation(document, options):
    with pytest.raises(TypeError):
        iter_serialized_units(document, **options)


@pytest.mark.parametrize(
    "unit",
    [
        Data("s", extensions={"k": 1}),
        Data("s", tags=Tags(source_parts=["text"])),
        Data("s", tags=Tags(source_tag_map={"1": "tie"})),
        Data("s", comments=["comment"]),
    ],
)
def test_wrong_kinds_inside_a_unit_fail_the_record(unit):
    with pytest.raises(TypeError):
        serialize_unit("k", unit, "en", "de")


def _fetched(extensions=None, tags=(), parts=(), comments=(), **columns):
    values = dict(id="i", unit_key="k", source_text="s", target_text=None, source_locale="en",
                  target_locale="de", status="translated", previous_source="",
                  next_source="", usage_count=0, plural_variant="", plural_count=None,
                  plural_category="", extensions=extensions or {})
    values.update(columns)
    return deserialize_unit(UnitWithChildren(UnitFetchRow(**values), list(tags), list(parts),
                                             list(comments)))[1]


def _tag(tag_id, is_source=True, **fields):
    values = dict(tag_type="b.open", position=0, tag_order=0, attribute_data="", pair_id="",
                  original_name="", original_text="", attributes={})
    values.update(fields)
    return TagFetchRow(unit_id="i", source_locale="en", tag_id=tag_id, is_source=is_source,
                       **values)


@pytest.mark.parametrize(
    "columns, check",
    [
        ({"status": "Translated"}, lambda d: d.status is TranslationStatus.UNKNOWN),
        ({"status": ""}, lambda d: d.status is TranslationStatus.UNKNOWN),
        ({}, lambda d: d.plural is None and d.meta == Meta()),
        ({"extensions": {PLURAL_PRESENT_KEY: "TRUE"}},
         lambda d: d.plural == Plural("")),
        ({"extensions": {PLURAL_PRESENT_KEY: 1}}, lambda d: d.plural is None),
        ({"plural_category": "several"},
         lambda d: d.plural == Plural("", category=None)),
        ({"extensions": {META_KEY: {"usage_count": 0}}}, lambda d: d.meta.usage_count == 0),
        ({"usage_count": 7, "extensions": {META_KEY: {"usage_count": 2}}},
         lambda d: d.meta.usage_count == 7),
        ({"extensions": {META_KEY: {"max_length": "12", "min_length": ""}}},
         lambda d: (d.meta.max_length, d.meta.min_length) == (12, None)),
        ({"extensions": {META_KEY: {"max_length": 1.5, "min_length": True}}},
         lambda d: (d.meta.max_length, d.meta.min_length) == (None, 1)),
        ({"extensions": {META_KEY: "text"}}, lambda d: d.meta == Meta()),
        ({"extensions": {"_varnu_previous_context": {"target": "t"}}},
         lambda d: d.previous_context == AdjacentContext(target="t")),
        ({"extensions": {"n": 5, "z": None, "b": False, "l": [1]},
          "project": "p", "domain": ""},
         lambda d: d.extensions == {"n": "5", "z": "", "b": "False", "l": "[1]",
                                    "project": "p"}),
        ({"extensions": {"project": "old", "x": "y"}, "project": "new"},
         lambda d: list(d.extensions.items()) == [("project", "new"), ("x", "y")]),
    ],
)
def test_rebuild_is_tolerant(columns, check):
    assert check(_fetched(**columns))


def test_rebuild_fails_on_a_stored_count_that_is_no_integer():
    with pytest.raises(ValueError):
        _fetched(extensions={META_KEY: {"usage_count": "many"}}, usage_count=5)
    with pytest.raises(TypeError):
        deserialize_unit("rows")


def test_rebuilt_tags():
    presence = {TAG_ORIGINAL_TEXT_PRESENCE_KEY: {"source": ["a", 3], "target": ["b"]}}
    tags = _fetched(
        extensions=presence,
        tags=[_tag("a"), _tag("b"), _tag("c", original_text="x", tag_type="nope"),
              _tag("b", is_source=False, pair_id="q")],
        parts=[PartFetchRow("i", "en", True, 0, "CODE", "a"),
               PartFetchRow("i", "en", False, 0, "code", "b")],
    ).tags
    source = tags.source_tag_map
    assert (source["a"].original_text, source["b"].original_text, source["c"].original_text) == (
        "", None, "x")
    assert source["c"].type is TieType.CUSTOM_STANDALONE and source["a"].pair_id is None
    assert tags.target_tag_map["b"].original_text == "" and tags.target_tag_map["b"].pair_id == "q"
    assert tags.source_parts == [TextPart("a")]
    assert [type(p).__name__ for p in tags.target_parts] == ["CodePart"]
    only_tags = _fetched(tags=[_tag("a")]).tags
    assert only_tags.source_parts == [] and only_tags.target_parts == []
    only_parts = _fetched(parts=[PartFetchRow("i", "en", True, 0, "text", "t")]).tags
    assert only_parts.source_tag_map == {} and only_parts.target_tag_map == {}


def test_rebuilt_comments():
    comments = _fetched(comments=[
        CommentFetchRow("i", "en", "", "", "", "", "", "me", {"k": 2}),
        CommentFetchRow("i", "en", "c", "t", "ck", "", "", "", {}),
    ]).comments
    assert comments == [
        Comment("", origin=Origin(creator_id="me"), extensions={"k": "2"}),
        Comment("c", "t", None, "ck"),
    ]

