"""Reading a generated TMX file of 200,000 units (about 54 MB) four ways, on two inputs: the
real-like file of common.py (a placeholder in about one unit in seven, inline codes, notes,
properties, a third language in half the units) and the plain file measured before it (a rich
unit with codes, properties and a note every tenth, no placeholders).

- the extractor over every item, default options, against a minimal lxml loop that reads each
  `tuv`'s language and `seg` text, one `tu` at a time, and drops each `tu` read (target: ratio
  <= 1.0);
- the native reader over every batch, against `xmllint --stream` (target <= 2.0);
- the whole document built natively, against the same lxml loop (target <= 0.5);
- the extractor's peak resident memory over a file ten times larger, against the base file
  (target <= 1.2), on the real-like input only.
"""

import os
import shutil
import subprocess
import tempfile

from common import best_of, child_peak_kib, report, tmx_unit, write_tmx

from lxml import etree

UNITS = 200_000

_PLAIN = """<tu tuid="u{i}">
  <tuv xml:lang="en-US"><seg>Save document {i} before closing the window</seg></tuv>
  <tuv xml:lang="de-DE"><seg>Dokument {i} vor dem Schliessen speichern</seg></tuv>
{third}</tu>
"""
_THIRD = """  <tuv xml:lang="fr-FR"><seg>Enregistrez le document {i} avant de fermer</seg></tuv>
"""
_RICH = """<tu tuid="u{i}" changedate="20240102T030405Z" usagecount="{i}">
  <prop type="x-project">Bench</prop><prop type="status">approved</prop>
  <note>Keep the tone of the menu</note>
  <tuv xml:lang="en-US"><seg>Click <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> to keep document {i} on the disk</seg></tuv>
  <tuv xml:lang="de-DE"><seg>Klicken Sie auf <bpt i="1">&lt;b&gt;</bpt>Speichern<ept i="1">&lt;/b&gt;</ept>, um Dokument {i} zu behalten</seg></tuv>
</tu>
"""


def plain_unit(i):
    """A unit of the plain file."""
    if i % 10 == 0:
        return _RICH.format(i=i)
    return _PLAIN.format(i=i, third=_THIRD.format(i=i) if i % 2 else "")


# The inputs every reading figure is given on, by label: the real-like one first.
INPUTS = [
    ("real-like file", tmx_unit),
    ("plain file", plain_unit),
]


def lxml_loop(path):
    """The loop a user writes: each `tu` read when it ends, then emptied and dropped from the
    tree with the siblings before it, so the tree stays small."""
    xml_lang = "{http://www.w3.org/XML/1998/namespace}lang"
    count = 0
    for _event, tu in etree.iterparse(path, events=("end",), tag="tu"):
        for tuv in tu.iterfind("tuv"):
            lang = tuv.get(xml_lang)
            seg = tuv.find("seg")
            text = seg.text if seg is not None else None
            count += lang is not None and text is not None
        tu.clear()
        while tu.getprevious() is not None:
            del tu.getparent()[0]
    return count


def extractor_road(path):
    from varnu.parsers.tmx.extraction import TmxExtractor

    count = 0
    for _item in TmxExtractor(path).extract():
        count += 1
    assert count == UNITS, count


def native_reader(path):
    from varnu._interchange_native import Reader

    reader = Reader(path, "tmx", None, None, "full")
    count = 0
    while True:
        batch = reader.read_batch(256)
        if not batch:
            break
        count += len(batch)
    reader.close()
    assert count == UNITS, count


def xmllint_stream(path):
    subprocess.run(["xmllint", "--stream", "--noout", path], check=True)


def materialize(path):
    from varnu._interchange_native import materialize_interchange

    # As the whole import asks for it: units of an id read before are handed back, not stored.
    repeats = []
    document = materialize_interchange(path, "tmx", None, None, None, "full", repeats=repeats)
    assert len(document.data) == UNITS and not repeats


def _child_peak(path):
    """Peak resident memory (KiB) of a fresh interpreter that extracts every item of ``path``."""
    return child_peak_kib(
        "from varnu.parsers.tmx.extraction import TmxExtractor\n"
        "for _ in TmxExtractor(%r).extract(): pass" % path
    )


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.tmx")
        for label, unit in INPUTS:
            write_tmx(path, UNITS, unit)
            print(f"{label}: {UNITS} units, {os.path.getsize(path) / 1e6:.1f} MB", flush=True)
            lxml_seconds = best_of(lambda: lxml_loop(path), repeat=3)
            report(f"extractor, default options, vs minimal lxml loop, {label}",
                   best_of(lambda: extractor_road(path), repeat=3), lxml_seconds, target=1.0)
            if shutil.which("xmllint"):
                report(f"native Reader, every batch, vs xmllint --stream, {label}",
                       best_of(lambda: native_reader(path), repeat=3),
                       best_of(lambda: xmllint_stream(path), repeat=3), target=2.0)
            report(f"materialize_interchange vs minimal lxml loop, {label}",
                   best_of(lambda: materialize(path), repeat=3), lxml_seconds, target=0.5)
        write_tmx(path, UNITS)
        base_peak = _child_peak(path)
        large = os.path.join(tmp, "large.tmx")
        write_tmx(large, UNITS * 10)
        os.remove(path)
        report("extractor peak memory, ten times the file, vs the base file, real-like file",
               _child_peak(large), base_peak, unit="KiB", target=1.2)


if __name__ == "__main__":
    main()
