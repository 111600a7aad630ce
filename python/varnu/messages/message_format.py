"""Message-format patterns: the parser into immutable nodes, and the formatter.

Patterns hold literal text, arguments in braces, the select-like arguments "select", "plural"
and "selectordinal" with their options, the plural offset, "#" and apostrophe quoting.
"""

import functools
import re
from dataclasses import dataclass
from decimal import Decimal
from typing import Union

from varnu._typecheck import (
    check_instance,
    check_int,
    check_str,
    check_str_or_none,
    check_tuple,
    qualified_name,
    type_error,
    union,
)
from varnu.compat import StrEnum
from varnu.messages.plural_rules import PluralType, plural_category

__all__ = [
    "ArgumentNode",
    "Message",
    "MessageFormatError",
    "MessageNode",
    "MessageOption",
    "MessageParser",
    "MessageValue",
    "PoundNode",
    "SelectNode",
    "SelectorKind",
    "TextNode",
    "format_message",
    "parse_message",
]

DEFAULT_MAXIMUM_NESTING = 64
DEFAULT_MAXIMUM_LENGTH = 1000000
_PARSE_CACHE_SIZE = 1024

# The longest canonical decimal text (digits, without sign and point) of a number that the
# formatter writes out or hands to the plural rules: a text such as "1e999999999999" would
# otherwise expand to a trillion digits.
MAXIMUM_NUMBER_DIGITS = 1000


class MessageFormatError(ValueError):
    """A message-format pattern that cannot be parsed, or a message that cannot be formatted."""


class SelectorKind(StrEnum):
    """The select-like arguments."""

    SELECT = "select"
    PLURAL = "plural"
    SELECT_ORDINAL = "selectordinal"


_SELECTOR_VALUES = frozenset(kind.value for kind in SelectorKind)
_PLURAL_LIKE = frozenset({SelectorKind.PLURAL, SelectorKind.SELECT_ORDINAL})


@dataclass(frozen=True, slots=True)
class TextNode:
    """Literal text, quoting already resolved."""

    value: str

    def __post_init__(self):
        check_str(self.value)


@dataclass(frozen=True, slots=True)
class ArgumentNode:
    """A simple argument: its name, and the type word and style as written."""

    name: str
    format_type: str | None = None
    style: str | None = None

    def __post_init__(self):
        check_str(self.name)
        check_str_or_none(self.format_type)
        check_str_or_none(self.style)


@dataclass(frozen=True, slots=True)
class PoundNode:
    """The sign "#" in an option of a plural-like argument."""


@dataclass(frozen=True, slots=True)
class MessageOption:
    """One option of a select-like argument: its selector as written and its body."""

    selector: str
    message: tuple

    def __post_init__(self):
        check_str(self.selector)
        check_tuple(self.message)


@dataclass(frozen=True, slots=True)
class SelectNode:
    """A select-like argument with its offset and options in pattern order."""

    name: str
    kind: SelectorKind
    offset: Decimal
    options: tuple

    def __post_init__(self):
        check_str(self.name)
        check_instance(self.kind, SelectorKind, qualified_name(SelectorKind))
        check_tuple(self.options)


MessageNode = Union[TextNode, ArgumentNode, PoundNode, SelectNode]
Message = tuple[MessageNode, ...]
MessageValue = Union[str, int, float, Decimal, bool]

_NODE_TYPES = "union[%s]" % ", ".join(
    qualified_name(cls) for cls in (TextNode, ArgumentNode, PoundNode, SelectNode)
)


_SPECIAL = re.compile(r"[{}#']")
_SPECIAL_TERMINATORS = frozenset({None, "{", "}", "#", "'"})


@functools.lru_cache(maxsize=16)
def _special(terminator):
    # The characters that end a run of plain text, with another terminator.
    return re.compile("[{}#'%s]" % re.escape(terminator))
_NAME_DELIMITERS = frozenset(",}")
_NOTHING = object()


class _MessageFrame:
    """A message being read: its nodes so far and its pending text pieces."""

    __slots__ = ("depth", "in_plural", "terminator", "nodes", "text")

    def __init__(self, depth, in_plural, terminator):
        self.depth = depth
        self.in_plural = in_plural
        self.terminator = terminator
        self.nodes = []
        self.text = []


class _SelectFrame:
    """A select-like argument being read: its options so far and the selector being read."""

    __slots__ = ("name", "kind", "depth", "offset", "plural_like", "options", "selector")

    def __init__(self, name, kind, depth, offset, plural_like):
        self.name = name
        self.kind = kind
        self.depth = depth
        self.offset = offset
        self.plural_like = plural_like
        self.options = []
        self.selector = None


