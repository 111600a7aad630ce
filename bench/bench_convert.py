"""Converting translation memories file to file: `varnu.convert.tmx_to_xliff`, the way back (the
streaming XLIFF document's export proxy writing TMX, which converts natively), and
`tmx_to_tmx`, each against `xmllint --stream --noout` reading the same input in the same run
(target: ratio <= 2.5), with the peak resident memory of the whole process (target: under 100 MB
at every size, and at the largest size at most 1.2 times the figure at the smallest).

The TMX files are generated here: three `tuv` in every `tu`, one unit in ten with properties, a
note and inline codes, about one in seven with a placeholder. Sizes are given in MB on the
command line (default 200; the issue's second size is 2000); the peak memory of an lxml parse of
the smallest file, the usual whole-file road, is printed for the record.

Beside them, reading a memory whole with the default options and writing it as XLIFF
(`varnu.parse.tmx`, then `varnu.write.xliff`) against `varnu.convert.tmx_to_xliff` of the same
file (target: ratio <= 3): 200,000 units with a placeholder in every segment, notes and inline
codes in some of them.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import NOTE_TEXT, PACKAGE_DIR, PLACEHOLDER_TEXTS, PLAIN_TEXTS, TMX_CODES, best_of_each, report, write_tmx

HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">\n'
    '<header creationtool="bench" creationtoolversion="1" srclang="en-US" datatype="plaintext" '
    'segtype="sentence" adminlang="en-US" o-tmf="bench"/>\n<body>\n'
)
TAIL = "</body>\n</tmx>\n"
THIRD = ("Enregistrez le document {n} avant de fermer", "Ouvrez %s du dossier {n}")
RICH = (
    "Click {open}Save{close} to keep draft {n}{br}",
    "Klicken Sie auf {open}Speichern{close}, um Entwurf {n} zu behalten{br}",
    "Cliquez sur {open}Enregistrer{close} pour garder le brouillon {n}{br}",
)


def tu(n):
    if n % 10 == 0:
        texts = [t.format(n=n, open=TMX_CODES[0], close=TMX_CODES[1], br=TMX_CODES[2]) for t in RICH]
        inner = ('  <prop type="x-project">Desktop</prop><prop type="x-domain">ui</prop>\n'
                 "  <note>Menu entry; keep it short</note>\n")
        attributes = f' tuid="u{n}" creationdate="20240102T030405Z" usagecount="{n % 40}"'
    else:
        pair = PLACEHOLDER_TEXTS[n % len(PLACEHOLDER_TEXTS)] if n % 7 == 3 else PLAIN_TEXTS
        texts = [pair[0].format(n=n), pair[1].format(n=n), THIRD[n % 7 == 3].format(n=n)]
        inner = ""
        attributes = f' tuid="u{n}"'
    langs = ("en-US", "de-DE", "fr-FR")
    return (f"<tu{attributes}>\n{inner}"
            + "".join(f'  <tuv xml:lang="{lang}"><seg>{text}</seg></tuv>\n' for lang, text in zip(langs, texts))
            + "</tu>\n")


def write_memory(path, megabytes):
    target = megabytes * 1_000_000
    with open(path, "w", encoding="utf-8") as out:
        out.write(HEAD)
        n = written = 0
        while written < target:
            chunk = "".join(tu(i) for i in range(n, n + 1000))
            out.write(chunk)
            written += len(chunk)
            n += 1000
        out.write(TAIL)
    return n


def xmllint_seconds(path):
    start = time.perf_counter()
    subprocess.run(["xmllint", "--stream", "--noout", str(path)], check=True)
    return time.perf_counter() - start


def child(code, setup="import varnu.convert, varnu.importers, varnu.exporters"):
    """Seconds and peak resident MB of ``code`` run in a fresh interpreter, after ``setup``
    (the imports, which are not timed)."""
    script = (
        "import sys, time; sys.path.insert(0, %r)\n" + setup + "\nstart = time.perf_counter()\n%s\n"
        "seconds = time.perf_counter() - start\n"
        "peak = next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM'))\n"
        "print(seconds, int(peak) / 1024)\n"
    ) % (PACKAGE_DIR, code)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    seconds, peak = out.split()
    return float(seconds), float(peak)


READ_WRITE_UNITS = 200_000


def placeholder_unit(n):
    """A `tu` with a runtime placeholder in both segments; one in eleven has a note and codes."""
    source, target = (text.format(n=n) for text in PLACEHOLDER_TEXTS[n % len(PLACEHOLDER_TEXTS)])
    inner = ""
    if n % 11 == 0:
        source += " " + TMX_CODES[0] + "now" + TMX_CODES[1] + TMX_CODES[2]
        target += " " + TMX_CODES[0] + "jetzt" + TMX_CODES[1] + TMX_CODES[2]
        inner = f"  <note>{NOTE_TEXT}</note>\n"
    return (f'<tu tuid="u{n}">\n{inner}  <tuv xml:lang="en-US"><seg>{source}</seg></tuv>\n'
            f'  <tuv xml:lang="de-DE"><seg>{target}</seg></tuv>\n</tu>\n')


def read_then_write(tmp):
    """`varnu.parse.tmx` + `varnu.write.xliff` against `varnu.convert.tmx_to_xliff`, each in a
    fresh interpreter, in turn, best of five: on a shared machine a slow spell then weighs on both
    sides alike."""
    tmx, xlf = tmp / "placeholders.tmx", tmp / "placeholders.xlf"
    write_tmx(tmx, READ_WRITE_UNITS, placeholder_unit)
    setup = "import varnu.convert, varnu.parse, varnu.write"
    ordinary, native = best_of_each(
        lambda: child(f"varnu.write.xliff(varnu.parse.tmx({str(tmx)!r}, progress=False), {str(xlf)!r})",
                      setup)[0],
        lambda: child(f"s = varnu.convert.tmx_to_xliff({str(tmx)!r}, {str(xlf)!r}); "
                      f"assert s.units_read == {READ_WRITE_UNITS}, s", setup)[0],
        repeat=5, timed_inside=True)
    report(f"parse.tmx + write.xliff of {READ_WRITE_UNITS} units, a placeholder in every segment, "
           "vs convert.tmx_to_xliff", ordinary, native, target=3)
    tmx.unlink()
    xlf.unlink(missing_ok=True)


def main():
    sizes = [int(arg) for arg in sys.argv[1:]] or [200]
    peaks = {}
    with tempfile.TemporaryDirectory(prefix="varnu-bench-convert-", dir=os.environ.get("BENCH_DIR")) as tmp:
        tmp = Path(tmp)
        read_then_write(tmp)
        for size in sizes:
            tmx, xlf, back = tmp / "in.tmx", tmp / "out.xlf", tmp / "back.tmx"
            units = write_memory(tmx, size)
            print(f"-- {size} MB TMX: {units} units, {tmx.stat().st_size / 1e6:.0f} MB", flush=True)
            lint = xmllint_seconds(tmx)
            seconds, peak = child(
                f"import varnu.convert as c; s = c.tmx_to_xliff({str(tmx)!r}, {str(xlf)!r}); "
                f"assert s.units_read == s.units_written == {units}, s")
            report(f"tmx_to_xliff {size} MB vs xmllint --stream", seconds, lint, target=2.5)
            peaks[("to xliff", size)] = peak
            lint_back = xmllint_seconds(xlf)
            seconds, peak = child(
                f"import varnu.importers as im; d = im.stream_xliff({str(xlf)!r}); "
                f"d.export.tmx({str(back)!r}); assert list(d.items) == []")
            report(f"XLIFF export proxy to TMX {size} MB vs xmllint --stream", seconds, lint_back, target=2.5)
            peaks[("to tmx", size)] = peak
            if size == sizes[0]:
                seconds, peak = child(
                    f"import varnu.convert as c; c.tmx_to_tmx({str(tmx)!r}, {str(back)!r})")
                report(f"tmx_to_tmx {size} MB vs xmllint --stream", seconds, lint, target=2.5)
                peaks[("tmx to tmx", size)] = peak
                _, lxml_peak = child(f"etree.parse({str(tmx)!r})", setup="from lxml import etree")
                print(f"for the record: peak memory of an lxml parse of the {size} MB file: {lxml_peak:.0f} MB")
            for path in (xlf, back):
                path.unlink(missing_ok=True)
    for (road, size), peak in peaks.items():
        print(f"peak memory {road} {size} MB: {peak:.1f} MB (target < 100: {'met' if peak < 100 else 'MISSED'})")
    if len(sizes) > 1:
        for road in ("to xliff", "to tmx"):
            report(f"peak memory {road} {sizes[-1]} MB vs {sizes[0]} MB", peaks[(road, sizes[-1])],
                   peaks[(road, sizes[0])], unit=" MB", target=1.2)


if __name__ == "__main__":
    main()
