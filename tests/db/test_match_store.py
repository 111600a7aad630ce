"""Matching against a real store: in-context, exact and fuzzy candidates, keyset pages, tag
signatures, batch matching on both roads, and the connection a failed batch leaves behind."""

import asyncio
import dataclasses
import datetime
import re
import uuid

import psycopg
import pytest

from varnu.data.structure import AdjacentContext, BaseStructure, Data, Tags
from varnu.data.tag_types import TieData, TieType
from varnu.db import queries
from varnu.db.connection import connect, connect_sync
from varnu.db.matching import canonical_match_text
from varnu.db._loop import run_blocking
from varnu.db.models import MatchRow
from varnu.db.operations import TranslationMemory, _threshold_setting

from paths import ROOT
from units import sql


def _run(memory, coroutine):
    """Await a private coroutine of ``memory`` on the loop that owns its pools."""
    return run_blocking(memory._owner, coroutine)


def _doc(units, source="en", target="de"):
    return BaseStructure(source_locale=source, target_locale=target, data=dict(units))


def _unit(source, target, previous="", next_="", tags=None):
    return Data(
        source=source, target=target, tags=tags,
        previous_context=AdjacentContext(source=previous) if previous else None,
        next_context=AdjacentContext(source=next_) if next_ else None,
    )


@pytest.fixture
def make_store(dsn):
    stores = []

    def make(*units, pipeline=False, pool_size=2, source="en", target="de"):
        memory = connect_sync(dsn, pipeline=pipeline, pool_size=pool_size, min_size=1)
        stores.append(memory)
        memory.setup_sync()
        if units:
            memory.load_sync(_doc(units, source, target), progress=False)
        return memory

    yield make
    for memory in stores:
        memory.close_sync()


def _summary(results):
    return [(r.unit_id, r.kind, round(r.score, 4), r.translation, r.can_apply) for r in results]


def test_in_context_exact_and_fuzzy(make_store):
    memory = make_store(
        ("ctx", _unit("Open the file", "Datei öffnen", "Menu", "Close")),
        ("plain", _unit("open  THE file", "Die Datei öffnen")),
        ("near", _unit("Open the files", "Die Dateien öffnen")),
        ("far", _unit("Print the page", "Seite drucken")),
        ("untranslated", _unit("Open the file", None)),
    )
    with_context = memory.match_sync(source="Open the file", source_locale="en",
                                     target_locale="de", previous_source="MENU",
                                     next_source="close")
    assert _summary(with_context)[:2] == [
        ("ctx", "ice", 1.0, "Datei öffnen", True), ("plain", "exact", 1.0, "Die Datei öffnen",
                                                    True)]
    assert [r.unit_id for r in with_context] == ["ctx", "plain", "near"]
    assert with_context[2].kind == "fuzzy" and 0.5 <= with_context[2].score < 1.0

    without_context = memory.match_sync(source="Open the file", source_locale="en",
                                        target_locale="de")
    assert {r.unit_id: r.kind for r in without_context} == \
        {"ctx": "exact", "plain": "exact", "near": "fuzzy"}
    assert memory.match_sync(source="Open the file", source_locale="en", target_locale="fr",
                             threshold=0.0) == []
    assert memory.match_sync(source="", source_locale="en", target_locale="de") == []
    assert memory.match_sync(source="Open the file", source_locale="en", target_locale="de",
                             threshold=1) == memory.match_sync(
        source="Open the file", source_locale="en", target_locale="de", limit=2)


def test_placeholders_are_reformed_for_the_query(make_store):
    memory = make_store(("u", _unit("Delete %1$s files", "%1$s Dateien löschen")),
                        ("typed", _unit("Delete %d files", "%d Dateien löschen")))
    # Only candidates with the query's placeholder signature qualify.
    [result] = memory.match_sync(source="Delete %s files", source_locale="en",
                                 target_locale="de")
    assert (result.unit_id, result.kind) == ("u", "exact")
    assert result.translation == "%s Dateien löschen" and result.placeholders_reformed


def _bold(order=0, pair="p1", kind="b.open"):
    return TieData(str(order), TieType(kind), order=order, pair_id=pair)


