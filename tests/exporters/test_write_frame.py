"""The write frame every exporter shares: one run loop over a native writer (finish once, abort
on any way out, a cancellation seen before the next unit or batch) and one helper for the
outputs written one file per target locale, whose messages come from a row per format."""

import asyncio
import json
import shutil
import threading
import types
import zipfile
from pathlib import Path

import pytest

import varnu.exporters
import varnu.exporters.regen
import varnu.parse
from varnu import _native
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.exporters._write import LOCALE_OUTPUTS, NativeWriter, run_passes, run_pull, run_writer
from varnu.io import atomic

OLD = b"the file as it was\n"
EXAMPLES = Path(__file__).parents[2] / "examples"
UNITS = 3


class FakeWriter:
    """A native writer that writes nothing and records the calls of the write protocol, in
    every shape the exporters' engines take: a pair or (id, unit) per call, a batch that asks
    the event before each unit, a header, file elements, ``close`` for ``finish``."""

    def __init__(self, script, log, events):
        self._script = script
        self._log = log
        self._events = events

    def write(self, *args):
        unit_id = args[0][0] if len(args) == 1 else args[0]
        self._log.append(("write", unit_id))
        if unit_id == self._script.get("fail_at"):
            raise RuntimeError("the writer failed")
        if unit_id == self._script.get("cancel_at"):
            # The caller cancels while this unit is being written.
            self._events[-1].set()

    def write_all(self, items):
        for item in items:
            self.write(item)

    def units(self, batch, locale, cancellation):
        for at, item in enumerate(batch):
            if cancellation is not None and cancellation.is_set():
                return at
            self.write(item)
        return len(batch)

    def write_header(self):
        self._log.append(("header",))

    def begin_files(self, *args):
        self._log.append(("begin_files",))

    def end_files(self):
        self._log.append(("end_files",))

    def finish(self):
        self._log.append(("finish",))

    close = finish

    def abort(self):
        self._log.append(("abort",))
        if self._script.get("abort_fails"):
            raise RuntimeError("the abort failed")


# Each exporter: the engine it drives, how the blocking face and the twin are called.
EXPORTERS = {
    "tmx": (_native, "TmxWriter", "export_tmx", {}),
    "xliff": (_native, "XliffWriter", "export_xliff", {}),
    "csv": (_native, "CsvWriter", "export_csv", {}),
    "json_i18n": (_native, "JsonFlatWriter", "export_json_i18n", {"nested": False}),
    "varnu": (_native, "VarnuWriter", "export_varnu", {}),
    "xlsx": (_native, "XlsxWriter", "export_xlsx", {}),
}


@pytest.fixture
def events(monkeypatch):
    """The cancellation events the twins make, so that a fake engine can set one."""
    made = []

    def event():
        made.append(threading.Event())
        return made[-1]

    monkeypatch.setattr(atomic, "threading", types.SimpleNamespace(Event=event))
    return made


def fake_engine(monkeypatch, name, script, events):
    module, attribute, _, _ = EXPORTERS[name]
    log = []
    monkeypatch.setattr(module, attribute, lambda *args, **kwargs: FakeWriter(script, log, events))
    return log


def streamed():
    items = (("u%d" % n, Data("Item %d" % n, "Ziel %d" % n)) for n in range(UNITS))
    return StreamingStructure(source_locale="en", target_locale="de", items=items)


def export(name, target, twin=False):
    _, _, face, options = EXPORTERS[name]
    if twin:
        asyncio.run(getattr(varnu.exporters, face + "_async")(streamed(), str(target), **options))
    else:
        getattr(varnu.exporters, face)(streamed(), str(target), **options)


def ends(log):
    return [call[0] for call in log if call[0] in ("finish", "abort")]


def written(log):
    return [call[1] for call in log if call[0] == "write"]


@pytest.mark.parametrize("name", sorted(EXPORTERS))
def test_a_whole_write_finishes_once_and_never_aborts(tmp_path, monkeypatch, events, name):
    log = fake_engine(monkeypatch, name, {}, events)
    export(name, tmp_path / "out")
    assert written(log) == ["u0", "u1", "u2"]
    assert ends(log) == ["finish"]


