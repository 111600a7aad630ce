"""Reading native line files (".varnu") as an extractor.

The file itself is read by the native library's ``VarnuReader``; this extractor copies the
header it reports and hands its batches on. It projects nothing: the import pipeline projects
the raw units with the tag syntax of the document's "input_format" extension.
"""

from typing import Protocol

from varnu._typecheck import (
    check_bool,
    check_dict,
    check_str,
    check_str_or_none,
    check_tuple,
    type_error,
)
from varnu.data._header import header_from_reader
from varnu.data.structure import Data

__all__ = ["VarnuExtractor", "ExtractItem"]

ExtractItem = tuple[str, Data]

# Units per native read in `extract`, and the default of the reader's batch size.
_NATIVE_BATCH_SIZE = 256
# Units per native read in `extract_batches` (one asynchronous hand-over each).
_ASYNC_BATCH_SIZE = 256


class NativeVarnuReader(Protocol):
    """What the extractor expects of the native library's ``VarnuReader``."""

    source_locale: str
    target_locale: "str | None"
    target_locales: list
    format_version: str
    export_origin: str
    export_timestamp: str
    source_language: "str | None"
    target_language: "str | None"
    target_languages: list
    extensions: dict
    closed: bool

    def read_batch(self, batch_size: int = _NATIVE_BATCH_SIZE) -> list: ...

    def read_target_batch(
        self, locale, legacy_locale, include_missing, batch_size: int = _NATIVE_BATCH_SIZE
    ) -> list: ...

    def close(self) -> None: ...


def _checked_setter(name, check):
    def setter(self, value):
        setattr(self, "_" + name, check(value))

    return setter


def _field(name, check):
    return property(lambda self: getattr(self, "_" + name), _checked_setter(name, check))


class VarnuExtractor:
    """Yields the units of a native line file as (unit id, Data) pairs, in file order."""

    __slots__ = (
        "_filepath",
        "_source_locale",
        "_target_locale",
        "_target_locales",
        "_format_version",
        "_export_origin",
        "_export_timestamp",
        "_source_language",
        "_target_language",
        "_target_languages",
        "_extensions",
        "_reader",
    )

    filepath = _field("filepath", check_str)
    source_locale = _field("source_locale", check_str)
    target_locale = _field("target_locale", check_str_or_none)
    target_locales = _field("target_locales", check_tuple)
    format_version = _field("format_version", check_str)
    export_origin = _field("export_origin", check_str)
    export_timestamp = _field("export_timestamp", check_str)
    source_language = _field("source_language", check_str_or_none)
    target_language = _field("target_language", check_str_or_none)
    target_languages = _field("target_languages", check_tuple)
    extensions = _field("extensions", check_dict)

    def __init__(self, filepath, *, eager=True):
        check_str(filepath)
        check_bool(eager)
        self._filepath = filepath
        self._source_locale = ""
        self._target_locale = None
        self._target_locales = ()
        self._format_version = "0.1"
        self._export_origin = ""
        self._export_timestamp = ""
        self._source_language = None
        self._target_language = None
        self._target_languages = ()
        self._extensions = {}
        self._reader = None
        if eager:
            self._ensure_reader()

    def _open_reader(self):
        from varnu._interchange_native import VarnuReader

        return VarnuReader(self._filepath)

    def _ensure_reader(self):
        reader = self._reader
        if reader is not None:
            closed = reader.closed
            if closed is not True and closed is not False:
                raise type_error("bool", closed)
            if not closed:
                return reader
        reader = self._open_reader()
        self._reader = reader
        self._sync_metadata(reader)
        return reader

    def _sync_metadata(self, reader):
        # Field by field in header order; each field's own check applies.
        for name, value in header_from_reader(reader):
            setattr(self, name, value)

    def _batches(self, batch_size):
        reader = self._ensure_reader()
        try:
            while True:
                batch = reader.read_batch(batch_size)
                if not isinstance(batch, list):
                    raise type_error("list", batch)
                if not batch:
                    return
                yield batch
        finally:
            result = reader.close()
            if result is not None:
                raise type_error("None", result)

    def extract(self):
        """The file's raw (unit id, Data) pairs, read lazily in batches of 256."""
        batches = self._batches(_NATIVE_BATCH_SIZE)
        try:
            for batch in batches:
                yield from batch
        finally:
            batches.close()

    def extract_batches(self):
        """The file's units, one list per native read."""
        yield from self._batches(_ASYNC_BATCH_SIZE)

    def extract_async(self):
        """An asynchronous iterator over the file's units, one native batch per hand-over."""
        from varnu.parsers.async_bridge import AsyncExtractionBridge

        return AsyncExtractionBridge.from_batches(self.extract_batches)
