"""What every regeneration format shares: the unit lookup by id, the replacement text of a unit,
the locale comparison, the open-element frame of the XML rewriter and the bounded byte streams.

A regeneration reads its original once, record by record, and asks for each record's unit by
the id the reader gave it. The lookup never projects the whole document: a unit is prepared for
export when it is asked for (or walked over), once.
"""

import functools
import os
import pickle
from collections import OrderedDict
from pathlib import Path
from typing import Protocol, Union

from varnu._native import selected_target as _selected_target
from varnu._spool import SpoolDirectory, open_sqlite_spool
from varnu._typecheck import check_bool, check_str, check_str_or_none, type_error, union
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu._native import has_export_tags
from varnu.data.targets import target_text
from varnu.export_projection import prepare_export_data
from varnu.exporters._write import close_items as _close_iterator, items_of, pulled_units, run_pull
from varnu.importers._units import _generated
from varnu.io.atomic import atomic_output_path, raise_if_cancelled
from varnu.tabular import normalize_language_header

__all__ = [
    "_BoundedReader",
    "_BoundedWriter",
    "_UnitProvider",
    "_XmlOutputFrame",
    "_close_iterator",
    "_document_spelling",
    "_is_record_unit",
    "_warn_if_kept",
    "_warn_if_nothing_matched",
    "_whole_units",
    "regenerate",
    "_own_target_serves",
    "_replacement_for_unit",
    "_same_locale",
]

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
_DATA = "varnu.data.structure.Data"

# Units of a streaming document that a lookup walked over stay findable: this many are held in
# memory, the rest go to a spool file. A file whose records come in document order walks over
# none, so it never reaches the spool.
_HELD_UNITS_IN_MEMORY = 1024
# Units found where they were asked for are not held that way (a file in document order would
# hold them all); the most recent ones stay answerable for a record that repeats an id a little
# later (several id-less XLIFF units of one file share one id).
_RECENT_UNITS = 64
_SPOOL_PREFIX = "varnu-regen-units-"
_SPOOL_FILE = "walked-units.sqlite3"


class _BinaryReader(Protocol):
    def read(self, size: int = -1, /) -> bytes: ...


class _BinaryWriter(Protocol):
    def write(self, value: bytes, /) -> int: ...


class _WalkedUnits:
    """Prepared units by key (the unit id, and whether the reader made it up), the first ones in
    memory, the others in a spool database that is created on first need and removed by
    ``close``."""

    __slots__ = ("_memory", "_recent", "_directory", "_connection")

    def __init__(self):
        self._memory = {}
        self._recent = OrderedDict()
        self._directory = None
        self._connection = None

    def remember(self, key, unit):
        """Keeps a unit found in its place among the recent ones, dropping the oldest."""
        recent = self._recent
        recent[key] = unit
        recent.move_to_end(key)
        if len(recent) > _RECENT_UNITS:
            recent.popitem(last=False)

    def add(self, key, unit):
        # The first unit under a key is the one a whole document would keep.
        if key in self._memory:
            return
        if len(self._memory) < _HELD_UNITS_IN_MEMORY:
            self._memory[key] = unit
            return
        connection = self._spool()
        connection.execute(
            "INSERT OR IGNORE INTO units (unit_id, made_up, payload) VALUES (?, ?, ?)",
            (key[0], key[1], pickle.dumps(unit, protocol=5)),
        )

    def find(self, key):
        unit = self._recent.get(key)
        if unit is None:
            unit = self._memory.get(key)
        if unit is not None or self._connection is None:
            return unit
        return self._spooled(key)

    def find_passed(self, key):
        """A unit walked over and not found where it was asked for, or None."""
        unit = self._memory.get(key)
        if unit is not None or self._connection is None:
            return unit
        return self._spooled(key)

    def _spooled(self, key):
        row = self._connection.execute(
            "SELECT payload FROM units WHERE unit_id = ? AND made_up = ?", key
        ).fetchone()
        return None if row is None else pickle.loads(row[0])

    def _spool(self):
        if self._connection is None:
            directory = SpoolDirectory(_SPOOL_PREFIX)
            try:
                connection = open_sqlite_spool(os.path.join(directory.name, _SPOOL_FILE))
                try:
                    connection.execute(
                        "CREATE TABLE units (unit_id TEXT NOT NULL, made_up INTEGER NOT NULL, "
                        "payload BLOB NOT NULL, PRIMARY KEY (unit_id, made_up))"
                    )
                except BaseException:
                    connection.close()
                    raise
            except BaseException:
                directory.cleanup()
                raise
            self._directory = directory
            self._connection = connection
        return self._connection

    def close(self):
        self._memory = {}
        self._recent = OrderedDict()
        connection, self._connection = self._connection, None
        directory, self._directory = self._directory, None
        try:
            if connection is not None:
                connection.close()
        finally:
            if directory is not None:
                directory.cleanup()


