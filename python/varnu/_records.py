"""Checked, slotted records: the one machinery behind every record, mutable or frozen.

A record class is written as an ordinary annotated class whose fields are declared with
`checked`, then passed through `record`. The result:

- stores its fields in slots, in declaration order, with no per-record attribute map;
- checks each field's kind at construction and at every assignment, raising the shared type
  error of `varnu._typecheck`;
- makes a fresh default container for every record;
- compares by kind and fields, is unhashable, and has the usual ``Name(field=value, ...)``
  text form;
- with ``frozen``, refuses every assignment after construction and hashes by its fields;
- is a dataclass to the host (``dataclasses.fields``, ``asdict`` and ``replace`` work in
  declaration order), deep-copies and pickles;
- is final: a class derived from it can be defined but not instantiated, unless that class
  is a record too (passed through `record`): it extends the one it derives from, its fields
  following those it inherits, and is an instance of it everywhere one is read.

The field declarations are the one description of a record: `schema_of` gives them as field
specs (name, kind, default, element records), which the native record core, the native
line-format codec, the native JSON document decoders and the generic copy (`copy_record`) all
work from, so a field added to a record needs no other edit.

Construction and assignment are the hot paths (a reader makes one unit per input unit).
When the extension module is built they run natively (`varnu._native.RecordBase`: the class
is registered with its slot offsets, kinds and defaults). Without it, the constructor is
generated Python source with the checks written out, filling a twin class that has the same
slots but no checking ``__setattr__`` and then taking the record's class; the behaviour is
the same either way.

The native records also spare the cycle collector (a whole document holds a few records per
unit): a fresh default container is made when its field is first read, and a record is tracked
only while a field holds something that could lead back to it. A record whose maps, lists and
records are held by it alone (a unit a reader built, a document's units once the document holds
them: `settle_units`, the ``settles`` fields) leaves the collector with them until one of those
fields is read, which hands them back before the caller sees them. Copies here keep a default
that was never made unmade (`_PENDING`, from `varnu._native.record_values`). Pure Python can
neither untrack an object nor defer a slot's value cheaply, so the fallback keeps plain slots.
"""

import enum
import reprlib
import sys
import typing
from operator import attrgetter

from varnu._typecheck import or_none, qualified_name, type_error, union

try:
    from varnu import _native
except ImportError:  # not built: the Python constructor and checks do the same, slower
    _native = None
if _native is not None and not hasattr(_native, "record_settle_values"):  # a build from before
    _native = None

# What `_record_values` gives for a fresh default not made yet; no value of a field otherwise.
_PENDING = _native.record_pending if _native is not None else object()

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
_SETTLES_KEY = "varnu.settles"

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


class _Missing:
    """No default: the field is required."""

    __slots__ = ()

    def __repr__(self):
        return "MISSING"


_MISSING = _Missing()


def _is_missing(value):
    # The host's own marker counts too, for declarations copied from a field table.
    if value is _MISSING:
        return True
    dataclasses = sys.modules.get("dataclasses")
    return dataclasses is not None and value is dataclasses.MISSING


class Declared:
    """One declared field: what `checked` gives, and the field table's entry as the record
    machinery reads it (``name``, ``type``, ``default``, ``default_factory``, ``metadata``; a
    default that is not given is `MISSING`)."""

    __slots__ = ("name", "type", "default", "default_factory", "metadata")

    def __init__(self, default, default_factory, metadata, name=None, type=None):
        self.name = name
        self.type = type
        self.default = default
        self.default_factory = default_factory
        self.metadata = metadata

    def named(self, name, annotation):
        return Declared(self.default, self.default_factory, self.metadata, name, annotation)

    def __repr__(self):
        return "Declared(%r)" % (self.name,)


MISSING = _MISSING


