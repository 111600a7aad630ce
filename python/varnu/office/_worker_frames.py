"""Frames on the worker's pipes: written whole from one buffer, read several at a time where the
pipe already holds them, unit frames and unit batches decoded natively; the handshake's frames
and the request id check."""

import json
import uuid

from varnu.office.errors import OfficeProtocolError, OfficeWorkerError
from varnu.office.protocol import (
    _REQUIRED_FLAG,
    MAGIC,
    FrameType,
    ProtocolFrame,
    decode_frame,
    encode_frame,
    unit_payload_to_data,
)
from varnu.office.runtime import PROTOCOL_MAJOR, PROTOCOL_MINOR
from varnu.office._worker_payloads import _required

_HEADER_BYTES = 32
# What one read on the I/O thread asks the pipe for, and the most frames one handoff carries:
# a handoff costs far more than a frame's own read, so frames already in hand travel together.
_READ_AHEAD_BYTES = 65536
_READ_AHEAD_FRAMES = 256
_CLIENT_NAME = "varnu-python"
_CLIENT_VERSION = "0.5.3"


def _write_frame(process, frame, max_frame_bytes):
    stdin = process.stdin
    if stdin is None:
        raise OfficeWorkerError("Office worker stdin is unavailable")
    _write_bytes(stdin, memoryview(encode_frame(frame, max_frame_bytes)))


def _write_bytes(stdin, data, flush=True):
    while data:
        written = stdin.write(data)
        if written is None or written <= 0:
            raise OfficeWorkerError("Office worker stdin ended unexpectedly")
        data = data[written:]
    if flush:
        stdin.flush()


def _read_exact(process, stderr_drainer, length):
    stdout = process.stdout
    if stdout is None:
        raise OfficeWorkerError("Office worker stdout is unavailable")
    chunks = []
    remaining = length
    while remaining > 0:
        chunk = stdout.read(remaining)
        if not chunk:
            raise OfficeWorkerError(
                "Office worker ended unexpectedly: " + stderr_drainer.text(wait_for_eof=True))
        chunks.append(chunk)
        remaining -= len(chunk)
    if len(chunks) == 1:
        return chunks[0]
    return b"".join(chunks)


def _read_frame(process, stderr_drainer, max_frame_bytes):
    if process.stdout is None:
        raise OfficeWorkerError("Office worker stdout is unavailable")
    header = _read_exact(process, stderr_drainer, _HEADER_BYTES)
    length = int.from_bytes(header[28:32], "big")
    # Refused before a byte of it is read, so a frame costs at most the limit in memory.
    if length > max_frame_bytes:
        raise OfficeProtocolError("Office protocol frame exceeds max_frame_bytes")
    return decode_frame(header + _read_exact(process, stderr_drainer, length), max_frame_bytes)


_UNIT_HEADER = MAGIC + PROTOCOL_MAJOR.to_bytes(2, "big")


def _plain_unit_header(buffer, start, frame_type=FrameType.UNIT):
    """Whether the frame at ``start`` is of ``frame_type`` and this protocol's major version."""
    return (buffer[start:start + 6] == _UNIT_HEADER
            and int.from_bytes(buffer[start + 8:start + 10], "big") == frame_type)


class _UnitFrame:
    """An extracted unit's frame whose payload was decoded natively into its unit, ``item``
    (unit id, Data); the payload object itself is decoded only if asked for."""

    __slots__ = ("request_id", "required", "minor", "item", "_body")
    frame_type = FrameType.UNIT
    major = PROTOCOL_MAJOR

    def __init__(self, request_id, required, minor, item, body):
        self.request_id = request_id
        self.required = required
        self.minor = minor
        self.item = item
        self._body = body

    @property
    def payload(self):
        return json.loads(self._body.decode("utf-8"))


class _UnitBatchFrame(_UnitFrame):
    """A UNIT_BATCH frame whose payload was decoded natively into its units, ``items``;
    ``projected``: whether their placeholders were projected as they were built."""

    __slots__ = ("projected",)
    frame_type = FrameType.UNIT_BATCH

    def __init__(self, request_id, required, minor, item, body, projected=False):
        super().__init__(request_id, required, minor, item, body)
        self.projected = projected

    @property
    def items(self):
        return self.item


def _unit_of(frame):
    """The (unit id, Data) of a unit frame."""
    if type(frame) is _UnitFrame:
        return frame.item
    return unit_payload_to_data(frame.payload)


def _units_of(frame):
    """The (unit id, Data) pairs a UNIT or UNIT_BATCH frame carries, in order."""
    if type(frame) is _UnitBatchFrame:
        return frame.items
    if frame.frame_type == FrameType.UNIT:
        return [_unit_of(frame)]
    units = _required(frame.payload).get("units")
    if type(units) is not list:
        raise OfficeProtocolError("Office worker unit batch is missing its units")
    for payload in units:
        if type(payload) is not dict:
            raise OfficeProtocolError("Office unit payload is missing required fields")
    return [unit_payload_to_data(payload) for payload in units]


