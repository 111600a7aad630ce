"""Copying a unit down to one target.

A unit reduced to one locale gets that locale's translation moved into its legacy fields
(``target``, ``status``, the target side of ``tags``) and shares no record, list or map with
the unit it came from, so the produced documents can be changed and written independently.
Texts, numbers and enumeration members are immutable and are shared.

This module stands alone (it imports nothing of ``varnu.data.targets``): the in-memory split,
the streaming split and the native line-format reader all clone through it.
"""

from varnu._typecheck import check_bool, check_dict, check_list, type_error
from varnu.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData

_DATA = "varnu.data.structure.Data"
_TARGET_DATA_OR_NONE = "varnu.data.structure.TargetData or None"
_PLURAL_OR_NONE = "varnu.data.structure.Plural or None"
_META = "varnu.data.structure.Meta"
_ORIGIN_OR_NONE = "varnu.data.structure.Origin or None"
_COMMENT = "varnu.data.structure.Comment"
_CONTEXT_OR_NONE = "varnu.data.structure.AdjacentContext or None"
_TAGS_OR_NONE = "varnu.data.structure.Tags or None"
_TARGET_TAGS_OR_NONE = "varnu.data.structure.TargetTags or None"
_TIE_DATA = "varnu.data.tag_types.TieData"
_PART = "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart]"

_META_FIELDS = (
    "usage_count",
    "last_used",
    "first_used",
    "created",
    "updated",
    "max_length",
    "min_length",
)


def _check(value, kind, expected):
    if not isinstance(value, kind):
        raise type_error(expected, value)


def _check_or_none(value, kind, expected):
    if value is not None and not isinstance(value, kind):
        raise type_error(expected, value)


def _clone_for_target(unit, selected, *, keep_legacy):
    """A new single-target unit: ``unit`` with ``selected`` (or its legacy target) applied."""
    _check(unit, Data, _DATA)
    _check_or_none(selected, TargetData, _TARGET_DATA_OR_NONE)
    check_bool(keep_legacy)

    copy = Data(
        source=unit.source,
        target=unit.target if keep_legacy else None,
        targets={},
        plural=_clone_plural(unit.plural),
        tags=_clone_tags(unit.tags),
        meta=_clone_meta(unit.meta),
        status=unit.status,
        comments=_clone_comments(unit.comments),
        previous_context=_clone_context(unit.previous_context),
        next_context=_clone_context(unit.next_context),
        extensions=dict(unit.extensions),
    )

    if selected is None:
        if not keep_legacy:
            _clear_target_tags(copy)
        return copy

    # The selected text replaces a kept legacy text, even when it is none.
    copy.target = selected.text
    if selected.status is not TranslationStatus.UNKNOWN:
        copy.status = selected.status
    if selected.plural is not None:
        copy.plural = _clone_plural(selected.plural)
    copy.meta = _merge_meta(copy.meta, selected.meta)
    if selected.comments:
        copy.comments = _clone_comments(selected.comments)
    copy.extensions.update(selected.extensions)
    _set_target_tags(copy, selected.tags)
    return copy


def _clone_plural(value):
    _check_or_none(value, Plural, _PLURAL_OR_NONE)
    if value is None:
        return None
    return Plural(
        variant=value.variant,
        count=value.count,
        category=value.category,
        extensions=dict(value.extensions),
    )


def _clone_meta(value):
    _check(value, Meta, _META)
    return Meta(
        usage_count=value.usage_count,
        last_used=value.last_used,
        first_used=value.first_used,
        created=value.created,
        updated=value.updated,
        max_length=value.max_length,
        min_length=value.min_length,
        extensions=dict(value.extensions),
    )


def _merge_meta(base, target):
    """The base's metadata overridden by every field the target sets (0 and "" included)."""
    _check(base, Meta, _META)
    _check(target, Meta, _META)
    merged = {}
    for name in _META_FIELDS:
        value = getattr(target, name)
        merged[name] = getattr(base, name) if value is None else value
    extensions = dict(base.extensions)
    extensions.update(target.extensions)
    return Meta(extensions=extensions, **merged)


def _clone_origin(value):
    _check_or_none(value, Origin, _ORIGIN_OR_NONE)
    if value is None:
        return None
    return Origin(
        system=value.system,
        project=value.project,
        creator_id=value.creator_id,
        extensions=dict(value.extensions),
    )


def _clone_comments(values):
    check_list(values)
    result = []
    for comment in values:
        _check(comment, Comment, _COMMENT)
        result.append(
            Comment(
                context=comment.context,
                timestamp=comment.timestamp,
                origin=_clone_origin(comment.origin),
                context_key=comment.context_key,
                extensions=dict(comment.extensions),
            )
        )
    return result


def _clone_context(value):
    _check_or_none(value, AdjacentContext, _CONTEXT_OR_NONE)
    if value is None:
        return None
    return AdjacentContext(
        unit_id=value.unit_id,
        source=value.source,
        target=value.target,
        extensions=dict(value.extensions),
    )


def _clone_tags(value):
    _check_or_none(value, Tags, _TAGS_OR_NONE)
    if value is None:
        return None
    return Tags(
        source_tag_map=_clone_tag_map(value.source_tag_map),
        target_tag_map=_clone_tag_map(value.target_tag_map),
        source_parts=_clone_parts(value.source_parts),
        target_parts=_clone_parts(value.target_parts),
    )


def _clone_target_tags(value):
    _check_or_none(value, TargetTags, _TARGET_TAGS_OR_NONE)
    if value is None:
        return None
    return TargetTags(
        tag_map=_clone_tag_map(value.tag_map),
        parts=_clone_parts(value.parts),
    )


def _clone_tag_map(values):
    check_dict(values)
    result = {}
    # Iterating the live map: a map resized meanwhile stops the copy with the
    # interpreter's "dictionary changed size during iteration".
    for key, code in values.items():
        if not isinstance(key, str):
            raise type_error("str", key)
        _check(code, TieData, _TIE_DATA)
        result[key] = TieData(
            id=code.id,
            type=code.type,
            attributes=dict(code.attributes),
            attribute_data=code.attribute_data,
            position=code.position,
            order=code.order,
            pair_id=code.pair_id,
            original_name=code.original_name,
            original_text=code.original_text,
        )
    return result


def _clone_parts(values):
    check_list(values)
    result = []
    for part in values:
        if isinstance(part, TextPart):
            result.append(TextPart(value=part.value))
        elif isinstance(part, CodePart):
            result.append(CodePart(ref=part.ref))
        else:
            raise type_error(_PART, part)
    return result


def _set_target_tags(data, value):
    """Put a copy of ``value`` on the target side of ``data``'s tags; the source side stays."""
    _check(data, Data, _DATA)
    copied = _clone_target_tags(value)
    if data.tags is None:
        if copied is not None:
            data.tags = Tags(target_tag_map=copied.tag_map, target_parts=copied.parts)
        return
    if copied is None:
        data.tags.target_tag_map = {}
        data.tags.target_parts = []
    else:
        data.tags.target_tag_map = copied.tag_map
        data.tags.target_parts = copied.parts


def _clear_target_tags(data):
    _check(data, Data, _DATA)
    if data.tags is not None:
        data.tags.target_tag_map = {}
        data.tags.target_parts = []
