"""The native target rule against the Python rule it replaced, case by case.

The Python forms below are the accessors as they were written before the rule moved into the
native core; every answer, the identity of every returned record and every error must agree.
"""

import pytest

from varnu._typecheck import check_str_or_none, type_error
from varnu.data.structure import Data, TargetData, TargetTags, TranslationStatus
from varnu.data.targets import get_target, selected_target, target_status, target_text

DRAFT = TranslationStatus.DRAFT
REVIEWED = TranslationStatus.REVIEWED


# The previous Python forms.


def _check_data(data):
    if not isinstance(data, Data):
        raise type_error("varnu.data.structure.Data", data)


def _per_locale_target(data, locale):
    value = data.targets.get(locale)
    if value is not None and not isinstance(value, TargetData):
        raise type_error("varnu.data.structure.TargetData or None", value)
    return value


def _selected(data, locale):
    if locale is not None:
        return _per_locale_target(data, locale)
    targets = data.targets
    if len(targets) == 1:
        (only,) = targets.values()
        if not isinstance(only, TargetData):
            raise type_error("varnu.data.structure.TargetData", only)
        return only
    if data.target is None:
        return None
    return TargetData(text=data.target, status=data.status)


def python_selected_target(data, locale):
    _check_data(data)
    check_str_or_none(locale)
    return _selected(data, locale)


def python_target_text(data, locale):
    _check_data(data)
    check_str_or_none(locale)
    selected = _selected(data, locale)
    return data.target if selected is None else selected.text


def python_target_status(data, locale):
    _check_data(data)
    check_str_or_none(locale)
    selected = _selected(data, locale)
    return data.status if selected is None else selected.status


class Targets(dict):
    """A map of targets of a dict subclass, which the record field accepts."""


class Locale(str):
    pass


DE = TargetData(text="de text", status=DRAFT)
FR = TargetData(text=None, status=REVIEWED, tags=TargetTags(tag_map={}, parts=[]))

UNITS = {
    "bare": lambda: Data("s"),
    "legacy": lambda: Data("s", target="legacy", status=DRAFT),
    "empty legacy": lambda: Data("s", target=""),
    "one target": lambda: Data("s", targets={"de": DE}),
    "one target and legacy": lambda: Data("s", target="legacy", targets={"fr": FR}, status=DRAFT),
    "two targets": lambda: Data("s", targets={"de": DE, "fr": FR}),
    "two targets and legacy": lambda: Data("s", target="legacy", targets={"de": DE, "fr": FR}),
    "subclass map": lambda: Data("s", target="legacy", targets=Targets(de=DE)),
    "subclass map of two": lambda: Data("s", target="legacy", targets=Targets(de=DE, fr=FR)),
    "str target": lambda: Data("s", targets={"de": "text"}),
    "None target": lambda: Data("s", target="legacy", targets={"de": None}),
    "bad beside good": lambda: Data("s", targets={"de": DE, "fr": 3}),
    "not a unit": lambda: "s",
    "no unit": lambda: None,
    "a target record": lambda: DE,
}

LOCALES = [None, "de", "fr", "it", Locale("de"), 1, b"de"]

ACCESSORS = [
    (selected_target, python_selected_target),
    (target_text, python_target_text),
    (target_status, python_target_status),
]


def _outcome(function, unit, locale):
    try:
        value = function(unit, locale)
    except Exception as error:  # the error itself is what is compared
        return ("error", type(error), str(error))
    if isinstance(value, TargetData):
        # The unit's own record must come back as itself, a legacy record as an equal new one.
        own = any(value is record for record in unit.targets.values())
        return ("record", own, value)
    return ("value", type(value), value)


@pytest.mark.parametrize("accessor, python_form", ACCESSORS, ids=lambda f: getattr(f, "__name__", ""))
@pytest.mark.parametrize("unit", list(UNITS), ids=str)
def test_the_native_rule_answers_as_the_python_rule(accessor, python_form, unit):
    for locale in LOCALES:
        made = UNITS[unit]()
        expected = _outcome(python_form, made, locale)
        assert _outcome(accessor, made, locale) == expected, (unit, locale)


def test_get_target_keeps_its_own_checks():
    unit = Data("s", target="legacy", targets={"de": DE})
    assert get_target(unit, "de") is DE and get_target(unit, "fr") is None
    with pytest.raises(TypeError, match="^str object expected; got None$"):
        get_target(unit, None)
    with pytest.raises(TypeError, match=r"^varnu.data.structure.TargetData or None object expected; got int$"):
        get_target(Data("s", targets={"de": 1}), "de")


def test_the_accessors_take_their_arguments_by_keyword():
    unit = Data("s", targets={"de": DE})
    assert target_text(data=unit, locale="de") == "de text"
    assert target_status(unit, locale=None) is DRAFT
    assert selected_target(data=unit, locale=None) is DE
