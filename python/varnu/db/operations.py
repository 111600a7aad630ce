"""The `TranslationMemory` object: schema set-up, loading documents, the placeholder re-index,
matching, retrieval and closing, and the `TranslationMemoryStream` it hands out.

The object holds no connection between operations: each borrows one from the writer pool
(operations that change the store) or the reader pool (operations that only read) for one
scoped block, committed when the block ends normally and rolled back when it fails.

The machinery under the operations lives in sibling modules, one wing each: the load's COPY rows
(`_rows`), the load's road on the server (`_load`), the match pages (`_match_pages`), the folding
of multilingual documents (`_multilingual`) and what the stream stands on (`_stream`).
"""

import asyncio
import collections
import concurrent.futures
import contextlib
import functools
import operator
import time
import warnings
import weakref
from typing import Optional

from psycopg import sql
from psycopg.rows import class_row
from tqdm import tqdm

from varnu._typecheck import (
    check_bool,
    check_count,
    check_instance,
    check_instance_or_none,
    check_int,
    check_list,
    check_str,
    check_tuple,
    type_error,
)
from varnu.core.logger import logger
from varnu.data.structure import BaseStructure, StreamingStructure, Tags
from varnu.db import _pipelined, queries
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
from varnu.db._loop import on_owner_loop, run_blocking, running_loop
from varnu.db._match_pages import (
    _SET_SIMILARITY_THRESHOLD,
    _BoundedMatchResults,
    _candidate_row_maker,
    _candidate_rows,
    _check_batch_arguments,
    _check_match_range,
    _match_input_values,
    _match_page_size,
    _MatchCandidateRow,
    _real,
    _single_threshold,
    _threshold_setting,
)
from varnu.db._multilingual import _allocate_multilingual_key, _language_of, _multilingual_data
from varnu.db._rows import (
    _COPY_UNITS,
    _RECORD_KINDS,
    _iter_load_batches,
    _python_copy_rows,
    _RowBatch,
    _storable,
)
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
from varnu.db.pools import WriterReaderPool
from varnu.db.matching import (
    PLACEHOLDER_INDEX_VERSION,
    canonical_match_text,
    rows_to_match_results,
    tag_rows_signature,
    tags_signature_from_tags,
)
from varnu.db.models import (
    CommentFetchRow,
    LoadStats,
    MatchRow,
    PartFetchRow,
    TagFetchRow,
    UnitFetchRow,
    UnitWithChildren,
)
from varnu.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CREATE_PLACEHOLDER_INDEXES,
    CURRENT_VERSION,
    MIGRATIONS,
    partition_name_for_locale,
    schema_for_partitioning,
)
from varnu.db.serialization import _load_units, _serialize_unit, deserialize_unit
from varnu.io._twin import _mark_coroutine_function

# The wings' private names that callers, tests and benchmarks have always reached through this
# module, beside the ones it uses itself.
from varnu.db._load import _MERGE_STATEMENTS  # noqa: F401
from varnu.db._match_pages import _candidate_match_limit, _required_match_value  # noqa: F401
from varnu.db._multilingual import _source_tags, _target_tags  # noqa: F401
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

try:
    from varnu._native import TmCopyRows as _NativeCopyRows
except ImportError:  # not built: the load serialises its units in Python
    _NativeCopyRows = None

__all__ = ["TranslationMemory", "TranslationMemoryStream"]

# Rows this call had to skip (their canonical form cannot be computed) are left out, so that
# they cannot hold up the rows after them.
_FETCH_PLACEHOLDER_REINDEX_BATCH = """
SELECT id::text, source_locale, octet_length(source_text)
FROM translation_units
WHERE placeholder_index_version < 1
  AND (id, source_locale) NOT IN (SELECT * FROM unnest(%s::uuid[], %s::text[]))
ORDER BY source_locale, id
LIMIT %s
FOR UPDATE;
"""

_FETCH_PLACEHOLDER_REINDEX_SOURCES = """
SELECT target.id::text, target.source_locale, target.source_text
FROM unnest(
    %s::uuid[],
    %s::text[]
) WITH ORDINALITY AS requested(id, source_locale, position)
JOIN translation_units AS target
  ON target.id = requested.id
 AND target.source_locale = requested.source_locale
ORDER BY requested.position;
"""

