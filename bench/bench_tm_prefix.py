"""Prefix filtering over rarity-ordered trigrams, measured against the plain trigram query.

Each road is built beside a store filled as bench_tm_match fills it (a Zipf vocabulary of
installed English text, one unit in seven with non-ASCII words), and each answers the fuzzy
statement's question: the units whose match text reaches the threshold, by pg_trgm
`similarity`, best first.

- the rarity order: every trigram of the store (pg_trgm's own `show_trgm`, so the split and
  lower-casing are the server's for every locale) ranked by document frequency, then by its text;
- per unit its sorted trigram ranks, filled server-side by one set-based statement;
- "gin": a GIN index over each unit's prefix (its first |R| - ceil(t_min |R|) + 1 ranks), probed
  with the query's prefix and the length bound t |Q| <= |R| <= |Q| / t beside it;
- "btree": one row per (prefix rank, unit) in a B-tree on (rank, trigram count): the length
  bound is a range of the index scan, and the positional bound (the first shared trigram sits
  early enough in both sets for the rest to reach the overlap) filters the entries before the
  units are read;
- "checked": the B-tree road, whose candidates are first checked on their rank arrays
  (intarray's intersection), so that only the units that reach the threshold are read;
- "pairs": as "checked", but a unit must share two trigrams with the query within prefixes one
  longer (when the overlap needed is at least two), each at a position the overlap allows.

One index per t_min: a threshold is answered by the index built at that threshold, so prefixes
are as short as it allows. The query's trigrams come from `show_trgm` in the same statement; the
candidates are checked with `similarity` as the plain statement checks them, and every answer is
compared with the plain statement's (ids and scores) before anything is timed.

Figures: p50/p95 of each road and of `match` against the plain statement
(``source_match_text % q ORDER BY similarity DESC LIMIT 5``, GIN trigram index, same threshold),
rounds interleaved; mean candidates read per query; the time to build the best road's ranks and
indexes against the time a load of the same units takes at the promised rate.
"""

import argparse
import random
import statistics
import time

import bench_tm_match as tm
import psycopg

from varnu.data.structure import Data, StreamingStructure
from varnu.db.matching import canonical_match_text

_THRESHOLDS = (0.5, 0.7)
# The load rate the memory promises (units per second at a million units), which any upkeep of
# a matching road adds its time to.
_LOAD_FLOOR = 20_000
# Slack on every bound that decides which units are read, so that a float rounding never drops
# a unit that the final check would accept: a longer prefix or a wider bound is still exact.
_SLACK = 1e-6

# Letters outside ASCII, so that the order and the prefixes rest on the server's own split and
# case folding rather than on ASCII rules.
_NON_ASCII = str.maketrans({"a": "ä", "o": "ø", "s": "ß", "c": "č", "e": "é", "y": "ж"})

_RANKS = """
CREATE TABLE prefix_rank AS
SELECT trigram, frequency,
       (row_number() OVER (ORDER BY frequency, trigram COLLATE "C"))::integer AS rank
FROM (SELECT trigram, count(*)::integer AS frequency
      FROM translation_units, unnest(show_trgm(source_match_text)) AS trigram
      GROUP BY trigram) AS counted;
CREATE UNIQUE INDEX ON prefix_rank (trigram) INCLUDE (rank);
ANALYZE prefix_rank
"""

_UNIT_RANKS = """
CREATE TABLE prefix_unit AS
SELECT split.id, count(*)::integer AS trigrams, array_agg(r.rank ORDER BY r.rank) AS ranks
FROM (SELECT id, unnest(show_trgm(source_match_text)) AS trigram FROM translation_units) AS split
JOIN prefix_rank AS r USING (trigram)
GROUP BY split.id;
ALTER TABLE prefix_unit ADD PRIMARY KEY (id);
VACUUM ANALYZE prefix_unit
"""


def _prefix(length, t_min, extra=1):
    """The SQL length of a set's prefix at ``t_min``: |R| - ceil(t_min |R|) + extra."""
    return f"greatest({length} - ceil({t_min} * {length} - {_SLACK})::integer + {extra}, 0)"


