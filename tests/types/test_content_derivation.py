import pytest

from varnu.data.tag_types import TieData, TieType
from varnu.types import content
from varnu.types.content import InlineCodeKind, InlineSemantic, NativeCode, TagAttribute, TagSyntax


def derive(tie, syntax=TagSyntax.XLIFF_12):
    return content._inline_code(tie, syntax)


def test_fields_of_a_derived_code():
    tie = TieData(
        "c1",
        TieType.B_OPEN,
        {"ctype": "bold", "equiv-text": "*", "xid": "7"},
        "varnu:xml-namespaces\nx=urn:x",
        position=4,
        order=2,
        pair_id="p1",
        original_name="bpt",
        original_text="<b>",
    )
    code = derive(tie)
    assert (code.id, code.kind, code.semantic, code.pair_id, code.alignment_id, code.text_offset, code.order) == (
        "c1",
        InlineCodeKind.OPEN,
        InlineSemantic.STRONG,
        "p1",
        "7",
        4,
        2,
    )
    assert code.native == NativeCode(
        TagSyntax.XLIFF_12,
        "bpt",
        None,
        (
            TagAttribute(None, "ctype", "bold"),
            TagAttribute(None, "equiv-text", "*"),
            TagAttribute(None, "xid", "7"),
        ),
        "<b>",
        "*",
    )


@pytest.mark.parametrize(
    ("attributes", "alignment"),
    [
        ({"xid": "7", "i": "3"}, "7"),
        ({"xid": "", "i": "3"}, "3"),
        ({"i": ""}, ""),
        ({"xid": ""}, None),
        ({}, None),
    ],
)
def test_alignment_id(attributes, alignment):
    assert derive(TieData("c", TieType.BR, attributes)).alignment_id == alignment


@pytest.mark.parametrize(
    ("original_name", "name"),
    [(None, "b"), ("", "b"), ("font", "font"), ("x:ph", "x:ph")],
)
def test_native_name(original_name, name):
    assert derive(TieData("c", TieType.B_OPEN, original_name=original_name)).native.name == name


class _Key(str):
    """A text subclass, as an attribute name may be."""


def test_placeholder_attributes_are_left_out_and_order_kept():
    attributes = {
        "z": "1",
        "varnu.placeholder.token": "{0}",
        "varnu.placeholder": "kept",
        "a": " spaced ",
        "varnu.placeholder.syntax": "brace",
    }
    # a key that is a text subclass is a text too
    attributes[_Key("varnu.placeholder.kind")] = "runtime"
    native = derive(TieData("p", TieType.PLACEHOLDER_STANDALONE, attributes)).native
    assert [(a.namespace, a.name, a.value) for a in native.attributes] == [
        (None, "z", "1"),
        (None, "varnu.placeholder", "kept"),
        (None, "a", " spaced "),
    ]
    assert native.payload is None and native.equivalent_text is None


@pytest.mark.parametrize(
    ("tie_type", "kind", "semantic", "name"),
    [
        (TieType.WBR, InlineCodeKind.STANDALONE, InlineSemantic.GENERIC, "wbr"),
        (TieType.BR, InlineCodeKind.STANDALONE, InlineSemantic.LINE_BREAK, "br"),
        (TieType.IMG, InlineCodeKind.STANDALONE, InlineSemantic.IMAGE, "img"),
        (TieType.STRONG_CLOSE, InlineCodeKind.CLOSE, InlineSemantic.STRONG, "strong"),
        (TieType.B_OPEN, InlineCodeKind.OPEN, InlineSemantic.STRONG, "b"),
        (TieType.BDI_OPEN, InlineCodeKind.OPEN, InlineSemantic.GENERIC, "bdi"),
        (TieType.EM_OPEN, InlineCodeKind.OPEN, InlineSemantic.EMPHASIS, "em"),
        (TieType.I_CLOSE, InlineCodeKind.CLOSE, InlineSemantic.EMPHASIS, "i"),
        (TieType.A_OPEN, InlineCodeKind.OPEN, InlineSemantic.LINK, "a"),
        (TieType.ABBR_OPEN, InlineCodeKind.OPEN, InlineSemantic.GENERIC, "abbr"),
        (TieType.VAR_CLOSE, InlineCodeKind.CLOSE, InlineSemantic.VARIABLE, "var"),
        (TieType.CUSTOM_STANDALONE, InlineCodeKind.STANDALONE, InlineSemantic.GENERIC, "custom"),
        (TieType.PLACEHOLDER_STANDALONE, InlineCodeKind.STANDALONE, InlineSemantic.GENERIC, "placeholder"),
    ],
)
def test_kind_meaning_and_default_name(tie_type, kind, semantic, name):
    assert content._kind(tie_type) is kind
    assert content._semantic(tie_type) is semantic
    assert content._default_name(tie_type) == name


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: content._kind("b.open"), "varnu.data.tag_types.TieType object expected; got str"),
        (lambda: content._semantic(None), "varnu.data.tag_types.TieType object expected; got None"),
        (lambda: content._default_name("br"), "varnu.data.tag_types.TieType object expected; got str"),
        (lambda: content._inline_code({}, TagSyntax.HTML), "varnu.data.tag_types.TieData object expected; got dict"),
        (
            lambda: content._inline_code(TieData("c", TieType.BR), "html"),
            "varnu.types.content.TagSyntax object expected; got str",
        ),
    ],
)
def test_argument_kinds(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