_UPDATE_PLACEHOLDER_REINDEX_BATCH = """
UPDATE translation_units AS target
SET
    source_match_text = incoming.source_match_text,
    placeholder_signature = incoming.placeholder_signature,
    placeholder_index_version = %s
FROM unnest(
    %s::uuid[],
    %s::text[],
    %s::text[],
    %s::text[]
) AS incoming(id, source_locale, source_match_text, placeholder_signature)
WHERE target.id = incoming.id
  AND target.source_locale = incoming.source_locale;
"""

_DEFAULT_LOAD_BATCH_BYTES = 16 * 1024 * 1024
_DEFAULT_REINDEX_BATCH_BYTES = 16 * 1024 * 1024
_MAX_REINDEX_SOURCE_BYTES = 64 * 1024 * 1024

# Set-up's own meta statements. The first creation keeps its time stamp: a later write of the
# creation rows (over a meta table that lost its version row) leaves created_at alone.
_SELECT_SCHEMA_VERSION = "SELECT value FROM _varnu_meta WHERE key = 'schema_version'"
_SELECT_PARTITIONED = "SELECT value FROM _varnu_meta WHERE key = 'partitioned'"
_INSERT_CREATION_META = """
INSERT INTO _varnu_meta (key, value)
VALUES ('schema_version', %s), ('created_at', now()::text), ('partitioned', %s)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value
WHERE _varnu_meta.key <> 'created_at'
"""
_UPSERT_SCHEMA_VERSION = """
INSERT INTO _varnu_meta (key, value) VALUES ('schema_version', %s)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value
"""
# Set-ups of one database run one at a time: the catalogue refuses two sessions creating the
# same extension, table or index at once.
_SETUP_LOCK_KEY = "varnu schema setup"
# Whether the unit table that exists is partitioned (the schema text keeps an existing table
# of either layout).
_TABLE_IS_PARTITIONED = """
SELECT relkind = 'p' FROM pg_class WHERE oid = to_regclass('translation_units')
"""

_NEWER_SCHEMA = (
    "Database schema is newer than this varnu version. Upgrade varnu before using this "
    "translation memory."
)
_OTHER_LAYOUT = (
    "translation_units already exists with different partitioning. Use the existing setup or "
    "create a fresh database."
)


def _on_owner_loop(method):
    """Run the coroutine on the loop that owns the store's pools, wherever it is awaited."""

    @functools.wraps(method)
    async def coroutine(self, *args, **kwargs):
        return await on_owner_loop(_owner_of(self), method(self, *args, **kwargs))

    return coroutine


def _owner_of(memory):
    # An object made without its constructor has no loop of its own.
    return getattr(memory, "_owner", None)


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


