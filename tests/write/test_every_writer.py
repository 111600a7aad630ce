"""What every writer of the writer table promises alike: its arguments are checked before anything
is written, blocking or as a twin; a failure or a cancellation part-way leaves the target as it
was and no temporary file behind. The format-specific tests hold each writer's bytes."""

import asyncio
import importlib
import inspect
import sys
import threading
from pathlib import Path

import pytest
from durability import synced_paths

import varnu.exporters
import varnu.parse.write
from varnu._write_signatures import DESCRIPTIONS, ENTRY_DESCRIPTIONS, REGENERATIONS, WRITERS
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.tabular import build_export_options

# The writers that take a streaming document and need no source package; IDML, DOCX and PPTX
# copy a package and are tested with theirs.
STREAMED = sorted(name for name, _, _, office in WRITERS if not office and name not in ("idml", "xliff_targets"))
OLD = b"the file as it was\n"


def units(count=None, *, fail_after=None, started=None):
    """Units of which one in three holds a placeholder; endless without ``count``."""
    n = 0
    while count is None or n < count:
        if n == fail_after:
            raise RuntimeError("the source failed")
        if started is not None and n == 1:
            started.set()
        text = "Open %%s file %d" % n if n % 3 == 0 else "Item %d" % n
        yield "u%d" % n, Data(text, "Ziel " + text)
        n += 1


def streamed(items):
    return StreamingStructure(source_locale="en", target_locale="de", items=items)


def writer(name, twin=False):
    return getattr(varnu.exporters.async_ if twin else varnu.exporters.write, name)


def leftovers(directory, target):
    return sorted(p.name for p in directory.iterdir() if p != target)


def test_every_row_of_the_table_is_a_writer_and_a_twin():
    assert {name for name, _, _, _ in WRITERS} >= set(STREAMED) | {"idml", "docx", "pptx", "xliff_targets"}
    for name, parameters, _, _ in WRITERS:
        for twin in (False, True):
            function = writer(name, twin)
            assert inspect.iscoroutinefunction(function) is twin
            assert str(inspect.signature(function)) == "(%s)" % parameters


BAD_ARGUMENTS = {
    "document": lambda path: ({"not": "a document"}, path, {}),
    "filepath": lambda path: (BaseStructure(source_locale="en", target_locale="de", data={}), 42, {}),
    "resolve_placeholders": lambda path: (BaseStructure(source_locale="en", target_locale="de", data={}), path, {"resolve_placeholders": 1}),
}


@pytest.mark.parametrize("bad", sorted(BAD_ARGUMENTS))
@pytest.mark.parametrize("name", STREAMED)
def test_arguments_are_checked_before_anything_is_written(tmp_path, name, bad):
    target = tmp_path / ("out." + name)
    document, path, options = BAD_ARGUMENTS[bad](str(target))
    with pytest.raises(TypeError):
        writer(name)(document, path, **options)
    if bad == "filepath":
        # Paths are handed on to the body, which refuses them before it opens anything.
        with pytest.raises(TypeError):
            asyncio.run(writer(name, twin=True)(document, path, **options))
    else:
        # The twin checks when it is called, before there is a coroutine to await.
        with pytest.raises(TypeError):
            writer(name, twin=True)(document, path, **options)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", STREAMED)
def test_a_failure_part_way_leaves_the_target_as_it_was(tmp_path, name):
    target = tmp_path / ("out." + name)
    target.write_bytes(OLD)
    with pytest.raises(RuntimeError, match="the source failed"):
        writer(name)(streamed(units(fail_after=40)), str(target))
    assert target.read_bytes() == OLD and leftovers(tmp_path, target) == []


@pytest.mark.parametrize("name", STREAMED)
def test_a_cancelled_twin_leaves_the_target_as_it_was(tmp_path, name):
    target = tmp_path / ("out." + name)
    target.write_bytes(OLD)
    started = threading.Event()

    async def cancel():
        task = asyncio.ensure_future(writer(name, twin=True)(streamed(units(started=started)), str(target)))
        # Cancelled once the writer is known to be taking units: no guess at how long that takes.
        assert await asyncio.get_running_loop().run_in_executor(None, started.wait, 60)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel())
    assert target.read_bytes() == OLD and leftovers(tmp_path, target) == []


