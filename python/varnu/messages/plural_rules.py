"""CLDR plural rules: the operands of a number, the rule grammar, categories and gettext forms.

Numbers are exact decimals of the host's decimal arithmetic, never floating point; the rule
tables stay text and are parsed on first use, behind two caches.
"""

import decimal
import functools
import re
import unicodedata
from dataclasses import dataclass
from decimal import Decimal

from varnu._data.cldr_plural_rules import CARDINAL_RULES, CLDR_VERSION, ORDINAL_RULES
from varnu._locales import normalize_locale
from varnu._typecheck import (
    check_bool,
    check_instance,
    check_int,
    check_str,
    check_tuple,
    qualified_name,
)
from varnu.compat import StrEnum
from varnu.data.structure import PluralCategory
from varnu.messages._long_integers import SHORT_BITS, decimal_from_integer

__all__ = [
    "CLDR_VERSION",
    "DecimalQuantity",
    "PluralType",
    "gettext_category_indexes",
    "gettext_plural_forms",
    "plural_category",
]

_PARSE_RULE_CACHE_SIZE = 1024
_LOCALE_RULES_CACHE_SIZE = 512

# Every digit is kept while the coefficient of a decimal is brought to exponent 0.
_EXACT = decimal.Context(prec=decimal.MAX_PREC, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)

_EXPONENT = re.compile(r"[eE]([+-]?\d+)$")
_RELATION = re.compile(r"([nivwftce])(?:\s*%\s*(\d+))?\s*(!=|=)\s*(.+)")
_OPERANDS = frozenset("nivwftce")

# The integers whose categories decide which gettext forms a locale needs: every small count,
# and the round numbers from which rules such as the French "many" start to apply.
_GETTEXT_SAMPLES = tuple(range(2001)) + (10000, 100000, 1000000, 2000000, 10000000)


class PluralType(StrEnum):
    """The two CLDR rule sets."""

    CARDINAL = "cardinal"
    ORDINAL = "ordinal"


_PLURAL_TYPE = qualified_name(PluralType)
_DECIMAL = "decimal.Decimal"


@dataclass(frozen=True, slots=True)
class DecimalQuantity:
    """The CLDR plural operands of one number."""

    value: Decimal
    i: int
    v: int
    w: int
    f: int
    t: int
    c: int = 0
    e: int = 0

    def __post_init__(self):
        check_instance(self.value, Decimal, _DECIMAL)
        for name in ("i", "v", "w", "f", "t", "c", "e"):
            check_int(getattr(self, name))

    @classmethod
    def from_value(cls, value):
        if isinstance(value, int) and not isinstance(value, bool):
            # The digits of an integer carry no fraction or exponent; converting directly also
            # spares the interpreter's limit on turning long integers into text.
            number = abs(decimal_from_integer(value))
            return cls(value=number, i=_integer_part(number), v=0, w=0, f=0, t=0)
        if isinstance(value, str):
            text = value
        elif isinstance(value, float):
            text = repr(value)
        else:
            # Decimals give their scientific string, booleans True or False.
            text = str(value)
        try:
            number = abs(Decimal(text))
            match = _EXPONENT.search(text)
            exponent = int(match.group(1)) if match else 0
            mantissa = text.split("e", 1)[0].split("E", 1)[0].lstrip("+-")
            fraction = mantissa.split(".", 1)[1] if "." in mantissa else ""
            # Zero is any digit whose value is 0; one strip keeps this linear in the length.
            zeros = "".join(char for char in set(fraction) if unicodedata.digit(char, None) == 0)
            trimmed = fraction.rstrip(zeros)
            f = int(fraction) if fraction else 0
            t = int(trimmed) if trimmed else 0
        except (ArithmeticError, ValueError):
            # Also digit runs too long for the interpreter's text-to-integer conversion.
            raise ValueError("Invalid plural number %r" % (value,)) from None
        return cls(
            value=number,
            i=_integer_part(number),
            v=len(fraction),
            w=len(trimmed),
            f=f,
            t=t,
            e=exponent,
        )

    def operand(self, name):
        check_str(name)
        if name == "n":
            return self.value
        if name in _OPERANDS:
            return decimal_from_integer(getattr(self, name))
        raise ValueError("Unknown CLDR plural operand %r" % (name,))


_QUANTITY = qualified_name(DecimalQuantity)