def checked(kind, *, nullable=False, default=_MISSING, fresh=None, settles=False):
    """Declare one record field.

    ``kind`` is one of the kind constants above or a record or enumeration class (which then
    must be matched exactly); ``nullable`` also admits None. ``fresh`` is a factory called for
    every record that omits the field (``dict``, ``list`` or a record class). ``settles`` marks
    a map of records that a store of the field hands to the native record core to be settled
    (a whole document's units, see the module): nothing a caller sees of them changes.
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
    if settles:
        metadata[_SETTLES_KEY] = True
    if fresh is not None:
        return Declared(_MISSING, fresh, metadata)
    return Declared(_MISSING if _is_missing(default) else default, _MISSING, metadata)


def field_check(field):
    """The `FieldCheck` of a record field (from ``dataclasses.fields`` or `declared_fields`)."""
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

else:
    _NativeRecord = None


def _base_of(cls):
    if _NativeRecord is not None and issubclass(cls, _NativeRecord):
        return _NativeRecord
    return _Record


# Classes whose construction and assignment run natively.
_NATIVE_CLASSES = set()


def record(cls=None, *, native=None, frozen=False):
    """Finish an annotated class whose fields are declared with `checked` (see the module).

    The native constructor and checks are used when the extension module is built; ``native``
    False keeps the Python ones (they behave the same). A ``frozen`` record refuses every
    assignment and deletion after construction (``dataclasses.FrozenInstanceError``) and hashes
    by its fields, unless its class sets ``__hash__`` itself (None: unhashable).
    """
    if cls is None:
        return lambda cls: record(cls, native=native, frozen=frozen)
    parent = _extended_record(cls)
    if parent is not None:
        # An extension is built as the record it extends.
        parent_native = parent in _NATIVE_CLASSES
        if native is not None and native is not parent_native:
            raise TypeError("an extending record is built as the record it extends")
        native = parent_native
    elif native is None:
        native = _NativeRecord is not None
    base = _NativeRecord if native else _Record
    namespace = dict(cls.__dict__)
    namespace.pop("__dict__", None)
    namespace.pop("__weakref__", None)
    fields = _declarations(cls.__annotations__, namespace)
    for name in tuple(field.name for field in fields):
        del namespace[name]
    if parent is not None:
        fields = _DECLARED[parent] + fields
    names = tuple(field.name for field in fields)
    if len(set(names)) != len(names):
        raise TypeError("an extending record declares a field it inherits")
    # An extension holds every field in slots of its own (those it inherits stay unused), so
    # that its constructor and checks are made for it as for any record.
    namespace["__slots__"] = names
    namespace.setdefault("__match_args__", names)
    bases = tuple(b for b in cls.__bases__ if b is not object and b is not base) + (base,)
    cls = type(cls.__name__, bases, namespace)
    _DECLARED[cls] = fields
    # The host's field table (``dataclasses.fields`` and the rest read it) is made when first
    # asked for: building it needs the dataclasses module, which neither importing the model
    # nor reading a file otherwise loads. The options are those a record was first made with.
    lazy_field_table(cls, fields, init=False, repr=False, eq=False, slots=True)
    checks = {field.name: field_check(field) for field in fields}
    if native:
        # Registering puts the native field descriptors in place of the slots' own, so the
        # setters below (unpickling, deep copies) are theirs.
        _native.record_register(
            cls, tuple(_native_field(spec, field) for spec, field in zip(schema_of(cls), fields))
        )
    setters = {name: cls.__dict__[name].__set__ for name in names}

    own_hash = namespace.get("__hash__", _NO_HASH)
    if parent is not None and "__new__" in cls.__dict__:
        type.__delattr__(cls, "__new__")  # the refusal meant for derived classes
    if not native:
        cls.__new__ = _make_new(cls, fields)
    if frozen:
        cls.__setattr__ = _refuse_assignment
        cls.__delattr__ = _refuse_deletion
    elif not native:
        cls.__setattr__ = _make_setattr(cls, checks, setters)
        cls.__delattr__ = _make_delattr(cls, checks)
    cls.__eq__ = _make_eq(cls, names)
    if not frozen:
        cls.__hash__ = None
    elif own_hash is _NO_HASH:
        cls.__hash__ = _make_hash(cls, names)
    else:
        cls.__hash__ = own_hash
    cls.__repr__ = _make_repr(cls, names)
    cls.__reduce__ = _make_reduce(cls, names)
    cls.__setstate__ = _make_setstate(cls, names, checks, setters)
    cls.__deepcopy__ = _make_deepcopy(cls, names, setters, native)
    if native:
        # The native constructor has no signature of its own to show.
        cls.__signature__ = _LazySignature(fields)
        _NATIVE_CLASSES.add(cls)
    _FINAL.add(cls)
    return cls


# Record class made by `record` -> its declared fields, in declaration order.
_DECLARED = {}


def _extended_record(cls):
    """The record class that ``cls`` derives from directly, or None."""
    parents = [base for base in cls.__bases__ if base in _DECLARED]
    if len(parents) > 1:
        raise TypeError("a record extends at most one record")
    return parents[0] if parents else None


def _declarations(annotations, namespace):
    """The fields a class body declares with `checked`, named and typed by its annotations."""
    fields = []
    for name, annotation in annotations.items():
        declared = namespace.get(name)
        if type(declared) is not Declared:
            raise TypeError("record field %r is not declared with checked()" % name)
        fields.append(declared.named(name, annotation))
    return tuple(fields)


def declared_fields(cls):
    """The fields of a record class in declaration order, each with ``name``, ``type``,
    ``default``, ``default_factory`` (`MISSING` where not given) and ``metadata``: those
    `record` keeps, or for another dataclass record those of its field table."""
    fields = _DECLARED.get(cls)
    if fields is None:
        import dataclasses

        fields = tuple(
            Declared(
                _MISSING if field.default is dataclasses.MISSING else field.default,
                _MISSING if field.default_factory is dataclasses.MISSING else field.default_factory,
                field.metadata, field.name, field.type,
            )
            for field in dataclasses.fields(cls)
        )
    return fields


def field_names(cls):
    """The field names of a record class, in declaration order."""
    return tuple(field.name for field in declared_fields(cls))


class _LazyFieldTable:
    """``__dataclass_fields__`` or ``__dataclass_params__`` of a class until first asked for:
    then both are made, as the host's dataclass machinery makes them for a class with these
    fields and options, and put in the class in place of the stand-ins."""

    __slots__ = ("attribute", "cls", "fields", "options")

    def __init__(self, attribute, cls, fields, options):
        self.attribute = attribute
        self.cls = cls
        self.fields = fields
        self.options = options

    def __get__(self, instance, owner=None):
        cls = self.cls
        if cls.__dict__.get(self.attribute) is self:
            _install_field_table(cls, self.fields, self.options)
        # Asked through a derived class, the table is that of the class it was made for.
        return cls.__dict__[self.attribute]


def lazy_field_table(cls, fields, **options):
    """Give the slotted class ``cls`` the host's dataclass field table, made on first use
    from ``fields`` (`Declared` entries, named, in order) with the options of
    ``dataclasses.dataclass``, so that ``dataclasses.fields``, ``asdict``, ``replace`` and
    ``is_dataclass`` treat it as the dataclass it behaves as. Nothing of the dataclasses
    module is loaded before then."""
    for attribute in ("__dataclass_fields__", "__dataclass_params__"):
        type.__setattr__(cls, attribute, _LazyFieldTable(attribute, cls, fields, options))


def _install_field_table(cls, fields, options):
    import dataclasses

    namespace = {
        "__annotations__": {field.name: field.type for field in fields},
        "__module__": cls.__module__,
        "__qualname__": cls.__qualname__,
        "__doc__": cls.__doc__ or "",
    }
    for field in fields:
        if field.default_factory is not _MISSING:
            namespace[field.name] = dataclasses.field(
                default_factory=field.default_factory, metadata=field.metadata
            )
        elif field.default is not _MISSING:
            namespace[field.name] = dataclasses.field(
                default=field.default, metadata=field.metadata
            )
        else:
            namespace[field.name] = dataclasses.field(metadata=field.metadata)
    model = dataclasses.dataclass(**options)(type(cls.__name__, (), namespace))
    type.__setattr__(cls, "__dataclass_params__", model.__dataclass_params__)
    type.__setattr__(cls, "__dataclass_fields__", model.__dataclass_fields__)


class _LazySignature:
    """The ``__signature__`` of a native record class, built when first asked for: most
    programs never ask, and a module of records imports without building one per class."""

    __slots__ = ("fields", "signature")

    def __init__(self, fields):
        self.fields = fields
        self.signature = None

    def __get__(self, instance, owner=None):
        signature = self.signature
        if signature is None:
            signature = self.signature = _signature(self.fields)
        return signature


def _signature(fields):
    import inspect

    parameters = []
    for field in fields:
        if field.default_factory is not _MISSING:
            default = _FRESH
        elif field.default is not _MISSING:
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


def _native_field(spec, field):
    """The registration entry of one field: its spec with the kinds as the native codes, the
    members of an enumeration field (they outlive any record, so holding one never keeps a
    record tracked by the collector), and whether a store of the field settles the records of
    the map it holds."""
    exact = spec.exact
    members = tuple(exact) if isinstance(exact, type) and issubclass(exact, enum.Enum) else ()
    return (
        spec.name,
        _native.FIELD_KINDS[spec.kind],
        exact,
        spec.nullable,
        spec.expected,
        _native.DEFAULT_KINDS[spec.default_kind],
        spec.default,
        members,
        bool(field.metadata.get(_SETTLES_KEY, False)),
    )


# Schemas


# Kinds of a field that is not a checked one, by its annotation.
_HINT_KINDS = {str: STR, int: INT, float: FLOAT, bool: BOOL, dict: DICT, list: LIST, tuple: TUPLE}
EXACT = "exact"


class FieldSpec:
    """One field of a record as the codecs and the native record core see it.

    ``kind`` is one of the kind names (``EXACT`` with ``exact`` the class a value must be);
    ``default_kind`` is "required", "value" (``default`` is the value), "fresh_dict",
    "fresh_list" or "fresh_call" (``default`` is the factory); ``elements`` are the record
    classes of a list's items or a map's values (empty when they are free values) and
    ``element_expected`` the text their type error names.
    """

    __slots__ = (
        "name", "kind", "exact", "nullable", "expected", "default_kind", "default", "elements",
        "element_expected",
    )

    def __init__(self, name, kind, exact, nullable, expected, default_kind, default, elements):
        self.name = name
        self.kind = kind
        self.exact = exact
        self.nullable = nullable
        self.expected = expected
        self.default_kind = default_kind
        self.default = default
        self.elements = elements
        self.element_expected = _expected_text(elements) if elements else ""

    def __repr__(self):
        return "FieldSpec(%r, %r)" % (self.name, self.exact or self.kind)


# Record class -> its field specs.
_SCHEMAS = {}


def schema_of(cls):
    """The field specs of a record class, in declaration order.

    For the records made by `record` they come from the `checked` declarations; for another
    slotted dataclass record, from its annotations (``X | None`` is nullable, an enumeration or
    record class is exact).
    """
    schema = _SCHEMAS.get(cls)
    if schema is None:
        schema = _SCHEMAS[cls] = tuple(_field_schema(cls, field) for field in declared_fields(cls))
    return schema


def _field_schema(cls, field):
    if _METADATA_KEY in field.metadata:
        check = field_check(field)
        kind, nullable, expected = check.kind, check.nullable, check.expected
    else:
        kind, nullable = _hint_kind(typing.get_type_hints(cls)[field.name])
        expected = qualified_name(kind) if isinstance(kind, type) else kind
        if nullable:
            expected = or_none(expected)
    exact = kind if isinstance(kind, type) else None
    if exact is not None:
        kind = EXACT
    if field.default_factory is not _MISSING:
        factory = field.default_factory
        default_kind = {dict: "fresh_dict", list: "fresh_list"}.get(factory, "fresh_call")
        default = factory
    elif field.default is not _MISSING:
        default_kind, default = "value", field.default
    else:
        default_kind, default = "required", None
    elements = _element_classes(field.type)
    elements = elements[1] if elements is not None else ()
    return FieldSpec(field.name, kind, exact, nullable, expected, default_kind, default, elements)


def _hint_kind(hint):
    nullable = False
    if typing.get_origin(hint) in (typing.Union, _UNION_TYPE):
        args = [arg for arg in typing.get_args(hint) if arg is not type(None)]
        nullable = len(args) < len(typing.get_args(hint))
        if len(args) != 1:
            return ANY, nullable
        hint = args[0]
    origin = typing.get_origin(hint) or hint
    if origin in _HINT_KINDS:
        return _HINT_KINDS[origin], nullable
    if isinstance(origin, type):
        return origin, nullable
    return ANY, nullable


_UNION_TYPE = type(int | None)


def _make_new(cls, fields):
    """Generate the checking constructor of ``cls``.

    The values are checked first, in declaration order; the record is then filled as an
    instance of a twin class with the same slots and no ``__setattr__`` of its own (plain slot
    stores), and finally given its real class. This keeps construction close to the cost of
    an unchecked slotted class.
    """
    names = tuple(field.name for field in fields)
    namespace = {"__slots__": names, "__qualname__": cls.__qualname__}
    if _extended_record(cls) is not None:
        # Plain stores into the twin's own slots, not the checked ones of the extended record.
        namespace["__setattr__"] = object.__setattr__
    twin = type(cls.__name__, cls.__bases__, namespace)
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
        if field.default_factory is not _MISSING:
            params.append(f"{name}=_FRESH")
            # A record made fresh for each record skips its own constructor's argument
            # handling: all its fields take their defaults anyway.
            factory = field.default_factory
            env[f"_factory_{index}"] = _DEFAULT_MAKERS.get(factory, factory)
            fresh = f"_factory_{index}()"
        elif field.default is not _MISSING:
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
            if field.default_factory is not _MISSING:
                defaults.append(f"self.{field.name} = _factory_{index}()")
            else:
                defaults.append(f"self.{field.name} = _default_{index}")
        maker_body = ["self = _object_new(_twin)", *defaults, "self.__class__ = _cls", "return self"]
        _DEFAULT_MAKERS[cls] = _compile("_make_default", [], maker_body, env, cls)
    return staticmethod(new)


def _has_default(field):
    return field.default is not _MISSING or field.default_factory is not _MISSING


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


def _values_getter(names):
    """A function giving a record's field values as a tuple, in declaration order. Made of
    ``attrgetter`` rather than generated source: no code is compiled for a record class while
    its module is imported."""
    if len(names) > 1:
        return attrgetter(*names)
    if names:
        (one,) = names
        get_one = attrgetter(one)
        return lambda record: (get_one(record),)
    return lambda record: ()


def _make_eq(cls, names):
    values = _values_getter(names)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return values(self) == values(other)

    __eq__.__qualname__ = f"{cls.__qualname__}.__eq__"
    return __eq__


_NO_HASH = object()


def _refuse_assignment(self, name, value):
    import dataclasses

    raise dataclasses.FrozenInstanceError(f"cannot assign to field {name!r}")


def _refuse_deletion(self, name):
    import dataclasses

    raise dataclasses.FrozenInstanceError(f"cannot delete field {name!r}")


def _make_hash(cls, names):
    values = _values_getter(names)

    def __hash__(self):
        return hash(values(self))

    __hash__.__qualname__ = f"{cls.__qualname__}.__hash__"
    return __hash__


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
    values = _values_getter(names)

    # The state is the tuple of field values in declaration order; the instance is made
    # before its state is set, so that records which reach themselves pickle too.
    def __reduce__(self):
        return (_blank, (type(self),), values(self))

    __reduce__.__qualname__ = f"{cls.__qualname__}.__reduce__"
    return __reduce__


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


def deepcopy(value, memo=None):
    """The host's deep copy; its module is loaded by the first copy, not with the records."""
    global deepcopy
    from copy import deepcopy

    return deepcopy(value, memo)


