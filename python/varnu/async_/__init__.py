"""The asynchronous twins of the public modules, by the same short names."""

from varnu.async_ import database
from varnu.export import async_ as export
from varnu.parse import async_ as parse
from varnu.parse.write import async_ as write
from varnu.quick_parse import async_ as convert
from varnu.stream import async_ as stream

__all__ = ["database", "export", "parse", "write", "convert", "stream"]
