"""The Office worker's process side: one persistent worker per process, lent to one request
at a time, spoken to in frames on a thread of its own, its standard error kept for messages.

Every pipe read and write runs on the session's I/O thread while the request's thread waits in
short slices, so cancellation is seen within a slice and a silent worker within its window.
Any failed request ends the worker; the next request starts a new one.
"""

import asyncio
import atexit
import collections
import contextlib
import contextvars
try:
    import fcntl
except ImportError:  # not on every platform
    fcntl = None
import itertools
import json
import os
import pathlib
import queue
import subprocess
import threading
import time
import uuid
from typing import Optional, Protocol

from varnu._records import INT, STR, checked, record
from varnu._typecheck import (
    check_bool,
    check_instance,
    check_int,
    check_str,
    check_str_or_none,
    qualified_name,
    type_error,
)
from varnu.data.structure import Data
from varnu.io._twin import _mark_coroutine_function
from varnu.io.atomic import raise_if_cancelled
from varnu.office.errors import OfficeProtocolError, OfficeReinsertionError, OfficeTimeoutError, OfficeWorkerError
from varnu.office.models import OfficeExportResult, OfficeWarning
from varnu.office.options import OfficeExportOptions, OfficeImportOptions
from varnu.office.protocol import (
    _REQUIRED_FLAG,
    MAGIC,
    FrameType,
    ProtocolFrame,
    _TranslationFrames,
    _framed,
    data_to_unit_payload,
    decode_frame,
    encode_frame,
    unit_payload_to_data,
)
from varnu.office.runtime import (
    _json_int,
    PROTOCOL_MAJOR,
    PROTOCOL_MINOR,
    executable_path,
    load_runtime_info,
    validate_executable_digest,
)

__all__ = [
    "WorkerDiagnostics",
    "worker_available",
    "extract_with_worker",
    "extract_with_worker_iter",
    "reinsert_with_worker",
    "run_worker_command",
]

_DIAGNOSTIC_TAIL_BYTES = 65536
_DIAGNOSTIC_READ_BYTES = 8192
_CANCELLATION_POLL_SECONDS = 0.05
_HEADER_BYTES = 32
# What one read on the I/O thread asks the pipe for, and the most frames one handoff carries:
# a handoff costs far more than a frame's own read, so frames already in hand travel together.
_READ_AHEAD_BYTES = 65536
_READ_AHEAD_FRAMES = 256
# Frames written are gathered up to this many bytes and handed to the I/O thread together; any
# read first sends what is gathered, so the worker always has what it is answering.
_WRITE_BATCH_BYTES = 65536
_CLIENT_NAME = "varnu-python"
_CLIENT_VERSION = "0.5.3"


class _BoundedByteTail:
    """The last ``max_bytes`` bytes appended, kept as the chunks they came in; thread-safe."""

    def __init__(self, max_bytes=_DIAGNOSTIC_TAIL_BYTES):
        check_int(max_bytes)
        if max_bytes <= 0:
            raise ValueError("max_bytes must be positive")
        self._max_bytes = max_bytes
        self._chunks = collections.deque()
        self._size = 0
        self._lock = threading.Lock()

    def append(self, data):
        if not isinstance(data, bytes):
            raise type_error("bytes", data)
        if not data:
            return
        with self._lock:
            if len(data) >= self._max_bytes:
                self._chunks.clear()
                self._chunks.append(data[-self._max_bytes:])
                self._size = self._max_bytes
                return
            self._chunks.append(data)
            self._size += len(data)
            overflow = self._size - self._max_bytes
            # Only the chunks the new one pushes out are touched; at most one is cut.
            while overflow > 0:
                oldest = self._chunks.popleft()
                if len(oldest) <= overflow:
                    self._size -= len(oldest)
                    overflow -= len(oldest)
                else:
                    self._chunks.appendleft(oldest[overflow:])
                    self._size -= overflow
                    break

    def text(self):
        with self._lock:
            data = b"".join(self._chunks)
        return data.decode("utf-8", "replace")


class _StderrDrainer:
    """Reads a worker's standard error into a bounded tail until the stream ends."""

    def __init__(self, stream):
        self._stream = stream
        self._tail = _BoundedByteTail(_DIAGNOSTIC_TAIL_BYTES)
        self._reader_thread = threading.Thread(target=self._run, name="varnu-office-stderr", daemon=True)
        self._reader_thread.start()

    def text(self, *, wait_for_eof=False):
        check_bool(wait_for_eof)
        if wait_for_eof:
            self._reader_thread.join(0.25)
        return self._tail.text()

    def finish(self):
        self._reader_thread.join(1.0)
        try:
            self._stream.close()
        except OSError:
            pass
        if self._reader_thread.is_alive():
            self._reader_thread.join()

    def _run(self):
        try:
            while True:
                chunk = self._stream.read(_DIAGNOSTIC_READ_BYTES)
                if not chunk:
                    return
                self._tail.append(chunk)
        except (OSError, ValueError):
            # A closed or failed stream ends the capture as its end does; the tail keeps
            # what was read.
            return


@record(frozen=True)
class WorkerDiagnostics:
    """What one finished worker run left: its standard error's text and its exit status."""

    stderr: str = checked(STR, default="")
    returncode: Optional[int] = checked(INT, nullable=True, default=None)


class _ClosableIterator(Protocol):
    def close(self) -> None:
        ...


def _close_iterator(items):
    """Close ``items`` when it can be closed."""
    if hasattr(items, "close"):
        items.close()


# --- frames on the pipes ---------------------------------------------------------------------

