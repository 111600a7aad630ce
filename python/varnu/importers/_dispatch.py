"""Any input file: its format detected, then the road of that format; and the table of the
unchecked roads below every entry point."""

from __future__ import annotations

import functools

from varnu._api import import_module
from varnu.importers import _named_here
from varnu.importers._roads import _PATH_CHECKS, _entry
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


# Each format detection names, with the part of its roads' names that names the format.
_DISPATCH = (
    ("VARNU", "varnu"),
    ("VARNU_JSON", "varnu_json"),
    ("TMX", "tmx"),
    ("XLIFF", "xliff"),
    ("CSV", "csv"),
    ("XLSX", "xlsx"),
    ("DOCX", "docx"),
    ("PPTX", "pptx"),
    ("HTML", "html"),
    ("PO", "po"),
    ("JSON_I18N", "json_i18n"),
    ("IDML", "idml"),
)


def _dispatch(pattern, projection, filepath):
    from varnu.format_detection import VarnuInputFormat, detect_format

    detected = detect_format(filepath)
    for member, name in _DISPATCH:
        if detected is VarnuInputFormat[member]:
            return _ROADS[pattern % name](projection, filepath)
    raise ValueError("Unsupported input format: " + filepath)


def _defined(module, name):
    return lambda: getattr(import_module("varnu.importers." + module), name)


def _made(module, maker, *arguments):
    return lambda: getattr(import_module("varnu.importers." + module), maker)(*arguments)


# What makes the road below each entry point: it takes the checked projection keywords first,
# then the entry point's other arguments, unchecked. A public face that has checked its
# arguments calls the road rather than the entry point, so nothing is checked twice.
_ROAD_MAKERS = {
    "import_file": lambda: functools.partial(_dispatch, "import_%s"),
    "stream_file": lambda: functools.partial(_dispatch, "stream_%s"),
    "import_file_async": lambda: functools.partial(_dispatch, "import_%s_async"),
    "import_tmx": _defined("tmx", "_tmx_whole"),
    "stream_tmx": _defined("tmx", "_tmx_stream"),
    "import_tmx_async": _defined("tmx", "_tmx_async"),
    "import_tmx_parallel": lambda: functools.partial(_defined("tmx", "_tmx_parallel")(), progress=True),
    "stream_tmx_parallel": _defined("tmx", "_tmx_parallel"),
    "import_tmx_batches_async": _defined("tmx", "_tmx_batches"),
    "import_xliff": _defined("xliff", "_xliff_whole"),
    "stream_xliff": _defined("xliff", "_xliff_stream"),
    "import_xliff_async": _defined("xliff", "_xliff_async"),
    "import_varnu": _defined("varnu", "_varnu_whole"),
    "stream_varnu": _defined("varnu", "_varnu_stream"),
    "import_varnu_async": _defined("varnu", "_varnu_async"),
    "import_varnu_json": _defined("varnu", "_varnu_json_whole"),
    "stream_varnu_json": _defined("varnu", "_stream_varnu_json"),
    "import_varnu_json_async": _defined("varnu", "_varnu_json_async"),
    "import_po": _defined("po", "_po_whole"),
    "stream_po": _defined("po", "_po_stream"),
    "import_po_async": _defined("po", "_po_async"),
    "import_po_targets": _defined("po", "_po_targets"),
}
for _kind in ("csv", "xlsx"):
    _ROAD_MAKERS["import_" + _kind] = _made("_tabular", "_tabular_unchecked", _kind, "whole", True)
    _ROAD_MAKERS["stream_" + _kind] = _made("_tabular", "_tabular_unchecked", _kind, "stream", False)
    _ROAD_MAKERS["import_%s_async" % _kind] = _made("_tabular", "_tabular_unchecked", _kind, "async", False)
    _ROAD_MAKERS["import_%s_targets" % _kind] = _made("_tabular", "_tabular_unchecked", _kind, "targets", True)
for _kind in ("html", "idml", "json_i18n"):
    _ROAD_MAKERS["import_" + _kind] = _made("_documents", "_document_unchecked", _kind, "whole", True)
    _ROAD_MAKERS["stream_" + _kind] = _made("_documents", "_document_unchecked", _kind, "stream", False)
    _ROAD_MAKERS["import_%s_async" % _kind] = _made("_documents", "_document_unchecked", _kind, "async", False)
for _kind in ("docx", "pptx"):
    for _name in ("import_%s", "stream_%s", "import_%s_async"):
        _ROAD_MAKERS[_name % _kind] = _made("office", "_office_unchecked", _name % _kind)
del _kind, _name


class _RoadTable(dict):
    """The roads by entry point, each made (and its format's module loaded) when first asked
    for; a road put in the table stands until it is taken out."""

    __slots__ = ()

    def __missing__(self, name):
        make = _ROAD_MAKERS.get(name)
        if make is None:
            raise KeyError(name)
        road = self[name] = make()
        return road


_ROADS = _RoadTable()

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


_named_here(globals())
