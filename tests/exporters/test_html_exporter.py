import asyncio
import glob
import os
import tempfile

import lxml.html
import pytest

from real_files import sample_html_pages
from varnu.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from varnu.exporters.html import _extract_tag_from_id, export_html, export_html_async
from varnu.parsers.html import HtmlExtractor
from varnu.parsers.html.extraction import _INLINE_TAGS


def document(units, **header):
    header.setdefault("source_locale", "en")
    header.setdefault("target_locale", None)
    return BaseStructure(data=dict(units), **header)


def page(tmp_path, text, name="source.html"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    return path


def read_units(path):
    return dict(HtmlExtractor(str(path))._extract())


def translated(units, translate):
    """Every unit with its source translated by ``translate``, codes kept in place."""
    out = {}
    for unit_id, unit in units.items():
        unit.target = translate(unit.source)
        if unit.tags is not None:
            unit.tags.target_parts = [
                TextPart(translate(part.value)) if type(part) is TextPart else part
                for part in unit.tags.source_parts
            ]
            unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
        out[unit_id] = unit
    return out


def export_copy(tmp_path, source, units, **header):
    out = tmp_path / "out.html"
    export_html(document(units, **header), out, source)
    return out.read_text(encoding="utf-8")


@pytest.fixture(autouse=True)
def private_temporary_directory(tmp_path, monkeypatch):
    # Spools are looked for in a directory no other run shares.
    private = tmp_path / "spools"
    private.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(private))


def spool_directories():
    root = tempfile.gettempdir()
    return set(glob.glob(os.path.join(root, "varnu-html-export-*"))) | set(
        glob.glob(os.path.join(root, "varnu-html-import-*"))
    )


# The copy of a source page, byte for byte


@pytest.mark.parametrize(
    "source, expected",
    [
        # A page without a declaration gets one before its first element; a comment before it
        # stays first.
        ("<!--c--><p>x</p>", '<!--c--><!DOCTYPE html><html lang="de"><head><meta charset="utf-8"></head><body><p>x</p></body></html>'),
        # An older declaration is replaced, once.
        (
            '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">'
            '<html lang="en"><head></head><body></body></html>',
            '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"></head><body></body></html>',
        ),
        # Character-set declarations name UTF-8; the writer's own comes first in the head.
        (
            '<html><head><meta charset="iso-8859-1"><meta http-equiv=" Content-Type " content="text/html">'
            '<meta charset="UTF-8" http-equiv="content-type" content="y"></head></html>',
            '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><meta charset="utf-8">'
            '<meta http-equiv=" Content-Type " content="text/html; charset=utf-8">'
            '<meta charset="utf-8" http-equiv="content-type" content="y"></head></html>',
        ),
        # Attribute values: double-quoted and escaped, an empty value for a valueless one, upper
        # case names lowered; void elements without end tags.
        (
            "<DIV title='a\"b<c' data-x=plain hidden><BR></br><IMG src=x></DIV>",
            '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"></head><body>'
            '<div title="a&quot;b&lt;c" data-x="plain" hidden=""><br><img src="x"></div></body></html>',
        ),
        # Script and style as they are; text elsewhere escaped.
        (
            "<style>a > b {}</style><script>if (a < b && c) {}</script><pre>a < b &amp; c</pre>",
            '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><style>a > b {}</style>'
            "<script>if (a < b && c) {}</script></head><body><pre>a &lt; b &amp; c</pre></body></html>",
        ),
        # Comments and processing instructions cannot end early (an instruction of a page ends
        # at its first ">").
        (
            "<div><!--a--b--><!--x---><!-------><?xml a?>b?></div>",
            '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"></head><body><div>'
            "<!--a- -b--><!--x- --><!--- -- --><?xml a??>b?&gt;"
            "</div></body></html>",
        ),
    ],
)
def test_the_page_is_written_back_with_its_normalisations(tmp_path, source, expected):
    src = page(tmp_path, source)
    assert export_copy(tmp_path, src, {}, target_locale="de") == expected


