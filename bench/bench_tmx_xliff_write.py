"""Writing TMX and XLIFF: the exporters against lxml's incremental writer, and against
xmllint reading what they wrote.

- TMX, 200,000 units (en and de, one unit in ten with notes, properties and a paired code):
  `export_tmx` against lxml `etree.xmlfile` writing the same `tu` elements, each `tuv` built
  as an element and written (target: ratio <= 0.25).
- XLIFF with a selected target locale, the same units: `export_xliff` against lxml
  `etree.xmlfile` writing the same trans-units (target: ratio <= 0.3).
- Each export against `xmllint --stream --noout` over the file it wrote (target: <= 1.5).
- `document.export.tmx(path)` (the document's proxy, which offers the job to the native
  interchange library first) against `export_tmx(document, path)`, on a 10-unit document (the
  median of 600 calls each) and a 200,000-unit one (the best of 15) (target: <= 1.0).
- XLIFF of a whole document with two target locales (the real-like TMX memory of 50,000 units,
  a third language in half of them, read with the defaults): `export_xliff`, which writes one
  `file` element per locale, against lxml `etree.xmlfile` writing the same file elements as a
  user would (target: <= 1.0), and against `export_tmx` of the same document (target: <= 2.0).
- Peak resident memory of `export_tmx` and of `export_xliff` (with a selected target locale
  and without one, where the split spools to disk) over a streaming document ten times larger
  than the base, and of an XLIFF file's conversion to TMX (a streamed file's export proxy)
  over a file ten times larger than the base (target: <= 1.2).

The documents are generated here; the streaming ones are made lazily, unit by unit.
"""

import os
import subprocess
import tempfile
import time
from pathlib import Path

from common import PLACEHOLDER_TEXTS, best_of_each, child_peak_kib, median_of_each, report, write_tmx

UNITS = 200_000
MEMORY_UNITS = 20_000
SPLIT_UNITS = 50_000

HERE = Path(__file__).resolve().parent


def make_units(count, *, per_locale=False):
    from varnu.data.structure import CodePart, Comment, Data, Origin, Tags, TargetData, TextPart, TranslationStatus
    from varnu.data.tag_types import TieData, TieType

    for i in range(count):
        source = "Hello, world number %d & more" % i
        target = "Hallo Welt %d" % i
        if i % 7 == 3:
            # A runtime placeholder, as about one catalogue string in seven has.
            source, target = (text.format(n=i) for text in PLACEHOLDER_TEXTS[i % len(PLACEHOLDER_TEXTS)])
        if i % 10 == 0:
            tag_map = {
                "1": TieData("1", TieType.B_OPEN, pair_id="p", order=0),
                "2": TieData("2", TieType.B_CLOSE, pair_id="p", order=1),
            }
            parts = [TextPart("Hello, "), CodePart("1"), TextPart("world"), CodePart("2"),
                     TextPart(" number %d & more" % i)]
            unit = Data(
                source, target=None if per_locale else target, status=TranslationStatus.TRANSLATED,
                tags=Tags(source_parts=parts, source_tag_map=tag_map),
                comments=[Comment("note %d" % i, origin=Origin(project="bench"))],
                extensions={"property.domain": "ui"},
            )
        else:
            unit = Data(source, target=None if per_locale else target, status=TranslationStatus.TRANSLATED)
        if per_locale:
            unit.targets["de"] = TargetData(target)
        yield "k%d" % i, unit


def whole_document(count):
    from varnu.data.structure import BaseStructure

    return BaseStructure(source_locale="en", target_locale="de", data=dict(make_units(count)))


def streaming_document(count, target_locale="de"):
    from varnu.data.structure import StreamingStructure

    return StreamingStructure(source_locale="en", target_locale=target_locale,
                              target_locales=() if target_locale else ("de",),
                              items=make_units(count, per_locale=target_locale is None))


