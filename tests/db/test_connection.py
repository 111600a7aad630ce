import asyncio
import os
import socket
import threading
import time

import psycopg
import pytest
from psycopg.conninfo import conninfo_to_dict, make_conninfo
from psycopg_pool import AsyncConnectionPool, PoolTimeout

from varnu.data.structure import BaseStructure, Data
from varnu.db import connection
from varnu.db.connection import (
    WriterReaderPool,
    _connection_info,
    _resolve_password_factory,
    _sanitize_uri,
    connect,
    connect_sync,
)
from varnu.db._loop import run_blocking
from varnu.db.operations import TranslationMemory
from pgcluster import Cluster

UNREACHABLE = "host=127.0.0.1 port=1 user=postgres dbname=none connect_timeout=1"


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"pool_size": 0}, ValueError, "pool_size must be at least 1"),
        ({"pool_size": 0, "min_size": -1, "timeout": 0}, ValueError,
         "pool_size must be at least 1"),
        ({"min_size": -1}, ValueError, "min_size cannot be negative"),
        ({"timeout": 0}, ValueError, "timeout must be greater than 0"),
        ({"timeout": -2.5}, ValueError, "timeout must be greater than 0"),
        ({"timeout": float("nan")}, ValueError, "timeout must be greater than 0"),
        ({"password": "a", "password_factory": lambda: "b"}, ValueError,
         "Pass either password or password_factory, not both"),
        ({"ssl": 1}, TypeError, "bool object expected; got int"),
        ({"pipeline": None}, TypeError, "bool object expected; got None"),
    ],
)
def test_connect_refuses_bad_arguments_before_logging_or_opening(
    arguments, error, message, varnu_log
):
    with pytest.raises(error, match=message):
        asyncio.run(connect(UNREACHABLE, **arguments))
    assert varnu_log == []


def test_both_password_options_ask_no_factory():
    calls = []
    with pytest.raises(ValueError):
        _resolve_password_factory("pw", lambda: calls.append(1) or "x")
    assert calls == []
    assert _resolve_password_factory("", None)() == ""
    assert _resolve_password_factory(None, None) is None


@pytest.mark.parametrize("uri", ["postgresql://u@h:5/db?application_name=x", "host=h  dbname=d"])
def test_connection_info_without_options_is_unchanged(uri):
    assert _connection_info(uri, None, False) == uri


@pytest.mark.parametrize(
    "uri, expected_mode",
    [
        ("postgresql://u@h:5/db", "require"),
        ("host=h dbname=d", "require"),
        ("host=h sslmode=require", "require"),
        ("postgresql://u@h/db?sslmode=verify-ca&sslrootcert=/ca.pem", "verify-ca"),
        ("host=h sslmode = verify-full", "verify-full"),
    ],
)
def test_ssl_is_required_and_certificate_checks_pass_through(uri, expected_mode):
    info = conninfo_to_dict(_connection_info(uri, None, True))
    assert info["sslmode"] == expected_mode
    assert info["host"] == "h"
    if "sslrootcert" in uri:
        assert info["sslrootcert"] == "/ca.pem"


@pytest.mark.parametrize(
    "uri",
    [
        "postgresql://u@h/db?sslmode=disable",
        "host=h sslmode=allow",
        "host=h sslmode = prefer",
        "host=h sslmode='disable'",
    ],
)
def test_ssl_refuses_a_weaker_mode_in_the_connection_string(uri):
    with pytest.raises(ValueError, match="ssl=True requires an encrypted connection"):
        _connection_info(uri, None, True)


@pytest.mark.parametrize(
    "uri, refused",
    [
        ("host=/var/run/postgresql dbname=d", True),
        ("dbname=d", True),
        ("host=h,/tmp dbname=d", True),
        ("host=@abstract dbname=d", True),
        ("postgresql:///d?host=/tmp", True),
        ("host=/tmp hostaddr=127.0.0.1 dbname=d", False),
        ("host=a,b hostaddr=, dbname=d", False),
    ],
)
def test_ssl_refuses_a_socket_path(uri, refused, monkeypatch):
    monkeypatch.delenv("PGHOST", raising=False)
    monkeypatch.delenv("PGHOSTADDR", raising=False)
    if refused:
        with pytest.raises(ValueError, match="Unix-domain socket"):
            _connection_info(uri, None, True)
    else:
        assert conninfo_to_dict(_connection_info(uri, None, True))["sslmode"] == "require"
    # The environment fills a missing host as libpq would.
    monkeypatch.setenv("PGHOST", "/run/postgresql")
    with pytest.raises(ValueError, match="Unix-domain socket"):
        _connection_info("dbname=d", None, True)


