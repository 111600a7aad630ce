"""The document model: unit records, their vocabularies and the document structures.

Every record here follows the rules of `varnu._records`: fixed fields in declaration order,
kinds checked at construction and at every assignment, fresh default containers, equality by
kind and fields, final kinds. The declaration order is also the key order of the native JSON
document and of JSON lines, so it must not change.
"""

from typing import Any, Iterable, Optional, Tuple, Union

from varnu._records import ANY, DICT, FLOAT, INT, LIST, STR, TUPLE, checked, record
from varnu.compat import StrEnum
from varnu.data.tag_types import TieData

__all__ = [
    "TranslationStatus",
    "PluralCategory",
    "Plural",
    "Meta",
    "Origin",
    "Comment",
    "TextPart",
    "CodePart",
    "SegmentPart",
    "Tags",
    "TargetTags",
    "TargetData",
    "AdjacentContext",
    "Data",
    "BaseStructure",
    "StreamingStructure",
    "ConversionStats",
]


class TranslationStatus(StrEnum):
    """Status of a unit's single target or of one per-locale target."""

    NEW = "new"
    DRAFT = "draft"
    TRANSLATED = "translated"
    REVIEWED = "reviewed"
    APPROVED = "approved"
    REJECTED = "rejected"
    UNKNOWN = "unknown"


class PluralCategory(StrEnum):
    """The six CLDR plural categories, after a generic member outside that set."""

    GENERIC = "generic"
    ZERO = "zero"
    ONE = "one"
    TWO = "two"
    FEW = "few"
    MANY = "many"
    OTHER = "other"


@record
class TextPart:
    """One run of plain text in a part list."""

    value: str = checked(STR)


@record
class CodePart:
    """The place of one inline code in a part list; ``ref`` is a key of the tag map."""

    ref: str = checked(STR)


SegmentPart = Union[TextPart, CodePart]


@record
class Tags:
    """Inline markup of a unit's source and of its single target."""

    source_tag_map: dict[str, TieData] = checked(DICT, fresh=dict)
    target_tag_map: dict[str, TieData] = checked(DICT, fresh=dict)
    source_parts: list[SegmentPart] = checked(LIST, fresh=list)
    target_parts: list[SegmentPart] = checked(LIST, fresh=list)


@record
class TargetTags:
    """Inline markup of one per-locale target."""

    tag_map: dict[str, TieData] = checked(DICT, fresh=dict)
    parts: list[SegmentPart] = checked(LIST, fresh=list)


@record
class Plural:
    """Plural-form information of a unit or of a target."""

    variant: str = checked(STR)
    count: Optional[int] = checked(INT, nullable=True, default=None)
    category: Optional[PluralCategory] = checked(PluralCategory, nullable=True, default=None)
    extensions: dict[str, Any] = checked(DICT, fresh=dict)


@record
class Meta:
    """Usage and length metadata; time stamps are kept as the input's text, unparsed."""

    usage_count: Optional[int] = checked(INT, nullable=True, default=None)
    last_used: Optional[str] = checked(STR, nullable=True, default=None)
    first_used: Optional[str] = checked(STR, nullable=True, default=None)
    created: Optional[str] = checked(STR, nullable=True, default=None)
    updated: Optional[str] = checked(STR, nullable=True, default=None)
    max_length: Optional[int] = checked(INT, nullable=True, default=None)
    min_length: Optional[int] = checked(INT, nullable=True, default=None)
    extensions: dict[str, Any] = checked(DICT, fresh=dict)


@record
class Origin:
    """Where a comment comes from."""

    system: Optional[str] = checked(STR, nullable=True, default=None)
    project: Optional[str] = checked(STR, nullable=True, default=None)
    creator_id: Optional[str] = checked(STR, nullable=True, default=None)
    extensions: dict[str, Any] = checked(DICT, fresh=dict)


@record
class Comment:
    """One comment or note on a unit or on a target."""

    context: str = checked(STR)
    timestamp: Optional[str] = checked(STR, nullable=True, default=None)
    origin: Optional[Origin] = checked(Origin, nullable=True, default=None)
    context_key: Optional[str] = checked(STR, nullable=True, default=None)
    extensions: dict[str, Any] = checked(DICT, fresh=dict)


