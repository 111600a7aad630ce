"""The store's pools, in a module of their own: the connection module opens them and the
store holds them, and neither module has to load the other to know their type."""

from psycopg_pool import AsyncConnectionPool

from varnu._records import ANY, checked, record
from varnu.core.logger import logger


@record
class WriterReaderPool:
    """The store's two pools; ``reader`` is the very ``writer`` pool when no reader database
    was given."""

    # Named where callers have always found it (messages, reprs, pickles).
    __module__ = "varnu.db.connection"

    writer: AsyncConnectionPool = checked(ANY)
    reader: AsyncConnectionPool = checked(ANY)

    async def close(self):
        """Close the writer pool, then a distinct reader pool; both are closed even when the
        first close fails, and that failure is raised afterwards."""
        logger.debug("Closing database connection pools")
        try:
            await self.writer.close()
        except BaseException:
            if self.reader is not self.writer:
                await _close_quietly(self.reader)
            raise
        if self.reader is not self.writer:
            await self.reader.close()


async def _close_quietly(pool):
    """Close ``pool`` on a failure path: a failing close is logged, never raised, so that the
    failure being handled stays the one the caller sees."""
    try:
        await pool.close()
    except Exception:
        logger.debug("Closing connection pool %s failed", pool.name, exc_info=True)
