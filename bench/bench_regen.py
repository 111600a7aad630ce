"""Regeneration of generated TMX and XLIFF originals of 200,000 units (three `tuv` per `tu`, about
one unit in ten with properties, a note and paired inline codes, a placeholder in about one in
seven), every German target changed, from a whole document:

- against `xmllint --stream --noout` over the same file (target: ratio <= 2.0);
- against lxml parsing the file, making the same change and writing it (target: ratio <= 0.5,
  that is at least twice as fast);
- peak resident memory regenerating from a streaming document over a file ten times larger,
  against the base file (target <= 1.2); the memory figure uses 20,000 and 200,000 units so that
  the larger file stays at about 70 MB on a shared machine.
"""

import os
import shutil
import subprocess
import tempfile

from common import PLAIN_TEXTS, TMX_CODES, best_of, best_of_each, child_peak_kib, report, unit_texts

from lxml import etree

UNITS = 200_000
MEMORY_UNITS = 20_000
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"

_TMX_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">\n'
    '<header creationtool="bench" creationtoolversion="1" srclang="en-US" datatype="plaintext" '
    'segtype="sentence" adminlang="en-US" o-tmf="bench"/>\n<body>\n'
)
_XLIFF_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    f'<xliff version="1.2" xmlns="{XLIFF_NS}">\n'
    '<file original="bench.txt" source-language="en-US" target-language="de-DE" datatype="plaintext">\n'
    "<body>\n"
)
_XLIFF_CODES = ('<bpt id="1">&lt;b&gt;</bpt>', '<ept id="1">&lt;/b&gt;</ept>', '<ph id="2">&lt;br/&gt;</ph>')
_FRENCH = "Enregistrez le document {n} avant de fermer"


def _texts(n, codes):
    if n % 10 == 0:
        open_code, close_code, _ = codes
        return (f"Click {open_code}Save{close_code} to keep draft {n}",
                f"Klicken Sie auf {open_code}Speichern{close_code}, um Entwurf {n} zu behalten")
    return unit_texts(n, codes)


def source_text(n):
    """Unit ``n``'s source as the readers take it: the codes' own content is not text."""
    return _texts(n, ("", "", ""))[0]


def tmx_unit(n):
    source, target = _texts(n, TMX_CODES)
    extra = ""
    if n % 10 == 0:
        extra = ('  <prop type="x-project">Desktop</prop><prop type="status">approved</prop>\n'
                 "  <note>Menu entry; keep it short</note>\n")
    return (f'<tu tuid="u{n}" changedate="20240203T040506Z">\n{extra}'
            f'  <tuv xml:lang="en-US"><seg>{source}</seg></tuv>\n'
            f'  <tuv xml:lang="de-DE"><seg>{target}</seg></tuv>\n'
            f'  <tuv xml:lang="fr-FR"><seg>{_FRENCH.format(n=n)}</seg></tuv>\n</tu>\n')


def xliff_unit(n):
    source, target = _texts(n, _XLIFF_CODES)
    note = '\n  <note from="dev">Menu entry; keep it short</note>' if n % 10 == 0 else ""
    return (f'<trans-unit id="u{n}">\n  <source>{source}</source>\n'
            f'  <target state="translated">{target}</target>{note}\n</trans-unit>\n')


def write_file(path, head, unit, tail, units):
    with open(path, "w", encoding="utf-8") as out:
        out.write(head)
        for n in range(units):
            out.write(unit(n))
        out.write(tail)


FORMATS = {
    "tmx": (_TMX_HEAD, tmx_unit, "</body>\n</tmx>\n"),
    "xliff": (_XLIFF_HEAD, xliff_unit, "</body>\n</file>\n</xliff>\n"),
}


def new_text(n):
    return PLAIN_TEXTS[1].format(n=n) + " (neu)"


def document(units):
    from varnu.data.structure import BaseStructure, Data, TargetData

    return BaseStructure(source_locale="en-US", target_locale="de-DE", data={
        f"u{n}": Data(source_text(n), targets={"de-DE": TargetData(text=new_text(n))}) for n in range(units)
    })


