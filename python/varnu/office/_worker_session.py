"""One running worker: its process, the I/O runner that does every pipe read and write on a
thread of its own while the request's thread waits in short slices, its standard-error drainer
and the deadlines of the current request."""

import collections
import contextlib
import queue
import subprocess
import threading
import time

from varnu._records import checked, record
from varnu._typecheck import check_instance, check_int, qualified_name, type_error
from varnu.io.atomic import raise_if_cancelled
from varnu.office.errors import OfficeTimeoutError, OfficeWorkerError
from varnu.office.protocol import encode_frame
from varnu.office._worker_diagnostics import _StderrDrainer
from varnu.office._worker_frames import _FrameReader, _write_bytes

_CANCELLATION_POLL_SECONDS = 0.05
# Frames written are gathered up to this many bytes and handed to the I/O thread together; any
# read first sends what is gathered, so the worker always has what it is answering.
_WRITE_BATCH_BYTES = 65536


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
                 "_unsent", "_unsent_bytes", "translation_batches")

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
        self._unsent = []
        self._unsent_bytes = 0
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
        # Held as they come, not copied together: a batch of translations is a large frame.
        self._unsent.append(data)
        self._unsent_bytes += len(data)
        if self._unsent_bytes >= _WRITE_BATCH_BYTES:
            self._send(startup=startup, cancellation=cancellation)

    def _send(self, *, startup, cancellation):
        chunks, self._unsent, self._unsent_bytes = self._unsent, [], 0
        process = self.process

        def operation():
            if process.stdin is None:
                raise OfficeWorkerError("Office worker stdin is unavailable")
            for chunk in chunks:
                _write_bytes(process.stdin, memoryview(chunk), flush=False)
            process.stdin.flush()
        self._execute(operation, startup=startup, cancellation=cancellation)

    @contextlib.contextmanager
    def projecting(self, syntaxes):
        """Within this scope, the unit batches read have their units' placeholders projected as
        they are decoded, under the dialect values ``syntaxes`` (see `_UnitBatchFrame.projected`)."""
        self._reader.fresh = (syntaxes,)
        try:
            yield
        finally:
            self._reader.fresh = None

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
