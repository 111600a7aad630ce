"""The XLSX exporter: a bilingual table in a one-sheet workbook, "Sheet1", in document order.

The workbook is written by the native workbook writer, which is handed the units one by one
by the exporters' one write loop and streams the sheet row by row into a deflated ZIP package.
A document without units gets the header-only workbook instead. Row 1 holds the column names
when ``write_header`` is true, units or not; otherwise the first unit is row 1. The workbook is
written to a hidden temporary file beside the target and moved over the target only when
everything succeeded.

What a spreadsheet cannot hold is refused with a value error before the target is touched:
more than `MAX_ROWS` rows or `MAX_COLUMNS` columns, a cell longer than `MAX_CELL_CHARACTERS`
(counted as spreadsheets count them, in UTF-16 code units), and characters XML cannot carry.
"""

from pathlib import Path
from typing import Union

from varnu import _forward, _native
from varnu._native import Workbook  # noqa: F401 - the sheet writer over records, as it stands
from varnu._typecheck import check_int, check_str, union
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.exporters._write import close_items, run_writer
from varnu.io.atomic import (
    _create_temporary_path,
    _refuse_source_as_output,
    _remove_temporary,
    commit_native_path,
)
from varnu.tabular import export_columns, iter_items

__all__ = ["export_xlsx", "export_xlsx_async"]

Structure = Union[BaseStructure, StreamingStructure]

# What a sheet holds, as the native writer enforces it.
MAX_ROWS = _native.XLSX_MAX_ROWS
MAX_COLUMNS = _native.XLSX_MAX_COLUMNS  # A to XFD
MAX_CELL_CHARACTERS = _native.XLSX_MAX_CELL_CHARACTERS

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)


def _inline_string_cell(column, row, value):
    """The markup of one inline-string cell of the header-only workbook: ``column`` letters,
    ``row`` number, ``value`` escaped (and refused, as a header is, when XML cannot carry it)."""
    check_str(column)
    check_int(row)
    check_str(value)
    return _native.xlsx_header_cell(column, row, value)


def _export_xlsx(document, filepath, *, resolve_placeholders, cancellation, **table):
    """The body of both entry points: project, name the columns, write the workbook to a
    temporary file unit by unit, and move it over the target."""
    from varnu.export_projection import prepare_export_document

    _refuse_source_as_output(document, filepath)
    projected = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    path = Path(filepath)
    options, columns = export_columns(document, projected, table)
    path.parent.mkdir(parents=True, exist_ok=True)
    items = iter(iter_items(projected))
    try:
        # Owner-only until it is moved over the target, which then gets the output's mode.
        temporary = _create_temporary_path(path)
        try:
            # A document without units gets the header-only workbook when the writer finishes.
            writer = _native.XlsxWriter(str(temporary), columns, header=options.write_header)
            run_writer(writer, items, cancellation)
            # A set event ends the body with the cancellation, the target untouched.
            commit_native_path(temporary, path, cancellation)
        except BaseException:
            _remove_temporary(temporary)
            raise
    finally:
        close_items(items)
    return None


export_xlsx, export_xlsx_async = _forward.entry_points("xlsx", _export_xlsx)
