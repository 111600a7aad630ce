"""The PO exporter: a document as a gettext PO file, or a directory of one file per locale.

The header of a PO file comes first but depends on every unit (gettext header units may stand
anywhere in the stream), so one pass over the units puts each entry into a spool (in memory up
to its budget, on disk past it) and folds header units into the header state; then the header is
written and the entries are read back from the spool in document order. Entry building, checks, the spool and the rendering are the
native engine's; this module decides the roads, the file names, the header and cancellation.
"""

import json
import tempfile
from pathlib import Path
from typing import Union

from varnu import _forward
from varnu import _native as _engine
from varnu._typecheck import check_str, union
from varnu.data.structure import BaseStructure, StreamingStructure, TranslationStatus
from varnu.data.targets import target_status, target_text
from varnu.exporters._write import (
    LOCALE_OUTPUTS,
    NativeWriter,
    atomic_bytes,
    close_items,
    items_of,
    no_abort,
    run_passes,
    run_writer,
)
from varnu.io.atomic import AsyncExportCancelled, _refuse_source_as_output, raise_if_cancelled

__all__ = ["export_po", "export_po_async"]

Structure = Union[BaseStructure, StreamingStructure]

_PLURAL_SUFFIX_PATTERN = r"^(.*)\[(\d+)\]$"
_NPLURALS_PATTERN = r"^nplurals\s*=\s*(\d+)\s*$"
_VARNU_UNIT_ID_COMMENT_PREFIX = _engine.PO_UNIT_ID_MARKER_PREFIX
_SINGULAR_ENTRY = _engine.PO_SINGULAR_ENTRY
_PLURAL_ENTRY = _engine.PO_PLURAL_ENTRY
_MAX_METADATA_BYTES = 16777216
_MAX_METADATA_FIELDS = 4096
_MAX_PO_ENTRY_BYTES = _engine.PO_MAX_ENTRY_BYTES
_MAX_REPEATED_FIELDS = _engine.PO_MAX_REPEATED_FIELDS
_MAX_PLURAL_OUTPUT_FORMS = _engine.PO_MAX_PLURAL_OUTPUT_FORMS
_MAX_GETTEXT_INDEX = _engine.PO_MAX_GETTEXT_INDEX
_SPOOL_MEMORY_BYTES = _engine.PO_SPOOL_MEMORY_BYTES
# A whole document's entries are not bounded (see _project_and_export); tests set a bound.
_HELD_DOCUMENT_BUDGET = None
_WRITE_CHUNK_CHARS = 65536
_MAX_TARGET_LOCALES = 256

_LOCALE_OUTPUTS = LOCALE_OUTPUTS["po"]

# Entries written, and units spooled, between two looks at the cancellation event.
_ENTRY_BATCH = 512
_UNIT_BATCH = 512

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
_FIXED_FIELDS = (("Content-Type", "text/plain; charset=UTF-8"), ("Content-Transfer-Encoding", "8bit"))
_HEADER_KEYS = {
    "metadata": ("po_metadata_json", "property.x_po_metadata_json"),
    "translator_comments": (
        "po_header_translator_comments",
        "property.x_po_header_translator_comments",
    ),
    "extracted_comments": (
        "po_header_extracted_comments",
        "property.x_po_header_extracted_comments",
    ),
    "flags": ("po_header_flags", "property.x_po_header_flags"),
    "previous": ("po_header_previous", "property.x_po_header_previous"),
}


def _native():
    from varnu import _native as native

    return native


# Public faces


def _project_and_export(document, filepath, resolve_placeholders, cancellation):
    from varnu.export_projection import prepare_export_document
    from varnu.importers._collect import _collector_paused

    _refuse_source_as_output(document, filepath)
    # The entries hold the units' texts, notes, plural forms and extensions, which neither
    # placeholder treatment changes: the units pass through without being projected.
    projected = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, texts_only=True
    )
    if type(document) is not BaseStructure:
        _export_po(projected, filepath, cancellation, _SPOOL_MEMORY_BYTES)
        return
    # The pass over a whole document's units makes short-lived objects (the batches, the
    # entries) that hold no cycles: the cyclic collector would only walk every unit of the
    # document again and again. A stream's units are not held, so there it runs as usual.
    # A whole document's units are all in memory already, and its entries, smaller than they
    # are, stay there with them: only a stream's are bounded by the budget.
    # A whole document written a file per locale is split in memory, its units projected as
    # each locale's clones are made (`_export_per_locale`).
    per_locale = document.target_locale is None and document.target_locales
    with _collector_paused():
        _export_po(document if per_locale else projected, filepath, cancellation, _HELD_DOCUMENT_BUDGET)


