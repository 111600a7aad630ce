"""gettext Plural-Forms headers: reading, parsing and evaluating the plural expression.

Values are integers of unbounded size. The parser and the evaluator keep their own stacks, so
the depth of an expression is bounded only by its token limit, never by the interpreter's
recursion limit.
"""

import functools
import re
import unicodedata
from dataclasses import dataclass

from varnu._typecheck import check_instance, check_int, check_str, type_error
from varnu.messages._long_integers import integer_from_digits, integer_text

__all__ = ["GettextPluralError", "GettextPluralRule", "parse_gettext_plural_forms"]

_CACHE_SIZE = 256
_MINIMUM_NPLURALS = 1
_MAXIMUM_NPLURALS = 32
# Real headers write numbers of a few digits; a longer literal would only make every
# evaluation of the rule slower, with arithmetic on huge integers.
_MAXIMUM_NUMBER_DIGITS = 64

# Either part may be the last of the header without a ";" after it, as gettext reads real headers
# (nplurals=2; plural=(n != 1) at the end of the field).
_NPLURALS = re.compile(r"(?:^|;)\s*nplurals\s*=\s*(\d+)\s*(?:;|$)")
# The plural key, at the start of the header or after a ";". Its expression runs to the first ";"
# or line feed after it, or to the end of the header, whatever follows it there.
_PLURAL_KEY = re.compile(r"\s*plural\s*=")
_EXPRESSION_END = re.compile(r"[;\n]")
_TOKEN = re.compile(r"\s*(\d+|n|\|\||&&|==|!=|<=|>=|[?:()!%*/+\-<>])")

_PRECEDENCE = {
    "||": 1,
    "&&": 2,
    "==": 3,
    "!=": 3,
    "<": 4,
    "<=": 4,
    ">": 4,
    ">=": 4,
    "+": 5,
    "-": 5,
    "*": 6,
    "/": 6,
    "%": 6,
}

_PREFIX_OPERATORS = frozenset({"!", "+", "-"})


class GettextPluralError(ValueError):
    """A Plural-Forms header or expression that cannot be read or evaluated."""


class _Node:
    """An expression node. A tree can nest as deep as its token limit allows, so equality and
    hashing walk it with a stack of their own rather than an interpreter frame per level."""

    __slots__ = ()

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return _same_tree(self, other)

    def __hash__(self):
        return _tree_hash(self)


def _same_tree(left, right):
    """Whether two trees have equal fields, in field order, at every node."""
    pending = [(left, right)]
    while pending:
        first, second = pending.pop()
        if first is second:
            continue
        if first.__class__ is not second.__class__:
            return False
        for name in first.__dataclass_fields__:
            one = getattr(first, name)
            other = getattr(second, name)
            if isinstance(one, _Node) and isinstance(other, _Node):
                pending.append((one, other))
            elif isinstance(one, _Node) or isinstance(other, _Node):
                return False
            elif not (one is other or one == other):
                return False
    return True


def _tree_hash(root):
    """A hash of the tree's fields, computed from the leaves up."""
    hashes = {}
    pending = [(root, False)]
    while pending:
        node, expanded = pending.pop()
        key = id(node)
        if key in hashes:
            continue
        values = [getattr(node, name) for name in node.__dataclass_fields__]
        if not expanded:
            pending.append((node, True))
            pending.extend(
                (value, False)
                for value in values
                if isinstance(value, _Node) and id(value) not in hashes
            )
            continue
        hashes[key] = hash(
            (node.__class__.__name__,)
            + tuple(hashes[id(value)] if isinstance(value, _Node) else value for value in values)
        )
    return hashes[id(root)]


_NODE = "varnu.messages.gettext_plural._Expression"


@dataclass(frozen=True, slots=True, eq=False)
class _Number(_Node):
    value: int

    def __post_init__(self):
        check_int(self.value)


@dataclass(frozen=True, slots=True, eq=False)
class _Variable(_Node):
    pass


@dataclass(frozen=True, slots=True, eq=False)
class _Unary(_Node):
    operator: str
    operand: _Node

    def __post_init__(self):
        check_str(self.operator)
        check_instance(self.operand, _Node, _NODE)


@dataclass(frozen=True, slots=True, eq=False)
class _Binary(_Node):
    operator: str
    left: _Node
    right: _Node

    def __post_init__(self):
        check_str(self.operator)
        check_instance(self.left, _Node, _NODE)
        check_instance(self.right, _Node, _NODE)


@dataclass(frozen=True, slots=True, eq=False)
class _Conditional(_Node):
    condition: _Node
    when_true: _Node
    when_false: _Node

    def __post_init__(self):
        check_instance(self.condition, _Node, _NODE)
        check_instance(self.when_true, _Node, _NODE)
        check_instance(self.when_false, _Node, _NODE)


_Expression = _Number | _Variable | _Unary | _Binary | _Conditional


def _nplurals(digits):
    # Leading zeros are allowed in any number; anything longer than two significant digits is
    # out of range, so a long run is never converted.
    significant = digits.lstrip("".join(c for c in set(digits) if unicodedata.digit(c) == 0))
    if len(significant) > 2:
        return None
    return int(significant) if significant else 0