def _btree_table(t_min, shared):
    """One row per prefix rank of every unit, the prefix long enough for ``shared`` trigrams."""
    name = f"prefix_btree{shared}_{_suffix(t_min)}"
    return f"""
CREATE TABLE {name} AS
SELECT entry.rank, unit.trigrams::smallint AS trigrams, (entry.position - 1)::smallint AS position,
       unit.id
FROM prefix_unit AS unit,
     unnest(unit.ranks[1:{_prefix("unit.trigrams", t_min, shared)}]) WITH ORDINALITY
         AS entry(rank, position);
CREATE INDEX ON {name} (rank, trigrams) INCLUDE (position, id);
VACUUM ANALYZE {name}
"""


def _gin_fill(thresholds):
    """The GIN road's columns, one prefix per t_min, filled by one update."""
    columns = [f"prefix_{_suffix(t)}" for t in thresholds]
    return "".join(f"ALTER TABLE translation_units ADD COLUMN {c} integer[];\n"
                   for c in columns) + f"""
ALTER TABLE translation_units ADD COLUMN trigrams integer;
UPDATE translation_units AS tu
SET trigrams = unit.trigrams, {", ".join(
        f"{c} = unit.ranks[1:{_prefix('unit.trigrams', t)}]" for c, t in zip(columns, thresholds))}
FROM prefix_unit AS unit WHERE unit.id = tu.id;
VACUUM ANALYZE translation_units;
""" + "".join(f"CREATE INDEX ON translation_units USING GIN ({c});\n" for c in columns)


def _suffix(t_min):
    return f"{round(t_min * 100):02d}"


# The query's trigrams in rarity order: a trigram no unit holds ranks first (rank 0), as the
# rarest of all, and counts in |Q| like any other.
_QUERY_RANKS = """
WITH query_rank AS (
    SELECT coalesce(r.rank, 0) AS rank
    FROM unnest(show_trgm(%(q)s)) AS split(trigram)
    LEFT JOIN prefix_rank AS r ON r.trigram = split.trigram
), query_size AS (SELECT count(*)::integer AS n FROM query_rank)"""

def _query_prefix(shared=1):
    return f"""
    SELECT rank FROM query_rank ORDER BY rank
    LIMIT (SELECT {_prefix("n", "%(t)s", shared)} FROM query_size)"""


_QUERY_PREFIX = _query_prefix()

def _scored(source, condition="TRUE"):
    """The final check and order of the plain statement over the units of ``source``: the
    single-precision similarity against the threshold in double precision, as `%` compares
    them (a score of 0.7 in single precision is below 0.7)."""
    return f"""
SELECT tu.id, similarity(tu.source_match_text, %(q)s) AS score
FROM {source}
WHERE {condition} AND similarity(tu.source_match_text, %(q)s) >= %(t)s::double precision
ORDER BY score DESC, tu.id
LIMIT 5"""


def _gin_condition(t_min):
    return f"""tu.prefix_{_suffix(t_min)} && (SELECT array_agg(rank) FROM ({_QUERY_PREFIX}) AS p)
  AND tu.trigrams BETWEEN (SELECT ceil(%(t)s * n - {_SLACK}) FROM query_size)
                      AND (SELECT floor(n / %(t)s + {_SLACK}) FROM query_size)"""


def _gin_statement(t_min):
    return _QUERY_RANKS + _scored("translation_units AS tu", _gin_condition(t_min))


def _gin_count(t_min):
    return (_QUERY_RANKS + "\nSELECT count(*) FROM translation_units AS tu WHERE "
            + _gin_condition(t_min))


def _btree_candidates(t_min):
    """The units whose prefix shares a query prefix trigram at a position that still lets the
    overlap reach the threshold (the first shared trigram: each set must keep at least
    t/(1+t)(|R|+|Q|) elements from it on)."""
    return f""", query_prefix AS (
    SELECT rank, (row_number() OVER (ORDER BY rank) - 1)::integer AS position
    FROM ({_QUERY_PREFIX}) AS p
), candidate AS (
    SELECT DISTINCT entry.id
    FROM query_prefix AS qp, query_size AS qs, prefix_btree1_{_suffix(t_min)} AS entry
    WHERE entry.rank = qp.rank
      AND entry.trigrams BETWEEN ceil(%(t)s * qs.n - {_SLACK})::integer
                             AND floor((qs.n - (1 + %(t)s) * qp.position) / %(t)s
                                       + {_SLACK})::integer
      AND entry.trigrams - (1 + %(t)s) * entry.position >= %(t)s * qs.n - {_SLACK}
)"""


