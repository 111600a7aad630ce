"""Every format's roads (whole, streaming, asynchronous) and the dispatchers, with what each road
opens closed again on every exit and no temporary file left behind."""

import asyncio
import gc
import inspect
import pathlib
import re
import tempfile

import pytest

from import_files import (  # noqa: F401  (native_readers is a fixture)
    csv_file,
    json_i18n_file,
    native_readers,
    po_file,
    real_po_file,
    tmx_file,
    varnu_file,
    varnu_json_file,
    xlsx_file,
    xliff_file,
)
from varnu import importers as im
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.parsers.async_bridge import AsyncExtractionBridge
from varnu.parsers.tmx.models import TmxParseMode
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

MAKERS = {
    "tmx": tmx_file,
    "po": po_file,
    "varnu": varnu_file,
    "varnu_json": varnu_json_file,
    "json_i18n": json_i18n_file,
    "xliff": lambda tmp_path: xliff_file(tmp_path, locales=("de",)),
    "csv": csv_file,
    "xlsx": xlsx_file,
}
UNITS = {
    "tmx": ["a", "b"],
    "varnu": ["a", "b"],
    "varnu_json": ["a", "b"],
    "json_i18n": ["greet.hi", "bye"],
    "csv": ["k1", "k2"],
    "xlsx": ["k1", "k2"],
}


@pytest.fixture
def temporary_root(tmp_path, monkeypatch):
    """The directory every temporary file and directory of the test goes to."""
    root = tmp_path / "temporary"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def drain_async(bridge, limit=None):
    async def run():
        out = []
        async with bridge:
            async for unit_id, _ in bridge:
                out.append(unit_id)
                if limit is not None and len(out) >= limit:
                    break
        return out

    return asyncio.run(run())


def sources(document):
    return [(unit_id, unit.source) for unit_id, unit in document.data.items()]


# --- one document whatever the road ------------------------------------------------------------


@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_the_three_dispatchers_agree_with_the_format_roads(tmp_path, kind, capsys):
    path = MAKERS[kind](tmp_path)
    whole = im.import_file(path)
    assert isinstance(whole, BaseStructure) and whole.data
    bar = capsys.readouterr().err
    assert "Parsing" in bar and "units" in bar
    direct = getattr(im, "import_" + kind)(path, progress=False)
    assert sources(whole) == sources(direct)
    assert capsys.readouterr().err == ""
    streamed = im.stream_file(path)
    assert isinstance(streamed, StreamingStructure)
    assert [(unit_id, unit.source) for unit_id, unit in streamed.items] == sources(whole)
    # A memory whose header names no target selects none before its units are read.
    target = None if kind == "tmx" else whole.target_locale
    assert (streamed.source_locale, streamed.target_locale) == (whole.source_locale, target)
    assert capsys.readouterr().err == ""
    bridge = im.import_file_async(path)
    assert isinstance(bridge, AsyncExtractionBridge)
    assert drain_async(bridge) == list(whole.data)
    if kind in UNITS:
        assert list(whole.data) == UNITS[kind]


class _DroppedCycle:
    """A reference cycle the program let go of; notes in ``freed`` when the collector frees it."""

    def __init__(self, freed):
        self.freed = freed
        self.itself = self

    def __del__(self):
        self.freed.append("dropped")


@pytest.mark.parametrize("frozen", [False, True])
@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_a_whole_import_leaves_the_programs_objects_where_they_were(tmp_path, kind, frozen, capsys):
    path = MAKERS[kind](tmp_path)
    enabled = gc.isenabled()
    # With the collector off no collection of the program's own moves its objects meanwhile:
    # only the import could.
    gc.disable()
    freed = []
    try:
        sentinel = [object()]
        if frozen:
            gc.freeze()
        frozen_count = gc.get_freeze_count()
        young = [object()]
        _DroppedCycle(freed)
        unit = list(im.import_file(path).data.values())[-1]
        # Frozen objects may die meanwhile, so the count can only fall: the import froze nothing.
        assert gc.get_freeze_count() <= frozen_count
        # Objects the program froze stay frozen, its young objects stay young, and a young
        # collection still frees the garbage it left before the import.
        assert any(found is sentinel for found in gc.get_objects()) is not frozen
        assert any(found is young for found in gc.get_objects(generation=0))
        assert not gc.isenabled()
        gc.collect(0)
        assert freed == ["dropped"]
        assert unit.source is not None
    finally:
        gc.unfreeze()
        (gc.enable if enabled else gc.disable)()


