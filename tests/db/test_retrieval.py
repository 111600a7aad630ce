"""Reading the store back: one unit, a locale pair as a document, the multilingual document and
the stream, over a real server."""

import asyncio
import copy
import gc
import time
import uuid
import warnings

import psycopg
import pytest

from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType
from varnu.database import TranslationMemoryStream as FacadeStream
from varnu.db.connection import WriterReaderPool, connect, connect_sync
from varnu.db.models import UnitFetchRow
from varnu.db.operations import (
    TranslationMemory,
    TranslationMemoryStream,
    _allocate_multilingual_key,
    _AsyncContext,
    _UnitConnection,
    _UnitCursor,
)

from units import rich_unit, sql


@pytest.fixture
def database(pg_cluster):
    name = "tm_" + uuid.uuid4().hex[:16]
    with psycopg.connect(pg_cluster.dsn, autocommit=True) as conn:
        conn.execute(f"CREATE DATABASE {name}")
    yield f"host=127.0.0.1 port={pg_cluster.port} user=postgres dbname={name}"
    with psycopg.connect(pg_cluster.dsn, autocommit=True) as conn:
        conn.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture
def store(database, request):
    """A set-up store opened by connect_sync, with a reader pool of its own (partitioned unless
    the test asks for the flat layout)."""
    memory = connect_sync(database, reader_uri=database, pipeline=False, pool_size=2,
                          min_size=1)
    try:
        memory.setup_sync(getattr(request, "param", True))
        yield memory
    finally:
        memory.close_sync()


def _load(memory, source, target, units):
    memory.load_sync(BaseStructure(source, target, dict(units)), progress=False)


async def _collect(stream):
    return [item async for item in stream]


def _held(memory):
    """Connections of the reader pool lent out now."""
    stats = memory._pools.reader.get_stats()
    return stats["pool_size"] - stats["pool_available"]


# --- round trip ------------------------------------------------------------------------------


def _pair_units():
    rich = rich_unit()
    # The comment's project becomes the row's project, which comes back among the extensions.
    rich.extensions["project"] = "proj"
    return {
        "k1": rich,
        "a-plain": Data("Plain"),
        "b-untranslated": Data("Only source", status=TranslationStatus.NEW,
                               meta=Meta(usage_count=7)),
        "c-three-comments": Data("Thread", "Faden", comments=[
            Comment(str(index), extensions={"n": str(index)}) for index in range(3)]),
    }


def _multilingual_units():
    tie = TieData("1", TieType("b.open"), {"class": "x"}, "class=x", 2, 0, "p", "b", "<b>")
    return {
        "save": Data(
            source="Save <b>now</b>",
            tags=Tags(source_tag_map={"1": tie},
                      source_parts=[TextPart("Save "), CodePart("1"), TextPart("now")]),
            previous_context=AdjacentContext("u0", "Before", "Davor", {"e": "f"}),
            next_context=AdjacentContext(source="After"),
            targets={
                "de": TargetData(
                    "Jetzt speichern", TranslationStatus.REVIEWED,
                    TargetTags({"1": TieData("1", TieType("b.open"), original_text="")},
                               [CodePart("1"), TextPart("Jetzt")]),
                    Plural("one", count=1), Meta(updated="2024-03-03", max_length=40),
                    [Comment("de note", "t", Origin("sys", None, "me"), "ck", {"c": "d"})],
                    {"de-only": "1"},
                ),
                "fr": TargetData("Enregistrer", TranslationStatus.APPROVED,
                                 extensions={"fr-only": "2"}),
                "ja": TargetData(None),
            },
        ),
        "plain": Data("Plain", targets={"de": TargetData("Schlicht")}),
    }


