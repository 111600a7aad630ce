"""The HTML roads."""

from __future__ import annotations

from varnu.importers import _named_here
from varnu.importers._documents import _page_entry
from varnu.importers._roads import _named


import_html = _named("import_html", _page_entry("html", "whole"))

stream_html = _named("stream_html", _page_entry("html", "stream"))

import_html_async = _named("import_html_async", _page_entry("html", "async"))


_named_here(globals())