def lxml_change(fmt, path, out):
    """The same change by a whole tree: parse, replace each German segment or target, write."""
    tree = etree.parse(path, etree.XMLParser(resolve_entities=False, no_network=True))
    if fmt == "tmx":
        for n, tu in enumerate(tree.getroot().iter("tu")):
            for tuv in tu.iter("tuv"):
                if tuv.get(XML_LANG) == "de-DE":
                    seg = tuv.find("seg")
                    for child in list(seg):
                        seg.remove(child)
                    seg.text = new_text(n)
    else:
        for n, unit in enumerate(tree.getroot().iter(f"{{{XLIFF_NS}}}trans-unit")):
            target = unit.find(f"{{{XLIFF_NS}}}target")
            for child in list(target):
                target.remove(child)
            target.text = new_text(n)
    tree.write(out, encoding="UTF-8", xml_declaration=True)


# The sources are the file's (regeneration keeps a unit whose source is not its entry's), made by
# the generator's own rule without importing this module (and lxml) into the measured child.
_MEMORY_CHILD = """
import sys
sys.path.insert(0, {bench!r})
from common import unit_texts
from varnu.data.structure import Data, StreamingStructure, TargetData
from varnu.exporters.regen import regen_{fmt}
def source_text(n):
    if n % 10 == 0:
        return "Click Save to keep draft %d" % n
    return unit_texts(n, ("", "", ""))[0]
units = ((f"u{{n}}", Data(source_text(n), targets={{"de-DE": TargetData(text="neu %d" % n)}}))
         for n in range({units}))
regen_{fmt}(StreamingStructure(source_locale="en-US", target_locale="de-DE", items=units), {path!r}, {out!r})
"""


def main():
    from varnu.exporters.regen import regen_tmx, regen_xliff

    regen = {"tmx": regen_tmx, "xliff": regen_xliff}
    with tempfile.TemporaryDirectory(prefix="varnu-bench-regen-") as folder:
        for fmt, (head, unit, tail) in FORMATS.items():
            path = os.path.join(folder, f"base.{fmt}")
            out = os.path.join(folder, f"out.{fmt}")
            write_file(path, head, unit, tail, UNITS)
            whole = document(UNITS)
            size = os.path.getsize(path) / 1e6
            def run_ours():
                regen[fmt](whole, path, out)

            if shutil.which("xmllint"):
                # In turn, so that a load that comes and goes weighs on both sides of the ratio.
                ours, stream = best_of_each(
                    run_ours, lambda: subprocess.run(["xmllint", "--stream", "--noout", path], check=True), repeat=3)
                report(f"regen.{fmt}, {UNITS} units ({size:.0f} MB), vs xmllint --stream --noout",
                       ours, stream, target=2.0)
            else:
                ours = best_of(run_ours, repeat=3)
            report(f"regen.{fmt}, {UNITS} units, vs lxml parse, modify and write",
                   ours, best_of(lambda: lxml_change(fmt, path, out), repeat=3), target=0.5)

            small = os.path.join(folder, f"small.{fmt}")
            large = os.path.join(folder, f"large.{fmt}")
            write_file(small, head, unit, tail, MEMORY_UNITS)
            write_file(large, head, unit, tail, MEMORY_UNITS * 10)
            bench = os.path.dirname(os.path.abspath(__file__))
            peaks = [child_peak_kib(_MEMORY_CHILD.format(fmt=fmt, units=count, path=p, out=out, bench=bench))
                     for p, count in ((small, MEMORY_UNITS), (large, MEMORY_UNITS * 10))]
            report(f"regen.{fmt} peak memory, streaming document, ten times the file, vs the base file",
                   peaks[1], peaks[0], unit=" KiB", target=1.2)
            for p in (path, small, large, out):
                os.remove(p)


if __name__ == "__main__":
    main()
