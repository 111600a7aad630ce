"""Units to store rows and back.

A unit row's columns hold what the store indexes and queries; everything else the document
model can say about a unit travels in its ``extensions`` JSON object under six reserved keys.
Every extensions map of the model maps text to text and is stored as an object of strings.
Reading back is tolerant: unknown vocabulary values fall back and unexpected JSON kinds are
coerced, so rows written by other clients still read.
"""

import os
from typing import Optional, Protocol, Union

from varnu._closing import close_items
from varnu._typecheck import check_instance, check_str, type_error
from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType
from varnu.db.matching import PLACEHOLDER_INDEX_VERSION, canonical_match_text
from varnu.db.models import (
    CommentInsertRow,
    PartInsertRow,
    SerializedUnit,
    TagInsertRow,
    UnitInsertRow,
    UnitWithChildren,
)

__all__ = [
    "META_KEY",
    "PLURAL_EXTENSIONS_KEY",
    "PLURAL_PRESENT_KEY",
    "PREVIOUS_CONTEXT_KEY",
    "NEXT_CONTEXT_KEY",
    "TAG_ORIGINAL_TEXT_PRESENCE_KEY",
    "Structure",
    "iter_serialized_units",
    "serialize_unit",
    "deserialize_unit",
]

META_KEY = "_varnu_meta"
PLURAL_EXTENSIONS_KEY = "_varnu_plural_extensions"
PLURAL_PRESENT_KEY = "_varnu_plural_present"
PREVIOUS_CONTEXT_KEY = "_varnu_previous_context"
NEXT_CONTEXT_KEY = "_varnu_next_context"
TAG_ORIGINAL_TEXT_PRESENCE_KEY = "_varnu_tag_original_text_presence"

_RESERVED_KEYS = frozenset(
    {
        META_KEY,
        PLURAL_EXTENSIONS_KEY,
        PLURAL_PRESENT_KEY,
        PREVIOUS_CONTEXT_KEY,
        NEXT_CONTEXT_KEY,
        TAG_ORIGINAL_TEXT_PRESENCE_KEY,
    }
)

Structure = Union[BaseStructure, StreamingStructure]


class _ClosableIterator(Protocol):
    def close(self) -> None: ...


# --- units to rows ---------------------------------------------------------------------------


def iter_serialized_units(document, *, project="", domain=""):
    """One `SerializedUnit` per unit and target locale, made as they are drawn.

    The document's item source is closed when the walk ends, fails or is closed.
    """
    check_instance(
        document,
        (BaseStructure, StreamingStructure),
        "union[varnu.data.structure.BaseStructure, varnu.data.structure.StreamingStructure]",
    )
    check_str(project)
    check_str(domain)
    return _serialized_units(document, project, domain)


def _serialized_units(document, project, domain):
    source_locale = document.source_locale
    units = _load_units(document)
    try:
        for unit_key, data, target_locale in units:
            yield _serialize_unit(unit_key, data, source_locale, target_locale, project, domain)
    finally:
        units.close()


def _load_units(document):
    """(unit key, unit, target locale) per unit and target locale of a checked document, each
    checked as it is drawn, a unit with per-locale targets made one unit per locale. The
    document's item source is closed when the walk ends, fails or is closed."""
    source = document.items if isinstance(document, StreamingStructure) else None
    try:
        yield from _document_units(document)
    finally:
        close_items(source)


def _document_units(document):
    source_locale = document.source_locale
    document_target = document.target_locale or ""
    locales_checked = False
    for pair in _iter_document(document):
        if not isinstance(pair, tuple) or len(pair) != 2:
            raise type_error("tuple[str, varnu.data.structure.Data]", pair)
        unit_key, data = pair
        check_str(unit_key)
        check_instance(data, Data, "varnu.data.structure.Data")
        # The document's own fields are checked once, at its first unit.
        if not locales_checked:
            check_str(source_locale)
            check_str(document_target)
            locales_checked = True
        if data.targets:
            for locale, target in list(data.targets.items()):
                check_str(locale)
                check_instance(target, TargetData, "varnu.data.structure.TargetData")
                yield unit_key, _data_for_target(data, target), locale
        else:
            yield unit_key, data, document_target


