"""The reinsertion request and the one-shot worker command, against the stand-in worker."""

import asyncio
import inspect
import json
import time

import pytest

from varnu.data.structure import Data, TargetData
from varnu.office import process as worker
from varnu.office.errors import OfficeProtocolError, OfficeReinsertionError, OfficeTimeoutError, OfficeWorkerError
from varnu.office.models import OfficeExportResult, OfficeWarning
from varnu.office.options import OfficeExportOptions, OfficeImportOptions
from varnu.office.protocol import FrameType


def _answer(monkeypatch, tmp_path, *frames):
    answer = tmp_path / "answer.json"
    answer.write_text(json.dumps(list(frames)))
    monkeypatch.setenv("FAKE_WORKER_ANSWER", str(answer))
    log = tmp_path / "received.jsonl"
    if log.exists():
        log.unlink()
    monkeypatch.setenv("FAKE_WORKER_LOG", str(log))
    # A worker ended by a failed request may not have logged what it was sent.
    return lambda: [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def _warning(code):
    return [FrameType.WARNING, {"required": {"code": code, "message": "m"}, "optional": {"part": "word/document.xml"}}]


def _result(**members):
    return [FrameType.RESULT, {"required": members}]


class _Items:
    """Translations that note when they are closed."""

    def __init__(self, pairs):
        self._pairs, self.closed = iter(pairs), False

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._pairs)

    def close(self):
        self.closed = True


def test_a_reinsertion_streams_the_translations_then_reads_the_answer(fake_worker, monkeypatch, tmp_path):
    received = _answer(monkeypatch, tmp_path, _warning("first"), _result(units_written=9),
                       _warning("second"), _result(units_written="12", source_fingerprint="sha256:ab", output_bytes=True))
    translations = {"b": Data(source="Zwei", target="Two"),
                    "a": Data(source="Eins", target="One", targets={"fr": TargetData(text="Un")})}
    result = worker.reinsert_with_worker(tmp_path / "in.docx", tmp_path / "out.docx", "docx", translations, "fr",
                                         OfficeExportOptions())
    assert result == OfficeExportResult(tmp_path / "out.docx", 12, (
        OfficeWarning("first", "m", None, "word/document.xml"), OfficeWarning("second", "m", None, "word/document.xml")),
        "sha256:ab", 1)
    frames = received()
    assert [frame_type for frame_type, _ in frames] == [FrameType.REINSERT_REQUEST, FrameType.TRANSLATION_UNIT,
                                                        FrameType.TRANSLATION_UNIT, FrameType.TRANSLATION_END]
    request = frames[0][1]["required"]
    assert list(request) == ["format", "source_path", "output_path", "target_locale", "options"]
    assert request["output_path"] == str(tmp_path / "out.docx") and len(request["options"]) == 26
    assert [payload["required"] for _, payload in frames[1:3]] == [
        {"unit_id": "b", "source": "Zwei", "target": "Two"}, {"unit_id": "a", "source": "Eins", "target": "Un"}]
    assert frames[3][1] == {"required": {}}
    kept = worker._persistent_worker_pid()
    _answer(monkeypatch, tmp_path, _result())
    assert worker.reinsert_with_worker("i", "o", "pptx", [], None, OfficeExportOptions()).units_written == 0
    assert worker._persistent_worker_pid() == kept


@pytest.mark.parametrize("options, pairs, message", [
    (OfficeExportOptions(max_translation_units=2), [("a", Data(source="x"))] * 3,
     "Office translations exceed max_translation_units (2)"),
    (OfficeExportOptions(max_text_unit_chars=3), [("a", Data(source="x", target="four"))],
     "Office translation exceeds max_text_unit_chars"),
    (OfficeExportOptions(max_translation_bytes=7), [("ab", Data(source="é", target="")), ("c", Data(source="dé"))],
     "Office translations exceed max_translation_bytes (7)"),
])
def test_limits_stop_the_stream_and_discard_the_worker(fake_worker, monkeypatch, tmp_path, options, pairs, message):
    received = _answer(monkeypatch, tmp_path, _result())
    items = _Items(pairs)
    with pytest.raises(OfficeReinsertionError, match="^%s$" % message.replace("(", r"\(").replace(")", r"\)")):
        worker.reinsert_with_worker("i", "o", "docx", items, None, options)
    assert items.closed and worker._PERSISTENT_WORKER is None
    assert FrameType.TRANSLATION_END not in [frame_type for frame_type, _ in received()]


