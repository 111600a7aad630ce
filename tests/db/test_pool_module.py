"""The store and the connection module do not load each other: the pools' type lives apart."""

import pathlib
import subprocess
import sys

import varnu


def test_the_store_loads_without_the_connection_module():
    program = (
        "import sys\n"
        "import varnu.db.operations\n"
        "assert 'varnu.db.connection' not in sys.modules, 'loaded'\n"
        "from varnu.db.connection import WriterReaderPool\n"
        "assert WriterReaderPool.__module__ == 'varnu.db.connection'\n"
    )
    env = {"PYTHONPATH": str(pathlib.Path(varnu.__file__).parents[1]), "PATH": "/usr/bin:/bin"}
    subprocess.run([sys.executable, "-c", program], check=True, env=env, timeout=120)
