"""Reading JSON i18n resource files: one file per locale, or one file keyed by locale."""

from varnu.parsers.json_i18n.extraction import JsonI18nExtractor

__all__ = ["JsonI18nExtractor"]
