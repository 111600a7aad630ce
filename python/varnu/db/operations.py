"""The `TranslationMemory` object: schema set-up, loading documents, the placeholder re-index,
matching, retrieval and closing, and the `TranslationMemoryStream` it hands out.

The object holds no connection between operations: each borrows one from the writer pool
(operations that change the store) or the reader pool (operations that only read) for one
scoped block, committed when the block ends normally and rolled back when it fails.

The object is put together here from its wings, one module each: the schema set-up
(`_setup`), the placeholder re-index (`_reindex`), retrieval (`_retrieval`) and matching
(`_search`); the load and the stream stay in this module. The machinery under the operations
lives in sibling modules too: the load's COPY rows (`_rows`), the load's road on the server
(`_load`), the match pages (`_match_pages`), the folding of multilingual documents
(`_multilingual`), what the stream stands on (`_stream`) and the loop the coroutines run on
(`_loop`).
"""

import asyncio
import collections
import concurrent.futures
import contextlib
import functools
import time
import warnings
import weakref
from typing import Optional

from psycopg import sql
from psycopg.rows import class_row
from tqdm import tqdm

from varnu._typecheck import check_bool, check_instance, check_int, check_str, type_error
from varnu.core.logger import logger
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.db import queries
from varnu.db._load import (
    _CREATE_STAGING,
    _FIRST_STORED_ANALYZE,
    _LOCK_PARTITION_NAME,
    _LOOKUP_COLUMNS,
    _PARTITION_EXISTS,
    _PARTITION_LOCK_PREFIX,
    _PARTITION_STATEMENT,
    _TRUNCATE_STAGING,
    _UPSERT_PARTITION_META,
    _analyze_default_partition,
    _copy_batch,
    _drawn_ahead,
    _merge_batch,
    _NewPartitionLoad,
    _UnitFeed,
)
from varnu.db._loop import _on_owner_loop, _owner_of, on_owner_loop, run_blocking, running_loop
from varnu.db._reindex import _PlaceholderReindex
from varnu.db._retrieval import _Retrieval
from varnu.db._rows import (
    _COPY_UNITS,
    _RECORD_KINDS,
    _iter_load_batches,
    _python_copy_rows,
    _RowBatch,
    _storable,
)
from varnu.db._search import _Search
from varnu.db._setup import _SchemaSetup
from varnu.db._stream import (
    _RELEASES,
    _RELEASES_LOCK,
    _STREAM_CURSOR_NAME,
    _AsyncContext,
    _forget_release,
    _release_dropped,
    _ServerCursorConnection,
    _UnitConnection,
    _UnitCursor,
)
from varnu.db.models import LoadStats, UnitFetchRow
from varnu.db.pools import WriterReaderPool
from varnu.db.schema import partition_name_for_locale
from varnu.db.serialization import _load_units, _serialize_unit, deserialize_unit
from varnu.io._twin import _mark_coroutine_function

