"""The blocking writers under one short path (``varnu`` writes the native line format)."""

from varnu.parse.write import csv, docx, html, idml, json, json_i18n, po, pptx, tmx, varnu, xliff, xlsx

__all__ = ["csv", "docx", "html", "idml", "json", "json_i18n", "po", "pptx", "tmx", "varnu", "xliff", "xlsx"]
