"""The exporter package and its namespaces, the export facades and the short re-export modules:
the names they bind, the members' signatures and checks, and that each reaches its exporter."""

import asyncio
import inspect

import pytest

import varnu
import varnu.export
import varnu.exporters as exporters
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.exporters.tmx import export_tmx
from varnu.exporters.xliff import export_xliff
from varnu.logic import Varnu

MEMBERS = ["csv", "html", "idml", "docx", "json", "json_i18n", "varnu", "po", "pptx", "tmx", "xliff", "xliff_targets",
           "xlsx"]


def document():
    return BaseStructure(source_locale="en", target_locale="de", data={
        "a": Data("One", target="Eins"), "b": Data("Two & <three>", target="Zwei"),
    })


def test_wildcard_import_and_bound_objects():
    names = {}
    exec("from varnu.exporters import *", names)
    names.pop("__builtins__")
    assert set(names) == set(exporters.__all__)
    assert {"write", "async_", "from_json"} <= set(names)
    assert "Structure" not in names and "BaseStructure" not in names
    # The modules' own objects, not wrappers.
    assert exporters.export_tmx is export_tmx
    assert exporters.export_xliff_from_json_async is exporters.xliff.export_xliff_from_json_async
    assert exporters.Structure == BaseStructure | StreamingStructure
    assert exporters.regen_tmx is exporters.regen.regen_tmx
    assert exporters.regen_xliff_async is exporters.regen.regen_xliff_async
    # The names keep their listed order: exporters, from_json, regenerations, write.
    assert exporters.__all__.index("from_json") < exporters.__all__.index("regen_html") \
        < exporters.__all__.index("write") == len(exporters.__all__) - 1


def test_namespace_members_in_order_with_their_kinds():
    for namespace, coroutine in ((exporters.write, False), (exporters.async_, True)):
        members = [n for n in vars(namespace) if not n.startswith("_")]
        assert members == MEMBERS
        for name in members:
            member = getattr(namespace, name)
            assert inspect.iscoroutinefunction(member) is coroutine
            assert member.__qualname__ == namespace.__name__ + "." + name
            assert str(inspect.signature(member)) == str(inspect.signature(getattr(exporters.write, name)))
    assert inspect.iscoroutinefunction(exporters.from_json.xliff_async)
    assert not inspect.iscoroutinefunction(exporters.from_json.tmx)
    assert exporters.from_json.xliff_async.__qualname__ == "from_json.xliff_async"
    assert exporters.write.idml.__doc__.startswith(
        "idml(document, filepath, source_idml, *, resolve_placeholders=True)\n--\n\nWrite ")


@pytest.mark.parametrize("call, message", [
    (lambda ns: ns.csv(document(), "x", column_order=["id"]), "tuple object expected; got list"),
    (lambda ns: ns.xlsx(document(), "x", write_header=1), "bool object expected; got int"),
    (lambda ns: ns.xliff_targets([document()], "x"), "dict object expected; got list"),
    (lambda ns: ns.po({"a": 1}, "x"),
     "union[varnu.data.structure.BaseStructure, varnu.data.structure.StreamingStructure] object expected; "
     "got dict"),
])
@pytest.mark.parametrize("namespace", [exporters.write, exporters.async_], ids=["write", "async_"])
def test_member_checks(namespace, call, message):
    with pytest.raises(TypeError) as raised:
        call(namespace)
    assert str(raised.value) == message


def test_members_write_what_their_exporters_write(tmp_path):
    doc = document()
    assert exporters.write.xliff(doc, tmp_path / "a.xlf") is None
    export_xliff(doc, tmp_path / "b.xlf")
    varnu.export.xliff(doc, tmp_path / "c.xlf")
    asyncio.run(exporters.async_.xliff(doc, tmp_path / "d.xlf"))
    asyncio.run(varnu.export.async_.xliff(doc, tmp_path / "e.xlf"))
    expected = (tmp_path / "b.xlf").read_bytes()
    for name in "acde":
        assert (tmp_path / (name + ".xlf")).read_bytes() == expected
    # xliff_targets accepts the dict; its entries are the exporter's to check.
    exporters.write.xliff_targets({"de": doc, "fr": document()}, tmp_path / "t.xlf")
    assert (tmp_path / "t.xlf").read_bytes().count(b"<file ") == 2
    stream = StreamingStructure(source_locale="en", target_locale="de", items=iter([]))
    with pytest.raises(TypeError, match=r"tuple\[str, varnu.data.structure.BaseStructure\]"):
        exporters.write.xliff_targets({"de": stream}, tmp_path / "u.xlf")


def test_from_json_conversions(tmp_path):
    source = tmp_path / "doc.json"
    Varnu(document()).output(source)
    assert exporters.from_json.tmx(source, tmp_path / "a.tmx") is None
    export_tmx(document(), tmp_path / "b.tmx")
    assert (tmp_path / "a.tmx").read_bytes() == (tmp_path / "b.tmx").read_bytes()
    assert asyncio.run(exporters.from_json.xliff_async(source, tmp_path / "a.xlf")) is None
    exporters.from_json.xliff(source, tmp_path / "b.xlf")
    assert (tmp_path / "a.xlf").read_bytes() == (tmp_path / "b.xlf").read_bytes()


def test_facades_and_short_modules():
    import varnu.parse.write as write

    assert varnu.export.regen is write.regen
    assert not hasattr(varnu.export, "xliff_targets")
    assert varnu.export.csv is write.csv and varnu.write.csv is write.csv
    assert varnu.export.async_.csv is write.async_.csv
    assert len(varnu.export.__all__) == 14 and len(varnu.export.async_.__all__) == 12
    names = {}
    exec("from varnu.write import *", names)
    assert len(names) - 1 == 12 and names["varnu"] is write.varnu
    assert varnu.async_.write is write.async_ and varnu.async_.export is varnu.export.async_
    assert varnu.async_.convert is varnu.quick_parse.async_
    assert varnu.async_.parse is varnu.parse.async_ and varnu.async_.stream is varnu.stream.async_
    assert varnu.async_.database.TranslationMemory is varnu.database.TranslationMemory
    assert not hasattr(varnu.async_.database, "connect_sync")
    assert varnu.convert.tmx_to_xliff is varnu.quick_parse.tmx_to_xliff
    assert [len(m.__all__) for m in (varnu.async_, varnu.async_.database, varnu.convert)] == [6, 2, 8]
    assert varnu.quick_parse.__all__ == ["async_"] + varnu.quick_parse.async_.__all__
    assert varnu.quick_parse.async_.__all__ == sorted(varnu.convert.__all__)
