import psycopg
import pytest

from varnu.database import DATABASE_SCHEMA_VERSION, database_schema_statements
from varnu.database.schema import _split_statements
from varnu.db.connection import connect_sync
from varnu.db.schema import (
    MIGRATION_V3,
    SCHEMA_V2_FLAT,
    SCHEMA_V2_PARTITIONED,
    SCHEMA_V2_SHARED,
    partition_name_for_locale,
    schema_for_partitioning,
)


@pytest.mark.parametrize(
    "locale, name",
    [
        ("de-DE", "tu_de_de_11ff01e0"),
        ("DE-de", "tu_de_de_ba8e1b27"),
        ("", "tu_empty_d41d8cd9"),
        ("...", "tu_empty_2f43b42f"),
        ("a__b", "tu_a__b_6421b94e"),
    ],
)
def test_partition_names(locale, name):
    assert partition_name_for_locale(locale) == name


@pytest.mark.parametrize(
    "locale, slug",
    [("zh-Hant-TW", "zh_hant_tw"), ("sr_Latn-RS", "sr_latn_rs"), ("Ärger-DE", "rger_de"),
     ("x" * 50, "x" * 36)],
)
def test_partition_slugs(locale, slug):
    name = partition_name_for_locale(locale)
    assert name[:-9] == "tu_" + slug and len(name) <= 48


def test_layout_texts():
    # Later versions' additions follow the version 2 texts.
    assert schema_for_partitioning(True) == SCHEMA_V2_PARTITIONED + SCHEMA_V2_SHARED + MIGRATION_V3
    assert schema_for_partitioning(False) == SCHEMA_V2_FLAT + SCHEMA_V2_SHARED + MIGRATION_V3
    assert "PARTITION BY LIST (source_locale)" in SCHEMA_V2_PARTITIONED
    assert "tu_default" in SCHEMA_V2_PARTITIONED
    assert "PARTITION" not in SCHEMA_V2_FLAT
    for flag in (1, None):
        with pytest.raises(TypeError):
            schema_for_partitioning(flag)
    with pytest.raises(TypeError):
        partition_name_for_locale(b"de")


@pytest.mark.parametrize(
    "sql, statements",
    [("a; ;b", ("a;", "b;")), ("", ()), ("x", ("x;",)), ("  y ;\n\n", ("y;",))],
)
def test_statement_split(sql, statements):
    assert _split_statements(sql) == statements


@pytest.mark.parametrize("partitioned", [True, False])
@pytest.mark.parametrize("extensions", [True, False])
def test_bootstrap_statements_shape(partitioned, extensions):
    statements = database_schema_statements(partitioned, include_extensions=extensions)
    for statement in statements:
        assert statement == statement.strip() and statement.endswith(";")
        assert not statement.endswith(";;") and statement.count(";") == 1
    assert statements[0].startswith("CREATE EXTENSION" if extensions else "CREATE TABLE")
    assert any("tu_default" in statement for statement in statements) is partitioned
    assert any("PARTITION" in statement for statement in statements) is partitioned
    assert statements[-1].startswith("INSERT INTO _varnu_meta")
    assert DATABASE_SCHEMA_VERSION == 3
    with pytest.raises(TypeError):
        database_schema_statements(1)


def _run(dsn, statements):
    with psycopg.connect(dsn, autocommit=True) as conn:
        for statement in statements:
            conn.execute(statement)
        return dict(conn.execute("SELECT key, value FROM _varnu_meta").fetchall())


def test_bootstrap_statements_make_a_store_that_setup_accepts(dsn):
    meta = _run(dsn, database_schema_statements())
    assert meta["schema_version"] == "3" and meta["partitioned"] == "true"
    # Run again, and with the other layout asked for: the first creation time stays and the
    # layout recorded is the one the table has.
    again = _run(dsn, database_schema_statements(False))
    assert again == meta
    memory = connect_sync(dsn, pipeline=False, min_size=1)
    try:
        memory.setup_sync(True)
        assert memory._partitioned is True
    finally:
        memory.close_sync()


def test_flat_bootstrap_without_extensions_over_a_database_that_has_them(dsn):
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("CREATE EXTENSION pg_trgm")
        conn.execute("CREATE EXTENSION pgcrypto")
    meta = _run(dsn, database_schema_statements(False, False))
    assert meta["partitioned"] == "false"
