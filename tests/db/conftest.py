"""Fixtures of the translation memory tests: a fresh database per test, log capture."""

import logging
import uuid

import psycopg
import pytest


def _database_dsn(cluster, name):
    return f"host=127.0.0.1 port={cluster.port} user=postgres dbname={name}"


def _fresh_database(cluster):
    name = "tm_" + uuid.uuid4().hex[:16]
    with psycopg.connect(cluster.dsn, autocommit=True) as conn:
        conn.execute(f"CREATE DATABASE {name}")
    try:
        yield _database_dsn(cluster, name)
    finally:
        with psycopg.connect(cluster.dsn, autocommit=True) as conn:
            conn.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture
def dsn(pg_cluster):
    """Connection string of an empty database of its own."""
    yield from _fresh_database(pg_cluster)


@pytest.fixture
def ssl_dsn(pg_ssl_cluster):
    yield from _fresh_database(pg_ssl_cluster)


@pytest.fixture
def varnu_log():
    """Records of the "varnu" logger (which does not propagate), as (level, message) pairs."""
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))

    log = logging.getLogger("varnu")
    handler = Collect(level=logging.DEBUG)
    level = log.level
    log.addHandler(handler)
    log.setLevel(logging.DEBUG)
    try:
        yield records
    finally:
        log.removeHandler(handler)
        log.setLevel(level)
