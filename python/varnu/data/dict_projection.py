"""Flattening documents into dictionary rows.

One row per unit and selected target, holding the requested fields in the requested order.
Rows are produced lazily from a streaming document, so a document of any size is projected
one unit at a time. In the raw string mode, source and target carry their inline codes written
back as the native markup of the format the document was read from.
"""

from typing import Protocol

from varnu._closing import close_items
from varnu._markup import PLACEHOLDER_ATTRIBUTE_PREFIX, attribute, escape_text
from varnu._typecheck import check_bool, check_str, check_str_or_none, check_tuple, type_error
from varnu.data.interchange_types import DictField, StringMode
from varnu.data.structure import (
    CodePart,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData
from varnu._locales import base_language, normalize_locale
from varnu.types.content import TagIntegrityError, legacy_parts_match_text

__all__ = ["normalize_fields", "normalize_string_mode", "iter_structure_rows", "iter_file_rows"]

_STREAMING_STRUCTURE = "varnu.data.structure.StreamingStructure"
_TARGET_DATA = "varnu.data.structure.TargetData"
_COMMENT = "varnu.data.structure.Comment"
_TIE_DATA_OR_NONE = "varnu.data.tag_types.TieData or None"
_DICT_FIELD = "varnu.data.interchange_types.DictField"
_STRING_MODE = "varnu.data.interchange_types.StringMode"
_ITEM = "tuple[str, varnu.data.structure.Data]"
_PART = "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart]"


# Normalisation of what a user supplied


def normalize_fields(fields):
    result = []
    for value in fields:
        if type(value) is DictField:
            member = value
        elif isinstance(value, str):
            member = DictField(value)
        else:
            raise type_error("union[%s, str]" % _DICT_FIELD, value)
        if member in result:
            raise ValueError("duplicate dictionary field: " + member.value)
        result.append(member)
    return tuple(result)


def normalize_string_mode(strings):
    if type(strings) is StringMode:
        return strings
    if isinstance(strings, str):
        return StringMode(strings)
    raise type_error("union[%s, str]" % _STRING_MODE, strings)


# Locale matching


def _matches_language(locale, requested):
    """"de" matches de, DE-at and de_CH; "de-AT" matches de_at only; "" matches everything."""
    if not requested:
        return True
    wanted = normalize_locale(requested)
    if "-" in wanted:
        return normalize_locale(locale) == wanted
    return base_language(locale) == wanted


# Rows


class _Closable(Protocol):
    """An item iterator that can release its source early; the row sequence closes it."""

    def close(self) -> None: ...


def _check_fields(fields):
    check_tuple(fields)
    for field in fields:
        if type(field) is not DictField:
            raise type_error(_DICT_FIELD, field)


def _check_strings(strings):
    if type(strings) is not StringMode:
        raise type_error(_STRING_MODE, strings)


def iter_structure_rows(document, *, fields, strings, source_language="", target_language="", domain=""):
    """The lazy row sequence of a streaming document.

    The arguments are checked here; nothing of the document is read before the first row is
    requested. The document's item iterator is closed when the rows end, fail, or are closed
    after the first request.
    """
    if not isinstance(document, StreamingStructure):
        raise type_error(_STREAMING_STRUCTURE, document)
    _check_fields(fields)
    _check_strings(strings)
    check_str(source_language)
    check_str(target_language)
    check_str(domain)
    return _rows(document, fields, strings, source_language, target_language, domain)


def iter_file_rows(
    filepath,
    source_language,
    target_language,
    domain,
    fields,
    strings,
    *,
    runtime_placeholders=True,
    inline_placeholders=True,
    placeholder_syntaxes=None,
):
    """The lazy row sequence of a file, read through its format's streaming import.

    Only the arguments are checked here; the format is detected and the file opened at the
    first request, and the document's items are closed with the rows.
    """
    check_str(source_language)
    check_str(target_language)
    check_str(domain)
    _check_fields(fields)
    _check_strings(strings)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)
    return _file_rows(
        filepath, source_language, target_language, domain, fields, strings,
        dict(runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
             placeholder_syntaxes=placeholder_syntaxes),
    )


def _file_rows(filepath, source_language, target_language, domain, fields, strings, options):
    document = _open_streaming_document(filepath, source_language, target_language, domain, **options)
    rows = iter_structure_rows(document, fields=fields, strings=strings, source_language=source_language,
                               target_language=target_language, domain=domain)
    try:
        yield from rows
    finally:
        rows.close()
        # Rows closed before their first request never touched the items: release the reader.
        close_items(document.items)


# Formats whose streaming import takes the source and target locale by position.
_LOCALE_IMPORTS = frozenset({"csv", "xlsx", "docx", "pptx", "html", "po", "json_i18n", "idml"})


