"""The load's rows in the text COPY format: the COPY statements of the staging tables, the size
estimate that cuts units into batches, the refusal of texts PostgreSQL cannot hold, and the
Python encoders of unit, tag, part and comment rows (for the units the native rows leave to it,
and for connections that do not speak UTF-8).
"""

import json

from varnu._typecheck import type_error
from varnu.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TextPart,
)
from varnu.data.tag_types import TieData
from varnu.db.models import CommentInsertRow, PartInsertRow, SerializedUnit, TagInsertRow
from varnu.db.serialization import _serialize_unit

_COPY_UNITS = """
COPY tmp_varnu_units (
    load_id, id, unit_key, source_text, source_match_text, placeholder_signature,
    placeholder_index_version, target_text, source_locale, target_locale, status,
    previous_source, next_source, project, domain, usage_count, plural_variant, plural_count,
    plural_category, extensions
) FROM STDIN
"""

# Sizes JSON values for the load's batch estimate; writes nothing to the store.
_COMPACT_JSON_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))

_COPY_TAGS = """
COPY tmp_varnu_tags (
    load_id, source_locale, tag_id, tag_type, position, tag_order, attribute_data, pair_id,
    original_name, original_text, attributes, is_source
) FROM STDIN
"""

_COPY_PARTS = """
COPY tmp_varnu_parts (load_id, source_locale, is_source, position, part_type, value)
FROM STDIN
"""

_COPY_COMMENTS = """
COPY tmp_varnu_comments (
    load_id, source_locale, context, timestamp, context_key, system, project, creator_id,
    extensions
) FROM STDIN
"""

