"""The public read modules on the generated TMX files of bench_tmx (200,000 units, about 54 MB),
the real-like one and the plain one.

- `varnu.parse.tmx` with its defaults (whole document, progress bar shown) against the minimal
  lxml loop of bench_tmx (target: ratio <= 1.0), and against the bare TMX extractor it drives;
  the same without a progress bar, for reference;
- `varnu.stream.tmx`, every unit iterated: peak resident memory over a file ten times larger,
  against the base file (target <= 1.2), on the real-like input only.
"""

import contextlib
import os
import sys
import tempfile

from bench_tmx import INPUTS, UNITS, extractor_road, lxml_loop
from common import best_of, child_peak_kib, report, write_tmx


def parse_tmx(path, **options):
    import varnu.parse

    # The bar is drawn as the defaults say, to a sink rather than the terminal.
    with open(os.devnull, "w") as sink, contextlib.redirect_stderr(sink):
        document = varnu.parse.tmx(path, **options)
    assert len(document.data) == UNITS, len(document.data)


def stream_peak(path):
    return child_peak_kib(
        "import varnu.stream\n"
        "for _ in varnu.stream.tmx(%r).items: pass\n" % path
    )


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.tmx")
        for label, unit in INPUTS:
            write_tmx(path, UNITS, unit)
            print(f"{label}: {UNITS} units, {os.path.getsize(path) / 1e6:.1f} MB", flush=True)
            lxml_seconds = best_of(lambda: lxml_loop(path), repeat=3)
            parse_seconds = best_of(lambda: parse_tmx(path), repeat=3)
            report(f"varnu.parse.tmx, defaults, vs minimal lxml loop, {label}", parse_seconds,
                   lxml_seconds, target=1.0)
            # What limits the figure above: the TMX extractor's own pass over every unit.
            report(f"varnu.parse.tmx, defaults, vs the TMX extractor alone, {label}", parse_seconds,
                   best_of(lambda: extractor_road(path), repeat=3))
            report(f"varnu.parse.tmx, progress=False, vs minimal lxml loop, {label}",
                   best_of(lambda: parse_tmx(path, progress=False), repeat=3), lxml_seconds)
        write_tmx(path, UNITS)
        base_peak = stream_peak(path)
        large = os.path.join(tmp, "large.tmx")
        write_tmx(large, UNITS * 10)
        os.remove(path)
        report("varnu.stream.tmx peak memory, ten times the file, vs the base file, real-like file",
               stream_peak(large), base_peak, unit="KiB", target=1.2)


if __name__ == "__main__":
    sys.exit(main())
