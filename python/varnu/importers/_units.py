"""Unit checks and merges: an item's shape, the fold of a unit whose id repeats, the identity
merge of an XLIFF unit's copies across file elements, and the folding of a single target locale
into each unit."""

from __future__ import annotations

from varnu._api import import_module
from varnu._typecheck import check_dict, check_instance_or_none, check_str, qualified_name, type_error
from varnu.data.structure import Data, TargetData


def _logger():
    # The package logger, fetched when a unit first needs a warning: a read that warns of
    # nothing does not load the logging machinery.
    return import_module("logging").getLogger("varnu")


def __getattr__(name):
    if name == "_log":
        return _logger()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_DATA = qualified_name(Data)

_ITEM = "tuple[str, %s]" % _DATA


def _check_item(item):
    if type(item) is not tuple or len(item) != 2:
        raise type_error(_ITEM, item)
    unit_id, data = item
    if not isinstance(unit_id, str) or not isinstance(data, Data):
        raise type_error(_ITEM, item)
    return item


def _check_data(value):
    if not isinstance(value, Data):
        raise type_error(_DATA, value)
    return value


def _xliff_merge_identity(data):
    _check_data(data)
    extensions = data.extensions
    unit_id = check_str(extensions.get("unit_id", ""))
    if not unit_id or "resource_index" not in extensions:
        return None
    segment_id = check_str(extensions.get("segment_id", ""))
    key = unit_id + ":" + segment_id if segment_id else unit_id
    resource = check_str(extensions.get("resource", ""))
    return (resource, key, data.source)


def _can_merge_xliff_targets(existing, incoming):
    _check_data(existing)
    _check_data(incoming)
    if existing.target is not None or incoming.target is not None:
        return False
    if not existing.targets and not incoming.targets:
        return False
    return existing.targets.keys().isdisjoint(incoming.targets.keys())


def _merge_data(existing, incoming):
    _check_data(existing)
    _check_data(incoming)
    if not existing.source and incoming.source:
        existing.source = incoming.source
    existing.targets.update(incoming.targets)
    if existing.target is None and incoming.target is not None:
        existing.target = incoming.target
    if existing.tags is None and incoming.tags is not None:
        existing.tags = incoming.tags
    if not existing.comments and incoming.comments:
        existing.comments = incoming.comments
    existing.extensions.update(incoming.extensions)


def _store_repeated(mapping, unit_id, incoming):
    """Fold a unit whose id is already stored: equal sources (or one empty) merge, a later
    translation into a locale both have replacing the earlier with a warning; otherwise the two
    are different units, and the later one replaces the earlier at its position. A unit of
    another file element is never folded (ids start afresh in each): it is stored under the
    next free key of the id's own, "#2", "#3", ..., or folded into its copy stored there."""
    key = unit_id
    existing = mapping[key]
    if _generated(existing) or _generated(incoming):
        # An id the reader made up for a unit without one is the file's own id of no unit: the
        # unit under it moves to a key of its own, and the other keeps the id.
        if _generated(existing):
            mapping[key], incoming = incoming, existing
        mapping[_free_key(mapping, unit_id)] = incoming
        return
    if _of_other_files(existing, incoming):
        key, existing = _copy_in_file(mapping, unit_id, incoming)
        if existing is None:
            mapping[key] = incoming
            return
    if existing.source == incoming.source or not existing.source or not incoming.source:
        retranslated = _retranslated(existing, incoming)
        _merge_data(existing, incoming)
        if existing.target is not None and incoming.target is not None:
            # The later translation wins, as a later per-locale target does.
            existing.target = incoming.target
            existing.status = incoming.status
        if retranslated:
            _logger().warning(
                "Unit id %s repeats with another translation; the later translation is kept", unit_id
            )
        return
    _logger().warning(
        "Unit id %s repeats with a different source; the later unit replaces the earlier", unit_id
    )
    mapping[key] = incoming


def _kept_apart(existing, incoming):
    """Whether ``incoming``, read under the id of ``existing``, is a unit of its own."""
    return _generated(existing) or _generated(incoming) or _of_other_files(existing, incoming)


