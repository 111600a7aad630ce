"""The XLIFF 1.2 exporter: a document as one XLIFF file, streamed unit by unit.

Without a selected target locale the document is split per locale first (a whole document in
memory as the writer takes its units, a streaming one through a spool on disk), and each locale gets its own ``file``
elements. The bytes (layout, escapes, codes, states, the refusal of what XML cannot carry) are
the native XLIFF writer's; this module keeps the choice of documents, the order of steps, the
cancellation points and the atomic commit, and closes every unit sequence it opens.
"""

import functools
from typing import Union

from varnu import _forward, _native
from varnu._typecheck import check_bool, type_error, union
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.exporters._write import NativeWriter, as_path, atomic_bytes, close_items, no_abort, run_writer
from varnu.io._twin import async_twin
from varnu.io.atomic import (
    AsyncExportCancelled,
    _refuse_input_as_output,
    _refuse_source_as_output,
    raise_if_cancelled,
)

__all__ = [
    "export_xliff",
    "export_xliff_async",
    "export_xliff_from_json",
    "export_xliff_from_json_async",
    "export_xliff_targets",
    "export_xliff_targets_async",
]

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
NSMAP = {None: XLIFF_NS}

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
_ENTRY = "tuple[str, varnu.data.structure.BaseStructure]"
_ANY_ENTRY = "tuple[str, " + _STRUCTURE + "]"


def _iter_items(document):
    if not isinstance(document, (BaseStructure, StreamingStructure)):
        raise type_error(_STRUCTURE, document)
    if isinstance(document, BaseStructure):
        return document.data.items()
    return document.items


def _prepare(document, resolve_placeholders, writer_resolves=False):
    from varnu.export_projection import prepare_export_document

    return prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, writer_resolves=writer_resolves,
        writer_resolves_codes=writer_resolves,
    )


def _export_document(document, filepath, group_by_resource, resolve_placeholders, cancellation):
    """Project and write one document. With its target selected, its units go straight to one
    writer, which resolves the tags a reader packed and the placeholder codes of plain tags itself; a document split per target locale
    is spooled first, so its units are projected before."""
    if resolve_placeholders and document.target_locale is not None:
        projected = _prepare(document, True, writer_resolves=True)
        _export_xliff_single(projected, filepath, group_by_resource, cancellation, resolves_packed=True,
                             resolves_codes=True)
        return
    if type(document) is BaseStructure and document.target_locale is None:
        # A whole document is split in memory, each locale's units cloned as the writer takes
        # them; the clones keep the tags a reader packed, which the writer resolves itself.
        from varnu.data.targets import split_target_streams

        documents = split_target_streams(document)
        if documents:
            prepared = {
                locale: _prepare(single, resolve_placeholders, writer_resolves=resolve_placeholders)
                for locale, single in documents.items()
            }
            _export_xliff_targets(prepared, filepath, group_by_resource, cancellation,
                                  resolves_packed=resolve_placeholders, resolves_codes=resolve_placeholders)
            return
    _export_xliff(_prepare(document, resolve_placeholders), filepath, group_by_resource, cancellation)


# The key of the one entry of a single file, which holds the document and its opened units.
_OPENED = object()


def _write_files(writer, stream, entries, group_by_resource, cancellation):
    """The file elements of each (locale, document) pair of ``entries``, in order, then the end
    of the document; the outer loop owns the abort, which drops the whole output."""
    write = writer.write
    write_all = writer.write_all
    end_files = writer.end_files

    def write_document(entry):
        locale, document = entry
        if locale is _OPENED:
            # The one document of a single file, its units already opened by the caller.
            document, items = document
        elif not isinstance(locale, str) or not isinstance(document, (BaseStructure, StreamingStructure)):
            raise type_error(_ANY_ENTRY, entry)
        else:
            items = iter(_iter_items(document))
        try:
            begin = functools.partial(
                writer.begin_files, document.source_locale, document.target_locale, group_by_resource
            )
            run_writer(NativeWriter(write=write, write_all=write_all, finish=end_files, abort=no_abort), items,
                       cancellation, begin=begin)
        finally:
            close_items(items)

    run_writer(NativeWriter(write=write_document, finish=writer.finish, abort=writer.abort), entries, cancellation)
    raise_if_cancelled(cancellation)
    # Everything the writer wrote went through the descriptor; the final line feed goes
    # through the stream, which the commit flushes.
    stream.write(b"\n")


