"""The export and regeneration proxies and the document operations forward to functions of
later modules; here those modules are stand-ins that record each call."""

import sys
import types

import pytest

from varnu.data import _proxies
from varnu.data.structure import BaseStructure, Data, ExportProxy, RegenProxy, StreamingStructure
from varnu.data.targets import StreamingTargetSplit


class Recorder(types.ModuleType):
    def __init__(self, name, result=None):
        super().__init__(name)
        self.calls = []
        self.result = result

    def __getattr__(self, function):
        if function.startswith("__"):
            raise AttributeError(function)

        def call(*args, **kwargs):
            self.calls.append((function, args, kwargs))
            return self.result(function) if callable(self.result) else self.result

        return call


@pytest.fixture
def stand_ins(monkeypatch):
    monkeypatch.setattr(_proxies, "_resolved", {})
    write = Recorder("varnu.parse.write", result=lambda f: "result-" + f)
    regen = Recorder("varnu.parse.write.regen", result=lambda f: "regen-" + f)
    bridge = Recorder("varnu.parsers.interchange")
    for module in (write, regen, bridge):
        monkeypatch.setitem(sys.modules, module.__name__, module)
    return types.SimpleNamespace(write=write, regen=regen, bridge=bridge)


def base():
    return BaseStructure("en", None, {"a": Data("a")})


def streaming():
    return StreamingStructure("en", None, iter([("a", Data("a"))]))


class Options:
    pass


Options.__module__ = "varnu.office.options"
Options.__qualname__ = "OfficeExportOptions"


def test_each_read_gives_a_new_proxy_on_the_same_document():
    document = base()
    first, second = document.export, document.export
    assert first is not second and first._document is second._document is document
    assert document.regen is not document.regen and isinstance(document.regen, RegenProxy)
    assert type(streaming().export) is ExportProxy
    assert ExportProxy.__module__ == "varnu.data.structure"


@pytest.mark.parametrize(
    "cls, operations",
    [
        (ExportProxy, "__init__ csv docx html idml json json_i18n varnu po pptx tmx xliff xlsx"),
        (RegenProxy, "__init__ csv xlsx xliff tmx po json json_i18n html idml docx pptx"),
    ],
)
def test_proxies_have_no_base_class_and_their_operations_in_order(cls, operations):
    assert cls.__bases__ == (object,)
    own = [name for name, value in vars(cls).items() if callable(value) and (name == "__init__" or name[0] != "_")]
    assert own == operations.split()


def test_bound_document_is_checked_and_kept():
    document = base()
    proxy = ExportProxy(document)
    expected = "union[varnu.data.structure.BaseStructure, varnu.data.structure.StreamingStructure]"
    with pytest.raises(TypeError, match=expected.replace("[", r"\[").replace("]", r"\]") + " object expected; got int"):
        ExportProxy(1)
    with pytest.raises(TypeError):
        proxy._document = "doc"
    assert proxy._document is document
    other = streaming()
    proxy._document = other
    assert proxy._document is other
    with pytest.raises(AttributeError, match="cannot be deleted"):
        del proxy._document
    with pytest.raises(TypeError):
        RegenProxy(None)


@pytest.mark.parametrize(
    "method, args, kwargs, call",
    [
        ("csv", ("out.csv",), {}, ("csv", ("out.csv",), {
            "header_style": "generic", "write_header": True, "source_column_name": "",
            "target_column_name": "", "include_id": True, "include_status": True,
            "include_comment": True, "include_target": True, "column_order": (),
            "resolve_placeholders": True})),
        ("docx", ("o.docx", b"src"), {"target_locale": "de"}, ("docx", ("o.docx", b"src"), {
            "target_locale": "de", "options": None, "resolve_placeholders": True})),
        ("html", ("o.html",), {}, ("html", ("o.html", None), {"resolve_placeholders": True})),
        ("idml", ("o.idml", "s.idml"), {}, ("idml", ("o.idml", "s.idml"), {"resolve_placeholders": True})),
        ("json", ("o.json",), {"resolve_placeholders": False}, ("json", ("o.json", True), {"resolve_placeholders": False})),
        ("json_i18n", ("o.json", False), {}, ("json_i18n", ("o.json", False), {"resolve_placeholders": True})),
        ("varnu", ("o.varnu",), {}, ("varnu", ("o.varnu",), {"resolve_placeholders": True})),
        ("po", ("o.po",), {}, ("po", ("o.po",), {"resolve_placeholders": True})),
        ("tmx", ("o.tmx",), {"resolve_placeholders": False}, ("tmx", ("o.tmx",), {"resolve_placeholders": False})),
        ("xliff", ("o.xlf",), {"group_by_resource": True}, ("xliff", ("o.xlf",), {
            "group_by_resource": True, "resolve_placeholders": True})),
    ],
)
def test_export_methods_forward_with_their_defaults(stand_ins, method, args, kwargs, call):
    document = base()
    result = getattr(document.export, method)(*args, **kwargs)
    name, call_args, call_kwargs = call
    assert stand_ins.write.calls == [(name, (document, *call_args), call_kwargs)]
    assert result == ("result-docx" if method == "docx" else None)


@pytest.mark.parametrize("kind", [base, streaming])
@pytest.mark.parametrize("answer", [None, 3])
def test_tmx_and_xliff_ask_the_native_bridge_first(stand_ins, kind, answer):
    stand_ins.bridge.result = answer
    document = kind()
    document.export.tmx("o.tmx")
    document.export.xliff("o.xlf")
    attempt = "try_native_base_export" if kind is base else "try_native_interchange_export"
    assert stand_ins.bridge.calls == [
        (attempt, (document, "o.tmx", "tmx"), {}),
        (attempt, (document, "o.xlf", "xliff"), {"group_by_resource": False}),
    ]
    written = [call[0] for call in stand_ins.write.calls]
    assert written == ([] if answer is not None else ["tmx", "xliff"])


