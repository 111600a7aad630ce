"""The checks a ZIP-based package passes before any of its members is inflated.

They read the central directory alone (``varnu._native.ZipArchive``): the package's size and
entry count, every member's name, kind and declared sizes, their sums and their compression
ratios. Each reader names its format in the messages and adds the limits of its own large parts.
"""

from __future__ import annotations

import contextlib
import os
from typing import NamedTuple

from varnu._typecheck import check_str

__all__ = ["MAX_COMPRESSED_BYTES", "MemberRecord", "archive_faults", "check_member_name", "check_member_path",
           "check_package_size", "preflight"]

MAX_COMPRESSED_BYTES = 2147483648
MAX_ZIP_ENTRIES = 100000
MAX_MEMBER_BYTES = 2147483648
MAX_UNCOMPRESSED_BYTES = 8589934592
MAX_COMPRESSION_RATIO = 1000.0
MAX_MEMBER_NAME_BYTES = 4096

_FILE_TYPE_MASK = 0o170000
_SYMBOLIC_LINK = 0o120000


class MemberRecord(NamedTuple):
    """One central-directory record, in the order ``ZipArchive.entries`` gives its fields."""

    index: int
    filename: str
    encrypted: bool
    external_attr: int
    file_size: int
    compress_size: int


def _stored_length(name):
    # Names come from the directory with the bytes that are not UTF-8 as lone surrogates.
    try:
        return len(name.encode("utf-8", "surrogateescape"))
    except UnicodeEncodeError:
        return len(name.encode("utf-8", "surrogatepass"))


def check_member_name(name, label):
    """Refuse a member name that is not a safe relative path inside the package."""
    check_member_path(name, label + " ZIP entry")


def check_member_path(name, label):
    """As `check_member_name`, for a name that is not yet an entry (``label`` names it whole)."""
    check_str(name)
    trimmed = name[:-1] if name.endswith("/") else name
    unsafe = (
        not trimmed
        or _stored_length(name) > MAX_MEMBER_NAME_BYTES
        or name.startswith("/")
        or "\\" in name
        or "\x00" in name
        or (len(name) >= 2 and name[1] == ":")
        or any(part in ("", ".", "..") for part in trimmed.split("/"))
    )
    if unsafe:
        raise ValueError("unsafe " + label + ": " + str.__repr__(name))


def check_package_size(path, label):
    if os.stat(path).st_size > MAX_COMPRESSED_BYTES:
        raise ValueError(label + " package exceeds its compressed size limit")


def preflight(path, archive, label, check_part):
    """The member records of ``archive`` (opened on ``path``), in directory order, once the whole
    directory passed; ``check_part(record)`` raises for a part above its format's own limit."""
    check_package_size(path, label)
    if archive.entry_count() > MAX_ZIP_ENTRIES:
        raise ValueError(label + " package has more than " + str(MAX_ZIP_ENTRIES) + " ZIP entries")
    records = []
    seen = set()
    compressed_total = 0
    uncompressed_total = 0
    for entry in archive.entries():
        record = MemberRecord(*entry)
        name = record.filename
        size = record.file_size
        compressed = record.compress_size
        check_member_name(name, label)
        if name in seen:
            raise ValueError("duplicate " + label + " ZIP entry: " + name)
        seen.add(name)
        if record.encrypted:
            raise ValueError("encrypted " + label + " ZIP entries are not supported")
        if (record.external_attr >> 16) & _FILE_TYPE_MASK == _SYMBOLIC_LINK:
            raise ValueError("symbolic-link " + label + " ZIP entry is not supported: " + name)
        if size > MAX_MEMBER_BYTES:
            raise ValueError(label + " ZIP entry exceeds its size limit: " + name)
        check_part(record)
        compressed_total += compressed
        uncompressed_total += size
        if compressed_total > MAX_COMPRESSED_BYTES:
            raise ValueError(label + " package exceeds its compressed size limit")
        if uncompressed_total > MAX_UNCOMPRESSED_BYTES:
            raise ValueError(label + " package exceeds its decompression limit")
        if size != 0 and (compressed == 0 or size / compressed > MAX_COMPRESSION_RATIO):
            raise ValueError("suspicious compression ratio in " + label + " ZIP entry: " + name)
        records.append(record)
    return records


@contextlib.contextmanager
def archive_faults(path, label):
    """The ZIP layer's faults within the scope as the value error of the package's format,
    naming the caller's file; the engine's own error type never reaches the caller."""
    from varnu._native import BadZipArchive

    try:
        yield
    except BadZipArchive as error:
        reason = str(error)
        opened = "cannot open %s: " % path
        if reason.startswith(opened):
            reason = reason[len(opened):]
        raise ValueError("%s package is not a readable ZIP archive: %s (%s)" % (label, path, reason)) from None