@pytest.mark.parametrize("name", sorted(EXPORTERS))
def test_a_failing_unit_aborts_and_its_error_outlives_a_failing_abort(tmp_path, monkeypatch, events, name):
    log = fake_engine(monkeypatch, name, {"fail_at": "u1", "abort_fails": True}, events)
    target = tmp_path / "out"
    target.write_bytes(OLD)
    with pytest.raises(RuntimeError, match="^the writer failed$"):
        export(name, target)
    assert written(log) == ["u0", "u1"]
    assert ends(log) == ["abort"]
    assert target.read_bytes() == OLD


@pytest.mark.parametrize("cancel_at, units_written", [("u0", ["u0"]), ("u1", ["u0", "u1"]), ("u2", ["u0", "u1", "u2"])])
@pytest.mark.parametrize("name", sorted(EXPORTERS))
def test_a_cancellation_is_seen_before_the_next_unit_and_before_the_finish(
    tmp_path, monkeypatch, events, name, cancel_at, units_written
):
    log = fake_engine(monkeypatch, name, {"cancel_at": cancel_at}, events)
    target = tmp_path / "out"
    target.write_bytes(OLD)
    try:
        export(name, target, twin=True)
    except atomic.AsyncExportCancelled:
        # Some bodies hand the event's error on, the others end quietly: the twin's task was
        # never cancelled here, only its event set, as a cancellation does first.
        pass
    assert written(log) == units_written
    # A cancellation during the last unit is still one: the output is dropped unfinished.
    assert ends(log) == ["abort"]
    assert target.read_bytes() == OLD
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def test_the_header_and_the_file_elements_are_written_under_the_same_abort(tmp_path, monkeypatch, events):
    for name, opening in (("csv", "header"), ("xliff", "begin_files")):
        log = fake_engine(monkeypatch, name, {"fail_at": "u0"}, events)
        with pytest.raises(RuntimeError, match="^the writer failed$"):
            export(name, tmp_path / ("out." + name))
        assert [call[0] for call in log] == [opening, "write", "abort"]


class Batches:
    """A batch engine that asks the event before each unit, as the native ones do."""

    def __init__(self, event, set_at=None):
        self.batches = []
        self.calls = []
        self._event = event
        self._set_at = set_at

    def write_batch(self, batch):
        self.batches.append([unit_id for unit_id, _ in batch])
        for at, (unit_id, _) in enumerate(batch):
            if self._event.is_set():
                return at
            if unit_id == self._set_at:
                self._event.set()
        return len(batch)

    def finish(self):
        self.calls.append("finish")

    def abort(self):
        self.calls.append("abort")


@pytest.mark.parametrize(
    "set_at, batches, calls",
    [
        (None, [["a", "b"], ["c", "d"], ["e"]], ["finish"]),
        # Set in the middle of a batch: the engine stops at the next unit.
        ("a", [["a", "b"]], ["abort"]),
        # Set at the end of a batch: the next batch is never handed over.
        ("b", [["a", "b"]], ["abort"]),
        # Set at the last unit: the output is not finished.
        ("e", [["a", "b"], ["c", "d"], ["e"]], ["abort"]),
    ],
)
def test_the_batch_road_checks_before_each_batch(set_at, batches, calls):
    event = threading.Event()
    engine = Batches(event, set_at)
    items = iter([(name, Data(name)) for name in "abcde"])
    writer = NativeWriter(write_batch=engine.write_batch, finish=engine.finish, abort=engine.abort)
    if calls == ["abort"]:
        with pytest.raises(atomic.AsyncExportCancelled):
            run_writer(writer, items, event, 2)
    else:
        run_writer(writer, items, event, 2)
    assert engine.batches == batches
    assert engine.calls == calls


def test_the_blocking_road_hands_every_unit_to_a_writer_that_walks_them_itself():
    seen = []
    writer = NativeWriter(
        write=lambda item: pytest.fail("a unit went through Python"),
        write_all=lambda items: seen.extend(items),
        finish=lambda: seen.append("finish"),
        abort=lambda: pytest.fail("aborted"),
    )
    run_writer(writer, iter([("a", Data("a"))]), None)
    assert seen == [("a", Data("a")), "finish"]


