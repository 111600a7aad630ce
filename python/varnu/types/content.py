"""The content model of inline markup: segments, inline codes and their renderers.

Readers hand over inline markup as a text, a part list and a tag map of tie records; this module
turns that into a ``Segment`` of ``InlineCode`` records and writes a segment in any tag syntax.
"""

from varnu._records import DICT, INT, LIST, STR, TUPLE, checked, record
from varnu._typecheck import (
    check_exact,
    check_instance,
    check_str,
    check_str_or_none,
    type_error,
)
from varnu._markup import PLACEHOLDER_ATTRIBUTE_PREFIX, PLACEHOLDER_TOKEN
from varnu._native import markup_url_unsafe as _markup_url_unsafe
from varnu._native import render_code_markup as _render_code_markup
from varnu._native import render_html_attributes as _render_html_attributes
from varnu._native import render_markup as _render_markup
from varnu.compat import StrEnum
from varnu.data.structure import CodePart, TextPart
from varnu.data.tag_types import TieData, TieType

__all__ = [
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


# -- vocabularies -------------------------------------------------------------------------------


class TagSyntax(StrEnum):
    """The markup in which inline codes are expressed."""

    NATIVE = "native"
    HTML = "html"
    XLIFF_12 = "xliff-1.2"
    XLIFF_20 = "xliff-2.0"
    XLIFF_21 = "xliff-2.1"
    TMX_14 = "tmx-1.4"
    IDML = "idml"
    DOCX = "docx"
    PPTX = "pptx"


class InlineCodeKind(StrEnum):
    """The structural role of a code."""

    OPEN = "open"
    CLOSE = "close"
    STANDALONE = "standalone"
    ISOLATED_OPEN = "isolated-open"
    ISOLATED_CLOSE = "isolated-close"
    ANNOTATION_OPEN = "annotation-open"
    ANNOTATION_CLOSE = "annotation-close"


class InlineSemantic(StrEnum):
    """What a code means whatever its syntax."""

    GENERIC = "generic"
    EMPHASIS = "emphasis"
    STRONG = "strong"
    LINK = "link"
    LINE_BREAK = "line-break"
    IMAGE = "image"
    VARIABLE = "variable"
    ANNOTATION = "annotation"


class UnsupportedTagPolicy(StrEnum):
    """What rendering does with a code the requested syntax cannot express."""

    ERROR = "error"
    PLACEHOLDER = "placeholder"
    DROP = "drop"


class ConversionOutcome(StrEnum):
    """What became of one code in a conversion between syntaxes."""

    EXACT = "exact"
    PLACEHOLDER = "placeholder"
    DROPPED = "dropped"


class TagIntegrityError(ValueError):
    """Inline codes are inconsistent or cannot be written in the requested syntax."""


# -- expected-type texts ------------------------------------------------------------------------

_PART_EXPECTED = "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart]"
_SYNTAX_EXPECTED = "varnu.types.content.TagSyntax"
_POLICY_EXPECTED = "varnu.types.content.UnsupportedTagPolicy"
_CODE_EXPECTED = "varnu.types.content.InlineCode"
_CODE_OR_NONE_EXPECTED = "varnu.types.content.InlineCode or None"
_ATTRIBUTE_EXPECTED = "varnu.types.content.TagAttribute"
_SEGMENT_EXPECTED = "varnu.types.content.Segment"
_TIE_EXPECTED = "varnu.data.tag_types.TieData"
_TIE_OR_NONE_EXPECTED = "varnu.data.tag_types.TieData or None"
_TIE_TYPE_EXPECTED = "varnu.data.tag_types.TieType"
_TAG_MAP_ENTRY_EXPECTED = "tuple[str, varnu.data.tag_types.TieData]"


def _check_syntax(value):
    return check_exact(value, TagSyntax, _SYNTAX_EXPECTED)


def _check_policy(value):
    return check_exact(value, UnsupportedTagPolicy, _POLICY_EXPECTED)


def _quoted(text):
    # The host's representation of a text value, also for a text subclass (an enumeration
    # member is a text, and its own representation is not a quoted literal).
    return str.__repr__(text) if isinstance(text, str) else repr(text)


def _check_code(value):
    if not isinstance(value, InlineCode):
        raise type_error(_CODE_EXPECTED, value)
    return value


# -- records ------------------------------------------------------------------------------------

@record(frozen=True)
class TagAttribute:
    """One attribute of a code in its native markup."""

    namespace: "str | None" = checked(STR, nullable=True)
    name: str = checked(STR)
    value: str = checked(STR)


@record(frozen=True)
class NativeCode:
    """How a code is written in one syntax."""

    syntax: TagSyntax = checked(TagSyntax)
    name: str = checked(STR)
    namespace: "str | None" = checked(STR, nullable=True, default=None)
    attributes: tuple = checked(TUPLE, default=())
    payload: "str | None" = checked(STR, nullable=True, default=None)
    equivalent_text: "str | None" = checked(STR, nullable=True, default=None)


@record(frozen=True)
class InlineCode:
    """One code of a segment."""

    id: str = checked(STR)
    kind: InlineCodeKind = checked(InlineCodeKind)
    semantic: InlineSemantic = checked(InlineSemantic)
    pair_id: "str | None" = checked(STR, nullable=True)
    alignment_id: "str | None" = checked(STR, nullable=True)
    text_offset: int = checked(INT)
    order: int = checked(INT)
    native: NativeCode = checked(NativeCode)


@record(frozen=True)
class ConversionDiagnostic:
    """What became of one code when a segment was converted between syntaxes."""

    code_id: str = checked(STR)
    source_syntax: TagSyntax = checked(TagSyntax)
    destination_syntax: TagSyntax = checked(TagSyntax)
    outcome: ConversionOutcome = checked(ConversionOutcome)
    message: str = checked(STR)


@record(frozen=True)
class ConversionReport:
    """The outcome of one conversion: a diagnostic per code that was not carried over exactly."""

    diagnostics: tuple = checked(TUPLE, default=())

    @property
    def is_exact(self):
        return len(self.diagnostics) == 0


@record
class Segment:
    """Text runs and code references in reading order, with the codes they reference."""

    parts: list = checked(LIST, fresh=list)
    codes: dict = checked(DICT, fresh=dict)

    @property
    def plain_text(self):
        """The text without markup: codes stand for their equivalent text, if any."""
        codes = self.codes
        pieces = []
        for part in self.parts:
            kind = type(part)
            if kind is TextPart or (kind is not CodePart and isinstance(part, TextPart)):
                pieces.append(part.value)
                continue
            if kind is not CodePart and not isinstance(part, CodePart):
                raise type_error(_PART_EXPECTED, part)
            code = codes.get(part.ref)
            if code is None:
                continue
            if not isinstance(code, InlineCode):
                raise type_error(_CODE_OR_NONE_EXPECTED, code)
            equivalent = code.native.equivalent_text
            if equivalent is not None:
                pieces.append(equivalent)
        return "".join(pieces)

    def validate(self):
        """Raise ``TagIntegrityError`` unless every code is referenced once and no pair is half."""
        codes = self.codes
        seen = set()
        pair_kinds = {}
        for part in self.parts:
            kind = type(part)
            if kind is TextPart:
                continue
            if kind is not CodePart:
                if isinstance(part, TextPart):
                    continue
                if not isinstance(part, CodePart):
                    raise type_error(_PART_EXPECTED, part)
            ref = part.ref
            if ref in seen:
                raise TagIntegrityError(f"Inline code {_quoted(ref)} is referenced more than once")
            code = codes.get(ref)
            if code is None:
                raise TagIntegrityError(f"Inline code reference {_quoted(ref)} is dangling")
            if not isinstance(code, InlineCode):
                raise type_error(_CODE_OR_NONE_EXPECTED, code)
            seen.add(ref)
            pair_id = code.pair_id
            if pair_id is not None:
                kinds = pair_kinds.get(pair_id)
                if kinds is None:
                    pair_kinds[pair_id] = {code.kind}
                else:
                    kinds.add(code.kind)
        if len(seen) != len(codes):
            unreferenced = sorted(key for key in codes if key not in seen)
            if unreferenced:
                raise TagIntegrityError(
                    "Inline codes are not referenced by parts: " + ", ".join(unreferenced)
                )
        for pair_id, kinds in pair_kinds.items():
            if kinds == _ONLY_OPEN or kinds == _ONLY_CLOSE:
                raise TagIntegrityError(f"Inline pair {_quoted(pair_id)} is incomplete")


_ONLY_OPEN = frozenset((InlineCodeKind.OPEN,))
_ONLY_CLOSE = frozenset((InlineCodeKind.CLOSE,))


# -- derivation of codes from tie records -------------------------------------------------------


def _kind(tie_type):
    value = check_exact(tie_type, TieType, _TIE_TYPE_EXPECTED)._value_
    if value.endswith(".open"):
        return InlineCodeKind.OPEN
    if value.endswith(".close"):
        return InlineCodeKind.CLOSE
    return InlineCodeKind.STANDALONE


def _semantic(tie_type):
    value = check_exact(tie_type, TieType, _TIE_TYPE_EXPECTED)._value_
    if value.startswith(("b.", "strong.")):
        return InlineSemantic.STRONG
    if value.startswith(("i.", "em.")):
        return InlineSemantic.EMPHASIS
    if value.startswith("a."):
        return InlineSemantic.LINK
    if tie_type is TieType.BR:
        return InlineSemantic.LINE_BREAK
    if tie_type is TieType.IMG:
        return InlineSemantic.IMAGE
    if value.startswith("var."):
        return InlineSemantic.VARIABLE
    return InlineSemantic.GENERIC


def _default_name(tie_type):
    value = check_exact(tie_type, TieType, _TIE_TYPE_EXPECTED)._value_
    name, dot, _ = value.partition(".")
    return name if dot else "ph"


# The three derivations depend on the tie type alone; one table lookup per code in the hot path.
_DERIVED = {tie_type: (_kind(tie_type), _semantic(tie_type), _default_name(tie_type)) for tie_type in TieType}


def _inline_code(code, syntax):
    """The ``InlineCode`` of one tie record read in ``syntax``."""
    check_instance(code, TieData, _TIE_EXPECTED)
    _check_syntax(syntax)
    kind, semantic, default_name = _DERIVED[code.type]
    attributes = code.attributes
    alignment_id = attributes.get("xid")
    if alignment_id is None or alignment_id == "":
        alignment_id = attributes.get("i")
    native_attributes = tuple(
        [
            TagAttribute(None, name, value)
            for name, value in attributes.items()
            if not (isinstance(name, str) and str.startswith(name, PLACEHOLDER_ATTRIBUTE_PREFIX))
        ]
    )
    original_name = code.original_name
    native = NativeCode(
        syntax,
        original_name if original_name else default_name,
        None,
        native_attributes,
        code.original_text,
        attributes.get("equiv-text"),
    )
    return InlineCode(
        code.id, kind, semantic, code.pair_id, alignment_id, code.position, code.order, native
    )


# -- conversion from the part-list form ---------------------------------------------------------


def legacy_parts_match_text(text, parts, tag_map=None):
    """True when the text runs, with each placeholder code as its token, spell ``text`` exactly."""
    check_str(text)
    return _part_positions(text, parts, tag_map) is not None


def _part_positions(text, parts, tag_map):
    """Where each part starts in ``text``, in code points, when the parts spell it; else None.

    The one test of whether a part list still spells its text: `legacy_parts_match_text` and
    the native placeholder projection (which looks for placeholders inside the text runs of
    such a list) both ask it. Every element is read and type-tested, also after a mismatch.
    """
    get = None if tag_map is None else tag_map.get
    position = 0
    positions = []
    mismatch = False
    for part in parts:
        positions.append(position)
        kind = type(part)
        if kind is TextPart or (kind is not CodePart and isinstance(part, TextPart)):
            piece = part.value
        elif kind is CodePart or isinstance(part, CodePart):
            if get is None:
                continue
            tie = get(part.ref, None)
            if tie is None:
                continue
            if not isinstance(tie, TieData):
                raise type_error(_TIE_OR_NONE_EXPECTED, tie)
            piece = tie.attributes.get(PLACEHOLDER_TOKEN)
            if piece is None:
                continue
            check_str_or_none(piece)
        else:
            raise type_error(_PART_EXPECTED, part)
        if not mismatch:
            if text.startswith(piece, position):
                position += len(piece)
            else:
                mismatch = True
    if mismatch or position != len(text):
        return None
    return positions


def _text_only(text):
    return Segment([TextPart(text)] if text else [], {})


def segment_from_legacy(text, parts, tag_map, *, syntax):
    """The validated segment of a part list, or the text alone when the list no longer fits it."""
    check_str(text)
    _check_syntax(syntax)
    if not parts:
        return _text_only(text)
    if not legacy_parts_match_text(text, parts, tag_map):
        return _text_only(text)
    codes = {}
    if tag_map is not None:
        for key, tie in tag_map.items():
            if not isinstance(key, str) or not isinstance(tie, TieData):
                raise type_error(_TAG_MAP_ENTRY_EXPECTED, (key, tie))
            codes[key] = _inline_code(tie, syntax)
    segment = Segment(list(parts), codes)
    segment.validate()
    return segment


# -- rendering ----------------------------------------------------------------------------------
#
# The renderer is the core's (cpp/core/markup): these functions check their arguments as the
# model does and hand the records to it. Each private one is one piece of the renderer, for a
# caller that writes a single code or attribute list.


def _escape_text(value, syntax):
    check_str(value)
    _check_syntax(syntax)
    return _render_markup((TextPart(value),), {}, syntax, syntax, UnsupportedTagPolicy.ERROR)


def _unsupported(code, syntax, policy):
    _check_code(code)
    _check_syntax(syntax)
    _check_policy(policy)
    return _render_code_markup(code, syntax, policy, "unsupported")


def _render_code(code, syntax, unsupported_tags):
    _check_code(code)
    _check_syntax(syntax)
    _check_policy(unsupported_tags)
    return _render_code_markup(code, syntax, unsupported_tags, "code")


def iter_rendered(
    segment, syntax, *, native_syntax, unsupported_tags=UnsupportedTagPolicy.ERROR
):
    """Lazily write ``segment`` in ``syntax``: one piece per part, validated at the first request."""
    if not isinstance(segment, Segment):
        raise type_error(_SEGMENT_EXPECTED, segment)
    _check_syntax(syntax)
    _check_syntax(native_syntax)
    _check_policy(unsupported_tags)
    return _rendered(segment, syntax, native_syntax, unsupported_tags)


def render_segment(
    segment, syntax, *, native_syntax, unsupported_tags=UnsupportedTagPolicy.ERROR
):
    """All pieces of ``iter_rendered`` joined into one text."""
    if not isinstance(segment, Segment):
        raise type_error(_SEGMENT_EXPECTED, segment)
    _check_syntax(syntax)
    _check_syntax(native_syntax)
    _check_policy(unsupported_tags)
    segment.validate()
    return _render_markup(segment.parts, segment.codes, syntax, native_syntax, unsupported_tags)


def _rendered(segment, syntax, native_syntax, policy):
    segment.validate()
    parts = segment.parts
    codes = segment.codes
    index = 0
    # By position, re-reading the length, so a caller's change to the list between pieces is seen.
    while index < len(parts):
        part = parts[index]
        index += 1
        yield _render_markup((part,), codes, syntax, native_syntax, policy)


def _unsafe_url(value):
    check_str(value)
    return _markup_url_unsafe(value)


def _html_attributes(attributes):
    if not isinstance(attributes, (tuple, list)):
        raise type_error("tuple", attributes)
    return _render_html_attributes(attributes)


def _render_html(code, policy):
    _check_code(code)
    _check_policy(policy)
    return _render_code_markup(code, TagSyntax.HTML, policy, "syntax")


def _xml_attributes(code):
    _check_code(code)
    return _render_code_markup(code, TagSyntax.TMX_14, UnsupportedTagPolicy.ERROR, "xml-attributes")


def _syntax_form(syntax):
    def render(code):
        _check_code(code)
        return _render_code_markup(code, syntax, UnsupportedTagPolicy.ERROR, "syntax")

    return render


_render_tmx = _syntax_form(TagSyntax.TMX_14)
_render_xliff_12 = _syntax_form(TagSyntax.XLIFF_12)
_render_xliff_2 = _syntax_form(TagSyntax.XLIFF_20)
_render_idml = _syntax_form(TagSyntax.IDML)
