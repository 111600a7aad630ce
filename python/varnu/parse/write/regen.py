"""Regenerating a translated copy of an original file, blocking or as a coroutine.

Each function takes the document (normally the one read from the original), the original file
and the output path, checks its arguments, loads ``varnu.exporters.regen`` on its first call (for
a coroutine, at its first step) and hands every value to the entry point of the same format.
Only the target text that the document supplies changes in the copy. ``docx`` and ``pptx`` give
the ``OfficeExportResult``; the others None.
"""

from varnu import _forward
from varnu._write_signatures import DESCRIPTIONS, REGENERATIONS
from varnu.data.structure import BaseStructure, StreamingStructure

__all__ = [
    "csv", "csv_async", "docx", "docx_async", "html", "html_async", "idml", "idml_async", "json",
    "json_async", "json_i18n", "json_i18n_async", "po", "po_async", "pptx", "pptx_async", "tmx",
    "tmx_async", "xliff", "xliff_async", "xlsx", "xlsx_async",
]

Structure = BaseStructure | StreamingStructure

_MODULE = "varnu.exporters.regen"


def _regeneration(name, parameters, entry, office):
    result = _forward.OFFICE if office else _forward.NONE
    doc = DESCRIPTIONS["regen", name]
    blocking = _forward.blocking(__name__, name, parameters, _forward.target(_MODULE, entry), result=result,
                                 doc=doc)
    twin = _forward.coroutine(__name__, name + "_async", parameters, _forward.target(_MODULE, entry + "_async"),
                              result=result, doc=doc)
    return blocking, twin


for _name, _parameters, _entry, _office in REGENERATIONS:
    globals()[_name], globals()[_name + "_async"] = _regeneration(_name, _parameters, _entry, _office)

del _name, _parameters, _entry, _office, _regeneration
