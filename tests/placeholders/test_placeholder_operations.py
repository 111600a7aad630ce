"""The operations' side of the contract with the native library, checked against a stand-in."""

import dataclasses
import sys
import types

import pytest

from varnu.data.structure import Data, TargetData
from varnu.placeholders import (
    CanonicalPlaceholderText,
    PlaceholderOccurrence,
    PlaceholderProjection,
    PlaceholderRole,
    PlaceholderSyntax,
    PlaceholderValueType,
    ReformedTarget,
    canonicalize,
    detect,
    literalize_data,
    project,
    project_data,
    reform,
    resolve_data,
)

NATIVE = "varnu._interchange_native"
ITEM = ("c-printf", "value", "string", "1", 0, 2, None, None, "%s")
SHAPE = "tuple[str, str, str, str, int, int, union[int, None], union[int, None], str]"


@pytest.fixture
def native(monkeypatch):
    """A stand-in library: `native.answer(name, value)` sets what a function returns."""
    module = types.ModuleType(NATIVE)
    module.calls = []

    def answer(name, value):
        def function(*args):
            module.calls.append((name, args))
            if isinstance(value, BaseException):
                raise value
            return value

        setattr(module, name, function)

    module.answer = answer
    monkeypatch.setitem(sys.modules, NATIVE, module)
    return module


def test_detect_passes_the_eight_arguments(native):
    native.answer("detect_placeholders", [])
    assert detect("plain", [PlaceholderSyntax.JAVA_MESSAGE_FORMAT, "c-printf"], ["c-format"],
                  max_occurrences=0) == ()
    assert native.calls == [
        ("detect_placeholders",
         ("plain", ("java-message-format", "c-printf"), ["c-format"], True, None, 0, None, None))
    ]


@pytest.mark.parametrize(
    "syntaxes, passed",
    [(None, None), ([], ()), (iter(()), ()), (("no-such-dialect",), ("no-such-dialect",)),
     ((PlaceholderSyntax.C_PRINTF, PlaceholderSyntax.C_PRINTF), ("c-printf", "c-printf"))],
)
def test_syntax_values(native, syntaxes, passed):
    native.answer("canonicalize_placeholders", ("t", ""))
    canonicalize("t", syntaxes)
    assert native.calls[0][1][1] == passed


@pytest.mark.parametrize("bad", [[1], (b"c-printf",), [PlaceholderSyntax.C_PRINTF, None]])
def test_syntax_item_of_another_type(native, bad):
    native.answer("detect_placeholders", [])
    with pytest.raises(TypeError) as caught:
        detect("t", bad)
    assert str(caught.value).startswith("union[varnu.placeholders.PlaceholderSyntax, str] object expected")
    assert native.calls == []