class _FrameReader:
    """Reads frames for a session on its I/O thread, several per call when the pipe already holds
    them. The limit is applied to every announced length before more bytes are read for that
    frame, so memory stays within the limit and one read's worth; a fault of a later frame is
    left in place and raised by the call that reaches it, after the frames before it."""

    __slots__ = ("_buffer", "fresh")

    def __init__(self):
        self._buffer = bytearray()
        # (dialect values,) while an extraction has the units' placeholders projected as their
        # batches are decoded; None otherwise.
        self.fresh = None

    def read_frames(self, process, stderr_drainer, max_frame_bytes):
        stdout = process.stdout
        if stdout is None:
            raise OfficeWorkerError("Office worker stdout is unavailable")
        buffer = self._buffer
        while True:
            if len(buffer) >= _HEADER_BYTES:
                length = int.from_bytes(buffer[28:32], "big")
                if length > max_frame_bytes:
                    raise OfficeProtocolError("Office protocol frame exceeds max_frame_bytes")
                missing = _HEADER_BYTES + length - len(buffer)
                if missing <= 0:
                    break
            else:
                missing = _HEADER_BYTES - len(buffer)
            chunk = stdout.read(max(missing, _READ_AHEAD_BYTES))
            if not chunk:
                raise OfficeWorkerError(
                    "Office worker ended unexpectedly: " + stderr_drainer.text(wait_for_eof=True))
            buffer += chunk
        frames = []
        # The places of unit frames (index in frames, start, end), whose payloads are decoded
        # natively together once the batch is cut.
        units = []
        start = 0
        while len(buffer) - start >= _HEADER_BYTES and len(frames) < _READ_AHEAD_FRAMES:
            length = int.from_bytes(buffer[start + 28:start + 32], "big")
            end = start + _HEADER_BYTES + length
            if (frames and length > max_frame_bytes) or end > len(buffer):
                break
            if length <= max_frame_bytes and _plain_unit_header(buffer, start):
                units.append((len(frames), start, end))
                frames.append(None)
                start = end
                continue
            if length <= max_frame_bytes and _plain_unit_header(buffer, start, FrameType.UNIT_BATCH):
                batch = self._unit_batch(buffer, start, end)
                if batch is not None:
                    frames.append(batch)
                    start = end
                    continue
            try:
                frames.append(decode_frame(bytes(buffer[start:end]), max_frame_bytes))
            except Exception:
                if frames:
                    break
                del buffer[:end]
                raise
            start = end
        if units:
            start = self._decode_units(buffer, frames, units, start, max_frame_bytes)
        del buffer[:start]
        return frames

    def _unit_batch(self, buffer, begin, end):
        """The batch frame at ``begin`` decoded natively, or None where its payload is left to the
        full decoding (which also tells what is wrong with it)."""
        from varnu import _interchange_native

        body = bytes(buffer[begin + _HEADER_BYTES:end])
        projected = False
        if self.fresh is None:
            items = _interchange_native.office_payload_batch(body)
        else:
            items = _interchange_native.office_projected_payload_batch(body, self.fresh[0])
            if items is not None:
                items, projected = items
        if items is None:
            return None
        return _UnitBatchFrame(uuid.UUID(bytes=bytes(buffer[begin + 12:begin + 28])),
                               bool(buffer[begin + 11] & _REQUIRED_FLAG),
                               int.from_bytes(buffer[begin + 6:begin + 8], "big"), items, body, projected)

    @staticmethod
    def _decode_units(buffer, frames, units, start, max_frame_bytes):
        """Fills the unit frames' places in ``frames``; a payload the native step leaves is
        decoded in full, and a fault there cuts the batch before that frame (raised when it is the
        first). Where the batch now ends."""
        from varnu import _interchange_native

        bodies = [bytes(buffer[begin + _HEADER_BYTES:end]) for _, begin, end in units]
        items = _interchange_native.office_payload_units(bodies)
        for (index, begin, end), item, body in zip(units, items, bodies):
            if item is not None:
                frames[index] = _UnitFrame(uuid.UUID(bytes=bytes(buffer[begin + 12:begin + 28])),
                                           bool(buffer[begin + 11] & _REQUIRED_FLAG),
                                           int.from_bytes(buffer[begin + 6:begin + 8], "big"), item, body)
                continue
            try:
                frames[index] = decode_frame(bytes(buffer[begin:end]), max_frame_bytes)
            except Exception:
                del frames[index:]
                if frames:
                    return begin
                del buffer[:end]
                raise
        return start


def _hello_frame(request_id):
    return ProtocolFrame(FrameType.HELLO, request_id, {
        "required": {"client": _CLIENT_NAME, "client_version": _CLIENT_VERSION,
                     "protocol_major": PROTOCOL_MAJOR, "protocol_minor": PROTOCOL_MINOR},
        "optional": {"debug": False},
    })


def _validate_request(frame, request_id):
    if frame.request_id != request_id:
        raise OfficeProtocolError("Office worker request ID mismatch")


def _expect_frame(session, frame_type, request_id, max_frame_bytes, *, startup=False, cancellation=None):
    frame = session.read_frame(max_frame_bytes, startup=startup, cancellation=cancellation)
    _validate_request(frame, request_id)
    if frame.frame_type != frame_type:
        raise OfficeProtocolError("Expected Office worker frame %d, got %d" % (frame_type, frame.frame_type))
    return frame
