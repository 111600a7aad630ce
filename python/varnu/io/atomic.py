"""Atomic output files and cooperative cancellation of exports.

Every writer fills a hidden temporary file beside its target and moves it over the target only
when the whole write succeeded and nobody asked to cancel, so a failed or cancelled export
never leaves a half-written target behind. Writers that fill a stream use
`atomic_output_path`; writers whose native engine opens the file itself use
`atomic_native_path`, which hands out the path of an empty temporary file instead, and an engine
that makes its own temporary output commits it with `commit_native_path`. Every commit makes the
data durable, then the move: the file (or each file of a directory) and its directory are synced.
"""

import asyncio
import contextlib
import os
import secrets
import tempfile
import threading
from pathlib import Path

from varnu._typecheck import check_str, check_str_or_none, type_error

__all__ = [
    "AsyncExportCancelled",
    "atomic_native_path",
    "atomic_output_path",
    "commit_native_path",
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


_UMASK_LOCK = threading.Lock()


def _process_umask():
    """The process's file-creation mask, read without changing it where the system shows it."""
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    # Elsewhere the mask can only be read by setting it; the lock keeps our own readers apart.
    with _UMASK_LOCK:
        mask = os.umask(0o077)
        os.umask(mask)
    return mask


def _committed_mode(path, directory=False):
    """The permission bits an output at ``path`` gets: those of the file it replaces, else
    those an ordinary ``open`` (or ``mkdir``) gives under the process's umask."""
    try:
        return os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        return (0o777 if directory else 0o666) & ~_process_umask()


def _move_into_place(temporary, path, directory=False, mode=None):
    """Move a private temporary file (or directory) over ``path``, then give it ``mode``, by
    default that of `_committed_mode`: the temporary stays owner-only until it is the output."""
    if os.name == "nt":
        mode = None
    elif mode is None:
        mode = _committed_mode(path, directory)
    os.replace(temporary, path)
    if mode is not None:
        os.chmod(path, mode)


def _replace_uncancelled(temporary, path, cancellation, sync_file, directory=False, mode=None):
    """The commit of every atomic output: unless cancelled, make the temporary file durable
    with ``sync_file()`` and, unless cancelled meanwhile, move it over ``path``.

    Raises `AsyncExportCancelled` with the temporary file left for the caller to remove.
    """
    raise_if_cancelled(cancellation)
    sync_file()
    # A cancellation that arrived while the data was being synced still wins.
    raise_if_cancelled(cancellation)
    _move_into_place(temporary, path, directory, mode)


def _sync_and_close(stream):
    # Through the temporary file's own file object: each method the wrapper forwards is made
    # into a new function (and an attribute error raised and dropped) at its first use.
    file = stream.file
    file.flush()
    os.fsync(file.fileno())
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
        # It takes the output's mode only once it is moved over the target.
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


def _refuse_source_as_output(document, output_path):
    """Refuse to write a streaming document over a file its units are read from: the commit
    would replace that file with another one, most often in another format."""
    items = getattr(document, "items", None)
    sources = getattr(items, "source_paths", None) or (getattr(items, "source_path", None),)
    for source in sources:
        if isinstance(source, str):
            _refuse_input_as_output(source, output_path)


def _create_temporary_path(path):
    """An empty owner-only file beside ``path``, closed; it gets the output's mode when it is
    moved over ``path`` (`_move_into_place`)."""
    flags = os.O_CREAT | os.O_EXCL | os.O_RDWR
    for _ in range(_TEMPORARY_ATTEMPTS):
        candidate = path.parent / ("." + path.name + "." + secrets.token_hex(8) + ".tmp")
        try:
            descriptor = os.open(candidate, flags, 0o600)
        except FileExistsError:
            continue
        os.close(descriptor)
        return candidate
    raise FileExistsError("could not allocate a temporary output beside " + str(path))


def _sync_path(path):
    with open(path, "r+b") as stream:
        os.fsync(stream.fileno())


def _sync_tree(directory):
    """Sync every regular file of a directory tree, then each directory's entries."""
    for root, _directories, files in os.walk(directory):
        for name in files:
            file_path = os.path.join(root, name)
            if os.path.isfile(file_path) and not os.path.islink(file_path):
                _sync_path(file_path)
        _fsync_directory(root)


def commit_native_path(temporary, path, cancellation=None, *, directory=False, mode=None):
    """Commit an output an engine finished at ``temporary`` (a file, or with ``directory`` a
    directory of them) over ``path``, as every atomic output commits: its data synced, then
    moved into place with ``mode`` (by default the replaced file's, else the umask's), then the
    parent directory's entries synced. Raises `AsyncExportCancelled` when cancellation was
    requested before the move, the temporary left for the caller to remove."""
    path = Path(path)
    sync = (lambda: _sync_tree(temporary)) if directory else (lambda: _sync_path(temporary))
    _replace_uncancelled(temporary, path, cancellation, sync, directory, mode)
    _fsync_directory(path.parent)


@contextlib.contextmanager
def atomic_native_path(path, cancellation=None):
    """Hand the body the path of an empty temporary file beside ``path``, for an engine that
    opens its output itself; commit it over ``path`` when the body ended normally and no
    cancellation was requested, remove it otherwise. A cancellation ends the context quietly:
    the caller holds the event."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = None
    try:
        temporary = _create_temporary_path(path)
        yield temporary
        try:
            commit_native_path(temporary, path, cancellation)
        except AsyncExportCancelled:
            _remove_temporary(temporary)
            temporary = None
            return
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