class TranslationMemory:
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

    # --- schema ---------------------------------------------------------------------------

    @_on_owner_loop
    async def setup(self, partitioned=True):
        """Create the schema on an empty database, or verify and migrate an existing store."""
        check_bool(partitioned)
        logger.info("Setting up database schema (partitioned=%s)", partitioned)
        async with self._pools.writer.connection() as conn:
            async with conn.cursor() as cursor:
                await cursor.execute(_LOCK_PARTITION_NAME, (_SETUP_LOCK_KEY,))
                logger.debug("Creating database extensions")
                await cursor.execute(CREATE_EXTENSIONS)
                logger.debug("Checking varnu schema metadata")
                await cursor.execute(CREATE_META_TABLE)
                await cursor.execute(_SELECT_SCHEMA_VERSION)
                row = await cursor.fetchone()
                if row is None:
                    await self._create_schema(cursor, partitioned)
                else:
                    await self._migrate_schema(cursor, partitioned, int(str(row[0]), 10))
        await self.reindex_placeholders()
        async with self._pools.writer.connection() as conn:
            async with conn.cursor() as cursor:
                await cursor.execute(_LOCK_PARTITION_NAME, (_SETUP_LOCK_KEY,))
                await cursor.execute(CREATE_PLACEHOLDER_INDEXES)
        logger.info("Database schema ready (version %d)", CURRENT_VERSION)

    async def _create_schema(self, cursor, partitioned):
        # A unit table left from before keeps its layout; the meta rows must not claim
        # another one.
        await cursor.execute(_TABLE_IS_PARTITIONED)
        row = await cursor.fetchone()
        if row is not None and row[0] is not partitioned:
            raise RuntimeError(_OTHER_LAYOUT)
        logger.info("Creating varnu database schema version %d", CURRENT_VERSION)
        await cursor.execute(schema_for_partitioning(partitioned))
        await cursor.execute(
            _INSERT_CREATION_META, (str(CURRENT_VERSION), "true" if partitioned else "false")
        )
        self._partitioned = partitioned

    async def _migrate_schema(self, cursor, partitioned, version):
        if version > CURRENT_VERSION:
            raise RuntimeError(_NEWER_SCHEMA)
        await cursor.execute(_SELECT_PARTITIONED)
        row = await cursor.fetchone()
        existing_partitioned = row is None or str(row[0]) == "true"
        if existing_partitioned is not partitioned:
            raise RuntimeError(_OTHER_LAYOUT)
        self._partitioned = existing_partitioned
        for target_version in range(version + 1, CURRENT_VERSION + 1):
            migration = MIGRATIONS.get(target_version)
            if migration is None:
                raise RuntimeError(
                    f"No database migration is available for version {target_version}"
                )
            logger.info("Migrating varnu database schema to version %d", target_version)
            await cursor.execute(migration)
            await cursor.execute(_UPSERT_SCHEMA_VERSION, (str(target_version),))

    def setup_sync(self, partitioned=True):
        return run_blocking(_owner_of(self), self.setup(partitioned))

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

    # --- placeholder re-index ------------------------------------------------------------

    @_on_owner_loop
    async def reindex_placeholders(self, *, batch_size=1000,
                                   max_batch_bytes=_DEFAULT_REINDEX_BATCH_BYTES):
        """Recompute the match text of every stale row, one committed batch at a time."""
        check_int(batch_size)
        check_int(max_batch_bytes)
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if max_batch_bytes < 1:
            raise ValueError("max_batch_bytes must be at least 1")
        updated = 0
        skipped_ids = []
        skipped_locales = []

        def skip(key, locale, reason):
            logger.warning("Skipping translation-memory source %r (source_locale=%s): %s",
                           key, locale, reason)
            skipped_ids.append(key)
            skipped_locales.append(locale)

        while True:
            async with self._pools.writer.connection() as conn:
                async with conn.transaction():
                    async with conn.cursor() as cursor:
                        await cursor.execute(_FETCH_PLACEHOLDER_REINDEX_BATCH,
                                             (skipped_ids, skipped_locales, batch_size))
                        locked = await cursor.fetchall()
                        if not locked:
                            break
                        within = []
                        for key, locale, size in locked:
                            size = size if type(size) is int else int(str(size), 10)
                            if size > _MAX_REINDEX_SOURCE_BYTES:
                                skip(str(key), str(locale),
                                     f"{size} bytes; the placeholder index limit is "
                                     f"{_MAX_REINDEX_SOURCE_BYTES}")
                            else:
                                within.append((key, locale, size))
                        if not within:
                            continue
                        ids, locales = _bounded_reindex_keys(within, max_batch_bytes)
                        await cursor.execute(_FETCH_PLACEHOLDER_REINDEX_SOURCES, (ids, locales))
                        rows = [(str(a), str(b), str(c)) for a, b, c in await cursor.fetchall()]
                        if len(rows) != len(ids):
                            raise RuntimeError(
                                "placeholder reindex source rows changed while locked"
                            )
                        failed = []
                        ids, locales, match_texts, signatures = await asyncio.to_thread(
                            _canonicalize_reindex_batch, rows, failed
                        )
                        for key, locale, error in failed:
                            skip(key, locale, error)
                        await cursor.execute(
                            _UPDATE_PLACEHOLDER_REINDEX_BATCH,
                            (PLACEHOLDER_INDEX_VERSION, ids, locales, match_texts, signatures),
                        )
                        updated += len(ids)
        if updated:
            logger.info("Reindexed %d translation-memory placeholder sources", updated)
        if skipped_ids:
            logger.warning("Skipped %d translation-memory placeholder sources whose match "
                           "text cannot be computed; they stay unindexed", len(skipped_ids))
        return updated

    def reindex_placeholders_sync(self, *, batch_size=1000,
                                  max_batch_bytes=_DEFAULT_REINDEX_BATCH_BYTES):
        return run_blocking(
            _owner_of(self),
            self.reindex_placeholders(batch_size=batch_size, max_batch_bytes=max_batch_bytes),
        )

    # --- retrieval ------------------------------------------------------------------------

    async def _children_for_units(self, units, include_tags, connection=None):
        """The stored codes, parts and comments of ``units``, one `UnitWithChildren` each;
        read over ``connection`` when given, else over a reader connection of its own."""
        _check_fetched_units(units, include_tags)
        if not units:
            return []
        if connection is not None:
            return await self._children_for_units_on_connection(units, include_tags, connection)
        async with self._pools.reader.connection() as conn:
            return await self._children_for_units_on_connection(units, include_tags, conn)

    async def _children_for_units_on_connection(self, units, include_tags, connection):
        """The child rows of ``units`` over ``connection`` (one statement per child table),
        grouped per unit in the statements' order."""
        _check_fetched_units(units, include_tags)
        ids = [unit.id for unit in units]
        tags_by_unit = {key: [] for key in ids}
        parts_by_unit = {key: [] for key in ids}
        comments_by_unit = {key: [] for key in ids}
        reads = [(comments_by_unit, CommentFetchRow, queries.FETCH_COMMENTS_FOR_UNITS_QUERY)]
        if include_tags:
            reads[:0] = [(tags_by_unit, TagFetchRow, queries.FETCH_TAGS_FOR_UNITS_QUERY),
                         (parts_by_unit, PartFetchRow, queries.FETCH_PARTS_FOR_UNITS_QUERY)]
        for grouped, row_type, statement in reads:
            async with connection.cursor(row_factory=class_row(row_type)) as cursor:
                await cursor.execute(statement, (ids,))
                for row in await cursor.fetchall():
                    grouped[row.unit_id].append(row)
        return [
            UnitWithChildren(unit=unit, tags=tags_by_unit[unit.id],
                             parts=parts_by_unit[unit.id], comments=comments_by_unit[unit.id])
            for unit in units
        ]

    async def _fetch_unit_rows(self, statement, params, *, one=False):
        """Unit rows of one statement, read over a reader connection that goes back to the pool
        before the rows are used."""
        async with self._pools.reader.connection() as conn, conn.cursor(
            row_factory=class_row(UnitFetchRow)
        ) as cursor:
            await cursor.execute(statement, params)
            if one:
                return await cursor.fetchone()
            return await cursor.fetchall()

    @_mark_coroutine_function
    def unit(self, unit_key, *, source_locale="", target_locale="", include_tags=True):
        """The stored unit with key ``unit_key`` (an empty locale matches any locale): a row
        with a target before one without, then the latest update. A key error when none is
        stored."""
        _check_unit_arguments(unit_key, source_locale, target_locale, include_tags)
        return on_owner_loop(_owner_of(self), self._unit(unit_key, source_locale, target_locale,
                                                         include_tags))

    def unit_sync(self, unit_key, *, source_locale="", target_locale="", include_tags=True):
        _check_unit_arguments(unit_key, source_locale, target_locale, include_tags)
        return run_blocking(_owner_of(self), self._unit(unit_key, source_locale, target_locale,
                                                        include_tags))

    async def _unit(self, unit_key, source_locale, target_locale, include_tags):
        row = await self._fetch_unit_rows(
            queries.FETCH_UNIT_BY_KEY_QUERY,
            (unit_key, source_locale, source_locale, target_locale, target_locale), one=True)
        if row is None:
            raise KeyError(unit_key)
        (children,) = await self._children_for_units([row], include_tags)
        return deserialize_unit(children)[1]

    @_mark_coroutine_function
    def to_document(self, *, source_locale, target_locale, include_tags=True):
        """Every stored unit of one locale pair as a document keyed by unit key, in key order.
        Of rows sharing a key, a row with a target wins over one without, then the latest."""
        _check_pair_arguments(source_locale, target_locale, include_tags)
        return on_owner_loop(_owner_of(self),
                             self._to_document(source_locale, target_locale, include_tags))

    def to_document_sync(self, *, source_locale, target_locale, include_tags=True):
        _check_pair_arguments(source_locale, target_locale, include_tags)
        return run_blocking(_owner_of(self),
                            self._to_document(source_locale, target_locale, include_tags))

    async def _to_document(self, source_locale, target_locale, include_tags):
        rows = await self._fetch_unit_rows(queries.FETCH_UNITS_QUERY,
                                           (source_locale, target_locale))
        data = {}
        for children in await self._children_for_units(rows, include_tags):
            key, unit = deserialize_unit(children)
            data[key] = unit
        return BaseStructure(source_locale=source_locale, target_locale=target_locale or None,
                             data=data)

    @_mark_coroutine_function
    def to_multilingual_document(self, *, source_locale, target_locales=(), include_tags=True):
        """Every stored unit of ``source_locale`` (only those of ``target_locales`` when
        given) folded into one document with one target per locale."""
        check_str(source_locale)
        check_bool(include_tags)
        return on_owner_loop(_owner_of(self), self._to_multilingual_document(
            source_locale, target_locales, include_tags))

    def to_multilingual_document_sync(self, *, source_locale, target_locales=(),
                                      include_tags=True):
        check_str(source_locale)
        check_bool(include_tags)
        return run_blocking(_owner_of(self), self._to_multilingual_document(
            source_locale, target_locales, include_tags))

    async def _to_multilingual_document(self, source_locale, target_locales, include_tags):
        requested = tuple(target_locales)
        for locale in requested:
            check_str(locale)
        if requested:
            rows = await self._fetch_unit_rows(queries.FETCH_UNITS_BY_SOURCE_TARGETS_QUERY,
                                               (source_locale, list(requested)))
        else:
            rows = await self._fetch_unit_rows(queries.FETCH_UNITS_BY_SOURCE_QUERY,
                                               (source_locale,))
        grouped = {}
        for children in await self._children_for_units(rows, include_tags):
            row = children.unit
            identity = (row.unit_key, row.source_text, row.previous_source, row.next_source)
            grouped.setdefault(identity, []).append(children)
        reserved_keys = {row.unit_key for row in rows}
        used_keys = set()
        next_suffix = {}
        locales = []
        data = {}
        for (unit_key, *_), members in grouped.items():
            locale_counts = collections.Counter(c.unit.target_locale for c in members)
            if any(count > 1 for count in locale_counts.values()):
                chunks = [[member] for member in members]
            else:
                chunks = [members]
            for chunk in chunks:
                key = _allocate_multilingual_key(unit_key, reserved_keys, used_keys, next_suffix)
                data[key] = _multilingual_data(chunk, locales)
        return BaseStructure(
            source_locale=source_locale,
            target_locale=None,
            data=data,
            target_locales=tuple(locales),
            target_languages=tuple(_language_of(locale) for locale in locales),
        )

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

    # --- matching -------------------------------------------------------------------------

    @_mark_coroutine_function
    def match(self, *, source, source_locale, target_locale, previous_source="",
              next_source="", limit=5, threshold=0.5, source_tags=None, tag_signature=None,
              require_tags=False):
        """Up to ``limit`` suggestions for ``source``: applicable ones first, then by score.

        The call checks the argument types; the returned awaitable does the rest.
        """
        return on_owner_loop(_owner_of(self), self._checked_match(
            source, source_locale, target_locale, previous_source, next_source, limit,
            threshold, source_tags, tag_signature, require_tags))

    def match_sync(self, *, source, source_locale, target_locale, previous_source="",
                   next_source="", limit=5, threshold=0.5, source_tags=None,
                   tag_signature=None, require_tags=False):
        return run_blocking(_owner_of(self), self._checked_match(
            source, source_locale, target_locale, previous_source, next_source, limit,
            threshold, source_tags, tag_signature, require_tags))

    def _checked_match(self, source, source_locale, target_locale, previous_source,
                       next_source, limit, threshold, source_tags, tag_signature, require_tags):
        """The match coroutine, after the type checks that every match call makes at once."""
        for value in (source, source_locale, target_locale, previous_source, next_source):
            check_str(value)
        check_count(limit)
        threshold = _real(threshold)
        check_instance_or_none(source_tags, Tags, "varnu.data.structure.Tags or None")
        if tag_signature is not None and not isinstance(tag_signature, tuple):
            raise type_error("tuple or None", tag_signature)
        check_bool(require_tags)
        return self._match(source, source_locale, target_locale, previous_source, next_source,
                           limit, threshold, source_tags, tag_signature, require_tags)

    async def _match(self, source, source_locale, target_locale, previous_source, next_source,
                     limit, threshold, source_tags, tag_signature, require_tags):
        _check_match_range(limit, threshold)
        if tag_signature:
            signature = tag_signature
        elif source_tags is not None:
            signature = tags_signature_from_tags(source_tags)
        else:
            signature = ()
        require_context = bool(previous_source) or bool(next_source)
        logger.debug("Matching source_locale=%s target_locale=%s limit=%d threshold=%.2f",
                     source_locale, target_locale, limit, threshold)
        async with self._pools.reader.connection() as conn:
            results = await self._match_results_on_connection(
                conn, source, source_locale, target_locale, previous_source, next_source,
                limit, threshold, require_context, require_tags, signature)
        logger.debug("Match returned %d results", len(results))
        return results

    async def _match_results_on_connection(self, conn, source, source_locale, target_locale,
                                           previous_source, next_source, limit, threshold,
                                           require_context, require_tags,
                                           source_tag_signature):
        """Search one query on ``conn``: in-context pages (when context counts), exact pages,
        then fuzzy pages, until ``limit`` applicable results are held or the pages run out.

        Runs in the connection's current transaction (never ended here), so that the
        similarity threshold set before the fuzzy pages holds for all of them.
        """
        for value in (source, source_locale, target_locale, previous_source, next_source):
            check_str(value)
        check_int(limit)
        threshold = _real(threshold)
        check_bool(require_context)
        check_bool(require_tags)
        check_tuple(source_tag_signature)
        query_match = canonical_match_text(source)
        page_size = _match_page_size(limit)
        retained = _BoundedMatchResults(limit)
        text = query_match.text
        head = (text, text, query_match.signature, source_locale, target_locale)
        context = head + (previous_source, next_source)
        query = (source, source_locale, previous_source, next_source, require_context,
                 require_tags, source_tag_signature)
        if require_context:
            await self._scan_exact_match_pages(conn, context, queries.ICE_MATCH_QUERY, retained,
                                               page_size, *query)
        if not retained.full:
            await self._scan_exact_match_pages(conn, context + (require_context,),
                                               queries.MATCH_QUERY, retained, page_size,
                                               *query)
        if not retained.full:
            await self._hold_threshold(conn, threshold)
        fuzzy = head + (_single_threshold(threshold),)
        after = (None, None, None, None)
        while not retained.full:
            rows = await self._fetch_match_page(conn, queries.FUZZY_MATCH_QUERY,
                                                fuzzy + after + (page_size,))
            if not rows:
                break
            await self._retain_match_page(conn, retained, rows, *query)
            if retained.full or len(rows) < page_size:
                break
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database fuzzy-match page is missing its ordering timestamp")
            after = (last.score, last.page_usage_count, last.page_updated_at, last.id)
        return retained.finish()

    async def _hold_threshold(self, conn, threshold):
        """Set the similarity threshold for the current transaction of ``conn``, unless a batch
        holding that transaction has set it already.

        Only the fuzzy pages depend on it, so a search that its exact phases fill never sets it.
        """
        setting = _threshold_setting(threshold)
        session = _pipelined.SESSION.get()
        if session is not None and session.conn is not conn:
            session = None
        if session is not None and session.setting == setting:
            return
        async with conn.cursor() as cursor:
            await cursor.execute(_SET_SIMILARITY_THRESHOLD, (setting,))
        if session is not None:
            session.setting = setting
            session.cursor_used()

    async def _scan_exact_match_pages(self, conn, query_params, query, retained, page_size,
                                      source, source_locale, previous_source, next_source,
                                      require_context, require_tags, source_tag_signature):
        """Read an in-context or exact statement page by page into ``retained``."""
        check_tuple(query_params)
        check_str(query)
        check_instance(retained, _BoundedMatchResults, "_BoundedMatchResults")
        check_int(page_size)
        after = (None, None, None)
        while not retained.full:
            rows = await self._fetch_match_page(conn, query,
                                                query_params + after + (page_size,))
            if not rows:
                return
            await self._retain_match_page(conn, retained, rows, source, source_locale,
                                          previous_source, next_source, require_context,
                                          require_tags, source_tag_signature)
            if retained.full or len(rows) < page_size:
                return
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database exact-match page is missing its ordering timestamp")
            after = (last.page_usage_count, last.page_updated_at, last.id)

    async def _fetch_match_page(self, conn, query, params):
        """One page of a match statement, prepared on the server, as candidate rows."""
        check_str(query)
        check_tuple(params)
        session = _pipelined.SESSION.get()
        if session is not None and session.conn is conn:
            rows = await session.fetch(query, params, _candidate_row_maker)
            if rows is not None:
                return rows
            session.cursor_used()
        async with conn.cursor(row_factory=_candidate_rows) as cursor:
            await cursor.execute(query, params, prepare=True)
            return await cursor.fetchall()

    async def _retain_match_page(self, conn, retained, rows, source, source_locale,
                                 previous_source, next_source, require_context, require_tags,
                                 source_tag_signature):
        """Convert one page into match results and offer them all to ``retained``."""
        check_instance(retained, _BoundedMatchResults, "_BoundedMatchResults")
        check_list(rows)
        match_rows = [check_instance(row, _MatchCandidateRow, "_MatchCandidateRow")
                      for row in rows]
        if require_tags:
            signatures = await self._candidate_tag_signatures_on_connection(
                match_rows, source_locale, conn)
        else:
            signatures = {}
        retained.add(rows_to_match_results(match_rows, source, previous_source, next_source,
                                           require_context, require_tags,
                                           source_tag_signature, signatures))

    async def _candidate_tag_signatures(self, rows, source_locale):
        check_str(source_locale)
        async with self._pools.reader.connection() as conn:
            return await self._candidate_tag_signatures_on_connection(rows, source_locale, conn)

    async def _candidate_tag_signatures_on_connection(self, rows, source_locale, conn):
        """The source-side tag signature of every candidate unit, read in one statement."""
        check_str(source_locale)
        signatures = {}
        for row in rows:
            signatures.setdefault(check_instance(row, MatchRow, "varnu.db.models.MatchRow").id,
                                  [])
        async with conn.cursor() as cursor:
            await cursor.execute(queries.FETCH_TAG_SIGNATURES_QUERY,
                                 (list(signatures), source_locale))
            for unit_id, tag_type, pair_id in await cursor.fetchall():
                signatures.setdefault(unit_id, []).append((tag_type, pair_id))
        return {key: tag_rows_signature(pairs) for key, pairs in signatures.items()}

    # --- batch matching -------------------------------------------------------------------

    @_mark_coroutine_function
    def match_batch(self, inputs, *, limit=5, threshold=0.5, progress=True):
        """One result list per input, in input order (see `match`); the inputs are read one at
        a time."""
        threshold = _check_batch_arguments(limit, threshold, progress)
        return on_owner_loop(_owner_of(self),
                             self._match_batch(inputs, limit, threshold, progress))

    def match_batch_sync(self, inputs, *, limit=5, threshold=0.5, progress=True):
        threshold = _check_batch_arguments(limit, threshold, progress)
        return run_blocking(_owner_of(self),
                            self._match_batch(inputs, limit, threshold, progress))

    async def _match_batch(self, inputs, limit, threshold, progress):
        _check_match_range(limit, threshold)
        results = []
        input_iterator = iter(inputs)
        hinted_total = operator.length_hint(input_iterator, 0)
        total = hinted_total if hinted_total > 0 else None
        logger.debug("Running batch match%s",
                     f" for {hinted_total} queries" if total is not None else "")
        if not self._pipeline:
            with tqdm(input_iterator, total=total, desc="Matching", unit="queries",
                      disable=not progress) as bar:
                for item in bar:
                    results.append(await self._match_from_input(item, limit, threshold))
            return results
        refused = None
        async with self._pools.reader.connection() as conn:
            try:
                async with conn.pipeline() as pipeline:
                    # The whole batch is one transaction on this connection: a threshold set
                    # there holds for every later search of the batch, which then need not set
                    # it again.
                    token = _pipelined.SESSION.set(_pipelined.PipelinedSession(conn, pipeline))
                    try:
                        with tqdm(input_iterator, total=total, desc="Matching", unit="queries",
                                  disable=not progress) as bar:
                            taken = iter(bar)
                            while True:
                                # An input is taken and checked before the connection serves
                                # it: one that fails to come or is refused ends the batch with
                                # the connection as sound as the last search left it.
                                try:
                                    item = next(taken)
                                    _match_input_values(item)
                                except StopIteration:
                                    break
                                except Exception as error:
                                    refused = error
                                    break
                                results.append(await self._match_from_input_on_connection(
                                    conn, item, limit, threshold))
                    finally:
                        _pipelined.SESSION.reset(token)
            except BaseException:
                # A failed pipeline leaves the connection in a state no later borrower should
                # meet: close it, so that the pool replaces it instead of lending it again.
                await conn.close()
                raise
        if refused is not None:
            try:
                raise refused
            finally:
                refused = None
        return results

    async def _match_from_input(self, item, limit, threshold):
        source, source_locale, target_locale, previous_source, next_source = (
            _match_input_values(item))
        return await self._match(source, source_locale, target_locale, previous_source,
                                 next_source, limit, threshold, None, None, False)

    async def _match_from_input_on_connection(self, conn, item, limit, threshold):
        source, source_locale, target_locale, previous_source, next_source = (
            _match_input_values(item))
        return await self._match_results_on_connection(
            conn, source, source_locale, target_locale, previous_source, next_source, limit,
            threshold, bool(previous_source or next_source), False, ())

    # --- closing --------------------------------------------------------------------------

    @_on_owner_loop
    async def close(self):
        """Close the pools (the store keeps no mark of it: later operations fail with the
        pool's own error)."""
        logger.info("Closing database connection pools")
        await self._pools.close()

    def close_sync(self):
        return run_blocking(_owner_of(self), self.close())


