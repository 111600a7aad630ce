import random
import threading
from decimal import Decimal, InvalidOperation

import pytest

from varnu.messages import plural_rules as pr
from varnu.messages.plural_rules import (
    DecimalQuantity,
    PluralType,
    gettext_category_indexes,
    gettext_plural_forms,
    plural_category,
)

CARDINAL = PluralType.CARDINAL
ORDINAL = PluralType.ORDINAL


def test_export_list_and_plural_type():
    assert pr.__all__ == [
        "CLDR_VERSION",
        "DecimalQuantity",
        "PluralType",
        "gettext_category_indexes",
        "gettext_plural_forms",
        "plural_category",
    ]
    assert [(m.name, m.value) for m in PluralType] == [
        ("CARDINAL", "cardinal"),
        ("ORDINAL", "ordinal"),
    ]


# --- operands -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "value, n, i, v, w, f, t, e",
    [
        (1, "1", 1, 0, 0, 0, 0, 0),
        (-3, "3", 3, 0, 0, 0, 0, 0),
        ("1.0", "1.0", 1, 1, 0, 0, 0, 0),
        ("1.50", "1.50", 1, 2, 1, 50, 5, 0),
        ("+2.30", "2.30", 2, 2, 1, 30, 3, 0),
        ("1.05", "1.05", 1, 2, 2, 5, 5, 0),
        (1.5, "1.5", 1, 1, 1, 5, 5, 0),
        (1000000.0, "1000000.0", 1000000, 1, 0, 0, 0, 0),
        ("0.00001", "0.00001", 0, 5, 5, 1, 1, 0),
        (0.00001, "0.00001", 0, 0, 0, 0, 0, -5),
        (1e16, "1E+16", 10**16, 0, 0, 0, 0, 16),
        (Decimal("0.0000001"), "1E-7", 0, 0, 0, 0, 0, -7),
        (Decimal("1.5E+3"), "1.5E+3", 1500, 1, 1, 5, 5, 3),
        ("1.5e3", "1.5E+3", 1500, 1, 1, 5, 5, 3),
        ("1e6", "1E+6", 1000000, 0, 0, 0, 0, 6),
        ("-0.0", "0.0", 0, 1, 0, 0, 0, 0),
        ("\u0661.\u0665\u0660", "1.50", 1, 2, 1, 50, 5, 0),  # Arabic-Indic digits
        ("2.5\u0660\u0660", "2.500", 2, 3, 1, 500, 5, 0),
        # n keeps the context's 28 digits; v counts every written zero.
        pytest.param("1." + "0" * 4000, "1." + "0" * 27, 1, 4000, 0, 0, 0, 0, id="zeros"),
    ],
)
def test_operands(value, n, i, v, w, f, t, e):
    quantity = DecimalQuantity.from_value(value)
    assert str(quantity.value) == n
    fields = (quantity.i, quantity.v, quantity.w, quantity.f, quantity.t, quantity.c, quantity.e)
    assert fields == (i, v, w, f, t, 0, e)


@pytest.mark.parametrize(
    "value, shown",
    [
        ("1,5", "'1,5'"), ("abc", "'abc'"), (True, "True"), (False, "False"), ("sNaN", "'sNaN'"),
        # Fraction digits beyond the interpreter's integer text limit cannot be read as f.
        pytest.param("1." + "0" * 10**6, "'1." + "0" * 10**6 + "'", id="million-zeros"),
    ],
)
def test_values_that_are_no_numbers(value, shown):
    with pytest.raises(ValueError) as caught:
        DecimalQuantity.from_value(value)
    assert str(caught.value) == "Invalid plural number " + shown


@pytest.mark.parametrize(
    "value, error",
    [("nan", ValueError), (float("nan"), ValueError), ("inf", OverflowError),
     (float("inf"), OverflowError)],
)
def test_non_finite_values_fail_at_the_integer_part(value, error):
    with pytest.raises(error) as caught:
        DecimalQuantity.from_value(value)
    assert "Invalid plural number" not in str(caught.value)


