"""Loading documents into the store: one transaction per load, the same store whatever the
batching, the store's own identity for repeated units, and rows that survive COPY intact."""

import asyncio
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import psycopg
import pytest

from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType
from varnu import parse
from varnu.db.connection import connect, connect_sync
from varnu.db import operations
from varnu.db.operations import TranslationMemory
from varnu.db.schema import partition_name_for_locale

from units import multilingual_unit, rich_unit

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def database(pg_cluster):
    """A factory of fresh databases (CREATE DATABASE options as text); yields their DSNs."""
    made = []

    def make(options=""):
        name = "tm_" + uuid.uuid4().hex[:16]
        with psycopg.connect(pg_cluster.dsn, autocommit=True) as conn:
            conn.execute(f"CREATE DATABASE {name} TEMPLATE template0 {options}")
        made.append(name)
        return f"host=127.0.0.1 port={pg_cluster.port} user=postgres dbname={name}"

    yield make
    with psycopg.connect(pg_cluster.dsn, autocommit=True) as conn:
        for name in made:
            conn.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture
def store(database):
    """A factory of set-up stores: (store, dsn)."""
    stores = []

    def make(options="", partitioned=True, pool_size=2):
        dsn = database(options)
        memory = connect_sync(dsn, pipeline=False, pool_size=pool_size, min_size=1)
        stores.append(memory)
        memory.setup_sync(partitioned)
        return memory, dsn

    yield make
    for memory in stores:
        memory.close_sync()


def _sql(dsn, statement, params=None):
    with psycopg.connect(dsn, autocommit=True) as conn:
        cursor = conn.execute(statement, params)
        return cursor.fetchall() if cursor.description else None


_UNIT_SNAPSHOT = """
SELECT {identity} unit_key, source_text, source_match_text, placeholder_signature,
       placeholder_index_version, target_text, source_locale, target_locale, status,
       previous_source, next_source, project, domain, usage_count, plural_variant,
       plural_count, plural_category, extensions::text,
       ARRAY(SELECT row(tag_id, tag_type, position, tag_order, attribute_data, pair_id,
                        original_name, original_text, attributes, is_source)::text
             FROM unit_tags t WHERE t.unit_id = tu.id AND t.source_locale = tu.source_locale
             ORDER BY 1),
       ARRAY(SELECT row(is_source, position, part_type, value)::text
             FROM segment_parts p
             WHERE p.unit_id = tu.id AND p.source_locale = tu.source_locale ORDER BY 1),
       ARRAY(SELECT row({comment_identity} context, timestamp, context_key, system, project,
                        creator_id, extensions)::text
             FROM unit_comments c
             WHERE c.unit_id = tu.id AND c.source_locale = tu.source_locale ORDER BY 1)
FROM translation_units AS tu
"""


def _snapshot(dsn, exact=False):
    """Everything a load can change, rows in a stable order. ``exact`` adds the row ids and
    time stamps (for "exactly as before")."""
    units = _sql(dsn, _UNIT_SNAPSHOT.format(
        identity="id, created_at, updated_at," if exact else "",
        comment_identity="id," if exact else ""))
    partitions = _sql(dsn, """
        SELECT c.relname, pg_get_expr(c.relpartbound, c.oid)
        FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
        WHERE i.inhparent = 'translation_units'::regclass ORDER BY 1""")
    meta = _sql(dsn, "SELECT key, value FROM _varnu_meta WHERE %s OR key <> 'created_at' "
                     "ORDER BY key", (exact,))
    indexes = _sql(dsn, """
        SELECT indexrelid::regclass::text, pg_get_indexdef(indexrelid) FROM pg_index
        WHERE indrelid IN (SELECT relid FROM pg_partition_tree('translation_units'))
        ORDER BY 1""")
    return sorted(units, key=repr), partitions, meta, indexes


def _unit(source, target=None, *, previous="", next_="", usage=0, status="translated",
          tags=None, comments=(), extensions=None):
    return Data(
        source=source,
        target=target,
        status=TranslationStatus(status),
        tags=tags,
        meta=Meta(usage_count=usage),
        comments=list(comments),
        previous_context=AdjacentContext(source=previous) if previous else None,
        next_context=AdjacentContext(source=next_) if next_ else None,
        extensions=dict(extensions or {}),
    )


def _tags(label):
    return Tags(
        source_tag_map={"1": TieData("1", TieType("b.open"), original_text=label)},
        source_parts=[TextPart(label), CodePart("1")],
    )


@pytest.fixture
def roads(monkeypatch):
    """The roads the loads took, in order: into a partition that exists already, row by row
    through the merge, or into the partition the load's own transaction creates, which it
    fills bare and attaches again before commit."""
    taken = []
    for_load = operations._NewPartitionLoad.for_load.__func__

    async def spy(cls, conn, partitioned, source_locale):
        found = await for_load(cls, conn, partitioned, source_locale)
        taken.append("existing partition" if found is None else "new partition")
        return found

    monkeypatch.setattr(operations._NewPartitionLoad, "for_load", classmethod(spy))
    return taken


@pytest.fixture(params=["existing partition", "new partition"])
def road(request, roads):
    """The road a test's load is to take, and the roads taken."""
    return request.param, roads


# --- argument checks -------------------------------------------------------------------------

