import asyncio
import inspect
import threading

import pytest

from varnu.db.connection import WriterReaderPool, connect, connect_sync
from varnu.db.operations import TranslationMemory


class FakePool:
    def __init__(self, name, log):
        self.name = name
        self.log = log

    async def close(self):
        self.log.append(self.name)


def _memory(log, shared=False):
    writer = FakePool("writer", log)
    reader = writer if shared else FakePool("reader", log)
    return TranslationMemory(WriterReaderPool(writer=writer, reader=reader), False)


def test_construction_and_checked_fields():
    pools = WriterReaderPool(writer=FakePool("w", []), reader=FakePool("r", []))
    memory = TranslationMemory(pipeline=True, pools=pools)
    assert (memory._pools, memory._pipeline, memory._partitioned) == (pools, True, True)
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        TranslationMemory(pools, 1)
    with pytest.raises(TypeError, match="varnu.db.connection.WriterReaderPool object expected"):
        TranslationMemory("pools", 1)
    with pytest.raises(TypeError, match="bool object expected; got int"):
        memory._partitioned = 0
    assert memory._partitioned is True
    memory._partitioned = False
    assert memory._partitioned is False
    with pytest.raises(AttributeError, match="'_pools' cannot be deleted"):
        del memory._pools
    # __init__ again resets the layout flag.
    memory.__init__(pools, False)
    assert memory._partitioned is True and memory._pipeline is False


_CHECKED_AT_THE_CALL = ("load", "match", "match_batch", "unit", "to_document",
                        "to_multilingual_document")


def test_coroutines_are_introspectable_and_twins_are_plain():
    memory = _memory([], True)
    for name in ("setup", "reindex_placeholders", "close", "__aenter__", "__aexit__",
                 *_CHECKED_AT_THE_CALL):
        for method in (getattr(TranslationMemory, name), getattr(memory, name)):
            assert inspect.iscoroutinefunction(method), name
            assert asyncio.iscoroutinefunction(method), name
        assert getattr(TranslationMemory, name).__qualname__ == "TranslationMemory." + name
    for name in ("setup_sync", "reindex_placeholders_sync", "close_sync",
                 *(name + "_sync" for name in _CHECKED_AT_THE_CALL)):
        assert not inspect.iscoroutinefunction(getattr(TranslationMemory, name))


@pytest.mark.parametrize("name, arguments", [
    ("load", dict(document="not a document")),
    ("match", dict(source=1, source_locale="en", target_locale="de")),
    ("match_batch", dict(inputs=[], limit="5")),
    ("unit", dict(unit_key=None)),
    ("to_document", dict(source_locale="en", target_locale=3)),
    ("to_multilingual_document", dict(source_locale=None)),
])
def test_coroutines_checked_at_the_call_keep_their_signature(name, arguments):
    memory = _memory([], True)
    method = getattr(memory, name)
    parameters = inspect.signature(method).parameters
    assert "self" not in parameters and set(arguments) <= set(parameters)
    # The type error comes from the call itself, before any coroutine exists.
    with pytest.raises(TypeError):
        method(**arguments)


@pytest.mark.parametrize("shared, closed", [(False, ["writer", "reader"]), (True, ["writer"])])
def test_scope_closes_the_pools_once_also_on_failure(shared, closed, varnu_log):
    log = []
    memory = _memory(log, shared)

    async def run():
        async with memory as entered:
            assert entered is memory
            raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        asyncio.run(run())
    assert log == closed
    assert varnu_log == [("INFO", "Closing database connection pools"),
                         ("DEBUG", "Closing database connection pools")]


def test_reader_is_closed_even_when_the_writer_close_fails():
    log = []
    memory = _memory(log)

    async def failing():
        raise OSError("writer close failed")

    memory._pools.writer.close = failing
    with pytest.raises(OSError, match="writer close failed"):
        asyncio.run(memory.close())
    assert log == ["reader"]

    async def also_failing():
        log.append("reader again")
        raise OSError("reader close failed")

    memory._pools.reader.close = also_failing
    memory._pools.reader.name = "reader"
    with pytest.raises(OSError, match="writer close failed"):
        asyncio.run(memory.close())
    assert log == ["reader", "reader again"]


