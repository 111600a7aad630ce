"""Row projection and target split reached through the documents' own methods."""

import pytest

from varnu.data.structure import BaseStructure, Data, StreamingStructure, Tags, TargetData, CodePart, TextPart
from varnu.data.tag_types import TieData, TieType


def _units():
    return {
        "u1": Data("Hello", target="X", targets={"de": TargetData(text="A"), "fr": TargetData(text="B")}),
        "u2": Data("Bye"),
    }


def test_whole_document_rows():
    document = BaseStructure("en", "de", _units(), source_language="English")
    rows = document.to_dict()
    assert rows == [
        {"source_language": "English", "target_language": "de", "source": "Hello", "target": "X", "domain": ""},
        {"source_language": "English", "target_language": "fr", "source": "Hello", "target": "B", "domain": ""},
        {"source_language": "English", "target_language": "", "source": "Bye", "target": "", "domain": ""},
    ]
    assert document.to_dict("", "fr", fields=["unit_id", "target"]) == [{"unit_id": "u1", "target": "B"}]
    assert BaseStructure("en", None, {}).to_dict() == []


def test_raw_strings_by_text():
    tie = TieData("1", TieType.BR, original_name="br")
    unit = Data("a<b", tags=Tags(source_tag_map={"1": tie}, source_parts=[TextPart("a<b"), CodePart("1")]))
    document = BaseStructure("en", None, {"u": unit}, extensions={"input_format": "html"})
    assert document.to_dict(fields=("source",), strings="raw") == [{"source": "a&lt;b<br/>"}]
    with pytest.raises(TypeError, match=r"^union\[varnu.data.interchange_types.StringMode, str\] object expected"):
        document.to_dict(strings=1)


@pytest.mark.parametrize("kind", ["whole", "streaming"])
def test_duplicate_field_fails_at_the_call(kind):
    taken = []

    def items():
        taken.append(1)
        yield from _units().items()

    document = (
        BaseStructure("en", None, _units()) if kind == "whole" else StreamingStructure("en", None, items())
    )
    with pytest.raises(ValueError, match="^duplicate dictionary field: source$"):
        document.to_dict(fields=("source", "source"))
    assert taken == []


def test_streaming_rows_are_lazy():
    taken = []

    def items():
        for pair in _units().items():
            taken.append(pair[0])
            yield pair

    rows = iter(StreamingStructure("en", None, items()).to_dict(target_language="fr"))
    assert taken == []
    # No target locale in the header: the legacy text stands for the requested language.
    assert [row["target"] for row in (next(rows), next(rows))] == ["X", "B"]
    assert taken == ["u1"]


def test_split_targets_method():
    document = BaseStructure("en", None, _units(), target_locales=("fr",))
    result = document.split_targets()
    assert list(result) == ["fr", "de"]
    assert result["de"].data["u1"].target == "A"
    assert list(document.split_targets(("de",), include_missing=False)["de"].data) == ["u1"]
    with pytest.raises(TypeError, match="^tuple object expected; got list$"):
        document.split_targets(["de"])
