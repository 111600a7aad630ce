"""Projecting documents to dictionary rows."""

import pytest

from varnu.data.dict_projection import iter_structure_rows, normalize_fields, normalize_string_mode
from varnu.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from varnu.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Origin,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)

ALL = tuple(DictField)
LOCALE_TEXT = (DictField.TARGET_LOCALE, DictField.TARGET)


class Items:
    """A one-shot item sequence that records how it is used."""

    def __init__(self, pairs):
        self._pairs = iter(pairs)
        self.taken = 0
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        pair = next(self._pairs)
        self.taken += 1
        return pair

    def close(self):
        self.closed += 1


def _stream(units, target_locale=None, **header):
    items = Items(list(units.items()))
    return StreamingStructure("en_US", target_locale, items, **header), items


def _rows(units, fields=LOCALE_TEXT, target_locale=None, **arguments):
    document, _ = _stream(units, target_locale)
    return [tuple(row.values()) for row in iter_structure_rows(document, fields=fields, strings=StringMode.SANITIZED, **arguments)]


def _mixed_unit():
    return Data("src", target="X", targets={"de": TargetData(text="A"), "fr": TargetData(text="B")})


@pytest.mark.parametrize(
    "target_locale, requested, rows",
    [
        ("de", "", [("de", "X"), ("fr", "B")]),
        ("de", "fr", [("fr", "B")]),
        ("de", "de", [("de", "X")]),
        (None, "", [("", "X"), ("de", "A"), ("fr", "B")]),
        (None, "de", [("de", "X"), ("de", "A")]),
    ],
)
def test_legacy_and_per_locale_rows(target_locale, requested, rows):
    assert _rows({"u": _mixed_unit()}, target_locale=target_locale, target_language=requested) == rows


@pytest.mark.parametrize(
    "requested, selected",
    [
        ("DE", [("de-AT", "de"), ("de_CH", "de"), ("de_AT", "de"), ("de", "de")]),
        ("de-at", [("de-AT", "de"), ("de_AT", "de")]),
        ("de_CH", [("de_CH", "de")]),
        ("", [("de-AT", "de"), ("de_CH", "de"), ("de_AT", "de"), ("de", "de"), ("fr", "fr")]),
    ],
)
def test_language_match(requested, selected):
    locales = ["de-AT", "de_CH", "de_AT", "de", "fr"]
    unit = Data("s", targets={locale: TargetData(text=locale) for locale in locales})
    rows = _rows({"u": unit}, fields=(DictField.TARGET_LOCALE, DictField.TARGET_LANGUAGE), target_language=requested)
    assert rows == selected


def test_unit_without_targets():
    fields = (DictField.TARGET_LOCALE, DictField.TARGET, DictField.TARGET_LANGUAGE)
    assert _rows({"u": Data("s")}, fields=fields) == [("", "", "")]
    assert _rows({"u": Data("s")}, fields=fields, target_language="de") == []
    # An empty target text is the empty text, never none.
    assert _rows({"u": Data("s", target="")}, fields=fields) == [("", "", "")]


def test_empty_fields_give_empty_rows():
    assert _rows({"u": _mixed_unit(), "v": Data("s")}, fields=()) == [(), (), (), ()]


@pytest.mark.parametrize(
    "argument, document_language, source_locale, expected",
    [
        ("EN_us", "English", "fr_CA", "en"),
        ("", "English", "fr_CA", "English"),
        ("", None, "fr_CA", "fr"),
        ("", "", "fr_CA", "fr"),
    ],
)
def test_source_language(argument, document_language, source_locale, expected):
    items = Items([("u", _mixed_unit())])
    document = StreamingStructure(source_locale, None, items, source_language=document_language)
    rows = iter_structure_rows(document, fields=(DictField.SOURCE_LANGUAGE,), strings=StringMode.SANITIZED, source_language=argument)
    assert {row["source_language"] for row in rows} == {expected}


def test_row_values_in_field_order():
    unit = Data(
        "src",
        targets={
            "de_CH": TargetData(text="A", status=TranslationStatus.UNKNOWN),
            "fr": TargetData(text="B", status=TranslationStatus.DRAFT),
        },
        status=TranslationStatus.APPROVED,
        extensions={"resource": "res.po", "domain": "dom"},
    )
    document, _ = _stream({"u1": unit}, source_language=None)
    fields = tuple(reversed(ALL))
    rows = list(iter_structure_rows(document, fields=fields, strings=StringMode.SANITIZED, target_language=""))
    assert [list(row) for row in rows] == [[field.value for field in fields]] * 2
    assert rows[0] == {
        "project": "",
        "resource": "res.po",
        "status": "approved",
        "target_locale": "de_CH",
        "source_locale": "en_US",
        "unit_id": "u1",
        "domain": "dom",
        "target": "A",
        "source": "src",
        "target_language": "de",
        "source_language": "en",
    }
    assert rows[1]["status"] == "draft"


@pytest.mark.parametrize(
    "extensions, explicit, expected",
    [
        ({"domain": "", "property.domain": "prop"}, "", ""),
        ({"property.domain": "prop"}, "", "prop"),
        ({"domain": "d", "property.domain": "prop"}, "given", "given"),
        ({}, "", ""),
    ],
)
def test_domain(extensions, explicit, expected):
    rows = _rows({"u": Data("s", extensions=extensions)}, fields=(DictField.DOMAIN,), domain=explicit)
    assert rows == [(expected,)]


def test_property_domain_is_tested_even_when_domain_wins():
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        _rows({"u": Data("s", extensions={"domain": "d", "property.domain": 1})}, fields=(DictField.DOMAIN,))