def test_tags_decide_in_context_and_applicability(make_store):
    tags = Tags(source_tag_map={"1": _bold(0), "2": _bold(1, kind="b.close")})
    memory = make_store(
        ("tagged", _unit("Save now", "Jetzt speichern", tags=tags)),
        ("bare", _unit("save  now", "Speichern")),
    )
    query = dict(source="Save now", source_locale="en", target_locale="de", require_tags=True)
    by_tags = memory.match_sync(source_tags=tags, **query)
    assert [(r.unit_id, r.kind, r.tags_equal, r.can_apply) for r in by_tags] == [
        ("tagged", "ice", True, True), ("bare", "exact", False, False)]
    # A ready signature wins over the tags, which are then not read.
    by_signature = memory.match_sync(source_tags=Tags(), tag_signature=(), **query)
    assert [(r.unit_id, r.can_apply) for r in by_signature] == [("bare", True),
                                                               ("tagged", False)]
    given = memory.match_sync(tag_signature=(("b.open", "p1"), ("b.close", "p1")),
                              source_tags=Tags(source_tag_map={"9": _bold(5)}), **query)
    assert [r.unit_id for r in given if r.can_apply] == ["tagged"]


def test_tag_signatures_of_candidates(make_store, dsn):
    tags = Tags(source_tag_map={"b": _bold(1, pair=""), "a": _bold(1, kind="i.open"),
                                "z": _bold(0, kind="br.standalone", pair="")},
                target_tag_map={"t": _bold(0, kind="u.open")})
    memory = make_store(("tagged", _unit("Hello", "Hallo", tags=tags)),
                        ("bare", _unit("Hello there", "Hallo da")))
    ids = dict(sql(dsn, "SELECT unit_key, id::text FROM translation_units"))
    def row(key, id_=None):
        return MatchRow(id=id_ or ids[key], unit_key=key, source_text="", target_text="",
                        status="", previous_source="", next_source="", score=1.0, kind="exact")

    upper = ids["tagged"].upper()
    signatures = _run(memory, memory._candidate_tag_signatures(
        [row("bare"), row("tagged"), row("bare"), row("tagged", upper)], "en"))
    assert list(signatures.items()) == [
        (ids["bare"], ()),
        (ids["tagged"], (("br.standalone", None), ("i.open", "p1"), ("b.open", None))),
        (upper, ()),
    ]
    other = _run(memory, memory._candidate_tag_signatures([row("tagged")], "fr"))
    assert other == {ids["tagged"]: ()}
    assert _run(memory, memory._candidate_tag_signatures([], "en")) == {}
    with pytest.raises(TypeError):
        _run(memory, memory._candidate_tag_signatures([object()], "en"))


_QUERY = dict(source="Open the file", source_locale="en", target_locale="de")


@pytest.mark.parametrize("changes, message", [
    ({"source": None}, "str object expected; got None"),
    ({"target_locale": b"de"}, "str object expected; got bytes"),
    ({"next_source": 1}, "str object expected; got int"),
    ({"limit": 1.0}, "int object expected; got float"),
    ({"limit": True}, "int object expected; got bool"),
    ({"threshold": "0.5"}, "float object expected; got str"),
    ({"source_tags": {}}, "varnu.data.structure.Tags or None object expected; got dict"),
    ({"tag_signature": [("b.open", None)]}, "tuple or None object expected; got list"),
    ({"require_tags": 1}, "bool object expected; got int"),
])
def test_match_argument_types_are_checked_at_the_call(make_store, changes, message):
    memory = make_store()
    with pytest.raises(TypeError, match=message):
        memory.match(**{**_QUERY, **changes})
    with pytest.raises(TypeError, match=message):
        memory.match_sync(**{**_QUERY, **changes})


@pytest.mark.parametrize("changes, message", [
    ({"limit": 0}, "limit must be at least 1"),
    ({"limit": -3, "threshold": 2.0}, "limit must be at least 1"),
    ({"threshold": -0.01}, "threshold must be between 0.0 and 1.0"),
    ({"threshold": 1.01}, "threshold must be between 0.0 and 1.0"),
    ({"threshold": float("nan")}, "threshold must be between 0.0 and 1.0"),
])
def test_match_value_errors_come_before_any_work(make_store, varnu_log, changes, message):
    memory = make_store()
    varnu_log.clear()
    with pytest.raises(ValueError, match=message):
        memory.match_sync(**{**_QUERY, **changes})
    with pytest.raises(ValueError, match=message):
        memory.match_batch_sync([_QUERY], **{k: v for k, v in changes.items()})
    assert not [m for _, m in varnu_log if m.startswith(("Matching", "Running"))]


