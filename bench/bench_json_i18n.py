"""Reading a large nested JSON i18n file against `json.load` and a Python walk of the same file.

The file (about 100 MB, 1,000,000 string leaves under sections and groups) is generated here in a
temporary directory and removed afterwards. Each side runs in a child process of its own, so
that its peak memory (maximum resident set) is its own. The reader builds checked units and
projects them (default options); the baseline yields (dotted key, text) pairs.
"""

import json
import os
import subprocess
import sys
import tempfile

from common import report

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYS = 1_000_000
TIME_TARGET = 2.0
MEMORY_TARGET = 0.2

_CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[3])
mode, path = sys.argv[1], sys.argv[2]

def walk(node, prefix):
    for key, value in node.items():
        dotted = prefix + "." + key if prefix else key
        if isinstance(value, dict):
            yield from walk(value, dotted)
        elif isinstance(value, str):
            yield dotted, value

start = time.perf_counter()
units = 0
if mode == "varnu":
    from varnu.parsers.json_i18n import JsonI18nExtractor
    for _unit_id, _data in JsonI18nExtractor(path).extract():
        units += 1
else:
    with open(path, encoding="utf-8") as handle:
        document = json.load(handle)
    for _key, _text in walk(document, ""):
        units += 1
elapsed = time.perf_counter() - start
peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "units": units, "peak_mb": peak_kb / 1024}))
"""


def _write_file(path):
    texts = [
        "Please save the changes to document {} before you close the window.",
        "Die Änderungen am Dokument {} vor dem Schließen speichern?",
        "Sections, groups and messages: entry {} of the generated catalogue.",
    ]
    written = 0
    with open(path, "w", encoding="utf-8") as out:
        out.write("{")
        section = 0
        while written < KEYS:
            out.write(("," if section else "") + f'\n "section_{section}": {{')
            for group in range(10):
                if written >= KEYS:
                    break
                out.write(("," if group else "") + f'\n  "group_{group}": {{')
                for message in range(100):
                    if written >= KEYS:
                        break
                    text = json.dumps(texts[written % 3].format(written), ensure_ascii=False)
                    out.write(("," if message else "") + f'\n   "message_{message}": {text}')
                    written += 1
                out.write("}")
            out.write("}")
            section += 1
        out.write("\n}\n")


def _run(mode, path):
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, mode, path, os.path.join(ROOT, "python")],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


def main():
    with tempfile.TemporaryDirectory(prefix="varnu-bench-json-i18n-") as directory:
        path = os.path.join(directory, "catalogue.json")
        _write_file(path)
        size_mb = os.path.getsize(path) / 1e6
        print(f"nested file: {size_mb:.0f} MB, {KEYS} string leaves", flush=True)
        baseline = min((_run("json", path) for _ in range(3)), key=lambda r: r["seconds"])
        ours = min((_run("varnu", path) for _ in range(3)), key=lambda r: r["seconds"])
        assert ours["units"] == baseline["units"] == KEYS, (ours, baseline)
        report("extract, every unit (time)", ours["seconds"], baseline["seconds"], target=TIME_TARGET)
        report(
            "extract, every unit (peak memory)",
            ours["peak_mb"],
            baseline["peak_mb"],
            unit="MB",
            target=MEMORY_TARGET,
        )


if __name__ == "__main__":
    main()
