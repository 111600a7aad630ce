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


def _readme_install_lines():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Installing\n", 1)[1].split("\n## ", 1)[0]
    block = section.split("```\n", 2)[1]
    return [line.split("#", 1)[0].strip() for line in block.splitlines() if line.strip()]


def test_the_readmes_install_lines_give_a_working_package(tmp_path):
    # The lines run as written, from the tree's root, but with the environment in a temporary
    # directory instead of the tree's .venv.
    env_dir = tmp_path / "venv"
    lines = _readme_install_lines()
    assert lines[0] == "make deps" and ".venv" in lines[1], lines
    for line in lines:
        subprocess.run(line.replace(".venv", str(env_dir)), shell=True, check=True, cwd=ROOT,
                       capture_output=True, text=True)
    python = env_dir / "bin" / "python"
    probe = (
        "import importlib.metadata as m, varnu.parse, varnu.stream, varnu.database\n"
        "assert 'site-packages' in varnu.parse.__file__, varnu.parse.__file__\n"
        "names = sorted(r.split('>')[0].split('(')[0].strip() for r in m.requires('varnu'))\n"
        "print(names, all(m.version(name) for name in names))\n"
        f"print(len(varnu.parse.tmx({str(ROOT / 'examples' / 'memory.tmx')!r}, progress=False).data))\n"
    )
    out = subprocess.run(
        [str(python), "-c", probe], check=True, capture_output=True, text=True, cwd=tmp_path,
        env={"PATH": "/usr/bin:/bin"},
    ).stdout.splitlines()
    assert out[0] == "['lxml', 'psycopg', 'psycopg-pool', 'tqdm'] True"
    assert int(out[1]) > 0
