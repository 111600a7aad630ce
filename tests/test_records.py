"""The rules every mutable record of the model shares: fields, checks, defaults, equality,
text form, field listing, map conversion, copying, pickling and finality."""

import copy
import dataclasses
import inspect
import pickle
import subprocess
import sys

import pytest

from varnu import _records
from varnu.data import structure as s
from varnu.types.match import MatchResult

from paths import PYTHON_DIR

S = "varnu.data.structure."

# Every record with its fields in declaration order and one valid set of required values.
RECORDS = [
    (s.TextPart, ["value"], {"value": "x"}),
    (s.CodePart, ["ref"], {"ref": "c1"}),
    (s.Tags, ["source_tag_map", "target_tag_map", "source_parts", "target_parts"], {}),
    (s.TargetTags, ["tag_map", "parts"], {}),
    (s.Plural, ["variant", "count", "category", "extensions"], {"variant": "v"}),
    (
        s.Meta,
        ["usage_count", "last_used", "first_used", "created", "updated", "max_length",
         "min_length", "extensions"],
        {},
    ),
    (s.Origin, ["system", "project", "creator_id", "extensions"], {}),
    (s.Comment, ["context", "timestamp", "origin", "context_key", "extensions"], {"context": "c"}),
    (s.AdjacentContext, ["unit_id", "source", "target", "extensions"], {}),
    (
        s.TargetData,
        ["text", "status", "tags", "plural", "meta", "comments", "extensions"],
        {},
    ),
    (
        s.Data,
        ["source", "target", "targets", "plural", "tags", "meta", "status", "comments",
         "previous_context", "next_context", "extensions"],
        {"source": "s"},
    ),
    (
        s.BaseStructure,
        ["source_locale", "target_locale", "data", "target_locales", "format_version",
         "export_origin", "export_timestamp", "source_language", "target_language",
         "target_languages", "extensions"],
        {"source_locale": "en", "target_locale": None, "data": {}},
    ),
    (
        s.StreamingStructure,
        ["source_locale", "target_locale", "items", "target_locales", "format_version",
         "export_origin", "export_timestamp", "source_language", "target_language",
         "target_languages", "extensions"],
        {"source_locale": "en", "target_locale": None, "items": iter(())},
    ),
    (
        s.ConversionStats,
        ["units_read", "units_written", "input_bytes", "output_bytes", "seconds"],
        {"units_read": 1, "units_written": 1, "input_bytes": 10, "output_bytes": 12,
         "seconds": 0.5},
    ),
    (
        MatchResult,
        ["unit_id", "score", "kind", "source_equal", "tags_equal", "previous_equal",
         "next_equal", "translation", "placeholders_reformed", "can_apply"],
        {"unit_id": "u", "score": 0.5, "kind": "fuzzy", "source_equal": False,
         "tags_equal": True, "previous_equal": True, "next_equal": True},
    ),
]



def python_twin(cls, frozen=False):
    """The same record built with the Python constructor and checks instead of the native ones."""
    name = ("PythonFrozen" if frozen else "Python") + cls.__name__
    namespace = {"__annotations__": {}, "__module__": __name__, "__qualname__": name}
    for field in dataclasses.fields(cls):
        check = _records.field_check(field)
        namespace["__annotations__"][field.name] = field.type
        if field.default_factory is not dataclasses.MISSING:
            default = {"fresh": field.default_factory}
        else:
            default = {"default": field.default}
        namespace[field.name] = _records.checked(check.kind, nullable=check.nullable, **default)
    if frozen and cls.__hash__ is None:
        namespace["__hash__"] = None
    twin = _records.record(type(name, (), namespace), native=False, frozen=frozen)
    globals()[name] = twin  # so that pickle finds it by name
    return twin


# Every rule below holds for both ways of building a record.
RECORDS = RECORDS + [(python_twin(cls), names, required) for cls, names, required in RECORDS]
RECORD_IDS = [
    cls.__name__ + ("-native" if cls in _records._NATIVE_CLASSES else "-python")
    for cls, _, _ in RECORDS
]


def build(cls, required):
    return cls(**dict(required))


@pytest.mark.parametrize(("cls", "names", "required"), RECORDS, ids=RECORD_IDS)
def test_fields_in_declaration_order_and_no_other_attribute(cls, names, required):
    record = build(cls, required)
    assert [field.name for field in dataclasses.fields(cls)] == names
    assert list(inspect.signature(cls).parameters) == names
    assert list(dataclasses.asdict(record)) == names
    assert not hasattr(record, "__dict__")
    with pytest.raises(AttributeError):
        record.not_a_field = 1