# A blocking twin says what its coroutine does, so help() shows both alike.
for _name, _twin in list(vars(TranslationMemory).items()):
    if _name.endswith("_sync") and _twin.__doc__ is None:
        _twin.__doc__ = "Blocking twin of `%s`: %s" % (
            _name[:-5], getattr(TranslationMemory, _name[:-5]).__doc__.split("\n\n")[0])
del _name, _twin


def _bounded_reindex_keys(rows, max_batch_bytes):
    """The prefix of the locked rows that one pass re-indexes: at most ``max_batch_bytes``
    octets of source, but always the first row."""
    ids = []
    locales = []
    total = 0
    for key, locale, size in rows:
        key = str(key)
        locale = str(locale)
        size = size if type(size) is int else int(str(size), 10)
        if size > _MAX_REINDEX_SOURCE_BYTES:
            raise ValueError(
                f"translation-memory source '{key}' is {size} bytes; the placeholder index "
                f"limit is {_MAX_REINDEX_SOURCE_BYTES}"
            )
        if ids and total + size > max_batch_bytes:
            break
        ids.append(key)
        locales.append(locale)
        total += size
    return ids, locales


def _canonicalize_reindex_batch(rows, failed=None):
    """The match texts of ``rows``. With a ``failed`` list, a source whose canonical form
    cannot be computed is left out and recorded there as (key, locale, error) instead of
    ending the batch."""
    ids, locales, match_texts, signatures = [], [], [], []
    for row in rows:
        if (
            not isinstance(row, tuple)
            or len(row) != 3
            or not all(isinstance(item, str) for item in row)
        ):
            raise type_error("tuple[str, str, str]", row)
        key, locale, source = row
        try:
            canonical = canonical_match_text(source)
        except ValueError as error:
            if failed is None:
                raise
            failed.append((key, locale, str(error)))
            continue
        ids.append(key)
        locales.append(locale)
        match_texts.append(canonical.text)
        signatures.append(canonical.signature)
    return ids, locales, match_texts, signatures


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


# --- retrieval: argument checks, multilingual folding ----------------------------------------


def _check_fetched_units(units, include_tags):
    if not isinstance(units, list):
        raise type_error("list", units)
    for unit in units:
        check_instance(unit, UnitFetchRow, "varnu.db.models.UnitFetchRow")
    check_bool(include_tags)


def _check_unit_arguments(unit_key, source_locale, target_locale, include_tags):
    check_str(unit_key)
    check_str(source_locale)
    check_str(target_locale)
    check_bool(include_tags)


def _check_pair_arguments(source_locale, target_locale, include_tags):
    check_str(source_locale)
    check_str(target_locale)
    check_bool(include_tags)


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