# The wings' private names that callers, tests and benchmarks have always reached through this
# module, beside the ones it uses itself.
from varnu.db._load import _MERGE_STATEMENTS  # noqa: F401
from varnu.db._match_pages import (  # noqa: F401
    _SET_SIMILARITY_THRESHOLD,
    _BoundedMatchResults,
    _candidate_match_limit,
    _candidate_row_maker,
    _candidate_rows,
    _check_batch_arguments,
    _check_match_range,
    _match_input_values,
    _match_page_size,
    _MatchCandidateRow,
    _real,
    _required_match_value,
    _single_threshold,
    _threshold_setting,
)
from varnu.db._multilingual import (  # noqa: F401
    _allocate_multilingual_key,
    _language_of,
    _multilingual_data,
    _source_tags,
    _target_tags,
)
from varnu.db._reindex import (  # noqa: F401
    _DEFAULT_REINDEX_BATCH_BYTES,
    _FETCH_PLACEHOLDER_REINDEX_BATCH,
    _FETCH_PLACEHOLDER_REINDEX_SOURCES,
    _MAX_REINDEX_SOURCE_BYTES,
    _UPDATE_PLACEHOLDER_REINDEX_BATCH,
    _bounded_reindex_keys,
    _canonicalize_reindex_batch,
)
from varnu.db._retrieval import (  # noqa: F401
    _check_fetched_units,
    _check_pair_arguments,
    _check_unit_arguments,
)
from varnu.db._rows import (  # noqa: F401
    _COMPACT_JSON_ENCODER,
    _COPY_COMMENTS,
    _COPY_PARTS,
    _COPY_TAGS,
    _child_copy_rows,
    _comment_copy_row,
    _comment_row_bytes,
    _integer_bytes,
    _json_bytes,
    _part_copy_row,
    _part_row_bytes,
    _serialized_unit_bytes,
    _tag_copy_row,
    _tag_row_bytes,
    _text_bytes,
    _unit_copy_rows,
    _unit_row_bytes,
)
from varnu.db._setup import (  # noqa: F401
    _INSERT_CREATION_META,
    _NEWER_SCHEMA,
    _OTHER_LAYOUT,
    _SELECT_PARTITIONED,
    _SELECT_SCHEMA_VERSION,
    _SETUP_LOCK_KEY,
    _TABLE_IS_PARTITIONED,
    _UPSERT_SCHEMA_VERSION,
)

try:
    from varnu._native import TmCopyRows as _NativeCopyRows
except ImportError:  # not built: the load serialises its units in Python
    _NativeCopyRows = None

__all__ = ["TranslationMemory", "TranslationMemoryStream"]


_DEFAULT_LOAD_BATCH_BYTES = 16 * 1024 * 1024


def _field(name, expected, check, owner="TranslationMemory"):
    slot = "_slot" + name

    def get(self):
        try:
            return getattr(self, slot)
        except AttributeError:
            raise AttributeError(
                f"'{owner}' object has no attribute '{name}' "
                f"(made without its constructor)"
            ) from None

    def set_(self, value):
        setattr(self, slot, check(value))

    def delete(self):
        raise AttributeError(
            f"'{owner}' object attribute '{name}' cannot be deleted"
        )

    return property(get, set_, delete, f"The store's {name[1:]} ({expected}).")


def _check_pools(value):
    if not isinstance(value, WriterReaderPool):
        raise type_error("varnu.db.connection.WriterReaderPool", value)
    return value