class MessageParser:
    """Parses one pattern once; make a new parser for every pattern."""

    __slots__ = ("_pattern", "_position", "_maximum_nesting")

    def __init__(
        self,
        pattern,
        *,
        maximum_nesting=DEFAULT_MAXIMUM_NESTING,
        maximum_length=DEFAULT_MAXIMUM_LENGTH,
    ):
        check_str(pattern)
        check_int(maximum_nesting)
        check_int(maximum_length)
        if len(pattern) > maximum_length:
            raise MessageFormatError("Message pattern exceeds %d characters" % maximum_length)
        if maximum_nesting < 1:
            raise ValueError("maximum_nesting must be at least 1")
        self._pattern = pattern
        self._position = 0
        self._maximum_nesting = maximum_nesting

    def parse(self):
        return self._parse_message(0, False, None)

    # Nested select-like arguments are read with an explicit stack of frames, not one
    # interpreter frame per level, so that any nesting limit a caller sets is reached before
    # the interpreter's recursion limit.

    def _parse_message(self, depth, in_plural, terminator):
        return self._run(self._begin_message(depth, in_plural, terminator))

    def _parse_argument(self, depth):
        head = self._argument_head(depth)
        return self._run(head) if isinstance(head, _SelectFrame) else head

    def _parse_select(self, name, kind, depth):
        return self._run(self._begin_select(name, kind, depth))

    def _run(self, frame):
        """Read ``frame`` to its end, and every select-like argument nested in it."""
        stack = [frame]
        finished = _NOTHING
        while True:
            frame = stack[-1]
            if type(frame) is _MessageFrame:
                if finished is not _NOTHING:
                    frame.nodes.append(finished)
                    finished = _NOTHING
                child = self._continue_message(frame)
                if child is None:
                    self._flush_text(frame.nodes, frame.text)
                    finished = tuple(frame.nodes)
            else:
                if finished is not _NOTHING:
                    self._expect("}")
                    frame.options.append(MessageOption(frame.selector, finished))
                    finished = _NOTHING
                child = self._next_option(frame)
                if child is None:
                    finished = self._finish_select(frame)
            if child is None:
                stack.pop()
                if not stack:
                    return finished
            else:
                stack.append(child)

    def _begin_message(self, depth, in_plural, terminator):
        if depth > self._maximum_nesting:
            raise MessageFormatError("Message nesting exceeds %d" % self._maximum_nesting)
        return _MessageFrame(depth, in_plural, terminator)

    def _continue_message(self, frame):
        """Read message text up to a nested select-like argument (its frame is returned), or
        up to the terminator or the end of the pattern (None is returned)."""
        pattern = self._pattern
        length = len(pattern)
        terminator = frame.terminator
        in_plural = frame.in_plural
        nodes = frame.nodes
        text = frame.text
        search = (_SPECIAL if terminator in _SPECIAL_TERMINATORS else _special(terminator)).search
        while self._position < length:
            special = search(pattern, self._position)
            if special is None:
                text.append(pattern[self._position:])
                self._position = length
                break
            if special.start() > self._position:
                text.append(pattern[self._position:special.start()])
                self._position = special.start()
            char = pattern[self._position]
            if char == terminator:
                return None
            if char == "{":
                self._flush_text(nodes, text)
                head = self._argument_head(frame.depth + 1)
                if isinstance(head, _SelectFrame):
                    return head
                nodes.append(head)
            elif char == "}" and terminator is None:
                raise MessageFormatError(
                    "Unmatched closing brace at character %d" % self._position
                )
            elif char == "#" and in_plural:
                self._flush_text(nodes, text)
                nodes.append(PoundNode())
                self._position += 1
            elif char == "'":
                text.append(self._parse_apostrophe(in_plural))
            else:
                text.append(char)
                self._position += 1
        return None

    def _argument_head(self, depth):
        """Read an argument from its opening brace: a simple argument is read whole and its
        node returned; for a select-like argument the frame of its options is returned."""
        self._expect("{")
        name = self._read_until(_NAME_DELIMITERS).strip()
        if not name:
            raise MessageFormatError("Empty argument name at character %d" % self._position)
        if self._peek() == "}":
            self._position += 1
            return ArgumentNode(name)
        self._expect(",")
        format_type = self._read_until(_NAME_DELIMITERS).strip()
        if self._peek() == "}":
            self._position += 1
            return ArgumentNode(name, format_type)
        self._expect(",")
        if format_type in _SELECTOR_VALUES:
            return self._begin_select(name, SelectorKind(format_type), depth)
        style = self._read_balanced_style().strip()
        return ArgumentNode(name, format_type, style)

    def _begin_select(self, name, kind, depth):
        self._skip_space()
        offset = Decimal(0)
        plural_like = kind in _PLURAL_LIKE
        if plural_like and self._pattern.startswith("offset:", self._position):
            self._position += len("offset:")
            self._skip_space()
            token = self._read_until_space_or("{")
            try:
                offset = Decimal(token)
            except (ArithmeticError, ValueError):
                raise MessageFormatError("Invalid plural offset %r" % (token,)) from None
        return _SelectFrame(name, kind, depth, offset, plural_like)

    def _next_option(self, frame):
        """Read the next selector and its "{" and return the frame of its body, or None when
        the closing brace of the argument has been read."""
        self._skip_space()
        if self._peek() == "}":
            self._position += 1
            return None
        frame.selector = self._read_until_space_or("{")
        self._skip_space()
        self._expect("{")
        return self._begin_message(frame.depth, frame.plural_like, "}")

    def _finish_select(self, frame):
        if not any(option.selector == "other" for option in frame.options):
            raise MessageFormatError(
                "%s argument %r requires an 'other' option" % (frame.kind.value, frame.name)
            )
        return SelectNode(frame.name, frame.kind, frame.offset, tuple(frame.options))

    def _parse_apostrophe(self, in_plural):
        pattern = self._pattern
        length = len(pattern)
        self._position += 1
        if self._position < length and pattern[self._position] == "'":
            self._position += 1
            return "'"
        quotable = "{}#" if in_plural else "{}"
        if self._position >= length or pattern[self._position] not in quotable:
            return "'"
        pieces = []
        while self._position < length:
            char = pattern[self._position]
            if char == "'":
                if self._position + 1 < length and pattern[self._position + 1] == "'":
                    pieces.append("'")
                    self._position += 2
                    continue
                self._position += 1
                return "".join(pieces)
            pieces.append(char)
            self._position += 1
        # An unterminated quote runs to the end of the pattern.
        return "".join(pieces)

    def _read_balanced_style(self):
        pattern = self._pattern
        start = self._position
        level = 0
        while self._position < len(pattern):
            char = pattern[self._position]
            if char == "{":
                level += 1
            elif char == "}":
                if level == 0:
                    style = pattern[start:self._position]
                    self._position += 1
                    return style
                level -= 1
            self._position += 1
        raise MessageFormatError("Unterminated argument style")

    def _read_until(self, delimiters):
        pattern = self._pattern
        start = self._position
        while self._position < len(pattern) and pattern[self._position] not in delimiters:
            self._position += 1
        if self._position >= len(pattern):
            raise MessageFormatError("Unterminated argument")
        return pattern[start:self._position]

    def _read_until_space_or(self, delimiter):
        pattern = self._pattern
        start = self._position
        while self._position < len(pattern):
            char = pattern[self._position]
            if char == delimiter or char.isspace():
                break
            self._position += 1
        if self._position == start:
            raise MessageFormatError("Expected token at character %d" % start)
        return pattern[start:self._position]

    def _expect(self, value):
        if self._peek() != value:
            raise MessageFormatError("Expected %r at character %d" % (value, self._position))
        self._position += 1

    def _peek(self):
        if self._position < len(self._pattern):
            return self._pattern[self._position]
        return None

    def _skip_space(self):
        pattern = self._pattern
        while self._position < len(pattern) and pattern[self._position].isspace():
            self._position += 1

    def _flush_text(self, nodes, text):
        if text:
            nodes.append(TextNode("".join(text)))
            text.clear()


