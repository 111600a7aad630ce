"""The TMX roads: whole, streaming, asynchronous, parallel and in batches."""

from __future__ import annotations

import functools

from varnu._projection_options import NAMES as _PROJECTION_NAMES
from varnu._typecheck import (
    check_dict,
    check_exact,
    check_instance_or_none,
    check_int,
    check_list,
    check_str,
    check_str_or_none,
    qualified_name,
)
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.importers import _named_here
from varnu.importers._collect import _close_iterator, _collect_items, _progress_bar
from varnu.importers._headers import _check_reader, _resolved_target_locale
from varnu.importers._roads import _entry, _materialized, _natively_exported, _whole_road
from varnu.importers._units import _check_item
from varnu.importers._xml_root import _validate_xml_root
from varnu.parsers.base import ExtractItem
from varnu.parsers.tmx.models import TmxParseMode
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


TmxBatch = list[ExtractItem]

_TMX_BATCH_SIZE = 1000


def _tmx_source_locale(extractor):
    source_locale = check_str_or_none(extractor.source_locale)
    return source_locale if source_locale else extractor.native_source


def _tmx_header(extractor):
    return dict(
        source_locale=_tmx_source_locale(extractor),
        target_locale=_resolved_target_locale(
            extractor.target_locale, extractor.target_locales, extractor.native_target
        ),
        target_locales=extractor.target_locales,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=extractor.target_languages,
        extensions=extractor.extensions,
    )


def _build_tmx_structure(extractor, parsed_data):
    from varnu.parsers.tmx.extraction import TmxExtractor

    _check_reader(extractor, TmxExtractor)
    check_dict(parsed_data)
    return BaseStructure(data=parsed_data, export_origin=extractor.export_origin,
                         export_timestamp=extractor.export_timestamp, **_tmx_header(extractor))


def _tmx_extractor(filepath, source_language, target_language, domain, mode):
    from varnu.parsers.tmx.extraction import TmxExtractor

    parse_header = not (
        isinstance(source_language, str)
        and source_language
        and isinstance(target_language, str)
        and target_language
    )
    return TmxExtractor(filepath, source_language, target_language, domain, parse_header, mode)


def _check_tmx_mode(mode):
    check_exact(mode, TmxParseMode)


def _check_parallel_options(options):
    from varnu.parsers.tmx.parallel import TmxParallelOptions

    check_instance_or_none(options, TmxParallelOptions, "%s or None" % qualified_name(TmxParallelOptions))


_TMX_CHECKS = (
    ("filepath", check_str),
    ("source_language", check_str_or_none),
    ("target_language", check_str_or_none),
    ("domain", check_str_or_none),
    ("mode", _check_tmx_mode),
    ("options", _check_parallel_options),
    ("batch_size", check_int),
)


def _tmx_whole(projection, filepath, source_language=None, target_language=None, domain=None,
               mode=TmxParseMode.FULL, progress=True):
    _validate_xml_root(filepath, "tmx")
    # The whole document is read natively, with or without the progress bar, which then moves
    # once per batch of units read.
    bar = _progress_bar("Parsing TMX") if progress else None
    try:
        document = _materialized(filepath, "tmx", projection, source_language=source_language,
                                 target_language=target_language, domain=domain, mode=mode.value,
                                 progress=None if bar is None else bar.update)
    finally:
        if bar is not None:
            bar.close()
    if document is not None:
        return document
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    try:
        return _whole_road(extractor, _build_tmx_structure, "Parsing TMX", progress, projection)
    finally:
        extractor.close()


def _tmx_streaming_document(extractor, items):
    return StreamingStructure(items=items, **_tmx_header(extractor))


