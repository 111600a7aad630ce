import asyncio

import psycopg
import pytest

from varnu.data.structure import BaseStructure, Data
from varnu.db.connection import connect, connect_sync
from varnu.db.matching import canonical_match_text
from varnu.db.operations import _bounded_reindex_keys
from varnu.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CURRENT_VERSION,
    SCHEMA_V2_FLAT,
    SCHEMA_V2_PARTITIONED,
    SCHEMA_V2_SHARED,
    partition_name_for_locale,
)

NEWER = "Database schema is newer than this varnu version"
OTHER_LAYOUT = "translation_units already exists with different partitioning"


@pytest.fixture
def open_store(dsn):
    stores = []

    def open_():
        memory = connect_sync(dsn, pipeline=False, pool_size=2, min_size=1)
        stores.append(memory)
        return memory

    yield open_
    for memory in stores:
        memory.close_sync()


def _sql(dsn, statement, params=None):
    with psycopg.connect(dsn, autocommit=True) as conn:
        cursor = conn.execute(statement, params)
        return cursor.fetchall() if cursor.description else None


def _meta(dsn):
    return dict(_sql(dsn, "SELECT key, value FROM _varnu_meta"))


def _relkind(dsn):
    return _sql(dsn, "SELECT relkind FROM pg_class WHERE relname = 'translation_units'")[0][0]


def _info_lines(log):
    return [message for level, message in log if level == "INFO"]


@pytest.mark.parametrize("partitioned, relkind", [(True, "p"), (False, "r")])
def test_new_store_in_either_layout(open_store, dsn, varnu_log, partitioned, relkind):
    memory = open_store()
    varnu_log.clear()
    memory.setup_sync(partitioned)
    assert memory._partitioned is partitioned
    assert _relkind(dsn) == relkind
    meta = _meta(dsn)
    assert meta["schema_version"] == "3"
    assert meta["partitioned"] == ("true" if partitioned else "false")
    assert _info_lines(varnu_log) == [
        f"Setting up database schema (partitioned={partitioned})",
        "Creating varnu database schema version 3",
        "Database schema ready (version 3)",
    ]
    # Again: nothing created, nothing migrated, nothing changed.
    again = open_store()
    varnu_log.clear()
    again.setup_sync(partitioned)
    assert _meta(dsn) == meta
    assert _info_lines(varnu_log) == [
        f"Setting up database schema (partitioned={partitioned})",
        "Database schema ready (version 3)",
    ]
    # The other layout is refused and the flag keeps the store's layout.
    other = open_store()
    other.setup_sync(partitioned)
    with pytest.raises(RuntimeError, match=OTHER_LAYOUT):
        other.setup_sync(not partitioned)
    assert other._partitioned is partitioned


@pytest.mark.parametrize(
    "rows, asked, outcome",
    [
        ({"schema_version": "2"}, True, None),
        ({"schema_version": "2"}, False, OTHER_LAYOUT),
        ({"schema_version": "2", "partitioned": "TRUE"}, True, OTHER_LAYOUT),
        ({"schema_version": "2", "partitioned": "1"}, False, None),
        ({"schema_version": "4", "partitioned": "false"}, True, NEWER),
        ({"schema_version": "0"}, True, "No database migration is available for version 1"),
        ({"schema_version": "-1"}, True, "No database migration is available for version 0"),
        ({"schema_version": "two"}, True, "invalid literal"),
    ],
)
def test_existing_meta_decides(open_store, dsn, rows, asked, outcome):
    # A store in the asked layout, then its meta rows replaced by the case's.
    memory = open_store()
    layout_of_rows = rows.get("partitioned", "true") == "true"
    memory.setup_sync(layout_of_rows)
    _sql(dsn, "DELETE FROM _varnu_meta")
    for key, value in rows.items():
        _sql(dsn, "INSERT INTO _varnu_meta VALUES (%s, %s)", (key, value))
    before = _meta(dsn)
    memory = open_store()
    if outcome is None:
        memory.setup_sync(asked)
        assert memory._partitioned is asked
    else:
        with pytest.raises((RuntimeError, ValueError), match=outcome):
            memory.setup_sync(asked)
        assert _meta(dsn) == before


