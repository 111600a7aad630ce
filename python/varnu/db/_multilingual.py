"""A multilingual document from stored rows: the rows of one source unit folded into one entry
with a target per locale, and the keys that entries sharing a unit key get.
"""

from varnu.data.structure import Data, Tags, TargetData, TargetTags
from varnu.db.serialization import deserialize_unit


def _language_of(locale):
    return locale.replace("_", "-").split("-", 1)[0].lower()


def _source_tags(tags):
    """The source side of ``tags`` alone (a `Tags` even when that side is empty)."""
    if tags is None:
        return None
    return Tags(source_tag_map=dict(tags.source_tag_map), source_parts=list(tags.source_parts))


def _target_tags(tags):
    """The target side of ``tags`` as one target's markup; None when that side is empty."""
    if tags is None or (not tags.target_tag_map and not tags.target_parts):
        return None
    return TargetTags(tag_map=dict(tags.target_tag_map), parts=list(tags.target_parts))


def _allocate_multilingual_key(unit_key, reserved_keys, used_keys, next_suffix):
    """``unit_key`` for its first entry, then "key#N" with the lowest N not taken by a stored
    key or an earlier entry (the search resumes where the last one for this key ended)."""
    if unit_key not in used_keys:
        used_keys.add(unit_key)
        return unit_key
    suffix = next_suffix.get(unit_key, 2)
    while True:
        candidate = f"{unit_key}#{suffix}"
        suffix += 1
        if candidate not in reserved_keys and candidate not in used_keys:
            next_suffix[unit_key] = suffix
            used_keys.add(candidate)
            return candidate


def _multilingual_data(children, locales):
    """One entry from rows of one source unit: the first row's source side, one target per
    row with a target locale, the unit's own fields from the row without one."""
    lead = deserialize_unit(children[0])[1]
    entry = Data(source=lead.source, tags=_source_tags(lead.tags),
                 previous_context=lead.previous_context, next_context=lead.next_context)
    for index, child in enumerate(children):
        unit = lead if index == 0 else deserialize_unit(child)[1]
        locale = child.unit.target_locale
        if not locale:
            entry.plural = unit.plural
            entry.meta = unit.meta
            entry.status = unit.status
            entry.comments = unit.comments
            entry.extensions = unit.extensions
            continue
        entry.targets[locale] = TargetData(
            text=unit.target, status=unit.status, tags=_target_tags(unit.tags),
            plural=unit.plural, meta=unit.meta, comments=unit.comments,
            extensions=unit.extensions,
        )
        if locale not in locales:
            locales.append(locale)
    return entry
