"""The reader projection's placeholder step, run in batches: the same units as projecting each
one by itself, in the same order, with every error where it would have been."""

import sys
from copy import deepcopy

import pytest

import varnu.parsers.projection as projection
from varnu.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.parsers.projection import project_items
from varnu.placeholders import project_data as project_placeholder_data
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

OPTIONS = dict(tag_syntax=TagSyntax.HTML, native_syntax=TagSyntax.HTML,
               unsupported_tags=UnsupportedTagPolicy.ERROR)
BOLD_OPEN = TieData("b1", TieType.B_OPEN, original_text="<b>")
BOLD_CLOSE = TieData("b2", TieType.B_CLOSE, original_text="</b>")


def units():
    """One of each kind of unit the step meets, some of them many times over."""
    made = []
    for i in range(300):
        made.append((f"plain{i}", Data(f"Plain text {i}")))
        if i % 7 == 0:
            made.append((f"printf{i}", Data(f"{i} files in %s", target="%s: %d Dateien")))
        if i % 11 == 0:
            made.append((f"flags{i}", Data("{0} of %d", extensions={"flags": "no-c-format"})))
            made.append((f"brace{i}", Data("{0} of %d", extensions={"flags": "python-brace-format"})))
    made.append(("targets", Data("x", targets={
        "de": TargetData("Hallo %s", tags=TargetTags()),
        "fr": TargetData("<b>%s</b> et {0}", tags=TargetTags(
            parts=[CodePart("b1"), TextPart("%s"), CodePart("b2"), TextPart(" et {0}")],
            tag_map={"b1": BOLD_OPEN, "b2": BOLD_CLOSE})),
        "it": TargetData(None),
    })))
    made.append(("stale", Data("now %s", tags=Tags(source_parts=[TextPart("before %s")]))))
    made.append(("empty", Data("")))
    return made


def one_by_one(items, syntaxes=None):
    out = []
    for unit_id, data in items:
        flags = data.extensions.get("flags")
        out.append((unit_id, project_placeholder_data(
            data, syntaxes=syntaxes, gettext_flags=(flags,) if flags else None)))
    return out


@pytest.mark.parametrize("syntaxes", [None, ("c-printf",), ("python-brace", "c-printf")])
def test_batches_give_what_each_unit_gives_alone(syntaxes):
    items = units()
    expected = one_by_one(items, syntaxes)
    got = list(project_items(iter(items), include_tags=False, placeholder_syntaxes=syntaxes, **OPTIONS))
    assert got == expected
    for (unit_id, data), (_, before), (_, alone) in zip(got, items, expected):
        assert (data is before) == (alone is before), unit_id


def test_projected_copies_leave_the_units_read_unchanged():
    # Shared codes (BOLD_OPEN is in many units) get their order rewritten only in the copies.
    items = units() + [(f"shared{i}", Data("<b>%s</b>", tags=Tags(
        source_parts=[CodePart("b1"), TextPart("%s"), CodePart("b2")],
        source_tag_map={"b1": BOLD_OPEN, "b2": BOLD_CLOSE}))) for i in range(3)]
    before = deepcopy(items)
    got = list(project_items(iter(items), include_tags=False, **OPTIONS))
    assert items == before
    assert got == one_by_one(before)
    assert (BOLD_OPEN.order, BOLD_CLOSE.order) == (0, 0)


@pytest.mark.parametrize(
    ("text", "found"),
    [
        # Stored one, two and four bytes a character, and with a lone surrogate.
        ("Gr\u00f6\u00dfe %s", True),
        ("\u0420\u0430\u0437\u043c\u0435\u0440: %d", True),
        ("\U0001f600 %s", True),
        ("\ud800 %s", True),
        ("Gr\u00f6\u00dfe", False),
        ("\u041f\u0440\u0438\u0432\u0435\u0442", False),
        ("\U0001f600 x", False),
        ("\ud800 x", False),
        # Longer than the look taken before the scan.
        ("\u0436" * 3000 + "%s", True),
        ("\u0436" * 3000, False),
    ],
)
def test_texts_beyond_ascii_are_projected_by_their_characters(text, found):
    item = ("a", Data("plain", target=text))
    size = sys.getsizeof(text)
    (out,) = project_items([item], include_tags=False, **OPTIONS)
    assert (out[1] is not item[1]) == found
    if found:
        assert any(isinstance(part, CodePart) for part in out[1].tags.target_parts)
    elif len(text) < 3000:
        # Settled without the text's UTF-8 form, which the host would keep with the str.
        assert sys.getsizeof(text) == size


def test_unit_without_placeholders_comes_back_untouched():
    item = ("a", Data("nothing to see", target="rien"))
    (out,) = project_items([item], include_tags=False, **OPTIONS)
    assert out[1] is item[1]


class Source:
    """Items, then a failure of the source itself after `fail_after` of them."""

    def __init__(self, items, fail_after=None):
        self.items = list(items)
        self.fail_after = fail_after
        self.read = 0
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.read == self.fail_after:
            raise RuntimeError("source failed")
        if self.read >= len(self.items):
            raise StopIteration
        self.read += 1
        return self.items[self.read - 1]

    def close(self):
        self.closed += 1


@pytest.mark.parametrize(
    "bad, error, message",
    [
        ("not a unit", TypeError, r"^tuple\[str, varnu.data.structure.Data\] object expected"),
        (("x", Data("x", extensions={"flags": 3})), TypeError, "^str or None object expected; got int"),
        (("x", Data("%s" * 70_000)), ValueError, "^More than 65536 placeholders"),
    ],
)
@pytest.mark.parametrize("at", [0, 5, 40])
def test_a_bad_unit_stops_the_iteration_after_the_units_before_it(bad, error, message, at):
    items = [(f"u{i}", Data(f"unit {i} %s")) for i in range(60)]
    items[at] = bad
    source = Source(items)
    out = project_items(source, include_tags=False, **OPTIONS)
    delivered = [next(out)[0] for _ in range(at)]
    assert delivered == [f"u{i}" for i in range(at)]
    with pytest.raises(error, match=message):
        next(out)
    assert source.closed == 1
    assert list(out) == []


@pytest.mark.parametrize("fail_after", [0, 1, 6, 33])
def test_a_failing_source_delivers_what_it_gave_first(fail_after):
    source = Source([(f"u{i}", Data(f"{i} %s")) for i in range(50)], fail_after=fail_after)
    out = project_items(source, include_tags=True, **OPTIONS)
    got = []
    with pytest.raises(RuntimeError, match="source failed"):
        for unit_id, _ in out:
            got.append(unit_id)
    assert got == [f"u{i}" for i in range(fail_after)]
    assert source.closed == 1


def test_reading_ahead_is_bounded_and_starts_small():
    source = Source([(f"u{i}", Data(f"{i}")) for i in range(2000)])
    out = project_items(source, include_tags=False, **OPTIONS)
    next(out)
    assert source.read == 1
    for _ in range(1000):
        next(out)
    assert source.read <= 1001 + projection._BATCH_LIMIT
    out.close()
    assert source.closed == 1


def test_unknown_syntax_fails_at_the_first_unit():
    source = Source([("a", Data("%s"))])
    with pytest.raises(ValueError, match="^Unknown placeholder syntax: 'nope'"):
        list(project_items(source, include_tags=False, placeholder_syntaxes=["nope"], **OPTIONS))
    assert source.closed == 1
