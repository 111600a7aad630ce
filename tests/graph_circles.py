"""Circles in a graph of dependencies, and the graph of imports of the package read from its source.

An edge of the import graph runs from a module to each package module named by any import statement
in it, at module level or inside a function (a deferred import that closes a circle still ties the
two modules together). `from package import name` counts the submodule `package.name` when it is
one, else `package` itself. A package's `__init__` that runs on the way to a submodule is not
counted: it is the parent, not an import.
"""

import ast
from pathlib import Path

PACKAGE = Path(__file__).resolve().parent.parent / "python" / "varnu"


def package_modules(root=PACKAGE):
    """(path, whether it is a package's __init__) of each module of the package at ``root``."""
    modules = {}
    for path in root.rglob("*.py"):
        parts = list(path.relative_to(root.parent).with_suffix("").parts)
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
    modules = package_modules() if modules is None else modules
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
    """The strongly connected groups of more than one node, each sorted, found without recursion;
    ``graph`` maps a node to the nodes it reaches (a node it lacks reaches none)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, ()))))]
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
                    work.append((child, iter(sorted(graph.get(child, ())))))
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
