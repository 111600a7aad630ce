"""Regeneration of CSV and XLSX tables: the original written again, only its target cells changed.

The original's first row decides the layout, exactly as the table readers decide it; the target
columns that receive translations are chosen once per run. The passes over the bytes are native
(``varnu._native.CsvRegeneration`` and ``XlsxRegeneration``): they read the table row by row, key
each data row by the readers' own row-key rule and numbering, find the row's unit (a whole
document's in its map, a streaming document's through the unit provider) and take its texts by the
one replacement rule, for the target columns and lookup locales settled here once per table.

A CSV copy is written anew in the standard dialect (minimal quoting, CRLF); an XLSX copy keeps
every member, its name, order, record and the archive comment, and only the chosen worksheet's
target cells change, into inline-string cells.
"""

import os
import posixpath
import tempfile
from pathlib import Path
from typing import Union

from lxml import etree

from varnu import _forward, _native
from varnu._typecheck import check_int, check_str, check_str_or_none, type_error, union
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.exporters._regen_units import (
    _document_spelling, _own_target_serves, _replacement_for_unit, _UnitProvider, _warn_if_kept,
    _warn_if_nothing_matched, _whole_units, regenerate,
)
from varnu.io.atomic import raise_if_cancelled
from varnu.parsers._zip_package import (
    MAX_COMPRESSED_BYTES,
    MAX_COMPRESSION_RATIO,
    MAX_MEMBER_NAME_BYTES,
    MAX_UNCOMPRESSED_BYTES,
    MAX_ZIP_ENTRIES,
    check_member_name,
    preflight,
)
from varnu.tabular import (
    ResolvedTabularLayout,
    build_import_options,
    normalize_language_header,
    resolve_tabular_layout,
)

__all__ = [
    "regen_csv",
    "regen_csv_async",
    "regen_xlsx",
    "regen_xlsx_async",
]

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union("varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure")

SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
OFFICE_REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"

# The package limits are the shared ZIP preflight's; the worksheet, shared-string and cell limits
# the native engine's, which enforces them.
_MAX_ZIP_ENTRIES = MAX_ZIP_ENTRIES
_MAX_COMPRESSED_BYTES = MAX_COMPRESSED_BYTES
_MAX_UNCOMPRESSED_BYTES = MAX_UNCOMPRESSED_BYTES
_MAX_COMPRESSION_RATIO = MAX_COMPRESSION_RATIO
_MAX_MEMBER_NAME_BYTES = MAX_MEMBER_NAME_BYTES
_MAX_WORKBOOK_XML_BYTES = 16777216
_MAX_RELATIONSHIPS_XML_BYTES = 16777216
_LIMITS = _native.XLSX_REGEN_LIMITS
_COPY_BUFFER_BYTES = _LIMITS["copy_buffer_bytes"]
_MAX_MEMBER_BYTES = _LIMITS["max_member_bytes"]
_MAX_SHARED_STRINGS_XML_BYTES = _LIMITS["max_shared_strings_xml_bytes"]
_MAX_WORKSHEET_XML_BYTES = _LIMITS["max_worksheet_xml_bytes"]
_MAX_OUTPUT_WORKSHEET_BYTES = _LIMITS["max_output_worksheet_bytes"]
_MAX_SHARED_STRINGS = _LIMITS["max_shared_strings"]
_MAX_CELL_CHARACTERS = _LIMITS["max_cell_characters"]
_MAX_ROW_COLUMNS = _LIMITS["max_row_columns"]
_SHARED_STRING_CACHE_ENTRIES = _LIMITS["shared_string_cache_entries"]

_SHARED_STRINGS_MEMBER = "xl/sharedStrings.xml"
_WORKBOOK_MEMBER = "xl/workbook.xml"
_WORKBOOK_RELS_MEMBER = "xl/_rels/workbook.xml.rels"


def _check_document(document):
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        raise type_error(_STRUCTURE, document)


def _check_layout(layout):
    if not isinstance(layout, ResolvedTabularLayout):
        raise type_error("varnu.tabular.ResolvedTabularLayout", layout)


# ---------------------------------------------------------------------------------------------
# Target columns and row replacement


