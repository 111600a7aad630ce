"""The native page walk against the element walk that the HTML writer does over lxml's tree.

`element_walk` repeats the reader's order of hand-out over lxml's incremental parse with the
extractor's per-element methods and `_release_element`; every page here must give equal units,
ids and header fields through both.
"""

import glob
import io
import os
import subprocess
import sys

import pytest
from lxml import etree

from varnu import _interchange_native
from varnu.parsers.html import HtmlExtractor
from varnu.parsers.html.extraction import _BLOCK_TAGS, _INLINE_TAGS, _OPAQUE_TAGS


def element_walk(reader, page):
    head_metadata, head_items, body, out = {}, {}, {}, []
    ordinals = {}
    # Open units, outermost first: [element, ordinal, is a run (element: its container), opaque].
    units = []
    tops = set()  # containers outside every unit: their text forms runs
    ordinal, in_head, head_emitted = 0, False, False

    def emit_head():
        for group in (head_metadata, head_items):
            out.extend(group[key] for key in sorted(group))
            group.clear()

    def store(at, item):
        if item is not None:
            (head_items if in_head else body)[at] = item

    def flush_body():
        out.extend(body[key] for key in sorted(body))
        body.clear()

    def close_run(container, stop):
        nonlocal ordinal
        at = units.pop()[1] if units else None
        item = reader._extract_run(container, stop)
        if item is not None:
            if at is None:
                at, ordinal = ordinal, ordinal + 1
            store(at, item)
        if not in_head:
            flush_body()

    events = etree.iterparse(io.BytesIO(page), events=("start", "end"), html=True, recover=True,
                             no_network=True)
    for event, element in events:
        tag = reader._tag_name(element)
        inline = tag in _INLINE_TAGS
        if event == "start":
            if tag == "html":
                reader._initialize_languages(element)
            elif tag == "head":
                in_head = True
            elif tag == "body" and not head_emitted:
                emit_head()
                head_emitted = True
            parent = element.getparent()
            if not inline and parent is not None and parent in tops:
                close_run(parent, element)
            if tag in _BLOCK_TAGS or (not inline and (units or tag in _OPAQUE_TAGS)):
                opaque = tag in _OPAQUE_TAGS and tag not in _BLOCK_TAGS
                units.append([element, ordinal, False, opaque])
                ordinal += 1
            elif not inline:
                tops.add(element)
            else:
                if not units and parent is not None and parent in tops:
                    units.append([parent, ordinal, True, False])
                    ordinal += 1
                if tag == "img":
                    ordinals[element] = ordinal
                    ordinal += 1
            if tag == "meta" and in_head:
                ordinals[element] = ordinal
                ordinal += 1
            continue
        if element in tops:
            tops.discard(element)
            close_run(element, None)
        if tag == "meta" and in_head:
            item = reader._extract_meta_element(element)
            if item is not None and element in ordinals:
                head_metadata[ordinals.pop(element)] = item
        if units and units[-1][0] is element and not units[-1][2]:
            _, at, _, opaque = units.pop()
            if not opaque:
                store(at, reader._extract_block(element))
            if not units and not in_head:
                flush_body()
        elif tag == "img":
            item = reader._extract_image(element)
            if item is not None:
                if in_head:
                    head_items[ordinals[element]] = item
                elif units:
                    body[ordinals[element]] = item
                else:
                    out.append(item)
        if tag == "head":
            in_head = False
            if not head_emitted:
                emit_head()
                head_emitted = True
        reader._release_element(element, tag, units[-1][0] if units else None)
    if not head_emitted:
        emit_head()
    return [(key + ":" + str(index), unit) for index, (key, unit) in enumerate(out)]


class Chunks:
    def __init__(self, data, size):
        self.data, self.size, self.at = data, size, 0

    def read(self, _):
        chunk = self.data[self.at:self.at + self.size]
        self.at += self.size
        return chunk


def header(reader):
    return reader.source_locale, reader.source_language, reader.target_language


def assert_same_walk(page, locales=("", None), chunk=None):
    expected_reader = HtmlExtractor("page.html", *locales)
    expected = element_walk(expected_reader, page)
    source = io.BytesIO(page) if chunk is None else Chunks(page, chunk)
    reader = HtmlExtractor(source, *locales)
    assert list(reader._extract()) == expected
    assert header(reader) == header(expected_reader)
    return expected


