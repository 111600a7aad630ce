"""The native line-format exporter.

The bytes come from ``varnu._native.VarnuWriter``, which opens the file at a path it is
given; this module feeds it one unit at a time, checks a cancellation event between steps and
commits the file through the path form of the shared atomic output.
"""

from pathlib import Path
from typing import Union

from varnu import _forward
from varnu._typecheck import type_error, union
from varnu.data._header import header_values
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.exporters._write import NativeWriter, checked_pair, close_items, items_of, run_writer
from varnu.io.atomic import AsyncExportCancelled, _refuse_source_as_output, atomic_native_path

__all__ = ["export_varnu", "export_varnu_async"]

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)


def _check_structure(document):
    if not isinstance(document, (BaseStructure, StreamingStructure)):
        raise type_error(_STRUCTURE, document)


def _export_varnu(document, filepath, cancellation):
    """Write ``document`` to ``filepath`` in the native line format and commit it; returns
    normally also when it stopped for a cancellation (the caller holds the event)."""
    _check_structure(document)
    target = Path(filepath)
    iterator = items_of(document)
    try:
        with atomic_native_path(target, cancellation) as temporary:
            from varnu._native import VarnuWriter

            writer = VarnuWriter(str(temporary), *header_values(document))
            write = writer.write

            def write_pair(item):
                checked_pair(item)
                write(item[0], item[1])

            run_writer(NativeWriter(write=write_pair, finish=writer.close, abort=writer.abort), iterator, cancellation)
    except AsyncExportCancelled:
        # The output was dropped; the caller holds the event.
        pass
    finally:
        close_items(iterator)
    return None




def _project_and_export(document, filepath, resolve_placeholders, cancellation):
    from varnu.export_projection import prepare_export_document

    _refuse_source_as_output(document, filepath)
    projected = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    _export_varnu(projected, filepath, cancellation)


export_varnu, export_varnu_async = _forward.entry_points("varnu", _project_and_export)
