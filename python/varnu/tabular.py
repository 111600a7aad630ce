"""Locale tags of language headers and file-name parts, shared by the table and resource readers."""

from varnu import _native
from varnu._locales import base_language
from varnu._typecheck import check_str
from varnu.data.lang_codes import Language

__all__ = ["normalize_language_header", "parse_base_lang"]

# The canonical-tag rule, over the language codes of the language enumeration (member names
# such as "is_" stand for the code "is").
LANGUAGE_TAGS = _native.LanguageTags(name.rstrip("_") for name in Language.__members__)


def normalize_language_header(value):
    """The canonical locale tag of ``value`` ("en_us" gives "en-US"), or "" when it is none."""
    check_str(value)
    return LANGUAGE_TAGS.normalize(value)


def parse_base_lang(locale):
    """The base language of a locale tag: its first part, lower-cased."""
    check_str(locale)
    return base_language(locale)
