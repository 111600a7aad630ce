"""Locating the Office worker, reading the runtime package's description and the digest test,
against runtime packages written by the test."""

import hashlib
import json
import sys

import pytest

from varnu.office import runtime
from varnu.office.errors import OfficeProtocolVersionError, OfficeRuntimeUnavailable


@pytest.fixture
def install(tmp_path, monkeypatch):
    """Writes a runtime package into a directory on the import path; returns its directory."""
    monkeypatch.delenv("VARNU_OFFICE_WORKER", raising=False)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "varnu_office_runtime", raising=False)

    def write(description=None, module="", executable=b"worker"):
        package = tmp_path / "varnu_office_runtime"
        (package / "bin").mkdir(parents=True)
        (package / "__init__.py").write_text(module)
        if description is not None:
            (package / "runtime.json").write_text(
                description if isinstance(description, str) else json.dumps(description), encoding="utf-8")
        if executable is not None:
            (package / "bin" / "varnu-office").write_bytes(executable)
        return package

    yield write
    sys.modules.pop("varnu_office_runtime", None)


def test_without_a_runtime_package(no_runtime_package, monkeypatch, tmp_path):
    monkeypatch.delenv("VARNU_OFFICE_WORKER", raising=False)
    assert runtime.load_runtime_info() is runtime.PYTHON_FALLBACK_RUNTIME
    assert runtime.PYTHON_FALLBACK_RUNTIME.worker_version == "python-fallback"
    with pytest.raises(OfficeRuntimeUnavailable,
                       match=r"^Install varnu-python\[office\] to use the external Office worker runtime\.$"):
        runtime.executable_path()
    monkeypatch.setenv("VARNU_OFFICE_WORKER", str(tmp_path))
    assert runtime.executable_path() == tmp_path
    monkeypatch.setenv("VARNU_OFFICE_WORKER", str(tmp_path / "none"))
    with pytest.raises(OfficeRuntimeUnavailable, match="^Office worker executable not found: .*none$"):
        runtime.executable_path()


def test_the_package_gives_the_executable_unless_the_environment_names_one(install, monkeypatch, tmp_path):
    package = install({"protocol_major": 1})
    assert runtime.executable_path() == package / "bin" / "varnu-office"
    monkeypatch.setenv("VARNU_OFFICE_WORKER", "")
    assert runtime.executable_path() == package / "bin" / "varnu-office"
    (package / "bin" / "varnu-office").unlink()
    with pytest.raises(OfficeRuntimeUnavailable, match="^Office worker executable not found: "):
        runtime.executable_path()


def test_a_packages_own_executable_path_is_taken_unchecked(install):
    install({"protocol_major": 1}, module="def executable_path():\n    return '/nowhere/varnu-office'\n",
            executable=None)
    assert str(runtime.executable_path()) == "/nowhere/varnu-office"


@pytest.mark.parametrize("description, fields", [
    ({"worker_version": "2.1", "protocol_major": 1, "protocol_minor": 7, "rid": "linux-x64", "build_commit": "abc",
      "openxml_sdk_version": "3.0", "sha256": "ff", "other": 1},
     ("2.1", 1, 7, "linux-x64", "abc", "3.0", "ff")),
    ({"protocol_major": "1", "protocol_minor": True, "worker_version": 5}, ("5", 1, 1, "", "", "", "")),
    ({"protocol_major": True, "protocol_minor": " -2 "}, ("", 1, -2, "", "", "", "")),
])
def test_the_description_is_read_member_by_member(install, description, fields):
    install(description)
    info = runtime.load_runtime_info()
    assert (info.worker_version, info.protocol_major, info.protocol_minor, info.rid, info.build_commit,
            info.openxml_sdk_version, info.sha256) == fields


@pytest.mark.parametrize("description, error, message", [
    ({}, OfficeProtocolVersionError, "Office runtime protocol 0.0 is incompatible with client protocol 1.0"),
    ({"protocol_major": 2, "protocol_minor": 3}, OfficeProtocolVersionError,
     "Office runtime protocol 2.3 is incompatible with client protocol 1.0"),
    ({"protocol_major": 1.0}, OfficeProtocolVersionError,
     "Office runtime protocol 0.0 is incompatible with client protocol 1.0"),
    ([1], OfficeRuntimeUnavailable, "Office runtime metadata must be a JSON object"),
    (None, OfficeRuntimeUnavailable, "Office runtime metadata is missing"),
    ({"protocol_major": "one"}, ValueError, "one"),
    ("\ufeff{}", ValueError, "BOM"),
])
def test_descriptions_that_are_refused(install, description, error, message):
    install(description)
    with pytest.raises(error, match=message):
        runtime.load_runtime_info()


def test_the_digest_test(tmp_path):
    executable = tmp_path / "varnu-office"
    executable.write_bytes(b"")
    empty = hashlib.sha256(b"").hexdigest()
    runtime.validate_executable_digest(executable, empty)
    runtime.validate_executable_digest(executable, empty.upper())
    runtime.validate_executable_digest(tmp_path / "missing", "")
    big = tmp_path / "big"
    big.write_bytes(b"x" * (3 * 1048576 + 5))
    runtime.validate_executable_digest(big, hashlib.sha256(big.read_bytes()).hexdigest())
    for expected in (empty + "\n", "sha256:" + empty, "00"):
        with pytest.raises(OfficeRuntimeUnavailable, match="^Office worker executable digest mismatch$"):
            runtime.validate_executable_digest(executable, expected)
    with pytest.raises(FileNotFoundError):
        runtime.validate_executable_digest(tmp_path / "missing", empty)
