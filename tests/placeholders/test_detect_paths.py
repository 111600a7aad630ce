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


def test_choices_alike_by_value_share_results():
    # The same dialects given as another tuple, as plain texts instead of members, or among more
    # choices than the library keeps detectors for: each answers as the general path does.
    text = "%s {name} %1$d {0:{w}}"
    choices = [
        (PlaceholderSyntax.C_PRINTF, PlaceholderSyntax.PYTHON_BRACE),
        ("c-printf", "python-brace"),
        tuple(["c-printf", PlaceholderSyntax.PYTHON_BRACE]),
    ]
    every = list(PlaceholderSyntax)
    choices += [(every[i], every[(i * 7 + 3) % len(every)]) for i in range(len(every))]
    for syntaxes in choices * 2:
        assert detect(text, syntaxes) == _general(text, syntaxes), syntaxes


def test_unknown_dialect_refused_on_every_call():
    # A choice whose detector cannot be made is not kept as if it could.
    for _ in range(3):
        with pytest.raises(ValueError):
            detect("%s", ("c-printf", "no-such-dialect"))
    assert detect("%s", ("c-printf",)) == _general("%s", ("c-printf",))


def test_records_as_the_class_makes_them():
    import gc

    from varnu.placeholders import PlaceholderOccurrence

    for text, syntaxes in [("a %5.2f b %2$*3$d", ("c-printf",)), ("{x!r:>{w}} «{0}»", None)]:
        for made in detect(text, syntaxes):
            called = PlaceholderOccurrence(**{name: getattr(made, name) for name in (
                "syntax", "role", "value_type", "key", "start_byte", "end_byte",
                "key_start_byte", "key_end_byte", "original_text")})
            assert (made, hash(made), repr(made)) == (called, hash(called), repr(called))
            assert type(made) is PlaceholderOccurrence
            assert gc.is_tracked(made) == gc.is_tracked(called)


def test_many_placeholders_then_few():
    # One text with far more placeholders than the per-thread buffer keeps, then short ones.
    long_text = "%d " * 5000
    assert detect(long_text, ("c-printf",)) == _general(long_text, ("c-printf",))
    for text in _texts(7, 50):
        assert detect(text, ("c-printf",)) == _general(text, ("c-printf",)), text


def test_concurrent_calls_with_their_own_choices():
    import threading

    work = [(text, syntaxes) for syntaxes in _SYNTAX_CHOICES for text in _texts(11, 40)]
    expected = [_general(text, syntaxes) for text, syntaxes in work]
    failures = []

    def run(offset):
        for i in range(len(work)):
            text, syntaxes = work[(i + offset) % len(work)]
            if detect(text, syntaxes) != expected[(i + offset) % len(work)]:
                failures.append((text, syntaxes))

    threads = [threading.Thread(target=run, args=(n * 37,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_a_stand_in_library_answers_once_loaded(monkeypatch):
    # The one-step path bound to the real library steps aside for a library loaded later under
    # its name, and serves again once the real one is back.
    import sys
    import types

    assert len(detect("%s", ("c-printf",))) == 1
    stand_in = types.ModuleType(native.__name__)
    stand_in.detect_placeholders = lambda *args: []
    monkeypatch.setitem(sys.modules, native.__name__, stand_in)
    assert detect("%s", ("c-printf",)) == ()
    assert detect("%s", ("c-printf",)) == ()
    monkeypatch.setitem(sys.modules, native.__name__, native)
    assert len(detect("%s", ("c-printf",))) == 1


def test_a_tuple_subclass_is_walked_as_it_iterates():
    # Its dialects are what iterating it gives, not the items it stores.
    class Renamed(tuple):
        def __iter__(self):
            return iter(("python-brace",))

    syntaxes = Renamed(("c-printf",))
    assert detect("%s {a}", syntaxes) == _general("%s {a}", ("python-brace",))
