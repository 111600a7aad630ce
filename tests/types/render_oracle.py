"""The model's inline-code renderer as it was written in Python, kept as the oracle that the
core's renderer (cpp/core/markup, behind `varnu.types.content.render_segment`) is compared with.
Only the differential tests import it."""

import re

from varnu._markup import attribute as _attribute
from varnu._markup import escape_attribute, escape_text
from varnu._typecheck import check_str, type_error
from varnu.data.structure import CodePart, TextPart
from varnu.types.content import (
    _ATTRIBUTE_EXPECTED,
    _PART_EXPECTED,
    InlineCodeKind,
    InlineSemantic,
    Segment,
    TagAttribute,
    TagIntegrityError,
    TagSyntax,
    UnsupportedTagPolicy,
    _check_code,
    _check_policy,
    _check_syntax,
    _quoted,
)


# -- the markup escape --------------------------------------------------------------------------


_escape_markup = escape_text
_escape_attribute = escape_attribute


_ESCAPED_SYNTAXES = frozenset(
    (TagSyntax.HTML, TagSyntax.TMX_14, TagSyntax.XLIFF_12, TagSyntax.XLIFF_20, TagSyntax.XLIFF_21)
)


def _escape_text(value, syntax):
    check_str(value)
    _check_syntax(syntax)
    if syntax in _ESCAPED_SYNTAXES:
        return _escape_markup(value)
    return value


# -- rendering ----------------------------------------------------------------------------------


def _unsupported(code, syntax, policy):
    _check_code(code)
    _check_syntax(syntax)
    _check_policy(policy)
    return _unsupported_markup(code, syntax, policy)


def _unsupported_markup(code, syntax, policy):
    if policy is UnsupportedTagPolicy.DROP:
        return ""
    if policy is UnsupportedTagPolicy.PLACEHOLDER:
        return '&lt;varnu-code id="' + _escape_attribute(code.id) + '"/&gt;'
    raise TagIntegrityError(
        f"Inline code {_quoted(code.id)} ({_quoted(code.native.name)}) cannot be represented as "
        + syntax._value_
    )


def _render_code(code, syntax, unsupported_tags):
    _check_code(code)
    _check_syntax(syntax)
    _check_policy(unsupported_tags)
    return _code_markup(code, syntax, unsupported_tags)


def _code_markup(code, syntax, policy):
    native = code.native
    if native.syntax is syntax and native.payload is not None:
        return native.payload
    render = _XML_RENDERERS.get(syntax)
    if render is not None:
        return render(code)
    if syntax is TagSyntax.HTML:
        return _html_markup(code, policy)
    return _unsupported_markup(code, syntax, policy)


def _rendered(segment, destination, policy):
    segment.validate()
    escape = destination in _ESCAPED_SYNTAXES
    parts = segment.parts
    codes = segment.codes
    index = 0
    # By position, re-reading the length, so a caller's change to the list between pieces is seen.
    while index < len(parts):
        part = parts[index]
        index += 1
        kind = type(part)
        if kind is TextPart or (kind is not CodePart and isinstance(part, TextPart)):
            value = part.value
            yield _escape_markup(value) if escape else value
        elif kind is CodePart or isinstance(part, CodePart):
            yield _code_markup(_check_code(codes.get(part.ref)), destination, policy)
        else:
            raise type_error(_PART_EXPECTED, part)


# -- HTML ---------------------------------------------------------------------------------------

_FIXED_HTML_NAMES = {
    InlineSemantic.STRONG: "strong",
    InlineSemantic.EMPHASIS: "em",
    InlineSemantic.LINK: "a",
    InlineSemantic.LINE_BREAK: "br",
    InlineSemantic.IMAGE: "img",
    InlineSemantic.VARIABLE: "var",
}

_WRAPPER_NAMES = frozenset(("bpt", "bx", "ec", "ept", "ex", "it", "ph", "sc", "ut", "x"))

_WRAPPED_TAG = re.compile(r"\s*</?([A-Za-z][A-Za-z0-9:-]*)[^>]*>\s*")

_ALLOWED_HTML_NAMES = frozenset(
    (
        "abbr", "b", "bdi", "bdo", "cite", "code", "data", "dfn", "i", "kbd", "mark", "q",
        "rp", "rt", "ruby", "s", "samp", "small", "span", "sub", "sup", "time", "u", "wbr",
    )
)

# An attribute name holding any of these would end the name early in a browser and let the
# rest of it be read as another attribute ("x onclick" is two attributes).
_INVALID_ATTRIBUTE_NAME = re.compile(r"[\s\"'/=>\x00-\x1f\x7f-\x9f]")

# Browsers drop C0 controls and white space before reading a URL's scheme.
_URL_IGNORED = re.compile(r"[\s\x00-\x1f]+")