# The text COPY format's escapes; every other character stands for itself.
_COPY_ESCAPES = str.maketrans({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"})
_COPY_NULL = "\\N"
# JSON sent to the store: NaN and infinities have no JSON form and are refused here, by name,
# rather than by the server's parser.
_STORED_JSON_ENCODER = json.JSONEncoder(
    ensure_ascii=False, separators=(",", ":"), allow_nan=False
)

# The record classes the native rows road reads, in the order it takes them.
_RECORD_KINDS = (Data, Tags, TieData, TextPart, CodePart, Comment, Origin, Meta, Plural,
                 AdjacentContext)


class _RowBatch:
    """A batch whose rows are already in the text COPY format (UTF-8): its unit rows and its
    tag, part and comment rows, each kind possibly empty."""

    __slots__ = ("count", "units", "tags", "parts", "comments")

    def __init__(self, count, units, tags, parts, comments):
        self.count = count
        self.units = units
        self.tags = tags
        self.parts = parts
        self.comments = comments

    def __len__(self):
        return self.count


def _python_copy_rows(source_locale, project, domain, staged, unit_key, data, target_locale):
    """One unit's size estimate and COPY rows (unit, tags, parts, comments) by the Python
    serialisation, for the units the native road leaves to it."""
    item = _storable(_serialize_unit(unit_key, data, source_locale, target_locale, project,
                                     domain))
    batch = [item]
    by_unit_id = not staged
    return (
        _serialized_unit_bytes(item),
        "".join(_unit_copy_rows(batch, staged=staged)),
        "".join(_child_copy_rows(batch, "tags", TagInsertRow, _tag_copy_row, by_unit_id)),
        "".join(_child_copy_rows(batch, "parts", PartInsertRow, _part_copy_row, by_unit_id)),
        "".join(_child_copy_rows(batch, "comments", CommentInsertRow, _comment_copy_row,
                                 by_unit_id)),
    )


# The text fields of each row record, in COPY column order, and its JSON object fields. The
# ids are the serialisation's own UUIDs.
_UNIT_TEXT_FIELDS = (
    "unit_key", "source_text", "source_match_text", "placeholder_signature", "target_text",
    "source_locale", "target_locale", "status", "previous_source", "next_source", "project",
    "domain", "plural_variant", "plural_category",
)
_CHILD_FIELDS = (
    ("tags", "tag", ("source_locale", "tag_id", "tag_type", "attribute_data", "pair_id",
                     "original_name", "original_text"), "attributes"),
    ("parts", "part", ("source_locale", "part_type", "value"), None),
    ("comments", "comment", ("source_locale", "context", "timestamp", "context_key", "system",
                             "project", "creator_id"), "extensions"),
)


def _storable(item):
    """``item`` (a `SerializedUnit`), refused when one of its texts holds U+0000.

    PostgreSQL text and JSONB cannot hold that character: the server would fail the batch's
    COPY with an error that names neither the unit nor the field, after whatever the load had
    sent before it.
    """
    field = _nul_field(item)
    if field is not None:
        raise ValueError(
            f"translation-memory unit {item.unit.unit_key!r} holds a NUL character (0x00) in "
            f"its {field}, which PostgreSQL cannot store"
        )
    return item


def _nul_field(item):
    """The first field of ``item``'s rows that holds U+0000, named for a message; None when
    no field does."""
    unit = item.unit
    for name in _UNIT_TEXT_FIELDS:
        value = getattr(unit, name)
        if value is not None and "\x00" in value:
            return name
    if _json_holds_nul(unit.extensions):
        return "extensions"
    for field, kind, names, json_name in _CHILD_FIELDS:
        for row in getattr(item, field):
            for name in names:
                if "\x00" in getattr(row, name):
                    return f"{kind} {name}"
            if json_name is not None and _json_holds_nul(getattr(row, json_name)):
                return f"{kind} {json_name}"
    return None


def _json_holds_nul(value):
    # The stored JSON objects are the serialisation's own: a few levels deep at most.
    if isinstance(value, str):
        return "\x00" in value
    if isinstance(value, dict):
        return any(_json_holds_nul(key) or _json_holds_nul(member)
                   for key, member in value.items())
    if isinstance(value, list):
        return any(_json_holds_nul(member) for member in value)
    return False


def _iter_load_batches(units, *, batch_size, max_batch_bytes):
    """Lists of consecutive units, each at most ``batch_size`` long and at most
    ``max_batch_bytes`` in estimated staging size; a unit larger than that alone is refused."""
    batch = []
    batch_bytes = 0
    for item in units:
        item_bytes = _serialized_unit_bytes(item)
        if item_bytes > max_batch_bytes:
            raise ValueError(
                f"translation-memory unit {item.unit.unit_key!r} requires {item_bytes} "
                f"serialized bytes; max_batch_bytes is {max_batch_bytes}"
            )
        if batch and (len(batch) >= batch_size or batch_bytes + item_bytes > max_batch_bytes):
            yield batch
            batch = []
            batch_bytes = 0
        batch.append(item)
        batch_bytes += item_bytes
    if batch:
        yield batch


def _serialized_unit_bytes(item):
    """The size of one unit's staging rows in the text COPY format (escapes not counted)."""
    size = _unit_row_bytes(item.unit)
    for row in item.tags:
        size += _tag_row_bytes(row)
    for row in item.parts:
        size += _part_row_bytes(row)
    for row in item.comments:
        size += _comment_row_bytes(row)
    return size


def _text_bytes(value):
    if value is None:
        return 2
    return len(value) if value.isascii() else len(value.encode("utf-8"))


def _integer_bytes(value):
    return 2 if value is None else len("%d" % value)


def _json_bytes(value):
    if not value:
        return 2
    return sum(
        len(piece) if piece.isascii() else len(piece.encode("utf-8"))
        for piece in _COMPACT_JSON_ENCODER.iterencode(value)
    )


def _unit_row_bytes(row):
    # 20 columns: 19 tabs and the line end. The text terms are summed inline: a load sizes
    # every unit it reads.
    size = (
        20
        + _integer_bytes(row.placeholder_index_version)
        + _integer_bytes(row.usage_count)
        + _integer_bytes(row.plural_count)
        + _json_bytes(row.extensions)
    )
    for value in (
        row.load_id, row.id, row.unit_key, row.source_text, row.source_match_text,
        row.placeholder_signature, row.target_text, row.source_locale, row.target_locale,
        row.status, row.previous_source, row.next_source, row.project, row.domain,
        row.plural_variant, row.plural_category,
    ):
        if value is None:
            size += 2
        elif value.isascii():
            size += len(value)
        else:
            size += len(value.encode("utf-8"))
    return size


def _tag_row_bytes(row):
    # 12 columns, the boolean one letter.
    return (
        12
        + _text_bytes(row.load_id)
        + _text_bytes(row.source_locale)
        + _text_bytes(row.tag_id)
        + _text_bytes(row.tag_type)
        + _integer_bytes(row.position)
        + _integer_bytes(row.tag_order)
        + _text_bytes(row.attribute_data)
        + _text_bytes(row.pair_id)
        + _text_bytes(row.original_name)
        + _text_bytes(row.original_text)
        + _json_bytes(row.attributes)
        + 1
    )


def _part_row_bytes(row):
    return (
        6
        + _text_bytes(row.load_id)
        + _text_bytes(row.source_locale)
        + 1
        + _integer_bytes(row.position)
        + _text_bytes(row.part_type)
        + _text_bytes(row.value)
    )


def _comment_row_bytes(row):
    return (
        9
        + _text_bytes(row.load_id)
        + _text_bytes(row.source_locale)
        + _text_bytes(row.context)
        + _text_bytes(row.timestamp)
        + _text_bytes(row.context_key)
        + _text_bytes(row.system)
        + _text_bytes(row.project)
        + _text_bytes(row.creator_id)
        + _json_bytes(row.extensions)
    )


def _copy_text(value):
    """A text field of the text COPY format: the four characters the format gives meaning to
    are escaped, so no value can end a field or a row."""
    if value is None:
        return _COPY_NULL
    if "\\" in value or "\t" in value or "\n" in value or "\r" in value:
        return value.translate(_COPY_ESCAPES)
    return value


def _copy_integer(value):
    return _COPY_NULL if value is None else "%d" % value


def _copy_bool(value):
    return "t" if value else "f"


def _copy_json(value):
    return _copy_text(_STORED_JSON_ENCODER.encode(value)) if value else "{}"


def _unit_copy_rows(batch, *, staged=True):
    """Unit rows for the staging table, or (not ``staged``) for the stored table, which has no
    staging key."""
    for item in batch:
        if not isinstance(item, SerializedUnit):
            raise type_error("varnu.db.models.SerializedUnit", item)
        row = item.unit
        line = "\t".join((
            _copy_text(row.id),
            _copy_text(row.unit_key),
            _copy_text(row.source_text),
            _copy_text(row.source_match_text),
            _copy_text(row.placeholder_signature),
            _copy_integer(row.placeholder_index_version),
            _copy_text(row.target_text),
            _copy_text(row.source_locale),
            _copy_text(row.target_locale),
            _copy_text(row.status),
            _copy_text(row.previous_source),
            _copy_text(row.next_source),
            _copy_text(row.project),
            _copy_text(row.domain),
            _copy_integer(row.usage_count),
            _copy_text(row.plural_variant),
            _copy_integer(row.plural_count),
            _copy_text(row.plural_category),
            _copy_json(row.extensions),
        )) + "\n"
        yield _copy_text(row.load_id) + "\t" + line if staged else line


def _tag_copy_row(row, owner):
    return "\t".join((
        owner,
        _copy_text(row.source_locale),
        _copy_text(row.tag_id),
        _copy_text(row.tag_type),
        _copy_integer(row.position),
        _copy_integer(row.tag_order),
        _copy_text(row.attribute_data),
        _copy_text(row.pair_id),
        _copy_text(row.original_name),
        _copy_text(row.original_text),
        _copy_json(row.attributes),
        _copy_bool(row.is_source),
    )) + "\n"


def _part_copy_row(row, owner):
    return "\t".join((
        owner,
        _copy_text(row.source_locale),
        _copy_bool(row.is_source),
        _copy_integer(row.position),
        _copy_text(row.part_type),
        _copy_text(row.value),
    )) + "\n"


def _comment_copy_row(row, owner):
    return "\t".join((
        owner,
        _copy_text(row.source_locale),
        _copy_text(row.context),
        _copy_text(row.timestamp),
        _copy_text(row.context_key),
        _copy_text(row.system),
        _copy_text(row.project),
        _copy_text(row.creator_id),
        _copy_json(row.extensions),
    )) + "\n"


def _child_copy_rows(batch, field, kind, encode, by_unit_id):
    """Child rows keyed by their unit's staging key, or (``by_unit_id``) by the unit's id."""
    expected = "varnu.db.models." + kind.__name__
    for item in batch:
        owner = _copy_text(item.unit.id) if by_unit_id else None
        for row in getattr(item, field):
            if not isinstance(row, kind):
                raise type_error(expected, row)
            yield encode(row, owner or _copy_text(row.load_id))
