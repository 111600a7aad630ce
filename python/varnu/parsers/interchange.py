"""The bridge to the native interchange library.

Reading half: the library's record readers behind single-pass iterators that always close them,
and the copy of a PO reader's document metadata onto a streaming document. Writing half:
whole jobs done file to file by the library (conversions, in-memory document exports, loads),
each giving ``None`` when the library declines so that the caller runs its ordinary road.

The library is imported by name inside each operation, when it runs: a missing library raises
its import error in every caller, and nothing here turns that into a result of ``None``. The
write road looks its modules up through `import_module`, whose lookup of a loaded module costs
no error: ``from module import name`` inside a function raises and discards two attribute
errors at every call for a module that is not a package.
"""

from __future__ import annotations

import os
from typing import Any, Iterator, Protocol

from varnu._closing import close_items
from varnu._api import import_module
from varnu._records import STR, TUPLE, checked, record
from varnu._typecheck import (
    check_bool,
    check_dict,
    check_instance,
    check_int,
    check_list,
    check_str,
    check_str_or_none,
    qualified_name,
    type_error,
)
from varnu.data._header import SOURCE_HEADER_FIELDS, header_from_reader, header_of
from varnu.data.structure import BaseStructure, Data, StreamingStructure

__all__ = [
    "NativeDocumentSnapshot",
    "NativeInterchangeItems",
    "NativePoReader",
    "NativeReader",
    "NativeRecord",
    "attach_native_items",
    "convert_native_path",
    "iter_native_po_records",
    "iter_native_records",
    "native_backend_version",
    "open_native_po_reader",
    "open_native_reader",
    "try_native_base_export",
    "try_native_base_po_export",
    "try_native_base_po_interchange_export",
    "try_native_interchange_export",
    "try_native_materialize",
    "try_native_po_materialize",
]

# Records asked for per read: one crossing into the library per batch, one batch in memory.
_DEFAULT_BATCH_SIZE = 256

# (complex, unit id, source, target, [(locale, text)], status, extensions, markup)
NativeRecord = tuple[
    bool, str, str, "str | None", "list[tuple[str, str]]", str, "dict[str, str]", "bytes | None"
]

ExtractItem = tuple[str, Data]

_PATH = "str or os.PathLike"


class _NativeHeaderReader(Protocol):
    """The document header and closing every native reader offers."""

    source_locale: str | None
    target_locale: str | None
    source_language: str | None
    target_language: str | None
    target_locales: list[str]
    target_languages: list[str]
    export_origin: str
    export_timestamp: str
    extensions: dict[str, str]
    closed: bool

    def close(self) -> None: ...


class NativeReader(_NativeHeaderReader, Protocol):
    """What the library's interchange reader offers."""

    version: str

    def read_batch(self, batch_size: int = _DEFAULT_BATCH_SIZE) -> list[NativeRecord]: ...


class NativePoReader(_NativeHeaderReader, Protocol):
    """What the library's PO reader offers: units of the document model in place of records."""

    def read_batch(self, batch_size: int = _DEFAULT_BATCH_SIZE) -> list[ExtractItem]: ...


class _NamedBinaryStream(Protocol):
    name: str

    def write(self, data: bytes) -> int: ...


class _ClosableIterator(Protocol):
    def __iter__(self) -> Iterator[Any]: ...

    def __next__(self) -> Any: ...

    def close(self) -> None: ...


class _NativeStreamingExporter(Protocol):
    def export(
        self, document: StreamingStructure, target_path: str | os.PathLike, output_format: str
    ) -> int | None: ...


class _NativeConversionFallback(Exception):
    """The library declined a native write; never leaves this module."""


def _check_path(value):
    """The text form of a path given as text or a path object (``str()`` of an arbitrary path
    object need not be its path)."""
    if not isinstance(value, (str, os.PathLike)):
        raise type_error(_PATH, value)
    text = os.fspath(value)
    if not isinstance(text, str):
        raise type_error(_PATH, value)
    return text