def test_translations_replace_text_and_inline_elements_and_keep_the_rest(tmp_path):
    src = page(
        tmp_path,
        '<html lang="en"><head><title>Title</title><meta name="description" content="About"></head>'
        '<body><p class="lead">Hello <b>bold</b> world<img src="i.png" alt="Pic"></p>'
        '<ul><li>Item<ul><li>Sub</li></ul> after</li></ul><img src="j.png" alt="Alone">'
        "<div>Run <i>it</i><p>Inner</p>tail</div><p>Untranslated</p></body></html>",
    )
    units = read_units(src)
    assert list(units) == [
        "html:meta.description:0", "html:title:1", "html:p:2", "html:img.alt:3", "html:li:4",
        "html:li:5", "html:img.alt:6", "html:div:7", "html:p:8", "html:div:9", "html:p:10",
    ]
    targets = {
        "html:meta.description:0": 'Über "x"',
        "html:title:1": "Titel & <x>",
        "html:li:4": "Punkt",
        "html:li:5": "Unter",
        "html:img.alt:6": "Allein",
        "html:div:7": "Lauf",
        "html:p:8": "Innen",
        "html:div:9": "Schwanz",
    }
    for unit_id, target in targets.items():
        units[unit_id].target = target
    units["html:p:2"].tags.target_parts = [
        TextPart("Hallo "), CodePart("t0"), TextPart("fett"), CodePart("t1"), TextPart(" Welt"),
        CodePart("t2"),
    ]
    units["html:p:2"].tags.target_tag_map = dict(units["html:p:2"].tags.source_tag_map)
    units["html:p:2"].target = "Hallo fett Welt"
    assert export_copy(tmp_path, src, units, target_locale="de") == (
        '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>Titel &amp; &lt;x&gt;</title>'
        '<meta name="description" content="Über &quot;x&quot;"></head>'
        '<body><p class="lead">Hallo <strong>fett</strong> Welt<img src="i.png" alt="Pic"></p>'
        "<ul><li>Punkt<ul><li>Unter</li></ul></li></ul>"
        '<img src="j.png" alt="Allein">'
        "<div>Lauf<p>Innen</p>Schwanz</div><p>Untranslated</p></body></html>"
    )


@pytest.mark.parametrize(
    "target",
    [
        "<script>alert(1)</script>",
        '"><script>alert(1)</script>',
        "--><script>alert(1)</script><!--",
        "</title><script>alert(1)</script>",
    ],
)
def test_a_translation_never_becomes_markup(tmp_path, target):
    src = page(
        tmp_path,
        '<html><head><title>T</title><meta name="keywords" content="k"></head><body>'
        '<p>Para</p><img src="a" alt="Alt"></body></html>',
    )
    units = read_units(src)
    for unit in units.values():
        unit.target = target
    out = export_copy(tmp_path, src, units, target_locale="de")
    tree = lxml.html.document_fromstring(out)
    assert tree.xpath("//script") == []
    assert [e.text for e in tree.xpath("//title|//p")] == [target, target]
    assert tree.xpath("//meta[@name='keywords']/@content") == [target]
    assert tree.xpath("//img/@alt") == [target]


def test_a_unit_that_matches_no_place_and_a_unit_without_target_leave_the_page_alone(tmp_path):
    src = page(tmp_path, "<p>One</p><p>Two</p>")
    units = {"html:p:0": Data(source="One"), "html:p:9": Data(source="x", target="Nine")}
    out = export_copy(tmp_path, src, units)
    assert out.endswith("<body><p>One</p><p>Two</p></body></html>")


IMAGES_PAGE = (
    '<html><body><p>Look at <img src="c.png" alt="A cat"> here <b>now</b>.</p>'
    '<p>Alone <img src="d.png" alt=" "> and <img src="e.png" alt=" A dog "></p>'
    '<p>One <img src="1.png" alt="First"> two <img src="2.png" alt="Second"></p>'
    '<div><img src="f.png" alt="Outside"></div></body></html>'
)
ALTS = {"A cat": 'Eine "Katze" & mehr', "A dog": "Ein Hund", "First": "Erstes", "Second": "Zweites",
        "Outside": "Draussen"}


@pytest.mark.parametrize("with_source", [True, False])
def test_an_image_in_a_translated_paragraph_takes_its_own_translation(tmp_path, with_source):
    src = page(tmp_path, IMAGES_PAGE)
    units = translated(read_units(src), lambda text: ALTS.get(text, text.upper()))
    # The third paragraph's translation puts its two images the other way round.
    third = units["html:p:4"].tags
    third.target_parts = [third.target_parts[i] for i in (0, 3, 2, 1)]
    out = tmp_path / "out.html"
    export_html(document(units, target_locale="de"), out, src if with_source else None)
    alts = [img.get("alt") for img in lxml.html.fromstring(out.read_bytes()).iter("img")]
    # The minimal page writes no image of its own.
    assert alts == ['Eine "Katze" & mehr', " ", "Ein Hund", "Zweites", "Erstes"] + ["Draussen"] * with_source


# A paragraph's images after a block nested in it: the reader lists the nested block's units
# (and that block's own images) between the paragraph and its images. Each image unit here is
# translated as its alt text and its unit number.
NESTED_IMAGES = [
    pytest.param('<ul><li>Item <ul><li>Sub</li></ul> and <img src="c.png" alt="A cat"></li></ul>', (),
                 ["A cat 2"], id="after a nested list"),
    pytest.param('<table><tr><td>Cell <div>Inner</div> <img src="c.png" alt="A cat"> end</td></tr></table>', (),
                 ["A cat 2"], id="after a nested division"),
    pytest.param('<p>Look <i>at <div>this</div> <img src="c.png" alt="A cat"></i></p>', (),
                 ["A cat 2"], id="inside italics, after a division"),
    pytest.param('<ul><li>Look <img src="c.png" alt="A cat"> <div>and</div> <img src="d.png" alt="A dog"></li></ul>',
                 (), ["A cat 1", "A dog 3"], id="one before and one after a division"),
    # The nested block's image is its own, though the outer one has the same alt text and waits.
    pytest.param('<ul><li>Both <ul><li>Inner <img src="c.png" alt="A cat"></li></ul> <img src="d.png" alt="A cat">'
                 "</li></ul>", (), ["A cat 3", "A cat 2"], id="a nested block's image with the same alt"),
    pytest.param('<ul><li>Both <ul><li>Inner <img src="c.png" alt="A cat"></li></ul> <img src="d.png" alt="A cat">'
                 "</li></ul>", ("html:li:1",), ["A cat 3", "A cat 2"], id="the nested block untranslated"),
    # As on the page copy, the images of a paragraph left untranslated are translated too.
    pytest.param('<ul><li>Item <ul><li>Sub</li></ul> and <img src="c.png" alt="A cat"></li></ul>', ("html:li:0",),
                 ["A cat 2"], id="the paragraph untranslated"),
]


