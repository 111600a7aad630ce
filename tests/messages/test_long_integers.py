import random
from decimal import Decimal

import pytest

from varnu.messages._long_integers import decimal_from_integer, integer_from_digits, integer_text


@pytest.mark.parametrize("bits", [1, 16384, 16385, 40000, 123457])
@pytest.mark.parametrize("sign", [1, -1])
def test_long_integers_keep_every_digit(bits, sign):
    value = sign * (random.Random(bits).getrandbits(bits) | 1 << (bits - 1))
    expected = Decimal(value)
    assert decimal_from_integer(value).as_tuple() == expected.as_tuple()
    text = integer_text(value)
    assert text == str(expected)
    assert sign * integer_from_digits(text.lstrip("-")) == value


@pytest.mark.parametrize(
    "digits, value",
    [
        ("0" * 5000 + "7", 7),
        ("\u0663" * 5000, (10**5000 - 1) // 3),  # Arabic-Indic threes
        ("1" + "0" * 2000001, 10**2000001),
    ],
    ids=["leading-zeros", "arabic-indic", "two-million-digits"],
)
def test_digit_runs_of_any_length(digits, value):
    assert integer_from_digits(digits) == value