def test_match_logs_and_limits(make_store, varnu_log):
    memory = make_store(*[(f"k{i}", _unit("Open the file", f"Ziel {i}")) for i in range(4)])
    varnu_log.clear()
    assert len(memory.match_sync(limit=1, threshold=0.0, **_QUERY)) == 1
    assert ("DEBUG", "Matching source_locale=en target_locale=de limit=1 threshold=0.00") \
        in varnu_log
    assert ("DEBUG", "Match returned 1 results") in varnu_log
    assert memory.match_sync(source="x", source_locale="xx", target_locale="yy") == []
    assert varnu_log[-1] == ("DEBUG", "Match returned 0 results")


def test_match_awaited_equals_match_sync(dsn):
    async def run():
        memory = await connect(dsn, pipeline=False, pool_size=2, min_size=1)
        try:
            await memory.setup()
            await memory.load(_doc([("a", _unit("Open the file", "Datei öffnen")),
                                    ("b", _unit("Open the files", "Dateien öffnen"))]),
                              progress=False)
            pending = memory.match(**_QUERY)  # nothing runs before it is awaited
            awaited = await pending
            blocking = await asyncio.to_thread(memory.match_sync, **_QUERY)
            return awaited, blocking
        finally:
            await memory.close()

    awaited, blocking = asyncio.run(run())
    assert awaited == blocking and [r.unit_id for r in awaited] == ["a", "b"]


def test_threshold_is_inclusive_in_single_precision(make_store, dsn):
    # 7 shared trigrams of 10 in all: the similarity is 0.7 in single precision, just below
    # the double 0.7.
    memory = make_store(("seven", _unit("abcdefg", "sieben")))
    [[similarity]] = sql(dsn, "SELECT similarity('abcdefg', 'abcdefgh')::float8")
    assert similarity == pytest.approx(0.7) and similarity < 0.7
    for threshold in (0.7, similarity):
        [result] = memory.match_sync(source="abcdefgh", source_locale="en",
                                     target_locale="de", threshold=threshold)
        assert result.unit_id == "seven" and result.score == similarity
    assert memory.match_sync(source="abcdefgh", source_locale="en", target_locale="de",
                             threshold=0.7000001) == []
    assert _threshold_setting(0.5) == "0.5"
    assert float(_threshold_setting(0.7)) == similarity


@pytest.mark.parametrize("pipeline", [False, True])
@pytest.mark.parametrize("threshold", [1e-300, 5e-46, 1e-40])
def test_a_threshold_below_single_precision_asks_for_any_similarity(make_store, pipeline,
                                                                    threshold):
    # Rounded to single precision these are 0.0 or subnormal; none is an error, and none
    # admits a candidate without a shared trigram.
    memory = make_store(("near", _unit("Open the file", "Datei öffnen")),
                        ("far", _unit("zzzz qqqq", "nichts")), pipeline=pipeline)
    query = dict(source="Open the files", source_locale="en", target_locale="de")
    assert [r.unit_id for r in memory.match_sync(**query, threshold=threshold)] == ["near"]
    assert [[r.unit_id for r in results] for results in memory.match_batch_sync(
        [query, query], threshold=threshold, progress=False)] == [["near"], ["near"]]


def _record_pages(monkeypatch):
    pages = []
    fetch = TranslationMemory._fetch_match_page

    async def recording(self, conn, query, params):
        rows = await fetch(self, conn, query, params)
        pages.append((query, params, rows))
        return rows

    monkeypatch.setattr(TranslationMemory, "_fetch_match_page", recording)
    return pages


def test_keyset_pages_visit_every_candidate_once(make_store, monkeypatch):
    # Equal usage counts and update times (one load): the id alone orders the candidates.
    memory = make_store(*[(f"exact{i}", _unit("Shared text here", f"Ziel {i}"))
                          for i in range(40)],
                        *[(f"fuzzy{i}", _unit("Shared text here too", f"Ziel {i}"))
                          for i in range(40)])
    pages = _record_pages(monkeypatch)
    # A signature no candidate has: nothing can be applied, so every page is read.
    results = memory.match_sync(source="Shared text here", source_locale="en",
                                target_locale="de", limit=1, require_tags=True,
                                tag_signature=(("x.open", None),))
    assert len(results) == 1 and not results[0].can_apply
    for query, count in ((queries.MATCH_QUERY, 40), (queries.FUZZY_MATCH_QUERY, 40)):
        walked = [(params, rows) for q, params, rows in pages if q is query]
        assert [len(rows) for _, rows in walked] == [17, 17, 6]
        ids = [row.id for _, rows in walked for row in rows]
        assert len(set(ids)) == count == len(ids)
        assert ids == sorted(ids, key=uuid.UUID, reverse=True)
        assert walked[0][0][-4:-1] == (None, None, None)
        for (_, before), (params, _) in zip(walked, walked[1:]):
            last = before[-1]
            # The ordering values go back exactly as they were read.
            assert params[-4:-1] == (last.page_usage_count, last.page_updated_at, last.id)
            if query is queries.FUZZY_MATCH_QUERY:
                assert params[-5] == last.score


