import pytest

from varnu.data.structure import CodePart, TextPart, TranslationStatus
from varnu.types import content
from varnu.types.content import (
    InlineCode,
    InlineCodeKind,
    InlineSemantic,
    NativeCode,
    Segment,
    TagAttribute,
    TagIntegrityError,
    TagSyntax,
    UnsupportedTagPolicy,
    iter_rendered,
    render_segment,
)

OPEN = InlineCodeKind.OPEN
CLOSE = InlineCodeKind.CLOSE
STANDALONE = InlineCodeKind.STANDALONE
ERROR = UnsupportedTagPolicy.ERROR
PLACEHOLDER = UnsupportedTagPolicy.PLACEHOLDER
DROP = UnsupportedTagPolicy.DROP


def make_code(
    id="c1",
    kind=STANDALONE,
    semantic=InlineSemantic.GENERIC,
    *,
    name="b",
    syntax=TagSyntax.HTML,
    pair_id=None,
    attributes=(),
    payload=None,
    equivalent_text=None,
):
    native = NativeCode(syntax, name, None, tuple(attributes), payload, equivalent_text)
    return InlineCode(id, kind, semantic, pair_id, None, 0, 0, native)


def attrs(*pairs):
    return tuple(TagAttribute(None, name, value) for name, value in pairs)


def bold_segment(syntax=TagSyntax.XLIFF_12, payloads=(None, None)):
    """'a <b>x</b> & "y"' with one open and one close code."""
    return Segment(
        [TextPart("a "), CodePart("1"), TextPart("x"), CodePart("2"), TextPart(' & "y\'')],
        {
            "1": make_code("1", OPEN, InlineSemantic.STRONG, name="bpt", syntax=syntax, pair_id="p1", payload=payloads[0]),
            "2": make_code("2", CLOSE, InlineSemantic.STRONG, name="ept", syntax=syntax, pair_id="p1", payload=payloads[1]),
        },
    )


# -- one segment with an open and a close code, in every syntax ---------------------------------

BOLD_RENDERED = {
    TagSyntax.HTML: 'a <strong>x</strong> &amp; "y\'',
    TagSyntax.TMX_14: 'a <bpt id="1" rid="p1">&lt;b&gt;</bpt>x<ept id="2" rid="p1">&lt;/b&gt;</ept> &amp; "y\'',
    TagSyntax.XLIFF_12: 'a <bpt id="1" rid="p1">&lt;b&gt;</bpt>x<ept id="2" rid="p1">&lt;/b&gt;</ept> &amp; "y\'',
    TagSyntax.XLIFF_20: 'a <sc id="1" rid="p1"/>x<ec id="2" rid="p1"/> &amp; "y\'',
    TagSyntax.XLIFF_21: 'a <sc id="1" rid="p1"/>x<ec id="2" rid="p1"/> &amp; "y\'',
    TagSyntax.IDML: 'a <CharacterStyleRange>x</CharacterStyleRange> & "y\'',
}


@pytest.mark.parametrize("syntax", list(BOLD_RENDERED))
@pytest.mark.parametrize("policy", list(UnsupportedTagPolicy))
def test_open_and_close_code_in_every_expressing_syntax(syntax, policy):
    # The codes came from a TMX reader: their payload is not of any of these destinations.
    segment = bold_segment(TagSyntax.TMX_14 if syntax is not TagSyntax.TMX_14 else TagSyntax.DOCX, ("<b>", "</b>"))
    assert render_segment(segment, syntax, native_syntax=TagSyntax.DOCX, unsupported_tags=policy) == BOLD_RENDERED[syntax]
    assert render_segment(segment, TagSyntax.NATIVE, native_syntax=syntax, unsupported_tags=policy) == BOLD_RENDERED[syntax]


@pytest.mark.parametrize("syntax", [TagSyntax.DOCX, TagSyntax.PPTX, TagSyntax.NATIVE])
def test_open_and_close_code_where_the_syntax_cannot_express_them(syntax):
    segment = bold_segment(TagSyntax.HTML, ("<b>", "</b>"))
    render = lambda policy: render_segment(segment, syntax, native_syntax=TagSyntax.NATIVE, unsupported_tags=policy)  # noqa: E731
    assert render(DROP) == 'a x & "y\''
    assert render(PLACEHOLDER) == 'a &lt;varnu-code id="1"/&gt;x&lt;varnu-code id="2"/&gt; & "y\''
    with pytest.raises(TagIntegrityError) as info:
        render(ERROR)
    assert str(info.value) == f"Inline code '1' ('bpt') cannot be represented as {syntax.value}"
    # The policy defaults to an error.
    with pytest.raises(TagIntegrityError):
        render_segment(segment, syntax, native_syntax=TagSyntax.NATIVE)


