import importlib
import subprocess
import sys
import types

import pytest

import varnu
from varnu import _api

from paths import ROOT


def _python(code):
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True,
        env={"PYTHONPATH": str(ROOT / "python")}, check=True,
    )
    return result.stdout.strip()


def test_import_loads_only_the_root_and_the_table():
    loaded = _python(
        "import sys, varnu; print(sorted(m for m in sys.modules if m.split('.')[0] == 'varnu'))"
    )
    assert loaded == "['varnu', 'varnu._api']"


def test_listing_shows_exactly_the_public_names():
    assert dir(varnu) == [
        "Varnu", "async_", "convert", "database", "export", "parse", "placeholders", "stream",
        "types", "write",
    ]
    first, second = _api.public_dir(), _api.public_dir()
    assert first == second == _api.PUBLIC_NAMES and first is not second
    first.append("db")
    assert "db" not in _api.PUBLIC_NAMES and "db" not in second


def test_tables_are_disjoint_and_complete():
    legacy = set(_api._LEGACY_TYPES)
    assert not (_api._PUBLIC_MODULES & _api._LEGACY_MODULES)
    assert not (legacy & (_api._PUBLIC_MODULES | _api._LEGACY_MODULES))
    assert "Varnu" not in legacy | _api._PUBLIC_MODULES | _api._LEGACY_MODULES
    assert set(_api.PUBLIC_NAMES) == _api._PUBLIC_MODULES | {"Varnu"}
    assert len(legacy) == 20
    assert all(attr == key for key, (_, attr) in _api._LEGACY_TYPES.items())
    assert list(_api._LEGACY_TYPES) == sorted(_api._LEGACY_TYPES)


@pytest.mark.parametrize(
    "name", ["nothing", "logic", "VARNU", "varnu", "Types", " types", "types ", "DATA", "__path_x__"]
)
def test_unknown_names_raise_the_bare_name(name):
    code = (
        "import sys, varnu\n"
        "try:\n"
        f"    getattr(varnu, {name!r})\n"
        "except AttributeError as e:\n"
        "    print(repr(e.args), sorted(m for m in sys.modules if m.startswith('varnu')))\n"
    )
    assert _python(code) == f"({name!r},) ['varnu', 'varnu._api']"


def test_attribute_probes_see_an_absent_attribute():
    assert not hasattr(varnu, "__wrapped__")
    assert getattr(varnu, "nonexistent", 7) == 7


def test_non_text_name_is_a_type_error():
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        _api.get_attribute(3)


class _FailingFinder:
    """Fails the first import of one module, to show that failures pass unchanged."""

    def __init__(self, fullname, error):
        self.fullname, self.error, self.calls = fullname, error, 0

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.fullname:
            self.calls += 1
            raise self.error
        return None


def test_import_failures_pass_unchanged_and_are_retried(monkeypatch):
    error = ImportError("optional dependency missing")
    finder = _FailingFinder("varnu.quick_parse", error)
    # The attribute first: probing for it imports the module when nothing has yet, and the
    # module must then leave sys.modules too.
    monkeypatch.delattr(varnu, "quick_parse", raising=False)  # bound by an earlier import
    monkeypatch.delitem(sys.modules, "varnu.quick_parse", raising=False)
    monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])
    for expected_calls in (1, 2):
        with pytest.raises(ImportError) as info:
            varnu.quick_parse  # noqa: B018
        assert info.value is error
        assert finder.calls == expected_calls


def test_facade_and_older_type_names_resolve_on_every_access(monkeypatch):
    logic = types.ModuleType("varnu.logic")
    structure = types.ModuleType("varnu.data.structure")
    tag_types = types.ModuleType("varnu.data.tag_types")
    logic.Varnu, logic.MatchResult = object(), object()
    for key, (module_name, attr) in _api._LEGACY_TYPES.items():
        module = {"varnu.logic": logic, "varnu.data.structure": structure,
                  "varnu.data.tag_types": tag_types}[module_name]
        if not hasattr(module, attr):
            setattr(module, attr, type(key, (), {}))
    for module in (logic, structure, tag_types):
        monkeypatch.setitem(sys.modules, module.__name__, module)

    assert varnu.Varnu is logic.Varnu
    assert varnu.MatchResult is logic.MatchResult
    assert varnu.SegmentPart is structure.SegmentPart
    assert varnu.TieType is tag_types.TieType
    assert varnu.TranslationStatus is structure.TranslationStatus
    replacement = object()
    monkeypatch.setattr(logic, "Varnu", replacement)
    assert varnu.Varnu is replacement
    assert "Varnu" not in vars(varnu) and "TieType" not in vars(varnu)


