"""Copying a unit down to one target.

A unit reduced to one locale gets that locale's translation moved into its legacy fields
(``target``, ``status``, the target side of ``tags``) and shares no record, list or map with
the unit it came from, so the produced documents can be changed and written independently.
Texts, numbers and enumeration members are immutable and are shared. The copying itself is the
records' generic copy (`varnu._records.record_copier`); what is here is what the reduction adds.
The same copy and reduction run natively in one call for the model's own records
(`varnu._native.target_clone`, planned by `varnu._records.copy_plan`); whatever that road declines
(a subclass, a container of another type, a form still to be made where the reduction looks
inside) takes the Python road below, which raises the errors the checks name.

This module stands alone (it imports nothing of ``varnu.data.targets``): the in-memory split,
the streaming split and the native line-format reader all clone through it.
"""

from varnu import _native
from varnu._records import COPY_RECORD, COPY_RECORD_DICT, COPY_RECORD_LIST, copy_plan, field_names, record_copier
from varnu._typecheck import check_bool, type_error
from varnu.data.structure import Data, Meta, Tags, TargetData, TranslationStatus

__all__ = ["clone_for_target", "merge_meta", "reduce_for_target"]

_DATA = "varnu.data.structure.Data"
_TARGET_DATA_OR_NONE = "varnu.data.structure.TargetData or None"
_META = "varnu.data.structure.Meta"

_copy_unit = record_copier(Data)
_copy_target = record_copier(TargetData)

# Every metadata field but the extensions, which merge key by key.
_META_VALUES = tuple(name for name in field_names(Meta) if name != "extensions")


def _copy_plans(root):
    """The copy plan of ``root`` and of every record class its fields copy, reached from it."""
    plans = []
    pending = [root]
    seen = set()
    while pending:
        cls = pending.pop()
        if cls in seen:
            continue
        seen.add(cls)
        plan = copy_plan(cls)
        plans.append((cls, plan))
        for _name, how, classes in plan:
            if how in (COPY_RECORD, COPY_RECORD_DICT, COPY_RECORD_LIST):
                pending.extend(classes)
    return plans


_native.target_clone_plans(_copy_plans(Data))
_native_clone = _native.target_clone


def _check(value, kind, expected):
    if not isinstance(value, kind):
        raise type_error(expected, value)


def clone_for_target(unit, selected, *, keep_legacy):
    """A new single-target unit: ``unit`` with ``selected`` (or its legacy target) applied."""
    _check_arguments(unit, selected, keep_legacy)
    copy = _native_clone(unit, selected, keep_legacy)
    if copy is not None:
        return copy
    # The other targets play no part in the copy.
    copy = _copy_unit(unit, target=unit.target if keep_legacy else None, targets={})
    if selected is not None and not (selected.tags is None and selected.plural is None and not selected.comments):
        # Only the target's records and lists are kept, so only they are copied: its metadata is
        # merged, its texts and members are immutable and its extensions are merged entry by entry.
        selected = _copy_target(selected, meta=selected.meta)
    return _apply_target(copy, selected, keep_legacy)


def reduce_for_target(unit, selected, *, keep_legacy):
    """``unit`` itself reduced to ``selected`` (or its legacy target), as `clone_for_target`
    would copy it: for a unit and target just decoded, which nothing else holds, so copying
    them again would only cost time."""
    _check_arguments(unit, selected, keep_legacy)
    unit.targets = {}
    if not keep_legacy:
        unit.target = None
    return _apply_target(unit, selected, keep_legacy)


def _check_arguments(unit, selected, keep_legacy):
    _check(unit, Data, _DATA)
    if selected is not None:
        _check(selected, TargetData, _TARGET_DATA_OR_NONE)
    check_bool(keep_legacy)


def _apply_target(unit, chosen, keep_legacy):
    """``unit``, holding no targets, given ``chosen``'s translation in its legacy fields."""
    if chosen is None:
        if not keep_legacy:
            _clear_target_tags(unit)
        return unit
    # The selected text replaces a kept legacy text, even when it is none.
    unit.target = chosen.text
    if chosen.status is not TranslationStatus.UNKNOWN:
        unit.status = chosen.status
    if chosen.plural is not None:
        unit.plural = chosen.plural
    unit.meta = merge_meta(unit.meta, chosen.meta)
    if chosen.comments:
        unit.comments = chosen.comments
    unit.extensions.update(chosen.extensions)
    _set_target_tags(unit, chosen.tags)
    return unit


def merge_meta(base, target):
    """The base's metadata overridden by every field the target sets (0 and "" included)."""
    _check(base, Meta, _META)
    _check(target, Meta, _META)
    merged = {}
    for name in _META_VALUES:
        value = getattr(target, name)
        merged[name] = getattr(base, name) if value is None else value
    extensions = dict(base.extensions)
    extensions.update(target.extensions)
    return Meta(extensions=extensions, **merged)


def _set_target_tags(data, copied):
    """Put ``copied`` (a copy already) on the target side of ``data``'s tags; the source side
    stays."""
    if data.tags is None:
        if copied is not None:
            data.tags = Tags(target_tag_map=copied.tag_map, target_parts=copied.parts)
        return
    if copied is None:
        _clear_target_tags(data)
    else:
        data.tags.target_tag_map = copied.tag_map
        data.tags.target_parts = copied.parts


def _clear_target_tags(data):
    if data.tags is not None:
        data.tags.target_tag_map = {}
        data.tags.target_parts = []