_UNSAFE_SCHEMES = ("javascript:", "vbscript:", "data:text/html")


def _safe_html_name(code):
    _check_code(code)
    fixed = _FIXED_HTML_NAMES.get(code.semantic)
    if fixed is not None:
        return fixed
    native = code.native
    candidate = native.name.lower()
    if candidate in _WRAPPER_NAMES:
        payload = native.payload
        match = _WRAPPED_TAG.fullmatch(payload if payload is not None else "")
        if match is not None:
            candidate = match.group(1).lower()
    return candidate if candidate in _ALLOWED_HTML_NAMES else ""


def _unsafe_url(value):
    check_str(value)
    return _URL_IGNORED.sub("", value.lower()).startswith(_UNSAFE_SCHEMES)


def _html_attributes(attributes):
    if not isinstance(attributes, (tuple, list)):
        raise type_error("tuple", attributes)
    written = []
    for attribute in attributes:
        if not isinstance(attribute, TagAttribute):
            raise type_error(_ATTRIBUTE_EXPECTED, attribute)
        name = attribute.name.lower()
        if not name or _INVALID_ATTRIBUTE_NAME.search(name) is not None:
            continue
        if name.startswith(("on", "xmlns")) or name == "style":
            continue
        value = attribute.value
        if (name == "href" or name == "src") and _unsafe_url(value):
            continue
        written.append(_attribute(_escape_attribute(name), value))
    return "".join(written)


def _render_html(code, policy):
    _check_code(code)
    _check_policy(policy)
    return _html_markup(code, policy)


def _html_markup(code, policy):
    name = _safe_html_name(code)
    if not name:
        return _unsupported_markup(code, TagSyntax.HTML, policy)
    if code.kind is InlineCodeKind.CLOSE:
        return "</" + name + ">"
    native = code.native
    if native.syntax is TagSyntax.HTML and native.attributes:
        return "<" + name + _html_attributes(native.attributes) + ">"
    return "<" + name + ">"


# -- TMX, XLIFF and IDML ------------------------------------------------------------------------


def _xml_attributes(code):
    _check_code(code)
    text = _attribute("id", code.id)
    if code.pair_id is not None:
        text += _attribute("rid", code.pair_id)
    equivalent = code.native.equivalent_text
    if equivalent is not None:
        text += _attribute("equiv-text", equivalent)
    return text


def _render_tmx(code):
    attributes = _xml_attributes(code)
    payload = code.native.payload
    content = _escape_markup(payload) if payload is not None else ""
    kind = code.kind
    if kind is InlineCodeKind.OPEN:
        return "<bpt" + attributes + ">" + content + "</bpt>"
    if kind is InlineCodeKind.CLOSE:
        return "<ept" + attributes + ">" + content + "</ept>"
    return "<ph" + attributes + ">" + content + "</ph>"


def _render_xliff_12(code):
    return _render_tmx(code)


def _render_xliff_2(code):
    attributes = _xml_attributes(code)
    kind = code.kind
    if kind is InlineCodeKind.OPEN:
        return "<sc" + attributes + "/>"
    if kind is InlineCodeKind.CLOSE:
        return "<ec" + attributes + "/>"
    return "<ph" + attributes + "/>"


def _render_idml(code):
    _check_code(code)
    kind = code.kind
    if kind is InlineCodeKind.CLOSE:
        return "</CharacterStyleRange>"
    written = []
    for attribute in code.native.attributes:
        if not isinstance(attribute, TagAttribute):
            raise type_error(_ATTRIBUTE_EXPECTED, attribute)
        if attribute.name == "style":
            written.append(_attribute(_escape_attribute(attribute.name), attribute.value))
    if kind is InlineCodeKind.STANDALONE:
        return "<CharacterStyleRange" + "".join(written) + "/>"
    return "<CharacterStyleRange" + "".join(written) + ">"


_XML_RENDERERS = {
    TagSyntax.TMX_14: _render_tmx,
    TagSyntax.XLIFF_12: _render_xliff_12,
    TagSyntax.XLIFF_20: _render_xliff_2,
    TagSyntax.XLIFF_21: _render_xliff_2,
    TagSyntax.IDML: _render_idml,
}


def render_segment(segment, syntax, *, native_syntax, unsupported_tags=UnsupportedTagPolicy.ERROR):
    if not isinstance(segment, Segment):
        raise type_error("varnu.types.content.Segment", segment)
    _check_syntax(syntax)
    _check_syntax(native_syntax)
    _check_policy(unsupported_tags)
    destination = native_syntax if syntax is TagSyntax.NATIVE else syntax
    return "".join(_rendered(segment, destination, unsupported_tags))