def test_full_set_stops_reading(make_store, monkeypatch):
    memory = make_store(("ctx", _unit("Open the file", "A", "Menu")),
                        ("plain", _unit("Open the file", "B")),
                        ("near", _unit("Open the files", "C")))
    pages = _record_pages(monkeypatch)
    memory.match_sync(limit=1, previous_source="menu", **_QUERY)
    assert [q for q, _, _ in pages] == [queries.ICE_MATCH_QUERY]
    pages.clear()
    memory.match_sync(limit=2, **_QUERY)
    assert [q for q, _, _ in pages] == [queries.MATCH_QUERY]


def test_missing_ordering_timestamp_is_refused(make_store, monkeypatch):
    memory = make_store(*[(f"k{i}", _unit("Same text", f"Ziel {i}")) for i in range(20)],
                        *[(f"f{i}", _unit("Same text also", f"Ziel {i}")) for i in range(20)])
    fetch = TranslationMemory._fetch_match_page

    async def without_timestamps(self, conn, query, params):
        rows = await fetch(self, conn, query, params)
        return [dataclasses.replace(row, page_updated_at=None) for row in rows]

    monkeypatch.setattr(TranslationMemory, "_fetch_match_page", without_timestamps)
    query = dict(source="Same text", source_locale="en", target_locale="de", limit=1,
                 require_tags=True, tag_signature=(("x.open", None),))
    with pytest.raises(RuntimeError, match="database exact-match page is missing its ordering"):
        memory.match_sync(**query)
    with pytest.raises(RuntimeError, match="database fuzzy-match page is missing its ordering"):
        memory.match_sync(**{**query, "source": "Same text again"})
    # A short page needs no further ordering values.
    assert memory.match_sync(**{**query, "limit": 30})


def test_page_statements_are_prepared_on_the_server(make_store):
    memory = make_store(("a", _unit("Open the file", "A")), pool_size=1)
    memory.match_sync(previous_source="x", **_QUERY)

    async def prepared():
        async with memory._pools.reader.connection() as conn:
            cursor = await conn.execute("SELECT statement FROM pg_prepared_statements")
            return [row[0] for row in await cursor.fetchall()]

    statements = _run(memory, prepared())
    for kind in ("'ice'", "'exact'", "'fuzzy'"):
        assert any(kind in statement for statement in statements)


_INPUTS = [
    {"source": "Open the file", "source_locale": "en", "target_locale": "de",
     "previous_source": "Menu", "extra": object()},
    {"source": "Open the files", "source_locale": "en", "target_locale": "de"},
    {"source": "", "source_locale": "en", "target_locale": "de", "next_source": "Close"},
    {"source": "Nothing like it", "source_locale": "en", "target_locale": "de"},
]


def test_batch_roads_agree_with_single_matches(make_store, varnu_log):
    units = [("ctx", _unit("Open the file", "Datei öffnen", "menu")),
             ("plain", _unit("Open the file", "Die Datei")),
             ("near", _unit("Open the files", "Dateien öffnen"))]
    per_request = make_store(*units)
    pipelined = make_store(pipeline=True)
    singles = [per_request.match_sync(**{k: v for k, v in item.items() if k != "extra"})
               for item in _INPUTS]
    assert singles[0][0].kind == "ice" and singles[3] == []
    varnu_log.clear()
    assert per_request.match_batch_sync(_INPUTS, progress=False) == singles
    assert ("DEBUG", "Running batch match for 4 queries") in varnu_log
    varnu_log.clear()
    assert pipelined.match_batch_sync((item for item in _INPUTS), progress=False) == singles
    assert ("DEBUG", "Running batch match") in varnu_log
    assert not [m for _, m in varnu_log if m.startswith("Matching")]
    for memory in (per_request, pipelined):
        assert memory.match_batch_sync([], progress=False) == []
        assert memory.match_batch_sync(iter(_INPUTS[:1]), limit=1, threshold=1) == \
            [singles[0][:1]]