@pytest.mark.parametrize(("cls", "names", "required"), RECORDS, ids=RECORD_IDS)
def test_positional_construction_equals_named(cls, names, required):
    by_name = build(cls, required)
    by_position = cls(*[required[name] for name in names if name in required])
    assert by_position == by_name


@pytest.mark.parametrize(("cls", "names", "required"), RECORDS, ids=RECORD_IDS)
def test_fresh_default_containers(cls, names, required):
    first, second = build(cls, required), build(cls, required)
    for name in names:
        if name in required:
            continue
        value = getattr(first, name)
        if isinstance(value, (dict, list)) or dataclasses.is_dataclass(value):
            assert value is not getattr(second, name), name


@pytest.mark.parametrize(("cls", "names", "required"), RECORDS, ids=RECORD_IDS)
def test_field_cannot_be_deleted(cls, names, required):
    record = build(cls, required)
    for name in names:
        before = getattr(record, name)
        with pytest.raises(AttributeError) as info:
            delattr(record, name)
        assert str(info.value) == f"'{cls.__name__}' object attribute '{name}' cannot be deleted"
        assert getattr(record, name) is before


@pytest.mark.parametrize(("cls", "names", "required"), RECORDS, ids=RECORD_IDS)
def test_unhashable_and_equal_by_fields(cls, names, required):
    record = build(cls, required)
    with pytest.raises(TypeError):
        {record}
    with pytest.raises(TypeError):
        hash(record)
    assert record == build(cls, required)
    assert not record != build(cls, required)
    assert record != dataclasses.asdict(record)
    assert record != tuple(getattr(record, name) for name in names)


@pytest.mark.parametrize(("cls", "names", "required"), RECORDS, ids=RECORD_IDS)
def test_text_form(cls, names, required):
    record = build(cls, required)
    inner = ", ".join(f"{name}={getattr(record, name)!r}" for name in names)
    assert repr(record) == f"{cls.__name__}({inner})"


@pytest.mark.parametrize(("cls", "names", "required"), RECORDS, ids=RECORD_IDS)
def test_derived_kind_cannot_be_instantiated(cls, names, required):
    derived = type("Derived", (cls,), {"__slots__": ()})
    with pytest.raises(TypeError):
        derived(**required)
    assert type(build(cls, required)) is cls


@pytest.mark.parametrize(("cls", "names", "required"), RECORDS, ids=RECORD_IDS)
def test_deep_copy_and_pickle(cls, names, required):
    if "items" in required:
        required = dict(required, items=[("u1", s.Data("a"))])
    record = build(cls, required)
    for clone in (copy.deepcopy(record), pickle.loads(pickle.dumps(record))):
        assert type(clone) is cls
        assert clone == record
        for name in names:
            value = getattr(record, name)
            if isinstance(value, (dict, list)) or dataclasses.is_dataclass(value):
                assert getattr(clone, name) is not value, name


def full_unit():
    tie_map = {"c1": "stands in for a tie record"}
    return s.Data(
        source="Hello <b>world</b>",
        target="Hallo",
        targets={
            "de": s.TargetData(
                text="Hallo Welt",
                status=s.TranslationStatus.REVIEWED,
                tags=s.TargetTags(
                    tag_map=dict(tie_map), parts=[s.TextPart("Hallo"), s.CodePart("c1")]
                ),
                plural=s.Plural("worlds", 2, s.PluralCategory.OTHER),
                meta=s.Meta(usage_count=3, created="20240101T000000Z"),
                comments=[s.Comment("note", origin=s.Origin(creator_id="me"))],
                extensions={"k": [1, 2]},
            )
        },
        plural=s.Plural("world", category=s.PluralCategory.ONE, extensions={"gettext_index": 0}),
        tags=s.Tags(source_tag_map=tie_map, source_parts=[s.TextPart("Hello "), s.CodePart("c1")]),
        meta=s.Meta(max_length=40),
        status=s.TranslationStatus.TRANSLATED,
        comments=[s.Comment("c", extensions={"po_comment_kind": "translator"})],
        previous_context=s.AdjacentContext("u0", "Before"),
        next_context=s.AdjacentContext("u2", "After", "Danach"),
        extensions={"input_format": "po"},
    )