_STREAMING_NAME = qualified_name(StreamingStructure)
_BASE_NAME = qualified_name(BaseStructure)


def _check_streaming(document):
    return check_instance(document, StreamingStructure, _STREAMING_NAME)


def _check_base(document):
    return check_instance(document, BaseStructure, _BASE_NAME)


def _check_count(result):
    if result is not None and not isinstance(result, int):
        raise type_error("int or None", result)
    return result


# --- Reading half ---------------------------------------------------------------------------


def open_native_reader(path, format_name, source_language=None, target_language=None, mode="full", *,
                       events=False):
    """Open the library's interchange reader on ``path`` (text only); with ``events`` (XLIFF),
    over the event reader the whole read takes, and the record reader from where that refuses
    the file."""
    check_str(path)
    check_str(format_name)
    check_str_or_none(source_language)
    check_str_or_none(target_language)
    check_str(mode)
    check_bool(events)
    from varnu._interchange_native import Reader

    if events:
        return Reader(path, format_name, source_language, target_language, mode, events=True)
    return Reader(path, format_name, source_language, target_language, mode)


def open_native_po_reader(path, source_locale=None, target_locale=None, mode="auto", *,
                          project_placeholders=False, placeholder_syntaxes=None):
    """Open the library's PO reader on ``path`` (text only); with ``project_placeholders`` its
    units come with their placeholders projected as they are built (runtime placeholders on,
    ``placeholder_syntaxes`` as the projection takes them)."""
    check_str(path)
    check_str_or_none(source_locale)
    check_str_or_none(target_locale)
    check_str(mode)
    check_bool(project_placeholders)
    from varnu._interchange_native import PoReader

    if project_placeholders:
        return PoReader(path, source_locale, target_locale, mode, project_placeholders=True,
                        placeholder_syntaxes=placeholder_syntaxes)
    return PoReader(path, source_locale, target_locale, mode)


def _close_reader(reader):
    result = reader.close()
    if result is not None:
        raise type_error("None", result)


def _iter_reader(reader, batch_size):
    return _flattened(_reader_batches(reader, batch_size))


def _iter_native_units(reader, make_units, batch_size):
    """The (unit id, Data) items the library builds with the units object ``make_units()`` gives
    (a TmxUnits, an XliffUnits), a batch at a time; the reader is closed however the iteration
    ends."""
    return _flattened(native_unit_batches(reader, make_units, batch_size))


def _flattened(batches):
    # Closing the items closes the batches at once, and with them the reader.
    try:
        for batch in batches:
            yield from batch
    finally:
        batches.close()


def _reader_batches(reader, batch_size):
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    # From the first read on, the reader is closed exactly once, however the iteration ends.
    try:
        while True:
            batch = check_list(reader.read_batch(batch_size))
            if not batch:
                return
            yield batch
    finally:
        _close_reader(reader)


def native_unit_batches(reader, make_units, batch_size, read_ahead=False):
    """`_iter_native_units` a batch at a time: the lists the library builds. With
    ``read_ahead`` (TMX), the reader's records are read on a thread of their own, a few batches
    ahead, until the batches end or are closed (the reader gives nothing else meanwhile)."""
    try:
        units = make_units()
        while True:
            batch = reader.read_units(units, batch_size, read_ahead)
            if batch is None:
                return
            yield check_list(batch)
    finally:
        _close_reader(reader)


def header_framed(extractor, read):
    """What ``read(reader)`` gives from ``extractor``'s native reader, opened at the first
    request: the extractor takes the reader's header before the first item and again however
    the iteration ends (the header is complete only once the reader is done)."""
    reader = extractor._ensure_native_reader()
    extractor.take_header(reader)
    try:
        yield from read(reader)
    finally:
        extractor.take_header(reader)


def native_record_batches(reader, batch_size=_DEFAULT_BATCH_SIZE):
    """`iter_native_po_records` a batch at a time: the non-empty lists the reader gives."""
    check_int(batch_size)
    return _reader_batches(reader, batch_size)