@pytest.mark.parametrize("pipeline", [False, True])
def test_threshold_is_set_for_fuzzy_pages_only_and_once_per_batch(make_store, monkeypatch,
                                                                  pipeline):
    memory = make_store(("near", _unit("Open the files now", "Dateien")),
                        ("same", _unit("Open the file", "Datei")), pipeline=pipeline,
                        pool_size=1)
    sent = []
    execute = psycopg.AsyncCursor.execute

    async def recording(self, query, params=None, **options):
        sent.append(query)
        return await execute(self, query, params, **options)

    def thresholds():
        found = [q for q in sent if "set_config" in q]
        sent.clear()
        return len(found)

    monkeypatch.setattr(psycopg.AsyncCursor, "execute", recording)
    exact = {"source": "Open the file", "source_locale": "en", "target_locale": "de"}
    assert memory.match_sync(**exact, limit=1)[0].kind == "exact"
    assert thresholds() == 0
    fuzzy = {**exact, "source": "Open the files"}
    loose = memory.match_batch_sync([fuzzy] * 3, threshold=0.3, progress=False)
    assert thresholds() == (1 if pipeline else 3)
    assert loose[0] and loose == [loose[0]] * 3
    # A later batch, on the same connection but in a new transaction, sets its own threshold.
    assert memory.match_batch_sync([fuzzy], threshold=0.95, progress=False) == [[]]
    assert memory.match_batch_sync([fuzzy], threshold=0.3, progress=False) == loose[:1]

_GOOD = {"source": "s", "source_locale": "en", "target_locale": "de"}


@pytest.mark.parametrize("pipeline", [False, True])
@pytest.mark.parametrize("bad, error, message", [
    ({"source_locale": "en", "target_locale": "de"}, ValueError,
     "match input is missing 'source'"),
    ({**_GOOD, "source": None}, ValueError, "match input is missing 'source'"),
    ({"source": "s"}, ValueError, "match input is missing 'source_locale'"),
    ({**_GOOD, "target_locale": 3}, TypeError, "^str object expected; got int$"),
    ({**_GOOD, "source": 5}, TypeError, "^str object expected; got int$"),
    ({**_GOOD, "previous_source": None}, TypeError, "str object expected; got None"),
    (("s", "en", "de"), TypeError, "dict object expected; got tuple"),
])
def test_batch_failure_ends_the_batch(make_store, pipeline, bad, error, message):
    memory = make_store(pipeline=pipeline, pool_size=1)
    before = _backend_pid(memory)
    taken = []

    def inputs():
        for item in (_GOOD, bad, _GOOD):
            taken.append(item)
            yield item

    with pytest.raises(error, match=message):
        memory.match_batch_sync(inputs(), progress=False)
    assert len(taken) == 2
    # A refused input leaves the pool as it was: its one connection is lent again.
    assert memory._pools.reader.get_stats().get("returns_bad", 0) == 0
    assert _backend_pid(memory) == before


@pytest.mark.parametrize("pipeline", [False, True])
def test_inputs_that_fail_to_come_leave_the_pool_as_it_was(make_store, pipeline):
    memory = make_store(pipeline=pipeline, pool_size=1)
    before = _backend_pid(memory)

    def inputs():
        yield _GOOD
        raise LookupError("no more queries today")

    with pytest.raises(LookupError, match="no more queries today"):
        memory.match_batch_sync(inputs(), progress=False)
    assert _backend_pid(memory) == before
    assert memory.match_batch_sync([_GOOD], progress=False) == [[]]


@pytest.mark.parametrize("arguments, error, message", [
    ({"limit": 0, "inputs": 5}, ValueError, "limit must be at least 1"),
    ({"limit": 0, "threshold": 2.0}, ValueError, "limit must be at least 1"),
    ({"threshold": -0.01}, ValueError, "threshold must be between 0.0 and 1.0"),
    ({"inputs": 5}, TypeError, "not iterable"),
    ({"limit": True}, TypeError, "^int object expected; got bool$"),
])
def test_batch_argument_values(make_store, arguments, error, message):
    memory = make_store()
    arguments = {"inputs": [_GOOD], "progress": False, **arguments}
    with pytest.raises(error, match=message):
        memory.match_batch_sync(arguments.pop("inputs"), **arguments)


