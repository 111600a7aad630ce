"""The JSON i18n exporter: a resource file of translated strings, flat or nested.

A single flat output streams the units straight into the native writer. Every other output (the
nested tree, one file per target locale) goes through the native export spool: the document is
read once into it, and each file is a fresh query of it. This module keeps the choice of locales
and outputs, the unit texts' rule (the target selection's own), the cancellation points and the
atomic commits.
"""

import json
from pathlib import Path
from typing import Union

from varnu import _forward, _native
from varnu._typecheck import union
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.data.targets import target_text
from varnu.exporters._write import LOCALE_OUTPUTS, NativeWriter, close_items, items_of, no_abort, run_writer
from varnu.io.atomic import _refuse_source_as_output, atomic_output_path

__all__ = ["export_json_i18n", "export_json_i18n_async"]

Structure = Union[BaseStructure, StreamingStructure]

_BRANCH_NODE = _native.JSON_I18N_BRANCH_NODE
_VALUE_NODE = _native.JSON_I18N_VALUE_NODE
_ROOT_NODE_ID = 1
_MAX_JSON_DEPTH = 256
_MAX_PATH_COMPONENT_CHARS = 67108864
_MAX_TARGET_LOCALES = 256
_JSON_WRITE_CHUNK_CHARS = _native.JSON_I18N_WRITE_CHUNK_CHARS
_LOCALE_OUTPUTS = LOCALE_OUTPUTS["json_i18n"]
# Units handed to the native spool per call: the per-unit work runs there.
_UNIT_BATCH = 1024

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)


# Locales and outputs


def _document_target_locales(document):
    locales = tuple(document.target_locales)
    if not locales and document.target_locale is not None:
        locales = (document.target_locale,)
    if len(locales) > _MAX_TARGET_LOCALES:
        raise ValueError(_LOCALE_OUTPUTS.too_many % _MAX_TARGET_LOCALES)
    return tuple(dict.fromkeys(locales))


# Unit texts and key paths


def _unit_text(unit, locale):
    """The text a unit shows for ``locale`` (a string, the empty one included, or None): its
    selected target, or its source where that is empty or absent. The spool's queries give the
    same text, so every road writes the same file."""
    text = target_text(unit, locale)
    return text if text else unit.source


def _iter_flat_rows(items, locale):
    for key, unit in items:
        yield key, _unit_text(unit, locale)


def _unit_path(key, unit):
    json_path = unit.extensions.get("json_path")
    if isinstance(json_path, str) and json_path:
        decoded = json.loads(json_path)
        if isinstance(decoded, list) and all(isinstance(name, str) for name in decoded):
            return tuple(decoded)
    return tuple(key.split("."))


def _validate_path(path):
    if not path:
        raise ValueError("JSON i18n export paths must contain at least one component")
    if len(path) > _MAX_JSON_DEPTH:
        raise ValueError("JSON path exceeds the " + str(_MAX_JSON_DEPTH) + "-level safety limit")
    for component in path:
        if len(component) > _MAX_PATH_COMPONENT_CHARS:
            raise ValueError("JSON path component exceeds the 64-million-character safety limit")


# Writers


def _write_flat_items(document, path, locale, cancellation):
    # The units go to the native writer a batch at a time; it takes each unit's text by the same
    # rule as `_iter_flat_rows` and asks the event before each row.
    items = items_of(document)
    try:
        with atomic_output_path(path, "wb", cancellation=cancellation) as stream:
            writer = _native.JsonFlatWriter(stream.fileno())
            units = writer.units
            run_writer(
                NativeWriter(
                    write_batch=lambda batch: units(batch, locale, cancellation),
                    finish=writer.finish,
                    abort=writer.abort,
                ),
                items, cancellation, _UNIT_BATCH,
            )
    finally:
        close_items(items)


class _JsonExportSpool:
    """The native spool as a scope: its directory is removed however the scope ends."""

    def __init__(self, *, nested, target_locales):
        self._nested = nested
        self._target_locales = tuple(target_locales)
        self._slots = {locale: slot for slot, locale in enumerate(self._target_locales)}
        self._native = _native.JsonExportSpool(
            nested=nested, target_locales=list(self._target_locales)
        )

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self._native.close()

    def add(self, key, unit):
        targets = unit.targets
        entries = tuple(targets.get(locale) for locale in self._target_locales)
        path = None
        if self._nested:
            path = _unit_path(key, unit)
            _validate_path(path)
        self._native.add(key, unit, target_text(unit, None), entries, path)

    def add_items(self, items, cancellation):
        """Spools every pair of ``items``, the event asked before each unit, a batch at a time,
        and ends the spool; the scope removes it however that ends."""
        add_units = self._native.add_units
        run_writer(
            NativeWriter(
                write_batch=lambda batch: add_units(batch, cancellation),
                finish=self._native.finish,
                abort=no_abort,
            ),
            items, cancellation, _UNIT_BATCH,
        )

    def write(self, path, nested, locale, cancellation):
        slot = None if locale is None else self._slots[locale]
        with atomic_output_path(path, "wb", cancellation=cancellation) as stream:
            self._native.write(stream.fileno(), nested=nested, locale=slot, cancellation=cancellation)


# The body


def _export_json_i18n(document, filepath, nested, cancellation):
    path = Path(filepath)
    locales = _document_target_locales(document)
    multi_target = document.target_locale is None and len(locales) > 1
    if multi_target:
        _LOCALE_OUTPUTS.folder(path)
    if document.target_locale:
        selected = document.target_locale
    elif locales:
        selected = locales[0]
    else:
        selected = None
    names = _LOCALE_OUTPUTS.names(locales) if multi_target else None
    if not multi_target and not nested:
        _write_flat_items(document, path, selected, cancellation)
        return None
    spool_locales = locales if multi_target else (() if selected is None else (selected,))
    with _JsonExportSpool(nested=nested, target_locales=spool_locales) as spool:
        items = items_of(document)
        try:
            spool.add_items(items, cancellation)
        finally:
            close_items(items)
        if multi_target:
            path.mkdir(parents=True, exist_ok=True)
            _LOCALE_OUTPUTS.write_each(
                path, names, ((locale, locale) for locale in locales), cancellation,
                lambda locale, file: spool.write(file, nested, locale, cancellation),
            )
        else:
            spool.write(path, nested, selected, cancellation)
    return None


def _refuse_target_files_as_outputs(document, path):
    """A catalogue streamed with its target files and written a file per locale into their
    folder would replace them: each locale's file is held to the sources as the path is."""
    sources = getattr(getattr(document, "items", None), "source_paths", ())
    locales = _document_target_locales(document)
    if len(sources) > 1 and document.target_locale is None and len(locales) > 1 and not path.suffix:
        for name in _LOCALE_OUTPUTS.names(locales).values():
            _refuse_source_as_output(document, path / name)


def _cancellable_body(document, filepath, nested, resolve_placeholders, cancellation):
    from varnu.export_projection import prepare_export_document

    _refuse_source_as_output(document, filepath)
    _refuse_target_files_as_outputs(document, Path(filepath))
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    _export_json_i18n(prepared, filepath, nested, cancellation)


export_json_i18n, export_json_i18n_async = _forward.entry_points("json_i18n", _cancellable_body)
