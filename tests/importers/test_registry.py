"""The registry of reader classes (the HTML and IDML readers stand in until they are built)."""

import dataclasses
import importlib
import sys
import types

import pytest


@pytest.fixture
def registry(monkeypatch):
    for name, cls in (("html", "HtmlExtractor"), ("idml", "IdmlExtractor")):
        module_name = f"varnu.parsers.{name}.extraction"
        try:
            importlib.import_module(module_name)
        except ModuleNotFoundError:
            module = types.ModuleType(module_name)
            setattr(module, cls, type(cls, (), {}))
            monkeypatch.setitem(sys.modules, module_name, module)
    sys.modules.pop("varnu.parsers.registry", None)
    yield importlib.import_module("varnu.parsers.registry")
    # Nothing built over the stand-ins outlives the test.
    sys.modules.pop("varnu.parsers.registry", None)
    import varnu.parsers as parsers

    for name in ("extractors", "ExtractorNamespace"):
        vars(parsers).pop(name, None)


def test_the_registry_names_every_reader(registry):
    from varnu.parsers.json_i18n.extraction import JsonI18nExtractor
    from varnu.parsers.tmx.extraction import TmxExtractor

    extractors = registry.extractors
    assert extractors.json is extractors.json_i18n is JsonI18nExtractor
    assert [field.name for field in dataclasses.fields(extractors)] == [
        "csv", "html", "idml", "json", "json_i18n", "varnu", "po", "tmx", "xliff", "xlsx"]
    only_tmx = registry.ExtractorNamespace(tmx=object)
    assert only_tmx.tmx is object and only_tmx.csv is extractors.csv and only_tmx.po is extractors.po
    assert registry.ExtractorNamespace() == extractors and hash(registry.ExtractorNamespace()) == hash(extractors)
    assert registry.ExtractorNamespace(*dataclasses.astuple(extractors)) == extractors
    with pytest.raises(AttributeError):
        extractors.csv = TmxExtractor
    with pytest.raises(AttributeError):
        del extractors.csv


def test_the_package_names_its_readers_on_first_use(registry):
    import varnu.parsers as parsers

    assert parsers.TmxExtractor is registry.extractors.tmx
    assert parsers.TmxParseMode.FULL.value == "full"
    assert parsers.extractors is registry.extractors
    with pytest.raises(AttributeError):
        parsers.NoSuchReader
