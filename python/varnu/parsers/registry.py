"""The registry of format readers: one immutable record naming the reader class of each format.

No part of the package looks readers up here (the import pipeline names each class); it is the
public lookup for callers. Loading it loads every reader module.
"""

import dataclasses

from varnu.parsers.csv.extraction import CsvExtractor
from varnu.parsers.html.extraction import HtmlExtractor
from varnu.parsers.idml.extraction import IdmlExtractor
from varnu.parsers.json_i18n.extraction import JsonI18nExtractor
from varnu.parsers.po.extraction import PoExtractor
from varnu.parsers.tmx.extraction import TmxExtractor
from varnu.parsers.varnu.extraction import VarnuExtractor
from varnu.parsers.xliff.extraction import XliffExtractor
from varnu.parsers.xlsx.extraction import XlsxExtractor

__all__ = ["ExtractorNamespace", "extractors"]


@dataclasses.dataclass(frozen=True)
class ExtractorNamespace:
    """The reader class of each format; ``json`` and ``json_i18n`` name the same class."""

    csv: type = CsvExtractor
    html: type = HtmlExtractor
    idml: type = IdmlExtractor
    json: type = JsonI18nExtractor
    json_i18n: type = JsonI18nExtractor
    varnu: type = VarnuExtractor
    po: type = PoExtractor
    tmx: type = TmxExtractor
    xliff: type = XliffExtractor
    xlsx: type = XlsxExtractor


extractors = ExtractorNamespace()
