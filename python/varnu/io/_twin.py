"""The one way to make the asynchronous twin of a blocking entry point.

A twin never restates its blocking form's logic: it checks the same arguments when it is
called and runs the same blocking body on a worker thread when it is awaited.

Writers and value-returning operations (exports, regenerations, conversions, whole-document
loads)::

    from varnu.io._twin import async_twin

    def export_po(document, filepath, *, resolve_placeholders=True):
        _check_arguments(document, resolve_placeholders)
        _export_po(document, filepath, resolve_placeholders, None)

    @async_twin
    def export_po_async(document, filepath, *, resolve_placeholders=True):
        _check_arguments(document, resolve_placeholders)
        return functools.partial(_export_po, document, filepath, resolve_placeholders)

The decorated function has the twin's public signature (introspection reports it, and reports
the twin as a coroutine function). Calling the twin runs it at once, so a type error comes from
the call itself, before any coroutine exists; it returns the body, a callable taking one
argument, the cancellation event (``None`` in the blocking form). Awaiting the twin runs the body
on one worker thread of the event loop's default executor and gives its result or its
exception. The body calls ``raise_if_cancelled(cancellation)`` between units and passes the
event to ``atomic_output_path`` (or ``atomic_native_path``); a body that does not look at the
event simply runs to its end.

Cancelling the awaiting task sets the event, waits, shielded from further cancellation, until
the worker thread has finished (so no file is still being written), discards the worker's
outcome and raises the event loop's cancellation error (`run_cancellable_export`).

Readers whose asynchronous form yields units do not use this: they return an
``AsyncExtractionBridge`` (``varnu.parsers.async_bridge``) over their blocking ``extract``.
"""

import asyncio
import functools
import inspect
import types

from varnu.io.atomic import run_cancellable_export

__all__ = ["async_twin", "run_to_completion"]


def async_twin(start):
    """The asynchronous twin made from ``start``, which checks the arguments and returns the
    blocking body (see the module's documentation)."""

    @functools.wraps(start)
    def twin(*args, **kwargs):
        body = start(*args, **kwargs)
        return run_cancellable_export(body)

    return _mark_coroutine_function(twin)


def run_to_completion(coroutine):
    """The blocking twin's run of ``coroutine``: on a new event loop of its own, closed afterwards.

    On a thread whose event loop is running this fails with the loop's runtime error before the
    coroutine starts, and the coroutine is closed quietly.
    """
    try:
        return asyncio.run(coroutine)
    finally:
        coroutine.close()


def _mark_coroutine_function(function):
    # The twin is a plain function, so that its checks run before a coroutine exists, yet
    # introspection must report it as a coroutine function.
    marker = getattr(inspect, "markcoroutinefunction", None)
    if marker is not None:
        return marker(function)
    return _CoroutineFunction(function)


class _CoroutineFunction:
    """A plain function that the interpreter's introspection takes for a coroutine function.

    Before 3.12 ``inspect.iscoroutinefunction`` knows no marker: it reads the coroutine flag of
    ``__code__`` on functions and on function-like objects. This object runs ``function`` when
    called and shows a copy of its code carrying that flag, which is never executed; name,
    signature, documentation and method binding are the function's own.
    """

    def __init__(self, function):
        self._function = function
        functools.update_wrapper(self, function)
        # The signature is the one the function reports: that of the function it wraps, if
        # any, otherwise read from the code below.
        if hasattr(function, "__wrapped__"):
            self.__wrapped__ = function.__wrapped__
        else:
            del self.__wrapped__
        self.__code__ = function.__code__.replace(
            co_flags=function.__code__.co_flags | inspect.CO_COROUTINE
        )
        self.__defaults__ = function.__defaults__
        self.__kwdefaults__ = function.__kwdefaults__
        self._is_coroutine = getattr(asyncio.coroutines, "_is_coroutine", None)

    def __call__(self, *args, **kwargs):
        return self._function(*args, **kwargs)

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        return types.MethodType(self, instance)

    def __reduce__(self):
        # Pickled by reference, as the function it stands for.
        return self.__qualname__

    def __repr__(self):
        return repr(self._function)
