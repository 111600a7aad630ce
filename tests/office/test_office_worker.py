"""The worker transport, its I/O runner and session windows, and the persistent worker's life,
against pipes and stand-in worker processes."""

import os
import pathlib
import subprocess
import sys
import threading
import time
import uuid

import pytest

from varnu.io.atomic import AsyncExportCancelled
from varnu.office import process as worker
from varnu.office.errors import OfficeProtocolError, OfficeTimeoutError, OfficeWorkerError
from varnu.office.options import OfficeImportOptions
from varnu.office.protocol import FrameType, ProtocolFrame, encode_frame

REQUEST = uuid.UUID(int=7)


class _Pipe:
    """A pipe end that hands out or takes bytes in the given pieces."""

    def __init__(self, pieces=(), takes=()):
        self.pieces, self.takes, self.written, self.reads, self.flushes = list(pieces), list(takes), b"", [], 0

    def read(self, size):
        self.reads.append(size)
        if not self.pieces:
            return b""
        piece = self.pieces.pop(0)
        assert len(piece) <= size
        return piece

    def write(self, data):
        taken = self.takes.pop(0) if self.takes else len(data)
        self.written += bytes(data[:taken])
        return taken

    def flush(self):
        self.flushes += 1


class _Process:
    def __init__(self, stdin=None, stdout=None):
        self.stdin, self.stdout = stdin, stdout


class _Tail:
    def __init__(self, text=""):
        self._text = text

    def text(self, *, wait_for_eof=False):
        assert wait_for_eof
        return self._text


def test_the_hello_frame_is_fixed():
    data = encode_frame(worker._hello_frame(REQUEST))
    assert len(data) == 160 and data[32:] == (
        b'{"required":{"client":"varnu-python","client_version":"0.5.3","protocol_major":1,'
        b'"protocol_minor":0},"optional":{"debug":false}}')


def test_frames_are_written_whole_through_partial_writes():
    pipe = _Pipe(takes=[100, 60])
    worker._write_frame(_Process(stdin=pipe), worker._hello_frame(REQUEST), 1024)
    assert pipe.written == encode_frame(worker._hello_frame(REQUEST)) and pipe.flushes == 1
    with pytest.raises(OfficeWorkerError, match="^Office worker stdin ended unexpectedly$"):
        worker._write_frame(_Process(stdin=_Pipe(takes=[0])), worker._hello_frame(REQUEST), 1024)
    with pytest.raises(OfficeWorkerError, match="^Office worker stdin is unavailable$"):
        worker._write_frame(_Process(), worker._hello_frame(REQUEST), 1024)
    with pytest.raises(OfficeProtocolError, match="exceeds max_frame_bytes"):
        worker._write_frame(_Process(stdin=_Pipe()), worker._hello_frame(REQUEST), 127)


def test_frames_are_read_from_pieces():
    data = encode_frame(ProtocolFrame(FrameType.UNIT, REQUEST, {"required": {"unit_id": "a"}}))
    pipe = _Pipe([data[:10], data[10:32], data[32:40], data[40:45], data[45:]])
    frame = worker._read_frame(_Process(stdout=pipe), _Tail(), 1024)
    assert frame.payload == {"required": {"unit_id": "a"}} and pipe.reads[:2] == [32, 22]
    whole = _Pipe([data[:32], data[32:]])
    assert worker._read_exact(_Process(stdout=whole), _Tail(), 32) == data[:32]


def test_an_announced_payload_over_the_limit_is_refused_unread():
    data = encode_frame(ProtocolFrame(FrameType.UNIT, REQUEST, {"a": "x" * 90}))
    limit = len(data) - 32
    pipe = _Pipe([data[:32], data[32:]])
    with pytest.raises(OfficeProtocolError, match="^Office protocol frame exceeds max_frame_bytes$"):
        worker._read_frame(_Process(stdout=pipe), _Tail(), limit - 1)
    assert pipe.reads == [32]
    assert worker._read_frame(_Process(stdout=_Pipe([data[:32], data[32:]])), _Tail(), limit).payload["a"]


@pytest.mark.parametrize("tail", ["", "worker gave up\n"])
def test_an_ended_stream_quotes_the_workers_standard_error(tail):
    data = encode_frame(worker._hello_frame(REQUEST))
    with pytest.raises(OfficeWorkerError) as caught:
        worker._read_frame(_Process(stdout=_Pipe([data[:12]])), _Tail(tail), 1024)
    assert str(caught.value) == "Office worker ended unexpectedly: " + tail
    with pytest.raises(OfficeWorkerError, match="^Office worker stdout is unavailable$"):
        worker._read_frame(_Process(), _Tail(), 1024)


