"""One-call file-to-file conversions, each blocking until its target is committed.

Each function checks its arguments, loads the module that does the work on its first call and
hands over: the import pipeline's conversions (TMX to TMX, XLIFF or CSV, with counters; tables
to XLIFF), the exporters' conversions of a native JSON document, or the JSON-lines export.
``async_`` holds the coroutine twins.
"""

from varnu import _forward
from varnu.quick_parse import _table, async_  # noqa: F401  (async_ is offered here)
from varnu.quick_parse._table import CONVERSIONS, DEFAULTS, NAMES, PATHS, TO_JSON

__all__ = ["async_", *NAMES]


def _json_lines_blocking(source, output, **options):
    from varnu.io._twin import run_to_completion

    # A private event loop for the call; refused on a thread whose loop is running.
    return run_to_completion(_table.json_lines(source, output, **options))


tmx_to_json = _forward.blocking(__name__, "tmx_to_json", TO_JSON, _json_lines_blocking, result=_forward.VALUE,
                                defaults=DEFAULTS)

for _name, _parameters, _function, _counters in CONVERSIONS:
    globals()[_name] = _forward.blocking(
        __name__, _name, _parameters, _forward.target("varnu.importers", _function), checks=PATHS,
        result=_forward.VALUE if _counters else _forward.NONE,
    )

xliff_from_json = _forward.blocking(__name__, "xliff_from_json", "source_json, target_xliff",
                                    _forward.target("varnu.exporters", "export_xliff_from_json"))
tmx_from_json = _forward.blocking(__name__, "tmx_from_json", "source_json, target_tmx",
                                  _forward.target("varnu.exporters", "export_tmx_from_json"))

del _name, _parameters, _function, _counters
