"""Reading content shaped like real translation memories: a generated TMX file of 200,000 units
in which about one unit in seven carries a placeholder (`%s`, `{0}`, `%d`, `{name}`, `%1$d`), some
carry inline codes, notes, properties and usage data, and about half have a third language (the
generator in common.py, which bench_tmx measures on too).

Each section below measures one thing on that file and is listed in SECTIONS; a section takes the
file's path and prints its figures with `report`.

- cycle collector: what a whole document costs the cycle collector. Objects the collector
  tracks per unit after `varnu.parse.tmx`, with and without the progress bar, counted against one
  object per unit: over this file, and over a file of plain units alone (source and one or two
  targets, nothing else; target <= 3 per unit); one full `gc.collect()` with this file's
  document loaded, against the read itself and against its budget of 0.25 s; a whole process
  (start, `import varnu.parse`, read, exit) against the read alone (target <= 1.2), and the two
  parts of its exit that the document costs: the interpreter's collection at exit, made while
  the document is still loaded, and freeing the document, each against the read.
- placeholders: units whose texts carry placeholders, read with their projection. A TMX file
  of 200,000 units with one `%s` in every segment, read by `varnu.parse.tmx(progress=False)`
  against the minimal lxml loop (target <= 0.45), with the default progress bar (target <=
  0.55), and this file, one placeholder in one unit of seven (target <= 0.35); a JSON i18n file
  of 300,000 strings, a placeholder in every one, through the extractor against `json.load`
  and a walk (target <= 2.0); `import_file` on a 200,000-entry PO of real catalogue entries
  against `polib.pofile` (target: 5x faster).
"""

import os
import re
import subprocess
import sys
import tempfile
import time

from common import PACKAGE_DIR, PLAIN_TEXTS, THIRD_TEXT, best_of, best_of_each, report, write_tmx

UNITS = 200_000
ROUNDS = 3
# The children run as a program using an installed package does: with the package's compiled
# modules cached (the first child writes them), so a process's time is not that of compiling it.
CHILD_ENV = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}


def plain_unit_xml(n):
    """A unit with a source and one or two targets and nothing else."""
    source, target = (text.format(n=n) for text in PLAIN_TEXTS)
    third = f'  <tuv xml:lang="fr-FR"><seg>{THIRD_TEXT.format(n=n)}</seg></tuv>\n' if n % 2 else ""
    return (
        f'<tu tuid="u{n}">\n  <tuv xml:lang="en-US"><seg>{source}</seg></tuv>\n'
        f'  <tuv xml:lang="de-DE"><seg>{target}</seg></tuv>\n{third}</tu>\n'
    )


def run_child(code, with_stderr=False):
    """Runs ``code`` in a fresh interpreter with the package on its path; its last output line
    (parsed as a Python literal) and the process's wall time from start to exit, and with
    ``with_stderr`` what it wrote to its error stream."""
    script = "import sys; sys.path.insert(0, %r)\n%s" % (PACKAGE_DIR, code)
    start = time.perf_counter()
    result = subprocess.run(
        [sys.executable, "-c", script], check=True, capture_output=True, text=True, env=CHILD_ENV
    )
    wall = time.perf_counter() - start
    value = eval(result.stdout.strip().splitlines()[-1])
    if with_stderr:
        return value, wall, result.stderr
    return value, wall


# --- the cycle collector -----------------------------------------------------------------------

# Tracked objects a whole read leaves, one full collection with the document loaded, and freeing
# the document. The progress bar is drawn to a sink, as bench_read_api draws it.
_TRACKED = """
import contextlib, gc, os, time
import varnu.parse
gc.collect()
before = len(gc.get_objects())
with open(os.devnull, "w") as sink, contextlib.redirect_stderr(sink):
    document = varnu.parse.tmx({path!r}, progress={progress})
after = len(gc.get_objects())
start = time.perf_counter()
gc.collect()
collect = time.perf_counter() - start
units = len(document.data)
start = time.perf_counter()
del document
free = time.perf_counter() - start
print((units, after - before, collect, free))
"""

# A script that only reads: the time of the read, inside a process timed from start to exit. The
# collector's statistics, switched on once the read is done, report the collections the
# interpreter makes on its way out; the first is made while the document is still loaded.
_READ_ONLY = """
import gc, time
import varnu.parse
start = time.perf_counter()
document = varnu.parse.tmx({path!r}, progress=False)
print(time.perf_counter() - start, flush=True)
gc.set_debug(gc.DEBUG_STATS)
"""
_ELAPSED = re.compile(r"gc: done.*?([0-9.]+)s elapsed")


def _tracked_per_unit(path, progress):
    """(tracked objects per unit, seconds of one full collection, seconds of freeing the
    document), the best of ROUNDS reads."""
    counts = []
    collects = []
    frees = []
    for _ in range(ROUNDS):
        (units, tracked, collect, free), _wall = run_child(
            _TRACKED.format(path=path, progress=progress)
        )
        assert units == UNITS, units
        counts.append(tracked / units)
        collects.append(collect)
        frees.append(free)
    return min(counts), min(collects), min(frees)


