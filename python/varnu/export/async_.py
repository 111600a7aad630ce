"""The public asynchronous export facade: the coroutine writers of ``varnu.parse.write.async_``."""

from varnu.parse.write.async_ import csv, docx, html, idml, json, json_i18n, po, pptx, tmx, varnu, xliff, xlsx

__all__ = ["csv", "docx", "html", "idml", "json", "json_i18n", "varnu", "po", "pptx", "tmx", "xliff", "xlsx"]
