"""The core's renderer against the Python renderer it replaced (render_oracle): the same text, or
the same error, for every segment in every syntax under every policy."""

import random

import pytest

import render_oracle
from varnu._markup import escape_text
from varnu.data.structure import CodePart, TextPart
from varnu.types.content import (
    InlineCode,
    InlineCodeKind,
    InlineSemantic,
    NativeCode,
    Segment,
    TagAttribute,
    TagSyntax,
    UnsupportedTagPolicy,
    iter_rendered,
    render_segment,
)

K = InlineCodeKind
S = InlineSemantic
T = TagSyntax


def code(id, kind=K.STANDALONE, semantic=S.GENERIC, *, name="ph", syntax=T.HTML, pair_id=None,
         attributes=(), payload=None, equivalent_text=None):
    attributes = tuple(TagAttribute(None, n, v) if isinstance(n, str) else n for n, v in attributes)
    native = NativeCode(syntax, name, None, attributes, payload, equivalent_text)
    return InlineCode(id, kind, semantic, pair_id, None, 0, 0, native)


def segment(*items):
    """Texts are text parts, codes are code parts referencing them."""
    parts, codes = [], {}
    for item in items:
        if isinstance(item, str):
            parts.append(TextPart(item))
        else:
            parts.append(CodePart(item.id))
            codes[item.id] = item
    return Segment(parts, codes)


def placeholder(id, token, syntax):
    # As placeholder projection records one: its token as escaped markup, standalone.
    return code(id, name="ph", syntax=syntax, payload=escape_text(token))


def outcome(render, seg, syntax, native_syntax, policy):
    try:
        return ("ok", render(seg, syntax, native_syntax=native_syntax, unsupported_tags=policy))
    except (TypeError, ValueError) as error:
        return (type(error).__name__, str(error))


def assert_same_everywhere(seg):
    for syntax in TagSyntax:
        for native_syntax in (T.HTML, T.TMX_14, T.NATIVE, T.IDML):
            for policy in UnsupportedTagPolicy:
                native = outcome(render_segment, seg, syntax, native_syntax, policy)
                oracle = outcome(render_oracle.render_segment, seg, syntax, native_syntax, policy)
                assert native == oracle, (syntax, native_syntax, policy)
                if native[0] == "ok":
                    pieces = iter_rendered(seg, syntax, native_syntax=native_syntax, unsupported_tags=policy)
                    assert "".join(pieces) == native[1]


WEIRD_NAMES = [
    "DATA-\u00c9",  # lowered by the host's rules
    "\u212aey",  # KELVIN SIGN lowers to an ASCII k
    "\u0130d",  # lowers to two characters
    "\u03a3\u0391\u03a3",  # a final sigma
    "a&b<c",
    "x\u2003onclick",
    "a\x85b",
    "\x9fz",
]

