"""The way into the translation memory: a checked writer pool, an optional reader pool, and the
`TranslationMemory` built over them.

Safety rules kept here:
- with ``ssl=True`` a connection is never unencrypted: a connection string asking for a weaker
  ``sslmode`` or reaching a Unix-domain socket is refused, and each pooled connection checks
  that libpq encrypted it; certificate checking (``verify-ca``, ``verify-full``,
  ``sslrootcert``) stays as the caller wrote it;
- a password factory is asked for every new connection of a pool, so short-lived tokens keep
  working under a long-running pool;
- connection strings reach the log only through `_sanitize_uri`, with every secret masked;
- a pooled connection that the server has closed meanwhile is replaced, never lent;
- a pool that has not connected yet fails its borrowers at once when the server refuses it for
  a lasting reason (credentials, an unknown database or role, a closed port, SSL); a borrower
  that waits in vain is told the last connection failure;
- every pool opened here is closed on every failure path, and the failure that caused it is
  the one raised.
"""

import math
import os
import select
import time
from typing import Any, Callable

from psycopg import AsyncConnection, OperationalError
from psycopg.conninfo import conninfo_to_dict, make_conninfo
from psycopg.pq import ConnStatus
from psycopg_pool import AsyncConnectionPool, PoolTimeout

from varnu._typecheck import (
    check_bool,
    check_int,
    check_str,
    check_str_or_none,
    type_error,
)
from varnu.core.logger import logger
from varnu.db._loop import LoopThread, running_loop
from varnu.db.operations import TranslationMemory
from varnu.db.pools import WriterReaderPool, _close_quietly

__all__ = ["PasswordFactory", "Connection", "WriterReaderPool", "connect", "connect_sync"]

PasswordFactory = Callable[[], str]
Connection = AsyncConnection[Any]

# Modes under which libpq never falls back to an unencrypted connection.
_ENCRYPTED_SSL_MODES = frozenset({"require", "verify-ca", "verify-full"})
# Connection parameters whose values never reach a log line.
_SECRET_PARAMETERS = ("password", "sslpassword")
_MASK = "***"
_UNENCRYPTED = "ssl=True requires an encrypted connection, but this connection is not encrypted"


def _resolve_password_factory(password, password_factory):
    if password is not None and password_factory is not None:
        raise ValueError("Pass either password or password_factory, not both")
    if password is None:
        return password_factory

    def fixed_password():
        return password

    return fixed_password


def _ask_password(password_factory):
    password = password_factory()
    if not isinstance(password, str):
        raise type_error("str", password)
    return password


def _connection_info(uri, password_factory, ssl):
    """The pool's connection string: ``uri`` with the factory's password and, under ``ssl``,
    an encrypted ``sslmode``."""
    if password_factory is not None:
        uri = make_conninfo(uri, password=_ask_password(password_factory))
    if not ssl:
        return uri
    parameters = conninfo_to_dict(uri)
    if _reaches_a_socket_path(parameters):
        raise ValueError(
            "ssl=True requires an encrypted connection, but the connection string reaches "
            "the server through a Unix-domain socket, which is never encrypted; give a TCP "
            "host or hostaddr"
        )
    mode = parameters.get("sslmode")
    if mode is None:
        return make_conninfo(uri, sslmode="require")
    if mode not in _ENCRYPTED_SSL_MODES:
        raise ValueError(
            f"ssl=True requires an encrypted connection, but the connection string sets "
            f"sslmode={mode}; use require, verify-ca or verify-full, or leave sslmode out"
        )
    return uri


def _reaches_a_socket_path(parameters):
    """Whether libpq would use a Unix-domain socket for one of the hosts: an empty host or a
    path, with no address given for it (libpq takes missing ones from the environment)."""
    hosts = parameters.get("host", os.environ.get("PGHOST", "")).split(",")
    addresses = parameters.get("hostaddr", os.environ.get("PGHOSTADDR", "")).split(",")
    for index, host in enumerate(hosts):
        address = addresses[index] if index < len(addresses) else ""
        if not address.strip() and (not host.strip() or host.strip().startswith(("/", "@"))):
            return True
    return False


