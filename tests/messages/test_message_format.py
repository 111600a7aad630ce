import sys
import threading
from decimal import Decimal

import pytest

from varnu.messages import message_format as mf
from varnu.messages.message_format import (
    ArgumentNode,
    MessageFormatError,
    MessageOption,
    MessageParser,
    PoundNode,
    SelectNode,
    SelectorKind,
    TextNode,
    format_message,
    parse_message,
)

PLURAL = SelectorKind.PLURAL
SELECT = SelectorKind.SELECT


def test_export_list_and_kinds():
    assert mf.__all__ == [
        "ArgumentNode", "Message", "MessageFormatError", "MessageNode", "MessageOption",
        "MessageParser", "MessageValue", "PoundNode", "SelectNode", "SelectorKind", "TextNode",
        "format_message", "parse_message",
    ]
    assert [(k.name, k.value) for k in SelectorKind] == [
        ("SELECT", "select"), ("PLURAL", "plural"), ("SELECT_ORDINAL", "selectordinal")
    ]
    assert mf._SELECTOR_VALUES == frozenset({"select", "plural", "selectordinal"})
    assert issubclass(MessageFormatError, ValueError)


# --- parser ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("", ()),
        ("Hello", (TextNode("Hello"),)),
        ("{ name }", (ArgumentNode("name"),)),
        ("{first name}", (ArgumentNode("first name"),)),
        ("{a{b}", (ArgumentNode("a{b"),)),
        ("{a,}", (ArgumentNode("a", ""),)),
        ("{a, number, }", (ArgumentNode("a", "number", ""),)),
        ("{n, number, {x} y}", (ArgumentNode("n", "number", "{x} y"),)),
        ("{n, number, '#'0}", (ArgumentNode("n", "number", "'#'0"),)),
        ("{n, plural}", (ArgumentNode("n", "plural"),)),
        ("{n, Plural, one {x}}", (ArgumentNode("n", "Plural", "one {x}"),)),
        ("a {b} c", (TextNode("a "), ArgumentNode("b"), TextNode(" c"))),
        (
            "{n, plural, one {# item} other {# items}}",
            (SelectNode("n", PLURAL, Decimal(0), (
                MessageOption("one", (PoundNode(), TextNode(" item"))),
                MessageOption("other", (PoundNode(), TextNode(" items"))),
            )),),
        ),
        (
            "{n, selectordinal, one {#st} other {#th}}",
            (SelectNode("n", SelectorKind.SELECT_ORDINAL, Decimal(0), (
                MessageOption("one", (PoundNode(), TextNode("st"))),
                MessageOption("other", (PoundNode(), TextNode("th"))),
            )),),
        ),
        (
            "{n,select,other{x}}",
            (SelectNode("n", SELECT, Decimal(0), (MessageOption("other", (TextNode("x"),)),)),),
        ),
        (
            "{n,\n\tselect,\n\tother\t{x}\n}",
            (SelectNode("n", SELECT, Decimal(0), (MessageOption("other", (TextNode("x"),)),)),),
        ),
        (
            "{g, select, a {#} other {x}}",
            (SelectNode("g", SELECT, Decimal(0), (
                MessageOption("a", (TextNode("#"),)), MessageOption("other", (TextNode("x"),)),
            )),),
        ),
        (
            "{n, select, other {a} other {b}}",
            (SelectNode("n", SELECT, Decimal(0), (
                MessageOption("other", (TextNode("a"),)), MessageOption("other", (TextNode("b"),)),
            )),),
        ),
        (
            "{g, select, offset:1 {a} other {b}}",
            (SelectNode("g", SELECT, Decimal(0), (
                MessageOption("offset:1", (TextNode("a"),)),
                MessageOption("other", (TextNode("b"),)),
            )),),
        ),
        # Apostrophes.
        ("It''s", (TextNode("It's"),)),
        ("I'm", (TextNode("I'm"),)),
        ("'{x}'", (TextNode("{x}"),)),
        ("a'{b", (TextNode("a{b"),)),
        ("'''", (TextNode("''"),)),
        ("'{''}'", (TextNode("{'}"),)),
        ("'#'", (TextNode("'#'"),)),
        ("a'{'b", (TextNode("a{b"),)),
        ("x'", (TextNode("x'"),)),
    ],
)
def test_parse(pattern, expected):
    assert parse_message(pattern) == expected


