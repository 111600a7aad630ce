"""The stand-in Office worker the client's tests talk to."""

import pathlib
import stat
import sys

import pytest

from varnu.office import process as worker

PYTHON_SOURCES = str(pathlib.Path(worker.__file__).resolve().parents[2])


@pytest.fixture
def fake_worker(tmp_path, monkeypatch):
    script = tmp_path / "varnu-office"
    script.write_text("#!%s\nimport runpy\nrunpy.run_path(%r, run_name='__main__')\n"
                      % (sys.executable, str(pathlib.Path(__file__).with_name("fake_worker.py"))))
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("VARNU_OFFICE_WORKER", str(script))
    monkeypatch.setenv("FAKE_WORKER_PYTHONPATH", PYTHON_SOURCES)
    monkeypatch.delitem(sys.modules, "varnu_office_runtime", raising=False)
    yield script
    worker._shutdown_worker()
