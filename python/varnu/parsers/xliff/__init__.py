"""The XLIFF reader (versions 1.2, 2.0 and 2.1)."""

from varnu.parsers.xliff.extraction import XliffExtractor

__all__ = ["XliffExtractor"]
