"""The road machinery every format shares: the readers loaded on first use, the body of an entry
point (its checks, in the order a caller sees them), the whole and primed roads over a reader,
the whole document the native library reads in one call, and the native direct export attached
to a streaming document."""

from __future__ import annotations

from varnu._projection_options import NAMES as _PROJECTION_NAMES, checked as _checked_projection
from varnu._typecheck import check_bool, check_dict, check_str
from varnu.importers._collect import _close_iterator, _collect_items, _collector_paused, _prime_items
from varnu.importers._headers import _resolved_target_locale, _streaming_structure
from varnu.importers._projection import _project_materialized, _project_noted, _xliff_native_syntax
from varnu.importers._units import _collapse_units, _fold_as_read, _kept_apart, _store_repeated
from varnu.parsers.projection import unsettled_watch
from varnu.types.content import TagSyntax


# Format -> (module, class) of readers that the pipeline loads on first use.
_READERS = {
    "xliff": ("varnu.parsers.xliff.extraction", "XliffExtractor"),
    "csv": ("varnu.parsers.csv.extraction", "CsvExtractor"),
    "xlsx": ("varnu.parsers.xlsx.extraction", "XlsxExtractor"),
    "html": ("varnu.parsers.html.extraction", "HtmlExtractor"),
    "idml": ("varnu.parsers.idml.extraction", "IdmlExtractor"),
    "json_i18n": ("varnu.parsers.json_i18n.extraction", "JsonI18nExtractor"),
}


def _reader_class(name):
    import importlib

    module_name, class_name = _READERS[name]
    return getattr(importlib.import_module(module_name), class_name)


_PATH_CHECKS = (("filepath", check_str),)


def _entry(road, arguments, checks):
    """The body of every entry point below: its own arguments checked in the order of ``checks``
    (names it does not take passed over), then ``progress`` where it takes one, then the
    projection options; ``road`` runs with the projection keywords and the other arguments.

    The order is what a caller sees when several arguments are wrong, so it lives here once."""
    arguments = dict(arguments)
    for name, check in checks:
        if name in arguments:
            check(arguments[name])
    if "progress" in arguments:
        check_bool(arguments["progress"])
    projection = _checked_projection(*[arguments.pop(name) for name in _PROJECTION_NAMES])
    return road(projection, **arguments)


def _whole_road(extractor, build, desc, progress, options, *, merge_xliff=True):
    data = _collect_items(extractor._projected(options), desc, progress, merge_xliff=merge_xliff)
    return build(extractor, data)


def _primed_road(extractor, build, options, filepath, *other_paths):
    items = _prime_items(extractor._projected(options))
    try:
        header = build(extractor, {})
    except BaseException:
        _close_iterator(items)
        raise
    return _streaming_structure(header, SourceItems(items, filepath, *other_paths))


def _materialized(filepath, kind, projection, **reading):
    """The whole document the native library reads in one call, projected; None where it
    cannot read this input and the reader's own road must."""
    # The units the library built are left to the collector until the projection below hands
    # them to the document, which settles them: a collection in between would scan them all.
    with _collector_paused():
        return _materialized_paused(filepath, kind, projection, **reading)


def _materialized_paused(filepath, kind, projection, **reading):
    from varnu.parsers.interchange import try_native_materialize

    watch = unsettled_watch(**projection)
    repeats = []
    # The ids of the units whose one target locale is folded into them once they are projected.
    later = []
    if kind == "xliff":
        # The keys of the units the library left to fold: it folds the others as it builds them.
        pending = reading["fold"] = []
        reading["prepare"] = lambda document: later.extend(_fold_single_target(document, pending, repeats))
    document = try_native_materialize(filepath, kind, **reading, repeats=repeats, **(watch or {}))
    if document is None:
        return None
    if repeats and not _store_repeats(document, repeats, watch):
        return None
    if kind == "tmx":
        # The target locale the reader road's header gives: a memory of several target locales
        # names none of them as its one target, which would single out that locale's targets.
        document.target_locale = _resolved_target_locale(document.target_locale, document.target_locales, "")
    syntax = TagSyntax.TMX_14 if kind == "tmx" else _xliff_native_syntax(document.extensions)
    if watch is None:
        document = _project_materialized(document, native_syntax=syntax, **projection)
    else:
        document = _project_noted(document, watch["unsettled"], syntax, projection)
    if later:
        _collapse_units(map(document.data.__getitem__, later), document.target_locale)
    return document


