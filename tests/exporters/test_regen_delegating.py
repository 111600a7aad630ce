"""The regeneration entry points that hand JSON i18n, HTML, IDML, DOCX and PPTX to their
exporters: the arguments each passes on, the checks made at the call (also for the coroutine
twins), and the Office packages they write."""

import asyncio
import inspect
import json
import sys

import pytest

import varnu.exporters.regen as regen
from varnu.data.structure import BaseStructure, Data, StreamingStructure, Tags, TargetData

STRUCTURE = (r"union\[varnu.data.structure.BaseStructure, varnu.data.structure.StreamingStructure\] "
             r"object expected; got dict")


def doc(**header):
    header.setdefault("target_locale", "de")
    return BaseStructure(source_locale="en", data={"app.title": Data(source="Hello", target="Hallo")}, **header)


def test_json_i18n_is_regenerated_from_the_prepared_document(tmp_path):
    original = tmp_path / "in.json"
    original.write_text('{"app": {"title": "Hello", "n": 1}}', "utf-8")
    out = tmp_path / "out.json"
    regen.regen_json_i18n(doc(), original, out, indent=True)
    assert out.read_text("utf-8") == '{\n "app": {\n  "title": "Hallo",\n  "n": 1\n }\n}\n'


def test_json_i18n_twin_loads_and_prepares_when_awaited(tmp_path, monkeypatch):
    original = tmp_path / "in.json"
    original.write_text('{"app": {"title": "Hello"}}', "utf-8")
    out = tmp_path / "out.json"
    prepared = []
    import varnu.export_projection as projection

    real = projection.prepare_export_document
    monkeypatch.setattr(regen, "prepare_export_document",
                        lambda d, **kw: prepared.append(kw) or real(d, **kw))
    coroutine = regen.regen_json_i18n_async(doc(), original, out, resolve_placeholders=False)
    assert prepared == []
    asyncio.run(coroutine)
    assert prepared == [{"resolve_placeholders": False}]
    assert json.loads(out.read_text("utf-8")) == {"app": {"title": "Hallo"}}


def test_json_i18n_indent_limit_is_the_regenerators(tmp_path):
    with pytest.raises(ValueError, match="JSON indentation exceeds the 32-space safety limit"):
        regen.regen_json_i18n(doc(), tmp_path / "absent.json", tmp_path / "out.json", indent=33)


def test_html_without_an_original_writes_the_minimal_page(tmp_path):
    out = tmp_path / "page.html"
    regen.regen_html(doc(), None, out)
    assert "Hallo" in out.read_text("utf-8")
    out_async = tmp_path / "page2.html"
    assert asyncio.run(regen.regen_html_async(doc(), None, out_async)) is None
    assert out_async.read_text("utf-8") == out.read_text("utf-8")


def test_html_with_locales_and_a_suffix_is_the_exporters_refusal(tmp_path):
    document = doc(target_locale=None, target_locales=("de", "fr"))
    with pytest.raises(ValueError, match="HTML export needs a selected target locale for a single output path"):
        regen.regen_html(document, None, tmp_path / "page.html")


def test_idml_forwards_the_original_as_the_source(tmp_path):
    with pytest.raises(Exception) as raised:
        regen.regen_idml(doc(), tmp_path / "absent.idml", tmp_path / "out.idml")
    assert "absent.idml" in str(raised.value)
    assert not (tmp_path / "out.idml").exists()


@pytest.mark.parametrize("name", ["regen_docx", "regen_pptx"])
def test_office_formats_are_written_by_their_exporters(tmp_path, name, monkeypatch):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")
    import pathlib

    from varnu.office import import_docx, import_pptx

    fmt = name.split("_")[1]
    source = pathlib.Path(__file__).parents[2] / "examples" / ("sample." + fmt)
    document = (import_docx if fmt == "docx" else import_pptx)(source, "en", progress=False)
    for unit in document.data.values():
        unit.target = "T " + unit.source
    result = getattr(regen, name)(document, source, tmp_path / ("out." + fmt))
    assert result.units_written == len(document.data)
    result = asyncio.run(getattr(regen, name + "_async")(document, source, tmp_path / ("twin." + fmt)))
    assert result.output_path == tmp_path / ("twin." + fmt)


@pytest.mark.parametrize("name, kwargs, message", [
    ("regen_json_i18n", {"indent": "2"}, "int object expected; got str"),
    ("regen_json_i18n", {"target_locale": 3}, "str or None object expected; got int"),
    ("regen_html", {"resolve_placeholders": 1}, "bool object expected; got int"),
    ("regen_idml", {"resolve_placeholders": None}, "bool object expected; got None"),
    ("regen_docx", {"target_locale": b"de"}, "str or None object expected; got bytes"),
    ("regen_pptx", {"options": {}}, "varnu.office.options.OfficeExportOptions or None object expected; got dict"),
])
@pytest.mark.parametrize("twin", [False, True])
def test_argument_checks_run_at_the_call(tmp_path, name, kwargs, message, twin):
    function = getattr(regen, name + ("_async" if twin else ""))
    with pytest.raises(TypeError, match=message):
        function(doc(), tmp_path / "in", tmp_path / "out", **kwargs)
    with pytest.raises(TypeError, match=STRUCTURE):
        function({}, tmp_path / "in", tmp_path / "out")


def test_entry_shapes():
    with pytest.raises(TypeError, match="unexpected keyword argument 'options'"):
        regen.regen_docx(doc(), "in", "out", options=None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'target_locale'"):
        regen.regen_html(doc(), "in", "out", target_locale="de")
    for name in regen.__all__:
        function = getattr(regen, name)
        assert inspect.iscoroutinefunction(function) == name.endswith("_async"), name
        if name.endswith("_async"):
            assert inspect.signature(function) == inspect.signature(getattr(regen, name[:-6])), name


def test_streaming_document_is_passed_through_to_json_i18n_in_one_pass(tmp_path):
    original = tmp_path / "in.json"
    original.write_text('{"a": "x", "b": "y"}', "utf-8")
    seen = []

    def items():
        for key, text in (("a", "A"), ("b", "B")):
            seen.append(key)
            yield key, Data(source=key, target=text, tags=Tags(source_parts=[], source_tag_map={},
                                                                target_parts=[], target_tag_map={}))

    document = StreamingStructure(source_locale="en", target_locale="de", items=items())
    out = tmp_path / "out.json"
    regen.regen_json_i18n(document, original, out)
    assert seen == ["a", "b"]
    assert set(json.loads(out.read_text("utf-8"))) == {"a", "b"}