@pytest.mark.parametrize("store", [True, False], ids=["partitioned", "flat"], indirect=True)
def test_a_loaded_document_comes_back_equal_through_every_road(store):
    pair = _pair_units()
    multilingual = _multilingual_units()
    _load(store, "en", "de", copy.deepcopy(pair))
    _load(store, "en-GB", None, copy.deepcopy(multilingual))
    expected = dict(sorted(pair.items()))

    document = store.to_document_sync(source_locale="en", target_locale="de")
    assert (document.source_locale, document.target_locale) == ("en", "de")
    assert list(document.data) == list(expected)
    assert document.data == expected
    assert document == BaseStructure("en", "de", expected)

    async def read():
        async with store.stream(source_locale="en", target_locale="de", batch_size=3) as items:
            streamed = await _collect(items)
        awaited = await store.to_document(source_locale="en", target_locale="de")
        one = await store.unit("k1")
        return streamed, awaited, one

    streamed, awaited, one = asyncio.run(read())
    assert streamed == list(expected.items())
    assert awaited == document
    assert one == store.unit_sync("k1", source_locale="en", target_locale="de") == pair["k1"]

    folded = store.to_multilingual_document_sync(source_locale="en-GB")
    assert folded.data == multilingual
    assert list(folded.data) == ["plain", "save"]
    assert (folded.target_locale, folded.target_locales, folded.target_languages) == (
        None, ("de", "fr", "ja"), ("de", "fr", "ja"))
    assert folded == asyncio.run(store.to_multilingual_document(source_locale="en-GB"))


def test_without_tags_units_keep_their_comments(store):
    pair = _pair_units()
    _load(store, "en", "de", pair)
    document = store.to_document_sync(source_locale="en", target_locale="de",
                                      include_tags=False)
    assert document.data["k1"].tags is None
    assert document.data["k1"].comments == pair["k1"].comments
    assert store.unit_sync("k1", include_tags=False).tags is None

    async def streamed():
        return await _collect(store.stream(source_locale="en", target_locale="de",
                                           include_tags=False))

    assert [unit.tags for _, unit in asyncio.run(streamed())] == [None] * 4
    _load(store, "en-GB", None, _multilingual_units())
    folded = store.to_multilingual_document_sync(source_locale="en-GB", include_tags=False)
    assert folded.data["save"].tags is None
    assert folded.data["save"].targets["de"].tags is None
    assert folded.data["save"].targets["de"].comments[0].context == "de note"


# --- one unit and the locale-pair document ---------------------------------------------------


@pytest.mark.parametrize("loads, expected", [
    # The untranslated row loaded first, the translation later.
    ([None, "Hallo"], "Hallo"),
    ([None, "Hallo", None], "Hallo"),  # the untranslated row updated last
    (["Hallo", None], "Hallo"),
    # Between two translations the latest update wins, also when an older one is reloaded.
    (["Hallo", "Servus"], "Servus"),
    (["Hallo", "Servus", "Hallo"], "Hallo"),
])
def test_a_translation_is_not_hidden_by_an_untranslated_row_of_its_key(store, loads, expected):
    for target in loads:
        _load(store, "en", "de", {"hello": Data("Hello", target)})
        time.sleep(0.01)  # distinct update times
    document = store.to_document_sync(source_locale="en", target_locale="de")
    assert list(document.data) == ["hello"]
    assert document.data["hello"].target == expected
    assert store.unit_sync("hello").target == expected

    async def streamed():
        return await _collect(store.stream(source_locale="en", target_locale="de"))

    items = asyncio.run(streamed())
    # Every stored row is its own item; the one a document keeps comes last.
    assert [key for key, _ in items] == ["hello"] * len(items) and len(items) > 1
    assert items[-1][1].target == expected


def test_unit_lookup_by_key_and_locales(store):
    _load(store, "en", "de", {"k": Data("Hello", "Hallo"), "K": Data("Upper", "Oben")})
    time.sleep(0.01)
    _load(store, "en", "fr", {"k": Data("Hello", "Bonjour")})
    time.sleep(0.01)
    _load(store, "en-US", "de", {"k": Data("Howdy", "Tach")})
    cases = [
        ({}, "Tach"),  # latest of every pair
        ({"source_locale": "en"}, "Bonjour"),
        ({"target_locale": "de"}, "Tach"),
        ({"source_locale": "en", "target_locale": "de"}, "Hallo"),
    ]
    for options, target in cases:
        assert store.unit_sync("k", **options).target == target, options
    assert store.unit_sync("K").target == "Oben"
    for key, options in [("k", {"source_locale": "en_US"}), ("k", {"target_locale": "DE"}),
                         ("missing", {}), ("k", {"source_locale": "en-US",
                                                 "target_locale": "fr"})]:
        with pytest.raises(KeyError) as raised:
            store.unit_sync(key, **options)
        assert raised.value.args == (key,)
    assert _held(store) == 0


