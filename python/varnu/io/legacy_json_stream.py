"""Streaming reader of the native JSON document, over the incremental JSON reader.

A first pass reads the header members and validates the whole file without building any
unit; the units are read by a second pass, one at a time, when the caller pulls them.
"""

import contextlib
from pathlib import Path

from varnu import _interchange_native
from varnu.data._header import HEADER_FIELDS, header_of
from varnu.data.structure import StreamingStructure
from varnu.io._decode_faults import located_decode_error
from varnu.io.json import _parse_base, _parse_data

__all__ = ["stream_varnu_json"]

# The reader's limits; the engine enforces them.
_READ_CHUNK_CHARS = _interchange_native.JSON_READ_CHUNK_CHARS
_MAX_CAPTURE_BYTES = _interchange_native.JSON_MAX_CAPTURE_BYTES
_MAX_JSON_DEPTH = _interchange_native.JSON_MAX_DEPTH

# Incremental JSON pull reader over a text stream (see the engine for the operations).
_JsonStreamReader = _interchange_native.JsonStreamReader

_METADATA_KEYS = frozenset(HEADER_FIELDS)

_TOP_LEVEL_SEPARATOR = "Expected ',' or '}' in top-level JSON object"
_DATA_SEPARATOR = "Expected ',' or '}' in JSON data object"


def _open(path):
    # A leading byte-order mark is skipped; CR LF stays two characters so offsets count both.
    return open(path, encoding="utf-8-sig", newline="")


@contextlib.contextmanager
def _decoding(path):
    # Bytes that are not UTF-8 are reported with the file and line they stand on.
    try:
        yield
    except UnicodeDecodeError as error:
        raise (located_decode_error(path, "JSON") or error) from None


def _next_member(reader, message):
    """Take the separator after a member: True when another member follows."""
    reader.skip_whitespace()
    separator = reader.take()
    if separator == "}":
        return False
    if separator != ",":
        reader.fail(message)
    reader.skip_whitespace()
    return True


def _member_names(reader, separator_message):
    """The member names of the object the reader stands before; the caller reads each member's
    value (the reader stands after its ":") before asking for the next name."""
    reader.expect("{")
    reader.skip_whitespace()
    if reader.peek() == "}":
        reader.take()
        return
    while True:
        name = reader.read_member_name()
        reader.expect(":")
        yield name
        if not _next_member(reader, separator_message):
            return


def stream_varnu_json(filepath):
    """Read a native JSON document as a `StreamingStructure` whose units come one at a time."""
    path = Path(filepath)
    header, selected = _read_metadata(path)
    return StreamingStructure(items=_iter_data(path, selected), **header_of(header))


def _read_metadata(path):
    """First pass: the decoded header and the ordinal of the last "data" member (or None)."""
    members = {}
    occurrences = 0
    last_type = "dict"
    last_is_object = True
    with _decoding(path), _open(path) as handle:
        reader = _JsonStreamReader(handle)
        for name in _member_names(reader, _TOP_LEVEL_SEPARATOR):
            reader.skip_whitespace()
            if name == "data":
                occurrences += 1
                if reader.peek() == "{":
                    last_is_object = True
                    last_type = "dict"
                    reader.skip_value()
                else:
                    last_is_object = False
                    last_type = type(reader.read_value()).__name__
            elif name in _METADATA_KEYS:
                members[name] = reader.read_value()
            else:
                reader.skip_value()
        reader.ensure_finished()
    if occurrences and not last_is_object:
        raise TypeError(f"Expected JSON object, got {last_type}")
    members["data"] = {}
    return _parse_base(members), (occurrences or None)


def _iter_data(path, selected_occurrence):
    """Second pass: the units of the selected "data" member, one decoded unit per pull."""
    if selected_occurrence is None:
        return
    met = False
    with _decoding(path), _open(path) as handle:
        reader = _JsonStreamReader(handle)
        count = 0
        for name in _member_names(reader, _TOP_LEVEL_SEPARATOR):
            if name == "data":
                count += 1
                if count == selected_occurrence:
                    met = True
                    yield from _iter_data_object(reader)
                else:
                    reader.skip_value()
            else:
                reader.skip_value()
        reader.ensure_finished()
    if not met:
        # The file changed after the first pass: ending quietly would pass off a partial
        # document as a whole one.
        raise ValueError(
            f"Native JSON document changed while it was read: {path} no longer holds "
            f"'data' member {selected_occurrence}"
        )


def _iter_data_object(reader):
    """The (unit id, `Data`) pairs of one units object, the reader standing before its "{"."""
    for unit_id in _member_names(reader, _DATA_SEPARATOR):
        value = reader.read_value()
        if not isinstance(value, dict):
            raise TypeError(f"Expected JSON object, got {type(value).__name__}")
        yield unit_id, _parse_data(value)
