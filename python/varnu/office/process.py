"""The Office worker's process side: one persistent worker per process, lent to one request
at a time, spoken to in frames on a thread of its own, its standard error kept for messages.

Every pipe read and write runs on the session's I/O thread while the request's thread waits in
short slices, so cancellation is seen within a slice and a silent worker within its window.
Any failed request ends the worker; the next request starts a new one. The wings beside this
module hold the parts: the diagnostics, the frames on the pipes, the session, the payloads,
the translations' limits and batches, the one-shot command.
"""

import atexit
import contextlib
import contextvars
import os
import pathlib
import subprocess
import threading
import time
import uuid

try:
    import fcntl
except ImportError:  # not on every platform
    fcntl = None

from varnu._typecheck import check_instance, check_str, check_str_or_none, qualified_name, type_error
from varnu.office.errors import OfficeProtocolError, OfficeWorkerError
from varnu.office.models import OfficeExportResult
from varnu.office.options import OfficeExportOptions, OfficeImportOptions
from varnu.office.protocol import (  # noqa: F401  (the protocol names the worker's side uses)
    FrameType,
    ProtocolFrame,
    _TranslationFrames,
    data_to_unit_payload,
    decode_frame,
    encode_frame,
    unit_payload_to_data,
)
from varnu.office.runtime import _json_int, executable_path, load_runtime_info, validate_executable_digest
from varnu.io.atomic import raise_if_cancelled
# The parts' names stay importable from here, where the client's callers and tests find them.
from varnu.office._worker_diagnostics import (  # noqa: F401
    _DIAGNOSTIC_READ_BYTES,
    _DIAGNOSTIC_TAIL_BYTES,
    WorkerDiagnostics,
    _BoundedByteTail,
    _ClosableIterator,
    _close_iterator,
    _StderrDrainer,
)
from varnu.office._worker_frames import (  # noqa: F401
    _HEADER_BYTES,
    _READ_AHEAD_BYTES,
    _READ_AHEAD_FRAMES,
    _FrameReader,
    _UnitBatchFrame,
    _UnitFrame,
    _expect_frame,
    _hello_frame,
    _read_exact,
    _read_frame,
    _unit_of,
    _units_of,
    _validate_request,
    _write_bytes,
    _write_frame,
)
from varnu.office._worker_session import (  # noqa: F401
    _CANCELLATION_POLL_SECONDS,
    _WRITE_BATCH_BYTES,
    _OperationCall,
    _OperationRunner,
    _TimedOperationExpired,
    _WorkerSession,
    _terminate_worker,
)
from varnu.office._worker_payloads import (  # noqa: F401
    _SENT_OPTIONS,
    _error_message,
    _optional_string,
    _options_payload,
    _required,
    _warning_from_payload,
    _worker_error,
)
from varnu.office._worker_translations import (  # noqa: F401
    _checked_translation,
    _send_translations,
    _TranslationBatch,
    _translation_size,
    _translation_text,
    _validate_translation_limits,
)
from varnu.office._worker_command import _drain_async_stream, _float_seconds, run_worker_command  # noqa: F401

__all__ = [
    "WorkerDiagnostics",
    "worker_available",
    "extract_with_worker",
    "extract_projected_with_worker",
    "extract_projected_with_worker_iter",
    "extract_with_worker_iter",
    "reinsert_with_worker",
    "run_worker_command",
]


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
    with _worker_request(options) as session:
        fingerprint, units, _ = _extracted_units(session, source_path, file_format, source_locale, target_locale,
                                                 options)
    return fingerprint, units


def extract_projected_with_worker(source_path, file_format, source_locale, target_locale, options,
                                  placeholder_syntaxes):
    """`extract_with_worker` with the units' placeholders projected as their batches are decoded,
    as a unit without inline tags is projected with runtime placeholders on under the dialect
    values ``placeholder_syntaxes``; and the (start, end) ranges of the units left unprojected,
    which the caller projects itself."""
    _check_extraction(file_format, source_locale, target_locale, options)
    with _worker_request(options) as session, session.projecting(placeholder_syntaxes):
        return _extracted_units(session, source_path, file_format, source_locale, target_locale, options)


