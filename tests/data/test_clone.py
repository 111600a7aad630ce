"""Copying a unit down to one target."""

import subprocess
import sys
from pathlib import Path

import pytest

from varnu._records import copy_record
from varnu.data._clone import clone_for_target, merge_meta
from varnu.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType


def _tie(code_id, kind=TieType.B_OPEN, **attributes):
    return TieData(code_id, kind, attributes=dict(attributes), original_name="b", pair_id="p")


def _unit():
    return Data(
        "Hello world",
        target="legacy",
        targets={
            "fr": TargetData(
                text="Bonjour",
                status=TranslationStatus.REVIEWED,
                tags=TargetTags(tag_map={"t1": _tie("t1", cls="fr")}, parts=[CodePart("t1"), TextPart("Bonjour")]),
                plural=Plural("forms", count=2, category=PluralCategory.FEW, extensions={"i": 1}),
                meta=Meta(usage_count=None, max_length=0, created="", extensions={"m": "t"}),
                comments=[Comment("fr note", origin=Origin(project="P"), extensions={"c": 1})],
                extensions={"b": "target", "c": "new"},
            ),
            "de": TargetData(text="Hallo"),
        },
        plural=Plural("unit forms"),
        tags=Tags(
            source_tag_map={"s1": _tie("s1")},
            target_tag_map={"l1": _tie("l1")},
            source_parts=[CodePart("s1"), TextPart("Hello world")],
            target_parts=[CodePart("l1"), TextPart("legacy")],
        ),
        meta=Meta(usage_count=5, max_length=40, created="2020", extensions={"m": "u", "n": "u"}),
        status=TranslationStatus.TRANSLATED,
        comments=[Comment("unit note", origin=Origin(system="S"))],
        previous_context=AdjacentContext("p", "prev", extensions={"x": 1}),
        next_context=AdjacentContext("n", "next"),
        extensions={"a": "unit", "b": "unit"},
    )


def _records(value):
    """Every record, list and map reachable from ``value``, by identity."""
    seen = {}

    def walk(item):
        if isinstance(item, (str, int, type(None))) and not isinstance(item, (list, dict)):
            return
        if id(item) in seen:
            return
        seen[id(item)] = item
        if isinstance(item, dict):
            for key, inner in item.items():
                walk(inner)
        elif isinstance(item, (list, tuple)):
            for inner in item:
                walk(inner)
        elif hasattr(item, "__dataclass_fields__") or hasattr(item, "__slots__"):
            for name in _field_names(item):
                walk(getattr(item, name))

    walk(value)
    return seen


def _field_names(record):
    fields = getattr(record, "__dataclass_fields__", None)
    if fields is not None:
        return list(fields)
    return [name for name in getattr(type(record), "__slots__", ()) if not name.startswith("__")]


def test_clone_for_fr_applies_the_target_and_shares_nothing_mutable():
    unit = _unit()
    before = _unit()
    copy = clone_for_target(unit, unit.targets["fr"], keep_legacy=False)
    assert copy.targets == {}
    assert copy.target == "Bonjour"
    assert copy.status is TranslationStatus.REVIEWED
    assert copy.plural == Plural("forms", count=2, category=PluralCategory.FEW, extensions={"i": 1})
    # Target metadata wins where it is set, 0 and the empty text included.
    assert copy.meta == Meta(usage_count=5, max_length=0, created="", extensions={"m": "t", "n": "u"})
    assert [comment.context for comment in copy.comments] == ["fr note"]
    assert list(copy.extensions.items()) == [("a", "unit"), ("b", "target"), ("c", "new")]
    assert copy.tags.source_tag_map == unit.tags.source_tag_map
    assert copy.tags.source_parts == unit.tags.source_parts
    assert copy.tags.target_tag_map == unit.targets["fr"].tags.tag_map
    assert copy.tags.target_parts == unit.targets["fr"].tags.parts
    assert copy.previous_context == unit.previous_context

    assert len(_records(copy)) > 20
    original = _records(unit)
    shared = [item for key, item in _records(copy).items() if key in original]
    assert shared == []
    assert unit == before