def _generated(unit):
    # A memory's unit records its own id as written, empty where the reader made one up.
    extensions = unit.extensions
    return extensions.get("unit_id") == "" and "resource_index" not in extensions


def _free_key(mapping, unit_id):
    number = 2
    while "%s#%d" % (unit_id, number) in mapping:
        number += 1
    return "%s#%d" % (unit_id, number)


def _made_up_key(mapping, unit_id):
    """The key under which `_store_repeated` left the unit whose id ``unit_id`` the reader made
    up: a unit that came under its key moved it to the first free key of that key's own ("#2",
    "#3", ...), where a later unit may have moved it on; the id itself when no made-up unit is
    found that way."""
    keys = [unit_id]
    while keys:
        key = keys.pop()
        unit = mapping.get(key)
        if unit is None:
            continue
        if type(unit) is Data and _generated(unit):
            return key
        number = 2
        while "%s#%d" % (key, number) in mapping:
            keys.append("%s#%d" % (key, number))
            number += 1
    return unit_id


def _of_other_files(existing, incoming):
    index = existing.extensions.get("resource_index")
    return index is not None and incoming.extensions.get("resource_index", index) != index


def _copy_in_file(mapping, unit_id, incoming):
    """The key and unit stored for ``unit_id`` in the file element of ``incoming``, or the key
    it is to be stored under and None."""
    number = 2
    while True:
        key = "%s#%d" % (unit_id, number)
        stored = mapping.get(key)
        if stored is None or not _of_other_files(stored, incoming):
            return key, stored
        number += 1


def _retranslated(existing, incoming):
    """Whether ``incoming`` translates into a locale that ``existing`` translates otherwise."""
    if existing.target is not None and incoming.target is not None and existing.target != incoming.target:
        return True
    for locale, target in incoming.targets.items():
        stored = existing.targets.get(locale)
        if stored is not None and stored.text != target.text:
            return True
    return False


def _merge_into_identity(result, identities, identity, unit_id, data):
    """Offer ``data`` to the units kept under ``identity``; True when one took it."""
    kept = identities.get(identity)
    if kept is not None:
        for kept_id in kept:
            stored = result[kept_id]
            if _can_merge_xliff_targets(stored, data):
                _merge_data(stored, data)
                return True
    else:
        kept = identities[identity] = []
    kept.append(unit_id)
    return False


def _merged_by_identity(result, identities, unit_id, data):
    identity = _xliff_merge_identity(data)
    return identity is not None and _merge_into_identity(result, identities, identity, unit_id, data)


def _merge_xliff_identities(data):
    check_dict(data)
    result = {}
    identities = {}
    for unit_id, unit in data.items():
        identity = _xliff_merge_identity(unit)
        if identity is not None and _merge_into_identity(result, identities, identity, unit_id, unit):
            continue
        result[unit_id] = unit
    return result


_TARGET_OR_NONE = "%s or None" % qualified_name(TargetData)


def _collapse_single_target(data, locale):
    check_dict(data)
    check_str(locale)
    _collapse_units(data.values(), locale)


def _collapse_units(units, locale):
    """`_collapse_single_target` over the units of ``units``, any iterable."""
    from varnu import _interchange_native

    _interchange_native.fold_target_locale(units, locale, _check_data, _check_target)


def _fold_as_read(data, keys, locale, skipped):
    """`_collapse_units` over the units of ``data`` under the keys of the list ``keys`` that hold
    no inline code, whose target holds none either, and whose key is not in ``skipped``; the
    other keys, in order."""
    from varnu import _interchange_native

    return _interchange_native.fold_target_locale_as_read(data, keys, locale, skipped, _check_data, _check_target)


def _check_target(target):
    return check_instance_or_none(target, TargetData, _TARGET_OR_NONE)


def target_unit_as_target(unit):
    _check_data(unit)
    return TargetData(
        text=unit.target,
        status=unit.status,
        plural=unit.plural,
        meta=unit.meta,
        comments=list(unit.comments),
        extensions=dict(unit.extensions),
    )
