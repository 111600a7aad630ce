"""An asynchronous export of a streaming document that never ends, cancelled once it runs."""

import asyncio
import threading

import pytest

from varnu.data.structure import Data, StreamingStructure


def cancel_endless_export(export_async, target):
    """Start ``export_async`` on an endless document into ``target``, cancel the task once the
    first unit was asked for, and check that the cancellation reaches the caller."""
    started = threading.Event()

    def endless():
        i = 0
        while True:
            started.set()
            i += 1
            yield f"u{i}", Data("x")

    async def cancel():
        task = asyncio.ensure_future(export_async(
            StreamingStructure(source_locale="en", target_locale=None, items=endless()), target))
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel())
