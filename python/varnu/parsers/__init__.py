"""The format readers, their extraction framework and the native interchange bridge."""

# Public names of the readers, loaded on first access (the readers need lxml and the native
# library, which importing the package does not).
_LAZY = {
    "CsvExtractor": "varnu.parsers.csv.extraction",
    "ExtractorNamespace": "varnu.parsers.registry",
    "HtmlExtractor": "varnu.parsers.html.extraction",
    "IdmlExtractor": "varnu.parsers.idml.extraction",
    "JsonI18nExtractor": "varnu.parsers.json_i18n.extraction",
    "VarnuExtractor": "varnu.parsers.varnu.extraction",
    "PoExtractor": "varnu.parsers.po.extraction",
    "TmxExtractor": "varnu.parsers.tmx.extraction",
    "TmxParallelOptions": "varnu.parsers.tmx.parallel",
    "TmxParseMode": "varnu.parsers.tmx.models",
    "XliffExtractor": "varnu.parsers.xliff.extraction",
    "XlsxExtractor": "varnu.parsers.xlsx.extraction",
    "extractors": "varnu.parsers.registry",
}

__all__ = list(_LAZY)


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
