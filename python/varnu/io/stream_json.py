"""Any detectable input file converted to JSON lines: one object per unit, one unit per line.

Units come one at a time from an asynchronous unit source (the TMX reader, or the import pipeline
for every other format), are encoded on the event loop, and are written in batches on a worker
thread into an atomic output file, so the target holds either the complete new file or what it
held before.
"""

import asyncio
import dataclasses
import json
from pathlib import Path
from typing import Protocol

from varnu._projection_options import NAMES as PROJECTION_NAMES, check as check_projection
from varnu._typecheck import check_str_or_none, type_error
from varnu.compat import StrEnum
from varnu.data.structure import Data
from varnu.io._twin import _mark_coroutine_function
from varnu.io.atomic import _refuse_input_as_output, atomic_output_path, run_cancellable_export
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = ["DEFAULT_JSON_CONTEXT", "VarnuJsonContext", "write_varnu_json_stream"]


class VarnuJsonContext(StrEnum):
    """The unit fields a JSON-lines record can carry; each value is the field's name and key."""

    SOURCE = "source"
    TARGET = "target"
    PLURAL = "plural"
    TAGS = "tags"
    META = "meta"
    STATUS = "status"
    COMMENTS = "comments"
    PREVIOUS_CONTEXT = "previous_context"
    NEXT_CONTEXT = "next_context"
    EXTENSIONS = "extensions"


DEFAULT_JSON_CONTEXT = (VarnuJsonContext.SOURCE, VarnuJsonContext.TARGET)

# Records collected before one write on the worker thread (read at each test, so adjustable).
_WRITE_BATCH_SIZE = 256

_FULL_FIELDS = frozenset({
    VarnuJsonContext.PLURAL,
    VarnuJsonContext.TAGS,
    VarnuJsonContext.META,
    VarnuJsonContext.COMMENTS,
    VarnuJsonContext.PREVIOUS_CONTEXT,
    VarnuJsonContext.NEXT_CONTEXT,
    VarnuJsonContext.EXTENSIONS,
})

_encode = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), default=str).encode


class _AsyncClosable(Protocol):
    async def aclose(self) -> None: ...


def _resolve_output_path(input_path, output):
    output = Path(output)
    if output.suffix:
        return output
    return output / (Path(input_path).stem + ".jsonl")


def _normalize_context_item(item):
    if isinstance(item, VarnuJsonContext):
        return item
    if not isinstance(item, str):
        raise type_error("varnu.io.stream_json.VarnuJsonContext or str", item)
    return VarnuJsonContext(item)


def _normalize_context(context):
    if context is None:
        return DEFAULT_JSON_CONTEXT
    try:
        items = iter(context)
    except TypeError:
        raise type_error("iterable", context) from None
    return tuple(_normalize_context_item(item) for item in items)


def _tmx_mode(selected):
    from varnu.parsers.tmx.models import TmxParseMode

    if any(member in _FULL_FIELDS for member in selected):
        return TmxParseMode.FULL
    if VarnuJsonContext.STATUS in selected:
        return TmxParseMode.TEXT_WITH_STATUS
    return TmxParseMode.TEXT


def _to_jsonable(value):
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return dataclasses.asdict(value)
    if isinstance(value, list):
        return [_to_jsonable(item) for item in value]
    if isinstance(value, dict):
        return {str(key): _to_jsonable(item) for key, item in value.items()}
    return value


def _json_value(data, key):
    if key is VarnuJsonContext.SOURCE:
        return data.source
    if key is VarnuJsonContext.TARGET:
        return _translation(data)
    if key is VarnuJsonContext.STATUS:
        return data.status.value
    return _to_jsonable(getattr(data, key.value))


def _translation(data):
    """The unit's target; else its one per-locale target's text: streamed units keep each
    locale's text apart, and a file of one target locale is to keep its translations."""
    target = data.target
    if target is None and len(data.targets) == 1:
        for only in data.targets.values():
            return only.text
    return target


