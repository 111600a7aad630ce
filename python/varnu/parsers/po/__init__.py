"""The gettext PO and POT reader."""

from varnu.parsers.po.extraction import PoExtractor

__all__ = ["PoExtractor"]