SEGMENTS = {
    "escapes in text": segment("<a & \"b\" 'c'> \u00e9 \ud800 \U0001f600"),
    "empty": segment(),
    "open and close from TMX": segment(
        "a ",
        code("1", K.OPEN, S.STRONG, name="bpt", syntax=T.TMX_14, pair_id="p1", payload="<b>"),
        "x",
        code("2", K.CLOSE, S.STRONG, name="ept", syntax=T.TMX_14, pair_id="p1", payload="</b>"),
        " & y",
    ),
    "nested pairs and every kind": segment(
        code("o1", K.OPEN, S.EMPHASIS, name="i", pair_id="1"),
        code("o2", K.OPEN, S.LINK, name="a", pair_id="2", attributes=[("HREF", "https://e.test/?a=1&b='2'")]),
        "in",
        code("c2", K.CLOSE, S.LINK, name="a", pair_id="2"),
        code("c1", K.CLOSE, S.EMPHASIS, name="i", pair_id="1"),
        code("io", K.ISOLATED_OPEN, name="span"),
        code("ic", K.ISOLATED_CLOSE, name="span"),
        code("ao", K.ANNOTATION_OPEN, S.ANNOTATION, name="mrk", pair_id="m"),
        code("ac", K.ANNOTATION_CLOSE, S.ANNOTATION, name="mrk", pair_id="m"),
        code("br", semantic=S.LINE_BREAK, name="br"),
        code("img", semantic=S.IMAGE, name="img", syntax=T.XLIFF_12, equivalent_text="[\"pic\" & 'x']"),
        code("v", K.OPEN, S.VARIABLE, name="x", pair_id="v"),
        code("vc", K.CLOSE, S.VARIABLE, name="x", pair_id="v"),
    ),
    "placeholders of every reader": segment(
        placeholder("ph1", "%s", T.TMX_14),
        " and ",
        placeholder("ph2", "{0}", T.XLIFF_20),
        placeholder("ph3", "<b>{name}</b>", T.HTML),
        placeholder("ph4", "%1$d & %%", T.NATIVE),
        placeholder("ph5", "${x}", T.IDML),
        placeholder("ph6", "{{count}}", T.DOCX),
    ),
    "html names": segment(
        code("n1", K.OPEN, name="SPAN"),
        code("n2", K.OPEN, name="\u212abd"),
        code("n3", K.OPEN, name="font"),
        code("n4", K.OPEN, name="ph", syntax=T.XLIFF_12, payload=" </B>\n"),
        code("n5", K.OPEN, name="BPT", syntax=T.TMX_14, payload="\u2003<sub class=x>\u3000"),
        code("n6", K.OPEN, name="it", syntax=T.TMX_14, payload="<x:code a='1'>"),
        code("n7", K.OPEN, name="x", syntax=T.TMX_14, payload="<b>x</b>"),
        code("n8", K.OPEN, name="ph", syntax=T.XLIFF_12, payload="<b\n>\x85"),
        code("n9", K.OPEN, name="\u0130"),
    ),
    "html attributes": segment(
        code(
            "a1",
            K.OPEN,
            name="span",
            attributes=[
                ("title", 'say "hi" & <bye>'),
                ("onclick", "x"),
                ("OnLoad", "x"),
                ("STYLE", "x"),
                ("xmlns:w", "x"),
                ("", "x"),
                ("src", "\u2003java\x00Script:x"),
                ("href", "javascr\u0130pt:x"),
                ("href", "DATA:TEXT/HTML,x"),
                ("src", "data:image/png,AA"),
                ("lang", "de"),
            ]
            + [(name, "v") for name in WEIRD_NAMES],
        ),
    ),
    "idml styles": segment(
        code("s1", K.OPEN, name="CharacterStyleRange", syntax=T.IDML,
             attributes=[("style", 'CharacterStyle/Bold & "Big"'), ("Style", "x"), ("id", "1")]),
        "t",
        code("s2", K.CLOSE, name="CharacterStyleRange", syntax=T.IDML),
        code("s3", name="CharacterStyleRange", syntax=T.IDML, attributes=[("style", "\ud800")]),
    ),
    "quoted ids and names in errors": segment(
        "a",
        code("it's \"q\"", name="fo\\nt\ud800", pair_id="\x00"),
        code("\u00e9\U0001f600", name="\u212a"),
    ),
    "stored payloads": segment(
        code("d1", K.OPEN, name="w:r", syntax=T.DOCX, pair_id="d", payload='<w:r a="&">'),
        code("d2", K.CLOSE, name="w:r", syntax=T.DOCX, pair_id="d", payload=""),
        code("x1", name="ph", syntax=T.XLIFF_20, payload="<ph id='1'/>"),
        code("h1", K.OPEN, name="b", syntax=T.HTML, pair_id="h", payload="<b data-x='1'>"),
        code("h2", K.CLOSE, name="b", syntax=T.HTML, pair_id="h", payload="</b>"),
    ),
}

