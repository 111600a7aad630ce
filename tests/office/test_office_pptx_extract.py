"""PPTX packages read in process: slides in the order the presentation shows them, hidden slides
and what hangs off them, the unit kinds with their ids and extensions, and a LibreOffice file."""

import io
import shutil
import subprocess
import zipfile

import pytest

from varnu.importers import import_pptx, stream_pptx
from varnu.office import OfficeImportOptions, OfficePackageError

P = "http://schemas.openxmlformats.org/presentationml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PR = "http://schemas.openxmlformats.org/package/2006/relationships"
TYPES = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.'
         'presentationml.presentation.main+xml"/></Types>')


@pytest.fixture(autouse=True)
def in_process(monkeypatch):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")


def rels(*targets):
    body = "".join('<Relationship Id="rId%d" Type="%s" Target="%s"%s/>' % (i, kind, target, extra)
                   for i, (kind, target, extra) in enumerate(targets, 1))
    return '<Relationships xmlns="%s">%s</Relationships>' % (PR, body)


def rel(suffix, target, external=False):
    return ("http://schemas.openxmlformats.org/officeDocument/2006/relationships" + suffix, target,
            ' TargetMode="External"' if external else "")


def slide(*paragraphs, show=None, extra=""):
    body = "".join("<a:p>%s</a:p>" % p for p in paragraphs)
    shown = ' show="%s"' % show if show is not None else ""
    return ('<p:sld xmlns:p="%s" xmlns:a="%s"%s><p:cSld><p:spTree><p:sp><p:txBody>%s</p:txBody></p:sp>%s'
            '</p:spTree></p:cSld></p:sld>' % (P, A, shown, body, extra))


def run(text):
    return "<a:r><a:t>%s</a:t></a:r>" % text


def presentation(slide_targets):
    ids = "".join('<p:sldId id="%d" r:id="rId%d"/>' % (256 + i, i) for i in range(1, len(slide_targets) + 1))
    return ('<p:presentation xmlns:p="%s" xmlns:r="%s"><p:sldIdLst>%s</p:sldIdLst></p:presentation>' % (P, R, ids),
            rels(*(rel("/slide", t) for t in slide_targets)))