def _write_frame(process, frame, max_frame_bytes):
    stdin = process.stdin
    if stdin is None:
        raise OfficeWorkerError("Office worker stdin is unavailable")
    _write_bytes(stdin, memoryview(encode_frame(frame, max_frame_bytes)))


def _write_bytes(stdin, data):
    while data:
        written = stdin.write(data)
        if written is None or written <= 0:
            raise OfficeWorkerError("Office worker stdin ended unexpectedly")
        data = data[written:]
    stdin.flush()


def _read_exact(process, stderr_drainer, length):
    stdout = process.stdout
    if stdout is None:
        raise OfficeWorkerError("Office worker stdout is unavailable")
    chunks = []
    remaining = length
    while remaining > 0:
        chunk = stdout.read(remaining)
        if not chunk:
            raise OfficeWorkerError(
                "Office worker ended unexpectedly: " + stderr_drainer.text(wait_for_eof=True))
        chunks.append(chunk)
        remaining -= len(chunk)
    if len(chunks) == 1:
        return chunks[0]
    return b"".join(chunks)


def _read_frame(process, stderr_drainer, max_frame_bytes):
    if process.stdout is None:
        raise OfficeWorkerError("Office worker stdout is unavailable")
    header = _read_exact(process, stderr_drainer, _HEADER_BYTES)
    length = int.from_bytes(header[28:32], "big")
    # Refused before a byte of it is read, so a frame costs at most the limit in memory.
    if length > max_frame_bytes:
        raise OfficeProtocolError("Office protocol frame exceeds max_frame_bytes")
    return decode_frame(header + _read_exact(process, stderr_drainer, length), max_frame_bytes)


_UNIT_HEADER = MAGIC + PROTOCOL_MAJOR.to_bytes(2, "big")


def _plain_unit_header(buffer, start, frame_type=FrameType.UNIT):
    """Whether the frame at ``start`` is of ``frame_type`` and this protocol's major version."""
    return (buffer[start:start + 6] == _UNIT_HEADER
            and int.from_bytes(buffer[start + 8:start + 10], "big") == frame_type)


class _UnitFrame:
    """An extracted unit's frame whose payload was decoded natively into its unit, ``item``
    (unit id, Data); the payload object itself is decoded only if asked for."""

    __slots__ = ("request_id", "required", "minor", "item", "_body")
    frame_type = FrameType.UNIT
    major = PROTOCOL_MAJOR

    def __init__(self, request_id, required, minor, item, body):
        self.request_id = request_id
        self.required = required
        self.minor = minor
        self.item = item
        self._body = body

    @property
    def payload(self):
        return json.loads(self._body.decode("utf-8"))


class _UnitBatchFrame(_UnitFrame):
    """A UNIT_BATCH frame whose payload was decoded natively into its units, ``items``."""

    __slots__ = ()
    frame_type = FrameType.UNIT_BATCH

    @property
    def items(self):
        return self.item


def _unit_of(frame):
    """The (unit id, Data) of a unit frame."""
    if type(frame) is _UnitFrame:
        return frame.item
    return unit_payload_to_data(frame.payload)


def _units_of(frame):
    """The (unit id, Data) pairs a UNIT or UNIT_BATCH frame carries, in order."""
    if type(frame) is _UnitBatchFrame:
        return frame.items
    if frame.frame_type == FrameType.UNIT:
        return [_unit_of(frame)]
    units = _required(frame.payload).get("units")
    if type(units) is not list:
        raise OfficeProtocolError("Office worker unit batch is missing its units")
    for payload in units:
        if type(payload) is not dict:
            raise OfficeProtocolError("Office unit payload is missing required fields")
    return [unit_payload_to_data(payload) for payload in units]


class _FrameReader:
    """Reads frames for a session on its I/O thread, several per call when the pipe already holds
    them. The limit is applied to every announced length before more bytes are read for that
    frame, so memory stays within the limit and one read's worth; a fault of a later frame is
    left in place and raised by the call that reaches it, after the frames before it."""

    __slots__ = ("_buffer",)

    def __init__(self):
        self._buffer = bytearray()

    def read_frames(self, process, stderr_drainer, max_frame_bytes):
        stdout = process.stdout
        if stdout is None:
            raise OfficeWorkerError("Office worker stdout is unavailable")
        buffer = self._buffer
        while True:
            if len(buffer) >= _HEADER_BYTES:
                length = int.from_bytes(buffer[28:32], "big")
                if length > max_frame_bytes:
                    raise OfficeProtocolError("Office protocol frame exceeds max_frame_bytes")
                missing = _HEADER_BYTES + length - len(buffer)
                if missing <= 0:
                    break
            else:
                missing = _HEADER_BYTES - len(buffer)
            chunk = stdout.read(max(missing, _READ_AHEAD_BYTES))
            if not chunk:
                raise OfficeWorkerError(
                    "Office worker ended unexpectedly: " + stderr_drainer.text(wait_for_eof=True))
            buffer += chunk
        frames = []
        # The places of unit frames (index in frames, start, end), whose payloads are decoded
        # natively together once the batch is cut.
        units = []
        start = 0
        while len(buffer) - start >= _HEADER_BYTES and len(frames) < _READ_AHEAD_FRAMES:
            length = int.from_bytes(buffer[start + 28:start + 32], "big")
            end = start + _HEADER_BYTES + length
            if (frames and length > max_frame_bytes) or end > len(buffer):
                break
            if length <= max_frame_bytes and _plain_unit_header(buffer, start):
                units.append((len(frames), start, end))
                frames.append(None)
                start = end
                continue
            if length <= max_frame_bytes and _plain_unit_header(buffer, start, FrameType.UNIT_BATCH):
                batch = self._unit_batch(buffer, start, end)
                if batch is not None:
                    frames.append(batch)
                    start = end
                    continue
            try:
                frames.append(decode_frame(bytes(buffer[start:end]), max_frame_bytes))
            except Exception:
                if frames:
                    break
                del buffer[:end]
                raise
            start = end
        if units:
            start = self._decode_units(buffer, frames, units, start, max_frame_bytes)
        del buffer[:start]
        return frames

    @staticmethod
    def _unit_batch(buffer, begin, end):
        """The batch frame at ``begin`` decoded natively, or None where its payload is left to the
        full decoding (which also tells what is wrong with it)."""
        from varnu import _native

        body = bytes(buffer[begin + _HEADER_BYTES:end])
        items = _native.office_payload_batch(body)
        if items is None:
            return None
        return _UnitBatchFrame(uuid.UUID(bytes=bytes(buffer[begin + 12:begin + 28])),
                               bool(buffer[begin + 11] & _REQUIRED_FLAG),
                               int.from_bytes(buffer[begin + 6:begin + 8], "big"), items, body)

    @staticmethod
    def _decode_units(buffer, frames, units, start, max_frame_bytes):
        """Fills the unit frames' places in ``frames``; a payload the native step leaves is
        decoded in full, and a fault there cuts the batch before that frame (raised when it is the
        first). Where the batch now ends."""
        from varnu import _native

        bodies = [bytes(buffer[begin + _HEADER_BYTES:end]) for _, begin, end in units]
        items = _native.office_payload_units(bodies)
        for (index, begin, end), item, body in zip(units, items, bodies):
            if item is not None:
                frames[index] = _UnitFrame(uuid.UUID(bytes=bytes(buffer[begin + 12:begin + 28])),
                                           bool(buffer[begin + 11] & _REQUIRED_FLAG),
                                           int.from_bytes(buffer[begin + 6:begin + 8], "big"), item, body)
                continue
            try:
                frames[index] = decode_frame(bytes(buffer[begin:end]), max_frame_bytes)
            except Exception:
                del frames[index:]
                if frames:
                    return begin
                del buffer[:end]
                raise
        return start


