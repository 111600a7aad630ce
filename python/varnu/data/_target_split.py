"""Splitting a streaming document per target locale through spool files.

A streaming document is read once and may not fit in memory, so the split spools its units
into native line files inside a private temporary directory when it is entered, and hands out
one single-target streaming document per locale whose units are read back lazily from those
files. Leaving the split stops every reader and removes the directory.

The locale rules and the cloning of a unit for one target are those of the in-memory split;
both take them from `varnu.data._target_rules` and `varnu.data._clone`.
"""

import contextlib
import tempfile
from pathlib import Path
from typing import Iterator, Protocol

from varnu._closing import close_items as _close_iterator
from varnu._typecheck import check_bool, check_str, check_str_or_none, check_tuple, qualified_name, type_error
from varnu.data._clone import clone_for_target
from varnu.data._header import header_values
from varnu.data._target_rules import (
    MAX_DIRECT_SPLIT_TARGET_LOCALES,
    MAX_SPLIT_TARGET_LOCALES,
    extend_unique,
    keeps_legacy_target,
    legacy_target_locale,
    single_locale_header,
    unique_locales,
    validate_locale_count,
    validate_requested_locales,
)
from varnu.data.structure import Data, StreamingStructure
from varnu.io.atomic import raise_if_cancelled

__all__ = ["StreamingTargetSplit"]

_PREFIX = "varnu-target-split-"
_SOURCE_SPOOL = "source.varnu"
_BATCH_SIZE = 256
_ITEM = "tuple[str, varnu.data.structure.Data]"
_STREAMING_STRUCTURE = "varnu.data.structure.StreamingStructure"
# Raised where a reading iteration would otherwise stop short and look complete.
_CLOSED_WHILE_READING = "streaming target split was closed while its units were being read"


def _check_pair(pair):
    if not (
        type(pair) is tuple and len(pair) == 2 and isinstance(pair[0], str) and isinstance(pair[1], Data)
    ):
        raise type_error(_ITEM, pair)
    return pair


class _SplitLifetime:
    """The open flag a split shares with every item sequence it hands out."""

    __slots__ = ("active",)
    __module__ = "varnu.data.targets"

    def __init__(self):
        self.active = False


class _ClosableIterator(Protocol):
    def __iter__(self) -> Iterator[tuple]: ...

    def __next__(self) -> tuple: ...

    def close(self) -> None: ...


def _closed(result):
    if result is not None:
        raise type_error("None", result)


def _spooled_pairs(path, draw, cancellation=None):
    """The pairs of a spool file, ``draw(reader)`` giving each batch; the native reader opens at
    the first step and closes when the pairs end, fail or are closed."""
    from varnu._interchange_native import VarnuReader

    reader = VarnuReader(str(path))
    try:
        while True:
            raise_if_cancelled(cancellation)
            batch = draw(reader)
            if not isinstance(batch, list):
                raise type_error("list", batch)
            if not batch:
                return
            yield from batch
    finally:
        _closed(reader.close())


def _read_whole(reader):
    return reader.read_batch(_BATCH_SIZE)


def _discard_spool(path, writer):
    # A writer closed before the failure has finished its file, which abort() then keeps:
    # the file is removed here.
    with contextlib.suppress(BaseException):
        writer.abort()
    with contextlib.suppress(OSError):
        path.unlink(missing_ok=True)


def _write_spool(path, header, cancellation):
    """Spool the units of the streaming document ``header`` into a native line file at
    ``path``. The file is scratch that only this split reads: it is neither synced nor committed,
    and a failure or cancellation removes it."""
    from varnu._native import VarnuWriter

    items = iter(header.items)
    try:
        writer = VarnuWriter(str(path), *header_values(header))
        try:
            if cancellation is None:
                # Nothing to check between units: the writer walks them itself.
                writer.write_all(items, _check_pair)
            else:
                for pair in items:
                    _check_pair(pair)
                    raise_if_cancelled(cancellation)
                    writer.write(*pair)
            raise_if_cancelled(cancellation)
            writer.close()
        except BaseException:
            _discard_spool(path, writer)
            raise
    finally:
        _close_iterator(items)


