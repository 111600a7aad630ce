"""The first step of every writer: units prepared for writing, lazily, one at a time.

A unit with inline markup (its own or a target's) has its placeholders either resolved back into
text or kept as literal text; a unit without any passes through as the very same object.
"""

from typing import Protocol, Union

from varnu._typecheck import check_bool, type_error, union
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.placeholders import literalize_data, resolve_data

__all__ = ["prepare_export_data", "prepare_export_document"]

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
_DATA = "varnu.data.structure.Data"
_PAIR = "tuple[str, varnu.data.structure.Data]"


class _Closable(Protocol):
    def close(self) -> None: ...


def _has_tags(data):
    if data.tags is not None:
        return True
    for target in data.targets.values():
        if not isinstance(target, TargetData):
            raise type_error("varnu.data.structure.TargetData", target)
        if target.tags is not None:
            return True
    return False


def prepare_export_data(data, *, resolve_placeholders):
    """The unit to write in place of ``data``: itself, or its resolved or literal form."""
    if type(data) is not Data:
        raise type_error(_DATA, data)
    check_bool(resolve_placeholders)
    if not _has_tags(data):
        return data
    projected = resolve_data(data) if resolve_placeholders else literalize_data(data)
    if type(projected) is not Data:
        raise type_error(_DATA, projected)
    return projected


def _prepare_items(source_items, *, resolve_placeholders):
    """A single-pass sequence of prepared pairs; it closes the source iterator when it ends,
    fails or is closed, and never starts the source before the first request."""
    check_bool(resolve_placeholders)
    return _prepared(source_items, resolve_placeholders)


def _prepared(source_items, resolve_placeholders):
    iterator = iter(source_items)
    try:
        for pair in iterator:
            if type(pair) is not tuple or len(pair) != 2 or not isinstance(pair[0], str) or type(pair[1]) is not Data:
                raise type_error(_PAIR, pair)
            yield pair[0], prepare_export_data(pair[1], resolve_placeholders=resolve_placeholders)
    finally:
        close = getattr(iterator, "close", None)
        if close is not None:
            close()


def prepare_export_document(document, *, resolve_placeholders):
    """A new streaming document with ``document``'s header and its units prepared lazily."""
    if type(document) is BaseStructure:
        source = document.data.items()
    elif type(document) is StreamingStructure:
        source = document.items
    else:
        raise type_error(_STRUCTURE, document)
    items = _prepare_items(source, resolve_placeholders=resolve_placeholders)
    return StreamingStructure(
        source_locale=document.source_locale,
        target_locale=document.target_locale,
        items=items,
        target_locales=document.target_locales,
        format_version=document.format_version,
        export_origin=document.export_origin,
        export_timestamp=document.export_timestamp,
        source_language=document.source_language,
        target_language=document.target_language,
        target_languages=document.target_languages,
        extensions=dict(document.extensions),
    )
