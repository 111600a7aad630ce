"""The bodies behind the native interchange library's document writers.

The library fills the temporary file of the bridge's atomic output with the very bodies the
ordinary writers run, over the same encoders, so both roads give the same bytes. Which jobs it
takes is decided here, once: the bridge asks `writes` before it opens any output, and the library
asks it again for a caller that reached it directly.
"""

from varnu._closing import close_items
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.export_projection import prepare_export_document
from varnu.exporters._write import filled_output
from varnu.exporters.po import _export_single
from varnu.exporters.tmx import _export_tmx
from varnu.exporters.xliff import _export_xliff, _export_xliff_single

__all__ = ["write_interchange", "write_po", "writes"]

# The library function, the document kind it writes, and the values of its third argument (the
# output format, or for PO the mode) it writes.
_JOBS = {
    "export_base_interchange": (BaseStructure, ("tmx", "xliff")),
    "export_base_po_interchange": (BaseStructure, ("tmx", "xliff")),
    # The PO writer has one layout, the one every mode of the PO reader reads back.
    "export_base_po": (BaseStructure, ("auto",)),
    "export_stream_interchange": (StreamingStructure, ("xliff",)),
}


def writes(function, document, argument):
    """Whether the library's ``function`` writes ``document`` with ``argument``."""
    kind, arguments = _JOBS[function]
    if type(document) is not kind or argument not in arguments:
        return False
    if function == "export_base_po":
        # Several target locales and none selected make a directory of PO files, not the one
        # file the library is given.
        return document.target_locale is not None or not document.target_locales
    return True


class _Counted:
    """A document's items, counting the units handed on."""

    __slots__ = ("_items", "count")

    def __init__(self, items):
        self._items = iter(items)
        self.count = 0

    def __iter__(self):
        return self

    def __next__(self):
        item = next(self._items)
        self.count += 1
        return item

    def close(self):
        close_items(self._items)


def _projected(document, **preparing):
    """The document as the ordinary writer sees it with placeholders resolved (``preparing``:
    the writer's own projection options), and a callable giving the number of units written
    once it was."""
    projected = prepare_export_document(document, resolve_placeholders=True, **preparing)
    if type(document) is BaseStructure:
        total = len(document.data)
        return projected, lambda: total
    counted = _Counted(projected.items)
    projected.items = counted
    return projected, lambda: counted.count


def write_interchange(document, temporary, output_format):
    """Write ``document`` as TMX or XLIFF into the file ``temporary``; the unit count."""
    if output_format == "tmx":
        # As `export_tmx`: the writer resolves the placeholder tags a reader packed itself.
        projected, count = _projected(document, writer_resolves=True)
        path, output = filled_output(temporary)
        _export_tmx(projected, path, None, output, resolves_packed=True)
    elif document.target_locale is not None:
        # As `export_xliff` of a document whose target is selected: one writer, which resolves.
        projected, count = _projected(document, writer_resolves=True)
        path, output = filled_output(temporary)
        _export_xliff_single(projected, path, False, None, output, resolves_packed=True)
    else:
        projected, count = _projected(document)
        path, output = filled_output(temporary)
        _export_xliff(projected, path, False, None, output)
    return count()


def write_po(document, temporary, mode):
    """Write ``document`` as one PO file into the file ``temporary``; the unit count."""
    # As `export_po`: the entries take the texts, which no placeholder treatment changes.
    projected, count = _projected(document, texts_only=True)
    path, output = filled_output(temporary)
    _export_single(projected, path, None, output)
    return count()
