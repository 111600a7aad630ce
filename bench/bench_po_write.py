"""PO writing against peers, on units made at run time from the machine's real catalogues.

200,000 units (msgids made unique; one in ten plural, one in ten with comments, references and
flags) are written by `export_po`, and the figures are:
- `export_po` against polib building a POFile of the same entries and calling save(): >= 4x faster;
- `export_po` against `msgfmt -c -o /dev/null` over the file it wrote: <= 0.75 (msgcat's pass over
  the same file is printed beside it);
- a catalogue of 200,000 entries like real ones (a placeholder in about one entry in seven, plural
  entries, contexts, comments, references and flags) read with `varnu.parse.po` and written with
  `varnu.write.po`, both with their default options, against polib's `pofile` and `save` of the
  same file: <= 0.25 (the same write without placeholder resolution is printed beside it);
- peak resident memory over a streaming document ten times larger, against the base: <= 1.2.
"""

import gc
import glob
import os
import subprocess
import sys
import tempfile
import time

from common import PLACEHOLDER_TEXTS, best_of_each, child_peak_kib, report

UNITS = 200_000


def catalogue_pairs(limit):
    """(msgid, msgstr) pairs of the installed catalogues, until `limit` are collected."""
    import polib

    pairs = []
    for mo in sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/*.mo")):
        try:
            text = subprocess.run(["msgunfmt", mo], capture_output=True, check=True, text=True).stdout
            catalogue = polib.pofile(text)
        except Exception:  # a catalogue that cannot be read is no input
            continue
        for entry in catalogue:
            if entry.msgid and entry.msgstr and not entry.msgid_plural:
                pairs.append((entry.msgid.replace("\n", " "), entry.msgstr.replace("\n", " ")))
        if len(pairs) >= limit:
            break
    if not pairs:
        sys.exit("bench_po_write: no gettext catalogue found under /usr/share/locale")
    return pairs


def units(pairs, count):
    """(unit id, Data) pairs made from the catalogue texts, made up afresh on each call."""
    from varnu.data.structure import Comment, Data, Plural, PluralCategory

    for n in range(count):
        source, target = pairs[n % len(pairs)]
        source = "%s [%d]" % (source, n)  # unique msgids
        extensions = {}
        comments = []
        if n % 10 == 3:
            comments = [Comment(context="note %d" % n)]
            extensions = {"references": "src/file%d.c:%d, src/other.c" % (n % 97, n), "flags": "no-wrap"}
        if n % 10 == 7:
            plural = Plural(variant=source + " (plural)", category=PluralCategory("one"))
            yield "p%d[0]" % n, Data(source=source, target=target, plural=plural)
            plural = Plural(variant=source + " (plural)", category=PluralCategory("other"))
            yield "p%d[1]" % n, Data(source=source + " (plural)", target=target + " (n)", plural=plural)
            continue
        yield "u%d" % n, Data(source=source, target=target, comments=comments, extensions=extensions)


def streaming_document(pairs, count):
    from varnu.data.structure import StreamingStructure

    return StreamingStructure(source_locale="en", target_locale="de", items=units(pairs, count))


def whole_document(items):
    from varnu.data.structure import BaseStructure

    return BaseStructure(source_locale="en", target_locale="de", data=dict(items))


def polib_save(items, path):
    """polib building a POFile of the (unit id, unit) pairs ``items`` and saving it."""
    import polib

    catalogue = polib.POFile()
    catalogue.metadata = {
        "Content-Type": "text/plain; charset=UTF-8",
        "Language": "de",
        "Plural-Forms": "nplurals=2; plural=(n != 1);",
    }
    pending = {}
    for unit_id, data in items:
        if data.plural is not None:
            base = unit_id[: unit_id.rindex("[")]
            if base not in pending:
                entry = polib.POEntry(msgid=data.source, msgid_plural=data.plural.variant,
                                      msgstr_plural={0: data.target}, comment=unit_id_marker(base))
                pending[base] = entry
                catalogue.append(entry)
            else:
                pending.pop(base).msgstr_plural[1] = data.target
            continue
        # The same entries as export_po writes: a unit id that is not the msgid is kept in an
        # extracted comment after the unit's own.
        entry = polib.POEntry(msgid=data.source, msgstr=data.target, comment=unit_id_marker(unit_id))
        if data.comments:
            entry.comment = data.comments[0].context + "\n" + entry.comment
            entry.occurrences = [tuple(r.strip().rsplit(":", 1)) if ":" in r else (r.strip(), "")
                                 for r in data.extensions["references"].split(",")]
            entry.flags = [data.extensions["flags"]]
        catalogue.append(entry)
    catalogue.save(path)


def unit_id_marker(unit_id):
    return "varnu-unit-id-v1:" + unit_id.encode("utf-8").hex()


def same_entries(ours, theirs):
    """Whether polib reads the same entries from both files."""
    import polib

    def entries(path):
        return [(e.msgid, e.msgid_plural, e.msgstr, dict(e.msgstr_plural), e.comment, e.occurrences, e.flags)
                for e in polib.pofile(path)]

    return entries(ours) == entries(theirs)


def po_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_catalogue(path, pairs, count):
    """A PO file of ``count`` entries made from the catalogue texts: a placeholder in about one
    entry in seven, one in ten plural, one in six with a context, one in four with comments and
    references."""
    with open(path, "w", encoding="utf-8") as out:
        out.write('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
                  '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n')
        for n in range(count):
            if n % 7 == 3:
                # The shared texts are XML content: their doubled braces are single ones here.
                source, target = (text.format(n=n).replace("{{", "{").replace("}}", "}")
                                  for text in PLACEHOLDER_TEXTS[n % len(PLACEHOLDER_TEXTS)])
            else:
                source, target = pairs[n % len(pairs)]
                source = "%s [%d]" % (source, n)
            out.write("\n")
            if n % 4 == 1:
                out.write("#. note %d\n#: src/file%d.c:%d src/other.c:%d\n" % (n, n % 97, n, n + 3))
            if n % 7 == 3:
                out.write("#, c-format\n")
            if n % 6 == 2:
                out.write("msgctxt %s\n" % po_string("menu %d" % (n % 50)))
            if n % 10 == 7:
                out.write("msgid %s\nmsgid_plural %s\nmsgstr[0] %s\nmsgstr[1] %s\n" % (
                    po_string(source), po_string(source + " (n)"), po_string(target), po_string(target + " (n)")))
            else:
                out.write("msgid %s\nmsgstr %s\n" % (po_string(source), po_string(target)))


def read_and_write(pairs, root):
    """`varnu.parse.po` then `varnu.write.po` of a catalogue, against polib reading and saving it."""
    import polib
    import varnu.parse
    import varnu.write
    from varnu.exporters.po import export_po

    source = os.path.join(root, "catalogue.po")
    write_catalogue(source, pairs, UNITS)
    ours = os.path.join(root, "read-ours.po")
    kept = {}

    def varnu_road():
        document = varnu.parse.po(source)
        varnu.write.po(document, ours)
        kept["document"] = document

    ours_time, polib_time = best_of_each(
        varnu_road, lambda: polib.pofile(source).save(os.path.join(root, "read-polib.po")), repeat=3)
    report("parse.po + write.po (default options) vs polib pofile + save", ours_time, polib_time, target=0.25)
    document = kept.pop("document")
    write_time, literal_time = best_of_each(
        lambda: varnu.write.po(document, ours),
        lambda: export_po(document, ours, resolve_placeholders=False), repeat=3)
    print("of which write.po %.4gs; without placeholder resolution %.4gs" % (write_time, literal_time), flush=True)


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, capture_output=True)
    return time.perf_counter() - start


def main():
    from varnu.exporters.po import export_po

    pairs = catalogue_pairs(20_000)
    with tempfile.TemporaryDirectory(prefix="bench-po-write-") as root:
        ours = os.path.join(root, "ours.po")
        theirs = os.path.join(root, "polib.po")
        sample = list(units(pairs, 2000))
        export_po(whole_document(sample), ours)
        polib_save(sample, theirs)
        assert same_entries(ours, theirs), "the polib baseline no longer writes the same entries"
        # Both writers read the same units, made once: making them is neither writer's work.
        items = list(units(pairs, UNITS))
        document = whole_document(items)
        # Kept out of the collector's passes, which would otherwise walk them for whichever
        # writer allocates more.
        gc.collect()
        gc.freeze()
        export_po(document, ours)
        tools = {"msgfmt": float("inf"), "msgcat": float("inf")}

        def tool(name, argv):
            tools[name] = min(tools[name], timed(argv))

        export_time, polib_time, _, _ = best_of_each(
            lambda: export_po(document, ours),
            lambda: polib_save(items, theirs),
            lambda: tool("msgfmt", ["msgfmt", "-c", "-o", "/dev/null", ours]),
            lambda: tool("msgcat", ["msgcat", "-o", "/dev/null", ours]),
            repeat=3,
        )
        report("export_po vs polib POFile.save (speed-up)", polib_time / export_time, 1.0,
               unit="x", target=4.0, higher_is_better=True)
        msgfmt_time, msgcat_time = tools["msgfmt"], tools["msgcat"]
        report("export_po vs msgfmt -c over its file", export_time, msgfmt_time, target=0.75)
        print("msgcat over the same file: %.4gs (export_po %.4gs)" % (msgcat_time, export_time), flush=True)
        del document, items
        gc.unfreeze()
        read_and_write(pairs, root)

    code = (
        "import bench_po_write as b\n"
        "from varnu.exporters.po import export_po\n"
        "import tempfile, os\n"
        "pairs = b.catalogue_pairs(20000)\n"
        "d = tempfile.mkdtemp()\n"
        "export_po(b.streaming_document(pairs, %d), os.path.join(d, 'o.po'))\n"
        "os.remove(os.path.join(d, 'o.po')); os.rmdir(d)\n"
    )
    prelude = "import sys; sys.path.insert(0, %r)\n" % os.path.dirname(os.path.abspath(__file__))
    base_peak = child_peak_kib(prelude + code % UNITS)
    large_peak = child_peak_kib(prelude + code % (UNITS * 10))
    report("export_po peak memory, 10x document vs base", large_peak, base_peak, unit="KiB", target=1.2)


if __name__ == "__main__":
    main()
