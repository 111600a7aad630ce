"""Regeneration of a JSON i18n file: the original with the document's translations put in.

The native passes read the original as a stream three times at most (a validating inspection of
the top-level object, the copy of the source-locale root when a locale needs a clone, the
rewrite); the document is read once into an on-disk index of translations by member path and
locale. This module keeps the entry points, the argument checks, the choice of locales, the
atomic output and the temporary directory.
"""

import functools
import json
from pathlib import Path
from typing import Union

from varnu import _native
from varnu._spool import SpoolDirectory
from varnu._typecheck import check_int, check_str_or_none, type_error, union
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.data.targets import target_text
from varnu.exporters._write import NativeWriter, close_items, items_of, no_abort, run_writer
from varnu.io._twin import async_twin
from varnu.io.atomic import atomic_output_path
from varnu.tabular import normalize_language_header

__all__ = ["regenerate_json_i18n", "regenerate_json_i18n_async"]

Structure = Union[BaseStructure, StreamingStructure]

_MAX_JSON_DEPTH = 256
_MAX_CAPTURE_CHARS = 67108864
# Units handed to the native index per call: the per-unit work runs there.
_UNIT_BATCH = 1024
_MAX_TARGET_LOCALES = 256
_MAX_LOCALE_CHARS = 1024
_MAX_INDENT = 32
_WRITE_CHUNK_CHARS = 65536

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)


def _check_arguments(document, target_locale, indent):
    if not isinstance(document, (BaseStructure, StreamingStructure)):
        raise type_error(_STRUCTURE, document)
    check_str_or_none(target_locale)
    check_int(indent)


def _normalize_indent(indent):
    if indent > _MAX_INDENT:
        raise ValueError(
            "JSON indentation exceeds the " + str(_MAX_INDENT) + "-space safety limit"
        )
    return max(indent, 0)


def _target_locales(document, selected_locale):
    if selected_locale is not None:
        candidates = (selected_locale,)
    elif document.target_locales:
        candidates = tuple(document.target_locales)
    elif document.target_locale is not None:
        candidates = (document.target_locale,)
    else:
        candidates = ()
    if len(candidates) > _MAX_TARGET_LOCALES:
        raise ValueError(
            "JSON i18n regeneration supports at most "
            + str(_MAX_TARGET_LOCALES)
            + " target locales"
        )
    locales = tuple(dict.fromkeys(candidates))
    for locale in locales:
        if len(locale) > _MAX_LOCALE_CHARS:
            raise ValueError(
                "JSON i18n locale exceeds the "
                + str(_MAX_LOCALE_CHARS)
                + "-character safety limit"
            )
    return locales


def _root_key(locale):
    return normalize_language_header(locale) or locale


def _watched_root_names(source_locale, locales):
    if len(source_locale) > _MAX_LOCALE_CHARS:
        raise ValueError(
            "JSON i18n source locale exceeds the "
            + str(_MAX_LOCALE_CHARS)
            + "-character safety limit"
        )
    return {_root_key(source_locale), *(_root_key(locale) for locale in locales)}


# Paths of units


def _encoded_unit_path(unit_id, unit):
    """The member names that lead to a unit's string: its "json_path" array when it holds one,
    else its id split at every full stop."""
    json_path = unit.extensions.get("json_path")
    if json_path is not None and not isinstance(json_path, str):
        raise type_error("str", json_path)
    if json_path:
        if len(json_path) > _MAX_CAPTURE_CHARS:
            raise ValueError("JSON path metadata exceeds the 64-million-character safety limit")
        decoded = json.loads(json_path)
        if isinstance(decoded, list) and all(isinstance(name, str) for name in decoded):
            return _checked_path(tuple(decoded))
    return _checked_path(tuple(unit_id.split(".")))


def _checked_path(path):
    if len(path) > _MAX_JSON_DEPTH:
        raise ValueError("JSON path exceeds the " + str(_MAX_JSON_DEPTH) + "-level safety limit")
    for component in path:
        if len(component) > _MAX_CAPTURE_CHARS:
            raise ValueError("JSON path component exceeds the 64-million-character safety limit")
    return path


