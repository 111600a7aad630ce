"""The reading functions that several read modules offer in one shape, made once.

Each maker returns a function ``name`` for ``module`` that checks its arguments (the read-option
checks, in parameter order) and forwards every value, in signature order, to the unchecked road
below the import pipeline's entry point ``road``: ``stream_<format>`` for ``varnu.stream``,
``import_<format>_async`` for the asynchronous modules, ``import_<format>`` for ``varnu.parse``. Where a shape has a
``progress`` option in one module only, the maker takes its default (None: no such option).
"""

from varnu._read_options import (
    ERROR,
    NATIVE,
    PO_AUTO,
    TMX_FULL,
    check_locales,
    check_office_options,
    check_po_mode,
    check_tabular,
    check_tmx,
    road as unchecked,
    projection,
)
from varnu._typecheck import check_bool, check_str, check_str_or_none

# The keyword options of the table reads in signature order (their defaults are those of
# `varnu.tabular.build_import_options`), the values `check_tabular` takes for those a read
# lacks, and the projection options, which every read ends with.
TABLE_OPTIONS = (
    "header_mode", "include_header_as_data", "source_column", "target_column", "target_columns",
    "id_column", "status_column", "comment_column", "sheet_name", "sheet_index",
    "preserve_extra_columns", "strict_language_headers",
)
_TABLE_KEYWORDS = frozenset(("progress",) + TABLE_OPTIONS)
_ABSENT_TABLE_OPTIONS = {"target_column": "auto", "sheet_name": "", "sheet_index": 0}
_PROJECTION_OPTIONS = (
    "include_tags", "tag_syntax", "unsupported_tags", "runtime_placeholders", "inline_placeholders",
    "placeholder_syntaxes",
)

LOCALES = ("filepath", "source_locale", "target_locale")


def table_read(road, leading, arguments):
    """Finish a table read: ``arguments`` is the reading function's ``locals()``, taken before it
    binds a name of its own, whose ``leading`` values (passed on positionally) it has checked. Checks ``progress``
    (where the read has it), the table options and the projection options, then forwards every
    option the read has, in its signature order, to the road below the pipeline's ``road``."""
    keywords = {name: value for name, value in arguments.items() if name in _TABLE_KEYWORDS}
    if "progress" in keywords:
        check_bool(keywords["progress"])
    check_tabular(*[keywords.get(name, _ABSENT_TABLE_OPTIONS.get(name)) for name in TABLE_OPTIONS])
    options = projection(*[arguments[name] for name in _PROJECTION_OPTIONS])
    return unchecked(road)(options, *[arguments[name] for name in leading], **keywords)


def path_reader(module, name, road, doc, *, progress=None):
    """A reading function ``name`` of ``module`` taking a text path; ``progress`` is its default
    when it has that option."""
    if progress is None:
        def read(filepath, *, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
                 runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
            check_str(filepath)
            options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                                 inline_placeholders, placeholder_syntaxes)
            return unchecked(road)(options, filepath)
    else:
        def read(filepath, *, progress=progress, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
                 runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
            check_str(filepath)
            check_bool(progress)
            options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                                 inline_placeholders, placeholder_syntaxes)
            return unchecked(road)(options, filepath, progress=progress)
    return _named(read, module, name, doc)


def locale_reader(module, name, road, doc, *, progress=None):
    """As ``path_reader``, with the source and target locales after the path."""
    if progress is None:
        def read(filepath, source_locale="", target_locale=None, *, include_tags=False, tag_syntax=NATIVE,
                 unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
            check_str(filepath)
            check_locales(source_locale, target_locale)
            options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                                 inline_placeholders, placeholder_syntaxes)
            return unchecked(road)(options, filepath, source_locale, target_locale)
    else:
        def read(filepath, source_locale="", target_locale=None, *, progress=progress, include_tags=False,
                 tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
            check_str(filepath)
            check_locales(source_locale, target_locale)
            check_bool(progress)
            options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                                 inline_placeholders, placeholder_syntaxes)
            return unchecked(road)(options, filepath, source_locale, target_locale, progress=progress)
    return _named(read, module, name, doc)


