"""The TMX exporter: a document as one TMX 1.4 file, streamed unit by unit.

The bytes (layout, escapes, inline codes, the refusal of what XML cannot carry) are the native
TMX writer's; this module builds the header from the document, keeps the order of steps, the
cancellation points and the atomic commit, and closes the unit sequence on every outcome.
"""

from typing import Union

from varnu import _forward, _interchange_native, _native
from varnu._typecheck import check_bool, type_error, union
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.exporters._write import as_path, atomic_bytes, close_items, items_of, run_writer
from varnu.io.atomic import (
    AsyncExportCancelled,
    _refuse_input_as_output,
    _refuse_source_as_output,
    raise_if_cancelled,
)

__all__ = ["export_tmx", "export_tmx_async", "export_tmx_from_json"]

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)

_PROPERTY_PREFIX = "property."

# The extension key -> the header attribute it sets; the TMX readers keep a header's attributes
# under these keys.
_HEADER_ATTRIBUTE_OF = {key: name for name, key in _interchange_native.TMX_HEADER_ATTRIBUTES}
# The extensions written before srclang, in writing order, with each one's value when it is
# absent (None: the source locale).
_HEADER_DEFAULTS = (
    ("tool_name", "varnu"),
    ("tool_version", "0.1"),
    ("segmentation", "sentence"),
    ("translation_memory_format", "varnu"),
    ("admin_locale", None),
)


def _property_type(key):
    if not isinstance(key, str):
        raise type_error("str", key)
    return key[len(_PROPERTY_PREFIX):] if key.startswith(_PROPERTY_PREFIX) else key


def _header(document):
    """The header's attributes and properties, as (name, value) pairs in writing order."""
    extensions = document.extensions
    props = []
    for key, value in extensions.items():
        if not isinstance(key, str):
            raise type_error("str", key)
        if not isinstance(value, str):
            raise type_error("str", value)
        if key.startswith(_PROPERTY_PREFIX):
            props.append((_property_type(key), value))
    source_locale = document.source_locale
    attributes = [
        (_HEADER_ATTRIBUTE_OF[key], extensions.get(key, source_locale if fallback is None else fallback))
        for key, fallback in _HEADER_DEFAULTS
    ]
    attributes.append(("srclang", source_locale))
    attributes.append((_HEADER_ATTRIBUTE_OF["data_type"], extensions.get("data_type", "text")))
    if document.export_timestamp:
        attributes.append(("creationdate", document.export_timestamp))
    return attributes, props


def _export_tmx(document, filepath, cancellation, output=atomic_bytes, resolves_packed=False):
    """The driver: the header, each unit in order, the commit; a cancellation ends it quietly.
    ``output`` opens the byte stream written (`varnu.exporters._write`); ``resolves_packed``: the
    writer resolves the placeholder tags a reader packed itself."""
    path = as_path(filepath)
    items = items_of(document)
    try:
        if not document.source_locale:
            # Readers take the source text from the variant in the source locale: without one,
            # the file would read back with the translation in the source's place.
            raise ValueError(
                "TMX output needs a source locale and the document has none: "
                "pass source_locale when reading or building it"
            )
        with output(path, cancellation) as stream:
            attributes, props = _header(document)
            writer = _native.TmxWriter(
                stream.fileno(), str(path), attributes, props, document.source_locale,
                document.target_locale, resolves_packed,
            )
            run_writer(writer, items, cancellation)
            raise_if_cancelled(cancellation)
            # The writer has flushed everything it wrote through the descriptor; the final line
            # feed goes through the stream, which the commit flushes.
            stream.write(b"\n")
    except AsyncExportCancelled:
        pass
    finally:
        close_items(items)
    return None




def export_tmx_from_json(source_json, target_tmx, *, resolve_placeholders=True):
    """Write the native JSON document at ``source_json`` as a TMX 1.4 file at ``target_tmx``."""
    from varnu.io.legacy_json_stream import stream_varnu_json

    check_bool(resolve_placeholders)
    _refuse_input_as_output(source_json, target_tmx)
    export_tmx(stream_varnu_json(source_json), target_tmx, resolve_placeholders=resolve_placeholders)
    return None


def _cancellable_body(document, filepath, resolve_placeholders, cancellation):
    from varnu.export_projection import prepare_export_document

    _refuse_source_as_output(document, filepath)
    projected = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, writer_resolves=resolve_placeholders
    )
    _export_tmx(projected, filepath, cancellation, resolves_packed=resolve_placeholders)


export_tmx, export_tmx_async = _forward.entry_points("tmx", _cancellable_body)
