"""Regeneration: the original file written again with the document's translations in it.

Every entry point takes the document, the original and the output path, and rewrites only
target text; everything else of the original is carried over. XLIFF and TMX stream through the
native XML rewriter (`_regen_xml`), CSV and XLSX through the tabular rewriters
(`_regen_tables`), PO block by block (`_regen_po`). JSON i18n, HTML, IDML, DOCX and PPTX are
handed to the exporters that re-serialise those formats from a source file.
"""

import importlib

from varnu import _native
from varnu._typecheck import check_bool, check_int, check_str_or_none, type_error, union
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.exporters._regen_units import (
    _BoundedReader,
    _BoundedWriter,
    _UnitProvider,
    _XmlOutputFrame,
    _close_iterator,
    _replacement_for_unit,
    _same_locale,
)
from varnu.exporters._regen_po import _regen_po, regen_po, regen_po_async
from varnu.exporters._regen_xml import (
    _MAX_XML_EPILOG_BYTES,
    _MAX_XML_RECORD_CHARACTERS,
    _MAX_XML_RECORD_ELEMENTS,
    XLIFF_NS,
    XML_NS,
    _regen_tmx,
    _regen_xliff,
    regen_tmx,
    regen_tmx_async,
    regen_xliff,
    regen_xliff_async,
)
from varnu.exporters._regen_tables import (
    _COPY_BUFFER_BYTES,
    _MAX_CELL_CHARACTERS,
    _MAX_COMPRESSED_BYTES,
    _MAX_COMPRESSION_RATIO,
    _MAX_MEMBER_BYTES,
    _MAX_MEMBER_NAME_BYTES,
    _MAX_OUTPUT_WORKSHEET_BYTES,
    _MAX_RELATIONSHIPS_XML_BYTES,
    _MAX_ROW_COLUMNS,
    _MAX_SHARED_STRINGS,
    _MAX_SHARED_STRINGS_XML_BYTES,
    _MAX_UNCOMPRESSED_BYTES,
    _MAX_WORKBOOK_XML_BYTES,
    _MAX_WORKSHEET_XML_BYTES,
    _MAX_ZIP_ENTRIES,
    _SHARED_STRING_CACHE_ENTRIES,
    OFFICE_REL_NS,
    PACKAGE_REL_NS,
    SHEET_NS,
    _base_language,
    _column_reference,
    _find_target_column,
    _layout_target_locale,
    _preflight_xlsx_package,
    _prepend_row,
    _regen_csv,
    _regen_xlsx,
    _replace_row_targets,
    _target_columns_for_layout,
    _validate_cell_text,
    _validate_xlsx_member_name,
    _worksheet_info,
    regen_csv,
    regen_csv_async,
    regen_xlsx,
    regen_xlsx_async,
)
from varnu.export_projection import prepare_export_document
from varnu.io._twin import _mark_coroutine_function

__all__ = [
    "regen_csv",
    "regen_csv_async",
    "regen_docx",
    "regen_docx_async",
    "regen_html",
    "regen_html_async",
    "regen_idml",
    "regen_idml_async",
    "regen_json_i18n",
    "regen_json_i18n_async",
    "regen_pptx",
    "regen_po",
    "regen_po_async",
    "regen_pptx_async",
    "regen_tmx",
    "regen_tmx_async",
    "regen_xlsx",
    "regen_xlsx_async",
    "regen_xliff",
    "regen_xliff_async",
]

_MAX_PO_BLOCK_CHARACTERS = _native.PO_REGEN_MAX_BLOCK_CHARACTERS

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
_OFFICE_OPTIONS = "varnu.office.options.OfficeExportOptions"
_OFFICE_RESULT = "varnu.office.models.OfficeExportResult"


def _check_document(document):
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        raise type_error(_STRUCTURE, document)


def _office_class(module_name, name):
    # The Office records, when the Office package is there; without it no value is one.
    try:
        return getattr(importlib.import_module(module_name), name)
    except ImportError:
        return None


def _check_options(options):
    if options is None:
        return
    if type(options) is not _office_class("varnu.office.options", "OfficeExportOptions"):
        raise type_error(_OFFICE_OPTIONS + " or None", options)


def _checked_office_result(result):
    if type(result) is not _office_class("varnu.office.models", "OfficeExportResult"):
        raise type_error(_OFFICE_RESULT, result)
    return result


def _component(module_name, name):
    # Loaded at the first call: regeneration of these formats costs nothing until it is used.
    return getattr(importlib.import_module(module_name), name)


def _coroutine_twin(function):
    """``function`` checks its arguments and returns the coroutine that does the work; the twin
    made of it reports itself as a coroutine function."""
    return _mark_coroutine_function(function)


# JSON i18n