class _ReplacementIndex:
    """Translations by path and locale slot, in files inside a temporary directory that is
    removed however the scope ends."""

    def __init__(self, locales):
        self._locales = tuple(locales)
        self._slots = {locale: slot for slot, locale in enumerate(self._locales)}
        self._directory = SpoolDirectory("varnu-json-i18n-regen-")
        try:
            root = Path(self._directory.name)
            self.root_spool_path = root / "source-root.json"
            self._native = _native.JsonReplacementIndex(
                str(root / "replacements"), len(self._locales)
            )
        except BaseException:
            self._directory.cleanup()
            raise

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        try:
            self._native.close()
        finally:
            self._directory.cleanup()

    def add(self, unit_id, unit):
        path = _encoded_unit_path(unit_id, unit)
        texts = tuple(target_text(unit, locale) for locale in self._locales)
        self._native.add(path, texts)

    def add_units(self, batch, cancellation):
        return self._native.add_units(batch, self._locales, cancellation)

    def finish(self):
        self._native.finish()


def _index_units(items, replacements, cancellation):
    """The document's units handed to the index through the write loop, many to a call; the
    index's scope drops what it holds on any way out."""
    run_writer(
        NativeWriter(
            write_batch=functools.partial(replacements.add_units, cancellation=cancellation),
            finish=replacements.finish, abort=no_abort,
        ),
        items, cancellation, _UNIT_BATCH,
    )


# The body


def _regenerate_json_i18n(
    document, original_filepath, output_path, *, target_locale, indent, cancellation
):
    # The units are closed however the run ends, also when it ends before they are read.
    items = items_of(document)
    try:
        _rewrite(document, items, original_filepath, output_path, target_locale, indent, cancellation)
    finally:
        close_items(items)


def _rewrite(document, items, original_filepath, output_path, target_locale, indent, cancellation):
    indent = _normalize_indent(indent)
    source_path = Path(original_filepath)
    selected = target_locale if target_locale else document.target_locale
    locales = _target_locales(document, selected)
    watched = _watched_root_names(document.source_locale, locales)
    from varnu.tabular import LANGUAGE_CODES

    codes = list(LANGUAGE_CODES)
    members = _native.json_regen_inspect(
        str(source_path), codes, sorted(watched), cancellation
    )
    source_key = _root_key(document.source_locale)
    source = members.get(source_key)
    multilingual = False
    if source is not None and source[2]:
        document_keys = {_root_key(locale) for locale in document.target_locales}
        multilingual = any(
            _root_key(locale) in members or _root_key(locale) in document_keys
            for locale in locales
        )
    slots = locales if multilingual else (selected,)
    with _ReplacementIndex(slots) as replacements:
        _index_units(items, replacements, cancellation)
        plan = None
        if multilingual:
            clone_locales = tuple(
                locale
                for locale in locales
                if _root_key(locale) not in members or not members[_root_key(locale)][2]
            )
            if clone_locales:
                if source is None or not source[2]:
                    raise ValueError(
                        "Multilingual JSON source root is unavailable for target cloning"
                    )
                _native.json_regen_spool_source(
                    str(source_path),
                    str(replacements.root_spool_path),
                    codes,
                    source_key,
                    source[1],
                    cancellation,
                )
            target_slots = {_root_key(locale): slot for slot, locale in enumerate(locales)}
            rewritten = {
                key: member[1] for key, member in members.items() if key in target_slots
            }
            clone_set = set(clone_locales)
            clone_slots = [slot for slot, locale in enumerate(locales) if locale in clone_set]
            appended = [
                (locale, locales.index(locale))
                for locale in clone_locales
                if _root_key(locale) not in members
            ]
            plan = (
                target_slots,
                rewritten,
                clone_slots,
                appended,
                str(replacements.root_spool_path),
            )
        with atomic_output_path(Path(output_path), "wb", cancellation=cancellation) as output:
            _native.json_regen_rewrite(
                str(source_path),
                output.fileno(),
                replacements._native,
                codes,
                plan,
                indent,
                cancellation,
            )
    return None


def regenerate_json_i18n(
    document, original_filepath, output_path, *, target_locale=None, indent=2
):
    """Write a copy of ``original_filepath`` at ``output_path`` with the translations of
    ``document`` in place of its strings."""
    _check_arguments(document, target_locale, indent)
    _cancellable_body(document, original_filepath, output_path, target_locale, indent, None)
    return None


@async_twin
def regenerate_json_i18n_async(
    document, original_filepath, output_path, *, target_locale=None, indent=2
):
    """The coroutine twin of `regenerate_json_i18n`: the same body on a worker thread."""
    _check_arguments(document, target_locale, indent)
    return functools.partial(
        _cancellable_body, document, original_filepath, output_path, target_locale, indent
    )


def _cancellable_body(document, original_filepath, output_path, target_locale, indent, cancellation):
    _regenerate_json_i18n(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        indent=indent,
        cancellation=cancellation,
    )