def test_export_checks_come_before_anything_is_resolved(stand_ins):
    proxy = base().export
    with pytest.raises(TypeError, match="tuple object expected; got list"):
        proxy.csv("o.csv", column_order=["a"])
    with pytest.raises(TypeError, match="bool object expected; got int"):
        proxy.xlsx("o.xlsx", write_header=1)
    with pytest.raises(TypeError, match="varnu.office.options.OfficeExportOptions or None object expected; got dict"):
        proxy.pptx("o.pptx", options={})
    with pytest.raises(TypeError, match="str or None object expected; got int"):
        proxy.docx("o.docx", target_locale=5)
    with pytest.raises(TypeError):
        proxy.idml("o.idml")
    assert stand_ins.write.calls == [] and stand_ins.bridge.calls == []
    assert proxy.pptx("o.pptx", options=Options()) == "result-pptx"


def test_regen_methods_forward_with_their_defaults(stand_ins):
    document = streaming()
    proxy = document.regen
    proxy.csv("in.csv", "out.csv")
    proxy.xlsx("in.xlsx", "out.xlsx")
    proxy.json("in.json", "out.json")
    proxy.json_i18n("in.json", "out.json", indent=4)
    proxy.html("in.html", "out.html")
    assert proxy.docx(b"bytes", "out.docx") == "regen-docx"
    assert proxy.pptx("in.pptx", "out.pptx", options=None) == "regen-pptx"
    proxy.tmx("in.tmx", "out.tmx", target_locale="de")
    calls = {name: (args, kwargs) for name, args, kwargs in stand_ins.regen.calls}
    tabular = {
        "target_locale": None, "source_locale": "", "header_mode": "auto",
        "include_header_as_data": False, "source_column": "auto", "target_column": "auto",
        "target_columns": None, "id_column": "auto", "status_column": "auto",
        "comment_column": "auto",
    }
    tail = {"preserve_extra_columns": True, "strict_language_headers": True, "resolve_placeholders": True}
    assert calls["csv"] == ((document, "in.csv", "out.csv"), {**tabular, **tail})
    assert calls["xlsx"] == ((document, "in.xlsx", "out.xlsx"), {**tabular, "sheet_name": "", "sheet_index": 0, **tail})
    assert list(calls["xlsx"][1]) == [*tabular, "sheet_name", "sheet_index", *tail]
    assert calls["json"][1] == {"target_locale": None, "indent": 2, "resolve_placeholders": True}
    assert calls["json_i18n"][1]["indent"] == 4
    assert calls["html"] == ((document, "in.html", "out.html"), {"resolve_placeholders": True})
    assert calls["docx"] == ((document, b"bytes", "out.docx"), {"target_locale": None, "resolve_placeholders": True})
    assert calls["tmx"][1] == {"target_locale": "de", "resolve_placeholders": True}


def test_regen_checks(stand_ins):
    proxy = base().regen
    with pytest.raises(TypeError, match="dict or None object expected; got list"):
        proxy.csv("a", "b", target_columns=[])
    with pytest.raises(TypeError):
        proxy.docx("a", "b", options=None)
    with pytest.raises(TypeError, match="int object expected; got str"):
        proxy.json("a", "b", indent="2")
    assert stand_ins.regen.calls == []


@pytest.mark.parametrize(
    "proxy, method, args, kwargs, expected",
    [
        ("export", "csv", ("o.csv",), {"column_order": [], "resolve_placeholders": 1}, "tuple object"),
        ("export", "xlsx", ("o.xlsx",), {"include_target": 1, "header_style": 2}, "str object"),
        ("regen", "xlsx", ("a", "b"), {"preserve_extra_columns": 1, "sheet_index": "0"}, "int object"),
        ("regen", "csv", ("a", "b"), {"resolve_placeholders": 1, "comment_column": None}, "str object"),
    ],
)
def test_table_options_report_the_first_wrong_one_in_signature_order(stand_ins, proxy, method, args, kwargs, expected):
    with pytest.raises(TypeError, match="^" + expected):
        getattr(getattr(base(), proxy), method)(*args, **kwargs)
    assert stand_ins.write.calls == stand_ins.regen.calls == []


def test_to_dict_and_split_targets(monkeypatch):
    document = BaseStructure("en", None, {})
    assert document.to_dict() == []
    with pytest.raises(ValueError, match="duplicate dictionary field: "):
        document.to_dict(fields=("source", "source"))
    with pytest.raises(TypeError, match=r"union\[varnu.data.interchange_types.StringMode, str\]"):
        document.to_dict(strings=1)
    with pytest.raises(TypeError, match="tuple object expected; got list"):
        document.split_targets(["de"])

    read = []

    def items():
        read.append(True)
        yield "a", Data("a", "A")

    stream = StreamingStructure("en", None, items())
    rows = stream.to_dict("en", strings="raw")
    assert read == []
    assert next(iter(rows))["source"] == "a" and read == [True]

    stream = StreamingStructure("en", None, items())
    split = stream.split_targets(("de",))
    assert isinstance(split, StreamingTargetSplit) and len(read) == 1
    assert split._cancellation is None
    with split as documents:
        assert list(documents) == ["de"]