def _hello_frame(request_id):
    return ProtocolFrame(FrameType.HELLO, request_id, {
        "required": {"client": _CLIENT_NAME, "client_version": _CLIENT_VERSION,
                     "protocol_major": PROTOCOL_MAJOR, "protocol_minor": PROTOCOL_MINOR},
        "optional": {"debug": False},
    })


def _validate_request(frame, request_id):
    if frame.request_id != request_id:
        raise OfficeProtocolError("Office worker request ID mismatch")


def _expect_frame(session, frame_type, request_id, max_frame_bytes, *, startup=False, cancellation=None):
    frame = session.read_frame(max_frame_bytes, startup=startup, cancellation=cancellation)
    _validate_request(frame, request_id)
    if frame.frame_type != frame_type:
        raise OfficeProtocolError("Expected Office worker frame %d, got %d" % (frame_type, frame.frame_type))
    return frame


# --- the I/O runner and the session ------------------------------------------------------------

class _TimedOperationExpired(Exception):
    """A runner call's time window passed before its outcome arrived."""


@record(frozen=True, native=False)
class _OperationCall:
    operation: object = checked("any")
    result: object = checked("any")


class _OperationRunner:
    """Runs pipe operations one at a time, in order, on a thread of its own."""

    def __init__(self):
        self._requests = queue.Queue()
        self._closed = False
        self._worker_thread = threading.Thread(target=self._run, name="varnu-office-io", daemon=True)
        self._worker_thread.start()

    def execute(self, operation, timeout, cancellation=None):
        if self._closed:
            raise OfficeWorkerError("Office worker I/O runner is closed")
        raise_if_cancelled(cancellation)
        result = queue.Queue(maxsize=1)
        self._requests.put(_OperationCall(operation, result))
        deadline = time.monotonic() + timeout
        while True:
            raise_if_cancelled(cancellation)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise _TimedOperationExpired()
            try:
                succeeded, outcome = result.get(timeout=min(remaining, _CANCELLATION_POLL_SECONDS))
            except queue.Empty:
                continue
            if succeeded:
                return outcome
            raise outcome

    def close(self):
        if self._closed:
            return
        self._closed = True
        self._requests.put(None)
        self._worker_thread.join()

    def _run(self):
        while True:
            call = self._requests.get()
            if call is None:
                return
            try:
                outcome = (True, call.operation())
            except BaseException as error:  # every outcome reaches its caller, whatever it is
                outcome = (False, error)
            call.result.put(outcome)


def _float_field(name):
    def check(value):
        if type(value) is bool or not isinstance(value, (int, float)):
            raise type_error("float", value)
        return float(value)
    return check


def _identity_check(value):
    if type(value) is not tuple or len(value) != 2 or not isinstance(value[1], str):
        raise type_error("tuple", value)
    return value