@pytest.mark.parametrize(
    "unit, expected",
    [
        (Data("s", targets={"fr": TargetData(text="t")}, extensions={"project": "unit"}), "unit"),
        (
            Data(
                "s",
                targets={
                    "fr": TargetData(
                        text="t",
                        comments=[Comment("a"), Comment("b", origin=Origin(project="")), Comment("c", origin=Origin(project="late"))],
                    )
                },
                extensions={"project": "unit"},
            ),
            "late",
        ),
        (Data("s", targets={"fr": TargetData(text="t", extensions={"project": "own"})}), "own"),
        (Data("s", comments=[Comment("c", origin=Origin(project="from comment"))]), "from comment"),
        (Data("s", targets={"fr": TargetData(text="t", extensions={"project": ""})}), ""),
    ],
)
def test_project(unit, expected):
    assert _rows({"u": unit}, fields=(DictField.PROJECT,)) == [(expected,)]


def test_rows_are_lazy_and_close_items_once():
    units = {"u%d" % i: Data("s%d" % i) for i in range(3)}
    document, items = _stream(units)
    rows = iter_structure_rows(document, fields=(DictField.UNIT_ID,), strings=StringMode.SANITIZED)
    assert items.taken == 0
    assert next(rows) == {"unit_id": "u0"}
    assert items.taken == 1
    rows.close()
    rows.close()
    assert items.closed == 1
    assert list(rows) == []

    document, items = _stream(units)
    assert [row["unit_id"] for row in iter_structure_rows(document, fields=(DictField.UNIT_ID,), strings=StringMode.SANITIZED)] == ["u0", "u1", "u2"]
    assert items.closed == 1


def test_rows_closed_before_first_request_touch_nothing():
    document, items = _stream({"u": Data("s")})
    rows = iter_structure_rows(document, fields=(DictField.UNIT_ID,), strings=StringMode.SANITIZED)
    rows.close()
    assert (items.taken, items.closed) == (0, 0)
    assert list(rows) == []


def test_failing_row_closes_items_first():
    document, items = _stream({"ok": Data("s"), "bad": Data("s", extensions={"resource": 5}), "later": Data("s")})
    rows = iter_structure_rows(document, fields=(DictField.RESOURCE,), strings=StringMode.SANITIZED)
    assert next(rows) == {"resource": ""}
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        next(rows)
    assert items.closed == 1 and items.taken == 2
    assert list(rows) == []


@pytest.mark.parametrize(
    "pairs, message",
    [
        ([("u", "data")], "tuple[str, varnu.data.structure.Data] object expected; got tuple[str, str]"),
        ([["u", Data("s")]], "tuple[str, varnu.data.structure.Data] object expected; got list"),
        ([("u", Data("s", targets={1: TargetData()}))], "str object expected; got int"),
        ([("u", Data("s", targets={"fr": None}))], "varnu.data.structure.TargetData object expected; got None"),
    ],
)
def test_bad_items(pairs, message):
    document = StreamingStructure("en", None, Items(pairs))
    with pytest.raises(TypeError) as caught:
        list(iter_structure_rows(document, fields=(), strings=StringMode.SANITIZED))
    assert str(caught.value) == message


def test_input_format_must_be_text():
    document = StreamingStructure("en", None, Items([]), extensions={"input_format": None})
    with pytest.raises(TypeError, match="^str object expected; got None$"):
        list(iter_structure_rows(document, fields=(), strings=StringMode.SANITIZED))


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(fields=["source"], strings=StringMode.RAW), "tuple object expected; got list"),
        (dict(fields=(), strings="raw"), "varnu.data.interchange_types.StringMode object expected; got str"),
        (dict(fields=(), strings=StringMode.RAW, domain=None), "str object expected; got None"),
    ],
)
def test_arguments_checked_at_the_call(arguments, message):
    document, items = _stream({"u": Data("s")})
    with pytest.raises(TypeError) as caught:
        iter_structure_rows(document, **arguments)
    assert str(caught.value) == message
    assert items.taken == 0


def test_whole_document_refused():
    whole = BaseStructure("en", None, {})
    with pytest.raises(TypeError) as caught:
        iter_structure_rows(whole, fields=(), strings=StringMode.RAW)
    assert str(caught.value) == (
        "varnu.data.structure.StreamingStructure object expected; got varnu.data.structure.BaseStructure"
    )


def test_field_given_as_text():
    document, items = _stream({"u": Data("s")})
    with pytest.raises(TypeError, match="^varnu.data.interchange_types.DictField object expected; got str$"):
        iter_structure_rows(document, fields=(DictField.SOURCE, "source"), strings=StringMode.SANITIZED)
    assert items.taken == 0


def test_normalize_fields():
    assert normalize_fields(("unit_id", DictField.TARGET)) == (DictField.UNIT_ID, DictField.TARGET)
    assert normalize_fields([]) == ()
    assert normalize_fields(iter(DEFAULT_DICT_FIELDS)) == DEFAULT_DICT_FIELDS
    with pytest.raises(ValueError, match="^duplicate dictionary field: source$"):
        normalize_fields([DictField.SOURCE, "source"])
    with pytest.raises(ValueError):
        normalize_fields(["Source"])
    with pytest.raises(TypeError) as caught:
        normalize_fields(["source", 3])
    assert str(caught.value) == "union[varnu.data.interchange_types.DictField, str] object expected; got int"


def test_normalize_string_mode():
    assert normalize_string_mode("raw") is StringMode.RAW
    assert normalize_string_mode(StringMode.SANITIZED) is StringMode.SANITIZED
    with pytest.raises(ValueError):
        normalize_string_mode("RAW")
    with pytest.raises(TypeError) as caught:
        normalize_string_mode(None)
    assert str(caught.value) == "union[varnu.data.interchange_types.StringMode, str] object expected; got None"
