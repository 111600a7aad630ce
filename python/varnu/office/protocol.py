"""The wire format shared with the Office worker: a 32-byte big-endian header and one JSON
object as payload, and the mapping between units and unit payloads.

The frame layer checks a frame's form only (magic, major version, sizes, an object payload);
what a payload must hold is the requests' business.
"""

import json
import struct
import uuid

from varnu._records import BOOL, DICT, INT, checked, record
from varnu.data.structure import Data, Tags, TargetTags, TextPart, TranslationStatus
from varnu.office.errors import OfficeProtocolError
from varnu.office.runtime import PROTOCOL_MAJOR, PROTOCOL_MINOR

__all__ = [
    "MAGIC",
    "HEADER",
    "FrameType",
    "ProtocolFrame",
    "encode_frame",
    "decode_frame",
    "data_to_unit_payload",
    "unit_payload_to_data",
    "target_tags_from_data",
]

MAGIC = b"VRN1"
HEADER = ">4sHHHH16sI"
_HEADER = struct.Struct(HEADER)
_DEFAULT_MAX_FRAME_BYTES = 16777216
_REQUIRED_FLAG = 1


class FrameType:
    """Frame-type numbers; a frame type is a plain integer, and unknown ones pass unchanged."""

    HELLO = 1
    READY = 2
    EXTRACT_REQUEST = 3
    REINSERT_REQUEST = 4
    TRANSLATION_UNIT = 5
    TRANSLATION_END = 6
    CANCEL = 7
    TRANSLATION_BATCH = 8
    DOCUMENT_START = 16
    UNIT = 17
    WARNING = 18
    PROGRESS = 19
    RESULT = 20
    ERROR = 21
    DONE = 22
    UNIT_BATCH = 23


@record(frozen=True)
class ProtocolFrame:
    """One frame: its type, request, payload object, required flag and protocol version."""

    frame_type: int = checked(INT)
    request_id: uuid.UUID = checked(uuid.UUID)
    payload: dict = checked(DICT)
    required: bool = checked(BOOL, default=True)
    major: int = checked(INT, default=PROTOCOL_MAJOR)
    minor: int = checked(INT, default=PROTOCOL_MINOR)


# Compact, in insertion order, nothing beyond ASCII escaped; the non-finite numbers as their
# bare words, which the worker's reader accepts.
_ENCODER = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, allow_nan=True)


def encode_frame(frame, max_frame_bytes=_DEFAULT_MAX_FRAME_BYTES):
    """The whole frame's bytes: header, then payload."""
    payload = _ENCODER.encode(frame.payload).encode("utf-8")
    if len(payload) > max_frame_bytes:
        raise OfficeProtocolError("Office protocol frame exceeds max_frame_bytes")
    return _framed(frame.frame_type, frame.request_id, payload, frame.required, frame.major, frame.minor)


def _framed(frame_type, request_id, payload, required=True, major=PROTOCOL_MAJOR, minor=PROTOCOL_MINOR):
    return _frame_header(frame_type, request_id, len(payload), required, major, minor) + payload


def _frame_header(frame_type, request_id, length, required=True, major=PROTOCOL_MAJOR, minor=PROTOCOL_MINOR):
    """The header of a frame whose payload is ``length`` bytes long."""
    return _HEADER.pack(MAGIC, major, minor, frame_type, _REQUIRED_FLAG if required else 0, request_id.bytes, length)


