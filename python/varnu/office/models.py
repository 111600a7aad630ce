"""Immutable records shared by every Office operation: warnings, export results and the
description of the installed worker, and the kinds of source and sink an operation takes."""

import os
from typing import BinaryIO, Optional, Union

from varnu._records import ANY, INT, STR, TUPLE, checked, record

__all__ = ["OfficeWarning", "OfficeExportResult", "OfficeRuntimeInfo", "DocumentSource", "DocumentSink"]

DocumentSource = Union[str, os.PathLike, bytes, BinaryIO]
DocumentSink = Union[str, os.PathLike, BinaryIO]


@record(frozen=True)
class OfficeWarning:
    """One non-fatal finding of an Office operation."""

    code: str = checked(STR)
    message: str = checked(STR)
    unit_id: Optional[str] = checked(STR, nullable=True, default=None)
    part: Optional[str] = checked(STR, nullable=True, default=None)
    extensions: dict = checked("dict", fresh=dict)


@record(frozen=True)
class OfficeExportResult:
    """The outcome of one Office export; per-locale outputs report totals."""

    output_path: object = checked(ANY)
    units_written: int = checked(INT)
    warnings: tuple = checked(TUPLE, default=())
    source_fingerprint: str = checked(STR, default="")
    output_bytes: int = checked(INT, default=0)


@record(frozen=True)
class OfficeRuntimeInfo:
    """The installed worker, as its runtime description gives it."""

    worker_version: str = checked(STR)
    protocol_major: int = checked(INT)
    protocol_minor: int = checked(INT)
    rid: str = checked(STR, default="")
    build_commit: str = checked(STR, default="")
    openxml_sdk_version: str = checked(STR, default="")
    sha256: str = checked(STR, default="")
