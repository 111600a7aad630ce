"""Where the translation memory's coroutines run when they are called from elsewhere.

Asynchronous pools belong to the event loop that opened them. A store opened by the blocking
`connect_sync` therefore owns one private event-loop thread, and every blocking twin of that
store runs its coroutine there; a store opened by `connect` on a caller's loop sends its twins
(and coroutines awaited on another loop) to that loop while it runs in another thread.
"""

import asyncio
import functools
import threading


_STOP_WAIT_SECONDS = 10.0
_NOT_RUNNING = (
    "the translation memory's event loop is not running; open the store with connect_sync "
    "for blocking calls, or await its coroutines on the loop that opened it"
)


class LoopThread:
    """One event loop running forever on a daemon thread of its own."""

    def __init__(self, name="varnu-translation-memory"):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_forever()
        finally:
            self.loop.run_until_complete(self.loop.shutdown_asyncgens())
            self.loop.close()

    def run(self, coroutine):
        """Run ``coroutine`` on the loop, blocking the calling thread until it is done."""
        return wait_for_future(asyncio.run_coroutine_threadsafe(coroutine, self.loop))

    def stop(self):
        """Stop the loop and wait for its thread (a no-op when called on that thread)."""
        if self.loop.is_closed():
            return
        try:
            self.loop.call_soon_threadsafe(self.loop.stop)
        except RuntimeError:  # closed meanwhile
            return
        if threading.current_thread() is not self._thread:
            # Bounded: a coroutine stuck in blocking code must not hang the interpreter's exit.
            self._thread.join(_STOP_WAIT_SECONDS)


def wait_for_future(future):
    """The result of a future run on another loop; an interrupt of the waiting thread cancels
    the coroutine and is raised."""
    try:
        return future.result()
    except BaseException:
        if not future.done():
            future.cancel()
            try:
                future.result(timeout=5)
            except BaseException:
                pass
        raise


def running_loop():
    """The event loop running in the calling thread, or None."""
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def run_blocking(owner, coroutine):
    """Run ``coroutine`` on the loop ``owner`` from a thread that runs no event loop."""
    if running_loop() is not None:
        coroutine.close()
        raise RuntimeError(
            "a blocking translation-memory call cannot run inside a running event loop; "
            "await the coroutine instead"
        )
    if owner is None or owner.is_closed() or not owner.is_running():
        coroutine.close()
        raise RuntimeError(_NOT_RUNNING)
    return wait_for_future(asyncio.run_coroutine_threadsafe(coroutine, owner))


async def on_owner_loop(owner, coroutine):
    """Await ``coroutine`` on ``owner``: here when it is the running loop, else on its thread."""
    current = running_loop()
    if owner is None or owner is current:
        return await coroutine
    if owner.is_closed() or not owner.is_running():
        coroutine.close()
        raise RuntimeError(_NOT_RUNNING)
    future = asyncio.run_coroutine_threadsafe(coroutine, owner)
    try:
        return await asyncio.wrap_future(future)
    except asyncio.CancelledError:
        future.cancel()
        raise


__all__ = ["LoopThread", "run_blocking", "on_owner_loop", "running_loop"]


def _on_owner_loop(method):
    """Run the coroutine on the loop that owns the store's pools, wherever it is awaited."""

    @functools.wraps(method)
    async def coroutine(self, *args, **kwargs):
        return await on_owner_loop(_owner_of(self), method(self, *args, **kwargs))

    return coroutine


def _owner_of(memory):
    # An object made without its constructor has no loop of its own.
    return getattr(memory, "_owner", None)