PAGES = {
    "inline codes": b"<p>Click <a href='/go' title=T>here <b>now</b></a><br>ok <img src=x alt=Pic>"
                    b"<span class=k><em>deep<code>er</code></em></span> end</p>",
    "custom and upper case": b"<P>x<B Class=k>y<I>z</I></B><Img Src=a.png><WBR>w</P><H2>T</H2>",
    "attributes": b"<p>a <option selected>o</option><a href=\"x&amp;y\" data-x='&#x41;' n "
                  b"checked>b</a> <input disabled></p><li><a name=\xc3\xa9>x</a></li>",
    "meta and images": b"<html lang=fr><head><title>T</title><meta name=Keywords content=k>"
                       b"<meta charset=utf-8><meta name=description content='  d '>"
                       b"<meta name=' description' content=z><img alt=h></head><body>"
                       b"<meta name=description content=body><img alt=' Logo '><p>p<img alt=in></p>"
                       b"<img><img alt=' '><img alt=x><img alt=x></body></html>",
    "skipped elements": b"<li>One <b>two</b><ul><li>x</li></ul> three<div>gone<b>g</b></div>"
                        b"<script>var s = '<p>no</p>';</script><style>p{}</style> four</li>"
                        b"<p>a <bdi>b</bdi> c</p><div>loose<section>more</section></div>",
    "comments and instructions": b"<p>  <!--c-->  a<!--x--><!--y-->b <b>c<!--z-->d</b><?pi x?> e "
                                 b"<!--t--></p><p><!--only--></p>",
    "whitespace": "<p>\u00a0 <b> Bold </b>\t\n</p><td>\u00a0</td><p>\u3000x\u2003</p>"
                  "<p>a\t\n <em>b</em>\r\n  c  </p><p> <b> </b> </p><p><img src=i></p>"
                  "<h1>\u200bz\u200b</h1>".encode(),
    "entities": b"<p>&amp;&lt;&gt;&nbsp;&eacute;&#233;&#x1F600;&foo; &amp x</p>"
                b"<p>a<b>&quot;</b>&unknown;</p>",
    "nesting": b"<ul><li>One<ul><li>Two<ol><li>Three</li></ol>2b</li></ul>three</li></ul>"
               b"<p>x<b>y<li>z</li>w</b>v</p><table><tr><td>c<p>i</p>d</td><th>h</th></tr></table>"
               b"<dl><dt>t<dd>d</dl><blockquote>q<p>in</p></blockquote><label>l<option>o</label>",
    "implied and broken markup": b"text at the top<p>open<p>next<li>item<b>bold<i>both</b>it</i>"
                                 b"</span></p></div><td>cell",
    "no head or body": b"<title>T</title><p>x</p>",
    "head only": b"<html><head><meta name=description content=only><title>t</title></head></html>",
    "two roots": b"<html lang=de><p>a</p></html><html lang=fr><p>b</p></html>",
    "encodings": "<meta charset=iso-8859-1><p>caf\u00e9 <b>\u00fc</b></p>".encode("latin-1"),
    "invalid utf-8": b"<p>a\xff\xfeb<b>\xc3</b>\xed\xa0\x80</p>",
    "bom": "\ufeff<p>x<b>y</b></p>".encode("utf-16"),
    "containers and runs": b"<div>a <b>x</b><!--c--> y<img alt=I><p>p<div>d<center>c<b>b</b>"
                           b"</center>e</div>f</p>tail<br>next<section>s</section></div>"
                           b"<font>f</font><ul>in list<li>i</li></ul><table><tr>r<td>d</td></tr></table>",
    "pre, script and style": b"<pre>x<b>y</b><div>in pre</div>z</pre><p>a<script>s</script>b"
                             b"<style>t</style>c</p><div>u<pre>v</pre>w</div><li>l<pre>p</pre>m</li>",
    "separators": b"<p>a<br>b<br><br>c <br>d<br> e<div>f</div>g <div>h</div> i<br></p>"
                  b"<td>A<table><tr><td>B</td></tr></table>C</td><li><b>x</b><div>y</div><i>z</i>"
                  b"<hr>w</li><p><br>lead<!--c--><br><!--d-->x</p>",
    "wbr content": b"<p>a<wbr>b<i>c<wbr>d</i>e</p><div>x<wbr>y</div><li>1<wbr><ul><li>2</li></ul>3</li>",
    "runs in the head": b"<html><head><title>t</title><noscript>n</noscript></head>"
                        b"<body>b<img alt=i></body></html>",
}


@pytest.mark.parametrize("page", PAGES.values(), ids=PAGES.keys())
def test_native_walk_equals_element_walk(page):
    assert assert_same_walk(page)


@pytest.mark.parametrize("locales", [("", None), ("de-AT", "EN_us")])
@pytest.mark.parametrize("chunk", [1, 7, 4096])
def test_chunk_boundaries_change_nothing(locales, chunk):
    page = b"".join(PAGES.values()) + b"<html lang=pt_BR><p>last</p>"
    assert assert_same_walk(page, locales, chunk)


