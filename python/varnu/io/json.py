"""The native JSON document: whole-document loaders and the decoders of its records.

The decoding is tolerant in one fixed way: members not named here are ignored at every level,
most members may be missing or null, text members take the text form of any JSON value, and
only JSON types, the three vocabularies and integer conversion are checked. Each decoder reads
its members in a fixed order, which decides the error reported for a document with several
faults; the streaming reader uses the same decoders per unit.
"""

import dataclasses
import json
from collections.abc import Mapping as _MappingABC
from enum import Enum
from pathlib import Path
from typing import Mapping, Union

from varnu._records import DICT, EXACT, INT, LIST, STR, TUPLE, schema_of
from varnu._typecheck import type_error, union
from varnu.data._header import HEADER_FIELDS
from varnu.io._decode_faults import located_decode_error
from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from varnu.data.tag_types import TieData

__all__ = ["load_varnu_json", "load_varnu_json_bytes"]

JsonScalar = Union[str, int, float, bool, None]
JsonValue = Union[JsonScalar, list, dict]
JsonObject = Mapping[str, JsonValue]

_MISSING = object()

# The types the standard JSON decoder produces (a boolean is an int). A caller that passes its
# own mapping may hold anything else; such a value is refused where a rule takes it.
_JSON_TYPES = (str, int, float, list, dict, type(None))
_JSON_TYPES_EXPECTED = union("str", "int", "float", "bool", "None", "list", "dict")


def _type_name(value):
    return type(value).__name__


def _json(value):
    if isinstance(value, _JSON_TYPES):
        return value
    raise type_error(_JSON_TYPES_EXPECTED, value)


def _text(value):
    """The text form of a decoded value."""
    if type(value) is str:
        return value
    return str(_json(value))


# ---- conversion rules ----

def _as_object(value):
    if not isinstance(value, dict):
        raise TypeError(f"Expected JSON object, got {_type_name(_json(value))}")
    return value


def _as_list(value):
    if not isinstance(value, list):
        raise TypeError(f"Expected JSON list, got {_type_name(_json(value))}")
    return value


def _as_record(raw):
    """A decoder's own argument: any read-only mapping (decoded objects are dictionaries)."""
    if isinstance(raw, (dict, _MappingABC)):
        return raw
    return _as_object(raw)


def _optional_str(value):
    return None if value is None else _text(value)


def _optional_int(value):
    if value is None:
        return None
    if isinstance(value, int):
        return int(value)
    if isinstance(value, str):
        return int(value)
    raise TypeError(f"Expected int-compatible value, got {_type_name(_json(value))}")


def _int_or_default(value, default):
    if value is None:
        return default
    return _optional_int(value)


def _str_dict(value):
    if value is None:
        return {}
    if not _as_object(value):
        return {}
    return {key: _text(item) for key, item in value.items()}


def _str_tuple(value):
    if value is None:
        return ()
    return tuple(_text(item) for item in _as_list(value))


def _required_str(raw, key):
    return _text(raw[key])


def _str_or_default(raw, key, default):
    value = raw.get(key, _MISSING)
    return default if value is _MISSING else _text(value)


# ---- record decoders ----
#
# Each record is decoded field by field in declaration order by the rule its field spec
# (`varnu._records.schema_of`) implies, so a field added to a record is read with no edit here:
#
# - text: optional text when it may be none, else required text when the field is required,
#   text with default when it has a default;
# - integer: optional integer, or integer with default;
# - text dictionary for a map of free values, text tuple for a tuple;
# - a record: the record rule when it may be none, the record decoded from an empty object when
#   it is missing and is made fresh otherwise (null is then refused);
# - an enumeration: its default when missing, none when missing or null where none is allowed,
#   a key error when required and missing;
# - a list of records: empty when missing (null is refused); a map of records: empty when
#   missing or null;
# - a map of inline codes (a tag map) and a list of parts: empty for any false value; a part
#   holding the member of the second part record's field is that record, any other the first.

_DECODERS = {}  # record class -> its generated decoder
# Where the document is more tolerant than the record: the text a missing member gives.
_MISSING_TEXT = {(Comment, "context"): ""}


def _decode(cls, raw):
    """A ``cls`` record from the mapping ``raw``, every field by its rule, in field order."""
    return _decoder_of(cls)(raw)


