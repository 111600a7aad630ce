"""What `TranslationMemoryStream` stands on: the cursor and connection it needs (declared for
type checking), the server-side cursor that feeds it row by row on a pooled connection, and the
release of a stream that was dropped without being closed.
"""

import collections
import threading
from typing import Any, Protocol, TypeVar

from varnu.core.logger import logger
from varnu.db.models import UnitFetchRow

_STREAM_CURSOR_NAME = "varnu_stream"
# Rows asked of the server per round trip while a stream reads its cursor row by row.
_STREAM_FETCH_ROWS = 500

_T_co = TypeVar("_T_co", covariant=True)


class _AsyncContext(Protocol[_T_co]):
    """An asynchronous scope whose entry yields a value of the parameter type."""

    async def __aenter__(self) -> _T_co: ...

    async def __aexit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> Any: ...


class _UnitCursor(Protocol):
    """A cursor that runs the pair's statement and then gives its rows one at a time."""

    async def execute(self, query: str, params: "tuple[str, str]") -> None: ...

    def __aiter__(self) -> "_UnitCursor": ...

    async def __anext__(self) -> UnitFetchRow: ...


class _UnitConnection(Protocol):
    """A connection that opens a named server-side cursor in a scope of its own."""

    def cursor(self, *, name: str, row_factory: Any) -> _AsyncContext[_UnitCursor]: ...


class _ServerUnitCursor:
    """The row-at-a-time view of a server-side cursor: rows travel from the server in slices
    of `_STREAM_FETCH_ROWS`, and the end is signalled again on every request after the last
    row."""

    __slots__ = ("_cursor", "_rows", "_done")

    def __init__(self, cursor):
        self._cursor = cursor
        self._rows = collections.deque()
        self._done = False

    async def execute(self, query, params):
        await self._cursor.execute(query, params)

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self._rows:
            if self._done:
                raise StopAsyncIteration
            rows = await self._cursor.fetchmany(_STREAM_FETCH_ROWS)
            if len(rows) < _STREAM_FETCH_ROWS:
                self._done = True
            if not rows:
                raise StopAsyncIteration
            self._rows.extend(rows)
        return self._rows.popleft()


class _ServerCursorScope:
    """The scope of a named server-side cursor on a pooled connection: closes the cursor when
    left."""

    __slots__ = ("_cursor",)

    def __init__(self, connection, name, row_factory):
        self._cursor = connection.cursor(name=name, row_factory=row_factory)

    async def __aenter__(self):
        return _ServerUnitCursor(await self._cursor.__aenter__())

    async def __aexit__(self, exc_type, exc_value, traceback):
        return await self._cursor.__aexit__(exc_type, exc_value, traceback)


class _ServerCursorConnection:
    """A pooled connection whose `cursor` opens the stream's server-side cursor scope; every
    other operation (the child-row statements) goes to the connection itself."""

    __slots__ = ("_connection",)

    def __init__(self, connection):
        self._connection = connection

    def cursor(self, *, name=None, row_factory=None):
        if name is None:
            return self._connection.cursor(row_factory=row_factory)
        return _ServerCursorScope(self._connection, name, row_factory)


# Releases of dropped streams still running: held here so that they are not collected midway.
_RELEASES = set()
_RELEASES_LOCK = threading.Lock()


async def _release_dropped(cursor_context, connection_context):
    """Close a dropped stream's cursor and give its connection (and its transaction, rolled
    back) to the pool."""
    failure = RuntimeError("translation memory stream dropped without being closed")
    try:
        if cursor_context is not None:
            await cursor_context.__aexit__(None, None, None)
    except Exception as error:  # the connection must still go back
        logger.warning("Closing a dropped stream's cursor failed: %s", error)
    finally:
        try:
            await connection_context.__aexit__(RuntimeError, failure, None)
        except RuntimeError as error:
            if error is not failure:
                logger.warning("Returning a dropped stream's connection failed: %s", error)
        except Exception as error:
            logger.warning("Returning a dropped stream's connection failed: %s", error)


def _forget_release(future):
    with _RELEASES_LOCK:
        _RELEASES.discard(future)
