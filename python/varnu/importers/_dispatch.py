"""Any input file: its format detected, then the road of that format; and the table of the
unchecked roads below every entry point."""

from __future__ import annotations

import functools

from varnu.format_detection import VarnuInputFormat, detect_format
from varnu.importers._documents import _document_unchecked
from varnu.importers._roads import _PATH_CHECKS, _entry
from varnu.importers._tabular import _tabular_unchecked
from varnu.importers.office import _office_unchecked
from varnu.importers.po import _po_async, _po_stream, _po_targets, _po_whole
from varnu.importers.tmx import _tmx_async, _tmx_batches, _tmx_parallel, _tmx_stream, _tmx_whole
from varnu.importers.varnu import (
    _stream_varnu_json,
    _varnu_async,
    _varnu_json_async,
    _varnu_json_whole,
    _varnu_stream,
    _varnu_whole,
)
from varnu.importers.xliff import _xliff_async, _xliff_stream, _xliff_whole
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


_DISPATCH = (
    (VarnuInputFormat.VARNU, "varnu"),
    (VarnuInputFormat.VARNU_JSON, "varnu_json"),
    (VarnuInputFormat.TMX, "tmx"),
    (VarnuInputFormat.XLIFF, "xliff"),
    (VarnuInputFormat.CSV, "csv"),
    (VarnuInputFormat.XLSX, "xlsx"),
    (VarnuInputFormat.DOCX, "docx"),
    (VarnuInputFormat.PPTX, "pptx"),
    (VarnuInputFormat.HTML, "html"),
    (VarnuInputFormat.PO, "po"),
    (VarnuInputFormat.JSON_I18N, "json_i18n"),
    (VarnuInputFormat.IDML, "idml"),
)


def _dispatch(pattern, projection, filepath):
    detected = detect_format(filepath)
    for member, name in _DISPATCH:
        if detected is member:
            return _ROADS[pattern % name](projection, filepath)
    raise ValueError("Unsupported input format: " + filepath)


# The road below each entry point: it takes the checked projection keywords first, then the
# entry point's other arguments, unchecked. A public face that has checked its arguments calls
# the road rather than the entry point, so nothing is checked twice.
_ROADS = {
    "import_file": functools.partial(_dispatch, "import_%s"),
    "stream_file": functools.partial(_dispatch, "stream_%s"),
    "import_file_async": functools.partial(_dispatch, "import_%s_async"),
    "import_tmx": _tmx_whole,
    "stream_tmx": _tmx_stream,
    "import_tmx_async": _tmx_async,
    "import_tmx_parallel": functools.partial(_tmx_parallel, progress=True),
    "stream_tmx_parallel": _tmx_parallel,
    "import_tmx_batches_async": _tmx_batches,
    "import_xliff": _xliff_whole,
    "stream_xliff": _xliff_stream,
    "import_xliff_async": _xliff_async,
    "import_varnu": _varnu_whole,
    "stream_varnu": _varnu_stream,
    "import_varnu_async": _varnu_async,
    "import_varnu_json": _varnu_json_whole,
    "stream_varnu_json": _stream_varnu_json,
    "import_varnu_json_async": _varnu_json_async,
    "import_po": _po_whole,
    "stream_po": _po_stream,
    "import_po_async": _po_async,
    "import_po_targets": _po_targets,
}
for _kind in ("csv", "xlsx"):
    _ROADS["import_" + _kind] = _tabular_unchecked(_kind, "whole", True)
    _ROADS["stream_" + _kind] = _tabular_unchecked(_kind, "stream", False)
    _ROADS["import_%s_async" % _kind] = _tabular_unchecked(_kind, "async", False)
    _ROADS["import_%s_targets" % _kind] = _tabular_unchecked(_kind, "targets", True)
for _kind in ("html", "idml", "json_i18n"):
    _ROADS["import_" + _kind] = _document_unchecked(_kind, "whole", True)
    _ROADS["stream_" + _kind] = _document_unchecked(_kind, "stream", False)
    _ROADS["import_%s_async" % _kind] = _document_unchecked(_kind, "async", False)
for _kind in ("docx", "pptx"):
    for _name in ("import_%s", "stream_%s", "import_%s_async"):
        _ROADS[_name % _kind] = _office_unchecked(_name % _kind)
del _kind, _name


def road(name):
    """The unchecked road below the entry point ``name`` (see `_ROADS`), for the public read
    modules, which check their arguments themselves."""
    return _ROADS[name]


def import_file(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(functools.partial(_dispatch, "import_%s"), locals(), _PATH_CHECKS)


def stream_file(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(functools.partial(_dispatch, "stream_%s"), locals(), _PATH_CHECKS)


def import_file_async(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                      unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                      inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(functools.partial(_dispatch, "import_%s_async"), locals(), _PATH_CHECKS)
