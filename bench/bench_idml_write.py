"""IDML package writing against a Python zipfile copy of the same package, on generated inputs.

A package of 40 stories (about 40 MB of story XML, 80,000 paragraphs, styled ranges, line breaks
and tables with nested paragraphs) is read by the IDML reader once; then:
- `export_idml` with every paragraph translated, against zipfile copying the package (every member
  inflated and written again under its record): <= 2.0;
- the same export for a locale with no translation (a pure copy), against the same copy: <= 1.0;
- peak resident memory of the export of one story of 50 MB against one of 5 MB: <= 1.25.
"""

import os
import sys
import tempfile
import zipfile

from common import best_of_each, child_peak_kib, report

NS = "http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"
STORIES = 40
PARAGRAPHS = 80_000


def paragraph(n):
    if n % 50 == 7:
        # A table whose cells hold paragraphs of their own, inside a paragraph.
        cells = "".join(
            "<Cell><ParagraphStyleRange><CharacterStyleRange><Content>Cell %d.%d of the table"
            "</Content></CharacterStyleRange></ParagraphStyleRange></Cell>" % (n, c)
            for c in range(2)
        )
        return ("<ParagraphStyleRange AppliedParagraphStyle=\"ParagraphStyle/Body\">"
                "<CharacterStyleRange><Content>Table %d</Content><Table>%s</Table>"
                "</CharacterStyleRange></ParagraphStyleRange>\n" % (n, cells))
    if n % 5 == 2:
        return ("<ParagraphStyleRange AppliedParagraphStyle=\"ParagraphStyle/Body\">"
                "<CharacterStyleRange><Content>Press the button number %d </Content></CharacterStyleRange>"
                "<CharacterStyleRange AppliedCharacterStyle=\"CharacterStyle/Bold\"><Content>Start"
                "</Content></CharacterStyleRange><CharacterStyleRange><Content> and wait until the "
                "light turns green; then let go of it. Some more words follow here to make the "
                "paragraph as long as a real one is, in a real brochure of real length.</Content>"
                "</CharacterStyleRange></ParagraphStyleRange>\n" % n)
    return ("<ParagraphStyleRange AppliedParagraphStyle=\"ParagraphStyle/Body\">"
            "<CharacterStyleRange AppliedCharacterStyle=\"CharacterStyle/$ID/[No character style]\" "
            "PointSize=\"11\"><Content>Paragraph %d of the story, with words enough to look like "
            "a paragraph of running text in a brochure.</Content><Br/><Content>A second line "
            "that follows the break, and closes the paragraph with some more text in it.</Content>"
            "</CharacterStyleRange></ParagraphStyleRange>\n" % n)


def story(first, count):
    body = "".join(paragraph(n) for n in range(first, first + count))
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<idPkg:Story xmlns:idPkg="%s" DOMVersion="8.0"><Story Self="u%d">\n%s</Story>'
            '</idPkg:Story>\n' % (NS, first, body)).encode()


def make_package(path, stories, paragraphs):
    per_story = paragraphs // stories
    total = 0
    with zipfile.ZipFile(path, "w") as package:
        package.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.adobe.indesign-idml-package",
                         compress_type=zipfile.ZIP_STORED)
        package.writestr("designmap.xml", b"<Document/>" * 1000, compress_type=zipfile.ZIP_DEFLATED)
        for s in range(stories):
            data = story(s * per_story, per_story)
            total += len(data)
            package.writestr("Stories/Story_u%d.xml" % s, data, compress_type=zipfile.ZIP_DEFLATED)
        package.comment = b"generated"
    return total


def zipfile_copy(source, target):
    with zipfile.ZipFile(source) as before, zipfile.ZipFile(target, "w", allowZip64=True) as after:
        after.comment = before.comment
        for info in before.infolist():
            with before.open(info) as member, after.open(info, "w", force_zip64=info.file_size >= 2000000000) as out:
                while True:
                    chunk = member.read(1048576)
                    if not chunk:
                        break
                    out.write(chunk)


def read_document(path, translate):
    from varnu.data.structure import BaseStructure
    from varnu.parsers.idml import IdmlExtractor

    units = dict(IdmlExtractor(path).extract())
    if translate:
        for unit in units.values():
            unit.target = unit.source.upper()
    return BaseStructure(source_locale="en", target_locale="de", data=units)


MEMORY_CODE = """
from varnu.data.structure import StreamingStructure
from varnu.exporters.idml import export_idml
from varnu.parsers.idml import IdmlExtractor

def translated(path):
    for unit_id, unit in IdmlExtractor(path).extract():
        unit.target = unit.source.upper()
        yield unit_id, unit

path = %(path)r
export_idml(StreamingStructure(source_locale="en", target_locale="de", items=translated(path)), %(out)r, path)
"""


def main():
    from varnu.exporters.idml import export_idml

    with tempfile.TemporaryDirectory() as directory:
        source = os.path.join(directory, "source.idml")
        size = make_package(source, STORIES, PARAGRAPHS)
        print("package: %d stories, %.1f MB of story XML, %d paragraphs" % (STORIES, size / 1e6, PARAGRAPHS))
        translated = read_document(source, True)
        untranslated = read_document(source, False)
        copied = os.path.join(directory, "copy.idml")
        out = os.path.join(directory, "out.idml")
        # In turn, so that a slow spell of a shared machine weighs on every side alike.
        translated_time, untranslated_time, baseline = best_of_each(
            lambda: export_idml(translated, out, source),
            lambda: export_idml(untranslated, out, source),
            lambda: zipfile_copy(source, copied),
            repeat=7,
        )
        report("IDML export, every paragraph translated, vs zipfile copy", translated_time, baseline, target=2.0)
        report("IDML export, no translation (a pure copy), vs zipfile copy", untranslated_time, baseline,
               target=1.0)

        peaks = []
        # About 5 MB and 50 MB of story XML in one story, read and written as a stream.
        for paragraphs in (10_000, 100_000):
            path = os.path.join(directory, "m%d.idml" % paragraphs)
            size = make_package(path, 1, paragraphs)
            print("memory input: one story of %.1f MB" % (size / 1e6))
            peaks.append(child_peak_kib(MEMORY_CODE % dict(path=path, out=path + ".out")))
        report("peak memory, one story ten times larger", peaks[1], peaks[0], unit="KiB", target=1.25)


if __name__ == "__main__":
    sys.exit(main())