def _tmx_stream(projection, filepath, source_language=None, target_language=None, domain=None,
                mode=TmxParseMode.FULL):
    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)

    def open_document():
        extractor._initialize_from_file()
        return _tmx_streaming_document(extractor, extractor._projected(projection))

    copy_if_same = projection["include_tags"] and projection["tag_syntax"] is TagSyntax.NATIVE
    return _natively_exported(
        filepath, open_document, extractor.close, input_format="tmx", source_language=source_language,
        target_language=target_language, mode=mode.value, copy_if_same=copy_if_same and mode is TmxParseMode.FULL,
        renders_tags=projection["include_tags"],
    )


def _tmx_async(projection, filepath, source_language=None, target_language=None, domain=None,
               mode=TmxParseMode.FULL):
    _validate_xml_root(filepath, "tmx")
    return _tmx_extractor(filepath, source_language, target_language, domain, mode)._projected_async(projection)


def _tmx_parallel(projection, filepath, source_language=None, target_language=None, domain=None,
                  mode=TmxParseMode.FULL, options=None, progress=None):
    """The parallel roads: whole with ``progress`` given, streaming without. The header
    extractor is closed at once: it serves the header only."""
    from varnu.parsers.tmx.parallel import _parallel_items

    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    try:
        extractor._initialize_from_file()
    finally:
        extractor.close()
    whole = progress is not None
    items = _parallel_items(
        filepath, extractor.native_source, extractor.native_target, domain, mode, options,
        target_language is not None, tuple(projection[name] for name in _PROJECTION_NAMES),
        # The header extractor read only the file's head; a whole document names the target
        # locales the reading met, as the whole road does.
        read=functools.partial(_take_target_locales, extractor) if whole else None,
    )
    if not whole:
        return _tmx_streaming_document(extractor, items)
    return _build_tmx_structure(extractor, _collect_items(items, "Parsing TMX", progress))


def _take_target_locales(header, reading):
    for name in ("target_locale", "target_language", "target_locales", "target_languages"):
        setattr(header, name, getattr(reading, name))


def _iter_batches(items, batch_size):
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    batch = []
    try:
        for item in items:
            batch.append(_check_item(item))
            if len(batch) >= batch_size:
                yield batch
                batch = []
        if batch:
            yield batch
    finally:
        _close_iterator(items)


def _tmx_batches(projection, filepath, source_language=None, target_language=None, domain=None,
                 batch_size=_TMX_BATCH_SIZE, mode=TmxParseMode.FULL):
    _validate_xml_root(filepath, "tmx")
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)

    def factory():
        return _iter_batches(extractor._projected(projection), batch_size)

    return AsyncExtractionBridge(factory, maxsize=4, batch_size=1)


def import_tmx(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL, *,
               progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
               unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
               placeholder_syntaxes=None):
    return _entry(_tmx_whole, locals(), _TMX_CHECKS)


def stream_tmx(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL, *,
               include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
               runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_stream, locals(), _TMX_CHECKS)


def import_tmx_async(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL,
                     *, include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                     runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_async, locals(), _TMX_CHECKS)


def import_tmx_parallel(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL,
                        options=None, *, progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                        unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                        inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_parallel, locals(), _TMX_CHECKS)


def stream_tmx_parallel(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL,
                        options=None, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                        unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                        inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_parallel, locals(), _TMX_CHECKS)


def import_tmx_batches_async(filepath, source_language=None, target_language=None, domain=None, *,
                             batch_size=_TMX_BATCH_SIZE, mode=TmxParseMode.FULL, include_tags=False,
                             tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                             runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_batches, locals(), _TMX_CHECKS)


async def process_tmx_async(filepath, callback, source_language=None, target_language=None, domain=None, *,
                            batch_size=_TMX_BATCH_SIZE, mode=TmxParseMode.FULL, include_tags=False,
                            tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                            runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    arguments = dict(locals())
    del arguments["callback"]
    bridge = import_tmx_batches_async(**arguments)
    # The bridge is closed on every exit: a failing callback or reader, or a cancelled task,
    # must not leave the producer thread and the native reader behind.
    async with bridge:
        async for batch in bridge:
            check_list(batch)
            await callback(batch)


_named_here(globals())
