import asyncio
import os
import threading
import time
from pathlib import Path

import pytest

from varnu.io import atomic
from varnu.io.atomic import (
    AsyncExportCancelled,
    atomic_output_path,
    raise_if_cancelled,
    run_cancellable_export,
)


class _Flag:
    """An event whose state a test sets from inside a commit step."""

    def __init__(self, value=False):
        self.value = value

    def is_set(self):
        return self.value


def _leftovers(directory, name):
    return sorted(p.name for p in Path(directory).iterdir() if p.name.startswith("." + name))


def test_commit_replaces_target_and_leaves_only_the_target(tmp_path):
    target = tmp_path / "out.txt"
    target.write_bytes(b"old")
    with atomic_output_path(target) as stream:
        stream.write(b"new")
        assert not target.read_bytes() == b"new"
    assert target.read_bytes() == b"new"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.txt"]


def test_temporary_file_is_hidden_beside_target_and_owner_only(tmp_path):
    target = tmp_path / "out.bin"
    with atomic_output_path(target) as stream:
        (name,) = _leftovers(tmp_path, "out.bin")
        # Native writers receive the temporary file by its path text.
        assert stream.name == str(tmp_path / name)
        assert name.startswith(".out.bin.") and name.endswith(".tmp")
        if os.name != "nt":
            assert os.stat(tmp_path / name).st_mode & 0o777 == 0o600


def test_failing_block_keeps_target_and_propagates_its_error(tmp_path):
    target = tmp_path / "out.txt"
    target.write_bytes(b"old")
    with pytest.raises(KeyError, match="boom"):
        with atomic_output_path(target) as stream:
            stream.write(b"partial")
            raise KeyError("boom")
    assert target.read_bytes() == b"old"
    assert _leftovers(tmp_path, "out.txt") == []


@pytest.mark.parametrize("form", ["stream", "path"])
@pytest.mark.parametrize("set_at", ["before_exit", "during_sync"])
def test_cancellation_before_replace_keeps_target(tmp_path, monkeypatch, set_at, form):
    target = tmp_path / "out.txt"
    target.write_bytes(b"old")
    flag = _Flag()
    if set_at == "during_sync":
        real_fsync = os.fsync

        def fsync(descriptor):
            flag.value = True
            real_fsync(descriptor)

        monkeypatch.setattr(atomic.os, "fsync", fsync)
    if form == "stream":
        # The stream form raises the cancellation; the path form ends quietly, as its caller
        # holds the event.
        with pytest.raises(AsyncExportCancelled):
            with atomic_output_path(target, cancellation=flag) as stream:
                stream.write(b"new")
                if set_at == "before_exit":
                    flag.value = True
    else:
        with atomic.atomic_native_path(target, flag) as temporary:
            temporary.write_bytes(b"new")
            if set_at == "before_exit":
                flag.value = True
    assert target.read_bytes() == b"old"
    assert _leftovers(tmp_path, "out.txt") == []


@pytest.mark.parametrize("form", ["stream", "path"])
def test_a_failing_body_removes_the_temporary_file(tmp_path, form):
    target = tmp_path / "out.txt"
    target.write_bytes(b"old")
    failure = OSError("body failed")
    with pytest.raises(OSError) as caught:
        if form == "stream":
            with atomic_output_path(target) as stream:
                stream.write(b"new")
                raise failure
        else:
            with atomic.atomic_native_path(target, None) as temporary:
                temporary.write_bytes(b"new")
                raise failure
    assert caught.value is failure
    assert target.read_bytes() == b"old"
    assert _leftovers(tmp_path, "out.txt") == []


def test_path_form_name_collisions_exhaust_the_attempts(tmp_path, monkeypatch):
    monkeypatch.setattr(atomic.secrets, "token_hex", lambda n: "0" * 16)
    (tmp_path / (".out.varnu." + "0" * 16 + ".tmp")).write_bytes(b"")
    with pytest.raises(FileExistsError, match="could not allocate a temporary output beside"):
        atomic._create_temporary_path(tmp_path / "out.varnu")