@pytest.mark.parametrize("with_source", [True, False])
@pytest.mark.parametrize("markup, untranslated, expected", NESTED_IMAGES)
def test_an_image_after_a_block_nested_in_its_paragraph_takes_its_own_translation(
        tmp_path, with_source, markup, untranslated, expected):
    src = page(tmp_path, "<html><body>" + markup + "</body></html>")
    units = translated(read_units(src), str.upper)
    for unit_id, unit in units.items():
        if "img.alt" in unit_id:
            unit.target = unit.source + " " + unit_id.rsplit(":", 1)[1]
    for unit_id in untranslated:
        units[unit_id].target = None
    out = tmp_path / "out.html"
    export_html(document(units, target_locale="de"), out, src if with_source else None)
    assert [img.get("alt") for img in lxml.html.fromstring(out.read_bytes()).iter("img")] == expected
    assert spool_directories() == set()


def test_paragraphs_waiting_for_their_images_keep_their_order(tmp_path):
    from varnu.data.tag_types import TieData, TieType
    from varnu.exporters.html import _MAX_HELD_BLOCKS

    # More paragraphs wait than are held at once (their image units never come); the image unit
    # of the last one does.
    def paragraph(n):
        tags = Tags(source_parts=[TextPart("Text %d" % n), CodePart("t0")],
                    source_tag_map={"t0": TieData("t0", TieType.IMG, {"alt": "Picture %d" % n})},
                    target_parts=[TextPart("Text %d" % n), CodePart("t0")],
                    target_tag_map={"t0": TieData("t0", TieType.IMG, {"alt": "Picture %d" % n})})
        return Data(source="Text %d" % n, target="Text %d" % n, tags=tags)

    count = _MAX_HELD_BLOCKS + 5
    units = [("html:p:%d" % n, paragraph(n)) for n in range(count)]
    units.append(("html:img.alt:%d" % count, Data(source="Picture %d" % (count - 1), target="Bild")))
    out = tmp_path / "out.html"
    export_html(StreamingStructure(source_locale="en", target_locale="de", items=iter(units)), out)
    root = lxml.html.fromstring(out.read_bytes())
    assert [p.text.strip() for p in root.iter("p")] == ["Text %d" % n for n in range(count)]
    assert [img.get("alt") for img in root.iter("img")] == ["Picture %d" % n for n in range(count - 1)] + ["Bild"]
    assert spool_directories() == set()


def _plain_target(units, char):
    units["html:p:1"].target = "Eins" + char


def _markup_target(units, char):
    translated({"html:p:2": units["html:p:2"]}, lambda text: text + char)


def _meta_content(units, char):
    units["html:meta.description:0"].target = "Seite" + char


@pytest.mark.parametrize("char", ["\x00", "\x01", "\x1f", "\ufffe", "\uffff", "\ud800", "\udfff"])
@pytest.mark.parametrize("with_source", [True, False])
@pytest.mark.parametrize("place, unit_id, fill", [
    ("target", "html:p:1", _plain_target),
    ("target with markup", "html:p:2", _markup_target),
    ("meta content", "html:meta.description:0", _meta_content),
])
def test_characters_a_page_cannot_carry_are_refused_naming_the_unit(tmp_path, char, with_source, place, unit_id, fill):
    src = page(tmp_path, '<html><head><meta name="description" content="Page"></head><body><p>One</p>'
                         "<p>Two <b>b</b></p></body></html>")
    units = read_units(src)
    fill(units, char)
    out = page(tmp_path, "before", "out.html")
    with pytest.raises(ValueError, match="^HTML unit %r holds U\\+%04X, a character HTML cannot carry$"
                                         % (unit_id, ord(char))):
        export_html(document(units, target_locale="de"), out, src if with_source else None)
    assert out.read_text() == "before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.html", "source.html", "spools"]


