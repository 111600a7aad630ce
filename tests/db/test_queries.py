"""The statement catalogue run on a real store: staging and merging, fetching, match pages."""

import copy
import random

import psycopg
import pytest
from psycopg.rows import class_row
from psycopg.types.json import Jsonb
from units import as_fetched, multilingual_unit, rich_unit

from varnu.data.structure import AdjacentContext, BaseStructure, Data, Meta
from varnu.db import queries, schema
from varnu.db.connection import connect_sync
from varnu.db.matching import canonical_match_text
from varnu.db.models import (
    CommentFetchRow,
    MatchRow,
    PartFetchRow,
    TagFetchRow,
    UnitFetchRow,
    UnitWithChildren,
)
from varnu.db.operations import (
    _COPY_COMMENTS,
    _COPY_PARTS,
    _COPY_TAGS,
    _COPY_UNITS,
    _MERGE_STATEMENTS,
)
from varnu.db.serialization import deserialize_unit, iter_serialized_units


_UNIT_COPY_ORDER = (
    "load_id", "id", "unit_key", "source_text", "source_match_text", "placeholder_signature",
    "placeholder_index_version", "target_text", "source_locale", "target_locale", "status",
    "previous_source", "next_source", "project", "domain", "usage_count", "plural_variant",
    "plural_count", "plural_category", "extensions",
)


def _values(row, names):
    return [Jsonb(value) if isinstance(value, dict) else value
            for value in (getattr(row, name) for name in names)]


def _child_names(row):
    return [name for name in row.__dataclass_fields__]


def merge(conn, records):
    """Stage ``records`` in one transaction and merge them; the number of units written."""
    with conn.transaction():
        for text in (schema.CREATE_TEMP_UNITS, schema.CREATE_TEMP_TAGS, schema.CREATE_TEMP_PARTS,
                     schema.CREATE_TEMP_COMMENTS, schema.CREATE_TEMP_UNIT_MAP):
            conn.execute(text)
        with conn.cursor() as cursor:
            for statement, rows in (
                (_COPY_UNITS, [(r.unit, _UNIT_COPY_ORDER) for r in records]),
                (_COPY_TAGS, [(t, _child_names(t)) for r in records for t in r.tags]),
                (_COPY_PARTS, [(p, _child_names(p)) for r in records for p in r.parts]),
                (_COPY_COMMENTS, [(c, _child_names(c)) for r in records for c in r.comments]),
            ):
                with cursor.copy(statement) as copy_:
                    for row, names in rows:
                        copy_.write_row(_values(row, names))
            for statement in _MERGE_STATEMENTS:
                cursor.execute(statement)
            cursor.execute(queries.COUNT_MAPPED_UNITS_QUERY)
            return cursor.fetchone()[0]


@pytest.fixture
def store(dsn):
    memory = connect_sync(dsn, pipeline=False, min_size=1)
    memory.setup_sync()
    memory.close_sync()
    with psycopg.connect(dsn) as conn:
        yield conn


def _units(conn, query, params):
    with conn.cursor(row_factory=class_row(UnitFetchRow)) as cursor:
        return cursor.execute(query, params).fetchall()


def _with_children(conn, units):
    ids = [unit.id for unit in units]
    children = {}
    for query, kind in ((queries.FETCH_TAGS_FOR_UNITS_QUERY, TagFetchRow),
                        (queries.FETCH_PARTS_FOR_UNITS_QUERY, PartFetchRow),
                        (queries.FETCH_COMMENTS_FOR_UNITS_QUERY, CommentFetchRow)):
        with conn.cursor(row_factory=class_row(kind)) as cursor:
            for row in cursor.execute(query, (ids,)):
                children.setdefault((kind, row.unit_id), []).append(row)
    return [UnitWithChildren(unit, children.get((TagFetchRow, unit.id), []),
                             children.get((PartFetchRow, unit.id), []),
                             children.get((CommentFetchRow, unit.id), []))
            for unit in units]


def test_long_random_translation_is_kept_and_deduplicated(store):
    generator = random.Random(24)
    # Poorly compressible: far beyond what a B-tree entry of the raw text could hold.
    target = "".join(chr(generator.randrange(0x4E00, 0x9FFF)) for _ in range(34_000))
    assert len(target.encode("utf-8")) >= 100_000
    unit = Data("Long", target=target, meta=Meta(usage_count=3), extensions={"a": "1"})
    document = BaseStructure("en", "zh", {"long": unit})
    assert merge(store, list(iter_serialized_units(document))) == 1
    again = copy.deepcopy(unit)
    again.extensions = {"b": "2"}
    assert merge(store, list(iter_serialized_units(BaseStructure("en", "zh", {"x": again})))) == 1
    rows = store.execute("SELECT unit_key, usage_count, extensions, target_text = %s "
                         "FROM translation_units", (target,)).fetchall()
    assert rows == [("x", 4, {"a": "1", "b": "2", "_varnu_meta": {"usage_count": 3}}, True)]


