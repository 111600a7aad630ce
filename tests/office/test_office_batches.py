"""Units travel several to a frame: UNIT_BATCH from the worker, TRANSLATION_BATCH to a worker
whose READY offers it, every batch within the request's frame limit and its unit limits."""

import itertools
import json
import pathlib
import struct
import subprocess
import sys
import threading
import uuid

import pytest

from varnu.data.structure import Data
from varnu.io.atomic import AsyncExportCancelled
from varnu.office import process as worker
from varnu.office.errors import OfficeProtocolError, OfficeReinsertionError
from varnu.office.options import OfficeExportOptions, OfficeImportOptions
from varnu.office.protocol import FrameType, ProtocolFrame, data_to_unit_payload, decode_frame, encode_frame

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from make_office_samples import docx_package  # noqa: E402

REQUEST = uuid.UUID(int=0x51)
OFFERED = json.dumps({"required": {}, "optional": {"translation_batches": True}})


def _options_payload(**options):
    return worker._options_payload(OfficeExportOptions(**options))


def _run(real_worker, *frames):
    stream = encode_frame(worker._hello_frame(REQUEST)) + b"".join(
        encode_frame(ProtocolFrame(frame_type, REQUEST, payload), 1 << 30) for frame_type, payload in frames)
    done = subprocess.run([str(real_worker)], input=stream, capture_output=True, timeout=60)
    answer, rest = [], done.stdout
    while len(rest) >= 32:
        length = struct.unpack(">I", rest[28:32])[0]
        answer.append((length, decode_frame(rest[:32 + length], 1 << 30)))
        rest = rest[32 + length:]
    return answer


def _extraction(path, **options):
    return (FrameType.EXTRACT_REQUEST, {"required": {
        "format": "docx", "source_path": str(path), "source_locale": "en", "target_locale": None,
        "options": worker._options_payload(OfficeImportOptions(**options))}})


def _units(frames):
    """(frame type, the unit payloads it carries) of each unit-bearing frame."""
    out = []
    for _, frame in frames:
        if frame.frame_type == FrameType.UNIT_BATCH:
            out.append((frame.frame_type, frame.payload["required"]["units"]))
        elif frame.frame_type == FrameType.UNIT:
            out.append((frame.frame_type, [frame.payload]))
    return out


@pytest.fixture
def report(tmp_path):
    path = tmp_path / "report.docx"
    path.write_bytes(docx_package(1200))
    return path


# --- the real worker, spoken to raw ---------------------------------------------------------------

def test_the_worker_offers_translation_batches_in_ready(real_worker):
    (_, ready), = _run(real_worker)
    assert ready.frame_type == FrameType.READY
    assert ready.payload["optional"] == {"translation_batches": True}
    assert worker._offers(ready.payload, "translation_batches")


@pytest.mark.parametrize("max_frame_bytes", [16777216, 4096])
def test_extracted_units_come_several_to_a_frame_within_the_limit(real_worker, report, max_frame_bytes):
    answer = _run(real_worker, _extraction(report, max_frame_bytes=max_frame_bytes))
    carried = _units(answer)
    assert {frame_type for frame_type, _ in carried} == {FrameType.UNIT_BATCH}
    assert all(1 < len(units) <= 512 for _, units in carried[:-1])
    assert all(length <= max_frame_bytes for length, _ in answer)
    units = [unit for _, batch in carried for unit in batch]
    assert len(units) == 1200 and len({unit["required"]["unit_id"] for unit in units}) == 1200
    assert answer[-1][1].frame_type == FrameType.DONE
    if max_frame_bytes == 4096:
        assert len(carried) > 1200 * 300 // 4096


def test_a_unit_that_fits_no_batch_goes_alone_and_one_over_the_limit_is_refused(real_worker, tmp_path):
    path = tmp_path / "one.docx"
    path.write_bytes(docx_package(texts=["A paragraph of its own"]))
    (units,), = [batch for _, batch in _units(_run(real_worker, _extraction(path)))]
    size = len(json.dumps(units, separators=(",", ":"), ensure_ascii=False).encode())
    # Room for the unit's payload but not for the batch around it: a UNIT frame.
    alone = _run(real_worker, _extraction(path, max_frame_bytes=size + 10))
    assert _units(alone) == [(FrameType.UNIT, [units])]
    refused = _run(real_worker, _extraction(path, max_frame_bytes=size - 1))
    assert [frame.payload["required"]["message"] for _, frame in refused if frame.frame_type == FrameType.ERROR] \
        == ["Office worker frame exceeds max_frame_bytes"]


