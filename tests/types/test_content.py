import copy
import dataclasses
import pickle

import pytest

from varnu.data.structure import CodePart, TextPart, TranslationStatus
from varnu.data.tag_types import TieData, TieType
from varnu.types import content
from varnu.types.content import (
    ConversionDiagnostic,
    ConversionOutcome,
    ConversionReport,
    InlineCode,
    InlineCodeKind,
    InlineSemantic,
    NativeCode,
    Segment,
    TagAttribute,
    TagIntegrityError,
    TagSyntax,
    UnsupportedTagPolicy,
    legacy_parts_match_text,
    segment_from_legacy,
)

PART_UNION = "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart]"


def native(name="b", syntax=TagSyntax.HTML, **kwargs):
    return NativeCode(syntax, name, **kwargs)


def code(id="c1", kind=InlineCodeKind.STANDALONE, pair_id=None, equivalent_text=None, name="b"):
    return InlineCode(
        id, kind, InlineSemantic.GENERIC, pair_id, None, 0, 0, native(name, equivalent_text=equivalent_text)
    )


# -- vocabularies and records -------------------------------------------------------------------


def test_public_names():
    assert content.__all__ == [
        "TagSyntax",
        "InlineCodeKind",
        "InlineSemantic",
        "UnsupportedTagPolicy",
        "ConversionOutcome",
        "TagAttribute",
        "NativeCode",
        "InlineCode",
        "ConversionDiagnostic",
        "ConversionReport",
        "TagIntegrityError",
        "Segment",
        "segment_from_legacy",
        "legacy_parts_match_text",
        "iter_rendered",
        "render_segment",
    ]


@pytest.mark.parametrize(
    ("vocabulary", "values"),
    [
        (TagSyntax, ["native", "html", "xliff-1.2", "xliff-2.0", "xliff-2.1", "tmx-1.4", "idml", "docx", "pptx"]),
        (
            InlineCodeKind,
            ["open", "close", "standalone", "isolated-open", "isolated-close", "annotation-open", "annotation-close"],
        ),
        (
            InlineSemantic,
            ["generic", "emphasis", "strong", "link", "line-break", "image", "variable", "annotation"],
        ),
        (UnsupportedTagPolicy, ["error", "placeholder", "drop"]),
        (ConversionOutcome, ["exact", "placeholder", "dropped"]),
    ],
)
def test_vocabularies(vocabulary, values):
    assert [member.value for member in vocabulary] == values
    assert str(vocabulary(values[-1])) == values[-1]


def test_tag_integrity_error_is_a_value_error():
    assert issubclass(TagIntegrityError, ValueError)
    assert str(TagIntegrityError("m")) == "m"


