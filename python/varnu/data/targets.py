"""Choosing a unit's target and reducing or splitting documents per target locale.

A unit carries its translation either per locale (``targets``) or as one legacy target
(``target`` with the unit's own ``status``). The accessors here are the one rule every writer
uses to pick a text and a status; ``select_target`` and ``split_targets`` turn a whole document
into single-target documents whose units are independent copies.
"""

from varnu import _native
from varnu._native import selected_target as _selected_target
from varnu._native import target_status as _target_status
from varnu._native import target_text as _target_text
from varnu._typecheck import check_bool, check_str, check_tuple, type_error
from varnu.data._clone import clone_for_target
from varnu.data._target_rules import (
    collect_unique,
    keeps_legacy_target,
    legacy_target_locale,
    single_locale_header,
    unique_locales,
    validate_locale_count,
    validate_requested_locales,
)
from varnu.data._target_split import StreamingTargetSplit
from varnu.data.structure import BaseStructure, Data, StreamingStructure

__all__ = [
    "has_targets",
    "get_target",
    "selected_target",
    "target_text",
    "target_status",
    "split_targets",
    "select_target",
    "StreamingTargetSplit",
    "split_target_streams",
]

ExtractItem = tuple[str, Data]

_DATA = "varnu.data.structure.Data"
_BASE_STRUCTURE = "varnu.data.structure.BaseStructure"


def _check_data(data):
    if not isinstance(data, Data):
        raise type_error(_DATA, data)


def _check_document(document):
    if not isinstance(document, BaseStructure):
        raise type_error(_BASE_STRUCTURE, document)


# Accessors


def has_targets(data):
    _check_data(data)
    return len(data.targets) > 0 or data.target is not None


def get_target(data, locale):
    _check_data(data)
    check_str(locale)
    # With a locale the selection is the per-locale entry alone.
    return _selected_target(data, locale)


def selected_target(data, locale):
    """The target a writer uses for ``locale``, or for the unit's one target when it is none.

    With a locale only the per-locale map answers. Without one, a single per-locale target is
    returned as the unit's own record; otherwise only the legacy target can be chosen, as a new
    record that is not attached to the unit.
    """
    # The rule lives in the native core, where the C++ writers call it too.
    return _selected_target(data, locale)


def target_text(data, locale):
    """The text a writer uses; without a selected target the legacy text answers, whatever
    locale it belongs to."""
    return _target_text(data, locale)


def target_status(data, locale):
    """The status a writer uses, chosen as ``target_text`` chooses the text."""
    return _target_status(data, locale)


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
        selected = _selected_target(unit, locale)
        keep_legacy = keeps_legacy_target(unit.target, legacy_locale, locale)
        if selected is None and not keep_legacy and not include_missing:
            continue
        units[unit_id] = clone_for_target(unit, selected, keep_legacy=keep_legacy)
    return BaseStructure(data=units, **single_locale_header(document, locale, (locale,)))


# The split of a whole document as its units are taken

# The clones of one locale made at a time: all a split holds beyond the document.
_CLONE_BATCH = 256


def split_target_streams(document, source=None, *, include_missing=True):
    """The documents `split_targets` makes of the whole document ``document``, as streaming
    documents whose units are cloned from the document's as a writer takes them, a batch at a
    time: the split holds no more than one batch of clones beyond the document, and writes
    nothing to disk.

    ``source()`` gives the pairs the clones are made of (the document's own units when it is
    none), anew for each pass over a locale's units: a writer's prepared units. The locales, their
    order and the units kept are those of `split_targets`; a change of the document's map while a
    locale's units are taken stops that pass with the interpreter's own error.
    """
    _check_document(document)
    check_bool(include_missing)
    locales = unique_locales(_document_target_locales(document))
    validate_locale_count(locales)
    if source is None:
        source = document.data.items
    legacy_locale = legacy_target_locale(document.target_locale, document.target_locales)
    return {
        locale: StreamingStructure(
            items=_LocaleClones(source, locale, legacy_locale, include_missing),
            **single_locale_header(document, locale, (locale,)),
        )
        for locale in locales
    }


class _LocaleClones:
    """One locale's units of a whole document, cloned anew on each pass."""

    __slots__ = ("_source", "_locale", "_legacy_locale", "_include_missing")

    def __init__(self, source, locale, legacy_locale, include_missing):
        self._source = source
        self._locale = locale
        self._legacy_locale = legacy_locale
        self._include_missing = include_missing

    def __iter__(self):
        return self._clones()

    def _clones(self):
        locale, legacy_locale, include_missing = self._locale, self._legacy_locale, self._include_missing
        legacy_here = legacy_locale is not None and legacy_locale == locale

        def one(pair):
            # The Python road of a pair the native batch leaves: checked and cloned as
            # `split_targets` does.
            unit_id, unit = pair
            check_str(unit_id)
            _check_data(unit)
            selected = _selected_target(unit, locale)
            keep_legacy = keeps_legacy_target(unit.target, legacy_locale, locale)
            if selected is None and not keep_legacy and not include_missing:
                return None
            return unit_id, clone_for_target(unit, selected, keep_legacy=keep_legacy)

        items = iter(self._source())
        try:
            while True:
                batch = _native.target_clone_batch(items, locale, legacy_here, include_missing, _CLONE_BATCH, one)
                if not batch:
                    return
                yield from batch
        finally:
            close = getattr(items, "close", None)
            if close is not None:
                close()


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
    # The units' own locales, read natively where the units are of the plain shapes (without
    # handing each unit back to the collector, as reading its map of targets would).
    found = _native.unit_target_locales(document.data)
    if found is not None:
        collect_unique(locales, seen, found)
        return tuple(locales)
    for unit_id, unit in document.data.items():
        check_str(unit_id)
        _check_data(unit)
        collect_unique(locales, seen, unit.targets)
    return tuple(locales)