def test_pound_meaning_follows_the_innermost_select_like_argument():
    parsed = parse_message(
        "{n, plural, other {{g, select, other {#}} '#' {m, plural, other {#}}}}"
    )
    body = parsed[0].options[0].message
    assert body[0].options[0].message == (TextNode("#"),)
    assert body[1] == TextNode(" # ")
    assert body[2].options[0].message == (PoundNode(),)
    inner = parse_message("{g, select, other {{n, plural, other {#}}}}")
    assert inner[0].options[0].message[0].options[0].message == (PoundNode(),)


@pytest.mark.parametrize(
    "pattern",
    ["{n, plural, offset:1 =0 {none} other {#}}", "{n, plural, offset: 1 =0 {none} other {#}}"],
)
def test_offset(pattern):
    (node,) = parse_message(pattern)
    assert node.offset == Decimal(1)
    assert [option.selector for option in node.options] == ["=0", "other"]


@pytest.mark.parametrize(
    "pattern, message",
    [
        ("{}", "Empty argument name at character 1"),
        ("{ , x}", "Empty argument name at character 2"),
        ("{a", "Unterminated argument"),
        ("{a, number", "Unterminated argument"),
        ("{a, number, {x}", "Unterminated argument style"),
        ("{n, select, Other {x}}", "select argument 'n' requires an 'other' option"),
        ("{n, plural, one {x}}", "plural argument 'n' requires an 'other' option"),
        ("{n, plural, offset:1 }", "plural argument 'n' requires an 'other' option"),
        ("{n, select,}", "select argument 'n' requires an 'other' option"),
        ("{n, plural, offset:x other {y}}", "Invalid plural offset 'x'"),
        ("{n, plural, offset:1}", "Invalid plural offset '1}'"),
        ("{n, select, {x} other {y}}", "Expected token at character 12"),
        ("{n, select, a b {x} other {y}}", "Expected '{' at character 14"),
        ("{n, select, other {x}", "Expected token at character 21"),
        ("{n, select, other {x", "Expected '}' at character 20"),
        ("a}b", "Unmatched closing brace at character 1"),
        ("\U0001F600}", "Unmatched closing brace at character 1"),
    ],
)
def test_parse_errors(pattern, message):
    with pytest.raises(MessageFormatError) as caught:
        parse_message(pattern)
    assert str(caught.value) == message


def test_limits():
    assert parse_message("{a, select, other {x}}", maximum_nesting=1)
    with pytest.raises(MessageFormatError, match="^Message nesting exceeds 1$"):
        parse_message("{a, select, other {{b, select, other {y}}}}", maximum_nesting=1)
    nested = "{a, select, other {" * 64 + "x" + "}}" * 64
    assert parse_message(nested)
    with pytest.raises(MessageFormatError, match="^Message nesting exceeds 64$"):
        parse_message("{a, select, other {" + nested + "}}")
    assert parse_message("{a} {b} {c} {d}")  # simple arguments add no depth
    assert parse_message("abcde", maximum_length=5) == (TextNode("abcde"),)
    with pytest.raises(MessageFormatError, match="^Message pattern exceeds 5 characters$"):
        parse_message("abcdef", maximum_length=5)
    with pytest.raises(MessageFormatError, match="^Message pattern exceeds -1 characters$"):
        parse_message("", maximum_length=-1)
    with pytest.raises(ValueError, match="^maximum_nesting must be at least 1$") as caught:
        parse_message("x", maximum_nesting=0)
    assert type(caught.value) is ValueError
    with pytest.raises(MessageFormatError, match="exceeds 0 characters"):
        parse_message("x", maximum_nesting=0, maximum_length=0)


@pytest.mark.parametrize("kind", ["select", "plural", "selectordinal"])
def test_nesting_beyond_the_recursion_limit_follows_the_callers_limit(kind):
    depth = sys.getrecursionlimit() * 2
    pattern = ("{a, %s, other {#" % kind) * depth + "x" + "}}" * depth
    message = parse_message(pattern, maximum_nesting=depth)
    levels = 0
    while type(message[-1]) is SelectNode:
        node = message[-1]
        assert node.kind == kind
        message = node.options[0].message
        levels += 1
    assert levels == depth
    assert message == ((TextNode("#x"),) if kind == "select" else (PoundNode(), TextNode("x")))
    with pytest.raises(MessageFormatError, match="^Message nesting exceeds %d$" % (depth - 1)):
        parse_message(pattern, maximum_nesting=depth - 1)
    unterminated = pattern[:-2]
    expected = "^Expected '}' at character %d$" % len(unterminated)
    with pytest.raises(MessageFormatError, match=expected):
        parse_message(unterminated, maximum_nesting=depth)