def _iter_document(document):
    if isinstance(document, BaseStructure):
        return iter(document.data.items())
    return iter(document.items)


def serialize_unit(unit_key, data, source_locale, target_locale, project="", domain=""):
    """The rows of one unit for one target locale."""
    check_str(unit_key)
    check_instance(data, Data, "varnu.data.structure.Data")
    check_str(source_locale)
    check_str(target_locale)
    check_str(project)
    check_str(domain)
    return _serialize_unit(unit_key, data, source_locale, target_locale, project, domain)


# The bits of a random UUID's 128 that mark it as version 4 of the RFC 4122 variant.
_UUID_V4_CLEAR = ((1 << 128) - 1) & ~(0xF000 << 64) & ~(0xC000 << 48)
_UUID_V4_SET = (0x4000 << 64) | (0x8000 << 48)


def _fresh_uuid_pair():
    """Two random (version 4) UUIDs in their canonical text form, the form uuid.uuid4() gives,
    from one read of the system's random source: a load makes two for every unit."""
    random = os.urandom(32)
    first = "%032x" % (int.from_bytes(random[:16], "big") & _UUID_V4_CLEAR | _UUID_V4_SET)
    second = "%032x" % (int.from_bytes(random[16:], "big") & _UUID_V4_CLEAR | _UUID_V4_SET)
    return (
        f"{first[:8]}-{first[8:12]}-{first[12:16]}-{first[16:20]}-{first[20:]}",
        f"{second[:8]}-{second[8:12]}-{second[12:16]}-{second[16:20]}-{second[20:]}",
    )


def _serialize_unit(unit_key, data, source_locale, target_locale, project, domain):
    """`serialize_unit` for arguments already checked."""
    load_id, row_id = _fresh_uuid_pair()
    previous_source = _context_source(data.previous_context)
    next_source = _context_source(data.next_context)
    extensions = data.extensions
    if not project:
        project = extensions.get("project") or _comment_project(data.comments)
    if not domain:
        domain = extensions.get("domain", "")
    check_str(project)
    check_str(domain)
    match = canonical_match_text(data.source)
    plural = data.plural
    unit = UnitInsertRow(
        load_id=load_id,
        id=row_id,
        unit_key=unit_key,
        source_text=data.source,
        target_text=data.target,
        source_locale=source_locale,
        target_locale=target_locale,
        status=data.status.value,
        previous_source=previous_source,
        next_source=next_source,
        project=project,
        domain=domain,
        usage_count=data.meta.usage_count or 0,
        plural_variant=plural.variant if plural is not None else "",
        plural_count=plural.count if plural is not None else None,
        plural_category=(
            plural.category.value if plural is not None and plural.category is not None else ""
        ),
        extensions=_data_extensions(data),
        source_match_text=match.text,
        placeholder_signature=match.signature,
        placeholder_index_version=PLACEHOLDER_INDEX_VERSION,
    )
    tags, parts = _serialize_tags(load_id, source_locale, data.tags)
    comments = _serialize_comments(load_id, source_locale, data.comments)
    return SerializedUnit(unit=unit, tags=tags, parts=parts, comments=comments)


def _data_for_target(data, target):
    extensions = dict(data.extensions)
    extensions.update(target.extensions)
    return Data(
        source=data.source,
        target=target.text,
        plural=target.plural if target.plural is not None else data.plural,
        tags=_tags_for_target(data.tags, target),
        meta=_merge_meta(data.meta, target.meta),
        status=data.status if target.status is TranslationStatus.UNKNOWN else target.status,
        comments=list(target.comments) if target.comments else list(data.comments),
        previous_context=data.previous_context,
        next_context=data.next_context,
        extensions=extensions,
    )


