"""The IDML roads."""

from __future__ import annotations

from varnu.importers import _named_here
from varnu.importers._documents import _page_entry
from varnu.importers._roads import _named


import_idml = _named("import_idml", _page_entry("idml", "whole"))

stream_idml = _named("stream_idml", _page_entry("idml", "stream"))

import_idml_async = _named("import_idml_async", _page_entry("idml", "async"))


_named_here(globals())