def test_unencrypted_connection_is_refused_whatever_made_it_so(pg_ssl_cluster):
    # libpq ignores sslmode on a socket path; the pool's connections check what they got.
    socket = (f"host={pg_ssl_cluster.directory} port={pg_ssl_cluster.port} user=postgres "
              f"dbname=varnu_test sslmode=require")
    guarded = connection._pool_connection_class(None, None, True)

    async def run():
        with pytest.raises(psycopg.OperationalError, match="not encrypted"):
            await guarded.connect(socket)
        conn = await guarded.connect(pg_ssl_cluster.dsn + " sslmode=require")
        assert conn.pgconn.ssl_in_use
        await conn.close()

    asyncio.run(run())


def test_factory_password_is_merged_before_the_ssl_rule():
    info = conninfo_to_dict(_connection_info("postgresql://u:old@h/db", lambda: "new", True))
    assert info["password"] == "new" and info["sslmode"] == "require"
    with pytest.raises(TypeError, match="str object expected; got int"):
        _connection_info("host=h", lambda: 5, False)


@pytest.mark.parametrize(
    "uri, shown, hidden",
    [
        ("postgresql://alice:s3cret@db.example/tm", "password=***", "s3cret"),
        ("host=h user=u password=s3cret sslpassword=k3y", "sslpassword=***", "k3y"),
        ("host=h sslkey=/k.pem sslpassword='a b'", "sslpassword=***", "a b"),
        ("host=h user=u", "user=u", None),
        ("postgresql://[bad", "<invalid connection info>", None),
        ("host='unterminated", "<invalid connection info>", None),
    ],
)
def test_log_form_masks_every_secret(uri, shown, hidden):
    text = _sanitize_uri(uri)
    assert shown in text
    if hidden is not None:
        assert hidden not in text


def test_connect_logs_and_returns_a_store_over_one_pool(dsn, varnu_log):
    async def run():
        memory = await connect(dsn + " password=s3cret", pool_size=1)
        try:
            assert isinstance(memory, TranslationMemory)
            assert memory._pools.reader is memory._pools.writer
            assert memory._pipeline is True and memory._partitioned is True
        finally:
            await memory.close()
        return memory

    memory = asyncio.run(run())
    assert memory._pools.writer.closed
    messages = [message for _, message in varnu_log]
    assert messages[0].startswith("Connecting to database at ")
    assert "password=***" in messages[0] and "(pool_size=1, min_size=1, ssl=False)" in messages[0]
    assert "PostgreSQL 15 detected; pipeline mode enabled." in messages
    assert not any("s3cret" in message for message in messages)
    assert messages.count("Closing database connection pools") == 2


def test_equal_reader_uri_gives_a_second_pool_and_both_close(dsn):
    async def run():
        memory = await connect(dsn, reader_uri=dsn, pipeline=False, min_size=0)
        pools = memory._pools
        assert pools.reader is not pools.writer
        async with pools.reader.connection() as conn:
            assert (await (await conn.execute("SELECT 1")).fetchone()) == (1,)
        await memory.close()
        return pools

    pools = asyncio.run(run())
    assert pools.writer.closed and pools.reader.closed


def test_password_factory_is_asked_for_every_new_connection(dsn):
    tokens = []

    def factory():
        tokens.append(f"token-{len(tokens)}")
        return tokens[-1]

    async def run():
        memory = await connect(dsn, password_factory=factory, pool_size=3, min_size=1,
                               pipeline=False)
        try:
            held = []
            # Three connections at once make the pool open new ones.
            async with memory._pools.writer.connection() as a, \
                    memory._pools.writer.connection() as b, \
                    memory._pools.writer.connection() as c:
                held = [a.info.password, b.info.password, c.info.password]
            return held
        finally:
            await memory.close()

    held = asyncio.run(run())
    assert len(tokens) >= 3
    assert len(set(held)) == 3 and set(held) <= set(tokens)


