"""The entries of a gettext PO or POT file, one record per block, read by the native PO lexer.

The file is read one physical line at a time under fixed limits (line length, block size and
line count, items per repeated field), so memory stays bounded whatever the file's size. This
layer delivers flags, references and previous-value lines as text; it gives the header no
special treatment.
"""

from __future__ import annotations

import dataclasses
from pathlib import Path

__all__ = ["PoEntryRecord", "iter_po_entries", "metadata_from_header"]

@dataclasses.dataclass(slots=True)
class PoEntryRecord:
    """One entry of a PO or POT file as the lexer read it."""

    obsolete: int = 0
    msgctxt: str | None = None
    msgid: str = ""
    msgid_plural: str = ""
    msgstr: str = ""
    msgstr_plural: dict[int, str] = dataclasses.field(default_factory=dict)
    flags: list[str] = dataclasses.field(default_factory=list)
    comment: str = ""
    tcomment: str = ""
    comment_lines: list[str] = dataclasses.field(default_factory=list)
    tcomment_lines: list[str] = dataclasses.field(default_factory=list)
    occurrences: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    previous: list[str] = dataclasses.field(default_factory=list)


def iter_po_entries(path):
    """The file's entries in file order, single pass; the file is opened at the first request
    and closed when the sequence ends, fails or is closed."""
    path = Path(path)
    from varnu._interchange_native import PoEntryReader
    from varnu.parsers.interchange import iter_native_records

    yield from iter_native_records(PoEntryReader(path))


def metadata_from_header(entry):
    """The header's fields ("Key: value" lines of its msgstr), in order of first appearance."""
    metadata = {}
    for line in entry.msgstr.splitlines():
        key, colon, value = line.partition(":")
        if colon:
            metadata[key.strip()] = value.strip()
    return metadata