@pytest.mark.parametrize("arguments, message", [
    ({"progress": 1}, "bool object expected; got int"),
    ({"limit": "5"}, "int object expected; got str"),
    ({"threshold": None}, "float object expected; got None"),
])
def test_batch_argument_types_at_the_call(make_store, arguments, message):
    memory = make_store()
    with pytest.raises(TypeError, match=message):
        memory.match_batch([_GOOD], **arguments)


def _backend_pid(memory):
    async def pid():
        async with memory._pools.reader.connection() as conn:
            cursor = await conn.execute("SELECT pg_backend_pid()")
            [[value]] = await cursor.fetchall()
            await conn.rollback()
            return value

    return _run(memory, pid())


def test_failed_pipeline_batch_discards_its_connection(make_store, dsn):
    memory = make_store(("a", _unit("Open the file", "A")), pipeline=True, pool_size=1)
    before = _backend_pid(memory)
    assert memory.match_batch_sync([_QUERY], progress=False)
    assert _backend_pid(memory) == before
    sql(dsn, "ALTER TABLE translation_units RENAME TO translation_units_moved")
    with pytest.raises(psycopg.errors.UndefinedTable):
        memory.match_batch_sync([_QUERY], progress=False)
    after = _backend_pid(memory)
    assert after != before
    sql(dsn, "ALTER TABLE translation_units_moved RENAME TO translation_units")
    # The replacement connection serves the next batch.
    assert memory.match_batch_sync([_QUERY], progress=False)
    assert _backend_pid(memory) == after


def _walk_pages(memory, query, head, direct):
    """Every page of ``query`` on one pipelined connection, each keyed on the page before, with
    the batch's direct statements or through cursors only; and the statements that went
    through a cursor."""
    from varnu.db import _pipelined

    sent = []
    execute = psycopg.AsyncCursor.execute

    async def recording(cursor, statement, params=None, **options):
        sent.append(statement)
        return await execute(cursor, statement, params, **options)

    async def walk():
        pages = []
        async with memory._pools.reader.connection() as conn:
            async with conn.pipeline() as pipeline:
                session = _pipelined.PipelinedSession(conn, pipeline) if direct else None
                token = _pipelined.SESSION.set(session)
                try:
                    await memory._hold_threshold(conn, 0.3)
                    after = (None,) * (4 if query is queries.FUZZY_MATCH_QUERY else 3)
                    while True:
                        rows = await memory._fetch_match_page(conn, query,
                                                              head + after + (17,))
                        pages.append(rows)
                        if len(rows) < 17:
                            break
                        last = rows[-1]
                        after = (last.page_usage_count, last.page_updated_at, last.id)
                        if query is queries.FUZZY_MATCH_QUERY:
                            after = (last.score,) + after
                finally:
                    _pipelined.SESSION.reset(token)
        return pages

    patch = pytest.MonkeyPatch()
    patch.setattr(psycopg.AsyncCursor, "execute", recording)
    try:
        return _run(memory, walk()), sent
    finally:
        patch.undo()


@pytest.mark.parametrize("query", [queries.MATCH_QUERY, queries.FUZZY_MATCH_QUERY],
                         ids=["exact", "fuzzy"])
def test_direct_batch_pages_equal_cursor_pages(make_store, query):
    memory = make_store(*[(f"exact{i}", _unit("Shared text here", f"Ziel {i}", f"P{i}"))
                          for i in range(40)],
                        *[(f"fuzzy{i}", _unit(f"Shared text here too {i % 3}", f"Ziel {i}"))
                          for i in range(40)],
                        ("null", _unit("Shared text here", None)), pool_size=1)
    form = canonical_match_text("Shared text here")
    head = (form.text, form.text, form.signature, "en", "de")
    head += (0.3,) if query is queries.FUZZY_MATCH_QUERY else ("", "", False)
    through_cursors, _ = _walk_pages(memory, query, head, direct=False)
    # Twice: the second walk meets the statements that the first prepared on the connection.
    for _ in range(2):
        direct, sent = _walk_pages(memory, query, head, direct=True)
        assert direct == through_cursors
        # Only the threshold and the first page, which opens the transaction, use a cursor.
        assert len(sent) == 2 and sent[1] is query
    assert [len(rows) for rows in direct] == [17, 17, 6]
    assert {type(rows[0].page_updated_at) for rows in direct} == {datetime.datetime}


