"""The helper that makes asynchronous twins of blocking entry points."""

import asyncio
import functools
import inspect
import threading
import time

import pytest

from varnu.io._twin import async_twin
from varnu.io.atomic import raise_if_cancelled


def _count_units(units, *, pause=0.001, cancellation=None):
    done = 0
    for _ in range(units):
        raise_if_cancelled(cancellation)
        time.sleep(pause)
        done += 1
    return done, threading.get_ident()


@async_twin
def count_units_async(units, *, pause=0.001):
    """Count units on a worker thread."""
    if type(units) is not int:
        raise TypeError("int object expected; got " + type(units).__name__)
    return lambda event: _count_units(units, pause=pause, cancellation=event)


def test_twin_reports_its_signature_and_is_a_coroutine_function():
    assert asyncio.iscoroutinefunction(count_units_async)
    assert str(inspect.signature(count_units_async)) == "(units, *, pause=0.001)"
    assert count_units_async.__doc__ == "Count units on a worker thread."


def test_the_call_checks_its_arguments_before_a_coroutine_exists(recwarn):
    with pytest.raises(TypeError, match="^int object expected; got str$"):
        count_units_async("3")
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_awaiting_runs_the_body_on_a_worker_thread():
    done, thread = asyncio.run(count_units_async(3))
    assert done == 3 and thread != threading.get_ident()


def test_a_failure_of_the_body_reaches_the_caller_unchanged():
    failure = OSError("disk full")

    @async_twin
    def failing_async():
        return functools.partial(_raise, failure)

    with pytest.raises(OSError) as caught:
        asyncio.run(failing_async())
    assert caught.value is failure


def _raise(error, cancellation):
    raise error


def test_cancelling_the_twin_stops_the_body_at_its_next_check_before_it_ends():
    seen = []

    @async_twin
    def watched_async():
        def body(event):
            try:
                return _count_units(100000, cancellation=event)
            finally:
                seen.append(event.is_set())

        return body

    async def main():
        task = asyncio.ensure_future(watched_async())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The cancellation reached the caller only after the body had stopped.
        assert seen == [True]

    asyncio.run(main())


def _coroutine_functions():
    import varnu.parse.async_
    import varnu.stream.async_
    from varnu.io.stream_json import write_varnu_json_stream
    from varnu.logic import Varnu

    return [count_units_async, varnu.parse.async_.to_dict, varnu.stream.async_.write_jsonl,
            Varnu.to_jsonl_async, Varnu.to_json_async, write_varnu_json_stream]


def test_the_interpreters_own_test_sees_every_coroutine_function():
    import pickle

    import varnu.parse.async_

    for function in _coroutine_functions():
        assert inspect.iscoroutinefunction(function), function
        assert asyncio.iscoroutinefunction(function), function
        assert "args" not in str(inspect.signature(function)), function
    # They stay the objects their modules hold, by name, and the plain read functions beside
    # them are no coroutine functions.
    assert pickle.loads(pickle.dumps(varnu.parse.async_.to_dict)) is varnu.parse.async_.to_dict
    assert not inspect.iscoroutinefunction(varnu.parse.async_.tmx)
