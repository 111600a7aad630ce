"""Reading one worksheet of an XLSX workbook into units.

Before the workbook is opened, the package's central directory is checked against fixed limits
(sizes, entry count, compression ratio, member names); no member is read for that. The cells are
read natively (``varnu._native.XlsxWorkbook``); what each column means and how a row becomes a
unit is the shared tabular layout (``varnu.tabular``), as for CSV files.
"""

import os

from varnu import _native
from varnu._typecheck import check_str
from varnu.parsers._tabular import ExtractItem, TabularExtractor, TargetExtractRow, _prepend  # noqa: F401

__all__ = ["CellValue", "ExtractItem", "TargetExtractRow", "XlsxExtractor"]

CellValue = object

_MAX_COMPRESSED_BYTES = 2147483648
_MAX_ZIP_ENTRIES = 100000
_MAX_MEMBER_BYTES = 2147483648
_MAX_WORKSHEET_BYTES = 536870912
_MAX_SHARED_STRINGS_BYTES = 536870912
_MAX_UNCOMPRESSED_BYTES = 8589934592
_MAX_COMPRESSION_RATIO = 1000.0
_MAX_MEMBER_NAME_BYTES = 4096

_FILE_TYPE_MASK = 0o170000
_SYMBOLIC_LINK = 0o120000

# Rows handed over per call into the native sheet reader.
_BATCH = 512


def _validate_member_name(name):
    """Refuse a member name that is not a safe relative path inside the package."""
    check_str(name)
    trimmed = name[:-1] if name.endswith("/") else name
    unsafe = (
        not trimmed
        or len(name.encode("utf-8", "surrogateescape")) > _MAX_MEMBER_NAME_BYTES
        or name.startswith("/")
        or "\\" in name
        or "\x00" in name
        or (len(name) >= 2 and name[1] == ":")
        or any(part in ("", ".", "..") for part in trimmed.split("/"))
    )
    if unsafe:
        raise ValueError("unsafe XLSX ZIP entry: " + repr(name))


def _preflight_workbook(path):
    """Check a workbook's central directory against the package limits; read no member."""
    if os.stat(path).st_size > _MAX_COMPRESSED_BYTES:
        raise ValueError("XLSX package exceeds its compressed size limit")
    count, entries = _native.zip_directory(path, _MAX_ZIP_ENTRIES)
    if entries is None:
        raise ValueError("XLSX package has more than %d ZIP entries" % _MAX_ZIP_ENTRIES)
    seen = set()
    compressed_sum = 0
    uncompressed_sum = 0
    for name, encrypted, attributes, compressed, size in entries:
        _validate_member_name(name)
        if name in seen:
            raise ValueError("duplicate XLSX ZIP entry: " + name)
        seen.add(name)
        if encrypted:
            raise ValueError("encrypted XLSX ZIP entries are not supported")
        if (attributes >> 16) & _FILE_TYPE_MASK == _SYMBOLIC_LINK:
            raise ValueError("symbolic-link XLSX ZIP entry is not supported: " + name)
        if size > _MAX_MEMBER_BYTES:
            raise ValueError("XLSX ZIP entry exceeds its size limit: " + name)
        if name.startswith("xl/worksheets/") and size > _MAX_WORKSHEET_BYTES:
            raise ValueError("XLSX worksheet exceeds its decompression limit: " + name)
        if name == "xl/sharedStrings.xml" and size > _MAX_SHARED_STRINGS_BYTES:
            raise ValueError("XLSX shared strings exceed their decompression limit")
        compressed_sum += compressed
        uncompressed_sum += size
        if compressed_sum > _MAX_COMPRESSED_BYTES:
            raise ValueError("XLSX package exceeds its compressed size limit")
        if uncompressed_sum > _MAX_UNCOMPRESSED_BYTES:
            raise ValueError("XLSX package exceeds its decompression limit")
        if size != 0 and (compressed == 0 or size / compressed > _MAX_COMPRESSION_RATIO):
            raise ValueError("suspicious compression ratio in XLSX ZIP entry: " + name)


def _cell_str(value):
    """The text of one cell value: empty for none, the host's text form otherwise."""
    if value is None:
        return ""
    return str(value)


class XlsxExtractor(TabularExtractor):
    """Yields the data rows of one worksheet as (unit key, Data) pairs, in sheet order."""

    _FORMAT_LABEL = "xlsx"

    def _row_batches(self):
        _preflight_workbook(self.filepath)
        workbook = _native.XlsxWorkbook(self.filepath)
        sheet = None
        try:
            names = workbook.sheet_names()
            if not names:
                return
            options = self.options
            if options.sheet_name:
                name = options.sheet_name
            else:
                index = options.sheet_index
                if index < 0 or index >= len(names):
                    raise ValueError("XLSX sheet index %d does not resolve" % index)
                name = names[index]
            sheet = workbook.rows(name)
            cell_str = _cell_str
            while True:
                batch = sheet.read(_BATCH)
                if not batch:
                    return
                yield [[value if type(value) is str else cell_str(value) for value in row] for row in batch]
        finally:
            if sheet is not None:
                sheet.close()
            workbook.close()