class _WorkerSession:
    """One running worker: its process, I/O runner, standard-error drainer, identity, owner
    and the deadlines of the current request."""

    __slots__ = ("_process", "_runner", "_stderr_drainer", "_identity", "_owner_pid",
                 "_total_deadline", "_startup_deadline", "_idle_timeout_seconds", "_reader", "_frames",
                 "_unsent", "translation_batches")

    def __init__(self, process, runner, stderr_drainer, identity, owner_pid, total_deadline,
                 startup_deadline, idle_timeout_seconds):
        self.process = process
        self.runner = runner
        self.stderr_drainer = stderr_drainer
        self.identity = identity
        self.owner_pid = owner_pid
        self.total_deadline = total_deadline
        self.startup_deadline = startup_deadline
        self.idle_timeout_seconds = idle_timeout_seconds
        self._reader = _FrameReader()
        # Frames the I/O thread has read ahead, handed out in order by later reads.
        self._frames = collections.deque()
        self._unsent = bytearray()
        # Whether the worker's READY offered TRANSLATION_BATCH frames; without the offer every
        # translation goes in a frame of its own.
        self.translation_batches = False

    def configure_request(self, options, started):
        self.total_deadline = started + options.timeout_seconds
        self.idle_timeout_seconds = options.idle_timeout_seconds

    def _timeout_window(self, *, startup):
        now = time.monotonic()
        total_remaining = self.total_deadline - now
        if startup:
            window, label = self.startup_deadline - now, "startup"
        else:
            window, label = self.idle_timeout_seconds, "idle"
        if window >= total_remaining:
            window, label = total_remaining, "total"
        if window <= 0:
            self.terminate()
            raise OfficeTimeoutError("Office worker %s timeout" % label)
        return window, label

    def _execute(self, operation, *, startup, cancellation):
        window, label = self._timeout_window(startup=startup)
        try:
            return self.runner.execute(operation, window, cancellation)
        except _TimedOperationExpired:
            self.terminate()
            raise OfficeTimeoutError("Office worker %s timeout" % label) from None

    def write_frame(self, frame, max_frame_bytes, *, startup=False, cancellation=None):
        # The checks of a wait, then the frame joins the ones not yet sent; a frame over the
        # limit fails here, before any of its bytes is written.
        self._ready_to_write(startup, cancellation)
        self._queue(encode_frame(frame, max_frame_bytes), startup, cancellation)

    def write_encoded(self, encode, *args, startup=False, cancellation=None):
        """`write_frame` for the frame ``encode(*args)`` writes (and holds to the limit), after
        the same checks."""
        self._ready_to_write(startup, cancellation)
        self._queue(encode(*args), startup, cancellation)

    def _ready_to_write(self, startup, cancellation):
        raise_if_cancelled(cancellation)
        self._timeout_window(startup=startup)
        if self.process.stdin is None:
            raise OfficeWorkerError("Office worker stdin is unavailable")

    def _queue(self, data, startup, cancellation):
        self._unsent += data
        if len(self._unsent) >= _WRITE_BATCH_BYTES:
            self._send(startup=startup, cancellation=cancellation)

    def _send(self, *, startup, cancellation):
        data, self._unsent = self._unsent, bytearray()
        process = self.process

        def operation():
            if process.stdin is None:
                raise OfficeWorkerError("Office worker stdin is unavailable")
            _write_bytes(process.stdin, memoryview(data))
        self._execute(operation, startup=startup, cancellation=cancellation)

    def read_frame(self, max_frame_bytes, *, startup=False, cancellation=None):
        if self._unsent:
            self._send(startup=startup, cancellation=cancellation)
        frames = self._frames
        if frames:
            # Already read: the same checks as a wait, without the wait.
            raise_if_cancelled(cancellation)
            self._timeout_window(startup=startup)
            return frames.popleft()
        reader = self._reader
        batch = self._execute(lambda: reader.read_frames(self.process, self.stderr_drainer, max_frame_bytes),
                              startup=startup,
                              cancellation=cancellation)
        frames.extend(batch)
        return frames.popleft()

    def close(self):
        try:
            try:
                if self.process.stdin is not None:
                    self.process.stdin.close()
                self.process.wait(timeout=1.0)
            except (OSError, subprocess.TimeoutExpired):
                _terminate_worker(self.process)
        finally:
            self.stderr_drainer.finish()
            self.runner.close()

    def terminate(self):
        try:
            _terminate_worker(self.process)
        finally:
            self.stderr_drainer.finish()
            self.runner.close()

    def detach_after_fork(self):
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            if pipe is None:
                continue
            try:
                pipe.close()
            except OSError:
                pass


def _session_field(name, check):
    slot = _WorkerSession.__dict__["_" + name]

    def get(self):
        return slot.__get__(self)

    def set(self, value):
        slot.__set__(self, check(value))

    setattr(_WorkerSession, name, property(get, set))


def _instance_check(kind):
    def check(value):
        check_instance(value, kind, qualified_name(kind))
        return value
    return check


def _int_check(value):
    check_int(value)
    return value


for _name, _check in (("process", lambda value: value), ("runner", _instance_check(_OperationRunner)),
                      ("stderr_drainer", _instance_check(_StderrDrainer)), ("identity", _identity_check),
                      ("owner_pid", _int_check), ("total_deadline", _float_field("total_deadline")),
                      ("startup_deadline", _float_field("startup_deadline")),
                      ("idle_timeout_seconds", _float_field("idle_timeout_seconds"))):
    _session_field(_name, _check)
del _name, _check


def _terminate_worker(process):
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=2)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=2)


# --- the persistent worker -----------------------------------------------------------------------

_WORKER_LOCK = threading.Lock()
_PERSISTENT_WORKER = None
# The threads in whose hands a lazy extraction holds the worker lock (thread id to how many):
# a worker request from one of them would wait for itself. A consumer that steps the extraction
# on other threads (an event loop's executor) names its own thread in `_CONSUMER_THREAD`.
_BUSY_CONSUMERS = {}
_CONSUMER_THREAD = contextvars.ContextVar("varnu_office_consumer_thread", default=None)
_BUSY_MESSAGE = "Office worker is busy with an unfinished extraction on this thread"


def _refuse_if_busy():
    if threading.get_ident() in _BUSY_CONSUMERS:
        raise OfficeWorkerError(_BUSY_MESSAGE)


@contextlib.contextmanager
def _consumed_on(thread_id):
    """Within this scope, lazy extractions started here count as held by ``thread_id``."""
    token = _CONSUMER_THREAD.set(thread_id)
    try:
        yield
    finally:
        _CONSUMER_THREAD.reset(token)


