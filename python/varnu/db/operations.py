"""The `TranslationMemory` object: schema set-up, the placeholder re-index and closing, with
the staging statements and limits that its operations share.

The object holds no connection between operations: each borrows one from the writer pool
(operations that change the store) or the reader pool (operations that only read) for one
scoped block, committed when the block ends normally and rolled back when it fails.
"""

import asyncio
import functools
import json
import weakref

from varnu._typecheck import check_bool, check_int, type_error
from varnu.core.logger import logger
from varnu.db._loop import on_owner_loop, run_blocking, running_loop
from varnu.db.connection import WriterReaderPool
from varnu.db.matching import PLACEHOLDER_INDEX_VERSION, canonical_match_text
from varnu.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CREATE_PLACEHOLDER_INDEXES,
    CURRENT_VERSION,
    MIGRATIONS,
    schema_for_partitioning,
)

__all__ = ["TranslationMemory"]

_COPY_UNITS = """
COPY tmp_varnu_units (
    load_id, id, unit_key, source_text, source_match_text, placeholder_signature,
    placeholder_index_version, target_text, source_locale, target_locale, status,
    previous_source, next_source, project, domain, usage_count, plural_variant, plural_count,
    plural_category, extensions
) FROM STDIN
"""

_FETCH_PLACEHOLDER_REINDEX_BATCH = """
SELECT id::text, source_locale, octet_length(source_text)
FROM translation_units
WHERE placeholder_index_version < 1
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
        while True:
            async with self._pools.writer.connection() as conn:
                async with conn.transaction():
                    async with conn.cursor() as cursor:
                        await cursor.execute(_FETCH_PLACEHOLDER_REINDEX_BATCH, (batch_size,))
                        locked = await cursor.fetchall()
                        if not locked:
                            break
                        ids, locales = _bounded_reindex_keys(locked, max_batch_bytes)
                        await cursor.execute(_FETCH_PLACEHOLDER_REINDEX_SOURCES, (ids, locales))
                        rows = [(str(a), str(b), str(c)) for a, b, c in await cursor.fetchall()]
                        if len(rows) != len(ids):
                            raise RuntimeError(
                                "placeholder reindex source rows changed while locked"
                            )
                        ids, locales, match_texts, signatures = await asyncio.to_thread(
                            _canonicalize_reindex_batch, rows
                        )
                        await cursor.execute(
                            _UPDATE_PLACEHOLDER_REINDEX_BATCH,
                            (PLACEHOLDER_INDEX_VERSION, ids, locales, match_texts, signatures),
                        )
                        updated += len(rows)
        if updated:
            logger.info("Reindexed %d translation-memory placeholder sources", updated)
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


def _canonicalize_reindex_batch(rows):
    ids, locales, match_texts, signatures = [], [], [], []
    for row in rows:
        if (
            not isinstance(row, tuple)
            or len(row) != 3
            or not all(isinstance(item, str) for item in row)
        ):
            raise type_error("tuple[str, str, str]", row)
        key, locale, source = row
        canonical = canonical_match_text(source)
        ids.append(key)
        locales.append(locale)
        match_texts.append(canonical.text)
        signatures.append(canonical.signature)
    return ids, locales, match_texts, signatures