def _decoder_of(cls):
    decoder = _DECODERS.get(cls)
    if decoder is None:
        # A record reached again while its own decoder is being made (a cyclic record) goes
        # through the look-up.
        _DECODERS[cls] = lambda raw: _DECODERS[cls](raw)
        decoder = _DECODERS[cls] = _make_decoder(cls)
    return decoder


def _make_decoder(cls):
    # The decoder is generated source with each field's rule written out: the streaming reader
    # decodes every unit through it.
    env = {
        "_cls": cls, "_MISSING": _MISSING, "_text": _text, "_decode": _decode,
        "_as_object": _as_object, "_optional_int": _optional_int, "_int_or_default": _int_or_default,
        "_str_dict": _str_dict, "_str_tuple": _str_tuple, "_parse_tag_map": _parse_tag_map,
        "_record_map": _record_map, "_record_list": _record_list, "_part_list": _part_list,
    }
    body = ["get = raw.get"]
    names = []
    for index, spec in enumerate(schema_of(cls)):
        value = f"v{index}"
        names.append(value)
        env[f"_name_{index}"] = spec.name
        env[f"_default_{index}"] = spec.default
        env[f"_class_{index}"] = spec.exact
        if spec.kind == EXACT and not issubclass(spec.exact, Enum):
            env[f"_decode_{index}"] = _decoder_of(spec.exact)
        env[f"_elements_{index}"] = spec.elements
        body.extend(
            line.replace("$v", value).replace("$n", f"_name_{index}").replace("$i", str(index))
            for line in _rule_source(cls, spec, index, env)
        )
    body.append(f"return _cls({', '.join(names)})")
    source = (
        f"def _maker({', '.join(sorted(env))}):\n"
        "  def decode(raw):\n" + "\n".join("    " + line for line in body) + "\n  return decode\n"
    )
    scope = {}
    exec(source, {"__builtins__": __builtins__}, scope)
    decoder = scope["_maker"](**env)
    decoder.__qualname__ = decoder.__name__ = "_decode_" + cls.__name__
    return decoder


def _rule_source(cls, spec, index, env):
    """The lines that decode one field into $v ($n: its member name, $i: its index)."""
    kind, default_kind = spec.kind, spec.default_kind
    if kind == EXACT and issubclass(spec.exact, Enum):
        if default_kind == "required":
            return ["$v = _class_$i(_text(raw[$n]))"]
        if spec.nullable:
            return ["$v = get($n)", "if $v is not None:", "    $v = _class_$i(_text($v))"]
        return ["$v = get($n, _MISSING)", "$v = _default_$i if $v is _MISSING else _class_$i(_text($v))"]
    if kind == EXACT:
        if default_kind == "fresh_call":
            return ["$v = get($n, _MISSING)", "$v = _decode_$i({} if $v is _MISSING else _as_object($v))"]
        return ["$v = get($n)", "if $v is not None:", "    $v = _decode_$i(_as_object($v))"]
    if kind == STR:
        missing = _MISSING_TEXT.get((cls, spec.name), _MISSING)
        if missing is _MISSING and default_kind == "value" and spec.default is not None:
            missing = spec.default
        if missing is not _MISSING:
            env[f"_missing_{index}"] = missing
            return ["$v = get($n, _MISSING)", "$v = _missing_$i if $v is _MISSING else _text($v)"]
        if default_kind == "required" and not spec.nullable:
            return ["$v = _text(raw[$n])"]
        return ["$v = get($n)", "if $v is not None and type($v) is not str:", "    $v = _text($v)"]
    if kind == INT:
        if default_kind == "value" and spec.default is not None:
            return ["$v = _int_or_default(get($n), _default_$i)"]
        return ["$v = get($n)", "if $v is not None:", "    $v = _optional_int($v)"]
    if kind == TUPLE:
        return ["$v = _str_tuple(get($n))"]
    if kind == DICT and spec.elements == (TieData,):
        return ["$v = _parse_tag_map(get($n))"]
    if kind == DICT and spec.elements:
        return ["$v = _record_map(_elements_$i[0], get($n))"]
    if kind == DICT:
        return ["$v = get($n)", "$v = {} if $v is None else _str_dict($v)"]
    if kind == LIST and len(spec.elements) == 2:
        return ["$v = _part_list(_elements_$i[0], _elements_$i[1], get($n))"]
    if kind == LIST and spec.elements:
        return ["$v = _record_list(_elements_$i[0], get($n, _MISSING))"]
    raise TypeError("the native JSON document has no rule for %s.%s" % (cls.__name__, spec.name))


