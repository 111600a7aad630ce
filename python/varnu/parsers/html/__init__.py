"""The HTML reader."""

from varnu.parsers.html.extraction import HtmlExtractor

__all__ = ["HtmlExtractor"]
