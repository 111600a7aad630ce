"""Checked, slotted records: the one machinery behind every mutable record of the model.

A record class is written as an ordinary annotated class whose fields are declared with
`checked`, then passed through `record`. The result:

- stores its fields in slots, in declaration order, with no per-record attribute map;
- checks each field's kind at construction and at every assignment, raising the shared type
  error of `varnu._typecheck`;
- makes a fresh default container for every record;
- compares by kind and fields, is unhashable, and has the usual ``Name(field=value, ...)``
  text form;
- is a dataclass to the host (``dataclasses.fields`` and ``dataclasses.asdict`` work in
  declaration order), deep-copies and pickles;
- is final: a class derived from it can be defined but not instantiated.

Construction and assignment are the hot paths (a reader makes one unit per input unit).
When the extension module is built they run natively (`varnu._native.RecordBase`: the class
is registered with its slot offsets, kinds and defaults). Without it, the constructor is
generated Python source with the checks written out, filling a twin class that has the same
slots but no checking ``__setattr__`` and then taking the record's class; the behaviour is
the same either way.
"""

import dataclasses
import inspect
import reprlib
from copy import deepcopy

from varnu._typecheck import or_none, qualified_name, type_error

try:
    from varnu import _native
except ImportError:  # not built: the Python constructor and checks do the same, slower
    _native = None
if _native is not None and not hasattr(_native, "RecordBase"):  # a build from before the records
    _native = None

# Field kinds that are not classes.
STR = "str"
INT = "int"
FLOAT = "float"
BOOL = "bool"
DICT = "dict"
LIST = "list"
TUPLE = "tuple"
ANY = "any"

_METADATA_KEY = "varnu.check"

# Every class made by `record`: classes derived from one of them cannot be instantiated.
_FINAL = set()
# Record class -> function making an all-defaults instance, for records without required fields.
_DEFAULT_MAKERS = {}


class FieldCheck:
    """The kind of one field and the text its type error names."""

    __slots__ = ("kind", "nullable", "expected")

    def __init__(self, kind, nullable, expected):
        self.kind = kind
        self.nullable = nullable
        self.expected = expected

    def __call__(self, value):
        """Return ``value`` (converted for float fields) or raise the field's type error."""
        if value is None and self.nullable:
            return value
        kind = self.kind
        if kind is ANY:
            return value
        if kind is FLOAT:
            return _to_float(value, self.expected)
        if kind is BOOL:
            if value is True or value is False:
                return value
        elif isinstance(kind, type):
            if type(value) is kind:
                return value
        elif issubclass(type(value), _BUILTIN_KINDS[kind]):
            # By the value's real type, as the native checks do: a claimed __class__ is not
            # enough.
            return value
        raise type_error(self.expected, value)


_BUILTIN_KINDS = {STR: str, INT: int, DICT: dict, LIST: list, TUPLE: tuple}


def _to_float(value, expected):
    # Anything the host turns into a double without parsing text: floats, integers (booleans
    # included) and numbers that offer __float__ or __index__.
    if type(value) is float:
        return value
    cls = type(value)
    if isinstance(value, (int, float)) or hasattr(cls, "__float__") or hasattr(cls, "__index__"):
        try:
            return float(value)
        except (TypeError, ValueError, OverflowError):
            pass
    raise type_error(expected, value)


def checked(kind, *, nullable=False, default=dataclasses.MISSING, fresh=None):
    """Declare one record field.

    ``kind`` is one of the kind constants above or a record or enumeration class (which then
    must be matched exactly); ``nullable`` also admits None. ``fresh`` is a factory called for
    every record that omits the field (``dict``, ``list`` or a record class).
    """
    if isinstance(kind, type):
        expected = qualified_name(kind)
    elif kind is ANY:
        expected = ""
    else:
        expected = kind
    if nullable:
        expected = or_none(expected)
    metadata = {_METADATA_KEY: FieldCheck(kind, nullable, expected)}
    if fresh is not None:
        return dataclasses.field(default_factory=fresh, metadata=metadata)
    return dataclasses.field(default=default, metadata=metadata)


def field_check(field):
    """The `FieldCheck` of a record field (from ``dataclasses.fields``)."""
    return field.metadata[_METADATA_KEY]


