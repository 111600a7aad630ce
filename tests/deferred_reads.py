"""The ways a caller first meets a unit whose field values a reader left deferred: each must see
the unit the reader projection makes, and a copy taken before any read must be that unit too."""

import copy
import dataclasses
import gc
import pickle
import weakref

from varnu import _native, _records

FIRST_READS = {
    "tags": lambda unit: unit.tags,
    "extensions": lambda unit: unit.extensions,
    "comments": lambda unit: [comment.extensions for comment in unit.comments],
    "targets": lambda unit: [target.tags for target in unit.targets.values()],
    "repr": repr,
    "asdict": dataclasses.asdict,
    "held values": _records.held_values,
    "native values": _native.record_values,
}

COPIES = {
    "pickle": lambda unit: pickle.loads(pickle.dumps(unit)),
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
    "copy_record": _records.copy_record,
}


def holds_deferred(unit, *fields):
    """Whether a field of ``unit`` (one of ``fields``, where named) still holds its deferred form."""
    waiting = _native.record_deferred_fields(unit)
    return any(name in waiting for name in fields) if fields else bool(waiting)


def cycle_through_tags_is_collected(take_unit):
    """Whether a cycle through the tags of the unit ``take_unit()`` returns, made when they are
    first read, is collected once nothing else holds the unit."""

    class Holder:
        pass

    unit = take_unit()
    holder = Holder()
    holder.unit = unit
    unit.tags.source_tag_map["cycle"] = holder
    watch = weakref.ref(holder)
    del unit, holder
    gc.collect()
    return watch() is None