class TranslationMemory(_SchemaSetup, _PlaceholderReindex, _Retrieval, _Search):
    """A PostgreSQL translation memory over a writer pool and a reader pool.

    Every coroutine has a blocking twin with the suffix ``_sync``. The twins run on the loop
    that owns the pools: the store's private event-loop thread when it was opened by
    `connect_sync`, else the loop that opened it, which must then run in another thread.
    """

    __slots__ = ("_slot_pools", "_slot_pipeline", "_slot_partitioned", "_owner", "_runner",
                 "__weakref__")

    _pools = _field("_pools", "WriterReaderPool", _check_pools)
    _pipeline = _field("_pipeline", "bool", check_bool)
    _partitioned = _field("_partitioned", "bool", check_bool)

    def __init__(self, pools, pipeline):
        _check_pools(pools)
        check_bool(pipeline)
        self._pools = pools
        self._pipeline = pipeline
        self._partitioned = True
        # The pools belong to the loop they were opened on: the one running now, if any.
        self._owner = running_loop()
        self._runner = None

    def _keep_runner(self, runner):
        """Adopt the private loop thread whose loop opened the pools; it stops once the store
        is gone."""
        self._runner = runner
        self._owner = runner.loop
        weakref.finalize(self, runner.stop)

    def __repr__(self):
        partitioned = getattr(self, "_slot_partitioned", None)
        pipeline = getattr(self, "_slot_pipeline", None)
        return f"<TranslationMemory partitioned={partitioned} pipeline={pipeline}>"

    @_on_owner_loop
    async def __aenter__(self):
        return self

    @_on_owner_loop
    async def __aexit__(self, exc_type, exc, traceback):
        await self.close()

    # --- loading --------------------------------------------------------------------------

    @_mark_coroutine_function
    def load(self, document, *, batch_size=5000, max_batch_bytes=_DEFAULT_LOAD_BATCH_BYTES,
             project="", domain="", progress=True):
        """Store every unit of ``document``, all or nothing, in one transaction.

        The call checks the argument types; the returned awaitable does the rest and gives a
        `LoadStats`.
        """
        _check_load_arguments(self, document, batch_size, max_batch_bytes, project, domain,
                              progress)
        return on_owner_loop(
            _owner_of(self),
            self._load(document, batch_size, max_batch_bytes, project, domain, progress),
        )

    def load_sync(self, document, *, batch_size=5000,
                  max_batch_bytes=_DEFAULT_LOAD_BATCH_BYTES, project="", domain="",
                  progress=True):
        _check_load_arguments(self, document, batch_size, max_batch_bytes, project, domain,
                              progress)
        return run_blocking(
            _owner_of(self),
            self._load(document, batch_size, max_batch_bytes, project, domain, progress),
        )

    async def _load(self, document, batch_size, max_batch_bytes, project, domain, progress):
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if max_batch_bytes < 1:
            raise ValueError("max_batch_bytes must be at least 1")
        started = time.perf_counter()
        source_locale = document.source_locale
        units_read = 0
        units_written = 0
        total = len(document.data) if isinstance(document, BaseStructure) else None
        target = document.target_locale
        if not target:
            target = ",".join(document.target_locales or ())
        logger.info("Loading data (source_locale=%s, target_locale=%s)", source_locale, target)
        units = _load_units(document)
        # The document's units are pulled here, on the loop's thread; one reader thread makes
        # the next batch's rows from them while the server merges this one.
        feed = _UnitFeed(units, asyncio.get_running_loop())
        try:
            progress_units = tqdm(total=total, desc="Loading TM", unit="units",
                                  disable=not progress)
            reader = concurrent.futures.ThreadPoolExecutor(1, "varnu-tm-load")
            try:
                async with self._pools.writer.connection() as conn:
                    async with conn.transaction():
                        await self._ensure_partition(conn, source_locale)
                        await self._create_temp_tables(conn)
                        analyze_at = _FIRST_STORED_ANALYZE
                        new_partition = await _NewPartitionLoad.for_load(
                            conn, self._partitioned, source_locale)
                        if new_partition is None and self._partitioned:
                            async with conn.cursor() as cursor:
                                await _analyze_default_partition(cursor)
                        batches = _load_batches(
                            feed, source_locale, project, domain,
                            staged=new_partition is None,
                            native=conn.info.encoding == "utf-8",
                            batch_size=batch_size, max_batch_bytes=max_batch_bytes,
                            progress=progress_units)
                        async with contextlib.aclosing(_drawn_ahead(batches, reader)) as drawn:
                            async for batch in drawn:
                                units_read += len(batch)
                                logger.debug("Flushing batch of %d units", len(batch))
                                if new_partition is not None:
                                    units_written += await new_partition.stage(conn, batch)
                                    continue
                                analyze = None
                                if units_written + len(batch) >= analyze_at:
                                    analyze = self._analyze_statement(source_locale)
                                    analyze_at = 2 * (units_written + len(batch))
                                units_written += await self._flush_batch(conn, batch,
                                                                         analyze=analyze)
                        if new_partition is not None:
                            await new_partition.finish(
                                conn, batch_size, self._analyze_statement(source_locale))
            finally:
                # A draw still running may wait for units: it is told they have run out, and
                # it ends before the document's iterator closes.
                feed.close()
                reader.shutdown(wait=True)
                progress_units.close()
        finally:
            units.close()
        stats = LoadStats(units_read=units_read, units_written=units_written,
                          seconds=time.perf_counter() - started)
        logger.info("Loaded %d units (%d written) in %.2fs", stats.units_read,
                    stats.units_written, stats.seconds)
        return stats

    async def _ensure_partition(self, conn, source_locale):
        """Give the locale a partition of its own (partitioned stores only), inside the load's
        transaction."""
        check_str(source_locale)
        if not self._partitioned:
            return
        name = partition_name_for_locale(source_locale)
        logger.debug("Ensuring partition %s for source_locale=%s", name, source_locale)
        async with conn.cursor() as cursor:
            await cursor.execute(_PARTITION_EXISTS, (sql.Identifier(name).as_string(conn),))
            row = await cursor.fetchone()
            if row is None or row[0] is not True:
                await cursor.execute(_LOCK_PARTITION_NAME, (_PARTITION_LOCK_PREFIX + name,))
            await cursor.execute(
                _PARTITION_STATEMENT.format(sql.Identifier(name), sql.Literal(source_locale))
            )
            await cursor.execute(_UPSERT_PARTITION_META, ("partition:" + source_locale, name))

    def _analyze_statement(self, source_locale):
        """The statement that refreshes the statistics of the rows a load writes to. The load's
        own rows are invisible to the server's automatic analysis until it commits; planned on
        missing or stale figures, the merge's lookups scan every stored row of the locale, batch
        after batch."""
        table = partition_name_for_locale(source_locale) if self._partitioned else (
            "translation_units")
        # Only the columns the merge's lookups filter on: with a column list the server also
        # skips the expression indexes, whose md5 digests are most of a full analysis's cost.
        return sql.SQL("ANALYZE {} ({})").format(
            sql.Identifier(table), sql.SQL(", ").join(map(sql.Identifier, _LOOKUP_COLUMNS))
        )

    async def _create_temp_tables(self, conn):
        async with conn.cursor() as cursor:
            for statement in _CREATE_STAGING:
                await cursor.execute(statement)

    async def _flush_batch(self, conn, batch, *, analyze=None):
        """Stage ``batch`` by COPY and merge it into the stored tables; the number of units
        written. ``analyze``, when given, runs right after the batch's new rows are in, before
        they are looked up."""
        if not isinstance(batch, (list, _RowBatch)):
            raise type_error("list", batch)
        async with conn.cursor() as cursor:
            await cursor.execute(_TRUNCATE_STAGING)
            await _copy_batch(cursor, _COPY_UNITS, batch, by_unit_id=False)
            return await _merge_batch(cursor, analyze)

    # --- streaming ------------------------------------------------------------------------

    def stream(self, *, source_locale, target_locale, include_tags=True, batch_size=1000):
        """The stored units of one locale pair as an asynchronous sequence of (unit key,
        `Data`) pairs, read through a server-side cursor one batch at a time."""
        check_str(source_locale)
        check_str(target_locale)
        check_bool(include_tags)
        check_int(batch_size)
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        return TranslationMemoryStream(self, source_locale=source_locale,
                                       target_locale=target_locale, include_tags=include_tags,
                                       batch_size=batch_size)

    # --- closing --------------------------------------------------------------------------

    @_on_owner_loop
    async def close(self):
        """Close the pools (the store keeps no mark of it: later operations fail with the
        pool's own error)."""
        logger.info("Closing database connection pools")
        await self._pools.close()

    def close_sync(self):
        return run_blocking(_owner_of(self), self.close())


