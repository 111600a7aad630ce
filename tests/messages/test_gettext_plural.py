import random
import re
import sys

import pytest

from varnu.messages import gettext_plural as gp
from varnu.messages.gettext_plural import (
    GettextPluralError,
    GettextPluralRule,
    parse_gettext_plural_forms,
)

MISSING = "Plural-Forms must contain nplurals and a terminated plural expression"


def rule(expression, nplurals=32, **options):
    return parse_gettext_plural_forms(
        "nplurals=%d; plural=%s;" % (nplurals, expression), **options
    )


def test_export_list_and_error_type():
    assert gp.__all__ == ["GettextPluralError", "GettextPluralRule", "parse_gettext_plural_forms"]
    assert issubclass(GettextPluralError, ValueError)


def test_plain_header():
    parsed = parse_gettext_plural_forms("nplurals=2; plural=(n != 1);")
    assert (parsed.nplurals, parsed.expression) == (2, "(n != 1)")
    assert [parsed.index(n) for n in (1, -1, 0, 2, 5)] == [0, 0, 1, 1, 1]
    assert parsed == GettextPluralRule(2, "(n != 1)", parsed._root)
    with pytest.raises(AttributeError):
        parsed.nplurals = 3
    single = parse_gettext_plural_forms("nplurals=1; plural=0;")
    assert {single.index(n) for n in range(-5, 50)} == {0}


@pytest.mark.parametrize(
    "header, nplurals, expression",
    [
        ("nplurals = 2 ; plural = n != 1 ;", 2, "n != 1"),
        ("nplurals=2; plural=n != 1;\n", 2, "n != 1"),
        ("plural=n != 1;\nnplurals=2;", 2, "n != 1"),
        ("nplurals=02; plural=n;", 2, "n"),
        ("nplurals=1; plural=0;", 1, "0"),
        ("nplurals=32; plural=0;", 32, "0"),
        # Unicode white space and decimal digits are white space and digits.
        (
            "nplurals\u00a0=\u00a0\u0662;\u2003plural=n\u00a0!=\u00a0\u0661;",
            2,
            "n\u00a0!=\u00a0\u0661",
        ),
        ("nplurals=\u0968; plural=(n > \u0968);", 2, "(n > \u0968)"),
        # As gettext reads real headers: the expression runs to the first ";" or to the end of
        # the header, whatever follows, and the last part needs no ";".
        ("nplurals=2; plural=(n != 1)", 2, "(n != 1)"),
        ("nplurals=3; plural=(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2", 3, "(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2"),
        ("nplurals=2; plural=(n!=1);\\n", 2, "(n!=1)"),
        ("nplurals=2; plural=(n!=1);\\n;", 2, "(n!=1)"),
        ("nplurals=3; plural=(n==1 ? 0 : 1);;", 3, "(n==1 ? 0 : 1)"),
        ("nplurals=2; plural=n != 1; x", 2, "n != 1"),
        ("plural=n != 1; nplurals=2;", 2, "n != 1"),
        ("plural=n != 1; nplurals=2", 2, "n != 1"),
        ("nplurals=2; plural=n != 1\nX-Other: 1", 2, "n != 1"),
    ],
)
def test_accepted_headers(header, nplurals, expression):
    parsed = parse_gettext_plural_forms(header)
    assert (parsed.nplurals, parsed.expression) == (nplurals, expression)


def test_unicode_digits_are_read_by_value():
    parsed = parse_gettext_plural_forms("nplurals=\u0662; plural=n\u00a0!=\u00a0\u0661;")
    assert [parsed.index(n) for n in (0, 1, 2)] == [1, 0, 1]


