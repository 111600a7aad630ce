"""No two modules of the package import each other, directly or through others.

The graph is read from the source, not by importing it: an edge runs from a module to each
package module named by any import statement in it, at module level or inside a function (a
deferred import that closes a circle still ties the two modules together). `from package import
name` counts the submodule `package.name` when it is one, else `package` itself. A package's
`__init__` that runs on the way to a submodule is not counted: it is the parent, not an import.
"""

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "python" / "varnu"


def _modules():
    modules = {}
    for path in PACKAGE.rglob("*.py"):
        parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
        package = path.name == "__init__.py"
        if package:
            parts.pop()
        modules[".".join(parts)] = (path, package)
    return modules


def _imports(tree):
    return (node for node in ast.walk(tree) if isinstance(node, (ast.Import, ast.ImportFrom)))


def _absolute(name, level, module, package):
    if level == 0:
        return name
    base = module.split(".")
    if not package:
        base.pop()
    if level > 1:
        base = base[: len(base) - (level - 1)]
    return ".".join(base + ([name] if name else []))


def import_graph(modules=None):
    modules = _modules() if modules is None else modules
    graph = {}
    for module, (path, package) in modules.items():
        targets = set()
        for node in _imports(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                named = [alias.name for alias in node.names]
            else:
                base = _absolute(node.module or "", node.level, module, package)
                named = [
                    base + "." + alias.name if base + "." + alias.name in modules else base
                    for alias in node.names
                ]
            targets.update(name for name in named if name in modules and name != module)
        graph[module] = targets
    return graph


def circles(graph):
    """The strongly connected groups of more than one module, each sorted, iteratively."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    found.append(sorted(group))
    return sorted(found)


def _write(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / "varnu" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    modules = {}
    for path in (tmp_path / "varnu").rglob("*.py"):
        parts = list(path.relative_to(tmp_path).with_suffix("").parts)
        package = path.name == "__init__.py"
        if package:
            parts.pop()
        modules[".".join(parts)] = (path, package)
    return modules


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