def _adopt_wing_methods(cls):
    """Name the wings' methods as the store's own: the interpreter shows a method's qualified
    name in its argument errors and in its coroutines, and pickles it by that name."""
    for wing in cls.__mro__[1:-1]:
        for name, member in vars(wing).items():
            if name.startswith("__"):
                continue
            for function in (member, getattr(member, "__wrapped__", None), getattr(member, "_function", None)):
                if callable(function) and hasattr(function, "__qualname__"):
                    function.__qualname__ = f"{cls.__qualname__}.{name}"
                    function.__module__ = cls.__module__


_adopt_wing_methods(TranslationMemory)

# A blocking twin says what its coroutine does, so help() shows both alike.
for _name in dir(TranslationMemory):
    _twin = getattr(TranslationMemory, _name)
    if _name.endswith("_sync") and _twin.__doc__ is None:
        _twin.__doc__ = "Blocking twin of `%s`: %s" % (
            _name[:-5], getattr(TranslationMemory, _name[:-5]).__doc__.split("\n\n")[0])
del _name, _twin


# --- loading: argument checks, batching, size estimate, COPY rows ----------------------------


def _check_load_arguments(memory, document, batch_size, max_batch_bytes, project, domain,
                          progress):
    check_instance(memory, TranslationMemory, "varnu.db.operations.TranslationMemory")
    check_instance(
        document,
        (BaseStructure, StreamingStructure),
        "union[varnu.data.structure.BaseStructure, varnu.data.structure.StreamingStructure]",
    )
    check_int(batch_size)
    check_int(max_batch_bytes)
    check_str(project)
    check_str(domain)
    check_bool(progress)