def _make_deepcopy(cls, names, setters, native):
    ordered = tuple(setters[name] for name in names)
    if native:
        values_of = _native.record_values
    else:

        def values_of(record):
            return tuple(getattr(record, name) for name in names)

    def __deepcopy__(self, memo):
        copied = _blank(type(self))
        memo[id(self)] = copied
        for setter, value in zip(ordered, values_of(self)):
            # A default never made stays so in the copy: both are equally empty.
            setter(copied, value if value is _PENDING else deepcopy(value, memo))
        return copied

    __deepcopy__.__qualname__ = f"{cls.__qualname__}.__deepcopy__"
    return __deepcopy__


# Copies


def held_values(record):
    """The field values of ``record`` in declaration order, as the record holds them: a fresh
    default the record has not made yet (its field was never read) is `PENDING`, which a record
    of the same class takes back for that field as the same unmade default. For copies that
    share or pass on fields without making what was never needed."""
    if type(record) in _NATIVE_CLASSES:
        return _native.record_values(record)
    return tuple(getattr(record, name) for name in field_names(type(record)))


PENDING = _PENDING


def settle_units(mapping):
    """Let the records that the map ``mapping`` holds (a whole document's units, just built)
    leave the cycle collector's view where they can: a record whose containers and records are
    held by it alone, and hold nothing else the collector tracks, costs it nothing until one of
    its fields is read again. Nothing a caller sees of the records changes."""
    if _native is not None and type(mapping) is dict:
        _native.record_settle_values(mapping)


