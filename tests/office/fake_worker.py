"""A stand-in Office worker for the client's tests, run as the worker executable.

FAKE_WORKER_MODE chooses how it answers HELLO: "ready" (READY, then requests are answered),
"silent", "other-id", "error", "exit" (writes to standard error and ends after HELLO), "half"
(ends after 12 header bytes); FAKE_WORKER_READY, a JSON object, is then the READY payload. A request is answered by the frames in the file FAKE_WORKER_ANSWER
names, read at each request: a JSON list of [frame type, payload] (a third item true gives the
frame another request id), then DONE; every frame received after HELLO is appended to FAKE_WORKER_LOG as a JSON line.
"""

import json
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
    sys.stdout.buffer.write(encode_frame(ProtocolFrame(frame_type, request_id, {"required": {}} if payload is None else payload)))
    sys.stdout.buffer.flush()


def one_shot(args):
    """Run with arguments, as a one-shot command: --stdout N, --stderr TEXT, --big-stderr N,
    --sleep S, --ignore-term, --exit CODE, in the order given."""
    import signal
    import time

    code = 0
    while args:
        option, value = args.pop(0), args.pop(0) if args and not args[0].startswith("--") else None
        if option == "--stdout":
            sys.stdout.write("o" * int(value))
        elif option == "--stderr":
            sys.stderr.write(value.replace("\\n", "\n"))
        elif option == "--big-stderr":
            sys.stderr.write("".join(str(index % 10) for index in range(int(value))))
        elif option == "--ignore-term":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif option == "--sleep":
            sys.stdout.flush()
            sys.stderr.flush()
            time.sleep(float(value))
        elif option == "--exit":
            code = int(value)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)


def main():
    if len(sys.argv) > 1:
        one_shot(sys.argv[1:])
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
        ready = os.environ.get("FAKE_WORKER_READY")
        send(FrameType.READY, hello.request_id, json.loads(ready) if ready else None)
    log = os.environ.get("FAKE_WORKER_LOG")
    while (frame := read_frame()) is not None:
        if log:
            with open(log, "a") as out:
                out.write(json.dumps([frame.frame_type, frame.payload]) + "\n")
        if frame.frame_type in (FrameType.REINSERT_REQUEST, FrameType.TRANSLATION_UNIT, FrameType.TRANSLATION_BATCH):
            continue
        answer = []
        if os.environ.get("FAKE_WORKER_ANSWER"):
            with open(os.environ["FAKE_WORKER_ANSWER"]) as source:
                answer = json.load(source)
        for item in answer:
            send(item[0], uuid.uuid4() if len(item) > 2 and item[2] else frame.request_id, item[1])
        if not any(item[0] in (FrameType.DONE, FrameType.ERROR) for item in answer):
            send(FrameType.DONE, frame.request_id)


main()
