"""TMX reading with the projection step on a small pool of worker threads.

Parsing stays on the consumer's thread; the raw units are cut into ordered batches bounded by a
unit count and an estimated byte size, each batch is projected as one pool task, at most a fixed
number of batches are in flight, and the projected units come out in file order.
"""

from __future__ import annotations

import collections
import dataclasses
import os
import sys
from concurrent.futures import ThreadPoolExecutor

from varnu._closing import close_items as _close_iterator
from varnu._typecheck import (
    check_bool,
    check_exact,
    check_instance_or_none,
    check_int,
    check_str,
    check_str_or_none,
    type_error,
)
from varnu.data.structure import CodePart, Data, TextPart
from varnu.parsers.base import _check_options
from varnu.parsers.projection import project_checked
from varnu.parsers.tmx.extraction import TmxExtractor
from varnu.parsers.tmx.models import TmxParseMode
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = ["ParallelExtractItem", "TmxParallelOptions", "extract_tmx_parallel"]

ParallelExtractItem = tuple[str, Data]

_MAX_WORKERS = 64
_THREAD_NAME_PREFIX = "varnu-tmx-project"
_AUTO_SAMPLE_UNITS = 16
_AUTO_MIN_WORK_PER_UNIT = 1024
_TAG_WORK_WEIGHT = 32
# Automatic mode never uses more threads than this, whatever the machine has.
_AUTO_MAX_WORKERS = 4


@dataclasses.dataclass(frozen=True)
class TmxParallelOptions:
    """Worker count, batch bounds and in-flight window of the parallel TMX import."""

    workers: int = 0
    batch_units: int = 5000
    batch_bytes: int = 16 * 1024 * 1024
    max_pending_batches: int = 2

    def __post_init__(self):
        for field in dataclasses.fields(self):
            check_int(getattr(self, field.name))

    def resolved_workers(self):
        if self.workers > 0:
            return self.workers
        count = os.cpu_count() or 1
        return max(1, min(count, _AUTO_MAX_WORKERS))

    def validate(self):
        if self.workers < 0:
            raise ValueError("workers must be zero (automatic) or positive")
        if self.workers > _MAX_WORKERS:
            raise ValueError("workers must not exceed %d" % _MAX_WORKERS)
        if self.batch_units < 1:
            raise ValueError("batch_units must be at least 1")
        if self.batch_bytes < 1024:
            raise ValueError("batch_bytes must be at least 1024")
        if self.max_pending_batches < 1:
            raise ValueError("max_pending_batches must be at least 1")


@dataclasses.dataclass(frozen=True)
class _ProjectionOptions:
    include_tags: bool
    tag_syntax: TagSyntax
    unsupported_tags: UnsupportedTagPolicy
    runtime_placeholders: bool
    inline_placeholders: bool
    placeholder_syntaxes: tuple | None


# --- size estimate ------------------------------------------------------------------------------

_sizeof = sys.getsizeof


def _string_bytes(*values):
    return sum(_sizeof(value) for value in values if value is not None)


def _mapping_string_bytes(values):
    total = 0
    for key, value in values.items():
        check_str(key)
        check_str_or_none(value)
        total += _string_bytes(key, value)
    return total


def _parts_bytes(parts):
    total = _sizeof(parts)
    for part in parts:
        kind = type(part)
        if kind is TextPart:
            total += _sizeof(part) + _sizeof(part.value)
        elif kind is CodePart:
            total += _sizeof(part) + _sizeof(part.ref)
        else:
            raise type_error("varnu.data.structure.TextPart or varnu.data.structure.CodePart", part)
    return total


def _tie_map_bytes(tag_map):
    total = _sizeof(tag_map)
    for code_id, code in tag_map.items():
        total += _sizeof(code) + _string_bytes(
            code_id, code.id, code.attribute_data, code.pair_id, code.original_name, code.original_text
        )
        total += _sizeof(code.attributes) + _mapping_string_bytes(code.attributes)
    return total


def _tags_bytes(tags):
    return (
        _sizeof(tags)
        + _tie_map_bytes(tags.source_tag_map)
        + _tie_map_bytes(tags.target_tag_map)
        + _parts_bytes(tags.source_parts)
        + _parts_bytes(tags.target_parts)
    )


def _target_tags_bytes(tags):
    return _sizeof(tags) + _tie_map_bytes(tags.tag_map) + _parts_bytes(tags.parts)


def _estimated_item_bytes(item):
    """The bytes a raw (unit id, Data) pair keeps alive, by the shallow sizes of its objects."""
    unit_id, data = item
    total = _sizeof(data) + _string_bytes(unit_id, data.source, data.target)
    total += _sizeof(data.extensions) + _mapping_string_bytes(data.extensions)
    total += _sizeof(data.targets)
    for locale, target in data.targets.items():
        total += _sizeof(target) + _string_bytes(locale, target.text)
        total += _sizeof(target.extensions) + _mapping_string_bytes(target.extensions)
        if target.tags is not None:
            total += _target_tags_bytes(target.tags)
    if data.tags is not None:
        total += _tags_bytes(data.tags)
    plural = data.plural
    if plural is not None:
        total += _sizeof(plural) + _string_bytes(plural.variant)
        total += _sizeof(plural.extensions) + _mapping_string_bytes(plural.extensions)
    total += _sizeof(data.comments)
    for comment in data.comments:
        total += _sizeof(comment) + _string_bytes(comment.context, comment.timestamp, comment.context_key)
        total += _sizeof(comment.extensions) + _mapping_string_bytes(comment.extensions)
    for context in (data.previous_context, data.next_context):
        if context is not None:
            total += _sizeof(context) + _string_bytes(context.unit_id, context.source, context.target)
            total += _sizeof(context.extensions) + _mapping_string_bytes(context.extensions)
    return total if total > 1 else 1