def test_native_code_defaults():
    record = NativeCode(TagSyntax.HTML, "b")
    assert (record.namespace, record.attributes, record.payload, record.equivalent_text) == (None, (), None, None)
    assert [f.name for f in dataclasses.fields(record)] == [
        "syntax",
        "name",
        "namespace",
        "attributes",
        "payload",
        "equivalent_text",
    ]


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: NativeCode("html", "b"), "varnu.types.content.TagSyntax object expected; got str"),
        (lambda: NativeCode(TagSyntax.HTML, None), "str object expected; got None"),
        (lambda: NativeCode(TagSyntax.HTML, "b", attributes=[]), "tuple object expected; got list"),
        (lambda: NativeCode(TagSyntax.HTML, "b", payload=1), "str or None object expected; got int"),
        (lambda: TagAttribute(1, "n", "v"), "str or None object expected; got int"),
        (lambda: TagAttribute(None, "n", None), "str object expected; got None"),
        (
            lambda: InlineCode("c", "open", InlineSemantic.GENERIC, None, None, 0, 0, native()),
            "varnu.types.content.InlineCodeKind object expected; got str",
        ),
        (
            lambda: InlineCode("c", InlineCodeKind.OPEN, "generic", None, None, 0, 0, native()),
            "varnu.types.content.InlineSemantic object expected; got str",
        ),
        (
            lambda: InlineCode("c", InlineCodeKind.OPEN, InlineSemantic.GENERIC, None, None, 1.0, 0, native()),
            "int object expected; got float",
        ),
        (
            lambda: InlineCode("c", InlineCodeKind.OPEN, InlineSemantic.GENERIC, None, None, 0, 0, None),
            "varnu.types.content.NativeCode object expected; got None",
        ),
        (
            # the first wrong field in order is reported
            lambda: InlineCode(1, "open", InlineSemantic.GENERIC, None, None, 0, 0, None),
            "str object expected; got int",
        ),
        (
            lambda: ConversionDiagnostic("c", TagSyntax.HTML, TagSyntax.DOCX, "exact", "m"),
            "varnu.types.content.ConversionOutcome object expected; got str",
        ),
        (
            lambda: ConversionDiagnostic("c", TagSyntax.HTML, "docx", ConversionOutcome.EXACT, "m"),
            "varnu.types.content.TagSyntax object expected; got str",
        ),
        (lambda: ConversionReport([]), "tuple object expected; got list"),
        (lambda: Segment(()), "list object expected; got tuple[]"),
        (lambda: Segment([], []), "dict object expected; got list"),
        (lambda: Segment(None), "list object expected; got None"),
    ],
)
def test_record_field_kinds(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message


def test_inline_code_requires_all_fields():
    with pytest.raises(TypeError):
        InlineCode("c", InlineCodeKind.OPEN, InlineSemantic.GENERIC, None, None, 0, 0)


def test_immutable_records():
    record = code()
    with pytest.raises(AttributeError):
        record.id = "other"
    with pytest.raises(AttributeError):
        del record.kind
    with pytest.raises(AttributeError):
        TagAttribute(None, "a", "b").extra = 1
    assert record.id == "c1" and record.kind is InlineCodeKind.STANDALONE
    assert record == code() and hash(record) == hash(code())
    assert record != code(id="c2")
    assert len({record, code()}) == 1
    assert pickle.loads(pickle.dumps(record)) == record
    assert copy.deepcopy(record) == record
    assert repr(TagAttribute(None, "n", "v")) == "TagAttribute(namespace=None, name='n', value='v')"


def test_conversion_report():
    assert ConversionReport().is_exact is True
    diagnostic = ConversionDiagnostic("c1", TagSyntax.HTML, TagSyntax.DOCX, ConversionOutcome.DROPPED, "dropped")
    report = ConversionReport((diagnostic,))
    assert report.is_exact is False
    assert report == ConversionReport((diagnostic,))


def test_segment_is_a_mutable_checked_record():
    first, second = Segment(), Segment()
    assert first == second
    assert first.parts is not second.parts and first.codes is not second.codes
    with pytest.raises(TypeError):
        hash(first)
    first.parts = [TextPart("a")]
    with pytest.raises(TypeError) as info:
        first.codes = None
    assert str(info.value) == "dict object expected; got None"
    assert first.codes == {}
    with pytest.raises(AttributeError):
        first.other = 1
    with pytest.raises(AttributeError):
        del first.parts
    assert first != second
    assert copy.deepcopy(first) == first


# -- plain text and validation ------------------------------------------------------------------


def test_empty_segment():
    segment = Segment()
    assert segment.plain_text == ""
    assert segment.validate() is None


@pytest.mark.parametrize(("equivalent", "plain"), [("\n", "a\nb"), (None, "ab")])
def test_plain_text_uses_equivalent_text(equivalent, plain):
    segment = Segment([TextPart("a"), CodePart("c1"), TextPart("b")], {"c1": code(equivalent_text=equivalent)})
    assert segment.plain_text == plain


def test_dangling_reference_is_silent_in_plain_text():
    segment = Segment([TextPart("a"), CodePart("c1")])
    assert segment.plain_text == "a"
    with pytest.raises(TagIntegrityError) as info:
        segment.validate()
    assert str(info.value) == "Inline code reference 'c1' is dangling"


OPEN = InlineCodeKind.OPEN
CLOSE = InlineCodeKind.CLOSE
STANDALONE = InlineCodeKind.STANDALONE
NEW = TranslationStatus.NEW


@pytest.mark.parametrize(
    ("refs", "codes", "message"),
    [
        (["c1", "c1"], {"c1": code()}, "Inline code 'c1' is referenced more than once"),
        # the earliest offending part decides
        (["c1", "x", "c1"], {"c1": code()}, "Inline code reference 'x' is dangling"),
        (["c1", "c1", "x"], {"c1": code()}, "Inline code 'c1' is referenced more than once"),
        ([], {"b": code("b"), "a": code("a")}, "Inline codes are not referenced by parts: a, b"),
        (["B"], {"b": code("b"), "a": code("a"), "B": code("B")}, "Inline codes are not referenced by parts: a, b"),
        (["c1"], {"c1": code(kind=OPEN, pair_id="p1")}, "Inline pair 'p1' is incomplete"),
        (["c2"], {"c2": code(kind=CLOSE, pair_id="p1")}, "Inline pair 'p1' is incomplete"),
        (
            ["c1", "c2"],
            {"c1": code(kind=OPEN, pair_id="p1"), "c2": code(kind=OPEN, pair_id="p1")},
            "Inline pair 'p1' is incomplete",
        ),
        # unreferenced codes are reported before incomplete pairs
        (
            ["c1"],
            {"c1": code(kind=OPEN, pair_id="p1"), "c2": code(kind=CLOSE, pair_id="p1")},
            "Inline codes are not referenced by parts: c2",
        ),
        # pairs in order of first appearance
        (
            ["c1", "c2"],
            {"c1": code(kind=OPEN, pair_id="q"), "c2": code(kind=CLOSE, pair_id="p")},
            "Inline pair 'q' is incomplete",
        ),
        (["it's"], {}, 'Inline code reference "it\'s" is dangling'),
        (["a\\b\n"], {}, "Inline code reference 'a\\\\b\\n' is dangling"),
        # a None value counts as no code
        (["c1"], {"c1": None}, "Inline code reference 'c1' is dangling"),
        # ids that are enumeration members (texts) are quoted as texts
        ([NEW, NEW], {NEW: code()}, "Inline code 'new' is referenced more than once"),
        ([NEW], {}, "Inline code reference 'new' is dangling"),
        (["c1"], {"c1": code(kind=OPEN, pair_id=NEW)}, "Inline pair 'new' is incomplete"),
    ],
)
def test_validate_messages(refs, codes, message):
    segment = Segment([CodePart(ref) for ref in refs], codes)
    with pytest.raises(TagIntegrityError) as info:
        segment.validate()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kinds",
    [
        [CLOSE, OPEN],
        [OPEN, CLOSE, CLOSE],
        [OPEN, STANDALONE],
        [InlineCodeKind.ISOLATED_CLOSE],
        [InlineCodeKind.ANNOTATION_OPEN],
    ],
)
def test_valid_pairs(kinds):
    codes = {f"c{i}": code(f"c{i}", kind=kind, pair_id="p1") for i, kind in enumerate(kinds)}
    Segment([CodePart(key) for key in codes], codes).validate()