@pytest.fixture
def opened_pools(monkeypatch):
    """Every pool `_create_pool` returns, in order of opening."""
    pools = []
    create = connection._create_pool

    async def recording(uri, **settings):
        pool = await create(uri, **settings)
        pools.append(pool)
        return pool

    monkeypatch.setattr(connection, "_create_pool", recording)
    return pools


def test_unreachable_reader_closes_both_pools_and_raises_its_check_error(
    dsn, opened_pools, varnu_log
):
    with pytest.raises(ConnectionError) as caught:
        asyncio.run(connect(dsn, reader_uri=UNREACHABLE, timeout=1.0, min_size=0))
    assert str(caught.value).startswith("Database health check failed for 'reader'.")
    assert "Original error: " in str(caught.value)
    assert [pool.name for pool in opened_pools] == ["varnu-writer", "varnu-reader"]
    assert all(pool.closed for pool in opened_pools)
    assert ("ERROR", "Database connection failed for " + _sanitize_uri(dsn)) in varnu_log


def test_a_failing_close_does_not_hide_the_original_error(dsn, opened_pools, monkeypatch):
    close = AsyncConnectionPool.close

    async def failing_close(self, timeout=5.0):
        await close(self, timeout)
        if self.name == "varnu-writer":
            raise OSError("close failed")

    monkeypatch.setattr(AsyncConnectionPool, "close", failing_close)
    with pytest.raises(ConnectionError, match="health check failed for 'reader'"):
        asyncio.run(connect(dsn, reader_uri=UNREACHABLE, timeout=1.0, min_size=0))
    assert all(pool.closed for pool in opened_pools)


def test_old_reader_server_refuses_pipeline_and_closes_writer_first(
    dsn, opened_pools, monkeypatch
):
    closed = []
    close = AsyncConnectionPool.close

    async def recording_close(self, timeout=5.0):
        closed.append(self.name)
        await close(self, timeout)

    async def versions(pool):
        return 13 if pool.name == "varnu-reader" else 16

    monkeypatch.setattr(AsyncConnectionPool, "close", recording_close)
    monkeypatch.setattr(connection, "_pg_major_version", versions)
    with pytest.raises(RuntimeError, match=r"^PostgreSQL 13 detected\. Pipeline mode requires"):
        asyncio.run(connect(dsn, reader_uri=dsn, min_size=0))
    assert closed == ["varnu-writer", "varnu-reader"]

    async def without_pipeline():
        # No version is asked for, so the old server is accepted.
        memory = await connect(dsn, reader_uri=dsn, pipeline=False, min_size=0)
        await memory.close()

    asyncio.run(without_pipeline())