@pytest.mark.parametrize("with_source", [True, False])
@pytest.mark.parametrize("language, shown, code", [("d\x00e", r"d\\x00e", "0000"), ("d\ud800e", r"d\\ud800e", "D800")])
def test_a_page_language_a_page_cannot_carry_is_refused(tmp_path, with_source, language, shown, code):
    src = page(tmp_path, "<p>One</p>")
    with pytest.raises(ValueError, match=r"^HTML page language '%s' holds U\+%s, a character HTML cannot carry$"
                                         % (shown, code)):
        export_html(document(read_units(src), target_locale=language), tmp_path / "out.html",
                    src if with_source else None)
    assert not (tmp_path / "out.html").exists()


@pytest.mark.parametrize("markup, expected", [
    # As reference pages write a term: the teletype text stays in the italics.
    ('<table><tr><td><span class="term"><i><tt>URI</tt></i>:</span></td></tr></table>',
     '<table><tr><td><span class="term"><em><tt>URI</tt></em>:</span></td></tr></table>'),
    ("<p>Use <b>the <tt>ls</tt> command</b> now.</p>", "<p>USE <strong>THE  COMMAND<tt>LS</tt></strong> NOW.</p>"),
    ('<p>a <i>b <font color="red">c</font> d <big>e</big></i> f <s>g <nobr>h</nobr></s></p>',
     '<p>A <em>B  D <font color="red">C</font><big>E</big></em> F <s>G<nobr>H</nobr></s></p>'),
])
def test_an_element_inside_inline_markup_stays_inside_it(tmp_path, markup, expected):
    src = page(tmp_path, "<html><body>" + markup + "</body></html>")
    units = translated(read_units(src), str.upper)
    out = export_copy(tmp_path, src, units)
    assert out.endswith("<body>" + expected + "</body></html>")
    assert {key: unit.source for key, unit in read_units(tmp_path / "out.html").items()} == {
        key: unit.target for key, unit in units.items()
    }


def test_a_page_without_element_gives_the_minimal_page(tmp_path):
    units = {"html:p:0": Data(source="A", target="B")}
    for text in (b"", b"   \n", b"<!-- only -->"):
        src = page(tmp_path, text)
        assert export_copy(tmp_path, src, units, target_locale="de") == (
            '<!DOCTYPE html>\n<html lang="de">\n<head>\n<meta charset="utf-8">\n</head>\n<body>\n'
            "<p>B</p>\n</body>\n</html>"
        )


def test_a_source_changed_between_passes_fails_and_keeps_the_output(tmp_path, monkeypatch):
    import varnu.exporters.html as html

    src = page(tmp_path, "<p>One</p>")
    out = tmp_path / "out.html"
    out.write_text("before")
    real = html._add_units

    def add_then_change(*args):
        real(*args)
        src.write_bytes(b"<p>Two</p><p>Three</p>")

    monkeypatch.setattr(html, "_add_units", add_then_change)
    before = spool_directories()
    with pytest.raises(RuntimeError, match="^source HTML changed while it was being exported$"):
        export_html(document({}), out, src)
    assert out.read_text() == "before"
    assert spool_directories() == before


# Target selection: the single output reads the selected target


@pytest.mark.parametrize("with_source", [False, True])
def test_the_single_output_reads_the_per_locale_target(tmp_path, with_source):
    src = page(tmp_path, "<p>Hello <b>you</b></p><p>Plain</p>")
    units = read_units(src)
    tagged = units["html:p:0"]
    tagged.targets = {
        "de": TargetData(
            text="Hallo du",
            tags=TargetTags(
                parts=[TextPart("Hallo "), CodePart("t0"), TextPart("du"), CodePart("t1")],
                tag_map=dict(tagged.tags.source_tag_map),
            ),
        )
    }
    units["html:p:1"].targets = {"de": TargetData(text="Schlicht")}
    out = tmp_path / "out.html"
    export_html(document(units, target_locale="de"), out, src if with_source else None)
    text = out.read_text(encoding="utf-8")
    assert "<p>Hallo <strong>du</strong></p>" in text
    assert "<p>Schlicht</p>" in text


# The minimal page


def test_the_minimal_page_is_the_example_page(tmp_path):
    units = {
        "html:meta.description:0": Data(
            source="A page", target='Eine "Seite"', extensions={"meta_name": "description"}
        ),
        "html:h1:1": Data(source="Hello", target="Hallo & Welt"),
        "html:p:2": Data(source="Text"),
        "html:img.alt:3": Data(source="Pic", target="Bild"),
    }
    out = tmp_path / "page.html"
    export_html(document(units, target_locale="de"), out)
    assert out.read_text(encoding="utf-8") == "\n".join(
        [
            "<!DOCTYPE html>",
            '<html lang="de">',
            "<head>",
            '<meta charset="utf-8">',
            '<meta name="description" content="Eine &quot;Seite&quot;">',
            "</head>",
            "<body>",
            "<h1>Hallo &amp; Welt</h1>",
            "<p>Text</p>",
            "</body>",
            "</html>",
        ]
    )