class _Session:
    def __init__(self, frame):
        self.frame = frame

    def read_frame(self, max_frame_bytes, *, startup, cancellation):
        return self.frame


@pytest.mark.parametrize("frame, message", [
    (ProtocolFrame(FrameType.ERROR, REQUEST, {}), "Expected Office worker frame 2, got 21"),
    (ProtocolFrame(FrameType.READY, uuid.UUID(int=6), {}), "Office worker request ID mismatch"),
    (ProtocolFrame(FrameType.ERROR, uuid.UUID(int=7 + (1 << 120)), {}), "Office worker request ID mismatch"),
])
def test_the_expected_frame_checks_the_request_then_the_type(frame, message):
    with pytest.raises(OfficeProtocolError, match="^%s$" % message):
        worker._expect_frame(_Session(frame), FrameType.READY, REQUEST, 1024)


def test_the_runner_runs_calls_in_order_and_hands_back_their_outcomes():
    runner = worker._OperationRunner()
    assert runner._worker_thread.name == "varnu-office-io" and runner._worker_thread.daemon
    error = ValueError("mine")
    with pytest.raises(ValueError) as caught:
        runner.execute(lambda: (_ for _ in ()).throw(error), 1.0)
    assert caught.value is error
    assert runner.execute(lambda: 5, 1.0) == 5
    ran = threading.Event()
    with pytest.raises(worker._TimedOperationExpired):
        runner.execute(lambda: ran.set(), 0)
    assert ran.wait(1)
    cancellation = threading.Event()
    cancellation.set()
    queued = []
    with pytest.raises(AsyncExportCancelled):
        runner.execute(lambda: queued.append(1), 1.0, cancellation)
    late = threading.Event()
    threading.Timer(0.1, late.set).start()
    slow_done = threading.Event()
    started = time.monotonic()
    with pytest.raises(AsyncExportCancelled):
        runner.execute(lambda: (time.sleep(0.3), slow_done.set()), 5.0, late)
    assert time.monotonic() - started < 0.25
    runner.close()
    runner.close()
    assert slow_done.is_set() and queued == []
    with pytest.raises(OfficeWorkerError, match="^Office worker I/O runner is closed$"):
        runner.execute(lambda: queued.append(1), 1.0, cancellation)
    assert queued == []


def _session(now, total, startup, idle):
    process = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    return worker._WorkerSession(
        process=process, runner=worker._OperationRunner(), stderr_drainer=worker._StderrDrainer(process.stderr),
        identity=(pathlib.Path("w"), ""), owner_pid=os.getpid(), total_deadline=now + total,
        startup_deadline=now + startup, idle_timeout_seconds=idle)


@pytest.mark.parametrize("total, startup, idle, is_startup, label", [
    (100, 10, 30, False, "idle"),
    (10, 5, 30, False, "total"),
    (100, 10, 30, True, "startup"),
    (10, 10, 30, True, "total"),
])
def test_windows_take_the_smaller_budget(total, startup, idle, is_startup, label):
    session = _session(time.monotonic() + 0.5, total, startup, idle)
    try:
        window, chosen = session._timeout_window(startup=is_startup)
        assert chosen == label
    finally:
        session.terminate()


def test_a_spent_budget_ends_the_session_before_anything_is_queued():
    session = _session(time.monotonic(), -1, 10, 30)
    with pytest.raises(OfficeTimeoutError, match="^Office worker total timeout$"):
        session.read_frame(1024)
    assert session.process.poll() is not None and session.runner._closed
    with pytest.raises(TypeError):
        session.owner_pid = "1"
    session.total_deadline = 3
    assert session.total_deadline == 3.0


def test_closing_a_session_ends_a_worker_that_reads_to_its_end():
    session = _session(time.monotonic(), 100, 10, 30)
    started = time.monotonic()
    session.close()
    assert session.process.returncode == 0 and time.monotonic() - started < 1.0


def _frames(*payloads):
    return b"".join(encode_frame(ProtocolFrame(FrameType.UNIT, REQUEST, payload)) for payload in payloads)