def _layout_target_locale(layout):
    _check_layout(layout)
    return layout.target_locale


def _base_language(locale):
    check_str(locale)
    return locale.replace("_", "-").split("-", 1)[0].lower()


def _find_target_column(layout, locale):
    """The column of ``locale``: its own, else the one column of its base language, else the
    generic target column; -1 when none fits."""
    _check_layout(layout)
    check_str(locale)
    wanted = normalize_language_header(locale) or locale
    columns = layout.target_columns
    if wanted in columns:
        return columns[wanted]
    base = _base_language(wanted)
    same_base = [column for key, column in columns.items() if key and _base_language(key) == base]
    if len(same_base) == 1:
        return same_base[0]
    return columns.get("", -1)


def _target_columns_for_layout(document, layout, requested_locale):
    """The (locale or None, column) pairs that receive translations, chosen once per table."""
    _check_document(document)
    _check_layout(layout)
    check_str_or_none(requested_locale)
    if requested_locale is not None:
        column = _find_target_column(layout, requested_locale)
        return () if column < 0 else ((requested_locale, column),)
    document_locale = document.target_locale
    if document_locale is not None:
        column = _find_target_column(layout, document_locale)
        if column >= 0:
            return ((document_locale, column),)
    if not layout.target_columns:
        return ()
    return tuple((key or None, column) for key, column in layout.target_columns.items())


def _prepend_row(first, rows):
    """``first``, then every row of ``rows``; closing or raising into it reaches ``rows``."""
    yield first
    yield from rows


def _row_replacements(provider, document, unit_id, columns):
    """(column, text) for every target column whose unit has a replacement text."""
    document_locale = document.target_locale
    found = []
    for locale, column in columns:
        lookup_locale = _document_spelling(document, locale if locale else document_locale)
        unit = provider.get(unit_id, lookup_locale)
        text = _replacement_for_unit(unit, document, lookup_locale)
        if text is not None:
            found.append((column, text))
    return found


def _replace_row_targets(row, provider, document, unit_id, columns):
    """Sets the target cells of ``row`` (a list, changed in place) that have a translation; a
    row too short for a target column is padded with empty cells first."""
    if not isinstance(row, list):
        raise type_error("list", row)
    _check_document(document)
    check_str(unit_id)
    for column, text in _row_replacements(provider, document, unit_id, columns):
        while len(row) <= column:
            row.append("")
        row[column] = text


def _settled_columns(document, columns):
    """The (column, lookup locale, whether the unit's own target serves it) of every target
    column, decided once per table for the native pass, which finds each row's unit, takes its
    texts and checks the row's source cell itself."""
    document_locale = document.target_locale
    settled = []
    for locale, column in columns:
        locale = locale if locale else document_locale
        check_str_or_none(locale)
        locale = _document_spelling(document, locale)
        settled.append((column, locale, _own_target_serves(document, locale)))
    return settled


def _resolved_layout(first, options, document, source_locale, target_locale, label):
    return resolve_tabular_layout(
        first,
        len(first),
        options,
        source_locale or document.source_locale,
        target_locale or document.target_locale,
        label,
    )


# What a CSV pass over a table without rows gives: nothing kept, no unit found, no column.
_NO_ROWS = (0, False, ())


def _header_is_data(layout):
    return not (layout.has_header and not layout.include_header_as_data)


# ---------------------------------------------------------------------------------------------
# CSV


def _regen_csv(document, original_filepath, output_path, *, target_locale, source_locale, header_mode,
               include_header_as_data, source_column, target_column, target_columns, id_column,
               status_column, comment_column, preserve_extra_columns, strict_language_headers,
               resolve_placeholders, cancellation):
    """The body of both CSV entry points."""
    source = Path(original_filepath)
    options = build_import_options(
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
    )

    def rewrite(stream):
        with _native.CsvRegeneration(source) as table:
            raise_if_cancelled(cancellation)
            first = table.first()
            if first is None:
                return _NO_ROWS
            layout = _resolved_layout(first, options, document, source_locale, target_locale, "csv")
            columns = _target_columns_for_layout(document, layout, target_locale)
            # Rows left as they were (their source cell is not their unit's), and whether a row
            # found its unit natively.
            kept, matched = table.write(
                stream.fileno(),
                _header_is_data(layout),
                layout.id_column,
                layout.source_column,
                "csv",
                _whole_units(document),
                provider._lookup,
                _settled_columns(document, columns),
                cancellation,
            )
            return kept, matched, columns

    with _UnitProvider(document, resolve_placeholders=resolve_placeholders, cancellation=cancellation, markup=False) as provider:
        kept, matched, columns = regenerate(provider, output_path, cancellation, rewrite)
    if columns:
        _warn_if_kept("CSV", original_filepath, kept)
        _warn_if_nothing_matched(provider, "CSV", original_filepath, matched)
    return None


