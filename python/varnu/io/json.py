"""The native JSON document: whole-document loaders and the decoders of its records.

The decoding is tolerant in one fixed way: members not named here are ignored at every level,
most members may be missing or null, text members take the text form of any JSON value, and
only JSON types, the three vocabularies and integer conversion are checked. Each decoder reads
its members in a fixed order, which decides the error reported for a document with several
faults; the streaming reader uses the same decoders per unit.
"""

import json
from collections.abc import Mapping as _MappingABC
from pathlib import Path
from typing import Mapping, Union

from varnu._typecheck import type_error, union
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
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType

__all__ = ["load_varnu_json", "load_varnu_json_bytes"]

JsonScalar = Union[str, int, float, bool, None]
JsonValue = Union[JsonScalar, list, dict]
JsonObject = Mapping[str, JsonValue]

_MISSING = object()

# The types the standard JSON decoder produces (a boolean is an int). A caller that passes its
# own mapping may hold anything else; such a value is refused where a rule takes it.
_JSON_TYPES = (str, int, float, list, dict, type(None))
_JSON_TYPES_EXPECTED = union("str", "int", "float", "bool", "None", "list", "dict")


def _type_name(value):
    return type(value).__name__


def _json(value):
    if isinstance(value, _JSON_TYPES):
        return value
    raise type_error(_JSON_TYPES_EXPECTED, value)


def _text(value):
    """The text form of a decoded value."""
    if type(value) is str:
        return value
    return str(_json(value))


# ---- conversion rules ----

def _as_object(value):
    if not isinstance(value, dict):
        raise TypeError(f"Expected JSON object, got {_type_name(_json(value))}")
    return value


def _as_list(value):
    if not isinstance(value, list):
        raise TypeError(f"Expected JSON list, got {_type_name(_json(value))}")
    return value


def _as_record(raw):
    """A decoder's own argument: any read-only mapping (decoded objects are dictionaries)."""
    if isinstance(raw, (dict, _MappingABC)):
        return raw
    return _as_object(raw)


def _optional_str(value):
    return None if value is None else _text(value)


def _optional_int(value):
    if value is None:
        return None
    if isinstance(value, int):
        return int(value)
    if isinstance(value, str):
        return int(value)
    raise TypeError(f"Expected int-compatible value, got {_type_name(_json(value))}")


def _int_or_default(value, default):
    if value is None:
        return default
    return _optional_int(value)


def _str_dict(value):
    if value is None:
        return {}
    if not _as_object(value):
        return {}
    return {key: _text(item) for key, item in value.items()}


def _str_tuple(value):
    if value is None:
        return ()
    return tuple(_text(item) for item in _as_list(value))


def _required_str(raw, key):
    return _text(raw[key])


def _str_or_default(raw, key, default):
    value = raw.get(key, _MISSING)
    return default if value is _MISSING else _text(value)


# ---- record decoders ----