def regen_json_i18n(document, original_filepath, output_path, *, target_locale=None, indent=2,
                    resolve_placeholders=True):
    """regen_json_i18n(document, original_filepath, output_path, *, target_locale=None, indent=2, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_str_or_none(target_locale)
    check_int(indent)
    check_bool(resolve_placeholders)
    regenerate = _component("varnu.exporters.json_i18n_regen", "regenerate_json_i18n")
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    regenerate(prepared, original_filepath, output_path, target_locale=target_locale, indent=indent)
    return None


@_coroutine_twin
def regen_json_i18n_async(document, original_filepath, output_path, *, target_locale=None,
                          indent=2, resolve_placeholders=True):
    """regen_json_i18n_async(document, original_filepath, output_path, *, target_locale=None, indent=2, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_str_or_none(target_locale)
    check_int(indent)
    check_bool(resolve_placeholders)
    return _json_i18n_async(
        document, original_filepath, output_path, target_locale, indent, resolve_placeholders
    )


async def _json_i18n_async(document, original_filepath, output_path, target_locale, indent,
                           resolve_placeholders):
    regenerate = _component("varnu.exporters.json_i18n_regen", "regenerate_json_i18n_async")
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    await regenerate(
        prepared, original_filepath, output_path, target_locale=target_locale, indent=indent
    )
    return None


# HTML and IDML


def regen_html(document, original_filepath, output_path, *, resolve_placeholders=True):
    """regen_html(document, original_filepath, output_path, *, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_bool(resolve_placeholders)
    export = _component("varnu.exporters.html", "export_html")
    export(document, output_path, original_filepath, resolve_placeholders=resolve_placeholders)
    return None


@_coroutine_twin
def regen_html_async(document, original_filepath, output_path, *, resolve_placeholders=True):
    """regen_html_async(document, original_filepath, output_path, *, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_bool(resolve_placeholders)
    return _forward_async(
        "varnu.exporters.html", "export_html_async", False,
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders,
    )


def regen_idml(document, original_filepath, output_path, *, resolve_placeholders=True):
    """regen_idml(document, original_filepath, output_path, *, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_bool(resolve_placeholders)
    export = _component("varnu.exporters.idml", "export_idml")
    export(document, output_path, original_filepath, resolve_placeholders=resolve_placeholders)
    return None


@_coroutine_twin
def regen_idml_async(document, original_filepath, output_path, *, resolve_placeholders=True):
    """regen_idml_async(document, original_filepath, output_path, *, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_bool(resolve_placeholders)
    return _forward_async(
        "varnu.exporters.idml", "export_idml_async", False,
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders,
    )


# DOCX and PPTX: the Office exporters, which hand the work to the Office backend.


def regen_docx(document, original_filepath, output_path, *, target_locale=None,
               resolve_placeholders=True):
    """regen_docx(document, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_str_or_none(target_locale)
    check_bool(resolve_placeholders)
    export = _component("varnu.exporters.docx", "export_docx")
    return export(
        document, output_path, original_filepath,
        target_locale=target_locale, resolve_placeholders=resolve_placeholders,
    )


@_coroutine_twin
def regen_docx_async(document, original_filepath, output_path, *, target_locale=None,
                     resolve_placeholders=True):
    """regen_docx_async(document, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_str_or_none(target_locale)
    check_bool(resolve_placeholders)
    return _forward_async(
        "varnu.exporters.docx", "export_docx_async", True,
        document, output_path, original_filepath,
        target_locale=target_locale, resolve_placeholders=resolve_placeholders,
    )


def regen_pptx(document, original_filepath, output_path, *, target_locale=None, options=None,
               resolve_placeholders=True):
    """regen_pptx(document, original_filepath, output_path, *, target_locale=None, options=None, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_str_or_none(target_locale)
    _check_options(options)
    check_bool(resolve_placeholders)
    export = _component("varnu.exporters.pptx", "export_pptx")
    return export(
        document, output_path, original_filepath,
        target_locale=target_locale, options=options, resolve_placeholders=resolve_placeholders,
    )


@_coroutine_twin
def regen_pptx_async(document, original_filepath, output_path, *, target_locale=None,
                     options=None, resolve_placeholders=True):
    """regen_pptx_async(document, original_filepath, output_path, *, target_locale=None, options=None, resolve_placeholders=True)
--

"""
    _check_document(document)
    check_str_or_none(target_locale)
    _check_options(options)
    check_bool(resolve_placeholders)
    return _forward_async(
        "varnu.exporters.pptx", "export_pptx_async", True,
        document, output_path, original_filepath,
        target_locale=target_locale, options=options, resolve_placeholders=resolve_placeholders,
    )


async def _forward_async(module_name, name, office, *args, **kwargs):
    # A throw or close while the exporter's awaitable is pending reaches it through `await`.
    result = await _component(module_name, name)(*args, **kwargs)
    return _checked_office_result(result) if office else None