# Engines that ask for the units themselves as they walk their original


class Puller:
    """An engine that asks for ``asks`` units, then writes the rest of its original; records the
    units it got and the ends of the run."""

    def __init__(self, asks, event, set_at=None, abort_fails=False):
        self.got = []
        self.ends = []
        self._asks = asks
        self._event = event
        self._set_at = set_at
        self._abort_fails = abort_fails

    def pull(self, next_unit):
        for _ in range(self._asks):
            try:
                unit_id, _unit = next_unit()
            except StopIteration:
                return
            self.got.append(unit_id)
            if unit_id == self._set_at:
                self._event.set()

    def finish(self):
        self.ends.append("finish")

    def abort(self):
        self.ends.append("abort")
        if self._abort_fails:
            raise RuntimeError("the abort failed")


class Pairs:
    def __init__(self, names, fail_at=None):
        self._names = iter(names)
        self._fail_at = fail_at
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        name = next(self._names)
        if name == self._fail_at:
            raise RuntimeError("the unit failed")
        return name, Data(name)

    def close(self):
        self.closed += 1


@pytest.mark.parametrize(
    "asks, set_at, fail_at, abort_fails, got, ends, outcome",
    [
        (5, None, None, False, ["a", "b", "c"], ["finish"], None),
        # The engine asks for fewer units than there are: the rest are closed unread.
        (1, None, None, False, ["a"], ["finish"], None),
        # Set before the first unit is asked for.
        (5, "", None, False, [], ["abort"], atomic.AsyncExportCancelled),
        # Set while a unit is handed: the next is never handed.
        (5, "a", None, False, ["a"], ["abort"], atomic.AsyncExportCancelled),
        # Set at the last unit: the run is still cancelled, asked once after the pass.
        (5, "c", None, False, ["a", "b", "c"], ["abort"], atomic.AsyncExportCancelled),
        (5, None, "b", False, ["a"], ["abort"], RuntimeError),
        # A failing abort leaves the unit's error as it was.
        (5, None, "b", True, ["a"], ["abort"], RuntimeError),
    ],
)
def test_the_pull_road_hands_each_unit_after_asking_the_event(asks, set_at, fail_at, abort_fails, got, ends, outcome):
    event = threading.Event()
    if set_at == "":
        event.set()
    engine = Puller(asks, event, set_at, abort_fails)
    items = Pairs("abc", fail_at)
    if outcome is None:
        run_pull(engine, items, event)
    else:
        with pytest.raises(outcome) as raised:
            run_pull(engine, items, event)
        if outcome is RuntimeError:
            assert str(raised.value) == "the unit failed"
    assert engine.got == got
    assert engine.ends == ends
    assert items.closed == 1


# Engines that walk their own units, a pass of many at a time

@pytest.mark.parametrize(
    "passes, set_at, fail_at, ran, outcome",
    [
        (3, None, None, 3, None),
        # The event is asked before the first pass, not after it.
        (3, 0, None, 0, atomic.AsyncExportCancelled),
        # Set during a pass: the next pass is never made.
        (3, 1, None, 1, atomic.AsyncExportCancelled),
        # Set during the last pass: still a cancellation, asked once after the last.
        (3, 3, None, 3, atomic.AsyncExportCancelled),
        (3, None, 2, 2, RuntimeError),
    ],
)
def test_the_pass_road_asks_the_event_before_each_pass_and_after_the_last(passes, set_at, fail_at, ran, outcome):
    event = threading.Event()
    made = []

    def step():
        made.append(len(made) + 1)
        if len(made) == fail_at:
            raise RuntimeError("the pass failed")
        if len(made) == set_at:
            event.set()
        return len(made) == passes

    if set_at == 0:
        event.set()
    if outcome is None:
        run_passes(step, event)
    else:
        with pytest.raises(outcome):
            run_passes(step, event)
    assert len(made) == ran


