"""The parameter lists of the writers and regenerations, written once.

The public write API, its asynchronous twin, the exporter namespaces and the regeneration module
all take these texts, so a writer has the same parameters and defaults wherever it is reached.
"""

__all__ = ["DESCRIPTIONS", "REGENERATIONS", "WRITERS"]

_TABLE = (
    "header_style='generic', write_header=True, source_column_name='', target_column_name='', "
    "include_id=True, include_status=True, include_comment=True, include_target=True, column_order=(), "
    "resolve_placeholders=True"
)
_OFFICE = "target_locale=None, options=None, resolve_placeholders=True"

# (name, parameters, exporter function, whether it gives the Office result), in the order of
# the namespaces of the exporter package.
WRITERS = (
    ("csv", "document, filepath, *, " + _TABLE, "export_csv", False),
    ("html", "document, filepath, source_html=None, *, resolve_placeholders=True", "export_html", False),
    ("idml", "document, filepath, source_idml, *, resolve_placeholders=True", "export_idml", False),
    ("docx", "document, filepath, source_docx=None, *, " + _OFFICE, "export_docx", True),
    ("json", "document, filepath, nested=True, *, resolve_placeholders=True", "export_json_i18n", False),
    ("json_i18n", "document, filepath, nested=True, *, resolve_placeholders=True", "export_json_i18n", False),
    ("varnu", "document, filepath, *, resolve_placeholders=True", "export_varnu", False),
    ("po", "document, filepath, *, resolve_placeholders=True", "export_po", False),
    ("pptx", "document, filepath, source_pptx=None, *, " + _OFFICE, "export_pptx", True),
    ("tmx", "document, filepath, *, resolve_placeholders=True", "export_tmx", False),
    ("xliff", "document, filepath, *, group_by_resource=False, resolve_placeholders=True", "export_xliff", False),
    ("xliff_targets", "documents, filepath, *, group_by_resource=False, resolve_placeholders=True",
     "export_xliff_targets", False),
    ("xlsx", "document, filepath, *, " + _TABLE, "export_xlsx", False),
)

_TABULAR = (
    "target_locale=None, source_locale='', header_mode='auto', include_header_as_data=False, "
    "source_column='auto', target_column='auto', target_columns=None, id_column='auto', "
    "status_column='auto', comment_column='auto', "
)
_TABULAR_END = "preserve_extra_columns=True, strict_language_headers=True, resolve_placeholders=True"
_FILES = "document, original_filepath, output_path, *, "

# (name, parameters, entry point of the regeneration module, whether it gives the Office result).
REGENERATIONS = (
    ("csv", _FILES + _TABULAR + _TABULAR_END, "regen_csv", False),
    ("xlsx", _FILES + _TABULAR + "sheet_name='', sheet_index=0, " + _TABULAR_END, "regen_xlsx", False),
    ("xliff", _FILES + "target_locale=None, resolve_placeholders=True", "regen_xliff", False),
    ("tmx", _FILES + "target_locale=None, resolve_placeholders=True", "regen_tmx", False),
    ("po", _FILES + "target_locale=None, resolve_placeholders=True", "regen_po", False),
    ("json_i18n", _FILES + "target_locale=None, indent=2, resolve_placeholders=True", "regen_json_i18n", False),
    ("json", _FILES + "target_locale=None, indent=2, resolve_placeholders=True", "regen_json_i18n", False),
    ("html", _FILES + "resolve_placeholders=True", "regen_html", False),
    ("idml", _FILES + "resolve_placeholders=True", "regen_idml", False),
    ("docx", _FILES + "target_locale=None, resolve_placeholders=True", "regen_docx", True),
    ("pptx", _FILES + "target_locale=None, options=None, resolve_placeholders=True", "regen_pptx", True),
)

_ATOMIC = (" Arguments are checked before anything is written; the output is replaced only when the "
           "whole of it was written.")
_COPY = " of the original ``original_filepath`` at ``output_path``: only its translations change."

# What each writer and regeneration does, shown by help() beneath the signature; keyed by
# ("write" or "regen", name).
DESCRIPTIONS = {
    ("write", "csv"): "Write ``document`` as a CSV table at ``filepath``.",
    ("write", "xlsx"): "Write ``document`` as a one-sheet XLSX workbook at ``filepath``.",
    ("write", "tmx"): "Write ``document`` as a TMX 1.4 file at ``filepath``.",
    ("write", "xliff"): "Write ``document`` as an XLIFF 1.2 file at ``filepath``.",
    ("write", "xliff_targets"): "Write the documents of ``documents`` (locale to document) as one XLIFF 1.2 file.",
    ("write", "html"): ("Write ``document`` as HTML at ``filepath``: a translated copy of ``source_html`` "
                        "when given, else a minimal page; one file per target locale when none is selected."),
    ("write", "po"): ("Write ``document`` as PO at ``filepath`` (a directory of ``<locale>.po`` files when no "
                      "target locale is selected and the document names several)."),
    ("write", "json"): "Write ``document`` as a JSON i18n file (or one file per target locale) at ``filepath``.",
    ("write", "json_i18n"): "Write ``document`` as a JSON i18n file (or one file per target locale) at ``filepath``.",
    ("write", "varnu"): "Write ``document`` as a native line file at ``filepath``.",
    ("write", "idml"): "Write ``document``'s translations into a copy of the IDML package ``source_idml``.",
    ("write", "docx"): ("Write ``document``'s translations into a copy of ``source_docx`` (or of the package "
                        "the document was read from) at ``filepath``; gives the ``OfficeExportResult``."),
    ("write", "pptx"): ("Write ``document``'s translations into a copy of ``source_pptx`` (or of the package "
                        "the document was read from) at ``filepath``; gives the ``OfficeExportResult``."),
    ("regen", "csv"): "A translated copy" + _COPY,
    ("regen", "xlsx"): "A translated copy of one worksheet" + _COPY,
    ("regen", "xliff"): "A translated copy" + _COPY,
    ("regen", "tmx"): "A translated copy" + _COPY,
    ("regen", "po"): "A translated copy" + _COPY,
    ("regen", "json_i18n"): "A translated copy" + _COPY,
    ("regen", "json"): "A translated copy" + _COPY,
    ("regen", "html"): "A translated copy" + _COPY,
    ("regen", "idml"): "A translated copy" + _COPY,
    ("regen", "docx"): "A translated copy" + _COPY + " Gives the ``OfficeExportResult``.",
    ("regen", "pptx"): "A translated copy" + _COPY + " Gives the ``OfficeExportResult``.",
}
DESCRIPTIONS = {key: text + _ATOMIC for key, text in DESCRIPTIONS.items()}
