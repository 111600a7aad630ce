"""The Office workers the client's tests talk to: the stand-in worker (beside a runtime package
whose digest is empty) and the real `varnu-office` of the built runtime package."""

import json
import pathlib
import stat
import sys

import pytest

from varnu.office import process as worker

PYTHON_SOURCES = str(pathlib.Path(worker.__file__).resolve().parents[2])
RUNTIME = "varnu_office_runtime"
REAL_WORKER = pathlib.Path(PYTHON_SOURCES) / RUNTIME / "bin" / "varnu-office"


class _HiddenRuntime:
    """An import finder that makes the runtime package look uninstalled."""

    def find_spec(self, name, path=None, target=None):
        if name == RUNTIME or name.startswith(RUNTIME + "."):
            raise ModuleNotFoundError("No module named %r" % name, name=RUNTIME)
        return None


@pytest.fixture
def no_runtime_package(monkeypatch):
    monkeypatch.delitem(sys.modules, RUNTIME, raising=False)
    monkeypatch.setattr(sys, "meta_path", [_HiddenRuntime()] + sys.meta_path)


def _fake(tmp_path, monkeypatch):
    script = tmp_path / "varnu-office"
    script.write_text("#!%s\nimport runpy\nrunpy.run_path(%r, run_name='__main__')\n"
                      % (sys.executable, str(pathlib.Path(__file__).with_name("fake_worker.py"))))
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    runtime = tmp_path / "runtime" / RUNTIME
    runtime.mkdir(parents=True)
    (runtime / "__init__.py").write_text("")
    (runtime / "runtime.json").write_text(json.dumps({"worker_version": "fake", "protocol_major": 1, "sha256": ""}))
    monkeypatch.syspath_prepend(str(runtime.parent))
    monkeypatch.setenv("VARNU_OFFICE_WORKER", str(script))
    monkeypatch.setenv("FAKE_WORKER_PYTHONPATH", PYTHON_SOURCES)
    monkeypatch.delitem(sys.modules, RUNTIME, raising=False)
    return script


def _real(monkeypatch):
    if not REAL_WORKER.exists():
        pytest.skip("the worker is not built (make build)")
    monkeypatch.delenv("VARNU_OFFICE_WORKER", raising=False)
    monkeypatch.delenv("VARNU_OFFICE_BACKEND", raising=False)
    monkeypatch.delitem(sys.modules, RUNTIME, raising=False)
    return REAL_WORKER


@pytest.fixture
def fake_worker(tmp_path, monkeypatch):
    yield _fake(tmp_path, monkeypatch)
    worker._shutdown_worker()
    sys.modules.pop(RUNTIME, None)


@pytest.fixture
def real_worker(monkeypatch):
    worker._shutdown_worker()
    yield _real(monkeypatch)
    worker._shutdown_worker()


@pytest.fixture(params=["fake", "real"])
def any_worker(request, tmp_path, monkeypatch):
    """Either worker, for what the client does the same way with both."""
    worker._shutdown_worker()
    yield _fake(tmp_path, monkeypatch) if request.param == "fake" else _real(monkeypatch)
    worker._shutdown_worker()
    sys.modules.pop(RUNTIME, None)
