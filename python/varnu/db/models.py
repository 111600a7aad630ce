"""Row records of the translation memory store.

Insert rows carry one unit (and its codes, parts and comments) as a load stages it; fetch rows
are filled by the PostgreSQL client's row factory, by column name, from the fetch statements;
`MatchRow` is one candidate of a match page. Identifiers travel as the 36-character text of a
UUID. Only `target_text` and `plural_count` of the unit rows may be None: every other absent
text is the empty text.
"""

from typing import Dict, List, Mapping, Optional, Union

from varnu._records import BOOL, DICT, FLOAT, INT, LIST, STR, checked, record

__all__ = [
    "JsonScalar",
    "JsonValue",
    "JsonDict",
    "UnitInsertRow",
    "TagInsertRow",
    "PartInsertRow",
    "CommentInsertRow",
    "SerializedUnit",
    "LoadStats",
    "MatchRow",
    "UnitFetchRow",
    "TagFetchRow",
    "PartFetchRow",
    "CommentFetchRow",
    "UnitWithChildren",
    "MatchInput",
]

JsonScalar = Union[str, int, float, bool, None]
JsonValue = Union[JsonScalar, List["JsonValue"], Dict[str, "JsonValue"]]
JsonDict = Dict[str, JsonValue]

# One request of a batch match: read through "source", "source_locale", "target_locale" and
# the optional "previous_source" and "next_source"; other keys are ignored.
MatchInput = Mapping[str, str]


@record
class LoadStats:
    """What one load did: units taken from the document, units written, elapsed seconds."""

    units_read: int = checked(INT)
    units_written: int = checked(INT)
    seconds: float = checked(FLOAT)


@record
class UnitInsertRow:
    """One unit for one target locale, as staged for ``translation_units``."""

    load_id: str = checked(STR)
    id: str = checked(STR)
    unit_key: str = checked(STR)
    source_text: str = checked(STR)
    target_text: Optional[str] = checked(STR, nullable=True)
    source_locale: str = checked(STR)
    target_locale: str = checked(STR)
    status: str = checked(STR)
    previous_source: str = checked(STR)
    next_source: str = checked(STR)
    project: str = checked(STR)
    domain: str = checked(STR)
    usage_count: int = checked(INT)
    plural_variant: str = checked(STR)
    plural_count: Optional[int] = checked(INT, nullable=True)
    plural_category: str = checked(STR)
    extensions: JsonDict = checked(DICT, fresh=dict)
    source_match_text: str = checked(STR, default="")
    placeholder_signature: str = checked(STR, default="")
    placeholder_index_version: int = checked(INT, default=0)


@record
class TagInsertRow:
    """One inline code of a unit's source (``is_source``) or target tag map."""

    load_id: str = checked(STR)
    source_locale: str = checked(STR)
    tag_id: str = checked(STR)
    tag_type: str = checked(STR)
    position: int = checked(INT)
    tag_order: int = checked(INT)
    attribute_data: str = checked(STR)
    pair_id: str = checked(STR)
    original_name: str = checked(STR)
    original_text: str = checked(STR)
    attributes: JsonDict = checked(DICT)
    is_source: bool = checked(BOOL)


@record
class PartInsertRow:
    """One element of a unit's source or target part list; ``part_type`` "text" or "code"."""

    load_id: str = checked(STR)
    source_locale: str = checked(STR)
    is_source: bool = checked(BOOL)
    position: int = checked(INT)
    part_type: str = checked(STR)
    value: str = checked(STR)


@record
class CommentInsertRow:
    """One comment of a unit."""

    load_id: str = checked(STR)
    source_locale: str = checked(STR)
    context: str = checked(STR)
    timestamp: str = checked(STR)
    context_key: str = checked(STR)
    system: str = checked(STR)
    project: str = checked(STR)
    creator_id: str = checked(STR)
    extensions: JsonDict = checked(DICT)


@record
class SerializedUnit:
    """Everything one unit contributes to a load for one target locale."""

    unit: UnitInsertRow = checked(UnitInsertRow)
    tags: List[TagInsertRow] = checked(LIST)
    parts: List[PartInsertRow] = checked(LIST)
    comments: List[CommentInsertRow] = checked(LIST)


@record
class MatchRow:
    """One candidate translation of a match page."""

    id: str = checked(STR)
    unit_key: str = checked(STR)
    source_text: str = checked(STR)
    target_text: str = checked(STR)
    status: str = checked(STR)
    previous_source: str = checked(STR)
    next_source: str = checked(STR)
    score: float = checked(FLOAT)
    kind: str = checked(STR)
    source_match_text: str = checked(STR, default="")
    placeholder_signature: str = checked(STR, default="")


@record
class UnitFetchRow:
    """One stored unit as the unit fetch statements return it."""

    id: str = checked(STR)
    unit_key: str = checked(STR)
    source_text: str = checked(STR)
    target_text: Optional[str] = checked(STR, nullable=True)
    source_locale: str = checked(STR)
    target_locale: str = checked(STR)
    status: str = checked(STR)
    previous_source: str = checked(STR)
    next_source: str = checked(STR)
    usage_count: int = checked(INT)
    plural_variant: str = checked(STR)
    plural_count: Optional[int] = checked(INT, nullable=True)
    plural_category: str = checked(STR)
    extensions: JsonDict = checked(DICT)
    project: str = checked(STR, default="")
    domain: str = checked(STR, default="")


@record
class TagFetchRow:
    """A stored inline code; ``unit_id`` is the stored parent unit's id."""

    unit_id: str = checked(STR)
    source_locale: str = checked(STR)
    tag_id: str = checked(STR)
    tag_type: str = checked(STR)
    position: int = checked(INT)
    tag_order: int = checked(INT)
    attribute_data: str = checked(STR)
    pair_id: str = checked(STR)
    original_name: str = checked(STR)
    original_text: str = checked(STR)
    attributes: JsonDict = checked(DICT)
    is_source: bool = checked(BOOL)


@record
class PartFetchRow:
    """A stored segment part."""

    unit_id: str = checked(STR)
    source_locale: str = checked(STR)
    is_source: bool = checked(BOOL)
    position: int = checked(INT)
    part_type: str = checked(STR)
    value: str = checked(STR)


@record
class CommentFetchRow:
    """A stored comment."""

    unit_id: str = checked(STR)
    source_locale: str = checked(STR)
    context: str = checked(STR)
    timestamp: str = checked(STR)
    context_key: str = checked(STR)
    system: str = checked(STR)
    project: str = checked(STR)
    creator_id: str = checked(STR)
    extensions: JsonDict = checked(DICT)


@record
class UnitWithChildren:
    """A fetched unit with its stored children, each list in fetch order."""

    unit: UnitFetchRow = checked(UnitFetchRow)
    tags: List[TagFetchRow] = checked(LIST)
    parts: List[PartFetchRow] = checked(LIST)
    comments: List[CommentFetchRow] = checked(LIST)

