"""The Office backend: every DOCX and PPTX import passes through its one instance, which turns
the caller's source into a fingerprinted package file, chooses the worker or the in-process road
and hands out units with their neighbours' text, projected into the document model.

The in-process road reads the package through the C++ Office engine, one part at a time.
"""

from __future__ import annotations

import collections
import itertools
import os
import threading

from varnu import _native as _engine
from varnu._locales import base_language
from varnu._typecheck import check_bool, check_exact, check_instance_or_none, check_str, check_str_or_none
from varnu._typecheck import qualified_name, type_error
from varnu.data.structure import AdjacentContext, BaseStructure, Data, StreamingStructure
from varnu.io.atomic import run_cancellable_export
from varnu.office.errors import OfficeUnsupportedPackageError
from varnu.office.options import OfficeExportOptions, OfficeImportOptions
from varnu.office.process import _ClosableIterator, _close_iterator, extract_with_worker, extract_with_worker_iter
from varnu.office.process import extract_projected_with_worker, extract_projected_with_worker_iter
from varnu.office.process import _consumed_on, worker_available
from varnu.office.runtime import load_runtime_info
from varnu.office._source import (  # noqa: F401  (the source's names stay importable from here)
    _GIVEN_BYTES,
    _check_options,
    _fault_error,
    _materialize_source,
    _office_error,
    _SourceFile,
    _worker_chosen,
    _worker_faults,
)
from varnu.parsers.async_bridge import AsyncExtractionBridge
from varnu.parsers.projection import check_keywords as check_projection_keywords
from varnu.parsers.projection import checked_item_list, checked_item_run, fresh_unit_placeholders, project_items
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "OfficeBackend",
    "import_docx",
    "stream_docx",
    "import_docx_async",
    "import_pptx",
    "stream_pptx",
    "import_pptx_async",
    "export_docx",
    "export_docx_async",
    "export_pptx",
    "export_pptx_async",
]

CONTENT_TYPES = "[Content_Types].xml"
_MACRO_PACKAGE_ERROR = _engine.OFFICE_MACRO_PACKAGE_ERROR
DOCX_MAIN_TYPES = frozenset({"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"})
PPTX_MAIN_TYPES = frozenset({"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"})
WORD_PART_PREFIXES = ("word/document.xml", "word/header", "word/footer", "word/footnotes.xml", "word/endnotes.xml",
                      "word/comments.xml")
PRESENTATION_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
DRAWING_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
PPTX_METADATA_PROPERTIES = frozenset({
    "category", "contentStatus", "coverage", "creator", "description", "identifier", "keywords", "language",
    "publisher", "relation", "rights", "source", "subject", "title", "type",
})



def _native():
    from varnu import _native

    return _native


def _reader():
    from varnu import _interchange_native

    return _interchange_native