def test_stored_payload_of_the_destination_is_written_verbatim():
    segment = bold_segment(TagSyntax.DOCX, ('<w:r a="&">', ""))
    assert render_segment(segment, TagSyntax.DOCX, native_syntax=TagSyntax.HTML) == 'a <w:r a="&">x & "y\''
    # An empty payload is written as the empty text, even in a syntax that has its own form.
    segment = bold_segment(TagSyntax.XLIFF_20, ("", ""))
    assert render_segment(segment, TagSyntax.XLIFF_20, native_syntax=TagSyntax.HTML) == 'a x &amp; "y\''
    # Without a payload the code goes on to the syntax's renderer.
    segment = bold_segment(TagSyntax.XLIFF_20)
    assert render_segment(segment, TagSyntax.XLIFF_20, native_syntax=TagSyntax.HTML) == BOLD_RENDERED[TagSyntax.XLIFF_20]


def test_native_requests_use_the_native_syntax():
    segment = bold_segment(TagSyntax.HTML)
    html = render_segment(segment, TagSyntax.HTML, native_syntax=TagSyntax.IDML)
    assert render_segment(segment, TagSyntax.NATIVE, native_syntax=TagSyntax.HTML) == html == BOLD_RENDERED[TagSyntax.HTML]


@pytest.mark.parametrize(
    ("syntax", "expected"),
    [
        (TagSyntax.HTML, "&lt;a &amp; \"b\" 'c'&gt;"),
        (TagSyntax.TMX_14, "&lt;a &amp; \"b\" 'c'&gt;"),
        (TagSyntax.XLIFF_12, "&lt;a &amp; \"b\" 'c'&gt;"),
        (TagSyntax.XLIFF_20, "&lt;a &amp; \"b\" 'c'&gt;"),
        (TagSyntax.XLIFF_21, "&lt;a &amp; \"b\" 'c'&gt;"),
        (TagSyntax.IDML, "<a & \"b\" 'c'>"),
        (TagSyntax.DOCX, "<a & \"b\" 'c'>"),
        (TagSyntax.PPTX, "<a & \"b\" 'c'>"),
        (TagSyntax.NATIVE, "<a & \"b\" 'c'>"),
    ],
)
def test_text_escape_by_syntax(syntax, expected):
    value = "<a & \"b\" 'c'>"
    assert content._escape_text(value, syntax) == expected
    segment = Segment([TextPart(value)])
    # No code is referenced, so the policy is never consulted.
    assert render_segment(segment, syntax, native_syntax=TagSyntax.NATIVE) == expected


def test_empty_segment_in_every_syntax():
    for syntax in TagSyntax:
        assert render_segment(Segment(), syntax, native_syntax=TagSyntax.HTML) == ""
        assert list(iter_rendered(Segment(), syntax, native_syntax=TagSyntax.HTML)) == []


def test_one_piece_per_part():
    segment = Segment(
        [TextPart(""), CodePart("c1"), TextPart("b")],
        {"c1": make_code(syntax=TagSyntax.DOCX, payload="")},
    )
    assert list(iter_rendered(segment, TagSyntax.DOCX, native_syntax=TagSyntax.DOCX)) == ["", "", "b"]


def test_marker_escapes_the_id():
    segment = Segment([CodePart('a"b\'<')], {'a"b\'<': make_code('a"b\'<', name="font")})
    assert render_segment(segment, TagSyntax.HTML, native_syntax=TagSyntax.HTML, unsupported_tags=PLACEHOLDER) == (
        '&lt;varnu-code id="a&quot;b&#x27;&lt;"/&gt;'
    )


@pytest.mark.parametrize(
    ("id", "name", "message"),
    [
        ("it's", "fo\\nt", "Inline code \"it's\" ('fo\\\\nt') cannot be represented as html"),
        # enumeration members are texts: quoted as their value, not shown as members
        (TranslationStatus.NEW, TranslationStatus.DRAFT, "Inline code 'new' ('draft') cannot be represented as html"),
    ],
)
def test_error_message_quotes_like_the_host(id, name, message):
    segment = Segment([CodePart(id)], {id: make_code(id, name=name)})
    with pytest.raises(TagIntegrityError) as info:
        render_segment(segment, TagSyntax.HTML, native_syntax=TagSyntax.HTML)
    assert str(info.value) == message


