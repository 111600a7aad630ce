"""What the tests of the public read modules share: the modules, their reading functions, and a
stand-in import pipeline that records what each function hands on."""

import inspect
import sys
import types
from pathlib import Path

import pytest

# The small input files of every format live beside the pipeline's tests.
sys.path.insert(0, str(Path(__file__).resolve().parent / "importers"))

import varnu.parse  # noqa: E402
import varnu.stream  # noqa: E402
from varnu.parse import async_ as parse_async  # noqa: E402
from varnu.stream import async_ as stream_async  # noqa: E402

MODULES = (varnu.parse, parse_async, varnu.stream, stream_async)

# Arguments for the required parameters other than the input path.
_REQUIRED = {"target_filepaths": {}, "output": "out.jsonl"}


def reading_functions(parameter=None, modules=MODULES):
    """pytest parameters of every public function of ``modules`` (that has ``parameter``)."""
    for module in modules:
        for name in module.__all__:
            function = getattr(module, name)
            if not inspect.isfunction(function):
                continue
            if parameter is None or parameter in inspect.signature(function).parameters:
                yield pytest.param(function, id=f"{module.__name__}.{name}")


def required_arguments(function, path="/no/such/dir/input.tmx"):
    """Positional arguments for the parameters of ``function`` that have no default."""
    return [
        _REQUIRED.get(parameter.name, path)
        for parameter in inspect.signature(function).parameters.values()
        if parameter.default is inspect.Parameter.empty and parameter.kind is not parameter.KEYWORD_ONLY
    ]


class RecordingPipeline(types.ModuleType):
    """Stands in for ``varnu.importers``: every function records its call and returns a marker."""

    def __init__(self):
        super().__init__("varnu.importers")
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def operation(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ("result of", name)

        return operation

    def road(self, name):
        # The unchecked road below an entry point takes the checked projection keywords first;
        # the stand-in records the call as the entry point would have received it.
        operation = getattr(self, name)
        return lambda projection, *args, **kwargs: operation(*args, **kwargs, **projection)


@pytest.fixture
def pipeline(monkeypatch):
    recording = RecordingPipeline()
    monkeypatch.setitem(sys.modules, "varnu.importers", recording)
    return recording
