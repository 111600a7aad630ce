"""The `TranslationMemory` object: schema set-up, loading documents, the placeholder re-index,
matching and closing, with the staging statements and limits that its operations share.

The object holds no connection between operations: each borrows one from the writer pool
(operations that change the store) or the reader pool (operations that only read) for one
scoped block, committed when the block ends normally and rolled back when it fails.
"""

import asyncio
import collections
import concurrent.futures
import contextlib
import datetime
import functools
import json
import operator
import struct
import threading
import time
import warnings
import weakref
from typing import Any, Optional, Protocol, TypeVar

import psycopg
from psycopg import sql
from psycopg.rows import class_row
from tqdm import tqdm

from varnu._records import INT, checked, record
from varnu._typecheck import (
    check_bool,
    check_count,
    check_dict,
    check_instance,
    check_instance_or_none,
    check_int,
    check_list,
    check_str,
    check_tuple,
    type_error,
)
from varnu.core.logger import logger
from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from varnu.data.tag_types import TieData
from varnu.db import _pipelined, queries
from varnu.db._loop import on_owner_loop, run_blocking, running_loop
from varnu.db.pools import WriterReaderPool
from varnu.db.matching import (
    PLACEHOLDER_INDEX_VERSION,
    _rank_key,
    canonical_match_text,
    rows_to_match_results,
    tag_rows_signature,
    tags_signature_from_tags,
)
from varnu.db.models import (
    CommentFetchRow,
    CommentInsertRow,
    LoadStats,
    MatchRow,
    PartFetchRow,
    PartInsertRow,
    SerializedUnit,
    TagFetchRow,
    TagInsertRow,
    UnitFetchRow,
    UnitWithChildren,
)
from varnu.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CREATE_PLACEHOLDER_INDEXES,
    CREATE_TEMP_COMMENTS,
    CREATE_TEMP_PARTS,
    CREATE_TEMP_REPEATS,
    CREATE_TEMP_TAGS,
    CREATE_TEMP_UNIT_MAP,
    CREATE_TEMP_UNITS,
    CURRENT_VERSION,
    DEDUP_KEY,
    MIGRATIONS,
    partition_name_for_locale,
    schema_for_partitioning,
)
from varnu.db.serialization import _load_units, _serialize_unit, deserialize_unit
from varnu.types.match import MatchResult

try:
    from varnu._native import TmCopyRows as _NativeCopyRows
except ImportError:  # not built: the load serialises its units in Python
    _NativeCopyRows = None

__all__ = ["TranslationMemory", "TranslationMemoryStream"]

_COPY_UNITS = """
COPY tmp_varnu_units (
    load_id, id, unit_key, source_text, source_match_text, placeholder_signature,
    placeholder_index_version, target_text, source_locale, target_locale, status,
    previous_source, next_source, project, domain, usage_count, plural_variant, plural_count,
    plural_category, extensions
) FROM STDIN
"""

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

# Sizes JSON values for the load's batch estimate; writes nothing to the store.
_COMPACT_JSON_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))

_COPY_TAGS = """
COPY tmp_varnu_tags (
    load_id, source_locale, tag_id, tag_type, position, tag_order, attribute_data, pair_id,
    original_name, original_text, attributes, is_source
) FROM STDIN
"""

_COPY_PARTS = """
COPY tmp_varnu_parts (load_id, source_locale, is_source, position, part_type, value)
FROM STDIN
"""

_COPY_COMMENTS = """
COPY tmp_varnu_comments (
    load_id, source_locale, context, timestamp, context_key, system, project, creator_id,
    extensions
) FROM STDIN
"""

_PARTITION_STATEMENT = sql.SQL(
    "CREATE TABLE IF NOT EXISTS {} PARTITION OF translation_units FOR VALUES IN ({})"
)
# "IF NOT EXISTS" does not hold against a session creating the same table at that moment: the
# one that commits second fails on the catalogue's unique keys. A load that does not find its
# partition takes this lock on the partition's name before creating it, so a second one waits
# and then finds the partition the first committed. The lock ends with the load's transaction;
# loads that find the partition take none and run side by side as before.
_PARTITION_EXISTS = "SELECT to_regclass(%s) IS NOT NULL"
_LOCK_PARTITION_NAME = "SELECT pg_advisory_xact_lock(hashtextextended(%s, 0))"
_PARTITION_LOCK_PREFIX = "varnu partition "
_UPSERT_PARTITION_META = """
INSERT INTO _varnu_meta (key, value)
VALUES (%s, %s)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value
"""
_STAGING_TABLES = (
    "tmp_varnu_units", "tmp_varnu_tags", "tmp_varnu_parts", "tmp_varnu_comments",
    "tmp_varnu_unit_map", "tmp_varnu_repeats",
)
_CREATE_STAGING = (
    CREATE_TEMP_UNITS, CREATE_TEMP_TAGS, CREATE_TEMP_PARTS, CREATE_TEMP_COMMENTS,
    CREATE_TEMP_UNIT_MAP, CREATE_TEMP_REPEATS,
)
_TRUNCATE_STAGING = "TRUNCATE " + ", ".join(_STAGING_TABLES)
_TRUNCATE_MERGED = "TRUNCATE tmp_varnu_units, tmp_varnu_unit_map"
# Fresh staging rows have no statistics; without them the merge's joins are planned blind.
# Only the columns that the merge joins and filters on are sampled.
_ANALYZE_STAGED = (
    "ANALYZE tmp_varnu_units (load_id, id, unit_key, target_text, source_locale, target_locale)"
)
# The stored rows' statistics are refreshed after a load's first written batch, and again each
# time it has doubled the units written: a logarithmic number of times.
_FIRST_STORED_ANALYZE = 1
_LOOKUP_COLUMNS = (
    "source_hash", "context_hash", "unit_key", "target_text", "source_locale", "target_locale",
)
_MERGE_STATEMENTS = (
    queries.UPDATE_EXISTING_UNTRANSLATED_QUERY,
    queries.MAP_EXISTING_UNTRANSLATED_QUERY,
    queries.DELETE_MAPPED_STAGED_UNITS_QUERY,
    queries.UPSERT_AND_MAP_UNITS_QUERY,
    queries.DELETE_MAPPED_TAGS_QUERY,
    queries.DELETE_MAPPED_PARTS_QUERY,
    queries.DELETE_MAPPED_COMMENTS_QUERY,
    queries.INSERT_TAGS_QUERY,
    queries.INSERT_PARTS_QUERY,
    queries.INSERT_COMMENTS_QUERY,
)