def _tags_for_target(base, target):
    target_tags = target.tags
    if base is None and target_tags is None:
        return None
    return Tags(
        source_tag_map=dict(base.source_tag_map) if base is not None else {},
        target_tag_map=dict(target_tags.tag_map) if target_tags is not None else {},
        source_parts=list(base.source_parts) if base is not None else [],
        target_parts=list(target_tags.parts) if target_tags is not None else [],
    )


_META_FIELDS = (
    "usage_count", "last_used", "first_used", "created", "updated", "max_length", "min_length",
)


def _merge_meta(base, target):
    if not target.extensions and all(getattr(target, name) is None for name in _META_FIELDS):
        return base
    values = {}
    for name in _META_FIELDS:
        value = getattr(target, name)
        values[name] = value if value is not None else getattr(base, name)
    extensions = dict(base.extensions)
    extensions.update(target.extensions)
    return Meta(**values, extensions=extensions)


def _data_extensions(data):
    payload = _str_dict_json(data.extensions)
    meta = _meta_payload(data.meta)
    if meta:
        payload[META_KEY] = meta
    if data.plural is not None:
        payload[PLURAL_PRESENT_KEY] = True
        if data.plural.extensions:
            payload[PLURAL_EXTENSIONS_KEY] = _str_dict_json(data.plural.extensions)
    for key, context in (
        (PREVIOUS_CONTEXT_KEY, data.previous_context),
        (NEXT_CONTEXT_KEY, data.next_context),
    ):
        context_payload = _context_payload(context)
        if context_payload:
            payload[key] = context_payload
    presence = _tag_original_text_presence(data.tags)
    if presence:
        payload[TAG_ORIGINAL_TEXT_PRESENCE_KEY] = presence
    return payload


def _meta_payload(meta):
    payload = {}
    _put_optional_int(payload, "usage_count", meta.usage_count)
    _put_optional_str(payload, "last_used", meta.last_used)
    _put_optional_str(payload, "first_used", meta.first_used)
    _put_optional_str(payload, "created", meta.created)
    _put_optional_str(payload, "updated", meta.updated)
    _put_optional_int(payload, "max_length", meta.max_length)
    _put_optional_int(payload, "min_length", meta.min_length)
    if meta.extensions:
        payload["extensions"] = _str_dict_json(meta.extensions)
    return payload


def _context_payload(context):
    payload = {}
    if context is None:
        return payload
    _put_optional_str(payload, "unit_id", context.unit_id)
    _put_optional_str(payload, "target", context.target)
    if context.extensions:
        payload["extensions"] = _str_dict_json(context.extensions)
    return payload


def _tag_original_text_presence(tags):
    payload = {}
    if tags is None:
        return payload
    for side, tag_map in (("source", tags.source_tag_map), ("target", tags.target_tag_map)):
        ids = [key for key, tag in tag_map.items() if getattr(tag, "original_text", None) == ""]
        if ids:
            payload[side] = ids
    return payload


def _serialize_tags(load_id, source_locale, tags):
    if tags is None:
        return [], []
    tag_rows = []
    for tag_map, is_source in ((tags.source_tag_map, True), (tags.target_tag_map, False)):
        for tag_id, tag in tag_map.items():
            tag_rows.append(_serialize_tag(load_id, source_locale, tag_id, tag, is_source))
    part_rows = _serialize_parts(load_id, source_locale, tags.source_parts, True)
    part_rows.extend(_serialize_parts(load_id, source_locale, tags.target_parts, False))
    return tag_rows, part_rows


def _serialize_tag(load_id, source_locale, tag_id, tag, is_source):
    check_str(tag_id)
    check_instance(tag, TieData, "varnu.data.tag_types.TieData")
    return TagInsertRow(
        load_id=load_id,
        source_locale=source_locale,
        tag_id=tag_id,
        tag_type=tag.type.value,
        position=tag.position,
        tag_order=tag.order,
        attribute_data=tag.attribute_data,
        pair_id=tag.pair_id or "",
        original_name=tag.original_name or "",
        original_text=tag.original_text or "",
        attributes=_str_dict_json(tag.attributes),
        is_source=is_source,
    )