def _extracted_units(session, source_path, file_format, source_locale, target_locale, options):
    fingerprint, units, left = "", [], []
    for frame in _extraction_frames(session, source_path, file_format, source_locale, target_locale, options):
        if frame.frame_type == FrameType.DOCUMENT_START:
            value = _required(frame.payload).get("source_fingerprint", "")
            fingerprint = value if type(value) is str else str(value)
            continue
        start = len(units)
        if frame.frame_type == FrameType.UNIT:
            units.append(_unit_of(frame))
        else:
            units.extend(_units_of(frame))
        if type(frame) is _UnitBatchFrame and frame.projected:
            continue
        if left and left[-1][1] == start:
            left[-1] = (left[-1][0], len(units))
        else:
            left.append((start, len(units)))
    return fingerprint, units, left


def extract_with_worker_iter(source_path, file_format, source_locale, target_locale, options):
    """The package's units one pull at a time; the worker is held from the first pull to the end."""
    _check_extraction(file_format, source_locale, target_locale, options)
    return _extract_lazily(source_path, file_format, source_locale, target_locale, options)


def extract_projected_with_worker_iter(source_path, file_format, source_locale, target_locale, options,
                                       placeholder_syntaxes):
    """`extract_with_worker_iter` a frame's units at a time, their placeholders projected as their
    batches are decoded (see `extract_projected_with_worker`): pairs of a list of units and
    whether they were projected, which the caller projects itself where they were not."""
    _check_extraction(file_format, source_locale, target_locale, options)
    return _extract_lazily(source_path, file_format, source_locale, target_locale, options, (placeholder_syntaxes,))


def _extract_lazily(source_path, file_format, source_locale, target_locale, options, projecting=None):
    consumer = _CONSUMER_THREAD.get()
    if consumer is None:
        consumer = threading.get_ident()
    if consumer in _BUSY_CONSUMERS:
        raise OfficeWorkerError(_BUSY_MESSAGE)
    with _worker_request(options) as session, (
            contextlib.nullcontext() if projecting is None else session.projecting(projecting[0])):
        _BUSY_CONSUMERS[consumer] = _BUSY_CONSUMERS.get(consumer, 0) + 1
        try:
            for frame in _extraction_frames(session, source_path, file_format, source_locale, target_locale,
                                            options):
                if frame.frame_type == FrameType.DOCUMENT_START:
                    continue
                units = _units_of(frame)
                steps = units if projecting is None else (
                    (units, type(frame) is _UnitBatchFrame and frame.projected),)
                for step in steps:
                    suspended = time.monotonic()
                    yield step
                    # The consumer's time with a unit is not the worker's: the total deadline
                    # counts only the conversation's own time.
                    session.total_deadline += time.monotonic() - suspended
        finally:
            left = _BUSY_CONSUMERS.pop(consumer) - 1
            if left:
                _BUSY_CONSUMERS[consumer] = left


# --- reinsertion -----------------------------------------------------------------------------------

# The worker's counters are read as the runtime description's numbers are.
_int_value = _json_int


def reinsert_with_worker(source_path, output_path, file_format, translations, target_locale, options,
                         cancellation=None, *, _skip_untranslated=False):
    """Have the worker write the translations into a copy of the source package; with
    ``_skip_untranslated``, the translations are a document's pairs, those without a translation
    for `target_locale` left out."""
    check_str(file_format)
    check_str_or_none(target_locale)
    if type(options) is not OfficeExportOptions:
        raise type_error(qualified_name(OfficeExportOptions), options)
    items = iter(translations.items() if isinstance(translations, dict) else translations)
    try:
        _validate_translation_limits(options)
        return _reinsert_with_worker_items(source_path, output_path, file_format, items, target_locale, options,
                                           cancellation, _skip_untranslated)
    finally:
        _close_iterator(items)


def _reinsert_with_worker_items(source_path, output_path, file_format, items, target_locale, options,
                                cancellation, skip_untranslated=False):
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
        _send_translations(session, request_id, frame_of, items, target_locale, options, cancellation,
                           skip_untranslated, lambda: session.write_frame(
                               ProtocolFrame(FrameType.TRANSLATION_END, request_id, {"required": {}}), limit,
                               cancellation=cancellation))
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
