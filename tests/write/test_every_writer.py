"""What every writer of the writer table promises alike: its arguments are checked before anything
is written, blocking or as a twin; a failure or a cancellation part-way leaves the target as it
was and no temporary file behind. The format-specific tests hold each writer's bytes."""

import asyncio
import inspect
import threading

import pytest
from durability import synced_paths

import varnu.exporters
from varnu._write_signatures import WRITERS
from varnu.data.structure import BaseStructure, Data, StreamingStructure

# The writers that take a streaming document and need no source package; IDML, DOCX and PPTX
# copy a package and are tested with theirs.
STREAMED = sorted(name for name, _, _, office in WRITERS if not office and name not in ("idml", "xliff_targets"))
OLD = b"the file as it was\n"


def units(count=None, *, fail_after=None, started=None):
    """Units of which one in three holds a placeholder; endless without ``count``."""
    n = 0
    while count is None or n < count:
        if n == fail_after:
            raise RuntimeError("the source failed")
        if started is not None and n == 1:
            started.set()
        text = "Open %%s file %d" % n if n % 3 == 0 else "Item %d" % n
        yield "u%d" % n, Data(text, "Ziel " + text)
        n += 1


def streamed(items):
    return StreamingStructure(source_locale="en", target_locale="de", items=items)


def writer(name, twin=False):
    return getattr(varnu.exporters.async_ if twin else varnu.exporters.write, name)


def leftovers(directory, target):
    return sorted(p.name for p in directory.iterdir() if p != target)


def test_every_row_of_the_table_is_a_writer_and_a_twin():
    assert {name for name, _, _, _ in WRITERS} >= set(STREAMED) | {"idml", "docx", "pptx", "xliff_targets"}
    for name, parameters, _, _ in WRITERS:
        for twin in (False, True):
            function = writer(name, twin)
            assert inspect.iscoroutinefunction(function) is twin
            assert str(inspect.signature(function)) == "(%s)" % parameters


BAD_ARGUMENTS = {
    "document": lambda path: ({"not": "a document"}, path, {}),
    "filepath": lambda path: (BaseStructure(source_locale="en", target_locale="de", data={}), 42, {}),
    "resolve_placeholders": lambda path: (BaseStructure(source_locale="en", target_locale="de", data={}), path, {"resolve_placeholders": 1}),
}


@pytest.mark.parametrize("bad", sorted(BAD_ARGUMENTS))
@pytest.mark.parametrize("name", STREAMED)
def test_arguments_are_checked_before_anything_is_written(tmp_path, name, bad):
    target = tmp_path / ("out." + name)
    document, path, options = BAD_ARGUMENTS[bad](str(target))
    with pytest.raises(TypeError):
        writer(name)(document, path, **options)
    if bad == "filepath":
        # Paths are handed on to the body, which refuses them before it opens anything.
        with pytest.raises(TypeError):
            asyncio.run(writer(name, twin=True)(document, path, **options))
    else:
        # The twin checks when it is called, before there is a coroutine to await.
        with pytest.raises(TypeError):
            writer(name, twin=True)(document, path, **options)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", STREAMED)
def test_a_failure_part_way_leaves_the_target_as_it_was(tmp_path, name):
    target = tmp_path / ("out." + name)
    target.write_bytes(OLD)
    with pytest.raises(RuntimeError, match="the source failed"):
        writer(name)(streamed(units(fail_after=40)), str(target))
    assert target.read_bytes() == OLD and leftovers(tmp_path, target) == []


@pytest.mark.parametrize("name", STREAMED)
def test_a_cancelled_twin_leaves_the_target_as_it_was(tmp_path, name):
    target = tmp_path / ("out." + name)
    target.write_bytes(OLD)
    started = threading.Event()

    async def cancel():
        task = asyncio.ensure_future(writer(name, twin=True)(streamed(units(started=started)), str(target)))
        # Cancelled once the writer is known to be taking units: no guess at how long that takes.
        assert await asyncio.get_running_loop().run_in_executor(None, started.wait, 60)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel())
    assert target.read_bytes() == OLD and leftovers(tmp_path, target) == []


@pytest.mark.parametrize("name", STREAMED)
def test_a_whole_write_replaces_the_target_once_complete(tmp_path, name):
    target = tmp_path / ("out." + name)
    target.write_bytes(OLD)
    writer(name)(streamed(units(30)), str(target))
    written = target.read_bytes()
    assert written != OLD and written
    assert leftovers(tmp_path, target) == []
    # The twin writes the same bytes.
    again = tmp_path / ("again." + name)
    asyncio.run(writer(name, twin=True)(streamed(units(30)), str(again)))
    assert again.read_bytes() == written


@pytest.mark.parametrize("name", STREAMED)
def test_the_output_is_durable_before_and_after_it_is_moved_into_place(tmp_path, monkeypatch, name):
    target = tmp_path / ("out." + name)
    synced = synced_paths(monkeypatch)
    writer(name)(streamed(units(5)), str(target))
    temporary = [path for path in synced if path.startswith(str(tmp_path / (".out." + name + ".")))]
    assert temporary, synced
    # The directory entry is synced once the file is in place.
    assert str(tmp_path) in synced[synced.index(temporary[-1]):]