@pytest.mark.parametrize(
    "unit_id, tag",
    [
        ("html:h2:3", "h2"),
        ("html:li:0", "li"),
        ("html:title:0", "title"),
        ("intro", "p"),
        ("html::1", "p"),
        # Ids come from any document: only the reader's block tags name the element.
        ("html:script:0", "p"),
        ("html:style:0", "p"),
        ("html:iframe:0", "p"),
        ("html:plaintext:0", "p"),
        ("html:textarea:0", "p"),
        ("html:div:0", "p"),
    ],
)
def test_the_body_element_comes_from_the_reader_block_tags_only(unit_id, tag):
    assert _extract_tag_from_id(unit_id) == tag


@pytest.mark.parametrize("unit_id", ["html:script:0", "html:style:0", "html:plaintext:0", "html:iframe:0"])
def test_a_unit_id_cannot_put_live_elements_on_the_minimal_page(tmp_path, unit_id):
    out = tmp_path / "page.html"
    payload = "alert(1)</" + unit_id.split(":")[1] + "><b>x</b>"
    export_html(document({unit_id: Data(source="s", target=payload)}, target_locale="de"), out)
    tree = lxml.html.document_fromstring(out.read_text(encoding="utf-8"))
    assert tree.xpath("//script|//style|//plaintext|//iframe|//b") == []
    assert tree.xpath("//body/p/text()") == [payload]


# Per-locale outputs


def test_every_locale_of_the_split_gets_a_file_named_before_any_is_written(tmp_path):
    units = {
        "html:p:0": Data(
            source="Hi", targets={"de": TargetData(text="Hallo"), "fr": TargetData(text="Salut")}
        )
    }
    export_html(document(units, target_locales=("de",)), tmp_path / "out")
    assert sorted(os.listdir(tmp_path / "out")) == ["index.de.html", "index.fr.html"]
    assert "<p>Salut</p>" in (tmp_path / "out" / "index.fr.html").read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "extra, message",
    [
        ("DE", "^Target locales produce colliding HTML filenames$"),
        ("a/b", "^Unsafe target locale for HTML filename: 'a/b'$"),
    ],
)
def test_a_locale_only_the_units_name_is_checked_before_the_first_file(tmp_path, extra, message):
    units = {
        "html:p:0": Data(
            source="Hi", targets={"de": TargetData(text="Hallo"), extra: TargetData(text="X")}
        )
    }
    with pytest.raises(ValueError, match=message):
        export_html(document(units, target_locales=("de",)), tmp_path / "out")
    assert os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize(
    "header, message",
    [
        ({"target_locales": ("de",)}, "needs a selected target locale"),
        ({"target_locales": ("de",) * 257}, "^HTML export supports at most 256 target locales$"),
        ({"target_locales": ("de", "DE")}, "^Target locales produce colliding HTML filenames$"),
    ],
)
def test_per_locale_refusals_create_nothing(tmp_path, header, message):
    path = tmp_path / ("out.html" if "needs" in message else "out")
    with pytest.raises(ValueError, match=message):
        export_html(document({}, **header), path)
    assert not path.exists()


def test_the_asynchronous_twin_writes_the_same_file(tmp_path):
    src = page(tmp_path, "<p>One</p>")
    units = {"html:p:0": Data(source="One", target="Eins")}
    asyncio.run(export_html_async(document(units, target_locale="de"), tmp_path / "a.html", src))
    export_html(document(units, target_locale="de"), tmp_path / "b.html", src)
    assert (tmp_path / "a.html").read_bytes() == (tmp_path / "b.html").read_bytes()


def test_a_streaming_document_is_written_like_a_whole_one(tmp_path):
    src = page(tmp_path, "<p>One</p><p>Two</p>")
    pairs = [("html:p:0", Data(source="One", target="Eins")), ("html:p:1", Data(source="Two", target="Zwei"))]
    export_html(StreamingStructure(source_locale="en", target_locale="de", items=iter(pairs)), tmp_path / "a.html", src)
    assert (tmp_path / "a.html").read_text().endswith("<body><p>Eins</p><p>Zwei</p></body></html>")


def test_the_last_occurrence_of_a_unit_id_decides_over_more_items_than_one_batch(tmp_path):
    from varnu.exporters import html

    src = page(tmp_path, "<p>One</p><p>Two</p><p>Three <b>bold</b></p>")
    tagged = read_units(src)["html:p:2"]
    # Enough filler ids that the repeats fall into different batches.
    filler = [("html:p:%d" % (9 + n), Data(source="x", target="y")) for n in range(html._ROW_BATCH)]
    pairs = (
        [("html:p:0", Data(source="One", target="A")), ("html:p:1", Data(source="Two", target="B"))]
        + filler
        + [
            ("html:p:0", Data(source="One")),
            ("html:p:1", Data(source="Two", target="C")),
            ("html:p:2", Data(source=tagged.source, target="DREI BOLD", tags=tagged.tags)),
            ("html:p:2", Data(source=tagged.source, target="Drei")),
        ]
    )
    out = tmp_path / "out.html"
    export_html(StreamingStructure(source_locale="en", target_locale="de", items=iter(pairs)), out, src)
    assert out.read_text().endswith("<body><p>One</p><p>C</p><p>Drei</p></body></html>")


