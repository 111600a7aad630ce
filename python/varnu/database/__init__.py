"""The translation memory facade: connecting, the store object, its row records and schema."""

from varnu.database.schema import DATABASE_SCHEMA_VERSION, database_schema_statements
from varnu.db.connection import connect, connect_sync
from varnu.db.models import (
    CommentFetchRow,
    CommentInsertRow,
    JsonDict,
    JsonScalar,
    JsonValue,
    LoadStats,
    MatchInput,
    MatchRow,
    PartFetchRow,
    PartInsertRow,
    SerializedUnit,
    TagFetchRow,
    TagInsertRow,
    UnitFetchRow,
    UnitInsertRow,
    UnitWithChildren,
)
from varnu.db.operations import TranslationMemory, TranslationMemoryStream
from varnu.db.serialization import deserialize_unit, iter_serialized_units, serialize_unit

__all__ = [
    "DATABASE_SCHEMA_VERSION",
    "database_schema_statements",
    "connect",
    "connect_sync",
    "CommentFetchRow",
    "CommentInsertRow",
    "JsonDict",
    "JsonScalar",
    "JsonValue",
    "LoadStats",
    "MatchInput",
    "MatchRow",
    "PartFetchRow",
    "PartInsertRow",
    "SerializedUnit",
    "TagFetchRow",
    "TagInsertRow",
    "UnitFetchRow",
    "UnitInsertRow",
    "UnitWithChildren",
    "TranslationMemory",
    "TranslationMemoryStream",
    "deserialize_unit",
    "iter_serialized_units",
    "serialize_unit",
]
