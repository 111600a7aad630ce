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

Every name here is resolved from its module on first access, and each module loads when first
needed: a read of one format loads that format's roads, not every format's.
"""

from varnu._api import import_module

# Where each name of the package is defined, by module within it; its submodules are reached
# by their own names.
_DEFINED_IN = {
    "_convert": (
        "convert_csv_to_xliff", "convert_tmx_to_csv", "convert_tmx_to_tmx", "convert_tmx_to_xliff",
        "convert_xlsx_to_xliff",
    ),
    "_collect": ("_CountingItems", "_collect_items", "_prime_items"),
    "_dispatch": ("_ROADS", "import_file", "import_file_async", "road", "stream_file"),
    "_headers": ("_resolved_target_locale", "_streaming_structure"),
    "_projection": ("_native_syntax_for_extensions", "_project_materialized"),
    "_units": (
        "_can_merge_xliff_targets", "_collapse_single_target", "_log", "_merge_xliff_identities",
        "_store_repeated", "_xliff_merge_identity", "target_unit_as_target",
    ),
    "_xml_root": ("_peek_xml_root", "_quoted", "_validate_xml_root"),
    "csv": ("import_csv", "import_csv_async", "import_csv_targets", "stream_csv"),
    "html": ("import_html", "import_html_async", "stream_html"),
    "idml": ("import_idml", "import_idml_async", "stream_idml"),
    "json_i18n": ("import_json_i18n", "import_json_i18n_async", "stream_json_i18n"),
    "office": ("import_docx", "import_docx_async", "import_pptx", "import_pptx_async", "stream_docx", "stream_pptx"),
    "po": ("import_po", "import_po_async", "import_po_targets", "stream_po"),
    "tmx": (
        "TmxBatch", "_iter_batches", "import_tmx", "import_tmx_async", "import_tmx_batches_async",
        "import_tmx_parallel", "process_tmx_async", "stream_tmx", "stream_tmx_parallel",
    ),
    "varnu": (
        "import_varnu", "import_varnu_async", "import_varnu_json", "import_varnu_json_async", "stream_varnu",
        "stream_varnu_json",
    ),
    "xliff": ("import_xliff", "import_xliff_async", "stream_xliff"),
    "xlsx": ("import_xlsx", "import_xlsx_async", "import_xlsx_targets", "stream_xlsx"),
}
_MODULE_OF = {name: module for module, names in _DEFINED_IN.items() for name in names}
_MODULE_OF.update(TagSyntax="varnu.types.content", UnsupportedTagPolicy="varnu.types.content")
_SUBMODULES = frozenset(_DEFINED_IN) | {"_documents", "_roads", "_tabular"}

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


_PUBLIC = frozenset(__all__)


def _named_here(namespace):
    """Name the entry points of the submodule whose globals are ``namespace`` by this package,
    where callers find them, not by the module of their format; each submodule calls it once
    it has made them."""
    for name in _DEFINED_IN.get(namespace["__name__"].rpartition(".")[2], ()):
        value = namespace[name]
        if name in _PUBLIC and callable(value) and hasattr(value, "__code__"):
            value.__module__ = __name__


def __getattr__(name):
    module = _MODULE_OF.get(name)
    if module is None:
        if name in _SUBMODULES:
            return import_module(__name__ + "." + name)
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(module if "." in module else __name__ + "." + module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_MODULE_OF))