class SettingSpool:
    """A native spool that sets the twin's event as its output is opened and records the passes
    made over the output after that."""

    def __init__(self, real, log, events):
        self._real = real
        self._log = log
        self._events = events

    def __getattr__(self, name):
        return getattr(self._real, name)

    def start_output(self, *args):
        self._real.start_output(*args)
        self._events[-1].set()

    def write_entries(self, limit):
        self._log.append("entries")
        return self._real.write_entries(limit)

    def write(self, limit):
        self._log.append("page")
        return self._real.write(limit)


def html_page(tmp_path):
    source = tmp_path / "page.html"
    source.write_bytes(b"<p>One</p>")
    return {"source_html": str(source)}


# Each engine whose output passes pull the units from its own spool.
SPOOLS = {
    "po": ("PoExportSpool", "export_po_async", "out.po", lambda tmp_path: {}),
    "html": ("HtmlExportSpool", "export_html_async", "out.html", html_page),
}


@pytest.mark.parametrize("name", sorted(SPOOLS))
def test_a_cancellation_as_the_output_opens_is_seen_before_the_first_pass(tmp_path, monkeypatch, events, name):
    attribute, face, output, options = SPOOLS[name]
    real = getattr(_native, attribute)
    log = []
    monkeypatch.setattr(_native, attribute, lambda *args: SettingSpool(real(*args), log, events))
    document = BaseStructure(source_locale="en", target_locale="de", data={"html:p:0": Data("One", "Eins")})
    target = tmp_path / output
    target.write_bytes(OLD)
    try:
        asyncio.run(getattr(varnu.exporters, face)(document, str(target), **options(tmp_path)))
    except atomic.AsyncExportCancelled:
        pass
    assert log == []
    assert target.read_bytes() == OLD


# Outputs of one file per target locale

PER_LOCALE = {
    "po": lambda document, path: varnu.exporters.export_po(document, path),
    "html": lambda document, path: varnu.exporters.export_html(document, path),
    "json_i18n": lambda document, path: varnu.exporters.export_json_i18n(document, path),
}


def per_locale_document(header_locales, unit_locales=()):
    targets = {locale: TargetData(text="t") for locale in unit_locales}
    data = {
        "a": Data(source="Apple", targets={"de": TargetData(text="Apfel")}),
        "b": Data(source="Pear", targets=targets),
    }
    return BaseStructure(source_locale="en", target_locale=None, target_locales=header_locales, data=data)


def many(count):
    return tuple("l%d" % n for n in range(count))


# Each case: the document's locales, the locales only its units name, the output's name, the
# field of the row whose message the caller sees (and what fills it in).
FAILURES = {
    "collision": (("de", "DE"), (), "out", lambda row: row.collision),
    "unsafe": (("de", "a/b"), (), "out", lambda row: row.unsafe % ("a/b",)),
    "a file path": (("de", "fr"), (), "out.x", lambda row: row.single_path),
    "too many": (many(257), (), "out", lambda row: row.too_many % 256),
}
# Found by the split, from the locales only the units' targets name (the split's own limit).
SPLIT_FAILURES = {
    "too many in the units": (("de",), many(256), "out", lambda row: row.too_many % 256),
    "collision in the units": (("de",), ("DE",), "out", lambda row: row.collision),
}


@pytest.mark.parametrize("case", sorted(FAILURES) + sorted(SPLIT_FAILURES))
@pytest.mark.parametrize("name", sorted(PER_LOCALE))
def test_each_format_reports_the_message_of_its_row(tmp_path, name, case):
    if case in SPLIT_FAILURES and name == "json_i18n":
        pytest.skip("JSON i18n writes the locales its document names, with no split")
    header, unit_locales, output, message = {**FAILURES, **SPLIT_FAILURES}[case]
    path = tmp_path / output
    with pytest.raises(ValueError) as raised:
        PER_LOCALE[name](per_locale_document(header, unit_locales), path)
    assert str(raised.value) == message(LOCALE_OUTPUTS[name])
    assert not path.exists() or list(path.iterdir()) == []


@pytest.mark.parametrize("name", ["po", "html"])
def test_a_unit_error_worded_like_the_split_limit_is_not_taken_for_it(tmp_path, name):
    text = "target split supports at most 256 locales"

    def items():
        yield "a", Data(source="Apple", targets={"de": TargetData(text="Apfel")})
        raise ValueError(text)

    document = StreamingStructure(source_locale="en", target_locale=None, target_locales=("de", "fr"), items=items())
    with pytest.raises(ValueError) as raised:
        PER_LOCALE[name](document, tmp_path / "out")
    assert str(raised.value) == text


