"""The roads of the native formats: the line format and the JSON document."""

from __future__ import annotations

from varnu._typecheck import check_dict, check_list
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.importers import _named_here
from varnu.importers._collect import _collect_items
from varnu.importers._headers import _HEADER_FIELDS, _check_reader
from varnu.importers._projection import _native_syntax_for_extensions, _project
from varnu.importers._roads import _OwnedItems, _PATH_CHECKS, SourceItems, _entry
from varnu.parsers.projection import checked_item_list
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


def _varnu_header(extractor):
    header = {name: getattr(extractor, name) for name in _HEADER_FIELDS}
    header["extensions"] = dict(header["extensions"])
    return header


def _build_varnu_structure(extractor, parsed_data):
    from varnu.parsers.varnu.extraction import VarnuExtractor

    _check_reader(extractor, VarnuExtractor)
    check_dict(parsed_data)
    return BaseStructure(data=parsed_data, **_varnu_header(extractor))


def _varnu_batches(filepath, options):
    from varnu.parsers.varnu.extraction import VarnuExtractor

    extractor = VarnuExtractor(filepath, eager=False)
    batches = extractor.extract_batches()
    try:
        for batch in batches:
            check_list(batch)
            syntax = _native_syntax_for_extensions(extractor.extensions)
            yield checked_item_list(batch, dict(options, native_syntax=syntax))
    finally:
        batches.close()


def _varnu_items(filepath, options):
    from varnu.parsers.varnu.extraction import VarnuExtractor

    extractor = VarnuExtractor(filepath)

    def release():
        reader = extractor._reader
        if reader is not None:
            reader.close()

    try:
        syntax = _native_syntax_for_extensions(extractor.extensions)
    except BaseException:
        release()
        raise
    items = _project(extractor.extract(), syntax, options)
    return extractor, _OwnedItems(items, release)


def _varnu_whole(projection, filepath, progress=True):
    extractor, items = _varnu_items(filepath, projection)
    return _build_varnu_structure(extractor, _collect_items(items, "Parsing Varnu", progress))


def _varnu_stream(projection, filepath):
    extractor, items = _varnu_items(filepath, projection)
    return StreamingStructure(items=SourceItems(items, filepath), **_varnu_header(extractor))


def _varnu_async(projection, filepath):
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    return AsyncExtractionBridge.from_batches(lambda: _varnu_batches(filepath, projection))


def _stream_varnu_json(projection, filepath):
    from varnu.io.legacy_json_stream import stream_varnu_json as open_document

    document = open_document(filepath)
    syntax = _native_syntax_for_extensions(document.extensions)
    document.items = SourceItems(_project(iter(document.items), syntax, projection), filepath)
    return document


def _varnu_json_whole(projection, filepath, progress=True):
    streaming = _stream_varnu_json(projection, filepath)
    data = _collect_items(streaming.items, "Parsing Varnu JSON", progress)
    return BaseStructure(data=data, **_varnu_header(streaming))


def _varnu_json_async(projection, filepath):
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    return AsyncExtractionBridge(
        lambda: iter(_stream_varnu_json(projection, filepath).items), maxsize=4, batch_size=128
    )


def import_varnu(filepath, *, progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                 unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
    return _entry(_varnu_whole, locals(), _PATH_CHECKS)


def stream_varnu(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                 unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
    return _entry(_varnu_stream, locals(), _PATH_CHECKS)


def import_varnu_async(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                       unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                       inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_varnu_async, locals(), _PATH_CHECKS)


def import_varnu_json(filepath, *, progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                      unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                      inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_varnu_json_whole, locals(), _PATH_CHECKS)


def stream_varnu_json(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                      unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                      inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_stream_varnu_json, locals(), _PATH_CHECKS)


def import_varnu_json_async(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                            unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                            inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_varnu_json_async, locals(), _PATH_CHECKS)


_named_here(globals())
