"""Writing JSON i18n files: the exporter and the regeneration against the host's json module.

- Nested export of 300,000 strings in a three-level tree against `json.dump(tree, f, indent=2,
  ensure_ascii=False)` of the same tree (target: ratio <= 2.0).
- Flat export against `json.dump` of the flat mapping {id: text} (target: ratio <= 1.0).
- Regeneration of the generated original (about 18 MB), every string translated, against
  `json.load` + replacing every string + `json.dump(indent=2, ensure_ascii=False)` (target <= 1.5).
- Peak resident memory of a nested export and of a regeneration with a streaming document, for
  1,000,000 strings against 100,000 (target: <= 1.25 each), each in a child process.
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from common import best_of, report

UNITS = 300_000
HERE = Path(__file__).resolve().parent


def keys(count):
    for i in range(count):
        yield f"section{i % 30}.group{(i // 30) % 100}.key{i}"


def tree_of(count, text):
    tree = {}
    for key in keys(count):
        a, b, c = key.split(".")
        tree.setdefault(a, {}).setdefault(b, {})[c] = text(key)
    return tree


def streaming(count, translated):
    from varnu.data.structure import Data, StreamingStructure

    def items():
        for key in keys(count):
            yield key, Data(source="Source text for " + key, target="Übersetzung für " + key if translated else None)

    return StreamingStructure(source_locale="en", target_locale="de", target_locales=(), items=items())


def whole(count):
    from varnu.data.structure import BaseStructure, Data

    data = {key: Data(source="Source text for " + key, target="Übersetzung für " + key) for key in keys(count)}
    return BaseStructure(source_locale="en", target_locale="de", target_locales=(), data=data)


def peak(mode, count, directory):
    code = (
        "import sys; sys.path.insert(0, %r); sys.path.insert(0, %r)\n"
        "import bench_json_i18n_write as b, json\n"
        "from varnu.exporters.json_i18n import export_json_i18n\n"
        "from varnu.exporters.json_i18n_regen import regenerate_json_i18n\n"
        "if %r == 'export':\n"
        "    export_json_i18n(b.streaming(%d, True), %r, resolve_placeholders=False)\n"
        "else:\n"
        "    with open(%r, 'w', encoding='utf-8') as f:\n"
        "        f.write('{')\n"
        "        for i, k in enumerate(b.keys(%d)):\n"
        "            f.write((',' if i else '') + json.dumps(k) + ': ' + json.dumps('Source text for ' + k))\n"
        "        f.write('}')\n"
        "    regenerate_json_i18n(b.streaming(%d, True), %r, %r)\n"
        "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0])\n"
    ) % (str(HERE), os.environ.get("VARNU_PYTHON", str(HERE.parent / "python")), mode, count,
         os.path.join(directory, "e.json"), os.path.join(directory, "o.json"), count, count,
         os.path.join(directory, "o.json"), os.path.join(directory, "r.json"))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(done.stdout.split()[-1])


def main():
    from varnu.exporters.json_i18n import export_json_i18n
    from varnu.exporters.json_i18n_regen import regenerate_json_i18n

    document = whole(UNITS)
    tree = tree_of(UNITS, lambda k: "Übersetzung für " + k)
    flat = {key: "Übersetzung für " + key for key in keys(UNITS)}
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "out.json")

        def dump(value, **options):
            with open(out, "w", encoding="utf-8") as f:
                json.dump(value, f, **options)

        baseline = best_of(lambda: dump(tree, indent=2, ensure_ascii=False), 3)
        measured = best_of(lambda: export_json_i18n(document, out, resolve_placeholders=False), 3)
        report("nested export, 300,000 strings", measured, baseline, target=2.0)
        baseline = best_of(lambda: dump(flat), 3)
        measured = best_of(lambda: export_json_i18n(document, out, False, resolve_placeholders=False), 3)
        report("flat export, 300,000 strings", measured, baseline, target=1.0)

        original = os.path.join(directory, "original.json")
        with open(original, "w", encoding="utf-8") as f:
            json.dump(tree_of(UNITS, lambda k: "Source text for " + k), f, indent=2, ensure_ascii=False)

        def replace_all():
            with open(original, encoding="utf-8") as f:
                loaded = json.load(f)
            for a in loaded.values():
                for b in a.values():
                    for c in b:
                        b[c] = "Übersetzung"
            dump(loaded, indent=2, ensure_ascii=False)

        baseline = best_of(replace_all, 3)
        measured = best_of(lambda: regenerate_json_i18n(document, original, out), 3)
        report(f"regeneration, {os.path.getsize(original) / 1e6:.0f} MB", measured, baseline, target=1.5)

        for mode in ("export", "regen"):
            small = peak(mode, 100_000, directory)
            large = peak(mode, 1_000_000, directory)
            report(f"peak memory of {mode}, 1,000,000 vs 100,000 strings", large, small, unit="KiB",
                   target=1.25)


if __name__ == "__main__":
    main()