class _Factory:
    """Default marker of a field made fresh per record; reads as dataclasses show it."""

    __slots__ = ()

    def __repr__(self):
        return "<factory>"


_FRESH = _Factory()


def _refuse_derived(cls, **kwargs):
    super(_base_of(cls), cls).__init_subclass__(**kwargs)
    if any(base in _FINAL for base in cls.__mro__[1:]):
        cls.__new__ = staticmethod(_refuse_instance)


def _refuse_instance(cls, *args, **kwargs):
    raise TypeError("cannot create '%s' instances" % qualified_name(cls))


class _Record:
    """Base of the records built in Python: refuses instances of derived classes."""

    __slots__ = ()
    __init_subclass__ = classmethod(_refuse_derived)


if _native is not None:

    class _NativeRecord(_native.RecordBase):
        """Base of the records whose construction and assignment run natively."""

        __slots__ = ()
        __init_subclass__ = classmethod(_refuse_derived)

    _native.record_hooks(type_error, _to_float)
    _NATIVE_KIND_CODES = {ANY: 0, STR: 1, INT: 2, FLOAT: 3, BOOL: 4, DICT: 5, LIST: 6, TUPLE: 7}
    _NATIVE_EXACT = 8
else:
    _NativeRecord = None


def _base_of(cls):
    if _NativeRecord is not None and issubclass(cls, _NativeRecord):
        return _NativeRecord
    return _Record


# Classes whose construction and assignment run natively.
_NATIVE_CLASSES = set()


def record(cls=None, *, native=None):
    """Finish an annotated class whose fields are declared with `checked` (see the module).

    The native constructor and checks are used when the extension module is built; ``native``
    False keeps the Python ones (they behave the same).
    """
    if cls is None:
        return lambda cls: record(cls, native=native)
    if native is None:
        native = _NativeRecord is not None
    base = _NativeRecord if native else _Record
    namespace = dict(cls.__dict__)
    namespace.pop("__dict__", None)
    namespace.pop("__weakref__", None)
    bases = tuple(b for b in cls.__bases__ if b is not object and b is not base) + (base,)
    cls = type(cls.__name__, bases, namespace)
    cls = dataclasses.dataclass(init=False, repr=False, eq=False, slots=True)(cls)
    fields = dataclasses.fields(cls)
    names = tuple(field.name for field in fields)
    checks = {field.name: field_check(field) for field in fields}
    setters = {name: cls.__dict__[name].__set__ for name in names}

    if not native:
        cls.__new__ = _make_new(cls, fields)
        cls.__setattr__ = _make_setattr(cls, checks, setters)
        cls.__delattr__ = _make_delattr(cls, checks)
    cls.__eq__ = _make_eq(cls, names)
    cls.__hash__ = None
    cls.__repr__ = _make_repr(cls, names)
    cls.__reduce__ = _make_reduce(cls, names)
    cls.__setstate__ = _make_setstate(cls, names, checks, setters)
    cls.__deepcopy__ = _make_deepcopy(cls, names, setters)
    if native:
        # The native constructor has no signature of its own to show.
        cls.__signature__ = _signature(fields)
        # Last: from here on calling the class goes to the native constructor.
        _native.record_register(cls, tuple(_native_field(field) for field in fields))
        _NATIVE_CLASSES.add(cls)
    _FINAL.add(cls)
    return cls


def _signature(fields):
    parameters = []
    for field in fields:
        if field.default_factory is not dataclasses.MISSING:
            default = _FRESH
        elif field.default is not dataclasses.MISSING:
            default = field.default
        else:
            default = inspect.Parameter.empty
        parameters.append(
            inspect.Parameter(
                field.name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default,
                annotation=field.type,
            )
        )
    return inspect.Signature(parameters)


def _native_field(field):
    check = field_check(field)
    if isinstance(check.kind, type):
        kind, exact = _NATIVE_EXACT, check.kind
    else:
        kind, exact = _NATIVE_KIND_CODES[check.kind], None
    if field.default_factory is not dataclasses.MISSING:
        factory = field.default_factory
        default_kind = {dict: 2, list: 3}.get(factory, 4)
        default = factory
    elif field.default is not dataclasses.MISSING:
        default_kind, default = 1, field.default
    else:
        default_kind, default = 0, None
    return (field.name, kind, exact, check.nullable, check.expected, default_kind, default)


