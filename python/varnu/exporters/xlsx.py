"""The XLSX exporter: a bilingual table in a one-sheet workbook, "Sheet1", in document order.

The workbook is written by the native workbook writer, which streams the sheet row by row into
a deflated ZIP package and draws the records only as it writes them. A document without units
gets the header-only workbook instead. Row 1 holds the column names when ``write_header`` is
true, units or not; otherwise the first unit is row 1. The workbook is written to a hidden
temporary file beside the target and moved over the target only when everything succeeded.

What a spreadsheet cannot hold is refused with a value error before the target is touched:
more than `MAX_ROWS` rows or `MAX_COLUMNS` columns, a cell longer than `MAX_CELL_CHARACTERS`
(counted as spreadsheets count them, in UTF-16 code units), and characters XML cannot carry.
"""

from pathlib import Path
from typing import Protocol, Union

from varnu import _forward, _native
from varnu._native import Workbook, write_header_only_xlsx
from varnu._typecheck import check_int, check_str, union
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.io.atomic import (
    _create_temporary_path,
    _refuse_source_as_output,
    _remove_temporary,
    commit_native_path,
    raise_if_cancelled,
)
from varnu.tabular import build_export_options, export_fieldnames, iter_items, table_columns

__all__ = ["export_xlsx", "export_xlsx_async"]

Structure = Union[BaseStructure, StreamingStructure]

# What a sheet holds, as the native writer enforces it.
MAX_ROWS = _native.XLSX_MAX_ROWS
MAX_COLUMNS = _native.XLSX_MAX_COLUMNS  # A to XFD
MAX_CELL_CHARACTERS = _native.XLSX_MAX_CELL_CHARACTERS

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)


class _Closable(Protocol):
    def close(self) -> None: ...


def _close_iterator(items):
    if hasattr(items, "close"):
        items.close()


def _write_header_only_xlsx(path, headers):
    """The one-sheet workbook whose only row is row 1, holding ``headers`` (empty when none)."""
    headers = list(headers)
    for header in headers:
        check_str(header)
    write_header_only_xlsx(path, headers)


def _inline_string_cell(column, row, value):
    """The markup of one inline-string cell of the header-only workbook: ``column`` letters,
    ``row`` number, ``value`` escaped (and refused, as a header is, when XML cannot carry it)."""
    check_str(column)
    check_int(row)
    check_str(value)
    return _native.xlsx_header_cell(column, row, value)


_END = object()


def _records_with_first(document, items, fieldnames, options, cancellation, columns=None):
    """The first record (or none when there is no unit) and the record iterator, which yields
    every record in order, checking ``cancellation`` before each, and closes ``items`` when it
    stops. A record is the unit id with the unit's cell texts in column order."""
    if columns is None:
        columns = table_columns(document, fieldnames, options)
    iterator = iter(items)
    try:
        item = next(iterator, _END)
        if item is _END:
            _close_iterator(iterator)
            return None, iter(())
        unit_id, unit = item
        first = (unit_id, columns.cells(unit_id, unit))
    except BaseException:
        _close_iterator(iterator)
        raise
    return first, _records(first, iterator, columns, cancellation)


class _Records:
    """The record iterator: nothing happens before the first record is drawn, and closing it,
    drawn or not, closes the unit iterator."""

    __slots__ = ("_generator", "_iterator", "_started")

    def __init__(self, generator, iterator):
        self._generator = generator
        self._iterator = iterator
        self._started = False

    def __iter__(self):
        return self

    def __next__(self):
        self._started = True
        return next(self._generator)

    def close(self):
        # A generator that never started runs no clean-up of its own when closed.
        started = self._started
        self._generator.close()
        if not started:
            _close_iterator(self._iterator)


def _records(first, iterator, columns, cancellation):
    return _Records(_record_generator(first, iterator, columns, cancellation), iterator)


def _record_generator(first, iterator, columns, cancellation):
    cells = columns.cells
    try:
        raise_if_cancelled(cancellation)
        yield first
        for unit_id, unit in iterator:
            raise_if_cancelled(cancellation)
            yield unit_id, cells(unit_id, unit)
    finally:
        _close_iterator(iterator)


def _export_xlsx(
    document, filepath, *, header_style, write_header, source_column_name, target_column_name,
    include_id, include_status, include_comment, include_target, column_order,
    resolve_placeholders, cancellation,
):
    """The body of both entry points: project, peek at the first record, write the workbook to a
    temporary file, and move it over the target."""
    from varnu.export_projection import prepare_export_document

    _refuse_source_as_output(document, filepath)
    projected = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    path = Path(filepath)
    options = build_export_options(
        header_style=header_style,
        write_header=write_header,
        source_column_name=source_column_name,
        target_column_name=target_column_name,
        include_id=include_id,
        include_status=include_status,
        include_comment=include_comment,
        include_target=include_target,
        column_order=column_order,
    )
    # The columns are chosen on the document as given: the projection is a streaming view.
    fieldnames = export_fieldnames(document, options)
    columns = table_columns(projected, fieldnames, options)
    path.parent.mkdir(parents=True, exist_ok=True)
    # Owner-only until it is moved over the target, which then gets the output's mode.
    temporary = _create_temporary_path(path)
    records = iter(())
    try:
        try:
            first, records = _records_with_first(
                projected, iter_items(projected), fieldnames, options, cancellation, columns
            )
            if first is None:
                _write_header_only_xlsx(str(temporary), fieldnames if options.write_header else [])
            else:
                workbook = Workbook(str(temporary), autofit=False)
                workbook.sheet(
                    "Sheet1", records, columns=list(fieldnames), header=options.write_header
                ).save()
            # A set event ends the body with the cancellation, the target untouched.
            commit_native_path(temporary, path, cancellation)
        except BaseException:
            _remove_temporary(temporary)
            raise
    finally:
        _close_iterator(records)
    return None


export_xlsx, export_xlsx_async = _forward.entry_points("xlsx", _export_xlsx)