@pytest.mark.parametrize(
    "pattern, in_plural, terminator, nodes, position",
    [
        ("ab|c{d}|e", False, "|", (TextNode("ab"),), 2),
        ("a{b}c]d", False, "]", (TextNode("a"), ArgumentNode("b"), TextNode("c")), 5),
        ("a#b", True, "#", (TextNode("a"),), 1),
        ("a'|'b|", False, "|", (TextNode("a'"),), 2),
        ("x}y", False, "}", (TextNode("x"),), 1),
    ],
)
def test_message_reading_stops_at_its_terminator(pattern, in_plural, terminator, nodes, position):
    parser = MessageParser(pattern)
    assert parser._parse_message(0, in_plural, terminator) == nodes
    assert parser._position == position


def test_parser_argument_and_record_types():
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        parse_message(5)
    with pytest.raises(TypeError, match="^int object expected; got str$"):
        MessageParser("x", maximum_length="9")
    with pytest.raises(TypeError):
        SelectNode("n", "plural", Decimal(0), ())
    with pytest.raises(TypeError):
        MessageOption("one", [])
    with pytest.raises(TypeError):
        TextNode(None)
    node = ArgumentNode("a", "number")
    with pytest.raises(AttributeError):
        node.name = "b"
    assert repr(node) == "ArgumentNode(name='a', format_type='number', style=None)"
    assert hash(node) == hash(ArgumentNode("a", "number")) and PoundNode() == PoundNode()
    parser = MessageParser("a{b}")
    assert parser.parse() == (TextNode("a"), ArgumentNode("b"))
    assert parser.parse() == ()  # one parser, one parse


# --- formatter ------------------------------------------------------------------------------

COUNT = "{n, plural, =1 {exactly one} one {one #} other {# items}}"
RUSSIAN = "{n, plural, one {#} few {# few} many {# many} other {# other}}"
OFFSET = "{n, plural, offset:1 =1 {just one} one {you and # other} other {you and # others}}"


@pytest.mark.parametrize(
    "message, arguments, locale, text",
    [
        ("", {}, "en", ""),
        ((), {}, "en", ""),
        ("Hi {name}", {"name": "Ann", "unused": 1}, "en", "Hi Ann"),
        ("{a}{a}", {"a": 1}, "en", "11"),
        ("{x, number, percent} {x, date, short}", {"x": 5}, "en", "5 5"),
        (COUNT, {"n": 1}, "en", "exactly one"),
        (COUNT, {"n": 1.0}, "en", "exactly one"),
        (COUNT, {"n": "1.00"}, "en", "exactly one"),
        (COUNT, {"n": " 3 "}, "en", "3 items"),
        (COUNT, {"n": "2.50"}, "en", "2.50 items"),
        (COUNT, {"n": Decimal("1E+3")}, "en", "1000 items"),
        (COUNT, {"n": 0}, "en", "0 items"),
        ("{n, plural, =2.50 {a} other {b}}", {"n": "2.50"}, "en", "a"),
        ("{n, plural, =2.50 {a} other {b}}", {"n": Decimal("2.50")}, "en", "a"),
        ("{n, plural, =2.50 {a} other {b}}", {"n": 2.5}, "en", "b"),
        ("{n, plural, =1.0 {a} =01 {c} other {b}}", {"n": 1}, "en", "b"),
        (OFFSET, {"n": 1}, "en", "just one"),
        (OFFSET, {"n": 2}, "en", "you and 1 other"),
        (OFFSET, {"n": 3}, "en", "you and 2 others"),
        (OFFSET, {"n": 0}, "en", "you and -1 other"),  # the category of -1 is that of 1
        ("{n, plural, offset:1 other {#}}", {"n": "2.50"}, "en", "1.50"),
        ("{n, plural, offset:1.0 other {#}}", {"n": 3}, "en", "2"),
        (RUSSIAN, {"n": 5}, "ru", "5 many"),
        (RUSSIAN, {"n": 1.5}, "ru", "1.5 other"),
        ("{n, selectordinal, one {#st} two {#nd} few {#rd} other {#th}}", {"n": 22}, "en", "22nd"),
        ("{n, selectordinal, one {#st} two {#nd} few {#rd} other {#th}}", {"n": 13}, "en", "13th"),
        ("{n, plural, one {un} many {beaucoup} other {#}}", {"n": "1e6"}, "fr", "beaucoup"),
        ("{b, select, True {yes} true {lower} other {no}}", {"b": True}, "en", "yes"),
        ("{b, select, 3 {three} other {no}}", {"b": 3}, "en", "three"),
        ("{b, select, a {A} other {no}}", {"b": "zzz"}, "en", "no"),
        ("{b, select, None {none} other {no}}", {"b": None}, "en", "none"),
        ("{n, plural, other {{g, select, other {#}}}}", {"n": 4, "g": "x"}, "en", "#"),
        ("{n, plural, other {{m, plural, offset:1 other {#}}}}", {"n": 4, "m": 9}, "en", "8"),
        ("# {n, select, other {#}}", {"n": 1}, "en", "# #"),
        ("{v}", {"v": True}, "en", "true"),
        ("{v}", {"v": Decimal("2.50")}, "en", "2.50"),
        ("{v}", {"v": Decimal("1E+3")}, "en", "1000"),
        ("{v}", {"v": 1e16}, "en", "1e+16"),
        ("{v}", {"v": 1.0}, "en", "1.0"),
        ("{v}", {"v": -7}, "en", "-7"),
    ],
)
def test_format(message, arguments, locale, text):
    assert format_message(message, arguments, locale=locale) == text


