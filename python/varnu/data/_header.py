"""The document header: every field of a document record except its units.

Whole and streaming documents share these ten fields, in this order, which is also the order
of the native line format's header line and of the native writer's arguments after the path.
They are read off the document records' own field lists, so a field added there is a header
field everywhere.
"""

from varnu._records import DICT, STR, TUPLE, field_names, schema_of
from varnu._typecheck import check_dict, check_list, check_str, check_str_or_none
from varnu.data.structure import BaseStructure, StreamingStructure

__all__ = ["HEADER_FIELDS", "SOURCE_HEADER_FIELDS", "header_of", "header_values", "header_from_reader"]


def _header_fields(cls, units):
    return tuple(name for name in field_names(cls) if name != units)


HEADER_FIELDS = _header_fields(BaseStructure, "data")
if _header_fields(StreamingStructure, "items") != HEADER_FIELDS:
    raise ImportError("whole and streaming documents must have the same header fields")

# The fields the native record readers report: the format version is the line format's own.
SOURCE_HEADER_FIELDS = tuple(name for name in HEADER_FIELDS if name != "format_version")


def header_of(document):
    """The header of a whole or streaming document as a map of field name to value."""
    return {name: getattr(document, name) for name in HEADER_FIELDS}


def header_values(document):
    """The header of a whole or streaming document as values in field order."""
    return tuple(getattr(document, name) for name in HEADER_FIELDS)


# How a reader's value becomes a document's field: texts checked, lists as the document's own
# tuple and maps as its own map.
def _from_reader(spec):
    if spec.kind == TUPLE:
        return lambda value: tuple(check_list(value))
    if spec.kind == DICT:
        return lambda value: dict(check_dict(value))
    if spec.kind == STR:
        return check_str_or_none if spec.nullable else check_str
    return None


_CONVERSIONS = {spec.name: _from_reader(spec) for spec in schema_of(BaseStructure) if spec.name in HEADER_FIELDS}


def header_from_reader(reader, names=HEADER_FIELDS):
    """The header a native reader reports, as a document holds it, as (name, value) pairs in
    the order of ``names`` (every header field unless given): texts checked, lists become tuples
    and the extensions a map of the document's own. Each field is read and converted only when
    its pair is taken."""
    for name in names:
        convert = _CONVERSIONS[name]
        value = getattr(reader, name)
        yield name, value if convert is None else convert(value)