def _pool_connection_class(password_factory, first_password, ssl):
    """The connection class of one pool.

    With a factory it asks for a password for every connection it opens (the password fetched
    while the pool was made serves the first one). With ``ssl`` it refuses a connection that
    libpq did not encrypt, whatever made it so (a socket path, an environment variable).
    """
    if password_factory is None and not ssl:
        return AsyncConnection
    pending = [first_password] if password_factory is not None else []

    class PoolConnection(AsyncConnection):
        @classmethod
        async def connect(cls, conninfo="", **kwargs):
            if password_factory is not None:
                kwargs["password"] = pending.pop() if pending else _ask_password(
                    password_factory)
            conn = await super().connect(conninfo, **kwargs)
            if ssl and not conn.pgconn.ssl_in_use:
                await conn.close()
                raise OperationalError(_UNENCRYPTED)
            return conn

    return PoolConnection


def _quiet_and_open(conn):
    """Whether ``conn``, idle in the pool, has heard nothing from the server since it was last
    used and is open at this end; None when it was told something, which may be the server's
    farewell.

    A server that ends a session (its backend terminated, a restart) says so and closes the
    socket; the pooled connection learns it only when next used, which would be the
    borrower's statement. Costs one readiness poll, no round trip.
    """
    pgconn = conn.pgconn
    try:
        if not _readable(pgconn.socket):  # the socket is refused once libpq has dropped it
            return True
        pgconn.consume_input()
    except OperationalError:
        return False
    return None if pgconn.status == ConnStatus.OK else False


async def _answers(conn):
    """Whether ``conn`` answers an empty statement, outside any transaction (as the pool keeps
    it idle)."""
    try:
        if conn.autocommit:
            await conn.execute("")
        else:
            await conn.set_autocommit(True)
            await conn.execute("")
            await conn.set_autocommit(False)
    except Exception:
        return False
    return True


# Connection failures that pass by themselves (the server starting, stopping or full), then
# those that no retry mends. A failure of neither kind is waited out.
_PASSING_CAUSES = (
    "the database system is starting up",
    "the database system is shutting down",
    "the database system is in recovery mode",
    "the database system is not yet accepting connections",
    "too many clients",
    "too many connections",
    "connection slots are reserved",
    "temporary failure in name resolution",
)
_LASTING_CAUSES = (
    "authentication failed",
    "no pg_hba.conf entry",
    "pg_hba.conf rejects",
    "does not exist",
    "is not permitted to log in",
    "permission denied for database",
    "no password supplied",
    "connection refused",
    "could not translate host name",
    "does not support ssl",
    "ssl was required",
    "ssl is not enabled",
    "certificate",
    _UNENCRYPTED.lower(),
)


def _lasting(error):
    """Whether a failed connection attempt failed for a cause that retrying cannot cure."""
    text = str(error).lower()
    if any(cause in text for cause in _PASSING_CAUSES):
        return False
    return any(cause in text for cause in _LASTING_CAUSES)


class _Refused(Exception):
    """Hands a lasting connection failure to the borrowers waiting for a connection."""

    def __init__(self, cause):
        super().__init__(str(cause))
        self.cause = cause


def _readable(fd):
    if hasattr(select, "poll"):
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        return bool(poller.poll(0))
    return bool(select.select([fd], [], [], 0)[0])


