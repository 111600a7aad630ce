"""Worker request payloads and the extraction request, against a stand-in worker."""

import gc
import json

import pytest

from varnu.data.structure import TranslationStatus
from varnu.office import process as worker
from varnu.office.errors import OfficeProtocolError, OfficeWorkerError
from varnu.office.models import OfficeWarning
from varnu.office.options import OfficeExportOptions, OfficeImportOptions
from varnu.office.protocol import FrameType, encode_frame, ProtocolFrame


def test_options_payloads_carry_what_the_worker_applies():
    sent = worker._options_payload(OfficeImportOptions())
    assert len(sent) == 22 and list(sent)[0] == "max_frame_bytes" and list(sent)[-1] == "include_hidden_slides"
    assert not {"timeout_seconds", "validation_mode", "tag_mismatch_policy"} & set(sent)
    assert b'"max_compression_ratio":100.0' in encode_frame(ProtocolFrame(1, worker.uuid.uuid4(), sent))
    export = worker._options_payload(OfficeExportOptions())
    assert list(export)[22:] == ["max_translation_units", "max_translation_bytes", "missing_translation_policy",
                                 "extra_translation_policy"]
    assert (export["missing_translation_policy"], export["extra_translation_policy"]) == ("preserve", "warn")
    assert type(export["missing_translation_policy"]) is str


@pytest.mark.parametrize("payload, message", [
    ({}, "Office worker error"), ({"required": {"message": 5}}, "Office worker error"),
    ({"required": {"message": ""}}, ""), ({"required": []}, "Office worker error"),
    ({"required": {"message": "no such part"}}, "no such part"),
])
def test_error_messages(payload, message):
    assert worker._error_message(payload) == message


@pytest.mark.parametrize("payload, message", [
    ({"required": None}, "Office worker frame is missing required object"),
    ({"required": {"code": 1, "message": "m"}, "optional": []}, "Office worker warning is missing code or message"),
    ({"required": {"code": "c", "message": "m"}, "optional": 5}, "Office worker warning optional value is not an object"),
    ({"required": {"code": "c", "message": "m"}, "optional": {"extensions": []}},
     "Office worker warning extensions value is not an object"),
    ({"required": {"code": "c", "message": "m"}, "optional": {"unit_id": 7, "extensions": {"a": "x", "b": 1}}},
     "Office worker warning extension is not a string pair"),
    ({"required": {"code": "c", "message": "m"}, "optional": {"unit_id": 7}},
     "Office worker optional field is not a string: unit_id"),
    ({"required": {"code": "c", "message": "m"}, "optional": {"unit_id": "u", "part": False}},
     "Office worker optional field is not a string: part"),
])
def test_malformed_warnings(payload, message):
    with pytest.raises(OfficeProtocolError, match="^%s$" % message):
        worker._warning_from_payload(payload)


def test_warnings_read_their_optional_members_only_there():
    assert worker._warning_from_payload({"required": {"code": "c", "message": "", "unit_id": "u"}, "optional": None}) \
        == OfficeWarning("c", "")
    assert worker._warning_from_payload({"required": {"code": "c", "message": "m"}, "optional": {
        "unit_id": "", "part": "ppt/slides/slide1.xml", "extensions": {"b": "2", "a": "1"}}}) == \
        OfficeWarning("c", "m", "", "ppt/slides/slide1.xml", {"b": "2", "a": "1"})


def _answer(monkeypatch, tmp_path, *frames):
    answer = tmp_path / "answer.json"
    answer.write_text(json.dumps(list(frames)))
    monkeypatch.setenv("FAKE_WORKER_ANSWER", str(answer))
    log = tmp_path / "received.jsonl"
    monkeypatch.setenv("FAKE_WORKER_LOG", str(log))
    return log


def _unit(unit_id, source):
    return [FrameType.UNIT, {"required": {"unit_id": unit_id, "source": source, "status": "translated"}}]


