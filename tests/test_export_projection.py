import pytest

import varnu.export_projection as export_projection
from varnu.data.structure import BaseStructure, Data, StreamingStructure, Tags, TargetData, TargetTags
from varnu.export_projection import prepare_export_data, prepare_export_document

TAGS = Tags(source_tag_map={}, target_tag_map={}, source_parts=[], target_parts=[])


@pytest.fixture
def projections(monkeypatch):
    calls = []
    monkeypatch.setattr(export_projection, "resolve_data", lambda d: calls.append("resolve") or Data(source="R"))
    monkeypatch.setattr(export_projection, "literalize_data", lambda d: calls.append("literal") or Data(source="L"))
    return calls


@pytest.mark.parametrize(
    "unit, resolve, expected",
    [
        (Data(source="a"), True, None),
        (Data(source="a", targets={"de": TargetData(text="x")}), False, None),
        (Data(source="a", tags=TAGS), True, "R"),
        (Data(source="a", tags=TAGS), False, "L"),
        (Data(source="a", targets={"de": TargetData(text="x"), "fr": TargetData(text="y", tags=TargetTags(tag_map={}, parts=[]))}), True, "R"),
    ],
)
def test_units_without_markup_pass_through_as_themselves(projections, unit, resolve, expected):
    result = prepare_export_data(unit, resolve_placeholders=resolve)
    if expected is None:
        assert result is unit and projections == []
    else:
        assert result.source == expected


def test_argument_checks():
    with pytest.raises(TypeError, match="varnu.data.structure.Data object expected"):
        prepare_export_data("a", resolve_placeholders=True)
    with pytest.raises(TypeError, match="bool object expected"):
        prepare_export_data(Data(source="a"), resolve_placeholders=1)
    with pytest.raises(TypeError, match="varnu.data.structure.TargetData object expected"):
        prepare_export_data(Data(source="a", targets={"de": "x"}), resolve_placeholders=True)
    with pytest.raises(TypeError, match="union"):
        prepare_export_document({}, resolve_placeholders=True)


class Source:
    """A closable single-pass source that records what happened to it."""

    def __init__(self, items):
        self.items = list(items)
        self.closed = 0
        self.started = False

    def __iter__(self):
        return self

    def __next__(self):
        self.started = True
        if not self.items:
            raise StopIteration
        item = self.items.pop(0)
        if isinstance(item, Exception):
            raise item
        return item

    def close(self):
        self.closed += 1


def _streaming(source):
    return StreamingStructure(source_locale="en", target_locale=None, items=source, extensions={"k": "v"})


@pytest.mark.parametrize(
    "items, consume, handed_out, error",
    [
        ([("a", Data(source="1")), ("b", Data(source="2"))], "all", 2, None),
        ([("a", Data(source="1")), ("b", Data(source="2"))], "first", 1, None),
        ([("a", Data(source="1")), ValueError("bad unit")], "all", 1, ValueError),
        ([("a", Data(source="1")), ["b", Data(source="2")]], "all", 1, TypeError),
    ],
)
def test_the_source_is_closed_exactly_once(items, consume, handed_out, error):
    source = Source(items)
    prepared = prepare_export_document(_streaming(source), resolve_placeholders=True)
    taken = []
    if error:
        with pytest.raises(error):
            for pair in prepared.items:
                taken.append(pair)
    elif consume == "all":
        taken = list(prepared.items)
    else:
        taken.append(next(prepared.items))
        prepared.items.close()
    prepared.items.close()
    assert len(taken) == handed_out and source.closed == 1
    assert list(prepared.items) == []


def test_an_unstarted_document_neither_reads_nor_closes_its_source():
    source = Source([("a", Data(source="1"))])
    document = _streaming(source)
    prepared = prepare_export_document(document, resolve_placeholders=False)
    prepared.items.close()
    assert not source.started and source.closed == 0
    prepared.extensions["new"] = 1
    assert document.extensions == {"k": "v"}


def test_a_whole_document_is_read_through_its_mapping():
    units = {"a": Data(source="1"), "b": Data(source="2")}
    document = BaseStructure(source_locale="en", target_locale="de", data=units, target_locales=("de",))
    prepared = prepare_export_document(document, resolve_placeholders=True)
    units["c"] = Data(source="3")  # the view is live until the first request
    assert [(k, v is units[k]) for k, v in prepared.items] == [("a", True), ("b", True), ("c", True)]
    assert (prepared.target_locale, prepared.target_locales) == ("de", ("de",))