@pytest.mark.parametrize(
    "call",
    [
        lambda path: im.import_file(pathlib.Path(path)),
        lambda path: im.stream_file(pathlib.Path(path)),
        lambda path: im.import_file_async(pathlib.Path(path)),
        lambda path: im.import_file(path, tag_syntax="html"),
        lambda path: im.import_file(path, unsupported_tags="error"),
        lambda path: im.stream_file(path, include_tags=1),
        lambda path: im.import_tmx(path, progress=None),
        lambda path: im.import_tmx(path, mode="full"),
        lambda path: im.stream_tmx(path, source_language=b"en"),
        lambda path: im.import_tmx_parallel(path, options={}),
        lambda path: im.import_tmx_batches_async(path, batch_size="10"),
        lambda path: im.import_po(path, target_locale=1),
        lambda path: im.import_po_targets(path, [("de", path)]),
        lambda path: im.stream_varnu(path, runtime_placeholders=None),
        lambda path: im.import_json_i18n(path, target_filepath=pathlib.Path(path)),
    ],
)
def test_wrong_argument_types_fail_before_anything_is_read(tmp_path, native_readers, call):
    path = tmx_file(tmp_path)
    with pytest.raises(TypeError, match=" object expected; got "):
        call(path)
    assert native_readers == []


PROJECTION_CHECKS = ("include_tags", "tag_syntax", "unsupported_tags", "runtime_placeholders", "inline_placeholders")
TMX_CHECKS = ("filepath", "source_language", "target_language", "domain", "mode")
PO_CHECKS = ("filepath", "source_locale", "target_locale")
# Road: its arguments in the order a caller learns they are wrong.
CHECK_ORDER = {
    "import_tmx": TMX_CHECKS + ("progress",) + PROJECTION_CHECKS,
    "stream_tmx": TMX_CHECKS + PROJECTION_CHECKS,
    "import_tmx_async": TMX_CHECKS + PROJECTION_CHECKS,
    "import_tmx_parallel": TMX_CHECKS + ("options", "progress") + PROJECTION_CHECKS,
    "stream_tmx_parallel": TMX_CHECKS + ("options",) + PROJECTION_CHECKS,
    "import_tmx_batches_async": TMX_CHECKS + ("batch_size",) + PROJECTION_CHECKS,
    "process_tmx_async": TMX_CHECKS + ("batch_size",) + PROJECTION_CHECKS,
    "import_po": PO_CHECKS + ("progress",) + PROJECTION_CHECKS + ("mode",),
    "stream_po": PO_CHECKS + PROJECTION_CHECKS + ("mode",),
    "import_po_async": PO_CHECKS + PROJECTION_CHECKS + ("mode",),
    "import_po_targets": ("source_filepath", "target_filepaths", "source_locale", "progress") + PROJECTION_CHECKS,
    **{name: ("filepath", "progress") + PROJECTION_CHECKS
       for name in ("import_xliff", "import_varnu", "import_varnu_json")},
    **{name: ("filepath",) + PROJECTION_CHECKS
       for name in ("stream_xliff", "import_xliff_async", "stream_varnu", "import_varnu_async", "stream_varnu_json",
                    "import_varnu_json_async", "import_file", "stream_file", "import_file_async")},
}
REQUIRED = {"filepath": "missing.tmx", "source_filepath": "missing.po", "target_filepaths": {}, "callback": None}


@pytest.mark.parametrize("road, order", sorted(CHECK_ORDER.items()))
def test_each_road_checks_its_arguments_in_its_own_order(native_readers, road, order):
    function = getattr(im, road)
    valid = {name: REQUIRED.get(name, parameter.default)
             for name, parameter in inspect.signature(function).parameters.items()}
    wrong = {name: type("Wrong_" + name, (), {})() for name in order}
    seen = []
    while wrong:
        with pytest.raises(TypeError) as caught:
            result = function(**{**valid, **wrong})
            if inspect.iscoroutine(result):
                asyncio.run(result)
        seen.append(re.search(r"Wrong_(\w+)", str(caught.value)).group(1))
        del wrong[seen[-1]]
    assert seen == list(order)
    assert native_readers == []


