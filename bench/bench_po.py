"""Reading a 200,000-entry PO file built from the machine's own gettext catalogues.

The catalogues are the installed .mo files turned back into PO by msgunfmt; every entry gets a
context of its own so that no two entries collide. Figures, each a ratio measured in this run:
- the extractor over every item with default options against polib.pofile (target: 5x faster);
- materialize_po against polib.pofile (target: 10x faster), with msgfmt's own pass over the same
  bytes printed beside it;
- peak resident memory of the streaming extractor over a file ten times larger, against the base
  file (target: at most 1.2 times).
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from common import best_of, best_of_each, report

ENTRIES = 200_000
HEADER = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
)


def catalogue_entries(limit):
    """Entry texts (without context) of real catalogues, until `limit` are collected."""
    import polib

    texts = []
    for mo in sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/*.mo")):
        try:
            po_text = subprocess.run(
                ["msgunfmt", mo], capture_output=True, check=True, text=True
            ).stdout
        except (subprocess.CalledProcessError, UnicodeDecodeError):
            continue
        try:
            catalogue = polib.pofile(po_text)
        except Exception:  # a catalogue polib cannot read is no baseline
            continue
        for entry in catalogue:
            if entry.msgid and not entry.obsolete:
                entry.msgctxt = None
                text = str(entry)
                # The context goes between the comments and the msgid.
                at = text.index("msgid ") if text.startswith("msgid ") else text.index("\nmsgid ") + 1
                texts.append((text[:at], text[at:]))
        if len(texts) >= limit:
            break
    if not texts:
        sys.exit("bench_po: no gettext catalogue found under /usr/share/locale")
    return texts


def write_file(path, texts, count):
    with open(path, "w", encoding="utf-8") as out:
        out.write(HEADER)
        for n in range(count):
            comments, body = texts[n % len(texts)]
            out.write(f'{comments}msgctxt "c{n}"\n{body}\n')


def extract_all(path):
    from varnu.parsers.po.extraction import PoExtractor

    n = 0
    for _ in PoExtractor(str(path)).extract():
        n += 1
    return n


def materialize(path):
    from varnu._interchange_native import materialize_po

    return len(materialize_po(str(path), None, None, "auto").data)


def polib_read(path):
    import polib

    return len(polib.pofile(str(path)))


def peak_memory(path):
    """Peak resident memory (KiB) of a fresh process streaming every item of `path`.

    The peak is the process's own high-water mark (VmHWM), which starts afresh at exec; the
    resource usage figure would carry over the parent's size from the fork."""
    code = (
        "import sys\n"
        f"sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})\n"
        "import common\n"
        "from varnu.parsers.po.extraction import PoExtractor\n"
        "for _ in PoExtractor(sys.argv[1]).extract(): pass\n"
        "status = open('/proc/self/status').read().split('VmHWM:')[1]\n"
        "print(status.split()[0])\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def main():
    if shutil.which("msgunfmt") is None:
        sys.exit("bench_po: msgunfmt (gettext) is needed")
    directory = Path(tempfile.mkdtemp(prefix="varnu-bench-po-"))
    try:
        texts = catalogue_entries(ENTRIES)
        base = directory / "base.po"
        large = directory / "large.po"
        write_file(base, texts, ENTRIES)
        write_file(large, texts, ENTRIES * 10)
        print(f"{ENTRIES} entries, {base.stat().st_size / 1e6:.1f} MB; "
              f"large file {large.stat().st_size / 1e6:.1f} MB")

        # Interleaved, so that a load that comes and goes weighs on each side of a ratio alike.
        polib_time, extract_time, materialize_time = best_of_each(
            lambda: polib_read(base), lambda: extract_all(base), lambda: materialize(base), repeat=3
        )
        report("extractor, default options, vs polib.pofile", extract_time, polib_time,
               target=1 / 5)
        report("materialize_po vs polib.pofile", materialize_time, polib_time, target=1 / 10)
        if shutil.which("msgfmt"):
            msgfmt_time = best_of(
                lambda: subprocess.run(["msgfmt", "-o", os.devnull, str(base)], check=True), repeat=3
            )
            report("materialize_po vs msgfmt -o /dev/null (a C tool's pass)", materialize_time,
                   msgfmt_time)

        base_peak = peak_memory(base)
        large_peak = peak_memory(large)
        report("streaming extractor peak memory, 10x file vs base", large_peak, base_peak,
               unit="KiB", target=1.2)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
