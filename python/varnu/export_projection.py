"""The first step of every writer: units prepared for writing, lazily, one at a time.

A unit with inline markup (its own or a target's) has its placeholders either resolved back into
text or kept as literal text; a unit without any passes through as the very same object.
"""

import types
from typing import Protocol, Union

from varnu._native import has_export_tags, prepared_items
from varnu._typecheck import check_bool, type_error, union
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.placeholders import literalize_data, resolve_data

__all__ = ["prepare_export_data", "prepare_export_document"]

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
_DATA = "varnu.data.structure.Data"


class _Closable(Protocol):
    def close(self) -> None: ...


def _consumed(items):
    """Whether a streaming document's single pass already ended."""
    if isinstance(items, types.GeneratorType):
        return items.gi_frame is None  # ended or closed
    return getattr(items, "consumed", False) is True


def _refuse_consumed(items):
    """A streaming document's single pass that already ended (its units were read, or it was
    written once) would write an empty file reported as a success: refused before any output
    is opened."""
    if _consumed(items):
        raise RuntimeError(
            "The streaming document's units were already consumed; read the file again to write it"
        )


def prepare_export_data(data, *, resolve_placeholders):
    """The unit to write in place of ``data``: itself, or its resolved or literal form."""
    if type(data) is not Data:
        raise type_error(_DATA, data)
    check_bool(resolve_placeholders)
    if not has_export_tags(data):
        return data
    return _resolved(data) if resolve_placeholders else _literal(data)


# The two projections of a unit with markup; the module's names are looked up at each call.


def _resolved(data):
    return _checked(resolve_data(data))


def _literal(data):
    return _checked(literalize_data(data))


def _checked(projected):
    if type(projected) is not Data:
        raise type_error(_DATA, projected)
    return projected


def _prepare_items(source_items, *, resolve_placeholders, placeholders_only=False, texts_only=False,
                   writer_resolves=False, writer_resolves_codes=False):
    """A single-pass sequence of prepared pairs; it closes the source iterator when it ends,
    fails or is closed, and never starts the source before the first request.

    The pair checks and the markup test run natively; only units with markup come back here.
    """
    check_bool(resolve_placeholders)
    check_bool(placeholders_only)
    check_bool(texts_only)
    check_bool(writer_resolves)
    check_bool(writer_resolves_codes)
    if texts_only:
        project = None  # every unit as it is, with no call per unit
    else:
        project = _resolved if resolve_placeholders else _literal
    writer_resolves = writer_resolves and resolve_placeholders
    return prepared_items(source_items, project, placeholders_only, writer_resolves,
                          writer_resolves and writer_resolves_codes)


def prepare_export_document(document, *, resolve_placeholders, placeholders_only=False, texts_only=False,
                            writer_resolves=False, writer_resolves_codes=False):
    """A new streaming document with ``document``'s header and its units prepared lazily.

    With ``placeholders_only`` a unit is projected only when it may hold a placeholder code:
    both projections give any other unit back as it is, so the writer skips the call.
    With ``texts_only`` (a writer that reads only the units' texts and extensions, which neither
    projection changes) every unit passes through after the same checks, uncopied.
    With ``writer_resolves`` (a native TMX or XLIFF writer made with ``resolves_packed``) a unit
    whose only markup is tags a reader packed passes through as it is when resolving: the writer
    writes their resolution itself, without making them; with ``writer_resolves_codes`` too (a
    native XLIFF writer made with ``resolves_codes``) so does a unit whose tags are plain records:
    the writer writes each placeholder code as its token."""
    if type(document) is BaseStructure:
        source = document.data.items()
    elif type(document) is StreamingStructure:
        source = document.items
        _refuse_consumed(source)
    else:
        raise type_error(_STRUCTURE, document)
    items = _prepare_items(
        source,
        resolve_placeholders=resolve_placeholders,
        placeholders_only=placeholders_only,
        texts_only=texts_only,
        writer_resolves=writer_resolves,
        writer_resolves_codes=writer_resolves_codes,
    )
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
