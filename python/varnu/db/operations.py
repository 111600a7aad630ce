"""The `TranslationMemory` object: schema set-up, loading documents, the placeholder re-index
and closing, with the staging statements and limits that its operations share.

The object holds no connection between operations: each borrows one from the writer pool
(operations that change the store) or the reader pool (operations that only read) for one
scoped block, committed when the block ends normally and rolled back when it fails.
"""

import asyncio
import concurrent.futures
import contextlib
import functools
import json
import time
import weakref

from psycopg import sql
from tqdm import tqdm

from varnu._typecheck import check_bool, check_instance, check_int, check_str, type_error
from varnu.core.logger import logger
from varnu.data.structure import BaseStructure, StreamingStructure
from varnu.db import queries
from varnu.db._loop import on_owner_loop, run_blocking, running_loop
from varnu.db.connection import WriterReaderPool
from varnu.db.matching import PLACEHOLDER_INDEX_VERSION, canonical_match_text
from varnu.db.models import (
    CommentInsertRow,
    LoadStats,
    PartInsertRow,
    SerializedUnit,
    TagInsertRow,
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
    MIGRATIONS,
    partition_name_for_locale,
    schema_for_partitioning,
)
from varnu.db.serialization import iter_serialized_units

__all__ = ["TranslationMemory"]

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
_ANALYZE_STAGED = "ANALYZE tmp_varnu_units"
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


def _field(name, expected, check):
    slot = "_slot" + name

    def get(self):
        try:
            return getattr(self, slot)
        except AttributeError:
            raise AttributeError(
                f"'TranslationMemory' object has no attribute '{name}' "
                f"(made without its constructor)"
            ) from None

    def set_(self, value):
        setattr(self, slot, check(value))

    def delete(self):
        raise AttributeError(
            f"'TranslationMemory' object attribute '{name}' cannot be deleted"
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
        serialized_units = iter_serialized_units(document, project=project, domain=domain)
        try:
            progress_units = tqdm(serialized_units, total=total, desc="Loading TM",
                                  unit="units", disable=not progress)
            # One thread reads and encodes the next batch while the server merges this one.
            reader = concurrent.futures.ThreadPoolExecutor(1, "varnu-tm-load")
            try:
                async with self._pools.writer.connection() as conn:
                    async with conn.transaction():
                        await self._ensure_partition(conn, source_locale)
                        await self._create_temp_tables(conn)
                        analyze_at = _FIRST_STORED_ANALYZE
                        batches = _iter_load_batches(progress_units, batch_size=batch_size,
                                                     max_batch_bytes=max_batch_bytes)
                        async with contextlib.aclosing(_drawn_ahead(batches, reader)) as drawn:
                            async for batch in drawn:
                                units_read += len(batch)
                                logger.debug("Flushing batch of %d units", len(batch))
                                analyze = None
                                if units_written + len(batch) >= analyze_at:
                                    analyze = self._analyze_statement(source_locale)
                                    analyze_at = 2 * (units_written + len(batch))
                                units_written += await self._flush_batch(conn, batch,
                                                                         analyze=analyze)
            finally:
                # A draw still running holds the document's iterator: it ends before that closes.
                reader.shutdown(wait=True)
                progress_units.close()
        finally:
            serialized_units.close()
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
        if not isinstance(batch, list):
            raise type_error("list", batch)
        async with conn.cursor() as cursor:
            await cursor.execute(_TRUNCATE_STAGING)
            await _copy_rows(cursor, _COPY_UNITS, _unit_copy_rows(batch))
            has_tags = has_parts = has_comments = False
            for item in batch:
                has_tags = has_tags or bool(item.tags)
                has_parts = has_parts or bool(item.parts)
                has_comments = has_comments or bool(item.comments)
            if has_tags:
                await _copy_rows(cursor, _COPY_TAGS,
                                 _child_copy_rows(batch, "tags", TagInsertRow, _tag_copy_row))
            if has_parts:
                await _copy_rows(cursor, _COPY_PARTS,
                                 _child_copy_rows(batch, "parts", PartInsertRow, _part_copy_row))
            if has_comments:
                await _copy_rows(cursor, _COPY_COMMENTS,
                                 _child_copy_rows(batch, "comments", CommentInsertRow,
                                                  _comment_copy_row))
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
    # 20 columns: 19 tabs and the line end.
    return (
        20
        + _text_bytes(row.load_id)
        + _text_bytes(row.id)
        + _text_bytes(row.unit_key)
        + _text_bytes(row.source_text)
        + _text_bytes(row.source_match_text)
        + _text_bytes(row.placeholder_signature)
        + _integer_bytes(row.placeholder_index_version)
        + _text_bytes(row.target_text)
        + _text_bytes(row.source_locale)
        + _text_bytes(row.target_locale)
        + _text_bytes(row.status)
        + _text_bytes(row.previous_source)
        + _text_bytes(row.next_source)
        + _text_bytes(row.project)
        + _text_bytes(row.domain)
        + _integer_bytes(row.usage_count)
        + _text_bytes(row.plural_variant)
        + _integer_bytes(row.plural_count)
        + _text_bytes(row.plural_category)
        + _json_bytes(row.extensions)
    )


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


def _unit_copy_rows(batch):
    for item in batch:
        if not isinstance(item, SerializedUnit):
            raise type_error("varnu.db.models.SerializedUnit", item)
        row = item.unit
        yield "\t".join((
            _copy_text(row.load_id),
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


def _tag_copy_row(row):
    return "\t".join((
        _copy_text(row.load_id),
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


def _part_copy_row(row):
    return "\t".join((
        _copy_text(row.load_id),
        _copy_text(row.source_locale),
        _copy_bool(row.is_source),
        _copy_integer(row.position),
        _copy_text(row.part_type),
        _copy_text(row.value),
    )) + "\n"


def _comment_copy_row(row):
    return "\t".join((
        _copy_text(row.load_id),
        _copy_text(row.source_locale),
        _copy_text(row.context),
        _copy_text(row.timestamp),
        _copy_text(row.context_key),
        _copy_text(row.system),
        _copy_text(row.project),
        _copy_text(row.creator_id),
        _copy_json(row.extensions),
    )) + "\n"


def _child_copy_rows(batch, field, kind, encode):
    expected = "varnu.db.models." + kind.__name__
    for item in batch:
        for row in getattr(item, field):
            if not isinstance(row, kind):
                raise type_error(expected, row)
            yield encode(row)


async def _copy_rows(cursor, statement, rows):
    """One COPY of ``rows`` (encoded lines), sent in chunks; any failure ends it as failed, so
    the server keeps none of its rows."""
    failure = None
    try:
        async with cursor.copy(statement) as copy:
            try:
                chunk = []
                size = 0
                for line in rows:
                    chunk.append(line)
                    size += len(line)
                    if size >= _COPY_CHUNK_CHARS:
                        await copy.write("".join(chunk))
                        chunk = []
                        size = 0
                if chunk:
                    await copy.write("".join(chunk))
            except BaseException as error:
                failure = error
                raise
    except BaseException:
        # The driver reports a COPY ended by our own error as cancelled by the server; the
        # caller sees our error.
        if failure is not None:
            raise failure
        raise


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