class _TranslationFrames:
    """``encode_frame`` of the TRANSLATION_UNIT frames of one request, one per call with a unit
    id and its unit: written natively where the values are of the plain kinds, by the host's
    encoder (which writes or refuses them) otherwise."""

    __slots__ = ("_request_id", "_target_locale", "_max_frame_bytes", "_header", "_encode")

    def __init__(self, request_id, target_locale, max_frame_bytes):
        from varnu import _native

        self._request_id = request_id
        self._target_locale = target_locale
        self._max_frame_bytes = max_frame_bytes
        # The header but its payload length, which the native writer appends with the payload.
        self._header = _framed(FrameType.TRANSLATION_UNIT, request_id, b"")[:_HEADER.size - 4]
        self._encode = _native.office_unit_frame

    def __call__(self, unit_id, data):
        return self._encoded(self._header, unit_id, data)

    def payload(self, unit_id, data):
        """The payload alone of the unit's frame, held to the limit as the frame is."""
        return self._encoded(b"", unit_id, data)

    def _encoded(self, header, unit_id, data):
        target_locale = self._target_locale
        found, entry = _chosen_target(data, target_locale)
        target = entry.text if found else data.target
        encoded = self._encode(header, unit_id, data.source, target if target else "", target_locale,
                               data.extensions, self._max_frame_bytes)
        if encoded is None:
            encoded = encode_frame(ProtocolFrame(FrameType.TRANSLATION_UNIT, self._request_id,
                                                 data_to_unit_payload(unit_id, data, target_locale)),
                                   self._max_frame_bytes)
            return encoded if header else encoded[_HEADER.size:]
        return encoded


def decode_frame(data, max_frame_bytes=_DEFAULT_MAX_FRAME_BYTES):
    """The frame in ``data``, which holds exactly one whole frame."""
    if len(data) < _HEADER.size:
        raise OfficeProtocolError("Office protocol frame is truncated")
    magic, major, minor, frame_type, flags, request_id, length = _HEADER.unpack_from(data)
    if magic != MAGIC:
        raise OfficeProtocolError("Invalid Office protocol frame magic")
    if major != PROTOCOL_MAJOR:
        raise OfficeProtocolError("Unsupported Office protocol major version: %d" % major)
    if length > max_frame_bytes:
        raise OfficeProtocolError("Office protocol frame exceeds max_frame_bytes")
    body = bytes(data[_HEADER.size:])
    if len(body) != length:
        raise OfficeProtocolError("Office protocol payload length mismatch")
    payload = json.loads(body.decode("utf-8"))
    if type(payload) is not dict:
        raise OfficeProtocolError("Office protocol payload must be an object")
    return ProtocolFrame(frame_type, uuid.UUID(bytes=request_id), payload,
                         bool(flags & _REQUIRED_FLAG), major, minor)


def _chosen_target(data, target_locale):
    if type(target_locale) is str and target_locale and target_locale in data.targets:
        return True, data.targets[target_locale]
    return False, None


def data_to_unit_payload(unit_id, data, target_locale=None):
    """The payload of one translation the worker is to write."""
    found, entry = _chosen_target(data, target_locale)
    target = entry.text if found else data.target
    return {
        "required": {"unit_id": unit_id, "source": data.source, "target": target if target else ""},
        "optional": {"target_locale": target_locale, "extensions": data.extensions},
    }


_UNKNOWN = TranslationStatus.UNKNOWN.value


def unit_payload_to_data(payload):
    """The unit id and unit of one extracted unit's payload."""
    required = payload.get("required")
    optional = payload.get("optional", {})
    if type(required) is not dict:
        raise OfficeProtocolError("Office unit payload is missing required fields")
    if type(optional) is not dict:
        optional = {}
    # The text forms are written out inline: this runs once per unit of a package.
    unit_id = required.get("unit_id", "")
    if type(unit_id) is not str:
        unit_id = str(unit_id)
    source = required.get("source", "")
    if type(source) is not str:
        source = str(source)
    target = required.get("target")
    if target is not None and type(target) is not str:
        target = str(target)
    status = required.get("status", _UNKNOWN)
    if type(status) is not str:
        status = str(status)
    extensions = optional.get("extensions")
    extensions = {name: value if type(value) is str else str(value) for name, value in extensions.items()} \
        if type(extensions) is dict else {}
    tags = Tags(source_parts=[TextPart(value=source)]) if source else None
    return unit_id, Data(source=source, target=target, tags=tags,
                         status=TranslationStatus(status), extensions=extensions)


def target_tags_from_data(data, target_locale):
    """The target-side inline markup of a unit for a locale, or None."""
    found, entry = _chosen_target(data, target_locale)
    if found:
        return entry.tags
    tags = data.tags
    if tags is None or not tags.target_parts:
        return None
    return TargetTags(tag_map=tags.target_tag_map, parts=tags.target_parts)
