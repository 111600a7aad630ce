"""Reading generated XLIFF 1.2 and XLIFF 2.0 files of 200,000 units each (about 50 MB).

- the extractor over every item, default options, against a minimal lxml iterparse loop that
  reads each unit's source and target text (target: ratio <= 1.0, for both versions);
- the whole document built natively, against the same loop (target <= 0.5);
- the extractor's peak resident memory over a file ten times larger, against the base file
  (target <= 1.2).
"""

import os
import tempfile

from common import best_of, child_peak_kib, report

from lxml import etree

UNITS = 200_000

V12_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
    '<file original="app.po" source-language="en-US" target-language="de-DE" datatype="po">\n<body>\n'
)
V12_TAIL = "</body>\n</file>\n</xliff>\n"
V12_PLAIN = """<trans-unit id="u{i}" resname="save.document.{i}">
  <source>Save document {i} before closing the window, or the changes are lost</source>
  <target state="translated">Dokument {i} vor dem Schliessen speichern, sonst gehen die Aenderungen verloren</target>
</trans-unit>
"""
V12_RICH = """<trans-unit id="u{i}">
  <source>Click <g id="1" ctype="bold">Save</g> to keep document {i} on the disk<x id="2"/></source>
  <target state="needs-review-translation">Klicken Sie auf <g id="1" ctype="bold">Speichern</g>, um Dokument {i} zu behalten<x id="2"/></target>
  <note from="developer">Keep the tone of the menu</note>
</trans-unit>
"""
V20_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en-US" trgLang="de-DE">\n'
    '<file id="f1">\n'
)
V20_TAIL = "</file>\n</xliff>\n"
V20_PLAIN = """<unit id="u{i}" name="save.document.{i}">
  <segment id="s1" state="translated">
    <source>Save document {i} before closing the window, or the changes are lost</source>
    <target>Dokument {i} vor dem Schliessen speichern, sonst gehen die Aenderungen verloren</target>
  </segment>
</unit>
"""
V20_RICH = """<unit id="u{i}">
  <notes><note>Keep the tone of the menu</note></notes>
  <segment id="s1" state="reviewed">
    <source>Click <pc id="1" type="fmt">Save</pc> to keep document {i} on the disk<ph id="2"/></source>
    <target>Klicken Sie auf <pc id="1" type="fmt">Speichern</pc>, um Dokument {i} zu behalten<ph id="2"/></target>
  </segment>
</unit>
"""
VERSIONS = {
    "1.2": (V12_HEAD, V12_PLAIN, V12_RICH, V12_TAIL, "trans-unit"),
    "2.0": (V20_HEAD, V20_PLAIN, V20_RICH, V20_TAIL, "segment"),
}


def write_file(path, version, units):
    head, plain, rich, tail, _ = VERSIONS[version]
    with open(path, "w", encoding="utf-8") as out:
        out.write(head)
        for i in range(units):
            out.write((rich if i % 10 == 0 else plain).format(i=i))
        out.write(tail)


def lxml_loop(path, version):
    unit_tag = VERSIONS[version][4]
    namespace = "{urn:oasis:names:tc:xliff:document:%s}" % version
    count = 0
    for _event, unit in etree.iterparse(path, events=("end",), tag=namespace + unit_tag):
        source = unit.find(namespace + "source")
        target = unit.find(namespace + "target")
        texts = ("".join(source.itertext()) if source is not None else "",
                 "".join(target.itertext()) if target is not None else "")
        count += bool(texts[0])
        unit.clear(keep_tail=True)
    assert count == UNITS, count
    return count


def extractor_road(path):
    from varnu.parsers.xliff import XliffExtractor

    count = 0
    for _item in XliffExtractor(path).extract():
        count += 1
    assert count == UNITS, count


def materialize(path):
    from varnu._interchange_native import materialize_interchange

    # As the whole import asks for it: units of an id read before are handed back, not stored.
    repeats = []
    document = materialize_interchange(path, "xliff", None, None, None, "full", repeats=repeats)
    assert len(document.data) == UNITS and not repeats


def _child_peak(path):
    """Peak resident memory (KiB) of a fresh interpreter that extracts every item of ``path``."""
    return child_peak_kib(
        "from varnu.parsers.xliff import XliffExtractor\nfor _ in XliffExtractor(%r).extract(): pass" % path
    )


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for version in VERSIONS:
            path = os.path.join(tmp, "bench.xlf")
            write_file(path, version, UNITS)
            print(f"XLIFF {version}: {UNITS} units, {os.path.getsize(path) / 1e6:.1f} MB")
            lxml_seconds = best_of(lambda: lxml_loop(path, version), repeat=3)
            report(f"XLIFF {version} extractor, default options, vs minimal lxml loop",
                   best_of(lambda: extractor_road(path), repeat=3), lxml_seconds, target=1.0)
            report(f"XLIFF {version} materialize_interchange vs minimal lxml loop",
                   best_of(lambda: materialize(path), repeat=3), lxml_seconds, target=0.5)
            base_peak = _child_peak(path)
            large = os.path.join(tmp, "large.xlf")
            write_file(large, version, UNITS * 10)
            report(f"XLIFF {version} extractor peak memory, ten times the file, vs the base file",
                   _child_peak(large), base_peak, unit="KiB", target=1.2)
            os.remove(large)
            os.remove(path)


if __name__ == "__main__":
    main()
