"""The row projection vocabulary."""

import pytest

from varnu.data import interchange_types as it


def test_members_and_default_fields():
    assert [m.value for m in it.DictField] == [
        "source_language", "target_language", "source", "target", "domain", "unit_id",
        "source_locale", "target_locale", "status", "resource", "project",
    ]
    assert [m.value for m in it.StringMode] == ["sanitized", "raw"]
    assert it.DEFAULT_DICT_FIELDS == (
        it.DictField.SOURCE_LANGUAGE, it.DictField.TARGET_LANGUAGE, it.DictField.SOURCE,
        it.DictField.TARGET, it.DictField.DOMAIN,
    )
    assert type(it.DEFAULT_DICT_FIELDS) is tuple
    assert set(it.__all__) == {"StringMode", "DictField", "TranslationRow", "DEFAULT_DICT_FIELDS"}


def test_lookup_by_value_is_exact():
    assert it.DictField("unit_id") is it.DictField.UNIT_ID
    assert it.StringMode.RAW == "raw" and str(it.StringMode.RAW) == "raw"
    assert f"{it.StringMode.SANITIZED}" == "sanitized"
    for enum, text in ((it.DictField, "Unit_id"), (it.DictField, " unit_id"), (it.StringMode, "RAW")):
        with pytest.raises(ValueError):
            enum(text)
