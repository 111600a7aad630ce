"""No two modules of the package import each other, directly or through others (the graph is read
from the source, not by importing it: see graph_circles)."""

import pytest

from graph_circles import circles, import_graph, package_modules


def _write(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / "varnu" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return package_modules(tmp_path / "varnu")


@pytest.mark.parametrize(
    ("files", "expected"),
    [
        # a direct pair, through `from package import submodule`
        ({"__init__.py": "", "a.py": "from varnu import b\n", "b.py": "import varnu.a\n"},
         [["varnu.a", "varnu.b"]]),
        # three modules round, one through a relative import under `try`
        ({"__init__.py": "", "p/__init__.py": "", "p/a.py": "try:\n    from .b import x\nexcept ImportError:\n    pass\n",
          "p/b.py": "from varnu.c import y\n", "c.py": "class K:\n    from varnu.p.a import z\n"},
         [["varnu.c", "varnu.p.a", "varnu.p.b"]]),
        # an import deferred into a function still closes the circle
        ({"__init__.py": "", "a.py": "from varnu import b\n", "b.py": "def f():\n    from varnu import a\n"},
         [["varnu.a", "varnu.b"]]),
        # one way only: no circle
        ({"__init__.py": "", "a.py": "from varnu import b\n", "b.py": "def f():\n    import os\n"},
         []),
        # a package importing its submodule, which names the package only as its parent: no circle
        ({"__init__.py": "from varnu.a import x\n", "a.py": "from varnu.b import y\n", "b.py": "z = 1\n"},
         []),
    ],
)
def test_graph_reading_finds_circles(tmp_path, files, expected):
    assert circles(import_graph(_write(tmp_path, files))) == expected


def test_no_import_circle_in_the_package():
    assert circles(import_graph()) == []
