"""Item sequences: gathering a whole document's items (merging as they come, the progress bar
moved by hand, the cyclic collector paused), priming a streaming document, and closing what a
road opened on every exit."""

from __future__ import annotations

import contextlib
import gc
from typing import Protocol

from varnu._closing import close_items as _close_iterator
from varnu._records import settle_units
from varnu._typecheck import check_bool, check_str, type_error
from varnu.data.structure import Data
from varnu.importers._units import (
    _ITEM,
    _check_item,
    _merged_by_identity,
    _store_repeated,
    _xliff_merge_identity,
)


# Units a whole import reads between two moves of its progress bar: a move costs far more than
# handing a unit on, and at this step the bar still moves several times a second.
_BAR_STEP = 512

_UNIT_UNIT = "units"


class _Closable(Protocol):
    def close(self) -> None: ...


@contextlib.contextmanager
def _collector_paused(units=None):
    """Pause the cyclic collector while a whole document is gathered: the collected units hold
    no reference cycles, and rescanning the growing mapping again and again only costs time.
    ``units``, the map the block fills, is settled before the collector runs again, so that the
    units that hold nothing of anyone else's cost it nothing (`settle_units`). Nothing else is
    done to the collector: the program's own objects stay where they were."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
        if units is not None:
            settle_units(units)
    finally:
        if was_enabled:
            gc.enable()


def _progress_bar(desc):
    """A bar the caller moves by hand: moving it once per unit would cost more than the unit."""
    from tqdm import tqdm

    return tqdm(desc=desc, unit=_UNIT_UNIT, total=None)


def _collect_items(items, desc, progress, *, merge_xliff=True):
    check_str(desc)
    check_bool(progress)
    check_bool(merge_xliff)
    result = {}
    identities = {}
    iterator = iter(items)
    bar = _progress_bar(desc) if progress else None
    pending = 0
    # Read once per unit: bound here rather than looked up each time.
    store = result.setdefault
    record = Data
    step = _BAR_STEP
    try:
        with _collector_paused(result):
            # Once per unit of the document: the item check is written out, the merge identity
            # is built only for units from a resource, and the bar moves once per step, all
            # in this loop: handing the units through `_shown` would cost a generator resume
            # per unit, a measurable share of a whole import.
            for item in iterator:
                if type(item) is not tuple or len(item) != 2:
                    raise type_error(_ITEM, item)
                unit_id, data = item
                if not isinstance(unit_id, str) or not isinstance(data, record):
                    raise type_error(_ITEM, item)
                if merge_xliff:
                    extensions = data.extensions
                    if "resource_index" in extensions:
                        if _merged_by_identity(result, identities, unit_id, data):
                            data = None
                    elif type(extensions.get("unit_id", "")) is not str:
                        _xliff_merge_identity(data)  # refuses a unit id that is not text
                if data is not None and store(unit_id, data) is not data:
                    _store_repeated(result, unit_id, data)
                if bar is not None:
                    pending += 1
                    if pending == step:
                        bar.update(pending)
                        pending = 0
    finally:
        try:
            if bar is not None:
                _close_bar(bar, pending)
        finally:
            _close_iterator(iterator)
    return result


def _shown(iterator, desc):
    """The items of ``iterator``, each handed on once its predecessor is taken in, under a bar
    that moves once per step; the bar, then ``iterator``, are closed on every exit (closing
    this generator included)."""
    bar = _progress_bar(desc)
    pending = 0
    step = _BAR_STEP
    try:
        for item in iterator:
            yield item
            pending += 1
            if pending == step:
                bar.update(pending)
                pending = 0
    finally:
        try:
            _close_bar(bar, pending)
        finally:
            _close_iterator(iterator)


def _close_bar(bar, pending):
    """Count the units not shown yet, then close ``bar``."""
    try:
        bar.update(pending)
    finally:
        bar.close()


def _prepend_item(first, items):
    _check_item(first)
    return _prepended(first, items)


def _prepended(first, items):
    # An unstarted generator's close runs nothing, so closing before ``first`` leaves ``items``.
    try:
        yield first
        yield from items
    finally:
        _close_iterator(items)


def _prime_items(items):
    try:
        first = next(items)
    except StopIteration:
        return iter(())
    except BaseException:
        _close_iterator(items)
        raise
    try:
        _check_item(first)
    except BaseException:
        _close_iterator(items)
        raise
    return _prepend_item(first, items)


class _CountingItems:
    """Counts the items handed out, over every pass."""

    def __init__(self, items):
        self._items = items
        self.count = 0

    def __iter__(self):
        for item in self._items:
            _check_item(item)
            self.count += 1
            yield item