@pytest.mark.parametrize(
    "value, text",
    [("5", "5"), ("5.00", "5"), ("1E+3", "1000"), ("-0", "0"), ("-0.0", "0"), ("2.50", "2.50"),
     ("0.10", "0.10"), ("-0.5", "-0.5"), ("1.5E-7", "0.00000015"), ("1.5E+2", "150")],
)
def test_canonical_decimal_text(value, text):
    assert mf._format_decimal(Decimal(value)) == text


def test_missing_arguments():
    with pytest.raises(MessageFormatError, match="^Missing message argument 'count'$") as caught:
        format_message("{count}", {}, locale="en")
    assert isinstance(caught.value.__context__, KeyError)
    with pytest.raises(MessageFormatError, match="^Missing message argument 'g'$"):
        format_message("{g, select, other {{x}}}", {}, locale="en")

    class Hostile(dict):
        def __getitem__(self, key):
            raise LookupError("no")

    with pytest.raises(LookupError):
        format_message("{a}", Hostile(), locale="en")


@pytest.mark.parametrize("value", [True, "abc", "1,000", None, [1]])
def test_plural_values_that_are_not_numeric(value):
    with pytest.raises(MessageFormatError, match="^Plural argument 'n' must be numeric$"):
        format_message(COUNT, {"n": value}, locale="en")
    with pytest.raises(MessageFormatError, match="^Plural argument 'n' must be numeric$"):
        format_message("{n, selectordinal, other {#}}", {"n": value}, locale="en")


@pytest.mark.parametrize(
    "value",
    ["1e999999999999", "1e-999999999999", "1.5e999999", Decimal("1E+1000000000"),
     "1" * 1001, 10**1000, -(10**1000), 2**4001, "1e1000",
     pytest.param(10**999999, id="million-digit-integer")],
)
def test_plural_values_beyond_the_digit_bound_are_refused(value):
    # Their canonical text would have up to a trillion digits.
    with pytest.raises(MessageFormatError) as caught:
        format_message(COUNT, {"n": value}, locale="en")
    assert str(caught.value) == (
        "Plural argument 'n' must be numeric with at most %d digits" % mf.MAXIMUM_NUMBER_DIGITS
    )


def test_digit_bound_edges():
    assert mf.MAXIMUM_NUMBER_DIGITS == 1000
    largest = "1" + "0" * 999
    assert format_message("{n, plural, other {#}}", {"n": largest}, locale="en") == largest
    assert format_message("{n, plural, other {#}}", {"n": "1e999"}, locale="en") == largest
    assert format_message("{n, plural, other {#}}", {"n": 10**999}, locale="en") == largest
    exact = "{n, plural, =1e999 {a} =%s {b} other {#}}" % largest
    assert format_message(exact, {"n": "1e999"}, locale="en") == "b"
    # The subtraction of the offset rounds to 28 digits, here up to 1001 digits.
    with pytest.raises(MessageFormatError, match="less its offset exceeds 1000 digits"):
        format_message("{n, plural, other {#}}", {"n": "9" * 1000}, locale="en")
    with pytest.raises(MessageFormatError, match="less its offset exceeds 1000 digits"):
        format_message("{n, plural, offset:-1e5000 other {#}}", {"n": 1}, locale="en")
    with pytest.raises(MessageFormatError, match="^Number exceeds 1000 digits in decimal text$"):
        format_message("{v}", {"v": Decimal("1E+999999999999")}, locale="en")


