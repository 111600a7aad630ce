"""Reading on an event loop: each file's units as an asynchronous iterator, or its rows as a list.

The per-format functions return at once an asynchronous iterator of (unit id, unit) pairs that a
worker thread fills while the caller iterates (``async for``, ``async with``, ``aclose()``).
``to_dict`` is the one coroutine: awaited, it returns the file's dictionary rows as a list.
Loading this module loads neither the import pipeline nor the streaming modules.
"""

from varnu._async_reads import (  # noqa: F401  (offered here)
    csv, docx, file, html, idml, json_i18n, po, pptx, tmx, varnu, varnu_json, xliff, xlsx,
)
from varnu._read_functions import row_bridge
from varnu._read_options import SANITIZED, check_row_options
from varnu.data.interchange_types import (  # noqa: F401
    DEFAULT_DICT_FIELDS, DictField, StringMode, TranslationRow,
)
from varnu.data.structure import Data
from varnu.io._twin import _mark_coroutine_function
from varnu.parsers._po_mode import PoImportMode  # noqa: F401
from varnu.parsers.tmx.models import TmxParseMode  # noqa: F401
from varnu.types.content import TagSyntax, UnsupportedTagPolicy  # noqa: F401

__all__ = [
    "csv",
    "docx",
    "file",
    "html",
    "idml",
    "json_i18n",
    "po",
    "pptx",
    "tmx",
    "to_dict",
    "varnu",
    "varnu_json",
    "xliff",
    "xlsx",
]

ExtractItem = tuple[str, Data]


@_mark_coroutine_function
def to_dict(filepath, source_language="", target_language="", domain="", *, fields=DEFAULT_DICT_FIELDS,
            strings=SANITIZED, runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """Coroutine: the file's dictionary rows as a list, read on a worker thread.

    The arguments are checked by the call, before the coroutine exists.
    """
    check_row_options(source_language, target_language, domain, strings, runtime_placeholders,
                      inline_placeholders)
    return _collect_rows(filepath, source_language, target_language, domain, fields, strings,
                         runtime_placeholders, inline_placeholders, placeholder_syntaxes)


async def _collect_rows(filepath, source_language, target_language, domain, fields, strings,
                        runtime_placeholders, inline_placeholders, placeholder_syntaxes):
    rows = row_bridge(filepath, source_language, target_language, domain, fields, strings, runtime_placeholders,
                      inline_placeholders, placeholder_syntaxes)
    try:
        return [row async for row in rows]
    finally:
        # Also when the awaiting task is cancelled: the worker stops and the file is closed now,
        # not when the iterator is collected.
        await rows.aclose()
