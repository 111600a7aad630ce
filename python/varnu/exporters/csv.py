"""The CSV exporter: a bilingual table, one record per unit, in document order.

The bytes are those of the host's default CSV dialect (comma, minimal double-quote quoting,
CRLF after every record, a bare LF kept inside a field, and ``""`` for a record of one empty
field), written by the native CSV writer straight from the units; this module keeps the order of
steps, the cancellation points and the atomic commit.
"""

from pathlib import Path
from typing import Union

from varnu import _forward, _native
from varnu._typecheck import union
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.exporters._write import close_items, run_writer
from varnu.io.atomic import _refuse_source_as_output, atomic_output_path
from varnu.tabular import export_columns, iter_items

__all__ = ["export_csv", "export_csv_async"]

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)


def _export_csv(document, filepath, *, resolve_placeholders, cancellation, **table):
    """The body of both entry points: project, name the columns, stream the records, commit."""
    from varnu.export_projection import prepare_export_document

    _refuse_source_as_output(document, filepath)
    # The records hold the units' texts, statuses and notes, which neither placeholder
    # treatment changes: the units pass through without being projected.
    projected = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, texts_only=True
    )
    path = Path(filepath)
    options, columns = export_columns(document, projected, table)
    items = iter(iter_items(projected))
    try:
        with atomic_output_path(
            path, "w", cancellation=cancellation, encoding="utf-8", newline=""
        ) as stream:
            # The native writer fills the file through its descriptor; the stream itself is
            # never written, so the commit's flush and sync see exactly those bytes.
            writer = _native.CsvWriter(stream.fileno(), columns)
            begin = writer.write_header if options.write_header else None
            run_writer(writer, items, cancellation, begin=begin)
    finally:
        close_items(items)
    return None


export_csv, export_csv_async = _forward.entry_points("csv", _export_csv)
