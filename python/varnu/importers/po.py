"""The PO roads, over the native PO reader, and the per-target import of a source file and its
translations."""

from __future__ import annotations

from varnu._locales import base_language
from varnu._typecheck import check_dict, check_int, check_list, check_str, check_str_or_none, type_error
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.importers import _named_here
from varnu.importers._collect import _collector_paused, _progress_bar
from varnu.importers._headers import _build_reader_structure, _check_reader
from varnu.importers._projection import _project_materialized
from varnu.importers._roads import _OwnedItems, _entry, _natively_exported
from varnu.importers._units import _check_data, target_unit_as_target
from varnu.parsers.projection import (
    checked_item_list, fresh_unit_placeholders, project_checked_batches, project_checked_lists,
)
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


# Records asked of the native PO reader per call when a whole PO import shows progress.
_NATIVE_PO_BATCH_SIZE = 2048


def _build_po_structure(extractor, parsed_data):
    from varnu.parsers.po.extraction import PoExtractor

    _check_reader(extractor, PoExtractor)
    return _build_reader_structure(extractor, parsed_data, timestamp=False, locales=False)


_PO_CHECKS = (
    ("filepath", check_str),
    ("source_filepath", check_str),
    ("target_filepaths", check_dict),
    ("source_locale", check_str),
    ("target_locale", check_str_or_none),
)


def _po_mode(mode):
    from varnu.parsers.po.extraction import normalize_po_import_mode

    return normalize_po_import_mode(mode).value


def _po_header(reader):
    return dict(
        source_locale=check_str(reader.source_locale),
        target_locale=check_str_or_none(reader.target_locale),
        target_locales=tuple(check_list(reader.target_locales)),
        export_origin=check_str(reader.export_origin),
        export_timestamp=check_str(reader.export_timestamp),
        source_language=check_str_or_none(reader.source_language),
        target_language=check_str_or_none(reader.target_language),
        target_languages=tuple(check_list(reader.target_languages)),
        extensions=check_dict(reader.extensions),
    )


def _materialize_native_po_with_progress(reader, **options):
    data = {}
    bar = _progress_bar("Parsing PO")
    # Nothing left to project: the reader puts its units straight into the document.
    read_into = None
    if not (options["include_tags"] or options["runtime_placeholders"] or options["inline_placeholders"]):
        read_into = getattr(reader, "read_into", None)
    try:
        try:
            # The units are settled before the collector could scan them: by the reader as it
            # builds each one, else (projected copies) as the pause ends.
            with _collector_paused(None if read_into is not None else data):
                while read_into is not None:
                    count = check_int(read_into(data, _NATIVE_PO_BATCH_SIZE))
                    if not count:
                        break
                    bar.update(count)
                while read_into is None:
                    batch = check_list(reader.read_batch(_NATIVE_PO_BATCH_SIZE))
                    if not batch:
                        break
                    data.update(checked_item_list(batch, dict(options, native_syntax=TagSyntax.HTML)))
                    bar.update(len(batch))
        finally:
            reader.close()
    finally:
        bar.close()
    return BaseStructure(data=data, **_po_header(reader))


def _po_reader_projection(projection):
    """(options for the native PO reader, projection left to run on its units): the reader
    projects the placeholders of the units it builds where it can, and only tag rendering is
    left; else everything is."""
    fresh = fresh_unit_placeholders(
        projection["runtime_placeholders"], projection["inline_placeholders"], projection["placeholder_syntaxes"]
    )
    if fresh is None:
        return {}, projection
    reading = dict(project_placeholders=True, placeholder_syntaxes=fresh[1]) if fresh[0] else {}
    return reading, dict(projection, runtime_placeholders=False, inline_placeholders=False)


