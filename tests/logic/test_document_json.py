import dataclasses
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import varnu.export_projection as export_projection
from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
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
from varnu.logic import Varnu


def _plain(value):
    if dataclasses.is_dataclass(value):
        return {f.name: _plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(v) for v in value)
    return value


def _expected(document):
    """The standard JSON text of the header members and then the data member."""
    members = {f.name: getattr(document, f.name) for f in dataclasses.fields(document) if f.name != "data"}
    members["data"] = {unit_id: _plain(unit) for unit_id, unit in document.data.items()}
    return json.dumps(members, ensure_ascii=False, indent=2, default=str) + "\n"


def _code(code_id, kind, order):
    return TieData(id=code_id, type=TieType(kind), attributes={"k": "v"}, attribute_data="", position=0, order=order)


UNITS = {
    "plain": Data(source="Cancel", status=TranslationStatus.NEW),
    "unicode": Data(source="Grüße 日本 😀", target="ok"),
    "escapes": Data(source='line\nbreak\ttab "quoted" back\\slash \x01 \x7f \u2028 /'),
    "targets": Data(
        source="Two",
        targets={
            "de": TargetData(text="Zwei", status=TranslationStatus.TRANSLATED, plural=Plural(variant="x", count=2, category=PluralCategory.OTHER)),
            "fr": TargetData(text=None, comments=[Comment(context="n", origin=Origin(system="s"))]),
        },
    ),
    "full": Data(
        source="b",
        plural=Plural(variant="v", category=PluralCategory.ONE),
        meta=Meta(usage_count=3, max_length=10),
        comments=[Comment(context="note", timestamp="t")],
        previous_context=AdjacentContext(unit_id="p", source="prev"),
        next_context=AdjacentContext(unit_id="n"),
        extensions={"ints": {1: "one", 2.5: "half", None: 0, True: []}, "nan": float("nan"), "big": 10**40},
    ),
}


@pytest.mark.parametrize(
    "units, extensions",
    [
        ([("title", UNITS["plain"])], {"input_format": "xliff"}),
        (list(UNITS.items()), {"source_file": Path("/some/where.html"), "tuple": (1, "a"), "set": {1}}),
        ([("ключ ✓", UNITS["unicode"])], {"deep": {"a": [{"b": []}, {}]}}),
    ],
)
def test_written_text_is_the_standard_json_of_the_document(tmp_path, make_document, units, extensions):
    document = make_document(*units, target_locales=("de",), extensions=extensions)
    target = tmp_path / "out" / "doc.json"
    Varnu(document)._write_document_json(target, resolve_placeholders=True)
    assert target.read_text(encoding="utf-8") == _expected(document)
    assert sorted(os.listdir(target.parent)) == ["doc.json"]


def test_a_document_without_units_writes_an_open_data_member(tmp_path, make_document):
    target = tmp_path / "doc.json"
    Varnu(make_document())._write_document_json(str(target), resolve_placeholders=False)
    text = target.read_bytes().decode("utf-8")
    assert text.endswith('  "extensions": {},\n  "data": {\n  }\n}\n')
    assert json.loads(text)["data"] == {}


def test_units_with_tags_are_written_in_their_export_projection(tmp_path, make_document, monkeypatch):
    tags = Tags(
        source_tag_map={"1": _code("1", "b.open", 0), "2": _code("2", "b.close", 1)},
        target_tag_map={},
        source_parts=[CodePart(ref="1"), TextPart(value="bold"), CodePart(ref="2")],
        target_parts=[],
    )
    tagged = Data(source="bold", tags=tags)
    target_tagged = Data(source="t", targets={"de": TargetData(text="x", tags=TargetTags(tag_map={}, parts=[]))})
    calls = []
    monkeypatch.setattr(export_projection, "resolve_data", lambda d: calls.append(("resolve", d.source)) or Data(source="R:" + d.source))
    monkeypatch.setattr(export_projection, "literalize_data", lambda d: calls.append(("literal", d.source)) or Data(source="L:" + d.source))
    document = make_document(("a", tagged), ("b", target_tagged), ("c", Data(source="plain")))
    for flag, prefix in [(True, "R:"), (False, "L:")]:
        out = tmp_path / f"{flag}.json"
        Varnu(document)._write_document_json(out, resolve_placeholders=flag)
        data = json.loads(out.read_text())["data"]
        assert [data[k]["source"] for k in "abc"] == [prefix + "bold", prefix + "t", "plain"]
    assert [kind for kind, _ in calls] == ["resolve", "resolve", "literal", "literal"]
    # Without projection the tags themselves are written in full.
    monkeypatch.undo()
    text = _expected(make_document(("a", tagged)))
    assert '"type": "b.open"' in text and '"ref": "1"' in text and '"value": "bold"' in text


@pytest.mark.parametrize(
    "bad_units, error",
    [
        ({"ok": Data(source="a"), "bad": "not a unit"}, TypeError),
        ({"ok": Data(source="a"), 7: Data(source="b")}, TypeError),
        ({"ok": Data(source="a"), "k": Data(source="b", extensions={(1, 2): "tuple key"})}, TypeError),
        ({"ok": Data(source="a"), "s": Data(source="lone \ud800")}, UnicodeEncodeError),
    ],
)
def test_a_failing_unit_leaves_the_earlier_file(tmp_path, make_document, bad_units, error):
    target = tmp_path / "doc.json"
    target.write_text("earlier")
    document = make_document()
    document.data.update(bad_units)
    with pytest.raises(error):
        Varnu(document)._write_document_json(target, resolve_placeholders=True)
    assert target.read_text() == "earlier"
    assert os.listdir(tmp_path) == ["doc.json"]


def test_a_value_that_contains_itself_is_refused(tmp_path, make_document):
    loop = []
    loop.append(loop)
    document = make_document(("a", Data(source="a", extensions={"loop": loop})))
    with pytest.raises(ValueError, match="Circular reference"):
        Varnu(document)._write_document_json(tmp_path / "d.json", resolve_placeholders=True)
    assert not (tmp_path / "d.json").exists()


def test_resolve_placeholders_must_be_a_bool(tmp_path, make_document):
    with pytest.raises(TypeError, match="bool object expected; got int"):
        Varnu(make_document())._write_document_json(tmp_path / "d.json", resolve_placeholders=1)


def test_deep_values_are_written_deeper_than_the_host_recursion_limit(tmp_path):
    # Indentation makes the text quadratic in the depth, so the depth stays moderate.
    script = f"""
import json, sys
sys.path.insert(0, {str(Path(__file__).resolve().parents[2] / 'python')!r})
from varnu.data.structure import BaseStructure, Data
from varnu.logic import Varnu
deep = []
for _ in range(5000):
    deep = [deep]
doc = BaseStructure(source_locale="en", target_locale=None, data={{"a": Data(source="a", extensions={{"deep": deep}})}})
Varnu(doc)._write_document_json({str(tmp_path / 'd.json')!r}, resolve_placeholders=True)
print("written")
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    text = (tmp_path / "d.json").read_text()
    assert text.count("[\n") == 5000 and text.endswith("  }\n}\n")