def worker_available():
    """Whether a worker executable can be found; no worker is started."""
    try:
        path = executable_path()
    except Exception:
        return False
    return pathlib.Path(path).exists()


def _worker_identity():
    info = load_runtime_info()
    path = pathlib.Path(executable_path()).resolve()
    return path, info.sha256


def _stale(session, identity):
    return (session.owner_pid != os.getpid() or session.identity[0] != identity[0]
            or session.identity[1] != identity[1] or session.process.poll() is not None)


def _take_lock(lock, cancellation):
    if cancellation is None:
        lock.acquire()
        return
    raise_if_cancelled(cancellation)
    while not lock.acquire(timeout=_CANCELLATION_POLL_SECONDS):
        raise_if_cancelled(cancellation)
    try:
        raise_if_cancelled(cancellation)
    except BaseException:
        lock.release()
        raise


@contextlib.contextmanager
def _worker_request(options, cancellation=None):
    """Lends the process's worker to one request, starting or replacing it as needed."""
    global _PERSISTENT_WORKER
    check_instance(options, OfficeImportOptions, qualified_name(OfficeImportOptions))
    _refuse_if_busy()
    lock = _WORKER_LOCK
    _take_lock(lock, cancellation)
    session = None
    try:
        started = time.monotonic()
        identity = _worker_identity()
        session = _PERSISTENT_WORKER
        if session is not None and _stale(session, identity):
            stale, session = session, None
            _discard_worker(stale)
        if session is None:
            session = _start_worker(options, started, identity, cancellation)
            _PERSISTENT_WORKER = session
        else:
            session.configure_request(options, started)
        yield session
    except BaseException:
        try:
            if session is not None and session.owner_pid == os.getpid():
                _discard_worker(session)
        finally:
            lock.release()
        raise
    lock.release()


def _start_worker(options, started, identity, cancellation):
    path, digest = identity
    validate_executable_digest(path, digest)
    process = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, bufsize=0)
    if process.stderr is None:
        _terminate_worker(process)
        raise OfficeWorkerError("Office worker stderr is unavailable")
    _widen_pipes(process)
    try:
        session = _WorkerSession(
            process=process, runner=_OperationRunner(), stderr_drainer=_StderrDrainer(process.stderr),
            identity=identity, owner_pid=os.getpid(), total_deadline=started + options.timeout_seconds,
            startup_deadline=started + options.startup_timeout_seconds,
            idle_timeout_seconds=options.idle_timeout_seconds)
    except BaseException:
        # A worker nobody can talk to is not left running.
        _terminate_worker(process)
        raise
    request_id = uuid.uuid4()
    try:
        session.write_frame(_hello_frame(request_id), options.max_frame_bytes, startup=True,
                            cancellation=cancellation)
        ready = _expect_frame(session, FrameType.READY, request_id, options.max_frame_bytes, startup=True,
                              cancellation=cancellation)
        session.translation_batches = _offers(ready.payload, "translation_batches")
    except BaseException:
        session.terminate()
        raise
    return session


def _offers(payload, name):
    """Whether a READY payload offers ``name``; anything but an "optional" object saying true
    offers nothing."""
    optional = payload.get("optional")
    return type(optional) is dict and optional.get(name) is True


# Room for a few batch frames in each pipe, so that the worker writes its next batch while this
# side decodes the last one, and reads translations while this side encodes more.
_PIPE_BYTES = 1 << 20


def _widen_pipes(process):
    setting = getattr(fcntl, "F_SETPIPE_SZ", None) if fcntl is not None else None
    if setting is None:
        return
    for pipe in (process.stdin, process.stdout):
        try:
            fcntl.fcntl(pipe.fileno(), setting, _PIPE_BYTES)
        except (OSError, ValueError, AttributeError):
            # A smaller pipe only costs speed: the limit of the host stands.
            pass


def _discard_worker(session):
    global _PERSISTENT_WORKER
    if _PERSISTENT_WORKER is session:
        _PERSISTENT_WORKER = None
    session.terminate()


def _shutdown_worker():
    global _PERSISTENT_WORKER
    if not _WORKER_LOCK.acquire(timeout=1.0):
        return
    try:
        session, _PERSISTENT_WORKER = _PERSISTENT_WORKER, None
        if session is not None:
            session.close()
    finally:
        _WORKER_LOCK.release()


def _persistent_worker_pid():
    if threading.get_ident() in _BUSY_CONSUMERS:
        # This thread's own suspended extraction holds the lock: nothing else can change the slot.
        return _live_worker_pid()
    with _WORKER_LOCK:
        return _live_worker_pid()


def _live_worker_pid():
    session = _PERSISTENT_WORKER
    if session is None or session.owner_pid != os.getpid() or session.process.poll() is not None:
        return None
    return session.process.pid


def _reset_worker_after_fork():
    global _PERSISTENT_WORKER, _WORKER_LOCK
    session, _PERSISTENT_WORKER = _PERSISTENT_WORKER, None
    _WORKER_LOCK = threading.Lock()
    if session is not None:
        session.detach_after_fork()


atexit.register(_shutdown_worker)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_worker_after_fork)


# --- request payloads ------------------------------------------------------------------------------

# Sent with every request in this order; the client keeps its own deadlines, the validation
# mode and the tag policy.
_SENT_OPTIONS = (
    "max_frame_bytes", "max_unit_bytes", "max_zip_entries", "max_compressed_bytes", "max_uncompressed_bytes",
    "max_compression_ratio", "max_text_unit_chars", "include_headers_footers", "include_comments",
    "include_slides", "include_speaker_notes", "include_notes", "include_slide_masters",
    "include_slide_layouts", "include_notes_masters", "include_handout_masters",
    "include_master_layout_content", "include_alt_text", "include_charts", "include_diagrams",
    "include_document_metadata", "include_hidden_slides",
)