def test_integers_of_any_size():
    quantity = DecimalQuantity.from_value(-(10**5000))
    assert quantity.value == Decimal("1E+5000") and quantity.i == 10**5000
    assert plural_category("ru", 10**5000) == "many"


def test_operand_lookup_and_record_behaviour():
    quantity = DecimalQuantity.from_value("1.50")
    assert str(quantity.operand("n")) == "1.50"
    assert quantity.operand("f") == Decimal(50) and quantity.operand("c") == 0
    for name in ("x", "N"):
        with pytest.raises(ValueError, match=r"^Unknown CLDR plural operand '%s'$" % name):
            quantity.operand(name)
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        quantity.operand(1)
    assert quantity == DecimalQuantity(Decimal("1.50"), 1, 2, 1, 50, 5)
    assert hash(quantity) == hash(DecimalQuantity(Decimal("1.50"), 1, 2, 1, 50, 5))
    with pytest.raises(AttributeError):
        quantity.i = 2
    with pytest.raises(TypeError):
        DecimalQuantity(1.5, 1, 1, 1, 5, 5)


# --- rule grammar ----------------------------------------------------------------------------

def _relation(operand, modulus, negated, *ranges):
    return pr._Relation(
        operand, modulus, negated, tuple(pr._Range(Decimal(a), Decimal(b)) for a, b in ranges)
    )


def test_parsed_rule_shapes():
    rule = pr._parse_rule("n = 1 or n = 2 and v = 0")
    assert rule.alternatives == (
        (_relation("n", None, False, ("1", "1")),),
        (_relation("n", None, False, ("2", "2")), _relation("v", None, False, ("0", "0"))),
    )
    assert pr._parse_relation("n%10=1") == _relation("n", 10, False, ("1", "1"))
    assert pr._parse_relation("n % 10 != 2..4,9") == _relation(
        "n", 10, True, ("2", "4"), ("9", "9")
    )
    assert pr._parse_relation("i = 1 .. 2") == _relation("i", None, False, ("1", "2"))


@pytest.mark.parametrize("text", ["n is 1", "n in 1..2", "n mod 10 = 1", "N = 1", ""])
def test_unsupported_relations(text):
    with pytest.raises(ValueError) as caught:
        pr._parse_rule(text)
    assert str(caught.value) == "Unsupported CLDR 48.2 plural relation: %r" % text


@pytest.mark.parametrize("text", ["n = 1,,2", "n = 1..2..3", "n = 1 @integer 1"])
def test_bounds_that_are_no_numbers(text):
    with pytest.raises(InvalidOperation):
        pr._parse_rule(text)


@pytest.mark.parametrize(
    "rule, value, holds",
    [
        ("i = 2..4", 2, True),
        ("i = 2..4", 4, True),
        ("i = 2..4", "2.5", True),
        ("i = 2..4", 5, False),
        ("n = 2..4", "2.5", True),
        ("n = 2..4", "4.5", False),
        ("n % 100 = 11..19", 111, True),
        ("n % 100 = 11..19", "11.5", True),
        ("n % 100 = 11..19", 120, False),
        ("n % 10 = 1.5", "11.5", True),
        ("n != 0", "0.0", False),
        ("n = 1", "1.0", True),
        ("n = 1 and v = 0", "1.0", False),
        ("c = 0", "1.5e3", True),
        ("n % 10 = 0", 10**40, True),  # no 28-digit limit on the remainder's quotient
        ("i % 1000000 = 0", "1e40", True),
    ],
)
def test_rule_evaluation(rule, value, holds):
    assert pr._parse_rule(rule).matches(DecimalQuantity.from_value(value)) is holds


HUGE = 10**6000  # an integer part long enough for relations to work on the integer itself