def test_document_of_a_pair_and_of_a_source_without_target_locale(store):
    _load(store, "en", None, {"z": Data("Zed"), "a": Data("Ay")})
    _load(store, "en", "de", {"m": Data("Em", "Emm")})
    bare = store.to_document_sync(source_locale="en", target_locale="")
    assert bare.target_locale is None and list(bare.data) == ["a", "z"]
    empty = store.to_document_sync(source_locale="en", target_locale="fr")
    assert empty == BaseStructure("en", "fr", {})


class _RefusingPool:
    """A pool that fails the test if anything borrows from it."""

    def connection(self):
        raise AssertionError("a connection was borrowed")

    async def close(self):
        pass


def _refusing_memory():
    pool = _RefusingPool()
    return TranslationMemory(WriterReaderPool(writer=pool, reader=pool), False)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.unit(1), "str object expected; got int"),
    (lambda m: m.unit_sync("k", source_locale=None), "str object expected; got None"),
    (lambda m: m.unit("k", include_tags=1), "bool object expected; got int"),
    (lambda m: m.to_document(source_locale="en", target_locale=b"de"),
     "str object expected; got bytes"),
    (lambda m: m.to_document_sync(source_locale="en", target_locale="de", include_tags=0),
     "bool object expected; got int"),
    (lambda m: m.to_document("en", "de"), "positional"),
    (lambda m: m.to_document_sync(source_locale="en"), "target_locale"),
    (lambda m: m.to_multilingual_document(source_locale=1), "str object expected; got int"),
    (lambda m: m.to_multilingual_document_sync(source_locale="en", include_tags=1),
     "bool object expected; got int"),
    (lambda m: m.stream(source_locale="en", target_locale="de", batch_size="9"),
     "int object expected; got str"),
    (lambda m: m.stream(source_locale="en", target_locale="de", include_tags=None),
     "bool object expected; got None"),
    (lambda m: TranslationMemoryStream(object(), source_locale="en", target_locale="de",
                                       include_tags=True, batch_size=1),
     "TranslationMemory object expected; got object"),
])
def test_wrong_argument_types_fail_at_the_call(call, message):
    with pytest.raises(TypeError, match=message):
        call(_refusing_memory())


def test_empty_unit_lists_borrow_nothing():
    memory = _refusing_memory()
    assert asyncio.run(memory._children_for_units([], True)) == []
    assert asyncio.run(memory._children_for_units([], True, connection=object())) == []
    with pytest.raises(TypeError, match="list object expected; got tuple"):
        asyncio.run(memory._children_for_units((), True))
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        memory.stream(source_locale="en", target_locale="de", batch_size=0)
    # Made and scoped, a stream touches no database.

    async def scoped():
        async with memory.stream(source_locale="en", target_locale="de") as stream:
            await stream.aclose()
            return [item async for item in stream]

    assert asyncio.run(scoped()) == []


# --- child rows ------------------------------------------------------------------------------


def test_child_rows_follow_the_units_as_passed(store, database):
    _load(store, "en", "de", _pair_units())
    rows = {row[1]: UnitFetchRow(**dict(zip(_COLUMNS, row)))
            for row in sql(database, _FETCH_ALL)}
    order = [rows["k1"], rows["c-three-comments"], rows["a-plain"], rows["k1"]]

    async def children(include_tags):
        async with store._pools.reader.connection() as conn:
            given = await store._children_for_units(order, include_tags, conn)
            # The given connection stays open with its owner.
            assert not conn.closed
            await conn.execute("SELECT 1")
        return given

    result = asyncio.run(children(True))
    assert [child.unit for child in result] == order
    first, thread, plain, again = result
    assert first == again and len(first.comments) == 2
    assert [(tag.is_source, tag.tag_order, tag.tag_id) for tag in first.tags] == [
        (True, 0, "1"), (True, 1, "2"), (True, 2, "3"), (False, 0, "1")]
    assert [(part.is_source, part.position) for part in first.parts] == [
        (True, 0), (True, 1), (True, 2), (True, 3), (False, 0), (False, 1)]
    assert [comment.context for comment in thread.comments] == ["0", "1", "2"]
    assert (plain.tags, plain.parts, plain.comments) == ([], [], [])
    bare = asyncio.run(children(False))
    assert (bare[0].tags, bare[0].parts, len(bare[0].comments)) == ([], [], 2)