def _fold_single_target(document, pending, repeats):
    """Fold the one target locale of an XLIFF document into its units as read, as the reader
    road folds it into the projected units, where the two give one unit: the units that carry
    no inline code and no id read twice. The library folded most as it built them; the keys of
    the rest are ``pending``. The ids of the units left are returned, to be folded once
    projected (a projected code-free target beside a coded source is held apart from it)."""
    locale = document.target_locale
    if len(document.target_locales) != 1 or locale is None or not pending:
        return []
    return _fold_as_read(document.data, pending, locale, {unit_id for unit_id, _ in repeats})


def _store_repeats(document, repeats, watch):
    """Fold the units the native library read under an id it had already stored, in reading
    order, by the rule the item collection applies to a repeated id. A folded unit is no longer
    the one the library judged for the projection: its id joins the noted ones. False when the
    document cannot be the reader road's."""
    data = check_dict(document.data)
    if any(_kept_apart(data[unit_id], unit) for unit_id, unit in repeats):
        # A unit kept apart goes under a key of its own, at the place where it was read, which
        # the library's document cannot tell: the reader road reads this file.
        return False
    for unit_id, unit in repeats:
        _store_repeated(data, unit_id, unit)
    if watch is not None:
        watch["unsettled"].extend(unit_id for unit_id, _ in repeats)
    return True


def _natively_exported(filepath, open_document, release, **export):
    """The streaming document ``open_document`` makes, with the native direct export attached;
    ``release`` frees the reader when either step fails."""
    from varnu.parsers.interchange import attach_native_items

    try:
        document = open_document()
        attach_native_items(document, source_path=filepath, close_source=release, **export)
    except BaseException:
        release()
        raise
    return document


class _OwnedItems:
    """Items that own a reader: closing them closes the items, then releases the reader, also
    when no item was read yet (a generator that never started runs no cleanup of its own)."""

    def __init__(self, items, release):
        self._items = items
        self._release = release

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._items)

    def close(self):
        try:
            _close_iterator(self._items)
        finally:
            self._release()


class SourceItems:
    """A streaming document's items with the file they are read from (``source_path``) and
    every file read beside it (``source_paths``, the first included), so that a writer refuses
    to replace any of them with its output. Iterating hands out the items' own iterator:
    reading the units costs nothing more."""

    __slots__ = ("_items", "source_path", "source_paths")

    def __init__(self, items, source_path, *other_paths):
        self._items = items
        self.source_path = source_path
        self.source_paths = (source_path, *other_paths)

    def __iter__(self):
        return iter(self._items)

    def __next__(self):
        return next(self._items)

    @property
    def consumed(self):
        from varnu.export_projection import _consumed

        return _consumed(self._items)

    def close(self):
        _close_iterator(self._items)


# The public entry point of each road of a format, as a refused keyword names it.
_ROAD_ENTRY_NAMES = {"whole": "import_%s", "stream": "stream_%s", "async": "import_%s_async",
                     "targets": "import_%s_targets"}


def _unexpected_keyword(kind, road, keyword):
    """The interpreter's own refusal of an unknown keyword, naming the entry point the caller
    called rather than the helper below it that took the keywords."""
    entry = _ROAD_ENTRY_NAMES[road] % kind
    return TypeError("%s() got an unexpected keyword argument %r" % (entry, keyword))


def _named(name, entry):
    entry.__name__ = entry.__qualname__ = name
    return entry
