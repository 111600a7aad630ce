"""Writing a document with one blocking call per output format.

Each function checks its arguments, loads the exporter package ``varnu.exporters`` on its first
call and calls the format's exporter on the caller's thread with every value unchanged; it
returns None, or for ``docx`` and ``pptx`` the exporter's ``OfficeExportResult``. ``async_``
holds the coroutine twins, ``regen`` the regenerations of a translated copy of an original file.
"""

from varnu import _forward
from varnu._write_signatures import DESCRIPTIONS, WRITERS
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.parse.write import async_, regen

__all__ = [
    "async_",
    "csv",
    "docx",
    "html",
    "idml",
    "json",
    "json_i18n",
    "po",
    "pptx",
    "regen",
    "tmx",
    "varnu",
    "xliff",
    "xlsx",
]

Structure = BaseStructure | StreamingStructure

_ORDER = ("csv", "xlsx", "tmx", "xliff", "html", "po", "json", "json_i18n", "varnu", "idml", "docx", "pptx")
_SIGNATURES = {name: (parameters, exporter, office) for name, parameters, exporter, office in WRITERS}


def _writer(name):
    parameters, exporter, office = _SIGNATURES[name]
    return _forward.blocking(__name__, name, parameters, _forward.target("varnu.exporters", exporter),
                             result=_forward.OFFICE if office else _forward.NONE, doc=DESCRIPTIONS["write", name])


csv, xlsx, tmx, xliff, html, po, json, json_i18n, varnu, idml, docx, pptx = map(_writer, _ORDER)

del _writer