def test_limits_at_their_values_pass(fake_worker, monkeypatch, tmp_path):
    _answer(monkeypatch, tmp_path, _result(units_written=2))
    options = OfficeExportOptions(max_translation_units=2, max_text_unit_chars=4, max_translation_bytes=15)
    pairs = [("ab", Data(source="é", target="")), ("c", Data(source="d", target="éééé"))]  # 4 + 10 bytes
    assert worker.reinsert_with_worker("i", "o", "docx", pairs, "", options).units_written == 2


@pytest.mark.parametrize("name", ["max_text_unit_chars", "max_translation_units", "max_translation_bytes"])
def test_limits_below_one_are_refused_before_anything_is_sent(name, monkeypatch):
    items = _Items([])
    monkeypatch.setattr(worker, "_worker_request", None)
    with pytest.raises(OfficeReinsertionError, match="^%s must be at least 1$" % name):
        worker.reinsert_with_worker("i", "o", "docx", items, None, OfficeExportOptions(**{name: 0}))
    assert items.closed


@pytest.mark.parametrize("frames, error, message", [
    ([], OfficeProtocolError, "Office worker completed reinsertion without a result frame"),
    ([[FrameType.PROGRESS, {}]], OfficeProtocolError, "Unexpected Office worker frame: 19"),
    ([[FrameType.ERROR, {"required": {"message": "part too large"}}]], OfficeWorkerError, "part too large"),
    ([_result(units_written="many")], ValueError, "many"),
    ([[FrameType.RESULT, {}]], OfficeProtocolError, "Office worker frame is missing required object"),
])
def test_answers_that_fail_the_reinsertion(fake_worker, monkeypatch, tmp_path, frames, error, message):
    _answer(monkeypatch, tmp_path, *frames)
    items = _Items([("a", Data(source="x"))])
    with pytest.raises(error, match=message):
        worker.reinsert_with_worker("i", "o", "docx", items, None, OfficeExportOptions())
    assert items.closed and worker._PERSISTENT_WORKER is None


def test_reinsertion_arguments(fake_worker, monkeypatch, tmp_path):
    _answer(monkeypatch, tmp_path, _result())
    for arguments in (("i", "o", 1, [], None, OfficeExportOptions()), ("i", "o", "docx", [], 1, OfficeExportOptions()),
                      ("i", "o", "docx", [], None, OfficeImportOptions())):
        with pytest.raises(TypeError):
            worker.reinsert_with_worker(*arguments)
    with pytest.raises(TypeError):
        worker.reinsert_with_worker("i", "o", "docx", [["a", Data(source="x")]], None, OfficeExportOptions())
    assert (worker._int_value(12.5), worker._int_value(None), worker._int_value(" -3 ")) == (0, 0, -3)


def _run(*args, timeout=10):
    return asyncio.run(worker.run_worker_command(tuple(args), timeout))


def test_a_one_shot_run_reports_its_standard_error_and_status(fake_worker):
    assert inspect.iscoroutinefunction(worker.run_worker_command)
    assert _run("--stdout", "100000") == worker.WorkerDiagnostics("", 0)
    with pytest.raises(OfficeWorkerError) as caught:
        _run("--stderr", "bad input\\n", "--exit", "3")
    assert str(caught.value) == "Office worker exited with status 3: bad input\n"
    with pytest.raises(OfficeWorkerError, match="^Office worker exited with status 4: $"):
        _run("--exit", "4")
    with pytest.raises(OfficeWorkerError) as caught:
        _run("--big-stderr", "100000", "--exit", "1")
    expected = "".join(str(index % 10) for index in range(100000))[-65536:]
    assert str(caught.value) == "Office worker exited with status 1: " + expected
    with pytest.raises(TypeError):
        worker.run_worker_command(["--exit"], 1)
    with pytest.raises(TypeError):
        worker.run_worker_command((), "soon")
    assert worker._PERSISTENT_WORKER is None


@pytest.mark.parametrize("arguments, least, most", [(("--sleep", "30"), 0.3, 1.5),
                                                    (("--ignore-term", "--sleep", "30"), 2.2, 4.0)])
def test_a_one_shot_run_past_its_time_is_ended(fake_worker, arguments, least, most):
    started = time.monotonic()
    with pytest.raises(OfficeTimeoutError, match="^Office worker timed out$"):
        _run(*arguments, timeout=0.3)
    assert least <= time.monotonic() - started < most
