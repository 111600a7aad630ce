import asyncio
import threading
import time

import pytest

from varnu.parsers.async_bridge import AsyncExtractionBatch, AsyncExtractionBridge

# Every test runs under a timeout, so that a consumer waiting on a queue nothing will fill fails
# the test instead of blocking the run.
TIMEOUT = 5


def run(coro, timeout=TIMEOUT):
    async def bounded():
        return await asyncio.wait_for(coro, timeout)

    return asyncio.run(bounded())


class Abort(BaseException):
    """A base exception that is not an ordinary error: it must travel like one."""


class Source:
    """A blocking item source that records where and how it is driven."""

    def __init__(self, items, fail_after=None, error=None, close_error=None, step_gate=None):
        self.items = list(items)
        self.fail_after = fail_after
        self.error = error
        self.close_error = close_error
        self.step_gate = step_gate
        self.pulled = 0
        self.close_calls = 0
        self.threads = set()
        self.active = 0
        self.max_active = 0
        self.factory_calls = 0
        self.closed_at_step = []
        self._lock = threading.Lock()

    def factory(self):
        self.factory_calls += 1
        self.threads.add(threading.get_ident())
        return self

    def __iter__(self):
        return self

    def __next__(self):
        with self._lock:
            self.active += 1
            self.max_active = max(self.max_active, self.active)
        try:
            self.threads.add(threading.get_ident())
            if self.step_gate is not None:
                self.step_gate.wait()
            if self.fail_after is not None and self.pulled == self.fail_after:
                raise self.error
            if self.pulled >= len(self.items):
                raise StopIteration
            item = self.items[self.pulled]
            self.pulled += 1
            return item
        finally:
            self.closed_at_step.append(self.close_calls)
            with self._lock:
                self.active -= 1

    def close(self):
        self.threads.add(threading.get_ident())
        self.close_calls += 1
        if self.close_error is not None:
            raise self.close_error


async def drain(bridge):
    return [item async for item in bridge]


async def until(condition):
    # Polls on the loop; the test's overall timeout bounds the wait.
    while not condition():
        await asyncio.sleep(0.005)


@pytest.mark.parametrize(
    "maxsize, batch_size, error, message",
    [
        (0, 0, ValueError, "maxsize must be at least 1"),
        (1, 0, ValueError, "batch_size must be at least 1"),
        ("4", 1, TypeError, "int object expected; got str"),
        (4, 1.5, TypeError, "int object expected; got float"),
    ],
)
def test_constructor_refuses_bad_sizes(maxsize, batch_size, error, message):
    with pytest.raises(error, match=message):
        AsyncExtractionBridge(iter, maxsize, batch_size)


@pytest.mark.parametrize(
    "items, done, window_done",
    [((1, 2), False, False), ([1], 0, False), (None, False, 1)],
)
def test_batch_refuses_wrong_types(items, done, window_done):
    with pytest.raises(TypeError):
        AsyncExtractionBatch(items, None, done, window_done)


@pytest.mark.parametrize("count", [0, 5, 128, 256, 300])
def test_items_arrive_in_order_and_source_runs_on_workers(count):
    source = Source(range(count))

    async def main():
        bridge = AsyncExtractionBridge(source.factory, batch_size=128)
        got = await drain(bridge)
        # The end closed the bridge before it reached the caller.
        assert source.close_calls == 1
        with pytest.raises(StopAsyncIteration):
            await bridge.__anext__()
        return got, threading.get_ident()

    got, loop_thread = run(main())
    assert got == list(range(count))
    assert source.factory_calls == 1 and source.close_calls == 1
    assert loop_thread not in source.threads
    assert source.max_active == 1


@pytest.mark.parametrize("maxsize, pulled", [(1, 2), (2, 2), (4, 6)])
def test_one_window_reads_maxsize_minus_one_batches_ahead(maxsize, pulled):
    source = Source(range(100))

    async def main():
        bridge = AsyncExtractionBridge(source.factory, maxsize=maxsize, batch_size=2)
        assert await bridge.__anext__() == 0
        await until(bridge._producer.done)
        await asyncio.sleep(0.05)  # a wrongly continuing run would read on here
        seen = source.pulled
        await bridge.aclose()
        return seen

    assert run(main()) == pulled
    assert source.close_calls == 1


@pytest.mark.parametrize("error", [ValueError("broken at 5"), Abort("stop")])
def test_source_error_follows_its_batch_then_close_then_same_object(error):
    source = Source(range(10), fail_after=5, error=error)

    async def main():
        bridge = AsyncExtractionBridge(source.factory, batch_size=128)
        got = []
        with pytest.raises(type(error)) as caught:
            async for item in bridge:
                got.append(item)
        assert caught.value is error
        # The source was closed before the caller learnt of the error.
        assert source.close_calls == 1
        with pytest.raises(StopAsyncIteration):
            await bridge.__anext__()
        return got

    assert run(main()) == [0, 1, 2, 3, 4]


