"""Reading a CSV table into units.

The file is cut into records natively (``varnu._interchange_native.CsvRecordReader``:
comma-separated, quoted fields, line breaks kept inside quotes, a field-size limit); what each
column means and how a record becomes a unit is the shared tabular layout (``varnu.tabular``).
"""

from varnu import _interchange_native
from varnu.parsers._tabular import ExtractItem, TabularExtractor, TargetExtractRow, _prepend  # noqa: F401

__all__ = ["CsvExtractor", "ExtractItem", "TargetExtractRow"]

# Records handed over per call into the native splitter.
_BATCH = 128


class CsvExtractor(TabularExtractor):
    """Yields the data records of a CSV file as (unit key, Data) pairs, in file order."""

    _FORMAT_LABEL = "csv"

    def _row_batches(self):
        reader = _interchange_native.CsvRecordReader(self.filepath)
        try:
            while True:
                batch = reader.read(_BATCH)
                if not batch:
                    return
                yield batch, None
        finally:
            reader.close()


