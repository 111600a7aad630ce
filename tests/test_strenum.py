import csv
import enum
import io
import json
import xml.etree.ElementTree as ET

import pytest

from varnu.compat import StrEnum


class Status(StrEnum):
    NEW = "new"
    XLIFF_12 = "xliff-1.2"
    DRAFT = "draft"


class Other(StrEnum):
    FRESH = "new"


def test_bases_and_text_forms():
    assert StrEnum.__bases__ == (str, enum.Enum)
    assert str(Status.XLIFF_12) == "xliff-1.2"
    assert f"{Status.NEW}" == "new"
    assert f"[{Status.NEW:>5}]" == "[  new]"
    assert "%s" % Status.DRAFT == "draft"
    assert "{:^7}".format(Status.NEW) == "  new  "
    assert repr(Status.NEW) == "<Status.NEW: 'new'>"
    assert Status.NEW.name == "NEW" and Status.NEW.value == "new"


def test_members_are_written_as_bare_values():
    assert json.dumps({Status.NEW: Status.XLIFF_12}) == '{"new": "xliff-1.2"}'
    out = io.StringIO()
    csv.writer(out).writerow([Status.NEW, Status.DRAFT])
    assert out.getvalue() == "new,draft\r\n"
    element = ET.Element("unit", state=Status.DRAFT)
    assert ET.tostring(element) == b'<unit state="draft" />'


def test_equality_hashing_and_ordering():
    assert Status.NEW == "new" and Status.NEW != "New" and Status.NEW != Status.DRAFT
    assert {"new": 1}[Status.NEW] == 1 and {Status.NEW: 1}["new"] == 1
    assert Status.DRAFT < Status.NEW < Status.XLIFF_12
    assert sorted([Status.XLIFF_12, Status.NEW, Status.DRAFT]) == ["draft", "new", "xliff-1.2"]
    # One text, two vocabularies: equal to both, still two distinct members.
    assert Status.NEW == "new" == Other.FRESH


@pytest.mark.parametrize("value", ["New", " new", "new ", "NEW", ""])
def test_look_up_by_value_is_exact(value):
    with pytest.raises(ValueError):
        Status(value)


def test_look_up_by_name_and_iteration():
    assert Status("xliff-1.2") is Status.XLIFF_12
    assert Status["DRAFT"] is Status.DRAFT
    with pytest.raises(KeyError):
        Status["new"]
    assert list(Status) == [Status.NEW, Status.XLIFF_12, Status.DRAFT]
    with pytest.raises(AttributeError):
        Status.NEW.value = "old"


def test_text_form_refuses_a_value_that_is_not_text():
    class Broken(StrEnum):
        ONE = "one"

    Broken.ONE._value_ = 1
    with pytest.raises(TypeError):
        str(Broken.ONE)
