"""The coroutine twins of the public writers, by the same names and parameters.

Calling one checks its arguments and returns a coroutine; awaiting it loads ``varnu.exporters``
(on the first await) and awaits the format's asynchronous exporter, which writes on a worker
thread and stays cancellable. ``docx`` and ``pptx`` complete with the ``OfficeExportResult``,
the others with None.
"""

from varnu import _forward
from varnu._write_signatures import DESCRIPTIONS, WRITERS
from varnu.data.structure import BaseStructure, StreamingStructure

__all__ = ["csv", "xlsx", "tmx", "xliff", "html", "po", "json", "json_i18n", "varnu", "idml", "docx", "pptx"]

Structure = BaseStructure | StreamingStructure

_SIGNATURES = {name: (parameters, exporter, office) for name, parameters, exporter, office in WRITERS}


def _twin(name):
    parameters, exporter, office = _SIGNATURES[name]
    return _forward.coroutine(__name__, name, parameters,
                              _forward.target("varnu.exporters", exporter + "_async"),
                              result=_forward.OFFICE if office else _forward.NONE, doc=DESCRIPTIONS["write", name])


csv, xlsx, tmx, xliff, html, po, json, json_i18n, varnu, idml, docx, pptx = map(_twin, __all__)

del _twin
