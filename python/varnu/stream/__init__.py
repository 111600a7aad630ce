"""Streaming reads: each file as a document whose units are read only while the caller iterates.

Every per-format function returns a ``StreamingStructure``: the document header, read before
the call returns, and ``items``, a single-pass iterator of (unit id, unit) pairs in document
order that reads the file as it goes and is closed when it ends or fails, so a file larger than
memory can be inspected or converted. ``to_dict`` gives a file's dictionary rows lazily and
``write_jsonl`` writes any input file as JSON lines. The import pipeline and the row projection
are loaded by the first call that needs them.
"""

from varnu._read_functions import (
    file_rows,
    json_i18n_reader,
    locale_reader,
    office_reader,
    path_reader,
    po_reader,
    table_reader,
    tmx_reader,
)
from varnu._read_options import (
    ERROR, NATIVE, SANITIZED, TMX_FULL, check_row_options, check_tmx, projection, road,
)
from varnu._typecheck import check_str
from varnu.data.interchange_types import (  # noqa: F401
    DEFAULT_DICT_FIELDS, DictField, StringMode, TranslationRow,
)
from varnu.io._twin import run_to_completion
from varnu.io.stream_json import VarnuJsonContext, write_jsonl_file
from varnu.parsers._po_mode import PoImportMode  # noqa: F401
from varnu.parsers.tmx.models import TmxParseMode  # noqa: F401
from varnu.stream import async_
from varnu.types.content import TagSyntax, UnsupportedTagPolicy  # noqa: F401

__all__ = [
    "VarnuJsonContext",
    "async_",
    "csv",
    "docx",
    "file",
    "html",
    "idml",
    "json_i18n",
    "po",
    "pptx",
    "tmx",
    "tmx_parallel",
    "to_dict",
    "varnu",
    "varnu_json",
    "write_jsonl",
    "xliff",
    "xlsx",
]


varnu = path_reader(__name__, "varnu", "stream_varnu", "Stream a native line-format file.")


varnu_json = path_reader(__name__, "varnu_json", "stream_varnu_json",
                         "Stream a native JSON document (its header is read first).")


file = path_reader(__name__, "file", "stream_file",
                   "Stream a file of any format found by detection, every format option at its default.")


tmx = tmx_reader(__name__, "tmx", "stream_tmx",
                 "Stream a TMX file; the root element and the header are read by the call.")


def tmx_parallel(filepath, source_language=None, target_language=None, domain=None, mode=TMX_FULL,
                 options=None, *, include_tags=False, tag_syntax=NATIVE, unsupported_tags=ERROR,
                 runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """Stream a TMX file whose units are projected by a pool of worker threads."""
    check_str(filepath)
    check_tmx(source_language, target_language, domain, mode, options)
    projected = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                           inline_placeholders, placeholder_syntaxes)
    return road("stream_tmx_parallel")(projected, filepath, source_language, target_language, domain, mode, options)


xliff = path_reader(__name__, "xliff", "stream_xliff",
                    "Stream an XLIFF file; the root element and the header are read by the call.")


csv = table_reader(__name__, "csv", "stream_csv", "Stream a CSV table (its first unit is read by the call).",
                   sheets=False)


xlsx = table_reader(__name__, "xlsx", "stream_xlsx",
                    "Stream one sheet of an XLSX workbook (its first unit is read by the call).", sheets=True)


html = locale_reader(__name__, "html", "stream_html",
                     "Stream an HTML page (its first unit is read by the call).")


json_i18n = json_i18n_reader(__name__, "json_i18n", "stream_json_i18n",
                             "Stream a JSON i18n file and its companion files (the first unit is read by "
                             "the call).")


idml = locale_reader(__name__, "idml", "stream_idml",
                     "Stream an IDML package (its first unit is read by the call).")


po = po_reader(__name__, "po", "stream_po",
               "Stream a PO file; ``mode`` (a member or its text) is read by the pipeline.")


docx = office_reader(__name__, "docx", "stream_docx",
                     "Stream a DOCX package (a path, a path object or its bytes); no bar unless asked.",
                     progress=False)


pptx = office_reader(__name__, "pptx", "stream_pptx",
                     "Stream a PPTX package (a path, a path object or its bytes); no bar unless asked.",
                     progress=False)


def write_jsonl(filepath, output, context=None, *, include_tags=False, tag_syntax=NATIVE,
                unsupported_tags=ERROR, runtime_placeholders=True, inline_placeholders=True,
                placeholder_syntaxes=None):
    """Write any input file as JSON lines on an event loop of its own; returns the path written.

    On a thread whose event loop is running it refuses with a runtime error and writes nothing:
    await ``varnu.stream.async_.write_jsonl`` there.
    """
    options = projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                         inline_placeholders, placeholder_syntaxes)
    return run_to_completion(write_jsonl_file(filepath, output, context, options))


def to_dict(filepath, source_language="", target_language="", domain="", *, fields=DEFAULT_DICT_FIELDS,
            strings=SANITIZED, runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """A lazy iterator of the file's dictionary rows.

    ``fields`` and ``strings`` are read by the call (their errors come from it); the file is
    opened at the first request for a row and closed when the rows end, fail or are closed.
    """
    check_row_options(source_language, target_language, domain, strings, runtime_placeholders,
                      inline_placeholders)
    return file_rows(filepath, source_language, target_language, domain, fields, strings, runtime_placeholders,
                     inline_placeholders, placeholder_syntaxes)