@pytest.mark.parametrize("broken, error", [
    (("FROM query, translation_units", "FROM query, translation_units_gone"),
     psycopg.errors.UndefinedTable),
    (("LIMIT %s", "LIMIT %s / 0"), psycopg.errors.DivisionByZero),
], ids=["at-prepare", "at-execution"])
def test_failed_direct_batch_statement_discards_the_connection(make_store, monkeypatch,
                                                               broken, error):
    memory = make_store(("a", _unit("Open the file", "A")), pipeline=True, pool_size=1)
    expected = memory.match_sync(**_QUERY)
    before = _backend_pid(memory)
    assert queries.MATCH_QUERY.count(broken[0]) == 1

    def inputs():
        yield _QUERY
        # The first search opened the transaction: the next statement goes directly.
        monkeypatch.setattr(queries, "MATCH_QUERY", queries.MATCH_QUERY.replace(*broken))
        yield _QUERY

    with pytest.raises(error):
        memory.match_batch_sync(inputs(), progress=False)
    monkeypatch.undo()
    assert _backend_pid(memory) != before
    assert memory.match_batch_sync([_QUERY] * 3, progress=False) == [expected] * 3


def test_cancelled_pipeline_batch_leaves_in_order(make_store, caplog):
    memory = make_store(("a", _unit("Open the file", "A")), pipeline=True, pool_size=1)
    expected = memory.match_sync(**_QUERY)
    before = _backend_pid(memory)

    async def cancelled():
        task = asyncio.current_task()

        def inputs():
            for index in range(5):
                if index == 3:
                    # Delivered at the next wait: the statement of this search, unanswered.
                    task.cancel()
                yield _QUERY

        with pytest.raises(asyncio.CancelledError):
            await memory.match_batch(inputs(), progress=False)

    with caplog.at_level("WARNING", logger="psycopg"):
        _run(memory, cancelled())
    # The pipeline was left in order (no result left unread), then the connection discarded.
    assert not [r for r in caplog.records if r.name == "psycopg"]
    assert _backend_pid(memory) != before
    assert memory.match_batch_sync([_QUERY] * 2, progress=False) == [expected] * 2


def test_scan_of_a_full_set_sends_nothing(make_store):
    from varnu.db.operations import _BoundedMatchResults
    from varnu.types.match import MatchResult

    memory = make_store()
    retained = _BoundedMatchResults(1)
    retained.add([MatchResult(unit_id="k", score=1.0, kind="exact", source_equal=True,
                              tags_equal=True, previous_equal=True, next_equal=True,
                              translation="t", can_apply=True)])
    # No connection at all: any statement would fail.
    _run(memory, memory._scan_exact_match_pages(None, (), queries.MATCH_QUERY, retained, 17,
                                                "s", "en", "", "", False, False, ()))
    assert len(retained.finish()) == 1


def test_blocking_matches_from_several_threads(make_store):
    from concurrent.futures import ThreadPoolExecutor

    memory = make_store(("a", _unit("Open the file", "A")), ("b", _unit("Open the files", "B")))
    expected = memory.match_sync(**_QUERY)
    with ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(lambda _: memory.match_sync(**_QUERY), range(24)))
    assert all(answer == expected for answer in answers) and len(expected) == 2


# The fuzzy page as a plain statement: the trigram operator, a similarity of at least the
# threshold in single precision, the exact text left out, and nothing else.
_PLAIN_FUZZY_PAGE = """
WITH p AS (
    SELECT %s::text AS match_text, %s::text AS signature, %s::double precision AS threshold
)
SELECT tu.id::text, similarity(tu.source_match_text, p.match_text)::double precision AS score
FROM translation_units AS tu, p
WHERE tu.source_match_text %% p.match_text
  AND similarity(tu.source_match_text, p.match_text) >= p.threshold::real
  AND tu.placeholder_signature = p.signature
  AND tu.source_locale = 'en' AND tu.target_locale = 'de' AND tu.target_text IS NOT NULL
  AND tu.source_match_text <> p.match_text
ORDER BY score DESC, tu.usage_count DESC, tu.updated_at DESC, tu.id DESC
"""


def _seeded_texts(rng):
    words = ["ab", "abc", "abcd", "bcd", "cde", "open", "opens", "file", "files", "the",
             "x", "save", "saved", "alpha", "alphabet", "öffnen", "straße"]
    texts = ["", "x", "ab ab ab ab ab ab ab ab", "abcdefg", "abcdefgh", "a" * 300,
             " ".join(["open"] * 40), "open the file " * 12]
    for _ in range(800):
        texts.append(" ".join(rng.choice(words) for _ in range(rng.randint(1, 12))))
    return texts