def _po_whole(projection, filepath, source_locale="", target_locale=None, mode="auto", progress=True):
    mode = _po_mode(mode)
    from varnu.parsers import interchange

    reading, projection = _po_reader_projection(projection)
    if not progress:
        document = interchange.try_native_po_materialize(
            filepath, source_locale=source_locale, target_locale=target_locale, mode=mode, **reading
        )
        return _project_materialized(document, native_syntax=TagSyntax.HTML, **projection)
    from varnu._interchange_native import PoReader

    # Every unit is kept, so the reader need not bound the memory its unit ids take.
    reader = PoReader(filepath, source_locale or None, target_locale, mode, whole_document=True, **reading)
    return _materialize_native_po_with_progress(reader, **projection)


def _po_lists(filepath, source_locale, target_locale, mode, projection, finished_lists):
    """(the native PO reader, its items): the reader projects the units' placeholders as it
    builds them where it can, as the whole read does, and only what is left (tag rendering)
    runs on its lists, a list at a time. ``finished_lists`` (`project_checked_batches` or
    `project_checked_lists`) gives the items one at a time or as those lists."""
    from varnu.parsers import interchange

    reading, projection = _po_reader_projection(projection)
    reader = interchange.open_native_po_reader(filepath, source_locale or None, target_locale, mode, **reading)
    items = finished_lists(
        interchange.native_record_batches(reader), projection["include_tags"], projection["tag_syntax"],
        TagSyntax.HTML, projection["unsupported_tags"], projection["runtime_placeholders"],
        projection["inline_placeholders"], projection["placeholder_syntaxes"],
    )
    return reader, items


def _po_stream(projection, filepath, source_locale="", target_locale=None, mode="auto"):
    mode = _po_mode(mode)
    # The streamed items release the reader when they are closed, read or not.
    reader, items = _po_lists(filepath, source_locale, target_locale, mode, projection, project_checked_batches)
    return _natively_exported(
        filepath, lambda: StreamingStructure(items=items, **_po_header(reader)), reader.close, input_format="po",
        source_language=source_locale or None, target_language=target_locale, mode=mode, copy_if_same=False,
    )


def _po_async(projection, filepath, source_locale="", target_locale=None, mode="auto"):
    mode = _po_mode(mode)
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    def lists():
        reader, items = _po_lists(filepath, source_locale, target_locale, mode, projection, project_checked_lists)
        return _OwnedItems(items, reader.close)

    # The reader's lists cross to the event loop as they are: no step per unit on the worker.
    return AsyncExtractionBridge.from_batches(lists)


def _po_targets(projection, source_filepath, target_filepaths, source_locale="", progress=True):
    result = _po_whole(projection, source_filepath, source_locale, None, "source", progress)
    locales = []
    for pair in target_filepaths.items():
        locale, path = pair
        if not isinstance(locale, str) or not isinstance(path, str):
            raise type_error("tuple[str, str]", pair)
        translated = _po_whole(projection, path, result.source_locale, locale, "gettext", progress)
        locales.append(locale)
        for unit_id, unit in translated.data.items():
            check_str(unit_id)
            _check_data(unit)
            stored = result.data.get(unit_id)
            if stored is None:
                stored = result.data[unit_id] = Data(source=unit.source)
            stored.targets[locale] = target_unit_as_target(unit)
    result.target_locale = None
    result.target_locales = tuple(locales)
    result.target_language = None
    result.target_languages = tuple(base_language(locale) for locale in locales)
    return result


def import_po(filepath, source_locale="", target_locale=None, *, mode="auto", progress=True, include_tags=False,
              tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
              inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_po_whole, locals(), _PO_CHECKS)


def stream_po(filepath, source_locale="", target_locale=None, *, mode="auto", include_tags=False,
              tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
              inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_po_stream, locals(), _PO_CHECKS)


def import_po_async(filepath, source_locale="", target_locale=None, *, mode="auto", include_tags=False,
                    tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                    runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_po_async, locals(), _PO_CHECKS)


def import_po_targets(source_filepath, target_filepaths, source_locale="", *, progress=True, include_tags=False,
                      tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                      runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_po_targets, locals(), _PO_CHECKS)


_named_here(globals())