def test_every_locale_gets_its_file_named_by_its_row(tmp_path):
    for name, files in (("po", ["de.po", "fr.po"]), ("html", ["index.de.html", "index.fr.html"]),
                        ("json_i18n", ["de.json", "fr.json"])):
        out = tmp_path / name
        PER_LOCALE[name](per_locale_document(("de", "fr")), out)
        assert sorted(p.name for p in out.iterdir()) == files


@pytest.mark.parametrize("key", [None, 1])
def test_the_loop_over_mapped_documents_still_refuses_an_entry_that_is_not_one(tmp_path, key):
    document = BaseStructure(source_locale="en", target_locale="de", data={"a": Data("A", "Ä")})
    with pytest.raises(TypeError, match=r"^tuple\[str, varnu.data.structure.BaseStructure\] object expected"):
        varnu.exporters.export_xliff_targets({"de": document, key: document}, tmp_path / "out.xlf")
    assert list(tmp_path.iterdir()) == []


# Regenerations: each row's original of three records, written here and read by the row's own
# reader; the regeneration gets the units of that read as a streaming document whose units are
# handed out (and closed) by `Handed`. The engines that walk the original and ask for the units
# as they go pull them one by one; the others take them all before they write.

TEXTS = ("One", "Two", "Three")


def _tmx(path):
    tus = "".join(f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>{text}</seg></tuv><tuv xml:lang="de"><seg>x</seg></tuv></tu>'
                  for n, text in enumerate(TEXTS))
    path.write_text(f'<tmx version="1.4"><header srclang="en"/><body>{tus}</body></tmx>')
    return varnu.parse.tmx(str(path), progress=False, source_language="en", target_language="de")


def _xliff(path):
    units = "".join(f'<trans-unit id="u{n}"><source>{text}</source><target>x</target></trans-unit>'
                    for n, text in enumerate(TEXTS))
    path.write_text('<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="f" '
                    f'source-language="en" target-language="de" datatype="plaintext"><body>{units}</body></file></xliff>')
    return varnu.parse.xliff(str(path), progress=False)


def _po(path):
    entries = "".join(f'msgid "{text}"\nmsgstr ""\n\n' for text in TEXTS)
    path.write_text('msgid ""\nmsgstr ""\n"Language: de\\n"\n\n' + entries)
    return varnu.parse.po(str(path), progress=False)


def _csv(path):
    path.write_text("id,source,target\n" + "".join(f"u{n},{text},x\n" for n, text in enumerate(TEXTS)))
    return varnu.parse.csv(str(path), progress=False)


def _xlsx(path):
    units = {f"u{n}": Data(text, "x") for n, text in enumerate(TEXTS)}
    varnu.exporters.export_xlsx(BaseStructure(source_locale="en", target_locale="de", data=units), str(path))
    return varnu.parse.xlsx(str(path), progress=False)


def _json(path):
    path.write_text(json.dumps({f"u{n}": text for n, text in enumerate(TEXTS)}))
    return varnu.parse.json_i18n(str(path), progress=False)


def _html(path):
    path.write_text("<html><body>" + "".join(f"<p>{text}</p>" for text in TEXTS) + "</body></html>")
    return varnu.parse.html(str(path), progress=False)


IDML_NS = "http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"


def _idml(path):
    paragraphs = "".join(f"<ParagraphStyleRange><CharacterStyleRange><Content>{text}</Content>"
                         "</CharacterStyleRange></ParagraphStyleRange>" for text in TEXTS)
    with zipfile.ZipFile(path, "w") as package:
        package.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.adobe.indesign-idml-package")
        package.writestr("designmap.xml", '<?xml version="1.0"?><Document/>')
        package.writestr("Stories/Story_u1.xml", f'<?xml version="1.0"?><idPkg:Story xmlns:idPkg="{IDML_NS}" '
                         f'DOMVersion="8.0"><Story Self="u1">{paragraphs}</Story></idPkg:Story>')
    return varnu.parse.idml(str(path), progress=False)