def test_a_whole_extraction(fake_worker, monkeypatch, tmp_path):
    log = _answer(monkeypatch, tmp_path, [FrameType.DOCUMENT_START, {"required": {"source_fingerprint": "sha256:1"}}],
                  _unit("docx:body:p/0", "Hello"),
                  [FrameType.WARNING, {"required": {"code": "c", "message": "m"}}],
                  [FrameType.DOCUMENT_START, {"required": {"source_fingerprint": "sha256:2"}}],
                  _unit("docx:body:p/1", "World"))
    fingerprint, units = worker.extract_with_worker(tmp_path / "a.docx", "docx", "en", None, OfficeImportOptions())
    assert fingerprint == "sha256:2"
    assert [(unit_id, unit.source, unit.status) for unit_id, unit in units] == [
        ("docx:body:p/0", "Hello", TranslationStatus.TRANSLATED), ("docx:body:p/1", "World", TranslationStatus.TRANSLATED)]
    (frame_type, payload), = [json.loads(line) for line in log.read_text().splitlines()]
    assert frame_type == FrameType.EXTRACT_REQUEST and list(payload) == ["required"]
    assert list(payload["required"]) == ["format", "source_path", "source_locale", "target_locale", "options"]
    assert payload["required"]["source_path"] == str(tmp_path / "a.docx")
    assert payload["required"]["target_locale"] is None and len(payload["required"]["options"]) == 22
    first = worker._persistent_worker_pid()
    _answer(monkeypatch, tmp_path)
    assert worker.extract_with_worker("a.pptx", "pptx", "", "de", OfficeExportOptions()) == ("", [])
    assert worker._persistent_worker_pid() == first


@pytest.mark.parametrize("frame, error, message", [
    ([FrameType.PROGRESS, {}], OfficeProtocolError, "Unexpected Office worker frame: 19"),
    ([FrameType.RESULT, {}], OfficeProtocolError, "Unexpected Office worker frame: 20"),
    ([FrameType.DONE, {}, True], OfficeProtocolError, "Office worker request ID mismatch"),
    ([FrameType.WARNING, {"required": {"code": 1, "message": "m"}}], OfficeProtocolError,
     "Office worker warning is missing code or message"),
    ([FrameType.ERROR, {"required": {"message": "broken package"}}], OfficeWorkerError, "broken package"),
    ([FrameType.ERROR, {}], OfficeWorkerError, "Office worker error"),
    ([FrameType.DOCUMENT_START, {}], OfficeProtocolError, "Office worker frame is missing required object"),
    ([FrameType.UNIT, {"optional": {}}], OfficeProtocolError, "Office unit payload is missing required fields"),
])
def test_a_failed_extraction_discards_the_worker(fake_worker, monkeypatch, tmp_path, frame, error, message):
    _answer(monkeypatch, tmp_path, _unit("u", "x"), frame)
    with pytest.raises(error, match="^%s$" % message):
        worker.extract_with_worker("a.docx", "docx", "en", None, OfficeImportOptions())
    assert worker._PERSISTENT_WORKER is None


def test_a_lazy_extraction_holds_the_worker_from_its_first_pull(fake_worker, monkeypatch, tmp_path):
    _answer(monkeypatch, tmp_path, [FrameType.DOCUMENT_START, {}], _unit("a", "One"), _unit("b", "Two"))
    items = worker.extract_with_worker_iter("a.docx", "docx", "en", None, OfficeImportOptions())
    assert not worker._WORKER_LOCK.locked() and worker._PERSISTENT_WORKER is None
    assert [unit_id for unit_id, _ in items] == ["a", "b"]
    assert list(items) == [] and not worker._WORKER_LOCK.locked()
    kept = worker._persistent_worker_pid()
    assert kept is not None
    items = worker.extract_with_worker_iter("a.docx", "docx", "en", None, OfficeImportOptions())
    assert next(items)[0] == "a" and worker._WORKER_LOCK.locked()
    items.close()
    assert not worker._WORKER_LOCK.locked() and worker._persistent_worker_pid() is None
    items = worker.extract_with_worker_iter("a.docx", "docx", "en", None, OfficeImportOptions())
    next(items)
    del items
    gc.collect()
    assert not worker._WORKER_LOCK.locked() and worker._PERSISTENT_WORKER is None
    unstarted = worker.extract_with_worker_iter("a.docx", "docx", "en", None, OfficeImportOptions())
    unstarted.close()
    assert worker._PERSISTENT_WORKER is None


def test_extraction_arguments_are_checked_first():
    for arguments in (("a", 1, "en", None, OfficeImportOptions()), ("a", "docx", None, None, OfficeImportOptions()),
                      ("a", "docx", "en", 5, OfficeImportOptions()), ("a", "docx", "en", None, {})):
        with pytest.raises(TypeError):
            worker.extract_with_worker(*arguments)
        with pytest.raises(TypeError):
            worker.extract_with_worker_iter(*arguments)