@record
class AdjacentContext:
    """The neighbouring unit of a unit, as context for matching."""

    unit_id: Optional[str] = checked(STR, nullable=True, default=None)
    source: Optional[str] = checked(STR, nullable=True, default=None)
    target: Optional[str] = checked(STR, nullable=True, default=None)
    extensions: dict[str, Any] = checked(DICT, fresh=dict)


@record
class TargetData:
    """The translation of a unit into one locale."""

    text: Optional[str] = checked(STR, nullable=True, default=None)
    status: TranslationStatus = checked(TranslationStatus, default=TranslationStatus.UNKNOWN)
    tags: Optional[TargetTags] = checked(TargetTags, nullable=True, default=None)
    plural: Optional[Plural] = checked(Plural, nullable=True, default=None)
    meta: Meta = checked(Meta, fresh=Meta)
    comments: list[Comment] = checked(LIST, fresh=list)
    extensions: dict[str, Any] = checked(DICT, fresh=dict)


@record
class Data:
    """One translation unit.

    ``target``, ``status`` and the target side of ``tags`` describe a single target for
    documents without per-locale targets; ``targets`` holds one `TargetData` per locale.
    """

    source: str = checked(STR)
    target: Optional[str] = checked(STR, nullable=True, default=None)
    targets: dict[str, TargetData] = checked(DICT, fresh=dict)
    plural: Optional[Plural] = checked(Plural, nullable=True, default=None)
    tags: Optional[Tags] = checked(Tags, nullable=True, default=None)
    meta: Meta = checked(Meta, fresh=Meta)
    status: TranslationStatus = checked(TranslationStatus, default=TranslationStatus.UNKNOWN)
    comments: list[Comment] = checked(LIST, fresh=list)
    previous_context: Optional[AdjacentContext] = checked(
        AdjacentContext, nullable=True, default=None
    )
    next_context: Optional[AdjacentContext] = checked(AdjacentContext, nullable=True, default=None)
    extensions: dict[str, Any] = checked(DICT, fresh=dict)


@record
class BaseStructure:
    """A whole document: its header and every unit, keyed by unit id in document order."""

    source_locale: str = checked(STR)
    target_locale: Optional[str] = checked(STR, nullable=True)
    # A document holds a few records per unit; storing its units settles them, so that those
    # holding nothing of anyone else's cost the cycle collector nothing.
    data: dict[str, Data] = checked(DICT, settles=True)
    target_locales: Tuple[str, ...] = checked(TUPLE, default=())
    format_version: str = checked(STR, default="0.1")
    export_origin: str = checked(STR, default="")
    export_timestamp: str = checked(STR, default="")
    source_language: Optional[str] = checked(STR, nullable=True, default=None)
    target_language: Optional[str] = checked(STR, nullable=True, default=None)
    target_languages: Tuple[str, ...] = checked(TUPLE, default=())
    extensions: dict[str, Any] = checked(DICT, fresh=dict)


@record
class StreamingStructure:
    """A document whose units come once, lazily, from ``items``.

    ``items`` is any single-pass iterable of (unit id, `Data`) pairs, optionally with a
    ``close`` operation; it is not checked, and a consumer closes it when done or failed.
    """

    source_locale: str = checked(STR)
    target_locale: Optional[str] = checked(STR, nullable=True)
    items: Iterable[Tuple[str, Data]] = checked(ANY)
    target_locales: Tuple[str, ...] = checked(TUPLE, default=())
    format_version: str = checked(STR, default="0.1")
    export_origin: str = checked(STR, default="")
    export_timestamp: str = checked(STR, default="")
    source_language: Optional[str] = checked(STR, nullable=True, default=None)
    target_language: Optional[str] = checked(STR, nullable=True, default=None)
    target_languages: Tuple[str, ...] = checked(TUPLE, default=())
    extensions: dict[str, Any] = checked(DICT, fresh=dict)


@record
class ConversionStats:
    """Counters of one file-to-file conversion."""

    units_read: int = checked(INT)
    units_written: int = checked(INT)
    input_bytes: int = checked(INT)
    output_bytes: int = checked(INT)
    seconds: float = checked(FLOAT)


# The writer facades and the document operations; what they call is resolved at first use.
from varnu.data._proxies import ExportProxy, RegenProxy, install_document_operations  # noqa: E402

install_document_operations(BaseStructure, StreamingStructure)