def test_the_projection_option_members_reach_the_projection(tmp_path):
    path = tmx_file(tmp_path, units=(("a", "<bpt i='1'>&lt;b&gt;</bpt>Bold<ept i='1'>&lt;/b&gt;</ept>", "Fett"),))
    document = im.import_file(path, include_tags=True, tag_syntax=TagSyntax.HTML)
    assert "<b" in document.data["a"].source


def test_an_undetectable_file_fails_at_the_call_with_the_detection_error(tmp_path):
    path = tmp_path / "notes.bin"
    path.write_bytes(b"\x00\x01")
    for dispatcher in (im.import_file, im.stream_file, im.import_file_async):
        with pytest.raises(ValueError, match="^Could not detect input format for file: "):
            dispatcher(str(path))


@pytest.mark.parametrize("dispatcher, suffix", [(im.import_file, ""), (im.stream_file, ""),
                                                (im.import_file_async, "_async")])
def test_dispatch_passes_the_path_and_projection_options_only(tmp_path, monkeypatch, dispatcher, suffix):
    seen = {}

    def fake(options, filepath):
        seen.update(options, filepath=filepath)
        return "result"

    prefix = "import_" if dispatcher is not im.stream_file else "stream_"
    monkeypatch.setitem(im._ROADS, prefix + "csv" + suffix, fake)
    path = tmp_path / "t.csv"
    path.write_text("source,target\nA,B\n")
    assert dispatcher(str(path), inline_placeholders=False) == "result"
    assert seen == dict(filepath=str(path), include_tags=False, tag_syntax=TagSyntax.NATIVE,
                        unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                        inline_placeholders=False, placeholder_syntaxes=None)


def test_the_batch_coroutine_is_the_only_coroutine_function():
    coroutines = [name for name in im.__all__ if inspect.iscoroutinefunction(getattr(im, name))]
    assert coroutines == ["process_tmx_async"]


# --- closing and temporary files on every road --------------------------------------------------

STREAMING_ROADS = {
    "stream_tmx": (tmx_file, im.stream_tmx),
    "stream_tmx_parallel": (tmx_file, im.stream_tmx_parallel),
    "stream_po": (po_file, im.stream_po),
    "stream_varnu": (varnu_file, im.stream_varnu),
    "stream_varnu_json": (varnu_json_file, im.stream_varnu_json),
    "stream_json_i18n": (json_i18n_file, im.stream_json_i18n),
    "stream_xliff": (lambda tmp_path: xliff_file(tmp_path, locales=("de",)), im.stream_xliff),
    "stream_csv": (csv_file, im.stream_csv),
    "stream_xlsx": (xlsx_file, im.stream_xlsx),
}
NATIVE_ROADS = {"stream_tmx", "stream_tmx_parallel", "stream_po", "stream_varnu", "stream_xliff"}


@pytest.mark.parametrize("road", sorted(STREAMING_ROADS))
@pytest.mark.parametrize("taken", [0, 1, "all"])
def test_streaming_roads_release_their_readers_however_iteration_ends(
    tmp_path, temporary_root, native_readers, road, taken
):
    make, stream = STREAMING_ROADS[road]
    document = stream(make(tmp_path))
    items = document.items
    if taken == "all":
        assert len(list(items)) == 2
    else:
        for _ in range(taken):
            next(items)
        items.close()
    assert bool(native_readers) is (road in NATIVE_ROADS)
    assert all(reader.was_closed for reader in native_readers)
    assert list(temporary_root.iterdir()) == []


@pytest.mark.parametrize("road", sorted(STREAMING_ROADS))
def test_asynchronous_roads_release_their_readers_when_left_early(tmp_path, temporary_root, native_readers, road):
    make, _ = STREAMING_ROADS[road]
    name = road.replace("stream_", "import_") + "_async"
    if road == "stream_tmx_parallel":
        name = "import_tmx_batches_async"
    bridge = getattr(im, name)(make(tmp_path))
    assert len(drain_async(bridge, limit=1)) == 1
    assert bool(native_readers) is (road in NATIVE_ROADS)
    assert all(reader.was_closed for reader in native_readers)
    assert list(temporary_root.iterdir()) == []