def _reinsertion(tmp_path, source, *frames, **options):
    return [(FrameType.REINSERT_REQUEST, {"required": {
        "format": "docx", "source_path": str(source), "output_path": str(tmp_path / "out.docx"),
        "target_locale": None, "options": _options_payload(**options)}}), *frames,
        (FrameType.TRANSLATION_END, {"required": {}})]


def _batch(*payloads):
    return FrameType.TRANSLATION_BATCH, {"required": {"units": list(payloads)}}


def _translation(unit_id, target, source="x"):
    return {"required": {"unit_id": unit_id, "source": source, "target": target}}


@pytest.mark.parametrize("frames, result", [
    ([_batch(_translation("docx:body:p/0", "Eins"), _translation("docx:body:p/1", "Zwei"))], 2),
    # The full JSON reading where the payload is not of the compact form.
    ([(FrameType.TRANSLATION_BATCH, {"optional": {}, "required": {"units": [
        {"required": {"unit_id": "docx:body:p/0", "source": "x", "target": "Eins", "n": 1}}]}})], 1),
    ([_batch(_translation("docx:body:p/0", "Eins")),
      (FrameType.TRANSLATION_UNIT, _translation("docx:body:p/1", "Zwei"))], 2),
    ([_batch()], 0),
])
def test_translation_batches_reach_the_package(real_worker, tmp_path, frames, result):
    source = tmp_path / "in.docx"
    source.write_bytes(docx_package(texts=["One", "Two"]))
    answer = _run(real_worker, *_reinsertion(tmp_path, source, *frames))
    (_, done), = [(length, frame) for length, frame in answer if frame.frame_type == FrameType.RESULT]
    assert done.payload["required"]["units_written"] == result
    assert answer[-1][1].frame_type == FrameType.DONE


@pytest.mark.parametrize("frame, message", [
    ((FrameType.TRANSLATION_BATCH, {"required": {"units": {}}}),
     "Office worker request field is missing or not a list: units"),
    ((FrameType.TRANSLATION_BATCH, {"required": {}}), "Office worker request field is missing or not a list: units"),
    ((FrameType.TRANSLATION_BATCH, {"required": {"units": [1]}}), "Office worker frame is missing required object"),
    (_batch({"required": {"unit_id": "docx:body:p/0", "source": "x"}}),
     "Office worker request field is missing or not a string: target"),
])
def test_a_malformed_translation_batch_fails_the_request(real_worker, tmp_path, frame, message):
    source = tmp_path / "in.docx"
    source.write_bytes(docx_package(texts=["One"]))
    answer = _run(real_worker, *_reinsertion(tmp_path, source, frame))
    assert [f.payload["required"]["message"] for _, f in answer if f.frame_type == FrameType.ERROR] == [message]
    assert not (tmp_path / "out.docx").exists()


def test_translation_batches_hold_the_units_limit(real_worker, tmp_path):
    source = tmp_path / "in.docx"
    source.write_bytes(docx_package(texts=["One", "Two"]))
    answer = _run(real_worker, *_reinsertion(
        tmp_path, source, _batch(_translation("docx:body:p/0", "Eins"), _translation("docx:body:p/1", "Zwei")),
        max_translation_units=1))
    assert [f.frame_type for _, f in answer][-1] == FrameType.ERROR


# --- the client against the stand-in worker -------------------------------------------------------

