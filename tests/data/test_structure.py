"""Unit records, their vocabularies and the document structures: kinds, defaults, messages."""

import dataclasses
from collections import OrderedDict

import pytest

from varnu.data import structure as s

S = "varnu.data.structure."
NEW = s.TranslationStatus.NEW


def test_vocabularies():
    assert [m.value for m in s.TranslationStatus] == [
        "new", "draft", "translated", "reviewed", "approved", "rejected", "unknown"
    ]
    assert [m.value for m in s.PluralCategory] == [
        "generic", "zero", "one", "two", "few", "many", "other"
    ]
    assert s.TranslationStatus("reviewed") is s.TranslationStatus.REVIEWED
    assert str(s.PluralCategory.FEW) == "few"
    with pytest.raises(ValueError):
        s.TranslationStatus("New")
    assert s.SegmentPart.__args__ == (s.TextPart, s.CodePart)


# (record, required values, field, refused value, expected-type text, accepted value)
KIND_CASES = [
    (s.TextPart, {"value": "x"}, "value", b"x", "str", NEW),
    (s.CodePart, {"ref": "c"}, "ref", None, "str", "c2"),
    (s.Tags, {}, "source_tag_map", [], "dict", OrderedDict()),
    (s.Tags, {}, "target_parts", (), "list", [s.TextPart("a")]),
    (s.TargetTags, {}, "tag_map", None, "dict", {}),
    (s.TargetTags, {}, "parts", None, "list", []),
    (s.Plural, {"variant": "v"}, "variant", None, "str", "w"),
    (s.Plural, {"variant": "v"}, "count", 1.5, "int or None", True),
    (s.Plural, {"variant": "v"}, "category", "one", S + "PluralCategory or None",
     s.PluralCategory.ONE),
    (s.Plural, {"variant": "v"}, "extensions", None, "dict", {"gettext_index": 1}),
    (s.Meta, {}, "usage_count", "3", "int or None", 3),
    (s.Meta, {}, "last_used", 1, "str or None", "2024"),
    (s.Meta, {}, "min_length", 0.0, "int or None", None),
    (s.Origin, {}, "creator_id", 1, "str or None", "me"),
    (s.Comment, {"context": "c"}, "context", None, "str", "d"),
    (s.Comment, {"context": "c"}, "origin", {}, S + "Origin or None", s.Origin()),
    (s.AdjacentContext, {}, "unit_id", 1, "str or None", "u"),
    (s.TargetData, {}, "status", "new", S + "TranslationStatus", NEW),
    (s.TargetData, {}, "tags", s.Tags(), S + "TargetTags or None", s.TargetTags()),
    (s.TargetData, {}, "meta", None, S + "Meta", s.Meta()),
    (s.TargetData, {}, "comments", (), "list", []),
    (s.Data, {"source": "s"}, "source", None, "str", "t"),
    (s.Data, {"source": "s"}, "target", 1, "str or None", None),
    (s.Data, {"source": "s"}, "targets", [], "dict", {"de": s.TargetData()}),
    (s.Data, {"source": "s"}, "plural", "p", S + "Plural or None", s.Plural("p")),
    (s.Data, {"source": "s"}, "tags", s.TargetTags(), S + "Tags or None", None),
    (s.Data, {"source": "s"}, "meta", None, S + "Meta", s.Meta(usage_count=1)),
    (s.Data, {"source": "s"}, "status", "new", S + "TranslationStatus", NEW),
    (s.Data, {"source": "s"}, "status", s.PluralCategory.ONE, S + "TranslationStatus", NEW),
    (s.Data, {"source": "s"}, "previous_context", "u0", S + "AdjacentContext or None",
     s.AdjacentContext()),
    (s.Data, {"source": "s"}, "extensions", None, "dict", {}),
    (s.BaseStructure, {"source_locale": "en", "target_locale": None, "data": {}},
     "target_locale", 1, "str or None", "de"),
    (s.BaseStructure, {"source_locale": "en", "target_locale": None, "data": {}},
     "data", [], "dict", {"u": s.Data("a")}),
    (s.BaseStructure, {"source_locale": "en", "target_locale": None, "data": {}},
     "target_locales", ["de"], "tuple", ("de",)),
    (s.BaseStructure, {"source_locale": "en", "target_locale": None, "data": {}},
     "format_version", None, "str", "0.2"),
    (s.StreamingStructure, {"source_locale": "en", "target_locale": None, "items": ()},
     "target_languages", ["de"], "tuple", ()),
    (s.ConversionStats, {"units_read": 1, "units_written": 1, "input_bytes": 1,
                         "output_bytes": 1, "seconds": 1.0},
     "units_read", 1.5, "int", False),
    (s.ConversionStats, {"units_read": 1, "units_written": 1, "input_bytes": 1,
                         "output_bytes": 1, "seconds": 1.0},
     "output_bytes", None, "int", 2**70),
    (s.ConversionStats, {"units_read": 1, "units_written": 1, "input_bytes": 1,
                         "output_bytes": 1, "seconds": 1.0},
     "seconds", "3", "float", 2.5),
]


