"""The options every public reading entry point shares, and how each one is checked.

A reading entry point (the functions of ``varnu.parse``, ``varnu.stream`` and their ``async_``
twins) does no work with its options: it checks the type of every argument given, in the order
of its parameters, and hands every value on unchanged to the import pipeline, which it loads on
its first call. No text is turned into an enumeration member here and nothing is gathered into a
record: the PO ``mode`` and the row ``strings`` reach the next step as the caller gave them.
"""

from varnu._api import import_module
from varnu._projection_options import checked as projection  # noqa: F401  (the faces' check)
from varnu._typecheck import (
    check_bool,
    check_dict_or_none,
    check_exact,
    check_exact_or_none,
    check_int,
    check_member_or_str,
    check_str,
    check_str_or_none,
    type_error,
)
from varnu.data.interchange_types import StringMode
from varnu.parsers._po_mode import PoImportMode
from varnu.parsers.tmx.models import TmxParseMode
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

# The enumeration defaults, fetched once.
NATIVE = TagSyntax.NATIVE
ERROR = UnsupportedTagPolicy.ERROR
TMX_FULL = TmxParseMode.FULL
PO_AUTO = PoImportMode.AUTO
SANITIZED = StringMode.SANITIZED

_OFFICE_OPTIONS = "varnu.office.options.OfficeImportOptions or None"


def road(name):
    """The unchecked road below the import pipeline's entry point ``name``: it takes the checked
    projection keywords first, then the entry point's other arguments. A reading entry point has
    checked everything it passes, so nothing is checked twice. The pipeline is loaded by the
    first call."""
    return import_module("varnu.importers").road(name)


def check_tmx(source_language, target_language, domain, mode=TMX_FULL, options=None):
    """The TMX languages, domain and mode, and the ``options`` of the parallel read."""
    check_str_or_none(source_language)
    check_str_or_none(target_language)
    check_str_or_none(domain)
    check_tmx_mode(mode)
    if options is not None:
        # The parallel reader (and its thread pool) loads when first given options, not with
        # the reading entry points.
        from varnu.parsers.tmx.parallel import TmxParallelOptions

        check_exact_or_none(options, TmxParallelOptions)


def check_tmx_mode(mode):
    # Members only: the text "full" is refused.
    check_exact(mode, TmxParseMode)


def check_locales(source_locale, target_locale):
    check_str(source_locale)
    check_str_or_none(target_locale)


def check_po_mode(mode):
    check_member_or_str(mode, PoImportMode)


def check_office_options(options):
    """An Office import options record (its export subclass included) or None."""
    if options is None:
        return
    try:
        office = import_module("varnu.office.options")
    except ModuleNotFoundError as error:
        if error.name not in ("varnu.office", "varnu.office.options"):
            raise
        # Without the Office package no such record exists, so nothing else can pass.
        raise type_error(_OFFICE_OPTIONS, options) from None
    if type(options) is not office.OfficeImportOptions and type(options) is not office.OfficeExportOptions:
        raise type_error(_OFFICE_OPTIONS, options)


def check_tabular(header_mode, include_header_as_data, source_column, target_column, target_columns,
                  id_column, status_column, comment_column, sheet_name, sheet_index,
                  preserve_extra_columns, strict_language_headers):
    """The tabular options in their signature order. An entry point without some of them (CSV
    has no sheet, the per-target reads no single target column) passes their defaults."""
    check_str(header_mode)
    check_bool(include_header_as_data)
    check_str(source_column)
    check_str(target_column)
    check_dict_or_none(target_columns)
    check_str(id_column)
    check_str(status_column)
    check_str(comment_column)
    check_str(sheet_name)
    check_int(sheet_index)
    check_bool(preserve_extra_columns)
    check_bool(strict_language_headers)


def check_row_options(source_language, target_language, domain, strings, runtime_placeholders,
                      inline_placeholders):
    """The options of the dictionary-row functions; ``fields`` is normalised downstream."""
    check_str(source_language)
    check_str(target_language)
    check_str(domain)
    check_member_or_str(strings, StringMode)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)