def malformed(kind, tmp_path):
    if kind == "tmx":
        # far enough into the file that the reader has opened and handed out units before it
        units = [(str(n), f"S{n}", f"T{n}") for n in range(5000)]
        return tmx_file(tmp_path, units=units, tail="<tu><tuv xml:lang='en'><seg>broken</tuv></body></tmx>")
    if kind == "xliff":
        path = pathlib.Path(xliff_file(tmp_path, locales=[f"l{n}" for n in range(400)]))
        path.write_text(path.read_text()[:-10] + "<bad></xliff>", encoding="utf-8")
        return str(path)
    if kind == "po":
        path = tmp_path / "bad.po"
        path.write_text('msgid "A"\nmsgstr "B"\n\nmsgid "C\nmsgstr "D"\n', encoding="utf-8")
        return str(path)
    path = tmp_path / "bad.json"
    path.write_text('{"a": "A", "b": {"c": ', encoding="utf-8")
    return str(path)


@pytest.mark.parametrize(
    "kind, road",
    [("tmx", "import_tmx"), ("tmx", "stream_tmx"), ("tmx", "import_tmx_async"), ("tmx", "import_tmx_parallel"),
     ("po", "import_po"), ("po", "stream_po"), ("po", "import_po_async"),
     ("xliff", "import_xliff"), ("xliff", "stream_xliff"), ("xliff", "import_xliff_async"),
     ("json", "import_json_i18n"), ("json", "stream_json_i18n"), ("json", "import_json_i18n_async")],
)
def test_a_reading_error_leaves_nothing_open(tmp_path, temporary_root, native_readers, kind, road):
    path = malformed(kind, tmp_path)
    with pytest.raises(Exception) as caught:
        result = getattr(im, road)(path)
        if isinstance(result, StreamingStructure):
            list(result.items)
        elif isinstance(result, AsyncExtractionBridge):
            drain_async(result)
    assert not isinstance(caught.value, (TypeError, AssertionError))
    # A whole TMX read is one call into the native library, whose reader lives and is closed there.
    assert bool(native_readers) is (kind != "json" and road != "import_tmx")
    assert all(reader.was_closed for reader in native_readers)
    assert list(temporary_root.iterdir()) == []


def test_cancelling_an_asynchronous_import_releases_its_reader(tmp_path, native_readers):
    path = tmx_file(tmp_path, units=[(str(n), f"S{n}", f"T{n}") for n in range(3000)])

    async def run():
        bridge = im.import_tmx_async(path)
        started = asyncio.Event()

        async def consume():
            async with bridge:
                async for _ in bridge:
                    started.set()
                    await asyncio.sleep(0)

        task = asyncio.create_task(consume())
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert native_readers and all(reader.was_closed for reader in native_readers)


# --- TMX ----------------------------------------------------------------------------------------


def test_process_tmx_async_closes_its_bridge_when_the_callback_fails(tmp_path, native_readers):
    path = tmx_file(tmp_path, units=[(str(n), f"S{n}", f"T{n}") for n in range(50)])
    calls = []

    async def callback(batch):
        calls.append([unit_id for unit_id, _ in batch])
        if len(calls) == 2:
            raise KeyError("stop")

    with pytest.raises(KeyError):
        asyncio.run(im.process_tmx_async(path, callback, batch_size=10))
    assert calls == [[str(n) for n in range(10)], [str(n) for n in range(10, 20)]]
    assert native_readers and all(reader.was_closed for reader in native_readers)


def test_process_tmx_async_closes_its_bridge_when_cancelled(tmp_path, native_readers):
    path = tmx_file(tmp_path, units=[(str(n), f"S{n}", f"T{n}") for n in range(3000)])

    async def run():
        waiting = asyncio.Event()

        async def callback(batch):
            waiting.set()
            await asyncio.sleep(3600)

        task = asyncio.create_task(im.process_tmx_async(path, callback, batch_size=10))
        await waiting.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert native_readers and all(reader.was_closed for reader in native_readers)