@pytest.mark.parametrize(
    "header, message",
    [
        ("", MISSING),
        ("Plural-Forms: nplurals=2; plural=n != 1;", MISSING),
        ("NPLURALS=2; plural=n != 1;", MISSING),
        # No plural expression at all, or no count of forms.
        ("nplurals=2;", MISSING),
        ("nplurals=2; xplural=n;", MISSING),
        ("plural=n;", MISSING),
        ("nplurals=2 plural=n;", MISSING),
        ("nplurals=2; plural=;", "Unexpected end of plural expression"),
        ("nplurals=2; plural=(n != 1) garbage", "Unsupported token at character 8"),
        ("nplurals=0; plural=0;", "nplurals must be between 1 and 32"),
        ("nplurals=33; plural=0;", "nplurals must be between 1 and 32"),
        ("nplurals=%s; plural=0;" % ("9" * 5000), "nplurals must be between 1 and 32"),
        ("nplurals=2; plural= \u00a0 ;", "Unexpected end of plural expression"),
        ("nplurals=2; plural=n = 1;", "Unsupported token at character 1"),
        ("nplurals=2; plural=n);", "Unexpected token ')'"),
        ("nplurals=2; plural=(n;", "Expected ')', got None"),
        ("nplurals=2; plural=n ? 1;", "Expected ':', got None"),
        ("nplurals=2; plural=*n;", "Expected number, n, or parenthesis; got '*'"),
        ("nplurals=2; plural=n ? 1 : ;", "Unexpected end of plural expression"),
        ("nplurals=2; plural=(n | 1);", "Unsupported token at character 2"),
        ("nplurals=2; plural=N;", "Unsupported token at character 0"),
    ],
)
def test_refused_headers(header, message):
    with pytest.raises(GettextPluralError) as caught:
        parse_gettext_plural_forms(header)
    assert str(caught.value) == message


def test_token_limit():
    assert gp._tokenize("n <= 1 nn n1", 10) == ("n", "<=", "1", "n", "n", "n", "1")
    assert rule(" + ".join(["n"] * 256)).index(0) == 0  # 511 tokens
    assert rule("-" + " + ".join(["n"] * 256)).index(0) == 0  # 512 tokens
    with pytest.raises(GettextPluralError, match="^Plural expression exceeds 512 tokens$"):
        rule("- -" + " + ".join(["n"] * 256))  # 513 tokens
    with pytest.raises(GettextPluralError, match="^Plural expression exceeds 0 tokens$"):
        rule("n", maximum_tokens=0)
    # The limit is met before a later unsupported character, and the other way round.
    with pytest.raises(GettextPluralError, match="^Plural expression exceeds 2 tokens$"):
        rule("n + n $", maximum_tokens=2)
    with pytest.raises(GettextPluralError, match="^Unsupported token at character 1$"):
        rule("n $ + n", maximum_tokens=2)


@pytest.mark.parametrize(
    "expression, counts",
    [
        ("n==1 ? 0 : n==2 ? 1 : 2", {1: 0, 2: 1, 3: 2}),
        ("n > 0 ? n == 1 ? 0 : 1 : 2", {1: 0, 2: 1, 0: 2}),
        ("n > 1 || n == 0 ? 1 : 0", {0: 1, 1: 0, 2: 1}),
        ("n - 1 - 1", {5: 3}),
        ("n / 2 * 2", {5: 4}),
        ("2 * 3 % 4", {0: 2}),
        ("-n % 3 + 2", {1: 4}),
        ("(n - 7) / 2 + 4", {0: 0}),
        ("(n - 7) % 3", {0: 2}),
        ("(7 - n) % -3 + 2", {0: 0}),
        ("(7 - n) / -2 + 4", {0: 0}),
        ("n != 0 && 10 / n > 1", {0: 0, 5: 1, 20: 0}),
        ("n == 0 || 10 / n", {0: 1, 5: 1, 20: 0}),
        ("n && 5", {0: 0, 3: 1, 7: 1}),
        ("!n", {0: 1, 4: 0}),
        ("--n", {4: 4}),
        ("-+n + 8", {3: 5}),
        ("!n == 0", {0: 0, 3: 1}),
        ("n < 2 + n >= 2", {0: 0}),
        ("007", {9: 7}),
    ],
)
def test_evaluation(expression, counts):
    parsed = rule(expression)
    for count, index in counts.items():
        assert parsed.index(count) == index