def copy_record(value, **changes):
    """A copy of the record ``value`` with the fields named in ``changes`` replaced.

    The copy shares no record, list or map with ``value``: nested records and the records inside
    lists and maps (by the fields' element annotations, ``dict[str, X]`` and ``list[X]``) are
    copied in turn, every other list or map is copied one level. Texts, numbers and enumeration
    members are immutable and shared. Elements that are not of their annotated records raise
    the shared type error. Works for every slotted dataclass record, checked or not.
    """
    return record_copier(type(value))(value, **changes)


def record_copier(cls):
    """The copy function of the record class ``cls``: ``copier(value, **changes)`` is
    `copy_record` for records of exactly that class, without looking the class up."""
    return _copier_of(cls)


# Record class -> its generated copy function.
_COPIERS = {}
_KEEP = object()


def _copier_of(cls):
    copier = _COPIERS.get(cls)
    if copier is None:
        # A record reached again while its own copier is being made (a cyclic record) goes
        # through the look-up.
        _COPIERS[cls] = lambda value, **changes: _COPIERS[cls](value, **changes)
        try:
            copier = _COPIERS[cls] = _make_copier(cls)
        except BaseException:
            del _COPIERS[cls]
            raise
    return copier


def _record_classes(annotation):
    """The record classes an annotation names (itself, or the members of a union), or ()."""
    if _is_record_class(annotation):
        return (annotation,)
    if typing.get_origin(annotation) is typing.Union:
        classes = tuple(a for a in typing.get_args(annotation) if a is not type(None))
        if classes and all(_is_record_class(a) for a in classes):
            return classes
    return ()


