"""The real `varnu-office` worker: the same units as the in-process road, its one-shot
arguments, and hostile frame streams fed to the process raw."""

import asyncio
import io
import pathlib
import signal
import struct
import subprocess
import time
import uuid
import zipfile

import pytest

from varnu.importers import import_docx, import_pptx, stream_docx, stream_pptx
from varnu.office import OfficeImportOptions, OfficePackageError, OfficeUnsupportedPackageError
from varnu.office import process as worker
from varnu.office.errors import OfficeWorkerError
from varnu.office.protocol import FrameType, ProtocolFrame, decode_frame, encode_frame

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
REQUEST = uuid.UUID(int=0x43)
HELLO = encode_frame(worker._hello_frame(REQUEST))


def _units(document):
    return [(unit_id, unit.source, unit.extensions) for unit_id, unit in document.data.items()]


def _streamed(structure):
    return [(unit_id, unit.source, unit.extensions, unit.previous_context, unit.next_context)
            for unit_id, unit in structure.items]


def _both_roads(monkeypatch, run):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")
    in_process = run()
    monkeypatch.delenv("VARNU_OFFICE_BACKEND")
    through_worker = run()
    assert worker._persistent_worker_pid() is not None  # the worker road was taken
    return in_process, through_worker


@pytest.mark.parametrize("name, whole, lazy", [
    ("sample.docx", import_docx, stream_docx),
    ("sample.pptx", import_pptx, stream_pptx),
])
def test_both_roads_give_the_same_units(real_worker, monkeypatch, name, whole, lazy):
    path = EXAMPLES / name
    inner, outer = _both_roads(monkeypatch, lambda: whole(path, "en", progress=False))
    assert _units(outer) == _units(inner) and len(_units(inner)) >= 3
    assert outer.extensions["office.source_fingerprint"] == inner.extensions["office.source_fingerprint"]
    assert outer.extensions["office.worker_version"] != "python-fallback"
    inner, outer = _both_roads(monkeypatch, lambda: _streamed(lazy(path, "en")))
    assert outer == inner