def _record_map(cls, raw):
    if raw is None:
        return {}
    return {key: _decode(cls, _as_object(value)) for key, value in _as_object(raw).items()}


def _record_list(cls, raw):
    if raw is _MISSING:
        return []
    return [_decode(cls, _as_object(item)) for item in _as_list(raw)]


def _part_list(first, second, raw):
    if not _json(raw):
        return []
    (first_field,) = schema_of(first)
    (second_field,) = schema_of(second)
    parts = []
    for item in _as_list(raw):
        item = _as_object(item)
        if second_field.name in item:
            parts.append(second(_text(item[second_field.name])))
        else:
            parts.append(first(_text(item.get(first_field.name, ""))))
    return parts


def _record_rule(cls):
    """The record rule: none for none, else the record decoded from an object."""

    def decode(raw):
        if raw is None:
            return None
        return _decode(cls, _as_object(raw))

    decode.__name__ = decode.__qualname__ = "_parse_" + cls.__name__.lower()
    return decode


def _object_rule(cls):
    """The decoder of a record given as an object (any read-only mapping)."""
    decoder = _decoder_of(cls)

    def decode(raw):
        return decoder(_as_record(raw))

    decode.__name__ = decode.__qualname__ = "_parse_" + cls.__name__.lower()
    return decode




def _parse_tag_map(raw):
    if not _json(raw):
        return {}
    return {
        code_id: _decode(TieData, _as_object(value)) for code_id, value in _as_object(raw).items()
    }


def _parse_parts(raw):
    return _part_list(TextPart, CodePart, raw)


def _parse_targets(raw):
    return _record_map(TargetData, raw)


# The decoders of the records, by the names the streaming reader and callers use.
_parse_origin = _record_rule(Origin)
_parse_adjacent_context = _record_rule(AdjacentContext)
_parse_plural = _record_rule(Plural)
_parse_tags = _record_rule(Tags)
_parse_target_tags = _record_rule(TargetTags)
_parse_meta = _object_rule(Meta)
_parse_comment = _object_rule(Comment)
_parse_tie_data = _object_rule(TieData)
_parse_target_data = _object_rule(TargetData)
_parse_data = _object_rule(Data)
_parse_data.__doc__ = "One unit object as a `Data` with all its fields."


# The header members read before the units; the others are read after them.
_EARLY_HEADER = ("source_locale", "target_locale")


def _parse_base(raw):
    """The top-level object as a `BaseStructure` with every field given."""
    raw = _as_record(raw)
    units = _as_object(raw.get("data", {}))
    early = _decode(_EarlyHeader, raw)
    data = {unit_id: _parse_data(_as_object(unit)) for unit_id, unit in units.items()}
    late = _decode(_LateHeader, raw)
    header = {name: getattr(early if name in _EARLY_HEADER else late, name) for name in HEADER_FIELDS}
    return BaseStructure(data=data, **header)


def _header_part(name, keep):
    """A record of the header fields of `BaseStructure` that ``keep`` selects, for decoding."""
    fields = [
        (f.name, f.type, f) for f in dataclasses.fields(BaseStructure) if f.name != "data" and keep(f.name)
    ]
    return dataclasses.make_dataclass(name, fields, slots=True)


_EarlyHeader = _header_part("_EarlyHeader", lambda name: name in _EARLY_HEADER)
_LateHeader = _header_part("_LateHeader", lambda name: name not in _EARLY_HEADER)


# ---- loaders ----

def load_varnu_json(filepath):
    """Read a native JSON document file (plain UTF-8, no byte-order mark) as a `BaseStructure`."""
    path = Path(filepath)
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except UnicodeDecodeError as error:
        raise (located_decode_error(path, "JSON") or error) from None
    return _parse_base(_as_object(json.loads(text)))


def load_varnu_json_bytes(data):
    """Read a native JSON document held in ``data`` (bytes; one leading byte-order mark allowed)."""
    if not isinstance(data, bytes):
        raise type_error("bytes", data)
    return _parse_base(_as_object(json.loads(data.decode("utf-8-sig"))))
