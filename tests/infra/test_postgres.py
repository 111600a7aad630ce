import psycopg


def test_server_accepts_connections_and_has_the_extensions(pg_dsn):
    with psycopg.connect(pg_dsn, autocommit=True) as conn:
        conn.execute("CREATE EXTENSION IF NOT EXISTS pg_trgm")
        conn.execute("CREATE EXTENSION IF NOT EXISTS pgcrypto")
        (similarity,) = conn.execute("SELECT similarity('translation', 'translations')").fetchone()
        assert 0.5 < similarity < 1.0
        (digest,) = conn.execute("SELECT encode(digest('abc', 'sha256'), 'hex')").fetchone()
        assert digest.startswith("ba7816bf")
