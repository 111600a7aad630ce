"""The one argument and field check of the whole package.

Every public function, method and record field checks its values here before doing anything
else, so that every type error reads "<expected> object expected; got <type name>".
"""


_MESSAGE = "%s object expected; got %s"
_UNFORMATTABLE = "%s object expected; and errored formatting real type!"
_TUPLE_ITEMS_SHOWN = 10


def type_name(value):
    """The type name of ``value`` as the messages spell it."""
    if value is None:
        return "None"
    cls = type(value)
    if cls is tuple:
        if len(value) > _TUPLE_ITEMS_SHOWN:
            return "tuple[<%d items>]" % len(value)
        return "tuple[" + ", ".join(type_name(item) for item in value) + "]"
    module = cls.__module__
    if module == "builtins":
        return cls.__qualname__
    return module + "." + cls.__qualname__


def type_error(expected, value):
    """The type error for ``value`` where ``expected`` was wanted (returned, not raised)."""
    try:
        name = type_name(value)
    except Exception:  # a hostile __module__ or __qualname__
        return TypeError(_UNFORMATTABLE % expected)
    if type(name) is not str:
        return TypeError(_UNFORMATTABLE % expected)
    return TypeError(_MESSAGE % (expected, name))


def qualified_name(cls):
    """The dotted name that messages use for a record or enumeration class."""
    return cls.__module__ + "." + cls.__qualname__


def or_none(expected):
    return expected + " or None"


def union(*names):
    return "union[" + ", ".join(names) + "]"


# The checks raise at the first mismatch and return the value unchanged otherwise.

def check_str(value, expected="str"):
    if not isinstance(value, str):
        raise type_error(expected, value)
    return value


def check_str_or_none(value, expected="str or None"):
    if value is not None and not isinstance(value, str):
        raise type_error(expected, value)
    return value


def check_bool(value, expected="bool"):
    # Only the two truth values: 0 and 1 are refused.
    if value is not True and value is not False:
        raise type_error(expected, value)
    return value


def check_int(value, expected="int"):
    # Booleans count as integers.
    if not isinstance(value, int):
        raise type_error(expected, value)
    return value


def check_count(value, expected="int"):
    # An integer that is not a truth value: a limit of True is a mistake, not 1.
    if isinstance(value, bool) or not isinstance(value, int):
        raise type_error(expected, value)
    return value


def check_instance(value, kind, expected):
    """``value`` must be an instance of ``kind`` (a class or a tuple of classes)."""
    if not isinstance(value, kind):
        raise type_error(expected, value)
    return value


def check_instance_or_none(value, kind, expected):
    if value is not None and not isinstance(value, kind):
        raise type_error(expected, value)
    return value


def check_exact(value, cls, expected=None):
    """``value`` must be of exactly ``cls``: a text equal to a member's value is refused."""
    if type(value) is not cls:
        raise type_error(expected or qualified_name(cls), value)
    return value


def check_exact_or_none(value, cls, expected=None):
    if value is not None and type(value) is not cls:
        raise type_error(expected or or_none(qualified_name(cls)), value)
    return value


def check_member_or_str(value, cls, expected=None):
    """A member of ``cls`` or any text (members are texts too)."""
    if not isinstance(value, str):
        raise type_error(expected or union(qualified_name(cls), "str"), value)
    return value


def check_tuple(value, expected="tuple"):
    # A list is refused where a tuple is wanted.
    if not isinstance(value, tuple):
        raise type_error(expected, value)
    return value


def check_list(value, expected="list"):
    if not isinstance(value, list):
        raise type_error(expected, value)
    return value


def check_dict(value, expected="dict"):
    if not isinstance(value, dict):
        raise type_error(expected, value)
    return value


def check_dict_or_none(value, expected="dict or None"):
    if value is not None and not isinstance(value, dict):
        raise type_error(expected, value)
    return value




def checked_attribute(slot, check):
    """A property over the attribute ``slot`` whose every assignment passes ``check``; having
    no deleter, it cannot be deleted."""

    def getter(self):
        return getattr(self, slot)

    def setter(self, value):
        setattr(self, slot, check(value))

    return property(getter, setter)
