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
"""

import os
import re
import subprocess
import sys
import tempfile
import time

from common import PACKAGE_DIR, PLAIN_TEXTS, THIRD_TEXT, report, write_tmx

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


SECTIONS = [
    ("cycle collector", collector_section),
]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "real_content.tmx")
        write_tmx(path, UNITS)
        print(f"{UNITS} units, {os.path.getsize(path) / 1e6:.1f} MB")
        for name, section in SECTIONS:
            print(f"-- {name}", flush=True)
            section(path)


if __name__ == "__main__":
    sys.exit(main())