def lxml_tmx(document, path):
    from lxml import etree

    from varnu.data.structure import TextPart

    xml_lang = "{http://www.w3.org/XML/1998/namespace}lang"

    def tuv(lang, text, parts, tag_map):
        node = etree.Element("tuv", {xml_lang: lang})
        seg = etree.SubElement(node, "seg")
        last = None
        if parts:
            for part in parts:
                if isinstance(part, TextPart):
                    if last is None:
                        seg.text = (seg.text or "") + part.value
                    else:
                        last.tail = (last.tail or "") + part.value
                    continue
                code = tag_map[part.ref]
                name = "bpt" if code.type.value.endswith(".open") else "ept"
                last = etree.SubElement(seg, name, {"i": "0"})
                last.text = '<varnu id="p">' if name == "bpt" else "</varnu>"
        else:
            seg.text = text
        node.text = "\n        "
        seg.tail = "\n      "
        return node

    with open(path, "wb") as out, etree.xmlfile(out, encoding="UTF-8") as xf:
        xf.write_declaration()
        with xf.element("tmx", version="1.4"):
            xf.write("\n  ")
            xf.write(etree.Element("header", srclang="en"))
            xf.write("\n  ")
            with xf.element("body"):
                for unit_id, unit in document.data.items():
                    xf.write("\n    ")
                    with xf.element("tu", tuid=unit_id):
                        if unit.status.value != "unknown":
                            xf.write("\n      ")
                            with xf.element("prop", type="x-status"):
                                xf.write(unit.status.value)
                        for key, value in unit.extensions.items():
                            if key.startswith("property."):
                                xf.write("\n      ")
                                with xf.element("prop", type=key[9:]):
                                    xf.write(value)
                        for comment in unit.comments:
                            xf.write("\n      ")
                            with xf.element("note"):
                                xf.write(comment.context)
                        tags = unit.tags
                        xf.write("\n      ")
                        xf.write(tuv("en", unit.source, tags.source_parts if tags else None,
                                     tags.source_tag_map if tags else None))
                        if unit.target is not None:
                            xf.write("\n      ")
                            xf.write(tuv("de", unit.target, None, None))
                        xf.write("\n    ")
                xf.write("\n  ")
            xf.write("\n")


def lxml_xliff(document, path):
    from lxml import etree

    from varnu.data.structure import TextPart

    ns = "{urn:oasis:names:tc:xliff:document:1.2}"
    with open(path, "wb") as out, etree.xmlfile(out, encoding="UTF-8") as xf:
        xf.write_declaration()
        with xf.element(ns + "xliff", nsmap={None: ns[1:-1]}, version="1.2"):
            xf.write("\n  ")
            with xf.element(ns + "file", original="varnu", datatype="plaintext",
                            **{"source-language": "en", "target-language": "de"}):
                xf.write("\n    ")
                xf.write(etree.Element("header"))
                xf.write("\n    ")
                with xf.element(ns + "body"):
                    for unit_id, unit in document.data.items():
                        xf.write("\n      ")
                        with xf.element(ns + "trans-unit", id=unit_id):
                            xf.write("\n        ")
                            with xf.element(ns + "source"):
                                tags = unit.tags
                                if tags and tags.source_parts:
                                    for part in tags.source_parts:
                                        if isinstance(part, TextPart):
                                            xf.write(part.value)
                                        else:
                                            code = tags.source_tag_map[part.ref]
                                            name = "bx" if code.type.value.endswith(".open") else "ex"
                                            xf.write(etree.Element(name, id=code.id, rid=code.pair_id))
                                else:
                                    xf.write(unit.source)
                            if unit.target is not None:
                                xf.write("\n        ")
                                with xf.element(ns + "target", state="translated"):
                                    xf.write(unit.target)
                            for comment in unit.comments:
                                xf.write("\n        ")
                                with xf.element(ns + "note"):
                                    xf.write(comment.context)
                            xf.write("\n      ")
                    xf.write("\n    ")
                xf.write("\n  ")
            xf.write("\n")


def lxml_xliff_per_locale(document, path):
    """One `file` element per target locale, each unit with that locale's target, as a user
    writes them with lxml from the document's units."""
    from lxml import etree

    ns = "{urn:oasis:names:tc:xliff:document:1.2}"
    with open(path, "wb") as out, etree.xmlfile(out, encoding="UTF-8") as xf:
        xf.write_declaration()
        with xf.element(ns + "xliff", nsmap={None: ns[1:-1]}, version="1.2"):
            for locale in document.target_locales:
                xf.write("\n  ")
                with xf.element(ns + "file", original="varnu", datatype="plaintext",
                                **{"source-language": document.source_locale, "target-language": locale}):
                    xf.write("\n    ")
                    with xf.element(ns + "body"):
                        for unit_id, unit in document.data.items():
                            xf.write("\n      ")
                            with xf.element(ns + "trans-unit", id=unit_id):
                                xf.write("\n        ")
                                with xf.element(ns + "source"):
                                    xf.write(unit.source)
                                target = unit.targets.get(locale)
                                if target is not None and target.text is not None:
                                    xf.write("\n        ")
                                    with xf.element(ns + "target"):
                                        xf.write(target.text)
                                for comment in unit.comments:
                                    xf.write("\n        ")
                                    with xf.element(ns + "note"):
                                        xf.write(comment.context)
                                xf.write("\n      ")
                        xf.write("\n    ")
                    xf.write("\n  ")
            xf.write("\n")


