"""The load's road on the server: the locale's partition and the staging tables, the COPY of a
batch's rows, the staged merge, and the bare partition that a load which created it fills
directly. The batches are made on a reader thread while the server works on the one before;
the document's units are pulled on the event loop's thread and handed to it (`_UnitFeed`).
"""

import asyncio
import itertools
import queue

import psycopg
from psycopg import sql

from varnu._typecheck import type_error
from varnu.db import queries
from varnu.db._rows import (
    _COPY_COMMENTS,
    _COPY_PARTS,
    _COPY_TAGS,
    _child_copy_rows,
    _comment_copy_row,
    _part_copy_row,
    _RowBatch,
    _tag_copy_row,
    _unit_copy_rows,
)
from varnu.db.models import CommentInsertRow, PartInsertRow, TagInsertRow
from varnu.db.schema import (
    CREATE_TEMP_COMMENTS,
    CREATE_TEMP_PARTS,
    CREATE_TEMP_REPEATS,
    CREATE_TEMP_TAGS,
    CREATE_TEMP_UNIT_MAP,
    CREATE_TEMP_UNITS,
    DEDUP_KEY,
    partition_name_for_locale,
)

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

# Units handed to the reader thread at a time: enough that handing over costs little, few
# enough that the loop is held up briefly while it pulls them.
_FEED_CHUNK_UNITS = 1024


class _UnitFeed:
    """The document's units as an iterator for the reader thread, each of them pulled on the
    event loop's thread.

    A document's source may be bound to the thread that made it (a database cursor, a
    generator already running there), and the load runs on the loop's thread, so only that
    thread touches the source: the reader thread, which makes the COPY rows, asks the loop for
    chunks of units, one ahead, so that the loop pulls the next chunk while the reader thread
    makes rows of this one. An error of the source reaches the reader thread after the units
    pulled before it.
    """

    def __init__(self, units, loop, chunk_units=_FEED_CHUNK_UNITS):
        self._units = units
        self._loop = loop
        self._chunk_units = chunk_units
        self._chunk = iter(())
        self._handed = queue.SimpleQueue()
        self._asked = False
        self._ended = False
        self._closed = False

    def __iter__(self):
        return self

    def __next__(self):
        # On the reader thread.
        item = next(self._chunk, _NO_MORE)
        if item is not _NO_MORE:
            return item
        if self._ended:
            raise StopIteration
        if not self._asked:
            self._asked = True
            self._ask()
        handed = self._handed.get()
        if type(handed) is tuple:  # the source's error, after every unit before it
            self._ended = True
            raise handed[0]
        if not handed:
            self._ended = True
            raise StopIteration
        self._ask()
        self._chunk = iter(handed)
        return next(self._chunk)

    def _ask(self):
        try:
            self._loop.call_soon_threadsafe(self._supply)
        except RuntimeError:  # the loop is closed: nothing more will be handed
            self._ended = True
            raise

    def _supply(self):
        # On the loop's thread; every call hands over a chunk, the end (an empty one) or an
        # error, so that the reader thread never waits in vain.
        if self._closed:
            self._handed.put([])
            return
        chunk = []
        try:
            chunk.extend(itertools.islice(self._units, self._chunk_units))
        except BaseException as error:
            if chunk:
                self._handed.put(chunk)
            self._handed.put((error,))
            if not isinstance(error, Exception):
                raise
            return
        self._handed.put(chunk)

    def close(self):
        """End the feed (on the loop's thread): a reader thread waiting for units is woken and
        told they have run out."""
        self._closed = True
        self._handed.put([])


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