_COLUMNS = ("id", "unit_key", "source_text", "target_text", "source_locale", "target_locale",
            "status", "previous_source", "next_source", "usage_count", "plural_variant",
            "plural_count", "plural_category", "extensions", "project", "domain")
_FETCH_ALL = ("SELECT id::text, " + ", ".join(_COLUMNS[1:])
              + " FROM translation_units ORDER BY unit_key")


# --- the multilingual document ---------------------------------------------------------------


@pytest.mark.parametrize("unit_key, reserved, used, next_suffix, expected, after", [
    ("k", set(), set(), {}, "k", {}),
    ("k", {"k"}, {"k"}, {}, "k#2", {"k": 3}),
    ("k", {"k", "k#2"}, {"k"}, {}, "k#3", {"k": 4}),
    ("k", {"k"}, {"k", "k#2", "k#3"}, {"k": 2}, "k#4", {"k": 5}),
    ("k", {"k"}, {"k"}, {"k": 7}, "k#7", {"k": 8}),
])
def test_derived_keys(unit_key, reserved, used, next_suffix, expected, after):
    assert _allocate_multilingual_key(unit_key, reserved, used, next_suffix) == expected
    assert expected in used and next_suffix == after


def test_rows_fold_per_source_unit_with_derived_keys_for_repeated_locales(store):
    _load(store, "en", "de", {"k": Data("S")})
    _load(store, "en", "de", {"k": Data("S", "T"), "k#2": Data("Other", "Andere")})
    _load(store, "en", "fr", {"k": Data("S", "F"), "two": Data("Two", "Deux")})
    _load(store, "en", "de", {"two": Data("Two", "Zwei"), "two ": Data("Two", "Zwo")})
    _load(store, "en", None, {"solo": Data("Solo", meta=Meta(usage_count=3),
                                           status=TranslationStatus.DRAFT),
                              "two": Data("Two", comments=[Comment("own")])})
    _load(store, "en", "pt_BR", {"x": Data("X", "Xis")})
    _load(store, "en", "ZH_Hant_TW", {"x": Data("X", "Ex")})
    _load(store, "en", "", {"s2": Data("Twice")})
    _load(store, "en", "", {"s2": Data("Twice", previous_context=AdjacentContext(source="p"))})
    document = store.to_multilingual_document_sync(source_locale="en")
    summary = {key: (unit.source, {locale: target.text for locale, target in
                                   unit.targets.items()}, unit.status)
               for key, unit in document.data.items()}
    unknown, draft = TranslationStatus.UNKNOWN, TranslationStatus.DRAFT
    assert list(summary.items()) == [
        ("k", ("S", {"de": None}, unknown)),
        ("k#3", ("S", {"de": "T"}, unknown)),  # k#2 is a stored key
        ("k#4", ("S", {"fr": "F"}, unknown)),
        ("k#2", ("Other", {"de": "Andere"}, unknown)),
        ("s2", ("Twice", {}, unknown)),  # contexts differ: two source units
        ("s2#2", ("Twice", {}, unknown)),
        ("solo", ("Solo", {}, draft)),
        ("two", ("Two", {"de": "Zwei", "fr": "Deux"}, unknown)),
        ("two ", ("Two", {"de": "Zwo"}, unknown)),
        ("x", ("X", {"ZH_Hant_TW": "Ex", "pt_BR": "Xis"}, unknown)),
    ]
    assert document.data["solo"].meta.usage_count == 3
    assert document.data["two"].comments[0].context == "own"
    assert document.target_locales == ("de", "fr", "ZH_Hant_TW", "pt_BR")
    assert document.target_languages == ("de", "fr", "zh", "pt")
    chosen = store.to_multilingual_document_sync(source_locale="en",
                                                 target_locales=iter(["fr", "fr", "nl"]))
    assert list(chosen.data) == ["k", "two"] and chosen.target_locales == ("fr",)
    assert chosen == store.to_multilingual_document_sync(source_locale="en",
                                                         target_locales=["nl", "fr"])
    none = store.to_multilingual_document_sync(source_locale="en", target_locales=("nl",))
    assert (none.data, none.target_locales, none.target_languages) == ({}, (), ())
    with pytest.raises(TypeError):
        store.to_multilingual_document_sync(source_locale="en", target_locales=5)