_DOC = BaseStructure("en", "de", {})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, f: f(TranslationMemory.__new__(TranslationMemory), _DOC), None),
        (lambda m, f: f({"k": "v"}), r"^union\[varnu\.data\.structure\.BaseStructure, "
                                      r"varnu\.data\.structure\.StreamingStructure\] object "
                                      r"expected; got dict$"),
        (lambda m, f: f(_DOC, batch_size=math.nan), "^int object expected; got float$"),
        (lambda m, f: f(_DOC, batch_size="10"), "^int object expected; got str$"),
        (lambda m, f: f(_DOC, max_batch_bytes=math.nan), "^int object expected; got float$"),
        (lambda m, f: f(_DOC, project=None), "^str object expected; got None$"),
        (lambda m, f: f(_DOC, domain=1), "^str object expected; got int$"),
        (lambda m, f: f(_DOC, progress=1), "^bool object expected; got int$"),
    ],
)
@pytest.mark.parametrize("twin", ["load", "load_sync"])
def test_argument_types_are_checked_at_the_call(store, call, message, twin, varnu_log):
    memory, dsn = store()
    varnu_log.clear()
    if message is None:  # a receiver of another type, through the unbound method
        with pytest.raises(TypeError, match="TranslationMemory object expected; got str"):
            getattr(TranslationMemory, twin)("memory", _DOC)
        return
    with pytest.raises(TypeError, match=message):
        call(memory, getattr(memory, twin))
    assert varnu_log == []


@pytest.mark.parametrize(
    "bounds, message",
    [
        ({"batch_size": 0, "max_batch_bytes": 0}, "^batch_size must be at least 1$"),
        ({"max_batch_bytes": 0}, "^max_batch_bytes must be at least 1$"),
        ({"batch_size": -3}, "^batch_size must be at least 1$"),
    ],
)
def test_bounds_are_checked_when_awaited_before_anything_else(store, bounds, message,
                                                             varnu_log):
    memory, dsn = store()
    varnu_log.clear()
    operation = memory.load(_DOC, **bounds)  # only the types are checked here
    with pytest.raises(ValueError, match=message):
        asyncio.run(_await_elsewhere(operation))
    assert varnu_log == []
    assert _sql(dsn, "SELECT count(*) FROM _varnu_meta WHERE key LIKE 'partition:%%'") == [(0,)]


async def _await_elsewhere(operation):
    return await operation


def test_load_sync_inside_a_running_loop_is_refused(store):
    memory, dsn = store()

    async def inside():
        memory.load_sync(BaseStructure("en", "de", {"k": Data("a", "b")}), progress=False)

    with pytest.raises(RuntimeError, match="cannot run inside a running event loop"):
        asyncio.run(inside())
    assert _sql(dsn, "SELECT count(*) FROM translation_units") == [(0,)]


# --- what a load stores ----------------------------------------------------------------------


def test_whole_document_round_trip_counts_and_log(store, varnu_log):
    memory, dsn = store()
    document = BaseStructure("en", "", {"rich": rich_unit(), "multi": multilingual_unit()},
                             target_locales=("de", "fr"))
    varnu_log.clear()
    stats = memory.load_sync(document, project="proj", progress=False)
    # One serialized unit per target locale: rich (one) + multi (three).
    assert (stats.units_read, stats.units_written) == (4, 4)
    assert stats.seconds > 0
    messages = [message for level, message in varnu_log]
    assert messages[0] == "Loading data (source_locale=en, target_locale=de,fr)"
    assert messages[1].startswith("Ensuring partition tu_en_")
    assert messages[2] == "Flushing batch of 4 units"
    assert messages[3].startswith("Loaded 4 units (4 written) in ")
    rows = _sql(dsn, "SELECT unit_key, target_locale, target_text, project FROM "
                     "translation_units ORDER BY 1, 2")
    assert rows == [("multi", "de", "Speichern", "proj"), ("multi", "fr", "Enregistrer", "proj"),
                    ("multi", "ja", None, "proj"), ("rich", "", rich_unit().target, "proj")]
    tags, parts, comments = _sql(dsn, """
        SELECT (SELECT count(*) FROM unit_tags), (SELECT count(*) FROM segment_parts),
               (SELECT count(*) FROM unit_comments)""")[0]
    assert (tags, parts, comments) == (5, 7, 3)
    # A whole document can be loaded again: every unit is written again, none added.
    assert memory.load_sync(document, progress=False).units_written == 4
    assert _sql(dsn, "SELECT count(*) FROM translation_units") == [(4,)]


HOSTILE_TEXTS = [
    "tab\there", "line\nfeed", "carriage\rreturn", "back\\slash", "\\N", "\\.", "\\",
    "forged\t\\N\tcolumns\nnext\trow", "end with backslash\\", "é ü 漢字 \U0001F600",
]


def test_texts_that_look_like_copy_syntax_are_stored_as_they_are(store):
    memory, dsn = store()
    units = {}
    for index, text in enumerate(HOSTILE_TEXTS):
        units[f"k{index}\t{text}"] = Data(
            source=f"src {index} {text}",
            target=text,
            previous_context=AdjacentContext(source=text),
            comments=[Comment(text, origin=None)],
            tags=_tags(text),
            extensions={"x" + text: text + '"quoted"'},
        )
    memory.load_sync(BaseStructure("e\\n\t", "d\ne", units), progress=False)
    rows = _sql(dsn, """
        SELECT unit_key, source_text, target_text, previous_source, source_locale,
               target_locale, extensions,
               (SELECT context FROM unit_comments c WHERE c.unit_id = tu.id),
               (SELECT original_text FROM unit_tags t WHERE t.unit_id = tu.id),
               (SELECT value FROM segment_parts p WHERE p.unit_id = tu.id AND p.position = 0)
        FROM translation_units tu""")
    got = {row[0]: row[1:] for row in rows}
    assert len(got) == len(HOSTILE_TEXTS)
    for index, text in enumerate(HOSTILE_TEXTS):
        source, target, previous, source_locale, target_locale, extensions, comment, tag, \
            part = got[f"k{index}\t{text}"]
        assert (source, target, previous, comment, tag, part) == (
            f"src {index} {text}", text, text, text, text, text)
        assert (source_locale, target_locale) == ("e\\n\t", "d\ne")
        assert extensions["x" + text] == text + '"quoted"'