class _ExtractUnits:
    """The in-process extraction of one package, unit by unit: nothing is opened before the first
    unit is asked for, and only the current part's units are held. The engine hands each part
    over as finished (unit id, Data) pairs, neighbours' text set; only the units it cannot prove
    free of placeholders go through the projection (`projection`, its checked keyword options).
    With ``whole_parts``, each step hands out a whole part's projected items as one list: a
    whole-document import takes them without a step per unit."""

    def __init__(self, path, file_format, fingerprint, options, projection, whole_parts=False, label=_GIVEN_BYTES):
        self._path = path
        self._label = label
        self._format = file_format
        self._fingerprint = fingerprint
        self._options = options
        self._projection = projection
        # DOCX units come without inline tags: where their placeholders can be projected as the
        # engine builds them, it does so, and only tag rendering is left to the projection.
        self._fresh = None
        if file_format == "docx":
            fresh = fresh_unit_placeholders(projection["runtime_placeholders"], projection["inline_placeholders"],
                                            projection["placeholder_syntaxes"])
            if fresh is not None:
                self._fresh = fresh
                self._projection = dict(projection, runtime_placeholders=False, inline_placeholders=False)
        self._whole_parts = whole_parts
        self._package = None
        self._parts = None
        self._units = iter(())
        self._done = False

    def __iter__(self):
        return self

    def __next__(self):
        if self._done:
            raise StopIteration
        try:
            while True:
                unit = next(self._units, None)
                if unit is not None:
                    return unit
                if self._parts is None:
                    self._start()
                part = next(self._parts, None)
                if part is None:
                    self.close()
                    raise StopIteration
                items, failure = self._read_part(part)
                if self._whole_parts:
                    if failure is not None:
                        raise ValueError(failure)
                    return checked_item_list(items, self._projection)
                self._units = checked_item_run(items, self._projection)
                if failure is not None:
                    self._units = _raising_after(self._units, failure)
        except StopIteration:
            raise
        except _native().OfficeFault as fault:
            self.close()
            raise _office_error(fault, self._label) from None
        except BaseException:
            self.close()
            raise

    def _start(self):
        opts = self._options
        self._package = _reader().OfficePackage(
            self._path, opts.max_unit_bytes, opts.max_zip_entries, opts.max_compressed_bytes,
            opts.max_uncompressed_bytes, float(opts.max_compression_ratio))
        self._names = frozenset(self._package.preflight())
        actual = self._package.detect()
        if actual != self._format:
            raise OfficeUnsupportedPackageError("Expected %s package, detected %s" % (self._format, actual))
        if self._format == "docx":
            parts = self._package.docx_parts(opts.include_headers_footers, opts.include_comments)
        else:
            parts = self._package.pptx_parts(opts)
        self._parts = iter(parts)

    def _read_part(self, part):
        """The part's items and the message of the unit whose projection failed after them, or None."""
        if part not in self._names:
            return [], None
        opts = self._options
        if self._format != "docx":
            return self._package.pptx_items(part, opts, self._fingerprint), None
        if self._fresh is not None and self._fresh[0]:
            return self._package.docx_projected_items(part, opts.max_text_unit_chars, opts.include_alt_text,
                                                      self._fingerprint, self._fresh[1])
        return self._package.docx_items(part, opts.max_text_unit_chars, opts.include_alt_text,
                                        self._fingerprint), None

    def close(self):
        self._done = True
        units, self._units = self._units, iter(())
        _close_iterator(units)
        package, self._package = self._package, None
        if package is not None:
            package.close()


def _raising_after(items, message):
    """``items``, then the value error of the unit that could not be projected."""
    try:
        yield from items
    finally:
        _close_iterator(items)
    raise ValueError(message)


def _iter_extract_units(path, file_format, fingerprint, options, projection, whole_parts=False, label=_GIVEN_BYTES):
    """The projected (unit id, Data) items of the package at ``path``, read in process (with
    ``whole_parts``, lists of them, one per part); ``projection``: the keyword options of
    `_project_office_items`; ``label``: how messages name the package."""
    check_str(file_format)
    check_str(fingerprint)
    _check_options(options)
    return _ExtractUnits(path, file_format, fingerprint, options, _checked_projection(**projection), whole_parts,
                         label)


# --- adjacent context ------------------------------------------------------------------------

def _office_part(data):
    part = data.extensions.get("office.part", "")
    check_str(part)
    return part


def _check_item(item):
    if not (isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], str) and isinstance(item[1], Data)):
        raise type_error("a (str, Data) pair", item)
    return item


def _adjacent(source, key, unit_of):
    """Pairs with their neighbours' text, one unit of look-ahead; `key` tells the part of a
    neighbour, `unit_of` its (id, data). The source is closed however the sequence ends."""
    iterator = iter(source)
    try:
        previous = None
        current = next(iterator, None)
        while current is not None:
            failure = None
            try:
                following = next(iterator, None)
            except Exception as error:
                # The unit read before a failure is handed out first, as a road without the
                # look-ahead hands it out.
                following, failure = None, error
            current_id, current_data = unit_of(current)
            part = key(current)
            if previous is not None and key(previous) == part:
                pid, pdata = unit_of(previous)
                current_data.previous_context = AdjacentContext(pid, pdata.source)
            if following is not None and key(following) == part:
                nid, ndata = unit_of(following)
                current_data.next_context = AdjacentContext(nid, ndata.source)
            yield current_id, current_data
            if failure is not None:
                raise failure
            previous, current = current, following
    finally:
        _close_iterator(iterator)


