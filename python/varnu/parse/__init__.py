"""Whole-document reads: each function reads a file on the caller's thread and returns the result.

One function per input format, ``file`` for any format found by detection, ``files`` for several
files, the per-target-locale reads of tables and PO files, and ``to_dict`` for a file's
dictionary rows. Each checks its arguments and hands every one of them, unchanged, to the import
pipeline, which it loads on its first call. ``async_`` holds the asynchronous reads.
"""

from varnu._api import import_module
from varnu._read_functions import LOCALES, file_rows, locale_reader, office_reader, path_reader, table_read
from varnu._read_options import (
    ERROR,
    NATIVE,
    PO_AUTO,
    SANITIZED,
    TMX_FULL,
    check_locales,
    check_po_mode,
    check_row_options,
    check_tmx,
    road,
    projection,
)
from varnu._typecheck import check_bool, check_dict, check_str, check_str_or_none
from varnu.data.interchange_types import (  # noqa: F401
    DEFAULT_DICT_FIELDS, DictField, StringMode, TranslationRow,
)
from varnu.parsers._po_mode import PoImportMode  # noqa: F401
from varnu.parsers.tmx.models import TmxParseMode
from varnu.types.content import TagSyntax, UnsupportedTagPolicy  # noqa: F401

__all__ = [
    "TmxParallelOptions",
    "TmxParseMode",
    "async_",
    "csv",
    "csv_targets",
    "docx",
    "file",
    "files",
    "html",
    "idml",
    "json_i18n",
    "po",
    "po_targets",
    "pptx",
    "tmx",
    "tmx_parallel",
    "to_dict",
    "varnu",
    "varnu_json",
    "write",
    "xliff",
    "xlsx",
    "xlsx_targets",
]


def __getattr__(name):
    # The asynchronous reads and the writers (and with them the event loop's modules) and the
    # parallel reader's options (and its thread pool) load when first named: a program that
    # reads on its own thread never pays for them.
    if name == "async_":
        return import_module("varnu.parse.async_")
    if name == "write":
        return import_module("varnu.parse.write")
    if name == "TmxParallelOptions":
        return import_module("varnu.parsers.tmx.parallel").TmxParallelOptions
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# The leading values of the per-target-locale table reads.
_SOURCE_LOCALE = ("filepath", "source_locale")


