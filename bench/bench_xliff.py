"""Reading generated XLIFF 1.2 and XLIFF 2.0 files of 200,000 units each (45 to 60 MB), on two
inputs per version: a real-like file with the texts of common.py (a placeholder in about one unit
in seven, inline codes, notes) and the plain file measured before it (a rich unit with codes and
a note every tenth, no placeholders).

- the extractor over every item, default options, against a minimal lxml iterparse loop that
  reads each unit's source and target text (target: ratio <= 1.0, for both versions);
- the whole document built natively, against the same loop (target <= 0.5);
- the extractor's peak resident memory over a file ten times larger, against the base file
  (target <= 1.2), on the real-like input only.
"""

import os
import tempfile

from common import NOTE_TEXT, best_of, child_peak_kib, has_note, report, unit_texts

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
# The real-like files: a unit template with {source}, {target} and {note} slots, the note
# element, and the inline codes around a bold word and at a line break.
V12_UNIT = """<trans-unit id="u{i}" resname="save.document.{i}">
  <source>{source}</source>
  <target state="translated">{target}</target>
{note}</trans-unit>
"""
V12_NOTE = '  <note from="developer">{}</note>\n'
V12_CODES = ('<g id="1" ctype="bold">', "</g>", '<x id="2"/>')
V20_UNIT = """<unit id="u{i}" name="save.document.{i}">
{note}  <segment id="s1" state="translated">
    <source>{source}</source>
    <target>{target}</target>
  </segment>
</unit>
"""
V20_NOTE = "  <notes><note>{}</note></notes>\n"
V20_CODES = ('<pc id="1" type="fmt">', "</pc>", '<ph id="2"/>')


def real_like_unit(template, note, codes):
    """A unit writer of the real-like file of one version."""

    def unit(i):
        source, target = unit_texts(i, codes)
        return template.format(i=i, source=source, target=target,
                               note=note.format(NOTE_TEXT) if has_note(i) else "")

    return unit


def plain_unit(plain, rich):
    """A unit writer of the plain file of one version."""
    return lambda i: (rich if i % 10 == 0 else plain).format(i=i)


# Per version: the head and tail of a file, its unit element, and its inputs by label (the
# real-like one first).
VERSIONS = {
    "1.2": (V12_HEAD, V12_TAIL, "trans-unit",
            [("real-like file", real_like_unit(V12_UNIT, V12_NOTE, V12_CODES)),
             ("plain file", plain_unit(V12_PLAIN, V12_RICH))]),
    "2.0": (V20_HEAD, V20_TAIL, "unit",
            [("real-like file", real_like_unit(V20_UNIT, V20_NOTE, V20_CODES)),
             ("plain file", plain_unit(V20_PLAIN, V20_RICH))]),
}


def write_file(path, version, units, unit):
    head, tail = VERSIONS[version][:2]
    with open(path, "w", encoding="utf-8") as out:
        out.write(head)
        for i in range(units):
            out.write(unit(i))
        out.write(tail)


def lxml_loop(path, version):
    """The loop a user writes: each unit read when it ends, then emptied and dropped from the
    tree with the siblings before it, so the tree stays small."""
    unit_tag = VERSIONS[version][2]
    namespace = "{urn:oasis:names:tc:xliff:document:%s}" % version
    # An XLIFF 2.0 unit holds its texts in segments; a 1.2 unit holds them itself.
    segment_path = namespace + "segment" if version == "2.0" else "."
    count = 0
    for _event, unit in etree.iterparse(path, events=("end",), tag=namespace + unit_tag):
        for segment in unit.iterfind(segment_path):
            source = segment.find(namespace + "source")
            target = segment.find(namespace + "target")
            texts = ("".join(source.itertext()) if source is not None else "",
                     "".join(target.itertext()) if target is not None else "")
            count += bool(texts[0])
        unit.clear()
        while unit.getprevious() is not None:
            del unit.getparent()[0]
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
        path = os.path.join(tmp, "bench.xlf")
        for version, (_head, _tail, _tag, inputs) in VERSIONS.items():
            for label, unit in inputs:
                write_file(path, version, UNITS, unit)
                print(f"XLIFF {version}, {label}: {UNITS} units, {os.path.getsize(path) / 1e6:.1f} MB",
                      flush=True)
                lxml_seconds = best_of(lambda: lxml_loop(path, version), repeat=3)
                report(f"XLIFF {version} extractor, default options, vs minimal lxml loop, {label}",
                       best_of(lambda: extractor_road(path), repeat=3), lxml_seconds, target=1.0)
                report(f"XLIFF {version} materialize_interchange vs minimal lxml loop, {label}",
                       best_of(lambda: materialize(path), repeat=3), lxml_seconds, target=0.5)
            real_like = inputs[0][1]
            write_file(path, version, UNITS, real_like)
            base_peak = _child_peak(path)
            large = os.path.join(tmp, "large.xlf")
            write_file(large, version, UNITS * 10, real_like)
            report(f"XLIFF {version} extractor peak memory, ten times the file, vs the base file, "
                   "real-like file", _child_peak(large), base_peak, unit="KiB", target=1.2)
            os.remove(large)
            os.remove(path)


if __name__ == "__main__":
    main()