def _office(path):
    shutil.copy(EXAMPLES / ("sample" + path.suffix), path)
    return getattr(varnu.parse, path.suffix[1:])(str(path), progress=False)


# name: (suffix, the original's writer and reader, whether the engine pulls the units).
REGENERATIONS = {
    "tmx": (".tmx", _tmx, True),
    "xliff": (".xlf", _xliff, True),
    "po": (".po", _po, True),
    "csv": (".csv", _csv, True),
    "xlsx": (".xlsx", _xlsx, True),
    "json_i18n": (".json", _json, False),
    "json": (".json", _json, False),
    "html": (".html", _html, False),
    "idml": (".idml", _idml, False),
    "docx": (".docx", _office, False),
    "pptx": (".pptx", _office, False),
}


class Handed:
    """The units of a read, handed out one by one as a streaming document's, each given a new
    target; ``script`` fails one or sets the twin's event as one is handed."""

    def __init__(self, units, script, events):
        self.ids = [unit_id for unit_id, _ in units]
        self._units = iter(units)
        self._script = script
        self._events = events
        self.handed = []
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        unit_id, unit = next(self._units)
        at = len(self.handed)
        self.handed.append(unit_id)
        if at == self._script.get("fail_at"):
            raise RuntimeError("the unit failed")
        if at == self._script.get("cancel_at"):
            self._events[-1].set()
        unit.target = "neu " + unit.source
        return unit_id, unit

    def close(self):
        self.closed += 1


def regeneration(tmp_path, name, script, events):
    """The row's original, the units handed out, and the output holding what it held."""
    suffix, original_of, _ = REGENERATIONS[name]
    original = tmp_path / ("in" + suffix)
    units = Handed(list(original_of(original).data.items()), script, events)
    target = tmp_path / ("out" + suffix)
    target.write_bytes(OLD)
    return original, units, target


def regenerate(name, original, units, target, twin=False):
    document = StreamingStructure(source_locale="en", target_locale="de", items=units)
    entry = "regen_" + ("json_i18n" if name == "json" else name)
    if twin:
        asyncio.run(getattr(varnu.exporters.regen, entry + "_async")(document, original, target))
    else:
        getattr(varnu.exporters.regen, entry)(document, original, target)


def untouched(tmp_path, original, target):
    assert target.read_bytes() == OLD
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted((original.name, target.name))


@pytest.mark.parametrize("name", sorted(REGENERATIONS))
def test_a_whole_regeneration_takes_every_unit_and_closes_them(tmp_path, events, name):
    original, units, target = regeneration(tmp_path, name, {}, events)
    regenerate(name, original, units, target)
    assert units.handed == units.ids
    assert units.closed
    assert target.read_bytes() != OLD


def _the_abort_failed(*_args):
    raise RuntimeError("the abort failed")


def _failing_removal(monkeypatch):
    monkeypatch.setattr(atomic, "_remove_temporary", _the_abort_failed)


class RecordingSpool:
    """The native translation spool of an in-process Office export, its loading calls recorded;
    its rollback fails where asked, and it sets the twin's event as it takes the unit
    ``set_with``. Never handed to the package rewrite."""

    def __init__(self, real, log, rollback_fails, set_with, events):
        self._real = real
        self._log = log
        self._rollback_fails = rollback_fails
        self._set_with = set_with
        self._events = events

    def __getattr__(self, name):
        return getattr(self._real, name)

    def add_many(self, pairs):
        ids = [unit_id for unit_id, _ in pairs]
        self._log.append(("add", ids))
        self._real.add_many(pairs)
        if self._set_with in ids:
            # The caller cancels while the spool takes this batch.
            self._events[-1].set()

    def finish(self):
        self._log.append(("finish",))
        self._real.finish()

    def rollback(self):
        self._log.append(("rollback",))
        self._real.rollback()
        if self._rollback_fails:
            _the_abort_failed()


def recording_spool(monkeypatch, rollback_fails=False, set_with=None, events=None):
    real = _native.OfficeTranslationSpool
    log = []
    monkeypatch.setattr(_native, "OfficeTranslationSpool",
                        lambda *args: RecordingSpool(real(*args), log, rollback_fails, set_with, events))
    return log