def parse_message(
    pattern, *, maximum_nesting=DEFAULT_MAXIMUM_NESTING, maximum_length=DEFAULT_MAXIMUM_LENGTH
):
    """Parse a message-format pattern into a tuple of nodes."""
    return MessageParser(
        pattern, maximum_nesting=maximum_nesting, maximum_length=maximum_length
    ).parse()


@functools.lru_cache(maxsize=_PARSE_CACHE_SIZE)
def _parse_default_message(pattern):
    return MessageParser(pattern).parse()


def _decimal_digits(value):
    """The number of digits of the canonical decimal text of a finite ``value``."""
    if not value:
        return 1
    exponent = value.as_tuple().exponent
    whole = max(value.adjusted() + 1, 1)
    if value == value.to_integral_value():
        return whole
    return whole + max(-exponent, 0)


def _is_oversized(value):
    return value.is_finite() and _decimal_digits(value) > MAXIMUM_NUMBER_DIGITS


def _format_decimal(value):
    if isinstance(value, Decimal) and _is_oversized(value):
        raise MessageFormatError(
            "Number exceeds %d digits in decimal text" % MAXIMUM_NUMBER_DIGITS
        )
    if value == value.to_integral_value():
        return str(int(value))
    return format(value, "f")


def _format_value(value):
    if isinstance(value, Decimal):
        return _format_decimal(value)
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (str, int, float)):
        return str(value)
    raise type_error("union[str, int, float, decimal.Decimal, bool]", value)