@pytest.mark.parametrize("size, expected", [(1000, [2]), (1, [1, 1]), (0, ValueError)])
def test_process_tmx_async_hands_over_whole_batches(tmp_path, size, expected):
    sizes = []

    async def callback(batch):
        sizes.append(len(batch))

    run = im.process_tmx_async(tmx_file(tmp_path), callback, batch_size=size)
    if expected is ValueError:
        with pytest.raises(ValueError, match="batch_size must be at least 1"):
            asyncio.run(run)
        assert sizes == []
    else:
        assert asyncio.run(run) is None
        assert sizes == expected


def test_process_tmx_async_refuses_a_callback_that_is_not_awaitable(tmp_path, native_readers):
    with pytest.raises(TypeError):
        asyncio.run(im.process_tmx_async(tmx_file(tmp_path), lambda batch: None))
    assert all(reader.was_closed for reader in native_readers)


@pytest.mark.parametrize(
    "road",
    [im.import_tmx, im.stream_tmx, im.import_tmx_async, im.import_tmx_parallel, im.stream_tmx_parallel,
     im.import_tmx_batches_async],
)
def test_every_tmx_road_checks_the_root_first(tmp_path, monkeypatch, native_readers, road):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "doc.tmx").write_text("<?xml version='1.0'?><xliff version='1.2'/>")
    with pytest.raises(ValueError, match="^Expected TMX XML root in 'doc.tmx', found 'xliff'$"):
        road("doc.tmx")
    with pytest.raises(ValueError, match="found 'xliff'"):
        asyncio.run(im.process_tmx_async("doc.tmx", None))
    assert native_readers == []


def test_whole_tmx_import_materialises_natively_with_or_without_progress(tmp_path, monkeypatch, capsys):
    from varnu.parsers import interchange

    path = tmx_file(tmp_path)
    calls = []
    real = interchange.try_native_materialize

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(interchange, "try_native_materialize", recording)
    with_bar = im.import_tmx(path)
    # The bar moves once per batch the library reads, and ends at the count of units read.
    assert len(calls) == 1 and callable(calls[0][1]["progress"])
    assert f"{len(with_bar.data)}units" in capsys.readouterr().err.replace(" ", "")
    native = im.import_tmx(path, progress=False)
    reading = dict(source_language=None, target_language=None, domain=None, mode="full", progress=None)
    # Beside the reading options, those by which the library notes the units to project.
    assert [(args, {key: kwargs[key] for key in reading}) for args, kwargs in calls[1:]] == [((path, "tmx"), reading)]
    # "Hello {name}" is projected by the library as it reads it: no unit is left to project.
    assert calls[1][1]["unsettled"] == []
    assert capsys.readouterr().err == ""
    assert sources(native) == sources(with_bar)
    assert native.data == with_bar.data
    assert native.data["a"].targets["de"].text == with_bar.data["a"].targets["de"].text
    monkeypatch.setattr(interchange, "try_native_materialize", lambda *a, **k: None)
    assert sources(im.import_tmx(path, progress=False)) == sources(with_bar)
    # Where the library declines, the reader road reads, with its own bar.
    assert sources(im.import_tmx(path)) == sources(with_bar)
    assert "Parsing TMX" in capsys.readouterr().err


def test_the_whole_tmx_bar_counts_every_unit_read_over_several_batches(tmp_path, capsys):
    # As the reader road's bar does: a unit whose id came before counts too.
    path = tmx_file(tmp_path, units=[(str(n % 2000), f"S{n % 2000}", f"T{n}") for n in range(2500)])
    document = im.import_tmx(path)
    assert len(document.data) == 2000
    shown = capsys.readouterr().err.replace(" ", "")
    assert "ParsingTMX:2500units[" in shown


@pytest.mark.parametrize(
    "options, copy_if_same",
    [
        ({}, False),
        (dict(include_tags=True), True),
        (dict(include_tags=True, tag_syntax=TagSyntax.HTML), False),
        (dict(include_tags=True, mode=TmxParseMode.TEXT), False),
    ],
)
def test_stream_tmx_header_and_native_export_path(tmp_path, monkeypatch, options, copy_if_same):
    from varnu.parsers import interchange

    seen = {}
    real = interchange.attach_native_items

    def recording(document, **kwargs):
        seen.update(kwargs)
        return real(document, **kwargs)

    monkeypatch.setattr(interchange, "attach_native_items", recording)
    document = im.stream_tmx(tmx_file(tmp_path), **options)
    # The header names no target language: none is selected before the units are read.
    assert (document.source_locale, document.target_locale, document.target_locales) == ("en", None, ())
    assert (document.format_version, document.export_origin, document.export_timestamp) == ("0.1", "", "")
    assert seen["copy_if_same"] is copy_if_same
    assert (seen["input_format"], seen["source_language"], seen["target_language"]) == ("tmx", None, None)
    document.items.close()


