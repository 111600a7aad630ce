import enum

import pytest

from varnu import _typecheck as tc


class Mode(str, enum.Enum):
    A = "a"


class Record:
    pass


@pytest.mark.parametrize(
    ("value", "name"),
    [
        (None, "None"),
        ("x", "str"),
        (True, "bool"),
        ([], "list"),
        ({}, "dict"),
        ((), "tuple[]"),
        ((1, "a", None), "tuple[int, str, None]"),
        ((1, (2.0,)), "tuple[int, tuple[float]]"),
        (tuple(range(10)), "tuple[" + ", ".join(["int"] * 10) + "]"),
        (tuple(range(11)), "tuple[<11 items>]"),
        (Mode.A, __name__ + ".Mode"),
        (Record(), __name__ + ".Record"),
    ],
)
def test_type_names(value, name):
    assert tc.type_name(value) == name


@pytest.mark.parametrize(
    ("check", "good", "bad", "message"),
    [
        (tc.check_str, Mode.A, b"x", "str object expected; got bytes"),
        (tc.check_str_or_none, None, 1, "str or None object expected; got int"),
        (tc.check_bool, False, 0, "bool object expected; got int"),
        (tc.check_bool, True, 1.0, "bool object expected; got float"),
        (tc.check_int, True, 1.5, "int object expected; got float"),
        (tc.check_tuple, (), [], "tuple object expected; got list"),
        (tc.check_list, [], (), "list object expected; got tuple[]"),
        (tc.check_dict, {}, None, "dict object expected; got None"),
        (tc.check_dict_or_none, None, [], "dict or None object expected; got list"),
    ],
)
def test_plain_checks(check, good, bad, message):
    assert check(good) is good
    with pytest.raises(TypeError) as info:
        check(bad)
    assert str(info.value) == message


def test_exact_and_member_checks():
    qualified = __name__ + ".Mode"
    assert tc.check_exact(Mode.A, Mode) is Mode.A
    with pytest.raises(TypeError, match=rf"^{qualified} object expected; got str$"):
        tc.check_exact("a", Mode)
    with pytest.raises(TypeError, match=rf"^{qualified} or None object expected; got str$"):
        tc.check_exact_or_none("a", Mode)
    assert tc.check_member_or_str("zzz", Mode) == "zzz"
    with pytest.raises(TypeError) as info:
        tc.check_member_or_str(3, Mode)
    assert str(info.value) == f"union[{qualified}, str] object expected; got int"
    assert tc.union("a.B", "c.D") == "union[a.B, c.D]"


def test_unformattable_type_name():
    hostile = type("Hostile", (), {"__module__": 5})()
    assert str(tc.type_error("str", hostile)) == "str object expected; and errored formatting real type!"