def _integer_part(number):
    """``int(number)``, in time linear in the result for a large exponent."""
    if number.is_finite():
        exponent = number.as_tuple().exponent
        if not number:
            return 0
        if exponent > 0:
            # The host converts 1E+999999 digit by digit in quadratic time; the coefficient
            # times a power of ten is the same integer.
            return int(number.scaleb(-exponent, _EXACT)) * 10**exponent
    # Also the errors of NaN and infinity, which the host's conversion raises.
    return int(number)


def _compare_integer(integer, bound):
    """-1, 0 or 1 as ``integer`` is below, equal to or above the finite decimal ``bound``."""
    numerator, denominator = bound.as_integer_ratio()
    scaled = integer * denominator
    return (scaled > numerator) - (scaled < numerator)


def _remainder(value, modulus):
    # Exact for any size: the default context would refuse a quotient of more than 28 digits.
    needed = value.adjusted() + 2
    if needed <= decimal.getcontext().prec:
        return value % modulus
    with decimal.localcontext() as context:
        context.prec = needed
        return value % modulus


def _decimal_literal(value):
    check_instance(value, Decimal, _DECIMAL)
    if value == value.to_integral_value():
        return str(int(value))
    return format(value, "f")


@dataclass(frozen=True, slots=True)
class _Range:
    start: Decimal
    end: Decimal

    def __post_init__(self):
        check_instance(self.start, Decimal, _DECIMAL)
        check_instance(self.end, Decimal, _DECIMAL)

    def contains(self, value):
        check_instance(value, Decimal, _DECIMAL)
        # Fractions between the bounds match too: rules that must exclude them test v.
        return self.start <= value <= self.end


@dataclass(frozen=True, slots=True)
class _Relation:
    operand: str
    modulus: int | None
    negated: bool
    ranges: tuple

    def __post_init__(self):
        check_str(self.operand)
        if self.modulus is not None:
            check_int(self.modulus, "int or None")
        check_bool(self.negated)
        check_tuple(self.ranges)

    def matches(self, quantity):
        check_instance(quantity, DecimalQuantity, _QUANTITY)
        # A long integer part is not converted to a decimal: a relation needs only its
        # remainder or its comparison with the bounds, both exact on the integer itself.
        if self.operand == "i" and quantity.i.bit_length() > SHORT_BITS:
            found = self._contains_integer(quantity.i)
            if found is not None:
                return not found if self.negated else found
        value = quantity.operand(self.operand)
        if self.modulus is not None:
            value = _remainder(value, Decimal(self.modulus))
        found = any(item.contains(value) for item in self.ranges)
        return not found if self.negated else found

    def _contains_integer(self, integer):
        """Whether a range holds the integer operand (with its remainder taken), computed on the
        integer; None where only the decimal path gives the same answer or error."""
        if self.modulus is not None:
            if self.modulus == 0:
                return None
            # The decimal remainder: the dividend's sign, the magnitude of |i| mod |m|.
            remainder = abs(integer) % abs(self.modulus)
            value = Decimal(-remainder if integer < 0 else remainder)
            return any(item.contains(value) for item in self.ranges)
        if not all(item.start.is_finite() and item.end.is_finite() for item in self.ranges):
            return None
        return any(
            _compare_integer(integer, item.start) >= 0 and _compare_integer(integer, item.end) <= 0
            for item in self.ranges
        )

    def gettext_expression(self):
        # In gettext n is a non-negative integer: i and n are n, every fraction operand is 0.
        if self.operand in ("i", "n"):
            operand = "n" if self.modulus is None else "(n %% %d)" % self.modulus
        else:
            operand = "0"
        parts = []
        for item in self.ranges:
            if item.start == item.end:
                parts.append("%s == %s" % (operand, _decimal_literal(item.start)))
            else:
                parts.append(
                    "(%s >= %s && %s <= %s)"
                    % (operand, _decimal_literal(item.start), operand, _decimal_literal(item.end))
                )
        joined = " || ".join(parts)
        return "!(" + joined + ")" if self.negated else "(" + joined + ")"


@dataclass(frozen=True, slots=True)
class _Rule:
    alternatives: tuple

    def __post_init__(self):
        check_tuple(self.alternatives)

    def matches(self, quantity):
        check_instance(quantity, DecimalQuantity, _QUANTITY)
        return any(
            all(relation.matches(quantity) for relation in alternative)
            for alternative in self.alternatives
        )

    def gettext_expression(self):
        alternatives = (
            "(" + " && ".join(relation.gettext_expression() for relation in alternative) + ")"
            for alternative in self.alternatives
        )
        return "(" + " || ".join(alternatives) + ")"


