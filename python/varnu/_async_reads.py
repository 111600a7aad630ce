"""The per-format asynchronous reads, one definition for ``varnu.parse.async_`` and
``varnu.stream.async_``, which offer them under the same names.

Each is a plain function: it checks its arguments, lets the import pipeline do what it does at
call time (detect the format, check the XML root, build the tabular options, read the PO mode,
construct the reader) and returns the pipeline's ``AsyncExtractionBridge`` of (unit id, unit)
pairs at once. Nothing is read until the first item is asked for.
"""

from varnu._read_options import (
    ERROR,
    NATIVE,
    PO_AUTO,
    TMX_FULL,
    check_locales,
    locale_reader,
    path_reader,
    check_office_options,
    check_po_mode,
    check_tabular,
    check_tmx,
    pipeline,
    projection,
)
from varnu._typecheck import check_str, check_str_or_none


file = path_reader(__name__, "file", "import_file_async",
                   "The units of a file of any format found by detection (done by the call).")


varnu = path_reader(__name__, "varnu", "import_varnu_async", "The units of a native line-format file.")


varnu_json = path_reader(__name__, "varnu_json", "import_varnu_json_async",
                         "The units of a native JSON document.")


def tmx(filepath, source_language=None, target_language=None, domain=None, mode=TMX_FULL, *,
        include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True,
        inline_placeholders=True, placeholder_syntaxes=None):
    """The units of a TMX file; the call checks the root element and opens the reader."""
    check_str(filepath)
    check_tmx(source_language, target_language, domain, mode)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return pipeline("import_tmx_async")(filepath, source_language, target_language, domain, mode, **options)


xliff = path_reader(__name__, "xliff", "import_xliff_async",
                    "The units of an XLIFF file; the call checks the root element and opens the reader.")


def csv(filepath, source_locale="", target_locale=None, *, header_mode="auto", include_header_as_data=False,
        source_column="auto", target_column="auto", target_columns=None, id_column="auto",
        status_column="auto", comment_column="auto", preserve_extra_columns=True,
        strict_language_headers=True, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
        runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """The units of a CSV table; the call builds the table's options."""
    check_str(filepath)
    check_locales(source_locale, target_locale)
    check_tabular(header_mode, include_header_as_data, source_column, target_column, target_columns,
                  id_column, status_column, comment_column, "", 0, preserve_extra_columns,
                  strict_language_headers)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return pipeline("import_csv_async")(
        filepath, source_locale, target_locale, header_mode=header_mode,
        include_header_as_data=include_header_as_data, source_column=source_column,
        target_column=target_column, target_columns=target_columns, id_column=id_column,
        status_column=status_column, comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns, strict_language_headers=strict_language_headers,
        **options,
    )


def xlsx(filepath, source_locale="", target_locale=None, *, header_mode="auto", include_header_as_data=False,
         source_column="auto", target_column="auto", target_columns=None, id_column="auto",
         status_column="auto", comment_column="auto", sheet_name="", sheet_index=0,
         preserve_extra_columns=True, strict_language_headers=True, include_tags=False, tag_syntax=NATIVE,
         unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
         placeholder_syntaxes=None):
    """The units of one sheet of an XLSX workbook; the call builds the table's options."""
    check_str(filepath)
    check_locales(source_locale, target_locale)
    check_tabular(header_mode, include_header_as_data, source_column, target_column, target_columns,
                  id_column, status_column, comment_column, sheet_name, sheet_index,
                  preserve_extra_columns, strict_language_headers)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return pipeline("import_xlsx_async")(
        filepath, source_locale, target_locale, header_mode=header_mode,
        include_header_as_data=include_header_as_data, source_column=source_column,
        target_column=target_column, target_columns=target_columns, id_column=id_column,
        status_column=status_column, comment_column=comment_column, sheet_name=sheet_name,
        sheet_index=sheet_index, preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers, **options,
    )


html = locale_reader(__name__, "html", "import_html_async",
                     "The units of an HTML page; the call constructs the reader.")


def po(filepath, source_locale="", target_locale=None, *, mode=PO_AUTO, include_tags=False,
       tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
       placeholder_syntaxes=None):
    """The entries of a PO file; the call reads ``mode`` (a member or its text)."""
    check_str(filepath)
    check_locales(source_locale, target_locale)
    check_po_mode(mode)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return pipeline("import_po_async")(filepath, source_locale, target_locale, mode=mode, **options)


def json_i18n(filepath, source_locale="", target_locale=None, target_filepath=None, target_filepaths=None, *,
              include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True,
              inline_placeholders=True, placeholder_syntaxes=None):
    """The keys of a JSON i18n file and its companion files; the call constructs the reader."""
    check_str(filepath)
    check_locales(source_locale, target_locale)
    check_str_or_none(target_filepath)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return pipeline("import_json_i18n_async")(
        filepath, source_locale, target_locale, target_filepath, target_filepaths, **options
    )


idml = locale_reader(__name__, "idml", "import_idml_async",
                     "The units of an IDML package; the call constructs the reader.")


def docx(filepath, source_locale="", target_locale=None, *, options=None, include_tags=False,
         tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
         placeholder_syntaxes=None):
    """The units of a DOCX package (a path, a path object or the package's bytes)."""
    check_locales(source_locale, target_locale)
    check_office_options(options)
    projected = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                           inline_placeholders, placeholder_syntaxes)
    return pipeline("import_docx_async")(filepath, source_locale, target_locale, options=options, **projected)


def pptx(filepath, source_locale="", target_locale=None, *, options=None, include_tags=False,
         tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
         placeholder_syntaxes=None):
    """The units of a PPTX package (a path, a path object or the package's bytes)."""
    check_locales(source_locale, target_locale)
    check_office_options(options)
    projected = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                           inline_placeholders, placeholder_syntaxes)
    return pipeline("import_pptx_async")(filepath, source_locale, target_locale, options=options, **projected)
