"""The options every reading function shares: each given argument is checked, in parameter
order, before anything is loaded or read, with one message form; every value is then handed on
unchanged, in signature order, to the import pipeline."""

import inspect
import pathlib

import pytest

from read_api import (  # noqa: F401  (pipeline is a fixture)
    MODULES,
    parse_async,
    pipeline,
    reading_functions,
    required_arguments,
    stream_async,
)
import varnu.parse
import varnu.stream
from varnu.parsers.po.extraction import PoImportMode
from varnu.parsers.tmx.models import TmxParseMode
from varnu.tabular import HeaderMode
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

TAG_SYNTAX = "varnu.types.content.TagSyntax object expected; got str"
POLICY = "varnu.types.content.UnsupportedTagPolicy object expected; got str"


@pytest.mark.parametrize(
    "parameter, value, message",
    [
        ("tag_syntax", "html", TAG_SYNTAX),
        ("unsupported_tags", "drop", POLICY),
        ("include_tags", 1, "bool object expected; got int"),
        ("include_tags", None, "bool object expected; got None"),
        ("runtime_placeholders", 0, "bool object expected; got int"),
        ("inline_placeholders", "yes", "bool object expected; got str"),
        ("progress", 1, "bool object expected; got int"),
        ("source_locale", None, "str object expected; got None"),
        ("target_locale", b"de", "str or None object expected; got bytes"),
        ("target_columns", [("de", "B")], "dict or None object expected; got list"),
        ("sheet_index", "1", "int object expected; got str"),
        ("header_mode", None, "str object expected; got None"),
        ("options", {}, None),
        ("mode", 1, None),
        ("strings", 1, "union[varnu.data.interchange_types.StringMode, str] object expected; got int"),
        ("source_language", 1, None),
    ],
)
def test_a_wrong_type_is_refused_before_anything_is_read(pipeline, parameter, value, message):
    checked = list(reading_functions(parameter))
    assert checked
    for case in checked:
        (function,) = case.values
        with pytest.raises(TypeError, match=" object expected; got ") as raised:
            function(*required_arguments(function), **{parameter: value})
        if message is not None:
            assert str(raised.value) == message, case.id
    assert pipeline.calls == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: varnu.parse.tmx("a.tmx", mode="full"), "varnu.parsers.tmx.models.TmxParseMode object expected; got str"),
        (lambda: stream_async.tmx_batches("a.tmx", mode="text"), "varnu.parsers.tmx.models.TmxParseMode object expected; got str"),
        (lambda: varnu.stream.tmx_parallel("a.tmx", options={}),
         "varnu.parsers.tmx.parallel.TmxParallelOptions or None object expected; got dict"),
        (lambda: varnu.parse.po("a.po", mode=1), "union[varnu.parsers.po.extraction.PoImportMode, str] object expected; got int"),
        (lambda: varnu.parse.docx(b"PK", options={}), "varnu.office.options.OfficeImportOptions or None object expected; got dict"),
        (lambda: parse_async.to_dict("a.po", None), "str object expected; got None"),
        (lambda: stream_async.tmx_batches("a.tmx", batch_size="10"), "int object expected; got str"),
        (lambda: varnu.parse.tmx(pathlib.Path("a.tmx")), "str object expected; got pathlib.PosixPath"),
        (lambda: parse_async.xliff(pathlib.Path("a.xlf")), "str object expected; got pathlib.PosixPath"),
        (lambda: varnu.parse.po_targets(pathlib.Path("a.po"), {}), "str object expected; got pathlib.PosixPath"),
        (lambda: varnu.parse.json_i18n("a.json", target_filepath=pathlib.Path("b.json")),
         "str or None object expected; got pathlib.PosixPath"),
        # Of two wrong arguments the first in the signature is named.
        (lambda: varnu.parse.csv("a.csv", None, 1), "str object expected; got None"),
        (lambda: varnu.parse.tmx("a.tmx", progress=1, tag_syntax="html"), "bool object expected; got int"),
        (lambda: varnu.parse.files("a.tmx", tag_syntax="html"), TAG_SYNTAX),
        (lambda: varnu.stream.write_jsonl("a.tmx", "out", tag_syntax="html"), TAG_SYNTAX),
    ],
)
def test_option_specific_refusals(pipeline, call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert pipeline.calls == []


@pytest.mark.parametrize("function", reading_functions(modules=(parse_async, stream_async)))
def test_no_asynchronous_read_takes_progress(pipeline, function):
    with pytest.raises(TypeError, match="unexpected keyword argument 'progress'"):
        function(*required_arguments(function), progress=False)


@pytest.mark.parametrize(
    "call",
    [
        lambda: varnu.stream.po("a.po", "en", "de", PoImportMode.GETTEXT),
        lambda: parse_async.po("a.po", "en", "de", "gettext"),
        lambda: varnu.parse.docx(b"PK", "en", "de", None),
        lambda: stream_async.tmx_batches("a.tmx", None, None, None, 10),
    ],
)
def test_keyword_only_options_are_refused_by_position(pipeline, call):
    with pytest.raises(TypeError, match="positional argument"):
        call()
    assert pipeline.calls == []


def _pipeline_name(module, name):
    if module is varnu.parse:
        return "import_" + name
    if module is varnu.stream:
        return "stream_" + name
    return "import_%s_async" % name


_OWN_ROADS = {"to_dict", "files", "write_jsonl"}


@pytest.mark.parametrize(
    "function",
    [case for case in reading_functions() if case.values[0].__name__ not in _OWN_ROADS],
)
def test_every_argument_reaches_the_pipeline_unchanged(pipeline, function):
    module = next(module for module in MODULES if getattr(module, function.__name__, None) is function)
    signature = inspect.signature(function)
    arguments = required_arguments(function, "input")
    result = function(*arguments)
    ((name, args, kwargs),) = pipeline.calls
    assert name == _pipeline_name(module, function.__name__)
    assert result == ("result of", name)
    # The pipeline has the same parameters: what it got binds to this signature as every default.
    bound = signature.bind(*args, **kwargs)
    expected = signature.bind(*arguments)
    expected.apply_defaults()
    assert bound.arguments == expected.arguments
    # Positional parameters went by position, keyword-only ones by keyword, in signature order.
    positional = [p.name for p in signature.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    assert len(args) == len(positional)
    assert list(kwargs) == [p.name for p in signature.parameters.values() if p.kind is p.KEYWORD_ONLY]


@pytest.mark.parametrize(
    "call, name, expected",
    [
        # Texts stay texts: the pipeline reads them.
        (lambda: varnu.parse.po("a.po", mode="msgid_as_id"), "import_po", {"mode": "msgid_as_id"}),
        (lambda: parse_async.po("a.po", mode="gettext"), "import_po_async", {"mode": "gettext"}),
        (lambda: varnu.parse.tmx("a.tmx", "en", "de", "it", TmxParseMode.TEXT, progress=False),
         "import_tmx", {"args": ("a.tmx", "en", "de", "it", TmxParseMode.TEXT), "progress": False}),
        (lambda: varnu.parse.csv("a.csv", header_mode=HeaderMode.PRESENT, target_columns={"de": "B"}),
         "import_csv", {"header_mode": HeaderMode.PRESENT, "target_columns": {"de": "B"}}),
        (lambda: varnu.stream.docx(b"PK", progress=True, tag_syntax=TagSyntax.HTML), "stream_docx",
         {"args": (b"PK", "", None), "progress": True, "tag_syntax": TagSyntax.HTML}),
        (lambda: varnu.parse.json_i18n("en.json", "en", None, None, [("de", "de.json")]), "import_json_i18n",
         {"args": ("en.json", "en", None, None, [("de", "de.json")])}),
        (lambda: stream_async.html("a.html", unsupported_tags=UnsupportedTagPolicy.DROP, placeholder_syntaxes=("x",)),
         "import_html_async", {"unsupported_tags": UnsupportedTagPolicy.DROP, "placeholder_syntaxes": ("x",)}),
    ],
)
def test_given_values_are_passed_on_as_given(pipeline, call, name, expected):
    call()
    ((called, args, kwargs),) = pipeline.calls
    assert called == name
    for key, value in expected.items():
        got = args if key == "args" else kwargs[key]
        assert got == value and type(got) is type(value)


def test_reading_modules_load_the_pipeline_and_the_facade_only_when_called():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "import varnu.parse, varnu.stream\n"
        "loaded = [m for m in ('varnu.importers', 'varnu.logic', 'varnu.data.dict_projection',"
        " 'varnu.parsers.async_bridge', 'varnu.parsers.po.extraction') if m in sys.modules]\n"
        "assert not loaded, loaded\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=_env())
    code = (
        "import sys\n"
        "import varnu.logic\n"
        "assert 'varnu.parse' not in sys.modules and 'varnu.importers' not in sys.modules\n"
        "import varnu.parse.async_\n"
        "assert 'varnu.stream' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=_env())


def test_the_reading_module_offers_the_writers_module_and_loads_it_when_named():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "import varnu.parse\n"
        "assert 'varnu.parse.write' not in sys.modules\n"
        "assert varnu.parse.write is sys.modules['varnu.parse.write'] and 'write' in dir(varnu.parse)\n"
        "names = {}\n"
        "exec('from varnu.parse import *', names)\n"
        "assert names['write'] is varnu.parse.write and names['async_'] is varnu.parse.async_\n"
        "assert 'varnu.exporters' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=_env())


# A program that only reads: what loading the reading module and one read of a format bring in
# (a fresh interpreter each), and what they must leave to the roads and formats that need it.
_TMX_READ = "document = varnu.parse.tmx(TMX, progress=False)\nassert len(document.data) == 2\n"
_OTHER_FORMATS = (
    "varnu.importers.csv", "varnu.importers.xlsx", "varnu.importers.po", "varnu.importers.xliff",
    "varnu.importers.office", "varnu.importers.varnu", "varnu.importers.html", "varnu.importers.idml",
    "varnu.importers.json_i18n", "varnu.importers._tabular", "varnu.importers._convert",
    "varnu.format_detection",
)
# Libraries only package, table and spool roads call (libzip brings the cryptography library).
_DEFERRED_LIBRARIES = ("libzip.so", "libsqlite3.so", "libcrypto.so")


@pytest.mark.parametrize("code, absent, unmapped", [
    ("", ("importlib", "logging", "asyncio", "threading", "dataclasses", "inspect", "lxml",
          "varnu.importers", "varnu.placeholders", "varnu._interchange_native"), _DEFERRED_LIBRARIES),
    # The copy and import machinery, and the placeholder vocabulary and records (the native
    # engine projects), wait for a caller that needs them.
    (_TMX_READ, _OTHER_FORMATS + ("asyncio", "copy", "importlib", "varnu.placeholders"),
     _DEFERRED_LIBRARIES),
    # A read that warns of nothing leaves the logging machinery unloaded; the PO reader keeps
    # its ids in a spool.
    ("assert len(varnu.parse.po(CATALOGUE, progress=False).data) == 2\n",
     ("logging", "varnu.importers.tmx", "varnu.format_detection"), ("libzip.so", "libcrypto.so")),
    # The libraries load on their first call, in a process that did not have them.
    (_TMX_READ + "varnu.parse.xlsx(XLSX, progress=False)\nassert mapped('libzip.so')\n"
     "import varnu.write\nvarnu.write.po(document, PO)\nassert mapped('libsqlite3.so')\n", (), ()),
])
def test_a_read_loads_what_it_needs_and_no_more(tmp_path, code, absent, unmapped):
    import subprocess
    import sys

    import import_files
    program = (
        "import sys\n"
        "def mapped(library):\n"
        "    with open('/proc/self/maps') as maps:\n"
        "        return any(library in line for line in maps)\n"
        f"TMX, XLSX, CATALOGUE = {str(import_files.tmx_file(tmp_path))!r}, "
        f"{str(import_files.xlsx_file(tmp_path))!r}, {str(import_files.po_file(tmp_path))!r}\n"
        f"PO = {str(tmp_path / 'out.po')!r}\n"
        "import varnu.parse\n"
        f"{code}"
        f"loaded = [m for m in {absent!r} if m in sys.modules]\n"
        "assert not loaded, loaded\n"
        f"mapped_libraries = [lib for lib in {unmapped!r} if mapped(lib)]\n"
        "assert not mapped_libraries, mapped_libraries\n"
    )
    subprocess.run([sys.executable, "-c", program], check=True, env=_env())


def test_the_pipeline_names_resolve_to_their_modules_objects():
    import subprocess
    import sys

    code = (
        "import pickle, sys\n"
        "import varnu.importers as im\n"
        "from varnu.importers import *\n"
        "names = dict(globals())\n"
        "assert all(names[n] is getattr(im, n) for n in im.__all__)\n"
        "assert set(im.__all__) <= set(dir(im))\n"
        # Named by the package, whichever module made them, and pickled by that name.
        "entries = [getattr(im, n) for n in im.__all__ if hasattr(getattr(im, n), '__code__')]\n"
        "assert entries and {f.__module__ for f in entries} == {'varnu.importers'}\n"
        "assert all(pickle.loads(pickle.dumps(f)) is f for f in entries)\n"
        "assert im.import_csv is im.csv.import_csv and im.import_tmx is sys.modules['varnu.importers.tmx'].import_tmx\n"
        "assert im.road('import_tmx') is im.road('import_tmx') is im._ROADS['import_tmx']\n"
        "for missing in ('road_to_nowhere', 'tmxx'):\n"
        "    try:\n"
        "        getattr(im, missing)\n"
        "    except AttributeError as error:\n"
        "        assert str(error) == \"module 'varnu.importers' has no attribute %r\" % missing, error\n"
        "    else:\n"
        "        raise AssertionError(missing)\n"
        "try:\n"
        "    im.road('import_nothing')\n"
        "except KeyError as error:\n"
        "    assert error.args == ('import_nothing',)\n"
        "else:\n"
        "    raise AssertionError('import_nothing')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=_env())


def _env():
    import os

    return dict(os.environ, PYTHONPATH=str(pathlib.Path(varnu.parse.__file__).parents[2]))


def _is_coroutine_function(function):
    # Before 3.12 a marked plain function is recognised by asyncio's test only.
    import asyncio

    return inspect.iscoroutinefunction(function) or asyncio.iscoroutinefunction(function)


def test_the_modules_public_names_and_kinds():
    assert varnu.parse.async_ is parse_async and varnu.stream.async_ is stream_async
    assert len(varnu.parse.__all__) == 23 and len(set(varnu.parse.__all__)) == 23
    assert set(parse_async.__all__) == set(stream_async.__all__) - {"tmx_batches", "write_jsonl"}
    assert set(varnu.stream.__all__) - {"VarnuJsonContext", "async_"} == (
        set(stream_async.__all__) - {"tmx_batches"} | {"tmx_parallel"}
    )
    for module in MODULES:
        for name in module.__all__:
            assert getattr(module, name) is not None
    coroutines = {(module.__name__, name) for module in MODULES for name in module.__all__
                  if _is_coroutine_function(getattr(module, name))}
    assert coroutines == {("varnu.parse.async_", "to_dict"), ("varnu.stream.async_", "write_jsonl")}
