import copy
import dataclasses
import pickle

import pytest

import varnu.placeholders as placeholders
from varnu.placeholders import (
    CanonicalPlaceholderText,
    PlaceholderOccurrence,
    PlaceholderProjection,
    PlaceholderRole,
    PlaceholderSyntax,
    PlaceholderValueType,
    ReformedTarget,
)


def occurrence(**changes):
    fields = dict(
        syntax=PlaceholderSyntax.C_PRINTF,
        role=PlaceholderRole.VALUE,
        value_type=PlaceholderValueType.STRING,
        key="1",
        start_byte=0,
        end_byte=2,
        key_start_byte=None,
        key_end_byte=None,
        original_text="%s",
    )
    fields.update(changes)
    return PlaceholderOccurrence(**fields)


def test_public_names_in_order():
    assert placeholders.__all__ == [
        "CanonicalPlaceholderText",
        "PlaceholderOccurrence",
        "PlaceholderProjection",
        "PlaceholderRole",
        "PlaceholderSyntax",
        "PlaceholderValueType",
        "ReformedTarget",
        "canonicalize",
        "detect",
        "literalize_data",
        "project",
        "project_data",
        "reform",
        "resolve_data",
    ]


def test_syntax_vocabulary():
    members = list(PlaceholderSyntax)
    assert len(members) == 45
    assert members[0] is PlaceholderSyntax.C_PRINTF and members[-1] is PlaceholderSyntax.YCP
    for member in members:
        assert member.name == member.value.upper().replace("-", "_")
    assert PlaceholderSyntax("icu-message-format-1") is PlaceholderSyntax.ICU_MESSAGE_FORMAT_1
    with pytest.raises(ValueError):
        PlaceholderSyntax("c-format")


def test_role_and_value_type_vocabularies():
    assert [m.value for m in PlaceholderRole] == ["value", "width", "precision", "selector", "markup"]
    assert str(PlaceholderRole.WIDTH) == "width"
    assert PlaceholderValueType("pointer") is PlaceholderValueType.POINTER
    assert len(PlaceholderValueType) == 10


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: occurrence(syntax="c-printf"), "varnu.placeholders.PlaceholderSyntax object expected; got str"),
        (lambda: occurrence(role="value"), "varnu.placeholders.PlaceholderRole object expected; got str"),
        (lambda: occurrence(start_byte=None), "int object expected; got None"),
        (lambda: occurrence(key_end_byte="3"), "int or None object expected; got str"),
        (lambda: occurrence(original_text=b"%s"), "str object expected; got bytes"),
        (lambda: ReformedTarget("x", 1, ""), "bool object expected; got int"),
        (lambda: ReformedTarget("x", 0, ""), "bool object expected; got int"),
        (lambda: PlaceholderProjection("t", {}, (), "ph"), "list object expected; got tuple[]"),
        (lambda: PlaceholderProjection("t", [], [], "ph"), "dict object expected; got list"),
        (lambda: CanonicalPlaceholderText("t", None), "str object expected; got None"),
    ],
)
def test_fields_are_checked(build, message):
    with pytest.raises(TypeError) as caught:
        build()
    assert str(caught.value) == message


def test_fields_by_position_or_name_and_required():
    assert CanonicalPlaceholderText("a", "s") == CanonicalPlaceholderText(text="a", signature="s")
    assert occurrence(key_start_byte=1, key_end_byte=2).key_end_byte == 2
    assert PlaceholderProjection("", {}, [], "ph").parts == []
    with pytest.raises(TypeError):
        CanonicalPlaceholderText("a")
    with pytest.raises(TypeError):
        CanonicalPlaceholderText("a", "s", text="b")


def test_records_are_immutable_values():
    record = ReformedTarget("x", True, "sig")
    with pytest.raises(AttributeError):
        record.text = "y"
    with pytest.raises(AttributeError):
        del record.changed
    with pytest.raises(AttributeError):
        record.extra = 1
    assert record == ReformedTarget("x", True, "sig")
    a, b = CanonicalPlaceholderText("t", "s"), CanonicalPlaceholderText("t", "s")
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert CanonicalPlaceholderText("t", "s") != CanonicalPlaceholderText("t", "z")
    # Same fields, other record type: not equal.
    assert CanonicalPlaceholderText("t", "") != ReformedTarget("t", False, "")
    assert {occurrence(): 1}[occurrence()] == 1
    with pytest.raises(TypeError):
        hash(PlaceholderProjection("t", {}, [], "ph"))


def test_records_copy_and_pickle():
    record = occurrence(key_start_byte=1, key_end_byte=2)
    assert pickle.loads(pickle.dumps(record)) == record
    assert copy.deepcopy(record) == record
    assert repr(CanonicalPlaceholderText("a", "b")) == "CanonicalPlaceholderText(text='a', signature='b')"


def test_detected_records_hash_like_built_ones():
    from varnu.placeholders import detect

    (found,) = detect("%s", ["c-printf"])
    built = PlaceholderOccurrence(**{f.name: getattr(found, f.name) for f in dataclasses.fields(found)})
    assert found == built and hash(found) == hash(built)
    assert {found: 1}[built] == 1


@pytest.mark.parametrize(
    "enumeration, native_name",
    [
        (PlaceholderSyntax, "PLACEHOLDER_SYNTAXES"),
        (PlaceholderRole, "PLACEHOLDER_ROLES"),
        (PlaceholderValueType, "PLACEHOLDER_VALUE_TYPES"),
    ],
)
def test_vocabularies_agree_with_the_engine(enumeration, native_name):
    native = pytest.importorskip("varnu._interchange_native")
    assert getattr(native, native_name) == tuple(member.value for member in enumeration)