@pytest.mark.parametrize("name", STREAMED)
def test_a_whole_write_replaces_the_target_once_complete(tmp_path, name):
    target = tmp_path / ("out." + name)
    target.write_bytes(OLD)
    writer(name)(streamed(units(30)), str(target))
    written = target.read_bytes()
    assert written != OLD and written
    assert leftovers(tmp_path, target) == []
    # The twin writes the same bytes.
    again = tmp_path / ("again." + name)
    asyncio.run(writer(name, twin=True)(streamed(units(30)), str(again)))
    assert again.read_bytes() == written


@pytest.mark.parametrize("name", STREAMED)
def test_the_output_is_durable_before_and_after_it_is_moved_into_place(tmp_path, monkeypatch, name):
    target = tmp_path / ("out." + name)
    synced = synced_paths(monkeypatch)
    writer(name)(streamed(units(5)), str(target))
    temporary = [path for path in synced if path.startswith(str(tmp_path / (".out." + name + ".")))]
    assert temporary, synced
    # The directory entry is synced once the file is in place.
    assert str(tmp_path) in synced[synced.index(temporary[-1]):]


# Every face of every row: the module's entry point and twin, the namespace members, the public
# write functions, the document's proxy and the facade's suffix, compiled from one row.

ROWS = [row for row in WRITERS]
DOCUMENT_ROWS = [row for row in ROWS if row.parameters.startswith("document,")]


def bodies_reached(call):
    """The code objects entered while ``call()`` runs, on this thread or a worker."""
    entered = set()

    def profile(frame, event, argument):
        if event == "call":
            entered.add(frame.f_code)

    sys.setprofile(profile)
    threading.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
        threading.setprofile(None)
    return entered


def faces(row):
    """(what it is, the function, its signature text, whether a coroutine function) of each
    public face of ``row`` that takes the row's parameters."""
    module = importlib.import_module(row.module)
    yield "entry point", getattr(module, row.entry), row.parameters, False
    yield "twin", getattr(module, row.entry + "_async"), row.parameters, True
    yield "namespace", getattr(varnu.exporters.write, row.name), row.parameters, False
    yield "namespace twin", getattr(varnu.exporters.async_, row.name), row.parameters, True
    if hasattr(varnu.parse.write, row.name):
        yield "write", getattr(varnu.parse.write, row.name), row.parameters, False
        yield "write twin", getattr(varnu.parse.write.async_, row.name), row.parameters, True


@pytest.mark.parametrize("row", ROWS, ids=lambda row: row.name)
def test_every_face_of_a_row_has_its_signature(row):
    for face, function, parameters, twin in faces(row):
        assert str(inspect.signature(function)) == "(%s)" % parameters, face
        assert inspect.iscoroutinefunction(function) is twin, face
        assert DESCRIPTIONS[row.kind, row.name] in function.__doc__, face
    module = importlib.import_module(row.module)
    assert getattr(module, row.entry).__module__ == row.module
    assert getattr(module, row.entry).__qualname__ == row.entry
    assert row.entry in module.__all__ and row.entry + "_async" in module.__all__
    if row in DOCUMENT_ROWS:
        method = getattr(streamed(iter(())).export, row.name)
        assert str(inspect.signature(method)) == "(%s)" % row.parameters.partition(", ")[2]


def streamed_call(face, function, path):
    def call():
        result = function(streamed(units(4)), str(path))
        if inspect.iscoroutine(result):
            asyncio.run(result)

    return call


@pytest.mark.parametrize("name", STREAMED)
def test_every_face_of_a_row_reaches_the_row_body(tmp_path, name):
    row = next(row for row in ROWS if row.name == name)
    body = getattr(importlib.import_module(row.module), row.body).__code__
    calls = [(face, streamed_call(face, function, tmp_path / ("%d.%s" % (n, name))))
             for n, (face, function, _, _) in enumerate(faces(row))]
    # The proxy's own road, with placeholders kept so that the native library is not asked.
    calls.append(("proxy", lambda: getattr(streamed(units(4)).export, name)(
        str(tmp_path / ("proxy." + name)), resolve_placeholders=False)))
    for face, call in calls:
        assert body in bodies_reached(call), face