def _serialize_parts(load_id, source_locale, parts, is_source):
    rows = []
    for position, part in enumerate(parts):
        if type(part) is TextPart:
            part_type, value = "text", part.value
        elif type(part) is CodePart:
            part_type, value = "code", part.ref
        else:
            raise type_error(
                "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart]", part
            )
        rows.append(
            PartInsertRow(
                load_id=load_id,
                source_locale=source_locale,
                is_source=is_source,
                position=position,
                part_type=part_type,
                value=value,
            )
        )
    return rows


def _serialize_comments(load_id, source_locale, comments):
    rows = []
    for comment in comments:
        check_instance(comment, Comment, "varnu.data.structure.Comment")
        origin = comment.origin
        rows.append(
            CommentInsertRow(
                load_id=load_id,
                source_locale=source_locale,
                context=comment.context,
                timestamp=comment.timestamp or "",
                context_key=comment.context_key or "",
                system=(origin.system or "") if origin is not None else "",
                project=(origin.project or "") if origin is not None else "",
                creator_id=(origin.creator_id or "") if origin is not None else "",
                extensions=_str_dict_json(comment.extensions),
            )
        )
    return rows


def _put_optional_str(payload, key, value):
    if value is not None:
        payload[key] = value


def _put_optional_int(payload, key, value):
    _put_optional_str(payload, key, value)


def _str_dict_json(values):
    payload = {}
    for key, value in values.items():
        check_str(key)
        check_str(value)
        payload[key] = value
    return payload


def _context_source(context):
    if context is None or context.source is None:
        return ""
    return context.source


def _comment_project(comments):
    for comment in comments:
        origin = getattr(comment, "origin", None)
        if origin is not None and origin.project is not None:
            return origin.project
    return ""


# --- rows to units ---------------------------------------------------------------------------


def deserialize_unit(children):
    """The (unit key, `Data`) pair of a fetched unit and its child rows."""
    check_instance(children, UnitWithChildren, "varnu.db.models.UnitWithChildren")
    row = children.unit
    extensions = row.extensions
    tags = _deserialize_tags(children.tags, children.parts, extensions)
    data = Data(
        source=row.source_text,
        target=row.target_text,
        plural=_deserialize_plural(row),
        tags=tags,
        meta=_deserialize_meta(row),
        status=_translation_status(row.status),
        comments=_deserialize_comments(children.comments),
        previous_context=_deserialize_context(
            row.previous_source, extensions, PREVIOUS_CONTEXT_KEY
        ),
        next_context=_deserialize_context(row.next_source, extensions, NEXT_CONTEXT_KEY),
        extensions=_deserialize_data_extensions(extensions, row.project, row.domain),
    )
    return row.unit_key, data


def _translation_status(value):
    try:
        return TranslationStatus(value)
    except ValueError:
        return TranslationStatus.UNKNOWN


def _plural_category(value):
    try:
        return PluralCategory(value)
    except ValueError:
        return None


def _tie_type(value):
    try:
        return TieType(value)
    except ValueError:
        return TieType.CUSTOM_STANDALONE


def _deserialize_plural(row):
    present = _json_bool(row.extensions.get(PLURAL_PRESENT_KEY))
    if not present and not row.plural_variant and row.plural_count is None and (
        not row.plural_category
    ):
        return None
    return Plural(
        variant=row.plural_variant,
        count=row.plural_count,
        category=_plural_category(row.plural_category) if row.plural_category else None,
        extensions=_json_str_dict(row.extensions.get(PLURAL_EXTENSIONS_KEY)),
    )


