"""Row records of the translation memory and the conversion of units to rows and back."""

from varnu.db.models import (
    CommentFetchRow,
    CommentInsertRow,
    JsonDict,
    JsonScalar,
    JsonValue,
    PartFetchRow,
    PartInsertRow,
    SerializedUnit,
    TagFetchRow,
    TagInsertRow,
    UnitFetchRow,
    UnitInsertRow,
    UnitWithChildren,
)
from varnu.db.serialization import deserialize_unit, iter_serialized_units, serialize_unit

__all__ = [
    "CommentFetchRow",
    "CommentInsertRow",
    "JsonDict",
    "JsonScalar",
    "JsonValue",
    "PartFetchRow",
    "PartInsertRow",
    "SerializedUnit",
    "TagFetchRow",
    "TagInsertRow",
    "UnitFetchRow",
    "UnitInsertRow",
    "UnitWithChildren",
    "deserialize_unit",
    "iter_serialized_units",
    "serialize_unit",
]