def _with_adjacent_context_items(items, fingerprint):
    def stamped(items):
        try:
            for item in items:
                _check_item(item)
                extensions = item[1].extensions
                if "office.source_fingerprint" not in extensions:
                    extensions["office.source_fingerprint"] = fingerprint
                else:
                    check_str(extensions["office.source_fingerprint"])
                yield item
        finally:
            _close_iterator(items)

    return _adjacent(stamped(items), lambda item: _office_part(item[1]), lambda item: item)


# --- the facade ----------------------------------------------------------------------------

def _worker_items(materialized, file_format, source_locale, target_locale, options, projection):
    """The worker's fingerprint and its projected units of the package. The worker's DOCX units
    hold their text as one part and no inline tag: with both kinds of placeholders on, where
    they can be projected as their batches are decoded, they are, and the projection takes only
    the units left and the tag rendering."""
    fresh = _worker_fresh(file_format, projection)
    decoded = fresh is not None
    # What the projection raises is its own, not a worker fault.
    with _worker_faults(materialized.label):
        if decoded:
            fingerprint, items, left = extract_projected_with_worker(materialized.path, file_format, source_locale,
                                                                     target_locale, options, fresh[1])
        else:
            fingerprint, items = extract_with_worker(materialized.path, file_format, source_locale, target_locale,
                                                     options)
    if not decoded:
        return fingerprint, iter(checked_item_list(items, projection))
    rest = dict(projection, runtime_placeholders=False, inline_placeholders=False)
    out, start = [], 0
    for begin, end in left:
        out += checked_item_list(items[start:begin], rest)
        out += checked_item_list(items[begin:end], projection)
        start = end
    out += checked_item_list(items[start:] if start else items, rest)
    return fingerprint, iter(out)


def _worker_fresh(file_format, projection):
    """(True, the dialect values) under which the worker's units of ``file_format`` have their
    placeholders projected as their batches are decoded, or None where the projection (its checked
    keyword options) takes them all: DOCX units hold their text as one part and no inline tag."""
    if file_format != "docx" or not projection["inline_placeholders"]:
        return None
    fresh = fresh_unit_placeholders(projection["runtime_placeholders"], True, projection["placeholder_syntaxes"])
    return fresh if fresh is not None and fresh[0] else None


def _projected_worker_units(batches, fingerprint, projection):
    """The units of the worker's frames (pairs of a list of units and whether their batch was
    projected as it was decoded) with their part's fingerprint and their neighbours' text, lazily:
    the projection (its checked keyword options, no tags to render) takes the units of the
    batches that were not."""
    projected = collections.deque()  # of the units read and not yet handed out, in order

    def units():
        for items, done in batches:
            projected.extend(itertools.repeat(done, len(items)))
            yield from items

    adjacent = _with_adjacent_context_items(units(), fingerprint)
    try:
        for item in adjacent:
            if projected.popleft():
                yield item
            else:
                yield from checked_item_run([item], projection)
    finally:
        _close_iterator(adjacent)
        _close_iterator(batches)


def _checked_projection(*, file_format, include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                        inline_placeholders, placeholder_syntaxes):
    """The keyword options of `project_items` for an Office format, checked."""
    if file_format == "docx":
        native = TagSyntax.DOCX
    elif file_format == "pptx":
        native = TagSyntax.PPTX
    else:
        raise OfficeUnsupportedPackageError("Unsupported Office format: %s" % (file_format,))
    options = dict(include_tags=include_tags, tag_syntax=tag_syntax, native_syntax=native,
                   unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
                   inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes)
    check_projection_keywords(options)
    return options