def _open_streaming_document(
    filepath, source_language, target_language, domain, *, runtime_placeholders, inline_placeholders,
    placeholder_syntaxes,
):
    from varnu import importers
    from varnu.format_detection import VarnuInputFormat, detect_format

    path = str(filepath)
    detected = detect_format(filepath)
    options = dict(runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
                   placeholder_syntaxes=placeholder_syntaxes)
    name = detected.value if type(detected) is VarnuInputFormat else None
    if name in ("varnu", "varnu_json", "xliff"):
        document = getattr(importers, "stream_" + name)(path, **options)
    elif name == "tmx":
        document = importers.stream_tmx(path, source_language=source_language or None, target_language=None,
                                        domain=domain or None, **options)
    elif name in _LOCALE_IMPORTS:
        document = getattr(importers, "stream_" + name)(path, source_language, target_language or None, **options)
    else:
        raise ValueError("Unsupported input format for dictionary projection: %s" % (detected,))
    if not isinstance(document, StreamingStructure):
        raise type_error(_STREAMING_STRUCTURE, document)
    return document


def _rows(document, fields, strings, source_language, target_language, domain):
    # A generator: it does nothing before its first request, and closing it before then
    # touches nothing.
    resolved_source = base_language(source_language)
    if not resolved_source:
        if document.source_language:
            resolved_source = document.source_language
        else:
            resolved_source = base_language(document.source_locale)
    input_format = document.extensions.get("input_format", "")
    check_str(input_format)
    document_target_locale = document.target_locale
    source_locale = document.source_locale

    iterator = iter(document.items)
    try:
        for item in iterator:
            if not (type(item) is tuple and len(item) == 2 and isinstance(item[0], str) and isinstance(item[1], Data)):
                raise type_error(_ITEM, item)
            unit_id, data = item

            def row(selected, row_locale):
                return _row(
                    fields,
                    strings,
                    input_format,
                    unit_id,
                    data,
                    selected,
                    row_locale,
                    source_locale,
                    resolved_source,
                    target_language,
                    domain,
                )

            has_legacy = data.target is not None
            if has_legacy:
                legacy_locale = document_target_locale if document_target_locale else target_language
                if _matches_language(legacy_locale, target_language):
                    yield row(None, legacy_locale)
            targets = data.targets
            for locale, target in targets.items():
                if not isinstance(locale, str):
                    raise type_error("str", locale)
                if not isinstance(target, TargetData):
                    raise type_error(_TARGET_DATA, target)
                if not _matches_language(locale, target_language):
                    continue
                # That locale's translation is the legacy target itself.
                if has_legacy and document_target_locale == locale:
                    continue
                yield row(target, locale)
            if not has_legacy and not targets and not target_language:
                yield row(None, "")
    finally:
        close_items(iterator)


def _row(
    fields,
    strings,
    input_format,
    unit_id,
    data,
    selected,
    target_locale,
    source_locale,
    source_language,
    requested_target_language,
    explicit_domain,
):
    # Everything here was checked once, by iter_structure_rows or as it was read in _rows.
    source = data.source
    target = selected.text if selected is not None else data.target
    if not target:
        target = ""
    if strings is StringMode.RAW:
        # Only a requested side is rendered, so only its codes are checked.
        if DictField.SOURCE in fields:
            source = _raw_source(data, input_format)
        if DictField.TARGET in fields:
            target = _raw_target(data, selected, target, input_format)

    row = {}
    for field in fields:
        if field is DictField.SOURCE_LANGUAGE:
            value = source_language
        elif field is DictField.TARGET_LANGUAGE:
            value = base_language(target_locale) or base_language(requested_target_language)
        elif field is DictField.SOURCE:
            value = source
        elif field is DictField.TARGET:
            value = target
        elif field is DictField.DOMAIN:
            value = _domain(data, explicit_domain)
        elif field is DictField.UNIT_ID:
            value = unit_id
        elif field is DictField.SOURCE_LOCALE:
            value = source_locale
        elif field is DictField.TARGET_LOCALE:
            value = target_locale
        elif field is DictField.STATUS:
            if selected is not None and selected.status is not TranslationStatus.UNKNOWN:
                value = selected.status.value
            else:
                value = data.status.value
        elif field is DictField.RESOURCE:
            value = check_str(data.extensions.get("resource", ""))
        else:  # DictField.PROJECT
            value = _project(data, selected)
        row[field.value] = value
    return row


def _domain(data, explicit_domain):
    if explicit_domain:
        return explicit_domain
    extensions = data.extensions
    # "property.domain" is read and tested first, even when "domain" wins.
    property_domain = extensions.get("property.domain")
    if "property.domain" in extensions:
        check_str(property_domain)
    if "domain" in extensions:
        return check_str(extensions["domain"])
    if "property.domain" in extensions:
        return property_domain
    return ""


def _project(data, selected):
    if selected is not None:
        found = _own_project(selected)
        if found:
            return found
    return _own_project(data) or ""


def _own_project(record):
    """The "project" extension of a unit or target, else the first comment origin's project."""
    project = check_str_or_none(record.extensions.get("project"))
    if project:
        return project
    for comment in record.comments:
        if not isinstance(comment, Comment):
            raise type_error(_COMMENT, comment)
        origin = comment.origin
        if origin is not None and origin.project:
            return origin.project
    return None


# Raw rendering of inline codes

_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"
_NAMESPACE_BLOCK = "varnu:xml-namespaces\n"
_XLIFF_NAMESPACE_PREFIX = "urn:oasis:names:tc:xliff:document:"

