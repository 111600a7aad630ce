"""Native objects made without __init__ refuse their methods instead of crashing."""

import importlib

import pytest


@pytest.mark.parametrize(
    ("module", "cls", "call"),
    [
        ("varnu._interchange_native", "VarnuReader", lambda o: o.read_batch()),
        ("varnu._interchange_native", "VarnuReader", lambda o: o.closed),
        ("varnu._interchange_native", "VarnuWriter", lambda o: o.close()),
        ("varnu._interchange_native", "Reader", lambda o: o.read_batch()),
        ("varnu._interchange_native", "Reader", lambda o: o.closed),
        ("varnu._native", "JsonStreamReader", lambda o: o.peek()),
        ("varnu._native", "ZipArchive", lambda o: o.names()),
    ],
)
def test_methods_of_an_uninitialised_object_raise(module, cls, call):
    kind = getattr(importlib.import_module(module), cls)
    blank = kind.__new__(kind)
    with pytest.raises(RuntimeError, match="before its __init__ ran"):
        call(blank)