@pytest.fixture
def silent_server():
    """The connection string of a server that takes connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield f"host=127.0.0.1 port={listener.getsockname()[1]} user=postgres dbname=none"


def test_cancelled_connect_closes_its_pools(dsn, silent_server, opened_pools, monkeypatch):
    checking = []
    check = connection._health_check

    async def recording_check(pool, name):
        checking.append(name)
        await check(pool, name)

    monkeypatch.setattr(connection, "_health_check", recording_check)

    async def run():
        task = asyncio.create_task(connect(dsn, reader_uri=silent_server, timeout=5.0,
                                           min_size=0))
        # Cancelled while it waits for the reader that never answers.
        while "reader" not in checking:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert len(opened_pools) == 2 and all(pool.closed for pool in opened_pools)


def test_connect_sync_gives_a_store_whose_twins_work(dsn):
    memory = connect_sync(dsn, pipeline=False, pool_size=2, min_size=1)
    try:
        assert isinstance(memory._pools, WriterReaderPool)
        memory.setup_sync()
        assert memory.reindex_placeholders_sync() == 0
    finally:
        memory.close_sync()
    with pytest.raises(ConnectionError, match="health check failed for 'writer'"):
        connect_sync(UNREACHABLE, timeout=0.5, min_size=0)


def test_ssl_connections_are_encrypted_and_certificates_checked_as_asked(
    ssl_dsn, pg_ssl_cluster
):
    root = pg_ssl_cluster.ssl_root_cert

    def encrypted(uri, **options):
        memory = connect_sync(uri, ssl=True, pipeline=False, min_size=1, **options)
        try:
            async def query():
                async with memory._pools.writer.connection() as conn:
                    cursor = await conn.execute(
                        "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"
                    )
                    return (await cursor.fetchone())[0]

            return memory._runner.run(query())
        finally:
            memory.close_sync()

    assert encrypted(ssl_dsn) is True
    assert encrypted(f"{ssl_dsn} sslmode=verify-full sslrootcert={root}") is True
    with pytest.raises(ValueError, match="sslmode=disable"):
        connect_sync(f"{ssl_dsn} sslmode=disable", ssl=True)
    # A certificate check the caller asked for still applies: no trusted root, no connection.
    with pytest.raises(ConnectionError, match="health check failed for 'writer'"):
        connect_sync(f"{ssl_dsn} sslmode=verify-ca sslrootcert={root}.missing", ssl=True,
                     timeout=1.0, min_size=0)
    # Without ssl the caller's own choice stands, an unencrypted one included.
    with psycopg.connect(ssl_dsn + " sslmode=disable") as conn:
        assert conn.execute(
            "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"
        ).fetchone() == (False,)


def test_a_raising_factory_fails_before_any_pool_exists(opened_pools):
    def factory():
        raise PermissionError("token service down")

    with pytest.raises(PermissionError, match="token service down"):
        asyncio.run(connect(UNREACHABLE, password_factory=factory))
    assert opened_pools == []


@pytest.mark.parametrize("close_fails", [False, True])
def test_pool_that_cannot_open_is_closed_and_named(monkeypatch, close_fails):
    closed = []

    async def failing_open(self, wait=False, timeout=30.0):
        raise OSError("no workers")

    async def close(self, timeout=5.0):
        closed.append(self.name)
        if close_fails:
            raise OSError("close failed too")

    monkeypatch.setattr(AsyncConnectionPool, "open", failing_open)
    monkeypatch.setattr(AsyncConnectionPool, "close", close)
    with pytest.raises(ConnectionError, match=r"^Failed to open connection pool 'varnu-writer'\. "
                                              r"Check .* Original error: no workers$"):
        asyncio.run(connect(UNREACHABLE))
    assert closed == ["varnu-writer"]


class _VersionPool:
    def __init__(self, row):
        self.row = row

    def connection(self):
        pool = self

        class Scope:
            async def __aenter__(self):
                return self

            async def __aexit__(self, *exc):
                return False

            def cursor(self):
                return self

            async def execute(self, statement):
                assert statement == "SHOW server_version_num"

            async def fetchone(self):
                return pool.row

        return Scope()


@pytest.mark.parametrize(
    "row, major", [(("160002",), 16), (("140000",), 14), ((130011,), 13), (("90600",), 9)]
)
def test_server_major_version(row, major):
    assert asyncio.run(connection._pg_major_version(_VersionPool(row))) == major


def test_server_without_a_version_row():
    with pytest.raises(RuntimeError, match="^Could not determine PostgreSQL server version$"):
        asyncio.run(connection._pg_major_version(_VersionPool(None)))


def _backends(dsn):
    """The other sessions on the database of ``dsn``."""
    with psycopg.connect(dsn, autocommit=True) as conn:
        return conn.execute(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid()").fetchone()[0]


def _wait_for_backends(dsn, count):
    deadline = time.monotonic() + 30
    while _backends(dsn) != count and time.monotonic() < deadline:
        time.sleep(0.02)
    assert _backends(dsn) == count


def _terminate_sessions(dsn, cluster, memory):
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                     "WHERE datname = current_database() AND pid <> pg_backend_pid()")
    _wait_for_backends(dsn, 0)


def _restart_server(dsn, cluster, memory):
    cluster._run("pg_ctl", "-D", os.path.join(cluster.directory, "data"), "-l",
                 os.path.join(cluster.directory, "server.log"), "-m", "fast", "-w", "-t", "60",
                 "restart")


def _notify_sessions(dsn, cluster, memory):
    """Each pooled connection, alive, is sent something while idle: a notification."""
    async def listen(conn):
        await conn.execute("LISTEN varnu_test")
        await conn.commit()

    _each_pooled(memory, listen)
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("NOTIFY varnu_test, 'hello'")


def _each_pooled(memory, use):
    """``use`` awaited on every connection of the store's pool, all borrowed at once; their
    results."""
    async def run():
        pool = memory._pools.writer
        held = [await pool.getconn() for _ in range(pool.get_stats()["pool_size"])]
        try:
            return [await use(conn) for conn in held]
        finally:
            for conn in held:
                await pool.putconn(conn)

    return run_blocking(memory._owner, run())


async def _backend_and_autocommit(conn):
    return conn.info.backend_pid, conn.autocommit


@pytest.fixture
def own_cluster():
    """A server of its own, for a test that restarts it."""
    cluster = Cluster.start()
    try:
        yield cluster
    finally:
        cluster.stop()


@pytest.mark.parametrize("disconnect, own_server, kept", [
    (_terminate_sessions, False, False),
    (_restart_server, True, False),
    (_notify_sessions, False, True),
], ids=["terminated", "restarted", "notified"])
def test_calls_after_the_server_dropped_the_pooled_connections_succeed(
        request, disconnect, own_server, kept):
    cluster = request.getfixturevalue("own_cluster") if own_server else None
    dsn = cluster.dsn if own_server else request.getfixturevalue("dsn")
    memory = connect_sync(dsn, pipeline=False, pool_size=3, min_size=3)
    try:
        memory.setup_sync()
        _wait_for_backends(dsn, 3)
        before = sorted(_each_pooled(memory, _backend_and_autocommit))
        disconnect(dsn, cluster, memory)
        document = BaseStructure("en", "de", {"k": Data("Open", "Öffnen")})
        # Three calls, as many as the pool held connections.
        assert memory.load_sync(document, progress=False).units_written == 1
        assert memory.unit_sync("k").target == "Öffnen"
        assert [result.kind for result in memory.match_sync(
            source="Open", source_locale="en", target_locale="de")] == ["exact"]
        after = sorted(_each_pooled(memory, _backend_and_autocommit))
        # Live connections that were only told something are kept, as they were lent.
        assert (after == before) is kept
        assert [autocommit for _, autocommit in after] == [False] * 3
    finally:
        memory.close_sync()


def _pg_ctl(cluster, action):
    cluster._run("pg_ctl", "-D", os.path.join(cluster.directory, "data"), "-l",
                 os.path.join(cluster.directory, "server.log"), "-m", "fast", "-w", "-t", "60",
                 action)


# Far beyond what a refusal takes, far below the pools' wait limit.
_REFUSAL_GUARD_SECONDS = 20


@pytest.mark.parametrize("change, cause", [
    ({"dbname": "no_such_store"}, 'database "no_such_store" does not exist'),
    ({"user": "no_such_role"}, 'role "no_such_role" does not exist'),
    ({"port": "1"}, "Connection refused"),
    ({"sslmode": "require"}, "server does not support SSL, but SSL was required"),
], ids=["database", "role", "closed-port", "ssl-required"])
@pytest.mark.parametrize("min_size", [2, 0])
def test_connect_fails_at_once_naming_a_cause_no_wait_cures(pg_cluster, varnu_log, change,
                                                             cause, min_size):
    uri = make_conninfo(pg_cluster.dsn, **change)
    with pytest.raises(ConnectionError) as caught:
        asyncio.run(asyncio.wait_for(connect(uri, timeout=120.0, min_size=min_size),
                                     _REFUSAL_GUARD_SECONDS))
    message = str(caught.value)
    assert message.startswith("Database health check failed for 'writer'.")
    assert cause in message
    assert ("ERROR", "Database connection failed for " + _sanitize_uri(uri)) in varnu_log


def test_connect_sync_names_a_wrong_password_at_once(own_cluster):
    with psycopg.connect(own_cluster.dsn, autocommit=True) as conn:
        conn.execute("CREATE ROLE translator LOGIN PASSWORD 'right'")
    hba = os.path.join(own_cluster.directory, "data", "pg_hba.conf")
    with open(hba) as file:
        rules = file.read()
    with open(hba, "w") as file:
        file.write("host all translator 127.0.0.1/32 scram-sha-256\n" + rules)
    _pg_ctl(own_cluster, "reload")
    uri = make_conninfo(own_cluster.dsn, user="translator", dbname="postgres")
    done = []

    def attempt():
        try:
            connect_sync(uri, password="wrong", timeout=120.0).close_sync()
        except Exception as error:
            done.append(error)

    thread = threading.Thread(target=attempt, daemon=True)
    thread.start()
    thread.join(_REFUSAL_GUARD_SECONDS)
    assert done, "connect_sync still waits on a refused password"
    assert isinstance(done[0], ConnectionError)
    assert 'password authentication failed for user "translator"' in str(done[0])
    connect_sync(uri, password="right", timeout=10.0).close_sync()


@pytest.mark.parametrize("text, lasting", [
    ('connection failed: FATAL:  password authentication failed for user "translator"', True),
    ('connection failed: FATAL:  database "x" does not exist', True),
    ('connection failed: FATAL:  role "x" does not exist', True),
    ("connection failed: FATAL:  no pg_hba.conf entry for host \"10.0.0.1\", user \"u\", "
     "database \"d\", no encryption", True),
    ("connection failed: Connection refused\n\tIs the server running on that host and "
     "accepting TCP/IP connections?", True),
    ("connection failed: server does not support SSL, but SSL was required", True),
    ("connection failed: FATAL:  the database system is starting up", False),
    ("connection failed: FATAL:  the database system is shutting down", False),
    ("connection failed: FATAL:  sorry, too many clients already", False),
    ("connection failed: FATAL:  remaining connection slots are reserved for non-replication "
     "superuser connections", False),
    ("connection failed: timeout expired", False),
    ('connection failed: could not translate host name "db.example" to address: Name or '
     'service not known', True),
    ('connection failed: could not translate host name "db.example" to address: Temporary '
     'failure in name resolution', False),
])
def test_which_connection_failures_end_the_wait(text, lasting):
    assert connection._lasting(psycopg.OperationalError(text)) is lasting


def test_a_passing_cause_is_waited_out(dsn, monkeypatch):
    """A server still starting refuses the first attempts; the pool keeps trying."""
    refusals = []
    make_class = connection._pool_connection_class

    def starting_server(password_factory, first_password, ssl):
        base = make_class(password_factory, first_password, ssl)

        class Starting(base):
            @classmethod
            async def connect(cls, conninfo="", **kwargs):
                if len(refusals) < 2:
                    refusals.append(conninfo)
                    raise psycopg.OperationalError(
                        "connection failed: FATAL:  the database system is starting up")
                return await super().connect(conninfo, **kwargs)

        return Starting

    monkeypatch.setattr(connection, "_pool_connection_class", starting_server)

    async def run():
        memory = await connect(dsn, min_size=1, pool_size=1, timeout=30.0)
        await memory.close()

    asyncio.run(run())
    assert len(refusals) == 2


def test_a_stopped_server_is_named_and_the_store_recovers_once_it_is_back(own_cluster):
    memory = connect_sync(own_cluster.dsn, pipeline=False, pool_size=1, min_size=1, timeout=2.0)
    try:
        memory.setup_sync()
        memory.load_sync(BaseStructure("en", "de", {"k": Data("Open", "Öffnen")}),
                         progress=False)
        _pg_ctl(own_cluster, "stop")
        with pytest.raises(ConnectionError) as caught:
            memory.unit_sync("k")
        assert not isinstance(caught.value, PoolTimeout)
        assert str(caught.value).startswith(
            "couldn't get a connection from pool 'varnu-writer' after 2.0 sec; the last "
            "connection attempt failed: ")
        assert "Connection refused" in str(caught.value)
        _pg_ctl(own_cluster, "start")
        deadline = time.monotonic() + 60
        while True:
            try:
                assert memory.unit_sync("k").target == "Öffnen"
                break
            except ConnectionError:
                if time.monotonic() > deadline:
                    raise
    finally:
        memory.close_sync()


def test_a_busy_pool_still_times_out_as_the_pool_does(dsn):
    async def run():
        memory = await connect(dsn, pipeline=False, pool_size=1, min_size=1, timeout=0.5)
        try:
            async with memory._pools.writer.connection():
                with pytest.raises(PoolTimeout):
                    await memory.unit("k")
        finally:
            await memory.close()

    asyncio.run(run())