def test_a_client_in_another_encoding_stores_texts_as_they_are(database):
    # The rows go as text for the driver to encode, not as UTF-8 bytes.
    dsn = database() + " client_encoding=LATIN1"
    memory = connect_sync(dsn, pipeline=False, pool_size=1, min_size=1)
    try:
        memory.setup_sync()
        memory.load_sync(BaseStructure("en", "de", {"k\té": Data("Grüße \\N", "ß\n")}),
                         progress=False)
        with pytest.raises(UnicodeEncodeError):
            memory.load_sync(BaseStructure("en", "de", {"k": Data("漢字")}), progress=False)
    finally:
        memory.close_sync()
    assert _sql(dsn, "SELECT unit_key, source_text, target_text, source_match_text, "
                     "convert_to(source_text, 'UTF8') FROM translation_units") == [
        ("k\té", "Grüße \\N", "ß\n", "grüsse \\n", "Grüße \\N".encode())]


def _forget_default_partition_figures(dsn):
    """The default partition as in a store whose earlier loads never analysed it."""
    _sql(dsn, "UPDATE pg_class SET reltuples = -1 WHERE relname = 'tu_default'")


def _default_partition_analysed(dsn):
    return _sql(dsn, "SELECT reltuples >= 0 FROM pg_class WHERE relname = 'tu_default'")[0][0]


def test_each_load_analyses_a_default_partition_that_never_was(store, road):
    # Unanalysed, the default partition has every key check of a child row planned afresh.
    mode, roads = road
    memory, dsn = store()
    if mode == "existing partition":
        memory.load_sync(BaseStructure("en", "de", {"k0": _unit("first", "erste")}),
                         progress=False)
        _forget_default_partition_figures(dsn)
    assert not _default_partition_analysed(dsn)
    items = [(f"k{index}", _unit(f"unit {index}", f"Einheit {index}", tags=_tags(str(index)),
                                 comments=[Comment("c")])) for index in range(3)]
    _load_by_road(memory, items, 2, roads, mode)
    assert _default_partition_analysed(dsn)


def test_a_load_does_not_wait_for_a_default_partition_held_by_another_session(store):
    memory, dsn = store()
    memory.load_sync(BaseStructure("en", "de", {"k0": _unit("first", "erste")}), progress=False)
    _forget_default_partition_figures(dsn)
    done = threading.Event()
    with psycopg.connect(dsn) as holder:
        holder.execute("LOCK tu_default IN SHARE UPDATE EXCLUSIVE MODE")
        loader = threading.Thread(target=lambda: (memory.load_sync(
            BaseStructure("en", "de", {"k1": _unit("second", "zweite", tags=_tags("b"))}),
            progress=False), done.set()))
        loader.start()
        try:
            assert done.wait(60)
        finally:
            holder.rollback()
            loader.join()
    assert not _default_partition_analysed(dsn)
    assert sorted(row[0] for row in _snapshot(dsn)[0]) == ["k0", "k1"]


# --- the same store, whatever the batching ---------------------------------------------------


def _repetitive_document():
    """Repeats of every kind, with children and counts that show the order of merging."""
    units = {}
    for copy in range(4):
        # The same translation, re-keyed each time, with a growing usage count and new tags.
        units[f"t{copy}"] = _unit("Open File", "Datei öffnen", usage=copy * 3 % 5,
                                  tags=_tags(f"t{copy}"), extensions={f"e{copy}": str(copy)})
        units[f"T{copy}"] = _unit("OPEN file", "Datei öffnen", usage=1)
        # Untranslated, same key: updated in place; new key: a row of its own.
        units[f"u{copy}"] = _unit("Untranslated", status="new", usage=copy,
                                  comments=[Comment(f"c{copy}")])
        units[f"n{copy}"] = _unit("Untranslated", status="new", previous="before")
        units[f"x{copy}"] = _unit(f"unique {copy}", f"einzig {copy}", next_="after")
    # Same key again, after the others.
    units["u0-again"] = _unit("Untranslated", status="draft")
    streaming = [(key, data) for key, data in units.items()]
    streaming += [("u1", _unit("UNTRANSLATED", status="draft", usage=9))] * 3
    streaming += [("t0", _unit("open file", "Datei öffnen", usage=2))] * 2
    return streaming


def _load_by_road(memory, items, batch_size, roads, mode):
    """Load ``items`` (key and unit pairs) for en, checking the counts and the road taken."""
    roads.clear()
    stats = memory.load_sync(StreamingStructure("en", "de", iter(items)), batch_size=batch_size,
                             progress=False)
    assert stats.units_read == stats.units_written == len(items)
    assert roads == [mode]


@pytest.mark.parametrize("options", [
    "",  # the cluster's own C.UTF-8
    "LC_COLLATE 'C' LC_CTYPE 'C'",
])
def test_store_is_independent_of_batch_size(store, options, road):
    mode, roads = road
    snapshots = []
    for batch_size in (1, 7, 10_000):
        memory, dsn = store(options)
        # Something stored before: the load meets existing rows too, unless it is to create
        # its partition.
        memory.load_sync(BaseStructure("en" if mode == "existing partition" else "en-GB", "de",
                                       {"u0": _unit("untranslated", status="new")}),
                         progress=False)
        _load_by_road(memory, _repetitive_document(), batch_size, roads, mode)
        snapshots.append(_snapshot(dsn))
    assert snapshots[0] == snapshots[1] == snapshots[2]
    units = snapshots[0][0]
    # The ten translated repeats became one row, keyed by the last, whose count grew as if
    # each had been loaded alone: max(count, incoming) + 1 per repeat, from 0 to 11.
    assert [row[:1] + row[5:6] + row[13:14] for row in units
            if row[5] == "Datei öffnen"] == [("t0", "Datei öffnen", 11)]