def to_dict(filepath, source_language="", target_language="", domain="", *, fields=DEFAULT_DICT_FIELDS,
            strings=SANITIZED, runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """The file's dictionary rows, as a list (the rows of ``varnu.stream.to_dict``)."""
    check_row_options(source_language, target_language, domain, strings, runtime_placeholders,
                      inline_placeholders)
    return list(file_rows(filepath, source_language, target_language, domain, fields, strings,
                          runtime_placeholders, inline_placeholders, placeholder_syntaxes))


file = path_reader(__name__, "file", "import_file",
                   "Read a file of any format found by detection, every format option at its default.")


def files(filepaths, *, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
          runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """Read each path of ``filepaths`` (any iterable, once, in its order) as ``file`` does."""
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    if isinstance(filepaths, str):
        raise TypeError("filepaths must be a sequence of paths, not a single path")
    read = road("import_file")
    return [read(options, str(filepath)) for filepath in filepaths]


varnu = path_reader(__name__, "varnu", "import_varnu", "Read a native line-format file.", progress=True)


varnu_json = path_reader(__name__, "varnu_json", "import_varnu_json",
                         "Read a native JSON document.", progress=True)


def tmx(filepath, source_language=None, target_language=None, domain=None, mode=TMX_FULL, *, progress=True,
        include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True,
        inline_placeholders=True, placeholder_syntaxes=None):
    """Read a TMX file; without a progress bar the whole document is built natively."""
    check_str(filepath)
    check_tmx(source_language, target_language, domain, mode)
    check_bool(progress)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return road("import_tmx")(options, filepath, source_language, target_language, domain, mode, progress=progress)


def tmx_parallel(filepath, source_language=None, target_language=None, domain=None, mode=TMX_FULL,
                 options=None, *, progress=True, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
                 runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """Read a TMX file whose units are projected by a pool of worker threads."""
    check_str(filepath)
    check_tmx(source_language, target_language, domain, mode, options)
    check_bool(progress)
    projected = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                           inline_placeholders, placeholder_syntaxes)
    return road("import_tmx_parallel")(
        projected, filepath, source_language, target_language, domain, mode, options, progress=progress
    )


xliff = path_reader(__name__, "xliff", "import_xliff",
                    "Read an XLIFF file; without a progress bar the whole document is built natively.",
                    progress=True)


def csv(filepath, source_locale="", target_locale=None, *, progress=True, header_mode="auto",
        include_header_as_data=False, source_column="auto", target_column="auto", target_columns=None,
        id_column="auto", status_column="auto", comment_column="auto", preserve_extra_columns=True,
        strict_language_headers=True, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
        runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """Read a bilingual CSV table."""
    check_str(filepath)
    check_locales(source_locale, target_locale)
    return table_read("import_csv", LOCALES, locals())


def csv_targets(filepath, source_locale="", *, progress=True, header_mode="auto", include_header_as_data=False,
                source_column="auto", target_columns=None, id_column="auto", status_column="auto",
                comment_column="auto", preserve_extra_columns=True, strict_language_headers=True,
                include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True,
                inline_placeholders=True, placeholder_syntaxes=None):
    """Read a CSV table into one document per target locale, keyed by the locale."""
    check_str(filepath)
    check_str(source_locale)
    return table_read("import_csv_targets", _SOURCE_LOCALE, locals())


def xlsx(filepath, source_locale="", target_locale=None, *, progress=True, header_mode="auto",
         include_header_as_data=False, source_column="auto", target_column="auto", target_columns=None,
         id_column="auto", status_column="auto", comment_column="auto", sheet_name="", sheet_index=0,
         preserve_extra_columns=True, strict_language_headers=True, include_tags=False, tag_syntax=NATIVE,
         unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
         placeholder_syntaxes=None):
    """Read one sheet of a bilingual XLSX workbook."""
    check_str(filepath)
    check_locales(source_locale, target_locale)
    return table_read("import_xlsx", LOCALES, locals())


def xlsx_targets(filepath, source_locale="", *, progress=True, header_mode="auto", include_header_as_data=False,
                 source_column="auto", target_columns=None, id_column="auto", status_column="auto",
                 comment_column="auto", sheet_name="", sheet_index=0, preserve_extra_columns=True,
                 strict_language_headers=True, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
                 runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """Read one sheet of an XLSX workbook into one document per target locale, keyed by the locale."""
    check_str(filepath)
    check_str(source_locale)
    return table_read("import_xlsx_targets", _SOURCE_LOCALE, locals())


html = locale_reader(__name__, "html", "import_html", "Read an HTML page.", progress=True)


def po(filepath, source_locale="", target_locale=None, *, mode=PO_AUTO, progress=True, include_tags=False,
       tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
       placeholder_syntaxes=None):
    """Read a PO or POT file; ``mode`` (a member or its text) says how entries map to units."""
    check_str(filepath)
    check_locales(source_locale, target_locale)
    check_po_mode(mode)
    check_bool(progress)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return road("import_po")(options, filepath, source_locale, target_locale, mode=mode, progress=progress)


def po_targets(source_filepath, target_filepaths, source_locale="", *, progress=True, include_tags=False,
               tag_syntax=NATIVE, unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
               placeholder_syntaxes=None):
    """Read a source PO file and one PO file per target locale (``target_filepaths``: locale to
    path) into one document holding every locale's targets."""
    check_str(source_filepath)
    check_str(source_locale)
    check_bool(progress)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    # The pipeline's own check, at the moment it made it: after every check above.
    check_dict(target_filepaths)
    return road("import_po_targets")(options, source_filepath, target_filepaths, source_locale, progress=progress)


def json_i18n(filepath, source_locale="", target_locale=None, target_filepath=None, target_filepaths=None, *,
              progress=True, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
              runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """Read a JSON i18n file with its companion files (one target file, or locale to path)."""
    check_str(filepath)
    check_locales(source_locale, target_locale)
    check_str_or_none(target_filepath)
    check_bool(progress)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return road("import_json_i18n")(
        options, filepath, source_locale, target_locale, target_filepath, target_filepaths, progress=progress
    )


idml = locale_reader(__name__, "idml", "import_idml", "Read an IDML package.", progress=True)


docx = office_reader(__name__, "docx", "import_docx",
                     "Read a DOCX package: a path, a path object, its bytes or a readable binary stream.",
                     progress=True)


pptx = office_reader(__name__, "pptx", "import_pptx",
                     "Read a PPTX package: a path, a path object, its bytes or a readable binary stream.",
                     progress=True)