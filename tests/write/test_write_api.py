"""The public write API (varnu.parse.write, its coroutine twin and the regeneration module):
signatures, the argument checks with their exact texts, lazy loading and what the writers write."""

import asyncio
import inspect
import subprocess
import sys

import pytest

import varnu.parse.write as write
from paths import PYTHON_DIR
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TranslationStatus
from varnu.exporters.csv import export_csv
from varnu.exporters.json_i18n import export_json_i18n

STRUCTURE = "union[varnu.data.structure.BaseStructure, varnu.data.structure.StreamingStructure]"


def document():
    return BaseStructure(source_locale="en", target_locale="de", data={
        "greeting": Data("Hello {name}", target="Hallo {name}", status=TranslationStatus.TRANSLATED),
        "menu.file": Data("File", target="Datei"),
    })


SIGNATURES = {
    "csv": "(document, filepath, *, header_style='generic', write_header=True, source_column_name='', "
           "target_column_name='', include_id=True, include_status=True, include_comment=True, "
           "include_target=True, column_order=(), resolve_placeholders=True)",
    "tmx": "(document, filepath, *, resolve_placeholders=True)",
    "xliff": "(document, filepath, *, group_by_resource=False, resolve_placeholders=True)",
    "html": "(document, filepath, source_html=None, *, resolve_placeholders=True)",
    "json": "(document, filepath, nested=True, *, resolve_placeholders=True)",
    "idml": "(document, filepath, source_idml, *, resolve_placeholders=True)",
    "docx": "(document, filepath, source_docx=None, *, target_locale=None, options=None, "
            "resolve_placeholders=True)",
}


@pytest.mark.parametrize("module", [write, write.async_], ids=["blocking", "async"])
@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_documentation_and_kind(module, name):
    function = getattr(module, name)
    assert str(inspect.signature(function)) == SIGNATURES[name]
    # The signature text first, then what the writer does (and, for a twin, when it works).
    signature, description = function.__doc__.split("\n--\n\n")
    assert signature == name + SIGNATURES[name]
    assert description.startswith("Write ") and "replaced only when the whole of it was written" in description
    assert ("checked when it is called" in description) is (module is write.async_)
    assert inspect.iscoroutinefunction(function) is (module is write.async_)


def test_module_names():
    twelve = {"csv", "xlsx", "tmx", "xliff", "html", "po", "json", "json_i18n", "varnu", "idml", "docx", "pptx"}
    assert set(write.__all__) == twelve | {"async_", "regen"}
    assert set(write.async_.__all__) == twelve
    assert write.Structure == BaseStructure | StreamingStructure
    assert write.regen.__all__[:4] == ["csv", "csv_async", "docx", "docx_async"]
    assert len(write.regen.__all__) == 22
    assert all(inspect.iscoroutinefunction(getattr(write.regen, n)) is n.endswith("_async")
               for n in write.regen.__all__)


BAD_CALLS = [
    ("csv", ({}, "x"), {}, STRUCTURE + " object expected; got dict"),
    ("varnu", (object(), "x"), {}, STRUCTURE + " object expected; got object"),
    ("csv", (document(), "x"), {"write_header": 1}, "bool object expected; got int"),
    ("csv", (document(), "x"), {"header_style": 5}, "str object expected; got int"),
    ("xlsx", (document(), "x"), {"column_order": ["id"]}, "tuple object expected; got list"),
    ("json", (document(), "x", 0), {}, "bool object expected; got int"),
    ("tmx", (document(), "x"), {"resolve_placeholders": None}, "bool object expected; got None"),
    ("docx", (document(), "x"), {"options": {}},
     "varnu.office.options.OfficeExportOptions or None object expected; got dict"),
    ("pptx", (document(), "x"), {"target_locale": ("de", 1)},
     "str or None object expected; got tuple[str, int]"),
]