def _load_batches(units, source_locale, project, domain, *, staged, native, batch_size,
                  max_batch_bytes, progress):
    """The load's batches of ``units`` ((key, unit, target locale) triples): `_RowBatch`es made
    natively, or (not ``native``: a connection that does not speak UTF-8) lists of
    `SerializedUnit`. ``staged``: rows for the staging tables, else for a new partition."""
    if native and _NativeCopyRows is not None:
        rows = _NativeCopyRows(
            units, source_locale, project, domain, staged,
            functools.partial(_python_copy_rows, source_locale, project, domain, staged),
            _RECORD_KINDS)
        while (made := rows.next_batch(batch_size, max_batch_bytes)) is not None:
            progress.update(made[0])
            yield _RowBatch(*made)
        return
    serialized = (_storable(_serialize_unit(key, data, source_locale, locale, project, domain))
                  for key, data, locale in units)
    for batch in _iter_load_batches(serialized, batch_size=batch_size,
                                    max_batch_bytes=max_batch_bytes):
        progress.update(len(batch))
        yield batch



def _any(value):
    return value


def _check_memory(value):
    return check_instance(value, TranslationMemory, "varnu.db.operations.TranslationMemory")


def _stream_field(name, expected, check=_any):
    return _field(name, expected, check, owner="TranslationMemoryStream")