NODES = "union[%s]" % ", ".join(
    "varnu.messages.message_format." + name
    for name in ("TextNode", "ArgumentNode", "PoundNode", "SelectNode")
)


@pytest.mark.parametrize(
    "message, arguments, locale, text",
    [
        (["x"], {}, "en", "union[tuple, str] object expected; got list"),
        (["x"], {}, None, "union[tuple, str] object expected; got list"),
        ("x", {}, None, "str object expected; got None"),
        (
            "{v}", {"v": None}, "en",
            "union[str, int, float, decimal.Decimal, bool] object expected; got None",
        ),
        ((TextNode("a"), "b"), {}, "en", NODES + " object expected; got str"),
        (
            (SelectNode("n", PLURAL, Decimal(0), ("other",)),), {"n": 1}, "en",
            "varnu.messages.message_format.MessageOption object expected; got str",
        ),
    ],
)
def test_formatter_type_errors(message, arguments, locale, text):
    with pytest.raises(TypeError) as caught:
        format_message(message, arguments, locale=locale)
    assert str(caught.value) == text


def test_formatter_on_hand_built_nodes():
    no_other = SelectNode("g", SELECT, Decimal(0), (MessageOption("a", (TextNode("A"),)),))
    with pytest.raises(KeyError, match="other"):
        format_message((no_other,), {"g": "a"}, locale="en")
    exact_only = SelectNode("n", PLURAL, Decimal(0), (MessageOption("=1", (TextNode("A"),)),))
    assert format_message((exact_only,), {"n": 1}, locale="en") == "A"
    with pytest.raises(KeyError, match="other"):
        format_message((exact_only,), {"n": 2}, locale="en")
    bad_offset = SelectNode("n", PLURAL, 0.5, (MessageOption("=1", ()), MessageOption("other", ())))
    with pytest.raises(TypeError):
        format_message((bad_offset,), {"n": 1}, locale="en")


def test_messages_nested_beyond_the_recursion_limit_format():
    depth = sys.getrecursionlimit() * 2
    message = (TextNode("x"),)
    for level in range(depth):
        kind = PLURAL if level % 2 else SELECT
        message = (
            TextNode("<"),
            SelectNode("g", kind, Decimal(1), (MessageOption("other", (PoundNode(),) + message),)),
            TextNode(">"),
        )
    expected = "<1<#" * (depth // 2) + "x" + ">" * depth
    assert format_message(message, {"g": 2}, locale="en") == expected
    pattern = "{g, select, other {#{g, plural, offset:1 other {#" * (depth // 2)
    pattern += "x" + "}}}}" * (depth // 2)
    parsed = parse_message(pattern, maximum_nesting=depth)
    assert format_message(parsed, {"g": 2}, locale="en") == "#1" * (depth // 2) + "x"


def test_length_limit_and_parse_cache():
    long_pattern = "x" * 1000001
    with pytest.raises(MessageFormatError, match="^Message pattern exceeds 1000000 characters$"):
        format_message(long_pattern, {}, locale="en")
    parsed = parse_message(long_pattern, maximum_length=2000000)
    assert format_message(parsed, {}, locale="en") == long_pattern
    info = mf._parse_default_message.cache_info
    assert info().maxsize == 1024
    pattern = "{cached} pattern"
    format_message(pattern, {"cached": 1}, locale="en")
    misses = info().misses
    format_message(pattern, {"cached": 2}, locale="en")
    assert info().misses == misses
    for index in range(1024):
        format_message("filler %d" % index, {}, locale="en")
    format_message(pattern, {"cached": 3}, locale="en")
    assert info().misses == misses + 1025
    before = info().currsize
    with pytest.raises(MessageFormatError):
        format_message("{broken", {}, locale="en")
    assert info().currsize == before


def test_concurrent_formatting():
    results = []

    def work():
        results.append([format_message(COUNT, {"n": n}, locale="en") for n in range(50)])

    threads = [threading.Thread(target=work) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 6 and all(result == results[0] for result in results)