def test_leftover_table_of_the_other_layout_is_not_misrecorded(open_store, dsn):
    # A meta table without a version over a flat unit table: the creation rows would claim
    # the layout asked for; the store records only what the table is.
    open_store().setup_sync(False)
    _sql(dsn, "DELETE FROM _varnu_meta")
    with pytest.raises(RuntimeError, match=OTHER_LAYOUT):
        open_store().setup_sync(True)
    assert _meta(dsn) == {}
    memory = open_store()
    memory.setup_sync(False)
    assert _meta(dsn)["partitioned"] == "false"


def test_partitioned_argument_must_be_a_bool(open_store, varnu_log):
    memory = open_store()
    varnu_log.clear()
    for value in (1, 0, None):
        with pytest.raises(TypeError, match="bool object expected"):
            memory.setup_sync(value)
    assert varnu_log == []


def _make_version_1_store(dsn, sources):
    """A store as version 1 left it: no match columns, the de-duplication key on the raw
    target text, and rows in it."""
    memory = connect_sync(dsn, pipeline=False, min_size=1)
    memory.setup_sync()
    memory.close_sync()
    _sql(dsn, """
        DROP INDEX uq_translation_units_dedup;
        DROP INDEX idx_tu_match_source_trgm, idx_tu_match_exact, idx_tu_match_ice,
                   idx_tu_placeholder_reindex;
        ALTER TABLE translation_units DROP COLUMN source_match_text,
            DROP COLUMN placeholder_signature, DROP COLUMN placeholder_index_version;
        ALTER TABLE translation_units ADD CONSTRAINT uq_translation_units_dedup
            UNIQUE (source_hash, target_text, source_locale, target_locale, context_hash);
        UPDATE _varnu_meta SET value = '1' WHERE key = 'schema_version';
    """)
    for index, source in enumerate(sources):
        _sql(dsn, "INSERT INTO translation_units (unit_key, source_text, target_text, "
                  "source_locale, target_locale) VALUES (%s, %s, %s, 'en', 'de')",
             (f"k{index}", source, f"t{index}"))


def test_version_1_store_is_migrated_and_reindexed(open_store, dsn, varnu_log):
    sources = ["Hello %s", "{count} files", "Plain", "Plain  TEXT"]
    _make_version_1_store(dsn, sources)
    created_at = _meta(dsn)["created_at"]
    varnu_log.clear()
    memory = open_store()
    memory.setup_sync()
    assert "Migrating varnu database schema to version 2" in _info_lines(varnu_log)
    assert "Reindexed 4 translation-memory placeholder sources" in _info_lines(varnu_log)
    assert _meta(dsn) == {"schema_version": "3", "created_at": created_at, "partitioned": "true"}
    rows = _sql(dsn, "SELECT source_text, source_match_text, placeholder_signature, "
                     "placeholder_index_version FROM translation_units ORDER BY unit_key")
    for source, match_text, signature, version in rows:
        expected = canonical_match_text(source)
        assert (match_text, signature, version) == (expected.text, expected.signature, 1)
    indexes = {name for (name,) in _sql(
        dsn, "SELECT indexname FROM pg_indexes WHERE tablename = 'translation_units'")}
    assert {"idx_tu_match_source_trgm", "idx_tu_match_exact", "idx_tu_match_ice",
            "uq_translation_units_dedup", "idx_tu_placeholder_reindex"} <= indexes
    # The de-duplication key is the digest index now.
    assert _sql(dsn, "SELECT count(*) FROM pg_constraint "
                     "WHERE conname = 'uq_translation_units_dedup'") == [(0,)]


def test_reindex_bounds_and_batches(open_store, dsn, varnu_log):
    memory = open_store()
    memory.setup_sync()
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        memory.reindex_placeholders_sync(batch_size=0, max_batch_bytes=0)
    with pytest.raises(ValueError, match="^max_batch_bytes must be at least 1$"):
        memory.reindex_placeholders_sync(max_batch_bytes=0)
    for index in range(7):
        _sql(dsn, "INSERT INTO translation_units (unit_key, source_text, source_match_text, "
                  "placeholder_signature, placeholder_index_version, source_locale) "
                  "VALUES (%s, %s, '', '', 0, %s)",
             (f"k{index}", f"Source {index} %d", "de" if index % 2 else "en"))
    varnu_log.clear()
    assert memory.reindex_placeholders_sync(batch_size=2, max_batch_bytes=1) == 7
    assert _info_lines(varnu_log) == ["Reindexed 7 translation-memory placeholder sources"]
    assert _sql(dsn, "SELECT count(*) FROM translation_units "
                     "WHERE placeholder_index_version < 1 OR source_match_text = ''") == [(0,)]
    varnu_log.clear()
    assert memory.reindex_placeholders_sync() == 0
    assert varnu_log == []