def test_unknown_target_status_and_empty_comments_keep_the_units():
    unit = _unit()
    selected = TargetData(text="x")
    copy = clone_for_target(unit, selected, keep_legacy=True)
    assert copy.status is TranslationStatus.TRANSLATED
    assert copy.comments == unit.comments and copy.comments[0] is not unit.comments[0]
    assert copy.plural == unit.plural and copy.plural is not unit.plural
    # A selected target without tags empties the target side only.
    assert copy.tags.source_tag_map == unit.tags.source_tag_map
    assert copy.tags.target_tag_map == {} and copy.tags.target_parts == []


def test_selected_text_none_replaces_a_kept_legacy_text():
    copy = clone_for_target(_unit(), TargetData(), keep_legacy=True)
    assert copy.target is None


def test_selected_tags_on_unit_without_tags():
    unit = Data("s")
    selected = TargetData(text="t", tags=TargetTags(tag_map={"1": _tie("1")}, parts=[CodePart("1"), TextPart("t")]))
    copy = clone_for_target(unit, selected, keep_legacy=False)
    assert copy.tags == Tags(target_tag_map={"1": _tie("1")}, target_parts=[CodePart("1"), TextPart("t")])
    assert copy.tags.target_tag_map["1"] is not selected.tags.tag_map["1"]
    assert copy.tags.target_tag_map["1"].attributes is not selected.tags.tag_map["1"].attributes


@pytest.mark.parametrize("keep_legacy", [True, False])
def test_no_selection(keep_legacy):
    unit = _unit()
    copy = clone_for_target(unit, None, keep_legacy=keep_legacy)
    assert copy.status is TranslationStatus.TRANSLATED
    assert copy.comments == unit.comments
    assert copy.tags.source_tag_map == unit.tags.source_tag_map
    if keep_legacy:
        assert copy.target == "legacy"
        assert copy.tags.target_tag_map == unit.tags.target_tag_map
        assert copy.tags.target_parts == unit.tags.target_parts
    else:
        assert copy.target is None
        assert copy.tags.target_tag_map == {} and copy.tags.target_parts == []
    assert clone_for_target(Data("s"), None, keep_legacy=False).tags is None


def test_merge_meta_leaves_its_inputs():
    base = Meta(usage_count=1, extensions={"a": 1})
    target = Meta(usage_count=0, last_used="now", extensions={"a": 2, "b": 3})
    merged = merge_meta(base, target)
    assert merged == Meta(usage_count=0, last_used="now", extensions={"a": 2, "b": 3})
    assert base == Meta(usage_count=1, extensions={"a": 1})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: clone_for_target("x", None, keep_legacy=False), "varnu.data.structure.Data object expected; got str"),
        (
            lambda: clone_for_target(Data("s"), Data("s"), keep_legacy=False),
            "varnu.data.structure.TargetData or None object expected; got varnu.data.structure.Data",
        ),
        (lambda: clone_for_target(Data("s"), None, keep_legacy=1), "bool object expected; got int"),
        (
            lambda: copy_record(Tags(source_parts=[TextPart("a"), "b"])),
            "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart] object expected; got str",
        ),
        (lambda: copy_record(TargetTags(parts=["a"])), "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart] object expected; got str"),
        (lambda: copy_record(Tags(target_tag_map={1: _tie("1")})), "str object expected; got int"),
        (lambda: copy_record(TargetTags(tag_map={"1": None})), "varnu.data.tag_types.TieData object expected; got None"),
        (lambda: copy_record(Data("s", targets={"de": Data("t")})), "varnu.data.structure.TargetData object expected; got varnu.data.structure.Data"),
        (
            lambda: clone_for_target(Data("s", comments=["note"]), None, keep_legacy=False),
            "varnu.data.structure.Comment object expected; got str",
        ),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_clone_module_stands_alone():
    # The native reader reaches the cloning rule without loading the selection module.
    python = Path(__file__).resolve().parents[2] / "python"
    code = (
        "import sys; import varnu.data._clone; "
        "assert 'varnu.data.targets' not in sys.modules, sorted(sys.modules)"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd=python)