def test_units_come_back_from_the_store_as_they_went_in(store):
    rich, multilingual = rich_unit(), multilingual_unit()
    document = BaseStructure("en", "de", {"rich": rich, "multi": multilingual})
    records = list(iter_serialized_units(document))
    assert merge(store, records) == len(records) == 4
    expected = {(r.unit.unit_key, r.unit.target_locale): deserialize_unit(as_fetched(r))[1]
                for r in records}
    fetched = _with_children(store, _units(store, queries.FETCH_UNITS_BY_SOURCE_QUERY, ("en",)))
    assert len(fetched) == 4
    for children in fetched:
        key, data = deserialize_unit(children)
        assert _comments_sorted(data) == _comments_sorted(
            expected[(key, children.unit.target_locale)])
    rebuilt = dict(deserialize_unit(c) for c in fetched
                   if c.unit.target_locale == "de")
    rich.extensions["project"] = "proj"
    assert _comments_sorted(rebuilt["rich"]) == _comments_sorted(rich)
    # One key, any locale pair: the most recently updated row.
    (newest,) = _units(store, queries.FETCH_UNIT_BY_KEY_QUERY, ("multi", "", "", "", ""))
    assert newest.unit_key == "multi"
    assert _units(store, queries.FETCH_UNIT_BY_KEY_QUERY, ("multi", "en", "en", "fr", "fr"))[
        0].target_text == "Enregistrer"
    chosen = _units(store, queries.FETCH_UNITS_BY_SOURCE_TARGETS_QUERY, ("en", ["fr", "ja"]))
    assert [(u.target_locale, u.target_text) for u in chosen] == [("fr", "Enregistrer"),
                                                                   ("ja", None)]
    assert [u.unit_key for u in _units(store, queries.FETCH_UNITS_QUERY, ("en", "de"))] == [
        "multi", "rich"]


def _comments_sorted(data):
    # Comment rows carry random ids, so the store returns a unit's comments in no set order.
    data = copy.deepcopy(data)
    data.comments.sort(key=lambda comment: comment.context)
    return data


def test_untranslated_unit_loaded_again_updates_in_place(store):
    first = Data("Hello World", previous_context=AdjacentContext(source="Intro"))
    second = Data("hello WORLD", previous_context=AdjacentContext(source="INTRO"),
                  meta=Meta(usage_count=5))
    for unit in (first, second):
        records = list(iter_serialized_units(BaseStructure("en", "de", {"greet": unit})))
        assert merge(store, records) == 1
    rows = store.execute("SELECT source_text, previous_source, usage_count "
                         "FROM translation_units").fetchall()
    assert rows == [("Hello World", "INTRO", 6)]


def _match_rows(conn, query, params):
    with conn.cursor(row_factory=class_row(_PageRow)) as cursor:
        return cursor.execute(query, params).fetchall()


class _PageRow:
    """A match page row: the `MatchRow` fields and the two paging columns."""

    def __init__(self, page_usage_count, page_updated_at, **fields):
        self.row = MatchRow(**fields)
        self.keyset = (page_usage_count, page_updated_at, fields["id"])


def _pages(conn, query, head, page_size, fuzzy=False):
    """Every candidate, page by page, each page continuing after the last row of the one
    before."""
    seen = []
    after = (None,) * (4 if fuzzy else 3)
    while True:
        rows = _match_rows(conn, query, head + after + (page_size,))
        seen.extend(rows)
        if len(rows) < page_size:
            return seen
        last = rows[-1]
        after = ((last.row.score,) if fuzzy else ()) + last.keyset


def test_match_pages(store):
    units = {f"k{index}": Data("Open %s file", target=f"Öffnen {index}",
                               meta=Meta(usage_count=index % 2),
                               previous_context=AdjacentContext(source="Menu" if index < 2
                                                                else "Other"))
             for index in range(5)}
    units["near"] = Data("Open %s files", target="Dateien")
    units["untranslated"] = Data("Open %s file")
    merge(store, list(iter_serialized_units(BaseStructure("en", "de", units))))
    match = canonical_match_text("OPEN %s  file")
    head = (match.text, match.text, match.signature, "en", "de", "menu", "")
    exact = _pages(store, queries.MATCH_QUERY, head + (False,), 2)
    assert sorted(r.row.unit_key for r in exact) == [f"k{index}" for index in range(5)]
    assert [r.keyset[0] for r in exact] == [1, 1, 0, 0, 0]
    assert all(r.row.kind == "exact" and r.row.score == 1.0 for r in exact)
    assert all(a.keyset > b.keyset for a, b in zip(exact, exact[1:]))
    ice = _pages(store, queries.ICE_MATCH_QUERY, head, 1)
    assert sorted(r.row.unit_key for r in ice) == ["k0", "k1"]
    outside = _pages(store, queries.MATCH_QUERY, head + (True,), 10)
    assert sorted(r.row.unit_key for r in outside) == ["k2", "k3", "k4"]
    (similarity,) = store.execute("SELECT similarity(%s, %s)",
                                  (canonical_match_text("Open %s files").text,
                                   match.text)).fetchone()
    store.execute("SET pg_trgm.similarity_threshold = 0.1")
    fuzzy_head = (match.text, match.text, match.signature, "en", "de", similarity)
    fuzzy = _pages(store, queries.FUZZY_MATCH_QUERY, fuzzy_head, 1, fuzzy=True)
    # The threshold is inclusive, in the precision the similarity has.
    assert [(r.row.unit_key, r.row.kind) for r in fuzzy] == [("near", "fuzzy")]