_TMX_CONTAINERS = frozenset({"hi", "sub"})
_XLIFF_CONTAINERS = frozenset({"g", "mrk", "pc", "sub"})
_XLIFF_CODE_ELEMENTS = frozenset({"bpt", "bx", "cp", "ec", "em", "ept", "ex", "it", "ph", "sc", "sm", "ut", "x"})
_GENERAL_CONTAINERS = frozenset({"g", "hi", "mrk", "pc", "sub"})


def _raw_source(data, input_format):
    tags = data.tags
    if tags is None or not tags.source_tag_map:
        return data.source
    return _render_native_fragment(data.source, tags.source_parts, tags.source_tag_map, input_format)


def _raw_target(data, selected, target, input_format):
    if selected is not None:
        tags = selected.tags
        if tags is None or not tags.tag_map:
            return target
        return _render_target_fragment(target, tags, input_format)
    tags = data.tags
    if tags is None or not tags.target_tag_map:
        return target
    return _render_native_fragment(target, tags.target_parts, tags.target_tag_map, input_format)


def _render_target_fragment(text, tags, input_format):
    return _render_native_fragment(text, tags.parts, tags.tag_map, input_format)


def _render_native_fragment(text, parts, tag_map, input_format):
    # A part list that no longer spells its text is stale: refuse it rather than render it.
    if not parts or not legacy_parts_match_text(text, parts, tag_map):
        raise TagIntegrityError("raw strings require current inline-code parts")
    pieces = []
    for part in parts:
        if isinstance(part, TextPart):
            pieces.append(escape_text(part.value))
        elif isinstance(part, CodePart):
            code = tag_map.get(part.ref)
            if code is None:
                raise TagIntegrityError("raw string contains dangling inline code " + repr(part.ref))
            if not isinstance(code, TieData):
                raise type_error(_TIE_DATA_OR_NONE, code)
            pieces.append(_render_native_code(code, input_format))
        else:
            raise type_error(_PART, part)
    return "".join(pieces)


def _render_native_code(code, input_format):
    name = code.original_name or ""
    if not name:
        if code.original_text is not None:
            return code.original_text
        raise TagIntegrityError("inline code " + repr(code.id) + " has no native tag name")
    namespaces = _xml_namespaces(code.attribute_data)
    structural = _is_structural_container(code, input_format, namespaces)
    type_value = code.type.value
    if structural and type_value.endswith(".close"):
        return "</" + name + ">"
    attributes = _render_attributes(code.attributes, namespaces)
    if structural:
        return "<" + name + attributes + ">"
    if input_format == "html":
        if type_value.endswith(".close"):
            return "</" + name + ">"
        if type_value.endswith(".open"):
            return "<" + name + attributes + ">"
    if code.original_text is None:
        return "<" + name + attributes + "/>"
    return "".join(("<", name, attributes, ">", escape_text(code.original_text), "</", name, ">"))


def _is_structural_container(code, input_format, namespaces):
    """Whether the code's element wraps text: written as a start tag and an end tag."""
    name = code.original_name or ""
    local = name.rpartition(":")[2]
    if input_format == "tmx":
        return local in _TMX_CONTAINERS
    if input_format == "xliff":
        if local in _XLIFF_CONTAINERS:
            return True
        type_value = code.type.value
        if not (type_value.endswith(".open") or type_value.endswith(".close")):
            return False
        prefix, colon, _ = name.partition(":")
        if colon:
            uri = namespaces.get(prefix)
            if uri is not None:
                check_str(uri)
            # An opening or closing element of a foreign namespace wraps text.
            if uri and not uri.startswith(_XLIFF_NAMESPACE_PREFIX):
                return True
        return local not in _XLIFF_CODE_ELEMENTS
    return local in _GENERAL_CONTAINERS


def _xml_namespaces(attribute_data):
    check_str(attribute_data)
    namespaces = {}
    if not attribute_data.startswith(_NAMESPACE_BLOCK):
        return namespaces
    for line in attribute_data[len(_NAMESPACE_BLOCK):].splitlines():
        prefix, equals, uri = line.partition("=")
        if equals and prefix and uri:
            namespaces[prefix] = uri
    return namespaces


def _render_attributes(attributes, namespaces):
    pieces = []
    for item in attributes.items():
        name, value = item
        if not (isinstance(name, str) and isinstance(value, str)):
            raise type_error("tuple[str, str]", item)
        if name.startswith(PLACEHOLDER_ATTRIBUTE_PREFIX):
            continue
        pieces.append(attribute(_attribute_name(name, namespaces), value))
    return "".join(pieces)


def _attribute_name(name, namespaces):
    """A Clark-notation name ({uri}local) written with the prefix its namespace block binds."""
    check_str(name)
    if name.startswith("{" + _XML_NAMESPACE + "}"):
        return "xml:" + name.rpartition("}")[2]
    if name.startswith("{") and "}" in name:
        uri, _, local = name[1:].partition("}")
        for prefix, bound in namespaces.items():
            check_str(bound)
            if bound == uri:
                return prefix + ":" + local
        return local
    return name