def test_nested_unit_copies_pickles_and_converts():
    unit = full_unit()
    clone = copy.deepcopy(unit)
    assert clone == unit
    assert clone.targets["de"].tags.parts[1] is not unit.targets["de"].tags.parts[1]
    clone.targets["de"].status = s.TranslationStatus.REJECTED
    assert unit.targets["de"].status is s.TranslationStatus.REVIEWED
    assert clone != unit

    restored = pickle.loads(pickle.dumps(unit, protocol=pickle.HIGHEST_PROTOCOL))
    assert restored == unit
    assert restored.status is s.TranslationStatus.TRANSLATED

    mapped = dataclasses.asdict(unit)
    assert list(mapped["targets"]["de"]) == [
        "text", "status", "tags", "plural", "meta", "comments", "extensions"
    ]
    assert mapped["targets"]["de"]["status"] is s.TranslationStatus.REVIEWED
    assert mapped["targets"]["de"]["tags"]["parts"] == [{"value": "Hallo"}, {"ref": "c1"}]
    assert mapped["next_context"] == {
        "unit_id": "u2", "source": "After", "target": "Danach", "extensions": {}
    }


def test_record_that_reaches_itself_copies_and_pickles():
    unit = s.Data("loop")
    unit.extensions["self"] = unit
    clone = copy.deepcopy(unit)
    assert clone.extensions["self"] is clone
    restored = pickle.loads(pickle.dumps(unit))
    assert restored.extensions["self"] is restored
    assert "Data(source='loop'" in repr(unit)


class _ForgedTextPart:
    """Pickles as a text part whose state holds an integer."""

    def __reduce__(self):
        blank, args, _ = s.TextPart("x").__reduce__()
        return blank, args, (7,)


def test_unpickling_checks_the_state():
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        pickle.loads(pickle.dumps(_ForgedTextPart()))


PYTHON_DATA = PythonData  # noqa: F821 (made by python_twin)
PYTHON_STATS = PythonConversionStats  # noqa: F821


@pytest.mark.parametrize("data", [s.Data, PYTHON_DATA], ids=["native", "python"])
@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"source": None}, "str object expected; got None"),
        ({"source": "s", "target": 1}, "str or None object expected; got int"),
        ({"source": "s", "targets": []}, "dict object expected; got list"),
        ({"source": "s", "meta": None}, "varnu.data.structure.Meta object expected; got None"),
        ({"source": "s", "status": "new"},
         "varnu.data.structure.TranslationStatus object expected; got str"),
        ({"source": "s", "comments": ()}, "list object expected; got tuple[]"),
        ({"status": "new", "source": 1}, "str object expected; got int"),
    ],
)
def test_both_paths_check_alike(data, arguments, message):
    with pytest.raises(TypeError) as info:
        data(**arguments)
    assert str(info.value) == message
    unit = data("s")
    field, value = list(arguments.items())[-1]
    before = getattr(unit, field)
    with pytest.raises(TypeError) as info:
        setattr(unit, field, value)
    assert str(info.value) == message
    assert getattr(unit, field) is before


@pytest.mark.parametrize("stats", [s.ConversionStats, PYTHON_STATS], ids=["native", "python"])
def test_both_paths_convert_seconds(stats):
    record = stats(1, 2, 3, 4, 3)
    assert type(record.seconds) is float and record.seconds == 3.0
    with pytest.raises(TypeError, match="^float object expected; got str$"):
        record.seconds = "3"
    assert record.seconds == 3.0


@pytest.mark.parametrize("data", [s.Data, PYTHON_DATA], ids=["native", "python"])
def test_both_paths_report_argument_mistakes(data):
    with pytest.raises(TypeError):
        data()
    with pytest.raises(TypeError):
        data("s", language="de")
    with pytest.raises(TypeError):
        data("s", source="t")
    with pytest.raises(TypeError):
        data(*["s"] * 12)


def test_a_field_named_like_a_builtin_is_checked():
    from varnu._records import FLOAT, checked, record
    from varnu.data.structure import TranslationStatus

    @record(native=False)
    class Probe:
        """A field may be named like the builtin the generated checks use."""

        type: TranslationStatus = checked(TranslationStatus)
        seconds: float = checked(FLOAT, default=0.0)

    probe = Probe(TranslationStatus.NEW, 2)
    assert probe.type is TranslationStatus.NEW and probe.seconds == 2.0
    with pytest.raises(TypeError, match="TranslationStatus object expected; got str"):
        Probe("new")