# --- projection ---------------------------------------------------------------------------------


def _project_stream(items, options):
    # The options were checked by the call that started the read.
    return project_checked(
        items,
        options.include_tags,
        options.tag_syntax,
        TagSyntax.TMX_14,
        options.unsupported_tags,
        options.runtime_placeholders,
        options.inline_placeholders,
        options.placeholder_syntaxes,
    )


def _project_batch(batch, options):
    return list(_project_stream(batch, options))


def _projection_work(item, options):
    _unit_id, data = item
    work = 0
    if options.runtime_placeholders or options.inline_placeholders or options.include_tags:
        work += len(data.source)
        if data.target is not None:
            work += len(data.target)
        for target in data.targets.values():
            if target.text is not None:
                work += len(target.text)
    if options.inline_placeholders or options.include_tags:
        tags = data.tags
        if tags is not None:
            work += _TAG_WORK_WEIGHT * (
                len(tags.source_tag_map) + len(tags.target_tag_map) + len(tags.source_parts) + len(tags.target_parts)
            )
        for target in data.targets.values():
            if target.tags is not None:
                work += _TAG_WORK_WEIGHT * (len(target.tags.tag_map) + len(target.tags.parts))
    return work


def _sample_items(items, options):
    limit = min(options.batch_units, _AUTO_SAMPLE_UNITS)
    sample = []
    total = 0
    while len(sample) < limit and total < options.batch_bytes:
        item = next(items, None)
        if item is None:
            break
        sample.append(item)
        total += _estimated_item_bytes(item)
    return sample


def _sample_warrants_parallelism(sample, options):
    if not sample:
        return False
    work = sum(_projection_work(item, options) for item in sample)
    return work >= _AUTO_MIN_WORK_PER_UNIT * len(sample)


def _iter_batches(items, options):
    batch = []
    retained = 0
    for item in items:
        size = _estimated_item_bytes(item)
        if batch and retained + size > options.batch_bytes:
            yield batch
            batch, retained = [], 0
        batch.append(item)
        retained += size
        if len(batch) >= options.batch_units or retained >= options.batch_bytes:
            yield batch
            batch, retained = [], 0
    if batch:
        yield batch


def _chain(head, rest):
    yield from head
    yield from rest


# --- the sequence -------------------------------------------------------------------------------


def extract_tmx_parallel(
    filepath,
    source_language=None,
    target_language=None,
    domain=None,
    mode=TmxParseMode.FULL,
    options=None,
    selected_target=True,
    *,
    include_tags=False,
    tag_syntax=TagSyntax.NATIVE,
    unsupported_tags=UnsupportedTagPolicy.ERROR,
    runtime_placeholders=True,
    inline_placeholders=True,
    placeholder_syntaxes=None,
):
    """The projected units of a TMX file, in file order, projected on a pool of threads."""
    check_str(filepath)
    check_str_or_none(source_language)
    check_str_or_none(target_language)
    check_str_or_none(domain)
    check_exact(mode, TmxParseMode)
    check_instance_or_none(options, TmxParallelOptions, "varnu.parsers.tmx.parallel.TmxParallelOptions or None")
    check_bool(selected_target)
    _check_options(include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders)
    return _parallel_items(
        filepath,
        source_language,
        target_language,
        domain,
        mode,
        options,
        selected_target,
        (include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes),
    )


def _parallel_items(filepath, source_language, target_language, domain, mode, options, selected_target, projection,
                    read=None):
    """The projected items of the parallel read; ``read``, given, is called with the extractor
    that read them once its units are read, whose header then names what the reading met."""
    options = options if options is not None else TmxParallelOptions()
    options.validate()
    include_tags, tag_syntax, unsupported_tags, runtime, inline, syntaxes = projection
    projection = _ProjectionOptions(
        include_tags, tag_syntax, unsupported_tags, runtime, inline, None if syntaxes is None else tuple(syntaxes)
    )
    extractor = TmxExtractor(
        filepath,
        source_language,
        target_language if selected_target else None,
        domain,
        not (source_language and target_language),
        mode,
    )
    raw = extractor._extract()
    pending = collections.deque()
    pool = None
    stream = None
    try:
        workers = options.resolved_workers()
        if workers == 1 or options.max_pending_batches == 1:
            stream = _project_stream(raw, projection)
            yield from stream
        else:
            sample = _sample_items(raw, options)
            items = _chain(sample, raw)
            if options.workers == 0 and not _sample_warrants_parallelism(sample, projection):
                stream = _project_stream(items, projection)
                yield from stream
            else:
                pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix=_THREAD_NAME_PREFIX)
                for batch in _iter_batches(items, options):
                    pending.append(pool.submit(_project_batch, batch, projection))
                    if len(pending) >= options.max_pending_batches:
                        yield from pending.popleft().result()
                while pending:
                    yield from pending.popleft().result()
    finally:
        _clean_up(stream, raw, extractor, pending, pool)
    if read is not None:
        read(extractor)


def _clean_up(stream, raw, extractor, pending, pool):
    """Every step runs even when an earlier one failed; the last failure is the one raised."""
    failure = None
    steps = (
        lambda: _close_iterator(stream),
        lambda: _close_iterator(raw),
        extractor.close,
        lambda: _stop_pool(pending, pool),
    )
    for step in steps:
        try:
            step()
        except BaseException as error:  # noqa: B036 - the consumer receives the last one
            failure = error
    if failure is not None:
        raise failure


def _stop_pool(pending, pool):
    while pending:
        pending.popleft().cancel()
    if pool is not None:
        pool.shutdown(wait=True, cancel_futures=True)