def _options_payload(options):
    payload = {name: getattr(options, name) for name in _SENT_OPTIONS}
    if isinstance(options, OfficeExportOptions):
        payload["max_translation_units"] = options.max_translation_units
        payload["max_translation_bytes"] = options.max_translation_bytes
        payload["missing_translation_policy"] = options.missing_translation_policy.value
        payload["extra_translation_policy"] = options.extra_translation_policy.value
    return payload


def _required(payload):
    required = payload.get("required")
    if type(required) is not dict:
        raise OfficeProtocolError("Office worker frame is missing required object")
    return required


def _error_message(payload):
    required = payload.get("required")
    if type(required) is dict and type(required.get("message")) is str:
        return required["message"]
    return "Office worker error"


def _worker_error(payload):
    """The error of an ERROR frame. A package fault comes with its parts too: an unsafe name is
    quoted by the host's rule, as the in-process road quotes it, and the parts stay with the
    error (``fault``: kind, text, detail) for the backend, which knows the caller's package."""
    error = OfficeWorkerError(_error_message(payload))
    optional = payload.get("optional")
    if type(optional) is dict:
        fault = tuple(optional.get(key) for key in ("fault", "text", "detail"))
        if all(type(part) is str for part in fault):
            if fault[0] == "unsafe_name":
                error = OfficeWorkerError(fault[1] + repr(fault[2]))
            error.fault = fault
    return error


def _optional_string(values, key):
    value = values.get(key)
    if value is None or type(value) is str:
        return value
    raise OfficeProtocolError("Office worker optional field is not a string: " + key)


def _warning_from_payload(payload):
    required = _required(payload)
    code, message = required.get("code"), required.get("message")
    if type(code) is not str or type(message) is not str:
        raise OfficeProtocolError("Office worker warning is missing code or message")
    optional = payload.get("optional")
    if optional is None:
        optional = {}
    elif type(optional) is not dict:
        raise OfficeProtocolError("Office worker warning optional value is not an object")
    extensions = optional.get("extensions")
    copied = {}
    if extensions is not None:
        if type(extensions) is not dict:
            raise OfficeProtocolError("Office worker warning extensions value is not an object")
        for name, value in extensions.items():
            if type(value) is not str:
                raise OfficeProtocolError("Office worker warning extension is not a string pair")
            copied[name] = value
    unit_id = _optional_string(optional, "unit_id")
    part = _optional_string(optional, "part")
    return OfficeWarning(code=code, message=message, unit_id=unit_id, part=part, extensions=copied)


# --- extraction ------------------------------------------------------------------------------------

def _check_extraction(file_format, source_locale, target_locale, options):
    check_str(file_format)
    check_str(source_locale)
    check_str_or_none(target_locale)
    check_instance(options, OfficeImportOptions, qualified_name(OfficeImportOptions))


def _extraction_frame(request_id, source_path, file_format, source_locale, target_locale, options):
    return ProtocolFrame(FrameType.EXTRACT_REQUEST, request_id, {"required": {
        "format": file_format,
        "source_path": str(source_path),
        "source_locale": source_locale,
        "target_locale": target_locale,
        "options": _options_payload(options),
    }})


def _extraction_frames(session, source_path, file_format, source_locale, target_locale, options):
    """The worker's answer frames of one extraction, up to DONE; failures raise."""
    request_id = uuid.uuid4()
    session.write_frame(_extraction_frame(request_id, source_path, file_format, source_locale,
                                          target_locale, options), options.max_frame_bytes)
    while True:
        frame = session.read_frame(options.max_frame_bytes)
        _validate_request(frame, request_id)
        frame_type = frame.frame_type
        if frame_type == FrameType.DONE:
            return
        if frame_type == FrameType.WARNING:
            _warning_from_payload(frame.payload)
        elif frame_type == FrameType.ERROR:
            raise _worker_error(frame.payload)
        elif frame_type in (FrameType.DOCUMENT_START, FrameType.UNIT, FrameType.UNIT_BATCH):
            yield frame
        else:
            raise OfficeProtocolError("Unexpected Office worker frame: %d" % frame_type)


def extract_with_worker(source_path, file_format, source_locale, target_locale, options):
    """The worker's source fingerprint and every unit of the package, in the worker's order."""
    _check_extraction(file_format, source_locale, target_locale, options)
    fingerprint, units = "", []
    with _worker_request(options) as session:
        for frame in _extraction_frames(session, source_path, file_format, source_locale, target_locale,
                                        options):
            if frame.frame_type == FrameType.UNIT:
                units.append(_unit_of(frame))
            elif frame.frame_type == FrameType.UNIT_BATCH:
                units.extend(_units_of(frame))
            else:
                value = _required(frame.payload).get("source_fingerprint", "")
                fingerprint = value if type(value) is str else str(value)
    return fingerprint, units


def extract_with_worker_iter(source_path, file_format, source_locale, target_locale, options):
    """The package's units one pull at a time; the worker is held from the first pull to the end."""
    _check_extraction(file_format, source_locale, target_locale, options)
    return _extract_lazily(source_path, file_format, source_locale, target_locale, options)


