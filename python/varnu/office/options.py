"""The settings of one Office operation: worker time limits, package and text limits, the
content switches, and for exports the translation policies and limits.

Options test types only; each limit is tested where it is used. They are immutable values:
equal when of the same class with equal fields, usable as keys.
"""

import dataclasses
import inspect

from varnu._records import BOOL, FLOAT, INT, FieldCheck
from varnu._typecheck import qualified_name
from varnu.compat import StrEnum

__all__ = [
    "OfficeValidationMode",
    "MissingTranslationPolicy",
    "ExtraTranslationPolicy",
    "TagMismatchPolicy",
    "OfficeImportOptions",
    "OfficeExportOptions",
]


class OfficeValidationMode(StrEnum):
    OFF = "off"
    BASIC = "basic"
    OPENXML = "openxml"


class MissingTranslationPolicy(StrEnum):
    PRESERVE = "preserve"
    WARN = "warn"
    ERROR = "error"


class ExtraTranslationPolicy(StrEnum):
    WARN = "warn"
    ERROR = "error"


class TagMismatchPolicy(StrEnum):
    PRESERVE = "preserve"
    WARN = "warn"
    ERROR = "error"


def _check(kind):
    expected = qualified_name(kind) if isinstance(kind, type) else kind
    return FieldCheck(kind, False, expected)


_SWITCHES = (
    "include_headers_footers", "include_comments", "include_slides", "include_speaker_notes",
    "include_notes", "include_slide_masters", "include_slide_layouts", "include_notes_masters",
    "include_handout_masters", "include_master_layout_content", "include_alt_text",
    "include_charts", "include_diagrams", "include_document_metadata", "include_hidden_slides",
)

_IMPORT_FIELDS = (
    ("timeout_seconds", FLOAT, 120.0),
    ("startup_timeout_seconds", FLOAT, 10.0),
    ("idle_timeout_seconds", FLOAT, 30.0),
    ("max_frame_bytes", INT, 16777216),
    ("max_unit_bytes", INT, 8388608),
    ("max_zip_entries", INT, 10000),
    ("max_compressed_bytes", INT, 1073741824),
    ("max_uncompressed_bytes", INT, 4294967296),
    ("max_compression_ratio", FLOAT, 100.0),
    ("max_text_unit_chars", INT, 1000000),
) + tuple((name, BOOL, True) for name in _SWITCHES) + (
    ("validation_mode", OfficeValidationMode, OfficeValidationMode.BASIC),
)

_EXPORT_FIELDS = _IMPORT_FIELDS + (
    ("missing_translation_policy", MissingTranslationPolicy, MissingTranslationPolicy.PRESERVE),
    ("extra_translation_policy", ExtraTranslationPolicy, ExtraTranslationPolicy.WARN),
    ("tag_mismatch_policy", TagMismatchPolicy, TagMismatchPolicy.ERROR),
    ("max_translation_units", INT, 1000000),
    ("max_translation_bytes", INT, 1073741824),
)


class _Options:
    """Immutable options: fields set once by the constructor, by position or keyword."""

    __slots__ = ()
    _fields = ()
    _checks = ()
    __signature__ = inspect.Signature()

    def __init__(self, *args, **kwargs):
        bound = self.__signature__.bind(*args, **kwargs)
        bound.apply_defaults()
        values = bound.arguments
        for name, check in zip(self._fields, self._checks):
            object.__setattr__(self, name, check(values[name]))

    def __init_subclass__(cls, fields, **kwargs):
        super().__init_subclass__(**kwargs)
        cls._fields = tuple(name for name, _, _ in fields)
        cls._checks = tuple(_check(kind) for _, kind, _ in fields)
        cls.__signature__ = inspect.Signature([
            inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default)
            for name, _, default in fields
        ])

    def __setattr__(self, name, value):
        raise dataclasses.FrozenInstanceError("cannot assign to field %r" % name)

    def __delattr__(self, name):
        raise dataclasses.FrozenInstanceError("cannot delete field %r" % name)

    def _values(self):
        return tuple(getattr(self, name) for name in self._fields)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self._values() == other._values()

    def __hash__(self):
        return hash(self._values())

    def __repr__(self):
        return "%s(%s)" % (type(self).__qualname__, ", ".join(
            "%s=%r" % (name, getattr(self, name)) for name in self._fields))

    def __reduce__(self):
        return type(self), self._values()


class OfficeImportOptions(_Options, fields=_IMPORT_FIELDS):
    """Settings of reading a DOCX or PPTX package."""

    __slots__ = tuple(name for name, _, _ in _IMPORT_FIELDS)


class OfficeExportOptions(OfficeImportOptions, fields=_EXPORT_FIELDS):
    """Settings of writing translations back: the import settings, then the policies and the
    limits of the supplied translations."""

    __slots__ = tuple(name for name, _, _ in _EXPORT_FIELDS[len(_IMPORT_FIELDS):])