def test_validate_and_plain_text_test_element_kinds():
    segment = Segment([TextPart("a"), "b"])
    for read in (lambda: segment.plain_text, segment.validate):
        with pytest.raises(TypeError) as info:
            read()
        assert str(info.value) == PART_UNION + " object expected; got str"
    segment = Segment([CodePart("c1")], {"c1": "code"})
    for read in (lambda: segment.plain_text, segment.validate):
        with pytest.raises(TypeError) as info:
            read()
        assert str(info.value) == "varnu.types.content.InlineCode or None object expected; got str"


# -- conversion from the part-list form ---------------------------------------------------------


def placeholder(id="p1", token="{0}"):
    return TieData(id, TieType.PLACEHOLDER_STANDALONE, {"varnu.placeholder.token": token, "varnu.placeholder.kind": "x"})


@pytest.mark.parametrize(
    ("text", "parts", "tag_map", "expected"),
    [
        ("", [], None, True),
        ("ab", [TextPart("a"), TextPart("b")], None, True),
        ("ab", [TextPart("a")], None, False),
        ("a", [TextPart("a"), TextPart("b")], None, False),
        ("Hi {0}!", [TextPart("Hi "), CodePart("p1"), TextPart("!")], {"p1": placeholder()}, True),
        ("Hi !", [TextPart("Hi "), CodePart("p1"), TextPart("!")], {"p1": placeholder()}, False),
        # without a tag map codes stand for nothing
        ("Hi !", [TextPart("Hi "), CodePart("p1"), TextPart("!")], None, True),
        # a missing entry and a code without token stand for nothing
        ("Hi !", [TextPart("Hi "), CodePart("zz"), TextPart("!")], {"p1": placeholder()}, True),
        ("ab", [TextPart("a"), CodePart("b1"), TextPart("b")], {"b1": TieData("b1", TieType.B_OPEN)}, True),
        ("x", [CodePart("p1")], {"p1": TieData("p1", TieType.PLACEHOLDER_STANDALONE, {"varnu.placeholder.token": None})}, False),
    ],
)
def test_legacy_parts_match_text(text, parts, tag_map, expected):
    assert legacy_parts_match_text(text, parts, tag_map) is expected