@pytest.mark.parametrize(
    "source_language, target_language, parse_header",
    [("en-US", None, True), ("en-US", "", True), ("en-US", "de", False), (None, "de", True)],
)
def test_the_header_extractor_rule(tmp_path, monkeypatch, source_language, target_language, parse_header):
    from varnu.parsers.tmx import extraction

    built = []
    real = extraction.TmxExtractor

    class Recording(real):
        def __init__(self, *args, **kwargs):
            built.append(args[4])
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(extraction, "TmxExtractor", Recording)
    im.import_tmx_async(tmx_file(tmp_path), source_language, target_language)
    assert built == [parse_header]


def test_parallel_import_selects_a_target_only_when_asked(tmp_path, monkeypatch):
    from varnu.parsers.tmx import parallel

    seen = []
    real = parallel._parallel_items

    def recording(*args, **kwargs):
        seen.append(args[6])
        return real(*args, **kwargs)

    monkeypatch.setattr(parallel, "_parallel_items", recording)
    path = tmx_file(tmp_path)
    document = im.import_tmx_parallel(path, progress=False)
    assert sources(document) == sources(im.import_tmx(path, progress=False))
    assert document.target_locale == "de"
    im.import_tmx_parallel(path, target_language="de", progress=False)
    assert seen == [False, True]


# --- XLIFF -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "locales, target_locale, targets",
    [
        (("de", "fr"), None, {"open": [("de", "Open-de"), ("fr", "Open-fr")]}),
        (("de",), "de", {"open": []}),
    ],
)
def test_xliff_copies_per_locale_come_back_as_one_unit(tmp_path, locales, target_locale, targets):
    path = xliff_file(tmp_path, locales=locales)
    document = im.import_xliff(path)
    assert list(document.data) == ["open", "save"]
    assert (document.target_locale, document.target_locales) == (target_locale, locales)
    unit = document.data["open"]
    assert [(locale, t.text) for locale, t in unit.targets.items()] == targets["open"]
    if target_locale is not None:
        assert unit.target == "Open-de"
    # the streaming and asynchronous roads hand every copy out as it comes
    assert [unit_id for unit_id, _ in im.stream_xliff(path).items] == ["open", "save"] * len(locales)
    assert drain_async(im.import_xliff_async(path)) == ["open", "save"] * len(locales)


def test_every_xliff_road_checks_the_root_first(tmp_path, monkeypatch, native_readers):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tm.xml").write_text("<?xml version='1.0'?><tmx version='1.4'/>")
    for road in (im.import_xliff, im.stream_xliff, im.import_xliff_async):
        with pytest.raises(ValueError, match="^Expected XLIFF XML root in 'tm.xml', found 'tmx'$"):
            road("tm.xml")
    assert native_readers == []


# --- tables ------------------------------------------------------------------------------------

ROWS_SHARING_AN_ID = [["id", "en", "de", "fr"], ["k1", "Open", "Öffnen", ""], ["k2", "Bye", "Tschüss", "Salut"],
                      ["k1", "", "Öffnen!", "Ouvrir"], ["k2", "Close", "Schließen", "Fermer"]]


