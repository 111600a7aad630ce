"""The JSON i18n reader: one source file with per-locale target files, or one multilingual file.

Files are never loaded whole. The target texts are loaded first into a temporary key index (an
SQLite file in a directory of its own), then the source leaves are streamed and each one is
given its translations by unit key. Unit keys are the member names joined by ".", numbered
"#2", "#3", ... when a key repeats, so the n-th occurrence of a key in a target matches the
n-th occurrence in the source.
"""

import tempfile
from collections.abc import Mapping
from itertools import chain
from pathlib import PurePath

from varnu import _interchange_native
from varnu._locales import resolve_locale
from varnu._typecheck import (
    check_dict,
    check_str,
    check_str_or_none,
    check_tuple,
    type_error,
)
from varnu.parsers.base import BaseExtractor, ExtractItem, checked_field
from varnu.parsers.json_i18n.streaming import LocaleRoot, inspect_locale_roots
from varnu.parsers.projection import fresh_unit_placeholders, project_checked
from varnu.tabular import normalize_language_header, parse_base_lang
from varnu.types.content import TagSyntax

__all__ = ["JsonI18nExtractor", "ExtractItem"]

# Leaves per native read of the source.
_UNIT_BATCH = 64
# Units read as they are, their placeholders left to the reader projection.
_RAW = object()
_LOCALE_ROOTS_EXPECTED = "tuple[varnu.parsers.json_i18n.streaming.LocaleRoot, ...]"
_FILENAME_SYMBOLS = frozenset("_-")


def _selection(roots):
    return [(root.member_name, root.occurrence, root.locale, None) for root in roots]


def _check_roots(roots):
    if not isinstance(roots, tuple) or not all(type(root) is LocaleRoot for root in roots):
        raise type_error(_LOCALE_ROOTS_EXPECTED, roots)
    return roots


class _JsonI18nIndex:
    """Unit keys and target texts of one extraction, in a temporary SQLite database.

    Used as a scoped context: leaving it closes the database and removes its directory, also
    when the block or the closing failed.
    """

    __slots__ = ("_connection", "__weakref__")

    def __init__(self):
        # The core makes the database's directory in the temporary folder and removes it on
        # close, or when the connection is dropped; the connection may be used from any thread,
        # one caller at a time.
        self._connection = _interchange_native.JsonI18nIndex(tempfile.gettempdir())

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        if exc_type is None:
            self.close()
            return None
        try:
            self.close()
        except Exception:
            pass  # the block's own error is the one that passes on
        return None

    def close(self):
        self._connection.close()

    def add_target_file(self, locale, filepath):
        """Loads every string leaf of one target file under ``locale``."""
        check_str(locale)
        check_str(filepath)
        self._connection.add_target_file(locale, filepath)

    def add_multilingual_targets(self, filepath, roots):
        """Loads the leaves of every given locale member of a multilingual file, in one pass."""
        check_str(filepath)
        _check_roots(roots)
        self._connection.add_multilingual_targets(
            filepath, _selection(roots), [root.locale for root in roots]
        )

    def iter_source_file(self, filepath):
        """(unit key, path, text) of every string leaf of the source file, read lazily."""
        check_str(filepath)
        return self._leaves(filepath, None)

    def iter_multilingual_source(self, filepath, root):
        """(unit key, path, text) of every string leaf inside one locale member."""
        check_str(filepath)
        if type(root) is not LocaleRoot:
            raise type_error("varnu.parsers.json_i18n.streaming.LocaleRoot", root)
        return self._leaves(filepath, _selection((root,)))

    def _leaves(self, filepath, selection):
        for batch in self._batches(filepath, selection, "read_batch"):
            yield from batch

    def _source_units(self, filepath, selection, target_files, target_locale, syntaxes=_RAW):
        """Batches of (unit key, unit) of the source leaves, with their translations; unless
        ``syntaxes`` is left out, with their placeholders projected under those dialect values
        (None: the library's), as the reader projection projects a unit without inline tags with
        runtime placeholders on. That only for units without per-locale targets."""
        if syntaxes is _RAW:
            return self._batches(filepath, selection, "read_units", target_files, target_locale)
        return self._batches(filepath, selection, "read_units", target_files, target_locale, True, syntaxes)

    def _batches(self, filepath, selection, reader, *arguments):
        source = self._connection.source(filepath, selection)
        read = getattr(source, reader)
        try:
            while True:
                batch = read(_UNIT_BATCH, *arguments)
                if not batch:
                    return
                yield batch
        finally:
            source.close()

    def targets_for(self, flat_key):
        """Locale to target text of every translation stored under the unit key."""
        check_str(flat_key)
        return self._connection.targets_for(flat_key)

    def _unique_key(self, scope, flat_key):
        check_str(scope)
        check_str(flat_key)
        return self._connection.unique_key(scope, flat_key)

    def _next_suffix(self, scope, flat_key):
        check_str(scope)
        check_str(flat_key)
        return self._connection.next_suffix(scope, flat_key)