@pytest.mark.parametrize(
    ("parts", "tag_map", "message"),
    [
        ([TextPart("a"), "b"], None, PART_UNION + " object expected; got str"),
        # element kinds are tested even after a mismatch is known
        ([TextPart("zzz"), None], None, PART_UNION + " object expected; got None"),
        ([CodePart("c")], {"c": "tie"}, "varnu.data.tag_types.TieData or None object expected; got str"),
        (
            [CodePart("c")],
            {"c": TieData("c", TieType.BR, {"varnu.placeholder.token": 1})},
            "str or None object expected; got int",
        ),
    ],
)
def test_legacy_parts_match_text_kinds(parts, tag_map, message):
    with pytest.raises(TypeError) as info:
        legacy_parts_match_text("a", parts, tag_map)
    assert str(info.value) == message


def test_legacy_parts_match_text_checks_text():
    with pytest.raises(TypeError, match="^str object expected; got bytes$"):
        legacy_parts_match_text(b"a", [])


@pytest.mark.parametrize(
    ("text", "parts", "tag_map"),
    [
        ("", [], None),
        ("whole", [], "never read"),
        ("Hi !", [TextPart("Hi "), CodePart("p1"), TextPart("!")], {"p1": placeholder()}),
    ],
)
def test_text_only_segments(text, parts, tag_map):
    segment = segment_from_legacy(text, parts, tag_map, syntax=TagSyntax.XLIFF_12)
    assert segment.codes == {}
    assert segment.parts == ([TextPart(text)] if text else [])


def test_matching_text_part_is_shared_not_copied():
    part = TextPart("abc")
    parts = [part]
    segment = segment_from_legacy("abc", parts, {}, syntax=TagSyntax.HTML)
    assert segment.parts == [part] and segment.parts[0] is part
    assert segment.parts is not parts
    assert segment.codes == {}


def test_placeholder_becomes_a_code():
    parts = [TextPart("Hi "), CodePart("p1"), TextPart("!")]
    tag_map = {"p1": placeholder()}
    segment = segment_from_legacy("Hi {0}!", parts, tag_map, syntax=TagSyntax.NATIVE)
    assert list(segment.codes) == ["p1"]
    assert segment.codes["p1"].native.syntax is TagSyntax.NATIVE
    assert segment.codes["p1"].native.attributes == ()
    assert parts == [TextPart("Hi "), CodePart("p1"), TextPart("!")] and list(tag_map) == ["p1"]


def test_bold_run_and_key_wins_over_record_id():
    parts = [TextPart("a "), CodePart("k1"), TextPart("b"), CodePart("k2"), TextPart(" c")]
    tag_map = {
        "k1": TieData("other", TieType.B_OPEN, pair_id="p"),
        "k2": TieData("k2", TieType.B_CLOSE, pair_id="p"),
    }
    segment = segment_from_legacy("a b c", parts, tag_map, syntax=TagSyntax.HTML)
    assert list(segment.codes) == ["k1", "k2"]
    assert segment.codes["k1"].id == "other"
    assert segment.plain_text == "a b c"


@pytest.mark.parametrize(
    ("parts", "tag_map", "message"),
    [
        (
            [TextPart("a"), CodePart("b1")],
            {"b1": TieData("b1", TieType.BR), "extra": TieData("extra", TieType.BR)},
            "Inline codes are not referenced by parts: extra",
        ),
        ([TextPart("a"), CodePart("b1")], {}, "Inline code reference 'b1' is dangling"),
        ([TextPart("a"), CodePart("b1")], None, "Inline code reference 'b1' is dangling"),
        (
            [CodePart("b1"), TextPart("a")],
            {"b1": TieData("b1", TieType.B_OPEN, pair_id="p")},
            "Inline pair 'p' is incomplete",
        ),
    ],
)
def test_inconsistent_part_lists_are_refused(parts, tag_map, message):
    with pytest.raises(TagIntegrityError) as info:
        segment_from_legacy("a", parts, tag_map, syntax=TagSyntax.HTML)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: segment_from_legacy(None, [], {}, syntax=TagSyntax.HTML), "str object expected; got None"),
        (lambda: segment_from_legacy("a", [], {}, syntax="html"), "varnu.types.content.TagSyntax object expected; got str"),
        (
            lambda: segment_from_legacy("a", [TextPart("a")], {1: TieData("1", TieType.BR)}, syntax=TagSyntax.HTML),
            "tuple[str, varnu.data.tag_types.TieData] object expected; got tuple[int, varnu.data.tag_types.TieData]",
        ),
        (
            lambda: segment_from_legacy("a", [TextPart("a")], {"1": None}, syntax=TagSyntax.HTML),
            "tuple[str, varnu.data.tag_types.TieData] object expected; got tuple[str, None]",
        ),
    ],
)
def test_segment_from_legacy_kinds(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    with pytest.raises(TypeError):
        segment_from_legacy("a", [], {}, TagSyntax.HTML)
