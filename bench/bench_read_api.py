"""The public read modules on the generated TMX file of bench_tmx (200,000 units, about 45 MB).

- `varnu.parse.tmx` with its defaults (whole document, progress bar shown) against the minimal
  lxml loop of bench_tmx (target: ratio <= 1.0), and against the bare TMX extractor it drives;
  the same without a progress bar, for reference;
- `varnu.stream.tmx`, every unit iterated: peak resident memory over a file ten times larger,
  against the base file (target <= 1.2).
"""

import contextlib
import os
import sys
import tempfile

from bench_tmx import UNITS, extractor_road, lxml_loop, write_file
from common import best_of, child_peak_kib, report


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
        write_file(path, UNITS)
        print(f"{UNITS} units, {os.path.getsize(path) / 1e6:.1f} MB")
        lxml_seconds = best_of(lambda: lxml_loop(path), repeat=3)
        parse_seconds = best_of(lambda: parse_tmx(path), repeat=3)
        report("varnu.parse.tmx, defaults, vs minimal lxml loop", parse_seconds, lxml_seconds, target=1.0)
        # What limits the figure above: the TMX extractor's own pass over every unit.
        report("varnu.parse.tmx, defaults, vs the TMX extractor alone", parse_seconds,
               best_of(lambda: extractor_road(path), repeat=3))
        report("varnu.parse.tmx, progress=False, vs minimal lxml loop",
               best_of(lambda: parse_tmx(path, progress=False), repeat=3), lxml_seconds)
        base_peak = stream_peak(path)
        large = os.path.join(tmp, "large.tmx")
        write_file(large, UNITS * 10)
        os.remove(path)
        report("varnu.stream.tmx peak memory, ten times the file, vs the base file",
               stream_peak(large), base_peak, unit="KiB", target=1.2)


if __name__ == "__main__":
    sys.exit(main())