def _translated_repeats():
    return [(key, data) for key, data in _repetitive_document()
            if key[0] in "tTx" and data.target is not None]


def _untranslated_repeats():
    return [(key, data) for key, data in _repetitive_document() if data.target is None]


@pytest.mark.parametrize("items", [
    lambda: list(_items(12)),
    _translated_repeats,
    _untranslated_repeats,
    _repetitive_document,
], ids=["no repeats", "translated repeats", "untranslated repeats", "every kind"])
def test_a_new_partition_is_filled_as_an_existing_empty_one(store, items, roads):
    """The bare road of a load that creates its partition ends in the store, keys and
    indexes that the merge into an existing, empty partition gives, whatever the batching."""
    snapshots = []
    for mode in ("existing partition", "new partition"):
        for batch_size in (1, 7, 10_000):
            memory, dsn = store()
            if mode == "existing partition":
                memory.load_sync(BaseStructure("en", "de", {}), progress=False)
            units = items()
            _load_by_road(memory, units, batch_size, roads, mode)
            after_load = _snapshot(dsn)
            # Either way the next load merges into what the first one left.
            memory.load_sync(StreamingStructure("en", "de", iter(units[::3])), progress=False)
            snapshots.append((after_load, _snapshot(dsn)))
    assert snapshots == [snapshots[0]] * 6


# Letter pairs that one lower-casing rule joins and another keeps apart.
CASE_SOURCES = ["İ", "i̇", "i", "I", "ı", "ΟΔΟΣ", "οδοσ", "οδος", "É", "é", "STRASSE",
                "straße", "Ǆ", "ǆ", "ǅ"]



@pytest.mark.parametrize("options", [
    "",
    "LC_COLLATE 'C' LC_CTYPE 'C'",
    "LOCALE_PROVIDER icu ICU_LOCALE 'tr-TR' LOCALE 'C.UTF-8'",
])
@pytest.mark.parametrize("target", [None, "same"])
def test_repeats_are_found_by_the_stores_own_identity(store, options, target):
    try:
        memory, dsn = store(options)
    except psycopg.Error as error:  # a server built without ICU
        pytest.skip(f"collation not available: {error}")
    items = [(f"k{index}", _unit(source, target, status="new"))
             for index, source in enumerate(CASE_SOURCES)]
    for batch_size in (10_000, 1):
        memory.load_sync(StreamingStructure("en", "de", iter(items)), batch_size=batch_size,
                         progress=False)
    # As many rows as the server itself tells identities apart (untranslated units keep their
    # keys apart as well), and none dropped that it keeps apart.
    expected = len(CASE_SOURCES) if target is None else _sql(
        dsn, "SELECT count(DISTINCT md5(lower(s))) FROM unnest(%s::text[]) AS s",
        (CASE_SOURCES,))[0][0]
    assert _sql(dsn, "SELECT count(*) FROM translation_units") == [(expected,)]
    if target is not None:
        assert _sql(dsn, "SELECT sum(usage_count) FROM translation_units") == [
            (2 * len(CASE_SOURCES) - expected,)]


def test_merge_rules_for_keys_and_children(store):
    memory, dsn = store()
    first = {
        "a": _unit("Hello", "Hallo", usage=5, tags=_tags("a"), comments=[Comment("one")],
                   extensions={"keep": "1", "over": "1"}),
        "u": _unit("Draft me", status="new", next_="ctx"),
    }
    memory.load_sync(BaseStructure("en", "de", first), progress=False)
    second = {
        "b": _unit("HELLO", "Hallo", usage=2, extensions={"over": "2"}),  # re-keys row a
        "u": _unit("draft ME", status="draft", next_="CTX"),  # updates in place
        "v": _unit("Draft me", status="new", next_="ctx"),  # another key: a row of its own
        "c": _unit("Hello", "Hallo", previous="elsewhere"),  # another context: new row
    }
    stats = memory.load_sync(BaseStructure("en", "de", second), progress=False)
    assert stats.units_written == 4
    rows = _sql(dsn, """
        SELECT unit_key, source_text, target_text, status, next_source, usage_count,
               extensions->>'keep', extensions->>'over',
               (SELECT count(*) FROM unit_tags t WHERE t.unit_id = tu.id),
               (SELECT count(*) FROM unit_comments c WHERE c.unit_id = tu.id)
        FROM translation_units tu ORDER BY unit_key""")
    assert rows == [
        ("b", "HELLO", "Hallo", "translated", "", 6, "1", "2", 0, 0),
        ("c", "Hello", "Hallo", "translated", "", 0, None, None, 0, 0),
        ("u", "Draft me", None, "draft", "CTX", 1, None, None, 0, 0),
        ("v", "Draft me", None, "new", "ctx", 0, None, None, 0, 0),
    ]



_RIVAL_ROW = """
INSERT INTO translation_units (unit_key, source_text, source_match_text,
                               placeholder_signature, target_text, source_locale,
                               target_locale, usage_count)
VALUES ('rival', 'HELLO', '', '', 'Hallo', 'en', 'de', 7)
"""


