"""The XLIFF roads."""

from __future__ import annotations

from varnu._typecheck import check_dict, check_str_or_none
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.importers import _named_here
from varnu.importers._collect import _collect_items, _collector_paused
from varnu.importers._headers import _check_reader
from varnu.importers._roads import _PATH_CHECKS, _entry, _materialized, _natively_exported, _reader_class
from varnu.importers._units import _collapse_single_target, _merge_xliff_identities
from varnu.importers._xml_root import _validate_xml_root
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


def _xliff_header(extractor):
    return dict(
        source_locale=check_str_or_none(extractor.source_locale) or "",
        target_locale=extractor.target_locale,
        target_locales=extractor.target_locales,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=extractor.target_languages,
        extensions=extractor.extensions,
    )


def _build_xliff_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("xliff"))
    check_dict(parsed_data)
    document = BaseStructure(data={}, **_xliff_header(extractor))
    with _collector_paused():
        if len(document.target_locales) == 1 and document.target_locale is not None:
            _collapse_single_target(parsed_data, document.target_locale)
        # Stored once every unit is final: the document settles them.
        document.data = parsed_data
    return document


def _xliff_whole(projection, filepath, progress=True):
    _validate_xml_root(filepath, "xliff")
    if not progress:
        # The native road folds one target locale as it reads; copies across file elements are
        # put together here, as on the reader road.
        document = _materialized(filepath, "xliff", projection)
        if document is not None:
            if len(document.target_locales) >= 2:
                with _collector_paused():
                    document.data = _merge_xliff_identities(document.data)
            return document
    extractor = _reader_class("xliff")(filepath, events=True)
    try:
        data = _collect_items(extractor._projected(projection), "Parsing XLIFF", progress, merge_xliff=False)
    finally:
        extractor.close()
    if len(extractor.target_locales) >= 2:
        data = _merge_xliff_identities(data)
    return _build_xliff_structure(extractor, data)


def _xliff_stream(projection, filepath):
    _validate_xml_root(filepath, "xliff")
    extractor = _reader_class("xliff")(filepath, events=True)

    def open_document():
        extractor._initialize_from_file()
        extractor.settle_streamed_target()
        return StreamingStructure(items=extractor._projected(projection), **_xliff_header(extractor))

    return _natively_exported(
        filepath, open_document, extractor.close, input_format="xliff", source_language=None, target_language=None,
        mode="full", copy_if_same=projection["include_tags"] and projection["tag_syntax"] is TagSyntax.NATIVE,
        renders_tags=projection["include_tags"],
    )


def _xliff_async(projection, filepath):
    _validate_xml_root(filepath, "xliff")
    return _reader_class("xliff")(filepath, events=True)._projected_async(projection)


def import_xliff(filepath, *, progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                 unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
    return _entry(_xliff_whole, locals(), _PATH_CHECKS)


def stream_xliff(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                 unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
    return _entry(_xliff_stream, locals(), _PATH_CHECKS)


def import_xliff_async(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                       unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                       inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_xliff_async, locals(), _PATH_CHECKS)


_named_here(globals())
