"""Writes the demo's small DOCX and PPTX packages (examples/sample.docx, examples/sample.pptx).

The same builders make the benchmark's large packages: a body of paragraphs with bold runs,
tabs, breaks and placeholders, and a presentation of slides with a title, a body, notes and a
picture description each.
"""

import io
import os
import zipfile

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PR = "http://schemas.openxmlformats.org/package/2006/relationships"
CT = "http://schemas.openxmlformats.org/package/2006/content-types"
MAIN = "application/vnd.openxmlformats-officedocument."


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _types(overrides):
    body = "".join('<Override PartName="/%s" ContentType="%s%s"/>' % (name, MAIN, kind) for name, kind in overrides)
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="%s">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>%s</Types>' % (CT, body))


def _rels(targets):
    body = "".join('<Relationship Id="rId%d" Type="%s/%s" Target="%s"/>' % (i, R, kind, target)
                   for i, (kind, target) in enumerate(targets, 1))
    return '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="%s">%s</Relationships>' % (
        PR, body)


def docx_paragraph(n):
    """Paragraph ``n`` as WordprocessingML: about one in seven holds a placeholder, one in five a
    bold run, one in nine a tab and a line break."""
    runs = []
    if n % 7 == 3:
        runs.append('<w:r><w:t xml:space="preserve">Welcome back, {name}: %d new messages </w:t></w:r>' % n)
    else:
        runs.append('<w:r><w:t xml:space="preserve">Paragraph %d of the report, with words enough to read like '
                    'running text </w:t></w:r>' % n)
    if n % 5 == 1:
        runs.append('<w:r><w:rPr><w:b/></w:rPr><w:t>in bold</w:t></w:r>')
    if n % 9 == 4:
        runs.append('<w:r><w:tab/><w:t>after a tab</w:t><w:br/><w:t>and a second line.</w:t></w:r>')
    return '<w:p><w:pPr><w:pStyle w:val="Normal"/></w:pPr>%s</w:p>' % "".join(runs)


def docx_package(paragraphs=None, texts=None):
    """A DOCX package: ``texts`` as plain paragraphs, or ``paragraphs`` generated ones."""
    if texts is not None:
        body = "".join('<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % _escape(t) for t in texts)
    else:
        body = "".join(docx_paragraph(n) for n in range(paragraphs))
    document = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="%s" xmlns:r="%s">'
                '<w:body>%s<w:sectPr/></w:body></w:document>' % (W, R, body))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", _types([("word/document.xml", "wordprocessingml.document.main+xml")]))
        z.writestr("_rels/.rels", _rels([("officeDocument", "word/document.xml")]))
        z.writestr("word/document.xml", document)
    return out.getvalue()


def _slide(title, body, picture):
    def shape(text):
        return ('<p:sp><p:nvSpPr><p:cNvPr id="2" name="Text"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/>'
                '<p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang="en-US"/><a:t>%s</a:t></a:r></a:p></p:txBody></p:sp>'
                % _escape(text))
    pic = ('<p:pic><p:nvPicPr><p:cNvPr id="4" name="Picture" descr="%s"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>'
           '<p:blipFill/><p:spPr/></p:pic>' % _escape(picture))
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld xmlns:p="%s" xmlns:a="%s" xmlns:r="%s">'
            '<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
            '<p:grpSpPr/>%s%s%s</p:spTree></p:cSld></p:sld>' % (P, A, R, shape(title), shape(body), pic))


def pptx_package(slides=None, contents=None):
    """A PPTX package: ``contents`` as (title, body, notes, picture) per slide, or ``slides``
    generated ones."""
    if contents is None:
        contents = [("Slide %d: quarterly figures" % n,
                     "Welcome back, {name}: %d new messages" % n if n % 7 == 3 else "Revenue grew in region %d" % n,
                     "Mention the figures of region %d" % n, "Chart of region %d" % n) for n in range(1, slides + 1)]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        overrides = [("ppt/presentation.xml", "presentationml.presentation.main+xml")]
        overrides += [("ppt/slides/slide%d.xml" % n, "presentationml.slide+xml") for n in range(1, len(contents) + 1)]
        z.writestr("[Content_Types].xml", _types(overrides))
        z.writestr("_rels/.rels", _rels([("officeDocument", "ppt/presentation.xml")]))
        ids = "".join('<p:sldId id="%d" r:id="rId%d"/>' % (255 + n, n) for n in range(1, len(contents) + 1))
        z.writestr("ppt/presentation.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<p:presentation xmlns:p="%s" xmlns:r="%s"><p:sldIdLst>%s</p:sldIdLst></p:presentation>'
                   % (P, R, ids))
        z.writestr("ppt/_rels/presentation.xml.rels",
                   _rels([("slide", "slides/slide%d.xml" % n) for n in range(1, len(contents) + 1)]))
        for n, (title, body, notes, picture) in enumerate(contents, 1):
            z.writestr("ppt/slides/slide%d.xml" % n, _slide(title, body, picture))
            z.writestr("ppt/slides/_rels/slide%d.xml.rels" % n,
                       _rels([("notesSlide", "../notesSlides/notesSlide%d.xml" % n)]))
            z.writestr("ppt/notesSlides/notesSlide%d.xml" % n,
                       '<p:notes xmlns:p="%s" xmlns:a="%s"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>%s'
                       '</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>' % (P, A, _escape(notes)))
    return out.getvalue()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "sample.docx"), "wb") as f:
        f.write(docx_package(texts=["Quarterly report", "Welcome back, {name}: you have %d new messages.",
                                    "Save the document before closing the window."]))
    with open(os.path.join(here, "sample.pptx"), "wb") as f:
        f.write(pptx_package(contents=[
            ("Quarterly review", "Revenue grew in every region", "Start with the figures", "Chart of revenue"),
            ("Next steps", "Hello, {name}!", "Thank the team", "Team photo")]))


if __name__ == "__main__":
    main()
