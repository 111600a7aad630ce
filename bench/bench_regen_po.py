"""PO regeneration against polib, on a catalogue made at run time from the machine's real ones.

The original holds 200,000 entries (the texts of the installed catalogues with unique msgids; one
in ten plural, one in ten with comments, references and flags), written by varnu's PO writer. A
document read from it has every translation changed, and the figures are:
- `regen_po` against polib loading the file, changing every translation and saving it: >= 8x
  faster (`msgfmt -c` over the same file, and the run without placeholder resolution, are
  printed beside it);
- peak resident memory of `regen_po` from a streaming document over an original ten times larger,
  against the base: <= 1.2.
"""

import dataclasses
import os
import subprocess
import sys
import tempfile
import time

from common import best_of, child_peak_kib, report

import bench_po_write

ENTRIES = 200_000


def write_original(path, count):
    from varnu.exporters.po import export_po

    pairs = bench_po_write.catalogue_pairs(20_000)
    export_po(bench_po_write.streaming_document(pairs, count), path)


def changed(text):
    return None if text is None else text + " \u00bb"


def retranslated_items(items):
    for unit_id, unit in items:
        yield unit_id, dataclasses.replace(unit, target=changed(unit.target))


def polib_regen(source, output):
    import polib

    catalogue = polib.pofile(source)
    for entry in catalogue:
        if entry.msgstr:
            entry.msgstr = changed(entry.msgstr)
        for index, text in entry.msgstr_plural.items():
            entry.msgstr_plural[index] = changed(text)
    catalogue.save(output)


def main():
    from varnu.exporters.regen import regen_po
    from varnu.importers import import_po

    with tempfile.TemporaryDirectory(prefix="bench-regen-po-") as root:
        source = os.path.join(root, "original.po")
        write_original(source, ENTRIES)
        read = import_po(source, "en", "de", progress=False)
        document = dataclasses.replace(read, data=dict(retranslated_items(read.data.items())))
        ours = os.path.join(root, "ours.po")
        regen_time = best_of(lambda: regen_po(document, source, ours), repeat=3)
        polib_time = best_of(lambda: polib_regen(source, os.path.join(root, "polib.po")), repeat=1)
        report("regen.po vs polib load, modify and save (speed-up)", polib_time / regen_time, 1.0,
               unit="x", target=8.0, higher_is_better=True)
        # The units with placeholders are resolved one by one as they are looked up; the same
        # run without that step shows what the rewrite itself costs.
        literal_time = best_of(
            lambda: regen_po(document, source, ours, resolve_placeholders=False), repeat=3)
        print("regen_po without placeholder resolution: %.4gs, %.3gx faster than polib"
              % (literal_time, polib_time / literal_time), flush=True)
        start = time.perf_counter()
        subprocess.run(["msgfmt", "-c", "-o", "/dev/null", ours], check=True, capture_output=True)
        print("msgfmt -c over the regenerated file: %.4gs (regen_po %.4gs)"
              % (time.perf_counter() - start, regen_time), flush=True)

        # The originals are written here, so that the children measure the regeneration alone.
        code = (
            "import bench_regen_po as b, dataclasses, varnu.stream\n"
            "from varnu.exporters.regen import regen_po\n"
            "s = varnu.stream.po(%r, 'en', 'de')\n"
            "regen_po(dataclasses.replace(s, items=b.retranslated_items(s.items)), %r, %r)\n"
        )
        prelude = "import sys; sys.path.insert(0, %r)\n" % os.path.dirname(os.path.abspath(__file__))
        peaks = []
        for count in (ENTRIES, ENTRIES * 10):
            original = os.path.join(root, "stream-%d.po" % count)
            write_original(original, count)
            peaks.append(child_peak_kib(prelude + code % (original, original, os.path.join(root, "out.po"))))
            os.remove(original)
        report("regen.po peak memory, streaming document over a 10x original vs base", peaks[1],
               peaks[0], unit="KiB", target=1.2)


if __name__ == "__main__":
    sys.exit(main())
