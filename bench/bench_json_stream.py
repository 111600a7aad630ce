"""Streaming a large native JSON document against `json.load` of the same file.

The document (at least 200 MB) is generated here in a temporary directory and removed
afterwards. Each side runs in a child process of its own so that its peak memory (maximum
resident set) is its own: streaming must stay under 100 MB while reading every unit, and its
throughput is reported as a ratio against the whole-file load.
"""

import json
import os
import subprocess
import sys
import tempfile

from common import report

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET_BYTES = 200 * 1024 * 1024
PEAK_LIMIT_MB = 100

_CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[3])
mode, path = sys.argv[1], sys.argv[2]
start = time.perf_counter()
if mode == "stream":
    from varnu.io.legacy_json_stream import stream_varnu_json
    doc = stream_varnu_json(path)
    units = 0
    for _unit_id, _data in doc.items:
        units += 1
else:
    with open(path, encoding="utf-8") as handle:
        units = len(json.load(handle)["data"])
elapsed = time.perf_counter() - start
peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "units": units, "peak_mb": peak_kb / 1024}))
"""


def _unit(i):
    return {
        "source": f"Save the changes to document number {i} before closing the window?",
        "target": f"Änderungen an Dokument Nummer {i} vor dem Schließen des Fensters speichern?",
        "targets": {},
        "plural": None,
        "tags": None,
        "meta": {
            "usage_count": i % 7,
            "last_used": None,
            "first_used": None,
            "created": "2026-01-01T00:00:00Z",
            "updated": None,
            "max_length": 120,
            "min_length": None,
            "extensions": {},
        },
        "status": "translated",
        "comments": [
            {"context": "Shown in the close dialog", "timestamp": None, "origin": None,
             "context_key": None, "extensions": {}}
        ],
        "previous_context": None,
        "next_context": None,
        "extensions": {"screen": "close-dialog"},
    }


def _write_document(path):
    header = {
        "source_locale": "en",
        "target_locale": "de",
        "target_locales": [],
        "format_version": "0.1",
        "export_origin": "bench",
        "export_timestamp": "2026-01-01T00:00:00Z",
        "source_language": "en",
        "target_language": "de",
        "target_languages": [],
        "extensions": {},
    }
    with open(path, "w", encoding="utf-8") as out:
        head = json.dumps(header, ensure_ascii=False, indent=2)
        out.write(head[:-2] + ',\n  "data": {\n')
        size = 0
        i = 0
        while size < TARGET_BYTES:
            text = json.dumps(_unit(i), ensure_ascii=False, indent=2).replace("\n", "\n    ")
            piece = (",\n" if i else "") + f'    "unit-{i}": ' + text
            out.write(piece)
            size += len(piece.encode("utf-8"))
            i += 1
        out.write("\n  }\n}\n")
    return i


def _run(mode, path):
    out = subprocess.run(
        [sys.executable, "-c", _CHILD, mode, path, os.path.join(ROOT, "python")],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout)


def main():
    with tempfile.TemporaryDirectory(prefix="varnu-bench-") as tmp:
        path = os.path.join(tmp, "large.json")
        units = _write_document(path)
        size_mb = os.path.getsize(path) / (1024 * 1024)
        print(f"document: {size_mb:.0f} MB, {units} units", flush=True)
        # Best of two runs each, alternating, so a noisy neighbour hits both sides alike.
        stream_runs, load_runs = [], []
        for _ in range(2):
            load_runs.append(_run("load", path))
            stream_runs.append(_run("stream", path))
        stream = min(stream_runs, key=lambda r: r["seconds"])
        load = min(load_runs, key=lambda r: r["seconds"])
        assert stream["units"] == load["units"] == units
        report("stream_varnu_json throughput vs json.load (MB/s)",
               size_mb / stream["seconds"], size_mb / load["seconds"], unit="MB/s",
               target=0.5, higher_is_better=True)
        peak = max(r["peak_mb"] for r in stream_runs)
        print(f"stream_varnu_json peak memory: {peak:.1f} MB (limit {PEAK_LIMIT_MB} MB: "
              f"{'met' if peak < PEAK_LIMIT_MB else 'MISSED'}); "
              f"json.load peak memory: {max(r['peak_mb'] for r in load_runs):.1f} MB", flush=True)


if __name__ == "__main__":
    main()
