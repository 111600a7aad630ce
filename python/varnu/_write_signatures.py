"""The parameter lists of the writers and regenerations, written once.

The public write API, its asynchronous twin, the exporter namespaces and the regeneration module
all take these texts, so a writer has the same parameters and defaults wherever it is reached.
"""

__all__ = ["REGENERATIONS", "WRITERS"]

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
