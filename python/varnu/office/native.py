"""Streamed Office documents that the native interchange library can write to XLIFF file to file.

The wrapper yields the stream's units unchanged; while nothing was read and the header is as it was
when the stream was made, an XLIFF export may be handed to the library whole. Whenever it declines,
the caller's ordinary writer reads the same, still unstarted, items.
"""

from __future__ import annotations

from varnu._typecheck import check_instance, check_str, qualified_name
from varnu.parsers.interchange import (
    NativeDocumentSnapshot,
    _check_path,
    _check_streaming,
    _NativeItems,
    _write_document,
)

__all__ = ["NativeOfficeItems", "attach_native_office_items"]


class NativeOfficeItems(_NativeItems):
    """The single-pass (unit id, unit) items of a streamed Office document."""

    __slots__ = ("_varnu_native_office",)

    def __init__(self, items, snapshot):
        check_instance(snapshot, NativeDocumentSnapshot, qualified_name(NativeDocumentSnapshot))
        self._varnu_native_office = True
        super().__init__(items, snapshot)

    def export(self, document, target_path, output_format):
        """Write the document as XLIFF through the library; ``None`` asks the caller to write it."""
        _check_streaming(document)
        _check_path(target_path)
        check_str(output_format)
        if output_format != "xliff" or not self._unread(document):
            return None
        return self._export_whole(lambda: _export_native_office_stream(document, target_path))


def attach_native_office_items(document):
    """Let the native bridge offer the streamed document's XLIFF export to the library."""
    _check_streaming(document)
    items = iter(document.items)
    snapshot = NativeDocumentSnapshot.from_document(document)
    document.items = NativeOfficeItems(items, snapshot)
    return None


def _export_native_office_stream(document, target_path):
    """The library's unit count for the XLIFF it wrote at ``target_path``, or ``None`` (nothing written)."""
    from varnu._native import export_stream_interchange

    _check_streaming(document)
    return _write_document(
        export_stream_interchange, "export_stream_interchange", document, _check_path(target_path), "xliff"
    )