# A load whose own partition statement created its locale's partition holds the unit table
# exclusively until it commits (the server locks a partitioned table to add a partition), so no
# other session can write to that partition meanwhile: every row the partition will hold comes
# from this load. Such a load detaches the empty partition inside its transaction, drops the
# partition's keys and most of its indexes, COPYs its units straight in, and attaches the
# partition again before it commits, which builds those indexes once instead of keeping them
# up row by row (and the unique ones check the result). Units
# that repeat an identity are found by building the unique de-duplication index; only when
# that fails (or an untranslated unit repeats its key) are the repeats moved out again and
# merged in order, the way any load merges. A rollback restores the partition as it was.
_HOLDS_UNIT_TABLE = """
SELECT EXISTS (
    SELECT FROM pg_locks
    WHERE locktype = 'relation' AND relation = to_regclass('translation_units')
      AND pid = pg_backend_pid() AND mode = 'AccessExclusiveLock' AND granted
)
"""
# The key check of every child row a load writes looks its unit up through the partitioned
# table. While the default partition has never been analysed (it is empty in a store of this
# system, so nothing ever analyses it), the server plans every one of those checks afresh,
# which costs several times the check itself: each load analyses it once, before it writes.
# A load that finds it locked (another load analysing it) goes on without: the figures are
# visible to all sessions as soon as they are written.
_DEFAULT_PARTITION_UNANALYZED = """
SELECT EXISTS (
    SELECT FROM pg_class WHERE oid = to_regclass('tu_default') AND reltuples < 0
)
"""
_ANALYZE_DEFAULT_PARTITION = "ANALYZE (SKIP_LOCKED) tu_default"
_DETACH_PARTITION = sql.SQL("ALTER TABLE translation_units DETACH PARTITION {}")
_ATTACH_PARTITION = sql.SQL("ALTER TABLE translation_units ATTACH PARTITION {} FOR VALUES IN ({})")
# The partition's keys and indexes that the load drops, each with the constraint it backs, if
# any. All of them go: the rows are made off the GIL while the server takes the batch before,
# so the client no longer holds the server up, and a trigram index built once at the end costs
# less than its upkeep row by row.
_PARTITION_INDEXES = """
SELECT index.relname, pg_constraint.conname
FROM pg_index
JOIN pg_class AS index ON index.oid = pg_index.indexrelid
LEFT JOIN pg_constraint
  ON pg_constraint.conindid = pg_index.indexrelid
 AND pg_constraint.conrelid = pg_index.indrelid
WHERE pg_index.indrelid = %s::regclass
"""
_DROP_CONSTRAINT = sql.SQL("ALTER TABLE {} DROP CONSTRAINT {}")
_DROP_INDEXES = sql.SQL("DROP INDEX {}")
# Unnamed, the index takes the name the server gives the partition's copy of the table's
# de-duplication index, which the attachment then adopts.
_CREATE_PARTITION_DEDUP_INDEX = sql.SQL("CREATE UNIQUE INDEX ON {} (" + DEDUP_KEY + ")")
_COPY_PARTITION_UNITS = sql.SQL("""
COPY {} (
    id, unit_key, source_text, source_match_text, placeholder_signature,
    placeholder_index_version, target_text, source_locale, target_locale, status,
    previous_source, next_source, project, domain, usage_count, plural_variant, plural_count,
    plural_category, extensions
) FROM STDIN
""")
# Untranslated units never meet the unique index (their target digest is NULL): a repeat of
# one, under the same key, is looked for on its own.
_UNTRANSLATED_REPEAT_EXISTS = sql.SQL("""
SELECT EXISTS (
    SELECT FROM {}
    WHERE target_text IS NULL
    GROUP BY source_hash, context_hash, unit_key, target_locale
    HAVING count(*) > 1
)
""")
# Every unit after the first of its identity moves to tmp_varnu_queue, in the order in which
# the load met them (the partition's rows are in COPY order: nothing else was written to it),
# later occurrences after earlier ones. Queued units carry their id as their staging key, as
# their staged children do.
_QUEUE_PARTITION_REPEATS = sql.SQL("""
WITH keyed AS (
    SELECT id, ctid AS position, target_locale, source_hash, context_hash,
           COALESCE(md5(target_text), '') AS target_digest,
           CASE WHEN target_text IS NULL THEN unit_key ELSE '' END AS untranslated_key
    FROM {table}
), repeated AS (
    SELECT target_locale, source_hash, context_hash, target_digest, untranslated_key
    FROM keyed
    GROUP BY target_locale, source_hash, context_hash, target_digest, untranslated_key
    HAVING count(*) > 1
), ranked AS (
    SELECT keyed.id, keyed.position,
           row_number() OVER (
               PARTITION BY keyed.target_locale, keyed.source_hash, keyed.context_hash,
                   keyed.target_digest, keyed.untranslated_key
               ORDER BY keyed.position
           ) AS occurrence
    FROM keyed
    JOIN repeated USING (target_locale, source_hash, context_hash, target_digest,
                         untranslated_key)
), moved AS (
    DELETE FROM {table} AS stored
    USING ranked
    WHERE stored.id = ranked.id AND ranked.occurrence > 1
    RETURNING ranked.occurrence, ranked.position, stored.*
)
INSERT INTO tmp_varnu_queue
SELECT row_number() OVER (ORDER BY occurrence, position) - 1,
       id, id, unit_key, source_text, source_match_text, placeholder_signature,
       placeholder_index_version, target_text, source_locale, target_locale, status,
       previous_source, next_source, project, domain, usage_count, plural_variant,
       plural_count, plural_category, extensions
FROM moved
""")
_CREATE_QUEUE = """
CREATE TEMP TABLE tmp_varnu_queue (
    rank BIGINT NOT NULL PRIMARY KEY,
    LIKE tmp_varnu_units
) ON COMMIT DROP
"""
_TRUNCATE_QUEUE_BATCH = "TRUNCATE tmp_varnu_units, tmp_varnu_unit_map, tmp_varnu_repeats"
_RESTORE_QUEUE_BATCH = f"""
INSERT INTO tmp_varnu_units
SELECT {queries.STAGED_UNIT_COLUMNS}
FROM tmp_varnu_queue
WHERE rank >= %s AND rank < %s
ORDER BY rank
"""
# The units whose staged children go in with the partition's first rows: every unit with
# children that was not queued as a repeat.
_MAP_FIRST_CHILD_OWNERS = """
INSERT INTO tmp_varnu_unit_map (load_id, unit_id, source_locale)
SELECT DISTINCT owner.load_id, owner.load_id, owner.source_locale
FROM (
    SELECT load_id, source_locale FROM tmp_varnu_tags
    UNION ALL SELECT load_id, source_locale FROM tmp_varnu_parts
    UNION ALL SELECT load_id, source_locale FROM tmp_varnu_comments
) AS owner
WHERE NOT EXISTS (SELECT FROM tmp_varnu_queue AS queued WHERE queued.load_id = owner.load_id)
"""
_INSERT_FIRST_CHILDREN = (
    queries.INSERT_TAGS_QUERY, queries.INSERT_PARTS_QUERY, queries.INSERT_COMMENTS_QUERY,
)
_DROP_MAPPED_STAGED_CHILDREN = tuple(
    f"DELETE FROM {table} AS staged USING tmp_varnu_unit_map AS map "
    "WHERE staged.load_id = map.load_id"
    for table in ("tmp_varnu_tags", "tmp_varnu_parts", "tmp_varnu_comments")
)
# Index builds sort in memory up to this much; a server set higher keeps its own setting.
_BUILD_MEMORY = "512MB"
_RAISE_BUILD_MEMORY = """
SELECT set_config('maintenance_work_mem', %s, true)
WHERE pg_size_bytes(current_setting('maintenance_work_mem')) < pg_size_bytes(%s)
"""
# The btree builds sort with this many helper processes, never more than the server lets
# parallel queries have; a session set higher keeps its own setting.
_BUILD_WORKERS = 4
_RAISE_BUILD_WORKERS = """
SELECT set_config('max_parallel_maintenance_workers',
                  least(%s, current_setting('max_parallel_workers')::int)::text, true)
WHERE current_setting('max_parallel_maintenance_workers')::int
      < least(%s, current_setting('max_parallel_workers')::int)
"""

