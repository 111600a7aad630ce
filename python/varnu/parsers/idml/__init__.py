"""The IDML reader."""

from varnu.parsers.idml.extraction import IdmlExtractor

__all__ = ["IdmlExtractor"]