def _check_tuple_of_str(value):
    check_tuple(value)
    for item in value:
        check_str(item)
    return value


class JsonI18nExtractor(BaseExtractor):
    """Yields one unit per string leaf of a JSON i18n source, with its translations."""

    __slots__ = (
        "_filepath",
        "_source_locale",
        "_target_locale",
        "_target_filepath",
        "_target_filepaths",
        "_source_language",
        "_target_language",
        "_target_locales",
        "_target_languages",
        "_export_origin",
        "_extensions",
    )

    filepath = checked_field("filepath", check_str)
    source_locale = checked_field("source_locale", check_str)
    target_locale = checked_field("target_locale", check_str_or_none)
    target_filepath = checked_field("target_filepath", check_str_or_none)
    target_filepaths = checked_field("target_filepaths", check_dict)
    source_language = checked_field("source_language", check_str_or_none)
    target_language = checked_field("target_language", check_str_or_none)
    target_locales = checked_field("target_locales", _check_tuple_of_str)
    target_languages = checked_field("target_languages", _check_tuple_of_str)
    export_origin = checked_field("export_origin", check_str)
    extensions = checked_field("extensions", check_dict)

    def __init__(
        self,
        filepath,
        source_locale="",
        target_locale=None,
        target_filepath=None,
        target_filepaths=None,
    ):
        check_str(filepath)
        check_str(source_locale)
        check_str_or_none(target_locale)
        check_str_or_none(target_filepath)
        if target_filepaths is not None and not isinstance(target_filepaths, Mapping):
            raise type_error("Mapping or None", target_filepaths)
        self.filepath = filepath
        self.source_locale = _normalized(source_locale)
        self.target_locale = None if target_locale is None else _normalized(target_locale)
        self.target_filepath = target_filepath
        self.target_filepaths = dict(target_filepaths) if target_filepaths else {}
        self.source_language = None
        self.target_language = None
        self.target_locales = ()
        self.target_languages = ()
        self.export_origin = ""
        self.extensions = {"input_format": "json_i18n"}

    def _native_tag_syntax(self):
        # Inline markup inside JSON i18n strings is read as HTML.
        return TagSyntax.HTML

    def _projected(self, options):
        # The units come without inline tags: where their placeholders can be projected as they
        # are built, the native reader does it, and only tag rendering is left to the projection.
        fresh = fresh_unit_placeholders(
            options["runtime_placeholders"], options["inline_placeholders"], options["placeholder_syntaxes"]
        )
        if fresh is None:
            return BaseExtractor._projected(self, options)
        items = self._items(options if fresh[0] else None, fresh[1])
        return project_checked(
            items, options["include_tags"], options["tag_syntax"], self._native_tag_syntax(),
            options["unsupported_tags"], False, False, options["placeholder_syntaxes"],
        )

    # ---- reading ----

    def _extract(self):
        """Raw items of the file, by the road its top level calls for."""
        return self._items(None, None)

    def _items(self, projection, syntaxes):
        """Items of the file, by the road its top level calls for; with ``projection`` (the
        checked options of the reader projection, runtime placeholders on), with their
        placeholders projected under the dialect values ``syntaxes``, their tags not rendered."""
        roots = inspect_locale_roots(self.filepath)
        if len(roots) >= 2:
            batches = self._multilingual_batches(_check_roots(roots), projection, syntaxes)
        else:
            batches = self._separate_files_batches(projection, syntaxes)
        # Flattened here, not through `_flattened`: one generator between the consumer and the
        # native reads rather than two, at every item.
        try:
            yield from chain.from_iterable(batches)
        finally:
            batches.close()

    def _extract_separate_files(self):
        """The source file's units with the texts of the per-locale target files."""
        return _flattened(self._separate_files_batches())

    def _separate_files_batches(self, projection=None, syntaxes=None):
        self._infer_locale()
        table = {}
        if self.target_filepath is not None:
            locale = self.target_locale or _locale_from_filename(self.target_filepath) or ""
            table[locale] = self.target_filepath
        for locale, path in self.target_filepaths.items():
            check_str(locale)
            check_str(path)
            table[normalize_language_header(locale) or locale] = path
        self._set_target_locales(tuple(locale for locale in table if locale))
        with _JsonI18nIndex() as index:
            for locale, path in table.items():
                index.add_target_file(locale, path)
            batches = self._unit_batches(index, None, table, projection, syntaxes)
            try:
                yield from batches
            finally:
                batches.close()

    def _extract_multilingual(self, locale_roots):
        """The source member's units with the texts of the other locale members."""
        _check_roots(locale_roots)
        return _flattened(self._multilingual_batches(locale_roots))

    def _multilingual_batches(self, roots, projection=None, syntaxes=None):
        source = self._select_multilingual_source(roots)
        self.source_locale = source.locale
        self.source_language = parse_base_lang(source.locale)
        targets = tuple(root for root in roots if root.locale != source.locale)
        if self.target_locale is not None:
            # The root the language asked for names: written alike, else the one of its base.
            chosen = resolve_locale(self.target_locale, [root.locale for root in targets], self._label())
            if chosen is not None:
                self.target_locale = chosen
            targets = tuple(root for root in targets if root.locale == self.target_locale)
        self._set_target_locales(tuple(root.locale for root in targets))
        with _JsonI18nIndex() as index:
            index.add_multilingual_targets(self.filepath, targets)
            table = {root.locale: self.filepath for root in targets}
            batches = self._unit_batches(index, _selection((source,)), table, projection, syntaxes)
            try:
                yield from batches
            finally:
                batches.close()

    def _label(self):
        return "JSON i18n file '%s'" % self.filepath

    def _select_multilingual_source(self, roots):
        """The root named by the source locale, else by the file name, else the first."""
        if self.source_locale:
            chosen = resolve_locale(self.source_locale, [root.locale for root in roots], self._label())
            for root in roots:
                if root.locale == chosen:
                    return root
        from_name = _locale_from_filename(self.filepath)
        if from_name:
            for root in roots:
                if root.locale == from_name:
                    return root
        return roots[0]

    def _unit_batches(self, index, selection, target_files, projection=None, syntaxes=None):
        """Batches of (unit key, unit) of the source leaves, built as `_make_data` builds one;
        with ``projection``, their placeholders projected (see `_items`)."""
        locales = list(target_files)
        if projection is None:
            return index._source_units(self.filepath, selection, locales, self.target_locale)
        if self.target_locale is not None or not any(locales):
            return index._source_units(self.filepath, selection, locales, self.target_locale, syntaxes)
        # Units with per-locale targets go through the reader projection, as one batch.
        raw = index._source_units(self.filepath, selection, locales, self.target_locale)
        return _one_batch(project_checked(
            chain.from_iterable(raw), False, projection["tag_syntax"], self._native_tag_syntax(),
            projection["unsupported_tags"], True, projection["inline_placeholders"],
            projection["placeholder_syntaxes"],
        ), raw)

    # ---- units and header ----

    def _make_data(self, source_value, path, found_targets, target_files):
        """One unit: its source, its translations by locale and the path that leads to it.

        With a target locale set, that locale's text is the single target; otherwise every
        non-empty locale of ``target_files`` gets a per-locale target, text or not.
        """
        check_str(source_value)
        check_tuple(path)
        check_dict(found_targets)
        check_dict(target_files)
        return _interchange_native.json_i18n_unit(
            source_value, path, found_targets, list(target_files), self.target_locale
        )

    @staticmethod
    def _locale_from_filename(filepath):
        """The locale a file name such as "de.json" or "pt_BR.json" gives, or None."""
        return _locale_from_filename(filepath)

    def _infer_locale(self):
        """Fills missing locales from the file names and sets the base languages."""
        if not self.source_locale:
            found = _locale_from_filename(self.filepath)
            if found:
                self.source_locale = found
        if self.source_locale:
            self.source_language = parse_base_lang(self.source_locale)
        if not self.target_locale and self.target_filepath:
            found = _locale_from_filename(self.target_filepath)
            if found:
                self.target_locale = found
        if self.target_locale:
            self.target_language = parse_base_lang(self.target_locale)

    def _set_target_locales(self, locales):
        """The header's target locales: the set target locale alone, else ``locales``."""
        _check_tuple_of_str(locales)
        if self.target_locale is not None:
            self.target_locales = (self.target_locale,)
            self.target_language = parse_base_lang(self.target_locale)
            self.target_languages = (self.target_language,)
        else:
            self.target_locales = locales
            self.target_languages = tuple(parse_base_lang(locale) for locale in locales)


def _one_batch(items, raw):
    """``items`` as the one batch of a road; closing it closes ``items``, then ``raw``."""
    try:
        yield items
    finally:
        try:
            items.close()
        finally:
            raw.close()


def _flattened(batches):
    """The items of a road's batches; leaving early closes the road, and with it its index."""
    try:
        yield from chain.from_iterable(batches)
    finally:
        batches.close()


def _normalized(locale):
    if not locale:
        return locale
    return normalize_language_header(locale) or locale


def _locale_from_filename(filepath):
    check_str(filepath)
    name = PurePath(filepath)
    if name.suffix.lower() != ".json":
        return None
    stem = name.stem
    if not stem:
        return None
    for c in stem:
        if not (c.isalpha() or c.isdecimal() or c.isdigit() or c.isnumeric() or c in _FILENAME_SYMBOLS):
            return None
    if len(stem) < 2 or not (stem[0].isalpha() and stem[1].isalpha()):
        return None
    return normalize_language_header(stem) or stem