@pytest.mark.parametrize("rival_ends, rival_kept", [("commit", True), ("rollback", False)])
def test_a_row_a_concurrent_writer_adds_meanwhile_is_merged_not_fatal(store, rival_ends,
                                                                     rival_kept):
    """A rival transaction writes a unit of the load's identity before the load looks it up
    and ends while the load's insert waits on it: the load goes on, as if the rival had ended
    before it began."""
    document = {"a": _unit("Hello", "Hallo", usage=2, tags=_tags("a"),
                           comments=[Comment("one")]),
                "b": _unit("Other", "Andere")}
    stores = []
    for raced in (True, False):
        memory, dsn = store()
        # The locale's partition exists already: the load then locks no table.
        memory.load_sync(BaseStructure("en", "de", {"seed": _unit("Seed", "Saat")}),
                         progress=False)
        stores.append(dsn)
        if not raced:
            if rival_kept:
                _sql(dsn, _RIVAL_ROW)
            stats = memory.load_sync(BaseStructure("en", "de", document), progress=False)
            assert stats.units_written == 2
            continue
        with psycopg.connect(dsn) as rival:
            rival.execute(_RIVAL_ROW)
            outcome = []
            loader = threading.Thread(target=lambda: outcome.append(memory.load_sync(
                BaseStructure("en", "de", document), progress=False)))
            loader.start()
            try:
                deadline = time.monotonic() + 30
                while _sql(dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                "current_database() AND wait_event_type = 'Lock'") != [(1,)]:
                    assert time.monotonic() < deadline, "the load never waited on the rival"
                    time.sleep(0.01)
            finally:
                getattr(rival, rival_ends)()
                loader.join(60)
        assert not loader.is_alive()
        assert outcome and outcome[0].units_written == 2
    raced, serial = (_snapshot(dsn) for dsn in stores)
    assert raced == serial
    rows = _sql(stores[0], "SELECT unit_key, usage_count, (SELECT count(*) FROM unit_tags t "
                           "WHERE t.unit_id = tu.id) FROM translation_units tu "
                           "WHERE source_text ILIKE 'hello'")
    assert rows == [("a", 8 if rival_kept else 2, 1)]

# --- partitions and staging tables ------------------------------------------------------------


def test_partitions_per_exact_locale_and_flat_stores(store, varnu_log):
    memory, dsn = store(pool_size=1)
    locales = ["en-US", "en_US", "EN-us", "x'y", "", "--"]
    for locale in locales:
        memory.load_sync(BaseStructure(locale, "de", {}), progress=False)
    memory.load_sync(BaseStructure("en-US", "de", {"k": Data("a", "b")}), progress=False)
    partitions = dict(_snapshot(dsn)[1])
    assert partitions["tu_en_us_cce16c45"] == "FOR VALUES IN ('en-US')"
    assert partitions["tu_en_us_71095c56"] == "FOR VALUES IN ('en_US')"
    assert partitions["tu_en_us_09ae9180"] == "FOR VALUES IN ('EN-us')"
    assert partitions["tu_empty_d41d8cd9"] == "FOR VALUES IN ('')"
    assert partitions["tu_default"] == "DEFAULT"
    assert len(partitions) == len(locales) + 1
    meta = dict(_sql(dsn, "SELECT key, value FROM _varnu_meta"))
    assert meta["partition:x'y"].startswith("tu_x_y_")
    assert _sql(dsn, "SELECT tableoid::regclass::text FROM translation_units") == [
        ("tu_en_us_cce16c45",)]
    # Staging tables go with the transaction: the one pooled connection loaded seven times.
    flat, flat_dsn = store(partitioned=False)
    varnu_log.clear()
    flat.load_sync(BaseStructure("fr", "de", {"k": Data("a", "b")}), progress=False)
    assert not any("Ensuring partition" in message for level, message in varnu_log)
    assert _sql(flat_dsn, "SELECT count(*) FROM pg_inherits") == [(0,)]