def _project_office_items(items, **projection):
    return project_items(items, **_checked_projection(**projection))


def _use_worker():
    return _worker_chosen(worker_available)


def _document_extensions(file_format, fingerprint, source_file):
    info = load_runtime_info()
    extensions = {
        "input_format": file_format,
        "office.worker_version": info.worker_version,
        "office.protocol_version": "%d.%d" % (info.protocol_major, info.protocol_minor),
    }
    if fingerprint:
        extensions["office.source_fingerprint"] = fingerprint
    if source_file:
        extensions["source_file"] = source_file
    if info.openxml_sdk_version:
        extensions["office.openxml_sdk_version"] = info.openxml_sdk_version
    return extensions


def _base_language(locale):
    if not locale:
        return None
    return base_language(locale)


def _check_extracting(file_format, source_locale, target_locale, options, flags, tag_syntax, unsupported_tags):
    check_str(file_format)
    check_str(source_locale)
    check_str_or_none(target_locale)
    check_instance_or_none(options, OfficeImportOptions, "%s or None" % qualified_name(OfficeImportOptions))
    for flag in flags:
        check_bool(flag)
    check_exact(tag_syntax, TagSyntax)
    check_exact(unsupported_tags, UnsupportedTagPolicy)


def _progress(items, file_format):
    from tqdm import tqdm

    return tqdm(items, desc="Parsing " + file_format.upper(), unit="units")


def _is_path(source):
    return isinstance(source, (str, os.PathLike))


class _Extraction:
    """The lazy sequence of `OfficeBackend.extract`: the source is materialised and the road
    chosen at the first advance; closing it ends the reading and removes a temporary copy."""

    def __init__(self, start):
        self._start = start
        self._generator = None

    def __iter__(self):
        return self

    def __next__(self):
        if self._generator is None:
            self._generator = self._start()
        return next(self._generator)

    def close(self):
        if self._generator is None:
            self._generator = iter(())
            return
        _close_iterator(self._generator)


class _ExtractionBridge(AsyncExtractionBridge):
    """The asynchronous extraction: its items are stepped on the loop's executor threads, but it
    is the loop's thread that holds them, so a worker request from there is told so at once."""

    def _start(self, max_batches):
        with _consumed_on(threading.get_ident()):
            super()._start(max_batches)


