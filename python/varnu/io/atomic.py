"""Atomic output files and cooperative cancellation of exports.

Every writer fills a hidden temporary file beside its target and moves it over the target only
when the whole write succeeded and nobody asked to cancel, so a failed or cancelled export
never leaves a half-written target behind. Writers that fill a stream use
`atomic_output_path`; writers whose native engine opens the file itself use
`_atomic_native_path`, which hands out the path of an empty temporary file instead. Both
commit through `_replace_uncancelled`.
"""

import asyncio
import contextlib
import os
import secrets
import tempfile
import threading
from typing import Optional, Protocol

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


def _remove_temporary(path):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def _replace_uncancelled(temporary, path, cancellation, sync_file):
    """The commit of both atomic outputs: unless cancelled, make the temporary file durable
    with ``sync_file()`` and, unless cancelled meanwhile, move it over ``path``.

    Raises `AsyncExportCancelled` with the temporary file left for the caller to remove.
    """
    raise_if_cancelled(cancellation)
    sync_file()
    # A cancellation that arrived while the data was being synced still wins.
    raise_if_cancelled(cancellation)
    os.replace(temporary, path)


def _sync_and_close(stream):
    stream.flush()
    os.fsync(stream.fileno())
    stream.close()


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
                _replace_uncancelled(
                    temporary, self._path, self._cancellation, lambda: _sync_and_close(stream)
                )
                self._temporary_path = ""
                _fsync_directory(self._path.parent)
        finally:
            if stream is not None and not stream.closed:
                with contextlib.suppress(OSError, ValueError):
                    stream.close()
            if self._temporary_path:
                _remove_temporary(self._temporary_path)
            self._stream = None
            self._temporary_path = ""
        return None


def atomic_output_path(path, mode="wb", *, cancellation=None, encoding=None, newline=None):
    """A context that writes ``path`` through a temporary file and commits it on success."""
    check_str(mode)
    check_str_or_none(encoding)
    check_str_or_none(newline)
    return _AtomicOutput(path, mode, cancellation, encoding, newline)


# ---- the path form, for engines that open their output file themselves ----

_TEMPORARY_ATTEMPTS = 128


class _FileModeSetter(Protocol):
    def __call__(self, descriptor: int, mode: int) -> None: ...


_FILE_MODE_SETTER: Optional[_FileModeSetter] = getattr(os, "fchmod", None)


def _refuse_input_as_output(input_path, output_path):
    """Refuse an output that is the input file itself (same file by any path or link).

    The atomic commit would replace the file being read with its own conversion.
    """
    try:
        same = os.path.samefile(input_path, output_path)
    except (OSError, ValueError):  # one of them does not exist (yet): they cannot be one file
        return
    if same:
        raise ValueError(f"Output file '{os.fspath(output_path)}' is the input file "
                         f"'{os.fspath(input_path)}'; choose another output path")


def _create_temporary_path(path):
    """An empty file beside ``path`` carrying the target's permission bits, closed."""
    mode = None
    if os.name != "nt":
        try:
            mode = os.stat(path).st_mode & 0o7777
        except FileNotFoundError:
            mode = None
    flags = os.O_CREAT | os.O_EXCL | os.O_RDWR
    for _ in range(_TEMPORARY_ATTEMPTS):
        candidate = path.parent / ("." + path.name + "." + secrets.token_hex(8) + ".tmp")
        try:
            descriptor = os.open(candidate, flags, 0o666)
        except FileExistsError:
            continue
        try:
            if mode is not None:
                if _FILE_MODE_SETTER is None:
                    raise OSError("descriptor mode preservation is unavailable on this platform")
                _FILE_MODE_SETTER(descriptor, mode)
        except BaseException:
            os.close(descriptor)
            _remove_temporary(candidate)
            raise
        os.close(descriptor)
        return candidate
    raise FileExistsError("could not allocate a temporary output beside " + str(path))


def _sync_path(path):
    with open(path, "r+b") as stream:
        os.fsync(stream.fileno())


@contextlib.contextmanager
def _atomic_native_path(path, cancellation):
    """Hand the body the path of an empty temporary file beside ``path``; commit it over
    ``path`` when the body ended normally and no cancellation was requested, remove it
    otherwise. A cancellation ends the context quietly: the caller holds the event."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = None
    try:
        temporary = _create_temporary_path(path)
        yield temporary
        try:
            _replace_uncancelled(temporary, path, cancellation, lambda: _sync_path(temporary))
        except AsyncExportCancelled:
            _remove_temporary(temporary)
            temporary = None
            return
        _fsync_directory(path.parent)
    except BaseException:
        if temporary is not None:
            _remove_temporary(temporary)
        raise


# ---- running a blocking body from a coroutine ----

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