def _element_classes(annotation):
    """(container type, record classes of its elements) of a list or map field, or None."""
    origin = typing.get_origin(annotation) or annotation
    if origin is dict:
        args = typing.get_args(annotation)
        return dict, _record_classes(args[1]) if len(args) == 2 else ()
    if origin is list:
        args = typing.get_args(annotation)
        return list, _record_classes(args[0]) if len(args) == 1 else ()
    return None


def _expected_text(classes):
    names = [qualified_name(cls) for cls in classes]
    return names[0] if len(names) == 1 else union(*names)


def _make_copier(cls):
    if not _is_record_class(cls):
        raise TypeError("record expected; got %s" % qualified_name(cls))
    env = {"_cls": cls, "_KEEP": _KEEP, "_PENDING": _PENDING}
    # The record comes in under a name no field can have (field names are identifiers that
    # the copy takes as keywords).
    params = ["_record_"]
    args = []
    native = cls in _NATIVE_CLASSES
    body = []
    if native:
        # The values as held: a default never made is passed on unmade, not made to be copied.
        env["_values"] = _native.record_values
        body.append("_values_ = _values(_record_)")
    for index, spec in enumerate(schema_of(cls)):
        name = spec.name
        params.append(f"{name}=_KEEP")
        got = f"_values_[{index}]" if native else f"_record_.{name}"
        if native and spec.default_kind.startswith("fresh"):
            copied = _copy_source(spec, index, got, env)
            copied = f"(_PENDING if {got} is _PENDING else {copied})"
        else:
            copied = _copy_source(spec, index, got, env)
        args.append(f"({copied} if {name} is _KEEP else {name})")
    env["_dict"] = dict
    env["_list"] = list
    body.append(f"return _cls({', '.join(args)})")
    return _compile("copy", params, body, env, cls)