@pytest.mark.parametrize(
    "item",
    [("html:p:0", "text"), ("html:p:0",), (0, Data(source="x", target="y")), ["html:p:0", Data(source="x")]],
)
def test_an_item_that_is_not_an_id_and_a_unit_fails_and_writes_nothing(tmp_path, item):
    from varnu._typecheck import type_error

    src = page(tmp_path, "<p>One</p>")
    out = tmp_path / "out.html"
    items = iter([("html:p:0", Data(source="One", target="Eins")), item])
    before = spool_directories()
    with pytest.raises(TypeError) as raised:
        export_html(StreamingStructure(source_locale="en", target_locale="de", items=items), out, src)
    assert str(raised.value) == str(type_error("tuple[str, varnu.data.structure.Data]", item))
    assert not out.exists()
    assert spool_directories() == before


# Real pages


# The one inline renderer names these by their meaning.
_RENDERED_AS = {"b": "strong", "i": "em"}


def _structure(path):
    """Every element as the path of tags from the root, in a sorted list.

    A translation goes right after its element's start tag and holds the unit's inline elements,
    so an element that is a unit of its own inside a translated one (an acronym in a paragraph,
    a tt in an em of a cell) comes after the translation, a child of the unit's element: the
    tree keeps its shape apart from sibling order and the inline elements around such a unit.
    """
    root = lxml.html.parse(str(path)).getroot()
    paths = []
    for element in root.iter():
        if not isinstance(element.tag, str):
            continue
        # Every character-set declaration names UTF-8, and the writer adds its own.
        if element.tag == "meta" and element.get("charset") is not None:
            continue
        names = [
            e.tag for e in reversed(list(element.iterancestors())) if e.tag not in _INLINE_TAGS
        ]
        names.append(_RENDERED_AS.get(element.tag, element.tag))
        paths.append("/".join(name for name in names if name != "head"))
    return sorted(paths)


def _raw_texts(path):
    root = lxml.html.parse(str(path)).getroot()
    return [element.text for element in root.iter("script", "style")]


def test_real_pages_come_back_translated_with_their_structure(tmp_path):
    pages = sample_html_pages(25)
    assert pages, "the installed packages' HTML manuals are needed"
    for source in pages:
        units = translated(read_units(source), str.upper)
        expected = {unit_id: unit.source.upper() for unit_id, unit in units.items()}
        out = tmp_path / "out.html"
        export_html(document(units, target_locale="de"), out, source)
        again = read_units(out)
        assert list(again) == list(expected), source
        # The reader trims white space at a unit's ends by where it stands among the codes: a
        # source's first text part of white space only is dropped and the line feed after it
        # kept, while the translation written in its place starts with that line feed, which
        # the second reading trims. Everything between the ends must be the translation.
        for unit_id, unit in again.items():
            assert unit.source.strip() == expected[unit_id].strip(), (source, unit_id)
        assert _structure(out) == _structure(source), source
        assert _raw_texts(out) == _raw_texts(source), source


def test_a_page_in_another_encoding_is_written_in_utf8(tmp_path):
    src = page(tmp_path, '<html><head><meta charset="iso-8859-1"></head><body><p>caf\xe9</p></body></html>'.encode("latin-1"))
    assert export_copy(tmp_path, src, {}) == (
        '<!DOCTYPE html><html><head><meta charset="utf-8"><meta charset="utf-8"></head>'
        "<body><p>café</p></body></html>"
    )


# Cancellation


class _CancelAfter:
    """A cancellation event that becomes set after ``checks`` looks at it."""

    def __init__(self, checks):
        self.checks = checks

    def is_set(self):
        self.checks -= 1
        return self.checks < 0