regen_csv, regen_csv_async = _forward.entry_points("csv", _regen_csv, "regen", module=__name__)


# ---------------------------------------------------------------------------------------------
# XLSX cell limits and column letters


def _validate_cell_text(value, label):
    check_str(value)
    check_str(label)
    if len(value) > _MAX_CELL_CHARACTERS:
        raise ValueError(label + " exceeds Excel's " + str(_MAX_CELL_CHARACTERS) + "-character limit")


def _column_reference(index):
    check_int(index)
    return _native.xlsx_column_letters(index)


# ---------------------------------------------------------------------------------------------
# XLSX package checks and member reading


def _validate_xlsx_member_name(name):
    check_member_name(name, "XLSX")


def _check_xlsx_part(record):
    name = record.filename
    if name.endswith("/") and (record.file_size or record.compress_size):
        raise ValueError("XLSX directory entry contains data: " + name)
    if name == _SHARED_STRINGS_MEMBER and record.file_size > _MAX_SHARED_STRINGS_XML_BYTES:
        raise ValueError("XLSX sharedStrings.xml exceeds its decompression limit")


def _preflight_xlsx_package(source_path, archive):
    """(records in directory order, {name: record}), once the whole directory has passed."""
    records = tuple(preflight(source_path, archive, "XLSX", _check_xlsx_part))
    return records, {record.filename: record for record in records}


def _required_xlsx_member(entries, name):
    record = entries.get(name)
    if record is None or record.filename.endswith("/"):
        raise ValueError("XLSX package is missing required member: " + name)
    return record


def _read_xlsx_member(archive, info, limit, label, cancellation):
    if info.file_size > limit:
        raise ValueError(label + " exceeds its decompression limit")
    raise_if_cancelled(cancellation)
    data = archive.read(info.filename, info.file_size + 1)
    if len(data) > info.file_size:
        raise ValueError(label + " exceeds its decompression limit")
    if len(data) != info.file_size:
        raise ValueError(label + " size does not match its directory record")
    return bytes(data)


def _xml_parser():
    return etree.XMLParser(
        resolve_entities=False, no_network=True, load_dtd=False, huge_tree=False, remove_blank_text=False
    )


def _parse_bounded_xml_member(archive, info, limit, label, cancellation):
    data = _read_xlsx_member(archive, info, limit, label, cancellation)
    return etree.fromstring(data, _xml_parser())


def _select_sheet(sheets, sheet_name, sheet_index):
    check_str(sheet_name)
    check_int(sheet_index)
    if sheet_name:
        for sheet in sheets:
            if sheet.get("name") == sheet_name:
                return sheet
        raise ValueError("XLSX sheet " + str.__repr__(sheet_name) + " does not resolve")
    if sheet_index < 0 or sheet_index >= len(sheets):
        raise ValueError("XLSX sheet index %d does not resolve" % sheet_index)
    return sheets[sheet_index]


def _relationship_member(target):
    if target.startswith("/"):
        return target.lstrip("/")
    return posixpath.normpath("xl/" + target)


