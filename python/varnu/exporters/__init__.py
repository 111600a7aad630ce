"""The exporters: one module per written format, gathered under one package.

Importing the package loads every exporter module and binds its functions here under their own
names (the very objects of the modules), then adds three namespaces that reach the writers by
format name: ``write`` (blocking), ``async_`` (their coroutine twins) and ``from_json`` (a native
JSON document file converted to TMX or XLIFF). A member checks its arguments and calls one
exporter with every value unchanged; it returns None, or for ``docx`` and ``pptx`` the Office
result.
"""

from pathlib import Path  # noqa: F401  (named in the declared types of the path parameters)

from varnu import _forward
from varnu._write_signatures import DESCRIPTIONS, WRITERS
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.exporters.csv import export_csv, export_csv_async
from varnu.exporters.docx import export_docx, export_docx_async
from varnu.exporters.html import export_html, export_html_async
from varnu.exporters.idml import export_idml, export_idml_async
from varnu.exporters.json_i18n import export_json_i18n, export_json_i18n_async
from varnu.exporters.varnu import export_varnu, export_varnu_async
from varnu.exporters.po import export_po, export_po_async
from varnu.exporters.pptx import export_pptx, export_pptx_async
from varnu.exporters import regen
from varnu.exporters.tmx import export_tmx, export_tmx_async, export_tmx_from_json
from varnu.exporters.xliff import (
    export_xliff,
    export_xliff_async,
    export_xliff_from_json,
    export_xliff_from_json_async,
    export_xliff_targets,
    export_xliff_targets_async,
)
from varnu.exporters.xlsx import export_xlsx, export_xlsx_async
from varnu.office.models import DocumentSource, OfficeExportResult  # noqa: F401
from varnu.office.options import OfficeExportOptions  # noqa: F401

_REGENERATIONS = tuple(
    "regen_" + name + suffix
    for name in ("csv", "docx", "html", "idml", "json_i18n", "po", "pptx", "tmx", "xliff", "xlsx")
    for suffix in ("", "_async")
)
globals().update((name, getattr(regen, name)) for name in _REGENERATIONS)

Structure = BaseStructure | StreamingStructure


def _namespace(name, members, doc):
    cls = type(name, (), {"__doc__": name + "()\n--\n\n" + doc, "__module__": __name__})
    for member, function in members:
        setattr(cls, member, staticmethod(function))
    return cls


def _exporter(name):
    # The module's own binding, looked up when the member is called.
    return _forward.target(__name__, name)


write = _namespace("write", [
    (name, _forward.blocking(__name__, "write." + name, parameters, _exporter(exporter),
                             result=_forward.OFFICE if office else _forward.NONE,
                             doc=DESCRIPTIONS["write", name]))
    for name, parameters, exporter, office in WRITERS
], "The blocking writers by format name.")

async_ = _namespace("async_", [
    (name, _forward.coroutine(__name__, "async_." + name, parameters, _exporter(exporter + "_async"),
                              result=_forward.OFFICE if office else _forward.NONE,
                              doc=DESCRIPTIONS["write", name]))
    for name, parameters, exporter, office in WRITERS
], "The coroutine twins of the writers, by the same names.")

from_json = _namespace("from_json", [
    ("tmx", _forward.blocking(__name__, "from_json.tmx", "source_json, target_tmx, *, resolve_placeholders=True",
                              _exporter("export_tmx_from_json"))),
    ("xliff", _forward.blocking(__name__, "from_json.xliff",
                                "source_json, target_xliff, *, resolve_placeholders=True",
                                _exporter("export_xliff_from_json"))),
    ("xliff_async", _forward.coroutine(__name__, "from_json.xliff_async",
                                       "source_json, target_xliff, *, resolve_placeholders=True",
                                       _exporter("export_xliff_from_json_async"))),
], "A native JSON document file written as TMX or XLIFF.")

del _namespace, _exporter

# The package's names in their listed order.
__all__ = [*(
    "async_",
    "export_csv", "export_csv_async", "export_docx", "export_docx_async", "export_html", "export_html_async",
    "export_idml", "export_idml_async", "export_json_i18n", "export_json_i18n_async", "export_varnu",
    "export_varnu_async", "export_po", "export_po_async", "export_pptx", "export_pptx_async", "export_tmx",
    "export_tmx_async", "export_tmx_from_json", "export_xliff", "export_xliff_async", "export_xliff_from_json",
    "export_xliff_from_json_async", "export_xliff_targets", "export_xliff_targets_async", "export_xlsx",
    "export_xlsx_async", "from_json",
), *_REGENERATIONS, "write"]