def collector_section(path):
    plain = os.path.join(os.path.dirname(path), "plain_units.tmx")
    write_tmx(plain, UNITS, plain_unit_xml)
    for progress in (False, True):
        label = "with" if progress else "without"
        per_unit, collect, free = _tracked_per_unit(path, progress)
        report(f"objects tracked by the collector per unit, this file, {label} progress bar, "
               "vs one per unit", per_unit, 1.0, unit=" objects")
        if not progress:
            loaded_collect, loaded_free = collect, free
        per_unit, _collect, _free = _tracked_per_unit(plain, progress)
        report(f"objects tracked by the collector per plain unit, {label} progress bar, "
               "vs one per unit", per_unit, 1.0, unit=" objects", target=3.0)
    os.remove(plain)
    reads = []
    walls = []
    exit_collects = []
    for _ in range(ROUNDS):
        read, wall, stderr = run_child(_READ_ONLY.format(path=path), with_stderr=True)
        reads.append(read)
        walls.append(wall)
        exit_collects.append(float(_ELAPSED.search(stderr).group(1)))
    read = min(reads)
    report("gc.collect() with the document loaded, vs the read", loaded_collect, read)
    report("gc.collect() with the document loaded, vs its budget of 0.25 s", loaded_collect, 0.25,
           target=1.0)
    report("whole process (start, import, read, exit) vs the read alone", min(walls), read,
           target=1.2)
    report("the interpreter's collection at exit, with the document loaded, vs the read",
           min(exit_collects), read)
    report("freeing the document, vs the read", loaded_free, read)


# --- placeholders --------------------------------------------------------------------------------

JSON_STRINGS = 300_000


def every_segment_unit(n):
    """A unit whose every segment carries one `%s`."""
    third = f'  <tuv xml:lang="fr-FR"><seg>Ouvrir %s du dossier {n}</seg></tuv>\n' if n % 2 else ""
    return (
        f'<tu tuid="u{n}">\n  <tuv xml:lang="en-US"><seg>Open %s from folder {n}</seg></tuv>\n'
        f'  <tuv xml:lang="de-DE"><seg>%s aus Ordner {n} oeffnen</seg></tuv>\n{third}</tu>\n'
    )


def _parse_tmx(path, **options):
    import contextlib

    import varnu.parse

    with open(os.devnull, "w") as sink, contextlib.redirect_stderr(sink):
        document = varnu.parse.tmx(path, **options)
    assert len(document.data) == UNITS, len(document.data)


def _json_walk(node, prefix):
    for key, value in node.items():
        dotted = prefix + "." + key if prefix else key
        if isinstance(value, dict):
            yield from _json_walk(value, dotted)
        elif isinstance(value, str):
            yield dotted, value


def _write_json(path):
    texts = ("Open %s from folder {n}", "Deleted {{0}} items in project {n}", "{{count}} new messages in {n}")
    with open(path, "w", encoding="utf-8") as out:
        out.write("{")
        for section in range(JSON_STRINGS // 1000):
            out.write(("," if section else "") + f'\n "section_{section}": {{')
            for message in range(1000):
                n = section * 1000 + message
                text = texts[n % len(texts)].format(n=n)
                out.write(("," if message else "") + f'\n  "message_{message}": "{text}"')
            out.write("}")
        out.write("\n}\n")


def placeholder_section(path):
    import json

    from bench_tmx import lxml_loop

    with tempfile.TemporaryDirectory() as tmp:
        every = os.path.join(tmp, "every_segment.tmx")
        write_tmx(every, UNITS, every_segment_unit)
        lxml_seconds = best_of(lambda: lxml_loop(every), repeat=3)
        report("varnu.parse.tmx(progress=False), %s in every segment, vs minimal lxml loop",
               best_of(lambda: _parse_tmx(every, progress=False), repeat=3), lxml_seconds, target=0.45)
        report("varnu.parse.tmx (progress bar), %s in every segment, vs minimal lxml loop",
               best_of(lambda: _parse_tmx(every), repeat=3), lxml_seconds, target=0.55)
        os.remove(every)
        lxml_seconds = best_of(lambda: lxml_loop(path), repeat=3)
        report("varnu.parse.tmx(progress=False), a placeholder in one unit of seven, vs minimal lxml loop",
               best_of(lambda: _parse_tmx(path, progress=False), repeat=3), lxml_seconds, target=0.35)

        strings = os.path.join(tmp, "strings.json")
        _write_json(strings)

        def extract():
            from varnu.parsers.json_i18n import JsonI18nExtractor

            count = sum(1 for _ in JsonI18nExtractor(strings).extract())
            assert count == JSON_STRINGS, count

        def load_and_walk():
            with open(strings, encoding="utf-8") as handle:
                count = sum(1 for _ in _json_walk(json.load(handle), ""))
            assert count == JSON_STRINGS, count

        report("JSON i18n extractor, a placeholder in every string, vs json.load and a walk",
               best_of(extract, repeat=3), best_of(load_and_walk, repeat=3), target=2.0)

        import bench_po
        from bench_import_files import import_file_shown

        po = os.path.join(tmp, "real.po")
        bench_po.write_file(po, bench_po.catalogue_entries(bench_po.ENTRIES), bench_po.ENTRIES)
        # Interleaved, so that a load that comes and goes weighs on both sides alike.
        import_seconds, polib_seconds = best_of_each(
            lambda: import_file_shown(po, bench_po.ENTRIES), lambda: bench_po.polib_read(po), repeat=3
        )
        report("import_file (PO, real catalogue entries) vs polib.pofile", import_seconds, polib_seconds,
               target=1 / 5)


SECTIONS = [
    ("placeholders", placeholder_section),
    ("cycle collector", collector_section),
]


def main():
    # Sections named on the command line, else all of them.
    wanted = set(sys.argv[1:])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "real_content.tmx")
        write_tmx(path, UNITS)
        print(f"{UNITS} units, {os.path.getsize(path) / 1e6:.1f} MB")
        for name, section in SECTIONS:
            if wanted and name not in wanted:
                continue
            print(f"-- {name}", flush=True)
            section(path)


if __name__ == "__main__":
    sys.exit(main())