def stranger(id, syntax, attributes):
    # The record checks that its attribute list is a tuple, not what the tuple holds.
    return InlineCode(id, K.OPEN, S.GENERIC, None, None, 0, 0, NativeCode(syntax, "span", None, attributes, None, None))


SEGMENTS["an attribute list with a stranger"] = segment(
    "before",
    code("ok", K.OPEN, name="b"),
    stranger("f1", T.HTML, (TagAttribute(None, "title", "t"), "stranger", TagAttribute(None, "lang", "de"))),
    stranger("f2", T.IDML, ("stranger",)),
)
SEGMENTS["a stranger read only where the syntax writes attributes"] = segment(
    stranger("f3", T.TMX_14, ("stranger",)),
)


@pytest.mark.parametrize("name", list(SEGMENTS))
def test_native_renderer_matches_the_python_renderer(name):
    assert_same_everywhere(SEGMENTS[name])


TEXTS = ["", "a", " & ", "<", ">", "'\"", "\u00e9", "\ud800", "\U0001f600", "\u2003", "\n"]
NAMES = ["b", "i", "span", "SPAN", "ph", "bpt", "it", "x", "font", "\u212abd", "\u0130", "em", "a", "mrk"]
PAYLOADS = [None, "", "<b>", " </I>\n", "<sub a='1'>", "{0}", "%s & <x>", "\u3000<kbd>\u2003", "<b>x</b>"]
ATTRIBUTE_NAMES = ["title", "HREF", "src", "onclick", "style", "xmlns", "a b", "\u212aey", "DATA-\u00c9", "", "lang"]
ATTRIBUTE_VALUES = ["x", "javascript:x", " Java\tScript:x", "\x01vbscript:x", "data:text/html,x", "a&\"'<>", "\ud800"]


def random_segment(rng):
    items = []
    serial = 0
    open_pairs = []
    for _ in range(rng.randrange(0, 8)):
        roll = rng.random()
        if roll < 0.35:
            items.append("".join(rng.choice(TEXTS) for _ in range(rng.randrange(1, 4))))
            continue
        serial += 1
        if open_pairs and roll < 0.5:
            pair_id, semantic, name = open_pairs.pop()
            kind = K.CLOSE
        else:
            kind = rng.choice(list(InlineCodeKind))
            semantic = rng.choice(list(InlineSemantic))
            name = rng.choice(NAMES)
            pair_id = rng.choice([None, f"p{serial}", ""])
            if kind is K.OPEN and pair_id is not None:
                open_pairs.append((pair_id, semantic, name))
            elif kind is K.CLOSE:
                pair_id = None
        attributes = [(rng.choice(ATTRIBUTE_NAMES), rng.choice(ATTRIBUTE_VALUES)) for _ in range(rng.randrange(0, 3))]
        items.append(
            code(
                rng.choice([f"c{serial}", f"'{serial}\"", f"\u00e9{serial}"]),
                kind,
                semantic,
                name=name,
                syntax=rng.choice(list(TagSyntax)),
                pair_id=pair_id,
                attributes=attributes,
                payload=rng.choice(PAYLOADS),
                equivalent_text=rng.choice([None, "", "&'\""]),
            )
        )
    for pair_id, semantic, name in reversed(open_pairs):
        serial += 1
        items.append(code(f"c{serial}", K.CLOSE, semantic, name=name, pair_id=pair_id))
    return segment(*items)


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_native_renderer_matches_the_python_renderer_on_random_segments(seed):
    rng = random.Random(seed)
    for _ in range(60):
        seg = random_segment(rng)
        for syntax in TagSyntax:
            policy = rng.choice(list(UnsupportedTagPolicy))
            native_syntax = rng.choice(list(TagSyntax))
            native = outcome(render_segment, seg, syntax, native_syntax, policy)
            oracle = outcome(render_oracle.render_segment, seg, syntax, native_syntax, policy)
            assert native == oracle, (seg, syntax, native_syntax, policy)
