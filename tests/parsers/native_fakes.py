"""Fakes of the extraction framework tests: a scripted stand-in for the native library (imported
by the test modules; a conftest here would shadow the root one under its plain module name)."""

import sys

import pytest

import varnu._interchange_native as native_library
import varnu._native as native_writers


class FakeReader:
    """A native reader that hands out scripted batches and records how it is driven."""

    def __init__(
        self, batches=(), *, fail_at=None, error=None, result_type=list, close_result=None, **header
    ):
        self.batches = [list(batch) for batch in batches]
        self.fail_at = fail_at
        self.error = error
        self.result_type = result_type
        self.close_result = close_result
        self.read_sizes = []
        self.close_calls = 0
        self.version = "1.2"
        self.source_locale = "en"
        self.target_locale = None
        self.source_language = "en"
        self.target_language = None
        self.target_locales = []
        self.target_languages = []
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions = {}
        for name, value in header.items():
            setattr(self, name, value)

    @property
    def closed(self):
        return self.close_calls > 0

    def read_batch(self, batch_size=256):
        self.read_sizes.append(batch_size)
        if self.fail_at is not None and len(self.read_sizes) == self.fail_at:
            raise self.error
        batch = self.batches.pop(0) if self.batches else []
        return self.result_type(batch)

    def close(self):
        self.close_calls += 1
        return self.close_result


class FakeLibrary:
    """Replaces the library's entry points on the real module and records every call."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.results = {}
        self.readers = []
        self.reader_header = {}
        self._monkeypatch = monkeypatch
        for module, name in (
            (native_library, "convert_interchange"),
            (native_writers, "export_base_interchange"),
            (native_writers, "export_base_po_interchange"),
            (native_writers, "export_base_po"),
            (native_writers, "export_stream_interchange"),
            (native_library, "materialize_interchange"),
            (native_library, "materialize_po"),
        ):
            monkeypatch.setattr(module, name, self._entry(name))
        monkeypatch.setattr(native_library, "Reader", self._reader("Reader"))
        monkeypatch.setattr(native_library, "PoReader", self._reader("PoReader"))

    def _entry(self, name):
        def call(*arguments):
            self.calls.append((name, arguments))
            outcome = self.results.get(name)
            if isinstance(outcome, BaseException):
                raise outcome
            if callable(outcome):
                return outcome(*arguments)
            return outcome

        return call

    def _reader(self, name):
        def open_reader(*arguments):
            self.calls.append((name, arguments))
            reader = FakeReader([[("r", None)]] * 3, **self.reader_header)
            self.readers.append(reader)
            return reader

        return open_reader

    def names(self):
        return [name for name, _ in self.calls]


@pytest.fixture
def library(monkeypatch):
    return FakeLibrary(monkeypatch)


@pytest.fixture
def no_library(monkeypatch):
    # A None entry in sys.modules makes the import by name fail as a missing module does.
    monkeypatch.setitem(sys.modules, "varnu._interchange_native", None)
    monkeypatch.setitem(sys.modules, "varnu._native", None)
