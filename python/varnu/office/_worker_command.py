"""The worker executable run once, apart from the persistent worker: its own child on the
caller's event loop, its standard error kept, its exit status checked."""

import asyncio

from varnu._typecheck import check_instance, qualified_name, type_error
from varnu.io._twin import _mark_coroutine_function
from varnu.office.errors import OfficeTimeoutError, OfficeWorkerError
from varnu.office.runtime import executable_path, load_runtime_info, validate_executable_digest
from varnu.office._worker_diagnostics import _DIAGNOSTIC_READ_BYTES, WorkerDiagnostics, _BoundedByteTail


def _float_seconds(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        raise type_error("float", value) from None


def run_worker_command(args, timeout_seconds):
    """Run the worker executable once with ``args``; its standard-error text and exit status."""
    if type(args) is not tuple:
        raise type_error("tuple", args)
    return _run_worker_command(args, _float_seconds(timeout_seconds))


async def _run_worker_command(args, timeout_seconds):
    info = load_runtime_info()
    executable = executable_path()
    validate_executable_digest(executable, info.sha256)
    process = await asyncio.create_subprocess_exec(
        str(executable), *args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, limit=_DIAGNOSTIC_READ_BYTES)
    stdout_tail = _BoundedByteTail(max_bytes=1)
    stderr_tail = _BoundedByteTail()
    stdout_task = asyncio.ensure_future(_drain_async_stream(process.stdout, stdout_tail))
    stderr_task = asyncio.ensure_future(_drain_async_stream(process.stderr, stderr_tail))
    if process.stdin is not None:
        process.stdin.close()
    try:
        try:
            await asyncio.wait_for(process.wait(), timeout_seconds)
        except asyncio.TimeoutError:
            process.terminate()
            try:
                await asyncio.wait_for(process.wait(), 2.0)
            except asyncio.TimeoutError:
                process.kill()
                await process.wait()
            raise OfficeTimeoutError("Office worker timed out") from None
    finally:
        await asyncio.gather(stdout_task, stderr_task, return_exceptions=True)
    diagnostics = WorkerDiagnostics(stderr=stderr_tail.text(), returncode=process.returncode)
    if diagnostics.returncode not in (0, None):
        raise OfficeWorkerError(
            "Office worker exited with status %d: %s" % (diagnostics.returncode, diagnostics.stderr))
    return diagnostics


def _drain_async_stream(stream, tail):
    check_instance(tail, _BoundedByteTail, qualified_name(_BoundedByteTail))
    return _drain(stream, tail)


async def _drain(stream, tail):
    if stream is None:
        return
    try:
        while True:
            data = await stream.read(_DIAGNOSTIC_READ_BYTES)
            if not isinstance(data, bytes):
                raise type_error("bytes", data)
            if not data:
                return
            tail.append(data)
    except (ConnectionError, OSError, ValueError):
        return


run_worker_command = _mark_coroutine_function(run_worker_command)
_drain_async_stream = _mark_coroutine_function(_drain_async_stream)
