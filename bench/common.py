"""Helpers shared by the benchmarks: timing by best of several runs, ratio reporting, and the
generated inputs shaped like real catalogues."""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path


def _package_dir():
    """The folder the package is imported from: the first PYTHONPATH folder that holds one (so a
    run can measure another built tree), else this repository's python/."""
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry and (Path(entry) / "varnu" / "__init__.py").is_file():
            return str(Path(entry).resolve())
    return str(Path(__file__).resolve().parent.parent / "python")


PACKAGE_DIR = _package_dir()
sys.path.insert(0, PACKAGE_DIR)


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def _times_of_each(fns, repeat, timed_inside):
    """Each of ``fns`` run in turn ``repeat`` times: the seconds of each run, per function. With
    ``timed_inside`` each call returns the seconds it measured itself (a child interpreter timing
    its statement)."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            seconds = fn()
            if not timed_inside:
                seconds = time.perf_counter() - start
            times[i].append(seconds)
    return times


def best_of_each(*fns, repeat=5, timed_inside=False):
    """The best time of each of ``fns``, run in turn ``repeat`` times: on a shared machine a
    load that comes and goes then weighs on every side of a ratio alike."""
    return [min(runs) for runs in _times_of_each(fns, repeat, timed_inside)]


def median_of_each(*fns, repeat=5):
    """The median time of each of ``fns``, run in turn ``repeat`` times: for calls so short that
    the file system's own jitter decides which of them is the best."""
    return [statistics.median(runs) for runs in _times_of_each(fns, repeat, False)]


def report(figure, measured, baseline, *, unit="s", target=None, higher_is_better=False):
    """Print one figure as a ratio against the baseline measured in the same run."""
    ratio = measured / baseline if baseline else float("inf")
    line = f"{figure}: {measured:.4g}{unit} vs baseline {baseline:.4g}{unit}, ratio {ratio:.3f}"
    if target is not None:
        met = ratio >= target if higher_is_better else ratio <= target
        line += f" (target {'>=' if higher_is_better else '<='} {target}: {'met' if met else 'MISSED'})"
    print(line, flush=True)
    return ratio


def child_peak_kib(code):
    """Peak resident memory (KiB) of a fresh interpreter that runs ``code`` with the package on
    its path."""
    # VmHWM, not ru_maxrss: the latter survives exec, so a child would inherit this process's peak.
    script = (
        "import sys; sys.path.insert(0, %r)\n%s\n"
        "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))\n"
    ) % (PACKAGE_DIR, code)
    result = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return int(result.stdout.strip())


# --- generated inputs shaped like real catalogues ------------------------------------------------
#
# What a unit carries is decided by its number, so every run writes the same files: about one unit
# in seven has a placeholder, mixed as real software strings have them, one in nineteen inline
# codes, one in thirteen a note. The texts are XML content, escaped already.

PLAIN_TEXTS = ("Save document {n} before closing the window", "Dokument {n} vor dem Schliessen speichern")
PLACEHOLDER_TEXTS = [
    ("Open %s from folder {n}", "%s aus Ordner {n} oeffnen"),
    ("Deleted {{0}} items in project {n}", "{{0}} Elemente in Projekt {n} geloescht"),
    ("%d files left in queue {n}", "%d Dateien in Warteschlange {n} uebrig"),
    ("Welcome back, {{name}}: {n} new messages", "Willkommen zurueck, {{name}}: {n} neue Nachrichten"),
    ("Copied %1$d of %2$d files to disk {n}", "%1$d von %2$d Dateien auf Datentraeger {n} kopiert"),
]
# {open} and {close} go around a bold word, {br} is a line break: the format's own inline codes.
CODE_TEXTS = (
    "Click {open}Save{close} to keep draft {n}{br}",
    "Klicken Sie auf {open}Speichern{close}, um Entwurf {n} zu behalten{br}",
)
THIRD_TEXT = "Enregistrez le document {n} avant de fermer"
NOTE_TEXT = "Menu entry; keep it short"


def unit_texts(n, codes):
    """Source and target text of unit ``n``; ``codes`` is the format's (open, close, break)
    markup for the units with inline codes."""
    if n % 7 == 3:
        pair = PLACEHOLDER_TEXTS[n % len(PLACEHOLDER_TEXTS)]
    elif n % 19 == 5:
        pair = CODE_TEXTS
    else:
        pair = PLAIN_TEXTS
    open_code, close_code, line_break = codes
    return tuple(text.format(n=n, open=open_code, close=close_code, br=line_break) for text in pair)


def has_note(n):
    return n % 13 == 0


TMX_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">\n'
    '<header creationtool="bench" creationtoolversion="1" srclang="en-US" datatype="plaintext" '
    'segtype="sentence" adminlang="en-US" o-tmf="bench"/>\n<body>\n'
)
TMX_TAIL = "</body>\n</tmx>\n"
TMX_CODES = (
    '<bpt i="1">&lt;b&gt;</bpt>',
    '<ept i="1">&lt;/b&gt;</ept>',
    '<ph x="2">&lt;br/&gt;</ph>',
)


def tmx_unit(n):
    """The `tu` of unit ``n``: besides the texts, some carry usage data and properties, and about
    half have a third language."""
    source, target = unit_texts(n, TMX_CODES)
    attributes = f' tuid="u{n}"'
    if n % 5 == 0:
        attributes += f' creationdate="20240102T030405Z" changedate="20240203T040506Z" usagecount="{n % 40}"'
    inner = []
    if n % 23 == 0:
        inner.append('  <prop type="x-project">Desktop</prop>\n')
    if has_note(n):
        inner.append(f"  <note>{NOTE_TEXT}</note>\n")
    inner.append(f'  <tuv xml:lang="en-US"><seg>{source}</seg></tuv>\n')
    inner.append(f'  <tuv xml:lang="de-DE"><seg>{target}</seg></tuv>\n')
    if n % 2:
        inner.append(f'  <tuv xml:lang="fr-FR"><seg>{THIRD_TEXT.format(n=n)}</seg></tuv>\n')
    return f"<tu{attributes}>\n{''.join(inner)}</tu>\n"


def write_tmx(path, units, unit=tmx_unit):
    """A TMX file of ``units`` units, each written by ``unit(n)``."""
    with open(path, "w", encoding="utf-8") as out:
        out.write(TMX_HEAD)
        for n in range(units):
            out.write(unit(n))
        out.write(TMX_TAIL)