@pytest.mark.parametrize("module", [write, write.async_], ids=["blocking", "async"])
@pytest.mark.parametrize("name, args, kwargs, message", BAD_CALLS)
def test_argument_checks_raise_at_the_call(module, name, args, kwargs, message, tmp_path):
    with pytest.raises(TypeError) as raised:
        getattr(module, name)(*args, **kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("module", [write, write.async_], ids=["blocking", "async"])
def test_binding_errors_are_the_interpreters(module):
    with pytest.raises(TypeError, match="source_idml"):
        module.idml(document(), "x")
    with pytest.raises(TypeError, match="positional"):
        module.xliff(document(), "x", True)


def test_nothing_is_loaded_before_a_call_and_checks_run_before_loading():
    code = (
        "import sys, varnu.parse.write as w, varnu.export, varnu.write\n"
        "assert 'varnu.exporters' not in sys.modules\n"
        "from varnu.data.structure import BaseStructure\n"
        "D = BaseStructure(source_locale='en', target_locale=None, data={})\n"
        "try: w.csv(D, 'x', write_header=1)\n"
        "except TypeError as e: assert str(e) == 'bool object expected; got int'\n"
        "c = w.async_.tmx(D, 'x'); c.close()\n"
        "r = w.regen.tmx_async(D, 'a', 'b'); r.close()\n"
        "assert 'varnu.exporters' not in sys.modules, sorted(m for m in sys.modules if 'export' in m)\n"
        "assert hasattr(w, 'async_') and hasattr(w, 'regen')\n"
        "import varnu.quick_parse as q, varnu.convert\n"
        "try: q.tmx_to_csv(1, 'x')\n"
        "except TypeError as e: assert str(e) == 'str object expected; got int'\n"
        "q.async_.tmx_to_json('a', 'b').close()\n"
        "loaded = [m for m in sys.modules if m.startswith(('varnu.importers', 'varnu.exporters', 'varnu.io.stream_json'))]\n"
        "assert not loaded, loaded\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env={"PYTHONPATH": str(PYTHON_DIR)})


def test_writers_forward_to_the_exporters(tmp_path):
    doc = document()
    write.csv(doc, tmp_path / "a.csv", include_status=False, column_order=())
    export_csv(doc, tmp_path / "b.csv", include_status=False)
    assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()
    assert write.json(doc, tmp_path / "a.json", False) is None
    write.json_i18n(doc, tmp_path / "b.json", nested=False)
    export_json_i18n(doc, tmp_path / "c.json", False)
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes() \
        == (tmp_path / "c.json").read_bytes()


def test_coroutine_writers_write_the_same_bytes(tmp_path):
    async def main():
        assert await write.async_.tmx(document(), tmp_path / "a.tmx") is None
        await write.async_.json(document(), tmp_path / "a.json")
        await write.async_.json_i18n(document(), tmp_path / "b.json")

    asyncio.run(main())
    write.tmx(document(), tmp_path / "b.tmx")
    assert (tmp_path / "a.tmx").read_bytes() == (tmp_path / "b.tmx").read_bytes()
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()


def test_an_exporter_failure_reaches_the_awaiting_code_unchanged(tmp_path):
    doc = BaseStructure(source_locale="en", target_locale=None, target_locales=("de", "fr"),
                        data={"a": Data("A")})

    with pytest.raises(ValueError, match="PO export needs a selected target locale for a single .po path"):
        asyncio.run(write.async_.po(doc, tmp_path / "one.po"))
    assert not (tmp_path / "one.po").exists()


def test_a_coroutine_closed_before_its_first_step_writes_nothing(tmp_path):
    coroutine = write.async_.csv(document(), tmp_path / "never.csv")
    with pytest.raises(KeyError):
        coroutine.throw(KeyError("thrown in"))
    assert not (tmp_path / "never.csv").exists()


REGEN_BAD = [
    ("xlsx", {"sheet_index": "0"}, "int object expected; got str"),
    ("json", {"indent": 2.0}, "int object expected; got float"),
    ("csv", {"include_header_as_data": 1}, "bool object expected; got int"),
    ("po", {"target_locale": 3}, "str or None object expected; got int"),
    ("pptx", {"options": object()}, "varnu.office.options.OfficeExportOptions or None object expected; "
                                     "got object"),
]


@pytest.mark.parametrize("suffix", ["", "_async"])
@pytest.mark.parametrize("name, kwargs, message", REGEN_BAD)
def test_regeneration_checks(suffix, name, kwargs, message):
    with pytest.raises(TypeError) as raised:
        getattr(write.regen, name + suffix)(document(), "in", "out", **kwargs)
    assert str(raised.value) == message


def test_regeneration_signatures_differ_where_the_formats_do(monkeypatch):
    regen = write.regen
    for name in ("docx", "docx_async"):
        with pytest.raises(TypeError, match="options"):
            getattr(regen, name)(document(), "in", "out", options=None)
    for name in ("html", "idml_async"):
        with pytest.raises(TypeError, match="target_locale"):
            getattr(regen, name)(document(), "in", "out", target_locale="de")
    assert str(inspect.signature(regen.json_async)) == str(inspect.signature(regen.json_i18n))
    assert regen.xliff_async.__doc__.startswith(
        "xliff_async(document, original_filepath, output_path, *, target_locale=None, "
        "resolve_placeholders=True)\n--\n\nA translated copy of the original ")
    # A true value for an integer option passes the check and reaches the regeneration writer.
    import varnu.exporters.regen as regen_module

    reached = []
    monkeypatch.setattr(regen_module, "regen_xlsx", lambda *args, **kwargs: reached.append(kwargs))
    regen.xlsx(document(), "/nonexistent/in.xlsx", "/nonexistent/out.xlsx", sheet_index=True)
    assert reached and reached[0]["sheet_index"] is True


def test_regeneration_forwards_to_the_regeneration_module(tmp_path):
    import varnu.exporters.regen as regen_module

    original = tmp_path / "in.tmx"
    original.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en"/><body>'
        '<tu tuid="greeting"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="de"><seg>alt</seg></tuv></tu>'
        "</body></tmx>\n", encoding="utf-8")
    doc = BaseStructure(source_locale="en", target_locale="de", data={"greeting": Data("Hello", target="Hallo")})
    assert write.regen.tmx(doc, original, tmp_path / "a.tmx") is None
    regen_module.regen_tmx(doc, original, tmp_path / "b.tmx")
    assert asyncio.run(write.regen.tmx_async(doc, original, tmp_path / "c.tmx")) is None
    expected = (tmp_path / "b.tmx").read_bytes()
    assert b"Hallo" in expected and b"alt" not in expected
    assert (tmp_path / "a.tmx").read_bytes() == expected == (tmp_path / "c.tmx").read_bytes()
    # The document's own regeneration proxy reaches the same operation.
    doc.regen.tmx(original, tmp_path / "d.tmx")
    assert (tmp_path / "d.tmx").read_bytes() == expected

