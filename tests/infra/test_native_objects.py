"""Native objects made without __init__ refuse their methods instead of crashing."""

import importlib
import json
import os
import subprocess
import sys

import pytest

from paths import PYTHON_DIR


@pytest.mark.parametrize(
    ("module", "cls", "call"),
    [
        ("varnu._interchange_native", "VarnuReader", lambda o: o.read_batch()),
        ("varnu._interchange_native", "VarnuReader", lambda o: o.closed),
        ("varnu._native", "VarnuWriter", lambda o: o.close()),
        ("varnu._interchange_native", "Reader", lambda o: o.read_batch()),
        ("varnu._interchange_native", "Reader", lambda o: o.closed),
        ("varnu._interchange_native", "JsonStreamReader", lambda o: o.peek()),
        ("varnu._native", "ZipArchive", lambda o: o.names()),
    ],
)
def test_methods_of_an_uninitialised_object_raise(module, cls, call):
    kind = getattr(importlib.import_module(module), cls)
    blank = kind.__new__(kind)
    with pytest.raises(RuntimeError, match="before its __init__ ran"):
        call(blank)


# Every class of both native modules, found by introspection, with the attributes its binding
# defines. Each class is swept in a child process, so a member that reads unbuilt memory shows
# as a crash of that child, not of the test run.

_NATIVE_MODULES = ("varnu._native", "varnu._interchange_native")
# Made by the host for every class, or what builds the object: not reached through the guard.
_NOT_SWEPT = {"__init__", "__new__", "__doc__", "__module__", "__dict__", "__weakref__"}


def _native_classes():
    found = []
    for module_name in _NATIVE_MODULES:
        module = importlib.import_module(module_name)
        for name, value in sorted(vars(module).items()):
            if isinstance(value, type) and not issubclass(value, BaseException):
                found.append((module_name, name))
    return found


_SWEEP = r'''
import importlib, json, sys

def required_arguments(function):
    # pybind11 states the signature on the first line of the docstring:
    # name(self: T, a: str, b: int = 256) -> R
    first = (function.__doc__ or "").splitlines()[0] if function.__doc__ else ""
    inner = first[first.find("(") + 1 : first.rfind(")")]
    params, depth, current = [], 0, ""
    for char in inner:
        if char == "," and depth == 0:
            params.append(current.strip())
            current = ""
            continue
        depth += char in "[(" and 1 or char in "])" and -1 or 0
        current += char
    if current.strip():
        params.append(current.strip())
    return sum(1 for p in params[1:] if "=" not in p and not p.startswith("*"))

module_name, class_name = sys.argv[1], sys.argv[2]
cls = getattr(importlib.import_module(module_name), class_name)
try:
    blank = cls.__new__(cls)
except Exception as exc:
    print(json.dumps(["__new__", type(exc).__name__, str(exc)]), flush=True)
    sys.exit(0)
swept = set()
for klass in cls.__mro__:
    if klass.__module__ != module_name:
        continue
    for name, member in vars(klass).items():
        if name in NOT_SWEPT or name in swept:
            continue
        swept.add(name)
        print(json.dumps(["start", name]), flush=True)
        try:
            if isinstance(member, property):
                getattr(blank, name)
            elif callable(member):
                getattr(blank, name)(*[None] * required_arguments(member))
            else:
                continue
        except Exception as exc:
            print(json.dumps([name, type(exc).__name__, str(exc)]), flush=True)
        else:
            print(json.dumps([name, None, None]), flush=True)
'''


@pytest.mark.parametrize(("module", "cls"), _native_classes(), ids=lambda v: v)
def test_every_member_of_a_blank_native_object_raises(module, cls):
    script = "NOT_SWEPT = %r\n" % (_NOT_SWEPT,) + _SWEEP
    done = subprocess.run(
        [sys.executable, "-c", script, module, cls],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)},
    )
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    crashed = lines[-1][1] if lines and lines[-1][0] == "start" else None
    assert done.returncode == 0 and crashed is None, (
        f"{module}.{cls}: child ended with {done.returncode} at {crashed!r}: {done.stderr[-2000:]}"
    )
    results = [line for line in lines if line[0] != "start"]
    if results and results[0][0] == "__new__":
        # A class that cannot be made without its constructor has nothing unbuilt to read.
        assert results[0][1] == "TypeError", results
        return
    for name, error, message in results:
        assert (error, message) == ("RuntimeError", "native object used before its __init__ ran"), (
            f"{module}.{cls}.{name}: {error}: {message}"
        )


# Every binding that takes a file name, called with a name holding a NUL byte. Cut short at the
# NUL, the name would reach the file `real`, which must stay as it is.

_HEADER = ("en", None, (), "0.1", "origin", "2024", None, None, (), {})


def _write_line_file(path):
    from varnu._native import VarnuWriter

    writer = VarnuWriter(path, *_HEADER)
    writer.close()


def _native(name):
    for module_name in _NATIVE_MODULES:
        module = importlib.import_module(module_name)
        if hasattr(module, name):
            return getattr(module, name)
    raise AttributeError(name)


@pytest.mark.parametrize(
    "call",
    [
        lambda p: _native("VarnuWriter")(p, *_HEADER),
        lambda p: _native("VarnuWriter")(p.encode(), *_HEADER),
        lambda p: _native("VarnuReader")(p),
        lambda p: _native("Reader")(p, "tmx", None, None, "full"),
        lambda p: _native("PoReader")(p, None, None, "auto"),
        lambda p: _native("ZipArchive")(path=p),
        lambda p: _native("path_has_varnu_magic")(p.encode()),
        lambda p: _native("path_is_native_json_document")(p.encode()),
        lambda p: _native("xml_first_start_element")(p.encode()),
        lambda p: _native("export_base_interchange")(None, p, "tmx"),
        lambda p: _native("export_base_po_interchange")(None, p, "tmx"),
        lambda p: _native("export_base_po")(None, p, "full"),
        lambda p: _native("export_stream_interchange")(None, p, "tmx"),
        lambda p: _native("convert_interchange")(p, p, "tmx", "tmx", None, None, "full", False),
        lambda p: _native("materialize_interchange")(p, "tmx", None, None, None, "full"),
        lambda p: _native("materialize_po")(p, None, None, "full"),
    ],
)
def test_a_nul_byte_in_a_file_name_is_refused(tmp_path, call):
    real = tmp_path / "real"
    _write_line_file(str(real))
    before = real.read_bytes()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(f"{real}\0.tmp")
    assert real.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["real"]