def _answer(monkeypatch, tmp_path, *frames, offered=True):
    answer = tmp_path / "answer.json"
    answer.write_text(json.dumps(list(frames)))
    monkeypatch.setenv("FAKE_WORKER_ANSWER", str(answer))
    if offered:
        monkeypatch.setenv("FAKE_WORKER_READY", OFFERED)
    log = tmp_path / "received.jsonl"
    monkeypatch.setenv("FAKE_WORKER_LOG", str(log))
    return lambda: [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


RESULT = [FrameType.RESULT, {"required": {"units_written": 1}}]


def _pairs(count, target="Übersetzt"):
    return [("u%d" % n, Data(source="Quelle %d" % n, target=target, extensions={"n": str(n)})) for n in range(count)]


@pytest.mark.parametrize("count, max_frame_bytes", [(3, 16777216), (1200, 16777216), (40, 1200)])
def test_translations_go_several_to_a_frame_within_the_limit(fake_worker, monkeypatch, tmp_path, count,
                                                            max_frame_bytes):
    received = _answer(monkeypatch, tmp_path, RESULT)
    pairs = _pairs(count)
    worker.reinsert_with_worker("i", "o", "docx", pairs, "de", OfficeExportOptions(max_frame_bytes=max_frame_bytes))
    frames = received()
    assert frames[0][0] == FrameType.REINSERT_REQUEST and frames[-1] == [FrameType.TRANSLATION_END, {"required": {}}]
    batches = frames[1:-1]
    assert {frame_type for frame_type, _ in batches} == {FrameType.TRANSLATION_BATCH}
    assert all(len(encode_frame(ProtocolFrame(FrameType.TRANSLATION_BATCH, REQUEST, payload), 1 << 30)) - 32
               <= max_frame_bytes for _, payload in batches)
    assert all(len(payload["required"]["units"]) <= 512 for _, payload in batches)
    assert len(batches) < count
    sent = [unit for _, payload in batches for unit in payload["required"]["units"]]
    assert sent == [data_to_unit_payload(unit_id, data, "de") for unit_id, data in pairs]


def test_without_the_offer_every_translation_has_its_own_frame(fake_worker, monkeypatch, tmp_path):
    received = _answer(monkeypatch, tmp_path, RESULT, offered=False)
    worker.reinsert_with_worker("i", "o", "docx", _pairs(3), None, OfficeExportOptions())
    assert [frame_type for frame_type, _ in received()] == [FrameType.REINSERT_REQUEST] + \
        [FrameType.TRANSLATION_UNIT] * 3 + [FrameType.TRANSLATION_END]


class _Weird(str):
    """A unit id of a str subclass: the host's encoder writes it, not the native pass."""


@pytest.mark.parametrize("pairs", [
    [("a", Data(source="x", target="t", extensions={"n": 1.5, "m": None}))],
    [(_Weird("a"), Data(source="x", target="t"))] + _pairs(2),
    _pairs(600) + [("b", Data(source="y", target=None))],
])
def test_pairs_the_native_pass_leaves_are_sent_as_the_host_encodes_them(fake_worker, monkeypatch, tmp_path, pairs):
    received = _answer(monkeypatch, tmp_path, RESULT)
    worker.reinsert_with_worker("i", "o", "docx", pairs, None, OfficeExportOptions())
    sent = [unit for frame_type, payload in received()[1:-1] for unit in payload["required"]["units"]]
    assert sent == [data_to_unit_payload(unit_id, data) for unit_id, data in pairs]


@pytest.mark.parametrize("offered", [True, False])
@pytest.mark.parametrize("options, pairs, error, message", [
    (OfficeExportOptions(max_translation_units=600), _pairs(601), OfficeReinsertionError,
     "Office translations exceed max_translation_units (600)"),
    (OfficeExportOptions(max_text_unit_chars=4), _pairs(700)[:650] + [("x", Data(source="s", target="fünfe"))],
     OfficeReinsertionError, "Office translation exceeds max_text_unit_chars"),
    (OfficeExportOptions(max_translation_bytes=7), [("ab", Data(source="é", target="")), ("c", Data(source="dé"))],
     OfficeReinsertionError, "Office translations exceed max_translation_bytes (7)"),
    (OfficeExportOptions(max_frame_bytes=200), [("a", Data(source="x" * 300, target="t"))], OfficeProtocolError,
     "Office protocol frame exceeds max_frame_bytes"),
    (OfficeExportOptions(), [("a", Data(source="x"))] + [("b", "not a unit")], TypeError, ""),
])
def test_limits_hold_with_and_without_batches(fake_worker, monkeypatch, tmp_path, offered, options, pairs, error,
                                              message):
    received = _answer(monkeypatch, tmp_path, RESULT, offered=offered)
    with pytest.raises(error, match="^%s" % message.replace("(", r"\(").replace(")", r"\)")):
        worker.reinsert_with_worker("i", "o", "docx", iter(pairs), None, options)
    assert worker._PERSISTENT_WORKER is None
    assert FrameType.TRANSLATION_END not in [frame_type for frame_type, _ in received()]


def test_cancellation_is_seen_between_batches(fake_worker, monkeypatch, tmp_path):
    _answer(monkeypatch, tmp_path, RESULT)
    cancelled = threading.Event()
    drawn = []

    def pairs():
        for number in itertools.count():
            drawn.append(number)
            if number == 700:
                cancelled.set()
            yield "u%d" % number, Data(source="s", target="t")

    items = pairs()
    with pytest.raises(AsyncExportCancelled):
        worker.reinsert_with_worker("i", "o", "docx", items, None, OfficeExportOptions(), cancelled)
    # The batch in hand when the event was set is the last one drawn.
    assert 700 < len(drawn) <= 1024 + 1
    assert worker._PERSISTENT_WORKER is None


class _Drawn:
    """Pairs drawn one by one; the event is set as the ``set_at``-th is drawn."""

    def __init__(self, pairs, event, set_at):
        self._pairs = iter(pairs)
        self._event = event
        self._set_at = set_at
        self.drawn = 0
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        pair = next(self._pairs)
        if self.drawn == self._set_at:
            self._event.set()
        self.drawn += 1
        return pair

    def close(self):
        self.closed += 1


# Where the event is set (None: before the request; else as that pair is drawn), and how many
# pairs a worker without the batch offer had drawn by then (one a frame; a batch takes all three).
@pytest.mark.parametrize("set_at, drawn_one_by_one", [(None, 0), (0, 1), (2, 3)])
@pytest.mark.parametrize("offered", [True, False])
def test_a_cancelled_reinsertion_never_ends_its_translations_and_closes_them(
        fake_worker, monkeypatch, tmp_path, offered, set_at, drawn_one_by_one):
    received = _answer(monkeypatch, tmp_path, RESULT, offered=offered)
    cancelled = threading.Event()
    if set_at is None:
        cancelled.set()
    items = _Drawn(_pairs(3), cancelled, set_at)
    with pytest.raises(AsyncExportCancelled):
        worker.reinsert_with_worker("i", "o", "docx", items, None, OfficeExportOptions(), cancelled)
    assert FrameType.TRANSLATION_END not in [frame_type for frame_type, _ in received()]
    assert items.drawn == (drawn_one_by_one if set_at is None or not offered else 3)
    assert items.closed == 1
    assert worker._PERSISTENT_WORKER is None


def _unit(unit_id, source):
    return {"required": {"unit_id": unit_id, "source": source, "status": "unknown"},
            "optional": {"extensions": {"office.part": "word/document.xml"}}}


@pytest.mark.parametrize("frames, expected", [
    ([[FrameType.UNIT_BATCH, {"required": {"units": [_unit("a", "One"), _unit("b", "Two")]}}],
      [FrameType.UNIT, _unit("c", "Three")]], [("a", "One"), ("b", "Two"), ("c", "Three")]),
    # Not of the compact form: read in full, texts in their text form.
    ([[FrameType.UNIT_BATCH, {"optional": {}, "required": {"units": [
        {"required": {"unit_id": 5, "source": "Five"}}]}}]], [("5", "Five")]),
    ([[FrameType.UNIT_BATCH, {"required": {"units": []}}]], []),
])
def test_unit_batches_give_their_units_in_order(fake_worker, monkeypatch, tmp_path, frames, expected):
    _answer(monkeypatch, tmp_path, *frames)
    options = OfficeImportOptions()
    _, whole = worker.extract_with_worker("in.docx", "docx", "en", None, options)
    assert [(unit_id, data.source) for unit_id, data in whole] == expected
    lazy = list(worker.extract_with_worker_iter("in.docx", "docx", "en", None, options))
    assert [(unit_id, data.source) for unit_id, data in lazy] == expected
    assert all(type(data) is Data for _, data in whole + lazy)


@pytest.mark.parametrize("payload, message", [
    ({"required": {}}, "Office worker unit batch is missing its units"),
    ({"required": {"units": {"a": 1}}}, "Office worker unit batch is missing its units"),
    ({"required": {"units": [_unit("a", "One"), 7]}}, "Office unit payload is missing required fields"),
    ({}, "Office worker frame is missing required object"),
])
def test_a_malformed_unit_batch_fails_the_extraction(fake_worker, monkeypatch, tmp_path, payload, message):
    _answer(monkeypatch, tmp_path, [FrameType.UNIT_BATCH, payload])
    for extract in (worker.extract_with_worker, lambda *args: list(worker.extract_with_worker_iter(*args))):
        with pytest.raises(OfficeProtocolError, match="^%s$" % message):
            extract("in.docx", "docx", "en", None, OfficeImportOptions())
        assert worker._PERSISTENT_WORKER is None


def test_a_unit_batch_over_the_frame_limit_is_refused(fake_worker, monkeypatch, tmp_path):
    _answer(monkeypatch, tmp_path, [FrameType.UNIT_BATCH, {"required": {"units": [_unit("a", "x" * 400)]}}])
    with pytest.raises(OfficeProtocolError, match="^Office protocol frame exceeds max_frame_bytes$"):
        worker.extract_with_worker("in.docx", "docx", "en", None, OfficeImportOptions(max_frame_bytes=300))


@pytest.mark.parametrize("offered", [True, False])
def test_a_documents_pairs_without_a_translation_are_left_out_uncounted(fake_worker, monkeypatch, tmp_path,
                                                                         offered):
    received = _answer(monkeypatch, tmp_path, RESULT, offered=offered)
    pairs = [("u%d" % n, Data(source="s%d" % n, target=None if n % 3 else "t")) for n in range(1500)]
    options = OfficeExportOptions(max_translation_units=500)
    worker.reinsert_with_worker("i", "o", "docx", iter(pairs), None, options, _skip_untranslated=True)
    sent = [unit for frame_type, payload in received()[1:-1]
            for unit in (payload["required"]["units"] if frame_type == FrameType.TRANSLATION_BATCH else [payload])]
    assert [unit["required"]["unit_id"] for unit in sent] == ["u%d" % n for n in range(0, 1500, 3)]
    with pytest.raises(TypeError, match=r"tuple\[str, varnu.data.structure.Data\]"):
        worker.reinsert_with_worker("i", "o", "docx", iter(pairs[:700] + [(_Weird("w"), Data(source="x"))]), None,
                                    options, _skip_untranslated=True)


def _extended(unit_id, **extensions):
    return {"required": {"unit_id": unit_id, "source": "Text " + unit_id, "status": "unknown"},
            "optional": {"extensions": extensions}}


BODY = {"office.part": "word/document.xml", "office.container": "body"}
HEADER = {"office.part": "word/header1.xml", "office.container": "header/1"}


@pytest.mark.parametrize("extensions", [
    [BODY, BODY, BODY],
    [BODY, HEADER, BODY, BODY],
    [BODY, dict(BODY, extra="é"), BODY, {}, BODY],
    [dict(BODY, k="v"), dict(BODY, k="w"), dict(BODY, k="v")],
    [{"k": "a", "j": "b"}, {"j": "b", "k": "a"}],
])
def test_each_unit_of_a_batch_gets_its_own_extensions(extensions):
    from varnu import _interchange_native as native

    payloads = [_extended("u%d" % n, **values) for n, values in enumerate(extensions)]
    batch = b'{"required":{"units":[%s]}}' % b",".join(
        json.dumps(payload, separators=(",", ":")).encode() for payload in payloads)
    for items in (native.office_payload_batch(batch),
                  native.office_payload_units([json.dumps(payload).encode() for payload in payloads])):
        assert [list(data.extensions.items()) for _, data in items] == [list(e.items()) for e in extensions]
        # Units that carry the same extensions still hold maps of their own.
        items[0][1].extensions["changed"] = "yes"
        assert all("changed" not in data.extensions for _, data in items[1:])
