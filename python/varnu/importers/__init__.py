"""The import pipeline: one road from any input file to a document.

Every format has three entry points: ``import_<fmt>`` (a whole ``BaseStructure``),
``stream_<fmt>`` (a ``StreamingStructure`` whose units are read lazily, once) and
``import_<fmt>_async`` (an ``AsyncExtractionBridge`` of (unit id, Data) items, returned at once).
``import_file``, ``stream_file`` and ``import_file_async`` detect the format and dispatch.

Each format's roads live in a module named after it (``tmx``, ``xliff``, ``varnu`` for the native
formats, ``po``, ``csv``, ``xlsx``, ``html``, ``idml``, ``json_i18n``, ``office``); each is a thin
entry over the shared machinery beside them: item collection with merging (``_collect``,
``_units``), priming of streaming documents whose header fills while reading, the header
builders (``_headers``), the projection of units that a native reader returned unprojected
(``_projection``), the XML root check (``_xml_root``), the roads every format shares
(``_roads``, ``_tabular``, ``_documents``) and the dispatch with its table of unchecked roads
(``_dispatch``). A streaming document owns its item sequence: closing it, exhausting it or an
error escaping from it closes the reader behind it.

An entry point checks its arguments once; a public face that has checked them itself calls the
unchecked road below the entry point (`road`), never the entry point.
"""

from varnu.types.content import TagSyntax, UnsupportedTagPolicy  # noqa: F401
from varnu.importers._convert import (  # noqa: F401
    convert_csv_to_xliff,
    convert_tmx_to_csv,
    convert_tmx_to_tmx,
    convert_tmx_to_xliff,
    convert_xlsx_to_xliff,
)
from varnu.importers._collect import _CountingItems, _collect_items, _prime_items  # noqa: F401
from varnu.importers._dispatch import _ROADS, import_file, import_file_async, road, stream_file  # noqa: F401
from varnu.importers._headers import _resolved_target_locale, _streaming_structure  # noqa: F401
from varnu.importers._projection import _native_syntax_for_extensions, _project_materialized  # noqa: F401
from varnu.importers._units import (  # noqa: F401
    _can_merge_xliff_targets,
    _collapse_single_target,
    _log,
    _merge_xliff_identities,
    _store_repeated,
    _xliff_merge_identity,
    target_unit_as_target,
)
from varnu.importers._xml_root import _peek_xml_root, _quoted, _validate_xml_root  # noqa: F401
from varnu.importers.csv import import_csv, import_csv_async, import_csv_targets, stream_csv
from varnu.importers.html import import_html, import_html_async, stream_html
from varnu.importers.idml import import_idml, import_idml_async, stream_idml
from varnu.importers.json_i18n import import_json_i18n, import_json_i18n_async, stream_json_i18n
from varnu.importers.office import (
    import_docx,
    import_docx_async,
    import_pptx,
    import_pptx_async,
    stream_docx,
    stream_pptx,
)
from varnu.importers.po import import_po, import_po_async, import_po_targets, stream_po
from varnu.importers.tmx import (  # noqa: F401
    TmxBatch,
    _iter_batches,
    import_tmx,
    import_tmx_async,
    import_tmx_batches_async,
    import_tmx_parallel,
    process_tmx_async,
    stream_tmx,
    stream_tmx_parallel,
)
from varnu.importers.varnu import (
    import_varnu,
    import_varnu_async,
    import_varnu_json,
    import_varnu_json_async,
    stream_varnu,
    stream_varnu_json,
)
from varnu.importers.xliff import import_xliff, import_xliff_async, stream_xliff
from varnu.importers.xlsx import import_xlsx, import_xlsx_async, import_xlsx_targets, stream_xlsx

__all__ = [
    "TmxBatch",
    "import_file",
    "import_file_async",
    "stream_file",
    "import_tmx",
    "stream_tmx",
    "import_tmx_async",
    "import_tmx_parallel",
    "stream_tmx_parallel",
    "import_tmx_batches_async",
    "process_tmx_async",
    "import_xliff",
    "stream_xliff",
    "import_xliff_async",
    "import_varnu",
    "stream_varnu",
    "import_varnu_async",
    "import_varnu_json",
    "stream_varnu_json",
    "import_varnu_json_async",
    "import_po",
    "stream_po",
    "import_po_async",
    "import_po_targets",
    "import_csv",
    "stream_csv",
    "import_csv_async",
    "import_csv_targets",
    "import_xlsx",
    "stream_xlsx",
    "import_xlsx_async",
    "import_xlsx_targets",
    "import_html",
    "stream_html",
    "import_html_async",
    "import_json_i18n",
    "stream_json_i18n",
    "import_json_i18n_async",
    "import_idml",
    "stream_idml",
    "import_idml_async",
    "import_docx",
    "stream_docx",
    "import_docx_async",
    "import_pptx",
    "stream_pptx",
    "import_pptx_async",
]

# The entry points are named by this package, where callers find them, not by the module of
# their format.
for _name in __all__:
    if callable(globals()[_name]) and hasattr(globals()[_name], "__code__"):
        globals()[_name].__module__ = __name__
del _name