def test_floor_division_and_modulo_directly():
    def value(expression, n=0):
        return gp._evaluate(gp._Parser(expression, 512).parse(), n)

    assert [value("(0 - 7) / 2"), value("7 / (0 - 2)")] == [-4, -4]
    assert [value("(0 - 7) % 3"), value("7 % (0 - 3)")] == [2, -2]
    assert value("n * n + 1", 10**30) == 10**60 + 1
    assert value("1" + "0" * 29 + " - n", 10**29) == 0


@pytest.mark.parametrize(
    "expression, message",
    [("n / 0", "Division by zero in plural expression"),
     ("n % 0", "Modulo by zero in plural expression")],
)
def test_division_by_zero_fails_only_when_evaluated(expression, message):
    parsed = rule("n == 1 ? 0 : " + expression)
    assert parsed.index(1) == 0
    with pytest.raises(GettextPluralError, match="^%s$" % message):
        parsed.index(2)


@pytest.mark.parametrize("length", [5000, 1000000])
def test_counts_longer_than_the_interpreters_text_limit(length):
    literal = "1" + "0" * length
    assert rule("n == 0", nplurals=2).index(10**length) == 0
    with pytest.raises(GettextPluralError) as caught:
        rule("n * 10", nplurals=2).index(10 ** (length - 1))
    assert str(caught.value) == "Plural expression returned %s, outside 0..1 for n=%s" % (
        literal, literal[:-1]
    )
    with pytest.raises(GettextPluralError) as caught:
        rule("n", nplurals=2).index(-(10**length))
    assert str(caught.value) == "Plural expression returned %s, outside 0..1 for n=%s" % (
        literal, literal
    )


def test_number_literals_are_bounded_in_digits():
    most = gp._MAXIMUM_NUMBER_DIGITS
    assert most >= 30  # thirty-digit literals are evaluated exactly
    assert rule("n == %s" % ("9" * most), nplurals=2).index(10**most - 1) == 1
    assert rule("n %% 1%s" % ("0" * (most - 1)), nplurals=2).index(10**most + 1) == 1
    too_long = "Number at character %d exceeds %d digits"
    for expression, position in [
        ("n == 1%s" % ("0" * most), 5),
        ("0" * (most + 1), 0),
        ("n %% (%s)" % ("\u0663" * (most + 1)), 5),
        ("n * %s + 1" % ("7" * 2000000), 4),
    ]:
        with pytest.raises(GettextPluralError) as caught:
            rule(expression, nplurals=2)
        assert str(caught.value) == too_long % (position, most)


def test_result_out_of_range():
    parsed = parse_gettext_plural_forms("nplurals=2; plural=n;")
    for count in (5, -5):
        with pytest.raises(GettextPluralError) as caught:
            parsed.index(count)
        assert str(caught.value) == "Plural expression returned 5, outside 0..1 for n=5"
    with pytest.raises(GettextPluralError, match="returned -1, outside 0..1 for n=1$"):
        rule("0 - n", nplurals=2).index(1)


def test_index_argument_types():
    parsed = rule("n", nplurals=3)
    assert parsed.index(True) == 1
    for value in (1.0, __import__("decimal").Decimal(1), "1", None):
        with pytest.raises(TypeError):
            parsed.index(value)
    with pytest.raises(TypeError, match="^str object expected; got bytes$"):
        parse_gettext_plural_forms(b"nplurals=1; plural=0;")
    with pytest.raises(TypeError, match="^int object expected; got str$"):
        parse_gettext_plural_forms("nplurals=1; plural=0;", maximum_tokens="5")


