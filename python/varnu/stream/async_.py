"""Streaming reads on an event loop.

Every function but ``write_jsonl`` is a plain function that returns at once an
``AsyncExtractionBridge``: an asynchronous iterator filled by a worker thread when the first item
is asked for, closed by ``aclose()`` or by leaving ``async with``. The per-format functions yield
(unit id, unit) pairs, ``tmx_batches`` lists of them, ``to_dict`` dictionary rows.
``write_jsonl`` is a coroutine function. Loading this module loads neither the import pipeline,
the bridge, the blocking streaming functions nor the facade.
"""

from varnu._async_reads import (  # noqa: F401  (offered here)
    csv, docx, file, html, idml, json_i18n, po, pptx, tmx, varnu, varnu_json, xliff, xlsx,
)
from varnu._read_functions import row_bridge
from varnu._read_options import (
    ERROR, NATIVE, SANITIZED, TMX_FULL, check_row_options, check_tmx, check_tmx_mode, projection, road,
)
from varnu._typecheck import check_int, check_str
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
    "tmx_batches",
    "to_dict",
    "varnu",
    "varnu_json",
    "write_jsonl",
    "xliff",
    "xlsx",
]

ExtractItem = tuple[str, Data]
TmxBatch = list[ExtractItem]


def tmx_batches(filepath, source_language=None, target_language=None, domain=None, *, batch_size=1000,
                mode=TMX_FULL, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
                runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """A TMX file's units in lists of ``batch_size`` (the last one shorter, none empty).

    A ``batch_size`` below 1 is refused by the first request for a batch, not by the call.
    """
    check_str(filepath)
    check_tmx(source_language, target_language, domain)
    check_int(batch_size)
    check_tmx_mode(mode)
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return road("import_tmx_batches_async")(
        options, filepath, source_language, target_language, domain, batch_size=batch_size, mode=mode
    )


@_mark_coroutine_function
def write_jsonl(filepath, output, context=None, *, include_tags=False, tag_syntax=NATIVE,
                unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
                placeholder_syntaxes=None):
    """Coroutine: write any input file as JSON lines; the result is the path written.

    The options are checked by the call, before the coroutine exists; awaiting it runs the
    JSON-lines writer that the facade's ``Varnu.to_jsonl_async`` runs too.
    """
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    from varnu.io.stream_json import write_jsonl_file

    return write_jsonl_file(filepath, output, context, options)


def to_dict(filepath, source_language="", target_language="", domain="", *, fields=DEFAULT_DICT_FIELDS,
            strings=SANITIZED, runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """The file's dictionary rows as an asynchronous iterator.

    The call checks the argument types and takes ``fields`` as a tuple; the field names, the
    string mode and the file itself are read on the worker thread, so their errors come from
    the first request for a row.
    """
    check_row_options(source_language, target_language, domain, strings, runtime_placeholders,
                      inline_placeholders)
    return row_bridge(filepath, source_language, target_language, domain, fields, strings, runtime_placeholders,
                      inline_placeholders, placeholder_syntaxes)
