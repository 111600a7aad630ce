"""What a worker leaves for messages: the bounded tail of its standard error, drained on a thread
of its own, and the record of a finished one-shot run."""

import collections
import threading
from typing import Optional, Protocol

from varnu._closing import close_items as _close_iterator  # noqa: F401  (offered to the worker modules)
from varnu._records import INT, STR, checked, record
from varnu._typecheck import check_bool, check_int, type_error

_DIAGNOSTIC_TAIL_BYTES = 65536
_DIAGNOSTIC_READ_BYTES = 8192


class _BoundedByteTail:
    """The last ``max_bytes`` bytes appended, kept as the chunks they came in; thread-safe."""

    def __init__(self, max_bytes=_DIAGNOSTIC_TAIL_BYTES):
        check_int(max_bytes)
        if max_bytes <= 0:
            raise ValueError("max_bytes must be positive")
        self._max_bytes = max_bytes
        self._chunks = collections.deque()
        self._size = 0
        self._lock = threading.Lock()

    def append(self, data):
        if not isinstance(data, bytes):
            raise type_error("bytes", data)
        if not data:
            return
        with self._lock:
            if len(data) >= self._max_bytes:
                self._chunks.clear()
                self._chunks.append(data[-self._max_bytes:])
                self._size = self._max_bytes
                return
            self._chunks.append(data)
            self._size += len(data)
            overflow = self._size - self._max_bytes
            # Only the chunks the new one pushes out are touched; at most one is cut.
            while overflow > 0:
                oldest = self._chunks.popleft()
                if len(oldest) <= overflow:
                    self._size -= len(oldest)
                    overflow -= len(oldest)
                else:
                    self._chunks.appendleft(oldest[overflow:])
                    self._size -= overflow
                    break

    def text(self):
        with self._lock:
            data = b"".join(self._chunks)
        return data.decode("utf-8", "replace")


class _StderrDrainer:
    """Reads a worker's standard error into a bounded tail until the stream ends."""

    def __init__(self, stream):
        self._stream = stream
        self._tail = _BoundedByteTail(_DIAGNOSTIC_TAIL_BYTES)
        self._reader_thread = threading.Thread(target=self._run, name="varnu-office-stderr", daemon=True)
        self._reader_thread.start()

    def text(self, *, wait_for_eof=False):
        check_bool(wait_for_eof)
        if wait_for_eof:
            self._reader_thread.join(0.25)
        return self._tail.text()

    def finish(self):
        self._reader_thread.join(1.0)
        try:
            self._stream.close()
        except OSError:
            pass
        if self._reader_thread.is_alive():
            self._reader_thread.join()

    def _run(self):
        try:
            while True:
                chunk = self._stream.read(_DIAGNOSTIC_READ_BYTES)
                if not chunk:
                    return
                self._tail.append(chunk)
        except (OSError, ValueError):
            # A closed or failed stream ends the capture as its end does; the tail keeps
            # what was read.
            return


@record(frozen=True)
class WorkerDiagnostics:
    """What one finished worker run left: its standard error's text and its exit status."""

    stderr: str = checked(STR, default="")
    returncode: Optional[int] = checked(INT, nullable=True, default=None)


class _ClosableIterator(Protocol):
    def close(self) -> None:
        ...