@pytest.mark.parametrize("chunk", [7, 13, 4096])
def test_units_come_out_while_the_page_is_read(chunk):
    # Chunk ends fall inside quoted attribute values; the walk still hands units out as it goes.
    page = b"".join(b'<p title="t %d" class=\'c\'>u%d <b lang="en">b</b></p>' % (i, i)
                    for i in range(3000))
    source = Chunks(page, chunk)
    items = HtmlExtractor(source)._extract()
    for _ in range(2900):
        next(items)
    assert source.at < len(page) - 1000
    assert len(list(items)) == 100


@pytest.mark.parametrize("depth", [255, 256, 257])
def test_depth_around_the_parser_cap(depth):
    page = b"<p>" + b"<span>x" * depth + b"</span>" * depth + b"</p>"
    try:
        expected = element_walk(HtmlExtractor("page.html"), page)
    except Exception:  # noqa: BLE001 - the element walk may run out of events
        expected = None
    items = HtmlExtractor(io.BytesIO(page))._extract()
    if not expected or len(expected[0][1].tags.source_tag_map) != 2 * depth:
        with pytest.raises(ValueError, match="stopped before the end of the page"):
            list(items)
    else:
        assert list(items) == expected


def test_real_pages_walk_alike():
    pages = sorted(path for path in glob.glob("/usr/share/doc/**/*.html", recursive=True)
                   if os.path.isfile(path))
    assert pages, "no HTML manuals under /usr/share/doc"
    units = 0
    for path in pages:
        with open(path, "rb") as handle:
            page = handle.read()
        units += len(assert_same_walk(page)) if page else 0
    assert units


# -- hostile input --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "page, count",
    [
        (b"<p>" + b"<b>x</b>" * 200_000 + b"</p>", 1),  # many codes in one block
        (b"<p>x</p>" * 200_000, 200_000),  # many tiny units
        # Past the markup scan's limit on attributes per tag: refused before libxml2 reads it.
        (b"<p><a " + b" ".join(b"a%d=v" % i for i in range(20_000)) + b">x</a></p>", 0),
        (b"<p>" + b"<i>" * 300 + b"x", 0),  # truncated and too deep: an error, no crash
        (b"<p>" + b"\xff\xc3(" * 50_000 + b"</p>", 1),
        (b"<ul>" + b"<li>x<ul>" * 5000, 0),
    ],
    ids=["codes", "units", "attributes", "truncated deep", "bad utf-8", "open lists"],
)
def test_hostile_pages_in_a_child(tmp_path, page, count):
    path = tmp_path / "page.html"
    path.write_bytes(page)
    code = (
        "import sys\n"
        "from varnu.parsers.html import HtmlExtractor\n"
        "try:\n"
        "    print(sum(1 for _ in HtmlExtractor(sys.argv[1])._extract() if _[0].startswith('html:p')))\n"
        "except ValueError as error:\n"
        "    print('refused', error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    out = result.stdout.strip()
    assert out == str(count) or (count == 0 and out.startswith(("refused", "0"))), out


def test_one_huge_text_run_stops_where_the_tree_builder_does():
    page = b"<p>" + b"x" * (10_000_001) + b"</p>"
    with pytest.raises(ValueError, match="stopped before the end of the page"):
        list(HtmlExtractor(io.BytesIO(page))._extract())
    fits = b"<p>" + b"x" * 10_000_000 + b"</p>"
    [(unit_id, unit)] = list(HtmlExtractor(io.BytesIO(fits))._extract())
    assert unit_id == "html:p:0" and len(unit.source) == 10_000_000


def test_native_walk_object_made_without_init_and_after_its_end():
    walk = _interchange_native.HtmlPageWalk.__new__(_interchange_native.HtmlPageWalk)
    with pytest.raises(RuntimeError, match="before its __init__"):
        walk.feed(b"<p>x</p>", True)
    walk = _interchange_native.HtmlPageWalk()
    assert [action[0] for action in walk.feed(b"<p>x</p>", True)] == [0, 5, 1, 4]
    with pytest.raises(RuntimeError, match="ended"):
        walk.feed(b"", True)
    with pytest.raises(TypeError):
        _interchange_native.HtmlPageWalk().feed("<p>x</p>", False)


@pytest.mark.parametrize(
    "source, error",
    [(io.BytesIO(b""), ValueError), (io.StringIO("<p>x</p>"), TypeError), (42, TypeError)],
)
def test_sources_refused(source, error):
    with pytest.raises(error):
        list(HtmlExtractor(source).extract())
