"""Match page statements of a batch sent straight through libpq.

A batch input costs one page statement or a few. Through a cursor, each page costs several times
the server's own work in query conversion, result bookkeeping and event loop round trips. Here
a page is one prepared execution and one wait for its rows, which are still built by the
connection's own loaders, so the rows are the ones a cursor would give. The batch holds its
connection in pipeline mode and sends each page with a flush request (`PipelinedSession`), only
after the previous page's rows have all arrived.
"""

import asyncio
import contextvars
import ctypes
import hashlib
import re
import threading

from psycopg import errors, pq
from psycopg.adapt import PyFormat, Transformer

_STATEMENT_PREFIX = "varnu_page_"
_IN_TRANSACTION = pq.TransactionStatus.INTRANS
# How long an interrupted statement may take to finish before its connection is left as it is.
_DRAIN_SECONDS = 1.0
_PLACEHOLDER = re.compile(r"%(.)", re.S)
_OUR_PREPARED = (
    "SELECT name FROM pg_prepared_statements WHERE starts_with(name, '"
    + _STATEMENT_PREFIX + "')"
).encode()

# Statement text -> (server name, text with numbered parameters); shared by every connection.
_STATEMENTS = {}

# The batch session of the running task, if any.
SESSION = contextvars.ContextVar("varnu_pipelined_session", default=None)


def _numbered(query):
    """``query`` with each "%s" numbered in order and "%%" made one percent sign."""
    count = 0

    def replace(match):
        nonlocal count
        if match.group(1) == "%":
            return "%"
        if match.group(1) != "s":
            raise ValueError(f"unsupported placeholder in page statement: {match.group(0)!r}")
        count += 1
        return f"${count}"

    return _PLACEHOLDER.sub(replace, query)


def _statement(query):
    found = _STATEMENTS.get(query)
    if found is None:
        text = _numbered(query).encode()
        # Named by its text, so that stores on other threads can never give one name to two
        # texts.
        found = (f"{_STATEMENT_PREFIX}{hashlib.blake2b(text, digest_size=16).hexdigest()}"
                 .encode(), text)
        _STATEMENTS[query] = found
    return found


def _text_value_reader():
    """libpq's own accessors, bound to send and read text-format values in one call each; None
    where the binding is not the pure-Python one (its accessors are then cheap already) or
    the library it loaded cannot be named."""
    if pq.__impl__ != "python":
        return None
    try:
        # The very library the binding loaded, so that its result pointers are ours to read.
        library = ctypes.CDLL(pq.misc.find_libpq_full_path())
    except (AttributeError, OSError, TypeError):
        return None
    library.PQgetvalue.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_int)
    library.PQgetvalue.restype = ctypes.c_char_p
    library.PQgetisnull.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_int)
    library.PQgetisnull.restype = ctypes.c_int
    library.PQsendQueryPrepared.argtypes = (
        ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p),
        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)
    library.PQsendQueryPrepared.restype = ctypes.c_int
    return library


_LIBPQ = _text_value_reader()


class _ConnectionStatements:
    """What one connection keeps for its direct statements while it lives: the statements
    prepared on it, its value adapters, and the row builders of each statement."""

    __slots__ = ("connection", "prepared", "_transformer", "_encoding", "_dumpers", "_shapes")

    def __init__(self, conn):
        self.connection = conn
        self.prepared = set()
        self._transformer = Transformer(conn)
        self._encoding = conn.info.encoding
        self._dumpers = {}
        self._shapes = {}

    def values(self, params):
        dump = self._dump
        return [None if value is None else dump(value) for value in params]

    def _dump(self, value):
        dumper = self._dumpers.get(type(value))
        if dumper is None:
            dumper = self._transformer.get_dumper(value, PyFormat.TEXT)
            # Other dumpers may depend on the value (an integer's size): only text keeps one.
            if type(value) is not str:
                return bytes(dumper.dump(value))
            self._dumpers[str] = dumper
        return dumper.dump(value)

    def send(self, pgconn, name, values):
        """Send one execution of the prepared statement ``name``."""
        if _LIBPQ is None:
            pgconn.send_query_prepared(name, values)
        # Every value in text form: no lengths or formats to pass.
        elif not _LIBPQ.PQsendQueryPrepared(pgconn.pgconn_ptr, name, len(values),
                                            (ctypes.c_char_p * len(values))(*values),
                                            None, None, 0):
            raise errors.OperationalError(
                "sending prepared query failed: "
                + pgconn.error_message.decode(self._encoding, "replace"))

    def rows(self, name, result, make_row):
        shape = self._shapes.get((name, make_row))
        if shape is None:
            count = result.nfields
            names = [result.fname(index).decode() for index in range(count)]
            loaders = tuple(enumerate(
                self._transformer.get_loader(result.ftype(index), pq.Format.TEXT).load
                for index in range(count)))
            shape = (make_row(names), loaders)
            self._shapes[(name, make_row)] = shape
        build, columns = shape
        if _LIBPQ is None:
            get_value = result.get_value
            return [build([None if value is None else load(value)
                           for column, load in columns
                           for value in (get_value(row, column),)])
                    for row in range(result.ntuples)]
        # One foreign call per text value instead of three: the value, read up to its end
        # (a text-format value holds no NUL); only an empty one may be a null.
        pointer = result.pgresult_ptr
        get_value = _LIBPQ.PQgetvalue
        is_null = _LIBPQ.PQgetisnull
        return [build([load(value) if value or not is_null(pointer, row, column) else None
                       for column, load in columns
                       for value in (get_value(pointer, row, column),)])
                for row in range(result.ntuples)]

    def error(self, result):
        if result.status == pq.ExecStatus.PIPELINE_ABORTED:
            return errors.PipelineAborted("pipeline aborted")
        return errors.error_from_result(result, encoding=self._encoding)