@pytest.mark.parametrize(
    "rule, offset, holds",
    [
        ("i % 100 = 11", 11, True),
        ("i % 100 = 11..19", 15, True),
        ("i % 100 != 11..19", 15, False),
        ("i % 1000000 = 0", 0, True),
        ("i % 1000000 = 0", 10, False),
        ("i % 7 = 1", 0, True),  # 10 ** 6000 % 7 == 1
        ("i = 0..1", 0, False),
        ("i != 0", 0, True),
        ("i = 1e6000", 0, True),
        ("i = 1e6000", 1, False),
        ("i = 999.5..1e6000", 0, True),
        ("i = 1e6000..1.0000000001e6000", 1, True),
        ("i = 0.5..1e6000", 1, False),
        ("i = 5,1.0e6000", 0, True),
    ],
)
def test_relations_on_long_integer_parts(rule, offset, holds):
    i = HUGE + offset
    quantity = DecimalQuantity(Decimal(i), i, 0, 0, 0, 0)
    assert pr._parse_rule(rule).matches(quantity) is holds


def test_hand_built_relations_on_long_integer_parts():
    # The remainder keeps the dividend's sign, as the decimal remainder does.
    negative = DecimalQuantity(Decimal(0), -(HUGE + 3), 0, 0, 0, 0)
    assert _relation("i", 10, False, ("-3", "-3")).matches(negative)
    assert _relation("i", -10, False, ("-3", "-3")).matches(negative)
    assert _relation("i", None, False, ("-Infinity", "0")).matches(negative)
    quantity = DecimalQuantity(Decimal(HUGE), HUGE, 0, 0, 0, 0)
    with pytest.raises(InvalidOperation):
        _relation("i", 0, False, ("0", "0")).matches(quantity)
    with pytest.raises(InvalidOperation):
        _relation("i", None, False, ("NaN", "1")).matches(quantity)


@pytest.mark.parametrize(
    "locale, value, plural_type, category",
    [
        ("fr", "1e999999", CARDINAL, "many"),
        pytest.param("fr", "1" + "0" * 999999, CARDINAL, "many", id="fr-million-digits"),
        ("pt", "1.5e999999", CARDINAL, "many"),
        ("ru", "1e999999", CARDINAL, "many"),
        ("ru", "1.5e999999", CARDINAL, "other"),
        ("en", "1e999999", CARDINAL, "other"),
        ("en", "1e999999", ORDINAL, "other"),
        ("fr", "1e-999999", CARDINAL, "one"),
        ("fr", "0e999999", CARDINAL, "one"),
        pytest.param("ru", 10**999999 + 1, CARDINAL, "many", id="ru-integer"),
    ],
)
def test_numbers_with_the_largest_exponents(locale, value, plural_type, category):
    assert plural_category(locale, value, plural_type) == category


def test_integer_part_of_the_largest_exponent():
    quantity = DecimalQuantity.from_value("1.5e999999")
    assert quantity.i == 15 * 10**999998 and quantity.e == 999999
    assert DecimalQuantity.from_value("0e999999").i == 0
    operand = quantity.operand("i")
    assert operand.as_tuple() == (0, (1, 5) + (0,) * 999998, 0)


@pytest.mark.parametrize("sign", [1, -1])
def test_long_integer_operands(sign):
    value = sign * random.Random(5).getrandbits(40000)
    assert DecimalQuantity(Decimal(0), value, 0, 0, 0, 0).operand("i").as_tuple() == (
        Decimal(value).as_tuple()
    )
    quantity = DecimalQuantity.from_value(sign * (10**999999 + 1))
    assert quantity.value == Decimal("1E+999999") and quantity.i == 10**999999


def test_first_alternative_that_holds_ends_the_test():
    class Exploding(pr._Relation):
        def matches(self, quantity):
            raise AssertionError("evaluated")

    true = _relation("n", None, False, ("1", "1"))
    bomb = object.__new__(Exploding)
    for name, value in zip(("operand", "modulus", "negated", "ranges"), ("n", None, False, ())):
        object.__setattr__(bomb, name, value)
    rule = pr._Rule(((true,), (bomb,)))
    assert rule.matches(DecimalQuantity.from_value(1))
    with pytest.raises(TypeError):
        rule.matches(1)