def test_cancellation_keeps_committed_locales_and_leaves_nothing_else(tmp_path):
    from varnu.exporters.html import _export_html
    from varnu.io.atomic import AsyncExportCancelled

    src = page(tmp_path, "<p>One</p>" * 50)
    units = {
        "html:p:%d" % n: Data(source="One", targets={"de": TargetData(text="Eins"), "fr": TargetData(text="Un")})
        for n in range(50)
    }
    # Enough checks for the split and the first locale, not for the second.
    counting = _CancelAfter(10**9)
    _export_html(document(units, target_locales=("de", "fr")), tmp_path / "all", src,
                 resolve_placeholders=True, cancellation=counting)
    used = 10**9 - counting.checks
    before = spool_directories()
    out = tmp_path / "out"
    outcomes = set()
    for limit in range(0, used, max(1, used // 25)):
        for name in ("index.de.html", "index.fr.html"):
            if (out / name).exists():
                (out / name).unlink()
        with pytest.raises(AsyncExportCancelled):
            _export_html(document(units, target_locales=("de", "fr")), out, src,
                         resolve_placeholders=True, cancellation=_CancelAfter(limit))
        written = sorted(os.listdir(out))
        assert written in ([], ["index.de.html"]), written
        outcomes.add(tuple(written))
        for name in written:
            assert (out / name).read_bytes() == (tmp_path / "all" / name).read_bytes()
        assert spool_directories() == before
    assert outcomes == {(), ("index.de.html",)}


# Inline markup of the targets: rendered natively in batches, as the content model renders it


def _tie(id, type, **fields):
    from varnu.data.tag_types import TieData

    return TieData(id=id, type=type, **fields)


def _markup_rows():
    from varnu.data.tag_types import TieType

    bold = {"o": _tie("o", TieType.B_OPEN, pair_id="p"), "c": _tie("c", TieType.B_CLOSE, pair_id="p")}
    good = [TextPart("a "), CodePart("o"), TextPart("b"), CodePart("c")]
    link = {
        "o": _tie("o", TieType.A_OPEN, pair_id="p",
                  attributes={"href": " JavaScript:x", "TITLE": "Ä", "onclick": "y"}),
        "c": _tie("c", TieType.A_CLOSE, pair_id="p"),
    }
    named = {"x": _tie("x", TieType.CUSTOM_STANDALONE, original_name="Ärger", original_text="<é>",
                       attributes={"equiv-text": "[e]"})}

    def token(value):
        return {"p": _tie("p", TieType.PLACEHOLDER_STANDALONE, attributes={"varnu.placeholder.token": value})}

    return {
        "a pair": ("a b", list(good), dict(bold)),
        "a pair around text to escape": ("<&> \"q\"", [CodePart("o"), TextPart("<&> \"q\""), CodePart("c")], dict(bold)),
        "a link whose attributes are filtered": ("t", [CodePart("o"), TextPart("t"), CodePart("c")], link),
        "a named code with a payload": ("a", [TextPart("a"), CodePart("x")], named),
        "parts in a tuple": ("a b", tuple(good), dict(bold)),
        "parts that are None": ("a", None, {}),
        "parts that do not spell the text": ("other", list(good), dict(bold)),
        "a dangling reference": ("a", [TextPart("a"), CodePart("missing")], {}),
        "a reference made twice": ("", [CodePart("o"), CodePart("o"), CodePart("c")], dict(bold)),
        "an unreferenced code": ("a", [TextPart("a"), CodePart("o")], dict(bold)),
        "half a pair": ("a", [TextPart("a"), CodePart("o")], {"o": bold["o"]}),
        "a part of another kind": ("ab", [TextPart("a"), "b"], {}),
        "an attribute that is not text": (
            "a", [TextPart("a"), CodePart("x")],
            {"x": _tie("x", TieType.CUSTOM_STANDALONE, attributes={"k": 1})},
        ),
        "a tag map that is not a dict": ("a b", list(good), list(bold.items())),
        "a text that is not text": (5, list(good), dict(bold)),
        # Whether the parts spell the text, with a placeholder's token standing for its code.
        "a placeholder whose token spells its place": ("Hi {0}!", [TextPart("Hi "), CodePart("p"), TextPart("!")], token("{0}")),
        "a placeholder whose token is not in the text": ("Hi !", [TextPart("Hi "), CodePart("p"), TextPart("!")], token("{0}")),
        "a placeholder token past the text's end": ("Hi", [TextPart("Hi"), CodePart("p")], token("{0}")),
        "a placeholder token that is not text": ("Hi", [TextPart("Hi"), CodePart("p")], token(1)),
        "wide characters before a token": ("ä€𝄞{0}", [TextPart("ä€𝄞"), CodePart("p")], token("{0}")),
    }


def _outcome(render):
    try:
        return render()
    except Exception as error:  # noqa: BLE001 - the outcome compared
        return type(error), str(error)


@pytest.mark.parametrize("name", list(_markup_rows()))
def test_target_markup_renders_and_fails_as_the_content_model_does(name):
    from varnu.exporters import html

    row = _markup_rows()[name]
    expected = _outcome(lambda: html._model_render(*row))
    assert _outcome(lambda: html._render_all([row])) == (
        [expected] if isinstance(expected, str) else expected
    )


def test_a_batch_of_target_markup_fails_at_its_first_refused_row():
    from varnu.exporters import html

    rows = list(_markup_rows().values())
    expected = []
    for row in rows:
        outcome = _outcome(lambda: html._model_render(*row))
        expected.append(outcome)
        if not isinstance(outcome, str):
            break
    assert isinstance(expected[-1], tuple)
    assert _outcome(lambda: html._render_all(rows)) == expected[-1]
    renderable = [row for row, outcome in zip(rows, expected) if isinstance(outcome, str)]
    assert html._render_all(renderable) == expected[: len(renderable)]


def _model_only(monkeypatch):
    """Makes the native step leave every row to the content model."""
    from varnu import placeholders

    real = placeholders._native

    def native(name):
        if name == "render_markup_texts":
            return lambda rows, *options: [None] * len(rows)
        return real(name)

    monkeypatch.setattr(placeholders, "_native", native)


@pytest.mark.parametrize("with_source", [True, False])
def test_native_target_markup_writes_the_page_the_content_model_writes(tmp_path, monkeypatch, with_source):
    from varnu.exporters import html

    pages = sample_html_pages(4)
    assert pages, "the installed packages' HTML manuals are needed"
    # More units than one batch holds, so that rows are rendered across batches.
    many = page(tmp_path, "<p>Go <b>now</b> or <a href='#x'>later</a>.</p>" * (html._ROW_BATCH + 7), "many.html")
    for source in [many] + pages:
        units = translated(read_units(source), str.upper)
        native_out = tmp_path / "native.html"
        model_out = tmp_path / "model.html"
        export_html(document(units, target_locale="de"), native_out, source if with_source else None)
        with monkeypatch.context() as patch:
            _model_only(patch)
            export_html(document(units, target_locale="de"), model_out, source if with_source else None)
        assert native_out.read_bytes() == model_out.read_bytes(), source


class _Refusing:
    """Items whose second unit's target markup the model refuses, then ``after``."""

    def __init__(self, after):
        self.after = after

    def __iter__(self):
        yield "html:p:0", Data(source="One", target="Eins")
        yield "html:p:1", Data(source="a", target="a", tags=Tags(
            source_parts=[TextPart("a")], source_tag_map={},
            target_parts=[TextPart("a"), CodePart("missing")], target_tag_map={},
        ))
        yield self.after


@pytest.mark.parametrize(
    "after",
    [("html:p:2", "not a unit"), (5, Data(source="x")), ("html:p:2", Data(source="x"))],
    ids=["a unit that is not Data", "an id that is not text", "a good unit"],
)
def test_a_refused_target_markup_is_raised_before_what_follows_it(tmp_path, after):
    from varnu.types.content import TagIntegrityError

    src = page(tmp_path, "<p>One</p><p>a</p><p>x</p>")
    doc = StreamingStructure(source_locale="en", target_locale=None, items=iter(_Refusing(after)))
    with pytest.raises(TagIntegrityError, match="Inline code reference 'missing' is dangling"):
        export_html(doc, tmp_path / "out.html", src)
    assert not (tmp_path / "out.html").exists()


def test_the_writer_finds_every_unit_where_the_reader_numbered_it(tmp_path):
    # Head units wait for the head's end with the metas first; a meta or image without text has
    # no number; body units wait for their outermost block; an image outside every unit goes at
    # once. The Kelvin sign lowers to "k", so that meta is the keywords one.
    src = page(
        tmp_path,
        '<html><head><title>T</title><meta name="robots" content="x"><meta name="description" content=" ">'
        '<meta name="\u212aeywords" content="K"><meta name="DESCRIPTION" content="D"></head><body>'
        '<img alt=" "><img alt="Free"><div>run<p>in <b>b</b><img alt="Parked"></p>'
        "<table><tr><td>c<ul><li>d</li></ul>e</td></tr></table>tail</div><p>last</p></body></html>",
    )
    units = read_units(src)
    assert list(units) == [
        "html:meta.keywords:0", "html:meta.description:1", "html:title:2", "html:img.alt:3",
        "html:div:4", "html:p:5", "html:img.alt:6", "html:td:7", "html:li:8", "html:div:9",
        "html:p:10",
    ]
    marked = {}
    for unit_id, unit in units.items():
        unit.target = "[" + unit_id + "]"
        if unit.tags is not None:
            unit.tags.target_parts = [
                TextPart(unit.target) if type(part) is TextPart and part is unit.tags.source_parts[0]
                else part if type(part) is CodePart else TextPart("")
                for part in unit.tags.source_parts
            ]
            unit.tags.target_parts = [p for p in unit.tags.target_parts if type(p) is CodePart or p.value]
            unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
        marked[unit_id] = unit.target
    out = tmp_path / "out.html"
    export_html(document(units, target_locale="de"), out, src)
    again = read_units(out)
    assert list(again) == list(units)
    # The image inside the translated paragraph is written from the paragraph's own code, with
    # its own unit's translation.
    assert {unit_id: unit.source for unit_id, unit in again.items()} == marked


@pytest.mark.parametrize(
    "markup",
    [
        "<p><b> </b> a <i>b</i></p>",
        "<p>x <i>y</i><b> </b> \n</p>",
        "<p>  <b> x</b> y</p>",
        "<li>\n  <code>c</code>\n  more\n</li>",
        "<p> <br> a <br> </p>",
    ],
)
def test_a_page_written_from_what_was_read_reads_the_same(tmp_path, markup):
    src = page(tmp_path, "<html><body>" + markup + "</body></html>")
    units = read_units(src)
    for unit in units.values():
        unit.target = unit.source
        if unit.tags is not None:
            unit.tags.target_parts = list(unit.tags.source_parts)
            unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
    out = tmp_path / "out.html"
    export_html(document(units, target_locale="de"), out, src)
    again = read_units(out)
    assert {k: (u.source, u.tags and u.tags.source_parts) for k, u in again.items()} == {
        k: (u.source, u.tags and u.tags.source_parts) for k, u in read_units(src).items()
    }
    assert all(u.source == u.source.strip() for u in again.values())
