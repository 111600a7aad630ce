"""The worker's standard-error capture: the bounded tail and the drainer thread."""

import os
import threading
import time

import pytest

from varnu.office.process import (
    WorkerDiagnostics,
    _BoundedByteTail,
    _close_iterator,
    _DIAGNOSTIC_TAIL_BYTES,
    _StderrDrainer,
)


@pytest.mark.parametrize("capacity, appends, chunks", [
    (10, [b"aaaa", b"bbbb", b"cccc"], [b"aa", b"bbbb", b"cccc"]),
    (10, [b"aaaa", b"0123456789abcde"], [b"56789abcde"]),
    (10, [b"0123456789"], [b"0123456789"]),
    (10, [b"abc", b"", b"de"], [b"abc", b"de"]),
    (1, [b"abc", b"d", b"ef"], [b"f"]),
    (5, [b"ab", b"cd", b"efghi"], [b"efghi"]),
    (5, [b"a", b"b", b"c", b"d", b"e", b"fgh"], [b"d", b"e", b"fgh"]),
])
def test_the_tail_keeps_the_last_bytes_in_their_chunks(capacity, appends, chunks):
    tail = _BoundedByteTail(capacity)
    for data in appends:
        tail.append(data)
    assert list(tail._chunks) == chunks
    assert tail._size == sum(map(len, chunks)) == min(capacity, sum(map(len, appends)))
    assert tail.text() == b"".join(chunks).decode()


def test_the_tail_refuses_and_decodes():
    assert _BoundedByteTail()._max_bytes == _DIAGNOSTIC_TAIL_BYTES == 65536
    assert _BoundedByteTail().text() == ""
    for capacity in (0, -1):
        with pytest.raises(ValueError, match="^max_bytes must be positive$"):
            _BoundedByteTail(capacity)
    with pytest.raises(TypeError):
        _BoundedByteTail(1.5)
    with pytest.raises(TypeError):
        _BoundedByteTail().append("text")
    tail = _BoundedByteTail(4)
    tail.append("xé\r\n".encode())  # five bytes: the first is pushed out
    assert tail.text() == "é\r\n"
    cut = _BoundedByteTail(3)
    cut.append("éab".encode())  # the tail begins inside the two-byte character
    assert cut.text() == "\ufffdab"


def test_the_tail_is_whole_chunks_to_a_concurrent_reader():
    tail = _BoundedByteTail(64)
    stop = threading.Event()
    seen = []

    def read():
        while not stop.is_set():
            seen.append(tail.text())

    reader = threading.Thread(target=read)
    reader.start()
    for index in range(2000):
        tail.append(b"%08d" % index)
    stop.set()
    reader.join()
    assert all(len(text) % 8 == 0 for text in seen)
    assert tail.text() == "".join("%08d" % index for index in range(1992, 2000))


def test_the_drainer_keeps_the_last_bytes_of_the_stream():
    read_end, write_end = os.pipe()
    stream = os.fdopen(read_end, "rb", buffering=0)
    drainer = _StderrDrainer(stream)
    assert drainer._reader_thread.name == "varnu-office-stderr" and drainer._reader_thread.daemon
    started = time.monotonic()
    assert drainer.text(wait_for_eof=True) == ""
    assert time.monotonic() - started >= 0.2  # the reader still waits on the open stream
    data = bytes(range(256)) * 400
    os.write(write_end, data)
    os.close(write_end)
    drainer._reader_thread.join(5)
    assert drainer.text(wait_for_eof=True) == data[-65536:].decode("utf-8", "replace")
    drainer.finish()
    assert stream.closed and not drainer._reader_thread.is_alive()
    assert drainer.text() == data[-65536:].decode("utf-8", "replace")
    with pytest.raises(TypeError):
        drainer.text(wait_for_eof=1)


def test_a_closed_stream_ends_the_drainer_quietly():
    read_end, write_end = os.pipe()
    stream = os.fdopen(read_end, "rb", buffering=0)
    os.write(write_end, b"partial")
    drainer = _StderrDrainer(stream)
    time.sleep(0.05)
    os.close(write_end)
    drainer.finish()
    assert drainer.text() == "partial"


def test_diagnostics_and_closing_iterators():
    assert WorkerDiagnostics() == WorkerDiagnostics("", None)
    assert WorkerDiagnostics(stderr="x", returncode=3).returncode == 3
    with pytest.raises(TypeError):
        WorkerDiagnostics(stderr=b"x")
    with pytest.raises(AttributeError):
        WorkerDiagnostics().stderr = "y"

    def items():
        yield 1
        yield 2

    generator = items()
    next(generator)
    _close_iterator(generator)
    assert list(generator) == []
    _close_iterator(iter([1, 2]))