class _UnitProvider:
    """The unit lookup of one regeneration: the prepared unit of a unit id, or None.

    A whole document answers any id in any order. A streaming document is walked forward as
    ids are asked for; the units walked over on the way stay findable (`_WalkedUnits`), so a
    record the stream lacks or a record out of document order costs the later records nothing.
    The last unit prepared answers a repeated request without a second projection.

    A road that writes only the target texts asks with ``markup=False``: the placeholder
    projections rewrite inline markup and never a text, so its units are handed over as they
    are, and no copy is made of a unit with placeholders.

    A road whose reader makes up ids for records without one asks with ``made_up_apart=True``
    and says whether a record's id was made up: a streaming document's unit that a record took
    then serves no record of the other kind under that id, as a whole read keeps a made-up id's
    unit and the unit under the file's own id apart. A unit built without the reader's mark of a
    made-up id still serves either kind.
    """

    __slots__ = (
        "_document",
        "_resolve_placeholders",
        "_items",
        "_next",
        "_last_unit_id",
        "_last_made_up",
        "_last_unit",
        "_cancellation",
        "_walked",
        "_markup",
        "_apart",
        "_passed",
        "matched",
        "_walked_any",
    )

    def __init__(self, document, *, resolve_placeholders, cancellation=None, markup=True,
                 made_up_apart=False):
        if type(document) is not BaseStructure and type(document) is not StreamingStructure:
            raise type_error(_STRUCTURE, document)
        check_bool(resolve_placeholders)
        check_bool(markup)
        check_bool(made_up_apart)
        self._markup = markup
        self._document = document
        self._resolve_placeholders = resolve_placeholders
        self._last_unit_id = ""
        self._last_made_up = False
        self._last_unit = None
        self._cancellation = cancellation
        self._walked = None
        self._items = None
        self._next = None
        # Whether a streaming document's unit was found under a record's id (a whole document's
        # was when one was prepared), and whether the stream yielded any unit at all: a
        # document with units that match no record was most likely given the wrong original.
        self.matched = False
        self._walked_any = False
        # A whole document's map already holds a made-up id's unit under a key of its own.
        self._apart = made_up_apart and type(document) is StreamingStructure
        self._passed = False
        if type(document) is StreamingStructure:
            self._items = items_of(document)
            self._next = pulled_units(self._items, cancellation)
            self._walked = _WalkedUnits()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self.close()

    def close(self):
        """Closes the unit sequence and removes what was held of it; a second call does
        nothing. The last prepared unit stays as the cache."""
        self._next = None
        items, self._items = self._items, None
        walked, self._walked = self._walked, None
        try:
            if items is not None:
                _close_iterator(items)
        finally:
            if walked is not None:
                walked.close()

    def get(self, unit_id, locale=None):
        """The prepared unit whose id is ``unit_id``, or None. ``locale`` plays no part in the
        lookup: the caller hands it on to `_replacement_for_unit`."""
        check_str(unit_id)
        check_str_or_none(locale)
        return self._lookup(unit_id)

    def _lookup(self, unit_id, made_up=False):
        # `get` without its argument checks, for the rewriters' callbacks (ids are always text);
        # ``made_up`` says the record's id was made up by the reader.
        made_up = made_up is True and self._apart
        if self._last_unit is not None and self._last_unit_id == unit_id and self._last_made_up == made_up:
            return self._last_unit
        if type(self._document) is BaseStructure:
            data = self._document.data
            unit = data.get(unit_id)
            if unit is None and unit_id not in data:
                return None
            return self._prepare(unit_id, unit)
        return self._get_streaming(unit_id, made_up)

    def _prepare(self, unit_id, unit):
        if type(unit) is not Data:
            raise type_error(_DATA, unit)
        # Most units hold no markup: the native test spares them the projection's call. It also
        # checks the unit's per-locale targets, so every road refuses the same units.
        if has_export_tags(unit) and self._markup:
            prepared = prepare_export_data(unit, resolve_placeholders=self._resolve_placeholders)
        else:
            prepared = unit
        self._last_unit_id = unit_id
        self._last_made_up = False
        self._last_unit = prepared
        return prepared

    def _get_streaming(self, unit_id, made_up):
        walked = self._walked
        if walked is None:
            return None
        key = (unit_id, made_up)
        found = walked.find(key)
        if found is None and self._passed:
            # A unit under the id that no record took stands for a record of either kind: a
            # document not made by the reader carries no mark of a made-up id.
            found = walked.find_passed((unit_id, not made_up))
        if found is not None:
            self.matched = True
            self._last_unit_id = unit_id
            self._last_made_up = made_up
            self._last_unit = found
            return found
        next_unit = self._next
        if next_unit is None:
            return None
        try:
            while True:
                try:
                    item = next_unit()
                except StopIteration:
                    break
                if type(item) is not tuple or len(item) != 2:
                    raise type_error("tuple", item)
                item_id, unit = item
                if not isinstance(item_id, str):
                    raise type_error("str", item_id)
                self._walked_any = True
                prepared = self._prepare(item_id, unit)
                # The next unit under the id is the record's, of either kind: a stream in the
                # file's order holds the unit of each record where the record asks for it. It
                # is kept as the record's kind took it; a unit walked over, as the kind it is.
                if item_id == unit_id:
                    self.matched = True
                    walked.remember(key, prepared)
                    self._last_made_up = made_up
                    return prepared
                walked.add((item_id, self._apart and _generated(unit)), prepared)
                # Set once a unit is walked over (a stream in the file's order walks over none).
                self._passed = self._apart
        except BaseException:
            self.close()
            raise
        # The sequence is used up: it is closed (here unless the pull loop holds it), and the
        # units walked over stay findable.
        self._next = None
        items, self._items = self._items, None
        if items is not None:
            _close_iterator(items)
        return None

    def hand_over(self):
        """The unit sequence, for the pull loop: the loop closes it and hands back the
        ``next_unit`` it is walked through (`pull_through`). A whole document's units are looked
        up, never pulled: it hands over no sequence."""
        items, self._items = self._items, None
        self._next = None
        return iter(()) if items is None else items

    def pull_through(self, next_unit):
        if self._walked is not None:
            self._next = next_unit