# --- the stream ------------------------------------------------------------------------------


def _numbered(count):
    return {f"u{index:03d}": Data(f"Source {index}", f"Ziel {index}") for index in range(count)}


def test_stream_reads_in_batches_and_gives_the_connection_back_at_the_end(store):
    _load(store, "en", "de", _numbered(5))

    async def run():
        stream = store.stream(source_locale="en", target_locale="de", batch_size=2)
        assert _held(store) == 0
        seen = []
        for _ in range(5):
            key, unit = await stream.__anext__()
            seen.append((key, unit.target, len(stream._pending)))
            assert _held(store) == 1
        assert stream._closed is False and stream._cursor is not None
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        assert stream._closed is True and _held(store) == 0
        assert (stream._connection_context, stream._connection, stream._cursor_context,
                stream._cursor) == (None, None, None, None)
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        await stream.aclose()
        return seen

    seen = asyncio.run(run())
    assert seen == [("u000", "Ziel 0", 1), ("u001", "Ziel 1", 0), ("u002", "Ziel 2", 1),
                    ("u003", "Ziel 3", 0), ("u004", "Ziel 4", 0)]


@pytest.mark.parametrize("how", ["aclose", "scope"])
def test_closing_a_stream_with_queued_items_ends_it(store, how):
    _load(store, "en", "de", _numbered(4))

    async def run():
        stream = store.stream(source_locale="en", target_locale="de", batch_size=3)
        if how == "aclose":
            first = await stream.__anext__()
            await stream.aclose()
            await stream.aclose()
        else:
            with pytest.raises(LookupError, match="inside"):
                async with stream as entered:
                    assert entered is stream
                    first = await stream.__anext__()
                    raise LookupError("inside")
        assert len(stream._pending) == 2 and _held(store) == 0
        return first, [item async for item in stream]

    first, rest = asyncio.run(run())
    assert first[0] == "u000" and rest == []


def test_two_requests_at_once_lose_no_item(store):
    _load(store, "en", "de", _numbered(4))

    async def run():
        stream = store.stream(source_locale="en", target_locale="de", batch_size=2)
        first, second = await asyncio.gather(stream.__anext__(), stream.__anext__(),
                                             return_exceptions=True)
        assert isinstance(second, RuntimeError) and "one request at a time" in str(second)
        return [first[0]] + [key async for key, _ in stream]

    assert asyncio.run(run()) == ["u000", "u001", "u002", "u003"]


def test_stream_of_an_empty_pair_and_a_constructor_made_batch_of_zero(store):
    _load(store, "en", "de", _numbered(2))

    async def run(stream):
        items = [item async for item in stream]
        return items, stream._closed, _held(store)

    assert asyncio.run(run(store.stream(source_locale="en", target_locale="fr"))) == (
        [], True, 0)
    zero = TranslationMemoryStream(store, source_locale="en", target_locale="de",
                                   include_tags=True, batch_size=0)
    assert asyncio.run(run(zero)) == ([], True, 0)


def test_stream_fields_are_checked_and_kept():
    memory = _refusing_memory()
    stream = FacadeStream(memory, source_locale="en", target_locale="de", include_tags=False,
                          batch_size=5)
    assert (stream._memory, stream._source_locale, stream._target_locale,
            stream._include_tags, stream._batch_size, stream._closed) == (
        memory, "en", "de", False, 5, False)
    for name, value in [("_source_locale", 1), ("_include_tags", 1), ("_batch_size", "1"),
                        ("_closed", None), ("_memory", "m")]:
        with pytest.raises(TypeError, match="object expected"):
            setattr(stream, name, value)
    stream._cursor = "anything"
    with pytest.raises(AttributeError, match="cannot be deleted"):
        del stream._pending
    for interface in (_AsyncContext, _UnitConnection, _UnitCursor):
        with pytest.raises(TypeError):
            interface()
    bare = TranslationMemoryStream.__new__(TranslationMemoryStream)
    del bare  # collected without its constructor: nothing to release, no error


