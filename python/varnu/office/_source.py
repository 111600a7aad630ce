"""Where an Office operation's package comes from and how its faults are told: the caller's
source as a fingerprinted package file, the engine's and the worker's faults as Office errors,
and the choice between the worker and the in-process road. Shared by the import and the export
sides, which import it and not each other."""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import os
import tempfile
from pathlib import Path
from typing import Optional

from varnu._typecheck import check_str, qualified_name, type_error
from varnu.io.atomic import raise_if_cancelled
from varnu.office.errors import OfficePackageError, OfficeReinsertionError, OfficeUnsupportedPackageError
from varnu.office.errors import OfficeWorkerError
from varnu.office.options import OfficeImportOptions

_COPY_BUFFER_BYTES = 1048576
# The value of VARNU_OFFICE_BACKEND, in any letter case, that keeps every operation in process.
_IN_PROCESS = "inprocess"
_SOURCE_TOO_LARGE = "Office source exceeds max_compressed_bytes"
_GIVEN_BYTES = "the given bytes"


@dataclasses.dataclass(frozen=True)
class _SourceFile:
    path: Path
    fingerprint: str
    cleanup: Optional[Path] = None
    # How messages name the source: the caller's file, or the bytes it gave.
    label: str = _GIVEN_BYTES


def _check_options(options):
    if not isinstance(options, OfficeImportOptions):
        raise type_error(qualified_name(OfficeImportOptions), options)


# --- source materialisation --------------------------------------------------------------

def _sha256_file(path, limit, cancellation):
    digest = hashlib.sha256()
    total = 0
    with open(path, "rb") as stream:
        while True:
            raise_if_cancelled(cancellation)
            chunk = stream.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            total += len(chunk)
            if total > limit:
                raise OfficePackageError(_SOURCE_TOO_LARGE)
            digest.update(chunk)
    return "sha256:" + digest.hexdigest()


@contextlib.contextmanager
def _materialize_source(source, suffix, options, cancellation=None):
    """The source as a package file on disk with its fingerprint, for one operation: a path in
    place, bytes and streams as a temporary copy removed when the scope ends."""
    check_str(suffix)
    _check_options(options)
    raise_if_cancelled(cancellation)
    limit = options.max_compressed_bytes
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        yield _SourceFile(path, _sha256_file(path, limit, cancellation), label=os.fsdecode(path))
        return
    tmp_path = None
    try:
        handle = tempfile.NamedTemporaryFile("wb", suffix=suffix, delete=False)
        tmp_path = Path(handle.name)
        digest = hashlib.sha256()
        try:
            if isinstance(source, bytes):
                if len(source) > limit:
                    raise OfficePackageError(_SOURCE_TOO_LARGE)
                digest.update(source)
                handle.write(source)
            else:
                written = 0
                while True:
                    raise_if_cancelled(cancellation)
                    chunk = source.read(_COPY_BUFFER_BYTES)
                    if not isinstance(chunk, bytes):
                        raise type_error("bytes", chunk)
                    if not chunk:
                        break
                    written += len(chunk)
                    if written > limit:
                        raise OfficePackageError(_SOURCE_TOO_LARGE)
                    digest.update(chunk)
                    handle.write(chunk)
        finally:
            handle.close()
        raise_if_cancelled(cancellation)
        yield _SourceFile(tmp_path, "sha256:" + digest.hexdigest(), tmp_path)
    finally:
        if tmp_path is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp_path)


# --- units ---------------------------------------------------------------------------------

def _office_error(fault, source=_GIVEN_BYTES):
    """The Office error of an engine fault: the engine names the kind, names are quoted here and
    ``source`` names the package as its caller knows it."""
    return _fault_error(*fault.args, source=source)


def _fault_error(kind, message, detail, source=_GIVEN_BYTES):
    if kind == "unsafe_name":
        return OfficePackageError(message + repr(detail))
    if kind == "archive":
        if detail:
            return OfficePackageError("Office package member cannot be read: %s in %s (%s)" % (detail, source, message))
        return OfficePackageError("Office package is not a readable ZIP archive: %s (%s)" % (source, message))
    if kind == "unsupported":
        return OfficeUnsupportedPackageError(message)
    if kind == "reinsertion":
        return OfficeReinsertionError(message)
    return OfficePackageError(message)


@contextlib.contextmanager
def _worker_faults(source):
    """A broken archive met by the worker is the same package error as in process, naming the
    caller's package; the worker's other errors pass unchanged."""
    try:
        yield
    except OfficeWorkerError as error:
        fault = getattr(error, "fault", None)
        if fault is None or fault[0] != "archive":
            raise
        raise _fault_error(*fault, source=source) from None


def _worker_chosen(available):
    """Whether an operation takes the worker road: not where VARNU_OFFICE_BACKEND keeps it in
    process, else where ``available()`` finds a worker."""
    if os.environ.get("VARNU_OFFICE_BACKEND", "").lower() == _IN_PROCESS:
        return False
    return available()