def test_failing_factory_closes_then_raises_without_items():
    error = RuntimeError("cannot open")
    threads = []

    def factory():
        threads.append(threading.get_ident())
        raise error

    async def main():
        bridge = AsyncExtractionBridge(factory)
        with pytest.raises(RuntimeError) as caught:
            await bridge.__anext__()
        assert caught.value is error
        assert bridge._closed
        return threading.get_ident()

    assert run(main()) not in threads


def test_close_before_iterating_never_calls_factory():
    source = Source([1])

    async def main():
        bridge = AsyncExtractionBridge(source.factory)
        await bridge.aclose()
        with pytest.raises(StopAsyncIteration):
            await bridge.__anext__()

    run(main())
    assert source.factory_calls == 0 and source.close_calls == 0


def test_concurrent_and_repeated_aclose_close_once():
    source = Source(range(1000))

    async def main():
        bridge = AsyncExtractionBridge(source.factory, batch_size=4)
        assert await bridge.__anext__() == 0
        await asyncio.gather(bridge.aclose(), bridge.aclose(), bridge.aclose())
        await bridge.aclose()

    run(main())
    assert source.close_calls == 1


def test_failing_close_is_raised_to_every_caller_and_replaces_the_end():
    error = OSError("close failed")
    source = Source(range(3), close_error=error)

    async def main():
        bridge = AsyncExtractionBridge(source.factory)
        got = []
        with pytest.raises(OSError) as first:
            async for item in bridge:
                got.append(item)
        with pytest.raises(OSError) as second:
            await bridge.aclose()
        assert first.value is error and second.value is error
        with pytest.raises(StopAsyncIteration):
            await bridge.__anext__()
        return got

    assert run(main()) == [0, 1, 2]
    assert source.close_calls == 1


def test_context_exit_closes_and_lets_the_error_through():
    source = Source(range(1000))

    async def main():
        with pytest.raises(KeyError):
            async with AsyncExtractionBridge(source.factory, batch_size=8) as bridge:
                await bridge.__anext__()
                raise KeyError("body")
        assert bridge._closed

    run(main())
    assert source.close_calls == 1


def test_cancelled_aclose_caller_leaves_the_close_running():
    gate = threading.Event()
    source = Source(range(10), step_gate=gate)

    async def main():
        bridge = AsyncExtractionBridge(source.factory)
        consumer = asyncio.ensure_future(bridge.__anext__())
        await asyncio.sleep(0.05)  # the producer is now inside a blocked step
        closer = asyncio.ensure_future(bridge.aclose())
        await asyncio.sleep(0.05)
        closer.cancel()
        with pytest.raises(asyncio.CancelledError):
            await closer
        gate.set()
        await bridge.aclose()
        consumer.cancel()
        await asyncio.gather(consumer, return_exceptions=True)

    run(main())
    assert source.close_calls == 1
    # The source was not closed while a step was in progress.
    assert source.closed_at_step == [0] * len(source.closed_at_step)


def test_close_while_worker_waits_for_room_returns_within_the_poll_interval():
    gate = threading.Event()
    source = Source(range(100), step_gate=gate)

    async def main():
        bridge = AsyncExtractionBridge(source.factory, maxsize=1, batch_size=2)
        # The consumer starts a run and stops reading before the first batch arrives.
        request = asyncio.ensure_future(bridge.__anext__())
        await asyncio.sleep(0.05)
        request.cancel()
        await asyncio.gather(request, return_exceptions=True)
        gate.set()
        await until(bridge._queue.full)  # the batch fills the queue
        await asyncio.sleep(0.1)  # the worker now waits for room for its marker
        assert not bridge._producer.done()
        started = time.monotonic()
        await asyncio.wait_for(bridge.aclose(), 1)
        return time.monotonic() - started, bridge._queue.qsize()

    elapsed, left = run(main())
    assert elapsed < 1
    assert left == 0  # the batch left in the queue was dropped
    assert source.pulled == 2
    assert source.close_calls == 1


def test_from_batches_skips_empty_lists_and_counts_them_in_the_window():
    calls = []

    def factory():
        calls.append(threading.get_ident())
        return iter([[], [1, 2, 3], [], [4]])

    async def main():
        bridge = AsyncExtractionBridge.from_batches(factory, maxsize=2)
        return await drain(bridge), threading.get_ident()

    got, loop_thread = run(main())
    assert got == [1, 2, 3, 4]
    assert len(calls) == 1 and loop_thread not in calls


def test_from_batches_refuses_a_value_that_is_not_a_list():
    class Batches:
        closed = 0

        def __iter__(self):
            return self

        def __next__(self):
            return (1, 2)

        def close(self):
            Batches.closed += 1

    async def main():
        bridge = AsyncExtractionBridge.from_batches(Batches)
        with pytest.raises(TypeError, match="list object expected; got tuple"):
            await bridge.__anext__()

    run(main())
    assert Batches.closed == 1


class HeldBridge(AsyncExtractionBridge):
    """A bridge whose producer runs stay unfinished until the test lets them end, as when the
    executor's completion reaches the loop late."""

    gate: asyncio.Event

    def _start(self, max_batches):
        super()._start(max_batches)
        inner = self._producer
        gate = self.gate

        async def held():
            await inner
            await gate.wait()

        self._producer = asyncio.ensure_future(held())