def test_stream_after_a_failed_batch_stays_open_and_reads_on(store, monkeypatch):
    _load(store, "en", "de", _numbered(3))
    original = TranslationMemory._children_for_units
    calls = []

    async def fail_first(self, *args, **kwargs):
        calls.append(args[0])
        if len(calls) == 1:
            raise OSError("children failed")
        return await original(self, *args, **kwargs)

    monkeypatch.setattr(TranslationMemory, "_children_for_units", fail_first)

    async def run():
        stream = store.stream(source_locale="en", target_locale="de", batch_size=2)
        with pytest.raises(OSError, match="children failed"):
            await stream.__anext__()
        assert stream._closed is False and _held(store) == 1
        # The rows of the failed batch are dropped; reading goes on after them.
        rest = [key async for key, _ in stream]
        return rest, _held(store)

    assert asyncio.run(run()) == (["u002"], 0)


class _UnavailablePool:
    """A pool whose every loan fails on entry."""

    def __init__(self):
        self.attempts = 0

    def connection(self):
        pool = self

        class Scope:
            async def __aenter__(self):
                pool.attempts += 1
                raise OSError("no connection")

            async def __aexit__(self, *exc):
                raise AssertionError("left a scope that was never entered")

        return Scope()


def test_a_stream_whose_connection_cannot_be_had_starts_afresh_on_the_next_request():
    pool = _UnavailablePool()
    memory = TranslationMemory(WriterReaderPool(writer=pool, reader=pool), False)

    async def run():
        stream = memory.stream(source_locale="en", target_locale="de")
        for _ in range(2):
            with pytest.raises(OSError, match="no connection"):
                await stream.__anext__()
            assert (stream._connection_context, stream._connection, stream._closed) == (
                None, None, False)
        await stream.aclose()

    asyncio.run(run())
    assert pool.attempts == 2


def _stream_sessions(dsn):
    return sql(dsn, "SELECT state FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid() AND state <> 'idle'")


def test_a_dropped_stream_gives_back_its_connection_with_a_warning(store, database, varnu_log):
    _load(store, "en", "de", _numbered(3))

    async def start():
        stream = store.stream(source_locale="en", target_locale="de", batch_size=1)
        await stream.__anext__()
        return stream

    # The store runs on its own loop thread; the stream is read from this thread's loop.
    stream = asyncio.run(start())
    assert _held(store) == 1 and _stream_sessions(database) == [("idle in transaction",)]
    with pytest.warns(ResourceWarning, match="was not closed"):
        del stream
        gc.collect()
    deadline = time.monotonic() + 10
    while _held(store) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _held(store) == 0 and _stream_sessions(database) == []
    assert any(level == "WARNING" and "was not closed" in message
               for level, message in varnu_log)
    # The returned connection serves the next reader.
    assert len(store.to_document_sync(source_locale="en", target_locale="de").data) == 3


def test_a_stream_dropped_on_the_loop_that_opened_the_store(database):
    async def run():
        memory = await connect(database, pipeline=False, pool_size=1, min_size=1)
        try:
            await memory.setup()
            await memory.load(BaseStructure("en", "de", _numbered(2)), progress=False)
            stream = memory.stream(source_locale="en", target_locale="de", batch_size=1)
            await stream.__anext__()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                del stream
                gc.collect()
            assert [w.category for w in caught] == [ResourceWarning]
            # With a pool of one, the next read waits for the dropped stream's connection.
            document = await asyncio.wait_for(
                memory.to_document(source_locale="en", target_locale="de"), 10)
            return list(document.data)
        finally:
            await memory.close()

    assert asyncio.run(run()) == ["u000", "u001"]