def _export_po(document, filepath, cancellation, memory_budget):
    try:
        _export_po_impl(document, Path(filepath), cancellation, memory_budget)
    except AsyncExportCancelled:
        return None
    return None


# The two roads


def _export_po_impl(document, path, cancellation, memory_budget):
    raise_if_cancelled(cancellation)
    if document.target_locale is None and document.target_locales:
        _export_per_locale(document, path, cancellation, memory_budget)
    else:
        _export_single(document, path, cancellation, memory_budget=memory_budget)


def _export_per_locale(document, path, cancellation, memory_budget):
    def prepare(document):
        if isinstance(document, BaseStructure):
            from varnu.export_projection import prepare_export_document

            return prepare_export_document(document, resolve_placeholders=True, texts_only=True)
        return document

    _LOCALE_OUTPUTS.write_split(
        document, path, cancellation,
        lambda single, file: _export_po_impl(single, file, cancellation, memory_budget), prepare,
    )


def _export_single(document, path, cancellation, output=atomic_bytes, memory_budget=_SPOOL_MEMORY_BYTES):
    """One PO file; ``output`` opens the byte stream written (`varnu.exporters._write`). The
    entries held in memory past ``memory_budget`` bytes (None: no bound) move to disk."""
    target_locale = document.target_locale
    header = _HeaderState.from_document(document)
    native = _native()
    spool = native.PoExportSpool(tempfile.gettempdir(), memory_budget)
    try:
        _spool_units(spool, header, document, target_locale, cancellation)
        raise_if_cancelled(cancellation)
        plural_forms = header.metadata.get("Plural-Forms")
        nplurals = None if plural_forms is None else native.po_gettext_nplurals(plural_forms)
        categories = []
        if target_locale is not None and not header.preserve_gettext_indexes:
            from varnu.messages.plural_rules import gettext_category_indexes

            categories = [
                (category.value, index)
                for category, index in gettext_category_indexes(target_locale).items()
            ]
        _validate_metadata(header.metadata)
        for field in ("translator_comments", "extracted_comments", "flags", "previous"):
            _header_size(getattr(header, field), field.replace("_", " "))
        with output(path, cancellation) as stream:
            # The engine writes to the temporary file's descriptor; nothing is buffered here.
            stream.flush()
            spool.start_output(
                stream.fileno(),
                list(header.metadata.items()),
                header.translator_comments,
                header.extracted_comments,
                header.flags,
                header.previous,
                nplurals,
                categories,
            )
            run_passes(lambda: not spool.write_entries(_ENTRY_BATCH), cancellation)
    finally:
        spool.close()


def _spool_units(spool, header, document, target_locale, cancellation):
    # Units cross into the engine a batch at a time; it stops at a gettext header unit, which
    # the header state takes, and goes on after it. The spool is closed by its owner.
    draft = TranslationStatus.DRAFT
    add_units = spool.add_units

    def write_batch(batch):
        start = 0
        end = len(batch)
        while True:
            at = add_units(batch, start, target_locale, draft)
            if at == end:
                return end
            header.merge_gettext_header(batch[at][1], target_locale)
            start = at + 1

    iterator = items_of(document)
    try:
        run_writer(
            NativeWriter(write_batch=write_batch, finish=spool.finish, abort=no_abort),
            iterator, cancellation, _UNIT_BATCH,
        )
    finally:
        close_items(iterator)


# The header


def _extension_alias(extensions, keys):
    for key in keys:
        value = extensions.get(key)
        if value is None:
            continue
        check_str(value)
        return value
    return None


def _utf8_size(value):
    return len(value.encode("utf-8"))


def _header_size(value, field):
    """The UTF-8 size of a text of the header; one that has no UTF-8 form (a lone surrogate) is
    refused naming its field, as a unit's text is refused naming the unit."""
    try:
        return _utf8_size(value)
    except UnicodeEncodeError as error:
        raise ValueError("PO header field %r holds U+%04X, a character PO cannot carry"
                         % (field, ord(value[error.start]))) from None