def test_hand_built_trees():
    weird = gp._Binary("**", gp._Number(2), gp._Variable())
    with pytest.raises(GettextPluralError, match="^Unsupported operator '\\*\\*'$"):
        gp._evaluate(weird, 3)
    with pytest.raises(GettextPluralError, match="^Division by zero"):
        gp._evaluate(gp._Binary("**", gp._Binary("/", gp._Number(1), gp._Number(0)),
                                gp._Number(1)), 3)
    quoted = gp._Binary("it's", gp._Number(1), gp._Number(1))
    with pytest.raises(GettextPluralError, match='^Unsupported operator "it\'s"$'):
        gp._evaluate(quoted, 0)
    # nplurals of a hand-built rule is not limited; index checks against it.
    big = GettextPluralRule(100, "n", gp._Variable())
    assert big.index(99) == 99
    with pytest.raises(TypeError):
        GettextPluralRule(2, "n", "n")
    with pytest.raises(TypeError):
        gp._Unary("-", 5)
    assert gp._Number(1) == gp._Number(True) and hash(gp._Number(1)) == hash(gp._Number(True))
    assert gp._Number(1) != 1 and gp._Number(1) != gp._Variable()
    assert gp._Variable() == gp._Variable()
    plus = gp._Binary("+", gp._Variable(), gp._Number(1))
    assert plus != gp._Binary("-", gp._Variable(), gp._Number(1))


def test_parse_tree_shapes():
    n = gp._Variable()
    tree = gp._Parser("n == 1 ? 0 : n == 2 ? 1 : 2", 512).parse()
    assert tree == gp._Conditional(
        gp._Binary("==", n, gp._Number(1)),
        gp._Number(0),
        gp._Conditional(gp._Binary("==", n, gp._Number(2)), gp._Number(1), gp._Number(2)),
    )
    assert gp._Parser("-n % 3", 512).parse() == gp._Binary(
        "%", gp._Unary("-", n), gp._Number(3)
    )
    assert gp._Parser("n - 1 - 1", 512).parse() == gp._Binary(
        "-", gp._Binary("-", n, gp._Number(1)), gp._Number(1)
    )
    assert gp._Parser("((n))", 512).parse() == n


def test_cache():
    header = "nplurals=3; plural=n % 3;"
    first = parse_gettext_plural_forms(header)
    assert parse_gettext_plural_forms(header, maximum_tokens=512) is first
    assert parse_gettext_plural_forms(header, maximum_tokens=100) is not first
    assert gp._parse_gettext_plural_forms_cached.cache_info().maxsize == 256
    before = gp._parse_gettext_plural_forms_cached.cache_info().currsize
    for _ in range(2):
        with pytest.raises(GettextPluralError):
            parse_gettext_plural_forms("nplurals=2; plural=n ==;")
    assert gp._parse_gettext_plural_forms_cached.cache_info().currsize == before


# Deep nesting: every input within the token limit gives a result or GettextPluralError.

DEPTH = sys.getrecursionlimit() * 3


@pytest.mark.parametrize(
    "expression, count, expected",
    [
        ("(" * DEPTH + "n" + ")" * DEPTH, 1, 1),
        ("!" * DEPTH + "n", 1, 1 if DEPTH % 2 == 0 else 0),
        ("-" * DEPTH + "n", 1, 1 if DEPTH % 2 == 0 else 0),
        ("n ? " * DEPTH + "1" + " : 0" * DEPTH, 1, 1),
        ("+".join(["n"] * DEPTH) + " - n * %d" % (DEPTH - 1), 1, 1),
        ("n ? 1 : " * DEPTH + "0", 0, 0),
        ("(n + " * DEPTH + "0" + ")" * DEPTH + " - n * %d" % (DEPTH - 1), 1, 1),
    ],
)
def test_deep_expressions_need_no_recursion(expression, count, expected):
    parsed = rule(expression, maximum_tokens=10 * DEPTH + 10)
    assert parsed.index(count) == expected
    # A second parse under another limit is a separate object with equal fields.
    again = rule(expression, maximum_tokens=10 * DEPTH + 11)
    assert again is not parsed and again == parsed and hash(again) == hash(parsed)