@pytest.mark.parametrize(
    ("cls", "required", "name", "bad", "expected", "good"),
    KIND_CASES,
    ids=[f"{case[0].__name__}.{case[2]}-{type(case[3]).__name__}" for case in KIND_CASES],
)
def test_kind_checked_at_construction_and_assignment(cls, required, name, bad, expected, good):
    message = f"{expected} object expected; got "
    with pytest.raises(TypeError) as info:
        cls(**dict(required, **{name: bad}))
    assert str(info.value).startswith(message)

    record = cls(**required)
    before = getattr(record, name)
    with pytest.raises(TypeError) as info:
        setattr(record, name, bad)
    assert str(info.value).startswith(message)
    assert getattr(record, name) is before

    setattr(record, name, good)
    assert getattr(record, name) is good or getattr(record, name) == good
    assert cls(**dict(required, **{name: good})) == record


def test_message_names_the_given_type():
    with pytest.raises(TypeError) as info:
        s.Data("s", status="new")
    assert str(info.value) == "varnu.data.structure.TranslationStatus object expected; got str"
    with pytest.raises(TypeError) as info:
        s.Data("s", meta=None)
    assert str(info.value) == "varnu.data.structure.Meta object expected; got None"
    with pytest.raises(TypeError) as info:
        s.Data("s", previous_context=s.Data("x"))
    assert str(info.value) == (
        "varnu.data.structure.AdjacentContext or None object expected; "
        "got varnu.data.structure.Data"
    )
    with pytest.raises(TypeError) as info:
        s.BaseStructure("en", None, {}, ["de"])
    assert str(info.value) == "tuple object expected; got list"


def test_first_wrong_field_in_declaration_order_is_reported():
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        s.Data(status="new", target=1, source="s")
    with pytest.raises(TypeError, match="^str object expected; got None$"):
        s.Data(None, 1, [], status="new")


def test_text_fields_take_enumeration_members_and_text_subclasses():
    class Text(str):
        pass

    part = s.TextPart(s.TranslationStatus.NEW)
    assert part.value is s.TranslationStatus.NEW
    assert s.Data(Text("x")).source == "x"


def test_missing_and_unknown_arguments_are_type_errors():
    with pytest.raises(TypeError):
        s.Data()
    with pytest.raises(TypeError):
        s.Data("s", language="de")
    with pytest.raises(TypeError):
        s.BaseStructure("en", data={})
    with pytest.raises(TypeError):
        s.StreamingStructure("en", None)


def test_unit_defaults_are_fresh():
    first, second = s.Data("a"), s.Data("b")
    assert (first.target, first.plural, first.tags, first.previous_context, first.next_context) == (
        None, None, None, None, None
    )
    assert first.status is s.TranslationStatus.UNKNOWN
    assert first.meta == s.Meta() and dataclasses.asdict(first.meta) == {
        "usage_count": None, "last_used": None, "first_used": None, "created": None,
        "updated": None, "max_length": None, "min_length": None, "extensions": {},
    }
    first.targets["de"] = s.TargetData("x")
    first.comments.append(s.Comment("c"))
    first.meta.extensions["k"] = 1
    first.extensions["k"] = 1
    assert second.targets == {} and second.comments == [] and second.extensions == {}
    assert second.meta == s.Meta()
    tags = s.Tags()
    containers = [tags.source_tag_map, tags.target_tag_map, tags.source_parts, tags.target_parts]
    assert len({id(c) for c in containers}) == 4
    target = s.TargetData()
    assert target.status is s.TranslationStatus.UNKNOWN and target.meta is not s.TargetData().meta