def iter_native_records(reader, batch_size=_DEFAULT_BATCH_SIZE):
    """The records of an interchange reader, one at a time; the reader is closed at the end."""
    check_int(batch_size)
    return _iter_reader(reader, batch_size)


def iter_native_po_records(reader, batch_size=_DEFAULT_BATCH_SIZE):
    """The (unit id, unit) items of a PO reader, one at a time; the reader is closed at the end."""
    check_int(batch_size)
    return _iter_reader(reader, batch_size)


# What a reader's header gives a streaming document beside its source locale, whose rule
# differs between the readers, and its extensions, which the document keeps as its own map.
_COPIED_HEADER_FIELDS = tuple(name for name in SOURCE_HEADER_FIELDS if name not in ("source_locale", "extensions"))


def _copy_reader_header(document, reader, source_locale, **extra_extensions):
    """Set the document's header fields from a reader, in field order."""
    document.source_locale = source_locale
    for name, value in header_from_reader(reader, _COPIED_HEADER_FIELDS):
        setattr(document, name, value)
    extensions = check_dict(reader.extensions)
    # The document keeps its own map object; only the entries change.
    entries = {**extensions, **extra_extensions} if extra_extensions else dict(extensions)
    document.extensions.clear()
    document.extensions.update(entries)


def _apply_po_reader_metadata(document, reader):
    """Copy a PO reader's document metadata onto a streaming document."""
    _check_streaming(document)
    _copy_reader_header(document, reader, check_str(reader.source_locale))
    return None


def native_backend_version():
    """The library's name and release."""
    from varnu._interchange_native import backend_version

    return check_str(backend_version())


# --- Writing half ---------------------------------------------------------------------------


@record(frozen=True)
class NativeDocumentSnapshot:
    """A streaming document's header when native items were attached to it."""

    source_locale: str = checked(STR)
    target_locale: str | None = checked(STR, nullable=True)
    target_locales: tuple[str, ...] = checked(TUPLE)
    format_version: str = checked(STR)
    export_origin: str = checked(STR)
    export_timestamp: str = checked(STR)
    source_language: str | None = checked(STR, nullable=True)
    target_language: str | None = checked(STR, nullable=True)
    target_languages: tuple[str, ...] = checked(TUPLE)
    extensions: tuple[tuple[str, Any], ...] = checked(TUPLE)

    @classmethod
    def from_document(cls, document):
        _check_streaming(document)
        header = header_of(document)
        header.update(
            target_locales=tuple(document.target_locales),
            target_languages=tuple(document.target_languages),
            extensions=tuple(sorted(document.extensions.items(), key=lambda entry: entry[0])),
        )
        return cls(**header)

    def matches(self, document):
        return self == type(self).from_document(document)


def checked_item(item):
    """A streamed (unit id, unit) pair, refused when it is anything else."""
    if not (isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], str) and isinstance(item[1], Data)):
        raise type_error("tuple[str, %s]" % qualified_name(Data), item)
    return (item[0], item[1])


def _checked(item):
    # The library's check where it is loaded, which it is wherever its readers run.
    global _checked
    try:
        from varnu._interchange_native import checked_item as native
    except ImportError:
        native = checked_item
    _checked = native
    return native(item)


class _NativeItems:
    """The single-pass (unit id, unit) items of a streaming document that the library may write
    whole: each pair checked as it is handed out, the wrapped iterator closed at the end or on
    any failure, and the export gate (nothing read, not closed, not exporting, the header as it
    was when the items were attached) with the one-export-at-a-time run."""

    __slots__ = ("_items", "_snapshot", "_started", "_closed", "_exporting")

    def __init__(self, items, snapshot):
        self._items = items
        self._snapshot = snapshot
        self._started = False
        self._closed = False
        self._exporting = False

    def __iter__(self):
        return self

    def __next__(self):
        if self._closed:
            raise StopIteration
        self._started = True
        try:
            return _checked(next(self._items))
        except BaseException:
            # The end of the items included: the source is released before the caller learns of it.
            self.close()
            raise

    def close(self):
        if self._closed:
            return None
        self._closed = True
        self._close_items()
        return None

    def _close_items(self):
        close_items(self._items)

    def _unread(self, document):
        """Whether the library may still write ``document`` whole."""
        if self._started or self._closed or self._exporting:
            return False
        return self._snapshot.matches(document)

    def _export_whole(self, write):
        """``write()``'s result, one export at a time: the items are closed when it wrote the
        document or failed, and left unstarted for the ordinary writer when it gave ``None``."""
        self._exporting = True
        try:
            try:
                result = write()
            except BaseException:
                self.close()
                raise
        finally:
            self._exporting = False
        if result is not None:
            self.close()
        return result