def _encode_record(unit_id, data, selected):
    if selected == DEFAULT_JSON_CONTEXT:
        return "".join((
            '{"id":', _encode(unit_id), ',"source":', _encode(data.source),
            ',"target":', _encode(_translation(data)), "}\n",
        ))
    record = {"id": unit_id}
    for member in selected:
        if member.value not in record:
            record[member.value] = _json_value(data, member)
    return _encode(record) + "\n"


def _write_batch(stream, lines):
    stream.write("".join(lines))


async def _write_batch_quiescent(stream, lines):
    # The write ignores the cancellation event: a cancelled export still waits for the batch
    # being written, so the stream is never closed under a running write.
    await run_cancellable_export(lambda _event: _write_batch(stream, lines))


def _stream_units(input_path, input_format, selected, source_language, target_language, include_tags,
                  tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
                  placeholder_syntaxes):
    from varnu.format_detection import VarnuInputFormat

    options = dict(include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
                   runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
                   placeholder_syntaxes=placeholder_syntaxes)
    if input_format is VarnuInputFormat.TMX:
        from varnu.parsers.tmx.extraction import TmxExtractor

        extractor = TmxExtractor(str(input_path), source_language, target_language, mode=_tmx_mode(selected))
        return extractor._projected_async(options)
    from varnu.importers import road

    return road("import_file_async")(options, str(input_path))


def write_varnu_json_stream(
    filepath,
    output,
    context=None,
    *,
    source_language=None,
    target_language=None,
    include_tags=False,
    tag_syntax=TagSyntax.NATIVE,
    unsupported_tags=UnsupportedTagPolicy.ERROR,
    runtime_placeholders=True,
    inline_placeholders=True,
    placeholder_syntaxes=None,
):
    """Convert ``filepath`` into JSON lines at ``output``; awaiting it gives the written path."""
    check_projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders)
    check_str_or_none(source_language)
    check_str_or_none(target_language)
    return _export(filepath, output, context, source_language, target_language, include_tags, tag_syntax,
                   unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes)


async def write_jsonl_file(filepath, output, context, projection):
    """The writer below every JSON-lines conversion (this module's, the facade's and the
    streaming module's): ``projection`` holds the six projection keywords as the caller checked
    them; the file's own languages are taken."""
    return await _export(filepath, output, context, None, None, *[projection[name] for name in PROJECTION_NAMES])


async def _export(filepath, output, context, source_language, target_language, *options):
    from varnu.format_detection import VarnuInputFormat, detect_format

    input_path = Path(filepath)
    target = _resolve_output_path(input_path, Path(output))
    _refuse_input_as_output(input_path, target)
    selected = _normalize_context(context)
    input_format = await asyncio.to_thread(detect_format, input_path)
    if type(input_format) is not VarnuInputFormat:
        raise type_error("varnu.format_detection.VarnuInputFormat", input_format)
    with atomic_output_path(target, "w", encoding="utf-8", newline="\n") as stream:
        source = _stream_units(input_path, input_format, selected, source_language, target_language, *options)
        try:
            batch = []
            async for item in source:
                unit_id, data = item
                if not isinstance(unit_id, str):
                    raise type_error("str", unit_id)
                if not isinstance(data, Data):
                    raise type_error("varnu.data.structure.Data", data)
                batch.append(_encode_record(unit_id, data, selected))
                if len(batch) >= _WRITE_BATCH_SIZE:
                    await _write_batch_quiescent(stream, batch)
                    batch = []
            if batch:
                await _write_batch_quiescent(stream, batch)
        finally:
            if hasattr(source, "aclose"):
                await source.aclose()
    return target


# Calling it checks the arguments and returns the coroutine; introspection reports a coroutine
# function.
write_varnu_json_stream = _mark_coroutine_function(write_varnu_json_stream)
