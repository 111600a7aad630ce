"""Translation memory matching on a generated store, against plain queries in the same run.

Figures (each printed as a ratio against a baseline measured in the same run):
- fuzzy `match` p50/p95 over 200 queries vs the plain trigram query
  (``source_text % q ORDER BY similarity DESC LIMIT 5``, GIN index, same threshold);
- exact and in-context `match` p50 beside an indexed equality lookup;
- batch matching of 10,000 inputs vs the single-match loop.

The store size is a parameter (``--units``, default 1,000,000): generating and loading a
million units takes minutes.
"""

import argparse
import itertools
import random
import re
import statistics
import sys
import time
from pathlib import Path

import common  # noqa: F401  (puts the package on sys.path)
import psycopg

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from pgcluster import Cluster  # noqa: E402

from varnu.data.structure import AdjacentContext, Data, StreamingStructure  # noqa: E402
from varnu.db.connection import connect_sync  # noqa: E402
from varnu.db.matching import canonical_match_text  # noqa: E402
from varnu.db.serialization import iter_serialized_units  # noqa: E402

_THRESHOLD = 0.5
_TEXT_SOURCES = ("/usr/share/common-licenses", "/usr/share/doc")


def _word_frequencies():
    """Words and their counts from the English text that Debian installs (licences and
    copyright files), so the store's trigrams are spread as in real text."""
    counts = {}
    for root in _TEXT_SOURCES:
        for path in sorted(Path(root).rglob("*")):
            if not path.is_file() or path.suffix in (".gz", ".html") or \
                    (root.endswith("doc") and path.name != "copyright"):
                continue
            try:
                text = path.read_text(encoding="utf-8")
            except (UnicodeDecodeError, OSError):
                continue
            for word in re.findall(r"[A-Za-z][a-z]{1,14}", text):
                counts[word] = counts.get(word, 0) + 1
    words = sorted(counts, key=lambda w: (-counts[w], w))[:20000]
    return words, [counts[w] for w in words]


def _sentence(rng, vocabulary, cumulative):
    # Cumulative weights, summed once: given plain weights, every draw sums them all again.
    words = rng.choices(vocabulary, cum_weights=cumulative, k=rng.randint(4, 14))
    return " ".join(words).capitalize() + rng.choice((".", "", "?", " %s.", " {name}"))


def _document(count, seed):
    rng = random.Random(seed)
    vocabulary, weights = _word_frequencies()
    cumulative = list(itertools.accumulate(weights))
    sentences = []

    def items():
        previous = ""
        for index in range(count):
            source = _sentence(rng, vocabulary, cumulative)
            if len(sentences) < 2000:
                sentences.append((source, previous))
            yield f"u{index}", Data(
                source=source, target="Ziel " + source[::-1],
                previous_context=AdjacentContext(source=previous) if previous else None)
            previous = source

    return StreamingStructure(source_locale="en", target_locale="de", items=items()), \
        sentences, rng, vocabulary


def _percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def _timed(fn, items):
    times = []
    for item in items:
        start = time.perf_counter()
        fn(item)
        times.append(time.perf_counter() - start)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--fill", choices=("load", "copy"), default="load",
                        help="fill the store by load, or by COPY of the rows load would store")
    arguments = parser.parse_args()

    cluster = Cluster.start()
    try:
        dsn, memory = _empty_store(cluster)
        document, sentences, rng, vocabulary = _document(arguments.units, 7)
        started = time.perf_counter()
        if arguments.fill == "load":
            memory.load_sync(document, progress=False)
        else:
            _copy_units(dsn, document)
        print(f"filled {arguments.units} units by {arguments.fill} in "
              f"{time.perf_counter() - started:.1f}s", flush=True)
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute("ANALYZE translation_units")
        _fuzzy(memory, dsn, sentences, rng, vocabulary, arguments.queries)
        _exact(memory, dsn, sentences, arguments.queries)
        _batch(memory, sentences, rng, arguments.batch)
        memory.close_sync()
    finally:
        cluster.stop()