class _LazyVarnuItems:
    """The units of a finished spool file, read back on every iteration while the split is
    open."""

    __slots__ = ("_path", "_active", "_lifetime")

    def __init__(self, path, active, lifetime):
        if not isinstance(active, set):
            raise type_error("set", active)
        if not isinstance(lifetime, _SplitLifetime):
            raise type_error(qualified_name(_SplitLifetime), lifetime)
        self._path = path
        self._active = active
        self._lifetime = lifetime

    def __iter__(self):
        return self._iter_items()

    def _iter_items(self):
        if not self._lifetime.active:
            raise FileNotFoundError(self._path)
        iterator = _spooled_pairs(self._path, _read_whole)
        self._active.add(iterator)
        try:
            while True:
                if not self._lifetime.active:
                    # Ending quietly here would let a writer commit a truncated output.
                    raise RuntimeError(_CLOSED_WHILE_READING)
                try:
                    pair = next(iterator)
                except StopIteration:
                    return
                yield _check_pair(pair)
        finally:
            try:
                _closed(iterator.close())
            finally:
                self._active.discard(iterator)


class _NativeTargetItems:
    """One locale's units drawn from the source spool, reduced to that locale's target."""

    __slots__ = ("_path", "_locale", "_legacy_locale", "_include_missing", "_cancellation")

    def __init__(self, path, locale, legacy_locale, include_missing, cancellation):
        check_str(locale)
        check_str_or_none(legacy_locale)
        check_bool(include_missing)
        self._path = path
        self._locale = locale
        self._legacy_locale = legacy_locale
        self._include_missing = include_missing
        self._cancellation = cancellation

    def __iter__(self):
        return self._iter_items()

    def _iter_items(self):
        locale, legacy, include_missing = self._locale, self._legacy_locale, self._include_missing
        return _spooled_pairs(
            self._path,
            lambda reader: reader.read_target_batch(locale, legacy, include_missing, _BATCH_SIZE),
            self._cancellation,
        )


def _discovering_items(items, locales, cancellation):
    """The pairs of ``items`` unchanged, adding each new target locale to ``locales``."""
    iterator = iter(items)
    try:
        for pair in iterator:
            raise_if_cancelled(cancellation)
            _check_pair(pair)
            extend_unique(locales, pair[1].targets)
            # Counted at every unit: the seed of requested and header locales counts too.
            if len(locales) > MAX_SPLIT_TARGET_LOCALES:
                validate_locale_count(tuple(locales))
            yield pair
    finally:
        _close_iterator(iterator)


def _streaming_metadata(document, target_locale, items, target_locales):
    return StreamingStructure(
        items=items, **single_locale_header(document, target_locale, target_locales)
    )


