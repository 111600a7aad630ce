"""pip installs a working varnu, both compiled modules included, into a fresh environment."""

import subprocess
import sys
import venv

from paths import ROOT


def test_pip_install_into_a_fresh_environment(tmp_path):
    env_dir = tmp_path / "env"
    venv.EnvBuilder(system_site_packages=True, with_pip=False).create(env_dir)
    python = env_dir / "bin" / "python"
    subprocess.run(
        [str(python), "-m", "pip", "install", "--quiet", "--no-build-isolation",
         "--no-deps", "--no-index", str(ROOT)],
        check=True, capture_output=True, text=True, cwd=tmp_path,
    )
    probe = (
        "import varnu, varnu._native as n, varnu._interchange_native as i, sys\n"
        "assert 'site-packages' in varnu.__file__, varnu.__file__\n"
        "print(n.__version__, i.backend_version())\n"
    )
    out = subprocess.run(
        [str(python), "-c", probe], check=True, capture_output=True, text=True, cwd=tmp_path,
        env={"PATH": "/usr/bin:/bin"},
    ).stdout
    assert out.startswith("0.1.0 varnu-interchange")
