"""The native line-format exporter.

The bytes come from the native library's ``VarnuWriter``, which opens the file at a path it is
given; this module feeds it one unit at a time, checks a cancellation event between steps and
commits the file with its own atomic commit, since the shared atomic output hands out streams
and not paths.
"""

import asyncio
import contextlib
import inspect
import os
import secrets
from pathlib import Path
from typing import Optional, Protocol, Union

from varnu._typecheck import check_bool, type_error, union
from varnu.data._header import header_values
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.io.atomic import _cancel_requested, _fsync_directory, run_cancellable_export

__all__ = ["export_varnu", "export_varnu_async"]

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
_ITEM = "tuple[str, varnu.data.structure.Data]"
_TEMPORARY_ATTEMPTS = 128


class _AsyncExportCancelled(Exception):
    """Raised at a cancellation point of the write section; never leaves the body."""


class _Closable(Protocol):
    def close(self) -> None: ...


class _FileModeSetter(Protocol):
    def __call__(self, descriptor: int, mode: int) -> None: ...


_FILE_MODE_SETTER: Optional[_FileModeSetter] = getattr(os, "fchmod", None)


def _raise_if_cancelled(cancellation):
    if _cancel_requested(cancellation):
        raise _AsyncExportCancelled()


def _remove(path):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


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
            _remove(candidate)
            raise
        os.close(descriptor)
        return candidate
    raise FileExistsError("could not allocate a temporary output beside " + str(path))


@contextlib.contextmanager
def _atomic_native_path(path, cancellation):
    """Hand the body the path of an empty temporary file; commit it over ``path`` when the
    body ended normally and no cancellation was requested, remove it otherwise."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = None
    try:
        temporary = _create_temporary_path(path)
        yield temporary
        if _cancel_requested(cancellation):
            _remove(temporary)
            temporary = None
            return
        with open(temporary, "r+b") as stream:
            os.fsync(stream.fileno())
        if _cancel_requested(cancellation):
            _remove(temporary)
            temporary = None
            return
        os.replace(temporary, path)
        _fsync_directory(path.parent)
    except BaseException:
        if temporary is not None:
            _remove(temporary)
        raise


def _iter_items(document):
    if isinstance(document, BaseStructure):
        return document.data.items()
    return document.items


def _close_iterator(items):
    if hasattr(items, "close"):
        items.close()


def _check_structure(document):
    if not isinstance(document, (BaseStructure, StreamingStructure)):
        raise type_error(_STRUCTURE, document)


def _export_varnu(document, filepath, cancellation):
    """Write ``document`` to ``filepath`` in the native line format and commit it; returns
    normally also when it stopped for a cancellation (the caller holds the event)."""
    _check_structure(document)
    target = Path(filepath)
    iterator = iter(_iter_items(document))
    try:
        with _atomic_native_path(target, cancellation) as temporary:
            from varnu._interchange_native import VarnuWriter

            writer = VarnuWriter(str(temporary), *header_values(document))
            try:
                for item in iterator:
                    if not (
                        type(item) is tuple
                        and len(item) == 2
                        and isinstance(item[0], str)
                        and isinstance(item[1], Data)
                    ):
                        raise type_error(_ITEM, item)
                    _raise_if_cancelled(cancellation)
                    writer.write(item[0], item[1])
                _raise_if_cancelled(cancellation)
                writer.close()
                _raise_if_cancelled(cancellation)
            except _AsyncExportCancelled:
                with contextlib.suppress(BaseException):
                    writer.abort()
            except BaseException:
                with contextlib.suppress(BaseException):
                    writer.abort()
                raise
    finally:
        _close_iterator(iterator)
    return None


def _check_arguments(document, resolve_placeholders):
    _check_structure(document)
    check_bool(resolve_placeholders)


def export_varnu(document, filepath, *, resolve_placeholders=True):
    """Write ``document`` as a native line file at ``filepath``."""
    _check_arguments(document, resolve_placeholders)
    from varnu.export_projection import prepare_export_document

    projected = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    _export_varnu(projected, filepath, None)


def export_varnu_async(document, filepath, *, resolve_placeholders=True):
    """The coroutine twin of `export_varnu`; cancelling it stops the worker cooperatively."""
    _check_arguments(document, resolve_placeholders)
    return _export_varnu_async(document, filepath, resolve_placeholders)


async def _export_varnu_async(document, filepath, resolve_placeholders):
    from varnu.export_projection import prepare_export_document

    projected = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    await run_cancellable_export(lambda event: _export_varnu(projected, filepath, event))
    return None


def _mark_coroutine_function(function):
    # The twin checks its arguments before a coroutine exists, yet introspection must still
    # report it as a coroutine function.
    marker = getattr(inspect, "markcoroutinefunction", None)
    if marker is not None:
        return marker(function)
    function._is_coroutine = getattr(asyncio.coroutines, "_is_coroutine", None)
    return function


_mark_coroutine_function(export_varnu_async)