def _check_source_options(source_path, input_format, source_language, target_language, mode, copy_if_same):
    check_str(source_path)
    check_str(input_format)
    check_str_or_none(source_language)
    check_str_or_none(target_language)
    check_str(mode)
    check_bool(copy_if_same)


class NativeInterchangeItems(_NativeItems):
    """The single-pass items of a natively read streaming document.

    While nothing was read and the header is as it was at attach time, the document can be written
    by the library straight from the source file (``export``); otherwise only the ordinary road
    remains.
    """

    __slots__ = (
        "_source_path",
        "_input_format",
        "_source_language",
        "_target_language",
        "_mode",
        "_copy_if_same",
        "_close_source",
        "_renders_tags",
    )

    def __init__(
        self,
        items,
        source_path,
        input_format,
        source_language,
        target_language,
        mode,
        copy_if_same,
        snapshot,
        close_source,
        renders_tags=False,
    ):
        _check_source_options(source_path, input_format, source_language, target_language, mode, copy_if_same)
        check_instance(snapshot, NativeDocumentSnapshot, qualified_name(NativeDocumentSnapshot))
        check_bool(renders_tags)
        super().__init__(items, snapshot)
        self._source_path = source_path
        self._input_format = input_format
        self._source_language = source_language
        self._target_language = target_language
        self._mode = mode
        self._copy_if_same = copy_if_same
        self._close_source = close_source
        self._renders_tags = renders_tags

    @property
    def source_path(self):
        """The file the units are read from."""
        return self._source_path

    @property
    def consumed(self):
        """Whether the units were all handed out or the sequence was closed."""
        return self._closed

    def _close_items(self):
        try:
            super()._close_items()
        finally:
            self._close_source()

    def export(self, document, target_path, output_format):
        """Write the document file to file from its source; ``None`` when that is not possible."""
        _check_streaming(document)
        _check_path(target_path)
        check_str(output_format)
        from varnu.io.atomic import _refuse_input_as_output

        _refuse_input_as_output(self._source_path, target_path)
        # Units whose inline codes the reading rendered as markup are written as the writers
        # write that markup: the library, which writes the source's codes, does not know how
        # they were rendered.
        if self._renders_tags or not self._unread(document):
            return None
        return self._export_whole(lambda: self._convert(document, target_path, output_format))

    def _convert(self, document, target_path, output_format):
        result = convert_native_path(
            self._source_path,
            target_path,
            self._input_format,
            output_format,
            source_language=self._source_language,
            target_language=self._target_language,
            mode=self._mode,
            copy_if_same=self._copy_if_same and self._input_format == output_format,
        )
        if result is None:
            # The ordinary writer runs next; give it the header a full pass would have.
            self._refresh_document_metadata(document)
        return result

    def _refresh_document_metadata(self, document):
        _check_streaming(document)
        if self._input_format == "po":
            reader = open_native_po_reader(
                self._source_path, self._source_language, self._target_language, self._mode
            )
        else:
            reader = open_native_reader(
                self._source_path,
                self._input_format,
                self._source_language,
                self._target_language,
                self._mode,
            )
        try:
            while check_list(reader.read_batch(_DEFAULT_BATCH_SIZE)):
                pass
            if self._input_format == "po":
                _apply_po_reader_metadata(document, reader)
            else:
                _apply_interchange_reader_metadata(document, reader, self._input_format)
        finally:
            _close_reader(reader)
        return None