class StreamingTargetSplit:
    """The scoped split of a streaming document into one single-target streaming document
    per target locale; entering it spools the units, leaving it removes the spool."""

    __module__ = "varnu.data.targets"
    __slots__ = (
        "_document",
        "_requested_locales",
        "_include_missing",
        "_cancellation",
        "_temporary_directory",
        "_documents",
        "_source_document",
        "_active_iterators",
        "_lifetime",
        "_consumed",
    )

    def __init__(self, document, target_locales=(), *, include_missing=True, _cancellation=None):
        if not isinstance(document, StreamingStructure):
            raise type_error(_STREAMING_STRUCTURE, document)
        check_tuple(target_locales)
        check_bool(include_missing)
        self._document = document
        validate_requested_locales(target_locales)
        self._requested_locales = unique_locales(target_locales)
        self._include_missing = include_missing
        self._cancellation = _cancellation
        self._temporary_directory = None
        self._documents = {}
        self._source_document = None
        self._active_iterators = set()
        self._lifetime = _SplitLifetime()
        self._consumed = False
        validate_locale_count(self._requested_locales)

    def __enter__(self):
        if self._temporary_directory is not None:
            raise RuntimeError("streaming target split is already open")
        if self._consumed:
            raise RuntimeError("streaming target split cannot be reused")
        self._consumed = True
        self._temporary_directory = tempfile.TemporaryDirectory(prefix=_PREFIX)
        self._lifetime.active = True
        try:
            documents = self._spool(self._temporary_directory.name)
        except BaseException:
            self.close()
            raise
        self._documents = documents
        return documents

    def __exit__(self, exc_type, exc_value, traceback):
        self.close()
        return None

    def close(self):
        """Stop every reader and remove the spool directory; safe to call at any time."""
        self._lifetime.active = False
        first_error = None
        # Every step runs even when closing a reader fails, so the directory never stays.
        for iterator in list(self._active_iterators):
            try:
                _closed(iterator.close())
            except BaseException as error:  # noqa: BLE001 - re-raised below
                if first_error is None:
                    first_error = error
        self._active_iterators.clear()
        self._documents = {}
        self._source_document = None
        handle, self._temporary_directory = self._temporary_directory, None
        try:
            if handle is not None:
                handle.cleanup()
        finally:
            if first_error is not None:
                raise first_error
        return None

    def _source_stream(self):
        if self._source_document is None:
            raise RuntimeError("streaming target split has no spooled source")
        return self._source_document

    def _lazy(self, path):
        return _LazyVarnuItems(path, self._active_iterators, self._lifetime)

    def _spool(self, directory):
        if self._requested_locales and (
            len(self._requested_locales) <= MAX_DIRECT_SPLIT_TARGET_LOCALES
        ):
            return self._spool_requested(directory)

        # Two passes: the whole document once to a source spool while its locales are found,
        # then each locale drawn from that spool into a file of its own.
        document = self._document
        cancellation = self._cancellation
        locales = list(self._requested_locales)
        extend_unique(locales, document.target_locales)
        if document.target_locale is not None:
            extend_unique(locales, (document.target_locale,))
        source_path = Path(directory, _SOURCE_SPOOL)
        source = _streaming_metadata(
            document,
            document.target_locale,
            _discovering_items(document.items, locales, cancellation),
            document.target_locales,
        )
        raise_if_cancelled(cancellation)
        _write_spool(source_path, source, cancellation)
        self._source_document = _streaming_metadata(
            document, document.target_locale, self._lazy(source_path), document.target_locales
        )
        resolved = self._requested_locales if self._requested_locales else tuple(locales)
        validate_locale_count(resolved)
        legacy = legacy_target_locale(document.target_locale, document.target_locales)
        documents = {}
        for position, locale in enumerate(resolved):
            target_path = Path(directory, "target-%d.varnu" % position)
            staged = _streaming_metadata(
                document,
                locale,
                _NativeTargetItems(source_path, locale, legacy, self._include_missing, cancellation),
                (locale,),
            )
            raise_if_cancelled(cancellation)
            _write_spool(target_path, staged, cancellation)
            documents[locale] = _streaming_metadata(
                document, locale, self._lazy(target_path), (locale,)
            )
        return documents

    def _spool_requested(self, directory):
        from varnu._native import VarnuWriter

        document = self._document
        cancellation = self._cancellation
        include_missing = self._include_missing
        legacy = legacy_target_locale(document.target_locale, document.target_locales)
        items = iter(document.items)
        writers = []
        try:
            try:
                for position, locale in enumerate(self._requested_locales):
                    path = Path(directory, "target-%d.varnu" % position)
                    header = _streaming_metadata(document, locale, (), (locale,))
                    writer = VarnuWriter(str(path), *header_values(header))
                    writers.append((locale, path, writer))
                for pair in items:
                    _check_pair(pair)
                    raise_if_cancelled(cancellation)
                    unit_id, unit = pair
                    for locale, _, writer in writers:
                        selected = unit.targets.get(locale)
                        keep_legacy = keeps_legacy_target(unit.target, legacy, locale)
                        if selected is not None or keep_legacy or include_missing:
                            writer.write(
                                unit_id, clone_for_target(unit, selected, keep_legacy=keep_legacy)
                            )
                for _, _, writer in writers:
                    raise_if_cancelled(cancellation)
                    writer.close()
                raise_if_cancelled(cancellation)
            except BaseException:
                for _, path, writer in writers:
                    _discard_spool(path, writer)
                raise
        finally:
            _close_iterator(items)
        return {
            locale: _streaming_metadata(document, locale, self._lazy(path), (locale,))
            for locale, path, _ in writers
        }