def _extract_lazily(source_path, file_format, source_locale, target_locale, options):
    consumer = _CONSUMER_THREAD.get()
    if consumer is None:
        consumer = threading.get_ident()
    if consumer in _BUSY_CONSUMERS:
        raise OfficeWorkerError(_BUSY_MESSAGE)
    with _worker_request(options) as session:
        _BUSY_CONSUMERS[consumer] = _BUSY_CONSUMERS.get(consumer, 0) + 1
        try:
            for frame in _extraction_frames(session, source_path, file_format, source_locale, target_locale,
                                            options):
                if frame.frame_type == FrameType.DOCUMENT_START:
                    continue
                for item in _units_of(frame):
                    suspended = time.monotonic()
                    yield item
                    # The consumer's time with a unit is not the worker's: the total deadline
                    # counts only the conversation's own time.
                    session.total_deadline += time.monotonic() - suspended
        finally:
            left = _BUSY_CONSUMERS.pop(consumer) - 1
            if left:
                _BUSY_CONSUMERS[consumer] = left


# --- reinsertion -----------------------------------------------------------------------------------

def _validate_translation_limits(options):
    for name in ("max_text_unit_chars", "max_translation_units", "max_translation_bytes"):
        if getattr(options, name) < 1:
            raise OfficeReinsertionError("%s must be at least 1" % name)


def _translation_text(data, target_locale):
    text = data.target
    if type(target_locale) is str and target_locale and target_locale in data.targets:
        text = data.targets[target_locale].text
    return text if text else ""


def _translation_size(unit_id, source, target):
    return len(unit_id.encode("utf-8")) + len(source.encode("utf-8")) + len(target.encode("utf-8"))


# The worker's counters are read as the runtime description's numbers are.
_int_value = _json_int


def _checked_translation(number, pair, size, target_locale, options, cancellation):
    """The unit id and unit of the ``number``-th translation, held to the request's limits, and
    the byte count with it."""
    if type(pair) is not tuple or len(pair) != 2 or not isinstance(pair[0], str) \
            or not isinstance(pair[1], Data):
        raise type_error("tuple[str, %s]" % qualified_name(Data), pair)
    unit_id, data = pair
    raise_if_cancelled(cancellation)
    if number > options.max_translation_units:
        raise OfficeReinsertionError(
            "Office translations exceed max_translation_units (%d)" % options.max_translation_units)
    text = _translation_text(data, target_locale)
    if len(text) > options.max_text_unit_chars:
        raise OfficeReinsertionError("Office translation exceeds max_text_unit_chars")
    size += _translation_size(unit_id, data.source, text)
    if size > options.max_translation_bytes:
        raise OfficeReinsertionError(
            "Office translations exceed max_translation_bytes (%d)" % options.max_translation_bytes)
    return unit_id, data, size


_NATIVE_LIMIT = (1 << 64) - 1


def _send_translation_batches(session, request_id, frame_of, items, target_locale, options, cancellation):
    """The translations in TRANSLATION_BATCH frames: a batch's worth of pairs at a time is checked
    and encoded natively, cancellation looked at between them; a pair the native pass leaves (a
    fault, or values only the host encodes) goes through `_checked_translation`, which raises
    what it raises."""
    from varnu import _native

    encode = _native.office_translation_payloads
    batch = _TranslationBatch(session, request_id, options.max_frame_bytes, cancellation)
    limits = tuple(min(getattr(options, name), _NATIVE_LIMIT) for name in (
        "max_translation_units", "max_text_unit_chars", "max_translation_bytes", "max_frame_bytes"))
    step = _native.office_batch_units
    units = size = 0
    pairs = list(itertools.islice(items, step))
    while pairs:
        raise_if_cancelled(cancellation)
        payloads, units, size, stop = encode(pairs, target_locale, units, size, *limits)
        batch.extend(payloads)
        if stop is None:
            pairs = list(itertools.islice(items, step))
            continue
        units += 1
        unit_id, data, size = _checked_translation(units, pairs[stop], size, target_locale, options, cancellation)
        batch.add(frame_of.payload(unit_id, data))
        pairs = pairs[stop + 1:] or list(itertools.islice(items, step))
    batch.flush()


class _TranslationBatch:
    """The translations of one request on their way to the worker, several payloads to a
    TRANSLATION_BATCH frame within the frame limit; a payload that fits no batch goes alone, as
    a TRANSLATION_UNIT frame."""

    __slots__ = ("_session", "_header", "_request_id", "_limit", "_cancellation", "_payloads", "_bytes",
                 "_units", "_head", "_tail")

    def __init__(self, session, request_id, max_frame_bytes, cancellation):
        from varnu import _native

        self._session = session
        self._request_id = request_id
        self._cancellation = cancellation
        self._limit = min(max_frame_bytes, _native.office_batch_bytes)
        self._units = _native.office_batch_units
        self._head = _native.office_batch_head
        self._tail = _native.office_batch_tail
        self._payloads = []
        # The batch payload's size so far: head, tail and the commas between its payloads.
        self._bytes = len(self._head) + len(self._tail) - 1

    def add(self, payload):
        grown = self._bytes + 1 + len(payload)
        if self._payloads and (len(self._payloads) == self._units or grown > self._limit):
            self.flush()
            grown = self._bytes + 1 + len(payload)
        if grown > self._limit:
            self._session.write_encoded(_framed, FrameType.TRANSLATION_UNIT, self._request_id, payload,
                                        cancellation=self._cancellation)
            return
        self._payloads.append(payload)
        self._bytes = grown

    def extend(self, payloads):
        size = len(payloads) + sum(map(len, payloads))
        for _ in range(2):
            if len(self._payloads) + len(payloads) <= self._units and self._bytes + size <= self._limit:
                self._payloads.extend(payloads)
                self._bytes += size
                return
            # A batch is never left part full for this: the payloads start a new one.
            self.flush()
        for payload in payloads:
            self.add(payload)

    def flush(self):
        payloads = self._payloads
        if not payloads:
            return
        self._payloads = []
        self._bytes = len(self._head) + len(self._tail) - 1
        body = b"".join((self._head, b",".join(payloads), self._tail))
        self._session.write_encoded(_framed, FrameType.TRANSLATION_BATCH, self._request_id, body,
                                    cancellation=self._cancellation)