def _apply_interchange_reader_metadata(document, reader, input_format):
    source_locale = check_str_or_none(reader.source_locale) or ""
    if input_format == "xliff":
        _copy_reader_header(document, reader, source_locale, xliff_version=check_str(reader.version))
    else:
        _copy_reader_header(document, reader, source_locale)


def attach_native_items(
    document,
    *,
    source_path,
    input_format,
    source_language,
    target_language,
    mode,
    copy_if_same,
    close_source,
    renders_tags=False,
):
    """Wrap the document's items so that an unread, unchanged document can be written natively;
    ``renders_tags``: the reading rendered the units' inline codes as markup, and only the
    ordinary writers write what it gives."""
    _check_streaming(document)
    _check_source_options(source_path, input_format, source_language, target_language, mode, copy_if_same)
    if not callable(close_source):
        raise type_error("callable", close_source)
    items = iter(document.items)
    snapshot = NativeDocumentSnapshot.from_document(document)
    document.items = NativeInterchangeItems(
        items,
        source_path,
        input_format,
        source_language,
        target_language,
        mode,
        copy_if_same,
        snapshot,
        close_source,
        renders_tags,
    )
    return None


def try_native_interchange_export(document, target_path, output_format, *, group_by_resource=False):
    """Write a streaming document natively when its items allow it; ``None`` otherwise."""
    _check_streaming(document)
    _check_path(target_path)
    check_str(output_format)
    check_bool(group_by_resource)
    items = document.items
    if group_by_resource:
        return None
    if isinstance(items, NativeInterchangeItems):
        return items.export(document, target_path, output_format)
    if getattr(items, "_varnu_native_office", None) is True:
        return _check_count(items.export(document, target_path, output_format))
    return None


def _write_native(function, target_path, arguments):
    """Let the library fill the temporary file of an atomic output on ``target_path``.

    ``arguments`` builds the library call's arguments from the temporary path. A declined write
    (``None``) discards the temporary file and leaves the target untouched.
    """
    atomic_output_path = import_module("varnu.io.atomic").atomic_output_path
    path = import_module("pathlib").Path(target_path)
    try:
        with atomic_output_path(path, "wb") as handle:
            temporary = check_str(handle.name)
            # A body of the library's that fills the file writes through this very stream (its
            # true file object, which the commit flushes) and names ``path`` in its errors.
            with import_module("varnu.exporters._write").LentOutput(temporary, handle.file, path):
                result = _check_count(function(*arguments(temporary)))
            if result is None:
                raise _NativeConversionFallback()
    except _NativeConversionFallback:
        return None
    return result


def try_native_base_export(document, target_path, output_format, *, group_by_resource=False):
    """Write an in-memory document natively; ``None`` when the library declines."""
    _check_base(document)
    _check_path(target_path)
    check_str(output_format)
    check_bool(group_by_resource)
    if group_by_resource:
        return None
    input_format = check_str_or_none(document.extensions.get("input_format"))
    if input_format == "po":
        result = try_native_base_po_interchange_export(document, target_path, output_format)
        if result is not None:
            return result
    function = import_module("varnu._native").export_base_interchange
    return _write_document(function, "export_base_interchange", document, target_path, output_format)


def _write_document(function, name, document, target_path, argument):
    """The library's document writer ``function`` (named ``name``) on ``document``: a job it
    declines is given back as ``None`` before any output is opened."""
    if not import_module("varnu.exporters._native_documents").writes(name, document, argument):
        return None
    return _write_native(function, target_path, lambda temporary: (document, temporary, argument))


def try_native_base_po_interchange_export(document, target_path, output_format):
    """Write an in-memory document read from PO natively; ``None`` when the library declines."""
    _check_base(document)
    _check_path(target_path)
    check_str(output_format)
    function = import_module("varnu._native").export_base_po_interchange
    return _write_document(function, "export_base_po_interchange", document, target_path, output_format)