def table_reader(module, name, road, doc, *, sheets):
    """A table read: the path, the locales and the tabular options (``sheets``: with the two
    sheet options of a workbook)."""
    if sheets:
        def read(filepath, source_locale="", target_locale=None, *, header_mode="auto",
                 include_header_as_data=False, source_column="auto", target_column="auto",
                 target_columns=None, id_column="auto", status_column="auto", comment_column="auto",
                 sheet_name="", sheet_index=0, preserve_extra_columns=True, strict_language_headers=True,
                 include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True,
                 inline_placeholders=True, placeholder_syntaxes=None):
            check_str(filepath)
            check_locales(source_locale, target_locale)
            return table_read(road, LOCALES, locals())
    else:
        def read(filepath, source_locale="", target_locale=None, *, header_mode="auto",
                 include_header_as_data=False, source_column="auto", target_column="auto",
                 target_columns=None, id_column="auto", status_column="auto", comment_column="auto",
                 preserve_extra_columns=True, strict_language_headers=True, include_tags=False,
                 tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
            check_str(filepath)
            check_locales(source_locale, target_locale)
            return table_read(road, LOCALES, locals())
    return _named(read, module, name, doc)


def po_reader(module, name, road, doc):
    """A PO read: the path, the locales and the PO mode."""
    def read(filepath, source_locale="", target_locale=None, *, mode=PO_AUTO, include_tags=False,
             tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
             placeholder_syntaxes=None):
        check_str(filepath)
        check_locales(source_locale, target_locale)
        check_po_mode(mode)
        options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                             inline_placeholders, placeholder_syntaxes)
        return unchecked(road)(options, filepath, source_locale, target_locale, mode=mode)
    return _named(read, module, name, doc)


def json_i18n_reader(module, name, road, doc):
    """A JSON i18n read: the path, the locales and the companion files."""
    def read(filepath, source_locale="", target_locale=None, target_filepath=None, target_filepaths=None, *,
             include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True,
             inline_placeholders=True, placeholder_syntaxes=None):
        check_str(filepath)
        check_locales(source_locale, target_locale)
        check_str_or_none(target_filepath)
        options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                             inline_placeholders, placeholder_syntaxes)
        return unchecked(road)(options, filepath, source_locale, target_locale, target_filepath, target_filepaths)
    return _named(read, module, name, doc)


def office_reader(module, name, road, doc, *, progress=None):
    """A DOCX or PPTX read: the package (a path, a path object or its bytes, passed on unchecked),
    the locales and the Office options."""
    if progress is None:
        def read(filepath, source_locale="", target_locale=None, *, options=None, include_tags=False,
                 tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
            check_locales(source_locale, target_locale)
            check_office_options(options)
            projected = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                                   inline_placeholders, placeholder_syntaxes)
            return unchecked(road)(projected, filepath, source_locale, target_locale, options=options)
    else:
        def read(filepath, source_locale="", target_locale=None, *, options=None, progress=progress,
                 include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True,
                 inline_placeholders=True, placeholder_syntaxes=None):
            check_locales(source_locale, target_locale)
            check_office_options(options)
            check_bool(progress)
            projected = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                                   inline_placeholders, placeholder_syntaxes)
            return unchecked(road)(projected, filepath, source_locale, target_locale, options=options,
                                   progress=progress)
    return _named(read, module, name, doc)

def tmx_reader(module, name, road, doc):
    """A TMX read: the path, the languages, the domain and the mode."""
    def read(filepath, source_language=None, target_language=None, domain=None, mode=TMX_FULL, *,
             include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True,
             inline_placeholders=True, placeholder_syntaxes=None):
        check_str(filepath)
        check_tmx(source_language, target_language, domain, mode)
        options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                             inline_placeholders, placeholder_syntaxes)
        return unchecked(road)(options, filepath, source_language, target_language, domain, mode)
    return _named(read, module, name, doc)


# Rows handed from the worker thread to the event loop at a time.
_ROW_BATCH_SIZE = 256


def file_rows(filepath, source_language, target_language, domain, fields, strings, runtime_placeholders,
              inline_placeholders, placeholder_syntaxes):
    """The lazy dictionary rows of a file, below the checks of the ``to_dict`` reads; ``fields``
    and ``strings`` are read here, so their errors come from this call."""
    from varnu.data.dict_projection import iter_file_rows, normalize_fields, normalize_string_mode

    return iter_file_rows(
        filepath, source_language, target_language, domain, normalize_fields(fields),
        normalize_string_mode(strings), runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes,
    )


def row_bridge(filepath, source_language, target_language, domain, fields, strings, runtime_placeholders,
               inline_placeholders, placeholder_syntaxes):
    """The rows of ``varnu.stream.to_dict`` as an asynchronous iterator: ``fields`` is taken as a tuple here, the rest is
    read on the worker thread, so its errors come from the first request for a row."""
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    fields = tuple(fields)

    def factory():
        # The callers checked the options; the rows are the ones ``varnu.stream.to_dict`` gives.
        return file_rows(filepath, source_language, target_language, domain, fields, strings,
                         runtime_placeholders, inline_placeholders, placeholder_syntaxes)

    return AsyncExtractionBridge(factory, batch_size=_ROW_BATCH_SIZE)


def _named(function, module, name, doc):
    # The interpreter names the function by these in its argument errors.
    function.__module__ = module
    function.__name__ = function.__qualname__ = name
    function.__doc__ = doc
    return function