class _Regeneration:
    """A regeneration as the pull loop sees it: ``pull`` opens the atomic output and runs
    ``rewrite(stream)`` (the native pass over the original, which asks ``provider`` for the
    units), keeping what it gives; ``finish`` commits the output and ``abort`` drops it."""

    __slots__ = ("_provider", "_output", "_rewrite", "result")

    def __init__(self, provider, output, rewrite):
        self._provider = provider
        self._output = output
        self._rewrite = rewrite
        self.result = None

    def pull(self, next_unit):
        self._provider.pull_through(next_unit)
        self.result = self._rewrite(self._output.__enter__())

    def finish(self):
        self._output.__exit__(None, None, None)

    def abort(self):
        # Any way out: the temporary file is dropped.
        self._output.__exit__(BaseException, None, None)


def regenerate(provider, output_path, cancellation, rewrite, mode="wb"):
    """The run of one regeneration through the pull loop: ``rewrite(stream)`` writes the copy of
    the original into the atomic output at ``output_path`` (opened with ``mode``), asking
    ``provider`` (whose scope the caller holds) for the units; gives what ``rewrite`` gave."""
    regeneration = _Regeneration(
        provider, atomic_output_path(Path(output_path), mode, cancellation=cancellation), rewrite
    )
    run_pull(regeneration, provider.hand_over(), cancellation)
    return regeneration.result


def _whole_units(document):
    """The unit map a native pass may look units up in itself: a whole document's own dict (its
    units then reach Python only where their markup needs it), else None."""
    if type(document) is BaseStructure:
        data = document.data
        if type(data) is dict:
            return data
    return None


def _is_record_unit(unit, source, kept):
    """Whether ``unit`` may be the unit of a record whose source text (as the record's reader
    takes it) is ``source``: any unit may when the record holds no source (None). A record
    whose source is another unit's is counted in ``kept`` (a one-item list) and stays as it
    was: its id names another entry since the document was read."""
    if source is None or unit.source == source:
        return True
    kept[0] += 1
    return False


def _warn_if_kept(kind, original_filepath, count):
    """One warning on the package logger for the ``count`` entries kept as they were because
    the units under their ids were read from other entries."""
    if count:
        _logger().warning(
            "%s regeneration of %r kept %d entries as they were: the units under their ids were "
            "read from other entries", kind, os.fsdecode(original_filepath), count,
        )


