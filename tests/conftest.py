"""Shared fixtures: the source tree on sys.path and a throwaway PostgreSQL cluster."""

import os
import sys
import tempfile
from pathlib import Path

import pytest

_TESTS = Path(__file__).resolve().parent
sys.path.insert(0, str(_TESTS.parent / "python"))
sys.path.insert(0, str(_TESTS))

from pgcluster import Cluster, ClusterError  # noqa: E402


def _in_ci():
    return os.environ.get("CI", "").lower() in {"1", "true", "yes", "on"}


def _started_cluster(**options):
    try:
        cluster = Cluster.start(**options)
    except ClusterError as exc:
        if _in_ci():
            pytest.fail(f"PostgreSQL could not start: {exc}", pytrace=False)
        pytest.skip(f"PostgreSQL could not start: {exc}")
    try:
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture(scope="session")
def pg_cluster():
    yield from _started_cluster()


@pytest.fixture(scope="session")
def pg_ssl_cluster():
    """A second throwaway server that also accepts TLS (self-signed certificate)."""
    yield from _started_cluster(ssl=True)


@pytest.fixture(scope="session")
def pg_dsn(pg_cluster):
    """Connection string of a fresh database on the throwaway server."""
    return pg_cluster.dsn


@pytest.fixture(autouse=True)
def _own_temporary_directory(tmp_path_factory, monkeypatch):
    # Tests that look for what a read or an export leaves in the temporary directory must not see
    # what other test runs on the machine leave there at the same time.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path_factory.mktemp("tmp")))

