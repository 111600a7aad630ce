"""The import pipeline on the 200,000-unit TMX files of bench_tmx (the real-like one and the plain
one) and the 200,000-entry PO file of bench_po (their generators, reused). Figures, each a ratio
measured in this run:

- `import_file` on the TMX file with default options (the progress bar shown, written to a null
  stream) against the minimal lxml loop of bench_tmx (target <= 1.0);
- the whole-document TMX import without progress, which the native library materialises,
  against the same loop (target <= 0.5);
- peak resident memory of the streaming TMX import over a file ten times larger, against the
  base file (target <= 1.2), on the real-like input only;
- `import_file` on the PO file against polib.pofile (target: 5x faster).
"""

import contextlib
import os
import shutil
import sys
import tempfile
from pathlib import Path

from common import best_of, child_peak_kib, report, write_tmx

import bench_po
import bench_tmx


def import_file_shown(path, expected):
    from varnu.importers import import_file

    with open(os.devnull, "w") as null, contextlib.redirect_stderr(null):
        document = import_file(str(path))
    # a plural entry may give one unit per form
    assert len(document.data) >= expected, len(document.data)


def import_tmx_native(path):
    from varnu.importers import import_tmx

    document = import_tmx(str(path), progress=False)
    assert len(document.data) == bench_tmx.UNITS


def stream_peak(path):
    return child_peak_kib(
        "from varnu.importers import stream_tmx\n"
        f"for _ in stream_tmx({str(path)!r}).items: pass"
    )


def main():
    directory = Path(tempfile.mkdtemp(prefix="varnu-bench-import-"))
    try:
        tmx = directory / "base.tmx"
        for label, unit in bench_tmx.INPUTS:
            write_tmx(tmx, bench_tmx.UNITS, unit)
            print(f"TMX, {label}: {bench_tmx.UNITS} units, {tmx.stat().st_size / 1e6:.1f} MB",
                  flush=True)
            lxml_seconds = best_of(lambda: bench_tmx.lxml_loop(str(tmx)), repeat=3)
            report(f"import_file (TMX, progress bar to a null stream) vs minimal lxml loop, {label}",
                   best_of(lambda: import_file_shown(tmx, bench_tmx.UNITS), repeat=3), lxml_seconds,
                   target=1.0)
            report(f"import_tmx without progress (native whole document) vs minimal lxml loop, {label}",
                   best_of(lambda: import_tmx_native(tmx), repeat=3), lxml_seconds, target=0.5)
        write_tmx(tmx, bench_tmx.UNITS)
        base_peak = stream_peak(tmx)
        large = directory / "large.tmx"
        write_tmx(large, bench_tmx.UNITS * 10)
        report("stream_tmx peak memory, ten times the file, vs the base file, real-like file",
               stream_peak(large), base_peak, unit="KiB", target=1.2)
        large.unlink()

        if shutil.which("msgunfmt") is None:
            sys.exit("bench_import_files: msgunfmt (gettext) is needed for the PO figure")
        po = directory / "base.po"
        texts = bench_po.catalogue_entries(bench_po.ENTRIES)
        bench_po.write_file(po, texts, bench_po.ENTRIES)
        print(f"PO: {bench_po.ENTRIES} entries, {po.stat().st_size / 1e6:.1f} MB")
        report("import_file (PO) vs polib.pofile",
               best_of(lambda: import_file_shown(po, bench_po.ENTRIES), repeat=3),
               best_of(lambda: bench_po.polib_read(po), repeat=2), target=1 / 5)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