def test_the_list_of_documents_reaches_its_body(tmp_path):
    row = next(row for row in ROWS if row.name == "xliff_targets")
    body = getattr(importlib.import_module(row.module), row.body).__code__
    for face, function, _, _ in faces(row):
        documents = {"de": BaseStructure(source_locale="en", target_locale="de", data=dict(units(3)))}

        def call():
            result = function(documents, str(tmp_path / (face.replace(" ", "-") + ".xlf")))
            if inspect.iscoroutine(result):
                asyncio.run(result)

        assert body in bodies_reached(call), face


SUFFIX_ROWS = [(suffix, row) for row in ROWS for suffix in row.suffixes if row.source is None]


@pytest.mark.parametrize("suffix, row", SUFFIX_ROWS, ids=[suffix for suffix, _ in SUFFIX_ROWS])
def test_every_suffix_of_a_row_is_written_by_the_row_body(tmp_path, suffix, row):
    from varnu.logic import Varnu

    body = getattr(importlib.import_module(row.module), row.body).__code__
    # A ".json" name is a JSON i18n file only for a document read from one.
    extensions = {"input_format": "json_i18n"} if suffix == ".json" else {}
    document = BaseStructure(source_locale="en", target_locale="de", extensions=extensions, data=dict(units(3)))
    assert body in bodies_reached(lambda: Varnu(document).output(tmp_path / ("out" + suffix)))


def test_every_source_suffix_names_its_row_and_source():
    from varnu.logic import _OUTPUTS

    for row in ROWS:
        for suffix in row.suffixes:
            assert _OUTPUTS[suffix] == (row.name, row.source)
    assert {".html", ".htm", ".idml", ".docx", ".pptx"} <= {s for s, (_, source) in _OUTPUTS.items() if source}


# One check a parameter a call: the blocking entry point checks what its twin checks when it is
# called, and its body checks nothing again.

def distinct(text):
    # A text object of its own, so that a check of this very object can be told apart.
    return "".join(list(text))


TABLE_CALLS = {
    "header_style": lambda: {"header_style": distinct("generic")},
    "source_column_name": lambda: {"source_column_name": distinct("Quelle")},
    "column_order": lambda: {"column_order": tuple(["id", "source", "target"])},
}


def checks_of(value, call):
    """How many times a check function of the package is handed ``value`` itself while ``call()``
    runs."""
    import varnu._forward
    import varnu._typecheck

    checks = {function.__code__ for module in (varnu._typecheck, varnu._forward) for name, function in
              vars(module).items() if name.startswith(("check_", "_check_")) and inspect.isfunction(function)}
    checks |= {function.__code__ for function in varnu._forward.CHECKS.values() if inspect.isfunction(function)}
    seen = []

    def profile(frame, event, argument):
        if event == "call" and frame.f_code in checks and frame.f_code.co_argcount:
            first = frame.f_locals.get(frame.f_code.co_varnames[0])
            if first is value:
                seen.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return len(seen)


@pytest.mark.parametrize("option", sorted(TABLE_CALLS))
@pytest.mark.parametrize("name", ["csv", "xlsx"])
def test_a_table_option_is_checked_once_a_call(tmp_path, name, option):
    module = importlib.import_module("varnu.exporters." + name)
    options = TABLE_CALLS[option]()
    value = options[option]
    document = BaseStructure(source_locale="en", target_locale="de", data=dict(units(3)))
    blocking = checks_of(value, lambda: getattr(module, "export_" + name)(document, str(tmp_path / "a"), **options))
    twin = []

    def call_twin():
        twin.append(getattr(module, "export_%s_async" % name)(document, str(tmp_path / "b"), **options))

    at_call = checks_of(value, call_twin)
    asyncio.run(twin[0])
    # The body checks only what the table options' own builder checks.
    builder = checks_of(value, lambda: build_export_options(**options))
    assert at_call == 1 and blocking == at_call + builder


