"""Regeneration: the original file written again with the document's translations in it.

Every entry point takes the document, the original and the output path, and rewrites only
target text; everything else of the original is carried over. XLIFF and TMX stream through the
native XML rewriter (`_regen_xml`), CSV and XLSX through the tabular rewriters
(`_regen_tables`), PO block by block (`_regen_po`). JSON i18n, HTML, IDML, DOCX and PPTX are
handed to the exporters that re-serialise those formats from a source file.
"""

import importlib

from varnu import _forward, _native
from varnu.exporters._regen_units import (
    _BoundedReader,
    _BoundedWriter,
    _UnitProvider,
    _XmlOutputFrame,
    _close_iterator,
    _replacement_for_unit,
    _same_locale,
)
from varnu.exporters._write import close_items, items_of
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


def _component(module_name, name):
    # Loaded at the first call: regeneration of these formats costs nothing until it is used.
    return getattr(importlib.import_module(module_name), name)


# JSON i18n: the document is prepared here and handed to the regenerator; HTML, IDML, DOCX and
# PPTX go to their exporters unchanged, as their rows say.


# The projection closes the units only once it has read one: a run that ends before (a
# cancellation, an unreadable original) closes them here.


def _regen_json_i18n(document, original_filepath, output_path, *, target_locale, indent, resolve_placeholders):
    regenerate = _component("varnu.exporters.json_i18n_regen", "regenerate_json_i18n")
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    try:
        regenerate(prepared, original_filepath, output_path, target_locale=target_locale, indent=indent)
    finally:
        close_items(items_of(document))


async def _regen_json_i18n_async(document, original_filepath, output_path, *, target_locale, indent,
                                 resolve_placeholders):
    regenerate = _component("varnu.exporters.json_i18n_regen", "regenerate_json_i18n_async")
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    try:
        await regenerate(prepared, original_filepath, output_path, target_locale=target_locale, indent=indent)
    finally:
        close_items(items_of(document))


regen_json_i18n, regen_json_i18n_async = _forward.entry_points("json_i18n", kind="regen")
regen_html, regen_html_async = _forward.entry_points("html", kind="regen")
regen_idml, regen_idml_async = _forward.entry_points("idml", kind="regen")
regen_docx, regen_docx_async = _forward.entry_points("docx", kind="regen")
regen_pptx, regen_pptx_async = _forward.entry_points("pptx", kind="regen")
