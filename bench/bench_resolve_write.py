"""Writing what a reader gave with its default options: placeholders read as inline codes are
resolved back into text by every writer, against the same writer on the same units read with the
projection off (nothing to resolve).

- A TMX file of 50,000 units with a placeholder in every segment, and one with a placeholder in
  one segment in seven (notes, properties, paired and standalone codes, a third language in half
  the units), each read with `varnu.parse.tmx` both ways.
- Each is written with `varnu.export.tmx`, `.xliff`, `.po` and `.csv` (target: ratio <= 1.3).
"""

import tempfile
import time
from pathlib import Path

from common import PLACEHOLDER_TEXTS, report, tmx_unit, write_tmx

UNITS = 50_000


def every_segment_unit(n):
    """`tmx_unit` with a runtime placeholder in both texts of every unit."""
    source, target = PLACEHOLDER_TEXTS[n % len(PLACEHOLDER_TEXTS)]
    note = "  <note>Menu entry; keep it short</note>\n" if n % 13 == 0 else ""
    return (
        f'<tu tuid="u{n}">\n{note}'
        f'  <tuv xml:lang="en-US"><seg>{source.format(n=n)}</seg></tuv>\n'
        f'  <tuv xml:lang="de-DE"><seg>{target.format(n=n)}</seg></tuv>\n</tu>\n'
    )


def main():
    import varnu.export

    writers = (("tmx", varnu.export.tmx), ("xliff", varnu.export.xliff), ("po", varnu.export.po),
               ("csv", varnu.export.csv))
    with tempfile.TemporaryDirectory() as tmp:
        for label, unit in (("a placeholder in every segment", every_segment_unit),
                            ("a placeholder in one segment in seven", tmx_unit)):
            source = Path(tmp) / "in.tmx"
            write_tmx(source, UNITS, unit)
            for name, write in writers:
                measured, baseline = _write_times(source, name, write)
                report(f"write.{name} of {UNITS} TMX units with {label}, read with the default "
                       f"options against read with the projection off", measured, baseline, target=1.3)


def _write_times(source, name, write, repeat=25):
    """The best time of ``write`` over a document just read with the default options, and over
    the same file just read with the projection off. Each write gets a fresh reading: a unit's
    inline tags are made only when something first reads them, which a second write would find
    done. A write takes a few hundredths of a second, and on a shared machine the same write can
    take twice as long from one call to the next: enough rounds let each side's best time come
    from a quiet one."""
    import varnu.parse

    # A single PO file holds one target language.
    language = "de-DE" if name == "po" else None
    out = str(source.with_name(f"out.{name}"))
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for i, projection in enumerate((True, False)):
            document = varnu.parse.tmx(str(source), target_language=language, progress=False,
                                       runtime_placeholders=projection, inline_placeholders=projection)
            start = time.perf_counter()
            write(document, out)
            best[i] = min(best[i], time.perf_counter() - start)
            del document
    return best

if __name__ == "__main__":
    main()
