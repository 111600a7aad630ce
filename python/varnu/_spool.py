"""Temporary directories and SQLite spools of one extraction run.

A spool is a database nobody else reads, in a directory of its own that goes on every exit:
closed by its owner, or dropped with it. The database settings are the core's
(cpp/core/spool/sqlite_spool.hpp), so the native and the Python spools are made alike.
"""

import shutil
import sqlite3
import tempfile
import weakref

from varnu import _native

__all__ = ["SpoolDirectory", "open_sqlite_spool"]


class SpoolDirectory:
    """A fresh temporary directory named with ``prefix``, removed by ``cleanup()`` or, at the
    latest, when the object is dropped; removal errors are ignored (nothing else uses it)."""

    __slots__ = ("name", "_cleanup", "__weakref__")

    def __init__(self, prefix):
        self.name = tempfile.mkdtemp(prefix=prefix)
        self._cleanup = weakref.finalize(self, shutil.rmtree, self.name, True)

    def cleanup(self):
        self._cleanup()


def open_sqlite_spool(path):
    """A connection to a new spool database at ``path``, usable from any thread, one caller at a
    time, with the core's spool pragmas applied. Closed again when setting it up fails."""
    connection = sqlite3.connect(path, check_same_thread=False)
    try:
        for pragma in _native.SPOOL_PRAGMAS:
            connection.execute(pragma)
    except BaseException:
        connection.close()
        raise
    return connection