@pytest.mark.parametrize("make", [csv_file, xlsx_file])
def test_table_rows_sharing_an_id_merge_only_with_an_equal_source(tmp_path, make, caplog):
    path = make(tmp_path, rows=ROWS_SHARING_AN_ID)
    document = im.import_csv(path, "en") if path.endswith(".csv") else im.import_xlsx(path, "en")
    assert (document.source_locale, document.target_locales) == ("en", ("de", "fr"))
    assert {key: (unit.source, {loc: t.text for loc, t in unit.targets.items()})
            for key, unit in document.data.items()} == {
        "k1": ("Open", {"de": "Öffnen!", "fr": "Ouvrir"}),  # the later row's targets win
        "k2": ("Close", {"de": "Schließen", "fr": "Fermer"}),
    }
    assert [record.getMessage() for record in caplog.records] == [
        "Unit id k1 repeats with another translation; the later translation is kept",
        "Unit id k2 repeats with a different source; the later unit replaces the earlier",
    ]
    caplog.clear()
    per_target = (im.import_csv_targets if path.endswith(".csv") else im.import_xlsx_targets)(path, "en", progress=False)
    assert list(per_target) == ["de", "fr"]
    german = per_target["de"]
    assert (german.target_locale, german.target_locales, german.target_language) == ("de", ("de",), "de")
    assert {key: (unit.source, unit.target) for key, unit in german.data.items()} == {
        "k1": ("Open", "Öffnen!"), "k2": ("Close", "Schließen")}  # a single target: the later wins too
    assert "Unit id k1 repeats with another translation; the later translation is kept" in caplog.text
    german.extensions["changed"] = "yes"
    assert "changed" not in per_target["fr"].extensions


def _unexpected(entry, keyword):
    return "%s() got an unexpected keyword argument '%s'" % (entry, keyword)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda path: im.import_csv(path, target_columns=["de"]), None),
        (lambda path: im.import_csv(path, tag_syntax="html"), None),
        (lambda path: im.stream_csv(path, progress=False), _unexpected("stream_csv", "progress")),
        (lambda path: im.import_csv(path, sheet_index=0), _unexpected("import_csv", "sheet_index")),
        (lambda path: im.import_csv_targets(path, target_column="de"), _unexpected("import_csv_targets", "target_column")),
        (lambda path: im.import_csv_targets(path, target_locale="de"), _unexpected("import_csv_targets", "target_locale")),
        (lambda path: im.import_xlsx_async(path, bogus=1), _unexpected("import_xlsx_async", "bogus")),
        (lambda path: im.import_csv(pathlib.Path(path)), None),
        (lambda path: im.import_xlsx(path, sheet_index="0"), None),
        # The page and catalogue readers name themselves the same way.
        (lambda path: im.import_html(path, bogus=1), _unexpected("import_html", "bogus")),
        (lambda path: im.stream_idml(path, bogus=1), _unexpected("stream_idml", "bogus")),
        (lambda path: im.import_json_i18n_async(path, bogus=1), _unexpected("import_json_i18n_async", "bogus")),
    ],
)
def test_table_imports_refuse_wrong_options(tmp_path, call, message):
    with pytest.raises(TypeError) as raised:
        call(csv_file(tmp_path))
    if message is not None:
        assert str(raised.value) == message


def test_a_table_with_only_its_header_row(tmp_path):
    path = csv_file(tmp_path, rows=[["id", "en", "de"]])
    assert im.import_csv(path, progress=False).data == {}
    streamed = im.stream_csv(path)
    assert list(streamed.items) == [] and streamed.target_locales == ("de",)
    assert {locale: doc.data for locale, doc in im.import_csv_targets(path, progress=False).items()} == {"de": {}}


# --- PO -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mode, native_mode",
    [("auto", "auto"), ("msgid_as_source", "gettext"), ("msgid_as_id", "target_as_source")],
)
def test_po_modes_reach_the_native_reader_by_their_values(tmp_path, native_readers, mode, native_mode, monkeypatch):
    import varnu._interchange_native as native_library

    modes = []
    opening = native_library.PoReader

    def recording(path, source_locale, target_locale, mode, **options):
        modes.append((source_locale, mode))
        return opening(path, source_locale, target_locale, mode, **options)

    monkeypatch.setattr(native_library, "PoReader", recording)
    path = po_file(tmp_path)
    im.import_po(path, mode=mode)
    list(im.stream_po(path, "en", mode=mode).items)
    drain_async(im.import_po_async(path, mode=mode))
    assert modes == [(None, native_mode), ("en", native_mode), (None, native_mode)]


def test_a_po_mode_that_names_nothing_fails_before_the_file_is_opened(tmp_path):
    missing = str(tmp_path / "missing.po")
    for road in (im.import_po, im.stream_po, im.import_po_async):
        with pytest.raises(ValueError, match="unknown"):
            road(missing, mode="unknown")
    bridge = im.import_po_async(missing)
    with pytest.raises(OSError):
        drain_async(bridge)