@pytest.mark.parametrize(
    "expression, other",
    [
        ("!" * 510 + "n", "!" * 509 + "n"),
        ("!" * 510 + "n", "!" * 510 + "1"),
        ("n ? " * 127 + "1" + " : 0" * 127, "n ? " * 127 + "1" + " : 1" * 127),
        ("-" * 510 + "n", "+" + "-" * 509 + "n"),
    ],
    ids=["not", "not-literal", "choice", "minus"],
)
def test_rules_within_the_default_limit_compare_and_hash(expression, other):
    first = rule(expression)
    second = rule(expression, maximum_tokens=513)
    assert first is not second and first == second and hash(first) == hash(second)
    assert {first: 1}[second] == 1
    different = rule(other)
    assert different != first and not (different == first)


@pytest.mark.parametrize(
    "expression",
    ["(" * DEPTH + "n", "(" * DEPTH + ")" * DEPTH, "n ? " * DEPTH + "1", "!" * DEPTH],
)
def test_deep_malformed_expressions_fail_cleanly(expression):
    with pytest.raises(GettextPluralError):
        rule(expression, maximum_tokens=10 * DEPTH)


# The plural part is found by a linear scan; it must agree with the header pattern: the first
# plural key at the start or after a ";", its expression up to a ";", a line feed or the end.

_REFERENCE = re.compile(r"(?:^|;)\s*plural\s*=([^;\n]*)")


def test_plural_part_scan_agrees_with_the_pattern():
    pieces = [" ", "\n", ";", ";", "plural", "plural=", "=", "x", "\t", "\u00a0", "n", "\r"]
    generator = random.Random(8)
    for _ in range(30000):
        header = "".join(generator.choice(pieces) for _ in range(generator.randint(0, 12)))
        match = _REFERENCE.search(header)
        expected = match.group(1).strip() if match else None
        assert gp._plural_expression(header) == expected, repr(header)


@pytest.mark.parametrize(
    "header, outcome",
    [
        ("nplurals=2; plural=" + " " * 200000 + "x", "Unsupported token at character 0"),
        ("nplurals=2; plural=" + "\u00a0" * 100000 + "n;" + " " * 100000 + "x", "n"),
        ("nplurals=2;" + " plural=n ;x" * 50000, "n"),
        ("nplurals=2" + ";plural=n" * 200000 + "\nx;", "n"),
        ("nplurals=2;" + " " * 200000 + "x", MISSING),
    ],
    ids=["spaces", "no-break-spaces", "unterminated", "line-feed-after-keys", "no-key"],
)
def test_long_white_space_runs_are_read_in_one_pass(header, outcome):
    # The backtracking form of a plural pattern needs hours for headers like these.
    if outcome == "n":
        assert parse_gettext_plural_forms(header).expression == outcome
    else:
        with pytest.raises(GettextPluralError, match="^" + outcome + "$"):
            parse_gettext_plural_forms(header)


@pytest.mark.parametrize(
    "header, expression",
    [
        ("plural=" + " " * 100000 + "n" + " " * 100000 + ";" + " " * 100000, "n"),
        ("plural=" + " \n" * 100000 + ";", ""),
        ("plural=" + "\n" * 100000 + ";", ""),
        ("plural=n" + "\n " * 100000 + "n;\n", "n"),
        ("plural=n" + ";" * 100000 + "\n", "n"),
        ("plural=n" + " ;x" * 100000 + ";", "n"),
        ("x;" * 100000 + "plural=n;", "n"),
        (";" * 100000 + "x", None),
    ],
    ids=["spaces", "single-space", "feeds", "feeds-then-n", "semicolons", "unterminated", "keys", "no-key"],
)
def test_long_headers_agree_with_the_pattern(header, expression):
    assert gp._plural_expression(header) == expression