# -- laziness -----------------------------------------------------------------------------------


def test_iter_rendered_is_lazy_and_validates_at_first_request():
    invalid = Segment([CodePart("missing")])
    pieces = iter_rendered(invalid, TagSyntax.HTML, native_syntax=TagSyntax.HTML)
    with pytest.raises(TagIntegrityError) as info:
        next(pieces)
    assert str(info.value) == "Inline code reference 'missing' is dangling"
    with pytest.raises(TagIntegrityError):
        render_segment(invalid, TagSyntax.HTML, native_syntax=TagSyntax.HTML)


def test_pieces_before_an_error_stay_with_the_caller():
    segment = Segment([TextPart("a"), CodePart("c1")], {"c1": make_code(name="font")})
    pieces = iter_rendered(segment, TagSyntax.HTML, native_syntax=TagSyntax.HTML)
    assert next(pieces) == "a"
    with pytest.raises(TagIntegrityError):
        next(pieces)


def test_parts_are_walked_by_position():
    segment = Segment([TextPart("a"), TextPart("b")])
    pieces = iter_rendered(segment, TagSyntax.HTML, native_syntax=TagSyntax.HTML)
    assert next(pieces) == "a"
    segment.parts.append(TextPart("<"))
    assert list(pieces) == ["b", "&lt;"]
    with pytest.raises(StopIteration):
        next(pieces)
    assert segment.parts == [TextPart("a"), TextPart("b"), TextPart("<")]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: iter_rendered([], TagSyntax.HTML, native_syntax=TagSyntax.HTML), "varnu.types.content.Segment object expected; got list"),
        (lambda: iter_rendered(Segment(), "html", native_syntax=TagSyntax.HTML), "varnu.types.content.TagSyntax object expected; got str"),
        (lambda: iter_rendered(Segment(), TagSyntax.HTML, native_syntax="html"), "varnu.types.content.TagSyntax object expected; got str"),
        (
            lambda: iter_rendered(Segment(), TagSyntax.HTML, native_syntax=TagSyntax.HTML, unsupported_tags="drop"),
            "varnu.types.content.UnsupportedTagPolicy object expected; got str",
        ),
        (lambda: render_segment(Segment(), TagSyntax.DOCX, native_syntax=None), "varnu.types.content.TagSyntax object expected; got None"),
        (lambda: content._escape_text(1, TagSyntax.HTML), "str object expected; got int"),
        (lambda: content._render_code("c", TagSyntax.HTML, ERROR), "varnu.types.content.InlineCode object expected; got str"),
        (lambda: content._unsupported(make_code(), TagSyntax.HTML, "drop"), "varnu.types.content.UnsupportedTagPolicy object expected; got str"),
        (lambda: content._render_html(make_code(), None), "varnu.types.content.UnsupportedTagPolicy object expected; got None"),
        (lambda: content._html_attributes(("a",)), "varnu.types.content.TagAttribute object expected; got str"),
        (lambda: content._unsafe_url(None), "str object expected; got None"),
        (lambda: content._render_tmx(None), "varnu.types.content.InlineCode object expected; got None"),
        (lambda: content._render_xliff_2("x"), "varnu.types.content.InlineCode object expected; got str"),
        (lambda: content._render_idml(make_code(attributes=["style"])), "varnu.types.content.TagAttribute object expected; got str"),
    ],
)
def test_argument_kinds(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_iter_rendered_tests_arguments_when_called():
    with pytest.raises(TypeError):
        iter_rendered(Segment(), TagSyntax.HTML)  # native_syntax is required
    pieces = iter_rendered(Segment([TextPart("a"), 5]), TagSyntax.HTML, native_syntax=TagSyntax.HTML)
    with pytest.raises(TypeError) as info:
        next(pieces)
    assert str(info.value) == "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart] object expected; got int"


# -- HTML ---------------------------------------------------------------------------------------


def html(code, policy=ERROR):
    return content._render_html(code, policy)


@pytest.mark.parametrize(
    ("code", "expected"),
    [
        (make_code(kind=OPEN, semantic=InlineSemantic.EMPHASIS, name="i"), "<em>"),
        (make_code(kind=CLOSE, semantic=InlineSemantic.EMPHASIS, name="i"), "</em>"),
        (make_code(semantic=InlineSemantic.LINE_BREAK, name="br"), "<br>"),
        (make_code(semantic=InlineSemantic.IMAGE, name="img", syntax=TagSyntax.XLIFF_12, attributes=attrs(("src", "a.png"))), "<img>"),
        (make_code(kind=OPEN, semantic=InlineSemantic.VARIABLE, name="x"), "<var>"),
        # a name fixed by meaning wins over the stored name
        (make_code(kind=OPEN, semantic=InlineSemantic.STRONG, name="span"), "<strong>"),
        (make_code(kind=OPEN, semantic=InlineSemantic.LINK, name="font"), "<a>"),
        (make_code(kind=OPEN, name="SPAN"), "<span>"),
        (make_code(kind=InlineCodeKind.ISOLATED_CLOSE, name="b"), "<b>"),
        (make_code(kind=InlineCodeKind.ANNOTATION_CLOSE, name="mark"), "<mark>"),
        (make_code(kind=OPEN, name="ph", syntax=TagSyntax.XLIFF_12, payload='<b class="x">'), "<b>"),
        (make_code(kind=CLOSE, name="ph", syntax=TagSyntax.XLIFF_12, payload="  </B>\n"), "</b>"),
        (make_code(kind=OPEN, name="BPT", syntax=TagSyntax.TMX_14, payload="<x:code a='1'>"), None),
        (make_code(kind=OPEN, name="it", syntax=TagSyntax.TMX_14, payload="<sub>"), "<sub>"),
        (make_code(name="ph", syntax=TagSyntax.XLIFF_12, payload="{0}"), None),
        (make_code(name="ph", syntax=TagSyntax.XLIFF_12, payload="<br/>"), None),
        (make_code(name="ph", syntax=TagSyntax.XLIFF_12, payload="<b>x</b>"), None),
        (make_code(name="ph", syntax=TagSyntax.XLIFF_12), None),
        (make_code(kind=OPEN, name="font"), None),
        (make_code(kind=OPEN, name="em"), None),
        (make_code(kind=OPEN, name="script"), None),
    ],
)
def test_html_tags(code, expected):
    if expected is None:
        assert html(code, DROP) == ""
        with pytest.raises(TagIntegrityError) as info:
            html(code)
        assert str(info.value) == f"Inline code 'c1' ({code.native.name!r}) cannot be represented as html"
    else:
        assert html(code) == expected


def test_link_from_html_keeps_safe_attributes():
    code = make_code(
        kind=OPEN,
        semantic=InlineSemantic.LINK,
        name="a",
        attributes=attrs(("HREF", "javascript:alert(1)"), ("title", "x")),
    )
    assert html(code) == '<a title="x">'


@pytest.mark.parametrize(
    ("attributes", "expected"),
    [
        ((("href", "https://e.test/?a=1&b='2'"),), ' href="https://e.test/?a=1&amp;b=&#x27;2&#x27;"'),
        ((("Title", 'say "hi"'),), ' title="say &quot;hi&quot;"'),
        ((("onclick", "x"), ("OnLoad", "x"), ("one", "x"), ("STYLE", "x"), ("xmlns", "x"), ("xmlns:w", "x")), ""),
        ((("style2", "x"), ("lang", "de")), ' style2="x" lang="de"'),
        ((("href", "JAVASCRIPT:x"),), ""),
        ((("href", "Java Script:x"),), ""),
        ((("src", "\tvbscript:x"),), ""),
        ((("src", "data:image/png;base64,AA"),), ' src="data:image/png;base64,AA"'),
        ((("src", "data:text/html,<b>"),), ""),
        ((("data-href", "javascript:x"),), ' data-href="javascript:x"'),
        # Browsers ignore C0 controls before the scheme, so these are live script links.
        ((("href", "\x01javascript:alert(1)"),), ""),
        ((("href", "java\x00script:alert(1)"),), ""),
        ((("href", "\x1fdata:text/html,x"),), ""),
        # A name a browser would split into several attributes is never written.
        ((("x onclick", "alert(1)"),), ""),
        ((("x\tonload", "alert(1)"), ("title", "t")), ' title="t"'),
        ((("a/onclick", "x"), ('a"b', "x"), ("a'b", "x"), ("a=b", "x"), ("a>b", "x"), ("a\x00b", "x"), ("a\x7fb", "x"), ("", "x")), ""),
        ((("x\x0conclick", "x"),), ""),
    ],
)
def test_html_attributes(attributes, expected):
    assert content._html_attributes(attrs(*attributes)) == expected


def test_attributes_of_non_html_codes_are_never_written():
    code = make_code(kind=OPEN, name="span", syntax=TagSyntax.XLIFF_12, attributes=attrs(("title", "x")))
    assert html(code) == "<span>"
    code = make_code(kind=OPEN, name="span", attributes=attrs(("title", "x")))
    assert html(code) == '<span title="x">'


@pytest.mark.parametrize(
    ("value", "unsafe"),
    [
        ("javascript:x", True),
        (" JavaScript :x", True),
        ("Java Script:x", True),
        ("\x01\x02javascript:x", True),
        ("\u2003javascript:x", True),
        ("vbscript:x", True),
        ("data:text/html;base64,x", True),
        ("data:text/plain,x", False),
        ("https://e.test/javascript:", False),
        ("", False),
    ],
)
def test_unsafe_url(value, unsafe):
    assert content._unsafe_url(value) is unsafe


def test_html_segment_with_policy():
    segment = Segment(
        [TextPart("a"), CodePart("1"), TextPart("b"), CodePart("2")],
        {"1": make_code("1", name="font"), "2": make_code("2", semantic=InlineSemantic.LINE_BREAK, name="br")},
    )
    assert render_segment(segment, TagSyntax.HTML, native_syntax=TagSyntax.HTML, unsupported_tags=DROP) == "ab<br>"
    assert (
        render_segment(segment, TagSyntax.HTML, native_syntax=TagSyntax.HTML, unsupported_tags=PLACEHOLDER)
        == 'a&lt;varnu-code id="1"/&gt;b<br>'
    )


# -- TMX, XLIFF and IDML ------------------------------------------------------------------------


def test_open_code_in_xml_syntaxes():
    code = make_code("1", OPEN, pair_id="p1", syntax=TagSyntax.HTML, payload="<b>")
    expected = '<bpt id="1" rid="p1">&lt;b&gt;</bpt>'
    assert content._render_tmx(code) == expected
    assert content._render_xliff_12(code) == expected
    assert content._render_xliff_2(code) == '<sc id="1" rid="p1"/>'


def test_standalone_code_in_xml_syntaxes():
    code = make_code("x", STANDALONE, syntax=TagSyntax.HTML)
    assert content._render_tmx(code) == '<ph id="x"></ph>'
    assert content._render_xliff_12(code) == '<ph id="x"></ph>'
    assert content._render_xliff_2(code) == '<ph id="x"/>'
    assert content._render_idml(code) == "<CharacterStyleRange/>"


def test_xml_attribute_escapes():
    code = make_code('i"d', CLOSE, pair_id="", equivalent_text="\"&'", payload='say "&"')
    assert content._xml_attributes(code) == ' id="i&quot;d" rid="" equiv-text="&quot;&amp;&#x27;"'
    assert content._render_tmx(code) == '<ept id="i&quot;d" rid="" equiv-text="&quot;&amp;&#x27;">say "&amp;"</ept>'
    assert content._render_xliff_2(code) == '<ec id="i&quot;d" rid="" equiv-text="&quot;&amp;&#x27;"/>'


@pytest.mark.parametrize(
    "kind",
    [InlineCodeKind.ISOLATED_OPEN, InlineCodeKind.ISOLATED_CLOSE, InlineCodeKind.ANNOTATION_OPEN, InlineCodeKind.ANNOTATION_CLOSE],
)
def test_isolated_and_annotation_kinds(kind):
    code = make_code("x", kind)
    assert content._render_tmx(code) == '<ph id="x"></ph>'
    assert content._render_xliff_2(code) == '<ph id="x"/>'
    assert content._render_idml(code) == "<CharacterStyleRange>"


def test_idml_keeps_only_the_style_attribute():
    style = ("style", "CharacterStyle/Bold & \"Big\"")
    code = make_code(kind=OPEN, syntax=TagSyntax.IDML, attributes=attrs(style, ("Style", "x"), ("id", "1")))
    assert content._render_idml(code) == '<CharacterStyleRange style="CharacterStyle/Bold &amp; &quot;Big&quot;">'
    closing = make_code(kind=CLOSE, syntax=TagSyntax.IDML, attributes=attrs(style))
    assert content._render_idml(closing) == "</CharacterStyleRange>"
    # The payload and the native syntax are not consulted.
    code = make_code(kind=OPEN, syntax=TagSyntax.HTML, payload="<b>", attributes=attrs(style))
    assert content._render_idml(code).startswith('<CharacterStyleRange style="')