def test_clients_loading_one_new_locale_at_once_all_succeed(store):
    """Four clients load the same new source locale at once: the first creates its partition,
    the others wait for it and find it, and every unit of all four is stored."""
    memory, dsn = store()
    clients = 4
    first_drawn = threading.Lock()

    def items(client):
        # The first load to draw a unit has its partition made, uncommitted: it waits until
        # the other clients are blocked behind it, so that they meet the partition half made.
        if first_drawn.acquire(blocking=False):
            deadline = time.monotonic() + 30
            while _sql(dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND wait_event_type = 'Lock'") \
                    != [(clients - 1,)] and time.monotonic() < deadline:
                time.sleep(0.01)
        for index in range(50):
            yield f"c{client}-{index}", Data(f"client {client} unit {index}", f"Ziel {index}")

    stores = [connect_sync(dsn, pipeline=False, pool_size=1, min_size=1)
              for _ in range(clients)]
    outcomes = {}

    def load(client):
        try:
            outcomes[client] = stores[client].load_sync(
                StreamingStructure("sv", "de", items(client)), batch_size=20, progress=False)
        except BaseException as error:  # noqa: BLE001 - reported below
            outcomes[client] = error

    try:
        loaders = [threading.Thread(target=load, args=(client,)) for client in range(clients)]
        for loader in loaders:
            loader.start()
        for loader in loaders:
            loader.join(120)
    finally:
        for other in stores:
            other.close_sync()
    assert [type(outcomes.get(client)).__name__ for client in range(clients)] == [
        "LoadStats"] * clients
    assert sum(outcome.units_written for outcome in outcomes.values()) == clients * 50
    assert _sql(dsn, "SELECT tableoid::regclass::text, count(*) FROM translation_units "
                     "GROUP BY 1") == [(partition_name_for_locale("sv"), clients * 50)]


# --- all or nothing --------------------------------------------------------------------------


class _Items:
    """Items that fail when the ``fail_at``-th unit is drawn; records its closing."""

    def __init__(self, units, fail_at=None):
        self._units = iter(units)
        self._drawn = 0
        self._fail_at = fail_at
        self.closed = False

    def __iter__(self):
        return self

    def __next__(self):
        self._drawn += 1
        if self._drawn == self._fail_at:
            raise OSError("reader broke")
        return next(self._units)

    def close(self):
        self.closed = True


def _items(count, poison_at=None):
    for index in range(count):
        source = f"unit {index}" + ("\x00" if index == poison_at else "")
        yield f"k{index}", _unit(source, f"Einheit {index}", tags=_tags(str(index)),
                                 comments=[Comment("c")])


@pytest.mark.parametrize(
    "items, error",
    [
        (lambda: _Items(_items(9), fail_at=6), "reader broke"),
        (lambda: _Items(_items(9, poison_at=5)), "0x00"),
        (lambda: _Items(list(_items(4)) + [("big", _unit("x" * 5000, "y"))]),
         "^translation-memory unit 'big' requires"),
    ],
)
def test_a_failure_in_the_third_batch_leaves_the_store_as_before(store, items, error, road):
    mode, roads = road
    memory, dsn = store()
    # Rows the failed load would update; locales whose partitions the failed loads would
    # create.
    memory.load_sync(BaseStructure("fr", "de", dict(_items(3))), progress=False)
    before = _snapshot(dsn, exact=True)
    roads.clear()
    locales = ("fr",) if mode == "existing partition" else ("nl", "pt")
    for locale in locales:
        source = items()
        with pytest.raises(Exception, match=error):
            memory.load_sync(StreamingStructure(locale, "de", source), batch_size=2,
                             max_batch_bytes=4000, progress=False)
        assert source.closed
        assert _snapshot(dsn, exact=True) == before
    assert roads == [mode] * len(locales)


def _nul_unit(**changes):
    fields = dict(source="Open", target="Öffnen", comments=[Comment("checked")],
                  tags=Tags(source_tag_map={"1": TieData("1", TieType("b.open"),
                                                         original_text="<b>")},
                            source_parts=[TextPart("Open"), CodePart("1")]))
    fields.update(changes)
    return Data(**fields)


def _po_units(tmp_path):
    path = tmp_path / "nul.po"
    path.write_bytes(b'msgid "one"\nmsgstr "eins"\n\nmsgid "two"\nmsgstr "zw\\0ei"\n')
    return parse.po(str(path), progress=False).data


def _csv_units(tmp_path):
    path = tmp_path / "nul.csv"
    path.write_bytes(b"source,target\none,eins\nt\x00wo,zwei\n")
    return parse.csv(str(path), progress=False).data


def _json_units(tmp_path):
    path = tmp_path / "nul.json"
    path.write_text('{"one": "One", "two": "T\\u0000wo"}')
    return parse.json_i18n(str(path), source_locale="en", progress=False).data


@pytest.mark.parametrize("native", [True, False], ids=["native rows", "python rows"])
@pytest.mark.parametrize("units, project, message", [
    ({"u": _nul_unit(source="Op\x00en")}, "", "'u' .* its source_text"),
    ({"u": _nul_unit(target="\x00")}, "", "'u' .* its target_text"),
    ({"u\x00": _nul_unit()}, "", r"'u\\x00' .* its unit_key"),
    ({"u": _nul_unit(previous_context=AdjacentContext(source="é\x00"))}, "",
     "'u' .* its previous_source"),
    ({"u": _nul_unit(extensions={"note": "a\x00"})}, "", "'u' .* its extensions"),
    ({"u": _nul_unit(meta=Meta(extensions={"\x00": "a"}))}, "", "'u' .* its extensions"),
    ({"u": _nul_unit(targets={"fr\x00": TargetData("Ouvrir")})}, "",
     "'u' .* its target_locale"),
    ({"u": _nul_unit(tags=Tags(source_tag_map={"1": TieData(
        "1", TieType("b.open"), original_text="<b\x00>")}))}, "", "'u' .* its tag original_text"),
    ({"u": _nul_unit(tags=Tags(source_tag_map={"1": TieData(
        "1", TieType("b.open"), attributes={"x": "\x00"})}))}, "", "'u' .* its tag attributes"),
    ({"u": _nul_unit(tags=Tags(target_parts=[TextPart("\x00")]))}, "", "'u' .* its part value"),
    ({"u": _nul_unit(comments=[Comment("ok"), Comment("a\x00")])}, "",
     "'u' .* its comment context"),
    ({"u": _nul_unit(comments=[Comment("ok", extensions={"k": "\x00"})])}, "",
     "'u' .* its comment extensions"),
    ({"u": _nul_unit()}, "p\x00", "'good0' .* its project"),
    (_po_units, "", "'two' .* its target_text"),
    (_csv_units, "", "'csv:1' .* its source_text"),
    (_json_units, "", "'two' .* its source_text"),
])
def test_a_unit_holding_nul_is_refused_by_name_before_its_batch_is_sent(
        store, monkeypatch, tmp_path, native, units, project, message):
    """U+0000 cannot be stored: the unit is refused by its id and field, whichever road makes
    its rows, and the batches written before it are rolled back with the load."""
    if not native:
        monkeypatch.setattr(operations, "_NativeCopyRows", None)
    memory, dsn = store()
    memory.load_sync(BaseStructure("en", "de", {"kept": Data("Kept", "Behalten")}),
                     progress=False)
    before = _snapshot(dsn, exact=True)
    if callable(units):
        units = units(tmp_path)
    good = {f"good{index}": Data(f"Good {index}", f"Gut {index}") for index in range(2)}
    document = BaseStructure("en", "de", {**good, **units})
    with pytest.raises(ValueError, match="^translation-memory unit " + message
                       + r", which PostgreSQL cannot store$") as refused:
        memory.load_sync(document, batch_size=1, project=project, progress=False)
    assert "holds a NUL character (0x00)" in str(refused.value)
    assert _snapshot(dsn, exact=True) == before


_KILLED_CHILD = textwrap.dedent("""
    import sys, time
    from varnu.data.structure import BaseStructure, Data, StreamingStructure
    from varnu.db import operations
    from varnu.db.connection import connect_sync

    for_load = operations._NewPartitionLoad.for_load.__func__

    async def told(cls, conn, partitioned, source_locale):
        found = await for_load(cls, conn, partitioned, source_locale)
        print("new partition" if found is not None else "existing partition", flush=True)
        return found

    operations._NewPartitionLoad.for_load = classmethod(told)

    def items():
        for index in range(100000):
            if index == 30:
                print("flushed", flush=True)  # two batches of ten are written by now
                time.sleep(600)
            yield f"k{index}", Data(f"unit {index}", f"Einheit {index}")

    memory = connect_sync(sys.argv[1], pipeline=False, pool_size=1, min_size=1)
    memory.load_sync(StreamingStructure("pt", "de", items()), batch_size=10, progress=False)
""")


@pytest.mark.parametrize("mode", ["existing partition", "new partition"])
def test_a_client_killed_mid_load_leaves_nothing(store, mode):
    memory, dsn = store()
    if mode == "existing partition":
        memory.load_sync(BaseStructure("pt", "de", {"k1": Data("kept", "behalten")}),
                         progress=False)
    before = _snapshot(dsn, exact=True)
    child = subprocess.Popen(
        [sys.executable, "-c", _KILLED_CHILD, dsn], stdout=subprocess.PIPE,
        env={**os.environ, "PYTHONPATH": os.path.join(ROOT, "python")})
    seen = []
    try:
        for line in child.stdout:  # the store logs to standard output too
            seen.append(line)
            if line == b"flushed\n":
                break
        assert mode.encode() + b"\n" in seen
        # The document is read ahead while the batch before it is written, so the load may
        # still be running a statement: wait until it holds its written batches, uncommitted,
        # and idles.
        deadline = time.monotonic() + 30
        while (waiting := _sql(dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                    "current_database() AND state = 'idle in transaction'")) \
                != [(1,)] and time.monotonic() < deadline:
            time.sleep(0.01)
        assert waiting == [(1,)]
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    deadline = time.monotonic() + 30
    # The server notices the dead client and rolls its transaction back.
    while _sql(dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND state = 'idle in transaction'") != [(0,)] \
            and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _snapshot(dsn, exact=True) == before


# --- batching and size estimate --------------------------------------------------------------

from varnu.db.models import PartInsertRow, SerializedUnit, UnitInsertRow  # noqa: E402
from varnu.db.operations import (  # noqa: E402
    _iter_load_batches,
    _json_bytes,
    _part_row_bytes,
    _serialized_unit_bytes,
    _text_bytes,
    _unit_row_bytes,
    _integer_bytes,
)

_UUID = "0" * 8 + "-0000-0000-0000-" + "0" * 12


def _row(key="k", source="Hello"):
    return UnitInsertRow(
        load_id=_UUID, id=_UUID, unit_key=key, source_text=source, target_text=None,
        source_locale="en", target_locale="de", status="unknown", previous_source="",
        next_source="", project="", domain="", usage_count=0, plural_variant="",
        plural_count=None, plural_category="", extensions={}, source_match_text=source,
        placeholder_signature="", placeholder_index_version=1)


def test_size_estimate_of_rows_and_fields():
    assert _unit_row_bytes(_row(source="Hello")) == 122
    part = PartInsertRow(load_id=_UUID, source_locale="en", is_source=True, position=0,
                         part_type="text", value="Hello")
    assert _part_row_bytes(part) == 55
    assert _serialized_unit_bytes(SerializedUnit(unit=_row(), tags=[], parts=[part, part],
                                                 comments=[])) == 122 + 110
    assert [_text_bytes("é"), _text_bytes(None), _text_bytes("\t\\"), _integer_bytes(-5),
            _integer_bytes(None), _json_bytes({}), _json_bytes({"a": "é"})] == [
        2, 2, 2, 2, 2, 2, 10]


def _batches(sources, **bounds):
    units = (SerializedUnit(unit=_row(key=f"k{index}", source=source), tags=[], parts=[],
                            comments=[]) for index, source in enumerate(sources))
    return [[item.unit.source_text for item in batch]
            for batch in _iter_load_batches(units, **bounds)]


@pytest.mark.parametrize(
    "sources, batch_size, max_bytes, expected",
    [
        ([], 3, 1000, []),
        (["a", "b", "c"], 1, 1000, [["a"], ["b"], ["c"]]),
        (["a", "b", "c"], 3, 1000, [["a", "b", "c"]]),
        (["a", "b", "c", "d"], 3, 1000, [["a", "b", "c"], ["d"]]),
        # 113 + 2 × len(source) bytes each: two units of one letter fit 230 exactly.
        (["a", "b", "c"], 10, 230, [["a", "b"], ["c"]]),
        (["a", "b", "c"], 10, 229, [["a"], ["b"], ["c"]]),
        (["a", "bb", "c"], 10, 232, [["a", "bb"], ["c"]]),
        (["a"], 10, 115, [["a"]]),
    ],
)
def test_batches_by_count_and_estimated_bytes(sources, batch_size, max_bytes, expected):
    assert _batches(sources, batch_size=batch_size, max_batch_bytes=max_bytes) == expected


def test_a_unit_over_the_byte_bound_is_refused_by_name():
    units = _iter_load_batches(
        iter([SerializedUnit(unit=_row(key="it's"), tags=[], parts=[], comments=[])] * 2),
        batch_size=10, max_batch_bytes=100)
    with pytest.raises(ValueError, match=r"^translation-memory unit \"it's\" requires 125 "
                                         r"serialized bytes; max_batch_bytes is 100$"):
        next(units)


# --- placeholder re-index over rows it cannot index ------------------------------------------


def _stale(dsn, key, source, locale="en"):
    _sql(dsn, "INSERT INTO translation_units (unit_key, source_text, source_match_text, "
              "placeholder_signature, placeholder_index_version, source_locale) "
              "VALUES (%s, %s, '', '', 0, %s)", (key, source, locale))
    return _sql(dsn, "SELECT id::text FROM translation_units WHERE unit_key = %s", (key,))[0][0]


@pytest.mark.parametrize("limit", [None, 20])
def test_reindex_skips_a_row_it_cannot_index_and_goes_on(store, monkeypatch, varnu_log,
                                                        limit):
    import varnu.db._reindex as reindex

    memory, dsn = store()
    if limit is None:  # over the canonical form's own input limit
        bad = "x" * (17 * 1024 * 1024)
        reason = "exceeds the limit"
    else:  # over the re-index's source limit
        monkeypatch.setattr(reindex, "_MAX_REINDEX_SOURCE_BYTES", limit)
        bad = "y" * (limit + 1)
        reason = f"{limit + 1} bytes; the placeholder index limit is {limit}"
    _stale(dsn, "a", "Hello %s", "de")
    bad_id = _stale(dsn, "b", bad, "en")
    _stale(dsn, "c", "{n} files", "fr")
    for _ in range(2):  # again: the skipped row stops nothing
        varnu_log.clear()
        indexed = memory.reindex_placeholders_sync(batch_size=1)
        warnings = [message for level, message in varnu_log if level == "WARNING"]
        assert len(warnings) == 2
        assert warnings[0].startswith(f"Skipping translation-memory source '{bad_id}' "
                                      f"(source_locale=en): ")
        assert reason in warnings[0]
        assert warnings[1].startswith("Skipped 1 translation-memory placeholder sources")
    assert indexed == 0
    memory.setup_sync()  # set-up goes on to create its indexes
    assert _sql(dsn, "SELECT unit_key, placeholder_index_version FROM translation_units "
                     "ORDER BY unit_key") == [("a", 1), ("b", 0), ("c", 1)]


def test_flush_of_an_empty_batch_and_of_a_wrong_batch(store):
    memory, dsn = store()

    async def run():
        async with await psycopg.AsyncConnection.connect(dsn) as conn:
            async with conn.transaction():
                await memory._create_temp_tables(conn)
                assert await memory._flush_batch(conn, []) == 0
                with pytest.raises(TypeError, match=r"^list object expected; got tuple\[\]$"):
                    await memory._flush_batch(conn, ())
                with pytest.raises(TypeError, match="SerializedUnit object expected; got str"):
                    await memory._flush_batch(conn, ["unit"])

    asyncio.run(run())
    assert _sql(dsn, "SELECT count(*) FROM translation_units") == [(0,)]


def _sqlite_units(count):
    """(key, unit) pairs read by a cursor of an in-memory SQLite database made on the calling
    thread, which refuses to be used on any other."""
    import sqlite3

    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE units (key TEXT, source TEXT, target TEXT)")
    conn.executemany("INSERT INTO units VALUES (?, ?, ?)",
                     [(f"k{index:05d}", f"Open file {index}", f"Datei {index} öffnen")
                      for index in range(count)])

    def items():
        try:
            for key, source, target in conn.execute("SELECT * FROM units ORDER BY key"):
                yield key, Data(source, target)
        finally:
            conn.close()

    return items()


def _thread_checked_units(count):
    """(key, unit) pairs that refuse to be drawn on a thread other than the caller's."""
    owner = threading.get_ident()

    def items():
        for index in range(count):
            if threading.get_ident() != owner:
                raise RuntimeError("drawn on another thread")
            yield f"k{index:05d}", Data(f"Open file {index}", f"Datei {index} öffnen")

    return items()


@pytest.mark.parametrize("native", [True, False], ids=["native rows", "python rows"])
@pytest.mark.parametrize("source", [_sqlite_units, _thread_checked_units])
@pytest.mark.parametrize("locale", ["en", "sv"], ids=["existing partition", "new partition"])
def test_a_source_bound_to_the_loop_thread_loads_whole(database, monkeypatch, native, source,
                                                       locale):
    if not native:
        monkeypatch.setattr(operations, "_NativeCopyRows", None)
    dsn = database()
    count = 2500  # more than one hand-over of units, in many batches

    async def run():
        memory = await connect(dsn, pipeline=False, pool_size=2, min_size=1)
        try:
            await memory.setup()
            await memory.load(BaseStructure("en", "de", {"seed": Data("Seed", "Saat")}),
                              progress=False)
            stats = await memory.load(StreamingStructure(locale, "de", source(count)),
                                      batch_size=300, progress=False)
            document = await memory.to_document(source_locale=locale, target_locale="de")
        finally:
            await memory.close()
        return stats, document

    stats, document = asyncio.run(run())
    assert stats.units_read == stats.units_written == count
    assert len(document.data) == count + (locale == "en")
    assert document.data["k02499"].target == "Datei 2499 öffnen"


def test_a_failing_load_does_not_leave_the_reader_thread_waiting(store):
    """The merge fails while the reader thread waits for the next units: the load ends with
    the merge's error and closes the source."""
    memory, dsn = store()
    closed = []

    def items():
        try:
            for index in range(5000):
                yield f"k{index}", Data("x" * (index % 7) + "\x00" if index == 2100 else
                                        f"Open {index}", "Öffnen")
        finally:
            closed.append(True)

    with pytest.raises(ValueError, match="'k2100'"):
        memory.load_sync(StreamingStructure("en", "de", items()), batch_size=700,
                         progress=False)
    assert closed == [True]