def package(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", TYPES)
        for name, content in members.items():
            z.writestr(name, content)
    return out.getvalue()


def units(data, **options):
    document = import_pptx(data, "en", progress=False, options=OfficeImportOptions(**options))
    return document.data


def deck():
    pres, pres_rels = presentation(["slides/slide3.xml", "slides/slide1.xml", "slides/slide2.xml"])
    return {
        "ppt/presentation.xml": pres,
        "ppt/_rels/presentation.xml.rels": pres_rels,
        "ppt/slides/slide1.xml": slide(run("One"), ""),
        "ppt/slides/slide2.xml": slide(run("Hidden"), show=" False "),
        "ppt/slides/slide3.xml": slide(
            run("Three"), "", run("B"), run("one") + "<a:br/>" + run("two"),
            '<a:fld type="slidenum"><a:t>3</a:t></a:fld>', run("Page ") + '<a:fld type="slidenum"><a:t>3</a:t></a:fld>',
            extra='<p:pic><p:nvPicPr><p:cNvPr id="4" name="P" title="Chart" descr="Sales by region"/></p:nvPicPr></p:pic>'),
        "ppt/slides/slide4.xml": slide(run("Unlisted")),
        "ppt/slides/_rels/slide1.xml.rels": rels(rel("/slideLayout", "../slideLayouts/slideLayout1.xml"),
                                                 rel("/notesSlide", "../notesSlides/notesSlide1.xml")),
        "ppt/slides/_rels/slide2.xml.rels": rels(rel("/slideLayout", "../slideLayouts/slideLayout2.xml"),
                                                 rel("/notesSlide", "../notesSlides/notesSlide2.xml")),
        "ppt/slides/_rels/slide3.xml.rels": rels(rel("/slideLayout", "../slideLayouts/slideLayout1.xml"),
                                                 rel("/hyperlink", "http://example.org/", external=True)),
        "ppt/slideLayouts/slideLayout1.xml": slide(run("Layout one")),
        "ppt/slideLayouts/slideLayout2.xml": slide(run("Layout two")),
        "ppt/notesSlides/notesSlide1.xml": slide(run("Notes one")),
        "ppt/notesSlides/notesSlide2.xml": slide(run("Notes two")),
        "ppt/diagrams/data1.xml": slide(run(" ")),
        "ppt/comments/comment1.xml": ('<p:cmLst xmlns:p="%s"><p:cm><p:pos x="1" y="1"/><p:text>First</p:text></p:cm>'
                                      '<p:cm><p:pos x="1" y="1"/><p:text>Second</p:text></p:cm></p:cmLst>' % P),
        "docProps/core.xml": ('<cp:coreProperties xmlns:cp="urn:cp" xmlns:dc="http://purl.org/dc/elements/1.1/">'
                              '<dc:title>Quarterly review</dc:title><cp:lastModifiedBy>X</cp:lastModifiedBy>'
                              '</cp:coreProperties>'),
        "docProps/custom.xml": ('<Properties xmlns="urn:custom" xmlns:vt="urn:vt"><property name="Client">'
                                '<vt:lpwstr>Acme</vt:lpwstr></property><property><vt:lpwstr>Nameless</vt:lpwstr>'
                                '</property></Properties>'),
    }


def test_reading_order_units_and_extensions():
    data = units(package(deck()))
    assert {k: u.source for k, u in data.items()} == {
        "pptx:slide/3:p/0": "Three", "pptx:slide/3:p/2": "B", "pptx:slide/3:p/3": "one\ntwo",
        "pptx:slide/3:p/5": "Page ",
        "pptx:slide/3:alt/28/title": "Chart", "pptx:slide/3:alt/28/descr": "Sales by region",
        "pptx:slide/1:p/0": "One", "pptx:slide/2:p/0": "Hidden",
        "pptx:slide/1:notes:p/0": "Notes one", "pptx:slide/2:notes:p/0": "Notes two",
        "pptx:layout/slideLayout1:p/0": "Layout one", "pptx:layout/slideLayout2:p/0": "Layout two",
        "pptx:comment/comment1:comment/3": "First", "pptx:comment/comment1:comment/6": "Second",
        "pptx:diagram/data1:p/0": " ",
        "pptx:metadata/core:property/title/1": "Quarterly review",
        "pptx:metadata/custom:property/Client/2": "Acme", "pptx:metadata/custom:property/lpwstr/4": "Nameless",
    }
    assert list(data)[:6] == ["pptx:slide/3:p/0", "pptx:slide/3:p/2", "pptx:slide/3:p/3", "pptx:slide/3:p/5",
                              "pptx:slide/3:alt/28/title", "pptx:slide/3:alt/28/descr"]
    three = data["pptx:slide/3:p/0"].extensions
    assert (three["office.area"], three["office.slide_number"]) == ("slides", "3")
    assert data["pptx:slide/1:notes:p/0"].extensions["office.area"] == "speaker_notes"
    alt = data["pptx:slide/3:alt/28/descr"].extensions
    assert (alt["office.area"], alt["office.alt_text"], alt["office.attribute"]) == ("alt_text", "true", "descr")
    assert data["pptx:comment/comment1:comment/3"].extensions["office.node_kind"] == "comment"
    custom = data["pptx:metadata/custom:property/Client/2"].extensions
    assert (custom["office.node_kind"], custom["office.property"]) == ("metadata", "Client")
    # Neighbours of different slides give no context.
    assert data["pptx:slide/1:p/0"].previous_context is None


def test_hidden_slides_take_what_hangs_off_them_along():
    data = units(package(deck()), include_hidden_slides=False)
    parts = {u.extensions["office.part"] for u in data.values()}
    assert "ppt/slides/slide2.xml" not in parts
    assert "ppt/notesSlides/notesSlide2.xml" not in parts and "ppt/slideLayouts/slideLayout2.xml" not in parts
    assert {"ppt/notesSlides/notesSlide1.xml", "ppt/slideLayouts/slideLayout1.xml"} <= parts
    # Comments and diagrams not related from a kept slide are left out as well.
    assert "ppt/comments/comment1.xml" not in parts and "ppt/diagrams/data1.xml" not in parts


def test_switches_and_limits():
    data = units(package(deck()), include_notes=False, include_master_layout_content=False, include_alt_text=False,
                 include_document_metadata=False)
    kinds = {k.split(":")[1] for k in data}
    assert not any(k.startswith(("layout/", "metadata/")) for k in kinds)
    assert not any(":notes" in k or ":alt/" in k for k in data)
    # A disabled area still gives its descriptions.
    only_alt = units(package(deck()), include_slides=False)
    assert [k for k in only_alt if k.startswith("pptx:slide/3:")] == [
        "pptx:slide/3:alt/28/title", "pptx:slide/3:alt/28/descr"]
    with pytest.raises(OfficePackageError, match="^PPTX text unit exceeds max_text_unit_chars$"):
        units(package(deck()), max_text_unit_chars=3)
    members = deck()
    members["ppt/slides/_rels/slide1.xml.rels"] = rels(rel("/slideLayout", "../../../evil.xml"))
    with pytest.raises(OfficePackageError, match=r"^Relationship target escapes package: \.\./\.\./\.\./evil\.xml$"):
        units(package(members))
    # Without a slide list every slide part is read, in numeric order.
    del members["ppt/_rels/presentation.xml.rels"], members["ppt/slides/_rels/slide1.xml.rels"]
    containers = [k.split(":")[1] for k in units(package(members), include_alt_text=False)]
    assert list(dict.fromkeys(c for c in containers if c.startswith("slide/")))[:4] == [
        "slide/1", "slide/2", "slide/3", "slide/4"]


def test_slide_numbers_of_every_script():
    # Without a slide list the slides sort by their number's value, whatever script its digits
    # are written in; the number is kept as written. A digit that is no decimal digit ends the read.
    members = {"ppt/presentation.xml": presentation([])[0],
               "ppt/slides/slide10.xml": slide(run("Ten")),
               "ppt/slides/slide\u0662.xml": slide(run("Two")),
               "ppt/slides/slide01.xml": slide(run("One"))}
    data = units(package(members))
    assert [(unit.source, unit.extensions["office.slide_number"]) for unit in data.values()] == [
        ("One", "01"), ("Two", "\u0662"), ("Ten", "10")]
    assert list(data)[1] == "pptx:slide/\u0662:p/0"
    members["ppt/slides/slide\u00b2.xml"] = slide(run("Superscript"))
    with pytest.raises(ValueError) as raised:
        units(package(members))
    assert not isinstance(raised.value, OfficePackageError)


def test_streaming_reads_lazily():
    document = stream_pptx(package(deck()))
    first = next(iter(document.items))
    assert first[0] == "pptx:slide/3:p/0"
    document.items.close()


FLAT_ODP = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="One"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="10cm" svg:height="3cm">
   <draw:text-box><text:p>First slide title</text:p><text:p>Second line</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame svg:x="1cm" svg:y="1cm" svg:width="10cm" svg:height="3cm">
    <draw:text-box><text:p>Speaker note</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
  <draw:page draw:name="Two"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="10cm" svg:height="3cm">
   <draw:text-box><text:p>Second slide body</text:p></draw:text-box></draw:frame></draw:page>
 </office:presentation></office:body>
</office:document>
"""


@pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice is not installed")
def test_libreoffice_presentation(tmp_path):
    source = tmp_path / "deck.fodp"
    source.write_text(FLAT_ODP, encoding="utf-8")
    subprocess.run(["soffice", "-env:UserInstallation=file://%s" % (tmp_path / "profile"), "--headless",
                    "--convert-to", "pptx", "--outdir", str(tmp_path), str(source)],
                   check=True, capture_output=True, timeout=180)
    data = import_pptx(tmp_path / "deck.pptx", "en", progress=False).data
    slides = [(k.split(":")[1], u.source) for k, u in data.items() if u.extensions.get("office.area") == "slides"]
    assert slides == [("slide/1", "First slide title"), ("slide/1", "Second line"), ("slide/2", "Second slide body")]
    notes = [u.source for u in data.values() if u.extensions.get("office.area") == "speaker_notes"]
    assert "Speaker note" in notes