def _copy_source(spec, index, got, env):
    """Source of the copy of one field's value ``got``."""
    if spec.kind == EXACT and _is_record_class(spec.exact):
        env[f"_copy_{index}"] = _copier_of(spec.exact)
        return f"(None if {got} is None else _copy_{index}({got}))"
    if spec.kind in (DICT, LIST) and spec.elements:
        env[f"_items_{index}"] = _element_copier(spec.kind, spec.elements, spec.element_expected)
        return f"_items_{index}({got})"
    if spec.kind == DICT:
        return f"_dict({got})"
    if spec.kind == LIST:
        return f"_list({got})"
    return got


# How `copy_plan` says each field's value is copied, as `_copy_source` copies it.
COPY_SHARED, COPY_RECORD, COPY_DICT, COPY_LIST, COPY_RECORD_DICT, COPY_RECORD_LIST = range(6)


def copy_plan(cls):
    """How the copier of ``cls`` copies each field, for a native copier that must copy as it does:
    (field name, one of the COPY_ codes, the record classes it copies there) in declaration
    order."""
    plan = []
    for spec in schema_of(cls):
        if spec.kind == EXACT and _is_record_class(spec.exact):
            plan.append((spec.name, COPY_RECORD, (spec.exact,)))
        elif spec.kind in (DICT, LIST) and spec.elements:
            plan.append((spec.name, COPY_RECORD_DICT if spec.kind == DICT else COPY_RECORD_LIST, spec.elements))
        elif spec.kind == DICT:
            plan.append((spec.name, COPY_DICT, ()))
        elif spec.kind == LIST:
            plan.append((spec.name, COPY_LIST, ()))
        else:
            plan.append((spec.name, COPY_SHARED, ()))
    return tuple(plan)


def _is_record_class(cls):
    # As the host's dataclass test, without making a record class's field table for it.
    return isinstance(cls, type) and (cls in _DECLARED or hasattr(cls, "__dataclass_fields__"))


def _element_copier(container, classes, expected):
    if len(classes) == 1:
        # One record class: the check is a type test and the copy a direct call.
        (only,) = classes
        copy_only = _copier_of(only)

        def check(item):
            if type(item) is not only:
                raise type_error(expected, item)
            return copy_only(item)

    else:
        copiers = {cls: _copier_of(cls) for cls in classes}

        def check(item):
            copier = copiers.get(type(item))
            if copier is None:
                raise type_error(expected, item)
            return copier(item)

    if container == DICT:

        def copy_map(values):
            result = {}
            # Iterating the live map: a map resized meanwhile stops the copy with the
            # interpreter's "dictionary changed size during iteration".
            for key, item in values.items():
                if not isinstance(key, str):
                    raise type_error("str", key)
                result[key] = check(item)
            return result

        return copy_map

    def copy_list(values):
        return [check(item) for item in values]

    return copy_list