def _export_xliff_single(document, filepath, group_by_resource, cancellation, output=atomic_bytes,
                         resolves_packed=False, resolves_codes=False):
    """One XLIFF file from one document."""
    items = iter(_iter_items(document))
    try:
        _export_xliff_files(((_OPENED, (document, items)),), filepath, group_by_resource, cancellation,
                            output, resolves_packed, resolves_codes)
    finally:
        close_items(items)


def _export_xliff_targets(documents, filepath, group_by_resource, cancellation, output=atomic_bytes,
                          resolves_packed=False, resolves_codes=False):
    """One XLIFF file holding the file elements of every mapped document, in mapping order."""
    _export_xliff_files(documents.items(), filepath, group_by_resource, cancellation, output, resolves_packed,
                        resolves_codes)


def _export_xliff_files(entries, filepath, group_by_resource, cancellation, output=atomic_bytes,
                        resolves_packed=False, resolves_codes=False):
    path = as_path(filepath)
    try:
        raise_if_cancelled(cancellation)
        with output(path, cancellation) as stream:
            writer = _native.XliffWriter(stream.fileno(), str(path), resolves_packed, resolves_codes)
            _write_files(writer, stream, entries, group_by_resource, cancellation)
    except AsyncExportCancelled:
        pass
    return None


def _export_xliff(document, filepath, group_by_resource, cancellation, output=atomic_bytes):
    """One file element per target locale when none is selected, else one document; ``output``
    opens the byte stream written (`varnu.exporters._write`)."""
    from varnu.data.targets import StreamingTargetSplit, split_targets

    if document.target_locale is None:
        if isinstance(document, BaseStructure):
            documents = split_targets(document)
            if documents:
                _export_xliff_targets(documents, filepath, group_by_resource, cancellation, output)
                return None
        elif isinstance(document, StreamingStructure):
            try:
                split = StreamingTargetSplit(document, _cancellation=cancellation)
                with split as documents:
                    if documents:
                        _export_xliff_targets(documents, filepath, group_by_resource, cancellation, output)
                    else:
                        _export_xliff_single(
                            split._source_stream(), filepath, group_by_resource, cancellation, output
                        )
            except AsyncExportCancelled:
                pass
            return None
    _export_xliff_single(document, filepath, group_by_resource, cancellation, output)
    return None


def _prepared_targets(documents, resolve_placeholders):
    prepared = {}
    for entry in documents.items():
        locale, document = entry
        if not isinstance(locale, str) or not isinstance(document, BaseStructure):
            raise type_error(_ENTRY, entry)
        prepared[locale] = _prepare(document, resolve_placeholders)
    return prepared


def export_xliff_from_json(source_json, target_xliff, *, resolve_placeholders=True):
    """Write the native JSON document at ``source_json`` as an XLIFF 1.2 file."""
    from varnu.io.legacy_json_stream import stream_varnu_json

    check_bool(resolve_placeholders)
    _refuse_input_as_output(source_json, target_xliff)
    export_xliff(stream_varnu_json(source_json), target_xliff, group_by_resource=False,
                 resolve_placeholders=resolve_placeholders)
    return None


def _single_body(document, filepath, group_by_resource, resolve_placeholders, cancellation):
    _refuse_source_as_output(document, filepath)
    _export_document(document, filepath, group_by_resource, resolve_placeholders, cancellation)


def _targets_body(documents, filepath, group_by_resource, resolve_placeholders, cancellation):
    prepared = _prepared_targets(documents, resolve_placeholders)
    _export_xliff_targets(prepared, filepath, group_by_resource, cancellation)


export_xliff, export_xliff_async = _forward.entry_points("xliff", _single_body)
export_xliff_targets, export_xliff_targets_async = _forward.entry_points("xliff_targets", _targets_body)


@async_twin
def export_xliff_from_json_async(source_json, target_xliff, *, resolve_placeholders=True):
    """The coroutine twin of `export_xliff_from_json`: reading, splitting and writing all run on
    the worker thread."""
    check_bool(resolve_placeholders)
    return functools.partial(_from_json_body, source_json, target_xliff, resolve_placeholders)


def _from_json_body(source_json, target_xliff, resolve_placeholders, cancellation):
    from varnu.io.legacy_json_stream import stream_varnu_json

    _refuse_input_as_output(source_json, target_xliff)
    document = _prepare(stream_varnu_json(source_json), resolve_placeholders)
    _export_xliff(document, target_xliff, False, cancellation)
