"""The translation memory's schema set-up: creating the schema on an empty database, or
verifying and migrating an existing store, under one lock per database."""

from varnu._typecheck import check_bool
from varnu.core.logger import logger
from varnu.db._load import _LOCK_PARTITION_NAME
from varnu.db._loop import _on_owner_loop, _owner_of, run_blocking
from varnu.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CREATE_PLACEHOLDER_INDEXES,
    CURRENT_VERSION,
    MIGRATIONS,
    schema_for_partitioning,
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


class _SchemaSetup:
    """The store's schema operations (a wing of `TranslationMemory`)."""

    __slots__ = ()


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
