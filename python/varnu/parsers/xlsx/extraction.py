"""Reading one worksheet of an XLSX workbook into units.

Before the workbook is opened, the package's central directory is checked against fixed limits
(sizes, entry count, compression ratio, member names); no member is read for that. The cells are
read natively (``varnu._interchange_native.XlsxWorkbook``); what each column means and how a row
becomes a unit is the shared tabular layout (``varnu.tabular``), as for CSV files. Only the rows
and cells the sheet holds are read: a cell at the sheet's last row or column costs no more than one
at A1. A row the sheet leaves out gives no unit but keeps its place: data rows are numbered by
their row number in the sheet, as they were when every row was read.
"""

from varnu import _interchange_native, _native
from varnu.parsers._tabular import ExtractItem, TabularExtractor, TargetExtractRow, _prepend  # noqa: F401
from varnu.parsers._zip_package import archive_faults, check_member_name, check_package_size, preflight

__all__ = ["CellValue", "ExtractItem", "TargetExtractRow", "XlsxExtractor"]

CellValue = object

_MAX_WORKSHEET_BYTES = 536870912
_MAX_SHARED_STRINGS_BYTES = 536870912

# Rows handed over per call into the native sheet reader.
_BATCH = 512


def _validate_member_name(name):
    """Refuse a member name that is not a safe relative path inside the package."""
    check_member_name(name, "XLSX")


def _check_part(record):
    name = record.filename
    if name.startswith("xl/worksheets/") and record.file_size > _MAX_WORKSHEET_BYTES:
        raise ValueError("XLSX worksheet exceeds its decompression limit: " + name)
    if name == "xl/sharedStrings.xml" and record.file_size > _MAX_SHARED_STRINGS_BYTES:
        raise ValueError("XLSX shared strings exceed their decompression limit")


def _preflight_workbook(path):
    """Check a workbook's central directory against the package limits; read no member."""
    # The size first: a file too large is refused before it is opened as an archive.
    check_package_size(path, "XLSX")
    with _native.ZipArchive(path=path) as archive:
        preflight(path, archive, "XLSX", _check_part)


def _cell_str(value):
    """The text of one cell value: empty for none, the host's text form otherwise."""
    if value is None:
        return ""
    return str(value)


class XlsxExtractor(TabularExtractor):
    """Yields the data rows of one worksheet as (unit key, Data) pairs, in sheet order."""

    _FORMAT_LABEL = "xlsx"

    def _row_batches(self):
        with archive_faults(self.filepath, "XLSX"):
            yield from self._workbook_batches()

    def _workbook_batches(self):
        _preflight_workbook(self.filepath)
        workbook = _interchange_native.XlsxWorkbook(self.filepath)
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
            # Rows come as the texts of their cells (`_cell_str` of each value), a sparse row as
            # {column: text}, with their sheet row numbers; rows the sheet does not hold do not
            # come at all.
            sheet = workbook.rows(name)
            while True:
                batch, numbers = sheet.read(_BATCH)
                if not batch:
                    return
                yield batch, numbers
        finally:
            if sheet is not None:
                sheet.close()
            workbook.close()
