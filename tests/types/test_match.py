"""The match result record and its homes."""

import pytest

import varnu
from varnu.types.match import MatchResult

REQUIRED = dict(
    unit_id="u1", score=0.8, kind="fuzzy", source_equal=False, tags_equal=True,
    previous_equal=True, next_equal=True,
)


def test_defaults_and_positional_order():
    result = MatchResult(**REQUIRED)
    assert result.translation is None
    assert result.placeholders_reformed is False and result.can_apply is False
    assert MatchResult("u1", 0.8, "fuzzy", False, True, True, True, None, False, False) == result


def test_score_takes_integers_as_reals():
    result = MatchResult(**dict(REQUIRED, score=1))
    assert result.score == 1.0 and type(result.score) is float
    result.score = 0
    assert type(result.score) is float
    with pytest.raises(TypeError, match="^float object expected; got str$"):
        result.score = "1"
    assert result.score == 0.0


@pytest.mark.parametrize(
    ("name", "value", "expected"),
    [
        ("can_apply", 1, "bool"),
        ("can_apply", "true", "bool"),
        ("source_equal", None, "bool"),
        ("placeholders_reformed", 0, "bool"),
        ("translation", 1, "str or None"),
        ("unit_id", None, "str"),
        ("kind", 3, "str"),
    ],
)
def test_assignment_checks(name, value, expected):
    result = MatchResult(**REQUIRED)
    before = getattr(result, name)
    with pytest.raises(TypeError) as info:
        setattr(result, name, value)
    given = "None" if value is None else type(value).__name__
    assert str(info.value) == f"{expected} object expected; got {given}"
    assert getattr(result, name) is before
    with pytest.raises(TypeError):
        MatchResult(**dict(REQUIRED, **{name: value}))


def test_equality_text_form_and_kinds():
    fuzzy = MatchResult(**REQUIRED, translation="Hallo", can_apply=True)
    assert fuzzy != MatchResult(
        **REQUIRED, translation="Hallo", can_apply=True, placeholders_reformed=True
    )
    exact = MatchResult(**dict(REQUIRED, kind="exact", source_equal=True, tags_equal=False))
    assert exact.can_apply is False
    assert repr(fuzzy) == (
        "MatchResult(unit_id='u1', score=0.8, kind='fuzzy', source_equal=False, tags_equal=True, "
        "previous_equal=True, next_equal=True, translation='Hallo', placeholders_reformed=False, "
        "can_apply=True)"
    )
    with pytest.raises(TypeError):
        {fuzzy: 1}


def test_one_class_in_every_home():
    import varnu.logic

    assert varnu.MatchResult is MatchResult
    assert varnu.logic.MatchResult is MatchResult