def _parse_origin(raw):
    if raw is None:
        return None
    raw = _as_object(raw)
    return Origin(
        system=_optional_str(raw.get("system")),
        project=_optional_str(raw.get("project")),
        creator_id=_optional_str(raw.get("creator_id")),
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_adjacent_context(raw):
    if raw is None:
        return None
    raw = _as_object(raw)
    return AdjacentContext(
        unit_id=_optional_str(raw.get("unit_id")),
        source=_optional_str(raw.get("source")),
        target=_optional_str(raw.get("target")),
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_meta(raw):
    # The hot path of the streaming reader: None checks are written out.
    raw = _as_record(raw)
    get = raw.get
    usage_count = get("usage_count")
    last_used = get("last_used")
    first_used = get("first_used")
    created = get("created")
    updated = get("updated")
    max_length = get("max_length")
    min_length = get("min_length")
    extensions = get("extensions")
    return Meta(
        usage_count=None if usage_count is None else _optional_int(usage_count),
        last_used=None if last_used is None else _text(last_used),
        first_used=None if first_used is None else _text(first_used),
        created=None if created is None else _text(created),
        updated=None if updated is None else _text(updated),
        max_length=None if max_length is None else _optional_int(max_length),
        min_length=None if min_length is None else _optional_int(min_length),
        extensions={} if extensions is None else _str_dict(extensions),
    )


def _parse_comment(raw):
    raw = _as_record(raw)
    get = raw.get
    context = get("context", _MISSING)
    timestamp = get("timestamp")
    origin = get("origin")
    context_key = get("context_key")
    extensions = get("extensions")
    return Comment(
        context="" if context is _MISSING else _text(context),
        timestamp=None if timestamp is None else _text(timestamp),
        origin=None if origin is None else _parse_origin(origin),
        context_key=None if context_key is None else _text(context_key),
        extensions={} if extensions is None else _str_dict(extensions),
    )


def _parse_comments(raw):
    value = raw.get("comments", _MISSING)
    if value is _MISSING:
        return []
    return [_parse_comment(_as_object(item)) for item in _as_list(value)]


def _parse_plural(raw):
    if raw is None:
        return None
    raw = _as_object(raw)
    category = raw.get("category")  # read first, converted after the variant and the count
    variant = _required_str(raw, "variant")
    count = _optional_int(raw.get("count"))
    return Plural(
        variant=variant,
        count=count,
        category=None if category is None else PluralCategory(_text(category)),
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_tie_data(raw):
    raw = _as_record(raw)
    tie_id = _required_str(raw, "id")
    tie_type = TieType(_required_str(raw, "type"))
    return TieData(
        id=tie_id,
        type=tie_type,
        attributes=_str_dict(raw.get("attributes")),
        attribute_data=_str_or_default(raw, "attribute_data", ""),
        position=_int_or_default(raw.get("position"), 0),
        order=_int_or_default(raw.get("order"), 0),
        pair_id=_optional_str(raw.get("pair_id")),
        original_name=_optional_str(raw.get("original_name")),
        original_text=_optional_str(raw.get("original_text")),
    )


def _parse_tag_map(raw):
    if not _json(raw):
        return {}
    return {
        code_id: _parse_tie_data(_as_object(value)) for code_id, value in _as_object(raw).items()
    }


def _parse_parts(raw):
    if not _json(raw):
        return []
    parts = []
    for item in _as_list(raw):
        item = _as_object(item)
        if "ref" in item:
            parts.append(CodePart(ref=_text(item["ref"])))
        else:
            parts.append(TextPart(value=_text(item.get("value", ""))))
    return parts


def _parse_tags(raw):
    if raw is None:
        return None
    raw = _as_object(raw)
    return Tags(
        source_tag_map=_parse_tag_map(raw.get("source_tag_map")),
        target_tag_map=_parse_tag_map(raw.get("target_tag_map")),
        source_parts=_parse_parts(raw.get("source_parts")),
        target_parts=_parse_parts(raw.get("target_parts")),
    )


def _parse_target_tags(raw):
    if raw is None:
        return None
    raw = _as_object(raw)
    return TargetTags(
        tag_map=_parse_tag_map(raw.get("tag_map")),
        parts=_parse_parts(raw.get("parts")),
    )


def _parse_status(raw):
    value = raw.get("status", _MISSING)
    if value is _MISSING:
        return TranslationStatus.UNKNOWN
    return TranslationStatus(_text(value))


def _parse_meta_member(raw):
    value = raw.get("meta", _MISSING)
    return _parse_meta({} if value is _MISSING else _as_object(value))


def _parse_target_data(raw):
    raw = _as_record(raw)
    text = _optional_str(raw.get("text"))
    status = _parse_status(raw)
    tags = _parse_target_tags(raw.get("tags"))
    plural = _parse_plural(raw.get("plural"))
    meta = _parse_meta_member(raw)
    comments = _parse_comments(raw)
    return TargetData(
        text=text,
        status=status,
        tags=tags,
        plural=plural,
        meta=meta,
        comments=comments,
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_targets(raw):
    if raw is None:
        return {}
    return {
        locale: _parse_target_data(_as_object(value)) for locale, value in _as_object(raw).items()
    }


def _parse_data(raw):
    """One unit object as a `Data` with all its fields."""
    raw = _as_record(raw)
    get = raw.get
    source = _required_str(raw, "source")
    target = get("target")
    if target is not None:
        target = _text(target)
    targets = get("targets")
    targets = {} if targets is None else _parse_targets(targets)
    plural = get("plural")
    if plural is not None:
        plural = _parse_plural(plural)
    tags = get("tags")
    if tags is not None:
        tags = _parse_tags(tags)
    meta = _parse_meta_member(raw)
    status = get("status", _MISSING)
    status = TranslationStatus.UNKNOWN if status is _MISSING else TranslationStatus(_text(status))
    comments = _parse_comments(raw)
    previous_context = get("previous_context")
    if previous_context is not None:
        previous_context = _parse_adjacent_context(previous_context)
    next_context = get("next_context")
    if next_context is not None:
        next_context = _parse_adjacent_context(next_context)
    extensions = get("extensions")
    return Data(
        source=source,
        target=target,
        targets=targets,
        plural=plural,
        tags=tags,
        meta=meta,
        status=status,
        comments=comments,
        previous_context=previous_context,
        next_context=next_context,
        extensions={} if extensions is None else _str_dict(extensions),
    )


def _parse_base(raw):
    """The top-level object as a `BaseStructure` with every field given."""
    raw = _as_record(raw)
    units = _as_object(raw.get("data", {}))
    source_locale = _required_str(raw, "source_locale")
    target_locale = _optional_str(raw.get("target_locale"))
    data = {unit_id: _parse_data(_as_object(unit)) for unit_id, unit in units.items()}
    return BaseStructure(
        source_locale=source_locale,
        target_locale=target_locale,
        data=data,
        target_locales=_str_tuple(raw.get("target_locales")),
        format_version=_str_or_default(raw, "format_version", "0.1"),
        export_origin=_str_or_default(raw, "export_origin", ""),
        export_timestamp=_str_or_default(raw, "export_timestamp", ""),
        source_language=_optional_str(raw.get("source_language")),
        target_language=_optional_str(raw.get("target_language")),
        target_languages=_str_tuple(raw.get("target_languages")),
        extensions=_str_dict(raw.get("extensions")),
    )


# ---- loaders ----

def load_varnu_json(filepath):
    """Read a native JSON document file (plain UTF-8, no byte-order mark) as a `BaseStructure`."""
    path = Path(filepath)
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    return _parse_base(_as_object(json.loads(text)))


def load_varnu_json_bytes(data):
    """Read a native JSON document held in ``data`` (bytes; one leading byte-order mark allowed)."""
    if not isinstance(data, bytes):
        raise type_error("bytes", data)
    return _parse_base(_as_object(json.loads(data.decode("utf-8-sig"))))