def test_modules_of_the_table_import_by_their_dotted_name(monkeypatch):
    module = types.ModuleType("varnu.db")
    monkeypatch.setitem(sys.modules, "varnu.db", module)
    # A real import of the submodule earlier in the session binds it on the package, as the
    # import system does for every submodule; the root itself adds nothing.
    # Through the namespace itself: asking the package would import the stand-in.
    monkeypatch.delitem(vars(varnu), "db", raising=False)
    assert "db" not in vars(varnu)
    assert varnu.db is module
    assert "db" not in dir(varnu)


def test_loaded_core_module_is_reached_directly():
    importlib.import_module("varnu.core.logger")
    assert isinstance(varnu.core, types.ModuleType)


# Every public and older module, and the asynchronous twins, imported first and alone: a module
# that needs another one half-way through its own import fails here, whatever loaded it before
# in this process.
@pytest.mark.parametrize(
    "module",
    sorted(_api._PUBLIC_MODULES | _api._LEGACY_MODULES) + ["parse.async_", "stream.async_"],
)
def test_each_module_imports_alone_in_a_fresh_interpreter(module):
    _python(f"import varnu.{module}")


def test_records_unpickle_in_a_process_that_imported_only_the_root():
    import pickle

    from varnu.data.structure import Comment, Data, TargetData, TranslationStatus
    from varnu.parse import PoImportMode, TmxParseMode
    from varnu.types.content import TagSyntax

    unit = Data(
        source="Open %s", targets={"de-DE": TargetData(text="%s öffnen")},
        status=TranslationStatus.TRANSLATED, comments=[Comment(context="a note")],
        extensions={"mode": PoImportMode.GETTEXT},
    )
    value = (unit, TmxParseMode.TEXT, TagSyntax.HTML)
    code = (
        "import pickle, sys, varnu\n"
        f"value = pickle.loads(bytes.fromhex({pickle.dumps(value).hex()!r}))\n"
        "print(repr(value))\n"
    )
    assert _python(code) == repr(value)


# The short type namespace: home module -> the names it gives there.
TYPE_HOMES = {
    "varnu.data.interchange_types": "DEFAULT_DICT_FIELDS DictField StringMode TranslationRow",
    "varnu.data.structure": (
        "AdjacentContext BaseStructure CodePart Comment ConversionStats Data Meta Origin Plural PluralCategory "
        "StreamingStructure Tags TargetData TargetTags TextPart TranslationStatus"
    ),
    "varnu.data.tag_types": "TieData TieType",
    "varnu.data.targets": "StreamingTargetSplit",
    "varnu.placeholders": (
        "CanonicalPlaceholderText PlaceholderOccurrence PlaceholderProjection PlaceholderRole PlaceholderSyntax "
        "PlaceholderValueType ReformedTarget"
    ),
    "varnu.types.content": (
        "ConversionDiagnostic ConversionOutcome ConversionReport InlineCode InlineCodeKind InlineSemantic NativeCode "
        "Segment TagAttribute TagIntegrityError TagSyntax UnsupportedTagPolicy iter_rendered "
        "legacy_parts_match_text render_segment segment_from_legacy"
    ),
    "varnu.types.match": "MatchResult",
}


def test_the_type_namespace_offers_its_home_modules_objects():
    # A fresh interpreter: the first name asked for binds them all, each the home module's own.
    homes = {module: names.split() for module, names in TYPE_HOMES.items()}
    code = (
        "import sys, varnu\n"
        "from varnu.types import Data\n"
        "import varnu.types as t\n"
        f"homes = {homes!r}\n"
        "assert sorted(t.__all__) == sorted(n for names in homes.values() for n in names)\n"
        "assert len(set(t.__all__)) == len(t.__all__)\n"
        "for module, names in homes.items():\n"
        "    assert module in sys.modules, module\n"
        "    for name in names:\n"
        "        assert vars(t)[name] is getattr(sys.modules[module], name), name\n"
        "wild = {}\n"
        "exec('from varnu.types import *', wild)\n"
        "wild.pop('__builtins__')\n"
        "assert sorted(wild) == sorted(t.__all__)\n"
        "assert t.MatchResult is varnu.MatchResult is sys.modules['varnu.types.match'].MatchResult\n"
        "assert not hasattr(t, 'SegmentPart') and varnu.SegmentPart is sys.modules['varnu.data.structure'].SegmentPart\n"
        "assert set(t.__all__) <= set(dir(t))\n"
        "print('ok')\n"
    )
    assert _python(code) == "ok"