def _empty_store(cluster):
    """A fresh database on ``cluster`` with the memory's schema: its DSN and a memory on it."""
    with psycopg.connect(cluster.dsn.replace("dbname=varnu_test", "dbname=postgres"),
                         autocommit=True) as conn:
        conn.execute("CREATE DATABASE bench_tm")
    dsn = cluster.dsn.replace("dbname=varnu_test", "dbname=bench_tm")
    memory = connect_sync(dsn, pipeline=True, pool_size=2, min_size=1)
    memory.setup_sync()
    return dsn, memory


_UNIT_COLUMNS = ("id", "unit_key", "source_text", "source_match_text", "placeholder_signature",
                 "placeholder_index_version", "target_text", "source_locale", "target_locale",
                 "previous_source", "next_source", "status")


def _copy_units(dsn, document):
    """The unit rows that a load stores for ``document`` (no codes, parts or comments here),
    written by one COPY."""
    with psycopg.connect(dsn) as conn:
        statement = f"COPY translation_units ({', '.join(_UNIT_COLUMNS)}) FROM STDIN"
        with conn.cursor().copy(statement) as copy:
            for serialized in iter_serialized_units(document):
                unit = serialized.unit
                copy.write_row([getattr(unit, name) for name in _UNIT_COLUMNS])


def _mutated(source, rng, vocabulary):
    words = source.split()
    words[rng.randrange(len(words))] = rng.choice(vocabulary)
    return " ".join(words)


_PLAIN_FUZZY = """
SELECT id, unit_key, target_text, similarity(source_text, %s) AS score
FROM translation_units
WHERE source_text %% %s
ORDER BY similarity(source_text, %s) DESC
LIMIT 5
"""


def _fuzzy(memory, dsn, sentences, rng, vocabulary, count):
    queries = [_mutated(source, rng, vocabulary) for source, _ in sentences[:count]]
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute(f"SET pg_trgm.similarity_threshold = {_THRESHOLD}")
        plain = _timed(lambda q: conn.execute(_PLAIN_FUZZY, (q, q, q)).fetchall(), queries)
    ours = _timed(lambda q: memory.match_sync(source=q, source_locale="en", target_locale="de",
                                              threshold=_THRESHOLD), queries)
    for name, fraction in (("p50", 0.5), ("p95", 0.95)):
        _report(f"fuzzy match {name}", _percentile(ours, fraction),
                _percentile(plain, fraction), target=0.5 if name == "p95" else None)


_PLAIN_EXACT = """
SELECT id, unit_key, target_text FROM translation_units
WHERE md5(source_match_text) = md5(%s) AND source_match_text = %s
  AND placeholder_signature = %s AND source_locale = 'en' AND target_locale = 'de'
LIMIT 5
"""


def _exact(memory, dsn, sentences, count):
    chosen = sentences[1:count + 1]
    forms = [canonical_match_text(source) for source, _ in chosen]
    with psycopg.connect(dsn, autocommit=True) as conn:
        plain = _timed(lambda f: conn.execute(_PLAIN_EXACT, (f.text, f.text, f.signature))
                       .fetchall(), forms)
    baseline = statistics.median(plain)
    for name, context in (("exact", False), ("in-context", True)):
        ours = _timed(lambda item: memory.match_sync(
            source=item[0], source_locale="en", target_locale="de",
            previous_source=item[1] if context else "", limit=1), chosen)
        p50 = statistics.median(ours)
        print(f"{name} match p50 (limit 1): {p50 * 1000:.2f} ms (target < 5 ms: "
              f"{'met' if p50 < 0.005 else 'MISSED'}); indexed equality lookup p50 "
              f"{baseline * 1000:.2f} ms, ratio {p50 / baseline:.2f}", flush=True)


def _batch(memory, sentences, rng, count):
    inputs = [{"source": sentences[i % len(sentences)][0], "source_locale": "en",
               "target_locale": "de"} for i in range(count)]
    started = time.perf_counter()
    memory.match_batch_sync(inputs, limit=1, progress=False)
    batch = time.perf_counter() - started
    sample = inputs[:max(1, count // 10)]
    started = time.perf_counter()
    for item in sample:
        memory.match_sync(**item, limit=1)
    loop = (time.perf_counter() - started) * count / len(sample)
    _report(f"batch of {count} vs single-match loop (speed-up)", loop, batch, target=5.0,
            higher_is_better=True)


def _report(figure, measured, baseline, **options):
    from common import report
    report(figure, measured, baseline, **options)


if __name__ == "__main__":
    main()