@pytest.mark.parametrize("value, text", [("5.0", "5"), ("1E+3", "1000"), ("0.5", "0.5")])
def test_decimal_literal(value, text):
    assert pr._decimal_literal(Decimal(value)) == text


def test_rule_cache():
    assert pr._parse_rule.cache_info().maxsize == 1024
    assert pr._parse_rule("n = 7") is pr._parse_rule("n = 7")
    assert pr._locale_rules.cache_info().maxsize == 512
    assert pr._locale_rules("en", CARDINAL) is pr._locale_rules("en", CARDINAL)
    assert pr._locale_rules("EN", CARDINAL) == pr._locale_rules("en", CARDINAL)
    with pytest.raises(TypeError, match="^str object expected; got list$"):
        pr._parse_rule(["n = 1"])


# --- locale lookup --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "locale, plural_type, expected",
    [
        ("pt_PT", CARDINAL, "pt-pt"),
        ("pt-PT", CARDINAL, "pt-pt"),
        ("PT_pt", CARDINAL, "pt-pt"),
        ("pt_BR", CARDINAL, "pt"),
        ("kok_Latn_IN", CARDINAL, "kok-latn"),
        ("sr_Latn", CARDINAL, "sr"),
        ("zh_Hant_TW", CARDINAL, "zh"),
        ("EN_us", CARDINAL, "en"),
        ("pt_PT", ORDINAL, "pt"),
        ("root", CARDINAL, "root"),
    ],
)
def test_lookup_cuts_subtags(locale, plural_type, expected):
    table = pr.CARDINAL_RULES if plural_type is CARDINAL else pr.ORDINAL_RULES
    assert pr._raw_locale_rules(locale, plural_type) == table[expected]


@pytest.mark.parametrize(
    "locale, plural_type",
    [("ars", ORDINAL), ("ak", ORDINAL), ("xx", CARDINAL), ("xx-YY", CARDINAL),
     ("", CARDINAL), ("-en", CARDINAL), ("ja_JP", CARDINAL)],
)
def test_lookup_without_rules(locale, plural_type):
    assert pr._raw_locale_rules(locale, plural_type) == ()


def test_root_only_by_its_own_key(monkeypatch):
    # An empty entry ends the search: "ja" is found and root is never consulted.
    monkeypatch.setitem(pr.CARDINAL_RULES, "root", (("one", "n = 1"),))
    assert pr._raw_locale_rules("ja-JP", CARDINAL) == ()
    assert pr._raw_locale_rules("xx", CARDINAL) == ()


# --- categories -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "locale, plural_type, values, category",
    [
        ("en", CARDINAL, [1], "one"),
        ("en", CARDINAL, ["1.0", 0, 2], "other"),
        ("en", ORDINAL, [1, 21], "one"),
        ("en", ORDINAL, [2], "two"),
        ("en", ORDINAL, [3], "few"),
        ("en", ORDINAL, [11, 112], "other"),
        ("fr", CARDINAL, [0, 1.5], "one"),
        ("fr", CARDINAL, [2, 100000, "1e5"], "other"),
        ("fr", CARDINAL, [1000000, 2000000, "1e6", "1.5e6"], "many"),
        ("ru", CARDINAL, [1, 21], "one"),
        ("ru", CARDINAL, [2], "few"),
        ("ru", CARDINAL, [5, 11], "many"),
        ("ru", CARDINAL, [1.5], "other"),
        ("pt_BR", CARDINAL, [0, 1.5], "one"),
        ("pt_PT", CARDINAL, [0], "other"),
        ("pt_PT", CARDINAL, [1], "one"),
        ("EN_us", CARDINAL, [1], "one"),
        ("ja", CARDINAL, [1, 2, "1.5"], "other"),
        ("xx-YY", CARDINAL, [1, 0], "other"),
        ("", CARDINAL, [1], "other"),
        ("cy", ORDINAL, [0, 7, 8, 9], "zero"),
        ("cy", ORDINAL, [5, 6], "many"),
    ],
)
def test_plural_category(plural_category_class, locale, plural_type, values, category):
    for value in values:
        result = plural_category(locale, value, plural_type)
        assert type(result) is plural_category_class
        assert result is plural_category_class(category)


