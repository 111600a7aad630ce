"""The one-call file-to-file conversions under one short path."""

from varnu.quick_parse import (
    csv_to_xliff,
    tmx_from_json,
    tmx_to_csv,
    tmx_to_json,
    tmx_to_tmx,
    tmx_to_xliff,
    xliff_from_json,
    xlsx_to_xliff,
)

__all__ = [
    "csv_to_xliff", "tmx_from_json", "tmx_to_csv", "tmx_to_json", "tmx_to_tmx", "tmx_to_xliff",
    "xliff_from_json", "xlsx_to_xliff",
]
