"""Writing and reading 1,000,000 units in the native line format against JSON lines.

The baseline writes each unit as `json.dumps` of `dataclasses.asdict` and reads every line back
with `json.loads` (without even rebuilding records, which the native reader does). A second
figure checks that streaming memory stays flat as the file grows.
"""

import dataclasses
import json
import os
import sys
import tempfile
import tracemalloc

from common import best_of, report

from varnu._interchange_native import VarnuReader
from varnu._native import VarnuWriter
from varnu.data.structure import Comment, Data, Meta, TargetData, TranslationStatus

UNITS = 1_000_000
POOL = 10_000
HEADER = ("en", None, ("de", "fr"), "0.1", "bench", "", "en", None, (), {"input_format": "po"})


def _pool():
    units = []
    for i in range(POOL):
        unit = Data(
            f"Source text number {i}: save the file before closing",
            f"Quelltext Nummer {i}: Datei vor dem Schließen speichern",
            status=TranslationStatus.TRANSLATED,
            meta=Meta(usage_count=i % 7, created="2024-01-02T03:04:05Z"),
            extensions={"line": i, "context": "menu.file"},
        )
        if i % 4 == 0:
            unit.targets = {"fr": TargetData(f"Texte source {i}", TranslationStatus.DRAFT)}
        if i % 10 == 0:
            unit.comments = [Comment("Keep it short")]
        units.append(unit)
    return units


def _items(pool, count):
    for i in range(count):
        yield f"unit-{i}", pool[i % POOL]


def write_native(path, pool, count):
    writer = VarnuWriter(path, *HEADER)
    for unit_id, unit in _items(pool, count):
        writer.write(unit_id, unit)
    writer.close()


def read_native(path):
    reader = VarnuReader(path)
    n = 0
    while True:
        batch = reader.read_batch(256)
        if not batch:
            break
        n += len(batch)
    reader.close()
    return n


def write_json(path, pool, count):
    with open(path, "w", encoding="utf-8") as f:
        for unit_id, unit in _items(pool, count):
            record = dataclasses.asdict(unit)
            record["id"] = unit_id
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


def read_json(path):
    n = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            json.loads(line)
            n += 1
    return n


def _peak_streaming_bytes(directory, pool, count):
    path = os.path.join(directory, f"mem-{count}.varnu")
    tracemalloc.start()
    write_native(path, pool, count)
    assert read_native(path) == count
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    os.unlink(path)
    return peak


def main():
    pool = _pool()
    with tempfile.TemporaryDirectory(prefix="varnu-bench-") as directory:
        native = os.path.join(directory, "units.varnu")
        lines = os.path.join(directory, "units.jsonl")

        def native_round():
            write_native(native, pool, UNITS)
            assert read_native(native) == UNITS

        def json_round():
            write_json(lines, pool, UNITS)
            assert read_json(lines) == UNITS

        baseline = best_of(json_round, repeat=2)
        measured = best_of(native_round, repeat=2)
        print(
            f"file sizes: native {os.path.getsize(native) / 1e6:.1f} MB, "
            f"JSON lines {os.path.getsize(lines) / 1e6:.1f} MB"
        )
        ratio = report(
            f"write+read {UNITS:,} units, VarnuWriter/VarnuReader vs json lines",
            measured,
            baseline,
            target=1 / 3,
        )
        print(f"speed-up: {1 / ratio:.2f}x (target >= 3x)")

        small = _peak_streaming_bytes(directory, pool, 50_000)
        large = _peak_streaming_bytes(directory, pool, 400_000)
        report(
            "peak traced memory streaming 400,000 vs 50,000 units",
            large,
            small,
            unit="B",
            target=1.5,
        )
    return 0 if ratio <= 1 / 3 else 1


if __name__ == "__main__":
    sys.exit(main())