def _worksheet_info(archive, entries, sheet_name, sheet_index, cancellation):
    """The record of the chosen worksheet, found through the workbook and its relationships."""
    workbook = _parse_bounded_xml_member(
        archive, _required_xlsx_member(entries, _WORKBOOK_MEMBER), _MAX_WORKBOOK_XML_BYTES,
        "XLSX workbook.xml", cancellation,
    )
    sheets = list(workbook.iter("{%s}sheet" % SHEET_NS))
    if not sheets:
        raise ValueError("XLSX workbook does not contain worksheets")
    sheet = _select_sheet(sheets, sheet_name, sheet_index)
    relationship_id = sheet.get("{%s}id" % OFFICE_REL_NS)
    if not relationship_id:
        raise ValueError("XLSX worksheet relationship is missing")
    relationships = _parse_bounded_xml_member(
        archive, _required_xlsx_member(entries, _WORKBOOK_RELS_MEMBER), _MAX_RELATIONSHIPS_XML_BYTES,
        "XLSX workbook relationships", cancellation,
    )
    unresolved = "XLSX worksheet relationship " + str.__repr__(relationship_id) + " does not resolve"
    for relationship in relationships.iterchildren("{%s}Relationship" % PACKAGE_REL_NS):
        if relationship.get("Id") == relationship_id:
            break
    else:
        raise ValueError(unresolved)
    if (relationship.get("TargetMode") or "").lower() == "external":
        raise ValueError("external XLSX worksheet relationships are not supported")
    target = relationship.get("Target") or ""
    if not target:
        raise ValueError(unresolved)
    name = _relationship_member(target)
    _validate_xlsx_member_name(name)
    if not name.startswith("xl/"):
        raise ValueError(
            "XLSX worksheet relationship escapes the workbook directory: " + str.__repr__(target)
        )
    record = entries.get(name)
    if record is None or record.filename.endswith("/"):
        raise ValueError("XLSX worksheet relationship resolves to a missing member: " + str.__repr__(name))
    if record.file_size > _MAX_WORKSHEET_XML_BYTES:
        raise ValueError("XLSX worksheet exceeds its decompression limit: " + name)
    return record


# ---------------------------------------------------------------------------------------------
# XLSX regeneration


def _regen_xlsx(document, original_filepath, output_path, *, target_locale, source_locale, header_mode,
                include_header_as_data, source_column, target_column, target_columns, id_column,
                status_column, comment_column, sheet_name, sheet_index, preserve_extra_columns,
                strict_language_headers, resolve_placeholders, cancellation):
    """The body of both XLSX entry points."""
    source = Path(original_filepath)
    options = build_import_options(
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
    )

    def rewrite(stream):
        with _native.ZipArchive(path=os.fspath(source)) as archive:
            _, entries = _preflight_xlsx_package(source, archive)
            worksheet = _worksheet_info(archive, entries, sheet_name, sheet_index, cancellation)
        shared = entries.get(_SHARED_STRINGS_MEMBER)
        shared_index = None if shared is None or shared.filename.endswith("/") else shared.index
        with _native.XlsxRegeneration(source, shared_index, tempfile.gettempdir(), cancellation) as package:
            first = package.first_row(worksheet.index)
            if first is None:
                sheet_layout = None
                columns = ()
            else:
                number, values = first
                # The header is the sheet's row 1, as the reader takes it: a sheet that leaves
                # row 1 out has an empty one.
                header = values if number == 1 else []
                layout = _resolved_layout(header, options, document, source_locale, target_locale, "xlsx")
                columns = _target_columns_for_layout(document, layout, target_locale)
                sheet_layout = (not _header_is_data(layout), layout.id_column, layout.source_column)
            # Rows left as they were (their source cell is not their unit's), and whether a row
            # found its unit natively.
            kept, matched = package.write(
                stream.fileno(), worksheet.index, sheet_layout, "xlsx", _whole_units(document),
                provider._lookup, _settled_columns(document, columns),
            )
            return kept, matched, columns

    with _UnitProvider(document, resolve_placeholders=resolve_placeholders, cancellation=cancellation, markup=False) as provider:
        kept, matched, columns = regenerate(provider, output_path, cancellation, rewrite, "w+b")
    if columns:
        _warn_if_kept("XLSX", original_filepath, kept)
        _warn_if_nothing_matched(provider, "XLSX", original_filepath, matched)
    return None


regen_xlsx, regen_xlsx_async = _forward.entry_points("xlsx", _regen_xlsx, "regen", module=__name__)