def _argument(arguments, name):
    check_str(name)
    try:
        return arguments[name]
    except KeyError as error:
        raise MessageFormatError("Missing message argument %r" % (name,)) from error


def _number(value, name):
    check_str(name)
    refusal = "Plural argument %r must be numeric" % (name,)
    if isinstance(value, bool):
        raise MessageFormatError(refusal)
    if isinstance(value, float):
        # Through the shortest text: 0.1 is exactly 0.1 and 1.0 keeps its fraction digit.
        number = Decimal(repr(value))
    elif isinstance(value, int) and value.bit_length() > 4 * MAXIMUM_NUMBER_DIGITS:
        # At least 2 ** 4000 has more digits than the bound; converting it would take
        # quadratic time before the bound is tested.
        raise MessageFormatError(
            "%s with at most %d digits" % (refusal, MAXIMUM_NUMBER_DIGITS)
        )
    elif isinstance(value, (int, Decimal)):
        number = Decimal(value)
    elif isinstance(value, str):
        try:
            number = Decimal(value)
        except (ArithmeticError, ValueError) as error:
            raise MessageFormatError(refusal) from error
    else:
        raise MessageFormatError(refusal)
    if _is_oversized(number):
        raise MessageFormatError(
            "%s with at most %d digits" % (refusal, MAXIMUM_NUMBER_DIGITS)
        )
    return number


def _format_select(node, arguments, locale):
    check_instance(node, SelectNode, qualified_name(SelectNode))
    check_str(locale)
    chosen, pound_value = _choose(node, arguments, locale)
    return _format_nodes(chosen, arguments, locale, pound_value)


def _choose(node, arguments, locale):
    """The option message of a select-like node for the arguments, and its pound value."""
    value = _argument(arguments, node.name)
    choices = {}
    for option in node.options:
        check_instance(option, MessageOption, qualified_name(MessageOption))
        choices[option.selector] = option.message
    if node.kind is SelectorKind.SELECT:
        key = str(value)
        other = choices["other"]
        return choices.get(key, other), None
    number = _number(value, node.name)
    exact = "=" + _format_decimal(number)
    relative = number - node.offset
    if exact in choices:
        return choices[exact], relative
    if _is_oversized(relative):
        raise MessageFormatError(
            "Plural argument %r less its offset exceeds %d digits"
            % (node.name, MAXIMUM_NUMBER_DIGITS)
        )
    plural_type = (
        PluralType.ORDINAL if node.kind is SelectorKind.SELECT_ORDINAL else PluralType.CARDINAL
    )
    category = plural_category(locale, relative, plural_type)
    other = choices["other"]
    return choices.get(category.value, other), relative


def _format_nodes(message, arguments, locale, pound_value):
    check_tuple(message)
    check_str(locale)
    # The option bodies of nested select nodes are formatted with a stack of our own, so a
    # message nested deeper than the interpreter's recursion limit formats like any other.
    stack = [(iter(message), [], pound_value)]
    while True:
        nodes, pieces, pound_value = stack[-1]
        for node in nodes:
            if isinstance(node, TextNode):
                pieces.append(node.value)
            elif isinstance(node, ArgumentNode):
                pieces.append(_format_value(_argument(arguments, node.name)))
            elif isinstance(node, PoundNode):
                pieces.append("#" if pound_value is None else _format_decimal(pound_value))
            elif isinstance(node, SelectNode):
                chosen, chosen_pound = _choose(node, arguments, locale)
                stack.append((iter(check_tuple(chosen)), [], chosen_pound))
                break
            else:
                raise type_error(_NODE_TYPES, node)
        else:
            text = "".join(pieces)
            stack.pop()
            if not stack:
                return text
            stack[-1][1].append(text)


def format_message(message, arguments, *, locale):
    """Format a message (a pattern or a parsed tuple) with named argument values."""
    if not isinstance(message, (tuple, str)):
        raise type_error(union("tuple", "str"), message)
    check_str(locale)
    if isinstance(message, str):
        message = _parse_default_message(message)
    return _format_nodes(message, arguments, locale, None)