def test_fuzzy_page_equals_the_plain_statement(make_store, dsn):
    import random

    rng = random.Random(11)
    texts = _seeded_texts(rng)
    make_store()
    with psycopg.connect(dsn) as conn:
        with conn.cursor().copy(
            "COPY translation_units (unit_key, source_text, source_match_text, "
            "placeholder_signature, placeholder_index_version, target_text, source_locale, "
            "target_locale, usage_count) FROM STDIN"
        ) as copy:
            for index, text in enumerate(texts):
                copy.write_row((f"k{index}", text, text, "", 1, f"t{index}", "en", "de",
                                rng.randint(0, 2)))
        conn.commit()
    sql(dsn, "ANALYZE translation_units")
    queries_ = texts[:8] + rng.sample(texts, 10) + ["open the files", "zzz"]
    with psycopg.connect(dsn) as conn:
        for threshold in (0.0, 0.3, 0.5, 0.7, 0.9, 1.0):
            conn.execute("SELECT set_config('pg_trgm.similarity_threshold', %s, true)",
                         (_threshold_setting(threshold),))
            for text in queries_:
                ours = conn.execute(queries.FUZZY_MATCH_QUERY, (
                    text, text, "", "en", "de", threshold, None, None, None, None, 100000),
                    prepare=True).fetchall()
                plain = conn.execute(_PLAIN_FUZZY_PAGE, (text, "", threshold)).fetchall()
                assert [(row[0], row[9]) for row in ours] == plain, (text, threshold)
            conn.rollback()


@pytest.mark.parametrize("pipeline", [False, True])
def test_statements_dropped_behind_the_store_are_prepared_again(make_store, pipeline):
    memory = make_store(("a", _unit("Open the file", "A")), ("b", _unit("Open the files", "B")),
                        pipeline=pipeline, pool_size=1)
    context = {**_QUERY, "previous_source": "menu"}
    expected = [memory.match_sync(**_QUERY), memory.match_sync(**context)]
    assert memory.match_batch_sync([_QUERY, context], progress=False) == expected

    async def deallocate():
        # A failure in a transaction of a connection that holds statements prepared by the
        # driver: its rollback deallocates every prepared statement of the connection.
        with pytest.raises(LookupError):
            async with memory._pools.reader.connection() as conn:
                await conn.execute("SELECT 1", prepare=True)
                raise LookupError

    for _ in range(2):
        _run(memory, deallocate())
        assert memory.match_batch_sync([_QUERY, context], progress=False) == expected
        _run(memory, deallocate())
        assert [memory.match_sync(**_QUERY), memory.match_sync(**context)] == expected


def _readme_memory_section():
    """The README's translation-memory section, its lines joined."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Translation memory on your own server\n", 1)[1]
    return " ".join(section.split("\n## ", 1)[0].split())


def test_what_the_readme_says_matching_leaves_out_holds(make_store):
    section = _readme_memory_section()
    found = re.search(r'so "([^"]+)" gets nothing from a stored "([^"]+)"', section)
    assert found, "the README does not say what matching leaves out"
    query, stored = found.groups()
    assert "is ranked by that score among the exact ones" in section
    memory = make_store(("stored", _unit(stored, "Gespeichert")),
                        ("ctx", _unit("Open the file", "Im Kontext", "Menu")),
                        ("plain", _unit("Open the file", "Genau")))
    assert memory.match_sync(source=query, source_locale="en", target_locale="de",
                             threshold=0.0) == []
    results = memory.match_sync(previous_source="Menu", **_QUERY)
    assert [(result.kind, result.score) for result in results] == [("ice", 1.0), ("exact", 1.0)]


def test_what_the_readme_says_of_entries_sharing_source_and_translation_holds(make_store):
    section = _readme_memory_section()
    assert ('catalogue entries that share both, such as two "OK" under different contexts, '
            'are stored once and come back as one unit from `to_document`') in section
    memory = make_store(("dialog\x04OK", _unit("OK", "OK")), ("menu\x04OK", _unit("OK", "OK")),
                        ("menu\x04Cancel", _unit("Cancel", "Abbrechen")))
    document = memory.to_document_sync(source_locale="en", target_locale="de")
    assert sorted(unit.source for unit in document.data.values()) == ["Cancel", "OK"]