@pytest.mark.parametrize(
    "sizes, max_bytes, taken",
    [
        ([10, 10, 5], 20, 2),
        ([30, 1], 20, 1),
        ([0, 0, 1], 0 + 1, 3),
        (["7", 3], 10, 2),
        ([1] * 4, 2, 2),
    ],
)
def test_reindex_batch_prefix_by_octets(sizes, max_bytes, taken):
    rows = [(f"id{index}", "en", size) for index, size in enumerate(sizes)]
    ids, locales = _bounded_reindex_keys(rows, max_bytes)
    assert ids == [f"id{index}" for index in range(taken)]
    assert locales == ["en"] * taken


def test_reindex_refuses_a_source_over_the_limit_even_past_the_byte_bound():
    rows = [("a", "en", 5), ("b", "en", 67108865)]
    with pytest.raises(ValueError, match="^translation-memory source 'b' is 67108865 bytes; "
                                         "the placeholder index limit is 67108864$"):
        _bounded_reindex_keys(rows, 1)
    assert _bounded_reindex_keys([("a", "en", 67108864)], 1) == (["a"], ["en"])



@pytest.mark.parametrize("partitioned", [True, False])
def test_version_2_store_gains_the_untranslated_lookup_index(open_store, dsn, varnu_log,
                                                             partitioned):
    # A store as version 2 left it, with untranslated rows that share a source and context.
    _sql(dsn, CREATE_EXTENSIONS + CREATE_META_TABLE)
    _sql(dsn, (SCHEMA_V2_PARTITIONED if partitioned else SCHEMA_V2_FLAT) + SCHEMA_V2_SHARED)
    _sql(dsn, "INSERT INTO _varnu_meta VALUES ('schema_version', '2'), "
              "('created_at', now()::text), ('partitioned', %s)",
         ("true" if partitioned else "false",))
    if partitioned:  # as a load of version 2 left it
        _sql(dsn, f"CREATE TABLE {partition_name_for_locale('en')} PARTITION OF "
                  "translation_units FOR VALUES IN ('en')")
    for key in ("a", "b"):
        _sql(dsn, "INSERT INTO translation_units (unit_key, source_text, source_match_text, "
                  "placeholder_signature, source_locale, target_locale) "
                  "VALUES (%s, 'Same', 'Same', '', 'en', 'de')", (key,))
    before = _sql(dsn, "SELECT * FROM translation_units ORDER BY unit_key")
    varnu_log.clear()
    memory = open_store()
    memory.setup_sync(partitioned)
    assert "Migrating varnu database schema to version 3" in _info_lines(varnu_log)
    assert _meta(dsn)["schema_version"] == "3"
    assert _sql(dsn, "SELECT * FROM translation_units ORDER BY unit_key") == before
    (definition,) = _sql(dsn, "SELECT indexdef FROM pg_indexes "
                              "WHERE indexname = 'idx_tu_untranslated'")[0]
    assert "(source_hash, context_hash, unit_key, source_locale, target_locale)" in definition
    assert definition.endswith("WHERE (target_text IS NULL)")
    # The merge's lookup of a stored untranslated unit goes through it, key and all.
    memory.load_sync(BaseStructure("en", "de", {"b": Data("same")}), progress=False)
    assert _sql(dsn, "SELECT unit_key, source_text, usage_count FROM translation_units "
                     "ORDER BY unit_key") == [("a", "Same", 0), ("b", "Same", 1)]


@pytest.mark.parametrize("partitioned", [True, False])
def test_stores_set_up_at_once_on_a_new_database_all_succeed(dsn, partitioned):
    async def run():
        stores = [await connect(dsn, pipeline=False, pool_size=1, min_size=1)
                  for _ in range(5)]
        try:
            outcomes = await asyncio.gather(
                *(memory.setup(partitioned=partitioned) for memory in stores),
                return_exceptions=True)
        finally:
            for memory in stores:
                await memory.close()
        return outcomes

    assert asyncio.run(run()) == [None] * 5
    assert _meta(dsn)["schema_version"] == str(CURRENT_VERSION)
