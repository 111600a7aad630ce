"""Which text and status a writer gets for a unit and a locale."""

import pytest

from varnu.data.structure import Data, Meta, TargetData, TranslationStatus
from varnu.data.targets import get_target, has_targets, selected_target, target_status, target_text

NEW = TranslationStatus.NEW
DRAFT = TranslationStatus.DRAFT
TRANSLATED = TranslationStatus.TRANSLATED
UNKNOWN = TranslationStatus.UNKNOWN


def _unit(targets, target):
    return Data("source", target=target, targets=targets, status=NEW)


F = "per-locale"
T = "legacy"

# (targets of the unit, legacy text, locale, expected selected, text, status); "F" marks the
# unit's own per-locale record, "legacy" a new record built from the legacy target.
TABLE = [
    ({"L": F}, T, "L", "F", F, DRAFT),
    ({"L": F}, None, "L", "F", F, DRAFT),
    ({"M": F}, T, "L", None, T, NEW),
    ({"M": F}, None, "L", None, None, NEW),
    ({"M": F}, T, None, "F", F, DRAFT),
    ({"M": F}, None, None, "F", F, DRAFT),
    ({}, T, None, "legacy", T, NEW),
    ({"M": F, "N": F}, T, None, "legacy", T, NEW),
    ({}, None, None, None, None, NEW),
    ({"M": F, "N": F}, None, None, None, None, NEW),
    ({}, T, "L", None, T, NEW),
]


@pytest.mark.parametrize("targets, legacy, locale, selected, text, status", TABLE)
def test_selection_table(targets, legacy, locale, selected, text, status):
    records = {key: TargetData(text=value, status=DRAFT) for key, value in targets.items()}
    unit = _unit(records, legacy)
    got = selected_target(unit, locale)
    if selected is None:
        assert got is None
    elif selected == "F":
        # The unit's own record, never a copy.
        assert any(got is record for record in records.values())
    else:
        assert got not in records.values() or not records
        assert got == TargetData(text=legacy, status=NEW)
    assert target_text(unit, locale) == text
    assert target_status(unit, locale) is status
    assert unit == _unit({key: TargetData(text=value, status=DRAFT) for key, value in targets.items()}, legacy)


def test_legacy_record_is_fresh_and_detached():
    unit = _unit({}, "")
    assert has_targets(unit)
    first = selected_target(unit, None)
    second = selected_target(unit, None)
    assert first is not second and first == second
    assert first.text == "" and first.status is NEW
    assert first.tags is None and first.plural is None and first.meta == Meta()
    assert first.comments == [] and first.extensions == {}
    first.text = "changed"
    first.meta.usage_count = 3
    assert unit.target == "" and unit.meta == Meta()


def test_unknown_per_locale_status_is_reported_as_is():
    unit = Data("s", targets={"fr": TargetData(text="x")}, status=TRANSLATED)
    assert target_status(unit, "fr") is UNKNOWN
    assert target_status(unit, None) is UNKNOWN


def test_has_targets_and_get_target():
    bare = Data("s", status=DRAFT)
    assert has_targets(bare) is False
    assert selected_target(bare, None) is None and target_text(bare, "de") is None
    assert target_status(bare, "de") is DRAFT
    fr = TargetData(text="fr")
    unit = Data("s", target="legacy", targets={"fr": fr})
    assert has_targets(unit) is True
    assert get_target(unit, "fr") is fr
    assert get_target(unit, "de") is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: has_targets("x"), "varnu.data.structure.Data object expected; got str"),
        (lambda: get_target(Data("s"), None), "str object expected; got None"),
        (lambda: selected_target(Data("s"), 1), "str or None object expected; got int"),
        (lambda: target_text(None, None), "varnu.data.structure.Data object expected; got None"),
        (lambda: target_status(Data("s"), b"de"), "str or None object expected; got bytes"),
        (
            lambda: target_text(Data("s", targets={"de": "text"}), "de"),
            "varnu.data.structure.TargetData or None object expected; got str",
        ),
        (
            lambda: selected_target(Data("s", targets={"de": None}), None),
            "varnu.data.structure.TargetData object expected; got None",
        ),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
