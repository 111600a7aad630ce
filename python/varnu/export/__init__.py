"""The public export facade: the blocking writers of ``varnu.parse.write`` by format name, the
regeneration module as ``regen`` and the coroutine writers as ``async_``.

Importing it loads no exporter: the writers load ``varnu.exporters`` on their first call.
"""

from varnu.export import async_
from varnu.parse.write import csv, docx, html, idml, json, json_i18n, po, pptx, tmx, varnu, xliff, xlsx
from varnu.parse.write import regen

__all__ = [
    "async_", "csv", "docx", "html", "idml", "json", "json_i18n", "varnu", "po", "pptx", "regen", "tmx",
    "xliff", "xlsx",
]
