import copy
import dataclasses
import pickle

import pytest

from varnu.data import tag_types
from varnu.data.tag_types import TieData, TieType

FIELDS = [
    "id",
    "type",
    "attributes",
    "attribute_data",
    "position",
    "order",
    "pair_id",
    "original_name",
    "original_text",
]


def test_module_exports_exactly_the_two_names():
    assert sorted(tag_types.__all__) == ["TieData", "TieType"]


def test_tie_type_members_and_order():
    members = list(TieType)
    assert len(members) == 61
    assert members[0] is TieType.A_OPEN and members[-1] is TieType.PLACEHOLDER_STANDALONE
    assert [m.name for m in members[8:13]] == ["BDO_OPEN", "BDO_CLOSE", "BR", "CITE_OPEN", "CITE_CLOSE"]
    assert [m.name for m in members[-5:]] == [
        "WBR",
        "CUSTOM_OPEN",
        "CUSTOM_CLOSE",
        "CUSTOM_STANDALONE",
        "PLACEHOLDER_STANDALONE",
    ]
    assert TieType.BR == "br.standalone" and str(TieType.IMG) == "img.standalone"
    assert "BR_OPEN" not in TieType.__members__ and "BR_CLOSE" not in TieType.__members__
    # Every paired element has its open member right before its close member.
    for member in members:
        if member.value.endswith(".open"):
            element = member.value[: -len(".open")]
            assert member.name == element.upper() + "_OPEN"
            assert TieType(element + ".close").name == element.upper() + "_CLOSE"


def test_tie_type_lookup():
    assert TieType("b.open") is TieType.B_OPEN
    assert TieType["STRONG_CLOSE"] is TieType.STRONG_CLOSE
    for bad in ("br.open", "B.OPEN", " b.open"):
        with pytest.raises(ValueError):
            TieType(bad)


def test_defaults_are_fresh_per_record():
    first = TieData("c1", TieType.BR)
    second = TieData("c1", TieType.BR)
    assert (first.attributes, first.attribute_data, first.position, first.order) == ({}, "", 0, 0)
    assert (first.pair_id, first.original_name, first.original_text) == (None, None, None)
    assert first.attributes is not second.attributes
    first.attributes["x"] = "1"
    assert second.attributes == {}


def test_construction_by_position_and_keyword():
    attributes = {"href": "x"}
    record = TieData("1", TieType.A_OPEN, attributes, "data", 3, 1, "p", "a", "<a>")
    assert record.attributes is attributes
    assert record == TieData(
        id="1",
        type=TieType.A_OPEN,
        attributes={"href": "x"},
        attribute_data="data",
        position=3,
        order=1,
        pair_id="p",
        original_name="a",
        original_text="<a>",
    )
    assert [f.name for f in dataclasses.fields(TieData)] == FIELDS
    assert list(dataclasses.asdict(record)) == FIELDS


class Attributes(dict):
    pass


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"id": 1}, "str object expected; got int"),
        ({"type": "br.standalone"}, "varnu.data.tag_types.TieType object expected; got str"),
        ({"attributes": None}, "dict object expected; got None"),
        ({"attributes": [("a", "b")]}, "dict object expected; got list"),
        ({"attribute_data": None}, "str object expected; got None"),
        ({"position": 1.0}, "int object expected; got float"),
        ({"order": "0"}, "int object expected; got str"),
        ({"pair_id": 5}, "str or None object expected; got int"),
        ({"original_name": b"b"}, "str or None object expected; got bytes"),
        ({"original_text": ["x"]}, "str or None object expected; got list"),
    ],
)
def test_field_kinds_at_construction_and_assignment(kwargs, message):
    arguments = {"id": "c1", "type": TieType.BR, **kwargs}
    with pytest.raises(TypeError) as info:
        TieData(**arguments)
    assert str(info.value) == message
    record = TieData("c1", TieType.BR)
    before = copy.deepcopy(record)
    (name, value), = kwargs.items()
    with pytest.raises(TypeError) as info:
        setattr(record, name, value)
    assert str(info.value) == message
    assert record == before


def test_first_wrong_field_in_order_is_reported():
    with pytest.raises(TypeError, match="^varnu.data.tag_types.TieType object"):
        TieData("c1", "b.open", None, None)


def test_accepted_values():
    record = TieData(TieType.BR, TieType.BR, Attributes(a="1"), position=True)
    record.pair_id = None
    record.original_name = "x"
    record.position = 2**40
    assert record.attributes == {"a": "1"}


def test_record_rules():
    record = TieData("c1", TieType.B_OPEN, {"k": "v"}, pair_id="p")
    assert record != TieData("c1", TieType.B_CLOSE, {"k": "v"}, pair_id="p")
    assert record != ("c1",)
    with pytest.raises(TypeError):
        hash(record)
    with pytest.raises(AttributeError) as info:
        del record.id
    assert str(info.value) == "'TieData' object attribute 'id' cannot be deleted"
    with pytest.raises(AttributeError):
        record.extra = 1
    assert repr(record).startswith("TieData(id='c1', type=")
    copied = copy.deepcopy(record)
    assert copied == record and copied.attributes is not record.attributes
    restored = pickle.loads(pickle.dumps(record))
    assert restored == record and restored.type is TieType.B_OPEN


def test_derived_kind_cannot_be_instantiated():
    class Derived(TieData):
        pass

    with pytest.raises(TypeError):
        Derived("c1", TieType.BR)


def test_tie_records_inside_a_unit():
    # Spools pickle whole units and the document writers convert them to maps.
    from varnu.data.structure import CodePart, Data, Tags, TextPart

    tie = TieData("1", TieType.PLACEHOLDER_STANDALONE, {"varnu.placeholder.token": "%s"}, position=3)
    unit = Data("a %s", tags=Tags(source_tag_map={"1": tie}, source_parts=[TextPart("a "), CodePart("1")]))
    restored = pickle.loads(pickle.dumps(unit))
    assert restored == unit and restored.tags.source_tag_map["1"] is not tie
    copied = copy.deepcopy(unit)
    assert copied.tags.source_tag_map["1"] == tie and copied.tags.source_tag_map["1"].attributes is not tie.attributes
    mapped = dataclasses.asdict(unit)["tags"]["source_tag_map"]["1"]
    assert list(mapped) == FIELDS and mapped["attributes"] == {"varnu.placeholder.token": "%s"}
