"""Detection with plain arguments takes a one-step native path; it must give what the general
path (item list, then records checked one by one) gives, errors included."""

import random

import pytest

import varnu._interchange_native as native
from varnu.placeholders import PlaceholderSyntax, _occurrence, detect

_PIECES = [
    "%d", "%s", "%5.2f", "%%", "%2$*3$d", "%.*s", "%lu", "%<PRIu64>", "{name}", "{0!r:>{width}}",
    "{{", "}}", "{count:d}", "{", "}", "$x", "${y}", "{0}", "{a,plural,one {#} other {# x}}",
    "%(n)s", "~a", "\\(v)", "%@", "{{x}}", "«é»", "\udc80", " ", "text", "%", "{:{}.{}}",
]
_SYNTAX_CHOICES = [
    None,
    (),
    (PlaceholderSyntax.C_PRINTF,),
    (PlaceholderSyntax.PYTHON_BRACE,),
    (PlaceholderSyntax.C_PRINTF, "python-brace"),
    tuple(PlaceholderSyntax),
    ("java-message-format", PlaceholderSyntax.ICU_MESSAGE_FORMAT_1),
]


def _general(text, syntaxes):
    values = None if syntaxes is None else tuple(str(item) for item in syntaxes)
    items = native.detect_placeholders(text, values, None, True, None, None, None, None)
    return tuple(_occurrence(item) for item in items)


def _texts(seed, count):
    rng = random.Random(seed)
    return ["".join(rng.choice(_PIECES) for _ in range(rng.randrange(0, 12))) for _ in range(count)]


@pytest.mark.parametrize("syntaxes", _SYNTAX_CHOICES, ids=repr)
def test_one_step_matches_the_general_path(syntaxes):
    for text in _texts(len(repr(syntaxes)), 300):
        assert detect(text, syntaxes) == _general(text, syntaxes), text


@pytest.mark.parametrize(
    "syntaxes", [("no-such-dialect",), (PlaceholderSyntax.C_PRINTF, "c-format")], ids=repr
)
def test_unknown_dialect_reported_alike(syntaxes):
    with pytest.raises(ValueError) as fast:
        detect("%s", syntaxes)
    with pytest.raises(ValueError) as general:
        _general("%s", syntaxes)
    assert str(fast.value) == str(general.value)


def test_text_subclass_items_take_the_general_path():
    class Odd(str):
        pass

    assert detect("%s {a}", (Odd("c-printf"),)) == _general("%s {a}", ("c-printf",))
