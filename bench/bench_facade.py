"""The document facade's search: fuzzy search and per-unit matching over a large document.

Fuzzy search of 100 queries over a 100,000-unit document is measured against the plain way of
finding the same suggestions: a loop of `difflib.SequenceMatcher(None, q, source).ratio()` over
every unit with the same cut-off. That loop costs seconds per query, so it runs for a few of the
queries and its time per query is the baseline (target: at least 20 times slower than ours). The
suggestions must agree: same scores, same units.

`match` is reported per query for its exact and in-context verdicts.
"""

import difflib
import random
import time

from common import report

from varnu.data.structure import AdjacentContext, BaseStructure, Data
from varnu.logic import Varnu

UNITS = 100_000
QUERIES = 100
BASELINE_QUERIES = 3
LIMIT = 10
THRESHOLD = 0.6


def _document(rnd):
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(3000)]
    data = {}
    previous = None
    for i in range(UNITS):
        source = " ".join(rnd.choice(words) for _ in range(rnd.randint(5, 12)))
        data[f"u{i}"] = Data(
            source=source,
            target=source.upper(),
            previous_context=AdjacentContext(source=previous) if previous else None,
        )
        previous = source
    return BaseStructure(source_locale="en", target_locale="de", data=data), words


def _queries(rnd, document, words):
    sources = [unit.source for unit in document.data.values()]
    queries = []
    for _ in range(QUERIES):
        tokens = rnd.choice(sources).split()
        tokens[rnd.randrange(len(tokens))] = rnd.choice(words)
        queries.append(" ".join(tokens))
    return queries


def _baseline(document, query):
    scored = []
    for unit_id, unit in document.data.items():
        ratio = difflib.SequenceMatcher(None, query, unit.source).ratio()
        if ratio >= THRESHOLD:
            scored.append((ratio, unit_id))
    scored.sort(key=lambda pair: pair[0], reverse=True)
    return scored[:LIMIT]


def main():
    rnd = random.Random(7)
    document, words = _document(rnd)
    queries = _queries(rnd, document, words)
    facade = Varnu(document)

    start = time.perf_counter()
    facade._match_indexes()
    print(f"index build: {time.perf_counter() - start:.3f}s for {UNITS} units", flush=True)

    start = time.perf_counter()
    found = [facade.fuzzy_find(query, LIMIT, THRESHOLD) for query in queries]
    ours = (time.perf_counter() - start) / QUERIES

    start = time.perf_counter()
    expected = [_baseline(document, query) for query in queries[:BASELINE_QUERIES]]
    baseline = (time.perf_counter() - start) / BASELINE_QUERIES

    same_scores = all([r.score for r in got] == [s for s, _ in want] for got, want in zip(found, expected))
    same_units = all({r.unit_id for r in got} == {u for _, u in want} for got, want in zip(found, expected))
    print(f"results identical to the loop: scores {same_scores}, units {same_units}", flush=True)
    print(f"fuzzy search per query: ours {ours * 1e3:.1f}ms, the loop {baseline * 1e3:.0f}ms", flush=True)
    report("speed-up over the loop (loop time as measured, ours as baseline)", baseline, ours, target=20, higher_is_better=True)

    ids = list(document.data)
    picks = [rnd.choice(ids) for _ in range(QUERIES)]
    start = time.perf_counter()
    for unit_id in picks:
        unit = document.data[unit_id]
        facade.match(unit.source, unit_id)
    exact = (time.perf_counter() - start) / QUERIES
    start = time.perf_counter()
    for unit_id in picks:
        unit = document.data[unit_id]
        previous = unit.previous_context.source if unit.previous_context else ""
        facade.match(unit.source, unit_id, previous_source=previous, next_source="", require_context=True)
    in_context = (time.perf_counter() - start) / QUERIES
    print(f"match per query: exact {exact * 1e6:.1f}us, in context {in_context * 1e6:.1f}us", flush=True)


if __name__ == "__main__":
    main()