def test_plural_count_takes_booleans():
    assert s.Plural("v", True).count is True
    assert s.Plural("v", count=None).count is None


def test_equality_by_kind_and_fields():
    assert s.Meta() == s.Meta()
    assert s.Origin() != s.AdjacentContext()
    assert s.Data("a") != s.TargetData("a")
    assert s.TextPart("a") != s.CodePart("a")
    first = s.Data("a", targets={"de": s.TargetData("x", NEW)})
    second = s.Data("a", targets={"de": s.TargetData("x", s.TranslationStatus.DRAFT)})
    assert first != second
    second.targets["de"].status = NEW
    assert first == second


def test_base_structure_defaults():
    document = s.BaseStructure("en", None, {})
    assert document.target_locales == () and document.target_languages == ()
    assert document.format_version == "0.1"
    assert document.export_origin == "" and document.export_timestamp == ""
    assert document.source_language is None and document.target_language is None
    assert document.extensions == {}
    assert document.extensions is not s.BaseStructure("en", None, {}).extensions


def test_base_structure_equality_ignores_unit_order_but_not_locale_order():
    one = {"u1": s.Data("a"), "u2": s.Data("b")}
    other = {"u2": s.Data("b"), "u1": s.Data("a")}
    assert s.BaseStructure("en", "de", one) == s.BaseStructure("en", "de", other)
    assert s.BaseStructure("en", None, one, ("de", "fr")) != s.BaseStructure(
        "en", None, one, ("fr", "de")
    )


def test_streaming_structure_items_are_not_checked():
    document = s.StreamingStructure("en", None, None)
    assert document.items is None
    with pytest.raises(TypeError):
        for _ in document.items:
            pass
    document.items = 42
    assert document.items == 42


def test_streaming_items_are_single_pass():
    document = s.StreamingStructure("en", "de", iter([("u1", s.Data("a"))]))
    assert [unit_id for unit_id, _ in document.items] == ["u1"]
    assert list(document.items) == []
    assert document.source_locale == "en" and document.target_locale == "de"


def test_conversion_stats_seconds_is_a_double():
    stats = s.ConversionStats(1, 2, 3, 4, 3)
    assert stats.seconds == 3.0 and type(stats.seconds) is float
    stats.seconds = True
    assert stats.seconds == 1.0 and type(stats.seconds) is float
    assert s.ConversionStats(True, 0, 0, 0, 0.0).units_read is True
    for bad in ("3", None, b"3", [1]):
        with pytest.raises(TypeError, match="^float object expected; got "):
            s.ConversionStats(1, 2, 3, 4, bad)


def test_module_names():
    for name in (
        "TranslationStatus", "PluralCategory", "Plural", "Meta", "Origin", "Comment", "TextPart",
        "CodePart", "SegmentPart", "Tags", "TargetTags", "TargetData", "AdjacentContext", "Data",
        "BaseStructure", "StreamingStructure", "ConversionStats",
    ):
        assert name in s.__all__ and hasattr(s, name)
        if name != "SegmentPart":
            assert getattr(s, name).__module__ == "varnu.data.structure"


def test_package_root_hands_out_the_model_classes():
    import varnu

    for name in ("Data", "TargetData", "BaseStructure", "StreamingStructure", "ConversionStats",
                 "SegmentPart", "TranslationStatus", "PluralCategory", "Tags", "TextPart"):
        assert getattr(varnu, name) is getattr(s, name)


def test_field_types_resolve():
    # Introspection of the records (typing.get_type_hints) finds every type they name.
    import typing

    from varnu.data.tag_types import TieData

    assert typing.get_type_hints(s.Tags)["source_tag_map"] == dict[str, TieData]
    assert typing.get_type_hints(s.TargetTags)["tag_map"] == dict[str, TieData]