def _make_new(cls, fields):
    """Generate the checking constructor of ``cls``.

    The values are checked first, in declaration order; the record is then filled as an
    instance of a twin class with the same slots and no ``__setattr__`` of its own (plain slot
    stores), and finally given its real class. This keeps construction close to the cost of
    an unchecked slotted class.
    """
    names = tuple(field.name for field in fields)
    twin = type(cls.__name__, cls.__bases__, {"__slots__": names, "__qualname__": cls.__qualname__})
    env = {
        "_FRESH": _FRESH,
        "_type_error": type_error,
        "_to_float": _to_float,
        "_object_new": object.__new__,
        "_twin": twin,
        "_cls": cls,
    }
    params = ["cls"]
    body = []
    for index, field in enumerate(fields):
        name = field.name
        check = field_check(field)
        if field.default_factory is not dataclasses.MISSING:
            params.append(f"{name}=_FRESH")
            # A record made fresh for each record skips its own constructor's argument
            # handling: all its fields take their defaults anyway.
            factory = field.default_factory
            env[f"_factory_{index}"] = _DEFAULT_MAKERS.get(factory, factory)
            fresh = f"_factory_{index}()"
        elif field.default is not dataclasses.MISSING:
            env[f"_default_{index}"] = field.default
            params.append(f"{name}=_default_{index}")
            fresh = None
        else:
            params.append(name)
            fresh = None
        env[f"_expected_{index}"] = check.expected
        test = _test_source(check, name, index, env)
        if fresh is not None:
            body.append(f"if {name} is _FRESH:")
            body.append(f"    {name} = {fresh}")
            if test is not None:
                body.append(f"elif {test}:")
                body.append(f"    raise _type_error(_expected_{index}, {name})")
        elif check.kind is FLOAT:
            guard = f"{name} is not None and " if check.nullable else ""
            body.append(f"if {guard}_type({name}) is not float:")
            body.append(f"    {name} = _to_float({name}, _expected_{index})")
        elif test is not None:
            body.append(f"if {test}:")
            body.append(f"    raise _type_error(_expected_{index}, {name})")
    body.append("self = _object_new(_twin)")
    body.extend(f"self.{name} = {name}" for name in names)
    body.append("self.__class__ = _cls")
    body.append("return self")
    new = _compile("__new__", ["cls"] + params[1:], body, env, cls)
    if all(_has_default(field) for field in fields):
        defaults = []
        for index, field in enumerate(fields):
            if field.default_factory is not dataclasses.MISSING:
                defaults.append(f"self.{field.name} = _factory_{index}()")
            else:
                defaults.append(f"self.{field.name} = _default_{index}")
        maker_body = ["self = _object_new(_twin)", *defaults, "self.__class__ = _cls", "return self"]
        _DEFAULT_MAKERS[cls] = _compile("_make_default", [], maker_body, env, cls)
    return staticmethod(new)


def _has_default(field):
    missing = dataclasses.MISSING
    return field.default is not missing or field.default_factory is not missing


def _compile(function_name, params, body, env, cls):
    # Everything the body names is bound as a closure variable of the maker, which is the
    # cheapest look-up inside the generated function. The builtin `type` goes under another
    # name, since a field may be called `type`.
    env = {**env, "_type": type, "_issubclass": issubclass}
    source = (
        f"def _maker({', '.join(sorted(env))}):\n"
        f"  def {function_name}({', '.join(params)}):\n"
        + "\n".join("    " + line for line in body)
        + f"\n  return {function_name}\n"
    )
    scope = {}
    exec(source, {"__builtins__": __builtins__}, scope)
    function = scope["_maker"](**env)
    function.__qualname__ = f"{cls.__qualname__}.{function_name}"
    function.__module__ = cls.__module__
    return function