def test_po_batch_road_and_native_materialisation_agree_on_a_real_catalogue(tmp_path, capsys):
    path = real_po_file(tmp_path)
    with_bar = im.import_po(path, "en")
    assert "Parsing PO" in capsys.readouterr().err
    native = im.import_po(path, "en", progress=False)
    assert sources(with_bar) == sources(native) and len(native.data) > 10
    assert [u.target for u in with_bar.data.values()] == [u.target for u in native.data.values()]
    assert (with_bar.source_locale, with_bar.target_locale, with_bar.extensions) == (
        native.source_locale, native.target_locale, native.extensions)
    assert with_bar.target_locales == native.target_locales


def test_po_targets_merge_one_file_per_locale(tmp_path):
    source = po_file(tmp_path, entries=(("Hello", ""), ("Bye", "")), name="messages.pot", language="")
    german = po_file(tmp_path, entries=(("Hello", "Hallo"), ("Extra", "Mehr")), name="de.po")
    brazilian = po_file(tmp_path, entries=(("Bye", "Tchau"), ("Extra", "Mais")), name="pt.po", language="pt_BR")
    document = im.import_po_targets(source, {"de": german, "pt_BR": brazilian, "zh-Hant-TW": german},
                                    "en", progress=False)
    units = {unit.source: unit for unit in document.data.values()}
    assert list(units) == ["Hello", "Bye", "Extra"]
    assert units["Hello"].targets["de"].text == "Hallo" and "pt_BR" not in units["Hello"].targets
    assert {locale: t.text for locale, t in units["Extra"].targets.items()} == {
        "de": "Mehr", "pt_BR": "Mais", "zh-Hant-TW": "Mehr"}
    assert document.target_locales == ("de", "pt_BR", "zh-Hant-TW")
    assert document.target_languages == ("de", "pt", "zh")
    assert (document.target_locale, document.target_language) == (None, None)
    empty = im.import_po_targets(source, {}, "en", progress=False)
    assert (empty.target_locales, empty.target_languages, empty.target_locale) == ((), (), None)


# --- native formats, JSON i18n ------------------------------------------------------------------


def test_native_documents_copy_their_extensions(tmp_path):
    path = varnu_json_file(tmp_path)
    streamed = im.stream_varnu_json(path)
    whole = im.import_varnu_json(path, progress=False)
    assert whole.extensions == streamed.extensions == {"input_format": "tmx"}
    assert whole.extensions is not streamed.extensions
    line = im.import_varnu(varnu_file(tmp_path), progress=False)
    assert (line.source_locale, line.target_locale, line.extensions) == ("en", "de", {"input_format": "tmx"})


def test_a_missing_native_file_fails_at_the_first_asynchronous_step(tmp_path):
    missing = str(tmp_path / "missing.varnu")
    for road in (im.import_varnu_async, im.import_varnu_json_async):
        bridge = road(missing)
        with pytest.raises(OSError):
            drain_async(bridge)


def test_json_i18n_header_comes_from_the_reader_after_priming(tmp_path):
    path = json_i18n_file(tmp_path)
    streamed = im.stream_json_i18n(path, "en")
    whole = im.import_json_i18n(path, "en", progress=False)
    assert streamed.source_locale == whole.source_locale == "en"
    assert streamed.extensions == whole.extensions == {"input_format": "json_i18n"}
    assert (whole.export_timestamp, whole.format_version) == ("", "0.1")
    empty = tmp_path / "empty.json"
    empty.write_text("{}")
    assert list(im.stream_json_i18n(str(empty), "en").items) == []
    assert im.import_json_i18n(str(empty), "en", progress=False).data == {}
    with pytest.raises(TypeError):
        im.stream_json_i18n(path, progress=False)


# --- roads whose reader or backend is not part of this build ------------------------------------


def test_office_forwarders_check_their_options_before_looking_the_backend_up():
    with pytest.raises(TypeError, match="^str object expected"):
        im.import_docx(b"data", source_locale=None)
    with pytest.raises(TypeError, match="^bool object expected"):
        im.stream_pptx("deck.pptx", progress="yes")