def split_rows(tmp):
    """XLIFF of a whole document with two target locales, read from a real-like memory."""
    import varnu

    source = os.path.join(tmp, "split.tmx")
    write_tmx(source, SPLIT_UNITS)
    document = varnu.parse.tmx(source, progress=False)
    ours = os.path.join(tmp, "split.xlf")
    theirs = os.path.join(tmp, "split-lxml.xlf")
    tmx = os.path.join(tmp, "split-out.tmx")
    mine, peer, same = best_of_each(lambda: varnu.export.xliff(document, ours),
                                    lambda: lxml_xliff_per_locale(document, theirs),
                                    lambda: varnu.export.tmx(document, tmx), repeat=5)
    label = "XLIFF of a whole document with 2 target locales, %d units read with the defaults" % SPLIT_UNITS
    report(label + ": export vs lxml xmlfile", mine, peer, target=1.0)
    # For the record: TMX keeps every target in one file, so it needs no split.
    report(label + ": export vs export_tmx of it", mine, same)


def xmllint_stream(path):
    start = time.perf_counter()
    subprocess.run(["xmllint", "--stream", "--noout", path], check=True)
    return time.perf_counter() - start


def proxy_rows(tmp):
    from varnu.exporters.tmx import export_tmx

    # Both roads do the same work, so the ratio is all noise unless each side gets enough rounds.
    # At the small size a call is mostly the atomic commit's file-system calls, whose jitter
    # decides the best of any number of rounds: the median of many says more.
    for count, repeat, each in ((10, 600, median_of_each), (UNITS, 15, best_of_each)):
        document = whole_document(count)
        ours = os.path.join(tmp, "proxy.tmx")
        theirs = os.path.join(tmp, "direct.tmx")
        mine, peer = each(lambda: document.export.tmx(ours), lambda: export_tmx(document, theirs),
                          repeat=repeat)
        report("document.export.tmx vs export_tmx, %d units" % count, mine, peer, target=1.0)


def main():
    from varnu.exporters.tmx import export_tmx
    from varnu.exporters.xliff import export_xliff

    with tempfile.TemporaryDirectory() as tmp:
        split_rows(tmp)
        proxy_rows(tmp)
        document = whole_document(UNITS)
        for name, export, baseline, target in (
            ("TMX", export_tmx, lxml_tmx, 0.25),
            ("XLIFF", export_xliff, lxml_xliff, 0.3),
        ):
            ours = os.path.join(tmp, "ours." + name.lower())
            theirs = os.path.join(tmp, "theirs." + name.lower())
            export(document, ours)
            lint = [float("inf")]

            def lint_ours():
                lint[0] = min(lint[0], xmllint_stream(ours))

            mine, peer, _ = best_of_each(lambda: export(document, ours),
                                         lambda: baseline(document, theirs), lint_ours, repeat=5)
            report("%s, %d units: export vs lxml xmlfile" % (name, UNITS), mine, peer, target=target)
            report("%s, %d units: export vs xmllint --stream --noout of its file" % (name, UNITS),
                   mine, lint[0], target=1.5)

        for label, call in (
            ("export_tmx", "export_tmx(b.streaming_document(%d), %r)"),
            ("export_xliff, selected target", "export_xliff(b.streaming_document(%d), %r)"),
            ("export_xliff, split", "export_xliff(b.streaming_document(%d, None), %r)"),
        ):
            path = os.path.join(tmp, "memory.xml")

            def peak(count):
                return child_peak_kib(
                    "sys.path.insert(0, %r); import bench_tmx_xliff_write as b\n"
                    "from varnu.exporters.tmx import export_tmx\n"
                    "from varnu.exporters.xliff import export_xliff\n" % str(HERE)
                    + call % (count, path)
                )

            report("%s peak memory, %d units vs %d units (streaming)" % (label, MEMORY_UNITS * 10, MEMORY_UNITS),
                   peak(MEMORY_UNITS * 10), peak(MEMORY_UNITS), unit="kB", target=1.2)

        # An XLIFF file converted to TMX (a streamed file's export proxy, converted natively):
        # what the read of the input holds must not grow with the file either.
        def converted_peak(count):
            source = os.path.join(tmp, "memory-%d.xlf" % count)
            child_peak_kib(
                "sys.path.insert(0, %r); import bench_tmx_xliff_write as b\n"
                "from varnu.exporters.xliff import export_xliff\n"
                "export_xliff(b.streaming_document(%d), %r)" % (str(HERE), count, source)
            )
            return child_peak_kib(
                "import varnu.importers as im\nd = im.stream_xliff(%r)\nd.export.tmx(%r)"
                % (source, os.path.join(tmp, "memory.tmx"))
            )

        report("XLIFF file to TMX peak memory, %d units vs %d units (streamed, export proxy)"
               % (MEMORY_UNITS * 10, MEMORY_UNITS),
               converted_peak(MEMORY_UNITS * 10), converted_peak(MEMORY_UNITS), unit="kB", target=1.2)


if __name__ == "__main__":
    main()