# The rows whose output is not the atomic output's: how their abort is made to fail.
FAILING_ABORTS = {
    "docx": lambda monkeypatch: recording_spool(monkeypatch, rollback_fails=True),
    "pptx": lambda monkeypatch: recording_spool(monkeypatch, rollback_fails=True),
}


@pytest.mark.parametrize("abort_fails", [False, True])
@pytest.mark.parametrize("name", sorted(REGENERATIONS))
def test_a_failing_unit_drops_the_output_and_its_error_outlives_a_failing_abort(
    tmp_path, monkeypatch, events, name, abort_fails
):
    original, units, target = regeneration(tmp_path, name, {"fail_at": 1}, events)
    if abort_fails:
        FAILING_ABORTS.get(name, _failing_removal)(monkeypatch)
    with pytest.raises(RuntimeError, match="^the unit failed$"):
        regenerate(name, original, units, target)
    assert units.closed
    if abort_fails:
        assert target.read_bytes() == OLD
    else:
        untouched(tmp_path, original, target)


@pytest.fixture
def set_events(monkeypatch):
    """The twins' events, each set as it is made: a cancellation before the first unit."""
    made = []

    def event():
        made.append(threading.Event())
        made[-1].set()
        return made[-1]

    monkeypatch.setattr(atomic, "threading", types.SimpleNamespace(Event=event))
    return made


# Where the event is set (None: before the run), and how many units an engine that pulls them
# has been handed by then.
@pytest.mark.parametrize("cancel_at, pulled", [(None, 0), (0, 1), (1, 2), (2, 3)])
@pytest.mark.parametrize("name", sorted(REGENERATIONS))
def test_a_cancelled_regeneration_stops_before_the_next_unit_and_drops_the_output(
    tmp_path, request, name, cancel_at, pulled
):
    events = request.getfixturevalue("set_events" if cancel_at is None else "events")
    original, units, target = regeneration(tmp_path, name, {"cancel_at": cancel_at}, events)
    with pytest.raises(atomic.AsyncExportCancelled):
        regenerate(name, original, units, target, twin=True)
    if REGENERATIONS[name][2]:
        assert len(units.handed) == pulled
    assert units.closed
    untouched(tmp_path, original, target)


# The Office regenerations load the translations into their spool a batch at a time (one unit here).
# Where the event is set: before the run, as a unit of a batch is drawn (its index), or while the
# spool takes the batch holding the last unit; then how many units were handed and taken.
@pytest.mark.parametrize(
    "set_at, handed, taken",
    [
        ("before", 0, 0),
        # While the first batch is drawn: it never reaches the spool.
        (0, 1, 0),
        # While the second batch is drawn: the first was taken, the second is not.
        (1, 2, 1),
        # While the last batch is taken: the event asked after the last keeps the load uncommitted.
        ("last", "all", "all"),
    ],
)
@pytest.mark.parametrize("name", ["docx", "pptx"])
def test_an_office_regeneration_cancelled_between_batches_rolls_its_spool_back(
    tmp_path, request, monkeypatch, name, set_at, handed, taken
):
    from varnu.office import _reinsert

    monkeypatch.setattr(_reinsert, "_SPOOL_BATCH", 1)
    events = request.getfixturevalue("set_events" if set_at == "before" else "events")
    script = {"cancel_at": set_at} if type(set_at) is int else {}
    original, units, target = regeneration(tmp_path, name, script, events)
    assert len(units.ids) > 2
    log = recording_spool(monkeypatch, set_with=units.ids[-1] if set_at == "last" else None, events=events)
    with pytest.raises(atomic.AsyncExportCancelled):
        regenerate(name, original, units, target, twin=True)
    handed = len(units.ids) if handed == "all" else handed
    taken = units.ids[:len(units.ids) if taken == "all" else taken]
    assert units.handed == units.ids[:handed]
    assert log == [("add", [unit_id]) for unit_id in taken] + ([] if set_at == "before" else [("rollback",)])
    assert units.closed
    untouched(tmp_path, original, target)
