"""The coroutine twins of the quick conversions, by the same names, parameters and checks.

The JSON-lines export and the XLIFF export of a native JSON document are awaited directly (they
are cancellable); the other conversions run on a worker thread of the event loop, which a
cancelled await leaves to finish and commit.
"""

import asyncio  # noqa: F401  (the event loop facilities the twins use)

from varnu import _forward
from varnu.quick_parse import _table
from varnu.quick_parse._table import CONVERSIONS, DEFAULTS, NAMES, PATHS, TO_JSON

__all__ = list(NAMES)

tmx_to_json = _forward.coroutine(__name__, "tmx_to_json", TO_JSON, _table.json_lines, result=_forward.VALUE,
                                 defaults=DEFAULTS)

for _name, _parameters, _function, _counters in CONVERSIONS:
    globals()[_name] = _forward.coroutine(
        __name__, _name, _parameters, _forward.on_thread(_forward.target("varnu.importers", _function)),
        checks=PATHS, result=_forward.VALUE if _counters else _forward.NONE,
    )

xliff_from_json = _forward.coroutine(__name__, "xliff_from_json", "source_json, target_xliff",
                                     _forward.target("varnu.exporters", "export_xliff_from_json_async"))
tmx_from_json = _forward.coroutine(__name__, "tmx_from_json", "source_json, target_tmx",
                                   _forward.on_thread(_forward.target("varnu.exporters", "export_tmx_from_json")))

del _name, _parameters, _function, _counters