class OfficeBackend:
    __slots__ = ()

    def extract(self, source, file_format, source_locale, target_locale, options=None, *, include_tags=False,
                tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
        _check_extracting(file_format, source_locale, target_locale, options,
                          (include_tags, runtime_placeholders, inline_placeholders), tag_syntax, unsupported_tags)
        opts = options if options is not None else OfficeImportOptions()
        projection = dict(file_format=file_format, include_tags=include_tags, tag_syntax=tag_syntax,
                          unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
                          inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes)

        def run():
            with _materialize_source(source, "." + file_format, opts) as materialized:
                if _use_worker():
                    checked = _checked_projection(**projection)
                    # Tags rendered in place would reach the neighbours' texts: with tags to
                    # render, every unit goes through the projection, which renders copies.
                    fresh = None if include_tags else _worker_fresh(file_format, checked)
                    if fresh is None:
                        items = _with_adjacent_context_items(
                            extract_with_worker_iter(materialized.path, file_format, source_locale, target_locale,
                                                     opts), materialized.fingerprint)
                        projected = project_items(items, **checked)
                    else:
                        projected = _projected_worker_units(
                            extract_projected_with_worker_iter(materialized.path, file_format, source_locale,
                                                               target_locale, opts, fresh[1]),
                            materialized.fingerprint, checked)
                else:
                    projected = _iter_extract_units(materialized.path, file_format, materialized.fingerprint, opts,
                                                    projection, label=materialized.label)
                try:
                    with _worker_faults(materialized.label):
                        yield from projected
                finally:
                    _close_iterator(projected)

        return _Extraction(run)

    def stream(self, source, file_format, source_locale, target_locale, options=None, progress=False, *,
               include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
               runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
        _check_extracting(file_format, source_locale, target_locale, options,
                          (progress, include_tags, runtime_placeholders, inline_placeholders), tag_syntax,
                          unsupported_tags)
        opts = options if options is not None else OfficeImportOptions()
        source_file = os.fspath(source) if _is_path(source) else ""
        if isinstance(source_file, bytes):
            source_file = os.fsdecode(source_file)
        items = self.extract(source, file_format, source_locale, target_locale, opts, include_tags=include_tags,
                             tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
                             runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
                             placeholder_syntaxes=placeholder_syntaxes)
        if progress:
            items = _progress(items, file_format)
        document = StreamingStructure(
            source_locale=source_locale, target_locale=target_locale, items=items,
            source_language=_base_language(source_locale), target_language=_base_language(target_locale),
            extensions=_document_extensions(file_format, "", source_file))
        if not progress:
            from varnu.office.native import attach_native_office_items

            attach_native_office_items(document)
        return document

    def extract_async(self, source, file_format, source_locale, target_locale, options=None, *,
                      include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                      runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
        _check_extracting(file_format, source_locale, target_locale, options,
                          (include_tags, runtime_placeholders, inline_placeholders), tag_syntax, unsupported_tags)

        def factory():
            return self.extract(source, file_format, source_locale, target_locale, options,
                                include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
                                runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
                                placeholder_syntaxes=placeholder_syntaxes)

        return _ExtractionBridge(factory)

    def import_document(self, source, file_format, source_locale, target_locale, options=None, progress=True, *,
                        include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                        runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
        _check_extracting(file_format, source_locale, target_locale, options,
                          (progress, include_tags, runtime_placeholders, inline_placeholders), tag_syntax,
                          unsupported_tags)
        opts = options if options is not None else OfficeImportOptions()
        projection = dict(file_format=file_format, include_tags=include_tags, tag_syntax=tag_syntax,
                          unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
                          inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes)
        with _materialize_source(source, "." + file_format, opts) as materialized:
            worker = _use_worker()
            if worker:
                fingerprint, projected = _worker_items(materialized, file_format, source_locale, target_locale,
                                                       opts, _checked_projection(**projection))
            else:
                fingerprint = materialized.fingerprint
                projected = _iter_extract_units(materialized.path, file_format, fingerprint, opts, projection,
                                                whole_parts=not progress, label=materialized.label)
            data = {}
            bar = _progress(projected, file_format) if progress else projected
            try:
                if progress:
                    for item in bar:
                        unit_id, unit = _check_item(item)
                        data[unit_id] = unit
                elif worker:
                    # The client's decoding makes the worker's pairs (str, Data), and the
                    # projection keeps them so.
                    data.update(projected)
                else:
                    # The engine's pairs and the projection's are (str, Data) by construction.
                    for items in projected:
                        data.update(items)
            finally:
                _close_iterator(projected)
                if progress:
                    bar.close()
            # A temporary copy of bytes or a stream is gone when this returns: only the caller's
            # own file is recorded as the source.
            source_file = str(materialized.path) if materialized.cleanup is None else ""
            return BaseStructure(
                source_locale=source_locale, target_locale=target_locale, data=data,
                source_language=_base_language(source_locale), target_language=_base_language(target_locale),
                extensions=_document_extensions(file_format, fingerprint, source_file))


    def reinsert(self, document, output, file_format, source_document=None, target_locale=None, options=None, *,
                 resolve_placeholders=True, _cancellation=None):
        from varnu.office._reinsert import reinsert

        return reinsert(document, output, file_format, source_document, target_locale, options,
                        resolve_placeholders=resolve_placeholders, _cancellation=_cancellation,
                        _use_worker=_use_worker)


_BACKEND = OfficeBackend()


def _import(file_format):
    def run(source, source_locale="", target_locale=None, *, options=None, progress=True, include_tags=False,
            tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
            inline_placeholders=True, placeholder_syntaxes=None):
        return _BACKEND.import_document(source, file_format, source_locale, target_locale, options, progress,
                                        include_tags=include_tags, tag_syntax=tag_syntax,
                                        unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
                                        inline_placeholders=inline_placeholders,
                                        placeholder_syntaxes=placeholder_syntaxes)

    run.__name__ = run.__qualname__ = "import_" + file_format
    return run


def _stream(file_format):
    def run(source, source_locale="", target_locale=None, *, options=None, progress=False, include_tags=False,
            tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
            inline_placeholders=True, placeholder_syntaxes=None):
        return _BACKEND.stream(source, file_format, source_locale, target_locale, options, progress,
                               include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
                               runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
                               placeholder_syntaxes=placeholder_syntaxes)

    run.__name__ = run.__qualname__ = "stream_" + file_format
    return run


def _import_async(file_format):
    def run(source, source_locale="", target_locale=None, *, options=None, include_tags=False,
            tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
            inline_placeholders=True, placeholder_syntaxes=None):
        return _BACKEND.extract_async(source, file_format, source_locale, target_locale, options,
                                      include_tags=include_tags, tag_syntax=tag_syntax,
                                      unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
                                      inline_placeholders=inline_placeholders,
                                      placeholder_syntaxes=placeholder_syntaxes)

    run.__name__ = run.__qualname__ = "import_%s_async" % file_format
    return run


import_docx = _import("docx")
stream_docx = _stream("docx")
import_docx_async = _import_async("docx")
import_pptx = _import("pptx")
stream_pptx = _stream("pptx")
import_pptx_async = _import_async("pptx")


def _check_exporting(target_locale, options, resolve_placeholders):
    check_str_or_none(target_locale)
    check_instance_or_none(options, OfficeExportOptions, "%s or None" % qualified_name(OfficeExportOptions))
    check_bool(resolve_placeholders)


def export_docx(document, output, *, source_docx=None, target_locale=None, options=None, resolve_placeholders=True):
    """Writes the document's translations into a copy of its DOCX source package."""
    _check_exporting(target_locale, options, resolve_placeholders)
    return _BACKEND.reinsert(document, output, "docx", source_docx, target_locale, options,
                             resolve_placeholders=resolve_placeholders, _cancellation=None)


def export_pptx(document, output, *, source_pptx=None, target_locale=None, options=None, resolve_placeholders=True):
    """Writes the document's translations into a copy of its PPTX source package."""
    _check_exporting(target_locale, options, resolve_placeholders)
    return _BACKEND.reinsert(document, output, "pptx", source_pptx, target_locale, options,
                             resolve_placeholders=resolve_placeholders, _cancellation=None)


async def _export_async(document, output, file_format, source, target_locale, options, resolve_placeholders):
    def run(cancellation):
        return _BACKEND.reinsert(document, output, file_format, source, target_locale, options,
                                 resolve_placeholders=resolve_placeholders, _cancellation=cancellation)

    return await run_cancellable_export(run)


def export_docx_async(document, output, *, source_docx=None, target_locale=None, options=None,
                      resolve_placeholders=True):
    """The asynchronous `export_docx`: the export runs on a worker thread, cancellable."""
    _check_exporting(target_locale, options, resolve_placeholders)
    return _export_async(document, output, "docx", source_docx, target_locale, options, resolve_placeholders)


def export_pptx_async(document, output, *, source_pptx=None, target_locale=None, options=None,
                      resolve_placeholders=True):
    """The asynchronous `export_pptx`: the export runs on a worker thread, cancellable."""
    _check_exporting(target_locale, options, resolve_placeholders)
    return _export_async(document, output, "pptx", source_pptx, target_locale, options, resolve_placeholders)