def try_native_base_po_export(document, target_path, *, mode="auto"):
    """Write an in-memory document as PO natively; ``None`` when the library declines."""
    _check_base(document)
    _check_path(target_path)
    check_str(mode)
    function = import_module("varnu._native").export_base_po
    return _write_document(function, "export_base_po", document, target_path, mode)


def convert_native_path(
    source_path,
    target_path,
    input_format,
    output_format,
    *,
    source_language=None,
    target_language=None,
    mode="full",
    copy_if_same=False,
):
    """Convert a file into another file natively; ``None`` when the library declines."""
    source = _check_path(source_path)
    _check_path(target_path)
    check_str(input_format)
    check_str(output_format)
    check_str_or_none(source_language)
    check_str_or_none(target_language)
    check_str(mode)
    check_bool(copy_if_same)
    return _write_native(
        import_module("varnu._interchange_native").convert_interchange,
        target_path,
        lambda temporary: (
            source,
            temporary,
            input_format,
            output_format,
            source_language,
            target_language,
            mode,
            copy_if_same,
        ),
    )


def try_native_materialize(
    source_path,
    input_format,
    *,
    source_language=None,
    target_language=None,
    domain=None,
    mode="full",
    unsettled=None,
    repeats=None,
    progress=None,
    prepare=None,
    fold=None,
    **placeholders,
):
    """Load a whole document natively; ``None`` when the library declines. Given a list
    ``unsettled`` and the reader projection's placeholder options (``runtime_placeholders``,
    ``inline_placeholders``, ``include_tags``, ``placeholder_syntaxes`` as dialect values), the
    ids of the units that projection may change or refuse are added to it. Given a list
    ``repeats``, a unit whose id came before is not stored: it is appended there as a (unit id,
    ``Data``) pair, in reading order, for the caller to merge into the stored one. Given a
    callable ``progress`` (TMX), it is called after each batch of units read with the count of
    units read since. Given a callable ``prepare`` (XLIFF), it is called with the document once
    every unit is read, before any unit is projected or noted. Given a list ``fold`` (XLIFF,
    beside ``repeats``), a document of one target locale has it folded into the units the library
    builds where that leaves nothing to undo, and the keys of the others are appended to it."""
    source = _check_path(source_path)
    check_str(input_format)
    check_str_or_none(source_language)
    check_str_or_none(target_language)
    check_str_or_none(domain)
    check_str(mode)
    from varnu._interchange_native import materialize_interchange

    watching = {} if unsettled is None else dict(placeholders, unsettled=check_list(unsettled))
    if repeats is not None:
        watching["repeats"] = check_list(repeats)
    if progress is not None:
        if not callable(progress):
            raise type_error("callable or None", progress)
        watching["progress"] = progress
    if prepare is not None:
        if not callable(prepare):
            raise type_error("callable or None", prepare)
        watching["prepare"] = prepare
    if fold is not None:
        watching["fold"] = check_list(fold)
    result = materialize_interchange(
        source, input_format, source_language, target_language, domain, mode, **watching
    )
    if result is not None and not isinstance(result, BaseStructure):
        raise type_error("%s or None" % qualified_name(BaseStructure), result)
    return result


def try_native_po_materialize(
    source_path,
    *,
    source_locale="",
    target_locale=None,
    mode="auto",
    project_placeholders=False,
    placeholder_syntaxes=None,
):
    """Load a whole PO document natively; the library always gives a document. With
    ``project_placeholders`` its units come with their placeholders projected (runtime
    placeholders, the dialect values ``placeholder_syntaxes``)."""
    source = _check_path(source_path)
    check_str(source_locale)
    check_str_or_none(target_locale)
    check_str(mode)
    check_bool(project_placeholders)
    from varnu._interchange_native import materialize_po

    projecting = {}
    if project_placeholders:
        projecting = dict(project_placeholders=True, placeholder_syntaxes=placeholder_syntaxes)
    result = materialize_po(source, source_locale or None, target_locale, mode, **projecting)
    return _check_base(result)
