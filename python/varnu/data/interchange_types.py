"""The vocabulary of projecting documents to flat rows."""

from typing import Dict

from varnu.compat import StrEnum

__all__ = ["StringMode", "DictField", "TranslationRow", "DEFAULT_DICT_FIELDS"]


class StringMode(StrEnum):
    """How a row renders source and target."""

    SANITIZED = "sanitized"  # plain text, as the document model holds it
    RAW = "raw"  # inline codes written back as the input format's native markup


class DictField(StrEnum):
    """The fields a row may carry; a row's keys are these values, in the requested order."""

    SOURCE_LANGUAGE = "source_language"
    TARGET_LANGUAGE = "target_language"
    SOURCE = "source"
    TARGET = "target"
    DOMAIN = "domain"
    UNIT_ID = "unit_id"
    SOURCE_LOCALE = "source_locale"
    TARGET_LOCALE = "target_locale"
    STATUS = "status"
    RESOURCE = "resource"
    PROJECT = "project"


# One projected row: field value text to text, never None.
TranslationRow = Dict[str, str]

DEFAULT_DICT_FIELDS = (
    DictField.SOURCE_LANGUAGE,
    DictField.TARGET_LANGUAGE,
    DictField.SOURCE,
    DictField.TARGET,
    DictField.DOMAIN,
)