class TranslationMemoryStream:
    """The stored units of one locale pair as an asynchronous sequence of (unit key, `Data`)
    pairs, and an asynchronous scope that closes it.

    The first request borrows a reader connection and opens a server-side cursor on it; the
    stream then holds at most one batch of rebuilt units, and gives the connection back when it
    is closed, runs out, or is collected unclosed (with a warning).
    """

    __slots__ = ("_slot_memory", "_slot_source_locale", "_slot_target_locale",
                 "_slot_include_tags", "_slot_batch_size", "_slot_connection_context",
                 "_slot_connection", "_slot_cursor_context", "_slot_cursor", "_slot_pending",
                 "_slot_closed", "_loop", "_busy")

    _memory = _stream_field("_memory", "TranslationMemory", _check_memory)
    _source_locale = _stream_field("_source_locale", "str", check_str)
    _target_locale = _stream_field("_target_locale", "str", check_str)
    _include_tags = _stream_field("_include_tags", "bool", check_bool)
    _batch_size = _stream_field("_batch_size", "int", check_int)
    _connection_context: Optional[_AsyncContext[_UnitConnection]] = _stream_field(
        "_connection_context", "the connection's scope or None")
    _connection: Optional[_UnitConnection] = _stream_field(
        "_connection", "the borrowed connection or None")
    _cursor_context: Optional[_AsyncContext[_UnitCursor]] = _stream_field(
        "_cursor_context", "the cursor's scope or None")
    _cursor: Optional[_UnitCursor] = _stream_field("_cursor", "the open cursor or None")
    _pending = _stream_field("_pending", "queue of (str, Data) pairs")
    _closed = _stream_field("_closed", "bool", check_bool)

    def __init__(self, memory, *, source_locale, target_locale, include_tags, batch_size):
        self._memory = memory
        self._source_locale = source_locale
        self._target_locale = target_locale
        self._include_tags = include_tags
        self._batch_size = batch_size
        self._connection_context = None
        self._connection = None
        self._cursor_context = None
        self._cursor = None
        self._pending = collections.deque()
        self._closed = False
        self._loop = None
        self._busy = False

    def __repr__(self):
        return (f"<TranslationMemoryStream {getattr(self, '_slot_source_locale', None)!r} -> "
                f"{getattr(self, '_slot_target_locale', None)!r} "
                f"closed={getattr(self, '_slot_closed', None)}>")

    def _owner(self):
        return _owner_of(getattr(self, "_slot_memory", None))

    def __aiter__(self):
        return self

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc_value, traceback):
        await self.aclose()

    async def __anext__(self):
        return await on_owner_loop(self._owner(), self._next_item())

    async def aclose(self):
        await on_owner_loop(self._owner(), self._close())

    async def _initialize(self):
        await on_owner_loop(self._owner(), self._open())

    async def _open(self):
        if self._cursor is not None:
            return
        self._loop = asyncio.get_running_loop()
        try:
            self._connection_context = self._memory._pools.reader.connection()
            self._connection = _ServerCursorConnection(
                await self._connection_context.__aenter__())
            self._cursor_context = self._connection.cursor(
                name=_STREAM_CURSOR_NAME, row_factory=class_row(UnitFetchRow))
            self._cursor = await self._cursor_context.__aenter__()
        except BaseException as error:
            # Nothing half-open stays behind: a scope whose entry failed holds nothing, and a
            # connection already lent goes back, so that the next request starts afresh.
            self._cursor_context = None
            context, self._connection_context = self._connection_context, None
            if self._connection is not None:
                self._connection = None
                await context.__aexit__(type(error), error, error.__traceback__)
            raise
        await self._cursor.execute(queries.FETCH_UNITS_QUERY,
                                   (self._source_locale, self._target_locale))

    async def _next_item(self):
        if self._closed:
            raise StopAsyncIteration
        pending = self._pending
        if pending:
            return pending.popleft()
        # Two requests reading batches at once would each replace the other's queue.
        if getattr(self, "_busy", False):
            raise RuntimeError("the translation memory stream is already reading its next "
                               "batch; await one request at a time")
        self._busy = True
        try:
            return await self._next_batch(pending)
        finally:
            self._busy = False

    async def _next_batch(self, pending):
        await self._open()
        cursor = self._cursor
        connection = self._connection
        if cursor is None or connection is None:
            raise StopAsyncIteration
        batch = []
        while len(batch) < self._batch_size:
            try:
                row = await cursor.__anext__()
            except StopAsyncIteration:
                break
            batch.append(check_instance(row, UnitFetchRow, "varnu.db.models.UnitFetchRow"))
        if not batch:
            await self._close()
            raise StopAsyncIteration
        children = await self._memory._children_for_units(batch, self._include_tags, connection)
        pending.clear()
        pending.extend(deserialize_unit(child) for child in children)
        return pending.popleft()

    async def _close(self):
        if self._closed:
            return
        self._closed = True
        try:
            if self._cursor_context is not None:
                context, self._cursor_context = self._cursor_context, None
                await context.__aexit__(None, None, None)
        finally:
            # The connection goes back to the pool even when closing the cursor failed.
            if self._connection_context is not None:
                context, self._connection_context = self._connection_context, None
                await context.__aexit__(None, None, None)
            self._connection = None
            self._cursor = None

    def __del__(self):
        connection_context = getattr(self, "_slot_connection_context", None)
        if connection_context is None or getattr(self, "_slot_closed", True):
            return
        cursor_context = getattr(self, "_slot_cursor_context", None)
        self._slot_closed = True
        self._slot_connection_context = self._slot_cursor_context = None
        self._slot_connection = self._slot_cursor = None
        message = (f"translation memory stream {self._slot_source_locale!r} -> "
                   f"{self._slot_target_locale!r} was not closed; its connection goes back "
                   f"to the pool now (close it with aclose or an 'async with' block)")
        warnings.warn(message, ResourceWarning, stacklevel=2)
        logger.warning("%s", message)
        loop = getattr(self, "_loop", None)
        if loop is None or loop.is_closed():
            return
        try:
            future = asyncio.run_coroutine_threadsafe(
                _release_dropped(cursor_context, connection_context), loop)
        except RuntimeError:  # the loop closed meanwhile
            return
        with _RELEASES_LOCK:
            _RELEASES.add(future)
        future.add_done_callback(_forget_release)