def test_iteration_continues_after_a_cancelled_request():
    source = Source(range(7))

    async def main():
        bridge = HeldBridge(source.factory, maxsize=2, batch_size=2)
        bridge.gate = asyncio.Event()
        got = [await bridge.__anext__(), await bridge.__anext__()]
        await until(lambda: not bridge._queue.empty())  # the window's marker is in
        request = asyncio.ensure_future(bridge.__anext__())
        await until(bridge._queue.empty)
        await asyncio.sleep(0.05)
        assert not request.done()  # it has taken the marker and awaits the held run
        request.cancel()
        with pytest.raises(asyncio.CancelledError):
            await request
        # Let the run finish only once the next request is already waiting.
        asyncio.get_running_loop().call_later(0.1, bridge.gate.set)
        got.extend([item async for item in bridge])
        return got

    assert run(main(), timeout=3) == [0, 1, 2, 3, 4, 5, 6]
    assert source.close_calls == 1


@pytest.mark.parametrize("close_error", [None, OSError("close failed")])
def test_close_from_another_task_ends_a_waiting_request(close_error):
    gate = threading.Event()
    source = Source(range(10), step_gate=gate, close_error=close_error)

    async def main():
        bridge = AsyncExtractionBridge(source.factory, batch_size=4)
        request = asyncio.ensure_future(bridge.__anext__())
        await asyncio.sleep(0.05)  # the request waits on the queue, the run inside a step
        closer = asyncio.ensure_future(bridge.aclose())
        await asyncio.sleep(0.05)
        gate.set()
        outcomes = await asyncio.wait_for(
            asyncio.gather(request, closer, return_exceptions=True), 1
        )
        with pytest.raises(StopAsyncIteration):
            await bridge.__anext__()
        return outcomes

    request_outcome, close_outcome = run(main())
    if close_error is None:
        assert isinstance(request_outcome, StopAsyncIteration) and close_outcome is None
    else:
        assert request_outcome is close_error and close_outcome is close_error
    assert source.close_calls == 1


def test_close_from_another_task_ends_a_request_awaiting_its_window():
    source = Source(range(7))

    async def main():
        bridge = HeldBridge(source.factory, maxsize=2, batch_size=2)
        bridge.gate = asyncio.Event()
        assert [await bridge.__anext__(), await bridge.__anext__()] == [0, 1]
        request = asyncio.ensure_future(bridge.__anext__())
        await until(bridge._queue.empty)  # it has taken the marker and awaits the held run
        closer = asyncio.ensure_future(bridge.aclose())
        await asyncio.sleep(0.05)
        bridge.gate.set()
        return await asyncio.wait_for(asyncio.gather(request, closer, return_exceptions=True), 1)

    request_outcome, close_outcome = run(main(), timeout=3)
    assert isinstance(request_outcome, StopAsyncIteration) and close_outcome is None
    assert source.close_calls == 1


@pytest.mark.parametrize("batches", [False, True])
@pytest.mark.parametrize(
    "count, maxsize, batch_size, pause",
    [(0, 4, 3, False), (10, 1, 1, False), (50, 2, 3, True), (50, 4, 7, True), (200, 4, 128, True)],
)
def test_two_tasks_draining_one_bridge_both_end_with_every_item_once(
    count, maxsize, batch_size, pause, batches
):
    source = Source(range(count))

    def chunked():
        iterator = source.factory()
        try:
            while chunk := [item for _, item in zip(range(batch_size), iterator)]:
                yield chunk
        finally:
            source.close()

    async def drain(bridge):
        got = []
        async for item in bridge:
            got.append(item)
            if pause:
                await asyncio.sleep(0)  # lets the other task take a batch meanwhile
        return got

    async def main():
        if batches:
            bridge = AsyncExtractionBridge.from_batches(chunked, maxsize=maxsize)
        else:
            bridge = AsyncExtractionBridge(source.factory, maxsize=maxsize, batch_size=batch_size)
        return await asyncio.gather(drain(bridge), drain(bridge))

    first, second = run(main())
    assert sorted(first + second) == list(range(count))
    assert source.close_calls == 1


def test_two_tasks_draining_a_failing_bridge_both_end_and_one_sees_the_error():
    error = ValueError("step failed")
    source = Source(range(100), fail_after=40, error=error)

    async def drain(bridge):
        got = []
        try:
            async for item in bridge:
                got.append(item)
                await asyncio.sleep(0)
        except ValueError as exc:
            return got, exc
        return got, None

    async def main():
        bridge = AsyncExtractionBridge(source.factory, maxsize=2, batch_size=3)
        return await asyncio.gather(drain(bridge), drain(bridge))

    (first, first_error), (second, second_error) = run(main())
    assert sorted(first + second) == list(range(40))
    assert {id(first_error), id(second_error)} == {id(error), id(None)}
    assert source.close_calls == 1