@pytest.mark.parametrize("name", ["idml", "html"])
def test_a_document_is_checked_once_a_call(tmp_path, name):
    # The source is refused by the body once the arguments are through: the checks are done.
    module = importlib.import_module("varnu.exporters." + name)
    document = BaseStructure(source_locale="en", target_locale="de", data=dict(units(3)))
    source = str(tmp_path / "missing")

    def call():
        with pytest.raises(Exception):
            getattr(module, "export_" + name)(document, str(tmp_path / ("out." + name)), source)

    assert checks_of(document, call) == 1


@pytest.mark.parametrize("row", REGENERATIONS, ids=lambda row: row.name)
def test_every_face_of_a_regeneration_has_its_signature(row):
    import varnu.parse.write.regen

    module = importlib.import_module(row.module)
    for function, twin in (
        (getattr(module, row.entry), False),
        (getattr(module, row.entry + "_async"), True),
        (getattr(varnu.parse.write.regen, row.name), False),
        (getattr(varnu.parse.write.regen, row.name + "_async"), True),
        (getattr(varnu.exporters, row.entry), False),
    ):
        assert str(inspect.signature(function)) == "(%s)" % row.parameters, function
        assert inspect.iscoroutinefunction(function) is twin, function
    method = getattr(streamed(iter(())).regen, row.name)
    assert str(inspect.signature(method)) == "(%s)" % row.parameters.partition(", ")[2]
    # help() says what each face does, not its signature alone.
    own = ENTRY_DESCRIPTIONS.get((row.kind, row.name), DESCRIPTIONS[row.kind, row.name])
    entry = getattr(module, row.entry)
    assert own in entry.__doc__
    assert getattr(module, row.entry + "_async").__doc__.partition("--\n\n")[2]
    for function in (getattr(varnu.parse.write.regen, row.name), getattr(varnu.parse.write.regen, row.name + "_async"),
                     method):
        assert DESCRIPTIONS[row.kind, row.name] in function.__doc__, function
    assert entry.__qualname__ == row.entry and getattr(module, row.entry + "_async").__qualname__ == row.entry + "_async"
    assert row.entry in module.__all__ and row.entry + "_async" in module.__all__


# The regenerations another component does: what that component refuses (a bad path among it),
# the blocking entry refuses at the call and the twin at the await, alike, and nothing is written.

HANDED = [row for row in REGENERATIONS if row.hands is not None]
SAMPLES = Path(__file__).resolve().parents[2] / "examples"


def original_of(row, directory):
    if row.name in ("docx", "pptx"):
        return SAMPLES / ("sample." + row.name)
    original = directory / ("in." + row.name)
    original.write_text('{"u0": "Item 0"}' if row.name.startswith("json") else "<p>Item 0</p>", "utf-8")
    return original


def regeneration_faces(row):
    import varnu.parse.write.regen

    module = importlib.import_module(row.module)
    yield getattr(module, row.entry), getattr(module, row.entry + "_async")
    yield getattr(varnu.parse.write.regen, row.name), getattr(varnu.parse.write.regen, row.name + "_async")


@pytest.mark.parametrize("bad", ["original_filepath", "output_path"])
@pytest.mark.parametrize("row", HANDED, ids=lambda row: row.name)
def test_a_handed_regeneration_refuses_a_bad_path_where_its_component_does(tmp_path, monkeypatch, row, bad):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")
    sources = tmp_path / "sources"
    sources.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    document = BaseStructure(source_locale="en", target_locale="de", data=dict(units(3)))
    arguments = {"original_filepath": original_of(row, sources), "output_path": str(out / ("regen." + row.name))}
    arguments[bad] = 42
    for blocking, twin in regeneration_faces(row):
        with pytest.raises(Exception) as refused:
            blocking(document, **arguments)
        # The twin's call checks the regeneration's own arguments only; its component refuses
        # the path once the coroutine runs.
        coroutine = twin(document, **arguments)
        with pytest.raises(type(refused.value)) as awaited:
            asyncio.run(coroutine)
        assert str(awaited.value) == str(refused.value)
    assert list(out.iterdir()) == []
