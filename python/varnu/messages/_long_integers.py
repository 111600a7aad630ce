"""Conversions of long integers that stay well below quadratic time.

The interpreter converts between integers and decimal digits digit by digit, and refuses texts
of more than a few thousand digits; both plural engines read and write integers of any size.
"""

import decimal
from decimal import Decimal

# Up to this many bits the decimal type converts an integer fast.
SHORT_BITS = 1 << 14
# Texts this short are below the least limit the interpreter can be set to refuse.
_SHORT_DIGITS = 600


def integer_from_digits(digits):
    """The value of a run of Unicode decimal digits of any length."""
    if len(digits) <= _SHORT_DIGITS:
        return int(digits)
    powers = {}

    def convert(text):
        if len(text) <= _SHORT_DIGITS:
            return int(text)
        split = len(text) // 2
        shift = len(text) - split
        power = powers.get(shift)
        if power is None:
            power = powers[shift] = 10**shift
        return convert(text[:split]) * power + convert(text[split:])

    return convert(digits)


def decimal_from_integer(value):
    """``Decimal(value)``, digit for digit."""
    if value.bit_length() <= SHORT_BITS:
        return Decimal(value)
    if value < 0:
        return decimal_from_integer(-value).copy_negate()
    # Halves of the binary form are converted and joined by one exact multiplication by a
    # power of two and one addition.
    digits = value.bit_length() * 30103 // 100000 + 2
    context = decimal.Context(
        prec=digits, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN, traps=[decimal.Inexact]
    )
    powers = {}

    def convert(part):
        if part.bit_length() <= SHORT_BITS:
            return Decimal(part)
        shift = part.bit_length() // 2
        power = powers.get(shift)
        if power is None:
            power = powers[shift] = context.power(2, shift)
        high = convert(part >> shift)
        return context.add(context.multiply(high, power), convert(part & ((1 << shift) - 1)))

    return convert(value)


def integer_text(value):
    """The decimal digits of ``value``, with a leading minus sign when negative."""
    if value.bit_length() <= SHORT_BITS:
        try:
            return str(value)
        except ValueError:
            pass  # beyond the interpreter's limit on integer text
    return str(decimal_from_integer(value))