def _deserialize_meta(row):
    payload = _json_dict(row.extensions.get(META_KEY))
    stored_usage = _json_int(payload.get("usage_count"))
    return Meta(
        usage_count=row.usage_count if row.usage_count != 0 else stored_usage,
        last_used=_json_str_or_none(payload.get("last_used")),
        first_used=_json_str_or_none(payload.get("first_used")),
        created=_json_str_or_none(payload.get("created")),
        updated=_json_str_or_none(payload.get("updated")),
        max_length=_json_int(payload.get("max_length")),
        min_length=_json_int(payload.get("min_length")),
        extensions=_json_str_dict(payload.get("extensions")),
    )


def _deserialize_tags(tag_rows, part_rows, extensions):
    if not tag_rows and not part_rows:
        return None
    presence = _json_dict(extensions.get(TAG_ORIGINAL_TEXT_PRESENCE_KEY))
    empty_ids = {
        True: _json_str_set(presence.get("source")),
        False: _json_str_set(presence.get("target")),
    }
    maps = {True: {}, False: {}}
    for row in tag_rows:
        original_text = row.original_text
        if not original_text:
            original_text = "" if row.tag_id in empty_ids[row.is_source] else None
        maps[row.is_source][row.tag_id] = TieData(
            id=row.tag_id,
            type=_tie_type(row.tag_type),
            attributes=_json_str_dict(row.attributes),
            attribute_data=row.attribute_data,
            position=row.position,
            order=row.tag_order,
            pair_id=row.pair_id or None,
            original_name=row.original_name or None,
            original_text=original_text,
        )
    return Tags(
        source_tag_map=maps[True],
        target_tag_map=maps[False],
        source_parts=_deserialize_parts(part_rows, True),
        target_parts=_deserialize_parts(part_rows, False),
    )


def _deserialize_parts(rows, is_source):
    parts = []
    for row in rows:
        if row.is_source is not is_source:
            continue
        if row.part_type == "code":
            parts.append(CodePart(ref=row.value))
        else:
            parts.append(TextPart(value=row.value))
    return parts


def _deserialize_comments(rows):
    comments = []
    for row in rows:
        origin = None
        if row.system or row.project or row.creator_id:
            origin = Origin(
                system=row.system or None,
                project=row.project or None,
                creator_id=row.creator_id or None,
            )
        comments.append(
            Comment(
                context=row.context,
                timestamp=row.timestamp or None,
                origin=origin,
                context_key=row.context_key or None,
                extensions=_json_str_dict(row.extensions),
            )
        )
    return comments


def _deserialize_context(source, extensions, key) -> Optional[AdjacentContext]:
    payload = _json_dict(extensions.get(key))
    if not source and not payload:
        return None
    return AdjacentContext(
        unit_id=_json_str_or_none(payload.get("unit_id")),
        source=source or None,
        target=_json_str_or_none(payload.get("target")),
        extensions=_json_str_dict(payload.get("extensions")),
    )


def _deserialize_data_extensions(extensions, project, domain):
    result = {key: _json_str(value) for key, value in extensions.items()
              if key not in _RESERVED_KEYS}
    if project:
        result["project"] = project
    if domain:
        result["domain"] = domain
    return result


# The JSON value readers: a missing member is passed as None (JSON null).


def _json_dict(value):
    return value if isinstance(value, dict) else {}


def _json_str_dict(value):
    if not isinstance(value, dict):
        return {}
    return {key: _json_str(item) for key, item in value.items()}


def _json_str_set(value):
    if not isinstance(value, list):
        return set()
    return {item for item in value if isinstance(item, str)}


def _json_str_or_none(value):
    return None if value is None else _json_str(value)


def _json_str(value):
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    return str(value)


def _json_int(value):
    if value is None or isinstance(value, (float, list, dict)):
        return None
    if value is True or value is False:
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        if value == "":
            return None
        return int(value, 10)
    return None


def _json_bool(value):
    if value is True or value is False:
        return value
    if isinstance(value, str):
        return value.lower() == "true"
    return False