def _btree_statement(t_min):
    return (_QUERY_RANKS + _btree_candidates(t_min)
            + _scored("candidate JOIN translation_units AS tu ON tu.id = candidate.id"))


def _pair_candidates(t_min):
    """The units that share two trigrams with the query within prefixes one longer: of any
    overlap of at least two, the second shared trigram lies in both (it has |C| - 2 shared ones
    after it). Each of the first two sits early enough for the overlap to be reached from it
    with one shared trigram before it, in both sets."""
    alpha = f"ceil(%(t)s / (1 + %(t)s) * (entry.trigrams + min(qs.n)) - {_SLACK})"
    return f""", query_prefix AS (
    SELECT rank, (row_number() OVER (ORDER BY rank) - 1)::integer AS position
    FROM ({_query_prefix(2)}) AS p
), candidate AS (
    SELECT entry.id
    FROM query_prefix AS qp, query_size AS qs, prefix_btree2_{_suffix(t_min)} AS entry
    WHERE entry.rank = qp.rank
      AND entry.trigrams BETWEEN ceil(%(t)s * qs.n - {_SLACK})::integer
                             AND least(floor(qs.n / %(t)s + {_SLACK}),
                                       floor((qs.n - (1 + %(t)s) * (qp.position - 1)) / %(t)s
                                             + {_SLACK}))::integer
      AND entry.trigrams - (1 + %(t)s) * (entry.position - 1) >= %(t)s * qs.n - {_SLACK}
    GROUP BY entry.id, entry.trigrams
    HAVING count(*) >= least(2, {alpha})
)"""


def _checked_statement(t_min, candidates=_btree_candidates):
    """A B-tree road with the overlap counted on the units' rank arrays first: ranks stand
    for trigrams one to one, so |R ∩ Q| / |R ∪ Q| there is pg_trgm's similarity, and only the
    units that reach the threshold are read from the store."""
    return (_QUERY_RANKS + candidates(t_min) + f""", query_ranks AS (
    SELECT array_agg(rank) AS ranks FROM query_rank
), reaching AS (
    SELECT unit.id
    FROM candidate JOIN prefix_unit AS unit ON unit.id = candidate.id, query_ranks, query_size
    WHERE icount(unit.ranks & query_ranks.ranks)
          >= (%(t)s - {_SLACK}) * (unit.trigrams + query_size.n
                                   - icount(unit.ranks & query_ranks.ranks))
)""" + _scored("reaching JOIN translation_units AS tu ON tu.id = reaching.id"))


def _candidate_count(candidates, t_min):
    return _QUERY_RANKS + candidates(t_min) + "\nSELECT count(*) FROM candidate"


_PLAIN = """
SELECT tu.id, similarity(tu.source_match_text, %(q)s) AS score
FROM translation_units AS tu
WHERE tu.source_match_text %% %(q)s
ORDER BY score DESC, tu.id
LIMIT 5"""


def _run(conn, script):
    for statement in script.split(";"):
        if statement.strip():
            conn.execute(statement)


def _timed_step(conn, label, script):
    started = time.perf_counter()
    _run(conn, script)
    elapsed = time.perf_counter() - started
    print(f"{label}: {elapsed:.1f}s", flush=True)
    return elapsed


def _non_ascii(index, text):
    return text.translate(_NON_ASCII) if index % 7 == 3 else text


def _mixed_document(count, seed):
    """bench_tm_match's document, one unit in seven written with non-ASCII letters (its first
    sentences too, which the queries are made from)."""
    document, sentences, _, vocabulary = tm._document(count, seed)
    units = ((key, Data(source=_non_ascii(index, data.source), target=data.target,
                        previous_context=data.previous_context))
             for index, (key, data) in enumerate(document.items))
    mixed = StreamingStructure(source_locale=document.source_locale,
                               target_locale=document.target_locale, items=units)
    return mixed, sentences, vocabulary


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, default=300_000)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()

    cluster = tm.Cluster.start()
    try:
        dsn, memory = tm._empty_store(cluster)
        try:
            _build_and_measure(dsn, memory, arguments)
        finally:
            memory.close_sync()
    finally:
        cluster.stop()