def test_syntaxes_not_iterable(native):
    native.answer("detect_placeholders", [])
    with pytest.raises(TypeError):
        detect("t", 5)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: detect(b"t"), "str object expected; got bytes"),
        (lambda: detect("t", auto_detect=1), "bool object expected; got int"),
        (lambda: project("t", max_nesting="3"), "int or None object expected; got str"),
        (lambda: canonicalize(None), "str object expected; got None"),
        (lambda: reform("a", None, "c"), "str object expected; got None"),
        (lambda: project_data("x"), "varnu.data.structure.Data object expected; got str"),
        (lambda: project_data(Data("s"), project_targets=1), "bool object expected; got int"),
        (lambda: resolve_data(TargetData()), "varnu.data.structure.Data object expected; got varnu.data.structure.TargetData"),
        (lambda: literalize_data(None), "varnu.data.structure.Data object expected; got None"),
    ],
)
def test_argument_checks_come_first(native, call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert native.calls == []


def test_detect_builds_occurrences(native):
    native.answer("detect_placeholders", [ITEM, ("python-brace", "width", "integer", "w", 3, 6, 4, 5, "{w}")])
    first, second = detect("%s {w}")
    assert first == PlaceholderOccurrence(
        PlaceholderSyntax.C_PRINTF, PlaceholderRole.VALUE, PlaceholderValueType.STRING,
        "1", 0, 2, None, None, "%s",
    )
    assert second.role is PlaceholderRole.WIDTH and second.key_start_byte == 4


@pytest.mark.parametrize(
    "result, error, message",
    [
        ((ITEM,), TypeError, "list object expected; got tuple"),
        ([ITEM[:8]], TypeError, SHAPE + " object expected"),
        ([ITEM[:4] + ("0",) + ITEM[5:]], TypeError, SHAPE + " object expected"),
        ([list(ITEM)], TypeError, SHAPE + " object expected"),
        ([ITEM, ("c-format",) + ITEM[1:]], ValueError, "'c-format' is not a valid PlaceholderSyntax"),
        ([ITEM[:2] + ("decimal",) + ITEM[3:]], ValueError, "'decimal' is not a valid PlaceholderValueType"),
    ],
)
def test_detect_result_shape(native, result, error, message):
    native.answer("detect_placeholders", result)
    with pytest.raises(error) as caught:
        detect("%s")
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize(
    "operation, name, good, bad, shape",
    [
        (project, "project_placeholders", ("t", {}, [], "ph"), ("t", {}, (), "ph"), "tuple[str, dict, list, str]"),
        (canonicalize, "canonicalize_placeholders", ("t", "sig"), ("t", "sig", ""), "tuple[str, str]"),
        (lambda t: reform(t, t, t), "reform_placeholders", ("t", False, ""), ("t", 1, ""), "tuple[str, bool, str]"),
    ],
)
def test_record_results(native, operation, name, good, bad, shape):
    native.answer(name, good)
    built = operation("t")
    assert tuple(getattr(built, f.name) for f in dataclasses.fields(built)) == good
    native.answer(name, bad)
    with pytest.raises(TypeError) as caught:
        operation("t")
    assert str(caught.value).startswith(shape + " object expected; got ")


def test_reform_passes_ten_arguments_and_its_value_error(native):
    native.answer("reform_placeholders", ValueError("cannot re-form"))
    with pytest.raises(ValueError, match="cannot re-form"):
        reform("a %s", "b %s", "a %d", None, ("c-format",), auto_detect=False, max_input_bytes=9)
    assert native.calls[0][1] == ("a %s", "b %s", "a %d", None, ("c-format",), False, 9, None, None, None)


def test_project_data_passes_eleven_arguments(native):
    unit = Data("source")
    native.answer("project_data_placeholders", unit)
    assert project_data(unit, runtime_placeholders=False, inline_placeholders=False,
                        syntaxes=[], max_nesting=3) is unit
    assert native.calls[0][1] == (unit, False, False, True, (), None, True, None, None, None, 3)


@pytest.mark.parametrize("function, name", [(project_data, "project_data_placeholders"),
                                            (resolve_data, "resolve_data_placeholders"),
                                            (literalize_data, "literalize_data_placeholders")])
@pytest.mark.parametrize("wrong", [TargetData(), None])
def test_unit_results_must_be_units(native, function, name, wrong):
    native.answer(name, wrong)
    with pytest.raises(TypeError) as caught:
        function(Data("s"))
    assert str(caught.value).startswith("varnu.data.structure.Data object expected; got ")
    native.answer(name, Data("t"))
    assert function(Data("s")) == Data("t")


def test_library_missing_a_function(native):
    with pytest.raises(ImportError) as caught:
        detect("t")
    assert "detect_placeholders" in str(caught.value) and NATIVE in str(caught.value)


def test_without_the_library(monkeypatch):
    monkeypatch.setitem(sys.modules, NATIVE, None)
    # Records and vocabularies never need the library.
    assert CanonicalPlaceholderText("t", "").text == "t"
    assert PlaceholderProjection("t", {}, [], "ph").token_prefix == "ph"
    for call in (
        lambda: detect("t"),
        lambda: project("t"),
        lambda: canonicalize("t"),
        lambda: reform("a", "b", "c"),
        lambda: project_data(Data("s")),
        lambda: resolve_data(Data("s")),
        lambda: literalize_data(Data("s")),
    ):
        with pytest.raises(ImportError):
            call()


def test_without_the_library_a_bad_syntax_is_not_reported(monkeypatch):
    monkeypatch.setitem(sys.modules, NATIVE, None)
    with pytest.raises(ImportError):
        detect("t", [1])
