"""The store's schema as single statements, for creating the database with other tools.

Running the statements creates what is missing and records the schema version, the layout the
unit table really has, and the time of the first creation; it migrates nothing.
"""

from varnu._typecheck import check_bool, check_str
from varnu.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CURRENT_VERSION,
    schema_for_partitioning,
)

__all__ = ["DATABASE_SCHEMA_VERSION", "database_schema_statements"]

DATABASE_SCHEMA_VERSION = CURRENT_VERSION


def database_schema_statements(partitioned=True, include_extensions=True):
    """The schema, each statement alone and ending in one semicolon, in execution order."""
    check_bool(partitioned)
    check_bool(include_extensions)
    texts = []
    if include_extensions:
        texts.append(CREATE_EXTENSIONS)
    texts.append(CREATE_META_TABLE)
    texts.append(schema_for_partitioning(partitioned))
    texts.append(_metadata_statement(partitioned))
    statements = []
    for text in texts:
        statements.extend(_split_statements(text))
    return tuple(statements)


def _split_statements(sql):
    check_str(sql)
    pieces = (piece.strip() for piece in sql.split(";"))
    return tuple(piece + ";" for piece in pieces if piece)


def _metadata_statement(partitioned):
    # The layout comes from the table itself: when it existed before in the other layout,
    # its creation was skipped and the layout asked for is not the one the store has.
    # ``partitioned`` is kept for the signature; the table decides.
    check_bool(partitioned)
    return (
        "INSERT INTO _varnu_meta (key, value)\n"
        f"SELECT 'schema_version', '{DATABASE_SCHEMA_VERSION}'\n"
        "UNION ALL SELECT 'created_at', now()::text\n"
        "UNION ALL SELECT 'partitioned', CASE WHEN relkind = 'p' THEN 'true' ELSE 'false' END\n"
        "    FROM pg_class WHERE oid = to_regclass('translation_units')\n"
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value\n"
        "WHERE _varnu_meta.key <> 'created_at';"
    )
