"""Reading the translation memory back: the locale-pair document against a bare SELECT of the
same rows, and the stream's peak memory over the whole store against a tenth of it.

A throwaway PostgreSQL cluster is started for the run and filled by the store's own load: one
pair (en -> de) with the store's size in units, and one (en -> fr) with a tenth of it. The store
size is the first argument, or VARNU_BENCH_TM_UNITS, 1,000,000 by default.

- `to_document` of en -> de in units per second, beside the same statement read as plain tuples
  through psycopg in the same run (the ratio is the figure).
- Each stream runs in a fresh interpreter that reports its own peak resident memory; the figure
  is the whole pair's peak over the tenth's, at most 1.2.
"""

import os
import resource
import subprocess
import sys
import time
from pathlib import Path

from common import report

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import psycopg  # noqa: E402
from pgcluster import Cluster  # noqa: E402

from varnu.data.structure import (  # noqa: E402
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    StreamingStructure,
    Tags,
    TextPart,
)
from varnu.data.tag_types import TieData, TieType  # noqa: E402
from varnu.db import queries  # noqa: E402
from varnu.db.connection import connect_sync  # noqa: E402

STREAM_MEMORY_TARGET = 1.2
_FILL_CHUNK = 50_000
_WORDS = ("open", "file", "save", "the", "document", "%s", "{name}", "now", "close", "all")


def _store_size():
    if len(sys.argv) > 1 and sys.argv[1] != "--stream":
        return int(sys.argv[1])
    return int(os.environ.get("VARNU_BENCH_TM_UNITS", "1000000"))


def _document(target_locale, start, stop):
    """Units with context; every tenth with inline codes and a comment."""
    tie = TieData("1", TieType("b.open"))

    def items():
        for index in range(start, stop):
            words = " ".join(_WORDS[(index >> shift) % len(_WORDS)] for shift in (0, 3, 6, 9))
            unit = Data(
                source=f"{words} {index}",
                target=f"{target_locale} {index} {words}",
                previous_context=AdjacentContext(source=f"before {index - 1}"),
            )
            if index % 10 == 0:
                unit.tags = Tags(source_tag_map={"1": tie},
                                 source_parts=[CodePart("1"), TextPart(words)])
                unit.comments = [Comment(f"note {index}")]
            yield f"unit-{index:07d}", unit

    return StreamingStructure("en", target_locale, items())


def _fill(memory, dsn, target_locale, size):
    """Load ``size`` units into the pair in loads of `_FILL_CHUNK`, the statistics refreshed
    between them (a load sees the ones it started with)."""
    for start in range(0, size, _FILL_CHUNK):
        memory.load_sync(_document(target_locale, start, min(start + _FILL_CHUNK, size)),
                         progress=False)
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute("VACUUM ANALYZE")


def _stream_peak(dsn, target_locale):
    """Units streamed and the peak resident memory (kB) of a fresh interpreter that streams
    the pair."""
    result = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), "--stream", dsn, target_locale],
        capture_output=True, text=True, check=True,
    )
    units, peak = result.stdout.splitlines()[-1].split()  # the log goes to stdout too
    return int(units), int(peak)


def _stream_child(dsn, target_locale):
    import asyncio

    from varnu.db.connection import connect

    async def run():
        memory = await connect(dsn, pipeline=False, pool_size=1, min_size=1)
        try:
            count = 0
            async with memory.stream(source_locale="en", target_locale=target_locale) as items:
                async for _ in items:
                    count += 1
            return count
        finally:
            await memory.close()

    count = asyncio.run(run())
    print(count, _peak_resident_kb())


def _peak_resident_kb():
    # The memory map's own high-water mark: getrusage's maximum carries the parent's peak
    # over exec on Linux.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _bare_select_seconds(dsn):
    with psycopg.connect(dsn) as conn:
        started = time.perf_counter()
        rows = conn.execute(queries.FETCH_UNITS_QUERY, ("en", "de")).fetchall()
        seconds = time.perf_counter() - started
    return len(rows), seconds


def main():
    count = _store_size()
    tenth = max(count // 10, 1)
    cluster = Cluster.start()
    try:
        with psycopg.connect(cluster.dsn, autocommit=True) as conn:
            conn.execute("CREATE DATABASE tm_retrieve")
        dsn = cluster.dsn.rsplit("dbname=", 1)[0] + "dbname=tm_retrieve"
        memory = connect_sync(dsn, pipeline=False, pool_size=1, min_size=1)
        try:
            memory.setup_sync()
            for target_locale, size in (("de", count), ("fr", tenth)):
                _fill(memory, dsn, target_locale, size)
            _bare_select_seconds(dsn)  # warm the server's cache for both readers
            started = time.perf_counter()
            document = memory.to_document_sync(source_locale="en", target_locale="de")
            document_seconds = time.perf_counter() - started
            documented = len(document.data)
            del document
        finally:
            memory.close_sync()
        selected, select_seconds = _bare_select_seconds(dsn)
        whole_units, whole_peak = _stream_peak(dsn, "de")
        tenth_units, tenth_peak = _stream_peak(dsn, "fr")
    finally:
        cluster.stop()
    assert documented == selected == whole_units == count, (documented, selected, whole_units)
    assert tenth_units == tenth, tenth_units
    print(f"store: {count} units en->de, {tenth} units en->fr", flush=True)
    report(f"to_document of {count} units vs a bare SELECT of the same rows",
           count / document_seconds, count / select_seconds, unit=" units/s",
           higher_is_better=True)
    report(f"stream peak memory over {count} units vs over {tenth}",
           whole_peak, tenth_peak, unit=" kB", target=STREAM_MEMORY_TARGET)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--stream":
        _stream_child(sys.argv[2], sys.argv[3])
        sys.exit(0)
    sys.exit(main())