def _validate_metadata(metadata):
    if len(metadata) > _MAX_METADATA_FIELDS:
        raise ValueError("PO metadata exceeds the %d-field limit" % _MAX_METADATA_FIELDS)
    total = 0
    for name, value in metadata.items():
        check_str(name)
        check_str(value)
        total += _header_size(name, name) + _header_size(value, name)
        if total > _MAX_METADATA_BYTES:
            raise ValueError("PO metadata exceeds the %d-byte limit" % _MAX_METADATA_BYTES)


def _check_raw_metadata(text):
    if _utf8_size(text) > _MAX_METADATA_BYTES:
        raise ValueError("PO metadata exceeds the %d-byte limit" % _MAX_METADATA_BYTES)


def _store_field(metadata, name, value):
    if len(metadata) >= _MAX_METADATA_FIELDS:
        raise ValueError("PO metadata exceeds the %d-field limit" % _MAX_METADATA_FIELDS)
    metadata[name] = value


class _Members(list):
    """The members of one JSON object, in order (duplicates kept for the walk to resolve)."""


def _metadata_from_extensions(extensions):
    raw = _extension_alias(extensions, _HEADER_KEYS["metadata"])
    if not raw:
        return {}
    _check_raw_metadata(raw)
    try:
        decoded = json.loads(raw, object_pairs_hook=_Members)
    except ValueError:
        return {}
    metadata = {}
    if not isinstance(decoded, _Members):
        return metadata
    for name, value in decoded:
        if not isinstance(value, str):
            continue
        _store_field(metadata, name, value)
    _validate_metadata(metadata)
    return metadata


def _gettext_header_metadata(unit, target_locale):
    text = target_text(unit, target_locale)
    if not text:
        text = unit.source
    _check_raw_metadata(text)
    metadata = {}
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        name, colon, value = line.partition(":")
        if not colon:
            continue
        _store_field(metadata, name.strip(), value.strip())
    _validate_metadata(metadata)
    return metadata


def _append_line_block(existing, value):
    if not existing:
        return value
    return existing + "\n" + value


class _HeaderState:
    """The header of one output file: built from the document, changed by header units."""

    __slots__ = (
        "metadata",
        "preserve_gettext_indexes",
        "translator_comments",
        "extracted_comments",
        "flags",
        "previous",
    )

    def __init__(
        self, metadata, preserve_gettext_indexes, translator_comments, extracted_comments, flags, previous
    ):
        self.metadata = metadata
        self.preserve_gettext_indexes = preserve_gettext_indexes
        self.translator_comments = translator_comments
        self.extracted_comments = extracted_comments
        self.flags = flags
        self.previous = previous

    @classmethod
    def from_document(cls, document):
        extensions = document.extensions
        stored = _metadata_from_extensions(extensions)
        metadata = dict(stored)
        for name, value in _FIXED_FIELDS:
            metadata[name] = value
        target_locale = document.target_locale
        if target_locale:
            metadata["Language"] = target_locale
            if "Plural-Forms" not in metadata:
                from varnu.messages.plural_rules import gettext_plural_forms

                metadata["Plural-Forms"] = gettext_plural_forms(target_locale)
        if document.export_origin and not stored:
            metadata["X-Generator"] = document.export_origin
        _validate_metadata(metadata)

        def block(name):
            return _extension_alias(extensions, _HEADER_KEYS[name]) or ""

        return cls(
            metadata,
            "Plural-Forms" in stored,
            block("translator_comments"),
            block("extracted_comments"),
            block("flags"),
            block("previous"),
        )

    def merge_gettext_header(self, unit, target_locale):
        fields = _gettext_header_metadata(unit, target_locale)
        self.metadata.update(fields)
        if "Plural-Forms" in fields:
            self.preserve_gettext_indexes = True
        for comment in unit.comments:
            kind = comment.extensions.get("po_comment_kind")
            if kind is not None:
                check_str(kind)
            if kind == "translator":
                self.translator_comments = _append_line_block(
                    self.translator_comments, comment.context
                )
            else:
                self.extracted_comments = _append_line_block(
                    self.extracted_comments, comment.context
                )
        flags = unit.extensions.get("flags", "")
        check_str(flags)
        if target_status(unit, target_locale) is TranslationStatus.DRAFT:
            self.flags = _append_line_block(self.flags, "fuzzy")
        if flags:
            self.flags = _append_line_block(self.flags, flags)
        previous = unit.extensions.get("po_previous", "")
        check_str(previous)
        if previous:
            self.previous = _append_line_block(self.previous, previous)
        _validate_metadata(self.metadata)


export_po, export_po_async = _forward.entry_points("po", _project_and_export)