def test_plural_category_failures():
    with pytest.raises(ValueError, match="^Invalid plural number True$"):
        plural_category("ja", True)
    with pytest.raises(TypeError, match="PluralType object expected; got str$"):
        plural_category("en", 1, "cardinal")
    with pytest.raises(TypeError, match="^str object expected; got None$"):
        plural_category(None, 1)
    assert plural_category(locale="en", value=1, plural_type=ORDINAL) == "one"


# --- gettext forms --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "locale, names",
    [
        ("en", ["one", "other"]),
        ("fr", ["one", "many", "other"]),
        ("pt", ["one", "many", "other"]),
        ("pt-pt", ["one", "many", "other"]),
        ("ru", ["one", "few", "many"]),
        ("ar", ["zero", "one", "two", "few", "many", "other"]),
        ("cy", ["zero", "one", "two", "few", "many", "other"]),
        ("lv", ["zero", "one", "other"]),
        ("ja", ["other"]),
        ("xx", ["other"]),
    ],
)
def test_gettext_categories_and_indexes(plural_category_class, locale, names):
    raw = pr._raw_locale_rules(locale, CARDINAL)
    assert pr._gettext_categories(locale, raw) == names
    indexes = gettext_category_indexes(locale)
    assert list(indexes.items()) == [
        (plural_category_class(name), index) for index, name in enumerate(names)
    ]


FR_MANY = (
    "((((0 == 0) && !(n == 0) && ((n % 1000000) == 0) && (0 == 0)) || (!((0 >= 0 && 0 <= 5)))) "
    "? 1 : 2)"
)


@pytest.mark.parametrize(
    "locale, header",
    [
        ("en", "nplurals=2; plural=((((n == 1) && (0 == 0))) ? 0 : 1);"),
        ("ja", "nplurals=1; plural=0;"),
        ("xx", "nplurals=1; plural=0;"),
        (
            "cy",
            "nplurals=6; plural=((((n == 0))) ? 0 : ((((n == 1))) ? 1 : ((((n == 2))) ? 2 : "
            "((((n == 3))) ? 3 : ((((n == 6))) ? 4 : 5)))));",
        ),
        ("fr", "nplurals=3; plural=((((n == 0 || n == 1))) ? 0 : " + FR_MANY + ");"),
        ("pt_BR", "nplurals=3; plural=(((((n >= 0 && n <= 1)))) ? 0 : " + FR_MANY + ");"),
        (
            "ru",
            "nplurals=3; plural=((((0 == 0) && ((n % 10) == 1) && !((n % 100) == 11))) ? 0 : "
            "((((0 == 0) && (((n % 10) >= 2 && (n % 10) <= 4)) && "
            "!(((n % 100) >= 12 && (n % 100) <= 14)))) ? 1 : 2));",
        ),
    ],
)
def test_gettext_plural_forms(locale, header):
    assert gettext_plural_forms(locale) == header


@pytest.mark.parametrize("locale", ["en", "fr", "ru", "ar", "cy", "lv", "pl", "lt", "ga"])
def test_gettext_forms_agree_with_the_rules(locale):
    # The header, evaluated by the Plural-Forms engine, must send every count to the index of
    # the count's CLDR category.
    from varnu.messages import parse_gettext_plural_forms

    rule = parse_gettext_plural_forms(gettext_plural_forms(locale), maximum_tokens=10000)
    indexes = gettext_category_indexes(locale)
    last = len(indexes) - 1
    for count in list(range(300)) + [1000000, 2000000, 10000000]:
        category = plural_category(locale, count)
        assert rule.index(count) == indexes.get(category, last), count


def test_concurrent_lookups_agree():
    results = []

    def work():
        results.append([plural_category("ru", n).value for n in range(200)])

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(result == results[0] for result in results) and len(results) == 8
