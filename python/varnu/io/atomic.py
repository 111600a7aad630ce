"""Atomic output files and cooperative cancellation of exports.

Every writer fills a hidden temporary file beside its target and moves it over the target only
when the whole write succeeded and nobody asked to cancel, so a failed or cancelled export
never leaves a half-written target behind.
"""

import asyncio
import contextlib
import os
import tempfile
import threading

from varnu._typecheck import check_str, check_str_or_none, type_error

__all__ = [
    "AsyncExportCancelled",
    "atomic_output_path",
    "raise_if_cancelled",
    "run_cancellable_export",
]


class AsyncExportCancelled(Exception):
    """Raised at a writer's next cancellation check once cancellation was requested."""


def _cancel_requested(cancellation):
    """Whether ``cancellation`` is set; ``None`` never cancels."""
    if cancellation is None:
        return False
    state = cancellation.is_set()
    if state is not True and state is not False:
        raise type_error("bool", state)
    return state


def raise_if_cancelled(cancellation):
    """Raise ``AsyncExportCancelled`` when ``cancellation`` is set; ``None`` never cancels."""
    if _cancel_requested(cancellation):
        raise AsyncExportCancelled()
    return None


def _fsync_directory(path):
    """Flush a directory's entries to disk where the platform can open directories."""
    flag = getattr(os, "O_DIRECTORY", None)
    if flag is None:
        return None
    descriptor = os.open(path, flag)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    return None


class _AtomicOutput(contextlib.AbstractContextManager):
    """The context ``atomic_output_path`` returns: a stream on a temporary file beside the
    target, committed over the target on a clean, uncancelled exit."""

    __slots__ = (
        "_path",
        "_mode",
        "_cancellation",
        "_encoding",
        "_newline",
        "_stream",
        "_temporary_path",
    )

    def __init__(self, path, mode, cancellation, encoding, newline):
        self._path = path
        self._mode = mode
        self._cancellation = cancellation
        self._encoding = encoding
        self._newline = newline
        self._stream = None
        self._temporary_path = ""

    def __enter__(self):
        directory = self._path.parent
        directory.mkdir(parents=True, exist_ok=True)
        # Created exclusively, owner-only on POSIX, kept when closed; its name is the path text.
        stream = tempfile.NamedTemporaryFile(
            mode=self._mode,
            encoding=self._encoding,
            newline=self._newline,
            suffix=".tmp",
            prefix="." + self._path.name + ".",
            dir=directory,
            delete=False,
        )
        temporary = stream.name
        self._stream = stream
        self._temporary_path = temporary
        return stream

    def __exit__(self, exc_type, exc_value, traceback):
        stream = self._stream
        temporary = self._temporary_path
        try:
            if stream is not None and temporary and exc_type is None:
                raise_if_cancelled(self._cancellation)
                stream.flush()
                os.fsync(stream.fileno())
                stream.close()
                # A cancellation that arrived while the data was being synced still wins.
                raise_if_cancelled(self._cancellation)
                os.replace(temporary, self._path)
                self._temporary_path = ""
                _fsync_directory(self._path.parent)
        finally:
            if stream is not None and not stream.closed:
                with contextlib.suppress(OSError, ValueError):
                    stream.close()
            if self._temporary_path:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self._temporary_path)
            self._stream = None
            self._temporary_path = ""
        return None


def atomic_output_path(path, mode="wb", *, cancellation=None, encoding=None, newline=None):
    """A context that writes ``path`` through a temporary file and commits it on success."""
    check_str(mode)
    check_str_or_none(encoding)
    check_str_or_none(newline)
    return _AtomicOutput(path, mode, cancellation, encoding, newline)


async def _quiesce_cancelled_worker(worker):
    """Wait until ``worker`` has really finished, absorbing further cancellations."""
    while not worker.done():
        try:
            await asyncio.shield(worker)
        except asyncio.CancelledError:
            continue
        except Exception:
            # The worker's own failure (usually the cancellation it noticed): retrieved, dropped.
            return None
    if worker.cancelled():
        return None
    try:
        worker.result()
    except BaseException:
        pass
    return None


async def run_cancellable_export(worker_fn):
    """Run the blocking ``worker_fn(event)`` on a worker thread; cancelling the awaiting task
    sets the event and waits for the worker to stop before raising the cancellation."""
    event = threading.Event()
    worker = asyncio.ensure_future(asyncio.to_thread(worker_fn, event))
    cancelled = False
    try:
        result = await asyncio.shield(worker)
    except asyncio.CancelledError:
        cancelled = True
    if cancelled:
        event.set()
        await _quiesce_cancelled_worker(worker)
        raise asyncio.CancelledError()
    return result
