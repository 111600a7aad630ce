"""Document headers: the fields a streaming document copies from a reader's header, and the
builders shared by the readers whose header fields are taken as they are."""

from __future__ import annotations

from varnu._typecheck import check_dict, check_str, check_str_or_none, check_tuple, qualified_name, type_error
from varnu.data.structure import BaseStructure, StreamingStructure


_HEADER_FIELDS = (
    "source_locale",
    "target_locale",
    "target_locales",
    "format_version",
    "export_origin",
    "export_timestamp",
    "source_language",
    "target_language",
    "target_languages",
    "extensions",
)


def _streaming_structure(metadata, items):
    if not isinstance(metadata, BaseStructure):
        raise type_error(qualified_name(BaseStructure), metadata)
    header = {name: getattr(metadata, name) for name in _HEADER_FIELDS}
    return StreamingStructure(items=items, **header)


def _check_reader(extractor, cls):
    if type(extractor) is not cls:
        raise type_error(qualified_name(cls), extractor)
    return extractor


def _resolved_target_locale(target_locale, target_locales, native_target):
    check_str_or_none(target_locale)
    check_tuple(target_locales)
    check_str(native_target)
    if len(target_locales) >= 2:
        return None
    if target_locale is not None:
        return target_locale
    if len(target_locales) == 1:
        return target_locales[0]
    return native_target or None


def _build_reader_structure(extractor, parsed_data, *, timestamp=True, locales=True):
    """The header shared by the builders that copy a reader's fields as they are."""
    check_dict(parsed_data)
    fields = dict(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        export_origin=extractor.export_origin,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        extensions=extractor.extensions,
    )
    if timestamp:
        fields["export_timestamp"] = extractor.export_timestamp
    if locales:
        fields["target_locales"] = extractor.target_locales
        fields["target_languages"] = extractor.target_languages
    return BaseStructure(**fields)