def _parse_relation(expression):
    check_str(expression)
    match = _RELATION.fullmatch(expression.strip())
    if match is None:
        raise ValueError(
            "Unsupported CLDR %s plural relation: %r" % (CLDR_VERSION, expression)
        )
    operand, modulus, operator, values = match.groups()
    ranges = []
    for item in values.split(","):
        start, separator, end = item.strip().partition("..")
        low = Decimal(start)
        ranges.append(_Range(low, Decimal(end) if separator else low))
    return _Relation(
        operand=operand,
        modulus=int(modulus) if modulus is not None else None,
        negated=operator == "!=",
        ranges=tuple(ranges),
    )


@functools.lru_cache(maxsize=_PARSE_RULE_CACHE_SIZE)
def _parse_rule_cached(expression):
    return _Rule(
        tuple(
            tuple(_parse_relation(relation) for relation in alternative.split(" and "))
            for alternative in expression.split(" or ")
        )
    )


def _parse_rule(expression):
    check_str(expression)
    return _parse_rule_cached(expression)


_parse_rule.cache_info = _parse_rule_cached.cache_info
_parse_rule.cache_clear = _parse_rule_cached.cache_clear


def _check_locale_and_type(locale, plural_type):
    check_str(locale)
    check_instance(plural_type, PluralType, _PLURAL_TYPE)


def _raw_locale_rules(locale, plural_type):
    _check_locale_and_type(locale, plural_type)
    table = CARDINAL_RULES if plural_type is PluralType.CARDINAL else ORDINAL_RULES
    key = normalize_locale(locale)
    while key:
        rules = table.get(key)
        if rules is not None:
            # An entry ends the search even when empty: "root"-like locales stay "other".
            return rules
        key = key.rpartition("-")[0]
    return ()


@functools.lru_cache(maxsize=_LOCALE_RULES_CACHE_SIZE)
def _locale_rules_cached(locale, plural_type):
    return tuple(
        (category, _parse_rule(text)) for category, text in _raw_locale_rules(locale, plural_type)
    )


def _locale_rules(locale, plural_type):
    _check_locale_and_type(locale, plural_type)
    return _locale_rules_cached(locale, plural_type)


_locale_rules.cache_info = _locale_rules_cached.cache_info
_locale_rules.cache_clear = _locale_rules_cached.cache_clear


def plural_category(locale, value, plural_type=PluralType.CARDINAL):
    """The plural category of ``value`` in ``locale`` by the CLDR rules of ``plural_type``."""
    _check_locale_and_type(locale, plural_type)
    quantity = DecimalQuantity.from_value(value)
    for category, rule in _locale_rules(locale, plural_type):
        if rule.matches(quantity):
            return PluralCategory(category)
    return PluralCategory.OTHER


# The categories a locale's cardinal rules give over the gettext samples: two thousand rule
# evaluations, the same for every call, so each export of a locale would otherwise pay them again.
@functools.lru_cache(maxsize=_LOCALE_RULES_CACHE_SIZE)
def _observed_gettext_categories(locale):
    return frozenset(
        plural_category(locale, sample, PluralType.CARDINAL).value for sample in _GETTEXT_SAMPLES
    )


def _gettext_categories(locale, raw_rules):
    check_str(locale)
    check_tuple(raw_rules)
    observed = _observed_gettext_categories(locale)
    names = [category for category, _ in raw_rules if category in observed]
    if "other" in observed or not names:
        names.append("other")
    return names


def gettext_plural_forms(locale):
    """A gettext Plural-Forms header value for ``locale``, derived from its CLDR cardinal rules."""
    check_str(locale)
    raw_rules = _raw_locale_rules(locale, PluralType.CARDINAL)
    categories = _gettext_categories(locale, raw_rules)
    texts = dict(raw_rules)
    count = len(categories)
    expression = str(count - 1)
    for index in range(count - 2, -1, -1):
        condition = _parse_rule(texts[categories[index]]).gettext_expression()
        expression = "(%s ? %d : %s)" % (condition, index, expression)
    return "nplurals=%d; plural=%s;" % (count, expression)


def gettext_category_indexes(locale):
    """The gettext plural index of each category of ``locale``, in index order."""
    check_str(locale)
    names = _gettext_categories(locale, _raw_locale_rules(locale, PluralType.CARDINAL))
    return {PluralCategory(name): index for index, name in enumerate(names)}