def _test_source(check, name, index, env):
    """Source of the condition that is true when the value is refused (None: never)."""
    kind = check.kind
    if kind is ANY or kind is FLOAT:
        return None
    if kind is BOOL:
        test = f"{name} is not True and {name} is not False"
    elif isinstance(kind, type):
        env[f"_kind_{index}"] = kind
        test = f"_type({name}) is not _kind_{index}"
    else:
        env[f"_kind_{index}"] = _BUILTIN_KINDS[kind]
        test = (
            f"_type({name}) is not _kind_{index}"
            f" and not _issubclass(_type({name}), _kind_{index})"
        )
    if check.nullable:
        test = f"{name} is not None and {test}"
    return test


def _make_setattr(cls, checks, setters):
    def __setattr__(self, name, value):
        check = checks.get(name)
        if check is None and type(name) is not str and isinstance(name, str):
            # A text subclass names a field by its characters, whatever its own comparison.
            name = str.__str__(name)
            check = checks.get(name)
        if check is None:
            # Not a field: the host's own refusal (there is no attribute map to put it in).
            object.__setattr__(self, name, value)
            return
        setters[name](self, check(value))

    __setattr__.__qualname__ = f"{cls.__qualname__}.__setattr__"
    return __setattr__


def _make_delattr(cls, checks):
    record_name = cls.__name__

    def __delattr__(self, name):
        if name in checks:
            raise AttributeError(
                "'%s' object attribute '%s' cannot be deleted" % (record_name, name)
            )
        object.__delattr__(self, name)

    __delattr__.__qualname__ = f"{cls.__qualname__}.__delattr__"
    return __delattr__


def _values_source(names, target):
    if not names:
        return "()"
    return "(" + "".join(f"{target}.{name}, " for name in names) + ")"


def _make_eq(cls, names):
    source = (
        "def _maker(cls):\n"
        "  def __eq__(self, other):\n"
        "    if type(other) is not type(self):\n"
        "      return NotImplemented\n"
        f"    return {_values_source(names, 'self')} == {_values_source(names, 'other')}\n"
        "  return __eq__\n"
    )
    scope = {}
    exec(source, {"__builtins__": __builtins__}, scope)
    eq = scope["_maker"](cls)
    eq.__qualname__ = f"{cls.__qualname__}.__eq__"
    return eq


def _make_repr(cls, names):
    @reprlib.recursive_repr()
    def __repr__(self):
        return "%s(%s)" % (
            type(self).__qualname__,
            ", ".join("%s=%r" % (name, getattr(self, name)) for name in names),
        )

    __repr__.__qualname__ = f"{cls.__qualname__}.__repr__"
    return __repr__


def _blank(cls):
    """An instance of ``cls`` with no field set yet, for unpickling and deep copies."""
    if cls in _NATIVE_CLASSES:
        return _native.record_blank(cls)
    return object.__new__(cls)


def _make_reduce(cls, names):
    source = (
        "def _maker(blank):\n"
        "  def __reduce__(self):\n"
        f"    return (blank, (type(self),), {_values_source(names, 'self')})\n"
        "  return __reduce__\n"
    )
    scope = {}
    exec(source, {"__builtins__": __builtins__}, scope)
    # The state is the tuple of field values in declaration order; the instance is made
    # before its state is set, so that records which reach themselves pickle too.
    reduce = scope["_maker"](_blank)
    reduce.__qualname__ = f"{cls.__qualname__}.__reduce__"
    return reduce


def _make_setstate(cls, names, checks, setters):
    ordered = tuple((checks[name], setters[name]) for name in names)
    count = len(names)

    def __setstate__(self, state):
        if type(state) is not tuple or len(state) != count:
            raise TypeError("%s state must be a tuple of %d fields" % (cls.__qualname__, count))
        for (check, setter), value in zip(ordered, state):
            setter(self, check(value))

    __setstate__.__qualname__ = f"{cls.__qualname__}.__setstate__"
    return __setstate__


def _make_deepcopy(cls, names, setters):
    ordered = tuple((name, setters[name]) for name in names)

    def __deepcopy__(self, memo):
        copied = _blank(type(self))
        memo[id(self)] = copied
        for name, setter in ordered:
            setter(copied, deepcopy(getattr(self, name), memo))
        return copied

    __deepcopy__.__qualname__ = f"{cls.__qualname__}.__deepcopy__"
    return __deepcopy__
