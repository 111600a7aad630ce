"""The Office worker runtime: the protocol version this client speaks, where the worker
executable is, what the runtime package says of itself, and the executable's digest test.

Nothing is cached: the environment, the package and its description are read at every call,
so a replaced runtime shows at the next request.
"""

import hashlib
import importlib
import importlib.resources
import json
import os
import pathlib

from varnu.office.errors import OfficeProtocolVersionError, OfficeRuntimeUnavailable
from varnu.office.models import OfficeRuntimeInfo

__all__ = [
    "PROTOCOL_MAJOR",
    "PROTOCOL_MINOR",
    "PYTHON_FALLBACK_RUNTIME",
    "executable_path",
    "load_runtime_info",
    "validate_executable_digest",
]

PROTOCOL_MAJOR = 1
PROTOCOL_MINOR = 0
PYTHON_FALLBACK_RUNTIME = OfficeRuntimeInfo("python-fallback", PROTOCOL_MAJOR, PROTOCOL_MINOR)

_RUNTIME_PACKAGE = "varnu_office_runtime"
_WORKER_VARIABLE = "VARNU_OFFICE_WORKER"
_DIGEST_READ_BYTES = 1048576


def _executable_name():
    return "varnu-office.exe" if os.name == "nt" else "varnu-office"


def _import_runtime_package():
    try:
        return importlib.import_module(_RUNTIME_PACKAGE)
    except ModuleNotFoundError as error:
        if error.name != _RUNTIME_PACKAGE:
            raise
        return None


def executable_path():
    """The worker executable: the one the environment names, else the runtime package's."""
    named = os.environ.get(_WORKER_VARIABLE)
    if named:
        path = pathlib.Path(named)
        if not path.exists():
            raise OfficeRuntimeUnavailable("Office worker executable not found: %s" % path)
        return path
    package = _import_runtime_package()
    if package is None:
        raise OfficeRuntimeUnavailable("Install varnu-python[office] to use the external Office worker runtime.")
    own = getattr(package, "executable_path", None)
    if own is not None:
        return pathlib.Path(own())
    resource = importlib.resources.files(package).joinpath("bin", _executable_name())
    with importlib.resources.as_file(resource) as path:
        if not path.exists():
            raise OfficeRuntimeUnavailable("Office worker executable not found: %s" % path)
        return pathlib.Path(path)


def _load_runtime_json(package):
    resource = importlib.resources.files(package).joinpath("runtime.json")
    try:
        text = resource.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise OfficeRuntimeUnavailable("Office runtime metadata is missing") from None
    metadata = json.loads(text)
    if type(metadata) is not dict:
        raise OfficeRuntimeUnavailable("Office runtime metadata must be a JSON object")
    return dict(metadata)


def _metadata_text(metadata, key):
    value = metadata.get(key, "")
    return value if type(value) is str else str(value)


def _json_int(value):
    """A JSON value read as an integer: integers as they are, booleans as 1 and 0, decimal
    text parsed (a value error otherwise), anything else 0."""
    if type(value) is bool:
        return int(value)
    if type(value) is int:
        return value
    if type(value) is str:
        return int(value, 10)
    return 0


def _metadata_int(metadata, key):
    return _json_int(metadata.get(key, 0))


def load_runtime_info():
    """The installed runtime's description, or the fixed fallback when none is installed."""
    package = _import_runtime_package()
    if package is None:
        return PYTHON_FALLBACK_RUNTIME
    metadata = _load_runtime_json(package.__name__)
    info = OfficeRuntimeInfo(
        _metadata_text(metadata, "worker_version"),
        _metadata_int(metadata, "protocol_major"),
        _metadata_int(metadata, "protocol_minor"),
        _metadata_text(metadata, "rid"),
        _metadata_text(metadata, "build_commit"),
        _metadata_text(metadata, "openxml_sdk_version"),
        _metadata_text(metadata, "sha256"),
    )
    if info.protocol_major != PROTOCOL_MAJOR:
        raise OfficeProtocolVersionError(
            "Office runtime protocol %d.%d is incompatible with client protocol %d.%d"
            % (info.protocol_major, info.protocol_minor, PROTOCOL_MAJOR, PROTOCOL_MINOR))
    return info


def validate_executable_digest(path, expected_sha256):
    """Refuse an executable whose SHA-256 is not the expected one; an empty expectation passes."""
    if not expected_sha256:
        return
    digest = hashlib.sha256()
    with open(path, "rb") as executable:
        while chunk := executable.read(_DIGEST_READ_BYTES):
            digest.update(chunk)
    if digest.hexdigest().lower() != expected_sha256.lower():
        raise OfficeRuntimeUnavailable("Office worker executable digest mismatch")
