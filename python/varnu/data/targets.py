"""Choosing a unit's target and reducing or splitting documents per target locale.

A unit carries its translation either per locale (``targets``) or as one legacy target
(``target`` with the unit's own ``status``). The accessors here are the one rule every writer
uses to pick a text and a status; ``select_target`` and ``split_targets`` turn a whole document
into single-target documents whose units are independent copies.
"""

from varnu._typecheck import check_bool, check_str, check_str_or_none, check_tuple, type_error
from varnu.data._clone import clone_for_target
from varnu.data._target_rules import (
    base_language,
    collect_unique,
    keeps_legacy_target,
    legacy_target_locale,
    single_locale_header,
    unique_locales,
    validate_locale_count,
    validate_requested_locales,
)
from varnu.data._target_split import StreamingTargetSplit
from varnu.data.structure import BaseStructure, Data, TargetData

__all__ = [
    "has_targets",
    "get_target",
    "selected_target",
    "target_text",
    "target_status",
    "split_targets",
    "select_target",
    "StreamingTargetSplit",
]

# Older name of the rule, still used by the row projection.
_base_language = base_language

ExtractItem = tuple[str, Data]

_DATA = "varnu.data.structure.Data"
_BASE_STRUCTURE = "varnu.data.structure.BaseStructure"
_TARGET_DATA = "varnu.data.structure.TargetData"
_TARGET_DATA_OR_NONE = "varnu.data.structure.TargetData or None"


def _check_data(data):
    if not isinstance(data, Data):
        raise type_error(_DATA, data)


def _check_document(document):
    if not isinstance(document, BaseStructure):
        raise type_error(_BASE_STRUCTURE, document)


def _per_locale_target(data, locale):
    """The entry of ``data.targets`` under ``locale``, or none."""
    value = data.targets.get(locale)
    if value is not None and not isinstance(value, TargetData):
        raise type_error(_TARGET_DATA_OR_NONE, value)
    return value


# Accessors


def has_targets(data):
    _check_data(data)
    return len(data.targets) > 0 or data.target is not None


def get_target(data, locale):
    _check_data(data)
    check_str(locale)
    return _per_locale_target(data, locale)


def selected_target(data, locale):
    """The target a writer uses for ``locale``, or for the unit's one target when it is none.

    With a locale only the per-locale map answers. Without one, a single per-locale target is
    returned as the unit's own record; otherwise only the legacy target can be chosen, as a new
    record that is not attached to the unit.
    """
    _check_data(data)
    check_str_or_none(locale)
    return _selected_target(data, locale)


def _selected_target(data, locale):
    if locale is not None:
        return _per_locale_target(data, locale)
    targets = data.targets
    if len(targets) == 1:
        (only,) = targets.values()
        if not isinstance(only, TargetData):
            raise type_error(_TARGET_DATA, only)
        return only
    if data.target is None:
        return None
    return TargetData(text=data.target, status=data.status)


def target_text(data, locale):
    _check_data(data)
    check_str_or_none(locale)
    selected = _selected_target(data, locale)
    # Without a selected target the legacy text answers, whatever locale it belongs to.
    return data.target if selected is None else selected.text


def target_status(data, locale):
    _check_data(data)
    check_str_or_none(locale)
    selected = _selected_target(data, locale)
    return data.status if selected is None else selected.status


# Selection and in-memory split


def split_targets(document, target_locales=(), *, include_missing=True):
    """One single-target document per locale, in locale order.

    Without requested locales the document's own locales are used: its header list, then its
    ``target_locale``, then the locales of the units' targets.
    """
    _check_document(document)
    check_tuple(target_locales)
    check_bool(include_missing)
    validate_requested_locales(target_locales)
    locales = target_locales if target_locales else _document_target_locales(document)
    locales = unique_locales(locales)
    validate_locale_count(locales)
    return {
        locale: _select_target(document, locale, include_missing=include_missing)
        for locale in locales
    }


def select_target(document, locale):
    _check_document(document)
    check_str(locale)
    return _select_target(document, locale, include_missing=True)


def _select_target(document, locale, *, include_missing):
    _check_document(document)
    check_str(locale)
    check_bool(include_missing)
    legacy_locale = legacy_target_locale(document.target_locale, document.target_locales)
    units = {}
    # Iterating the live map: units added or removed meanwhile stop the selection with the
    # interpreter's "dictionary changed size during iteration".
    for unit_id, unit in document.data.items():
        check_str(unit_id)
        _check_data(unit)
        selected = _per_locale_target(unit, locale)
        keep_legacy = keeps_legacy_target(unit.target, legacy_locale, locale)
        if selected is None and not keep_legacy and not include_missing:
            continue
        units[unit_id] = clone_for_target(unit, selected, keep_legacy=keep_legacy)
    return BaseStructure(data=units, **single_locale_header(document, locale, (locale,)))


# The locales of a whole document


def _document_target_locales(document):
    _check_document(document)
    # Every unit's locales are collected before their number is tested, so a file may bring any
    # number of them: membership goes through a set beside the ordered list.
    locales = []
    seen = set()
    collect_unique(locales, seen, document.target_locales)
    if document.target_locale is not None:
        collect_unique(locales, seen, (document.target_locale,))
    for unit_id, unit in document.data.items():
        check_str(unit_id)
        _check_data(unit)
        collect_unique(locales, seen, unit.targets)
    return tuple(locales)