class _CountingRunner(worker._OperationRunner):
    calls = 0

    def execute(self, operation, timeout, cancellation=None):
        self.calls += 1
        return super().execute(operation, timeout, cancellation)


def _reading_session(data):
    """A session over a worker that writes `data`, then waits for its input to end."""
    process = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdout.buffer.write(%r); "
                                "sys.stdout.flush(); sys.stdin.read()" % data],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    now = time.monotonic()
    return worker._WorkerSession(
        process=process, runner=_CountingRunner(), stderr_drainer=worker._StderrDrainer(process.stderr),
        identity=(pathlib.Path("w"), ""), owner_pid=os.getpid(), total_deadline=now + 30,
        startup_deadline=now + 10, idle_timeout_seconds=5)


def test_frames_already_in_hand_travel_in_one_handoff_and_come_out_in_order():
    session = _reading_session(_frames(*({"required": {"unit_id": str(n)}} for n in range(50))))
    try:
        time.sleep(0.3)  # all fifty are in the pipe
        ids = [session.read_frame(1024).payload["required"]["unit_id"] for _ in range(50)]
        assert ids == [str(n) for n in range(50)] and session.runner.calls < 5
    finally:
        session.terminate()


@pytest.mark.parametrize("tail, error, message", [
    (b"VRN1\0\2" + bytes(26), OfficeProtocolError, "^Unsupported Office protocol major version: 2$"),
    (_frames({"x": "y" * 2000}), OfficeProtocolError, "^Office protocol frame exceeds max_frame_bytes$"),
    (_frames({"k": "v" * 20})[:40], OfficeTimeoutError, "^Office worker idle timeout$"),
], ids=["wrong major", "oversized", "half a frame"])
def test_a_fault_after_frames_read_ahead_comes_after_them(tail, error, message):
    session = _reading_session(_frames({"a": 1}, {"a": 2}) + tail)
    session.idle_timeout_seconds = 0.5
    try:
        time.sleep(0.3)
        assert [session.read_frame(1024).payload["a"] for _ in range(2)] == [1, 2]
        with pytest.raises(error, match=message):
            session.read_frame(1024)
    finally:
        session.terminate()


def test_unit_frames_decoded_together_keep_their_order_and_a_broken_payload_its_place():
    def unit(n):
        return {"required": {"unit_id": "u%d" % n, "source": "text %d" % n}, "optional": {"extensions": {"n": str(n)}}}

    broken = encode_frame(ProtocolFrame(FrameType.UNIT, REQUEST, {}))[:-2] + b"{["
    session = _reading_session(_frames(unit(0), unit(1), {"required": {"unit_id": 7}}) + broken + _frames(unit(3)))
    try:
        time.sleep(0.3)
        frames = [session.read_frame(1024) for _ in range(3)]
        assert [worker._unit_of(frame) for frame in frames] == [
            worker.unit_payload_to_data(payload) for payload in (unit(0), unit(1), {"required": {"unit_id": 7}})]
        assert frames[0].payload == unit(0) and frames[0].request_id == REQUEST and frames[0].required
        with pytest.raises(ValueError):
            session.read_frame(1024)
        assert worker._unit_of(session.read_frame(1024))[0] == "u3"
    finally:
        session.terminate()