def _build_and_measure(dsn, memory, arguments):
    document, sentences, vocabulary = _mixed_document(arguments.units, 7)
    started = time.perf_counter()
    tm._copy_units(dsn, document)
    copy_seconds = time.perf_counter() - started
    print(f"filled {arguments.units} units by COPY in {copy_seconds:.1f}s", flush=True)
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("SET maintenance_work_mem = '512MB'")
        conn.execute("SET work_mem = '256MB'")
        conn.execute("ANALYZE translation_units")
        conn.execute("CREATE EXTENSION IF NOT EXISTS intarray")
        _timed_step(conn, "rarity order (document frequencies)", _RANKS)
        upkeep = _timed_step(conn, "unit trigram ranks (set-based fill)", _UNIT_RANKS)
        for t_min in _THRESHOLDS:
            for shared in (1, 2):
                seconds = _timed_step(conn, f"btree prefix index at t_min {t_min}, prefixes "
                                      f"for {shared} shared", _btree_table(t_min, shared))
                upkeep += seconds if shared == 2 else 0
        load = arguments.units / _LOAD_FLOOR
        print(f"pairs road upkeep (rank fill and its indexes, built in bulk): {upkeep:.1f}s, "
              f"{upkeep / load:.2f} of the {load:.1f}s a load at {_LOAD_FLOOR} units/s takes",
              flush=True)
        _timed_step(conn, "GIN prefix columns and indexes", _gin_fill(_THRESHOLDS))
    rng = random.Random(11)
    queries = [_non_ascii(index, tm._mutated(source, rng, vocabulary))
               for index, (source, _) in enumerate(sentences[:arguments.queries])]
    _measure(dsn, memory, queries, arguments.rounds)


def _measure(dsn, memory, queries, rounds):
    forms = [canonical_match_text(query).text for query in queries]
    with psycopg.connect(dsn, autocommit=True) as conn:
        for threshold in _THRESHOLDS:
            conn.execute(f"SET pg_trgm.similarity_threshold = {threshold}")
            roads = {"gin": _gin_statement(threshold), "btree": _btree_statement(threshold),
                     "checked": _checked_statement(threshold),
                     "pairs": _checked_statement(threshold, _pair_candidates)}
            counts = {"gin": _gin_count(threshold),
                      "btree": _candidate_count(_btree_candidates, threshold),
                      "pairs": _candidate_count(_pair_candidates, threshold)}
            _check_exact(conn, roads, forms, threshold)
            for name, statement in counts.items():
                read = [conn.execute(statement, {"q": f, "t": threshold}).fetchone()[0]
                        for f in forms]
                print(f"t={threshold} {name}: {statistics.mean(read):.0f} candidates read per "
                      f"query (mean)", flush=True)

            def statement_runner(statement):
                return lambda query, form: conn.execute(
                    statement, {"q": form, "t": threshold}, prepare=True).fetchall()

            runners = {"plain": statement_runner(_PLAIN)}
            runners.update((name, statement_runner(s)) for name, s in roads.items())
            runners["match"] = lambda query, form: memory.match_sync(
                source=query, source_locale="en", target_locale="de", threshold=threshold)
            times = {name: [] for name in runners}
            for _ in range(rounds):
                for name, runner in runners.items():
                    for query, form in zip(queries, forms):
                        started = time.perf_counter()
                        runner(query, form)
                        times[name].append(time.perf_counter() - started)
            target = 0.25 if threshold < 0.7 else 0.15
            for name in ("gin", "btree", "checked", "pairs", "match"):
                for label, fraction in (("p50", 0.5), ("p95", 0.95)):
                    tm._report(f"t={threshold} {name} {label}",
                               tm._percentile(times[name], fraction),
                               tm._percentile(times["plain"], fraction),
                               target=None if name == "match" else target)


def _check_exact(conn, roads, forms, threshold):
    """Every road returns the plain statement's ids and scores, in its order."""
    for form in forms:
        expected = conn.execute(_PLAIN, {"q": form}).fetchall()
        for name, statement in roads.items():
            got = conn.execute(statement, {"q": form, "t": threshold}).fetchall()
            if got != expected:
                raise SystemExit(f"{name} at {threshold} differs from the plain statement "
                                 f"for {form!r}: {got} vs {expected}")
    print(f"t={threshold}: every road returned the plain statement's rows for "
          f"{len(forms)} queries", flush=True)


if __name__ == "__main__":
    main()