def test_event_set_after_replace_has_no_effect(tmp_path, monkeypatch):
    target = tmp_path / "out.txt"
    flag = _Flag()
    real = atomic._fsync_directory

    def after_replace(path):
        flag.value = True
        real(path)

    monkeypatch.setattr(atomic, "_fsync_directory", after_replace)
    with atomic_output_path(target, cancellation=flag) as stream:
        stream.write(b"new")
    assert target.read_bytes() == b"new"


def test_missing_directories_are_created_even_when_the_write_fails(tmp_path):
    target = tmp_path / "a" / "b" / "out.txt"
    with pytest.raises(RuntimeError):
        with atomic_output_path(target):
            raise RuntimeError
    assert target.parent.is_dir()
    assert list(target.parent.iterdir()) == []


def test_text_mode_writes_newlines_untranslated(tmp_path):
    target = tmp_path / "out.txt"
    with atomic_output_path(target, "w", encoding="utf-8", newline="\n") as stream:
        stream.write("a\nä\n")
    assert target.read_bytes() == "a\nä\n".encode()


def test_stream_closed_inside_block_fails_and_cleans_up(tmp_path):
    target = tmp_path / "out.txt"
    with pytest.raises(ValueError):
        with atomic_output_path(target) as stream:
            stream.close()
    assert not target.exists()
    assert _leftovers(tmp_path, "out.txt") == []


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"mode": b"wb"}, "str object expected; got bytes"),
        ({"encoding": 8}, "str or None object expected; got int"),
        ({"newline": b"\n"}, "str or None object expected; got bytes"),
    ],
)
def test_argument_types(tmp_path, kwargs, expected):
    with pytest.raises(TypeError, match=expected):
        atomic_output_path(tmp_path / "x", **kwargs)


def test_raise_if_cancelled():
    assert raise_if_cancelled(None) is None
    assert raise_if_cancelled(_Flag(False)) is None
    with pytest.raises(AsyncExportCancelled) as info:
        raise_if_cancelled(_Flag(True))
    assert str(info.value) == "" and info.value.args == ()
    with pytest.raises(TypeError, match="bool object expected; got int"):
        raise_if_cancelled(_Flag(1))
    assert not issubclass(AsyncExportCancelled, (ValueError, RuntimeError, asyncio.CancelledError))


def test_fsync_directory_without_o_directory(monkeypatch, tmp_path):
    monkeypatch.delattr(os, "O_DIRECTORY", raising=False)
    opened = []
    monkeypatch.setattr(os, "open", lambda *a, **k: opened.append(a))
    assert atomic._fsync_directory(tmp_path) is None
    assert opened == []


def test_cancellable_export_returns_and_raises():
    assert asyncio.run(run_cancellable_export(lambda event: ("done", event.is_set()))) == (
        "done",
        False,
    )

    def fails(event):
        raise ValueError("bad unit")

    with pytest.raises(ValueError, match="bad unit"):
        asyncio.run(run_cancellable_export(fails))


@pytest.mark.parametrize("ending", ["cancelled", "other_error", "value"])
def test_cancelling_waits_for_the_worker(ending):
    started = threading.Event()
    finished = []

    def body(event):
        started.set()
        while not event.is_set():
            time.sleep(0.001)
        time.sleep(0.05)  # the caller must still be waiting here
        finished.append(True)
        if ending == "cancelled":
            raise_if_cancelled(event)
        if ending == "other_error":
            raise OSError("late failure")
        return "value"

    async def main():
        task = asyncio.ensure_future(run_cancellable_export(body))
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        await asyncio.sleep(0.01)
        task.cancel()  # a second request does not end the wait early
        with pytest.raises(asyncio.CancelledError):
            await task
        assert finished == [True]

    asyncio.run(main())