def reinsert_with_worker(source_path, output_path, file_format, translations, target_locale, options,
                         cancellation=None):
    """Have the worker write the translations into a copy of the source package."""
    check_str(file_format)
    check_str_or_none(target_locale)
    if type(options) is not OfficeExportOptions:
        raise type_error(qualified_name(OfficeExportOptions), options)
    items = iter(translations.items() if isinstance(translations, dict) else translations)
    try:
        _validate_translation_limits(options)
        return _reinsert_with_worker_items(source_path, output_path, file_format, items, target_locale, options,
                                           cancellation)
    finally:
        _close_iterator(items)


def _reinsert_with_worker_items(source_path, output_path, file_format, items, target_locale, options,
                                cancellation):
    request_id = uuid.uuid4()
    limit = options.max_frame_bytes
    with _worker_request(options, cancellation) as session:
        session.write_frame(ProtocolFrame(FrameType.REINSERT_REQUEST, request_id, {"required": {
            "format": file_format,
            "source_path": str(source_path),
            "output_path": str(output_path),
            "target_locale": target_locale,
            "options": _options_payload(options),
        }}), limit, cancellation=cancellation)
        frame_of = _TranslationFrames(request_id, target_locale, limit)
        if session.translation_batches:
            _send_translation_batches(session, request_id, frame_of, items, target_locale, options, cancellation)
        else:
            size = 0
            for number, pair in enumerate(items, 1):
                unit_id, data, size = _checked_translation(number, pair, size, target_locale, options,
                                                           cancellation)
                session.write_encoded(frame_of, unit_id, data, cancellation=cancellation)
        raise_if_cancelled(cancellation)
        session.write_frame(ProtocolFrame(FrameType.TRANSLATION_END, request_id, {"required": {}}), limit,
                            cancellation=cancellation)
        warnings, result = [], None
        while True:
            frame = session.read_frame(limit, cancellation=cancellation)
            _validate_request(frame, request_id)
            frame_type = frame.frame_type
            if frame_type == FrameType.RESULT:
                required = _required(frame.payload)
                fingerprint = required.get("source_fingerprint", "")
                result = OfficeExportResult(
                    output_path, _int_value(required.get("units_written", 0)),
                    source_fingerprint=fingerprint if type(fingerprint) is str else str(fingerprint),
                    output_bytes=_int_value(required.get("output_bytes", 0)))
            elif frame_type == FrameType.WARNING:
                warnings.append(_warning_from_payload(frame.payload))
            elif frame_type == FrameType.DONE:
                if result is None:
                    raise OfficeProtocolError("Office worker completed reinsertion without a result frame")
                result = OfficeExportResult(result.output_path, result.units_written, tuple(warnings),
                                            result.source_fingerprint, result.output_bytes)
                break
            elif frame_type == FrameType.ERROR:
                raise _worker_error(frame.payload)
            else:
                raise OfficeProtocolError("Unexpected Office worker frame: %d" % frame_type)
    return result


# --- one-shot command ------------------------------------------------------------------------------

def _float_seconds(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        raise type_error("float", value) from None


def run_worker_command(args, timeout_seconds):
    """Run the worker executable once with ``args``; its standard-error text and exit status."""
    if type(args) is not tuple:
        raise type_error("tuple", args)
    return _run_worker_command(args, _float_seconds(timeout_seconds))


async def _run_worker_command(args, timeout_seconds):
    info = load_runtime_info()
    executable = executable_path()
    validate_executable_digest(executable, info.sha256)
    process = await asyncio.create_subprocess_exec(
        str(executable), *args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, limit=_DIAGNOSTIC_READ_BYTES)
    stdout_tail = _BoundedByteTail(max_bytes=1)
    stderr_tail = _BoundedByteTail()
    stdout_task = asyncio.ensure_future(_drain_async_stream(process.stdout, stdout_tail))
    stderr_task = asyncio.ensure_future(_drain_async_stream(process.stderr, stderr_tail))
    if process.stdin is not None:
        process.stdin.close()
    try:
        try:
            await asyncio.wait_for(process.wait(), timeout_seconds)
        except asyncio.TimeoutError:
            process.terminate()
            try:
                await asyncio.wait_for(process.wait(), 2.0)
            except asyncio.TimeoutError:
                process.kill()
                await process.wait()
            raise OfficeTimeoutError("Office worker timed out") from None
    finally:
        await asyncio.gather(stdout_task, stderr_task, return_exceptions=True)
    diagnostics = WorkerDiagnostics(stderr=stderr_tail.text(), returncode=process.returncode)
    if diagnostics.returncode not in (0, None):
        raise OfficeWorkerError(
            "Office worker exited with status %d: %s" % (diagnostics.returncode, diagnostics.stderr))
    return diagnostics


def _drain_async_stream(stream, tail):
    check_instance(tail, _BoundedByteTail, qualified_name(_BoundedByteTail))
    return _drain(stream, tail)


async def _drain(stream, tail):
    if stream is None:
        return
    try:
        while True:
            data = await stream.read(_DIAGNOSTIC_READ_BYTES)
            if not isinstance(data, bytes):
                raise type_error("bytes", data)
            if not data:
                return
            tail.append(data)
    except (ConnectionError, OSError, ValueError):
        return


run_worker_command = _mark_coroutine_function(run_worker_command)
_drain_async_stream = _mark_coroutine_function(_drain_async_stream)