# libpq connection -> its `_ConnectionStatements`. An entry refers to its connection, so it is
# dropped when a later connection is first used after that one was closed.
_CONNECTIONS = {}
_CONNECTIONS_LOCK = threading.Lock()


def _statements_of(conn):
    pgconn = conn.pgconn
    found = _CONNECTIONS.get(pgconn)
    if found is None:
        with _CONNECTIONS_LOCK:
            for key in [key for key, kept in _CONNECTIONS.items() if kept.connection.closed]:
                del _CONNECTIONS[key]
            found = _CONNECTIONS[pgconn] = _ConnectionStatements(conn)
    return found


def _wake(future):
    if not future.done():
        future.set_result(None)


async def _wait(pgconn, writable=False):
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    fd = pgconn.socket
    if writable:
        loop.add_writer(fd, _wake, future)
        try:
            await future
        finally:
            loop.remove_writer(fd)
    else:
        loop.add_reader(fd, _wake, future)
        try:
            await future
        finally:
            loop.remove_reader(fd)


async def _flush(pgconn):
    while pgconn.flush():
        await _wait(pgconn, writable=True)


async def _result(pgconn):
    """The next command's result, with the marker that ends it read too."""
    result = None
    while True:
        while pgconn.is_busy():
            await _wait(pgconn)
            pgconn.consume_input()
        got = pgconn.get_result()
        if got is None:
            if result is None:
                # Nothing was sent that has not been answered: waiting would never end.
                raise errors.InterfaceError("pipelined statement got no result")
            return result
        if result is None:
            result = got


class PipelinedSession:
    """What one batch keeps for its connection: the similarity setting its transaction holds,
    and the means to run page statements directly.

    Direct statements need the connection in a transaction of its own (opened the usual way by
    the first statement, through a cursor) and nothing of the cursor machinery still queued in
    the pipeline; after any cursor statement the pipeline is synced first.
    """

    __slots__ = ("conn", "pipeline", "setting", "_queued", "_statements")

    def __init__(self, conn, pipeline):
        self.conn = conn
        self.pipeline = pipeline
        self.setting = None
        self._queued = True
        self._statements = None

    def cursor_used(self):
        """A statement went through a cursor: its results may still be queued in the
        pipeline."""
        self._queued = True

    async def fetch(self, query, params, make_row):
        """The rows of one page statement, each built by ``make_row(names)(values)``; None
        when the connection cannot take a direct statement now (the caller uses a cursor)."""
        pgconn = self.conn.pgconn
        if pgconn.transaction_status != _IN_TRANSACTION:
            return None
        if self._queued:
            await self.pipeline.sync()
            self._queued = False
            if pgconn.transaction_status != _IN_TRANSACTION:
                return None
        statements = self._statements
        if statements is None:
            statements = _statements_of(self.conn)
            # Inside the batch's transaction a missing statement could not be prepared again:
            # learn which of ours the server really holds (a rollback may have dropped them).
            statements.prepared = await self._prepared_on_server(pgconn, statements)
            self._statements = statements
        name, text = _statement(query)
        values = statements.values(params)
        prepared = statements.prepared
        prepare = name not in prepared
        if prepare:
            pgconn.send_prepare(name, text)
        statements.send(pgconn, name, values)
        pgconn.send_flush_request()
        unread = 2 if prepare else 1
        try:
            await _flush(pgconn)
            failure = None
            if prepare:
                result = await _result(pgconn)
                unread -= 1
                if result.status == pq.ExecStatus.COMMAND_OK:
                    prepared.add(name)
                else:
                    failure = statements.error(result)
            result = await _result(pgconn)
            unread -= 1
        except BaseException:
            await self._drain(pgconn, unread)
            raise
        if failure is not None:
            raise failure
        if result.status != pq.ExecStatus.TUPLES_OK:
            raise statements.error(result)
        return statements.rows(name, result, make_row)

    async def _prepared_on_server(self, pgconn, statements):
        pgconn.send_query_params(_OUR_PREPARED, None)
        pgconn.send_flush_request()
        try:
            await _flush(pgconn)
            result = await _result(pgconn)
        except BaseException:
            await self._drain(pgconn, 1)
            raise
        if result.status != pq.ExecStatus.TUPLES_OK:
            raise statements.error(result)
        return {result.get_value(row, 0) for row in range(result.ntuples)}

    async def _drain(self, pgconn, unread):
        """Read what the interrupted statement still owes, briefly, so that the pipeline can
        be left in order; the batch discards the connection all the same."""
        async def skip():
            for _ in range(unread):
                await _result(pgconn)

        try:
            await asyncio.wait_for(skip(), _DRAIN_SECONDS)
        except Exception:
            pass