@pytest.mark.parametrize(("cls", "names", "required"), RECORDS, ids=RECORD_IDS)
def test_the_class_call_slot_builds_alike(cls, names, required):
    # The host's own class call (tp_new, then the initialiser) gives what a call of the class
    # gives, errors included.
    assert type.__call__(cls, **required) == build(cls, required)
    assert cls.__new__(cls, **required) == build(cls, required)
    for call in (cls, lambda *a, **k: type.__call__(cls, *a, **k)):
        with pytest.raises(TypeError) as info:
            call(**dict(required, not_a_field=1))
        assert "not_a_field" in str(info.value)


class _ClaimsText:
    """Not a text, though it says so."""

    __class__ = str


class _ClaimsStatus:
    __class__ = s.TranslationStatus


class _Name(str):
    """A text subclass whose comparison and hash say nothing about its characters."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return 0

    def __str__(self):
        raise RuntimeError("never asked")


class _BadFloat:
    def __float__(self):
        raise RuntimeError("no number")


class _NotAFloat:
    def __float__(self):
        return "1.0"


class _HostileModule(type):
    @property
    def __module__(cls):
        raise RuntimeError("no module")


_Unnamed = _HostileModule("_Unnamed", (), {})

PYTHON_MATCH = PythonMatchResult  # noqa: F821


@pytest.mark.parametrize(
    ("data", "stats", "match"),
    [(s.Data, s.ConversionStats, MatchResult), (PYTHON_DATA, PYTHON_STATS, PYTHON_MATCH)],
    ids=["native", "python"],
)
@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda d, c, m: d(_ClaimsText()), TypeError, "str object expected; got test_records._ClaimsText"),
        (lambda d, c, m: d("s", status=_ClaimsStatus()), TypeError,
         "varnu.data.structure.TranslationStatus object expected; got test_records._ClaimsStatus"),
        (lambda d, c, m: d("s", targets=_ClaimsText()), TypeError, "dict object expected; got test_records._ClaimsText"),
        (lambda d, c, m: c(1, 2, 3, 4, 10**400), TypeError, "float object expected; got int"),
        (lambda d, c, m: c(1, 2, 3, 4, _BadFloat()), RuntimeError, "no number"),
        (lambda d, c, m: c(1, 2, 3, 4, _NotAFloat()), TypeError, "float object expected; got test_records._NotAFloat"),
        (lambda d, c, m: d(_Unnamed()), TypeError, "str object expected; and errored formatting real type!"),
        (lambda d, c, m: m("u", 1, "fuzzy", 1, True, True, True), TypeError, "bool object expected; got int"),
    ],
)
def test_hostile_values_are_refused_alike(data, stats, match, make, error, message):
    with pytest.raises(error) as info:
        make(data, stats, match)
    assert str(info.value) == message


@pytest.mark.parametrize("data", [s.Data, PYTHON_DATA], ids=["native", "python"])
def test_hostile_texts_are_plain_texts(data):
    unit = data(_Name("source"), extensions={"n": 10**1000})
    assert type(unit.source) is _Name
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        setattr(unit, str.__new__(_Name, "source"), 5)
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        setattr(unit, "target", 5)
    assert s.Plural("v", 10**1000).count == 10**1000


@pytest.mark.parametrize(
    "call",
    [lambda cls, kw: cls.__new__(cls, **kw), lambda cls, kw: cls(**kw)],
    ids=["class-slot", "call"],
)
def test_keyword_values_stay_alive_while_checks_run(call):
    # A check that runs Python code (the float conversion) may empty the caller's keyword map;
    # the values already placed must stay valid.
    import gc

    class Clearing:
        def __float__(self):
            for referrer in gc.get_referrers(self):
                if type(referrer) is dict and "kind" in referrer:
                    referrer.clear()
            # Reuse the freed memory, so that a value read after being freed shows.
            junk = ["".join(["x", str(i)]) for i in range(1000)]
            del junk
            return 0.5

    kind = "".join(["fu", "zzy"])
    arguments = {
        "unit_id": "u", "score": Clearing(), "kind": kind, "source_equal": True,
        "tags_equal": True, "previous_equal": True, "next_equal": True,
        "translation": "".join(["Ha", "llo"]),
    }
    del kind
    record = call(MatchResult, arguments)
    assert record.kind == "fuzzy" and record.translation == "Hallo" and record.score == 0.5


def _frozen_samples():
    from varnu.parsers.interchange import NativeDocumentSnapshot
    from varnu.placeholders import PlaceholderOccurrence, PlaceholderProjection, PlaceholderRole
    from varnu.placeholders import PlaceholderSyntax, PlaceholderValueType, ReformedTarget
    from varnu.types.content import ConversionReport, TagAttribute

    occurrence = (
        PlaceholderSyntax.C_PRINTF, PlaceholderRole.VALUE, PlaceholderValueType.STRING,
        "1", 0, 2, None, None, "%s",
    )
    return [
        (TagAttribute, (None, "id", "x"), True),
        (ConversionReport, ((),), True),
        (PlaceholderOccurrence, occurrence, True),
        (ReformedTarget, ("t", False, "sig"), True),
        (PlaceholderProjection, ("t", {}, [], "ph"), False),
        (NativeDocumentSnapshot, ("en", None, (), "0.1", "", "", None, None, (), ()), True),
    ]


FROZEN = [
    (made, values, hashable)
    for cls, values, hashable in _frozen_samples()
    for made in (cls, python_twin(cls, frozen=True))
]


@pytest.mark.parametrize(
    ("cls", "values", "hashable"), FROZEN,
    ids=[cls.__name__ + ("-native" if cls in _records._NATIVE_CLASSES else "-python") for cls, _, _ in FROZEN],
)
def test_frozen_records_refuse_changes_and_hash_by_their_fields(cls, values, hashable):
    record = cls(*values)
    first = dataclasses.fields(cls)[0].name
    for change in (lambda: setattr(record, first, values[0]), lambda: delattr(record, first),
                   lambda: setattr(record, "other", 1)):
        with pytest.raises(dataclasses.FrozenInstanceError):
            change()
    assert getattr(record, first) == values[0]
    assert record == cls(*values) and record != values
    if hashable:
        assert hash(record) == hash(tuple(values)) and len({record, cls(*values)}) == 1
    else:
        with pytest.raises(TypeError, match="unhashable"):
            hash(record)
    for copied in (copy.copy(record), copy.deepcopy(record), pickle.loads(pickle.dumps(record))):
        assert copied == record and type(copied) is cls
    assert repr(record).startswith(cls.__qualname__ + "(" + first + "=")


@pytest.mark.parametrize("frozen", [False, True])
@pytest.mark.parametrize("native", [False, True])
def test_frozen_and_mutable_records_check_their_fields_alike(native, frozen):
    @_records.record(native=native, frozen=frozen)
    class Sample:
        """A scratch record."""

        name: str = _records.checked(_records.STR)
        count: int = _records.checked(_records.INT, nullable=True, default=None)

    with pytest.raises(TypeError) as caught:
        Sample(1)
    assert str(caught.value) == "str object expected; got int"
    with pytest.raises(TypeError) as caught:
        Sample("x", "2")
    assert str(caught.value) == "int or None object expected; got str"
    assert Sample("x", 2).count == 2


def test_field_kind_codes_come_from_the_native_core():
    from varnu import _native

    kinds = [_records.ANY, _records.STR, _records.INT, _records.FLOAT, _records.BOOL,
             _records.DICT, _records.LIST, _records.TUPLE, _records.EXACT]
    assert sorted(_native.FIELD_KINDS) == sorted(kinds)
    assert sorted(_native.FIELD_KINDS.values()) == list(range(len(kinds)))
    defaults = {spec.default_kind for cls, _, _ in RECORDS for spec in _records.schema_of(cls)}
    assert defaults <= set(_native.DEFAULT_KINDS)


def test_copy_shares_no_record_list_or_map_and_takes_replacements_as_given():
    from varnu.data.tag_types import TieData, TieType

    tie = TieData("c1", TieType.B_OPEN, attributes={"k": ["v"]})
    unit = s.Data(
        "s",
        targets={"de": s.TargetData("d", comments=[s.Comment("n")])},
        tags=s.Tags(source_tag_map={"c1": tie}, source_parts=[s.CodePart("c1"), s.TextPart("x")]),
        extensions={"list": [1]},
    )
    replaced = {}
    copied = _records.copy_record(unit, extensions=replaced)
    assert copied.extensions is replaced
    copied.extensions = dict(unit.extensions)
    assert copied == unit
    assert copied.targets is not unit.targets and copied.targets["de"] is not unit.targets["de"]
    assert copied.targets["de"].comments[0] is not unit.targets["de"].comments[0]
    assert copied.tags.source_tag_map["c1"] is not tie
    assert copied.tags.source_tag_map["c1"].attributes is not tie.attributes
    assert copied.tags.source_parts[1] is not unit.tags.source_parts[1]
    # Free values inside a map are shared, as a one-level copy of the map shares them.
    assert copied.tags.source_tag_map["c1"].attributes["k"] is tie.attributes["k"]


_FIRST_USE = r'''
import sys
import varnu.parse
print(sorted({"dataclasses", "inspect", "ast", "dis", "tokenize"} & set(sys.modules)))
document = varnu.parse.tmx(sys.argv[1], progress=False)
print(sorted({"dataclasses", "lxml", "pathlib"} & set(sys.modules)))
import dataclasses
from varnu.data.structure import Data
from varnu.parsers.tmx.models import HeaderData
(unit,) = document.data.values()
# The first use comes through a derived class, then through an instance.
derived = type("Derived", (Data,), {"__slots__": ()})
print([field.name for field in dataclasses.fields(derived)] == list(Data.__match_args__))
print(dataclasses.fields(unit) == dataclasses.fields(Data), dataclasses.is_dataclass(unit))
changed = dataclasses.replace(unit, source="changed")
print(changed.source, changed.targets is unit.targets, changed.status is unit.status)
print([(field.name, field.kw_only) for field in dataclasses.fields(HeaderData)][:2])
header = HeaderData(origin="o", timestamp="", srclang="en", tgtlang="", extensions={})
print(dataclasses.asdict(dataclasses.replace(header, origin="p"))["origin"])
'''


def test_reading_loads_no_dataclass_machinery_nor_lxml_and_field_tables_come_on_first_use(tmp_path):
    path = tmp_path / "one.tmx"
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
        'creationtool="t" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
        'adminlang="en" o-tmf="x"/><body><tu tuid="u1"><tuv xml:lang="en-US"><seg>Open</seg>'
        '</tuv><tuv xml:lang="de-DE"><seg>Offnen</seg></tuv></tu></body></tmx>\n',
        encoding="utf-8",
    )
    result = subprocess.run(
        [sys.executable, "-c", _FIRST_USE, str(path)], capture_output=True, text=True,
        env={"PYTHONPATH": str(PYTHON_DIR)}, check=True,
    )
    assert result.stdout.splitlines() == [
        "[]", "[]", "True", "True True", "changed True True",
        "[('origin', True), ('timestamp', True)]", "p",
    ]


def _extension_pair(native):
    class Base:
        name: str = _records.checked(_records.STR)
        size: int = _records.checked(_records.INT, default=0)

    Base.__qualname__ = Base.__name__ = "ExtendedBase" + ("Native" if native else "Python")
    Base = _records.record(Base, native=native)

    class Extended(Base):
        note: str = _records.checked(_records.STR, default="")

    Extended.__qualname__ = Extended.__name__ = "Extended" + ("Native" if native else "Python")
    return Base, _records.record(Extended)


ExtendedBaseNative, ExtendedNative = _extension_pair(True)
ExtendedBasePython, ExtendedPython = _extension_pair(False)


@pytest.mark.parametrize("Base, Extended", [(ExtendedBaseNative, ExtendedNative),
                                            (ExtendedBasePython, ExtendedPython)],
                         ids=["native", "python"])
def test_a_record_extends_the_record_it_derives_from(Base, Extended):
    extended = Extended("a", 2, note="n")
    assert isinstance(extended, Base)
    assert (extended.name, extended.size, extended.note) == ("a", 2, "n")
    assert Extended(name="b").size == 0
    assert [field.name for field in dataclasses.fields(Extended)] == ["name", "size", "note"]
    assert repr(extended) == f"{Extended.__qualname__}(name='a', size=2, note='n')"
    assert extended != Base("a", 2) and extended == Extended("a", 2, "n")
    assert pickle.loads(pickle.dumps(extended)) == extended
    assert copy.deepcopy(extended) == extended
    assert dataclasses.replace(extended, size=3).size == 3
    extended.size = 5
    assert extended.size == 5
    for build in (lambda: Extended(1), lambda: Extended("a", note=2)):
        with pytest.raises(TypeError):
            build()
    with pytest.raises(TypeError):
        extended.name = None
    # A plain class derived from the extension is still refused.
    with pytest.raises(TypeError):
        type("Derived", (Extended,), {"__slots__": ()})("a")
    with pytest.raises(TypeError, match="inherits"):
        @_records.record
        class Again(Base):
            size: int = _records.checked(_records.INT)