def test_blocking_twin_inside_a_running_loop_is_refused_and_does_nothing(varnu_log):
    log = []
    memory = _memory(log)

    async def run():
        with pytest.raises(RuntimeError, match="running event loop"):
            memory.close_sync()

    asyncio.run(run())
    assert log == [] and varnu_log == []


@pytest.fixture
def sync_memory(dsn):
    memory = connect_sync(dsn, pool_size=3, min_size=1, pipeline=False)
    memory.setup_sync()
    yield memory
    memory.close_sync()


def test_blocking_twins_many_in_a_row_and_from_several_threads(sync_memory):
    for _ in range(50):
        assert sync_memory.reindex_placeholders_sync() == 0
    errors = []

    def worker():
        try:
            for _ in range(25):
                sync_memory.reindex_placeholders_sync(batch_size=10)
            sync_memory.setup_sync()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []


def test_coroutines_of_a_blocking_store_can_be_awaited_on_another_loop(sync_memory):
    async def run():
        # The pools live on the store's own loop thread; awaiting from here hops there.
        await sync_memory.setup()
        return await sync_memory.reindex_placeholders()

    assert asyncio.run(run()) == 0
    assert asyncio.run(run()) == 0


def test_store_opened_on_a_loop_serves_blocking_calls_from_other_threads(dsn):
    results = []

    async def main():
        memory = await connect(dsn, pipeline=False, min_size=1)
        await memory.setup()
        loop = asyncio.get_running_loop()
        # Blocking callers on other threads while this loop keeps running.
        result = await loop.run_in_executor(None, memory.reindex_placeholders_sync)
        results.append(result)
        await memory.close()
        return memory

    memory = asyncio.run(main())
    assert results == [0]
    # That loop is gone now: a blocking call, or a coroutine awaited on another loop, says
    # so instead of hanging.
    with pytest.raises(RuntimeError, match="event loop is not running"):
        memory.setup_sync()
    with pytest.raises(RuntimeError, match="event loop is not running"):
        asyncio.run(memory.setup())


def test_operations_after_close_fail_with_the_pool_error(sync_memory):
    sync_memory.close_sync()
    with pytest.raises(Exception, match="closed"):
        sync_memory.setup_sync()


def test_an_object_made_without_its_constructor_fails_cleanly():
    memory = TranslationMemory.__new__(TranslationMemory)
    with pytest.raises(AttributeError, match="no attribute '_pools'"):
        asyncio.run(memory.close())
    with pytest.raises(RuntimeError, match="event loop is not running"):
        memory.close_sync()
    assert repr(memory) == "<TranslationMemory partitioned=None pipeline=None>"


def test_the_memory_s_blocking_twins_say_what_they_do():
    from varnu.db.operations import TranslationMemory

    twins = [name for name in vars(TranslationMemory) if name.endswith("_sync")]
    assert twins
    for name in twins:
        doc = getattr(TranslationMemory, name).__doc__
        assert doc.startswith("Blocking twin of `%s`: " % name[:-5]), name
        assert getattr(TranslationMemory, name[:-5]).__doc__.split("\n\n")[0] in doc


# One method of each wing the store is put together from, with a keyword it does not take.
@pytest.mark.parametrize("name", [
    "setup_sync", "reindex_placeholders_sync", "unit_sync", "to_document_sync", "match_sync",
    "match_batch_sync", "load_sync", "close_sync",
])
def test_every_method_is_the_stores_own_by_name(name):
    """Wherever a method is written, callers see it as the store's: in its names, in the
    interpreter's argument errors, in the coroutines it makes and when it is pickled."""
    import pickle

    memory = _memory([], True)
    for method in (getattr(TranslationMemory, name), getattr(TranslationMemory, name[:-5])):
        assert method.__qualname__ == "TranslationMemory." + method.__name__
        assert method.__module__ == "varnu.db.operations"
        assert pickle.loads(pickle.dumps(method)) is method
    with pytest.raises(TypeError, match=r"^TranslationMemory\.%s\(\) got an unexpected keyword" % name):
        getattr(memory, name)(no_such_option=1)
    assert getattr(TranslationMemory, name).__doc__.startswith("Blocking twin of `%s`: " % name[:-5])


def test_the_stores_coroutines_carry_its_name():
    memory = _memory([], True)
    coroutine = memory.setup(partitioned=1)
    try:
        assert coroutine.__qualname__ == "TranslationMemory.setup"
    finally:
        coroutine.close()