def _warn_if_nothing_matched(provider, kind, original_filepath, matched_elsewhere=False):
    """One warning on the package logger when the document holds units and not one of them was
    found under the id of any record of the original (a wrong original, most likely)."""
    document = provider._document
    whole = type(document) is BaseStructure
    if matched_elsewhere or (provider._last_unit is not None if whole else provider.matched):
        return
    has_units = bool(document.data) if whole else provider._walked_any
    if has_units:
        _logger().warning(
            "%s regeneration of %r: no unit of the document matched any entry",
            kind, os.fsdecode(original_filepath),
        )


def _logger():
    # Fetched when there is something to say.
    import logging

    return logging.getLogger("varnu")


def _same_locale(left, right):
    """Whether two locale tags name the same locale: both present and equal once normalised
    (a tag the normaliser does not know is compared as written)."""
    if left is None or right is None:
        return False
    # Equal tags normalise alike: most records ask with the document's own spelling.
    if left == right:
        return True
    return _comparable_locale(left) == _comparable_locale(right)


@functools.lru_cache(maxsize=1024)
def _comparable_locale(tag):
    # A file names a handful of locales, compared once per record: each is normalised once.
    return normalize_language_header(tag) or tag


def _replacement_for_unit(unit, document, locale):
    """The text that replaces a record's target for ``locale``, or None to keep the original's.

    A unit's own ``target`` belongs to the document's target locale: when the document names
    one, the own target answers only a lookup for that locale (or a lookup without a locale),
    so a multilingual original keeps its other languages.
    """
    if unit is None:
        return None
    if type(unit) is not Data:
        raise type_error(_DATA, unit)
    check_str_or_none(locale)
    return _replacement(unit, locale, _own_target_serves(document, locale))


def _replacement(unit, locale, own_target_serves):
    # `_replacement_for_unit` of a prepared unit, without its argument checks, for a caller that
    # decided once per locale whether the own target serves it.
    # The per-locale entry is asked natively: reading `targets` here would hand every unit of a
    # settled document back to the cycle collector.
    if locale is not None and not own_target_serves and _selected_target(unit, locale) is None:
        return None
    return target_text(unit, locale)


def _document_spelling(document, locale):
    """``locale`` as the document spells it (its target locale, else one of its listed target
    locales, when one names the same locale), else as given: the units file their targets
    under the document's spelling, whatever spelling the original uses. Decided once per
    locale of a run, never per unit."""
    if locale is None:
        return None
    for own in (document.target_locale, *document.target_locales):
        if own is not None and _same_locale(own, locale):
            return own
    return locale


def _own_target_serves(document, locale):
    """Whether a unit's own target (and its markup) stands for ``locale``: always without a
    locale or without a document target locale, else only for that locale."""
    if locale is None:
        return True
    document_locale = document.target_locale
    return document_locale is None or _same_locale(locale, document_locale)


class _XmlOutputFrame:
    """One element of the original that the XML rewriter has opened in the output and not yet
    closed: its writer scope, the source element, and whether its own text was written."""

    __slots__ = ("context", "element", "text_written")

    def __init__(self, element, context):
        self.context = context
        self.element = element
        self.text_written = False


class _BoundedReader:
    """A byte reader that passes on at most ``limit`` bytes of ``stream`` and fails with
    ``label`` + " exceeds its decompression limit" past it, polling cancellation per read."""

    __slots__ = ("_stream", "_limit", "_label", "_cancellation", "bytes_read")

    def __init__(self, stream, limit, label, cancellation):
        self._stream = stream
        self._limit = limit
        self._label = label
        self._cancellation = cancellation
        self.bytes_read = 0

    def read(self, size=-1):
        raise_if_cancelled(self._cancellation)
        allowed = max(self._limit - self.bytes_read + 1, 0)
        if size < 0 or size > allowed:
            size = allowed
        data = self._stream.read(size)
        self.bytes_read += len(data)
        if self.bytes_read > self._limit:
            raise ValueError(self._label + " exceeds its decompression limit")
        return data


class _BoundedWriter:
    """A byte writer that refuses, before writing, what would take ``stream`` past ``limit``
    bytes ("<label> exceeds its output size limit"), polling cancellation per write."""

    __slots__ = ("_stream", "_limit", "_label", "_cancellation", "bytes_written")

    def __init__(self, stream, limit, label, cancellation):
        self._stream = stream
        self._limit = limit
        self._label = label
        self._cancellation = cancellation
        self.bytes_written = 0

    def write(self, value):
        raise_if_cancelled(self._cancellation)
        if self.bytes_written + len(value) > self._limit:
            raise ValueError(self._label + " exceeds its output size limit")
        count = self._stream.write(value)
        self.bytes_written += count
        return count