def _plural_expression(header):
    """The stripped plural expression of the first plural key of ``header``, or None."""
    start = 0
    while True:
        key = _PLURAL_KEY.match(header, start)
        if key is not None:
            end = _EXPRESSION_END.search(header, key.end())
            return header[key.end() : end.start() if end else len(header)].strip()
        start = header.find(";", start) + 1
        if start == 0:
            return None


def _tokenize(expression, maximum_tokens):
    check_str(expression)
    check_int(maximum_tokens)
    tokens = []
    position = 0
    length = len(expression)
    match_token = _TOKEN.match
    while position < length:
        match = match_token(expression, position)
        if match is None:
            raise GettextPluralError("Unsupported token at character %d" % position)
        token = match.group(1)
        if len(token) > _MAXIMUM_NUMBER_DIGITS:
            raise GettextPluralError(
                "Number at character %d exceeds %d digits"
                % (match.start(1), _MAXIMUM_NUMBER_DIGITS)
            )
        tokens.append(token)
        if len(tokens) > maximum_tokens:
            raise GettextPluralError("Plural expression exceeds %d tokens" % maximum_tokens)
        position = match.end()
    return tuple(tokens)


# The parser's goals and pending steps. It runs the precedence-climbing grammar with its own
# stack of pending steps, so nesting costs list entries rather than interpreter frames.
_GOAL_CONDITIONAL = 0
_GOAL_BINARY = 1
_GOAL_UNARY = 2

_AFTER_CONDITION = 0  # (kind,)
_AFTER_WHEN_TRUE = 1  # (kind, condition)
_AFTER_WHEN_FALSE = 2  # (kind, condition, when_true)
_AFTER_OPERAND = 3  # (kind, minimum_precedence)
_AFTER_RIGHT = 4  # (kind, minimum_precedence, operator, left)
_AFTER_PREFIX = 5  # (kind, operator)
_AFTER_PARENTHESIS = 6  # (kind,)

_VARIABLE = _Variable()


class _Parser:
    __slots__ = ("_tokens", "_position")

    def __init__(self, expression, maximum_tokens):
        self._tokens = _tokenize(expression, maximum_tokens)
        self._position = 0

    def parse(self):
        tree = self._conditional()
        token = self._peek()
        if token is not None:
            raise GettextPluralError("Unexpected token %r" % (token,))
        return tree

    def _conditional(self):
        return self._run(_GOAL_CONDITIONAL, None)

    def _binary(self, minimum_precedence):
        return self._run(_GOAL_BINARY, minimum_precedence)

    def _unary(self):
        return self._run(_GOAL_UNARY, None)

    def _primary(self):
        token = self._peek()
        if token is None:
            raise GettextPluralError("Unexpected end of plural expression")
        self._position += 1
        if token == "n":
            return _VARIABLE
        if token[0].isdigit():
            return _Number(integer_from_digits(token))
        if token == "(":
            tree = self._conditional()
            self._expect(")")
            return tree
        raise GettextPluralError("Expected number, n, or parenthesis; got %r" % (token,))

    def _expect(self, expected):
        token = self._peek()
        if token != expected:
            raise GettextPluralError("Expected %r, got %r" % (expected, token))
        self._position += 1

    def _peek(self):
        if self._position < len(self._tokens):
            return self._tokens[self._position]
        return None

    def _run(self, goal, minimum_precedence):
        """Parse one goal with an explicit stack; the grammar is the recursive one."""
        pending = []
        while True:
            # Descend to the first operand of the goal, noting what each level does next.
            while True:
                if goal == _GOAL_CONDITIONAL:
                    pending.append((_AFTER_CONDITION,))
                    goal, minimum_precedence = _GOAL_BINARY, 1
                elif goal == _GOAL_BINARY:
                    pending.append((_AFTER_OPERAND, minimum_precedence))
                    goal = _GOAL_UNARY
                else:
                    token = self._peek()
                    if token in _PREFIX_OPERATORS:
                        self._position += 1
                        pending.append((_AFTER_PREFIX, token))
                        continue
                    if token == "(":
                        self._position += 1
                        pending.append((_AFTER_PARENTHESIS,))
                        goal = _GOAL_CONDITIONAL
                        continue
                    value = self._primary()
                    break
            # Climb back up, finishing each pending level until one needs another operand.
            goal = None
            while goal is None:
                if not pending:
                    return value
                step = pending.pop()
                kind = step[0]
                if kind == _AFTER_PREFIX:
                    value = _Unary(step[1], value)
                elif kind == _AFTER_PARENTHESIS:
                    self._expect(")")
                elif kind == _AFTER_OPERAND or kind == _AFTER_RIGHT:
                    minimum = step[1]
                    if kind == _AFTER_RIGHT:
                        value = _Binary(step[2], step[3], value)
                    token = self._peek()
                    precedence = _PRECEDENCE.get(token) if token is not None else None
                    if precedence is not None and precedence >= minimum:
                        self._position += 1
                        pending.append((_AFTER_RIGHT, minimum, token, value))
                        goal, minimum_precedence = _GOAL_BINARY, precedence + 1
                elif kind == _AFTER_CONDITION:
                    if self._peek() == "?":
                        self._position += 1
                        pending.append((_AFTER_WHEN_TRUE, value))
                        goal = _GOAL_CONDITIONAL
                elif kind == _AFTER_WHEN_TRUE:
                    self._expect(":")
                    pending.append((_AFTER_WHEN_FALSE, step[1], value))
                    goal = _GOAL_CONDITIONAL
                else:
                    value = _Conditional(step[1], step[2], value)