def test_frames_written_travel_together_and_any_read_sends_them_first():
    session = _reading_session(b"")
    session.process.kill()
    session.process.wait()
    echo = subprocess.Popen([sys.executable, "-c", "import os\nwhile (b := os.read(0, 65536)): os.write(1, b)"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    session.process, session.stderr_drainer = echo, worker._StderrDrainer(echo.stderr)
    try:
        for n in range(300):
            session.write_frame(ProtocolFrame(FrameType.TRANSLATION_UNIT, REQUEST, {"n": n, "pad": "x" * 300}), 1024)
        written = session.runner.calls
        assert 0 < written < 5
        assert [session.read_frame(1024).payload["n"] for n in range(300)] == list(range(300))
        assert session.runner.calls - written < 40
        with pytest.raises(OfficeProtocolError, match="exceeds max_frame_bytes"):
            session.write_frame(ProtocolFrame(FrameType.TRANSLATION_UNIT, REQUEST, {"pad": "x" * 2000}), 1024)
    finally:
        session.terminate()


def test_frames_read_ahead_still_meet_cancellation_and_the_total_budget():
    session = _reading_session(_frames({"a": 1}, {"a": 2}, {"a": 3}))
    try:
        time.sleep(0.3)
        assert session.read_frame(1024).payload == {"a": 1}
        cancelled = threading.Event()
        cancelled.set()
        with pytest.raises(AsyncExportCancelled):
            session.read_frame(1024, cancellation=cancelled)
        assert session.read_frame(1024).payload == {"a": 2}
        session.total_deadline = time.monotonic() - 1
        with pytest.raises(OfficeTimeoutError, match="^Office worker total timeout$"):
            session.read_frame(1024)
    finally:
        session.terminate()


SAMPLE_DOCX = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sample.docx"


def _request(options=None, cancellation=None):
    """One extraction of the bundled DOCX, read to its DONE; the stand-in answers DONE at once."""
    options = options or OfficeImportOptions()
    with worker._worker_request(options, cancellation) as session:
        request_id = uuid.uuid4()
        session.write_frame(worker._extraction_frame(request_id, SAMPLE_DOCX, "docx", "en", None, options), 1 << 20)
        while session.read_frame(1 << 20).frame_type != FrameType.DONE:
            pass
        return session.process.pid


def test_requests_share_one_worker_until_one_fails(any_worker):
    assert worker.worker_available()
    first = _request()
    assert _request() == first == worker._persistent_worker_pid()
    with pytest.raises(RuntimeError):
        with worker._worker_request(OfficeImportOptions()):
            raise RuntimeError("the caller's own fault")
    assert worker._persistent_worker_pid() is None
    second = _request()
    assert second != first
    os.kill(second, 9)
    time.sleep(0.2)
    assert _request() not in (first, second)


def test_another_executable_starts_another_worker(any_worker, tmp_path, monkeypatch):
    first = _request()
    other = tmp_path / "other-worker"
    other.write_bytes(any_worker.read_bytes())
    other.chmod(0o755)
    monkeypatch.setenv("VARNU_OFFICE_WORKER", str(other))
    assert _request() != first


@pytest.mark.parametrize("mode, error, message", [
    ("other-id", OfficeProtocolError, "^Office worker request ID mismatch$"),
    ("error", OfficeProtocolError, "^Expected Office worker frame 2, got 21$"),
    ("exit", OfficeWorkerError, "^Office worker ended unexpectedly: worker gave up\n$"),
    ("half", OfficeWorkerError, "^Office worker ended unexpectedly: $"),
    ("silent", OfficeTimeoutError, "^Office worker startup timeout$"),
])
def test_a_failed_handshake_leaves_no_worker(fake_worker, monkeypatch, mode, error, message):
    monkeypatch.setenv("FAKE_WORKER_MODE", mode)
    with pytest.raises(error, match=message):
        _request(OfficeImportOptions(startup_timeout_seconds=0.5))
    assert worker._PERSISTENT_WORKER is None


def test_a_silent_worker_meets_its_idle_window(fake_worker):
    with pytest.raises(OfficeTimeoutError, match="^Office worker idle timeout$"):
        with worker._worker_request(OfficeImportOptions(idle_timeout_seconds=0.3)) as session:
            session.read_frame(1024)
    assert worker._PERSISTENT_WORKER is None


def test_cancellation_while_another_request_holds_the_worker(any_worker):
    cancelled = threading.Event()
    cancelled.set()
    with pytest.raises(AsyncExportCancelled):
        _request(cancellation=cancelled)
    first = _request()
    holding, release = threading.Event(), threading.Event()

    def hold():
        with worker._worker_request(OfficeImportOptions()):
            holding.set()
            release.wait(5)

    holder = threading.Thread(target=hold)
    holder.start()
    holding.wait(5)
    later = threading.Event()
    threading.Timer(0.1, later.set).start()
    started = time.monotonic()
    with pytest.raises(AsyncExportCancelled):
        _request(cancellation=later)
    assert time.monotonic() - started < 0.3
    release.set()
    holder.join()
    assert _request() == first
    with pytest.raises(TypeError):
        with worker._worker_request({}):
            pass


def test_a_forked_child_starts_its_own_worker(any_worker):
    parent = _request()
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - the child reports through the pipe
        try:
            found = worker._persistent_worker_pid()
            own = _request()
            os.write(writer, b"%r %d" % (found, own))
        finally:
            os._exit(0)
    os.close(writer)
    os.waitpid(child, 0)
    found, own = os.read(reader, 100).split()
    assert found == b"None" and int(own) != parent
    assert _request() == parent