# Rows of one COPY go to the server in chunks of about this many characters.
_COPY_CHUNK_CHARS = 1 << 18

# The text COPY format's escapes; every other character stands for itself.
_COPY_ESCAPES = str.maketrans({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"})
_COPY_NULL = "\\N"
# JSON sent to the store: NaN and infinities have no JSON form and are refused here, by name,
# rather than by the server's parser.
_STORED_JSON_ENCODER = json.JSONEncoder(
    ensure_ascii=False, separators=(",", ":"), allow_nan=False
)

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
        try:
            progress_units = tqdm(total=total, desc="Loading TM", unit="units",
                                  disable=not progress)
            # One thread reads and encodes the next batch while the server merges this one.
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
                            units, source_locale, project, domain,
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
                # A draw still running holds the document's iterator: it ends before that closes.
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
            after = (last.row.score, last.page_usage_count, last.page_updated_at, last.row.id)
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
            after = (last.page_usage_count, last.page_updated_at, last.row.id)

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
        match_rows = [check_instance(row, _MatchCandidateRow, "_MatchCandidateRow").row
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
                            for item in bar:
                                results.append(await self._match_from_input_on_connection(
                                    conn, item, limit, threshold))
                    finally:
                        _pipelined.SESSION.reset(token)
            except BaseException:
                # A failed pipeline leaves the connection in a state no later borrower should
                # meet: close it, so that the pool replaces it instead of lending it again.
                await conn.close()
                raise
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


# The record classes the native rows road reads, in the order it takes them.
_RECORD_KINDS = (Data, Tags, TieData, TextPart, CodePart, Comment, Origin, Meta, Plural,
                 AdjacentContext)


class _RowBatch:
    """A batch whose rows are already in the text COPY format (UTF-8): its unit rows and its
    tag, part and comment rows, each kind possibly empty."""

    __slots__ = ("count", "units", "tags", "parts", "comments")

    def __init__(self, count, units, tags, parts, comments):
        self.count = count
        self.units = units
        self.tags = tags
        self.parts = parts
        self.comments = comments

    def __len__(self):
        return self.count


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


def _python_copy_rows(source_locale, project, domain, staged, unit_key, data, target_locale):
    """One unit's size estimate and COPY rows (unit, tags, parts, comments) by the Python
    serialisation, for the units the native road leaves to it."""
    item = _storable(_serialize_unit(unit_key, data, source_locale, target_locale, project,
                                     domain))
    batch = [item]
    by_unit_id = not staged
    return (
        _serialized_unit_bytes(item),
        "".join(_unit_copy_rows(batch, staged=staged)),
        "".join(_child_copy_rows(batch, "tags", TagInsertRow, _tag_copy_row, by_unit_id)),
        "".join(_child_copy_rows(batch, "parts", PartInsertRow, _part_copy_row, by_unit_id)),
        "".join(_child_copy_rows(batch, "comments", CommentInsertRow, _comment_copy_row,
                                 by_unit_id)),
    )


# The text fields of each row record, in COPY column order, and its JSON object fields. The
# ids are the serialisation's own UUIDs.
_UNIT_TEXT_FIELDS = (
    "unit_key", "source_text", "source_match_text", "placeholder_signature", "target_text",
    "source_locale", "target_locale", "status", "previous_source", "next_source", "project",
    "domain", "plural_variant", "plural_category",
)
_CHILD_FIELDS = (
    ("tags", "tag", ("source_locale", "tag_id", "tag_type", "attribute_data", "pair_id",
                     "original_name", "original_text"), "attributes"),
    ("parts", "part", ("source_locale", "part_type", "value"), None),
    ("comments", "comment", ("source_locale", "context", "timestamp", "context_key", "system",
                             "project", "creator_id"), "extensions"),
)


def _storable(item):
    """``item`` (a `SerializedUnit`), refused when one of its texts holds U+0000.

    PostgreSQL text and JSONB cannot hold that character: the server would fail the batch's
    COPY with an error that names neither the unit nor the field, after whatever the load had
    sent before it.
    """
    field = _nul_field(item)
    if field is not None:
        raise ValueError(
            f"translation-memory unit {item.unit.unit_key!r} holds a NUL character (0x00) in "
            f"its {field}, which PostgreSQL cannot store"
        )
    return item


def _nul_field(item):
    """The first field of ``item``'s rows that holds U+0000, named for a message; None when
    no field does."""
    unit = item.unit
    for name in _UNIT_TEXT_FIELDS:
        value = getattr(unit, name)
        if value is not None and "\x00" in value:
            return name
    if _json_holds_nul(unit.extensions):
        return "extensions"
    for field, kind, names, json_name in _CHILD_FIELDS:
        for row in getattr(item, field):
            for name in names:
                if "\x00" in getattr(row, name):
                    return f"{kind} {name}"
            if json_name is not None and _json_holds_nul(getattr(row, json_name)):
                return f"{kind} {json_name}"
    return None


def _json_holds_nul(value):
    # The stored JSON objects are the serialisation's own: a few levels deep at most.
    if isinstance(value, str):
        return "\x00" in value
    if isinstance(value, dict):
        return any(_json_holds_nul(key) or _json_holds_nul(member)
                   for key, member in value.items())
    if isinstance(value, list):
        return any(_json_holds_nul(member) for member in value)
    return False


def _iter_load_batches(units, *, batch_size, max_batch_bytes):
    """Lists of consecutive units, each at most ``batch_size`` long and at most
    ``max_batch_bytes`` in estimated staging size; a unit larger than that alone is refused."""
    batch = []
    batch_bytes = 0
    for item in units:
        item_bytes = _serialized_unit_bytes(item)
        if item_bytes > max_batch_bytes:
            raise ValueError(
                f"translation-memory unit {item.unit.unit_key!r} requires {item_bytes} "
                f"serialized bytes; max_batch_bytes is {max_batch_bytes}"
            )
        if batch and (len(batch) >= batch_size or batch_bytes + item_bytes > max_batch_bytes):
            yield batch
            batch = []
            batch_bytes = 0
        batch.append(item)
        batch_bytes += item_bytes
    if batch:
        yield batch


class _NewPartitionLoad:
    """The road of a load whose transaction created its locale's partition (see
    _HOLDS_UNIT_TABLE): units are COPYed into the detached partition, without keys, and the
    partition is attached again by `finish`."""

    __slots__ = ("table", "source_locale", "has_children")

    def __init__(self, table, source_locale):
        self.table = table
        self.source_locale = source_locale
        self.has_children = False

    @classmethod
    async def for_load(cls, conn, partitioned, source_locale):
        """The road for this load, with the partition detached and bare; None when the load
        did not create its partition."""
        if not partitioned:
            return None
        table = sql.Identifier(partition_name_for_locale(source_locale))
        async with conn.cursor() as cursor:
            await cursor.execute(_HOLDS_UNIT_TABLE)
            row = await cursor.fetchone()
            if row is None or row[0] is not True:
                return None
            await cursor.execute(_PARTITION_INDEXES, (table.as_string(conn),))
            owned = await cursor.fetchall()
            await cursor.execute(_DETACH_PARTITION.format(table))
            await _analyze_default_partition(cursor)
            for _, constraint in owned:
                if constraint is not None:
                    await cursor.execute(_DROP_CONSTRAINT.format(table,
                                                                 sql.Identifier(constraint)))
            indexes = [sql.Identifier(index) for index, constraint in owned
                       if constraint is None]
            if indexes:
                await cursor.execute(_DROP_INDEXES.format(sql.SQL(", ").join(indexes)))
            await cursor.execute(_CREATE_QUEUE)
        return cls(table, source_locale)

    async def stage(self, conn, batch):
        """COPY ``batch`` into the partition, its children into staging; the units written."""
        if not isinstance(batch, (list, _RowBatch)):
            raise type_error("list", batch)
        async with conn.cursor() as cursor:
            self.has_children = await _copy_batch(
                cursor, _COPY_PARTITION_UNITS.format(self.table), batch, by_unit_id=True
            ) or self.has_children
        return len(batch)

    async def finish(self, conn, batch_size, analyze):
        """Resolve repeats, attach the partition (building its indexes), write the children
        and merge the repeats, inside the load's transaction."""
        async with conn.cursor() as cursor:
            await cursor.execute(_RAISE_BUILD_MEMORY, (_BUILD_MEMORY, _BUILD_MEMORY))
            await cursor.execute(_RAISE_BUILD_WORKERS, (_BUILD_WORKERS, _BUILD_WORKERS))
            await cursor.execute(_UNTRANSLATED_REPEAT_EXISTS.format(self.table))
            row = await cursor.fetchone()
            repeats = row is not None and row[0] is True
            if not repeats:
                try:
                    async with conn.transaction():
                        await cursor.execute(_CREATE_PARTITION_DEDUP_INDEX.format(self.table))
                except psycopg.errors.UniqueViolation:
                    repeats = True
            if repeats:
                await cursor.execute(_QUEUE_PARTITION_REPEATS.format(table=self.table))
                queued = cursor.rowcount
                await cursor.execute(_CREATE_PARTITION_DEDUP_INDEX.format(self.table))
            await cursor.execute(_ATTACH_PARTITION.format(self.table,
                                                          sql.Literal(self.source_locale)))
            # The merge of the repeats below looks the stored rows up; and a store that was
            # just filled should not be planned on blind figures once committed.
            await cursor.execute(analyze)
            if self.has_children:
                await cursor.execute(_MAP_FIRST_CHILD_OWNERS)
                for statement in _INSERT_FIRST_CHILDREN:
                    await cursor.execute(statement)
                if repeats:
                    for statement in _DROP_MAPPED_STAGED_CHILDREN:
                        await cursor.execute(statement)
            if repeats:
                for start in range(0, queued, batch_size):
                    await cursor.execute(_TRUNCATE_QUEUE_BATCH)
                    await cursor.execute(_RESTORE_QUEUE_BATCH, (start, start + batch_size))
                    await _merge_batch(cursor)


async def _analyze_default_partition(cursor):
    """Analyse the default partition if it never was (see _DEFAULT_PARTITION_UNANALYZED)."""
    await cursor.execute(_DEFAULT_PARTITION_UNANALYZED)
    row = await cursor.fetchone()
    if row is not None and row[0] is True:
        await cursor.execute(_ANALYZE_DEFAULT_PARTITION)


_NO_MORE = object()


async def _drawn_ahead(batches, reader):
    """The items of ``batches``, each drawn by ``reader`` (a one-thread executor) while the
    caller works on the one before. A draw's error is raised where its item would have been."""
    pending = _draw(batches, reader)
    while True:
        item = await pending
        if item is _NO_MORE:
            return
        pending = _draw(batches, reader)
        yield item


def _draw(batches, reader):
    future = asyncio.wrap_future(reader.submit(next, batches, _NO_MORE))
    # A draw left behind by a failed merge is not awaited; its error is not the load's.
    future.add_done_callback(lambda done: done.cancelled() or done.exception())
    return future


def _serialized_unit_bytes(item):
    """The size of one unit's staging rows in the text COPY format (escapes not counted)."""
    size = _unit_row_bytes(item.unit)
    for row in item.tags:
        size += _tag_row_bytes(row)
    for row in item.parts:
        size += _part_row_bytes(row)
    for row in item.comments:
        size += _comment_row_bytes(row)
    return size


def _text_bytes(value):
    if value is None:
        return 2
    return len(value) if value.isascii() else len(value.encode("utf-8"))


def _integer_bytes(value):
    return 2 if value is None else len("%d" % value)


def _json_bytes(value):
    if not value:
        return 2
    return sum(
        len(piece) if piece.isascii() else len(piece.encode("utf-8"))
        for piece in _COMPACT_JSON_ENCODER.iterencode(value)
    )


def _unit_row_bytes(row):
    # 20 columns: 19 tabs and the line end. The text terms are summed inline: a load sizes
    # every unit it reads.
    size = (
        20
        + _integer_bytes(row.placeholder_index_version)
        + _integer_bytes(row.usage_count)
        + _integer_bytes(row.plural_count)
        + _json_bytes(row.extensions)
    )
    for value in (
        row.load_id, row.id, row.unit_key, row.source_text, row.source_match_text,
        row.placeholder_signature, row.target_text, row.source_locale, row.target_locale,
        row.status, row.previous_source, row.next_source, row.project, row.domain,
        row.plural_variant, row.plural_category,
    ):
        if value is None:
            size += 2
        elif value.isascii():
            size += len(value)
        else:
            size += len(value.encode("utf-8"))
    return size


def _tag_row_bytes(row):
    # 12 columns, the boolean one letter.
    return (
        12
        + _text_bytes(row.load_id)
        + _text_bytes(row.source_locale)
        + _text_bytes(row.tag_id)
        + _text_bytes(row.tag_type)
        + _integer_bytes(row.position)
        + _integer_bytes(row.tag_order)
        + _text_bytes(row.attribute_data)
        + _text_bytes(row.pair_id)
        + _text_bytes(row.original_name)
        + _text_bytes(row.original_text)
        + _json_bytes(row.attributes)
        + 1
    )


def _part_row_bytes(row):
    return (
        6
        + _text_bytes(row.load_id)
        + _text_bytes(row.source_locale)
        + 1
        + _integer_bytes(row.position)
        + _text_bytes(row.part_type)
        + _text_bytes(row.value)
    )


def _comment_row_bytes(row):
    return (
        9
        + _text_bytes(row.load_id)
        + _text_bytes(row.source_locale)
        + _text_bytes(row.context)
        + _text_bytes(row.timestamp)
        + _text_bytes(row.context_key)
        + _text_bytes(row.system)
        + _text_bytes(row.project)
        + _text_bytes(row.creator_id)
        + _json_bytes(row.extensions)
    )


def _copy_text(value):
    """A text field of the text COPY format: the four characters the format gives meaning to
    are escaped, so no value can end a field or a row."""
    if value is None:
        return _COPY_NULL
    if "\\" in value or "\t" in value or "\n" in value or "\r" in value:
        return value.translate(_COPY_ESCAPES)
    return value


def _copy_integer(value):
    return _COPY_NULL if value is None else "%d" % value


def _copy_bool(value):
    return "t" if value else "f"


def _copy_json(value):
    return _copy_text(_STORED_JSON_ENCODER.encode(value)) if value else "{}"


def _unit_copy_rows(batch, *, staged=True):
    """Unit rows for the staging table, or (not ``staged``) for the stored table, which has no
    staging key."""
    for item in batch:
        if not isinstance(item, SerializedUnit):
            raise type_error("varnu.db.models.SerializedUnit", item)
        row = item.unit
        line = "\t".join((
            _copy_text(row.id),
            _copy_text(row.unit_key),
            _copy_text(row.source_text),
            _copy_text(row.source_match_text),
            _copy_text(row.placeholder_signature),
            _copy_integer(row.placeholder_index_version),
            _copy_text(row.target_text),
            _copy_text(row.source_locale),
            _copy_text(row.target_locale),
            _copy_text(row.status),
            _copy_text(row.previous_source),
            _copy_text(row.next_source),
            _copy_text(row.project),
            _copy_text(row.domain),
            _copy_integer(row.usage_count),
            _copy_text(row.plural_variant),
            _copy_integer(row.plural_count),
            _copy_text(row.plural_category),
            _copy_json(row.extensions),
        )) + "\n"
        yield _copy_text(row.load_id) + "\t" + line if staged else line


def _tag_copy_row(row, owner):
    return "\t".join((
        owner,
        _copy_text(row.source_locale),
        _copy_text(row.tag_id),
        _copy_text(row.tag_type),
        _copy_integer(row.position),
        _copy_integer(row.tag_order),
        _copy_text(row.attribute_data),
        _copy_text(row.pair_id),
        _copy_text(row.original_name),
        _copy_text(row.original_text),
        _copy_json(row.attributes),
        _copy_bool(row.is_source),
    )) + "\n"


def _part_copy_row(row, owner):
    return "\t".join((
        owner,
        _copy_text(row.source_locale),
        _copy_bool(row.is_source),
        _copy_integer(row.position),
        _copy_text(row.part_type),
        _copy_text(row.value),
    )) + "\n"


def _comment_copy_row(row, owner):
    return "\t".join((
        owner,
        _copy_text(row.source_locale),
        _copy_text(row.context),
        _copy_text(row.timestamp),
        _copy_text(row.context_key),
        _copy_text(row.system),
        _copy_text(row.project),
        _copy_text(row.creator_id),
        _copy_json(row.extensions),
    )) + "\n"


def _child_copy_rows(batch, field, kind, encode, by_unit_id):
    """Child rows keyed by their unit's staging key, or (``by_unit_id``) by the unit's id."""
    expected = "varnu.db.models." + kind.__name__
    for item in batch:
        owner = _copy_text(item.unit.id) if by_unit_id else None
        for row in getattr(item, field):
            if not isinstance(row, kind):
                raise type_error(expected, row)
            yield encode(row, owner or _copy_text(row.load_id))


async def _copy_batch(cursor, unit_statement, batch, *, by_unit_id):
    """COPY a batch's units by ``unit_statement`` (staged rows unless ``by_unit_id``) and its
    children into staging; whether it has any children."""
    if not isinstance(batch, _RowBatch):
        await _copy_rows(cursor, unit_statement, _unit_copy_rows(batch, staged=not by_unit_id))
        return await _copy_children(cursor, batch, by_unit_id=by_unit_id)
    await _copy(cursor, unit_statement, (batch.units,))
    for statement, rows in ((_COPY_TAGS, batch.tags), (_COPY_PARTS, batch.parts),
                            (_COPY_COMMENTS, batch.comments)):
        if rows:
            await _copy(cursor, statement, (rows,))
    return bool(batch.tags or batch.parts or batch.comments)


async def _copy_children(cursor, batch, by_unit_id=False):
    """Stage the batch's tags, parts and comments, each kind by one COPY if any unit has
    some; whether any did."""
    has_tags = has_parts = has_comments = False
    for item in batch:
        has_tags = has_tags or bool(item.tags)
        has_parts = has_parts or bool(item.parts)
        has_comments = has_comments or bool(item.comments)
    if has_tags:
        await _copy_rows(cursor, _COPY_TAGS, _child_copy_rows(
            batch, "tags", TagInsertRow, _tag_copy_row, by_unit_id))
    if has_parts:
        await _copy_rows(cursor, _COPY_PARTS, _child_copy_rows(
            batch, "parts", PartInsertRow, _part_copy_row, by_unit_id))
    if has_comments:
        await _copy_rows(cursor, _COPY_COMMENTS, _child_copy_rows(
            batch, "comments", CommentInsertRow, _comment_copy_row, by_unit_id))
    return has_tags or has_parts or has_comments


async def _copy_rows(cursor, statement, rows):
    """One COPY of ``rows`` (encoded lines), sent in chunks; any failure ends it as failed, so
    the server keeps none of its rows."""
    await _copy(cursor, statement, _row_chunks(rows))


def _row_chunks(rows):
    chunk = []
    size = 0
    for line in rows:
        chunk.append(line)
        size += len(line)
        if size >= _COPY_CHUNK_CHARS:
            yield "".join(chunk)
            chunk = []
            size = 0
    if chunk:
        yield "".join(chunk)


async def _copy(cursor, statement, chunks):
    """One COPY of ``chunks`` (text or UTF-8 bytes in the text COPY format); any failure ends
    it as failed, so the server keeps none of its rows."""
    failure = None
    try:
        async with cursor.copy(statement) as copy:
            try:
                for chunk in chunks:
                    await copy.write(chunk)
            except BaseException as error:
                failure = error
                raise
    except BaseException:
        # The driver reports a COPY ended by our own error as cancelled by the server; the
        # caller sees our error.
        if failure is not None:
            raise failure
        raise


async def _merge_batch(cursor, analyze=None):
    """Merge the staged batch, its repeats occurrence after occurrence; the units written."""
    await cursor.execute(_ANALYZE_STAGED)
    await cursor.execute(queries.DEFER_REPEATED_UNITS_QUERY)
    waiting = cursor.rowcount
    written = await _merge_staged(cursor, analyze)
    occurrence = 2
    while waiting > 0:
        await cursor.execute(_TRUNCATE_MERGED)
        await cursor.execute(queries.RESTORE_REPEATED_UNITS_QUERY, (occurrence,))
        if cursor.rowcount <= 0:  # occurrences are numbered without gaps
            raise RuntimeError("staged repeats went missing during the merge")
        waiting -= cursor.rowcount
        written += await _merge_staged(cursor)
        occurrence += 1
    return written


async def _merge_staged(cursor, analyze=None):
    """Merge the staged units into the stored tables; the number of units written."""
    for statement in _MERGE_STATEMENTS:
        await cursor.execute(statement)
        if analyze is not None and statement is queries.UPSERT_AND_MAP_UNITS_QUERY:
            await cursor.execute(analyze)
    await cursor.execute(queries.COUNT_MAPPED_UNITS_QUERY)
    row = await cursor.fetchone()
    if row is None:
        return 0
    count = row[0]
    return count if type(count) is int else int(str(count), 10)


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


def _language_of(locale):
    return locale.replace("_", "-").split("-", 1)[0].lower()


def _source_tags(tags):
    """The source side of ``tags`` alone (a `Tags` even when that side is empty)."""
    if tags is None:
        return None
    return Tags(source_tag_map=dict(tags.source_tag_map), source_parts=list(tags.source_parts))


def _target_tags(tags):
    """The target side of ``tags`` as one target's markup; None when that side is empty."""
    if tags is None or (not tags.target_tag_map and not tags.target_parts):
        return None
    return TargetTags(tag_map=dict(tags.target_tag_map), parts=list(tags.target_parts))


def _allocate_multilingual_key(unit_key, reserved_keys, used_keys, next_suffix):
    """``unit_key`` for its first entry, then "key#N" with the lowest N not taken by a stored
    key or an earlier entry (the search resumes where the last one for this key ended)."""
    if unit_key not in used_keys:
        used_keys.add(unit_key)
        return unit_key
    suffix = next_suffix.get(unit_key, 2)
    while True:
        candidate = f"{unit_key}#{suffix}"
        suffix += 1
        if candidate not in reserved_keys and candidate not in used_keys:
            next_suffix[unit_key] = suffix
            used_keys.add(candidate)
            return candidate


def _multilingual_data(children, locales):
    """One entry from rows of one source unit: the first row's source side, one target per
    row with a target locale, the unit's own fields from the row without one."""
    lead = deserialize_unit(children[0])[1]
    entry = Data(source=lead.source, tags=_source_tags(lead.tags),
                 previous_context=lead.previous_context, next_context=lead.next_context)
    for index, child in enumerate(children):
        unit = lead if index == 0 else deserialize_unit(child)[1]
        locale = child.unit.target_locale
        if not locale:
            entry.plural = unit.plural
            entry.meta = unit.meta
            entry.status = unit.status
            entry.comments = unit.comments
            entry.extensions = unit.extensions
            continue
        entry.targets[locale] = TargetData(
            text=unit.target, status=unit.status, tags=_target_tags(unit.tags),
            plural=unit.plural, meta=unit.meta, comments=unit.comments,
            extensions=unit.extensions,
        )
        if locale not in locales:
            locales.append(locale)
    return entry


# --- the stream --------------------------------------------------------------------------------

_STREAM_CURSOR_NAME = "varnu_stream"
# Rows asked of the server per round trip while a stream reads its cursor row by row.
_STREAM_FETCH_ROWS = 500

_T_co = TypeVar("_T_co", covariant=True)


class _AsyncContext(Protocol[_T_co]):
    """An asynchronous scope whose entry yields a value of the parameter type."""

    async def __aenter__(self) -> _T_co: ...

    async def __aexit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> Any: ...


class _UnitCursor(Protocol):
    """A cursor that runs the pair's statement and then gives its rows one at a time."""

    async def execute(self, query: str, params: "tuple[str, str]") -> None: ...

    def __aiter__(self) -> "_UnitCursor": ...

    async def __anext__(self) -> UnitFetchRow: ...


class _UnitConnection(Protocol):
    """A connection that opens a named server-side cursor in a scope of its own."""

    def cursor(self, *, name: str, row_factory: Any) -> _AsyncContext[_UnitCursor]: ...


class _ServerUnitCursor:
    """The row-at-a-time view of a server-side cursor: rows travel from the server in slices
    of `_STREAM_FETCH_ROWS`, and the end is signalled again on every request after the last
    row."""

    __slots__ = ("_cursor", "_rows", "_done")

    def __init__(self, cursor):
        self._cursor = cursor
        self._rows = collections.deque()
        self._done = False

    async def execute(self, query, params):
        await self._cursor.execute(query, params)

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self._rows:
            if self._done:
                raise StopAsyncIteration
            rows = await self._cursor.fetchmany(_STREAM_FETCH_ROWS)
            if len(rows) < _STREAM_FETCH_ROWS:
                self._done = True
            if not rows:
                raise StopAsyncIteration
            self._rows.extend(rows)
        return self._rows.popleft()


class _ServerCursorScope:
    """The scope of a named server-side cursor on a pooled connection: closes the cursor when
    left."""

    __slots__ = ("_cursor",)

    def __init__(self, connection, name, row_factory):
        self._cursor = connection.cursor(name=name, row_factory=row_factory)

    async def __aenter__(self):
        return _ServerUnitCursor(await self._cursor.__aenter__())

    async def __aexit__(self, exc_type, exc_value, traceback):
        return await self._cursor.__aexit__(exc_type, exc_value, traceback)


class _ServerCursorConnection:
    """A pooled connection whose `cursor` opens the stream's server-side cursor scope; every
    other operation (the child-row statements) goes to the connection itself."""

    __slots__ = ("_connection",)

    def __init__(self, connection):
        self._connection = connection

    def cursor(self, *, name=None, row_factory=None):
        if name is None:
            return self._connection.cursor(row_factory=row_factory)
        return _ServerCursorScope(self._connection, name, row_factory)


def _any(value):
    return value


def _check_memory(value):
    return check_instance(value, TranslationMemory, "varnu.db.operations.TranslationMemory")


def _stream_field(name, expected, check=_any):
    return _field(name, expected, check, owner="TranslationMemoryStream")


# Releases of dropped streams still running: held here so that they are not collected midway.
_RELEASES = set()
_RELEASES_LOCK = threading.Lock()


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


async def _release_dropped(cursor_context, connection_context):
    """Close a dropped stream's cursor and give its connection (and its transaction, rolled
    back) to the pool."""
    failure = RuntimeError("translation memory stream dropped without being closed")
    try:
        if cursor_context is not None:
            await cursor_context.__aexit__(None, None, None)
    except Exception as error:  # the connection must still go back
        logger.warning("Closing a dropped stream's cursor failed: %s", error)
    finally:
        try:
            await connection_context.__aexit__(RuntimeError, failure, None)
        except RuntimeError as error:
            if error is not failure:
                logger.warning("Returning a dropped stream's connection failed: %s", error)
        except Exception as error:
            logger.warning("Returning a dropped stream's connection failed: %s", error)


def _forget_release(future):
    with _RELEASES_LOCK:
        _RELEASES.discard(future)


# --- matching ------------------------------------------------------------------------------

_SET_SIMILARITY_THRESHOLD = "SELECT set_config('pg_trgm.similarity_threshold', %s, true)"


_MAX_PAGE_SIZE = 512


def _candidate_match_limit(limit):
    """How many non-applicable results a query keeps in reserve, plus ``limit``."""
    check_int(limit)
    return limit + min(max(limit * 3, 16), 1000)


def _match_page_size(limit):
    check_int(limit)
    return min(_candidate_match_limit(limit), _MAX_PAGE_SIZE)


def _real(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise type_error("float", value)
    return float(value)


def _single_precision(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


# The least positive single-precision number (a subnormal one).
_LEAST_POSITIVE_SINGLE = struct.unpack("<f", struct.pack("<I", 1))[0]


def _single_threshold(threshold):
    """``threshold`` in the similarity's own single precision, as the fuzzy pages compare it.

    A positive threshold too small for single precision would round to 0.0, which the server
    refuses to convert ("value out of range: underflow") and which would also admit candidates
    with no similarity at all; it asks for any similarity above zero, which is at least the
    least positive single-precision number.
    """
    value = _single_precision(threshold)
    if value == 0.0 and threshold > 0.0:
        return _LEAST_POSITIVE_SINGLE
    return value


def _threshold_setting(threshold):
    """The similarity setting for ``threshold``: its single-precision value, exactly.

    The trigram operator compares the single-precision similarity with this double setting;
    set to the double nearest the threshold (0.7), a similarity exactly at the threshold (0.7 in
    single precision, just below the double) would be left out.
    """
    return repr(_single_threshold(threshold))


class _BoundedMatchResults:
    """One query's results: the first ``limit`` applicable ones, and a bounded reserve of the
    others for when too few can be applied."""

    __slots__ = ("_limit", "_fallback_limit", "_safe", "_fallback")

    def __init__(self, limit):
        self._limit = limit
        self._fallback_limit = _candidate_match_limit(limit)
        self._safe = []
        self._fallback = []

    @property
    def full(self):
        return len(self._safe) >= self._limit

    def add(self, results):
        for result in results:
            check_instance(result, MatchResult, "varnu.types.match.MatchResult")
            if result.can_apply:
                if len(self._safe) < self._limit:
                    self._safe.append(result)
            elif len(self._fallback) < self._fallback_limit:
                self._fallback.append(result)

    def finish(self):
        ranked = self._safe + self._fallback
        ranked.sort(key=_rank_key, reverse=True)  # stable: ties keep their arrival order
        return ranked[:self._limit]


@record(native=False)
class _MatchCandidateRow:
    """A match page row: the candidate (`MatchRow`) and its place in the page order.

    ``page_usage_count``, ``page_updated_at`` (with the row's id, and its score on fuzzy pages)
    start the next page; they go back to the server exactly as read.
    """

    row: MatchRow = checked(MatchRow)
    page_usage_count: int = checked(INT, default=0)
    page_updated_at: Optional[datetime.datetime] = checked(datetime.datetime, nullable=True,
                                                           default=None)


_PAGE_FIELDS = ("page_usage_count", "page_updated_at")


def _candidate_rows(cursor):
    """Row factory of the match pages: a `_MatchCandidateRow` from the columns by name."""
    # The field names straight from the result: the cursor's description would build a
    # column object per column for every page.
    result = cursor.pgresult
    return _candidate_row_maker([] if result is None else [
        result.fname(index).decode() for index in range(result.nfields)])


def _candidate_row_maker(names):
    """The builder of a `_MatchCandidateRow` from one row's values, in the order of ``names``."""

    def make(values):
        fields = dict(zip(names, values))
        page = {name: fields.pop(name) for name in _PAGE_FIELDS if name in fields}
        return _MatchCandidateRow(row=MatchRow(**fields), **page)

    return make


def _check_batch_arguments(limit, threshold, progress):
    check_count(limit)
    threshold = _real(threshold)
    check_bool(progress)
    return threshold


def _check_match_range(limit, threshold):
    if limit < 1:
        raise ValueError("limit must be at least 1")
    # NaN is inside no range.
    if not 0.0 <= threshold <= 1.0:
        raise ValueError("threshold must be between 0.0 and 1.0")


def _required_match_value(item, key):
    # Absent or None is missing; a value of another kind is there, but of the wrong type.
    value = item.get(key)
    if value is None:
        raise ValueError(f"match input is missing '{key}'")
    return check_str(value)


def _optional_match_value(item, key):
    if key not in item:
        return ""
    return check_str(item[key])


def _match_input_values(item):
    """(source, source_locale, target_locale, previous_source, next_source) of one request."""
    check_dict(item)
    return (
        _required_match_value(item, "source"),
        _required_match_value(item, "source_locale"),
        _required_match_value(item, "target_locale"),
        _optional_match_value(item, "previous_source"),
        _optional_match_value(item, "next_source"),
    )