class _CheckedPool(AsyncConnectionPool):
    """A pool that never lends a connection the server has closed: a dead one is given back,
    which makes the pool drop it and open another, and the borrower is served the next one
    within its wait limit. A connection that nothing was sent to is lent without a round trip;
    one that was sent something (a notice, a parameter change, or the server's last words)
    must answer first.

    Until it has made its first connection, a server's refusal for a lasting cause fails every
    borrower at once with a connection error naming it. Once it has connected, it waits out
    failures (a server restarting comes back), and a borrower whose wait runs out is given a
    connection error naming the last failure, if connecting failed since the last success.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._last_failure = None
        self._connected_once = False

    async def _connect(self, timeout=None):
        try:
            conn = await super()._connect(timeout)
        except Exception as error:
            self._last_failure = error
            if not self._connected_once and _lasting(error):
                await self._fail_waiting(error)
            raise
        self._last_failure = None
        self._connected_once = True
        return conn

    async def _fail_waiting(self, cause):
        async with self._lock:
            waiting = list(self._waiting)
            self._waiting.clear()
        for client in waiting:
            await client.fail(_Refused(cause))

    def _refusal(self, cause):
        return ConnectionError(
            f"the server refused a connection of pool '{self.name}' for a cause that waiting "
            f"cannot cure: {cause}")

    async def getconn(self, timeout=None):
        if timeout is None:
            timeout = self.timeout
        deadline = time.monotonic() + timeout
        waited = timeout
        while True:
            cause = self._last_failure
            if cause is not None and not self._connected_once and _lasting(cause):
                raise self._refusal(cause) from cause
            try:
                conn = await super().getconn(timeout)
            except _Refused as refused:
                raise self._refusal(refused.cause) from refused.cause
            except PoolTimeout as error:
                cause = self._last_failure
                if cause is None:  # every connection is busy: the pool's own verdict
                    raise
                raise ConnectionError(
                    f"couldn't get a connection from pool '{self.name}' after {waited} sec; "
                    f"the last connection attempt failed: {cause}") from error
            try:
                usable = _quiet_and_open(conn)
                if usable is None:
                    usable = await _answers(conn)
            except BaseException:
                await self._discard(conn)
                raise
            if usable:
                return conn
            await self._discard(conn)
            timeout = max(deadline - time.monotonic(), 0.0)

    async def _discard(self, conn):
        # Closed, whatever state a failed check left it in, it is dropped and replaced.
        await conn.close()
        await self.putconn(conn)


async def _create_pool(uri, *, pool_size, min_size, password_factory, ssl, name, timeout):
    password = None
    if password_factory is not None:
        password = _ask_password(password_factory)
        conninfo = _connection_info(uri, lambda: password, ssl)
    else:
        conninfo = _connection_info(uri, None, ssl)
    connection_class = _pool_connection_class(password_factory, password, ssl)
    pool = _CheckedPool(
        conninfo,
        min_size=min_size,
        max_size=pool_size,
        open=False,
        name=name,
        timeout=timeout,
        connection_class=connection_class,
    )
    try:
        await pool.open()
    except Exception as error:
        await _close_quietly(pool)
        raise ConnectionError(
            f"Failed to open connection pool '{name}'. Check that the database is reachable "
            f"and credentials are valid. Original error: {error}"
        ) from error
    except BaseException:
        await _close_quietly(pool)
        raise
    return pool


async def _health_check(pool, name):
    try:
        async with pool.connection() as conn:
            async with conn.cursor() as cursor:
                await cursor.execute("SELECT 1")
    except Exception as error:
        raise ConnectionError(
            f"Database health check failed for '{name}'. Verify the connection URI, "
            f"credentials, network access, and that the database server is running. "
            f"Original error: {error}"
        ) from error


async def _pg_major_version(pool):
    async with pool.connection() as conn:
        async with conn.cursor() as cursor:
            await cursor.execute("SHOW server_version_num")
            row = await cursor.fetchone()
    if row is None:
        raise RuntimeError("Could not determine PostgreSQL server version")
    return int(str(row[0]), 10) // 10000


def _sanitize_uri(uri):
    """``uri`` fit for a log line: keyword/value form, secrets shown as "***"."""
    try:
        parameters = conninfo_to_dict(uri)
    except Exception:
        return "<invalid connection info>"
    for key in _SECRET_PARAMETERS:
        if key in parameters:
            parameters[key] = _MASK
    return make_conninfo("", **parameters)


def _check_arguments(uri, reader_uri, pool_size, min_size, password, password_factory, ssl,
                     pipeline, timeout):
    check_str(uri)
    check_str_or_none(reader_uri)
    check_int(pool_size)
    check_int(min_size)
    check_str_or_none(password)
    if password_factory is not None and not callable(password_factory):
        raise type_error("callable or None", password_factory)
    check_bool(ssl)
    check_bool(pipeline)
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise type_error("float", timeout)
    if pool_size < 1:
        raise ValueError("pool_size must be at least 1")
    if min_size < 0:
        raise ValueError("min_size cannot be negative")
    if not timeout > 0 or math.isnan(timeout):
        raise ValueError("timeout must be greater than 0")


async def connect(
    uri,
    *,
    reader_uri=None,
    pool_size=4,
    min_size=2,
    password=None,
    password_factory=None,
    ssl=False,
    pipeline=True,
    timeout=30.0,
):
    """Open and check the store's pools and return its `TranslationMemory`."""
    _check_arguments(uri, reader_uri, pool_size, min_size, password, password_factory, ssl,
                     pipeline, timeout)
    factory = _resolve_password_factory(password, password_factory)
    min_size = min(min_size, pool_size)
    timeout = float(timeout)
    logger.info(
        "Connecting to database at %s (pool_size=%d, min_size=%d, ssl=%s)",
        _sanitize_uri(uri), pool_size, min_size, ssl,
    )
    settings = dict(pool_size=pool_size, min_size=min_size, password_factory=factory, ssl=ssl,
                    timeout=timeout)
    writer = await _create_pool(uri, name="varnu-writer", **settings)
    reader = writer
    try:
        if reader_uri is not None:
            logger.info("Connecting reader pool at %s", _sanitize_uri(reader_uri))
            reader = await _create_pool(reader_uri, name="varnu-reader", **settings)
        await _health_check(writer, "writer")
        if reader is not writer:
            await _health_check(reader, "reader")
        if pipeline:
            version = await _pg_major_version(writer)
            if reader is not writer:
                version = min(version, await _pg_major_version(reader))
            if version < 14:
                raise RuntimeError(
                    f"PostgreSQL {version} detected. Pipeline mode requires PostgreSQL 14+. "
                    f"Pass pipeline=False to connect without pipeline support."
                )
            logger.info("PostgreSQL %d detected; pipeline mode enabled.", version)
        else:
            logger.info("Database pipeline mode disabled.")
        logger.info("Database connection established successfully.")
        return TranslationMemory(WriterReaderPool(writer=writer, reader=reader), pipeline)
    except BaseException:
        logger.exception("Database connection failed for %s", _sanitize_uri(uri))
        await _close_quietly(writer)
        if reader is not writer:
            await _close_quietly(reader)
        raise


def connect_sync(
    uri,
    *,
    reader_uri=None,
    pool_size=4,
    min_size=2,
    password=None,
    password_factory=None,
    ssl=False,
    pipeline=True,
    timeout=30.0,
):
    """`connect` for blocking callers.

    The pools are opened on a private event-loop thread that the returned store keeps; every
    blocking twin of the store runs there.
    """
    if running_loop() is not None:
        raise RuntimeError(
            "connect_sync cannot run inside a running event loop; await connect instead"
        )
    runner = LoopThread()
    try:
        memory = runner.run(
            connect(
                uri,
                reader_uri=reader_uri,
                pool_size=pool_size,
                min_size=min_size,
                password=password,
                password_factory=password_factory,
                ssl=ssl,
                pipeline=pipeline,
                timeout=timeout,
            )
        )
    except BaseException:
        runner.stop()
        raise
    memory._keep_runner(runner)
    return memory

