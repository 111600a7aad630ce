"""A stand-in Office worker for the client's tests, run as the worker executable.

FAKE_WORKER_MODE chooses how it answers HELLO: "ready" (READY, then every later frame is
answered by DONE with the same request id), "silent", "other-id", "error", "exit" (writes to
standard error and ends after HELLO), "half" (ends after 12 header bytes).
"""

import os
import sys
import uuid

sys.path.insert(0, os.environ["FAKE_WORKER_PYTHONPATH"])

from varnu.office.protocol import FrameType, ProtocolFrame, decode_frame, encode_frame  # noqa: E402


def read_frame():
    header = sys.stdin.buffer.read(32)
    if len(header) < 32:
        return None
    length = int.from_bytes(header[28:32], "big")
    return decode_frame(header + sys.stdin.buffer.read(length))


def send(frame_type, request_id, payload=None):
    sys.stdout.buffer.write(encode_frame(ProtocolFrame(frame_type, request_id, payload or {"required": {}})))
    sys.stdout.buffer.flush()


def main():
    mode = os.environ.get("FAKE_WORKER_MODE", "ready")
    hello = read_frame()
    if mode == "silent":
        sys.stdin.buffer.read()
        return
    if mode == "exit":
        sys.stderr.write("worker gave up\n")
        return
    if mode == "half":
        sys.stdout.buffer.write(encode_frame(ProtocolFrame(FrameType.READY, hello.request_id, {}))[:12])
        return
    if mode == "other-id":
        send(FrameType.READY, uuid.uuid4())
    elif mode == "error":
        send(FrameType.ERROR, hello.request_id, {"required": {"message": "no"}})
    else:
        send(FrameType.READY, hello.request_id)
    while (frame := read_frame()) is not None:
        send(FrameType.DONE, frame.request_id)


main()
