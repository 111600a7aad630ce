"""Asynchronous iteration over a blocking item source.

Everything that may block (creating the source, stepping it, closing it) runs on worker threads of
the event loop's default executor. Items travel in batches through a bounded queue of the loop.
Reading ahead happens in windows: one producer run reads at most ``maxsize - 1`` batches, puts a
window marker and ends, and the next run starts only once the consumer has emptied the queue. So
at most one worker thread steps the source at any time, and no worker sits waiting for a slow
consumer.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import threading
from typing import Any, Callable, Generic, Iterator, TypeVar

from varnu._closing import close_items
from varnu._typecheck import check_bool, check_int, type_error

__all__ = ["AsyncExtractionBatch", "AsyncExtractionBridge"]

T = TypeVar("T")

# How long a worker waits for a queue put before it looks at the stop request again.
_PUT_POLL_SECONDS = 0.05


class AsyncExtractionBatch(Generic[T]):
    """One message from a producer run to the consumer."""

    __slots__ = ("items", "error", "done", "window_done")

    def __init__(self, items=None, error=None, done=False, window_done=False):
        if items is not None and not isinstance(items, list):
            raise type_error("list or None", items)
        check_bool(done)
        check_bool(window_done)
        self.items: list[T] | None = items
        self.error: Any = error
        self.done: bool = done
        self.window_done: bool = window_done

    def __repr__(self):
        count = None if self.items is None else len(self.items)
        return "AsyncExtractionBatch(items=%r, error=%r, done=%r, window_done=%r)" % (
            count if count is None else "<%d items>" % count,
            self.error,
            self.done,
            self.window_done,
        )


def _empty_iterator():
    return iter(())


class AsyncExtractionBridge(Generic[T]):
    """An asynchronous iterator and context manager over a blocking item source."""

    def __init__(self, iterator_factory: Callable[[], Iterator[T]], maxsize=4, batch_size=128):
        # First, so that the finalizer works whatever the checks below decide.
        self._stop = threading.Event()
        check_int(maxsize)
        check_int(batch_size)
        if maxsize < 1:
            raise ValueError("maxsize must be at least 1")
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        self._iterator_factory = iterator_factory
        self._iterator: Iterator[T] | None = None
        self._batch_iterator_factory: Callable[[], Iterator[list[T]]] | None = None
        self._batch_iterator: Iterator[list[T]] | None = None
        self._queue: asyncio.Queue[AsyncExtractionBatch[T]] = asyncio.Queue(maxsize)
        # With two or more places, a window and its marker fill the queue exactly.
        self._window_batches = maxsize - 1 if maxsize - 1 > 1 else 1
        self._batch_size = batch_size
        self._current_batch: list[T] = []
        self._batch_index = 0
        self._pending_error: BaseException | None = None
        self._done_after_batch = False
        self._producer: asyncio.Task | None = None
        self._close_task: asyncio.Task | None = None
        self._closed = False
        # How many next-item calls wait on the queue: a close must wake every one of them.
        self._waiting = 0

    @classmethod
    def from_batches(cls, batch_iterator_factory: Callable[[], Iterator[list[T]]], maxsize=4):
        """A bridge over a source that already yields lists of items; each list is one batch."""
        bridge = cls(_empty_iterator, maxsize)
        bridge._batch_iterator_factory = batch_iterator_factory
        return bridge

    def __aiter__(self):
        return self

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc_value, traceback):
        await self.aclose()
        return None

    def __del__(self):
        # A run still going ends at its next stop test; the source is not closed from here.
        self._stop.set()

    async def __anext__(self) -> T:
        if self._closed:
            raise StopAsyncIteration
        while True:
            if self._batch_index < len(self._current_batch):
                item = self._current_batch[self._batch_index]
                self._batch_index += 1
                return item
            if self._pending_error is not None:
                error = self._pending_error
                self._pending_error = None
                await self.aclose()
                raise error
            if self._done_after_batch:
                await self.aclose()
                raise StopAsyncIteration
            if self._queue.empty():
                self._ensure_prefetch()
            if self._closed:
                # Closed by another task meanwhile: no run will fill the queue any more.
                await self.aclose()
                raise StopAsyncIteration
            self._waiting += 1
            try:
                batch = await self._queue.get()
            finally:
                self._waiting -= 1
            if self._closed:
                # Woken by the close of another task, or a batch that arrived as it began; the
                # wake-up passes on to the next waiting request.
                self._wake_a_waiter()
                await self.aclose()
                raise StopAsyncIteration
            if batch.window_done:
                producer = self._producer
                if producer is not None:
                    try:
                        await asyncio.shield(producer)
                    except asyncio.CancelledError:
                        if not producer.done():
                            # The marker is taken but its run is not over, and the queue is empty
                            # (the marker is a run's last put). Put the marker back so that the
                            # next request awaits this run before it starts the next window;
                            # without it, that request would wait on a queue nothing will fill.
                            self._queue.put_nowait(batch)
                        raise
                    if self._producer is producer:
                        self._producer = None
                continue
            items = batch.items
            if self._batch_index < len(self._current_batch):
                # Another task is still handing out the batch it took while this one waited:
                # this batch's items, error and end come after the rest of that one.
                if isinstance(items, list) and items:
                    self._current_batch = self._current_batch[self._batch_index:] + items
                    self._batch_index = 0
                self._pending_error = batch.error
                self._done_after_batch = batch.done
                continue
            if isinstance(items, list) and items:
                self._current_batch = items
                self._batch_index = 0
                self._pending_error = batch.error
                self._done_after_batch = batch.done
                continue
            if batch.error is not None:
                await self.aclose()
                raise batch.error
            if batch.done:
                await self.aclose()
                raise StopAsyncIteration

    async def aclose(self):
        """Close the bridge: stop the producer, close the source. Runs once however often called."""
        if self._close_task is None:
            self._closed = True
            self._stop.set()
            self._close_task = asyncio.get_running_loop().create_task(self._close())
        await asyncio.shield(self._close_task)

    async def _close(self):
        try:
            producer = self._producer
            failure = None
            if producer is not None:
                try:
                    await asyncio.shield(producer)
                except BaseException as exc:  # the run's own failure, or this task's cancellation
                    failure = exc
                    if not producer.done():
                        # Cancelled while the run still steps the source: let the step finish (the
                        # stop request ends the run) so that the source is never closed mid-step.
                        await asyncio.wait([producer])
            self._producer = None
            await asyncio.get_running_loop().run_in_executor(None, self._close_iterator)
            self._current_batch = []
            self._batch_index = 0
            self._pending_error = None
            self._done_after_batch = True
            while True:
                try:
                    self._queue.get_nowait()
                except asyncio.QueueEmpty:
                    break
            if failure is not None:
                raise failure
        finally:
            self._wake_a_waiter()

    def _wake_a_waiter(self):
        # Requests of other tasks may wait on a queue that nothing fills any more. One end
        # marker wakes one of them, which passes it on while others still wait.
        if self._waiting and self._queue.empty():
            self._queue.put_nowait(AsyncExtractionBatch(done=True))

    def _ensure_prefetch(self):
        if self._closed or self._stop.is_set():
            return
        if self._pending_error is not None or self._done_after_batch:
            return
        if self._producer is not None:
            if not self._producer.done():
                return
            self._producer = None
        if not self._queue.empty():
            return
        self._start(self._window_batches)

    def _start(self, max_batches):
        loop = asyncio.get_running_loop()
        bridge = self

        def produce():
            if bridge._batch_iterator_factory is not None:
                _produce_batches(bridge, loop, max_batches)
            else:
                _produce_items(bridge, loop, max_batches)

        # to_thread runs on the default executor with a copy of the current context variables.
        self._producer = loop.create_task(asyncio.to_thread(produce))

    def _put(self, loop, result) -> bool:
        if self._stop.is_set():
            return False
        put = self._queue.put(result)
        try:
            future = asyncio.run_coroutine_threadsafe(put, loop)
        except RuntimeError:  # the loop is closed
            put.close()
            return False
        while True:
            try:
                future.result(_PUT_POLL_SECONDS)
                return True
            except concurrent.futures.TimeoutError:
                if self._stop.is_set():
                    future.cancel()
                    return False
            except concurrent.futures.CancelledError:
                return False

    def _close_iterator(self):
        iterator = self._iterator
        batch_iterator = self._batch_iterator
        self._iterator = None
        self._batch_iterator = None
        self._close_candidate(iterator)
        self._close_candidate(batch_iterator)

    def _close_candidate(self, candidate):
        close_items(candidate)


def _produce_items(bridge, loop, max_batches):
    if bridge._iterator is None:
        try:
            bridge._iterator = bridge._iterator_factory()
        except BaseException as exc:  # noqa: B036 - every failure travels to the consumer
            bridge._put(loop, AsyncExtractionBatch(error=exc))
            return
    iterator = bridge._iterator
    batch_size = bridge._batch_size
    stop = bridge._stop
    for _ in range(max_batches):
        collected = []
        while len(collected) < batch_size:
            if stop.is_set():
                return
            try:
                item = next(iterator)
            except StopIteration:
                bridge._put(loop, AsyncExtractionBatch(collected or None, done=True))
                return
            except BaseException as exc:  # noqa: B036
                bridge._put(loop, AsyncExtractionBatch(collected or None, error=exc))
                return
            collected.append(item)
        if not bridge._put(loop, AsyncExtractionBatch(collected)):
            return
    bridge._put(loop, AsyncExtractionBatch(window_done=True))


def _produce_batches(bridge, loop, max_batches):
    if bridge._batch_iterator is None:
        try:
            bridge._batch_iterator = bridge._batch_iterator_factory()
        except BaseException as exc:  # noqa: B036
            bridge._put(loop, AsyncExtractionBatch(error=exc))
            return
    batches = bridge._batch_iterator
    stop = bridge._stop
    for _ in range(max_batches):
        if stop.is_set():
            return
        try:
            batch = next(batches)
            if not isinstance(batch, list):
                raise type_error("list", batch)
        except StopIteration:
            bridge._put(loop, AsyncExtractionBatch(done=True))
            return
        except BaseException as exc:  # noqa: B036
            bridge._put(loop, AsyncExtractionBatch(error=exc))
            return
        if batch and not bridge._put(loop, AsyncExtractionBatch(batch)):
            return
    bridge._put(loop, AsyncExtractionBatch(window_done=True))
