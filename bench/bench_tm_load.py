"""Translation-memory load throughput against a bare COPY of the same unit rows.

A throwaway PostgreSQL cluster is started for the run. The load goes into a set-up store (every
index in place) in one transaction; the baseline COPYs the very unit rows the load stages into
an unindexed table with the same columns. Throughputs are units per second; the figure is the
load's share of the bare COPY's throughput, and the load must reach 20,000 units per second.

A second figure loads untranslated units that all share one source text, each under its own
key, at two sizes into a store that already holds them once: the time per unit of the larger
load against the smaller one's (about 1 when the merge's lookups stay linear).

A third figure loads units that carry inline codes and a comment into the partition that an
earlier small load created, against the same load into a partition it creates itself (about 1
when the children's key checks stay planned once).
"""

import os
import sys
import tempfile
import time
from pathlib import Path

from common import report

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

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
from varnu.db.connection import connect_sync  # noqa: E402
from varnu.db.operations import _COPY_UNITS, _unit_copy_rows  # noqa: E402
from varnu.db.schema import CREATE_TEMP_UNITS  # noqa: E402
from varnu.db.serialization import iter_serialized_units  # noqa: E402

COUNT = int(os.environ.get("VARNU_BENCH_TM_UNITS", "1000000"))
TARGET_UNITS_PER_SECOND = 20_000
_WORDS = ("open", "file", "save", "the", "document", "%s", "{name}", "now", "close", "all")


def _document():
    def items():
        for index in range(COUNT):
            words = " ".join(_WORDS[(index >> shift) % len(_WORDS)] for shift in (0, 3, 6, 9))
            source = f"{words} {index}"
            yield f"unit-{index}", Data(
                source=source,
                target=f"Ziel {index} {words}",
                previous_context=AdjacentContext(source=f"before {index - 1}"),
            )

    return StreamingStructure("en", "de", items())


SHARED_COUNT = int(os.environ.get("VARNU_BENCH_TM_SHARED_UNITS", "20000"))


def _shared_source_document(count):
    items = ((f"key-{index}", Data(source="Shared source text")) for index in range(count))
    return StreamingStructure("en", "de", items)


def _shared_source_seconds_per_unit(dsn, count):
    """Seconds per unit of loading ``count`` untranslated units of one source a second time
    (each then meets its stored twin)."""
    memory = connect_sync(dsn, pipeline=False, pool_size=1, min_size=1)
    try:
        memory.setup_sync()
        memory.load_sync(_shared_source_document(count), progress=False)
        stats = memory.load_sync(_shared_source_document(count), progress=False)
    finally:
        memory.close_sync()
    return stats.seconds / count


TAGGED_COUNT = int(os.environ.get("VARNU_BENCH_TM_TAGGED_UNITS", "30000"))


def _tagged_document(prefix, count):
    def items():
        for index in range(count):
            label = f"{prefix}{index}"
            tags = Tags(
                source_tag_map={"1": TieData("1", TieType("b.open"), original_text=label)},
                target_tag_map={"1": TieData("1", TieType("b.open"), original_text=label)},
                source_parts=[TextPart(label), CodePart("1")],
                target_parts=[CodePart("1"), TextPart(label)],
            )
            yield label, Data(source=f"{label} source", target=f"{label} Ziel", tags=tags,
                              comments=[Comment(f"note {label}")])

    return StreamingStructure("en", "de", items())


def _tagged_load_seconds(dsn, existing):
    """Seconds to load the tagged document, into an existing partition or a new one."""
    memory = connect_sync(dsn, pipeline=False, pool_size=1, min_size=1)
    try:
        memory.setup_sync()
        if existing:
            memory.load_sync(_tagged_document("first", 10), progress=False)
        return memory.load_sync(_tagged_document("unit", TAGGED_COUNT), progress=False).seconds
    finally:
        memory.close_sync()


def _bare_copy(dsn):
    """Seconds to COPY the load's own unit rows into a table without keys or indexes."""
    with tempfile.TemporaryFile("w+", encoding="utf-8") as rows:
        for line in _unit_copy_rows(iter_serialized_units(_document())):
            rows.write(line)
        rows.seek(0)
        with psycopg.connect(dsn) as conn:
            conn.execute(CREATE_TEMP_UNITS.replace("TEMP ", "").replace(" PRIMARY KEY", "")
                         .replace(" ON COMMIT DROP", ""))
            started = time.perf_counter()
            with conn.cursor().copy(_COPY_UNITS) as copy:
                while True:
                    chunk = rows.read(1 << 20)
                    if not chunk:
                        break
                    copy.write(chunk)
            conn.commit()
            return time.perf_counter() - started


def main():
    cluster = Cluster.start()
    try:
        with psycopg.connect(cluster.dsn, autocommit=True) as conn:
            conn.execute("CREATE DATABASE tm_load")
            conn.execute("CREATE DATABASE tm_copy")
            conn.execute("CREATE DATABASE tm_shared_small")
            conn.execute("CREATE DATABASE tm_shared_large")
            conn.execute("CREATE DATABASE tm_tagged_new")
            conn.execute("CREATE DATABASE tm_tagged_existing")
        base = cluster.dsn.rsplit("dbname=", 1)[0]
        memory = connect_sync(base + "dbname=tm_load", pipeline=False, pool_size=1,
                              min_size=1)
        try:
            memory.setup_sync()
            stats = memory.load_sync(_document(), progress=False)
        finally:
            memory.close_sync()
        assert stats.units_written == COUNT, stats
        copy_seconds = _bare_copy(base + "dbname=tm_copy")
        shared_small = _shared_source_seconds_per_unit(base + "dbname=tm_shared_small",
                                                       SHARED_COUNT)
        shared_large = _shared_source_seconds_per_unit(base + "dbname=tm_shared_large",
                                                       2 * SHARED_COUNT)
        tagged_new = _tagged_load_seconds(base + "dbname=tm_tagged_new", existing=False)
        tagged_existing = _tagged_load_seconds(base + "dbname=tm_tagged_existing",
                                               existing=True)
    finally:
        cluster.stop()
    load_rate = COUNT / stats.seconds
    copy_rate = COUNT / copy_seconds
    print(f"load of {COUNT} units: {load_rate:,.0f} units/s "
          f"(target >= {TARGET_UNITS_PER_SECOND:,}: "
          f"{'met' if load_rate >= TARGET_UNITS_PER_SECOND else 'MISSED'})", flush=True)
    report(f"load throughput of {COUNT} units vs a bare COPY of the same unit rows",
           load_rate, copy_rate, unit=" units/s", higher_is_better=True)
    report(f"untranslated units of one source, seconds per unit: {2 * SHARED_COUNT} units vs "
           f"{SHARED_COUNT}", shared_large, shared_small, unit=" s")
    report(f"{TAGGED_COUNT} units with inline codes and a comment, seconds: into an existing "
           f"partition vs into a new one", tagged_existing, tagged_new, unit=" s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