def _truth(value):
    return 1 if value != 0 else 0


def _evaluate(expression, n):
    """The value of the tree ``expression`` for the count ``n``, walked with its own stack."""
    check_instance(expression, _Node, _NODE)
    check_int(n)
    values = []
    # Each entry is (node, stage): stage 0 on entry, later stages after a child's value.
    work = [(expression, 0)]
    while work:
        node, stage = work.pop()
        kind = type(node)
        if kind is _Number:
            values.append(node.value)
        elif kind is _Variable:
            values.append(n)
        elif kind is _Unary:
            if stage == 0:
                work.append((node, 1))
                work.append((node.operand, 0))
            elif node.operator == "!":
                values[-1] = 1 if values[-1] == 0 else 0
            elif node.operator == "-":
                values[-1] = -values[-1]
        elif kind is _Conditional:
            if stage == 0:
                work.append((node, 1))
                work.append((node.condition, 0))
            else:
                work.append((node.when_true if values.pop() != 0 else node.when_false, 0))
        elif kind is _Binary:
            operator = node.operator
            if stage == 0:
                work.append((node, 1))
                work.append((node.left, 0))
            elif stage == 1:
                left = values[-1]
                if operator == "&&" and left == 0:
                    values[-1] = 0
                elif operator == "||" and left != 0:
                    values[-1] = 1
                else:
                    work.append((node, 2))
                    work.append((node.right, 0))
            else:
                right = values.pop()
                left = values.pop()
                values.append(_apply(operator, left, right))
        else:
            raise type_error(_NODE, node)
    return values[0]


def _apply(operator, left, right):
    if operator == "&&" or operator == "||":
        return _truth(right)
    if operator == "==":
        return 1 if left == right else 0
    if operator == "!=":
        return 1 if left != right else 0
    if operator == "<":
        return 1 if left < right else 0
    if operator == "<=":
        return 1 if left <= right else 0
    if operator == ">":
        return 1 if left > right else 0
    if operator == ">=":
        return 1 if left >= right else 0
    if operator == "+":
        return left + right
    if operator == "-":
        return left - right
    if operator == "*":
        return left * right
    if operator == "/":
        if right == 0:
            raise GettextPluralError("Division by zero in plural expression")
        # Floor division: the quotient rounds towards negative infinity.
        return left // right
    if operator == "%":
        if right == 0:
            raise GettextPluralError("Modulo by zero in plural expression")
        # The remainder takes the divisor's sign, consistent with floor division.
        return left % right
    raise GettextPluralError("Unsupported operator %r" % (operator,))


@dataclass(frozen=True, slots=True)
class GettextPluralRule:
    """A parsed Plural-Forms header: the number of forms and the expression that picks one."""

    nplurals: int
    expression: str
    _root: _Node

    def __post_init__(self):
        check_int(self.nplurals)
        check_str(self.expression)
        check_instance(self._root, _Node, _NODE)

    def index(self, value):
        """The index of the plural form for the count ``value``."""
        check_int(value)
        n = abs(value)
        result = _evaluate(self._root, n)
        if 0 <= result < self.nplurals:
            return result
        raise GettextPluralError(
            "Plural expression returned %s, outside 0..%d for n=%s"
            % (integer_text(result), self.nplurals - 1, integer_text(n))
        )


@functools.lru_cache(maxsize=_CACHE_SIZE)
def _parse_gettext_plural_forms_cached(header, maximum_tokens):
    check_str(header)
    check_int(maximum_tokens)
    nplurals_match = _NPLURALS.search(header)
    expression = _plural_expression(header)
    if nplurals_match is None or expression is None:
        raise GettextPluralError(
            "Plural-Forms must contain nplurals and a terminated plural expression"
        )
    nplurals = _nplurals(nplurals_match.group(1))
    if nplurals is None or not _MINIMUM_NPLURALS <= nplurals <= _MAXIMUM_NPLURALS:
        raise GettextPluralError("nplurals must be between 1 and 32")
    root = _Parser(expression, maximum_tokens).parse()
    return GettextPluralRule(nplurals, expression, root)


def parse_gettext_plural_forms(header, *, maximum_tokens=512):
    """Parse the value of a Plural-Forms header into a rule (cached)."""
    check_str(header)
    check_int(maximum_tokens)
    return _parse_gettext_plural_forms_cached(header, maximum_tokens)