def _docx(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                   'content-types"><Override PartName="/word/document.xml" ContentType="application/vnd.openxml'
                   'formats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        for name, content in members.items():
            z.writestr(name, content)
    return out.getvalue()


@pytest.mark.parametrize("data, error", [
    (_docx({"../evil.xml": "x", "word/document.xml": "<a/>"}), OfficePackageError),
    (_docx({"word/document.xml": "<w:document"}), OfficePackageError),
    (b"PK\x05\x06" + b"\0" * 18, OfficePackageError),
    (_docx({"word/vbaProject.bin": "x", "word/document.xml": "<a/>"}), OfficeUnsupportedPackageError),
])
def test_a_refused_package_gives_the_same_message_both_ways(real_worker, monkeypatch, tmp_path, data, error):
    source = tmp_path / "bad.docx"
    source.write_bytes(data)
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")
    with pytest.raises(error) as in_process:
        import_docx(source, "en", progress=False)
    monkeypatch.delenv("VARNU_OFFICE_BACKEND")
    with pytest.raises(OfficeWorkerError) as through_worker:
        import_docx(source, "en", progress=False)
    assert str(through_worker.value) == str(in_process.value)


def test_options_reach_the_worker(real_worker, monkeypatch):
    options = OfficeImportOptions(include_slides=False, include_speaker_notes=False)
    inner, outer = _both_roads(monkeypatch, lambda: import_pptx(EXAMPLES / "sample.pptx", options=options,
                                                                progress=False))
    assert _units(outer) == _units(inner)
    assert not any(ext.get("office.area") == "slides" for _, _, ext in _units(outer))


@pytest.mark.parametrize("args, returncode, stderr", [
    (("--version",), 0, ""),
    (("--self-test",), 0, ""),
    (("--bogus",), 2, "varnu-office: unknown argument: --bogus\n"),
])
def test_one_shot_arguments(real_worker, args, returncode, stderr):
    if returncode == 0:
        result = asyncio.run(worker.run_worker_command(args, 30))
        assert (result.returncode, result.stderr) == (0, stderr)
    else:
        with pytest.raises(OfficeWorkerError, match="^Office worker exited with status 2: %s$" % stderr):
            asyncio.run(worker.run_worker_command(args, 30))


def _run(real_worker, data, timeout=10):
    done = subprocess.run([str(real_worker)], input=data, capture_output=True, timeout=timeout)
    frames, rest = [], done.stdout
    while len(rest) >= 32:
        length = struct.unpack(">I", rest[28:32])[0]
        frames.append(decode_frame(rest[:32 + length]))
        rest = rest[32 + length:]
    return done.returncode, frames, done.stderr.decode()


def _frame(frame_type, payload, request=REQUEST):
    return encode_frame(ProtocolFrame(frame_type, request, {}))[:28] + struct.pack(">I", len(payload)) + payload


def _header(magic=b"VRN1", major=1, frame_type=FrameType.EXTRACT_REQUEST, length=2):
    return magic + struct.pack(">HHHH", major, 0, frame_type, 1) + REQUEST.bytes + struct.pack(">I", length)


NAN_OPTIONS = (b'{"required":{"format":"docx","source_path":"/nonexistent.docx","source_locale":"",'
               b'"target_locale":null,"options":{"max_compression_ratio":NaN,"max_zip_entries":1e400}}}')


# Stream faults end the worker: a line on standard error, a non-zero status, and an ERROR frame
# of the request whenever a whole header was read.
@pytest.mark.parametrize("stream, message, error_frame", [
    (HELLO + b"VRN1\0\1", "Office protocol frame is truncated", False),
    (HELLO + _header(length=50) + b'{"requ', "Office protocol frame is truncated", True),
    (_header(magic=b"XRN1") + b"{}", "Invalid Office protocol frame magic", True),
    (_header(major=2) + b"{}", "Unsupported Office protocol major version: 2", True),
    (HELLO + _header(length=0xFFFFFFFF), "Office protocol frame exceeds max_frame_bytes", True),
    (HELLO + _frame(FrameType.EXTRACT_REQUEST, b'{"a":"\xff"}'), "Office protocol payload is not valid UTF-8", True),
    (HELLO + _frame(FrameType.EXTRACT_REQUEST, b'{"required":'), "Office protocol payload is not valid JSON", True),
    (HELLO + _frame(FrameType.EXTRACT_REQUEST, b"[" * 5000), "Office protocol payload nests too deeply", True),
    (HELLO + _frame(FrameType.EXTRACT_REQUEST, b"[1]"), "Office protocol payload must be an object", True),
    (HELLO + _frame(FrameType.TRANSLATION_UNIT, b'{"required":{}}'), "Unexpected Office worker frame: 5", True),
], ids=["truncated header", "end mid-frame", "bad magic", "wrong major", "4 GiB length", "invalid UTF-8",
        "bad JSON", "deep nesting", "array payload", "unit with no request"])
def test_hostile_frames_end_the_worker_cleanly(real_worker, stream, message, error_frame):
    returncode, frames, stderr = _run(real_worker, stream)
    assert returncode != 0 and returncode > 0  # an exit, never a signal
    assert stderr == "varnu-office: %s\n" % message
    errors = [f for f in frames if f.frame_type == FrameType.ERROR]
    assert [f.payload["required"]["message"] for f in errors] == ([message] if error_frame else [])
    assert all(f.request_id == REQUEST for f in frames)


def test_nan_and_huge_options_are_only_type_checked(real_worker):
    returncode, frames, stderr = _run(real_worker, HELLO + _frame(FrameType.EXTRACT_REQUEST, NAN_OPTIONS))
    # 1e400 is not an integer; NaN for the ratio passed the check before it.
    assert returncode == 0 and stderr == ""
    assert [f.frame_type for f in frames] == [FrameType.READY, FrameType.ERROR]
    assert frames[1].payload["required"]["message"] == "Office worker option has the wrong type: max_zip_entries"


def test_end_of_input_and_termination_end_the_worker_promptly(real_worker):
    process = subprocess.Popen([str(real_worker)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdin.write(HELLO)
    process.stdin.flush()
    header = process.stdout.read(32)
    ready = decode_frame(header + process.stdout.read(struct.unpack(">I", header[28:32])[0]))
    assert (ready.frame_type, ready.request_id) == (FrameType.READY, REQUEST)
    started = time.monotonic()
    process.stdin.close()
    assert process.wait(1) == 0 and time.monotonic() - started < 1
    process.stdout.close()
    process.stderr.close()
    process = subprocess.Popen([str(real_worker)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    process.stdin.write(HELLO)
    process.stdin.flush()
    time.sleep(0.1)
    started = time.monotonic()
    process.send_signal(signal.SIGTERM)
    assert process.wait(2) != 0 and time.monotonic() - started < 2
    process.stdin.close()
    process.stdout.close()


@pytest.mark.parametrize("name, whole, export", [
    ("sample.docx", import_docx, "export_docx"),
    ("sample.pptx", import_pptx, "export_pptx"),
])
def test_both_roads_write_the_same_package(real_worker, monkeypatch, tmp_path, name, whole, export):
    from varnu import exporters

    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")
    document = whole(EXAMPLES / name, "en", "de", progress=False)
    for unit_id, unit in document.data.items():
        unit.target = "«%s»" % unit.source.upper()
    outputs = {}
    for road in ("inprocess", "worker"):
        if road == "worker":
            monkeypatch.delenv("VARNU_OFFICE_BACKEND")
        outputs[road] = tmp_path / ("%s-%s" % (road, name))
        result = getattr(exporters, export)(document, outputs[road], EXAMPLES / name)
        assert result.units_written == len(document.data)
    assert worker._persistent_worker_pid() is not None
    assert outputs["worker"].read_bytes() == outputs["inprocess"].read_bytes()
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")
    again = whole(outputs["worker"], "en", progress=False)
    assert [unit.source for unit in again.data.values()] == [unit.target for unit in document.data.values()]


def test_a_failed_rewrite_leaves_nothing_behind(real_worker, monkeypatch, tmp_path):
    monkeypatch.setenv("TMPDIR", str(tmp_path))  # where the worker it starts spools
    document = import_docx(EXAMPLES / "sample.docx", "en", "de", progress=False)
    items = [(unit_id, unit) for unit_id, unit in document.data.items()]
    items[0][1].target = "bad \x01 character"
    output = tmp_path / "out.docx"
    with pytest.raises(OfficeWorkerError, match="^Office translation holds a character that XML does not allow: "):
        worker.reinsert_with_worker(EXAMPLES / "sample.docx", output, "docx", items, "de",
                                    worker.OfficeExportOptions())
    assert not output.exists()
    assert list(tmp_path.iterdir()) == []


def test_termination_mid_reinsertion_removes_the_spool(real_worker, tmp_path):
    request = ProtocolFrame(FrameType.REINSERT_REQUEST, REQUEST, {"required": {
        "format": "docx", "source_path": str(EXAMPLES / "sample.docx"), "output_path": str(tmp_path / "out.docx"),
        "target_locale": "de", "options": worker._options_payload(worker.OfficeExportOptions())}})
    unit = ProtocolFrame(FrameType.TRANSLATION_UNIT, REQUEST, {"required": {
        "unit_id": "docx:body:p/0", "source": "Quarterly report", "target": "Quartalsbericht"}})
    spool_dir = tmp_path / "spool"
    spool_dir.mkdir()
    process = subprocess.Popen([str(real_worker)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               env={"TMPDIR": str(spool_dir)})
    process.stdin.write(HELLO + encode_frame(request) + encode_frame(unit))
    process.stdin.flush()
    deadline = time.monotonic() + 5
    while not list(spool_dir.glob("*/translations.sqlite3")) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert list(spool_dir.glob("*/translations.sqlite3"))
    started = time.monotonic()
    process.send_signal(signal.SIGTERM)
    assert process.wait(2) != 0 and time.monotonic() - started < 2
    assert list(spool_dir.iterdir()) == [] and not (tmp_path / "out.docx").exists()
    process.stdin.close()
    process.stdout.close()
